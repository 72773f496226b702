// The hiring mirror through tovemar-headless: a bootstrap page with the
// eight hiring arrays (object and array forms, nested scores and questions)
// checked in the database file, and bootstraps killed at random points that
// never leave a half-applied set of hiring rows.
#include <atomic>
#include <chrono>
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

namespace tovemar::hiring {
namespace {

using nlohmann::json;
using testing::FakeBootstrapBackend;
using testing::FakeReply;
using testing::HeadlessProcess;
using testing::TempDir;

// The database file of the user "abc".
constexpr const char* kAbcFile = "tovemar-user-ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.sqlite3";
constexpr const char* kWs = "0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b";

class HiringHeadless : public ::testing::Test {
 protected:
  std::filesystem::path user_db() const { return home / ".local/share/cloud.oderin.tovemar" / kAbcFile; }

  // "abc" signed in on its own database with kWs accessible and active.
  std::unique_ptr<HeadlessProcess> start(bool prepare) {
    auto host =
        std::make_unique<HeadlessProcess>(home.path().string(), std::map<std::string, std::string>{{"TZ", "UTC"}});
    host->send_line(json{{"id", "start"}, {"cmd", "db_check_recovery"}, {"args", json::object()}}.dump());
    EXPECT_TRUE(host->wait_answer("start", std::chrono::minutes(3))["ok"].get<bool>());
    ok(*host, "db_use_user", {{"userId", "abc"}});
    if (prepare) {
      testing::exec_sql(user_db(), std::string("INSERT INTO workspace_server_catalog(account_user_id, workspace_id, "
                                               "access_state, first_seen_at, transition_generation) VALUES ('abc', '") +
                                       kWs + "', 'accessible', 1, 0)");
      ok(*host, "sync_settings_set", {{"patch", {{"syncEnabled", true}, {"activeWorkspaceId", kWs}}}});
      ok(*host, "auth_save_tokens",
         {{"input", {{"accessToken", "AT"}, {"refreshToken", "RT"}, {"deviceId", "dev-1"}, {"userId", "abc"}}}});
    }
    return host;
  }
  static json ok(HeadlessProcess& host, const std::string& cmd, const json& args = json::object()) {
    json a = host.call(cmd, args);
    EXPECT_EQ(a["ok"], true) << cmd << " " << args.dump() << " -> " << a.dump();
    return a.value("result", json());
  }
  std::string text(const std::string& sql) { return testing::query_text(user_db(), sql).value_or("<null>"); }

