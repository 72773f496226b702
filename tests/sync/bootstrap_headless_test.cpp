// The bootstrap through tovemar-headless against a loopback page server: a
// paged bootstrap of every work-item family, and bootstraps killed with
// SIGKILL at random points that never leave a half-applied snapshot behind.
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db_test_support.h"
#include "support/headless.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "sync/fake_bootstrap_backend.h"

namespace tovemar::sync {
namespace {

using nlohmann::json;
using testing::FakeBootstrapBackend;
using testing::FakeReply;
using testing::HeadlessProcess;
using testing::TempDir;

constexpr const char* kAbcFile = "tovemar-user-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.sqlite3";
constexpr const char* kWs = "0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b";

class SyncBootstrapHeadless : public ::testing::Test {
 protected:
  std::filesystem::path user_db() const { return home / ".local/share/cloud.oderin.tovemar" / kAbcFile; }

  std::unique_ptr<HeadlessProcess> start(bool sign_in) {
    auto host = std::make_unique<HeadlessProcess>(home.path().string(), std::map<std::string, std::string>{{"TZ", "UTC"}});
    host->send_line(json{{"id", "start"}, {"cmd", "db_check_recovery"}, {"args", json::object()}}.dump());
    EXPECT_TRUE(host->wait_answer("start", std::chrono::minutes(3))["ok"].get<bool>());
    if (sign_in) ok(*host, "db_use_user", {{"userId", "abc"}});
    return host;
  }
  static json ok(HeadlessProcess& host, const std::string& cmd, const json& args = json::object()) {
    json a = host.call(cmd, args);
    EXPECT_EQ(a["ok"], true) << cmd << " " << args.dump() << " -> " << a.dump();
    return a.value("result", json());
  }
  // "abc" signed in on its own database with kWs accessible and active.
  void prepare(HeadlessProcess& host) {
    testing::exec_sql(user_db(), std::string("INSERT INTO workspace_server_catalog(account_user_id, workspace_id, "
                                             "access_state, first_seen_at, transition_generation) VALUES ('abc', '") +
                                     kWs + "', 'accessible', 1, 0)");
    ok(host, "sync_settings_set", {{"patch", {{"syncEnabled", true}, {"activeWorkspaceId", kWs}}}});
    ok(host, "auth_save_tokens",
       {{"input", {{"accessToken", "AT"}, {"refreshToken", "RT"}, {"deviceId", "dev-1"}, {"userId", "abc"}}}});
  }
  static json row(json fields) {
    fields["workspaceId"] = kWs;
    return fields;
  }
  std::string text(const std::string& sql) { return testing::query_text(user_db(), sql).value_or("<null>"); }

  TempDir home;
  FakeBootstrapBackend pages;
};

TEST_F(SyncBootstrapHeadless, PagedBootstrapLandsCompletely) {
  auto host = start(true);
  prepare(*host);
  ok(*host, "task_create", {{"title", "local"}});
  testing::exec_sql(user_db(), "INSERT INTO notes(id, user_id, workspace_id, title, is_pinned, created_at, updated_at) "
                               "VALUES ('n1', 'local', '" + std::string(kWs) + "', 'mine', 1, 1, 1)");
  pages.push_reply(FakeReply{200, FakeBootstrapBackend::page(kWs, "c9", {{"tags", {row({{"id", "g1"}, {"name", "Red"}})}},
      {"noteSections", {row({{"id", "s1"}, {"name", "Inbox"}})}},
      {"templates", {row({{"id", "tp1"}, {"name", "Weekly"}, {"autoTagsJson", R"(["a",1,true,null])"}})}}}, "p2"), {}});
  pages.push_reply(FakeReply{200, FakeBootstrapBackend::page(kWs, "c9", {
      {"notes", {row({{"id", "n1"}, {"title", "Server"}, {"sectionId", "s1"}, {"tagIds", {"g1"}}})}},
      {"tasks", {row({{"id", "t1"}, {"title", "Plan"}})}},
      {"taskNoteLinks", {{{"taskId", "t1"}, {"noteId", "n1"}}}}}), {}});
  const json r = ok(*host, "sync_bootstrap_run", {{"backendUrl", pages.origin()}, {"force", false}, {"limit", 1}});
  EXPECT_EQ(r["status"], "ok") << r.dump();
  EXPECT_EQ(r["cursor"], "c9");
  EXPECT_EQ(r["importedCounts"]["tasks"], 1);
  EXPECT_EQ(r["importedCounts"]["taskNoteLinks"], 1);
  EXPECT_EQ(r["importedCounts"].size(), 22u);
  EXPECT_EQ(text("SELECT title || '|' || is_pinned || '|' || section_id || '|' || tag_ids FROM notes"),
            "Server|1|s1|[\"Red\"]");
  EXPECT_EQ(text("SELECT group_concat(title) FROM tasks WHERE deleted_at IS NULL"), "Plan");
  EXPECT_EQ(text("SELECT auto_tags FROM templates WHERE id = 'tp1'"), R"(["a","1","true"])");
  EXPECT_EQ(text("SELECT task_id || '-' || note_id FROM task_note_links"), "t1-n1");
  const json state = ok(*host, "sync_state_get", {{"workspaceId", kWs}});
  EXPECT_EQ(state["bootstrapStatus"], "completed");
  EXPECT_EQ(state["cursor"], "c9");

  // A failed page marks a forced run failed and keeps the rows.
  pages.push_reply(FakeReply{503, "busy", {}});
  const json failed = ok(*host, "sync_bootstrap_run", {{"backendUrl", pages.origin()}, {"force", true}});
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["message"], "busy");
  EXPECT_EQ(ok(*host, "sync_state_get", {{"workspaceId", kWs}})["bootstrapStatus"], "failed");
  EXPECT_EQ(text("SELECT group_concat(title) FROM tasks WHERE deleted_at IS NULL"), "Plan");

