// The hiring appliers and cascades on a prepared database: how each member
// is read, the defaults of missing or unreadable ones, whole-row rewrites,
// the evaluation's replaced children, the template's placeholder, and the
// cascades that remove exactly the rows below a record in one workspace.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/hiring/hiring_appliers.h"
#include "support/sqlite_helpers.h"
#include "util/time.h"

namespace tovemar::hiring {
namespace {

using nlohmann::json;
using testing::exec_sql;
using testing::query_rows;
using testing::query_value;
using testing::table_columns;

// Wraps fields in the envelope a change carries. The braces hold one pair that starts with a
// string, so nlohmann builds an object: set_of({{"title", 42}}) gives {"set":{"title":42}}. The
// cases that test a missing or misshapen "set" build their data without it.
json set_of(const json& fields) { return {{"set", fields}}; }

// The fixture's helpers read rows back through conn_, the connection the appliers write to. They
// paste table names, column names and ids into the SQL unescaped, so they take only literals from
// the tests and names that come from the schema itself.
class HiringAppliers : public testing::PreparedDatabaseTest {
 protected:
  // quote() tells text from integer from real from NULL.
  std::string quoted(const std::string& table, const std::string& column, const std::string& id = "x") {
    // A stored NULL comes back as the text NULL, so it can't be mistaken for the "<no row>"
    // fallback of a row that isn't there.
    return query_value(conn_, "SELECT quote(" + column + ") FROM " + table + " WHERE id = '" + id + "'")
        .value_or("<no row>");
  }
  // Every column of a row as "name=quote(value)", in the table's order.
  std::string whole_row(const std::string& table, const std::string& id = "x") {
    // Builds one concatenated expression. For columns id and title it is 'id=' || quote(id) || ' '
    // || 'title=' || quote(title), which reads as id='x' title='T'. Without quote() a single NULL
    // column would turn the whole concatenation into NULL.
    std::string select;
    for (const auto& column : table_columns(conn_, table)) {
      select += (select.empty() ? "" : " || ' ' || ") + std::string("'") + column + "=' || quote(" + column + ")";
    }
    return query_value(conn_, "SELECT " + select + " FROM " + table + " WHERE id = '" + id + "'").value_or("<no row>");
  }
  // Counts the rows of every workspace, so a count compared with the seed must include the rows
  // seeded in "other".
  std::int64_t count(const std::string& table) {
    return std::stoll(query_value(conn_, "SELECT COUNT(*) FROM " + table).value_or("0"));
  }
};

// Checks how a session's members are converted. Numbers and booleans become their JSON text, while
// null and arrays become the empty string. Leaving a member out, leaving "set" out and giving a
// "set" that is not an object all lead to the same column default, 'draft' for the status and ''
// for the other text columns.
TEST_F(HiringAppliers, SessionMembersAreReadByKindWithTheirDefaults) {
  struct Case {
    json data;
    const char* column;
    const char* stored;
  };
  // Instants may be integers, integer text with spaces around it, or ISO text with an offset:
  // 01:00 at +01:00 is midnight UTC, hence 0, and one second past the epoch is 1000 milliseconds.
  // Text that is no instant, and the fraction 42.5, count as unreadable, which leaves the nullable
  // archived_at NULL.
  const Case cases[] = {
      {set_of({{"title", 42}}), "title", "'42'"},
      {set_of({{"title", true}}), "title", "'true'"},
      {set_of({{"title", nullptr}}), "title", "''"},
      {set_of({{"title", {1}}}), "title", "''"},
      {set_of({{"status", "open"}}), "status", "'open'"},
      {set_of(json::object()), "status", "'draft'"},
      {json::object(), "status", "'draft'"},
      {{{"set", json::array({1})}}, "current_step_key", "''"},
      {{{"set", "text"}}, "source_tool_key", "''"},
      {set_of({{"archivedAt", " 42 "}}), "archived_at", "42"},
      {set_of({{"archivedAt", "1970-01-01T01:00:00+01:00"}}), "archived_at", "0"},
      {set_of({{"archivedAt", "soon"}}), "archived_at", "NULL"},
      {set_of({{"archivedAt", 42.5}}), "archived_at", "NULL"},
      {set_of({{"createdAt", "1970-01-01T00:00:01Z"}}), "created_at", "1000"},
      {set_of({{"updatedAt", 7}}), "updated_at", "7"},
  };
  for (const auto& c : cases) {
    // Each case starts without a row, so the value checked can't be one that an earlier case
    // stored.
    exec_sql(conn_, "DELETE FROM hiring_sessions");
    const auto r = apply_hiring_session_change(conn_, "ws", "x", "set", c.data);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(quoted("hiring_sessions", c.column), c.stored) << c.data.dump();
  }
  // Instants absent: both now; every op other than "delete" sets.
  const std::int64_t before = time::now_millis();
  ASSERT_TRUE(apply_hiring_session_change(conn_, "ws", "y", "remove", set_of({{"title", "T"}})));
  // The conditions carry most of the check: one row comes back only if both instants are equal,
  // the workspace is the caller's and both versions are 0. The selected created_at is then
  // compared with the clock read before the call.
  const auto times = query_rows(conn_, "SELECT created_at FROM hiring_sessions WHERE id = 'y' AND created_at = "
                                       "updated_at AND workspace_id = 'ws' AND version = 0 AND server_version = 0");
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(std::stoll(times[0]), before);
  // A second set rewrites every column, those it omits included.
  ASSERT_TRUE(apply_hiring_session_change(conn_, "ws", "y", "set",
                                          set_of({{"status", "open"}, {"archivedAt", 5}, {"createdByUserId", "u"}})));
  // The op "patch" is no merge. The set names only currentStepKey, so the status falls from open
  // back to draft, archived_at from 5 to NULL, and the creator from "u" to the empty string.
  ASSERT_TRUE(apply_hiring_session_change(conn_, "ws", "y", "patch", set_of({{"currentStepKey", "k"}})));
  EXPECT_EQ(query_value(conn_, "SELECT title || '|' || status || '|' || current_step_key || '|' || "
                               "IFNULL(archived_at, '-') || '|' || created_by_user_id FROM hiring_sessions WHERE id = 'y'"),
            "|draft|k|-|");
}

// A session is found by its id whatever workspace it is stored in, and a set writes the caller's
// workspace into it. Child rows carry a workspace of their own, which the set leaves alone.
TEST_F(HiringAppliers, ASetMovesTheRowButNotItsChildren) {
  // The row starts at version 4 in both version columns, so the check below can tell a kept
  // version from one reset to 0.
  exec_sql(conn_,
           "INSERT INTO hiring_sessions(id, workspace_id, created_by_user_id, title, status, current_step_key, "
           "source_tool_key, created_at, updated_at, version, server_version) VALUES ('s', 'other', 'u', 'T', 'open', "
           "'', '', 1, 1, 4, 4);"
           "INSERT INTO hiring_workflow_steps(id, session_id, workspace_id, created_by_user_id, step_key, order_index, "
           "status, created_at, updated_at) VALUES ('st', 's', 'other', 'u', 'k', 0, 'pending', 1, 1)");
  ASSERT_TRUE(apply_hiring_session_change(conn_, "ws", "s", "set", set_of({{"title", "Mine"}})));
  // The version is still 4 because a session set doesn't write it. The posting, template,
  // submission and evaluation appliers do take a version from the change.
  EXPECT_EQ(query_value(conn_, "SELECT workspace_id || '|' || title || '|' || version FROM hiring_sessions"), "ws|Mine|4");
  EXPECT_EQ(query_value(conn_, "SELECT workspace_id FROM hiring_workflow_steps"), "other");
}

// One hiring tree in "ws", with a few rows in "other" and two submissions
// that only name a posting or a candidate of the tree.
void seed_tree(db::Connection& conn) {
  // Session s holds steps st1 and st2, posting p with template t and submission i, and candidate
  // c; s2 holds a smaller tree beside it. The four evaluations pair each candidate with each
  // posting, and an id such as e-c2-p names the candidate first, so two of them cross from one
  // session to the other. Rows ending in "-other" hang below parents in "ws" but belong to
  // workspace "other", so a cascade that forgets the workspace condition would remove them.
  exec_sql(conn, R"SQL(
    INSERT INTO hiring_sessions(id, workspace_id, created_by_user_id, title, status, current_step_key, source_tool_key,
      created_at, updated_at) VALUES ('s', 'ws', 'u', 'T', 'open', '', '', 1, 1), ('s2', 'ws', 'u', 'T', 'open', '', '', 1, 1);
    INSERT INTO hiring_workflow_steps(id, session_id, workspace_id, created_by_user_id, step_key, order_index, status,
      created_at, updated_at) VALUES ('st1', 's', 'ws', 'u', 'a', 0, 'p', 1, 1), ('st2', 's', 'ws', 'u', 'b', 1, 'p', 1, 1),
      ('st-other', 's', 'other', 'u', 'z', 5, 'p', 1, 1), ('st-s2', 's2', 'ws', 'u', 'a', 0, 'p', 1, 1);
    INSERT INTO job_postings(id, session_id, workspace_id, created_by_user_id, role_title, created_at, updated_at)
      VALUES ('p', 's', 'ws', 'u', 'Dev', 1, 1), ('p2', 's2', 'ws', 'u', 'Ops', 1, 1);
    INSERT INTO candidate_records(id, session_id, workspace_id, created_by_user_id, display_name, created_at, updated_at)
      VALUES ('c', 's', 'ws', 'u', 'Ann', 1, 1), ('c2', 's2', 'ws', 'u', 'Bo', 1, 1);
    INSERT INTO intake_form_templates(id, job_posting_id, workspace_id, created_by_user_id, submission_token,
      created_at, updated_at) VALUES ('t', 'p', 'ws', 'u', 'tok', 1, 1), ('t2', 'p2', 'ws', 'u', 'tok2', 1, 1);
    INSERT INTO intake_submissions(id, template_id, job_posting_id, workspace_id, created_by_user_id,
      candidate_record_id, submitted_at, created_at, updated_at) VALUES
      ('i', 't', 'p', 'ws', 'u', NULL, 1, 1, 1),
      ('i-names-posting', 't2', 'p', 'ws', 'u', NULL, 1, 1, 1),
      ('i-names-candidate', 't2', 'p2', 'ws', 'u', 'c', 1, 1, 1),
      ('i-other', 't', 'p', 'other', 'u', NULL, 1, 1, 1);
    INSERT INTO match_evaluations(id, candidate_id, job_posting_id, workspace_id, created_by_user_id, version,
      overall_score, rubric_version, generated_at, created_at, updated_at) VALUES
      ('e-c-p', 'c', 'p', 'ws', 'u', 1, 1, 'r', 1, 1, 1), ('e-c2-p', 'c2', 'p', 'ws', 'u', 1, 1, 'r', 1, 1, 1),
      ('e-c-p2', 'c', 'p2', 'ws', 'u', 1, 1, 'r', 1, 1, 1), ('e-c2-p2', 'c2', 'p2', 'ws', 'u', 1, 1, 'r', 1, 1, 1);
    INSERT INTO match_criterion_scores(id, evaluation_id, workspace_id, created_by_user_id, criterion_key, weight,
      created_at, updated_at) VALUES ('cs1', 'e-c-p', 'ws', 'u', 'k', 1, 1, 1), ('cs2', 'e-c2-p2', 'ws', 'u', 'k', 1, 1, 1),
      ('cs-other', 'e-c-p', 'other', 'u', 'k2', 1, 1, 1);
    INSERT INTO clarification_questions(id, evaluation_id, workspace_id, created_by_user_id, question_md, created_at,
      updated_at) VALUES ('q1', 'e-c2-p', 'ws', 'u', '?', 1, 1), ('q2', 'e-c2-p2', 'ws', 'u', '?', 1, 1);
    INSERT INTO clarification_answers(id, question_id, workspace_id, created_by_user_id, answered_by_user_id,
      answer_md, answered_at, created_at, updated_at) VALUES ('a1', 'q1', 'ws', 'u', 'v', '!', 1, 1, 1),
      ('a2', 'q2', 'ws', 'u', 'v', '!', 1, 1, 1), ('a-other', 'q1', 'other', 'u', 'v', '!', 1, 1, 1);
  )SQL");
}

// Lists the rows of all ten hiring tables in every workspace, each id prefixed with its kind
// because ids are unique only within a table. ORDER BY 1 sorts on the prefixed text, so two
// listings compare directly; "answer:a-other" comes before "answer:a2" because '-' sorts before
// '2'.
std::vector<std::string> all_ids(db::Connection& conn) {
  return query_rows(conn,
                    "SELECT 'session:' || id FROM hiring_sessions UNION ALL SELECT 'step:' || id FROM "
                    "hiring_workflow_steps UNION ALL SELECT 'posting:' || id FROM job_postings UNION ALL SELECT "
                    "'candidate:' || id FROM candidate_records UNION ALL SELECT 'template:' || id FROM "
                    "intake_form_templates UNION ALL SELECT 'submission:' || id FROM intake_submissions UNION ALL "
                    "SELECT 'evaluation:' || id FROM match_evaluations UNION ALL SELECT 'score:' || id FROM "
                    "match_criterion_scores UNION ALL SELECT 'question:' || id FROM clarification_questions UNION ALL "
                    "SELECT 'answer:' || id FROM clarification_answers ORDER BY 1");
}

// Evaluations go when either their posting or their candidate goes: e-c-p and e-c2-p through p,
// e-c-p2 through c, which leaves only e-c2-p2. Submissions follow their template alone, so the two
// that merely name p or c stay with template t2.
TEST_F(HiringAppliers, ASessionDeleteRemovesExactlyItsTreeInTheWorkspace) {
  seed_tree(conn_);
  const auto r = apply_hiring_session_change(conn_, "ws", "s", "delete", json::object());
  ASSERT_TRUE(r) << r.error();
  // Of the 28 seeded rows 15 stay. The score and the answer in "other" outlive the evaluation and
  // the question they point at, because each level of the cascade removes only rows of the
  // workspace it was called for.
  EXPECT_EQ(all_ids(conn_),
            (std::vector<std::string>{
                "answer:a-other", "answer:a2", "candidate:c2", "evaluation:e-c2-p2", "posting:p2", "question:q2",
                "score:cs-other", "score:cs2", "session:s2", "step:st-other", "step:st-s2", "submission:i-names-candidate",
                "submission:i-names-posting", "submission:i-other", "template:t2"}));
}

TEST_F(HiringAppliers, EachCascadeStopsAtItsOwnRows) {
  // The gone ids use the prefixed form of all_ids. An empty list means that the delete must
  // succeed and change nothing.
  struct Case {
    const char* what;
    std::function<Status(db::Connection&)> run;
    std::vector<std::string> gone;
  };
  // Deletes pass an empty object or null as data and succeed either way. A delete that matches no
  // row is no error: i-other exists only in "other", so deleting it from "ws" leaves it in place.
  // From "other", deleting session s reaches st-other, which names the session directly, but not
  // cs-other, i-other or a-other, because the postings, templates, evaluations and questions above
  // them belong to "ws" and are not found.
  const Case cases[] = {
      {"posting", [](db::Connection& c) { return apply_job_posting_change(c, "ws", "p", "delete", json::object()); },
       {"answer:a1", "evaluation:e-c-p", "evaluation:e-c2-p", "posting:p", "question:q1", "score:cs1", "submission:i",
        "template:t"}},
      {"candidate",
       [](db::Connection& c) { return apply_candidate_record_change(c, "ws", "c", "delete", json::object()); },
       {"candidate:c", "evaluation:e-c-p", "evaluation:e-c-p2", "score:cs1"}},
      {"evaluation",
       [](db::Connection& c) { return apply_match_evaluation_change(c, "ws", "e-c2-p", "delete", json::object()); },
       {"answer:a1", "evaluation:e-c2-p", "question:q1"}},
      {"template",
       [](db::Connection& c) { return apply_intake_form_template_change(c, "ws", "t", "delete", json::object()); },
       {"submission:i", "template:t"}},
      {"step", [](db::Connection& c) { return apply_hiring_workflow_step_change(c, "ws", "st1", "delete", nullptr); },
       {"step:st1"}},
      {"submission",
       [](db::Connection& c) { return apply_intake_submission_change(c, "ws", "i-other", "delete", nullptr); }, {}},
      {"answer", [](db::Connection& c) { return apply_clarification_answer_change(c, "ws", "a2", "delete", nullptr); },
       {"answer:a2"}},
      // Run from another workspace: only that workspace's rows go.
      {"session from another workspace",
       [](db::Connection& c) { return apply_hiring_session_change(c, "other", "s", "delete", nullptr); },
       {"step:st-other"}},
      {"unknown", [](db::Connection& c) { return apply_job_posting_change(c, "ws", "nope", "delete", nullptr); }, {}},
  };
  for (const auto& c : cases) {
    // The seed inserts fixed ids, so whatever the previous case left behind must go before it runs
    // again.
    exec_sql(conn_, "DELETE FROM hiring_sessions; DELETE FROM hiring_workflow_steps; DELETE FROM job_postings; "
                    "DELETE FROM candidate_records; DELETE FROM intake_form_templates; DELETE FROM "
                    "intake_submissions; DELETE FROM match_evaluations; DELETE FROM match_criterion_scores; DELETE "
                    "FROM clarification_questions; DELETE FROM clarification_answers;");
    seed_tree(conn_);
    // The expectation is the listing taken before the delete minus the ids in gone. A row removed
    // beyond those fails the case just as a row left behind does, and erasing keeps the sorted
    // order that the later listing has.
    auto expected = all_ids(conn_);
    std::erase_if(expected, [&](const std::string& id) { return std::ranges::find(c.gone, id) != c.gone.end(); });
    const auto r = c.run(conn_);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(all_ids(conn_), expected) << c.what;
  }
}

// A cascade looks its children up once per parent: a lookup that walked the
// whole workspace made a large session's delete quadratic.
TEST_F(HiringAppliers, EveryCascadeLookupSearchesAnIndexByItsParent) {
  // One pair for each step down from a parent to its children. match_evaluations stands twice
  // because a posting and a candidate both lead to evaluations; submissions are looked up by
  // template only, as the cascade does.
  const std::pair<const char*, const char*> lookups[] = {
      {"candidate_records", "session_id"},       {"job_postings", "session_id"},
      {"hiring_workflow_steps", "session_id"},   {"intake_form_templates", "job_posting_id"},
      {"match_evaluations", "job_posting_id"},   {"match_evaluations", "candidate_id"},
      {"intake_submissions", "template_id"},     {"match_criterion_scores", "evaluation_id"},
      {"clarification_questions", "evaluation_id"}, {"clarification_answers", "question_id"},
  };
  for (const auto& [table, parent] : lookups) {
    // EXPLAIN QUERY PLAN prepares the query without running it, so the tables can stay empty and
    // 'p' need not exist.
    const auto plan = query_rows(conn_, std::string("EXPLAIN QUERY PLAN SELECT id FROM ") + table +
                                            " WHERE workspace_id = 'ws' AND " + parent + " = 'p'");
    // A lookup in a single table that needs no sorting gives a plan of one line, so the checks
    // below can look at the first entry alone.
    ASSERT_EQ(plan.size(), 1u) << table;
    // SQLite writes SCAN when it walks the whole table and SEARCH when it seeks. The text stops
    // after USING, so an ordinary and a covering index both pass.
    EXPECT_NE(plan[0].find(std::string("SEARCH ") + table + " USING "), std::string::npos) << plan[0];
    // An index on workspace_id alone would also print SEARCH and still visit every row of the
    // workspace. The parent must therefore appear among the constraints that the index resolves,
    // as in session_id=?.
    EXPECT_NE(plan[0].find(std::string(parent) + "=?"), std::string::npos) << plan[0];
  }
}

TEST_F(HiringAppliers, AFailingChildDeleteEndsTheCascadeWithItsText) {
  seed_tree(conn_);
  // The trigger refuses only candidate c, so the cascade starts normally and fails partway
  // through. RAISE(ABORT) makes the DELETE statement fail with the given text.
  exec_sql(conn_, "CREATE TRIGGER refuse_candidate BEFORE DELETE ON candidate_records WHEN old.id = 'c' "
                  "BEGIN SELECT RAISE(ABORT, 'candidate is held'); END");
  const auto r = apply_hiring_session_change(conn_, "ws", "s", "delete", json::object());
  ASSERT_FALSE(r);
  // The prefix names the record whose delete failed, not the session that the caller asked to
  // remove, and SQLite's own text follows it unchanged.
  EXPECT_EQ(r.error(), "DB candidate record delete failed: candidate is held");
  // The candidate's evaluations went before its row failed; no later step ran.
  EXPECT_EQ(count("job_postings"), 2);
  // Both counts are those of the seed, so candidates come before postings and steps in the
  // cascade. A change to that order would need this test to change with it.
  EXPECT_EQ(count("hiring_workflow_steps"), 4);
}

// Starts from e-c2-p, which has question q1 with an answer in each workspace and no scores. The
// set then supplies two scores and a question that reuses the id q1, so that kept, replaced and
// inherited values can be told apart.
TEST_F(HiringAppliers, AnEvaluationSetReplacesItsChildren) {
  seed_tree(conn_);
  // The first score brings a creator of its own and an unreadable score. The second has no id,
  // weight or confidence but has its own createdAt. Together they show which child members are
  // read, which fall back to the evaluation's values and which are ignored.
  const json data = set_of(
      {{"candidateId", "c2"}, {"jobPostingId", "p"}, {"version", 2}, {"overallScore", "0.75"},
       {"createdByUserId", "eve"}, {"createdAt", 100}, {"updatedAt", 200},
       {"criterionScores",
        json::array({{{"id", "cs-new"}, {"criterionKey", "a"}, {"score", "x"}, {"weight", 2}, {"confidence", 0.5},
                      {"evidenceRefsJson", {{"b", 1}, {"a", {2, 3}}}}, {"createdByUserId", "mallory"}},
                     {{"criterionKey", "b"}, {"score", 4}, {"createdAt", 150}}})},
       {"clarificationQuestions", json::array({{{"id", "q1"}, {"questionMd", "Again?"}}})}});
  ASSERT_TRUE(apply_match_evaluation_change(conn_, "ws", "e-c2-p", "set", data));
  // The score given as text is stored as the number 0.75. generatedAt is missing and takes
  // updatedAt, 200, rather than createdAt, 100.
  EXPECT_EQ(query_value(conn_, "SELECT candidate_id || '|' || version || '|' || quote(overall_score) || '|' || "
                               "generated_at || '|' || server_version FROM match_evaluations WHERE id = 'e-c2-p'"),
            "c2|2|0.75|200|0");
  // Both children carry the evaluation's creator, even the one that names another. Row a takes
  // both instants from the evaluation, 100 and 200; row b keeps its own 150 and inherits only 200.
  // A missing weight becomes 0.0, whereas a missing confidence or an unreadable score becomes
  // NULL. The evidence object is stored with its keys sorted, and missing evidence is stored as
  // the JSON text null.
  EXPECT_EQ(query_rows(conn_, "SELECT criterion_key || '|' || quote(score) || '|' || quote(weight) || '|' || "
                              "quote(confidence) || '|' || evidence_refs_json || '|' || created_by_user_id || '|' || "
                              "created_at || '|' || updated_at || '|' || server_version FROM match_criterion_scores "
                              "WHERE evaluation_id = 'e-c2-p' ORDER BY criterion_key"),
            (std::vector<std::string>{"a|NULL|2.0|0.5|{\"a\":[2,3],\"b\":1}|eve|100|200|0",
                                      "b|4.0|0.0|NULL|null|eve|150|200|0"}));
  // Same question id kept, its answers gone (the other workspace's answer stays).
  EXPECT_EQ(query_value(conn_, "SELECT question_md || '|' || quote(criterion_key) FROM clarification_questions WHERE "
                               "id = 'q1'"),
            "Again?|NULL");
  // Replacing a question removes the answers below it even when the new question has the same id,
  // so a1 is gone. a2 belongs to a question of another evaluation and is not touched.
  EXPECT_EQ(query_rows(conn_, "SELECT id FROM clarification_answers ORDER BY id"),
            (std::vector<std::string>{"a-other", "a2"}));
  // A score without an id gets a new one on every set.
  const auto first = query_value(conn_, "SELECT id FROM match_criterion_scores WHERE criterion_key = 'b'");
  // Repeating the same data works only because the old children go first. Criterion b arrives with
  // a fresh id, so a leftover row with the same evaluation and key would break the unique
  // constraint.
  ASSERT_TRUE(apply_match_evaluation_change(conn_, "ws", "e-c2-p", "set", data));
  EXPECT_NE(query_value(conn_, "SELECT id FROM match_criterion_scores WHERE criterion_key = 'b'"), first);

  // Two elements without a key collide on the evaluation's unique key.
  const auto twice = apply_match_evaluation_change(conn_, "ws", "e2", "set",
                                                   set_of({{"criterionScores", json::array({1, "x"})}}));
  ASSERT_FALSE(twice);
  // rfind with position 0 asks whether the error starts with this text, which leaves the column
  // list that SQLite appends out of the check. The elements 1 and "x" are not objects, yet each
  // still becomes a row with the empty key, and the second one collides.
  EXPECT_EQ(twice.error().rfind("DB criterion score insert failed: UNIQUE constraint failed", 0), 0u) << twice.error();
}

// Covers the evaluation's own score first, then the numbers of its criteria, then the defaults of
// a change without a "set". The evaluation's score falls back to 0, while a criterion's score and
// confidence fall back to NULL.
TEST_F(HiringAppliers, EvaluationNumbersAndTimes) {
  struct Case {
    json score;
    const char* stored;
  };
  // Text is read whole as a decimal; what is not a finite number is 0.
  const Case cases[] = {{3, "3.0"},        {"0.75", "0.75"}, {"abc", "0.0"}, {true, "0.0"},    {nullptr, "0.0"},
                        {"NaN", "0.0"},    {"inf", "0.0"},   {"1e999", "0.0"}, {"7 ", "0.0"},   {"-2.5e1", "-25.0"}};
  for (const auto& c : cases) {
    exec_sql(conn_, "DELETE FROM match_evaluations");
    const auto r = apply_match_evaluation_change(conn_, "ws", "x", "set", set_of({{"overallScore", c.score}}));
    ASSERT_TRUE(r) << c.score.dump() << ": " << r.error();
    // quote() prints a real with its decimal point, so "3.0" shows that the integer 3 was stored
    // as a real. "7 " gives 0.0 because the trailing space is left over after the number, and
    // "1e999" because it exceeds the range of a double.
    EXPECT_EQ(quoted("match_evaluations", "overall_score"), c.stored) << c.score.dump();
  }
  // The same bad value goes into all three numbers of one criterion. Score and confidence become
  // NULL, weight becomes 0.0, and the three quoted values joined read NULLNULL0.0.
  for (const json& v : {json("NaN"), json("inf"), json("x"), json(nullptr)}) {
    exec_sql(conn_, "DELETE FROM match_evaluations; DELETE FROM match_criterion_scores");
    ASSERT_TRUE(apply_match_evaluation_change(
        conn_, "ws", "x", "set",
        set_of({{"criterionScores", json::array({{{"id", "s"}, {"score", v}, {"confidence", v}, {"weight", v}}})}})));
    EXPECT_EQ(query_value(conn_, "SELECT quote(score) || quote(confidence) || quote(weight) FROM match_criterion_scores"),
              "NULLNULL0.0")
        << v.dump();
  }
  // Without a usable set: empty ids, version 0, score 0; a second such
  // evaluation fails on candidate, posting and version.
  exec_sql(conn_, "DELETE FROM match_evaluations");
  const std::int64_t before = time::now_millis();
  ASSERT_TRUE(apply_match_evaluation_change(conn_, "ws", "e1", "set", json::object()));
  // The WHERE clause requires all three instants to be equal and no older than the clock reading.
  // The expected "||0|" then reads as empty candidate, empty posting, version 0 and empty rubric
  // version.
  EXPECT_EQ(query_value(conn_, "SELECT candidate_id || '|' || job_posting_id || '|' || version || '|' || rubric_version "
                               "FROM match_evaluations WHERE id = 'e1' AND generated_at = updated_at AND updated_at = "
                               "created_at AND created_at >= " + std::to_string(before)),
            "||0|");
  // e1 already holds empty candidate, empty posting and version 0, so a second evaluation built
  // purely from defaults has the same unique key under a different id.
  const auto clash = apply_match_evaluation_change(conn_, "ws", "e2", "set", json::object());
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().rfind("DB match evaluation patch failed: UNIQUE constraint failed", 0), 0u) << clash.error();
}

TEST_F(HiringAppliers, TemplateMembers) {
  struct Case {
    json value;
    const char* key;
    const char* column;
    const char* stored;
  };
  // For active, the values false, 0, "0", "false" and the fraction 1.5 give 0, while other text
  // such as "yes" and a null give 1. The daily limit is stricter than an instant: " 30" is not
  // trimmed and falls back to 25, as does 30.5, but -5 is stored as given because no range is
  // applied. fieldsJson accepts every kind of JSON and stores its serialized form, so plain text
  // keeps its quotes and object keys come out sorted.
  const Case cases[] = {
      {false, "active", "active", "0"},  {0, "active", "active", "0"},     {"0", "active", "active", "0"},
      {"false", "active", "active", "0"}, {true, "active", "active", "1"}, {2, "active", "active", "1"},
      {"1", "active", "active", "1"},    {"true", "active", "active", "1"}, {1.5, "active", "active", "0"},
      {"yes", "active", "active", "1"},  {nullptr, "active", "active", "1"},
      {30, "submissionLimitPerDay", "submission_limit_per_day", "30"},
      {"30", "submissionLimitPerDay", "submission_limit_per_day", "30"},
      {" 30", "submissionLimitPerDay", "submission_limit_per_day", "25"},
      {30.5, "submissionLimitPerDay", "submission_limit_per_day", "25"},
      {-5, "submissionLimitPerDay", "submission_limit_per_day", "-5"},
      {json::array({1, "a"}), "fieldsJson", "fields_json", "'[1,\"a\"]'"},
      {"text", "fieldsJson", "fields_json", "'\"text\"'"},
      {json{{"z", 1}, {"a", nullptr}}, "fieldsJson", "fields_json", "'{\"a\":null,\"z\":1}'"},
  };
  for (const auto& c : cases) {
    exec_sql(conn_, "DELETE FROM intake_form_templates");
    const auto r = apply_intake_form_template_change(conn_, "ws", "x", "set", set_of({{c.key, c.value}}));
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(quoted("intake_form_templates", c.column), c.stored) << c.key << " " << c.value.dump();
  }
  exec_sql(conn_, "DELETE FROM intake_form_templates");
  // Here the whole change is null, not just its "set". It is read as a change without members and
  // still writes a row.
  ASSERT_TRUE(apply_intake_form_template_change(conn_, "ws", "x", "set", nullptr));
  // Read from the left, the expected text is three empty strings for posting, creator and token,
  // then the JSON text null, the limit 25, active 1 and version 0.
  EXPECT_EQ(query_value(conn_, "SELECT job_posting_id || '|' || created_by_user_id || '|' || submission_token || '|' || "
                               "fields_json || '|' || submission_limit_per_day || '|' || active || '|' || version FROM "
                               "intake_form_templates WHERE created_at = updated_at"),
            "|||null|25|1|0");
}

TEST_F(HiringAppliers, ANewTemplateIsStoredBesideOneWithTheEmptyToken) {
  // The template stored with no token holds the empty one; a new template's
  // placeholder must not collide with it.
  ASSERT_TRUE(apply_intake_form_template_change(conn_, "ws", "t1", "set", set_of({{"jobPostingId", "p"}})));
  const auto r = apply_intake_form_template_change(conn_, "ws", "t2", "set",
                                                   set_of({{"jobPostingId", "p"}, {"submissionToken", "tok"}}));
  ASSERT_TRUE(r) << r.error();
  // The token column is unique, yet both rows are stored: t1 keeps the empty token and t2 ends
  // with its real one, so nothing of the placeholder is left.
  EXPECT_EQ(query_rows(conn_, "SELECT id || '|' || submission_token FROM intake_form_templates ORDER BY id"),
            (std::vector<std::string>{"t1|", "t2|tok"}));
  // A real duplicate still fails.
  const auto dup = apply_intake_form_template_change(conn_, "ws", "t3", "set", set_of({{"submissionToken", "tok"}}));
  // t2 already holds "tok". The failure comes from writing the real token, so its text says patch,
  // unlike the ensure failure below.
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(),
            "DB intake form template patch failed: UNIQUE constraint failed: intake_form_templates.submission_token");
  // A stored token equal to the new id leaves no row to write.
  const auto held = apply_intake_form_template_change(conn_, "ws", "tok", "set", json::object());
  // The new template's id is "tok", which is t2's token. The placeholder takes the id as its
  // token, so it can't be stored, and the applier reports that instead of going on to update a row
  // that doesn't exist.
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error(), "DB intake form template ensure failed: placeholder row not stored");
}

