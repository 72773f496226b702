// Sessions, segments, speakers and recording rows on a caller's connection.
#include "features/transcription/store/session_store.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "db/active_database.h"
#include "db/statements.h"
#include "json/json.h"
#include "features/transcription/store/text_rules.h"
#include "features/transcription/store/transcription_schema.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::transcription {

// Turns rows of the session, segment, speaker and recording tables into records and writes edited
// records back, putting a fixed context text in front of database errors. Reading goes in two
// steps: the bare session row first, then its segments, speakers, recording and any archived
// suggestions. An edit that changes the transcript archives the suggestions, resets the
// translation and advances `updated_at`, which serves as the session's revision. Replacing
// segments leaves the session row alone, so the mirror update has to follow with the same list to
// keep the transcript text and the has_segments flag in step.
TOVEMAR_RECORD_DEFINE(TranscriptionSegmentRecord)
TOVEMAR_RECORD_DEFINE(TranscriptionSpeakerRecord)
TOVEMAR_RECORD_DEFINE(TranscriptionRecordingRecord)
TOVEMAR_RECORD_DEFINE(TranscriptionSessionRecord)
TOVEMAR_RECORD_DEFINE(TranscriptionSessionPatchInput)

namespace {

// Also the ceiling for speaker positions and numbers below. The SQL in touch and mirror update
// spells the same value out as 9223372036854775807, so the two forms must agree.
constexpr std::int64_t kMaxRevision = std::numeric_limits<std::int64_t>::max();

// Used where a statement is prepared by hand and the query helpers do not add the context
// themselves.
std::string with(std::string_view context, const db::DbError& e) { return std::string(context) + e.message; }

// Reads columns of the current row by name; the first failure is kept and
// later reads give empty values.
class ByName {
 public:
  // Keeps only a reference, so a reader must not outlive its statement. One is made for each row,
  // which lets every row start without an error.
  explicit ByName(const db::Statement& s) : s_(s) {}
  std::string text(std::string_view name) { return text(s_.column_index(name)); }
  std::int64_t i64(std::string_view name) { return i64(s_.column_index(name)); }
  std::optional<std::string> opt_text(std::string_view name) { return opt_text(s_.column_index(name)); }
  std::optional<std::int64_t> opt_i64(std::string_view name) { return opt_i64(s_.column_index(name)); }
  // The same by a column index found once for all rows (-1: no such column).
  std::string text(int i) { return take(s_.get_text(i), std::string()); }
  std::int64_t i64(int i) { return take(s_.get_i64(i), std::int64_t{0}); }
  std::optional<std::string> opt_text(int i) { return take(s_.get_optional_text(i), std::optional<std::string>()); }
  std::optional<std::int64_t> opt_i64(int i) { return take(s_.get_optional_i64(i), std::optional<std::int64_t>()); }
  const std::optional<db::DbError>& error() const { return error_; }

