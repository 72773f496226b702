/*
 * Writes and reads the two database rows behind a recording, one in transcription_sessions and one
 * in transcription_recordings, tied by session id and workspace. The insert creates both in its
 * own transaction. Each update touches one table and opens no transaction, so a caller that ends a
 * recording as failed has to write both rows and handle one succeeding without the other. The load
 * joins the two and works out whether audio can be offered.
 */
#include "features/recording/capture/recording_rows.h"

#include <limits>

#include "db/statements.h"
#include "json/json.h"
#include "features/recording/capture/capture_files.h"

namespace tovemar::recording {

TOVEMAR_RECORD_DEFINE(RecordingStatusRecord)

namespace {

constexpr std::uint64_t kMaxI64 = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

}  // namespace

Status update_recording_row(db::Connection& conn, std::string_view workspace_id, std::string_view session_id,
                            std::string_view status, std::int64_t duration_ms, std::uint64_t bytes_written,
                            std::optional<std::int64_t> stopped_at, const std::optional<std::string>& last_error) {
  // Without the cap a count of 2^63 or more would turn negative in the cast, and the load below,
  // which tests for more than 0 bytes, would take it for an empty recording.
  const auto bytes = static_cast<std::int64_t>(std::min(bytes_written, kMaxI64));
  // All five columns are overwritten on each call: an empty stopped_at or last_error clears what
  // was stored, so callers pass the full progress and not just what changed.
  return db::execute(conn,
                     "UPDATE transcription_recordings SET status = ?3, duration_ms = ?4, bytes_written = ?5, "
                     "stopped_at = ?6, last_error = ?7 WHERE workspace_id = ?1 AND session_id = ?2",
                     db::prefixed{"DB recording update failed: "}, workspace_id, session_id, status, duration_ms, bytes,
                     stopped_at, last_error);
}

Status recording_set_last_error(db::Connection& conn, std::string_view workspace_id, std::string_view session_id,
                                const std::optional<std::string>& last_error) {
  // An empty last_error clears the column; the recording's status and progress stay as they are.
  return db::execute(conn,
                     "UPDATE transcription_recordings SET last_error = ?3 WHERE workspace_id = ?1 AND session_id = ?2",
                     db::prefixed{"DB recording last_error update failed: "}, workspace_id, session_id, last_error);
}

Status recording_mark_session_failed(db::Connection& conn, std::string_view workspace_id, std::string_view session_id,
                                     const std::optional<std::string>& error_message, std::int64_t updated_at) {
  // Only the session row changes here; the recording's own status is written through
  // update_recording_row.
  return db::execute(conn,
                     "UPDATE transcription_sessions SET status = ?3, error_message = ?4, updated_at = ?5 "
                     "WHERE workspace_id = ?1 AND id = ?2",
                     db::prefixed{"DB recording session status update failed: "}, workspace_id, session_id,
                     std::string_view("failed"), error_message, updated_at);
}

Status insert_recording_session_rows(db::Connection& conn, std::string_view workspace_id, std::string_view session_id,
                                     std::string_view dir_name, std::uint32_t sample_rate, std::uint16_t channels,
                                     std::string_view language, std::int64_t started_at) {
  // Checked before the transaction opens, so a refused name returns with nothing to roll back.
  const auto name = TRY(validate_capture_dir_name(dir_name));
  // IMMEDIATE takes SQLite's write lock at once, so a competing writer shows up here and not
  // halfway through the inserts.
  if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) {
    return fail("DB recording start transaction failed: " + b.error().message);
  }
  // The steps run in a lambda so that an early return from TRY_VOID leaves only the lambda and
  // still reaches the rollback below.
  auto run = [&]() -> Status {
    // The session id is ?1 and the workspace ?2 in both inserts, the reverse of the updates above.
    // ?4 is used twice, so created_at and updated_at both begin as started_at.
    TRY_VOID(db::execute(conn, R"sql(
INSERT INTO transcription_sessions (
  id, workspace_id, source_kind, source_filename, status, transcript_text, source_language, error_message,
  summary_state, summary_text, action_points_state, action_points_json, translation_state,
  translation_target_language, translation_text, translation_error_message, created_note_id,
  created_task_ids_json, created_at, updated_at, last_transcribed_at, has_segments, selected_language)
VALUES (?1, ?2, 'live_recording', ?3, 'running', '', NULL, NULL, 'idle', '', 'idle', '[]', 'idle', NULL, '', NULL,
        NULL, '[]', ?4, ?4, NULL, 0, ?5))sql",
                         db::prefixed{"DB recording session insert failed: "}, session_id, workspace_id,
                         "Recording " + std::string(session_id), started_at, language));
    // Stores the validated name, with duration and bytes at 0 until update_recording_row brings
    // them forward. The bit depth is fixed at 16 and the source at "mic".
    TRY_VOID(db::execute(conn, R"sql(
INSERT INTO transcription_recordings (
  session_id, workspace_id, recording_dir_name, audio_deleted_at, sample_rate, channels, bit_depth, duration_ms,
  bytes_written, capture_source, status, started_at, stopped_at, last_error)
VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6, 0, 0, ?7, 'recording', ?8, NULL, NULL))sql",
                         db::prefixed{"DB recording row insert failed: "}, session_id, workspace_id, name,
                         static_cast<std::int64_t>(sample_rate), static_cast<std::int64_t>(channels), std::int64_t{16},
                         std::string_view("mic"), started_at));
    // SQLite can leave the transaction open when a COMMIT fails, for instance when the database is
    // busy, so this failure takes the rollback path too.
    if (auto c = conn.exec("COMMIT"); !c) return fail("DB recording start commit failed: " + c.error().message);
    return {};
  };
  auto outcome = run();
  // SQLite ends the transaction by itself on some errors, so the rollback depends on one still
  // being open.
  if (!outcome) db::rollback_if_open(conn);
  return outcome;
}

