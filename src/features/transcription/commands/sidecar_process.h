// Running a transcription job's outside programs (the audio converter and
// the speech-to-text program): the child sits in the job's entry so a
// cancel reaches it, is watched for cancel, time-out and exit, and a failed
// run is kept as the state's last process failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "features/transcription/store/job_registry.h"

namespace tovemar::transcription {

inline constexpr std::string_view kRuntimeMissing = "ai.transcription.error.runtimeMissing";
inline constexpr std::string_view kTimeoutError = "ai.transcription.error.timeout";
inline constexpr std::string_view kRuntimeProcessFailed = "ai.transcription.error.runtimeProcessFailed";
inline constexpr std::string_view kSafeRuntimeFailed = "ai.transcription.error.safeRuntimeFailed";

struct SidecarRun {
  SidecarRuntimeSource runtime_source = SidecarRuntimeSource::Unavailable;
  // "normalize" or "transcribe".
  std::string stage;
  std::filesystem::path program;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  // Set in the program's environment; the rest is the application's.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::uint64_t timeout_seconds = 900;
};

// "ai.transcription.error.safeRuntimeFailed" for "transcribe", otherwise
// "ai.transcription.error.runtimeProcessFailed".
std::string sidecar_failure_error_key(std::string_view stage);

void store_last_process_failure(TranscriptionState& state, TranscriptionProcessFailure failure);
std::optional<TranscriptionProcessFailure> last_process_failure(TranscriptionState& state);

// Runs to the end; an error key on cancel, time-out, a missing program or a
// failed run (the last two kept as the state's last failure). A run cut
// short by the application's quit answers the cancel's key and marks the
// entry `ended_by_quit`.
Status run_sidecar_process(TranscriptionState& state, const SharedJobEntry& entry, const SidecarRun& run);

// Whether a help text lists the flag as a word of its own (trailing or
// leading "," and ";" ignored).
bool help_lists_flag(std::string_view help, std::string_view flag);

// The time-out of a speech-to-text run for audio of that many seconds.
std::uint64_t whisper_timeout_seconds(std::optional<double> audio_seconds);

// The library search path the speech-to-text program runs with: the
// program's folder (made absolute) first, then `existing` (the application's
// value) when that is not empty. A whisper.cpp build keeps its libraries
// beside the program and may carry no run path to them. None when the
// folder's path holds a character the loader reads as a list separator or
// a token (":", ";", "$"): the program then runs with the variable as it is.
std::optional<std::string> whisper_library_path(const std::filesystem::path& program, const char* existing);

struct WhisperRuntime {
  std::filesystem::path program;
  std::filesystem::path model;
  SidecarRuntimeSource source = SidecarRuntimeSource::Unavailable;
};

// The speech-to-text run over one WAV file, writing `<output_base>.txt` and
// `<output_base>.json`; the program's "--help" is asked once per program
// whether it knows "-ng" and "-nfa".
Status run_whisper_cli(TranscriptionState& state, const SharedJobEntry& entry, const WhisperRuntime& runtime,
                       const std::filesystem::path& audio, const std::filesystem::path& output_base,
                       const std::string& language, const std::optional<std::filesystem::path>& working_dir);

// A record for an upload refused before it ran.
TranscriptionJobRecord failed_job_record(std::string job_id, std::string session_id, std::string workspace_id,
                                         std::string error, std::int64_t at);

// Removes the directory with everything in it; a failure is one line on
// standard error.
void remove_transcription_temp_dir(const std::filesystem::path& dir);

}  // namespace tovemar::transcription