 private:
  // The column has already been read when this runs; after a failure its result is simply dropped.
  // An empty text or 0 handed out here looks like a real value, so callers must test error()
  // before they use what they collected.
  template <class T>
  T take(db::DbResult<T> r, T empty) {
    if (error_) return empty;
    if (!r) {
      error_ = r.error();
      return empty;
    }
    return std::move(*r);
  }
  const db::Statement& s_;
  // Set once and never cleared, so it names the earliest column that failed rather than the last.
  std::optional<db::DbError> error_;
};

// The index of each named column, found once for every row of a list (a
// session of thousands of segments is read twice per edit).
template <std::size_t N>
std::array<int, N> column_indexes(const db::Statement& s, const std::array<std::string_view, N>& names) {
  // Slot i answers for names[i], so callers address columns by their place in the list they passed
  // in.
  std::array<int, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = s.column_index(names[i]);
  return out;
}

// Stored text that is not an array of strings reads as no tasks.
std::vector<std::string> task_ids_from_stored(std::string_view text) {
  // An object such as {"a":1} or broken text gives an empty list instead of an error, so one bad
  // column does not stop the session from loading.
  auto ids = json::from_text<std::vector<std::string>>(text);
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

}  // namespace

db::DbResult<TranscriptionSessionRecord> transcription_session_from_row(const db::Statement& s) {
  // Reading by name keeps this independent of column order, which matters because the load query
  // selects with a star.
  ByName c(s);
  TranscriptionSessionRecord r;
  // The two JSON columns and the flag wait in locals until the error check below has passed, and
  // are converted only then.
  const std::string points = c.text("action_points_json");
  const std::string task_ids = c.text("created_task_ids_json");
  const std::int64_t has_segments = c.i64("has_segments");
  r.id = c.text("id");
  r.workspace_id = c.text("workspace_id");
  r.source_kind = c.text("source_kind");
  r.source_filename = c.text("source_filename");
  r.status = c.text("status");
  r.transcript_text = c.text("transcript_text");
  r.source_language = c.opt_text("source_language");
  r.error_message = c.opt_text("error_message");
  r.summary_state = c.text("summary_state");
  r.summary_text = c.text("summary_text");
  r.action_points_state = c.text("action_points_state");
  r.translation_state = c.text("translation_state");
  r.translation_target_language = c.opt_text("translation_target_language");
  r.translation_text = c.text("translation_text");
  r.translation_error_message = c.opt_text("translation_error_message");
  r.created_note_id = c.opt_text("created_note_id");
  r.created_at = c.i64("created_at");
  r.updated_at = c.i64("updated_at");
  r.last_transcribed_at = c.opt_i64("last_transcribed_at");
  r.selected_language = c.opt_text("selected_language");
  // One check covers all the reads above. Without it a failed column would leave here as an empty
  // field in a record that looks valid.
  if (c.error()) return std::unexpected(*c.error());
  r.action_points = action_points_from_stored(points);
  r.created_task_ids = task_ids_from_stored(task_ids);
  // Only exactly 1 means the transcript is backed by segment rows.
  r.has_segments = has_segments == 1;
  return r;
}

namespace {

// The encoded form is what action_points_json holds; action_points_from_stored turns it back when
// a row is read.
Result<std::string> points_text(const std::vector<TranscriptionActionPointRecord>& points) {
  auto text = json::to_text(points);
  if (!text) return fail("DB action points serialize failed: " + text.error());
  return std::move(*text);
}

// The counterpart of task_ids_from_stored. Unlike reading, a failure here is reported, so a list
// that cannot be encoded is not stored as an empty one.
Result<std::string> task_ids_text(const std::vector<std::string>& ids) {
  auto text = json::to_text(ids);
  if (!text) return fail("DB created task ids serialize failed: " + text.error());
  return std::move(*text);
}

}  // namespace

bool recording_audio_available(const TranscriptionRecordingRecord& r) {
  // Judged from the row alone, without looking at the disk. A recording with a directory and no
  // deletion time but 0 bytes written still counts as unavailable.
  return r.recording_dir_name.has_value() && !r.audio_deleted_at.has_value() && r.bytes_written > 0;
}

// With stored 100 and now 500 the result is 500; with now 90 it is 101. The revision therefore
// grows even when the clock stands still or runs backwards, until it reaches the limit.
std::int64_t next_revision(std::int64_t stored, std::int64_t now) {
  // Must come before the addition, because stored + 1 at the limit would be signed overflow, which
  // is undefined in C++.
  if (stored == kMaxRevision) return stored;
  return std::max(stored + 1, now);
}

Result<TranscriptionSessionRecord> transcription_session_load(db::Connection& conn, std::string_view workspace_id,
                                                              std::string_view session_id) {
  // Both keys are in the condition, so knowing a session id is not enough to read it from a
  // different workspace. Other methods here also call this purely as an existence check and drop
  // the record.
  return db::query_one(conn, "SELECT * FROM transcription_sessions WHERE workspace_id = ?1 AND id = ?2",
                       db::prefixed{"DB transcription session load failed: "}, kSessionMissing,
                       transcription_session_from_row, workspace_id, session_id);
}

Status transcription_session_insert(db::Connection& conn, const TranscriptionSessionRecord& r) {
  // Both lists are encoded before the INSERT, so an encoding failure leaves the table as it was.
  const std::string points = TRY(points_text(r.action_points));
  const std::string task_ids = TRY(task_ids_text(r.created_task_ids));
  // The values are bound by position: the encoded points are ?12 and the encoded task ids ?18, and
  // a new column must be added at the same place in all three lists. The revision is stored as
  // given, and the record's segments, speakers and recording are not written.
  TRY(db::run_write(conn, R"sql(
INSERT INTO transcription_sessions(id, workspace_id, source_kind, source_filename, status, transcript_text,
  source_language, error_message, summary_state, summary_text, action_points_state, action_points_json,
  translation_state, translation_target_language, translation_text, translation_error_message, created_note_id,
  created_task_ids_json, created_at, updated_at, last_transcribed_at, has_segments, selected_language)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23)
)sql",
                    db::prefixed{"DB transcription session insert failed: "}, r.id, r.workspace_id, r.source_kind,
                    r.source_filename, r.status, r.transcript_text, r.source_language, r.error_message, r.summary_state,
                    r.summary_text, r.action_points_state, points, r.translation_state, r.translation_target_language,
                    r.translation_text, r.translation_error_message, r.created_note_id, task_ids, r.created_at,
                    r.updated_at, r.last_transcribed_at, std::int64_t{r.has_segments ? 1 : 0}, r.selected_language));
  return {};
}

