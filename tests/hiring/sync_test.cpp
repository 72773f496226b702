// Hiring rows through whole sync runs in process: pulled changes of the
// eight hiring types against the loopback sync backend (sets, moves, the
// stamp, cascades, a failure taking the answer back), and bootstraps of the
// eight hiring arrays against the loopback page server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/sqlite_helpers.h"
#include "sync/apply_hooks.h"
#include "sync_apply/apply_steps.h"
#include "sync_apply/bootstrap_run.h"
#include "sync/fake_bootstrap_backend.h"
#include "sync/sync_cycle.h"
#include "sync/sync_fixture.h"
#include "util/time.h"

namespace tovemar::sync {
namespace {

using nlohmann::json;
using testing::exec_sql;
using testing::FakeBootstrapBackend;
using testing::FakeReply;
using testing::FakeSyncBackend;
using testing::kSyncWsA;
using testing::kSyncWsB;
using testing::query_rows;
using testing::uuid_n;

// The workspace that the runs here work for: pulled rows are expected under it and bootstrap pages
// are built for it. Rows under kOther stand for another workspace's data, which deletes and
// bootstraps must leave alone.
const std::string kWs = kSyncWsA;
const std::string kOther = kSyncWsB;

// One entry of a pulled answer. The id matters beyond order: it is the number the tests expect as
// the written row's server_version. Deletes pass null as data.
json change(std::int64_t id, const std::string& type, const std::string& entity, const std::string& op,
            const json& data) {
  return {{"changeId", id}, {"entityType", type}, {"entityId", entity}, {"op", op}, {"data", data}};
}
// Wraps fields in the "set" object that a change carries. Some tests pass a bare empty object as
// data instead, which is also accepted and writes a row without any sent fields.
json set_of(const json& fields) { return {{"set", fields}}; }

// Pulled hiring changes reach their tables through installed steps, so the constructor installs
// them before a test body runs. The destructor installs an empty set again, so that these steps do
// not stay in place for later tests in the same process.
class HiringPull : public testing::SyncFixture {
 protected:
  HiringPull() { sync_apply::install_sync_apply_steps(); }
  ~HiringPull() override { install_pulled_change_steps({}); }