Result<RecordingStatusRecord> load_recording_status(db::Connection& conn, std::string_view workspace_id,
                                                    std::string_view session_id, bool active, bool paused) {
  // The join also compares the workspace, so a session stored under another workspace counts as
  // not found.
  return db::query_one(
      conn, R"sql(
SELECT r.session_id, r.workspace_id, r.recording_dir_name, r.audio_deleted_at, r.sample_rate, r.channels,
       r.bit_depth, r.duration_ms, r.bytes_written, r.capture_source, r.status, r.started_at, r.stopped_at,
       r.last_error
FROM transcription_recordings r
INNER JOIN transcription_sessions s ON s.id = r.session_id AND s.workspace_id = r.workspace_id
WHERE r.workspace_id = ?1 AND r.session_id = ?2)sql",
      db::prefixed{"DB recording status load failed: "}, kRecordingNotFound,
      [&](const db::Statement& row) -> db::DbResult<RecordingStatusRecord> {
        std::optional<db::DbError> error;
        // Keeps the first read error and hands back an empty value, so the reads below need no
        // check of their own. If status and duration_ms both fail, the status error is the one
        // returned, as it is read first.
        auto take = [&]<class T>(db::DbResult<T> r) -> T {
          if (!r) {
            if (!error) error = r.error();
            return T{};
          }
          return std::move(*r);
        };
        // Columns are looked up by name, so the order in the SELECT can change without touching
        // the reads.
        auto col = [&](std::string_view name) { return row.column_index(name); };
        RecordingStatusRecord out;
        const auto dir_name = take(row.get_optional_text(col("recording_dir_name")));
        const auto deleted_at = take(row.get_optional_i64(col("audio_deleted_at")));
        out.bytes_written = take(row.get_i64(col("bytes_written")));
        out.status = take(row.get_text(col("status")));
        out.session_id = take(row.get_text(col("session_id")));
        out.workspace_id = take(row.get_text(col("workspace_id")));
        out.sample_rate = take(row.get_i64(col("sample_rate")));
        out.channels = take(row.get_i64(col("channels")));
        out.bit_depth = take(row.get_i64(col("bit_depth")));
        out.duration_ms = take(row.get_i64(col("duration_ms")));
        out.capture_source = take(row.get_text(col("capture_source")));
        out.started_at = take(row.get_i64(col("started_at")));
        out.stopped_at = take(row.get_optional_i64(col("stopped_at")));
        out.last_error = take(row.get_optional_text(col("last_error")));
        // Has to come before the values are used: after a failed read some fields hold
        // placeholders, not stored data.
        if (error) return std::unexpected(*error);
        // A missing folder name or a deletion time outweighs everything else, even an active
        // recording with bytes written.
        if (!dir_name || deleted_at) {
          out.audio_available = false;
        } else if (active || out.bytes_written > 0) {
          out.audio_available = true;
        } else {
          // Reached only when inactive with no bytes stored. A row still saying "recording" with 0
          // bytes counts as available, since the stored count may lag behind the file; "stopped"
          // with 0 bytes does not.
          out.audio_available = out.status == "paused" || out.status == "recording";
        }
        // Both flags come from the caller and not from the row, so a row left at "paused" can load
        // with paused false.
        out.active = active;
        out.paused = paused;
        return out;
      },
      workspace_id, session_id);
}

}  // namespace tovemar::recording
