// Transcription tables and their migrations.
#include "features/transcription/store/transcription_schema.h"

#include <string>

#include "db/schema_columns.h"

namespace tovemar::transcription {

// Creates the transcription tables, brings older ones up to the current columns and archives
// unconfirmed suggestions. transcription_schema_migrate runs the SQL batches and column additions
// in a fixed order, and its last step joins the assignments here with the filter further down into
// one UPDATE. An archive column is overwritten only by real content, so an empty live value leaves
// what was archived earlier in place. A state stays idle only if it was idle with nothing stored;
// otherwise it becomes stale.
const std::string_view kArchiveSuggestionAssignments = R"sql(
archived_summary_text = CASE WHEN summary_text <> '' THEN summary_text ELSE archived_summary_text END,
archived_action_points_json =
  CASE WHEN action_points_json <> '[]' THEN action_points_json ELSE archived_action_points_json END,
summary_state = CASE WHEN summary_state = 'idle' AND summary_text = '' THEN 'idle' ELSE 'stale' END,
action_points_state = CASE WHEN action_points_state = 'idle' AND action_points_json = '[]' THEN 'idle' ELSE 'stale' END,
summary_text = '',
action_points_json = '[]',
suggestions_verified_at = NULL
)sql";

namespace {

// Lists the full current column set, which a new database gets at once. IF NOT EXISTS leaves an
// existing table as it is, so a column added here also needs an ensure_column_exists step in
// transcription_schema_migrate.
constexpr std::string_view kSessionsSql = R"sql(
CREATE TABLE IF NOT EXISTS transcription_sessions (
  id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  source_kind TEXT NOT NULL,
  source_filename TEXT NOT NULL,
  status TEXT NOT NULL,
  transcript_text TEXT NOT NULL DEFAULT '',
  source_language TEXT NULL,
  error_message TEXT NULL,
  summary_state TEXT NOT NULL DEFAULT 'idle',
  summary_text TEXT NOT NULL DEFAULT '',
  action_points_state TEXT NOT NULL DEFAULT 'idle',
  action_points_json TEXT NOT NULL DEFAULT '[]',
  translation_state TEXT NOT NULL DEFAULT 'idle',
  translation_target_language TEXT NULL,
  translation_text TEXT NOT NULL DEFAULT '',
  translation_error_message TEXT NULL,
  created_note_id TEXT NULL,
  created_task_ids_json TEXT NOT NULL DEFAULT '[]',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_transcribed_at INTEGER NULL,
  has_segments INTEGER NOT NULL DEFAULT 0,
  selected_language TEXT NULL,
  suggestions_verified_at INTEGER NULL,
  archived_summary_text TEXT NOT NULL DEFAULT '',
  archived_action_points_json TEXT NOT NULL DEFAULT '[]'
);
CREATE INDEX IF NOT EXISTS idx_transcription_sessions_workspace_updated
  ON transcription_sessions(workspace_id, updated_at DESC);
)sql";

