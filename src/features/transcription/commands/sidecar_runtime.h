// Where the speech-to-text runtime (the program, its four libraries, the
// model and the audio converter) is taken from: the packaged folder, the
// development folder, and single paths replaced through the environment.
// Looked up afresh on every call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "features/transcription/store/job_registry.h"

namespace tovemar::transcription {

// The folders a resolution starts from; the command fills them from the
// running executable and the build setting, tests give their own.
struct RuntimeLocations {
  std::optional<std::filesystem::path> executable_dir;
  // Empty: no development fallback (release builds).
  std::filesystem::path dev_source_root;
};

// The running executable's folder, none when it cannot be read.
std::optional<std::filesystem::path> packaged_executable_dir();
// The folders of this process: its executable and the build's source root.
RuntimeLocations current_runtime_locations();

// A piece counts as present when it is a regular file, or a link that ends
// at a regular file inside the folder holding the link (a build's library
// links); a link leading elsewhere counts as missing.
// "whisper-cli" in the folder, else "main", else none.
std::optional<std::filesystem::path> find_whisper_executable(const std::filesystem::path& dir);
// The runtime's file names missing in the folder (all of them for none).
std::vector<std::string> missing_transcription_runtime_files(const std::optional<std::filesystem::path>& dir);

TranscriptionRuntimeStatus resolve_transcription_runtime(TranscriptionState& state, const RuntimeLocations& where);

// The status of this process's runtime; never fails.
Result<TranscriptionRuntimeStatus> transcription_runtime_status(TranscriptionState& state);

}  // namespace tovemar::transcription
