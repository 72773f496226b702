// The hiring mirror's share of a sync run: the pull steps of the eight hiring
// entity types, and the bootstrap's hiring rows, inserted plainly after the
// workspace's hiring tables were cleared (so an id held by another
// workspace, a repeated step key or a repeated token fails the whole apply).
#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "features/hiring/hiring_appliers.h"
#include "features/hiring/hiring_tables.h"
#include "json/coerce.h"
#include "sync_apply/apply_steps.h"
#include "sync_apply/bootstrap_apply.h"

namespace tovemar::sync_apply {

namespace {

using Json = nlohmann::json;

// Empty when the value does not read as an integer under the lenient rules; each caller decides
// what stands in for it.
std::optional<std::int64_t> instant(const json::Value& v) { return json::value_as_i64_lenient(v.get()); }
// An absent member and a present one that does not read both come out empty, so callers have a
// single case to handle.
std::optional<std::int64_t> instant(const std::optional<json::Value>& v) {
  return v ? instant(*v) : std::nullopt;
}
std::string document(const json::Value& v) { return hiring::json_document_text(v.get()); }

// The member of a bootstrap record that its declaration reads under `key`.
template <class Dto, std::size_t I = 0>
constexpr std::size_t member_index(std::string_view key) {
  // The search runs over the record's field descriptors at compile time. Running past the last
  // field returns the field count, an index no member has, and `member()` turns that into a build
  // error.
  constexpr auto desc = json::record_desc<Dto>();
  if constexpr (I == std::tuple_size_v<std::decay_t<decltype(desc.fields)>>) {
    return I;
  } else {
    // `key` is a function parameter, so it cannot steer an `if constexpr`: the next step is
    // instantiated even after a match. The size check above is what ends the recursion before
    // `std::get` would go out of range.
    return std::get<I>(desc.fields).name == key ? I : member_index<Dto, I + 1>(key);
  }
}

// A bootstrap record's values by its table's columns, in declared order:
// the run's workspace, each member as read, instants along their fallbacks.
template <const hiring::Table& T, class Dto>
class BootstrapRow {
 public:
  // The record is held by reference and the workspace id as a view, so both must outlive the row.
  BootstrapRow(const Dto& record, std::string_view workspace_id, std::int64_t now)
      : record_(record), workspace_id_(workspace_id), now_(now) {}

  // Members taken as they are are lent, not copied: a page holds tens of
  // thousands of rows.
  template <std::size_t I>
  decltype(auto) value() const {
    // The column's kind picks the branch at compile time, so each index has its own return type: a
    // view, an integer, an optional, a string or a reference into the record. An OptionalInstant
    // that does not read stays empty, while an Instant always ends in a number.
    constexpr hiring::Column c = T.columns[I];
    if constexpr (c.kind == hiring::Kind::Workspace) return workspace_id_;
    else if constexpr (c.kind == hiring::Kind::Instant) return instant<I>();
    else if constexpr (c.kind == hiring::Kind::OptionalInstant) return sync_apply::instant(member<I>());
    else if constexpr (c.kind == hiring::Kind::Document) return document(member<I>());
    else if constexpr (c.kind == hiring::Kind::Flag) return std::int64_t{member<I>() ? 1 : 0};
    else return member<I>();
  }

  // For a column whose `bootstrap_after` names createdAt, the order is its own value, then
  // createdAt's value, then whatever createdAt falls back to. If createdAt names no further column
  // and neither reads, the result is `now_`. The chain has to end in a column without
  // `bootstrap_after`; a loop would recurse without end once no value in it reads.
  template <std::size_t I>
  std::int64_t instant() const {
    constexpr hiring::Column c = T.columns[I];
    // Qualified because the member template of the same name hides the free overloads inside this
    // class.
    if (const auto v = sync_apply::instant(member<I>())) return *v;
    if constexpr (c.bootstrap_after.empty()) {
      return now_;
    } else {
      constexpr std::size_t after = hiring::column_index(T, c.bootstrap_after);
      static_assert(after < T.columns.size(), "an instant falls back to a column of its table");
      return instant<after>();
    }
  }

