// The hiring appliers and cascades.
#include "features/hiring/hiring_appliers.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "features/hiring/hiring_tables.h"
#include "json/members.h"
#include "json/writer.h"
#include "util/ids.h"
#include "util/time.h"

namespace tovemar::hiring {

namespace {

using Json = nlohmann::json;

// Applies pulled changes to the hiring tables. A "delete" removes the row after the rows that hang
// from it; any other operation stores a placeholder row and then rewrites its pulled columns from
// the change's `set` object. Column kinds, defaults and failure texts come from a compile-time
// table description, from which the templates derive both the SQL and the list of bound values, so
// the two must keep the same order. Evaluations also have their scores and questions replaced.
// Each step returns on its first failure and no transaction is opened here, so a caller that needs
// all or nothing must hold one.
const Json kEmptyObject = Json::object();

// The data's `set` member when it is an object, else an empty object.
const Json& set_object(const Json& data) {
  if (!data.is_object()) return kEmptyObject;
  const auto it = data.find("set");
  // A `set` that is missing or is not an object reads as empty, so the columns take their defaults
  // instead of the change failing. The reference points into the data or at the shared empty
  // object, so it must not outlive the data.
  return it != data.end() && it->is_object() ? *it : kEmptyObject;
}

// Members by exact key (json/members.h), with hiring's own readings: text
// with a default, a finite number, a document's text.
class Members : public json::Members {
 public:
  using json::Members::Members;

  std::string text_or(std::string_view key, std::string_view fallback) const {
    return text(key).value_or(std::string(fallback));
  }
  // A missing member and an unreadable one both give no value; the caller decides what that means.
  // An evaluation's score stays absent, while its weight becomes 0.0.
  std::optional<double> number(std::string_view key) const {
    const Json* m = find(key);
    return m ? value_as_finite_number(*m) : std::nullopt;
  }
  // A missing member gives the JSON text "null", so a document column gets text in every case and
  // never an absent value.
  std::string document(std::string_view key) const {
    const Json* m = find(key);
    return m ? json_document_text(*m) : std::string("null");
  }
};

// A pulled change's members read by a table's columns, in declared order.
template <const Table& T>
class PulledRow {
 public:
  // Keeps a reference to the members and views of the ids, so all three must outlive the row.
  PulledRow(const Members& set, std::string_view workspace_id, std::string_view id, std::int64_t now)
      : set_(set), workspace_id_(workspace_id), id_(id), now_(now) {}

  // The index is a template argument because the return type differs by column: a view, a string,
  // an integer, a double or an optional of one of them.
  template <std::size_t I>
  auto value() const {
    constexpr Column c = T.columns[I];
    // Only the branch for the column's kind is compiled. Required kinds replace a missing member
    // with the declared default, and optional kinds pass the absence on. For a Flag column whose
    // declared number is 1, a missing member stores 1, false stores 0 and true stores 1.
    if constexpr (c.kind == Kind::Id) return id_;
    else if constexpr (c.kind == Kind::Workspace) return workspace_id_;
    else if constexpr (c.kind == Kind::Text) return set_.text_or(c.key, c.text);
    else if constexpr (c.kind == Kind::OptionalText) return set_.text(c.key);
    else if constexpr (c.kind == Kind::Instant) return instant<I>();
    else if constexpr (c.kind == Kind::OptionalInstant) return set_.instant(c.key);
    else if constexpr (c.kind == Kind::Integer) return set_.integer(c.key).value_or(c.number);
    else if constexpr (c.kind == Kind::Flag) return std::int64_t{set_.flag(c.key).value_or(c.number != 0) ? 1 : 0};
    else if constexpr (c.kind == Kind::Number) return set_.number(c.key).value_or(0.0);
    else return set_.document(c.key);
  }

