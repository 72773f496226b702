// The files of one recording directory (capture.wav, capture.meta.json,
// capture.lock), the WAV writer shared by the sample callback and the
// commands, and the conversion of captured samples to signed 16-bit.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "features/transcription/store/capture_writer.h"
#include "features/transcription/store/recording_files.h"
#include "json/traits.h"
#include "util/files.h"
#include "util/lock_ranks.h"
#include "util/poison.h"
#include "util/result.h"

namespace tovemar::recording {

inline constexpr std::string_view kInvalidRecordingDir = "ai.transcription.recording.error.invalidRecordingDir";
inline constexpr std::string_view kInvalidFormat = "ai.transcription.recording.error.invalidFormat";
inline constexpr std::string_view kWavTooLarge = "ai.transcription.recording.error.wavTooLarge";
inline constexpr std::string_view kNotRecording = "ai.transcription.recording.error.notRecording";
// A recordings folder that cannot be made or opened where it must be (a
// link on its way is refused), followed by the system's text.
inline constexpr std::string_view kRecordingDirCreateFailed = "Failed to create recording directory: ";
inline constexpr std::string_view kWriterUnavailable = "ai.transcription.recording.error.writerUnavailable";
// The largest data size whose RIFF size (data + 36) still fits in 32 bits.
inline constexpr std::uint64_t kMaxWavDataBytes = 4294967259ULL;

using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// The writer's parts are kept with the active recording in the
// transcription store.
using RecordingPauseSpan = transcription::RecordingPauseSpan;
using RecordingCaptureWriter = transcription::RecordingCaptureWriter;
using RecordingCaptureControl = transcription::RecordingCaptureControl;

// The content of capture.meta.json.
struct RecordingCaptureMeta {
  std::string session_id;
  std::string workspace_id;
  std::string status;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bit_depth = 16;
  std::uint64_t bytes_written = 0;
  std::uint64_t non_zero_samples = 0;
  std::uint16_t peak_sample_level = 0;
  std::int64_t duration_ms = 0;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> stopped_at;
  std::optional<std::string> last_error;
  std::vector<RecordingPauseSpan> pause_spans;
};
TOVEMAR_RECORD(RecordingCaptureMeta, field("sessionId", &RecordingCaptureMeta::session_id),
               field("workspaceId", &RecordingCaptureMeta::workspace_id),
               field("status", &RecordingCaptureMeta::status),
               field("sampleRate", &RecordingCaptureMeta::sample_rate),
               field("channels", &RecordingCaptureMeta::channels),
               field("bitDepth", &RecordingCaptureMeta::bit_depth),
               field("bytesWritten", &RecordingCaptureMeta::bytes_written),
               field("nonZeroSamples", &RecordingCaptureMeta::non_zero_samples),
               field("peakSampleLevel", &RecordingCaptureMeta::peak_sample_level),
               field("durationMs", &RecordingCaptureMeta::duration_ms),
               field("startedAt", &RecordingCaptureMeta::started_at),
               field("stoppedAt", &RecordingCaptureMeta::stopped_at),
               field("lastError", &RecordingCaptureMeta::last_error),
               field("pauseSpans", &RecordingCaptureMeta::pause_spans))

// The content of capture.lock.
struct RecordingLockDocument {
  std::string session_id;
  std::int64_t started_at = 0;
  std::string workspace_id;
};
TOVEMAR_RECORD(RecordingLockDocument, field("sessionId", &RecordingLockDocument::session_id),
               field("startedAt", &RecordingLockDocument::started_at),
               field("workspaceId", &RecordingLockDocument::workspace_id))

// The three files of a recording directory.
inline constexpr const char* kCaptureWavName = "capture.wav";
inline constexpr const char* kCaptureMetaName = "capture.meta.json";
inline constexpr const char* kCaptureLockName = transcription::kCaptureLockFileName;

struct RecordingPaths {
  std::filesystem::path dir;
  std::filesystem::path wav;
  std::filesystem::path meta;
  std::filesystem::path lock;
};

// The trimmed name when it is one plain path component; otherwise
// "ai.transcription.recording.error.invalidRecordingDir".
Result<std::string> validate_capture_dir_name(std::string_view name);
Result<RecordingPaths> recording_paths(const std::filesystem::path& root, std::string_view name);

// Opens (truncating) capture.wav in the open recording folder `dir_fd`,
// never through a link at its name, writes its 44-byte header with both
// sizes 0xFFFFFFFF and writes capture.meta.json. The writer keeps its own
// descriptor of that folder and writes capture.meta.json there
// (`meta_path` only names it).
Result<RecordingCaptureWriter> create_capture_wav_writer_in(int dir_fd, std::string session_id,
                                                            std::string workspace_id, std::filesystem::path meta_path,
                                                            std::uint32_t sample_rate, std::uint16_t channels,
                                                            std::int64_t started_at, MonotonicNow now = {});
RecordingCaptureMeta capture_meta_of(const RecordingCaptureWriter& w);
Status write_capture_meta(const RecordingCaptureWriter& w);
std::int64_t capture_duration_ms(const RecordingCaptureWriter& w);
Status begin_capture_pause(RecordingCaptureWriter& w, std::int64_t paused_at);

// Makes the header's two sizes describe `data_bytes` of samples and returns
// to the file position it found.
Status patch_wav_header(int fd, std::uint64_t data_bytes);

std::string lock_document_text(const RecordingLockDocument& doc);

// The recordings root beneath the data folder, made where missing (0700)
// and opened one level at a time without following a link: a link at any
// level leads to a folder that is not ours, where nothing is created,
// written or removed (ELOOP or ENOTDIR). The data folder itself may be
// reached through links. EINVAL when the root does not lie beneath it.
tovemar::Expected<files::UniqueFd, std::error_code> open_recordings_root(const std::filesystem::path& data,
                                                                     const std::filesystem::path& root);

// A recording directory made for a start, with its capture.lock held.
struct LockedCaptureDir {
  RecordingPaths paths;
  // capture.lock, open and locked (flock(2)) until the descriptor closes or
  // the process ends; the recording keeps it for its whole capture.
  files::UniqueFd lock;
  // The recording directory itself, in which its files are made.
  files::UniqueFd dir;
};
// Creates <root>/<name> and writes its capture.lock, locked before its
// document is written. The root is opened as open_recordings_root opens it
// beneath the data folder `data`, so a root reached through a link is
// refused ("Failed to create recording directory: " and the system's text)
// and nothing is made through one. From before the folder exists until its
// lock is held, the root is held for a new folder (see
// hold_root_for_new_folder), so no start-up's clean-up takes the new, still
// empty folder for an unclaimed one; a root a clean-up holds past that
// wait's bound fails the start with kRecordingDirCreateFailed and
// kRootHeldByCleanup, and nothing is made.
Result<LockedCaptureDir> create_capture_dir_and_lock(const std::filesystem::path& data,
                                                     const std::filesystem::path& root, std::string_view name,
                                                     std::string_view workspace_id, std::string_view session_id,
                                                     std::int64_t started_at);

// The capture.lock of an open recording folder, tried without waiting
// (kept with the recordings in the transcription store, whose start-up pass
// asks it too).
using transcription::CaptureLockProbe;
using transcription::try_capture_lock;
// Removes the capture.lock of an open recording directory; none there is
// success. A failure is "Failed to remove recording lock: " and the
// system's text.
Status remove_recording_lock_in(int dir_fd);
// Removes the folder <name> of the open recordings root with everything in
// it; a link at the name or inside goes as a link, never followed, and
// nothing there is success. A failure is "Failed to remove recording
// directory: " and the system's text.
Status remove_recording_dir_in(int root_fd, std::string_view name);

// Sample conversion to signed 16-bit, one per stream format.
std::int16_t sample_from_i8(std::int8_t x);
std::int16_t sample_from_i16(std::int16_t x);
std::int16_t sample_from_i32(std::int32_t x);
std::int16_t sample_from_u8(std::uint8_t x);
std::int16_t sample_from_u16(std::uint16_t x);
std::int16_t sample_from_u32(std::uint32_t x);
std::int16_t sample_from_f32(float x);
std::int16_t sample_from_f64(double x);

// Stores `text` as the control's stream error (dropped when its lock is
// poisoned).
void record_stream_error(RecordingCaptureControl& control, std::string text);

// Appends converted samples to the WAV file under the writer lock, updates
// the counters and every 5 seconds refreshes header and metadata; a failure
// is recorded and raises `stop_requested`.
void write_captured_samples(PoisonableMutex<RecordingCaptureWriter>& writer, RecordingCaptureControl& control,
                            std::atomic<bool>& stop_requested, std::span<const std::int16_t> samples);

}  // namespace tovemar::recording
