// The shared parts of a running recording's capture: the open capture.wav
// with its counters, and what the capture callbacks share with the commands.
// Recording creates and drives them; they live here because the active
// recording this store keeps (and a retirement's clean-up releases) holds
// them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "json/traits.h"
#include "util/files.h"
#include "util/lock_ranks.h"
#include "util/poison.h"

namespace tovemar::transcription {

struct RecordingPauseSpan {
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at;
  bool operator==(const RecordingPauseSpan&) const = default;
};
TOVEMAR_RECORD(RecordingPauseSpan, field("startedAt", &RecordingPauseSpan::started_at),
               field("endedAt", &RecordingPauseSpan::ended_at))

// The open capture.wav of a running recording and its counters.
struct RecordingCaptureWriter {
  std::string session_id;
  std::string workspace_id;
  std::string status = "recording";
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bit_depth = 16;
  std::uint64_t bytes_written = 0;
  std::uint64_t non_zero_samples = 0;
  std::uint16_t peak_sample_level = 0;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> stopped_at;
  std::optional<std::string> last_error;
  std::vector<RecordingPauseSpan> pause_spans;
  // Names capture.meta.json; it is written in `meta_dir`, never by this path.
  std::filesystem::path meta_path;
  // The recording folder as the start opened it from the recordings root,
  // following no link: capture.meta.json is written in it, so a folder
  // swapped for a link meanwhile is never written through.
  files::UniqueFd meta_dir;
  files::UniqueFd wav_file;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::chrono::steady_clock::time_point last_meta_write_at;
};

// What the capture callbacks and the commands share besides the writer.
struct RecordingCaptureControl {
  PoisonableMutex<std::optional<std::string>> stream_error{lock_ranks::kRecordingStreamError};
  std::atomic<bool> paused{false};
};

}  // namespace tovemar::transcription
