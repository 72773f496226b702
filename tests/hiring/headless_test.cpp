// The hiring mirror through tovemar-headless: a bootstrap page with the
// eight hiring arrays (object and array forms, nested scores and questions)
// checked in the database file. Killed bootstraps of the hiring rows are a
// case of the sync area's killed-bootstrap table.
#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db_test_support.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "sync/fake_bootstrap_backend.h"

namespace tovemar::hiring {
namespace {

using nlohmann::json;
using testing::FakeBootstrapBackend;
using testing::FakeReply;
using testing::HeadlessProcess;
using testing::ok;
using testing::TempDir;

constexpr const char* kWs = testing::kServerWorkspace;

// Runs the real process against a scripted backend and then reads the user's database file
// directly, so the checks depend on what was stored and not on what the process reports.
class HiringHeadless : public ::testing::Test, protected testing::SignedInHome {
 protected:
  // "abc" signed in on its own database with kWs accessible and active.
  std::unique_ptr<HeadlessProcess> start(bool prepare) {
    // The qualifier is needed because this class's start hides the base's function of the same
    // name.
    auto host = SignedInHome::start();
    if (prepare) activate_server_workspace(*host);
    return host;
  }
  // A NULL anywhere in a concatenation makes the whole result NULL, which would show up here as
  // "<null>". The queries below therefore put quote() around columns that may hold NULL.
  std::string text(const std::string& sql) { return testing::query_text(user_db(), sql).value_or("<null>"); }

  FakeBootstrapBackend pages;
};

// Adds the workspace to rows in object form. Array rows carry it by position, so they write it out
// themselves.
json ws_row(json fields) {
  fields["workspaceId"] = kWs;
  return fields;
}

TEST_F(HiringHeadless, ABootstrapPageLandsInTheFile) {
  auto host = start(true);
  const std::string ws = kWs;
  // Array rows are read by position, with null holding the place of a missing value, so no element
  // can be dropped. json::array is spelled out because nlohmann would turn a brace list of
  // string-led pairs into an object. Bad and missing instants are mixed in on purpose to exercise
  // the fallbacks checked below.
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
  // The reply is queued before the command runs, because the process fetches the page while
  // handling it.
  pages.push_reply(FakeReply{200, FakeBootstrapBackend::page(kWs, "c1", snapshot), {}});
  const json r = ok(*host, "sync_bootstrap_run", {{"backendUrl", pages.origin()}, {"force", false}});
  ASSERT_EQ(r["status"], "ok") << r.dump();
  const json counts = r["importedCounts"];
  // Only the eight top-level arrays are counted here. The nested score and question are checked
  // through their tables instead.
  EXPECT_EQ((std::vector<int>{counts["hiringSessions"], counts["hiringWorkflowSteps"], counts["jobPostings"],
                              counts["intakeFormTemplates"], counts["candidateRecords"], counts["intakeSubmissions"],
                              counts["matchEvaluations"], counts["clarificationAnswers"]}),
            (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 1}));
  // Midnight at +01:00 is 23:00 UTC on the day before, which is 1704063600 seconds and is stored
  // in milliseconds. The null updatedAt takes the value of createdAt, and the trailing 3 fills
  // both version columns.
  EXPECT_EQ(text("SELECT created_at || '|' || updated_at || '|' || quote(archived_at) || '|' || version || '|' || "
                 "server_version FROM hiring_sessions"),
            "1704063600000|1704063600000|NULL|3|3");
  EXPECT_EQ(text("SELECT step_key || '|' || quote(notes_md) || '|' || server_version FROM hiring_workflow_steps"),
            "intake|NULL|4");
  // A posting has a version of its own, so 2 and the server version 5 stay apart.
  EXPECT_EQ(text("SELECT structured_fields_json || '|' || example_announcements_json || '|' || version || '|' || "
                 "server_version FROM job_postings"),
            "{\"a\":2,\"b\":1}|null|2|5");
  // " 7 " is trimmed and read as 7. The fraction 42.5 is no instant, so updated_at falls back to
  // created_at. The array has no separate version, so the server version 6 is used.
  EXPECT_EQ(text("SELECT fields_json || '|' || active || '|' || created_at || '|' || updated_at || '|' || version "
                 "FROM intake_form_templates"),
            "null|1|7|7|6");
  EXPECT_EQ(text("SELECT contact_json || '|' || quote(resume_file_id) FROM candidate_records"), "\"ann@x.se\"|NULL");
  // Null createdAt and updatedAt both take submittedAt, 9.
  EXPECT_EQ(text("SELECT submitted_at || '|' || created_at || '|' || updated_at || '|' || candidate_record_id FROM "
                 "intake_submissions"),
            "9|9|9|c");
  // The null generatedAt takes updatedAt, 200, not createdAt, 100.
  EXPECT_EQ(text("SELECT quote(overall_score) || '|' || generated_at || '|' || server_version FROM match_evaluations"),
            "87.0|200|9");
  // The nested score has no creator, server version or readable instants of its own, so it takes
  // u, 9 and 100 from its evaluation.
  EXPECT_EQ(text("SELECT quote(score) || '|' || quote(weight) || '|' || quote(confidence) || '|' || created_at || "
                 "'|' || server_version || '|' || created_by_user_id FROM match_criterion_scores"),
            "NULL|2.0|0.5|100|9|u");
  // The question names no evaluation; its place inside e supplies the link, along with the server
  // version.
  EXPECT_EQ(text("SELECT evaluation_id || '|' || server_version FROM clarification_questions"), "e|9");
  // The null answeredAt takes updatedAt, 6, and the server version 10 also becomes the version.
  EXPECT_EQ(text("SELECT answered_at || '|' || version || '|' || server_version FROM clarification_answers"),
            "6|10|10");
}

}  // namespace
}  // namespace tovemar::hiring
