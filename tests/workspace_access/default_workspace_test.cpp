/*
 * Checks how ensure_default_workspace repairs the default workspace's row and the active workspace
 * setting, what it leaves alone and how it words its failures. The tests damage workspaces_local
 * or settings with raw SQL, call the routine on a connection and read the tables back. The last
 * test opens two connections on one file, so that a write lock held by one reveals whether the
 * call on the other tried to write.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/connection.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "util/time.h"
#include "workspace_access/default_workspace.h"

namespace tovemar {
namespace {

using testing::copy_prepared_database;
using testing::exec_sql;
using testing::query_rows;
using testing::query_value;

class WorkspaceAccessDefault : public testing::PreparedDatabaseTest {};

TEST_F(WorkspaceAccessDefault, CreatesTheRowAndTheSetting) {
  exec_sql(conn_, "DELETE FROM workspaces_local; DELETE FROM settings WHERE key = 'active_workspace_id';");
  // Read before the call, so the new row's time can be compared with it. Equality is allowed
  // because both may fall in the same millisecond.
  const std::int64_t before = time::now_millis();
  ASSERT_TRUE(workspace_access::ensure_default_workspace(conn_));
  EXPECT_EQ(query_rows(conn_, "SELECT id, name, shortcut, role FROM workspaces_local"),
            (std::vector<std::string>{"default|Default|<null>|LOCAL"}));
  EXPECT_GE(testing::query_int(conn_, "SELECT updated_at FROM workspaces_local"), before);
  EXPECT_EQ(query_value(conn_, "SELECT value FROM settings WHERE key = 'active_workspace_id'"), "default");
}

// Name, shortcut and role are forced back to fixed values, but a positive updated_at is kept: 42
// stays 42, while 0 and -3 are replaced by a positive time.
TEST_F(WorkspaceAccessDefault, PutsTheRowBack) {
  struct Case {
    std::string updated_at;
    bool keeps_time;
  };
  for (const Case& c : {Case{"42", true}, Case{"0", false}, Case{"-3", false}}) {
    exec_sql(conn_, "UPDATE workspaces_local SET name = 'Home', role = 'OWNER', shortcut = 'H', updated_at = " +
                        c.updated_at + " WHERE id = 'default'");
    ASSERT_TRUE(workspace_access::ensure_default_workspace(conn_));
    EXPECT_EQ(query_rows(conn_, "SELECT name, shortcut, role FROM workspaces_local"),
              (std::vector<std::string>{"Default|<null>|LOCAL"}));
    const auto updated = query_value(conn_, "SELECT updated_at FROM workspaces_local");
    if (c.keeps_time) {
      EXPECT_EQ(updated, c.updated_at);
    } else {
      // A missing value is read as 0 and fails the comparison, instead of an empty optional being
      // dereferenced.
      EXPECT_GT(std::stoll(updated.value_or("0")), 0) << c.updated_at;
    }
  }
}

TEST_F(WorkspaceAccessDefault, ActiveWorkspaceSetting) {
  struct Case {
    std::string stored, expected;
  };
  // Blank includes the ideographic space U+3000, not just ASCII whitespace. A value that is not
  // blank is left exactly as stored: " x " keeps its spaces, and an id without a workspace row is
  // not replaced.
  const Case cases[] = {{"", "default"}, {" \t\u3000", "default"}, {"ws-unknown", "ws-unknown"}, {" x ", " x "}};
  for (const auto& c : cases) {
    exec_sql(conn_, "UPDATE settings SET value = '" + c.stored + "' WHERE key = 'active_workspace_id'");
    ASSERT_TRUE(workspace_access::ensure_default_workspace(conn_));
    EXPECT_EQ(query_value(conn_, "SELECT value FROM settings WHERE key = 'active_workspace_id'"), c.expected)
        << "'" << c.stored << "'";
  }
}

TEST_F(WorkspaceAccessDefault, FailureTexts) {
  // A blob in place of text makes the read of the setting fail. It stays there for the next call,
  // which reports the workspace row instead, so the row is dealt with before the setting.
  exec_sql(conn_, "UPDATE settings SET value = x'01' WHERE key = 'active_workspace_id'");
  auto r = workspace_access::ensure_default_workspace(conn_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB setting read failed for 'active_workspace_id': Invalid column type at index 0");
  // The name must be wrong for an UPDATE to be attempted at all. Without that the trigger would
  // not fire.
  exec_sql(conn_, "UPDATE workspaces_local SET name = 'Home' WHERE id = 'default';"
                  "CREATE TRIGGER locked BEFORE UPDATE ON workspaces_local BEGIN SELECT RAISE(ABORT, 'locked'); END;");
  r = workspace_access::ensure_default_workspace(conn_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB default workspace normalize failed: locked");
  // Dropping the table also drops its trigger, so the third failure is the missing table and not
  // the abort again.
  exec_sql(conn_, "DROP TABLE workspaces_local");
  r = workspace_access::ensure_default_workspace(conn_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB default workspace ensure failed: no such table: workspaces_local");
}

// Another connection holds the write lock (as a sync run does). A file that
// is already right is only read, so the call does not wait for the lock; a
// file that needs a repair still has to write and reports busy.
TEST_F(WorkspaceAccessDefault, WritesOnlyWhatIsMissingSoReadsDoNotWaitForTheWriteLock) {
  struct Case {
    const char* setup;
    const char* expected;
  };
  const Case cases[] = {
      {"", ""},
      {"UPDATE workspaces_local SET role = 'OWNER' WHERE id = 'default'", "database_busy_retryable"},
      {"UPDATE workspaces_local SET updated_at = 0 WHERE id = 'default'", "database_busy_retryable"},
      {"DELETE FROM workspaces_local", "database_busy_retryable"},
      // The settings routine words its own failures.
      {"UPDATE settings SET value = ' ' WHERE key = 'active_workspace_id'",
       "DB setting write failed for 'active_workspace_id': database is locked"},
  };
  // The counter gives the cases separate files, so damage from one cannot reach the next.
  int n = 0;
  for (const auto& c : cases) {
    const auto path = dir_ / ("case" + std::to_string(++n) + ".sqlite3");
    copy_prepared_database(path);
    auto writer = testing::open_test_db(path);
    exec_sql(writer, c.setup);
    // Set just before the reader is opened and put back right after, so that the reader gives up
    // soon on a held lock.
    db::set_busy_timeout_for_tests(1);
    auto reader = testing::open_test_db(path);
    db::set_busy_timeout_for_tests(0);
    const auto before = testing::rows_snapshot(writer);
    // BEGIN IMMEDIATE takes the write lock at once, without needing a write first.
    exec_sql(writer, "BEGIN IMMEDIATE");
    const auto r = workspace_access::ensure_default_workspace(reader);
    exec_sql(writer, "ROLLBACK");
    // Success is mapped to an empty string, which is what the undamaged first case expects.
    EXPECT_EQ(r ? std::string() : r.error(), c.expected) << c.setup;
    EXPECT_EQ(testing::rows_snapshot(writer), before) << c.setup;
  }
}

}  // namespace
}  // namespace tovemar
