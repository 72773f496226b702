// Stamping a synced row: which columns each entity type sets, how the row
// is matched, and the types that are left alone.
#include <gtest/gtest.h>

#include "support/sqlite_helpers.h"
#include "sync/entity_moves.h"
#include "sync/sync_fixture.h"

namespace tovemar::sync {
namespace {

using testing::exec_sql;
using testing::uuid_n;

using SyncEntityMoves = testing::SyncFixture;

// All calls use the same target workspace and server version -2, and the rows are read back once
// at the end. The starting versions differ from -2, so a column that was left alone can be told
// from one that was set.
TEST_F(SyncEntityMoves, EachTypeSetsItsColumns) {
  // The two settings rows and the two tasks are pairs in which only one may change. The settings
  // differ by workspace, the tasks by user_id.
  exec_sql(conn, "INSERT INTO workspace_invoices(id, workspace_id, created_by_user_id, direction, status, currency, "
                 "created_at, updated_at) VALUES ('inv', 'old', 'u', 'incoming', 'draft', 'SEK', 1, 1);"
                 "INSERT INTO job_postings(id, session_id, workspace_id, created_by_user_id, role_title, version, "
                 "created_at, updated_at) VALUES ('job', 's', 'old', 'u', 'r', 5, 1, 1);"
                 "INSERT INTO note_sections(id, workspace_id, name, created_at, updated_at) VALUES ('sec', 'old', 'n', 1, 1);"
                 "INSERT INTO workspace_booking_settings(workspace_id, display_name, cancellation_mode, created_at, "
                 "updated_at) VALUES ('target', 'd', 'm', 1, 1), ('other', 'd', 'm', 1, 1);"
                 "INSERT INTO tasks(id, user_id, workspace_id, title, created_at, updated_at) VALUES "
                 "('t1', 'local', 'old', 't', 1, 1), ('t2', 'someone', 'old', 't', 1, 1)");
  struct Case {
    const char* type;
    const char* id;
  };
  // The settings row is found by its workspace, so its id is ignored. The last three types,
  // including "Task" with a capital letter, match no handled type.
  for (const auto& c : {Case{"invoice", "inv"}, Case{"job_posting", "job"}, Case{"note_section", "sec"},
                        Case{"booking_settings", "ignored"}, Case{"task", "t1"}, Case{"task", "t2"},
                        Case{"Task", "t1"}, Case{"personal_work_item_focus_rank", "t1"}, Case{"", "t1"}}) {
    // Success is expected even where nothing is updated, as for t2 and the unhandled types.
    EXPECT_TRUE(move_entity_to_workspace(conn, "target", c.type, c.id, -2)) << c.type;
  }
  // An invoice takes the server version into its version column as well, so both read -2. A job
  // posting keeps its own version 5.
  EXPECT_EQ(testing::query_rows(conn, "SELECT workspace_id || ' ' || server_version || ' ' || version FROM "
                                      "workspace_invoices UNION ALL SELECT workspace_id || ' ' || server_version || "
                                      "' ' || version FROM job_postings"),
            (std::vector<std::string>{"target -2 -2", "target -2 5"}));
  EXPECT_EQ(value("SELECT workspace_id || ' ' || server_version FROM note_sections"), "target -2");
  EXPECT_EQ(testing::query_rows(conn, "SELECT workspace_id || ' ' || server_version FROM workspace_booking_settings "
                                      "ORDER BY workspace_id"),
            (std::vector<std::string>{"other 0", "target -2"}));
  // t1 belongs to 'local' and moves; t2 belongs to 'someone' and keeps its workspace and server
  // version 0.
  EXPECT_EQ(testing::query_rows(conn, "SELECT id || ' ' || workspace_id || ' ' || server_version FROM tasks ORDER BY id"),
            (std::vector<std::string>{"t1 target -2", "t2 old 0"}));

  // SQLite fires this trigger once per updated row, so the tag must exist for the failure to
  // occur. The error joins a fixed prefix to the trigger's own message.
  exec_sql(conn, "CREATE TRIGGER refuse BEFORE UPDATE ON tags BEGIN SELECT RAISE(ABORT, 'injected'); END;"
                 "INSERT INTO tags(id, workspace_id, name, created_at, updated_at) VALUES ('g', 'old', 'n', 1, 1)");
  EXPECT_EQ(move_entity_to_workspace(conn, "target", "tag", "g", 1).error(), "DB server version update failed: injected");
}

// After a delete, a booking row (the settings aside) or a hiring row is
// stamped only where it lies in the run's workspace; every other type is
// moved as usual.
TEST_F(SyncEntityMoves, TheStampAfterADeleteStaysInTheWorkspace) {
  // Rows in 'other' must survive a stamp meant for 'target'. The hiring session starts at 3 in
  // both version columns and the job posting at 5 and 3, so a change to either column would show.
  exec_sql(conn, "INSERT INTO workspace_booking_links(id, workspace_id, public_id, title, duration_minutes, status, "
                 "timezone, created_by_user_id, created_at, updated_at) VALUES ('mine', 'target', 'p1', 't', 30, 'D', "
                 "'UTC', 'u', 1, 1), ('theirs', 'other', 'p2', 't', 30, 'D', 'UTC', 'u', 1, 1);"
                 "INSERT INTO workspace_booking_answers(id, workspace_id, booking_id, question_label_snapshot, "
                 "question_type_snapshot, answer_text, created_at) VALUES ('a', 'other', 'b', 'l', 't', 'x', 1);"
                 "INSERT INTO workspace_booking_settings(workspace_id, display_name, cancellation_mode, created_at, "
                 "updated_at) VALUES ('target', 'd', 'm', 1, 1);"
                 "INSERT INTO tags(id, workspace_id, name, created_at, updated_at) VALUES ('g', 'other', 'n', 1, 1);"
                 "INSERT INTO hiring_sessions(id, workspace_id, created_by_user_id, title, status, current_step_key, "
                 "source_tool_key, created_at, updated_at, version, server_version) VALUES ('hs', 'other', 'u', 't', "
                 "'s', '', '', 1, 1, 3, 3), ('hs-mine', 'target', 'u', 't', 's', '', '', 1, 1, 3, 3);"
                 "INSERT INTO job_postings(id, session_id, workspace_id, created_by_user_id, role_title, version, "
                 "created_at, updated_at, server_version) VALUES ('jp', 's', 'other', 'u', 'r', 5, 1, 1, 3)");
  struct Case {
    const char* type;
    const char* id;
  };
  for (const auto& c : {Case{"booking_link", "mine"}, Case{"booking_link", "theirs"}, Case{"booking_answer", "a"},
                        Case{"booking_settings", "x"}, Case{"tag", "g"}, Case{"hiring_session", "hs"},
                        Case{"hiring_session", "hs-mine"}, Case{"job_posting", "jp"}}) {
    // A row outside the workspace is skipped without an error, so the result alone does not tell
    // whether anything was stamped.
    EXPECT_TRUE(stamp_entity_after_delete(conn, "target", c.type, c.id, 9)) << c.type;
  }
  // Both links get the same call with version 9; only the one already in 'target' takes it.
  EXPECT_EQ(testing::query_rows(conn, "SELECT id || ' ' || workspace_id || ' ' || server_version FROM "
                                      "workspace_booking_links ORDER BY id"),
            (std::vector<std::string>{"mine target 9", "theirs other 0"}));
  EXPECT_EQ(value("SELECT workspace_id || ' ' || server_version FROM workspace_booking_answers"), "other 0");
  // The id "x" matches nothing here either: the settings row is found through the workspace.
  EXPECT_EQ(value("SELECT workspace_id || ' ' || server_version FROM workspace_booking_settings"), "target 9");
  // A tag is neither a booking nor a hiring row, so it is pulled from 'other' into 'target' as in
  // an ordinary move.
  EXPECT_EQ(value("SELECT workspace_id || ' ' || server_version FROM tags"), "target 9");
  // Within the workspace a hiring session gets 9 in both version columns, while the foreign one
  // stays at 3 and 3.
  EXPECT_EQ(testing::query_rows(conn, "SELECT id || ' ' || workspace_id || ' ' || server_version || ' ' || version "
                                      "FROM hiring_sessions ORDER BY id"),
            (std::vector<std::string>{"hs other 3 3", "hs-mine target 9 9"}));
  // The job posting lies in 'other', so its workspace, server version 3 and version 5 all stay as
  // they were.
  EXPECT_EQ(value("SELECT workspace_id || ' ' || server_version || ' ' || version FROM job_postings"), "other 3 5");
}

}  // namespace
}  // namespace tovemar::sync
