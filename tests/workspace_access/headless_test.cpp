// Workspace access through tovemar-headless: tokens, the access codes, the
// local workspace list and the default workspace's migration.
#include <gtest/gtest.h>

#include "db/db_test_support.h"
#include "support/headless.h"
#include "support/signed_in_host.h"

namespace tovemar::workspace_access {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;

// Checks the exact JSON answers of the workspace commands against a running headless host. The
// fixture launches one host per test, and call strips the request id so that a whole answer can be
// compared with ok or error. The first test moves from the device-local database to user abc and
// looks at which tokens are granted, refused or outdated; the second fills the default workspace
// through SQL and moves its rows to a server workspace. The order of calls matters, since
// selecting a database changes the state that tokens are checked against.
constexpr const char* kWs = testing::kServerWorkspace;

json ok(const json& result) { return json{{"ok", true}, {"result", result}}; }
json error(const std::string& text) { return json{{"ok", false}, {"error", text}}; }
// Takes the answer by value because erasing changes it. The id differs from request to request and
// would break every whole-answer comparison.
json answer_of(json answer) {
  answer.erase("id");
  return answer;
}

// The host is a member of this class, so it is destroyed before the SignedInHome base is.
class WorkspaceAccessHeadless : public ::testing::Test, protected testing::SignedInHome {
 protected:
  // A fatal failure inside launch returns from launch alone. The wrapper turns it into a failure
  // of SetUp, and the test body is then skipped instead of using an empty host pointer.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(host = launch()); }
  json call(const std::string& cmd, const json& args = json::object()) { return answer_of(host->call(cmd, args)); }