Status transcription_archive_suggestions(db::Connection& conn, std::string_view workspace_id,
                                         std::string_view session_id) {
  // Only fixed text is joined into the statement; the workspace and session ids are bound as
  // parameters.
  const std::string sql = "UPDATE transcription_sessions SET " + std::string(kArchiveSuggestionAssignments) +
                          " WHERE workspace_id = ?1 AND id = ?2";
  // The count of changed rows is dropped here, so callers find out about a missing session from
  // their own later statement.
  TRY(db::run_write(conn, sql, db::prefixed{"DB transcription archive suggestions failed: "}, workspace_id,
                    session_id));
  return {};
}

Status transcription_session_touch(db::Connection& conn, std::string_view workspace_id, std::string_view session_id,
                                   std::int64_t now) {
  // A separate statement from the UPDATE below. If that one fails, the archiving has already been
  // done and is undone only by a transaction of the caller.
  TRY_VOID(transcription_archive_suggestions(conn, workspace_id, session_id));
  // The CASE is next_revision written in SQL: a stored 100 with a clock of 90 becomes 101. Doing
  // it inside the statement avoids reading the row first.
  const auto changed = TRY(db::run_write(conn, R"sql(
UPDATE transcription_sessions
SET updated_at = CASE WHEN updated_at >= 9223372036854775807 THEN updated_at ELSE MAX(updated_at + 1, ?3) END,
    translation_state = 'idle', translation_text = '', translation_error_message = NULL
WHERE workspace_id = ?1 AND id = ?2)sql",
                                         db::prefixed{"DB transcription session touch failed: "}, workspace_id,
                                         session_id, now));
  // The first point at which a missing session shows, since archiving passes over it silently.
  if (changed == 0) return fail(std::string(kSessionMissing));
  return {};
}

