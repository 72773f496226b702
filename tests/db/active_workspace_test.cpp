// The active workspace and the one-time move of legacy rows into it.
#include <gtest/gtest.h>

#include "db/active_workspace.h"
#include "db/connection.h"
#include "db/db_test_support.h"
#include "db/settings.h"
#include "support/temp_dir.h"

namespace tovemar::db {
namespace {

using testing::query_int;
using testing::TempDir;

// Only the columns the back-fill touches: this test owns its fixture.
constexpr const char* kLegacyTables = R"sql(
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE tasks (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL DEFAULT '');
CREATE TABLE notes (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL DEFAULT '');
CREATE TABLE templates (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL DEFAULT '', is_system INTEGER NOT NULL DEFAULT 0);
CREATE TABLE tags (id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL DEFAULT '');
CREATE TABLE outbox (mutation_id TEXT PRIMARY KEY, workspace_id TEXT NOT NULL DEFAULT '');
INSERT INTO tasks VALUES ('t1', ''), ('t2', 'w-other');
INSERT INTO notes VALUES ('n1', '');
INSERT INTO templates VALUES ('u1', '', 0), ('template-system-daily', '', 1);
INSERT INTO tags VALUES ('g1', '');
INSERT INTO outbox VALUES ('m1', '');
)sql";

// Each test starts from a file with legacy rows, changes it through `conn`, and counts the results
// with `in`.
class DbActiveWorkspace : public ::testing::Test {
 protected:
  // The tables are created before `conn` opens the file, so the connection finds them from the
  // start.
  void SetUp() override {
    testing::exec_sql(path, kLegacyTables);
    auto opened = open_database_connection(path);
    ASSERT_TRUE(opened);
    conn = std::move(*opened);
  }
  // Reads through the file's path rather than `conn`, so it counts committed rows only. The names
  // are pasted into the SQL text unescaped, which suits the fixed literals used here.
  std::int64_t in(const char* table, const char* workspace) {
    return query_int(path, std::string("SELECT COUNT(*) FROM ") + table + " WHERE workspace_id = '" + workspace + "'");
  }

  TempDir dir;
  std::filesystem::path path = dir / "db.sqlite3";
  // Declared last, so the connection closes before the folder object goes away.
  Connection conn;
};

TEST_F(DbActiveWorkspace, BlankOrAbsentIdDoesNothing) {
  for (const std::optional<std::string_view> id : {std::optional<std::string_view>(), std::optional<std::string_view>(" \t")}) {
    ASSERT_TRUE(backfill_legacy_workspace_ids(conn, id));
  }
  EXPECT_EQ(in("tasks", ""), 1);
  // The done marker must stay unset; otherwise a later call with a real id would find the move
  // already finished and leave the rows without a workspace.
  EXPECT_EQ(*settings_get(conn, "legacy_backfill_done"), std::nullopt);
}

TEST_F(DbActiveWorkspace, LegacyRowsMoveOnceAndSystemTemplatesStay) {
  // The id is trimmed before it is stored: the rows must end up under "w1", without the blanks.
  ASSERT_TRUE(backfill_legacy_workspace_ids(conn, " w1 "));
  for (const char* table : {"tasks", "notes", "tags", "outbox"}) {
    EXPECT_EQ(in(table, ""), 0) << table;
    EXPECT_EQ(in(table, "w1"), 1) << table;
  }
  // Only rows with an empty workspace move; `t2` already has an owner and keeps it.
  EXPECT_EQ(in("tasks", "w-other"), 1);
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM templates WHERE id = 'u1' AND workspace_id = 'w1'"), 1);
  // System templates belong to no workspace, so the row with `is_system` = 1 keeps its empty id
  // while the user's template `u1` moves.
  EXPECT_EQ(query_int(path, "SELECT COUNT(*) FROM templates WHERE is_system = 1 AND workspace_id = ''"), 1);
  EXPECT_EQ(*settings_get(conn, "legacy_backfill_done"), "true");

  // Once per file: later rows without a workspace stay where they are.
  testing::exec_sql(path, "INSERT INTO tasks VALUES ('t3', '')");
  ASSERT_TRUE(backfill_legacy_workspace_ids(conn, "w2"));
  // The marker decides, not the id: `t3` is left alone even though "w2" was never used for a move.
  EXPECT_EQ(in("tasks", ""), 1);
  EXPECT_EQ(in("tasks", "w2"), 0);
}

// "yes" and "1" count as done; "no" and an unknown word such as "maybe" do not, so the move runs
// again.
TEST_F(DbActiveWorkspace, DoneMarkerIsReadAsABoolean) {
  struct Case {
    const char* stored;
    bool moves;
  };
  for (const Case c : {Case{"yes", false}, Case{"1", false}, Case{"no", true}, Case{"maybe", true}}) {
    // Puts `t1` back to the legacy state, since an earlier round may have moved it and its result
    // would otherwise carry over.
    testing::exec_sql(path, "UPDATE tasks SET workspace_id = '' WHERE id = 't1'");
    ASSERT_TRUE(settings_set(conn, "legacy_backfill_done", c.stored));
    ASSERT_TRUE(backfill_legacy_workspace_ids(conn, "w1"));
    EXPECT_EQ(in("tasks", "w1"), c.moves ? 1 : 0) << c.stored;
  }
}

TEST_F(DbActiveWorkspace, FailedStepLeavesTheMarkerUnwritten) {
  ASSERT_TRUE(conn.exec("DROP TABLE tags"));
  EXPECT_EQ(backfill_legacy_workspace_ids(conn, "w1").error(), "DB tag workspace backfill failed: no such table: tags");
  // The steps are not undone together: the task moved before the missing `tags` table stopped the
  // run. Repeating is harmless because moved rows no longer have an empty workspace.
  EXPECT_EQ(in("tasks", "w1"), 1);
  // With no marker written, the next call tries the whole move again.
  EXPECT_EQ(*settings_get(conn, "legacy_backfill_done"), std::nullopt);
}

TEST_F(DbActiveWorkspace, ActiveWorkspaceIdDefaultsAndBackfills) {
  // The shared fixture has no workspace table, so the test that looks up the active workspace adds
  // its own.
  ASSERT_TRUE(conn.exec(R"sql(CREATE TABLE workspaces_local (id TEXT PRIMARY KEY, name TEXT NOT NULL,
    shortcut TEXT, role TEXT NOT NULL, updated_at INTEGER NOT NULL DEFAULT 0))sql"));
  auto id = active_workspace_id(conn);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(*id, "default");
  // Asking for the active id also runs the back-fill, so `t1` lands in the fallback workspace
  // "default".
  EXPECT_EQ(in("tasks", "default"), 1);

  // The stored id has blanks and the flag is in capitals, to show that one is trimmed and the
  // other is read without regard to case.
  ASSERT_TRUE(settings_set(conn, "active_workspace_id", "  w9 "));
  ASSERT_TRUE(settings_set(conn, "sync_enabled", "TRUE"));
  const auto settings = read_sync_settings(conn);
  ASSERT_TRUE(settings);
  EXPECT_TRUE(settings->sync_enabled);
  EXPECT_EQ(settings->active_workspace_id, "w9");
  EXPECT_EQ(*active_workspace_id(conn), "w9");
}

}  // namespace
}  // namespace tovemar::db
