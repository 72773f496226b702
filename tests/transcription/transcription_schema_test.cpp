/*
 * Runs the schema migration on a real SQLite file from three starting points: an empty database,
 * the sessions table as first released, and a sessions table too small to upgrade. Each test
 * prepares its rows with raw SQL on the fixture's connection, migrates on that same connection,
 * and reads the result back with queries. The migration reports failure through its return value,
 * so each call is checked before the tables are looked at. The upgrade test also migrates twice,
 * because a migration that has already run must leave the rows as they are.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "features/transcription/store/transcription_schema.h"

namespace tovemar {
namespace {

using testing::exec_sql;
using testing::query_rows;
using testing::query_value;

// The sessions table as its first release wrote it.
constexpr const char* kOldSessions = R"sql(
CREATE TABLE transcription_sessions (
  id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL, source_kind TEXT NOT NULL, source_filename TEXT NOT NULL,
  status TEXT NOT NULL, transcript_text TEXT NOT NULL DEFAULT '', source_language TEXT NULL, error_message TEXT NULL,
  summary_state TEXT NOT NULL DEFAULT 'idle', summary_text TEXT NOT NULL DEFAULT '',
  action_points_state TEXT NOT NULL DEFAULT 'idle', action_points_json TEXT NOT NULL DEFAULT '[]',
  translation_state TEXT NOT NULL DEFAULT 'idle', translation_target_language TEXT NULL,
  translation_text TEXT NOT NULL DEFAULT '', translation_error_message TEXT NULL, created_note_id TEXT NULL,
  created_task_ids_json TEXT NOT NULL DEFAULT '[]', created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  last_transcribed_at INTEGER NULL);
)sql";

// Googletest builds a new fixture for each test, so no test sees tables or rows left by another.
class TranscriptionSchema : public ::testing::Test {
 protected:
  void SetUp() override { conn_ = testing::open_test_db(dir_ / "db.sqlite3"); }
  // Names only columns that the first release already had, so it works both before and after the
  // migration. The arguments are pasted into the SQL unescaped: a single quote in one of them
  // would end its literal early.
  void insert_session(const std::string& id, const std::string& summary_state, const std::string& summary_text,
                      const std::string& ap_state, const std::string& ap_json) {
    exec_sql(conn_,
             "INSERT INTO transcription_sessions (id, workspace_id, source_kind, source_filename, status, "
             "summary_state, summary_text, action_points_state, action_points_json, created_at, updated_at) VALUES ('" +
                 id + "', 'w', 'uploaded_file', 'a.wav', 'completed', '" + summary_state + "', '" + summary_text +
                 "', '" + ap_state + "', '" + ap_json + "', 1, 100)");
  }
  // Declared before conn_ so that it is destroyed after it; the connection goes away while the
  // directory object still exists.
  testing::TempDir dir_;
  db::Connection conn_;
};

TEST_F(TranscriptionSchema, NewDatabase) {
  ASSERT_TRUE(transcription::transcription_schema_migrate(conn_));
  // SQLite stores a null sql for the indexes it makes itself for primary keys, so the filter
  // leaves just the objects created by a statement.
  EXPECT_EQ(query_rows(conn_, "SELECT name FROM sqlite_master WHERE type IN ('table', 'index') AND sql IS NOT NULL "
                              "ORDER BY name"),
            (std::vector<std::string>{"idx_transcription_segments_session_position",
                                      "idx_transcription_sessions_workspace_updated", "transcription_recordings",
                                      "transcription_replacement_cleanup", "transcription_segments",
                                      "transcription_sessions", "transcription_speakers"}));
  // The first release had 21 columns; the archived summary, archived action points, has_segments,
  // selected_language and suggestions_verified_at bring it to 26.
  EXPECT_EQ(testing::table_columns(conn_, "transcription_sessions").size(), 26u);
  EXPECT_EQ(testing::table_columns(conn_, "transcription_sessions").back(), "archived_action_points_json");
  // Segments, speakers and the recording go with their session.
  exec_sql(conn_, R"sql(
INSERT INTO transcription_sessions (id, workspace_id, source_kind, source_filename, status, created_at, updated_at)
  VALUES ('s', 'w', 'live_recording', 'Recording s', 'running', 1, 1);
INSERT INTO transcription_segments VALUES ('g', 's', 0, 0, 10, NULL, 'hi', 'hi', NULL);
INSERT INTO transcription_speakers VALUES ('s', 'speaker-1', 0, 'anonymous', 'Speaker 1', NULL, NULL);
INSERT INTO transcription_recordings (session_id, workspace_id, sample_rate, channels, bit_depth, capture_source,
  status, started_at) VALUES ('s', 'w', 16000, 1, 16, 'mic', 'recording', 1);
DELETE FROM transcription_sessions;
)sql");
  // Counts cannot be negative, so a sum of 0 means that all three tables are empty.
  EXPECT_EQ(testing::query_int(conn_, "SELECT (SELECT COUNT(*) FROM transcription_segments) + "
                                      "(SELECT COUNT(*) FROM transcription_speakers) + "
                                      "(SELECT COUNT(*) FROM transcription_recordings)"),
            0);
  // Calls exec on the connection directly because the refusal is itself the result being checked.
  EXPECT_FALSE(conn_.exec("INSERT INTO transcription_replacement_cleanup VALUES ('folder', 'x', 'w')"));
}

TEST_F(TranscriptionSchema, OldSessionsGainColumnsAndArchiveUnconfirmedSuggestions) {
  exec_sql(conn_, kOldSessions);
  insert_session("ready-summary", "ready", "x", "idle", "[]");
  insert_session("nothing", "idle", "", "idle", "[]");
  // The state says idle but there are points, so the content has to decide, not the state alone.
  insert_session("idle-with-points", "idle", "", "idle", "[{\"text\":\"a\"}]");
  insert_session("ready-empty", "ready", "", "idle", "[]");
  // Differs from the default '[]' by one space. The comparison is on the text, so this row is
  // archived like one with real points.
  insert_session("blank-array", "idle", "", "idle", "[ ]");
  ASSERT_TRUE(transcription::transcription_schema_migrate(conn_));

  // Columns are joined with '|' in the order selected. For ready-summary, 'x' moves from
  // summary_text to archived_summary_text and the state turns stale; ready-empty turns stale with
  // nothing to archive. The final '-' appears when both selected_language and
  // suggestions_verified_at are null.
  EXPECT_EQ(query_rows(conn_,
                       "SELECT id, summary_state, summary_text, archived_summary_text, action_points_state, "
                       "action_points_json, archived_action_points_json, has_segments, "
                       "COALESCE(selected_language, suggestions_verified_at, '-') "
                       "FROM transcription_sessions ORDER BY id"),
            (std::vector<std::string>{"blank-array|idle|||stale|[]|[ ]|0|-",
                                      "idle-with-points|idle|||stale|[]|[{\"text\":\"a\"}]|0|-",
                                      "nothing|idle|||idle|[]|[]|0|-",
                                      "ready-empty|stale|||idle|[]|[]|0|-",
                                      "ready-summary|stale||x|idle|[]|[]|0|-"}));

  // Confirmed suggestions stay; a second run changes nothing.
  insert_session("confirmed", "ready", "keep", "ready", "[1]");
  // insert_session leaves suggestions_verified_at null, so it is set here to the row's updated_at,
  // 100, to make the row count as confirmed.
  exec_sql(conn_, "UPDATE transcription_sessions SET suggestions_verified_at = updated_at WHERE id = 'confirmed'");
  // Taken after the first migration, so the rows archived by it are compared as well as the
  // confirmed one.
  const auto before = testing::rows_snapshot(conn_);
  ASSERT_TRUE(transcription::transcription_schema_migrate(conn_));
  EXPECT_EQ(testing::rows_snapshot(conn_), before);
}

TEST_F(TranscriptionSchema, FailureTexts) {
  // The table exists but lacks nearly every column, so the migration fails at the first statement
  // that needs workspace_id. The error is a fixed prefix followed by SQLite's own message.
  exec_sql(conn_, "CREATE TABLE transcription_sessions (id TEXT)");
  auto r = transcription::transcription_schema_migrate(conn_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB transcription migration failed: no such column: workspace_id");
}

}  // namespace
}  // namespace tovemar