  // The member's instant, else the one of the column it falls back to, else now.
  template <std::size_t I>
  std::int64_t instant() const {
    constexpr Column c = T.columns[I];
    if (const auto v = set_.instant(c.key)) return *v;
    // The fallback is followed at compile time. If updatedAt named createdAt here, a change with
    // only createdAt = 5 would give 5 for both, and a change with neither would give now_ for
    // both. Columns must not fall back to each other in a circle, or a missing member would
    // recurse without end.
    if constexpr (c.pulled_after.empty()) {
      return now_;
    } else {
      constexpr std::size_t after = column_index(T, c.pulled_after);
      // A fallback name that is no column of the table stops the build here instead of indexing
      // past the columns.
      static_assert(after < T.columns.size(), "an instant falls back to a column of its table");
      return instant<after>();
    }
  }

 private:
  const Members& set_;
  std::string_view workspace_id_;
  std::string_view id_;
  std::int64_t now_;
};

// The columns a pulled change's update writes, in declared order.
template <const Table& T>
constexpr std::size_t pulled_count() {
  std::size_t n = 0;
  // The id is left out because it selects the row and is bound on its own, after the values.
  for (const auto& c : T.columns) n += c.kind != Kind::Id && c.pulled ? 1 : 0;
  return n;
}
// Gives the table positions of the columns counted above. With columns Id, Workspace (pulled),
// Text (not pulled) and Integer (pulled), the count is 2 and the result is {1, 3}.
template <const Table& T>
constexpr std::array<std::size_t, pulled_count<T>()> pulled_columns() {
  std::array<std::size_t, pulled_count<T>()> out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < T.columns.size(); ++i) {
    // This condition must stay the same as the one in pulled_count, which sizes the array; a
    // stricter one here would leave trailing zeros that name column 0.
    if (T.columns[i].kind != Kind::Id && T.columns[i].pulled) out[n++] = i;
  }
  return out;
}

// The placeholder a new id gets before its update (an id already stored
// keeps its row).
template <const Table& T>
Status ensure_row(db::Connection& conn, std::string_view workspace_id, std::string_view id, std::int64_t now) {
  // One string for each table, built on the first use of that instantiation. The id is bound first
  // and the workspace second, the reverse of the delete statements in this file.
  static const std::string sql = ensure_sql(T);
  TRY(db::run_write(conn, sql, T.ensure_failed, id, workspace_id, now));
  return {};
}

// Every pulled column rewritten from the change. No workspace condition: a
// row stored under another workspace moves into the run's.
template <const Table& T>
Status update_row(db::Connection& conn, const PulledRow<T>& row, std::string_view id) {
  static const std::string sql = update_sql(T);
  static constexpr auto kColumns = pulled_columns<T>();
  return [&]<std::size_t... J>(std::index_sequence<J...>) -> Status {
    // The pack expands to one value per pulled column, in order, with the id last. For kColumns
    // {1, 3} the bound values are value<1>(), value<3>() and the id, so update_sql must number its
    // placeholders the same way.
    TRY(db::run_write(conn, sql, T.patch_failed, row.template value<kColumns[J]>()..., id));
    return {};
  }(std::make_index_sequence<kColumns.size()>{});
}

// The placeholder, then the whole row.
template <const Table& T>
Status write_row(db::Connection& conn, std::string_view workspace_id, std::string_view id, const Json& data) {
  // Read once, so the placeholder and any instant that falls back to the current time hold the
  // same value.
  const std::int64_t now = time::now_millis();
  // Needs a name of its own, because the PulledRow below keeps a reference to it.
  const Members set(set_object(data));
  // Must come before the update, which by itself would match no row for a new id.
  TRY_VOID(ensure_row<T>(conn, workspace_id, id, now));
  return update_row<T>(conn, PulledRow<T>(set, workspace_id, id, now), id);
}

// An element's own id, or a new one for an element without a readable id.
std::string id_or_new(const std::optional<std::string>& id) { return id ? *id : ids::new_uuid_v4(); }

// The ids a query of (workspace, parent) finds, read whole and the statement
// finished (back in the connection's cache, reset) before the caller deletes
// anything. `what` names the step in the three failure texts.
Result<std::vector<std::string>> child_ids(db::Connection& conn, std::string_view sql, std::string_view workspace_id,
                                           std::string_view parent_id, std::string_view what) {
  // With "session candidate" the texts begin "DB session candidate prepare failed: " and so on.
  const std::string base = "DB " + std::string(what);
  auto cached = conn.prepare_cached(sql);
  if (!cached) return fail(base + " prepare failed: " + cached.error().message);
  db::Statement& stmt = **cached;
  if (auto bound = stmt.bind_all(workspace_id, parent_id); !bound) {
    return fail(base + " query failed: " + bound.error().message);
  }
  std::vector<std::string> ids;
  while (true) {
    // A step has three outcomes: an error, false when the rows are used up, and true with a row to
    // read. Without any match the list is empty and the callers' loops do nothing.
    auto row = stmt.step();
    if (!row) return fail(base + " row read failed: " + row.error().message);
    if (!*row) break;
    ids.push_back(stmt.column_text(0));
  }
  return ids;
}

// Removes the answers to an evaluation's questions, the questions and the
// scores, in that order: the common head of an evaluation's delete and of
// the replacement of its children.
struct ChildContexts {
  // The failure texts of the three deletes, in the order they run. They are the only difference
  // between the two uses, and they are views, so the caller's text must last through the call.
  std::string_view answers;
  std::string_view questions;
  std::string_view scores;
};
Status delete_evaluation_children(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                  const ChildContexts& contexts) {
  // The answers are found through their questions, so they must go while the questions are still
  // stored; after the next statement the subquery would find nothing.
  TRY(db::run_write(conn,
                    "DELETE FROM clarification_answers WHERE workspace_id = ?1 AND question_id IN (SELECT id FROM "
                    "clarification_questions WHERE workspace_id = ?1 AND evaluation_id = ?2)",
                    contexts.answers, workspace_id, id));
  TRY(db::run_write(conn, "DELETE FROM clarification_questions WHERE workspace_id = ?1 AND evaluation_id = ?2",
                    contexts.questions, workspace_id, id));
  TRY(db::run_write(conn, "DELETE FROM match_criterion_scores WHERE workspace_id = ?1 AND evaluation_id = ?2",
                    contexts.scores, workspace_id, id));
  return {};
}

}  // namespace

