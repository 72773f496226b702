/*
 * Starts headless hosts on a temporary home and takes them through sign-in by sending JSON
 * commands and checking the "ok" of the answers. The start-up check goes first, then the database
 * of the user is chosen, and settings and tokens follow. The server workspace's catalogue row is
 * written straight into the database file by the test process, while the other steps go through
 * the host.
 */
#include "support/signed_in_host.h"

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db_test_support.h"
#include "support/answers.h"
#include "support/sqlite_helpers.h"

namespace tovemar::testing {

using nlohmann::json;

void sign_in_abc(HeadlessProcess& host) {
  // Sent by hand under a fixed id so that the wait for its answer can have a limit of its own.
  host.send_line(json{{"id", "start"}, {"cmd", "db_check_recovery"}, {"args", json::object()}}.dump());
  ASSERT_TRUE(host.wait_answer("start", std::chrono::minutes(3))["ok"].get<bool>());
  ASSERT_EQ(host.call("db_use_user", {{"userId", "abc"}})["ok"], true);
}

std::filesystem::path SignedInHome::data_dir() const { return home / ".local/share/cloud.oderin.tovemar"; }

std::filesystem::path SignedInHome::user_db() const { return data_dir() / kAbcFile; }

std::unique_ptr<HeadlessProcess> SignedInHome::launch(const HostEnv& env) const {
  // TZ goes in first and `env` is assigned over it, so a test that passes its own TZ gets that
  // one.
  HostEnv all{{"TZ", "UTC"}};
  for (const auto& [name, value] : env) all[name] = value;
  auto host = std::make_unique<HeadlessProcess>(home.path().string(), std::move(all));
  host->send_line(json{{"id", "start"}, {"cmd", "db_check_recovery"}, {"args", json::object()}}.dump());
  const json answer = host->wait_answer("start", std::chrono::minutes(3));
  // ASSERT_EQ returns without a value, which a function returning a pointer cannot do, so it sits
  // in a lambda. A failure leaves only the lambda, and the host is still returned.
  [&] { ASSERT_EQ(answer["ok"], true) << answer.dump(); }();
  return host;
}

std::unique_ptr<HeadlessProcess> SignedInHome::start(const HostEnv& env) const {
  auto host = launch(env);
  ok(*host, "db_use_user", {{"userId", "abc"}});
  return host;
}

void SignedInHome::activate_server_workspace(HeadlessProcess& host, const std::string& extra_sql,
                                             bool with_session) const {
  // Needs the tables to exist already, so the database of "abc" has to be set up before this call.
  exec_sql(user_db(), std::string("INSERT INTO workspace_server_catalog(account_user_id, workspace_id, "
                                  "access_state, first_seen_at, transition_generation) VALUES ('abc', '") +
                          kServerWorkspace + "', 'accessible', 1, 0);" + extra_sql);
  ok(host, "sync_settings_set", {{"patch", {{"syncEnabled", true}, {"activeWorkspaceId", kServerWorkspace}}}});
  if (with_session) save_session(host);
}

void SignedInHome::save_session(HeadlessProcess& host) {
  ok(host, "auth_save_tokens",
     {{"input", {{"accessToken", "AT"}, {"refreshToken", "RT"}, {"deviceId", "dev-1"}, {"userId", "abc"}}}});
}

void SignedInHome::open_session(HeadlessProcess& host) {
  const json answer = host.call("auth_session_upsert", {{"input",
                                                         {{"userId", "abc"},
                                                          {"accessToken", kSessionAccessToken},
                                                          {"refreshToken", "R1"},
                                                          {"expiresAt", 1700000000000}}}});
  ASSERT_EQ(answer["ok"], true) << answer;
}

void SignedInHome::sign_in_with_session(HeadlessProcess& host) {
  // A fatal failure in open_session returns only from open_session; the wrapper stops this
  // function too.
  ASSERT_NO_FATAL_FAILURE(open_session(host));
  const json used = host.call("db_use_user", {{"userId", "abc"}});
  ASSERT_EQ(used["ok"], true) << used;
}

}  // namespace tovemar::testing