TEST_F(HiringAppliers, WholeRowKindsTakeTheirDefaults) {
  const std::int64_t before = time::now_millis();
  ASSERT_TRUE(apply_hiring_workflow_step_change(conn_, "ws", "x", "set", set_of({{"status", "done"}})));
  // Three quoted empty strings make the six quote marks, followed by order_index 0, the given
  // status and a NULL note. Equal instants no older than the clock reading show that both came
  // from the time of the call.
  EXPECT_EQ(query_value(conn_, "SELECT quote(session_id) || quote(created_by_user_id) || quote(step_key) || "
                               "order_index || status || quote(notes_md) FROM hiring_workflow_steps WHERE created_at = "
                               "updated_at AND created_at >= " + std::to_string(before)),
            "''''''0doneNULL");
  ASSERT_TRUE(apply_intake_submission_change(conn_, "ws", "x", "set", set_of({{"submittedAt", 9}})));
  // A submission without createdAt and updatedAt takes both from submittedAt, so all three are 9
  // rather than the current time.
  EXPECT_EQ(query_value(conn_, "SELECT submitted_at || '|' || created_at || '|' || updated_at || '|' || status || '|' "
                               "|| raw_payload_json || '|' || quote(candidate_record_id) FROM intake_submissions"),
            "9|9|9|new|null|NULL");
  ASSERT_TRUE(apply_clarification_answer_change(conn_, "ws", "x", "set", set_of({{"updatedAt", 9}})));
  // An answer falls back differently: answered_at takes updatedAt, 9, but a missing created_at
  // takes the current time, which the last check confirms.
  const auto answer = query_rows(conn_, "SELECT created_at FROM clarification_answers WHERE updated_at = 9 AND "
                                        "answered_at = 9");
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_GE(std::stoll(answer[0]), before);
  // json() stands for no contact at all, so the member is left out below and the column gets the
  // JSON text null. Plain text is stored as a JSON string with its quotes. All three passes write
  // the same id, so the later ones also show that a stored contact is replaced.
  for (const auto& [contact, stored] : {std::pair{json{{"b", 1}, {"a", "x"}}, "{\"a\":\"x\",\"b\":1}"},
                                        std::pair{json("mail"), "\"mail\""}, std::pair{json(), "null"}}) {
    json fields = {{"displayName", "Ann"}};
    if (!contact.is_null()) fields["contactJson"] = contact;
    ASSERT_TRUE(apply_candidate_record_change(conn_, "ws", "x", "set", set_of(fields)));
    EXPECT_EQ(query_value(conn_, "SELECT contact_json || '|' || source_kind FROM candidate_records"),
              std::string(stored) + "|manual");
  }
  ASSERT_TRUE(apply_job_posting_change(conn_, "ws", "x", "set",
                                       set_of({{"roleTitle", "Dev"}, {"version", "4"}, {"summaryMd", ""}})));
  // The version given as the text "4" is read as 4. An empty summary is stored as an empty string,
  // while the missing free text is NULL, so the two stay distinguishable.
  EXPECT_EQ(query_value(conn_, "SELECT role_title || '|' || version || '|' || quote(summary_md) || '|' || "
                               "quote(free_text_md) || '|' || structured_fields_json FROM job_postings"),
            "Dev|4|''|NULL|null");
}

