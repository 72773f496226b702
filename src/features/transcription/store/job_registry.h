// The in-memory state of recording and transcription work that clean-up of a
// retired workspace must stop before it deletes their directories: the one
// active recording slot and the table of running transcription jobs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "features/transcription/store/capture_writer.h"
#include "json/traits.h"
#include "platform/audio_capture.h"
#include "platform/child_process.h"
#include "platform/keep_awake.h"
#include "util/files.h"
#include "util/result.h"
#include "util/lock_ranks.h"
#include "util/poison.h"

namespace tovemar::state {
struct NativeWorkspaceOperationToken;
}

namespace tovemar::transcription {

// One transcription job as the interface follows it.
struct TranscriptionJobRecord {
  std::string job_id;
  std::string session_id;
  std::string workspace_id;
  std::string status;
  std::optional<std::string> progress_label;
  std::optional<std::string> error_message;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> finished_at;
  friend bool operator==(const TranscriptionJobRecord&, const TranscriptionJobRecord&) = default;
};
TOVEMAR_RECORD(TranscriptionJobRecord, field("jobId", &TranscriptionJobRecord::job_id),
               field("sessionId", &TranscriptionJobRecord::session_id),
               field("workspaceId", &TranscriptionJobRecord::workspace_id),
               field("status", &TranscriptionJobRecord::status),
               field("progressLabel", &TranscriptionJobRecord::progress_label),
               field("errorMessage", &TranscriptionJobRecord::error_message),
               field("startedAt", &TranscriptionJobRecord::started_at),
               field("finishedAt", &TranscriptionJobRecord::finished_at))
TOVEMAR_RECORD_DECLARE(TranscriptionJobRecord)

// The recording in progress: its session, where it writes, the shared
// parts of its capture and its capture thread. Dropping a handle releases it
// (stop flag raised, capture thread joined, keep-awake withdrawn, capture
// lock let go), whoever drops it; a moved-from handle releases nothing.
struct ActiveRecording {
  ActiveRecording() = default;
  // A handle with only its place and an extra step run at its release.
  ActiveRecording(std::string workspace_id, std::string recording_dir_name, std::function<void()> on_release = {});
  ActiveRecording(ActiveRecording&& other) noexcept;
  ActiveRecording& operator=(ActiveRecording&& other) noexcept;
  ActiveRecording(const ActiveRecording&) = delete;
  ActiveRecording& operator=(const ActiveRecording&) = delete;
  ~ActiveRecording();

  // Runs once; later calls do nothing.
  void release() noexcept;

  std::shared_ptr<const state::NativeWorkspaceOperationToken> operation_token;
  std::string session_id;
  // Normalised (trimmed, blank is "default").
  std::string workspace_id;
  std::string recording_dir_name;
  std::shared_ptr<std::atomic<bool>> stop_requested;
  std::shared_ptr<PoisonableMutex<RecordingCaptureWriter>> writer;
  std::shared_ptr<RecordingCaptureControl> control;
  std::thread capture_thread;
  // Whether the start asked the system to stay awake, through `keep_awake`.
  bool keep_awake_active = false;
  std::shared_ptr<platform::KeepAwake> keep_awake;
  // The recording's capture.lock, open and locked (flock(2)) for the whole
  // capture: another process on the same data folder tells a recording that
  // runs from a crash's leftover by it. A stop removes the file before the
  // handle lets the lock go; a handle released without a stop leaves the file
  // for the next start-up's repair. The end of the process lets it go too.
  files::UniqueFd capture_lock;
  // The recording folder, opened by the start from the recordings root
  // without following a link; its lock file is removed in it, never through
  // a link that took the folder's name.
  files::UniqueFd recording_dir;
  std::function<void()> on_release;

 private:
  void take_from(ActiveRecording& other) noexcept;
};

// The waits of a recording (its start report, the capture thread's looks at
// its stop flag, the metadata refresh); empty members are the real clock.
struct RecordingClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};

struct RecordingState {
  // <app data>/transcription/recordings; every recording directory lies
  // directly under it.
  std::filesystem::path recordings_root;
  // The single active recording; held only while it is matched and taken.
  PoisonableMutex<std::optional<ActiveRecording>> slot{lock_ranks::kRecordingSlot};
  // True only while one start is between its first checks and its end.
  std::atomic<bool> start_in_progress{false};
  // The microphones; none when the audio system could not be reached
  // (`audio_unavailable` says why).
  std::shared_ptr<platform::audio::AudioHost> audio_host;
  std::string audio_unavailable;
  std::shared_ptr<platform::KeepAwake> keep_awake = std::make_shared<platform::NoKeepAwake>();
  RecordingClock clock;
  // Starts a recording's capture thread; empty: a plain std::thread. May
  // throw std::system_error, like the thread's own constructor.
  std::function<std::thread(std::function<void()>)> start_thread;
};

