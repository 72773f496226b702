// A recording's row in transcription_recordings and its session's status:
// the three small writes every recording step uses, the status record the
// interface follows a recording by, and its load from the rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "json/traits.h"
#include "features/transcription/store/job_registry.h"
#include "util/result.h"

namespace tovemar::recording {

inline constexpr std::string_view kRecordingNotFound = "ai.transcription.recording.error.notFound";

// The status of one recording, live while it is the active one.
struct RecordingStatusRecord {
  std::string session_id;
  std::string workspace_id;
  std::string status;
  std::string capture_source;
  std::int64_t sample_rate = 0;
  std::int64_t channels = 0;
  std::int64_t bit_depth = 0;
  std::int64_t duration_ms = 0;
  std::int64_t bytes_written = 0;
  std::int64_t non_zero_samples = 0;
  std::int64_t peak_sample_level = 0;
  bool input_detected = false;
  bool audio_available = false;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> stopped_at;
  std::optional<std::string> last_error;
  bool active = false;
  bool paused = false;
  std::optional<transcription::TranscriptionJobRecord> transcription_job;
  friend bool operator==(const RecordingStatusRecord&, const RecordingStatusRecord&) = default;
};
TOVEMAR_RECORD(RecordingStatusRecord, field("sessionId", &RecordingStatusRecord::session_id),
               field("workspaceId", &RecordingStatusRecord::workspace_id),
               field("status", &RecordingStatusRecord::status),
               field("captureSource", &RecordingStatusRecord::capture_source),
               field("sampleRate", &RecordingStatusRecord::sample_rate),
               field("channels", &RecordingStatusRecord::channels),
               field("bitDepth", &RecordingStatusRecord::bit_depth),
               field("durationMs", &RecordingStatusRecord::duration_ms),
               field("bytesWritten", &RecordingStatusRecord::bytes_written),
               field("nonZeroSamples", &RecordingStatusRecord::non_zero_samples),
               field("peakSampleLevel", &RecordingStatusRecord::peak_sample_level),
               field("inputDetected", &RecordingStatusRecord::input_detected),
               field("audioAvailable", &RecordingStatusRecord::audio_available),
               field("startedAt", &RecordingStatusRecord::started_at),
               field("stoppedAt", &RecordingStatusRecord::stopped_at),
               field("lastError", &RecordingStatusRecord::last_error),
               field("active", &RecordingStatusRecord::active),
               field("paused", &RecordingStatusRecord::paused),
               field("transcriptionJob", &RecordingStatusRecord::transcription_job))
TOVEMAR_RECORD_DECLARE(RecordingStatusRecord)

// The row's progress; `bytes_written` is stored capped at the largest signed
// 64-bit value. No row is no error. "DB recording update failed: " + text.
Status update_recording_row(db::Connection& conn, std::string_view workspace_id, std::string_view session_id,
                            std::string_view status, std::int64_t duration_ms, std::uint64_t bytes_written,
                            std::optional<std::int64_t> stopped_at, const std::optional<std::string>& last_error);
// "DB recording last_error update failed: " + text.
Status recording_set_last_error(db::Connection& conn, std::string_view workspace_id, std::string_view session_id,
                                const std::optional<std::string>& last_error);
// The session becomes 'failed'. "DB recording session status update failed: " + text.
Status recording_mark_session_failed(db::Connection& conn, std::string_view workspace_id, std::string_view session_id,
                                     const std::optional<std::string>& error_message, std::int64_t updated_at);

// Both rows of a new recording in one IMMEDIATE transaction.
Status insert_recording_session_rows(db::Connection& conn, std::string_view workspace_id, std::string_view session_id,
                                     std::string_view dir_name, std::uint32_t sample_rate, std::uint16_t channels,
                                     std::string_view language, std::int64_t started_at);

// The stored status, counters 0 and no job. A recording row without its
// session is "ai.transcription.recording.error.notFound".
Result<RecordingStatusRecord> load_recording_status(db::Connection& conn, std::string_view workspace_id,
                                                    std::string_view session_id, bool active, bool paused);

}  // namespace tovemar::recording