Result<TranscriptionSessionRecord> transcription_session_update(db::Connection& conn, std::string_view workspace_id,
                                                                std::string_view session_id,
                                                                TranscriptionSessionPatchInput patch) {
  // Loads the bare row on purpose. The completed record may carry archived suggestions in its live
  // fields, and the UPDATE below would then store them as live again.
  TranscriptionSessionRecord r = TRY(transcription_session_load(conn, workspace_id, session_id));
  // Sending the same text again is not a change, so the suggestions and translation survive and
  // the patch's suggestion members still apply.
  const bool transcript_changed = patch.transcript_text && *patch.transcript_text != r.transcript_text;
  if (transcript_changed) {
    TRY_VOID(transcription_archive_suggestions(conn, workspace_id, session_id));
    // Written back below, so the cleared suggestions and stale states stay.
    r = TRY(transcription_session_load(conn, workspace_id, session_id));
    // Has to follow the reload, which replaces the whole record and would bring the old transcript
    // back.
    r.transcript_text = std::move(*patch.transcript_text);
    r.translation_state = "idle";
    r.translation_text.clear();
    r.translation_error_message.reset();
  }
  if (patch.source_language) r.source_language = text::normalize_optional_text(std::move(patch.source_language));
  if (patch.status) r.status = std::move(*patch.status);
  if (patch.error_message) r.error_message = text::normalize_optional_text(std::move(patch.error_message));
  // Suggestions sent along with a new transcript are ignored, so the archived state just loaded is
  // what gets written.
  if (!transcript_changed) {
    if (patch.summary_state) r.summary_state = std::move(*patch.summary_state);
    if (patch.summary_text) r.summary_text = std::move(*patch.summary_text);
    if (patch.action_points_state) r.action_points_state = std::move(*patch.action_points_state);
    if (patch.action_points) r.action_points = std::move(*patch.action_points);
  }
  // Runs after the reset above, so a patch that brings both a new transcript and a translation
  // keeps that translation.
  if (patch.translation_state) r.translation_state = std::move(*patch.translation_state);
  if (patch.translation_target_language) {
    r.translation_target_language = text::normalize_optional_text(std::move(patch.translation_target_language));
  }
  if (patch.translation_text) r.translation_text = std::move(*patch.translation_text);
  if (patch.translation_error_message) {
    r.translation_error_message = text::normalize_optional_text(std::move(patch.translation_error_message));
  }
  if (patch.created_note_id) r.created_note_id = text::normalize_optional_text(std::move(patch.created_note_id));
  if (patch.created_task_ids) r.created_task_ids = std::move(*patch.created_task_ids);
  if (patch.last_transcribed_at) r.last_transcribed_at = patch.last_transcribed_at;
  // Advances even when the patch is empty, so each successful update gives a new revision below
  // the limit.
  r.updated_at = next_revision(r.updated_at, time::now_millis());

  const std::string points = TRY(points_text(r.action_points));
  const std::string task_ids = TRY(task_ids_text(r.created_task_ids));
  // Writes the whole loaded record, not just the patched columns, so a change made by someone else
  // since the load is overwritten unless the caller holds a transaction. The has_segments flag and
  // selected language have no patch member and go back as loaded. A suggestions_verified_at that
  // is set moves to the new revision with `updated_at`; NULL stays NULL.
  TRY(db::run_write(conn, R"sql(
UPDATE transcription_sessions
SET status = ?3, transcript_text = ?4, source_language = ?5, error_message = ?6, summary_state = ?7,
    summary_text = ?8, action_points_state = ?9, action_points_json = ?10, translation_state = ?11,
    translation_target_language = ?12, translation_text = ?13, translation_error_message = ?14,
    created_note_id = ?15, created_task_ids_json = ?16, updated_at = ?17,
    suggestions_verified_at = CASE WHEN suggestions_verified_at IS NULL THEN NULL ELSE ?17 END,
    last_transcribed_at = ?18, has_segments = ?19, selected_language = ?20
WHERE workspace_id = ?1 AND id = ?2)sql",
                    db::prefixed{"DB transcription session update failed: "}, workspace_id, session_id, r.status,
                    r.transcript_text, r.source_language, r.error_message, r.summary_state, r.summary_text,
                    r.action_points_state, points, r.translation_state, r.translation_target_language,
                    r.translation_text, r.translation_error_message, r.created_note_id, task_ids, r.updated_at,
                    r.last_transcribed_at, std::int64_t{r.has_segments ? 1 : 0}, r.selected_language));
  // A row that vanished before the UPDATE shows here as a missing session.
  return transcription_session_record_get(conn, workspace_id, session_id);
}

Result<TranscriptionSessionRecord> transcription_session_mark_canceled(db::DatabaseState& state,
                                                                       std::string_view workspace_id,
                                                                       std::string_view session_id,
                                                                       std::optional<std::string> error_message,
                                                                       std::optional<std::string> transcript_text,
                                                                       std::optional<std::string> source_language) {
  // The connection belongs to this call and stays open until the update has returned the full
  // record.
  auto conn = TRY(db::open_active_database(state));
  TranscriptionSessionPatchInput patch;
  patch.status = "canceled";
  // With no message given, the patch member stays absent and the error message already stored is
  // kept.
  patch.error_message = std::move(error_message);
  patch.transcript_text = std::move(transcript_text);
  patch.source_language = std::move(source_language);
  return transcription_session_update(conn, workspace_id, session_id, std::move(patch));
}

