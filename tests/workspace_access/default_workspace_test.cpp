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

using testing::exec_sql;
using testing::query_rows;
using testing::query_value;

class WorkspaceAccessDefault : public testing::PreparedDatabaseTest {};

TEST_F(WorkspaceAccessDefault, CreatesTheRowAndTheSetting) {
  exec_sql(conn_, "DELETE FROM workspaces_local; DELETE FROM settings WHERE key = 'active_workspace_id';");
  const std::int64_t before = time::now_millis();
  ASSERT_TRUE(workspace_access::ensure_default_workspace(conn_));
  EXPECT_EQ(query_rows(conn_, "SELECT id, name, shortcut, role FROM workspaces_local"),
            (std::vector<std::string>{"default|Default|<null>|LOCAL"}));
  EXPECT_GE(testing::query_int(conn_, "SELECT updated_at FROM workspaces_local"), before);
  EXPECT_EQ(query_value(conn_, "SELECT value FROM settings WHERE key = 'active_workspace_id'"), "default");
}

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
      EXPECT_GT(std::stoll(updated.value_or("0")), 0) << c.updated_at;
    }
  }
}

TEST_F(WorkspaceAccessDefault, ActiveWorkspaceSetting) {
  struct Case {
    std::string stored, expected;
  };
  const Case cases[] = {{"", "default"}, {" \t\u3000", "default"}, {"ws-unknown", "ws-unknown"}, {" x ", " x "}};
  for (const auto& c : cases) {
    exec_sql(conn_, "UPDATE settings SET value = '" + c.stored + "' WHERE key = 'active_workspace_id'");
    ASSERT_TRUE(workspace_access::ensure_default_workspace(conn_));
    EXPECT_EQ(query_value(conn_, "SELECT value FROM settings WHERE key = 'active_workspace_id'"), c.expected)
        << "'" << c.stored << "'";
  }
}

TEST_F(WorkspaceAccessDefault, FailureTexts) {
  exec_sql(conn_, "UPDATE settings SET value = x'01' WHERE key = 'active_workspace_id'");
  auto r = workspace_access::ensure_default_workspace(conn_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB setting read failed for 'active_workspace_id': Invalid column type at index 0");
  exec_sql(conn_, "CREATE TRIGGER locked BEFORE UPDATE ON workspaces_local BEGIN SELECT RAISE(ABORT, 'locked'); END;");
  r = workspace_access::ensure_default_workspace(conn_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB default workspace normalize failed: locked");
  exec_sql(conn_, "DROP TABLE workspaces_local");
  r = workspace_access::ensure_default_workspace(conn_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB default workspace ensure failed: no such table: workspaces_local");
}

TEST_F(WorkspaceAccessDefault, BusyDatabase) {
  db::set_busy_timeout_for_tests(1);
  auto conn = testing::open_test_db(path_);
  db::set_busy_timeout_for_tests(0);
  exec_sql(conn_, "BEGIN IMMEDIATE");
  auto r = workspace_access::ensure_default_workspace(conn);
  exec_sql(conn_, "ROLLBACK");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "database_busy_retryable");
}

}  // namespace
}  // namespace tovemar