// A state whose root is <app_data_dir>/transcription/recordings; nothing is
// created on disk.
std::unique_ptr<RecordingState> recording_state_new(const std::filesystem::path& app_data_dir);

// Where an outside program's runtime was found.
enum class SidecarRuntimeSource { Packaged, DevFallback, EnvOverride, Unavailable };
TOVEMAR_ENUM(SidecarRuntimeSource, {SidecarRuntimeSource::Packaged, "packaged"},
             {SidecarRuntimeSource::DevFallback, "devFallback"}, {SidecarRuntimeSource::EnvOverride, "envOverride"},
             {SidecarRuntimeSource::Unavailable, "unavailable"})

// The paths the runtime resolution settled on.
struct TranscriptionRuntimePaths {
  std::optional<std::string> whisper_path;
  std::optional<std::string> ffmpeg_path;
  std::optional<std::string> model_path;
  std::optional<std::string> packaged_runtime_dir;
  std::string dev_fallback_dir;
  friend bool operator==(const TranscriptionRuntimePaths&, const TranscriptionRuntimePaths&) = default;
};
TOVEMAR_RECORD(TranscriptionRuntimePaths, field("whisperPath", &TranscriptionRuntimePaths::whisper_path),
               field("ffmpegPath", &TranscriptionRuntimePaths::ffmpeg_path),
               field("modelPath", &TranscriptionRuntimePaths::model_path),
               field("packagedRuntimeDir", &TranscriptionRuntimePaths::packaged_runtime_dir),
               field("devFallbackDir", &TranscriptionRuntimePaths::dev_fallback_dir))
TOVEMAR_RECORD_DECLARE(TranscriptionRuntimePaths)

// The last failed run of an outside program: "normalize" (the audio
// converter) or "transcribe" (the speech-to-text program).
struct TranscriptionProcessFailure {
  std::string stage;
  SidecarRuntimeSource runtime_source = SidecarRuntimeSource::Unavailable;
  std::optional<std::string> command_path;
  std::optional<std::string> working_dir;
  std::optional<std::int32_t> exit_code;
  std::optional<std::string> spawn_error;
  std::optional<std::string> stderr_snippet;
  friend bool operator==(const TranscriptionProcessFailure&, const TranscriptionProcessFailure&) = default;
};
TOVEMAR_RECORD(TranscriptionProcessFailure, field("stage", &TranscriptionProcessFailure::stage),
               field("runtimeSource", &TranscriptionProcessFailure::runtime_source),
               field("commandPath", &TranscriptionProcessFailure::command_path),
               field("workingDir", &TranscriptionProcessFailure::working_dir),
               field("exitCode", &TranscriptionProcessFailure::exit_code),
               field("spawnError", &TranscriptionProcessFailure::spawn_error),
               field("stderrSnippet", &TranscriptionProcessFailure::stderr_snippet))
TOVEMAR_RECORD_DECLARE(TranscriptionProcessFailure)

// What the interface learns about the speech-to-text runtime.
struct TranscriptionRuntimeStatus {
  bool available = false;
  SidecarRuntimeSource runtime_source = SidecarRuntimeSource::Unavailable;
  std::vector<std::string> missing_components;
  std::vector<std::string> missing_file_names;
  std::vector<std::string> missing_packaged_file_names;
  std::vector<std::string> missing_dev_fallback_file_names;
  bool packaged_runtime_available = false;
  bool dev_fallback_available = false;
  TranscriptionRuntimePaths resolved_paths;
  std::optional<TranscriptionProcessFailure> last_process_failure;
};
TOVEMAR_RECORD(TranscriptionRuntimeStatus, field("available", &TranscriptionRuntimeStatus::available),
               field("runtimeSource", &TranscriptionRuntimeStatus::runtime_source),
               field("missingComponents", &TranscriptionRuntimeStatus::missing_components),
               field("missingFileNames", &TranscriptionRuntimeStatus::missing_file_names),
               field("missingPackagedFileNames", &TranscriptionRuntimeStatus::missing_packaged_file_names),
               field("missingDevFallbackFileNames", &TranscriptionRuntimeStatus::missing_dev_fallback_file_names),
               field("packagedRuntimeAvailable", &TranscriptionRuntimeStatus::packaged_runtime_available),
               field("devFallbackAvailable", &TranscriptionRuntimeStatus::dev_fallback_available),
               field("resolvedPaths", &TranscriptionRuntimeStatus::resolved_paths),
               field("lastProcessFailure", &TranscriptionRuntimeStatus::last_process_failure))
TOVEMAR_RECORD_DECLARE(TranscriptionRuntimeStatus)

inline constexpr std::string_view kJobMissing = "ai.transcription.error.jobMissing";
inline constexpr std::string_view kJobCanceled = "ai.transcription.error.canceled";
inline constexpr std::string_view kProgressQueued = "ai.transcription.progress.queued";
inline constexpr std::string_view kProgressCanceled = "ai.transcription.progress.canceled";