// Takes a JSON number, or a string that is a number from its first character to its last; any
// other type gives no value.
std::optional<double> value_as_finite_number(const Json& v) {
  double out = 0;
  if (v.is_number()) {
    out = v.get<double>();
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    const char* end = s.data() + s.size();
    // Parsing does not depend on the locale and skips no spaces. "1.5" gives 1.5, while " 1.5",
    // "+1.5", "1.5x" and the empty string give no value, and so does "1e999", which is out of
    // range.
    const auto [ptr, ec] = std::from_chars(s.data(), end, out);
    if (ec != std::errc() || ptr != end || s.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Needed after a successful parse as well, since from_chars accepts "inf" and "nan".
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

std::string json_document_text(const Json& v) {
  json::Writer w;
  w.value(v);
  // A value that can't be written becomes the text "null", so the column still holds a valid JSON
  // document.
  if (!w.ok()) return "null";
  return w.take();
}

// ---------------------------------------------------------------------------
// Cascades

Status delete_hiring_session_cascade(db::Connection& conn, std::string_view workspace_id, std::string_view id) {
  // Candidates go first and take their evaluations with them. The posting cascades below look up
  // their evaluations only afterwards, so one that belongs to both a candidate and a posting is
  // already gone and is not visited twice.
  const auto candidates = TRY(child_ids(conn, "SELECT id FROM candidate_records WHERE workspace_id = ?1 AND session_id = ?2",
                                        workspace_id, id, "session candidate"));
  for (const auto& c : candidates) TRY_VOID(delete_candidate_record_cascade(conn, workspace_id, c));
  const auto postings = TRY(child_ids(conn, "SELECT id FROM job_postings WHERE workspace_id = ?1 AND session_id = ?2",
                                      workspace_id, id, "session job posting"));
  for (const auto& p : postings) TRY_VOID(delete_job_posting_cascade(conn, workspace_id, p));
  // Workflow steps have nothing beneath them to remove, so one statement is enough. The session
  // row goes last, after everything that refers to it.
  TRY(db::run_write(conn, "DELETE FROM hiring_workflow_steps WHERE workspace_id = ?1 AND session_id = ?2",
                    "DB session workflow step delete failed", workspace_id, id));
  TRY(db::run_write(conn, "DELETE FROM hiring_sessions WHERE workspace_id = ?1 AND id = ?2",
                    "DB session delete failed", workspace_id, id));
  return {};
}

// Templates go with their submissions and evaluations with their questions, answers and scores,
// each through its own cascade, before the posting itself.
Status delete_job_posting_cascade(db::Connection& conn, std::string_view workspace_id, std::string_view id) {
  const auto templates =
      TRY(child_ids(conn, "SELECT id FROM intake_form_templates WHERE workspace_id = ?1 AND job_posting_id = ?2",
                    workspace_id, id, "job posting intake template"));
  for (const auto& t : templates) TRY_VOID(delete_intake_form_template_cascade(conn, workspace_id, t));
  const auto evaluations =
      TRY(child_ids(conn, "SELECT id FROM match_evaluations WHERE workspace_id = ?1 AND job_posting_id = ?2",
                    workspace_id, id, "job posting evaluation"));
  for (const auto& e : evaluations) TRY_VOID(delete_match_evaluation_cascade(conn, workspace_id, e));
  TRY(db::run_write(conn, "DELETE FROM job_postings WHERE workspace_id = ?1 AND id = ?2",
                    "DB job posting delete failed", workspace_id, id));
  return {};
}

// Covers the evaluations tied to the candidate, whichever posting they are for, and then the
// record.
Status delete_candidate_record_cascade(db::Connection& conn, std::string_view workspace_id, std::string_view id) {
  const auto evaluations =
      TRY(child_ids(conn, "SELECT id FROM match_evaluations WHERE workspace_id = ?1 AND candidate_id = ?2",
                    workspace_id, id, "candidate evaluation"));
  for (const auto& e : evaluations) TRY_VOID(delete_match_evaluation_cascade(conn, workspace_id, e));
  TRY(db::run_write(conn, "DELETE FROM candidate_records WHERE workspace_id = ?1 AND id = ?2",
                    "DB candidate record delete failed", workspace_id, id));
  return {};
}

// The children are looked up by the evaluation's id, and the evaluation's own row goes last.
Status delete_match_evaluation_cascade(db::Connection& conn, std::string_view workspace_id, std::string_view id) {
  TRY_VOID(delete_evaluation_children(conn, workspace_id, id,
                                      {"DB clarification answer cascade delete failed",
                                       "DB clarification question cascade delete failed",
                                       "DB criterion score cascade delete failed"}));
  TRY(db::run_write(conn, "DELETE FROM match_evaluations WHERE workspace_id = ?1 AND id = ?2",
                    "DB match evaluation delete failed", workspace_id, id));
  return {};
}

// Submissions refer to the template by its id and go before it.
Status delete_intake_form_template_cascade(db::Connection& conn, std::string_view workspace_id, std::string_view id) {
  TRY(db::run_write(conn, "DELETE FROM intake_submissions WHERE workspace_id = ?1 AND template_id = ?2",
                    "DB intake submission cascade delete failed", workspace_id, id));
  TRY(db::run_write(conn, "DELETE FROM intake_form_templates WHERE workspace_id = ?1 AND id = ?2",
                    "DB intake form template delete failed", workspace_id, id));
  return {};
}

// ---------------------------------------------------------------------------
// Appliers with their own cascade or children

Status apply_hiring_session_change(db::Connection& conn, std::string_view workspace_id, std::string_view session_id,
                                   std::string_view op, const Json& data) {
  // Only the exact text "delete" removes; any other operation is written as a full row. A delete
  // does not read the data.
  if (op == "delete") return delete_hiring_session_cascade(conn, workspace_id, session_id);
  return write_row<kHiringSessions>(conn, workspace_id, session_id, data);
}

// Does the same two writes as write_row, but keeps the row reader, because the children need
// values from it.
Status apply_match_evaluation_change(db::Connection& conn, std::string_view workspace_id,
                                     std::string_view evaluation_id, std::string_view op, const Json& data) {
  constexpr const Table& T = kMatchEvaluations;
  const std::int64_t now = time::now_millis();
  const Members set(set_object(data));
  if (op == "delete") return delete_match_evaluation_cascade(conn, workspace_id, evaluation_id);
  TRY_VOID(ensure_row<T>(conn, workspace_id, evaluation_id, now));
  const PulledRow<T> row(set, workspace_id, evaluation_id, now);
  // The evaluation's row is complete before any child is inserted under its id.
  TRY_VOID(update_row<T>(conn, row, evaluation_id));
  // The children take the evaluation's creator and, where theirs do not
  // read, its times.
  const std::string created_by = row.value<column_index(T, "createdByUserId")>();
  // Read from the same row and the same `now` as the update, so these equal the stored times even
  // when the change carries none.
  const std::int64_t created_at = row.instant<column_index(T, "createdAt")>();
  const std::int64_t updated_at = row.instant<column_index(T, "updatedAt")>();
  // The change carries the evaluation's children whole: the stored ones go,
  // answers to the old questions with them, and the change's are inserted.
  TRY_VOID(delete_evaluation_children(conn, workspace_id, evaluation_id,
                                      {"DB evaluation answer replace failed", "DB evaluation question replace failed",
                                       "DB evaluation score replace failed"}));
  // The stored scores are already deleted at this point, so a change whose member is missing or is
  // not an array leaves the evaluation without scores.
  if (const Json* scores = set.find("criterionScores"); scores && scores->is_array()) {
    for (const Json& element : *scores) {
      const Members s(element);
      const std::int64_t s_created = s.instant("createdAt").value_or(created_at);
      // An element without a readable id gets a new one at each run; applying the change again
      // does not double it, because the earlier children are deleted first. A score of "7.5" is
      // stored as 7.5 and an unreadable one stays absent, whereas an unreadable weight becomes
      // 0.0. The server version starts at 0.
      TRY(db::run_write(conn,
                        "INSERT INTO match_criterion_scores(id, evaluation_id, workspace_id, created_by_user_id, "
                        "criterion_key, score, weight, explanation_md, evidence_refs_json, confidence, created_at, "
                        "updated_at, server_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0)",
                        "DB criterion score insert failed", id_or_new(s.text("id")), evaluation_id, workspace_id,
                        created_by, s.text_or("criterionKey", ""), s.number("score"), s.number("weight").value_or(0.0),
                        s.text("explanationMd"), s.document("evidenceRefsJson"), s.number("confidence"), s_created,
                        s.instant("updatedAt").value_or(updated_at)));
    }
  }
  if (const Json* questions = set.find("clarificationQuestions"); questions && questions->is_array()) {
    for (const Json& element : *questions) {
      const Members q(element);
      // A question without readable times takes the evaluation's, each on its own, so it may keep
      // its createdAt and inherit only updatedAt.
      TRY(db::run_write(conn,
                        "INSERT INTO clarification_questions(id, evaluation_id, workspace_id, created_by_user_id, "
                        "question_md, criterion_key, suggested_follow_up, created_at, updated_at, server_version) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0)",
                        "DB clarification question insert failed", id_or_new(q.text("id")), evaluation_id,
                        workspace_id, created_by, q.text_or("questionMd", ""), q.text("criterionKey"),
                        q.text("suggestedFollowUp"), q.instant("createdAt").value_or(created_at),
                        q.instant("updatedAt").value_or(updated_at)));
    }
  }
  return {};
}

Status apply_intake_form_template_change(db::Connection& conn, std::string_view workspace_id,
                                         std::string_view template_id, std::string_view op, const Json& data) {
  constexpr const Table& T = kIntakeFormTemplates;
  const std::int64_t now = time::now_millis();
  const Members set(set_object(data));
  if (op == "delete") return delete_intake_form_template_cascade(conn, workspace_id, template_id);
  // Written out instead of calling write_row, so that the placeholder can be checked between the
  // two writes.
  TRY_VOID(ensure_row<T>(conn, workspace_id, template_id, now));
  // A lambda gives the TRY steps a database error to return, which is then put behind the
  // applier's own text.
  auto stored = [&]() -> db::DbResult<bool> {
    // Looks by id alone, as the update does, so a template stored under another workspace counts
    // as present and is moved by the update.
    auto stmt = TRY(conn.prepare("SELECT 1 FROM intake_form_templates WHERE id = ?1"));
    TRY_VOID(stmt.bind_all(template_id));
    return stmt.step();
  }();
  if (!stored) return fail("DB intake form template ensure failed: " + stored.error().message);
  // An UPDATE that matches no row is no error in SQL, so without this check a missing placeholder
  // would pass as a stored change.
  if (!*stored) return fail(std::string("DB intake form template ensure failed: placeholder row not stored"));
  return update_row<T>(conn, PulledRow<T>(set, workspace_id, template_id, now), template_id);
}

// ---------------------------------------------------------------------------
// The five kinds written whole

Status apply_job_posting_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                std::string_view op, const Json& data) {
  // The cascade covers the posting's templates and evaluations as well as its row.
  if (op == "delete") return delete_job_posting_cascade(conn, workspace_id, id);
  return write_row<kJobPostings>(conn, workspace_id, id, data);
}

Status apply_candidate_record_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                     std::string_view op, const Json& data) {
  // Evaluations of the candidate go too, along with their children.
  if (op == "delete") return delete_candidate_record_cascade(conn, workspace_id, id);
  return write_row<kCandidateRecords>(conn, workspace_id, id, data);
}

Status apply_intake_submission_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                      std::string_view op, const Json& data) {
  if (op == "delete") {
    // The workspace is part of the condition, so an id stored under another workspace is left
    // alone, unlike in a write, which moves such a row.
    TRY(db::run_write(conn, "DELETE FROM intake_submissions WHERE workspace_id = ?1 AND id = ?2",
                      "DB intake submission delete failed", workspace_id, id));
    return {};
  }
  return write_row<kIntakeSubmissions>(conn, workspace_id, id, data);
}

Status apply_clarification_answer_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                         std::string_view op, const Json& data) {
  if (op == "delete") {
    // An answer has no rows beneath it here, so its delete needs no cascade; its question stays.
    TRY(db::run_write(conn, "DELETE FROM clarification_answers WHERE workspace_id = ?1 AND id = ?2",
                      "DB clarification answer delete failed", workspace_id, id));
    return {};
  }
  return write_row<kClarificationAnswers>(conn, workspace_id, id, data);
}

Status apply_hiring_workflow_step_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                         std::string_view op, const Json& data) {
  if (op == "delete") {
    // Removes this one step; the session cascade instead removes all of a session's steps by
    // session id.
    TRY(db::run_write(conn, "DELETE FROM hiring_workflow_steps WHERE workspace_id = ?1 AND id = ?2",
                      "DB hiring workflow step delete failed", workspace_id, id));
    return {};
  }
  return write_row<kHiringWorkflowSteps>(conn, workspace_id, id, data);
}

}  // namespace tovemar::hiring