  TempDir home;
  FakeBootstrapBackend pages;
};

json ws_row(json fields) {
  fields["workspaceId"] = kWs;
  return fields;
}

TEST_F(HiringHeadless, ABootstrapPageLandsInTheFile) {
  auto host = start(true);
  const std::string ws = kWs;
  const json snapshot = {
      {"hiringSessions",
       {json::array({"s", ws, "u", "Hire", "open", "intake", "tool", nullptr, "2024-01-01T00:00:00+01:00", nullptr,
                     3})}},
      {"hiringWorkflowSteps",
       {json::array({"st", "s", ws, "u", "intake", 0, "pending", nullptr, 1, 2, 4})}},
      {"jobPostings",
       {ws_row({{"id", "p"}, {"sessionId", "s"}, {"createdByUserId", "u"}, {"roleTitle", "Dev"},
                {"structuredFieldsJson", {{"b", 1}, {"a", 2}}}, {"version", 2}, {"createdAt", 1}, {"updatedAt", 2},
                {"serverVersion", 5}})}},
      {"intakeFormTemplates",
       {json::array({"t", "p", ws, "u", nullptr, 10, true, "tok", " 7 ", 42.5, 6})}},
      {"candidateRecords",
       {ws_row({{"id", "c"}, {"sessionId", "s"}, {"createdByUserId", "u"}, {"displayName", "Ann"},
                {"contactJson", "ann@x.se"}, {"sourceKind", "manual"}, {"createdAt", 1}, {"updatedAt", 2},
                {"serverVersion", 7}})}},
      {"intakeSubmissions",
       {ws_row({{"id", "i"}, {"templateId", "t"}, {"jobPostingId", "p"}, {"createdByUserId", "u"},
                {"status", "new"}, {"candidateRecordId", "c"}, {"submittedAt", 9}, {"createdAt", nullptr},
                {"updatedAt", nullptr}, {"serverVersion", 8}})}},
      {"matchEvaluations",
       {json::array({"e", "c", "p", ws, "u", 1, 87, "r1", nullptr, 100, 200, 9,
                     json::array({json::array({"cs", "skill", nullptr, 2, nullptr, nullptr, 0.5, nullptr, nullptr})}),
                     json::array({{{"id", "q"}, {"questionMd", "Why?"}, {"createdAt", 1}, {"updatedAt", 2}}})})}},
      {"clarificationAnswers",
       {ws_row({{"id", "a"}, {"questionId", "q"}, {"createdByUserId", "u"}, {"answeredByUserId", "v"},
                {"answerMd", "Because"}, {"answeredAt", nullptr}, {"createdAt", 5}, {"updatedAt", 6},
                {"serverVersion", 10}})}},
  };
  pages.push_reply(FakeReply{200, FakeBootstrapBackend::page(kWs, "c1", snapshot), {}});
  const json r = ok(*host, "sync_bootstrap_run", {{"backendUrl", pages.origin()}, {"force", false}});
  ASSERT_EQ(r["status"], "ok") << r.dump();
  const json counts = r["importedCounts"];
  EXPECT_EQ((std::vector<int>{counts["hiringSessions"], counts["hiringWorkflowSteps"], counts["jobPostings"],
                              counts["intakeFormTemplates"], counts["candidateRecords"], counts["intakeSubmissions"],
                              counts["matchEvaluations"], counts["clarificationAnswers"]}),
            (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(text("SELECT created_at || '|' || updated_at || '|' || quote(archived_at) || '|' || version || '|' || "
                 "server_version FROM hiring_sessions"),
            "1704063600000|1704063600000|NULL|3|3");
  EXPECT_EQ(text("SELECT step_key || '|' || quote(notes_md) || '|' || server_version FROM hiring_workflow_steps"),
            "intake|NULL|4");
  EXPECT_EQ(text("SELECT structured_fields_json || '|' || example_announcements_json || '|' || version || '|' || "
                 "server_version FROM job_postings"),
            "{\"a\":2,\"b\":1}|null|2|5");
  EXPECT_EQ(text("SELECT fields_json || '|' || active || '|' || created_at || '|' || updated_at || '|' || version "
                 "FROM intake_form_templates"),
            "null|1|7|7|6");
  EXPECT_EQ(text("SELECT contact_json || '|' || quote(resume_file_id) FROM candidate_records"), "\"ann@x.se\"|NULL");
  EXPECT_EQ(text("SELECT submitted_at || '|' || created_at || '|' || updated_at || '|' || candidate_record_id FROM "
                 "intake_submissions"),
            "9|9|9|c");
  EXPECT_EQ(text("SELECT quote(overall_score) || '|' || generated_at || '|' || server_version FROM match_evaluations"),
            "87.0|200|9");
  EXPECT_EQ(text("SELECT quote(score) || '|' || quote(weight) || '|' || quote(confidence) || '|' || created_at || "
                 "'|' || server_version || '|' || created_by_user_id FROM match_criterion_scores"),
            "NULL|2.0|0.5|100|9|u");
  EXPECT_EQ(text("SELECT evaluation_id || '|' || server_version FROM clarification_questions"), "e|9");
  EXPECT_EQ(text("SELECT answered_at || '|' || version || '|' || server_version FROM clarification_answers"),
            "6|10|10");
}

// Bootstraps killed at random points: after every restart the workspace
// holds the hiring rows of exactly one snapshot, or none from before the
// first, and the file is sound.
TEST_F(HiringHeadless, KilledBootstrapsLeaveNoHalfAppliedHiringRows) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr int kPerPage = 40;
  constexpr int kPages = 4;
  std::atomic<int> round{0};
  pages.set_script([&](const std::string& token) {
    const int page = token.empty() ? 0 : std::stoi(token);
    const std::string r = std::to_string(round.load());
    json sessions = json::array();
    json evaluations = json::array();
    for (int i = 0; i < kPerPage; ++i) {
      const std::string n = std::to_string(page * kPerPage + i);
      sessions.push_back(json::array({"s" + r + "-" + n, kWs, "u", "round " + r, "open", "", "", nullptr, 1, 1, 1}));
      evaluations.push_back(ws_row(
          {{"id", "e" + r + "-" + n}, {"candidateId", "c" + n}, {"jobPostingId", "p"}, {"createdByUserId", "u"},
           {"version", 1}, {"overallScore", 1}, {"rubricVersion", "round " + r}, {"generatedAt", 1},
           {"createdAt", 1}, {"updatedAt", 1}, {"serverVersion", 1},
           {"criterionScores",
            {{{"id", "cs" + r + "-" + n}, {"criterionKey", "k"}, {"weight", 1}, {"createdAt", 1}, {"updatedAt", 1}}}}}));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(page * 3));
    const std::optional<std::string> next = page + 1 < kPages ? std::optional(std::to_string(page + 1)) : std::nullopt;
    return FakeReply{200,
                     FakeBootstrapBackend::page(kWs, round.load(),
                                                {{"hiringSessions", sessions}, {"matchEvaluations", evaluations}}, next),
                     {}};
  });
  { auto host = start(true); }
  std::set<std::string> allowed = {"<null>"};
  std::uniform_int_distribution<int> delay(0, 150);
  const std::string full = std::to_string(kPerPage * kPages);
  for (int r = 1; r <= 8; ++r) {
    round = r;
    auto host = start(false);
    host->send_line(json{{"id", "boot"}, {"cmd", "sync_bootstrap_run"},
                         {"args", {{"backendUrl", pages.origin()}, {"force", true}, {"limit", kPerPage}}}}
                        .dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    host->kill_hard();
    allowed.insert("round " + std::to_string(r));
    const std::string titles = text("SELECT group_concat(DISTINCT title) FROM hiring_sessions");
    ASSERT_TRUE(allowed.contains(titles)) << titles;
    EXPECT_EQ(text("SELECT group_concat(DISTINCT rubric_version) FROM match_evaluations"), titles);
    if (titles != "<null>") {
      EXPECT_EQ(text("SELECT COUNT(*) || '|' || (SELECT COUNT(*) FROM match_evaluations) || '|' || (SELECT COUNT(*) "
                     "FROM match_criterion_scores) FROM hiring_sessions"),
                full + "|" + full + "|" + full);
    }
    EXPECT_EQ(text("PRAGMA quick_check"), "ok");
  }
  round = 99;
  auto host = start(false);
  const json done =
      ok(*host, "sync_bootstrap_run", {{"backendUrl", pages.origin()}, {"force", true}, {"limit", kPerPage}});
  EXPECT_EQ(done["status"], "ok") << done.dump();
  EXPECT_EQ(text("SELECT group_concat(DISTINCT title) || '|' || COUNT(*) FROM hiring_sessions"), "round 99|" + full);
}

}  // namespace
}  // namespace tovemar::hiring