// With session_id as its primary key, a session has at most one recording; speakers are keyed per
// session, so the same speaker_id may occur in several. Deleting a session removes its rows from
// all three tables through the cascades, which SQLite carries out only on connections with foreign
// keys enabled. The position index is not unique, so the database accepts two segments with the
// same position.
constexpr std::string_view kSegmentsSql = R"sql(
CREATE TABLE IF NOT EXISTS transcription_recordings (
  session_id TEXT PRIMARY KEY,
  workspace_id TEXT NOT NULL,
  recording_dir_name TEXT NULL,
  audio_deleted_at INTEGER NULL,
  sample_rate INTEGER NOT NULL,
  channels INTEGER NOT NULL,
  bit_depth INTEGER NOT NULL,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  bytes_written INTEGER NOT NULL DEFAULT 0,
  capture_source TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  stopped_at INTEGER NULL,
  last_error TEXT NULL,
  FOREIGN KEY(session_id) REFERENCES transcription_sessions(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS transcription_segments (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  start_ms INTEGER NOT NULL,
  end_ms INTEGER NOT NULL,
  speaker_id TEXT NULL,
  text TEXT NOT NULL,
  original_text TEXT NOT NULL,
  edited_at INTEGER NULL,
  FOREIGN KEY(session_id) REFERENCES transcription_sessions(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_transcription_segments_session_position
  ON transcription_segments(session_id, position);
CREATE TABLE IF NOT EXISTS transcription_speakers (
  session_id TEXT NOT NULL,
  speaker_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  label_mode TEXT NOT NULL,
  display_name TEXT NOT NULL,
  member_user_id TEXT NULL,
  color TEXT NULL,
  PRIMARY KEY(session_id, speaker_id),
  FOREIGN KEY(session_id) REFERENCES transcription_sessions(id) ON DELETE CASCADE
);
)sql";

// No foreign key ties these rows to a session, so an entry stays when its session is deleted. The
// primary key holds each pair of kind and locator once.
constexpr std::string_view kCleanupSql = R"sql(
CREATE TABLE IF NOT EXISTS transcription_replacement_cleanup (
  kind TEXT NOT NULL CHECK (kind IN ('job', 'recording')),
  locator TEXT NOT NULL,
  workspace_id TEXT NOT NULL,
  PRIMARY KEY (kind, locator)
);
)sql";

// Sessions whose suggestions were not confirmed for their current revision
// and that hold something to archive.
constexpr std::string_view kUnconfirmedSuggestionsFilter = R"sql(
WHERE (suggestions_verified_at IS NULL OR suggestions_verified_at <> updated_at)
  AND (summary_text <> '' OR action_points_json <> '[]' OR summary_state = 'ready' OR action_points_state = 'ready')
)sql";

Status run_batch(db::Connection& conn, std::string_view sql, std::string_view failure_prefix) {
  if (auto r = conn.exec(sql); !r) return fail(std::string(failure_prefix) + r.error().message);
  return {};
}

}  // namespace

// The sessions table comes first because the column additions alter it, and archiving comes last
// because it reads and writes columns that an older table gains only in the steps before it. A
// failing step ends the migration with its error.
Status transcription_schema_migrate(db::Connection& conn) {
  TRY_VOID(run_batch(conn, kSessionsSql, "DB transcription migration failed: "));
  // SQLite adds a NOT NULL column only with a non-null default, which the existing rows then take.
  TRY_VOID(db::ensure_column_exists(
      conn, "transcription_sessions", "has_segments",
      "ALTER TABLE transcription_sessions ADD COLUMN has_segments INTEGER NOT NULL DEFAULT 0"));
  TRY_VOID(db::ensure_column_exists(conn, "transcription_sessions", "selected_language",
                                    "ALTER TABLE transcription_sessions ADD COLUMN selected_language TEXT NULL"));
  TRY_VOID(run_batch(conn, kSegmentsSql, "DB transcription segment migration failed: "));
  TRY_VOID(run_batch(conn, kCleanupSql, "DB transcription cleanup migration failed: "));
  TRY_VOID(db::ensure_column_exists(
      conn, "transcription_sessions", "suggestions_verified_at",
      "ALTER TABLE transcription_sessions ADD COLUMN suggestions_verified_at INTEGER NULL"));
  TRY_VOID(db::ensure_column_exists(
      conn, "transcription_sessions", "archived_summary_text",
      "ALTER TABLE transcription_sessions ADD COLUMN archived_summary_text TEXT NOT NULL DEFAULT ''"));
  TRY_VOID(db::ensure_column_exists(
      conn, "transcription_sessions", "archived_action_points_json",
      "ALTER TABLE transcription_sessions ADD COLUMN archived_action_points_json TEXT NOT NULL DEFAULT '[]'"));
  // Running this again changes nothing in rows it has already archived. A row with summary text
  // "A", state ready and no verification time ends with "A" in the archive, an empty summary and
  // state stale, so it no longer meets the filter's second condition. The filter tests for NULL
  // separately because comparing NULL with updated_at is not true in SQL and would pass over
  // sessions that were never verified.
  const std::string archive = "UPDATE transcription_sessions SET " + std::string(kArchiveSuggestionAssignments) +
                              std::string(kUnconfirmedSuggestionsFilter);
  return run_batch(conn, archive, "DB transcription archive legacy suggestions failed: ");
}

}  // namespace tovemar::transcription
