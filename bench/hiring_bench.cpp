// Hiring rows in bulk, each path beside the same statements issued raw in
// the same run:
// - a bootstrap page of 50,000 hiring rows (nested scores and questions
//   included) read from its text and inserted by the hiring writers, against
//   prepared raw inserts of the same rows with the values already converted;
// - a session delete with thousands of descendants through the cascades,
//   against the cascade's statements prepared once and run raw.
// Before timing, both sides write a file each and the ten tables must come
// out equal row for row.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_guard.h"
#include "db/connection.h"
#include "db_setup/schema.h"
#include "features/hiring/hiring_appliers.h"
#include "sync_apply/bootstrap_apply.h"
#include "sync_apply/bootstrap_page.h"

namespace {

using namespace tovemar;
using nlohmann::json;
// Times bulk hiring writes and deletes through the program's own functions and through
// hand-prepared SQL. A lazily built fixture holds the page text and template database files;
// before any timing it runs both sides on separate copies and throws if the resulting tables
// differ. The shared timing loop then gives each pass a fresh copy of a template, made with the
// clock stopped, since the measured bodies change their file. Rows are tied together by one
// running index, and the literals in the raw SQL have to agree with the page's values. The sized
// variants repeat the deletes at growing row counts.
constexpr const char* kWs = "ws-bench";
// Nine tables of 5,000 rows each at the top level and under evaluations,
// and 5,000 answers: 50,000 rows.
constexpr int kEach = 5'000;

// table_dump() walks this list, so a table left out would not be compared. The order affects only
// the dump, where it has to be the same for both files.
const char* const kTables[] = {"hiring_sessions",       "hiring_workflow_steps",  "job_postings",
                               "intake_form_templates", "candidate_records",      "intake_submissions",
                               "match_evaluations",     "match_criterion_scores", "clarification_questions",
                               "clarification_answers"};

// The index ties a tree together: for 7, posting p-7 and candidate c-7 belong to session s-7, and
// evaluation e-7 points to both. The UPDATE and delete code relies on these spellings, such as
// 's-0' and the three characters of "st-".
std::string id(const char* kind, int i) { return std::string(kind) + "-" + std::to_string(i); }

std::string page_text() {
  json sessions = json::array(), steps = json::array(), postings = json::array(), templates = json::array(),
       candidates = json::array(), submissions = json::array(), evaluations = json::array(), answers = json::array();
  // Times come from the index too: row 7 is created at 1007 and updated at 2007. apply_raw()
  // repeats these formulas.
  for (int i = 0; i < kEach; ++i) {
    // serverVersion runs from 1 to 8, one number per list; the raw INSERTs carry the same numbers
    // as literals.
    sessions.push_back({{"id", id("s", i)}, {"workspaceId", kWs}, {"createdByUserId", "u"}, {"title", "Hire"},
                        {"status", "open"}, {"currentStepKey", "intake"}, {"sourceToolKey", "tool"},
                        {"createdAt", 1000 + i}, {"updatedAt", 2000 + i}, {"serverVersion", 1}});
    steps.push_back({{"id", id("st", i)}, {"sessionId", id("s", i)}, {"workspaceId", kWs}, {"createdByUserId", "u"},
                     {"stepKey", "intake"}, {"orderIndex", 0}, {"status", "pending"}, {"createdAt", 1000 + i},
                     {"updatedAt", 2000 + i}, {"serverVersion", 2}});
    postings.push_back({{"id", id("p", i)}, {"sessionId", id("s", i)}, {"workspaceId", kWs}, {"createdByUserId", "u"},
                        {"roleTitle", "Role"}, {"structuredFieldsJson", {{"level", i % 5}}}, {"version", 1},
                        {"createdAt", 1000 + i}, {"updatedAt", 2000 + i}, {"serverVersion", 3}});
    templates.push_back({{"id", id("t", i)}, {"jobPostingId", id("p", i)}, {"workspaceId", kWs},
                         {"createdByUserId", "u"}, {"fieldsJson", json::array({"name"})},
                         {"submissionLimitPerDay", 25}, {"active", true}, {"submissionToken", id("tok", i)},
                         {"createdAt", 1000 + i}, {"updatedAt", 2000 + i}, {"serverVersion", 4}});
    candidates.push_back({{"id", id("c", i)}, {"sessionId", id("s", i)}, {"workspaceId", kWs},
                          {"createdByUserId", "u"}, {"displayName", "Candidate"}, {"sourceKind", "manual"},
                          {"createdAt", 1000 + i}, {"updatedAt", 2000 + i}, {"serverVersion", 5}});
    submissions.push_back({{"id", id("i", i)}, {"templateId", id("t", i)}, {"jobPostingId", id("p", i)},
                           {"workspaceId", kWs}, {"createdByUserId", "u"}, {"rawPayloadJson", {{"name", "x"}}},
                           {"status", "new"}, {"submittedAt", 1000 + i}, {"createdAt", 1000 + i},
                           {"updatedAt", 2000 + i}, {"serverVersion", 6}});
    // The score and the question sit inside the evaluation, each as an array of one object. They
    // bring no workspace, user or server version of their own; the matching raw rows use the
    // evaluation's, with server version 7.
    evaluations.push_back(
        {{"id", id("e", i)}, {"candidateId", id("c", i)}, {"jobPostingId", id("p", i)}, {"workspaceId", kWs},
         {"createdByUserId", "u"}, {"version", 1}, {"overallScore", 0.5}, {"rubricVersion", "r1"},
         {"generatedAt", 3000 + i}, {"createdAt", 1000 + i}, {"updatedAt", 2000 + i}, {"serverVersion", 7},
         {"criterionScores",
          {{{"id", id("cs", i)}, {"criterionKey", "skill"}, {"score", 1}, {"weight", 2}, {"createdAt", 1000 + i},
            {"updatedAt", 2000 + i}}}},
         {"clarificationQuestions",
          {{{"id", id("q", i)}, {"questionMd", "Why?"}, {"createdAt", 1000 + i}, {"updatedAt", 2000 + i}}}}});
    answers.push_back({{"id", id("a", i)}, {"questionId", id("q", i)}, {"workspaceId", kWs}, {"createdByUserId", "u"},
                       {"answeredByUserId", "v"}, {"answerMd", "Because"}, {"answeredAt", 3000 + i},
                       {"createdAt", 1000 + i}, {"updatedAt", 2000 + i}, {"serverVersion", 8}});
  }
  // Eight lists fill ten tables, because scores and questions travel within matchEvaluations.
  return json{{"workspaceId", kWs},
              {"cursor", 1},
              {"snapshot",
               {{"hiringSessions", sessions}, {"hiringWorkflowSteps", steps}, {"jobPostings", postings},
                {"intakeFormTemplates", templates}, {"candidateRecords", candidates},
                {"intakeSubmissions", submissions}, {"matchEvaluations", evaluations},
                {"clarificationAnswers", answers}}}}
      .dump();
}

// Accepts the success codes of both kinds of call: SQLITE_OK from open, exec and prepare,
// SQLITE_ROW or SQLITE_DONE from step. Anything else throws with the connection's message.
void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// The page through the reader and the hiring writers.
void apply_page(const std::filesystem::path& path, const std::string& text) {
  // Parsing happens here, inside the function, so the timed run pays for reading the text as well
  // as for inserting the rows.
  auto page = sync_apply::read_bootstrap_page(text);
  if (!page) throw std::runtime_error(page.error());
  auto conn = db::open_database_connection(path);
  if (!conn) throw std::runtime_error(conn.error());
  // Takes the write lock up front and puts the whole page in one transaction, as apply_raw() does,
  // so both sides pay for one commit.
  if (!conn->exec("BEGIN IMMEDIATE")) throw std::runtime_error("begin failed");
  sync_apply::SyncBootstrapImportedCounts counts;
  if (auto done = sync_apply::apply_bootstrap_hiring_rows(*conn, kWs, 0, page->snapshot, counts); !done) {
    throw std::runtime_error(done.error());
  }
  if (!conn->exec("COMMIT")) throw std::runtime_error("commit failed");
}

// Owns one connection and the statements prepared on it. Pointers handed out by prepare() stay
// valid as long as the object lives, and callers must not finalize them.
class Raw {
 public:
  explicit Raw(const std::filesystem::path& path) {
    check(db_, sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr));
  }
  // Statements go before the connection: sqlite3_close refuses to close while prepared statements
  // remain.
  ~Raw() {
    for (auto* s : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  // sqlite3_exec accepts several statements separated by semicolons, which
  // own_everything_by_one_session() relies on.
  void exec(const char* sql) { check(db_, sqlite3_exec(db_, sql, nullptr, nullptr, nullptr)); }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    check(db_, sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr));
    stmts_.push_back(stmt);
    return stmt;
  }
  // Binds texts (strings) and integers in order, runs, resets.
  void run(sqlite3_stmt* stmt, std::initializer_list<std::variant<std::string, std::int64_t, double>> values) {
    // SQLite numbers parameters from 1, hence the increment before the first bind. The list must
    // cover the parameters in order, because reset keeps old bindings and a value left out would
    // carry over from the previous row.
    int at = 0;
    for (const auto& v : values) {
      ++at;
      if (const auto* s = std::get_if<std::string>(&v)) {
        // SQLite takes its own copy: the strings in `values` end with the call, while the binding
        // stays on the statement until it is bound again.
        sqlite3_bind_text(stmt, at, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
      } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
        sqlite3_bind_int64(stmt, at, *n);
      } else {
        sqlite3_bind_double(stmt, at, std::get<double>(v));
      }
    }
    // One step carries an INSERT or DELETE to its end. The reset after it is needed before the
    // statement can be bound for the next row.
    check(db_, sqlite3_step(stmt));
    sqlite3_reset(stmt);
  }
  // Collects the whole result before returning, so callers can delete the listed rows while
  // looping and can use the same statement again for the next parent.
  std::vector<std::string> ids(sqlite3_stmt* stmt, const std::string& a, const std::string& b) {
    sqlite3_bind_text(stmt, 1, a.data(), static_cast<int>(a.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
    std::vector<std::string> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    // Ends the read, so no cursor is left open on the table when the deletes start.
    sqlite3_reset(stmt);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
  std::vector<sqlite3_stmt*> stmts_;
};

// The same rows as prepared inserts with the values already converted; `each`
// rows per table (the page's count unless a sized run asks for another).
void apply_raw(const std::filesystem::path& path, int each = kEach) {
  Raw raw(path);
  raw.exec("BEGIN IMMEDIATE");
  const std::string ws = kWs;
  // Constant values are written into the SQL and only the varying ones are bound. They must equal
  // what the writers store for page_text(), types included, or the fixture refuses to start.
  auto* sessions = raw.prepare(
      "INSERT INTO hiring_sessions(id, workspace_id, created_by_user_id, title, status, current_step_key, "
      "source_tool_key, archived_at, created_at, updated_at, version, server_version) VALUES (?1, ?2, 'u', 'Hire', "
      "'open', 'intake', 'tool', NULL, ?3, ?4, 1, 1)");
  // The page gives steps a serverVersion of 2 and no version; the stored row has 2 in both
  // columns. Templates, candidates, submissions and answers follow the same pattern with 4, 5, 6
  // and 8.
  auto* steps = raw.prepare(
      "INSERT INTO hiring_workflow_steps(id, session_id, workspace_id, created_by_user_id, step_key, order_index, "
      "status, notes_md, created_at, updated_at, version, server_version) VALUES (?1, ?2, ?3, 'u', 'intake', 0, "
      "'pending', NULL, ?4, ?5, 2, 2)");
  // A JSON column the page leaves out holds the text 'null', while a plain text column left out
  // holds SQL NULL. The page does give postings a version, so it is 1 here beside server version
  // 3.
  auto* postings = raw.prepare(
      "INSERT INTO job_postings(id, session_id, workspace_id, created_by_user_id, role_title, summary_md, "
      "structured_fields_json, free_text_md, example_announcements_json, draft_body_md, created_at, updated_at, "
      "version, server_version) VALUES (?1, ?2, ?3, 'u', 'Role', NULL, ?4, NULL, 'null', NULL, ?5, ?6, 1, 3)");
  auto* templates = raw.prepare(
      "INSERT INTO intake_form_templates(id, job_posting_id, workspace_id, created_by_user_id, fields_json, "
      "submission_limit_per_day, active, submission_token, created_at, updated_at, version, server_version) VALUES "
      "(?1, ?2, ?3, 'u', '[\"name\"]', 25, 1, ?4, ?5, ?6, 4, 4)");
  auto* candidates = raw.prepare(
      "INSERT INTO candidate_records(id, session_id, workspace_id, created_by_user_id, display_name, contact_json, "
      "resume_text_md, source_kind, created_at, updated_at, version, server_version, resume_file_id) VALUES (?1, ?2, "
      "?3, 'u', 'Candidate', 'null', NULL, 'manual', ?4, ?5, 5, 5, NULL)");
  // ?5 appears twice because submitted_at and created_at share one value, 1000 + i; six bound
  // values therefore fill seven columns.
  auto* submissions = raw.prepare(
      "INSERT INTO intake_submissions(id, template_id, job_posting_id, workspace_id, created_by_user_id, "
      "raw_payload_json, status, candidate_record_id, submitted_at, created_at, updated_at, version, server_version) "
      "VALUES (?1, ?2, ?3, ?4, 'u', '{\"name\":\"x\"}', 'new', NULL, ?5, ?5, ?6, 6, 6)");
  auto* evaluations = raw.prepare(
      "INSERT INTO match_evaluations(id, candidate_id, job_posting_id, workspace_id, created_by_user_id, version, "
      "overall_score, rubric_version, generated_at, created_at, updated_at, server_version) VALUES (?1, ?2, ?3, ?4, "
      "'u', 1, ?5, 'r1', ?6, ?7, ?8, 7)");
  // The page sends score and weight as the integers 1 and 2; here they are written as reals, and
  // table_dump() compares the stored type as well as the text.
  auto* scores = raw.prepare(
      "INSERT INTO match_criterion_scores(id, evaluation_id, workspace_id, created_by_user_id, criterion_key, score, "
      "weight, explanation_md, evidence_refs_json, confidence, created_at, updated_at, server_version) VALUES (?1, "
      "?2, ?3, 'u', 'skill', 1.0, 2.0, NULL, 'null', NULL, ?4, ?5, 7)");
  auto* questions = raw.prepare(
      "INSERT INTO clarification_questions(id, evaluation_id, workspace_id, created_by_user_id, question_md, "
      "criterion_key, suggested_follow_up, created_at, updated_at, server_version) VALUES (?1, ?2, ?3, 'u', 'Why?', "
      "NULL, NULL, ?4, ?5, 7)");
  auto* answers = raw.prepare(
      "INSERT INTO clarification_answers(id, question_id, workspace_id, created_by_user_id, answered_by_user_id, "
      "answer_md, answered_at, created_at, updated_at, version, server_version) VALUES (?1, ?2, ?3, 'u', 'v', "
      "'Because', ?4, ?5, ?6, 8, 8)");
  // Tables are filled parents first: sessions before steps, postings and candidates, templates
  // before submissions, evaluations before their scores and questions, and questions before
  // answers.
  for (int i = 0; i < each; ++i) {
    const std::int64_t c = 1000 + i, u = 2000 + i;
    raw.run(sessions, {id("s", i), ws, c, u});
  }
  for (int i = 0; i < each; ++i) raw.run(steps, {id("st", i), id("s", i), ws, std::int64_t{1000 + i}, std::int64_t{2000 + i}});
  for (int i = 0; i < each; ++i) {
    // The JSON is put together as text in compact form, without spaces: i = 7 gives {"level":2}.
    // Other spacing would fail the fixture's comparison, which works on text.
    raw.run(postings, {id("p", i), id("s", i), ws, "{\"level\":" + std::to_string(i % 5) + "}",
                       std::int64_t{1000 + i}, std::int64_t{2000 + i}});
  }
  for (int i = 0; i < each; ++i) {
    raw.run(templates, {id("t", i), id("p", i), ws, id("tok", i), std::int64_t{1000 + i}, std::int64_t{2000 + i}});
  }
  for (int i = 0; i < each; ++i) raw.run(candidates, {id("c", i), id("s", i), ws, std::int64_t{1000 + i}, std::int64_t{2000 + i}});
  for (int i = 0; i < each; ++i) {
    raw.run(submissions, {id("i", i), id("t", i), id("p", i), ws, std::int64_t{1000 + i}, std::int64_t{2000 + i}});
  }
  // The evaluation goes in ahead of its score and question, which name it by id.
  for (int i = 0; i < each; ++i) {
    raw.run(evaluations, {id("e", i), id("c", i), id("p", i), ws, 0.5, std::int64_t{3000 + i}, std::int64_t{1000 + i},
                          std::int64_t{2000 + i}});
    raw.run(scores, {id("cs", i), id("e", i), ws, std::int64_t{1000 + i}, std::int64_t{2000 + i}});
    raw.run(questions, {id("q", i), id("e", i), ws, std::int64_t{1000 + i}, std::int64_t{2000 + i}});
  }
  for (int i = 0; i < each; ++i) {
    raw.run(answers, {id("a", i), id("q", i), ws, std::int64_t{3000 + i}, std::int64_t{1000 + i}, std::int64_t{2000 + i}});
  }
  // The single commit ends the transaction. If a statement threw earlier, closing the connection
  // in ~Raw() rolls the rows back.
  raw.exec("COMMIT");
}

// One session whose candidates and postings hold the whole file: its delete
// walks 5,000 candidates and 5,000 postings with their trees.
void own_everything_by_one_session(const std::filesystem::path& path) {
  Raw raw(path);
  // Under one session the steps would otherwise share order 0 and the key 'intake'. substr counts
  // from 1, so position 4 of 'st-17' starts at '17', giving order_index 17, and the id serves as a
  // distinct key. Sessions other than s-0 remain, now without children.
  raw.exec("UPDATE candidate_records SET session_id = 's-0'; UPDATE job_postings SET session_id = 's-0'; "
           "UPDATE hiring_workflow_steps SET session_id = 's-0', order_index = CAST(substr(id, 4) AS INTEGER), "
           "step_key = id");
}

// Runs the program's own session delete in a single transaction, opening and committing included
// in the time, to match what delete_raw() does by hand.
void delete_through_cascade(const std::filesystem::path& path) {
  auto conn = db::open_database_connection(path);
  if (!conn) throw std::runtime_error(conn.error());
  if (!conn->exec("BEGIN IMMEDIATE")) throw std::runtime_error("begin failed");
  if (auto done = hiring::delete_hiring_session_cascade(*conn, kWs, "s-0"); !done) {
    throw std::runtime_error(done.error());
  }
  if (!conn->exec("COMMIT")) throw std::runtime_error("commit failed");
}

// Deletes through one cascade inside one transaction: `ids` rows of one
// kind, one after another, as a pull of that many deletes applies them.
void delete_each(const std::filesystem::path& path,
                 Status (*cascade)(db::Connection&, std::string_view, std::string_view),
                 const std::vector<std::string>& ids) {
  auto conn = db::open_database_connection(path);
  if (!conn) throw std::runtime_error(conn.error());
  // One transaction spans the whole list, so a run with thousands of ids measures the cascades and
  // a single commit, not a commit per id.
  if (!conn->exec("BEGIN IMMEDIATE")) throw std::runtime_error("begin failed");
  for (const auto& i : ids) {
    if (auto done = cascade(*conn, kWs, i); !done) throw std::runtime_error(done.error());
  }
  if (!conn->exec("COMMIT")) throw std::runtime_error("commit failed");
}

// The cascade's statements, each prepared once and run raw.
void delete_raw(const std::filesystem::path& path) {
  Raw raw(path);
  raw.exec("BEGIN IMMEDIATE");
  const std::string ws = kWs;
  // The statements share one shape, workspace as ?1 and the parent's or row's id as ?2, which lets
  // ids() and run() serve them without special cases.
  auto* candidate_ids = raw.prepare("SELECT id FROM candidate_records WHERE workspace_id = ?1 AND session_id = ?2");
  auto* posting_ids = raw.prepare("SELECT id FROM job_postings WHERE workspace_id = ?1 AND session_id = ?2");
  auto* template_ids = raw.prepare("SELECT id FROM intake_form_templates WHERE workspace_id = ?1 AND job_posting_id = ?2");
  auto* evaluation_ids_by_posting =
      raw.prepare("SELECT id FROM match_evaluations WHERE workspace_id = ?1 AND job_posting_id = ?2");
  auto* evaluation_ids_by_candidate =
      raw.prepare("SELECT id FROM match_evaluations WHERE workspace_id = ?1 AND candidate_id = ?2");
  // Answers are found through their questions, so this has to run while the question rows still
  // exist.
  auto* answers = raw.prepare(
      "DELETE FROM clarification_answers WHERE workspace_id = ?1 AND question_id IN (SELECT id FROM "
      "clarification_questions WHERE workspace_id = ?1 AND evaluation_id = ?2)");
  auto* questions = raw.prepare("DELETE FROM clarification_questions WHERE workspace_id = ?1 AND evaluation_id = ?2");
  auto* scores = raw.prepare("DELETE FROM match_criterion_scores WHERE workspace_id = ?1 AND evaluation_id = ?2");
  auto* evaluation = raw.prepare("DELETE FROM match_evaluations WHERE workspace_id = ?1 AND id = ?2");
  auto* submissions = raw.prepare("DELETE FROM intake_submissions WHERE workspace_id = ?1 AND template_id = ?2");
  auto* template_row = raw.prepare("DELETE FROM intake_form_templates WHERE workspace_id = ?1 AND id = ?2");
  auto* posting = raw.prepare("DELETE FROM job_postings WHERE workspace_id = ?1 AND id = ?2");
  auto* candidate = raw.prepare("DELETE FROM candidate_records WHERE workspace_id = ?1 AND id = ?2");
  auto* steps = raw.prepare("DELETE FROM hiring_workflow_steps WHERE workspace_id = ?1 AND session_id = ?2");
  auto* session = raw.prepare("DELETE FROM hiring_sessions WHERE workspace_id = ?1 AND id = ?2");
  // Clears one evaluation from the leaves up; the order of the list matters, answers first and the
  // evaluation row last.
  auto delete_evaluation = [&](const std::string& e) {
    for (auto* s : {answers, questions, scores, evaluation}) raw.run(s, {ws, e});
  };
  // Evaluation e-i hangs under candidate c-i as well as posting p-i. With the candidates all moved
  // to s-0, this loop already removes the evaluations, and the lookup by posting further down runs
  // but finds none.
  for (const auto& c : raw.ids(candidate_ids, ws, "s-0")) {
    for (const auto& e : raw.ids(evaluation_ids_by_candidate, ws, c)) delete_evaluation(e);
    raw.run(candidate, {ws, c});
  }
  for (const auto& p : raw.ids(posting_ids, ws, "s-0")) {
    for (const auto& t : raw.ids(template_ids, ws, p)) {
      // Submissions are selected by template id, so they go ahead of the template row.
      raw.run(submissions, {ws, t});
      raw.run(template_row, {ws, t});
    }
    for (const auto& e : raw.ids(evaluation_ids_by_posting, ws, p)) delete_evaluation(e);
    raw.run(posting, {ws, p});
  }
  // Steps hang directly under the session and need no walk; the session row itself goes last.
  raw.run(steps, {ws, "s-0"});
  raw.run(session, {ws, "s-0"});
  raw.exec("COMMIT");
}

// Every row of the ten tables, each column typed, in a stable order.
std::string table_dump(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  std::string out;
  for (const char* table : kTables) {
    sqlite3_stmt* stmt = nullptr;
    // Sorting by the first column makes the dump independent of the order in which the two sides
    // inserted their rows.
    check(db, sqlite3_prepare_v2(db, (std::string("SELECT * FROM ") + table + " ORDER BY 1").c_str(), -1, &stmt,
                                 nullptr));
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        // The type code comes first in the output, so integer 1 ("1:1|") and text 1 ("3:1|")
        // differ. It must also be read before the text, since sqlite3_column_text may convert the
        // value.
        out += std::to_string(sqlite3_column_type(stmt, c)) + ":";
        // A NULL column returns no pointer and is left as "5:|", which still differs from an empty
        // text, "3:|".
        if (const auto* t = sqlite3_column_text(stmt, c)) out += reinterpret_cast<const char*>(t);
        out += "|";
      }
      out += "\n";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// Holds the page text and the template files for the whole run. Benchmarks work on copies, so
// `prepared` stays a schema without rows and `populated` stays undeleted.
struct Fixture {
  Fixture() : text(page_text()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-hiring-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    prepared = dir / "prepared.sqlite3";
    if (!db_setup::migrate_schema(prepared, false)) throw std::runtime_error("schema step failed");
    // The two sides start from separate copies of the same empty schema, so any difference in the
    // dumps comes from the writing.
    apply_page(copy_of(prepared, "through-writers.sqlite3"), text);
    apply_raw(copy_of(prepared, "raw.sqlite3"));
    const std::string written = table_dump(dir / "through-writers.sqlite3");
    if (written != table_dump(dir / "raw.sqlite3")) throw std::runtime_error("the two sides wrote different rows");
    // Two files without rows would also compare equal, and their dump is the empty string; this
    // catches that case.
    if (written.empty()) throw std::runtime_error("nothing was written");
    // The delete's starting file: the page applied, one session owning it all.
    populated = dir / "populated.sqlite3";
    // Either file would do as the source, since their dumps have just been found equal.
    std::filesystem::copy_file(dir / "raw.sqlite3", populated);
    own_everything_by_one_session(populated);
    delete_through_cascade(copy_of(populated, "cascade.sqlite3"));
    delete_raw(copy_of(populated, "delete-raw.sqlite3"));
    const std::string left = table_dump(dir / "cascade.sqlite3");
    if (left != table_dump(dir / "delete-raw.sqlite3")) throw std::runtime_error("the two deletes left different rows");
    // If both deletes had matched no rows they would agree with each other, so the result is also
    // compared with the file before the delete.
    if (left == table_dump(populated)) throw std::runtime_error("the delete removed nothing");
  }
  // The error_code form keeps a failed removal from throwing out of a destructor.
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // copy_file throws when the target exists, so the previous pass's file is removed first. With
  // the default name, successive passes reuse a single path.
  std::filesystem::path copy_of(const std::filesystem::path& from, const std::string& name = "run.sqlite3") const {
    const auto path = dir / name;
    std::filesystem::remove(path);
    std::filesystem::copy_file(from, path);
    return path;
  }
  std::string text;
  std::filesystem::path dir;
  std::filesystem::path prepared;
  std::filesystem::path populated;
  // A file of `each` rows per table owned by one session, made on first use.
  const std::filesystem::path& populated_with(int each) {
    // The lookup adds an empty path for a new size, and empty means not made yet. Returning a
    // reference is sound because map entries keep their place when others are added.
    auto& path = sized[each];
    if (path.empty()) {
      path = copy_of(prepared, "populated-" + std::to_string(each) + ".sqlite3");
      apply_raw(path, each);
      own_everything_by_one_session(path);
    }
    return path;
  }
  std::map<int, std::filesystem::path> sized;
  // A file of `each` rows per table as the page left them (every posting
  // and candidate with one evaluation), or with every evaluation moved under
  // p-0 or c-0 by `move` (an UPDATE), made on first use.
  const std::filesystem::path& written_with(int each, const std::string& move = "") {
    // Both the size and the UPDATE text form the key, so the posting variant and the candidate
    // variant of one size get separate files.
    auto& path = written[{each, move}];
    if (path.empty()) {
      // written.size() already counts the entry added by the lookup above. The first file of size
      // 1,250 could be written-1250-1, and one with a different `move` written-1250-2, so names do
      // not collide.
      path = copy_of(prepared, "written-" + std::to_string(each) + "-" + std::to_string(written.size()) + ".sqlite3");
      apply_raw(path, each);
      // The temporary Raw closes its connection at the end of this statement, before the file is
      // handed out for copying.
      if (!move.empty()) Raw(path).exec(move.c_str());
    }
    return path;
  }
  std::map<std::pair<int, std::string>, std::filesystem::path> written;
};

// The first call does the full setup and both comparisons. It happens before a timing loop starts,
// so the cost stays out of the results.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Runs `body` on a new copy of `from` in each pass. A second pass on the same file would meet rows
// already inserted or already deleted. `items` is the work per pass and sets the reported rate.
void timed(benchmark::State& state, const std::filesystem::path& from, const std::function<void(const std::filesystem::path&)>& body, std::int64_t items) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = f.copy_of(from);
    state.ResumeTiming();
    body(path);
  }
  state.SetItemsProcessed(state.iterations() * items);
}

void BM_HiringBootstrapThroughWriters50k(benchmark::State& state) {
  timed(state, fixture().prepared, [](const auto& p) { apply_page(p, fixture().text); }, 50'000);
}
void BM_HiringRawInserts50k(benchmark::State& state) {
  // The lambda is needed because a default argument is not part of a function's type: passed
  // directly, apply_raw would expect the row count too.
  timed(state, fixture().prepared, [](const auto& p) { apply_raw(p); }, 50'000);
}
void BM_HiringSessionDeleteThroughCascade(benchmark::State& state) {
  // Counts one item, the session, so the rate here is sessions per second; the sized variants
  // below count rows per table instead.
  timed(state, fixture().populated, delete_through_cascade, 1);
}
void BM_HiringSessionDeleteRawStatements(benchmark::State& state) {
  timed(state, fixture().populated, delete_raw, 1);
}
// The same deletes at 1x, 2x, 4x (and 8x) the descendants: a time that
// grows with the count, not its square, keeps items_per_second level.
void BM_HiringSessionDeleteThroughCascadeSized(benchmark::State& state) {
  // range(0) is the number given to Arg() at registration. The file of that size is made while
  // evaluating the arguments to timed(), ahead of the loop.
  const int each = static_cast<int>(state.range(0));
  timed(state, fixture().populated_with(each), delete_through_cascade, each);
}
void BM_HiringSessionDeleteRawStatementsSized(benchmark::State& state) {
  const int each = static_cast<int>(state.range(0));
  timed(state, fixture().populated_with(each), delete_raw, each);
}

// The other cascades: one posting or candidate holding every evaluation,
// and every posting or candidate of the workspace deleted one by one.
std::vector<std::string> ids_of(const char* kind, int each) {
  std::vector<std::string> out;
  for (int i = 0; i < each; ++i) out.push_back(id(kind, i));
  return out;
}
void BM_HiringPostingDeleteHoldingEveryEvaluationSized(benchmark::State& state) {
  const int each = static_cast<int>(state.range(0));
  // Moves the evaluations to posting p-0 while their candidates stay as they were, so a single
  // cascade call meets `each` evaluations. It is a stress on one parent's fan-out.
  const auto& from = fixture().written_with(each, "UPDATE match_evaluations SET job_posting_id = 'p-0'");
  timed(state, from, [](const auto& p) { delete_each(p, hiring::delete_job_posting_cascade, {"p-0"}); }, each);
}
void BM_HiringCandidateDeleteHoldingEveryEvaluationSized(benchmark::State& state) {
  const int each = static_cast<int>(state.range(0));
  // The mirror case: the evaluations share candidate c-0 and keep their own postings.
  const auto& from = fixture().written_with(each, "UPDATE match_evaluations SET candidate_id = 'c-0'");
  timed(state, from, [](const auto& p) { delete_each(p, hiring::delete_candidate_record_cascade, {"c-0"}); }, each);
}
void BM_HiringPostingDeletesOneByOneSized(benchmark::State& state) {
  const int each = static_cast<int>(state.range(0));
  // The id list is made once before the loop; the lambda holds it by reference, which works
  // because timed() finishes calling it before returning.
  const auto ids = ids_of("p", each);
  // No `move` here, so each posting keeps its one evaluation: the load is many small cascades
  // where the case above is one large one.
  timed(state, fixture().written_with(each),
        [&](const auto& p) { delete_each(p, hiring::delete_job_posting_cascade, ids); }, each);
}
void BM_HiringCandidateDeletesOneByOneSized(benchmark::State& state) {
  const int each = static_cast<int>(state.range(0));
  const auto ids = ids_of("c", each);
  // Uses the same unmoved file as the posting variant of that size, since the key is equal; the
  // copies made by timed() keep the two from affecting each other.
  timed(state, fixture().written_with(each),
        [&](const auto& p) { delete_each(p, hiring::delete_candidate_record_cascade, ids); }, each);
}

}  // namespace

// The pass count is fixed at three, so the library does not search for one; each pass costs an
// untimed copy of the database file as well.
TOVEMAR_BENCHMARK(BM_HiringBootstrapThroughWriters50k)->Unit(benchmark::kMillisecond)->Iterations(3);
TOVEMAR_BENCHMARK(BM_HiringRawInserts50k)->Unit(benchmark::kMillisecond)->Iterations(3);
TOVEMAR_BENCHMARK(BM_HiringSessionDeleteThroughCascade)->Unit(benchmark::kMillisecond)->Iterations(3);
TOVEMAR_BENCHMARK(BM_HiringSessionDeleteRawStatements)->Unit(benchmark::kMillisecond)->Iterations(3);
// Sizes double from 1,250 to 10,000. With linear cost, the last run takes about eight times as
// long as the first and the item rate stays level; with quadratic cost it would take about 64
// times as long.
TOVEMAR_BENCHMARK(BM_HiringSessionDeleteThroughCascadeSized)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1'250)->Arg(2'500)->Arg(5'000)->Arg(10'000);
TOVEMAR_BENCHMARK(BM_HiringSessionDeleteRawStatementsSized)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1'250)->Arg(2'500)->Arg(5'000)->Arg(10'000);
TOVEMAR_BENCHMARK(BM_HiringPostingDeleteHoldingEveryEvaluationSized)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1'250)->Arg(2'500)->Arg(5'000)->Arg(10'000);
TOVEMAR_BENCHMARK(BM_HiringCandidateDeleteHoldingEveryEvaluationSized)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1'250)->Arg(2'500)->Arg(5'000)->Arg(10'000);
// Here the argument is also the number of cascade calls made within the one transaction, from
// 1,250 up to 10,000.
TOVEMAR_BENCHMARK(BM_HiringPostingDeletesOneByOneSized)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1'250)->Arg(2'500)->Arg(5'000)->Arg(10'000);
TOVEMAR_BENCHMARK(BM_HiringCandidateDeletesOneByOneSized)
    ->Unit(benchmark::kMillisecond)->Iterations(3)->Arg(1'250)->Arg(2'500)->Arg(5'000)->Arg(10'000);