  std::unique_ptr<HeadlessProcess> host;
};

TEST_F(WorkspaceAccessHeadless, TokensAndAccessCodes) {
  EXPECT_EQ(call("workspace_access_capture_scope", {{"expectedUserId", "abc"}}),
            error("workspace_access_scope_unavailable"))
      << "the device-local database has no account";
  EXPECT_EQ(call("workspace_access_capture_scope"),
            error("invalid args `expectedUserId` for command `workspace_access_capture_scope`: command "
                  "workspace_access_capture_scope missing required key expectedUserId"));
  // The default workspace needs no account: its token has a null scope and generation 0 even on
  // the device-local database. A blank workspace id counts as none given and yields the same
  // token.
  const json default_token = {{"scope", nullptr}, {"workspaceId", "default"}, {"transitionGeneration", 0}};
  EXPECT_EQ(call("workspace_access_capture_operation"), ok(default_token));
  EXPECT_EQ(call("workspace_access_capture_operation", {{"workspaceId", "  "}}), ok(default_token));

  ASSERT_EQ(call("db_use_user", {{"userId", "abc"}}), ok(json{{"ok", true}}));
  // The spaces around the id are trimmed before the comparison, and the token carries the trimmed
  // form.
  const json scope = call("workspace_access_capture_scope", {{"expectedUserId", " abc "}});
  ASSERT_TRUE(scope["ok"].get<bool>()) << scope;
  const json& token = scope["result"];
  EXPECT_EQ(token["expectedAccountUserId"], "abc");
  EXPECT_EQ(token["expectedDbPathFingerprint"].get<std::string>().size(), 64u);
  EXPECT_EQ(token["expectedFileGeneration"], 0);
  // One switch from the device-local database to abc has already brought the epoch to 2, which is
  // why scopes written by hand for a freshly selected user use 2 as well.
  EXPECT_EQ(token["expectedDbSelectionEpoch"], 2);
  // While abc is bound, the local marker, a blank id and another user's id all get the same code,
  // so the caller cannot tell the reasons apart.
  for (const char* refused : {"LOCAL", "  ", "abd"}) {
    EXPECT_EQ(call("workspace_access_capture_scope", {{"expectedUserId", refused}}),
              error("workspace_access_scope_unavailable"))
        << refused;
  }

  // A retired workspace is refused with the bare code; an accessible one
  // gets a token with the account's scope and the catalogue's generation.
  testing::exec_sql(user_db(), std::string("INSERT INTO workspace_server_catalog(account_user_id, workspace_id, "
                                           "access_state, first_seen_at, transition_generation) VALUES ('abc', '") +
                                   kWs + "', 'retired', 1, 2)");
  EXPECT_EQ(call("workspace_access_capture_operation", {{"workspaceId", kWs}}), error("workspace_access_denied"));
  testing::exec_sql(user_db(), "UPDATE workspace_server_catalog SET access_state = 'accessible'");
  const json operation = call("workspace_access_capture_operation", {{"workspaceId", kWs}});
  ASSERT_TRUE(operation["ok"].get<bool>()) << operation;
  // Both numbers are 2 here for different reasons: the epoch comes from selecting the database,
  // the transition generation from the catalogue row inserted above. The UPDATE changed the access
  // state and left that generation alone.
  EXPECT_EQ(operation["result"]["scope"]["expectedDbSelectionEpoch"], 2);
  EXPECT_EQ(operation["result"]["transitionGeneration"], 2);
  // These test that the keys are absent. A key present with a null value would fail.
  EXPECT_FALSE(operation["result"].contains("authSessionGeneration"));
  EXPECT_FALSE(operation["result"].contains("databaseBinding"));
  // The default id is matched by case, so the capital spelling is treated as some other workspace,
  // and the catalogue has no accessible row for it.
  EXPECT_EQ(call("workspace_access_capture_operation", {{"workspaceId", "DEFAULT"}}), error("workspace_access_denied"));

  // The signed-in list is replaced only under a current scope, and never
  // through the signed-out command.
  const json records = json::array({{{"id", kWs}, {"name", "Team"}, {"role", "MEMBER"}, {"updatedAt", 1}}});
  EXPECT_EQ(call("workspaces_local_replace", {{"workspaces", records}}), error("workspace_access_denied"));
  // Leaving and reselecting the same user makes the token captured earlier outdated. The replace
  // then answers a successful false, not an error, so callers have to look at the result as well
  // as at ok.
  ASSERT_EQ(call("db_use_local"), ok(json{{"ok", true}}));
  ASSERT_EQ(call("db_use_user", {{"userId", "abc"}}), ok(json{{"ok", true}}));
  EXPECT_EQ(call("workspaces_local_replace_for_user", {{"scope", token}, {"userId", "abc"}, {"workspaces", records}}),
            ok(false))
      << "the scope was captured before the database was switched";
  json short_scope = json::array({"abc", "f", 0, 1});
  EXPECT_EQ(call("workspaces_local_replace_for_user",
                 {{"scope", short_scope}, {"userId", "abc"}, {"workspaces", records}}),
            error("invalid args `scope` for command `workspaces_local_replace_for_user`: invalid length 4, expected "
                  "struct NativeWorkspaceScopeToken with 5 elements"));
  // Just the default row is present, so none of the three attempted replaces stored the Team
  // record.
  EXPECT_EQ(testing::query_int(user_db(), "SELECT COUNT(*) FROM workspaces_local"), 1);
}

TEST_F(WorkspaceAccessHeadless, DefaultWorkspaceSummaryAndMigration) {
  ASSERT_EQ(call("db_use_user", {{"userId", "abc"}}), ok(json{{"ok", true}}));
  EXPECT_EQ(call("default_workspace_local_data_summary"),
            ok(json{{"tasks", 0}, {"notes", 0}, {"noteSections", 0}, {"templates", 0}, {"tags", 0}, {"outbox", 0},
                    {"hasData", false}}));
  // Task t2 has an empty workspace id and still belongs to the default workspace, so the summary
  // counts two tasks. The target workspace is entered in the local list first.
  testing::exec_sql(user_db(), std::string("INSERT INTO workspaces_local(id, name, role, updated_at) VALUES ('") + kWs +
                                   "', 'Team', 'MEMBER', 1);"
                                   "INSERT INTO tasks(id, workspace_id, title, created_at, updated_at) VALUES "
                                   "('t1', 'default', 'One', 1, 1), ('t2', '', 'Two', 1, 1);"
                                   "INSERT INTO notes(id, workspace_id, title, created_at, updated_at) VALUES "
                                   "('n1', 'default', 'N', 1, 1);");
  EXPECT_EQ(call("default_workspace_local_data_summary")["result"]["tasks"], 2);
  EXPECT_EQ(call("migrate_default_workspace_data", {{"targetWorkspaceId", "default"}}),
            error("Target workspace must be a non-default workspace."));
  // The outbox is rebuilt with one entry per moved row: 2 tasks and 1 note give 3.
  EXPECT_EQ(call("migrate_default_workspace_data", {{"targetWorkspaceId", kWs}}),
            ok(json{{"movedTasks", 2}, {"movedNotes", 1}, {"movedNoteSections", 0}, {"movedTemplates", 0},
                    {"movedTags", 0}, {"rebuiltOutbox", 3}}));
  EXPECT_EQ(testing::query_int(user_db(), std::string("SELECT COUNT(*) FROM outbox WHERE status = 'pending' AND "
                                                      "op = 'create' AND workspace_id = '") +
                                              kWs + "'"),
            3);
  // The three pending outbox entries now carry the target's id, so they no longer count as data of
  // the default workspace.
  EXPECT_EQ(call("default_workspace_local_data_summary")["result"]["hasData"], false);
  const json listed = call("workspaces_local_list");
  ASSERT_EQ(listed["result"].size(), 2u) << listed;
  // The time is copied from the answer itself because it cannot be known beforehand; the remaining
  // fields are compared with fixed values.
  EXPECT_EQ(listed["result"][0], (json{{"id", "default"}, {"name", "Default"}, {"shortcut", nullptr},
                                       {"role", "LOCAL"}, {"updatedAt", listed["result"][0]["updatedAt"]}}));
}

}  // namespace
}  // namespace tovemar::workspace_access
