// The bootstrap through tovemar-headless against a loopback page server: a
// paged bootstrap of every work-item family, and bootstraps killed with
// SIGKILL at random points that never leave a half-applied snapshot behind.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db_test_support.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "sync/fake_bootstrap_backend.h"

namespace tovemar::sync {
namespace {

using nlohmann::json;
using testing::FakeBootstrapBackend;
using testing::FakeReply;
using testing::HeadlessProcess;
using testing::ok;
using testing::TempDir;

constexpr const char* kWs = testing::kServerWorkspace;

class SyncBootstrapHeadless : public ::testing::Test, protected testing::SignedInHome {
 protected:
  // "abc" signed in on its own database with kWs accessible and active.
  void prepare(HeadlessProcess& host) { activate_server_workspace(host); }
  static json row(json fields) {
    fields["workspaceId"] = kWs;
    return fields;
  }
  std::string text(const std::string& sql) { return testing::query_text(user_db(), sql).value_or("<null>"); }

  FakeBootstrapBackend pages;
};

TEST_F(SyncBootstrapHeadless, PagedBootstrapLandsCompletely) {
  auto host = start();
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

// One work-item family in the killed-bootstrap table: every row of a round's
// snapshot carries "round N", so a half-applied snapshot shows as a mix of
// rounds or a short count.
struct KilledBootstrapCase {
  const char* family;
  int rounds;
  // A task "local" made before the first bootstrap, which the workspace
  // keeps until a snapshot lands; otherwise the family starts empty.
  bool local_task;
  // The family's arrays of one page of a round's snapshot (page n holds rows
  // n * kPerPage to n * kPerPage + kPerPage - 1).
  std::function<json(const std::string& round, int page, int per_page)> arrays;
  // The round the rows hold ("<null>": none).
  std::string rounds_sql;
  // Further rows that must hold the same round.
  std::vector<std::string> same_round_sql;
  // The row counts once a snapshot is in, for a snapshot of n rows per array.
  std::string counts_sql;
  std::function<std::string(int n)> full_counts;
  // Whether a "completed" marker must name the round the rows hold.
  bool marker_names_round;
};

json ws_row(json fields) {
  fields["workspaceId"] = kWs;
  return fields;
}

const std::vector<KilledBootstrapCase>& killed_bootstrap_cases() {
  static const std::vector<KilledBootstrapCase> cases = {
      {"tasks", 10, true,
       [](const std::string& r, int page, int per_page) {
         json tasks = json::array();
         for (int i = 0; i < per_page; ++i) {
           tasks.push_back(ws_row({{"id", "r" + r + "-" + std::to_string(page * per_page + i)}, {"title", "round " + r}}));
         }
         return json{{"tasks", tasks}};
       },
       "SELECT group_concat(DISTINCT title) FROM tasks", {}, "SELECT COUNT(*) FROM tasks",
       [](int n) { return std::to_string(n); }, true},
      {"hiring", 8, false,
       [](const std::string& r, int page, int per_page) {
         json sessions = json::array();
         json evaluations = json::array();
         for (int i = 0; i < per_page; ++i) {
           const std::string n = std::to_string(page * per_page + i);
           sessions.push_back(json::array({"s" + r + "-" + n, kWs, "u", "round " + r, "open", "", "", nullptr, 1, 1, 1}));
           evaluations.push_back(ws_row(
               {{"id", "e" + r + "-" + n}, {"candidateId", "c" + n}, {"jobPostingId", "p"}, {"createdByUserId", "u"},
                {"version", 1}, {"overallScore", 1}, {"rubricVersion", "round " + r}, {"generatedAt", 1},
                {"createdAt", 1}, {"updatedAt", 1}, {"serverVersion", 1},
                {"criterionScores",
                 {{{"id", "cs" + r + "-" + n}, {"criterionKey", "k"}, {"weight", 1}, {"createdAt", 1}, {"updatedAt", 1}}}}}));
         }
         return json{{"hiringSessions", sessions}, {"matchEvaluations", evaluations}};
       },
       "SELECT group_concat(DISTINCT title) FROM hiring_sessions",
       {"SELECT group_concat(DISTINCT rubric_version) FROM match_evaluations"},
       "SELECT COUNT(*) || '|' || (SELECT COUNT(*) FROM match_evaluations) || '|' || (SELECT COUNT(*) "
       "FROM match_criterion_scores) FROM hiring_sessions",
       [](int n) { return std::to_string(n) + "|" + std::to_string(n) + "|" + std::to_string(n); }, false},
      {"booking", 8, false,
       [](const std::string& r, int page, int per_page) {
         json links = json::array();
         json answers = json::array();
         for (int i = 0; i < per_page; ++i) {
           const std::string n = std::to_string(page * per_page + i);
           links.push_back(ws_row({{"id", "l" + r + "-" + n}, {"publicId", "p" + n}, {"title", "round " + r},
                                   {"durationMinutes", 30}, {"status", "PUBLISHED"}, {"timezone", "UTC"},
                                   {"createdByUserId", "u"}, {"createdAt", 1}, {"updatedAt", 1}, {"serverVersion", 1}}));
           answers.push_back(json::array({"a" + r + "-" + n, kWs, "b", nullptr, "L", "T", false, "round " + r, i, 1, 1}));
         }
         return json{{"bookingLinks", links}, {"bookingAnswers", answers}};
       },
       "SELECT group_concat(DISTINCT title) FROM workspace_booking_links",
       {"SELECT group_concat(DISTINCT answer_text) FROM workspace_booking_answers"},
       "SELECT COUNT(*) || '|' || (SELECT COUNT(*) FROM workspace_booking_answers) FROM workspace_booking_links",
       [](int n) { return std::to_string(n) + "|" + std::to_string(n); }, false},
  };
  return cases;
}

// Bootstraps killed at random points, one family at a time, each in a home
// of its own: after every restart the workspace holds the family's rows of
// exactly one snapshot (or what it held before the first), the marker never
// claims "completed" for anything else, and the file is sound.
class SyncKilledBootstrapHeadless : public ::testing::Test {
 protected:
  static constexpr int kPerPage = 40;
  static constexpr int kPages = 4;

  void run(const KilledBootstrapCase& c, std::mt19937& rng) {
    const testing::SignedInHome signed_in;
    const auto user_db = signed_in.user_db();
    const auto text = [&](const std::string& sql) { return testing::query_text(user_db, sql).value_or("<null>"); };
    const auto start = [&] { return signed_in.start(); };
    std::atomic<int> round{0};
    FakeBootstrapBackend pages;
    pages.set_script([&](const std::string& token) {
      const int page = token.empty() ? 0 : std::stoi(token);
      const json arrays = c.arrays(std::to_string(round.load()), page, kPerPage);
      std::this_thread::sleep_for(std::chrono::milliseconds(page * 3));
      const std::optional<std::string> next = page + 1 < kPages ? std::optional(std::to_string(page + 1)) : std::nullopt;
      return FakeReply{200, FakeBootstrapBackend::page(kWs, round.load(), arrays, next), {}};
    });
    // "abc" signed in on its own database with kWs accessible and active.
    {
      auto host = start();
      signed_in.activate_server_workspace(*host);
      if (c.local_task) testing::ok(*host, "task_create", {{"title", "local"}});
    }
    const std::string before = c.local_task ? "local" : "<null>";
    const std::string full = c.full_counts(kPerPage * kPages);
    std::set<std::string> allowed = {before};
    int landed = 0;
    std::uniform_int_distribution<int> delay(0, 150);
    for (int r = 1; r <= c.rounds; ++r) {
      round = r;
      auto host = start();
      host->send_line(json{{"id", "boot"}, {"cmd", "sync_bootstrap_run"},
                           {"args", {{"backendUrl", pages.origin()}, {"force", true}, {"limit", kPerPage}}}}
                          .dump());
      std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
      host->kill_hard();
      allowed.insert("round " + std::to_string(r));
      const std::string held = text(c.rounds_sql);
      ASSERT_TRUE(allowed.contains(held)) << held;
      for (const auto& sql : c.same_round_sql) EXPECT_EQ(text(sql), held) << sql;
      if (held != before) {
        EXPECT_EQ(text(c.counts_sql), full);
        if (held == "round " + std::to_string(r)) ++landed;
      }
      if (c.marker_names_round) {
        const auto status =
            text("SELECT IFNULL(bootstrap_status, '-') || '|' || IFNULL(bootstrap_cursor, '-') FROM sync_state");
        if (status.starts_with("completed")) {
          ASSERT_NE(held, before) << status;
          EXPECT_EQ("completed|" + held.substr(6), status);
        }
      }
      EXPECT_EQ(text("PRAGMA quick_check"), "ok");
    }
    std::fprintf(stderr, "killed %s bootstraps whose snapshot had landed: %d of %d\n", c.family, landed, c.rounds);
    round = 99;
    auto host = start();
    const json done =
        testing::ok(*host, "sync_bootstrap_run", {{"backendUrl", pages.origin()}, {"force", true}, {"limit", kPerPage}});
    EXPECT_EQ(done["status"], "ok") << done.dump();
    EXPECT_EQ(text(c.rounds_sql) + "|" + text(c.counts_sql), "round 99|" + full);
  }
};

TEST_F(SyncKilledBootstrapHeadless, KilledBootstrapsLeaveNoHalfAppliedRows) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (const auto& c : killed_bootstrap_cases()) {
    SCOPED_TRACE(c.family);
    run(c, rng);
  }
}

}  // namespace
}  // namespace tovemar::sync