Result<TranscriptionSessionRecord> transcription_session_record_load(db::Connection& conn,
                                                                     TranscriptionSessionRecord record) {
  // The segment query filters by session id alone, so this check is what ties the session to its
  // workspace. Its record is dropped; the caller's copy is the one completed.
  TRY(transcription_session_load(conn, record.workspace_id, record.id));
  record.segments = TRY(transcription_segments_list(conn, record.id));
  // Checked again so that a session deleted in the meantime gives an error instead of an empty
  // speaker list.
  TRY(transcription_session_load(conn, record.workspace_id, record.id));
  record.speakers = TRY(transcription_speakers_list(conn, record.id));
  record.recording = TRY(transcription_recording_load(conn, record.workspace_id, record.id));
  // The archive is read only when at least one suggestion is stale; other sessions skip the extra
  // query.
  if (record.summary_state == "stale" || record.action_points_state == "stale") {
    // Fetches both archived values at once, even if just one is stale. The id alone is enough here
    // because the workspace was checked above.
    auto [summary, points] = TRY(db::query_one(
        conn, "SELECT archived_summary_text, archived_action_points_json FROM transcription_sessions WHERE id = ?1",
        db::prefixed{"DB transcription read archived suggestions failed: "}, db::no_rows_error{},
        [](const db::Statement& row) -> db::DbResult<std::pair<std::string, std::string>> {
          return std::pair{TRY(row.get_text(0)), TRY(row.get_text(1))};
        },
        record.id));
    // A live text wins over the archived one. The state stays "stale", and only the returned
    // record is filled, not the row.
    if (record.summary_state == "stale" && record.summary_text.empty()) record.summary_text = std::move(summary);
    if (record.action_points_state == "stale" && record.action_points.empty()) {
      record.action_points = action_points_from_stored(points);
    }
  }
  return record;
}

Result<TranscriptionSessionRecord> transcription_session_record_get(db::Connection& conn,
                                                                    std::string_view workspace_id,
                                                                    std::string_view session_id) {
  auto record = TRY(transcription_session_load(conn, workspace_id, session_id));
  return transcription_session_record_load(conn, std::move(record));
}

Result<std::optional<TranscriptionRecordingRecord>> transcription_recording_load(db::Connection& conn,
                                                                                 std::string_view workspace_id,
                                                                                 std::string_view session_id) {
  // Separates two cases: a missing session is an error, while an existing session without a
  // recording gives an empty optional.
  TRY(transcription_session_load(conn, workspace_id, session_id));
  return db::query_optional(
      conn, R"sql(
SELECT session_id, workspace_id, recording_dir_name, audio_deleted_at, sample_rate, channels, bit_depth,
       duration_ms, bytes_written, capture_source, status, started_at, stopped_at, last_error
FROM transcription_recordings WHERE workspace_id = ?1 AND session_id = ?2)sql",
      db::prefixed{"DB transcription recording load failed: "},
      [](const db::Statement& row) -> db::DbResult<TranscriptionRecordingRecord> {
        ByName c(row);
        TranscriptionRecordingRecord r;
        r.session_id = c.text("session_id");
        r.workspace_id = c.text("workspace_id");
        r.recording_dir_name = c.opt_text("recording_dir_name");
        r.audio_deleted_at = c.opt_i64("audio_deleted_at");
        r.sample_rate = c.i64("sample_rate");
        r.channels = c.i64("channels");
        r.bit_depth = c.i64("bit_depth");
        r.duration_ms = c.i64("duration_ms");
        r.bytes_written = c.i64("bytes_written");
        r.capture_source = c.text("capture_source");
        r.status = c.text("status");
        r.started_at = c.i64("started_at");
        r.stopped_at = c.opt_i64("stopped_at");
        r.last_error = c.opt_text("last_error");
        if (c.error()) return std::unexpected(*c.error());
        // Not a column. It is worked out from the directory, deletion time and byte count, so it
        // must come after those are read and checked.
        r.audio_available = recording_audio_available(r);
        return r;
      },
      workspace_id, session_id);
}