  // Queues one answer without mutation results and then runs a sync, in that order, because the
  // run consumes the queued reply. A run that does not end as "ok" is reported with its message,
  // but the test goes on.
  void pull(const json& changes) {
    backend.push_reply(FakeReply{200, FakeSyncBackend::answer(json::array(), next_cursor++, changes), {}});
    const auto r = run();
    EXPECT_EQ(r.status, "ok") << r.message.value_or("");
  }
  // Goes up by one with each pull so that the answers carry advancing cursors. It is separate from
  // the change ids: a second pull sends cursor 11 even when its change is number 20.
  std::int64_t next_cursor = 10;
};

TEST_F(HiringPull, EveryTypeIsWrittenWholeAndStamped) {
  // Rows depend on ones earlier in the list, from the session down to the answer. The spellings
  // vary on purpose: an "upsert" and an upper-case type have to write like the others. Some
  // changes also send a version, which not every type keeps.
  pull(json::array({
      change(1, "hiring_session", "s", "set", set_of({{"title", "Hire"}, {"version", 99}})),
      change(2, "hiring_workflow_step", "st", "upsert", set_of({{"sessionId", "s"}, {"stepKey", "intake"}})),
      change(3, "job_posting", "p", "set", set_of({{"sessionId", "s"}, {"version", 4}})),
      change(4, "intake_form_template", "t", "set", set_of({{"jobPostingId", "p"}, {"submissionToken", "tok"}})),
      change(5, "CANDIDATE_RECORD", "c", "set", set_of({{"sessionId", "s"}, {"displayName", "Ann"}})),
      change(6, "intake_submission", "i", "set", set_of({{"templateId", "t"}, {"version", 8}})),
      change(7, "match_evaluation", "e", "set",
             set_of({{"candidateId", "c"}, {"jobPostingId", "p"}, {"version", 2},
                     {"clarificationQuestions", json::array({{{"id", "q"}, {"questionMd", "?"}}})}})),
      change(8, "clarification_answer", "a", "set", set_of({{"questionId", "q"}, {"answerMd", "!"}})),
  }));
  // The two numbers are version and server_version. The latter is the change id. The posting and
  // the evaluation keep the version they were sent, 4 and 2, while the session's 99 and the
  // submission's 8 give way to the change ids 1 and 6. The nested question gets the workspace but
  // stays at server version 0, as the change stamps the evaluation and not its questions.
  EXPECT_EQ(query_rows(conn,
                       "SELECT 'session ' || workspace_id || ' ' || version || ' ' || server_version FROM "
                       "hiring_sessions UNION ALL SELECT 'step ' || workspace_id || ' ' || version || ' ' || "
                       "server_version FROM hiring_workflow_steps UNION ALL SELECT 'posting ' || workspace_id || ' ' "
                       "|| version || ' ' || server_version FROM job_postings UNION ALL SELECT 'template ' || "
                       "workspace_id || ' ' || version || ' ' || server_version FROM intake_form_templates UNION ALL "
                       "SELECT 'candidate ' || workspace_id || ' ' || version || ' ' || server_version FROM "
                       "candidate_records UNION ALL SELECT 'submission ' || workspace_id || ' ' || version || ' ' || "
                       "server_version FROM intake_submissions UNION ALL SELECT 'evaluation ' || workspace_id || ' ' "
                       "|| version || ' ' || server_version FROM match_evaluations UNION ALL SELECT 'question ' || "
                       "workspace_id || ' ' || server_version FROM clarification_questions UNION ALL SELECT 'answer ' "
                       "|| workspace_id || ' ' || version || ' ' || server_version FROM clarification_answers"),
            (std::vector<std::string>{"session " + kWs + " 1 1", "step " + kWs + " 2 2", "posting " + kWs + " 4 3",
                                      "template " + kWs + " 4 4", "candidate " + kWs + " 5 5",
                                      "submission " + kWs + " 6 6", "evaluation " + kWs + " 2 7",
                                      "question " + kWs + " 0", "answer " + kWs + " 8 8"}));

  // A set on a row stored under another workspace moves it; its children stay.
  exec_sql(conn, "UPDATE hiring_sessions SET workspace_id = '" + kOther + "'; UPDATE hiring_workflow_steps SET "
                 "workspace_id = '" + kOther + "'");
  // The row is found by its id although it now lies in the other workspace, and the set brings it
  // back with stamp 9. The step was moved away as well and must stay there, since no change names
  // it.
  pull(json::array({change(9, "hiring_session", "s", "set", set_of({{"title", "Again"}}))}));
  EXPECT_EQ(value("SELECT workspace_id || '|' || title || '|' || server_version FROM hiring_sessions"),
            kWs + "|Again|9");
  EXPECT_EQ(value("SELECT workspace_id FROM hiring_workflow_steps"), kOther);

  // An evaluation set replaces its questions and takes their answers.
  pull(json::array({change(10, "match_evaluation", "e", "set",
                           set_of({{"candidateId", "c"}, {"jobPostingId", "p"}, {"version", 3}}))}));
  // The new set names no questions, so q is removed rather than kept, and answer a goes with it
  // because it belongs to q.
  EXPECT_EQ(count("SELECT COUNT(*) FROM clarification_questions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM clarification_answers"), 0);
  // The version is the one sent, 3, while the stamp follows the change id, 10.
  EXPECT_EQ(value("SELECT version || '|' || server_version FROM match_evaluations"), "3|10");
}

TEST_F(HiringPull, DeletesCascadeInTheRunsWorkspaceOnly) {
  // A tree under session s: posting p, candidate c and step st hang on it, template t on p,
  // submission i on t, and evaluation e names both c and p. The submission i-names points at p and
  // c but at a template outside the tree, to show which link the cascade follows.
  pull(json::array({
      change(1, "hiring_session", "s", "set", json::object()),
      change(2, "job_posting", "p", "set", set_of({{"sessionId", "s"}})),
      change(3, "candidate_record", "c", "set", set_of({{"sessionId", "s"}})),
      change(4, "intake_form_template", "t", "set", set_of({{"jobPostingId", "p"}, {"submissionToken", "x"}})),
      change(5, "intake_submission", "i", "set", set_of({{"templateId", "t"}, {"jobPostingId", "p"}})),
      change(6, "intake_submission", "i-names", "set",
             set_of({{"templateId", "elsewhere"}, {"jobPostingId", "p"}, {"candidateRecordId", "c"}})),
      change(7, "match_evaluation", "e", "set", set_of({{"candidateId", "c"}, {"jobPostingId", "p"}})),
      change(8, "hiring_workflow_step", "st", "set", set_of({{"sessionId", "s"}})),
  }));
  // A session of the same id's tree in another workspace, and a step there.
  exec_sql(conn, "INSERT INTO hiring_workflow_steps(id, session_id, workspace_id, created_by_user_id, step_key, "
                 "order_index, status, created_at, updated_at, version, server_version) VALUES ('st-other', 's', '" +
                     kOther + "', 'u', 'k', 3, 'p', 1, 1, 2, 2)");
  pull(json::array({change(20, "hiring_session", "s", "delete", nullptr)}));
  // Submissions go with their template alone. i was under t and is gone; i-names stays, although
  // the posting and the candidate it names have been deleted.
  EXPECT_EQ(query_rows(conn, "SELECT id FROM intake_submissions"), (std::vector<std::string>{"i-names"}));
  // Counted without a workspace filter, which works because the tree's rows were the only ones in
  // these tables.
  for (const char* table : {"hiring_sessions", "job_postings", "candidate_records", "intake_form_templates",
                            "match_evaluations"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // This step names the same session id but lies in the other workspace. It survives, and its
  // server version is still 2 rather than the delete's 20.
  EXPECT_EQ(value("SELECT id || '|' || workspace_id || '|' || server_version FROM hiring_workflow_steps"),
            "st-other|" + kOther + "|2");

  // A delete of rows stored under another workspace leaves them as they are:
  // no delete there, and no stamp moving them here.
  exec_sql(conn, "INSERT INTO hiring_sessions(id, workspace_id, created_by_user_id, title, status, current_step_key, "
                 "source_tool_key, created_at, updated_at, version, server_version) VALUES ('s2', '" + kOther +
                     "', 'u', 'Theirs', 'open', '', '', 1, 1, 3, 3)");
  // Both ids exist, but in the other workspace. The run still has to end as "ok": a delete that
  // finds nothing of its own is no failure.
  pull(json::array({change(21, "hiring_session", "s2", "delete", nullptr),
                    change(22, "hiring_workflow_step", "st-other", "DELETE", nullptr)}));
  EXPECT_EQ(value("SELECT workspace_id || '|' || title || '|' || version || '|' || server_version FROM "
                  "hiring_sessions"),
            kOther + "|Theirs|3|3");
  EXPECT_EQ(value("SELECT workspace_id || '|' || server_version FROM hiring_workflow_steps"), kOther + "|2");
}

// Sets up a delete that fails partway down its cascade, then checks that nothing of that answer
// stays behind: neither its other change, nor the deletes already made, nor the result for the
// queued mutation.
TEST_F(HiringPull, AFailingCascadeTakesTheWholeAnswerBack) {
  pull(json::array({change(1, "hiring_session", "s", "set", json::object()),
                    change(2, "candidate_record", "c", "set", set_of({{"sessionId", "s"}})),
                    change(3, "match_evaluation", "e", "set", set_of({{"candidateId", "c"}}))}));
  // The trigger fires for a row about to be deleted, so a score under evaluation e has to exist
  // for the cascade to hit it. The score is inserted directly, since the evaluation was pulled
  // without any.
  exec_sql(conn, "CREATE TRIGGER refuse BEFORE DELETE ON match_criterion_scores BEGIN SELECT RAISE(ABORT, "
                 "'injected'); END;"
                 "INSERT INTO match_criterion_scores(id, evaluation_id, workspace_id, created_by_user_id, "
                 "criterion_key, weight, created_at, updated_at) VALUES ('cs', 'e', '" + kWs + "', 'u', 'k', 1, 1, 1)");
  // A waiting mutation, which the same answer reports as applied. Its outbox status later shows
  // whether that part was undone too.
  enqueue(uuid_n(1));
  // The step comes before the delete that fails, so there is a write to take back.
  const json changes = json::array({change(4, "hiring_workflow_step", "st", "set", json::object()),
                                    change(5, "hiring_session", "s", "delete", nullptr)});
  backend.push_reply(FakeReply{
      200, FakeSyncBackend::answer(json::array({{{"mutationId", uuid_n(1)}, {"status", "applied"}}}), 30, changes),
      {}});
  // Calls the cycle directly, because pull() expects a run that ends as "ok" and the error itself
  // is wanted here.
  auto r = run_sync_cycle(runtime, *state, std::nullopt, std::nullopt, false, std::nullopt);
  ASSERT_FALSE(r);
  // The text before the colon names the cascade stage that failed; the rest is the message raised
  // by the trigger.
  EXPECT_EQ(r.error(), "DB criterion score cascade delete failed: injected");
  // The mutation is pending again, the step was never kept, and the candidate and evaluation under
  // the session are still there.
  EXPECT_EQ(value("SELECT status FROM outbox"), "pending");
  EXPECT_EQ(count("SELECT COUNT(*) FROM hiring_workflow_steps"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM candidate_records"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM match_evaluations"), 1);
}

// Adds the workspace key that the top-level rows of a page carry. Nested scores and questions are
// built without it and take their workspace from the evaluation.
json ws_row(json fields, const std::string& ws = kWs) {
  fields["workspaceId"] = ws;
  return fields;
}

// One page with all eight arrays. A braced list becomes a json object when its elements are pairs
// led by a string, and an array otherwise; lists of whole rows therefore come out as arrays, even
// with one row. The odd values, such as " 5 " with spaces, null times, 42.5 and a boolean time,
// are each traced in the first bootstrap test, so changing one means changing its expected text. A
// fresh value is returned, which tests alter freely.
json hiring_snapshot() {
  return {
      {"hiringSessions",
       {ws_row({{"id", "s"}, {"createdByUserId", "u"}, {"title", "Hire"}, {"status", "open"},
                {"currentStepKey", "intake"}, {"sourceToolKey", "tool"}, {"archivedAt", " 5 "}, {"createdAt", 10},
                {"updatedAt", nullptr}, {"serverVersion", -3}})}},
      {"hiringWorkflowSteps",
       {ws_row({{"id", "st1"}, {"sessionId", "s"}, {"createdByUserId", "u"}, {"stepKey", "a"}, {"orderIndex", 0},
                {"status", "done"}, {"notesMd", ""}, {"createdAt", 1}, {"updatedAt", 2}, {"serverVersion", 4}}),
        ws_row({{"id", "st2"}, {"sessionId", "s"}, {"createdByUserId", "u"}, {"stepKey", "b"}, {"orderIndex", 1},
                {"status", "pending"}, {"createdAt", 1}, {"updatedAt", 2}, {"serverVersion", 4}})}},
      {"jobPostings",
       {ws_row({{"id", "p"}, {"sessionId", "s"}, {"createdByUserId", "u"}, {"roleTitle", "Dev"},
                {"structuredFieldsJson", {{"z", 1}, {"a", {true, nullptr}}}}, {"exampleAnnouncementsJson", "text"},
                {"version", 6}, {"createdAt", 1}, {"updatedAt", 2}, {"serverVersion", 9}})}},
      {"intakeFormTemplates",
       {ws_row({{"id", "t"}, {"jobPostingId", "p"}, {"createdByUserId", "u"}, {"fieldsJson", json::array()},
                {"submissionLimitPerDay", -1}, {"active", false}, {"submissionToken", "tok"}, {"createdAt", 1},
                {"updatedAt", 2}, {"serverVersion", 5}})}},
      {"candidateRecords",
       {ws_row({{"id", "c"}, {"sessionId", "s"}, {"createdByUserId", "u"}, {"displayName", "Ann"},
                {"resumeFileId", "f"}, {"sourceKind", "referral"}, {"createdAt", 1}, {"updatedAt", 2},
                {"serverVersion", 5}})}},
      {"intakeSubmissions",
       {ws_row({{"id", "i"}, {"templateId", "t"}, {"jobPostingId", "p"}, {"createdByUserId", "u"},
                {"rawPayloadJson", {{"b", 2}, {"a", 1}}}, {"status", "reviewed"}, {"submittedAt", "77"},
                {"createdAt", nullptr}, {"updatedAt", nullptr}, {"serverVersion", 5}})}},
      {"matchEvaluations",
       {ws_row({{"id", "e"}, {"candidateId", "c"}, {"jobPostingId", "p"}, {"createdByUserId", "eve"},
                {"version", 1}, {"overallScore", 87}, {"rubricVersion", "r"}, {"generatedAt", nullptr},
                {"createdAt", "1970-01-01T01:00:00+01:00"}, {"updatedAt", 500}, {"serverVersion", 12},
                {"criterionScores",
                 {{{"id", "cs1"}, {"criterionKey", "a"}, {"weight", 0.5}, {"score", 3}, {"createdAt", nullptr},
                   {"updatedAt", nullptr}},
                  {{"id", "cs2"}, {"criterionKey", "b"}, {"weight", 1}, {"createdAt", 40}, {"updatedAt", nullptr}}}},
                {"clarificationQuestions",
                 {{{"id", "q"}, {"questionMd", "Why?"}, {"createdAt", 42.5}, {"updatedAt", 60}}}}})}},
      {"clarificationAnswers",
       {ws_row({{"id", "a"}, {"questionId", "q"}, {"createdByUserId", "u"}, {"answeredByUserId", "v"},
                {"answerMd", "Because"}, {"answeredAt", true}, {"createdAt", 3}, {"updatedAt", nullptr},
                {"serverVersion", 7}})}},
  };
}

// Runs bootstraps against its own page server instead of the sync backend. Tests queue a page
// first, then call bootstrap(), which consumes it.
class HiringBootstrap : public testing::SyncFixture {
 protected:
  // Empties sync_state, so the first bootstrap of a test does not start from a stored state.
  HiringBootstrap() { exec_sql(conn, "DELETE FROM sync_state"); }

  // Tests call this several times over one database that already holds rows, and force is set for
  // every run. The Result has two layers to check: an error, or a value whose status and message
  // may still report a refusal.
  Result<sync_apply::SyncBootstrapResult> bootstrap() {
    sync_apply::BootstrapRunInput input;
    input.backend_url = pages.origin();
    input.force = true;
    return sync_apply::run_sync_bootstrap(runtime, *state, input);
  }
  // Queues exactly one reply, so each bootstrap needs its own call beforehand.
  void page(const json& snapshot) { pages.push_reply(FakeReply{200, FakeBootstrapBackend::page(kWs, 1, snapshot), {}}); }
  // A marker row in the bootstrapped workspace. It must be gone after a successful run, which
  // replaces the workspace's rows, and still be there after a refused or failed one.
  void old_row() {
    exec_sql(conn, "INSERT INTO hiring_sessions(id, workspace_id, created_by_user_id, title, status, current_step_key, "
                   "source_tool_key, created_at, updated_at) VALUES ('old', '" + kWs + "', 'u', 'Old', 'open', '', '', "
                   "1, 1)");
  }

  FakeBootstrapBackend pages;
};

TEST_F(HiringBootstrap, TheEightArraysLandWithTheirCounts) {
  old_row();
  page(hiring_snapshot());
  const std::int64_t before = time::now_millis();
  const auto r = bootstrap();
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->status, "ok") << r->message.value_or("");
  const std::int64_t after = time::now_millis();
  const auto& c = r->imported_counts.value();
  // Top-level rows are counted by array, so the steps give 2. The scores and questions nested in
  // the evaluation have no place among these eight numbers.
  EXPECT_EQ((std::vector<std::int64_t>{c.hiring_sessions, c.hiring_workflow_steps, c.job_postings,
                                       c.intake_form_templates, c.candidate_records, c.intake_submissions,
                                       c.match_evaluations, c.clarification_answers}),
            (std::vector<std::int64_t>{1, 2, 1, 1, 1, 1, 1, 1}));
  // The marker row was replaced by the page's session, not joined by it.
  EXPECT_EQ(value("SELECT group_concat(id) FROM hiring_sessions"), "s");
  // archivedAt " 5 " is trimmed and read as 5, and the null updatedAt takes createdAt, 10. The
  // page gives the session no version of its own, so version repeats the server version, even a
  // negative one.
  EXPECT_EQ(value("SELECT archived_at || '|' || created_at || '|' || updated_at || '|' || version || '|' || "
                  "server_version FROM hiring_sessions"),
            "5|10|10|-3|-3");
  // quote() keeps an empty note apart from a missing one. Without it the NULL would also turn the
  // whole joined text of st2 into NULL.
  EXPECT_EQ(query_rows(conn, "SELECT id || '|' || quote(notes_md) || '|' || version FROM hiring_workflow_steps ORDER "
                             "BY id"),
            (std::vector<std::string>{"st1|''|4", "st2|NULL|4"}));
  // Raw JSON is stored as compact JSON text, so a plain string keeps its quotes. The posting has
  // its own version, 6, and that one is stored beside server version 9.
  EXPECT_EQ(value("SELECT structured_fields_json || '|' || example_announcements_json || '|' || quote(summary_md) || "
                  "'|' || version || '|' || server_version FROM job_postings"),
            "{\"a\":[true,null],\"z\":1}|\"text\"|NULL|6|9");
  // The negative limit is stored as sent, and false becomes 0.
  EXPECT_EQ(value("SELECT fields_json || '|' || submission_limit_per_day || '|' || active || '|' || version FROM "
                  "intake_form_templates"),
            "[]|-1|0|5");
  // Two kinds of missing value: contactJson is stored as the JSON text null, whereas the missing
  // resume text is an SQL NULL.
  EXPECT_EQ(value("SELECT contact_json || '|' || resume_file_id || '|' || quote(resume_text_md) || '|' || "
                  "source_kind FROM candidate_records"),
            "null|f|NULL|referral");
  // The submission time is sent as the string "77" and read as a number. Both other times are null
  // and fall back to it.
  EXPECT_EQ(value("SELECT raw_payload_json || '|' || submitted_at || '|' || created_at || '|' || updated_at FROM "
                  "intake_submissions"),
            "{\"a\":1,\"b\":2}|77|77|77");
  // 01:00 at an offset of +01:00 is midnight UTC, hence created_at 0. The null generatedAt takes
  // updatedAt, 500, and not the creation time. quote() shows that the score sent as 87 is stored
  // as a real number.
  EXPECT_EQ(value("SELECT quote(overall_score) || '|' || created_at || '|' || updated_at || '|' || generated_at || "
                  "'|' || version || '|' || server_version FROM match_evaluations"),
            "87.0|0|500|500|1|12");
  // Nested rows: creator and server version of the evaluation, its creation
  // time where theirs does not read.
  EXPECT_EQ(query_rows(conn, "SELECT id || '|' || created_by_user_id || '|' || server_version || '|' || quote(score) "
                             "|| '|' || created_at || '|' || updated_at || '|' || evidence_refs_json FROM "
                             "match_criterion_scores ORDER BY id"),
            (std::vector<std::string>{"cs1|eve|12|3.0|0|0|null", "cs2|eve|12|NULL|40|40|null"}));
  // 42.5 is a number but not a readable time, so created_at falls back to the evaluation's 0; the
  // question's own updatedAt, 60, is kept.
  EXPECT_EQ(value("SELECT created_by_user_id || '|' || server_version || '|' || created_at || '|' || updated_at FROM "
                  "clarification_questions"),
            "eve|12|0|60");
  // A boolean is accepted by the record reader but does not read as a time, so answered_at falls
  // back to 3, the same as the null updatedAt.
  EXPECT_EQ(value("SELECT created_at || '|' || updated_at || '|' || answered_at || '|' || version || '|' || "
                  "server_version FROM clarification_answers"),
            "3|3|3|7|7");

  // The time fallback chains, each value through a session's createdAt and
  // an evaluation's generatedAt.
  struct Case {
    json value;
    std::optional<std::int64_t> read;  // none: the fallback
  };
  // The fourth row is one second past midnight at +01:00, so 1 - 3600 = -3599 seconds, or -3599000
  // ms: times before 1970 are valid. A fraction is refused rather than rounded.
  const Case cases[] = {{nullptr, std::nullopt},
                        {42.5, std::nullopt},
                        {" 42 ", 42},
                        {"1970-01-01T00:00:01+01:00", -3599000},
                        {json::array(), std::nullopt},
                        {"tomorrow", std::nullopt}};
  for (const auto& tc : cases) {
    // Starts from a fresh snapshot in every pass, so that one value does not carry over into the
    // next.
    json snapshot = hiring_snapshot();
    snapshot["hiringSessions"][0]["createdAt"] = tc.value;
    snapshot["matchEvaluations"][0]["generatedAt"] = tc.value;
    page(snapshot);
    // Taken before the run, as the lower bound for a time the run fills in from the clock.
    const std::int64_t start = time::now_millis();
    const auto again = bootstrap();
    ASSERT_TRUE(again && again->status == "ok") << tc.value.dump();
    const std::int64_t created = std::stoll(value("SELECT created_at FROM hiring_sessions").value_or("0"));
    if (tc.read) {
      EXPECT_EQ(created, *tc.read) << tc.value.dump();
      EXPECT_EQ(value("SELECT generated_at FROM match_evaluations"), std::to_string(*tc.read));
    } else {
      // The two records fall back differently. A session without a readable createdAt gets the
      // current time, which can only be bounded; an evaluation without generatedAt takes its
      // updatedAt, exactly 500.
      EXPECT_GE(created, start) << tc.value.dump();
      EXPECT_EQ(value("SELECT generated_at FROM match_evaluations"), "500") << tc.value.dump();
    }
    // The fixture's updatedAt is null, so it has to equal whichever creation time was chosen, read
    // or filled in.
    EXPECT_EQ(value("SELECT updated_at FROM hiring_sessions"), std::to_string(created));
  }
  (void)before;
  (void)after;
}

TEST_F(HiringBootstrap, AForeignRowOrARepeatedStepKeyAppliesNothing) {
  old_row();
  json foreign = hiring_snapshot();
  // One row in the last array is enough to refuse the page, including the seven arrays whose rows
  // are all in order.
  foreign["clarificationAnswers"][0]["workspaceId"] = kOther;
  page(foreign);
  auto r = bootstrap();
  // This refusal arrives as a result with a message, unlike the database failures below, which
  // arrive as errors.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, "Sync bootstrap response contained rows from another workspace.");
  EXPECT_EQ(value("SELECT group_concat(id) FROM hiring_sessions"), "old");

  json repeated = hiring_snapshot();
  // Both steps belong to session s, so giving the second one the key "a" breaks the unique pair of
  // session and step key.
  repeated["hiringWorkflowSteps"][1]["stepKey"] = "a";
  page(repeated);
  r = bootstrap();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB bootstrap workflow step insert failed: UNIQUE constraint failed: "
                       "hiring_workflow_steps.session_id, hiring_workflow_steps.step_key");
  // By the time a step insert fails, the first step has been accepted. Finding the marker row and
  // no steps shows that the whole import was taken back.
  EXPECT_EQ(value("SELECT group_concat(id) FROM hiring_sessions"), "old");
  EXPECT_EQ(count("SELECT COUNT(*) FROM hiring_workflow_steps"), 0);

  // An id held by another workspace meets the primary key.
  exec_sql(conn, "INSERT INTO clarification_answers(id, question_id, workspace_id, created_by_user_id, "
                 "answered_by_user_id, answer_md, answered_at, created_at, updated_at) VALUES ('a', 'q', '" + kOther +
                     "', 'u', 'v', 'x', 1, 1, 1)");
  // The snapshot itself is in order this time. The collision comes from the stored answer "a",
  // which a bootstrap of kWs does not clear because it belongs to the other workspace.
  page(hiring_snapshot());
  r = bootstrap();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB bootstrap clarification answer insert failed: UNIQUE constraint failed: "
                       "clarification_answers.id");
  EXPECT_EQ(value("SELECT group_concat(id) FROM hiring_sessions"), "old");

  // A nested list given as null, and a document nested past the reader's
  // depth limit, refuse the page.
  json deep = json::array();
  // Every pass wraps the value in one more array, ending 201 levels deep. json::array is spelled
  // out so that a one-element list surely nests instead of being taken as a copy.
  for (int i = 0; i < 200; ++i) deep = json::array({deep});
  json unreadable = hiring_snapshot();
  unreadable["matchEvaluations"][0]["criterionScores"] = nullptr;
  json too_deep = hiring_snapshot();
  // The depth sits in a field that takes any JSON, so its shape is not what refuses the page.
  too_deep["jobPostings"][0]["structuredFieldsJson"] = deep;
  for (const json& bad : {unreadable, too_deep}) {
    page(bad);
    r = bootstrap();
    ASSERT_FALSE(r);
    // Only the prefix is compared, since the two pages fail for different reasons. The marker row
    // shows again that nothing was replaced.
    EXPECT_TRUE(r.error().starts_with("Sync bootstrap parse failed: ")) << r.error();
    EXPECT_EQ(value("SELECT group_concat(id) FROM hiring_sessions"), "old");
  }
}

}  // namespace
}  // namespace tovemar::sync
