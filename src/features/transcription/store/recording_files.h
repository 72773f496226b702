// Recording rows written whole or given their last error, and the files
// behind them: directory names, the path of `capture.wav`, a recording
// directory resolved before it is removed, and the WAV header check.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "features/transcription/store/session_store.h"
#include "util/files.h"
#include "util/result.h"

namespace tovemar::transcription {

inline constexpr std::string_view kInvalidRecordingDirName = "ai.transcription.error.invalidRecordingDirName";
inline constexpr std::string_view kRecordingMissing = "ai.transcription.error.recordingMissing";
inline constexpr std::string_view kRecordingSessionMismatch = "ai.transcription.error.recordingSessionMismatch";

// <app data>/transcription/recordings.
std::filesystem::path recordings_root(const std::filesystem::path& app_data_dir);

// The lock file of a recording folder. A recording holds it (flock(2)) for
// its whole capture, and its stop until the transcription's job holds its
// lease, so whoever finds it held knows that recording is not a crash's.
inline constexpr const char* kCaptureLockFileName = "capture.lock";

// The capture.lock of an open recording folder, tried without waiting.
// Absent: no file at the name, or what is there is a link or no regular
// file (not one of ours), or the file locked is no longer at the name (a
// stop removes its lock file before it lets the lock go). Held: a recording
// that runs, in this or another process, holds it; so does a lock file that
// is there but cannot be looked at, opened or tried (no permission, no
// descriptor left, an I/O error). Taken: locked here, until `fd` closes.
struct CaptureLockProbe {
  enum class State { Absent, Held, Taken } state = State::Absent;
  files::UniqueFd fd;
};
CaptureLockProbe try_capture_lock(int dir_fd);

// Writes the whole row (replacing the session's row) after checking that the
// session exists and the record names it; answers the record as given.
Result<TranscriptionRecordingRecord> transcription_recording_insert(db::Connection& conn,
                                                                    std::string_view workspace_id,
                                                                    std::string_view session_id,
                                                                    const TranscriptionRecordingRecord& record);

// Sets (or with none clears) the row's last error; no row is no error.
Status transcription_recording_set_last_error(db::Connection& conn, std::string_view workspace_id,
                                              std::string_view session_id, const std::optional<std::string>& error);

// The trimmed name when it is one plain path component (no "..", slash,
// backslash or colon); otherwise "ai.transcription.error.invalidRecordingDirName".
Result<std::string> validate_recording_dir_name(std::string_view name);

// The canonical path of the recording's `capture.wav`, which must lie exactly
// at <canonical root>/<name>/capture.wav and be a regular file (a link out of
// the root, or a name with blanks around it, is refused).
Result<std::filesystem::path> transcription_capture_wav_path(const std::filesystem::path& root,
                                                             std::string_view name);

// The canonical recording directory before it is removed; none when nothing
// exists under the name. Refused when it does not lie under the canonical
// root or is not a directory.
Result<std::optional<std::filesystem::path>> resolve_recording_dir_for_cleanup(const std::filesystem::path& root,
                                                                               std::string_view name);

// Removes the recording folder <name>, with everything in it, from the
// recordings root beneath the data folder. Root and folder are reached one
// level at a time without following a link: a link at the folder's name (to
// another recording's folder, or out of the data folder), or at the root's,
// is refused with "ai.transcription.error.invalidRecordingDirName" and
// nothing is removed, and so is a name that is no folder. Nothing at the
// name is success. A removal that fails is "Failed to remove transcription
// recording directory: " and the system's text.
Status remove_recording_dir_beneath(const std::filesystem::path& app_data_dir, std::string_view name);

// The audio length in seconds from the first 64 KiB of a WAV file; none when
// the header is not a usable RIFF/WAVE header or the file cannot be read.
std::optional<double> is_valid_wav_file(const std::filesystem::path& path);

}  // namespace tovemar::transcription