// Each member lands in its own column on a stored row: a member read under
// another key, a column the update leaves out, or a version the update
// should keep would each show in the row. The change's own id and workspace
// are never read.
TEST_F(HiringAppliers, EveryMemberReachesItsColumnOnAStoredRow) {
  using Applier = Status (*)(db::Connection&, std::string_view, std::string_view, std::string_view, const json&);
  struct Case {
    const char* table;
    Applier apply;
    json set;
    const char* row;
  };
  // Members added to each case. "id" and "workspaceId" are decoys that must not reach the row.
  // version 9 is stored by postings, templates, submissions and evaluations, while the other four
  // kinds keep the 3 already in the row. serverVersion 8 is ignored by all of them, so 4 stays.
  const json times = {{"createdAt", 6}, {"updatedAt", 7}, {"createdByUserId", "u1"}, {"id", "other"},
                      {"workspaceId", "elsewhere"}, {"version", 9}, {"serverVersion", 8}};
  // Each expected row lists the columns in the table's own order, which is why resume_file_id
  // comes last for candidates. Adding or moving a column changes these texts. Values within a row
  // mostly differ, with the instants at 5, 6 and 7, so swapped columns show up.
  const Case cases[] = {
      {"hiring_sessions", apply_hiring_session_change,
       {{"title", "Title"}, {"status", "open"}, {"currentStepKey", "step"}, {"sourceToolKey", "tool"},
        {"archivedAt", 5}},
       "id='x' workspace_id='ws' created_by_user_id='u1' title='Title' status='open' current_step_key='step' "
       "source_tool_key='tool' archived_at=5 created_at=6 updated_at=7 version=3 server_version=4"},
      {"hiring_workflow_steps", apply_hiring_workflow_step_change,
       {{"sessionId", "s1"}, {"stepKey", "k1"}, {"orderIndex", 2}, {"status", "done"}, {"notesMd", "n"}},
       "id='x' session_id='s1' workspace_id='ws' created_by_user_id='u1' step_key='k1' order_index=2 "
       "status='done' notes_md='n' created_at=6 updated_at=7 version=3 server_version=4"},
      {"job_postings", apply_job_posting_change,
       {{"sessionId", "s1"}, {"roleTitle", "Dev"}, {"summaryMd", "sum"}, {"structuredFieldsJson", {{"b", 1}, {"a", 2}}},
        {"freeTextMd", "free"}, {"exampleAnnouncementsJson", {"ad"}}, {"draftBodyMd", "draft"}},
       "id='x' session_id='s1' workspace_id='ws' created_by_user_id='u1' role_title='Dev' summary_md='sum' "
       "structured_fields_json='{\"a\":2,\"b\":1}' free_text_md='free' example_announcements_json='[\"ad\"]' "
       "draft_body_md='draft' created_at=6 updated_at=7 version=9 server_version=4"},
      {"intake_form_templates", apply_intake_form_template_change,
       {{"jobPostingId", "p1"}, {"fieldsJson", {1}}, {"submissionLimitPerDay", 7}, {"active", false},
        {"submissionToken", "tok"}},
       "id='x' job_posting_id='p1' workspace_id='ws' created_by_user_id='u1' fields_json='[1]' "
       "submission_limit_per_day=7 active=0 submission_token='tok' created_at=6 updated_at=7 version=9 "
       "server_version=4"},
      {"candidate_records", apply_candidate_record_change,
       {{"sessionId", "s1"}, {"displayName", "Ann"}, {"contactJson", {{"mail", "a@b"}}}, {"resumeTextMd", "cv"},
        {"resumeFileId", "f1"}, {"sourceKind", "referral"}},
       "id='x' session_id='s1' workspace_id='ws' created_by_user_id='u1' display_name='Ann' "
       "contact_json='{\"mail\":\"a@b\"}' resume_text_md='cv' source_kind='referral' created_at=6 updated_at=7 "
       "version=3 server_version=4 resume_file_id='f1'"},
      {"intake_submissions", apply_intake_submission_change,
       {{"templateId", "t1"}, {"jobPostingId", "p1"}, {"rawPayloadJson", {{"q", 1}}}, {"status", "reviewed"},
        {"candidateRecordId", "c1"}, {"submittedAt", 5}},
       "id='x' template_id='t1' job_posting_id='p1' workspace_id='ws' created_by_user_id='u1' "
       "raw_payload_json='{\"q\":1}' status='reviewed' candidate_record_id='c1' submitted_at=5 created_at=6 "
       "updated_at=7 version=9 server_version=4"},
      {"match_evaluations", apply_match_evaluation_change,
       {{"candidateId", "c1"}, {"jobPostingId", "p1"}, {"overallScore", 87.5}, {"rubricVersion", "r2"},
        {"generatedAt", 5}},
       "id='x' candidate_id='c1' job_posting_id='p1' workspace_id='ws' created_by_user_id='u1' version=9 "
       "overall_score=87.5 rubric_version='r2' generated_at=5 created_at=6 updated_at=7 server_version=4"},
      {"clarification_answers", apply_clarification_answer_change,
       {{"questionId", "q1"}, {"answeredByUserId", "v1"}, {"answerMd", "Because"}, {"answeredAt", 5}},
       "id='x' question_id='q1' workspace_id='ws' created_by_user_id='u1' answered_by_user_id='v1' "
       "answer_md='Because' answered_at=5 created_at=6 updated_at=7 version=3 server_version=4"},
  };
  for (const auto& c : cases) {
    // The first call creates the row from defaults alone, so the second one has to change a row
    // that already exists.
    ASSERT_TRUE(c.apply(conn_, "ws", "x", "set", json::object())) << c.table;
    // 3 and 4 differ from the default 0 and from the 9 and 8 in the change, so the final row tells
    // whether each version was kept, reset or taken from the change. No WHERE is needed, since the
    // table holds just this row.
    exec_sql(conn_, std::string("UPDATE ") + c.table + " SET version = 3, server_version = 4");
    json set = times;
    set.update(c.set);
    const auto r = c.apply(conn_, "ws", "x", "set", set_of(set));
    ASSERT_TRUE(r) << c.table << ": " << r.error();
    EXPECT_EQ(whole_row(c.table), c.row);
  }
}

}  // namespace
}  // namespace tovemar::hiring