Result<std::vector<TranscriptionSegmentRecord>> transcription_segments_list(db::Connection& conn,
                                                                            std::string_view session_id) {
  constexpr std::string_view kCollectFailed = "DB transcription segments collect failed: ";
  // The columns are found by name once, on the first row.
  std::optional<std::array<int, 9>> at;
  // Start time and id break ties, so segments sharing a position come back in the same order on
  // each read.
  return db::query_rows(
      conn, R"sql(
SELECT id, session_id, position, start_ms, end_ms, speaker_id, text, original_text, edited_at
FROM transcription_segments WHERE session_id = ?1 ORDER BY position ASC, start_ms ASC, id ASC)sql",
      db::per_stage_prefixed{"DB transcription segments prepare failed: ", "DB transcription segments query failed: ",
                             kCollectFailed, kCollectFailed},
      [&](const db::Statement& row) -> db::DbResult<TranscriptionSegmentRecord> {
        // The array lives outside the callback and is captured by reference, so the lookup done on
        // the first row serves the later ones.
        if (!at) {
          at = column_indexes<9>(row, {"id", "session_id", "position", "start_ms", "end_ms", "speaker_id", "text",
                                       "original_text", "edited_at"});
        }
        ByName c(row);
        TranscriptionSegmentRecord s;
        // These indexes follow the order of the names given above: 5 is speaker_id, 8 is
        // edited_at. Changing one list means changing the other.
        s.id = c.text((*at)[0]);
        s.session_id = c.text((*at)[1]);
        s.position = c.i64((*at)[2]);
        s.start_ms = c.i64((*at)[3]);
        s.end_ms = c.i64((*at)[4]);
        s.speaker_id = c.opt_text((*at)[5]);
        s.text = c.text((*at)[6]);
        s.original_text = c.text((*at)[7]);
        s.edited_at = c.opt_i64((*at)[8]);
        if (c.error()) return std::unexpected(*c.error());
        return s;
      },
      session_id);
}

Status transcription_segments_replace(db::Connection& conn, std::string_view session_id,
                                      const std::vector<TranscriptionSegmentRecord>& segments) {
  // The whole list is checked before the DELETE, so one foreign segment at the end cannot cost the
  // session its existing rows.
  for (const auto& s : segments) {
    if (s.session_id != session_id) return fail(std::string(kSegmentSessionMismatch));
  }
  // Must run before the inserts, because it matches by session id and would otherwise remove the
  // new rows too. With an empty list this is all that happens, and the call succeeds.
  TRY(db::run_write(conn, "DELETE FROM transcription_segments WHERE session_id = ?1",
                    db::prefixed{"DB transcription segment replace delete failed: "}, session_id));
  static constexpr std::string_view kInsert = "DB transcription segment insert failed: ";
  // Prepared once and reused for each segment, which spares parsing the SQL again for long lists.
  auto stmt = conn.prepare(R"sql(
INSERT INTO transcription_segments(id, session_id, position, start_ms, end_ms, speaker_id, text, original_text,
  edited_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9))sql");
  if (!stmt) return fail(with(kInsert, stmt.error()));
  for (const auto& s : segments) {
    // SQLite refuses new bindings on a statement that has run and not been reset. On the first
    // pass this changes nothing.
    stmt->reset();
    // The position comes from the record, not from its place in the list, so reading returns the
    // list order only when the positions follow it.
    if (auto b = stmt->bind_all(s.id, s.session_id, s.position, s.start_ms, s.end_ms, s.speaker_id, s.text,
                                s.original_text, s.edited_at);
        !b) {
      return fail(with(kInsert, b.error()));
    }
    // Stops at the first failing segment. The DELETE and the earlier inserts remain unless the
    // caller's transaction rolls them back.
    if (auto r = stmt->run(); !r) return fail(with(kInsert, r.error()));
  }
  return {};
}