  const json bad = host->call("sync_bootstrap_run", {{"force", true}, {"backendUrl", pages.origin()}, {"limit", "x"}});
  EXPECT_EQ(bad["ok"], false);
}

// Bootstraps killed at random points: after every restart the workspace holds
// exactly one snapshot (or the local rows from before the first), the marker
// never claims "completed" for anything else, and the file is sound.
TEST_F(SyncBootstrapHeadless, KilledBootstrapsLeaveNoHalfAppliedSnapshot) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr int kTasksPerPage = 40;
  constexpr int kPages = 4;
  std::atomic<int> round{0};
  pages.set_script([&](const std::string& token) {
    const int page = token.empty() ? 0 : std::stoi(token);
    json tasks = json::array();
    for (int i = 0; i < kTasksPerPage; ++i) {
      tasks.push_back(row({{"id", "r" + std::to_string(round.load()) + "-" + std::to_string(page * kTasksPerPage + i)},
                           {"title", "round " + std::to_string(round.load())}}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(page * 3));
    const std::optional<std::string> next =
        page + 1 < kPages ? std::optional(std::to_string(page + 1)) : std::nullopt;
    return FakeReply{200, FakeBootstrapBackend::page(kWs, round.load(), {{"tasks", tasks}}, next), {}};
  });
  {
    auto host = start(true);
    prepare(*host);
    ok(*host, "task_create", {{"title", "local"}});
  }
  std::set<std::string> allowed = {"local"};
  int landed = 0;
  std::uniform_int_distribution<int> delay(0, 150);
  for (int r = 1; r <= 10; ++r) {
    round = r;
    auto host = start(true);
    host->send_line(json{{"id", "boot"}, {"cmd", "sync_bootstrap_run"},
                         {"args", {{"backendUrl", pages.origin()}, {"force", true}, {"limit", kTasksPerPage}}}}
                        .dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    host->kill_hard();
    allowed.insert("round " + std::to_string(r));
    const auto titles = testing::query_text(user_db(), "SELECT group_concat(DISTINCT title) FROM tasks");
    const auto count = testing::query_text(user_db(), "SELECT COUNT(*) FROM tasks");
    ASSERT_TRUE(titles && allowed.contains(*titles)) << titles.value_or("<none>");
    if (*titles != "local") {
      EXPECT_EQ(count, std::to_string(kTasksPerPage * kPages));
      if (*titles == "round " + std::to_string(r)) ++landed;
    }
    const auto status = text("SELECT IFNULL(bootstrap_status, '-') || '|' || IFNULL(bootstrap_cursor, '-') FROM sync_state");
    if (status.starts_with("completed")) {
      ASSERT_NE(*titles, "local") << status;
      EXPECT_EQ("completed|" + titles->substr(6), status);
    }
    EXPECT_EQ(text("PRAGMA quick_check"), "ok");
  }
  std::fprintf(stderr, "killed bootstraps whose snapshot had landed: %d of 10\n", landed);
  round = 99;
  auto host = start(true);
  const json done = ok(*host, "sync_bootstrap_run", {{"backendUrl", pages.origin()}, {"force", true}, {"limit", kTasksPerPage}});
  EXPECT_EQ(done["status"], "ok") << done.dump();
  EXPECT_EQ(text("SELECT group_concat(DISTINCT title) || '|' || COUNT(*) FROM tasks"),
            "round 99|" + std::to_string(kTasksPerPage * kPages));
}

}  // namespace
}  // namespace tovemar::sync
