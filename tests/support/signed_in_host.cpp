#include "support/signed_in_host.h"

#include <chrono>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db_test_support.h"
#include "support/answers.h"
#include "support/sqlite_helpers.h"

namespace tovemar::testing {

using nlohmann::json;

void sign_in_abc(HeadlessProcess& host) {
  host.send_line(json{{"id", "start"}, {"cmd", "db_check_recovery"}, {"args", json::object()}}.dump());
  ASSERT_TRUE(host.wait_answer("start", std::chrono::minutes(3))["ok"].get<bool>());
  ASSERT_EQ(host.call("db_use_user", {{"userId", "abc"}})["ok"], true);
}

std::filesystem::path SignedInHome::user_db() const {
  return home / ".local/share/cloud.oderin.tovemar" / kAbcFile;
}

std::unique_ptr<HeadlessProcess> SignedInHome::start() const {
  auto host = std::make_unique<HeadlessProcess>(home.path().string(), std::map<std::string, std::string>{{"TZ", "UTC"}});
  host->send_line(json{{"id", "start"}, {"cmd", "db_check_recovery"}, {"args", json::object()}}.dump());
  EXPECT_EQ(host->wait_answer("start", std::chrono::minutes(3))["ok"], true);
  ok(*host, "db_use_user", {{"userId", "abc"}});
  return host;
}

void SignedInHome::activate_server_workspace(HeadlessProcess& host, const std::string& extra_sql) const {
  exec_sql(user_db(), std::string("INSERT INTO workspace_server_catalog(account_user_id, workspace_id, "
                                  "access_state, first_seen_at, transition_generation) VALUES ('abc', '") +
                          kServerWorkspace + "', 'accessible', 1, 0);" + extra_sql);
  ok(host, "sync_settings_set", {{"patch", {{"syncEnabled", true}, {"activeWorkspaceId", kServerWorkspace}}}});
  ok(host, "auth_save_tokens",
     {{"input", {{"accessToken", "AT"}, {"refreshToken", "RT"}, {"deviceId", "dev-1"}, {"userId", "abc"}}}});
}

}  // namespace tovemar::testing