Status transcription_segment_mirror_update(db::Connection& conn, std::string_view workspace_id,
                                           std::string_view session_id,
                                           const std::vector<TranscriptionSegmentRecord>& segments, std::int64_t now) {
  TRY_VOID(transcription_archive_suggestions(conn, workspace_id, session_id));
  // Built from the list passed in, not from the table, so callers must hand over all of the
  // session's segments; a partial list would shorten the stored transcript.
  const std::string transcript = transcript_lines_with_timestamps(segments);
  // An empty list sets has_segments to 0, any other sets it to 1. The translation is cleared in
  // the same statement because it belonged to the previous text.
  const auto changed = TRY(db::run_write(conn, R"sql(
UPDATE transcription_sessions
SET transcript_text = ?3,
    updated_at = CASE WHEN updated_at >= 9223372036854775807 THEN updated_at ELSE MAX(updated_at + 1, ?4) END,
    has_segments = ?5, translation_state = 'idle', translation_text = '', translation_error_message = NULL
WHERE workspace_id = ?1 AND id = ?2)sql",
                                         db::prefixed{"DB transcription segment mirror update failed: "}, workspace_id,
                                         session_id, transcript, now, std::int64_t{segments.empty() ? 0 : 1}));
  if (changed == 0) return fail(std::string(kSessionMissing));
  return {};
}

Result<std::vector<TranscriptionSpeakerRecord>> transcription_speakers_list(db::Connection& conn,
                                                                            std::string_view session_id) {
  constexpr std::string_view kCollectFailed = "DB transcription speakers collect failed: ";
  // Speaker id settles equal positions, which can occur because a position at the 64-bit limit is
  // reused.
  return db::query_rows(
      conn, R"sql(
SELECT session_id, speaker_id, position, label_mode, display_name, member_user_id, color
FROM transcription_speakers WHERE session_id = ?1 ORDER BY position ASC, speaker_id ASC)sql",
      db::per_stage_prefixed{"DB transcription speakers prepare failed: ", "DB transcription speakers query failed: ",
                             kCollectFailed, kCollectFailed},
      [](const db::Statement& row) -> db::DbResult<TranscriptionSpeakerRecord> {
        ByName c(row);
        TranscriptionSpeakerRecord s;
        s.session_id = c.text("session_id");
        s.speaker_id = c.text("speaker_id");
        s.position = c.i64("position");
        s.label_mode = c.text("label_mode");
        s.display_name = c.text("display_name");
        s.member_user_id = c.opt_text("member_user_id");
        s.color = c.opt_text("color");
        if (c.error()) return std::unexpected(*c.error());
        return s;
      },
      session_id);
}

// Position and number are worked out from the given list alone, so it should be the session's
// current speakers; one left out is not seen when a free number is sought.
Result<TranscriptionSpeakerRecord> transcription_speaker_insert(
    db::Connection& conn, std::string_view session_id, const std::vector<TranscriptionSpeakerRecord>& speakers) {
  std::int64_t position = 0;
  if (!speakers.empty()) {
    // Scans for the largest position instead of taking the last entry, so the list need not be
    // sorted.
    std::int64_t largest = speakers.front().position;
    for (const auto& s : speakers) largest = std::max(largest, s.position);
    // A position at the 64-bit limit stays there rather than wrapping.
    position = largest == kMaxRevision ? largest : largest + 1;
  }
  // Compares whole ids, so a speaker whose id has some other form never blocks a number.
  const auto taken = [&](std::int64_t n) {
    const std::string id = "speaker-" + std::to_string(n);
    return std::any_of(speakers.begin(), speakers.end(), [&](const auto& s) { return s.speaker_id == id; });
  };
  // An empty list gives position 0 and "speaker-1". With positions 0 and 1 held by "speaker-1" and
  // "speaker-3", the position is 2, number 3 is taken, and the result is "speaker-4". The search
  // ends at the limit so that the count cannot overflow.
  std::int64_t n = position == kMaxRevision ? position : position + 1;
  while (taken(n) && n != kMaxRevision) ++n;
  // Filled by member order, so reordering the struct would shift these values. The record is
  // returned without being read back, so "anonymous" and the two empty members must match the
  // literals in the INSERT.
  TranscriptionSpeakerRecord r{std::string(session_id), "speaker-" + std::to_string(n), position, "anonymous",
                               "Speaker " + std::to_string(n), std::nullopt, std::nullopt};
  TRY(db::run_write(conn, R"sql(
INSERT INTO transcription_speakers(session_id, speaker_id, position, label_mode, display_name, member_user_id, color)
VALUES (?1, ?2, ?3, 'anonymous', ?4, NULL, NULL))sql",
                    db::prefixed{"DB transcription speaker create failed: "}, r.session_id, r.speaker_id, r.position,
                    r.display_name));
  return r;
}

}  // namespace tovemar::transcription