 private:
  static constexpr auto kDesc = json::record_desc<Dto>();

  template <std::size_t I>
  const auto& member() const {
    // The column's record key, not its position, links it to the record, so the record may declare
    // its members in another order than the table.
    constexpr std::size_t m = member_index<Dto>(T.columns[I].record_key());
    static_assert(m < std::tuple_size_v<std::decay_t<decltype(kDesc.fields)>>,
                  "every column but the workspace reads a member of the bootstrap record");
    // Returns a reference into the caller's record, which is what lets `value()` lend plain
    // members without copying them.
    return record_.*(std::get<m>(kDesc.fields).member);
  }

  const Dto& record_;
  std::string_view workspace_id_;
  std::int64_t now_;
};

// One plain insert per record: a repeated id or unique key fails the apply.
template <const hiring::Table& T, class Dto>
Status insert_row(db::Connection& conn, const BootstrapRow<T, Dto>& row) {
  // Built once per table and record type, on the first insert, and reused for every later row.
  static const std::string sql = hiring::insert_sql(T);
  // Expands the column indexes into one argument per column, in the order of `T.columns`; the
  // placeholders in the SQL text have to follow that same order. `TRY` returns from the lambda,
  // whose status is passed straight on.
  return [&]<std::size_t... I>(std::index_sequence<I...>) -> Status {
    TRY(db::run_write(conn, sql, T.bootstrap_failed, row.template value<I>()...));
    return {};
  }(std::make_index_sequence<T.columns.size()>{});
}

// Stops at the first record that fails, so the returned count is only ever the full number of
// records. An empty list writes nothing and gives 0.
template <const hiring::Table& T, class Dto>
Result<std::int64_t> insert_rows(db::Connection& conn, std::string_view workspace_id, std::int64_t now,
                                 const std::vector<Dto>& records) {
  for (const auto& r : records) TRY_VOID(insert_row(conn, BootstrapRow<T, Dto>(r, workspace_id, now)));
  return static_cast<std::int64_t>(records.size());
}

}  // namespace

// Only routes: the op and the data go unchanged to the applier of the entity type, which does the
// writing. Names are compared exactly, including case.
Status apply_pulled_hiring_change(db::Connection& conn, std::string_view workspace_id, std::string_view entity_type,
                                  std::string_view entity_id, std::string_view op, const json::Value& value) {
  const Json& data = value.get();
  if (entity_type == "hiring_session") return hiring::apply_hiring_session_change(conn, workspace_id, entity_id, op, data);
  if (entity_type == "match_evaluation") {
    return hiring::apply_match_evaluation_change(conn, workspace_id, entity_id, op, data);
  }
  if (entity_type == "intake_form_template") {
    return hiring::apply_intake_form_template_change(conn, workspace_id, entity_id, op, data);
  }
  if (entity_type == "job_posting") return hiring::apply_job_posting_change(conn, workspace_id, entity_id, op, data);
  if (entity_type == "candidate_record") {
    return hiring::apply_candidate_record_change(conn, workspace_id, entity_id, op, data);
  }
  if (entity_type == "intake_submission") {
    return hiring::apply_intake_submission_change(conn, workspace_id, entity_id, op, data);
  }
  if (entity_type == "clarification_answer") {
    return hiring::apply_clarification_answer_change(conn, workspace_id, entity_id, op, data);
  }
  if (entity_type == "hiring_workflow_step") {
    return hiring::apply_hiring_workflow_step_change(conn, workspace_id, entity_id, op, data);
  }
  // An entity type not listed above is a success that writes nothing, so adding a type means
  // adding a branch here.
  return {};
}

// Opens no transaction of its own: on an error it returns at once, and undoing the rows already
// inserted is up to the caller. Each count is set only after its table went in completely, so
// after a failure the earlier counts are filled and the rest untouched.
Status apply_bootstrap_hiring_rows(db::Connection& conn, std::string_view workspace_id, std::int64_t now,
                                   const SyncBootstrapSnapshotV1& snapshot, SyncBootstrapImportedCounts& counts) {
  const std::string_view ws = workspace_id;
  counts.hiring_sessions = TRY(insert_rows<hiring::kHiringSessions>(conn, ws, now, snapshot.hiring_sessions));
  counts.hiring_workflow_steps =
      TRY(insert_rows<hiring::kHiringWorkflowSteps>(conn, ws, now, snapshot.hiring_workflow_steps));
  counts.job_postings = TRY(insert_rows<hiring::kJobPostings>(conn, ws, now, snapshot.job_postings));
  counts.intake_form_templates =
      TRY(insert_rows<hiring::kIntakeFormTemplates>(conn, ws, now, snapshot.intake_form_templates));
  counts.candidate_records = TRY(insert_rows<hiring::kCandidateRecords>(conn, ws, now, snapshot.candidate_records));
  counts.intake_submissions = TRY(insert_rows<hiring::kIntakeSubmissions>(conn, ws, now, snapshot.intake_submissions));
  // Evaluations do not go through `insert_rows` because each record also carries its scores and
  // questions, which are written to tables of their own.
  for (const auto& r : snapshot.match_evaluations) {
    constexpr const hiring::Table& T = hiring::kMatchEvaluations;
    const BootstrapRow<T, hiring::SyncBootstrapMatchEvaluationDto> row(r, ws, now);
    // The evaluation goes in before its nested rows, which store its id as `evaluation_id`.
    TRY_VOID(insert_row(conn, row));
    // The nested rows take evaluation, creator and server version from
    // the evaluation, and its creation time where theirs does not read.
    const std::int64_t created = row.instant<hiring::column_index(T, "createdAt")>();
    for (const auto& s : r.criterion_scores) {
      // With an evaluation created at 1000, a score whose times do not read gets 1000 for both.
      // One created at 1200 without a readable update time gets 1200 for both, since the update
      // time falls back to the score's own creation time.
      const std::int64_t s_created = instant(s.created_at).value_or(created);
      TRY(db::run_write(conn,
                        "INSERT INTO match_criterion_scores(id, evaluation_id, workspace_id, created_by_user_id, "
                        "criterion_key, score, weight, explanation_md, evidence_refs_json, confidence, created_at, "
                        "updated_at, server_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
                        "DB bootstrap criterion score insert failed", s.id, r.id, ws, r.created_by_user_id,
                        s.criterion_key, s.score, s.weight, s.explanation_md, document(s.evidence_refs_json),
                        s.confidence, s_created, instant(s.updated_at).value_or(s_created), r.server_version));
    }
    for (const auto& q : r.clarification_questions) {
      // Same fallback as for the scores: the question's own time, then the evaluation's, and the
      // update time after the question's creation time.
      const std::int64_t q_created = instant(q.created_at).value_or(created);
      TRY(db::run_write(conn,
                        "INSERT INTO clarification_questions(id, evaluation_id, workspace_id, created_by_user_id, "
                        "question_md, criterion_key, suggested_follow_up, created_at, updated_at, server_version) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                        "DB bootstrap clarification question insert failed", q.id, r.id, ws, r.created_by_user_id,
                        q.question_md, q.criterion_key, q.suggested_follow_up, q_created,
                        instant(q.updated_at).value_or(q_created), r.server_version));
    }
  }
  // Counts evaluations only; the nested scores and questions are not reported in this number.
  counts.match_evaluations = static_cast<std::int64_t>(snapshot.match_evaluations.size());
  counts.clarification_answers =
      TRY(insert_rows<hiring::kClarificationAnswers>(conn, ws, now, snapshot.clarification_answers));
  return {};
}

}  // namespace tovemar::sync_apply
