// The retirement commands through tovemar-headless.
#include <gtest/gtest.h>

#include "db/db_test_support.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "support/temp_dir.h"
#include "workspace_access/scope.h"

namespace tovemar::workspace_access {
namespace {

using nlohmann::json;
using testing::HeadlessProcess;
using testing::TempDir;
using testing::kAbcFile;

// Drives workspace retirement from outside the process: each test starts a headless host over a
// temporary home, selects the database of user abc, then sends commands as JSON while touching the
// same database file directly through SQL. The commands carry a scope, and a scope that no longer
// matches is answered with staleScope instead of applied. The first test walks the full order of
// seeding, observing, acknowledging, resuming, completing and resuming again, where each step
// relies on state the previous one stored. The second sends an outdated scope to six commands and
// compares the tables before and after.
constexpr const char* kWorkspace = "0b4f2c1e-58a3-4d7e-9c11-2f6b8a9d0e31";

std::filesystem::path app_data(const TempDir& home) { return home / ".local/share/cloud.oderin.tovemar"; }

// A refused command is recorded as a failure but does not stop the test, because ASSERT macros
// need a function returning void. The caller then gets JSON null whenever the answer has no
// result, so callers that need an object assert on it themselves.
json result_of(const json& answer) {
  EXPECT_TRUE(answer.value("ok", false)) << answer;
  return answer.value("result", json());
}

TEST(WorkspaceAccessRetirementHeadless, RetiresAWorkspaceTheServerNoLongerLists) {
  TempDir home;
  HeadlessProcess host(home.path().string());
  ASSERT_TRUE(result_of(host.call("db_use_user", {{"userId", "abc"}})).is_object());
  const auto file = app_data(home) / kAbcFile;
  testing::exec_sql(file, std::string("INSERT INTO tasks (id, workspace_id, title, created_at, updated_at) VALUES "
                                      "('t1', '") + kWorkspace + "', 'Plan', 1, 1)");
  // The scope the interface would capture right after the switch.
  const json scope = {"abc", database_path_fingerprint(file).value(), 0, 2, 0};
  // Differs from the good scope in the fourth element alone, 1 instead of 2, so a staleScope
  // answer can come from nothing but that number.
  json stale_scope = scope;
  stale_scope[3] = 1;

  // Two ids go in but insertedCount is 1: the default workspace is not entered as an external one.
  EXPECT_EQ(result_of(host.call("workspace_access_seed_external_ids",
                                {{"scope", scope}, {"workspaceIds", {kWorkspace, "default"}}})),
            (json{{"outcome", "applied"}, {"value", {{"insertedCount", 1}}}}));
  // Sent before the valid observation on purpose. The next call still gets observedGeneration 1,
  // which shows that the stale one used up no generation.
  EXPECT_EQ(result_of(host.call("workspace_access_observe_and_reconcile",
                                {{"scope", stale_scope}, {"observedSignature", "s1"},
                                 {"canonicalSnapshot", json::array()}})),
            (json{{"outcome", "staleScope"}}));
  // The empty snapshot says the server lists no workspaces, so the one seeded above is missing
  // from it. It is journaled and retired within this single call, hence 1 for both counts.
  EXPECT_EQ(result_of(host.call("workspace_access_observe_and_reconcile",
                                {{"scope", scope}, {"observedSignature", "s1"}, {"canonicalSnapshot", json::array()}})),
            (json{{"outcome", "applied"},
                  {"value", {{"observedGeneration", 1}, {"journaledCount", 1}, {"retiredCount", 1}, {"failedCount", 0}}}}));
  // Retiring removes the workspace's local rows, including the task inserted behind the host's
  // back.
  EXPECT_EQ(testing::query_int(file, "SELECT COUNT(*) FROM tasks WHERE id = 't1'"), 0);

  const json notices = result_of(host.call("workspace_access_list_retirement_notices", {{"scope", scope}}));
  ASSERT_EQ(notices["value"]["notices"].size(), 1u) << notices;
  EXPECT_EQ(notices["value"]["notices"][0]["workspaceId"], kWorkspace);
  // The cycle belongs to the key of a retirement, and 1 is the first cycle for this workspace.
  const json ack = result_of(host.call("workspace_access_acknowledge_retirement",
                                       {{"scope", scope}, {"workspaceId", kWorkspace}, {"retirementCycle", 1}}));
  EXPECT_EQ(ack["value"]["status"], "acknowledged") << ack;

  // Acknowledging the notice does not finish the cleanup. The webview storage is left for the
  // caller to clear, so resume hands back its key and reports pendingWebview.
  const json resumed = result_of(host.call("workspace_access_resume", {{"scope", scope}, {"externalWorkspaceIds", json::array()}}));
  const json key = {{"workspaceId", kWorkspace}, {"retirementCycle", 1}, {"storeId", "webview_workspace_storage"},
                    {"locatorToken", kWorkspace}};
  EXPECT_EQ(resumed, (json{{"outcome", "applied"},
                           {"value", {{"pendingWebviewActions", json::array({key})}, {"nativeCompletedCount", 0},
                                      {"nativeFailedCount", 0}, {"status", "pendingWebview"}}}}));
  // The key must be the one resume returned, all four fields of it. Once it is reported as done,
  // the next resume finds no work left and answers drained.
  EXPECT_EQ(result_of(host.call("workspace_access_complete_external_action", {{"scope", scope}, {"actionKey", key}})),
            (json{{"outcome", "applied"}, {"value", nullptr}}));
  EXPECT_EQ(result_of(host.call("workspace_access_resume", {{"scope", scope}, {"externalWorkspaceIds", json::array()}}))
                ["value"]["status"],
            "drained");

  const json missing = host.call("workspace_access_resume", {{"externalWorkspaceIds", json::array()}});
  EXPECT_EQ(missing["error"], "invalid args `scope` for command `workspace_access_resume`: command "
                              "workspace_access_resume missing required key scope");
  // Four elements instead of five fail while the arguments are read, so the answer is an error
  // text and not a staleScope outcome.
  const json short_scope = host.call("workspace_access_list_retirement_notices", {{"scope", {"abc", "x", 0, 2}}});
  EXPECT_NE(short_scope["error"].get<std::string>().find("struct NativeWorkspaceScopeToken with 5 elements"),
            std::string::npos)
      << short_scope;
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

// Every scope-checked command, handed a scope captured before the database
// was switched away and back, answers staleScope and writes nothing. (The
// rejoin preparation checks the observation evidence first, which this
// process has none of.)
TEST(WorkspaceAccessRetirementHeadless, AnOutdatedScopeChangesNothing) {
  TempDir home;
  HeadlessProcess host(home.path().string());
  ASSERT_TRUE(result_of(host.call("db_use_user", {{"userId", "abc"}})).is_object());
  const auto file = app_data(home) / kAbcFile;
  // The journal row gives the acknowledge and complete calls a real retirement to act on. Without
  // it they could leave the tables unchanged for lack of a target, and the final comparison would
  // prove little.
  testing::exec_sql(file, std::string("INSERT INTO tasks (id, workspace_id, title, created_at, updated_at) VALUES "
                                      "('t1', '") + kWorkspace + "', 'Plan', 1, 1);"
                                      "INSERT INTO workspace_access_retirements (account_user_id, workspace_id, "
                                      "retirement_cycle, phase, cause_observed_generation, cause_observed_signature, "
                                      "attempt_count) VALUES ('abc', '" + kWorkspace + "', 1, 'retired', 1, 's0', 0)");
  const json old_scope = result_of(host.call("workspace_access_capture_scope", {{"expectedUserId", "abc"}}));
  // The same user and file are selected again afterwards, so comparing the user id or the path
  // alone would not reveal that the scope is old.
  ASSERT_TRUE(result_of(host.call("db_use_local")).is_object());
  ASSERT_TRUE(result_of(host.call("db_use_user", {{"userId", "abc"}})).is_object());
  auto conn = testing::open_test_db(file);
  // Taken after the last switch, so that anything written while selecting a database is not
  // mistaken for an effect of the calls below.
  const auto before = testing::rows_snapshot(conn);

  const json key = {{"workspaceId", kWorkspace}, {"retirementCycle", 1}, {"storeId", "webview_workspace_storage"},
                    {"locatorToken", kWorkspace}};
  // The arguments leave out the scope, which the loop adds to a copy. They are otherwise complete,
  // so a call cannot fail early on a missing argument.
  const std::pair<const char*, json> calls[] = {
      {"workspace_access_seed_external_ids", {{"workspaceIds", {kWorkspace}}}},
      {"workspace_access_observe_and_reconcile", {{"observedSignature", "s1"}, {"canonicalSnapshot", json::array()}}},
      {"workspace_access_mark_snapshot_applied", {{"observedGeneration", 1}, {"observedSignature", "s1"}}},
      {"workspace_access_acknowledge_retirement", {{"workspaceId", kWorkspace}, {"retirementCycle", 1}}},
      {"workspace_access_resume", {{"externalWorkspaceIds", {kWorkspace}}}},
      {"workspace_access_complete_external_action", {{"actionKey", key}}},
  };
  for (const auto& [command, args] : calls) {
    json with_scope = args;
    with_scope["scope"] = old_scope;
    EXPECT_EQ(result_of(host.call(command, with_scope)), (json{{"outcome", "staleScope"}})) << command;
  }
  EXPECT_EQ(testing::rows_snapshot(conn), before);
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace tovemar::workspace_access