// One registered job: its record, the token it was started under (its end is
// written only while that token is current), the outside program it runs,
// and the two flags. Always used under its own lock.
struct TranscriptionJobEntry {
  TranscriptionJobRecord job;
  std::shared_ptr<const state::NativeWorkspaceOperationToken> operation_token;
  std::optional<platform::ChildProcess> child;
  bool cancel_requested = false;
  // An uploaded-file job: its session row exists only once the job succeeds.
  bool deferred_session = false;
  // The application's quit, not the user, ended the job's program: a
  // recording job then leaves its rows as a crash would, so the next start
  // ends it as an interrupted one and offers the recording for a retry.
  bool ended_by_quit = false;
};

using SharedJobEntry = std::shared_ptr<PoisonableMutex<TranscriptionJobEntry>>;
using TranscriptionJobTable = PoisonableMutex<std::map<std::string, SharedJobEntry>>;

// The managed transcription state. A job's body works on its own copy: the
// paths are copied, the registry, the last failure and the probe cache are
// shared, so every copy sees the same jobs.
struct TranscriptionState {
  std::filesystem::path app_data_dir;
  std::optional<std::filesystem::path> resource_dir;
  // Job id to entry; held only for one lookup, insertion, removal or pass.
  std::shared_ptr<TranscriptionJobTable> jobs =
      std::make_shared<TranscriptionJobTable>(lock_ranks::kTranscriptionJobs);
  std::shared_ptr<PoisonableMutex<std::optional<TranscriptionProcessFailure>>> last_process_failure =
      std::make_shared<PoisonableMutex<std::optional<TranscriptionProcessFailure>>>(
          lock_ranks::kTranscriptionProcessFailure);
  // Program path to whether it lists the "-ng" and "-nfa" options.
  std::shared_ptr<PoisonableMutex<std::map<std::string, std::pair<bool, bool>>>> whisper_safe_flags =
      std::make_shared<PoisonableMutex<std::map<std::string, std::pair<bool, bool>>>>(lock_ranks::kWhisperSafeFlags);
  // Hands a job's body to the blocking pool without waiting for it; set at
  // start-up (tests give their own). Without one no job can start.
  std::shared_ptr<const std::function<void(std::function<void()>)>> launch;
};

TranscriptionState transcription_state_new(std::filesystem::path app_data_dir,
                                           std::optional<std::filesystem::path> resource_dir);

// A new entry for the record: empty child slot, every flag false.
SharedJobEntry new_job_entry(TranscriptionJobRecord record);

// The entry under the job id, or none.
SharedJobEntry find_job_entry(TranscriptionState& state, const std::string& job_id);

// A copy of the job's record, or "ai.transcription.error.jobMissing".
Result<TranscriptionJobRecord> lookup_transcription_job(TranscriptionState& state, const std::string& job_id);

// Progress and end of a job's record; an absent label, error or finish time
// clears the field. A canceled uploaded-file job keeps what the cancel wrote.
// With a finish time the child slot is emptied (the program is not killed).
void update_transcription_job(TranscriptionState& state, const std::string& job_id, std::string status,
                              std::optional<std::string> progress_label, std::optional<std::string> error_message,
                              std::optional<std::int64_t> finished_at);

// Sets the entry canceled (flag, record, finish time now) and kills its
// program, when the job has not ended; the record as it stands after.
TranscriptionJobRecord cancel_job_entry(TranscriptionJobEntry& entry);

// The jobs of the workspace whose sessions were replaced: flagged, their
// programs killed, removed from the registry (records left as they were).
void cancel_jobs_for_replaced_sessions(TranscriptionState& state, std::string_view workspace_id,
                                       const std::vector<std::string>& session_ids);

// Takes the recording in progress out of the slot when it belongs to the
// workspace and writes into the named directory, then releases it outside
// the slot's lock; otherwise nothing.
void take_workspace_recording(RecordingState& state, std::string_view workspace_id, std::string_view locator);

// Every job of the workspace whose session id, or (for an uploaded-file job
// still without a session row) job id, is the locator: flagged, its program
// killed and reaped, removed. Returns their job ids.
std::vector<std::string> stop_workspace_transcription_jobs(TranscriptionState& state, std::string_view workspace_id,
                                                           std::string_view locator);

// The ids of the registered jobs.
std::set<std::string> live_transcription_job_ids(TranscriptionState& state);

// The entry's lock, used as it stands when poisoned.
PoisonGuard<TranscriptionJobEntry> lock_entry(PoisonableMutex<TranscriptionJobEntry>& entry);
PoisonGuard<std::map<std::string, SharedJobEntry>> lock_jobs(TranscriptionState& state);

}  // namespace tovemar::transcription
