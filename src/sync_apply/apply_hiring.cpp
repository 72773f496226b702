// The hiring mirror's share of a sync run: the pull steps of the eight hiring
// entity types, and the bootstrap's hiring rows, inserted plainly after the
// workspace's hiring tables were cleared (so an id held by another
// workspace, a repeated step key or a repeated token fails the whole apply).
#include <nlohmann/json.hpp>

#include "features/hiring/hiring_appliers.h"
#include "json/coerce.h"
#include "sync_apply/apply_steps.h"
#include "sync_apply/bootstrap_apply.h"

namespace tovemar::sync_apply {

namespace {

using Json = nlohmann::json;

// One prepared INSERT reused for every row of an array.
class Inserter {
 public:
  static Result<Inserter> prepare(db::Connection& conn, std::string_view sql, std::string_view context) {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(std::string(context) + stmt.error().message);
    return Inserter(std::move(*stmt), context);
  }
  template <class... Params>
  Status insert(const Params&... params) {
    stmt_.reset();
    auto done = stmt_.bind_all(params...);
    if (done) done = stmt_.run();
    if (!done) return fail(context_ + done.error().message);
    return {};
  }

 private:
  Inserter(db::Statement stmt, std::string_view context) : stmt_(std::move(stmt)), context_(context) {}
  db::Statement stmt_;
  std::string context_;
};

std::optional<std::int64_t> instant(const json::Value& v) { return json::value_as_i64_lenient(v.get()); }
std::optional<std::int64_t> instant(const std::optional<json::Value>& v) {
  return v ? instant(*v) : std::nullopt;
}
std::string document(const json::Value& v) { return hiring::json_document_text(v.get()); }

template <class Row>
std::int64_t size_of(const std::vector<Row>& rows) {
  return static_cast<std::int64_t>(rows.size());
}

}  // namespace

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
  return {};
}

Status apply_bootstrap_hiring_rows(db::Connection& conn, std::string_view workspace_id, std::int64_t now,
                                   const SyncBootstrapSnapshotV1& snapshot, SyncBootstrapImportedCounts& counts) {
  const std::string_view ws = workspace_id;
  {
    auto ins = TRY(Inserter::prepare(
        conn,
        "INSERT INTO hiring_sessions(id, workspace_id, created_by_user_id, title, status, current_step_key, "
        "source_tool_key, archived_at, created_at, updated_at, version, server_version) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6, ?7, ?8, ?9, ?10, ?11, ?11)",
        "DB bootstrap hiring session insert failed: "));
    for (const auto& r : snapshot.hiring_sessions) {
      const std::int64_t created = instant(r.created_at).value_or(now);
      TRY_VOID(ins.insert(r.id, ws, r.created_by_user_id, r.title, r.status, r.current_step_key, r.source_tool_key,
                          instant(r.archived_at), created, instant(r.updated_at).value_or(created), r.server_version));
    }
    counts.hiring_sessions = size_of(snapshot.hiring_sessions);
  }
  {
    auto ins = TRY(Inserter::prepare(
        conn,
        "INSERT INTO hiring_workflow_steps(id, session_id, workspace_id, created_by_user_id, step_key, order_index, "
        "status, notes_md, created_at, updated_at, version, server_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
        "?9, ?10, ?11, ?11)",
        "DB bootstrap workflow step insert failed: "));
    for (const auto& r : snapshot.hiring_workflow_steps) {
      const std::int64_t created = instant(r.created_at).value_or(now);
      TRY_VOID(ins.insert(r.id, r.session_id, ws, r.created_by_user_id, r.step_key, r.order_index, r.status,
                          r.notes_md, created, instant(r.updated_at).value_or(created), r.server_version));
    }
    counts.hiring_workflow_steps = size_of(snapshot.hiring_workflow_steps);
  }
  {
    auto ins = TRY(Inserter::prepare(
        conn,
        "INSERT INTO job_postings(id, session_id, workspace_id, created_by_user_id, role_title, summary_md, "
        "structured_fields_json, free_text_md, example_announcements_json, draft_body_md, created_at, updated_at, "
        "version, server_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)",
        "DB bootstrap job posting insert failed: "));
    for (const auto& r : snapshot.job_postings) {
      const std::int64_t created = instant(r.created_at).value_or(now);
      TRY_VOID(ins.insert(r.id, r.session_id, ws, r.created_by_user_id, r.role_title, r.summary_md,
                          document(r.structured_fields_json), r.free_text_md, document(r.example_announcements_json),
                          r.draft_body_md, created, instant(r.updated_at).value_or(created), r.version,
                          r.server_version));
    }
    counts.job_postings = size_of(snapshot.job_postings);
  }
  {
    auto ins = TRY(Inserter::prepare(
        conn,
        "INSERT INTO intake_form_templates(id, job_posting_id, workspace_id, created_by_user_id, fields_json, "
        "submission_limit_per_day, active, submission_token, created_at, updated_at, version, server_version) VALUES "
        "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11)",
        "DB bootstrap intake form template insert failed: "));
    for (const auto& r : snapshot.intake_form_templates) {
      const std::int64_t created = instant(r.created_at).value_or(now);
      TRY_VOID(ins.insert(r.id, r.job_posting_id, ws, r.created_by_user_id, document(r.fields_json),
                          r.submission_limit_per_day, r.active ? 1 : 0, r.submission_token, created,
                          instant(r.updated_at).value_or(created), r.server_version));
    }
    counts.intake_form_templates = size_of(snapshot.intake_form_templates);
  }
  {
    auto ins = TRY(Inserter::prepare(
        conn,
        "INSERT INTO candidate_records(id, session_id, workspace_id, created_by_user_id, display_name, contact_json, "
        "resume_text_md, source_kind, created_at, updated_at, version, server_version, resume_file_id) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?11, ?12)",
        "DB bootstrap candidate insert failed: "));
    for (const auto& r : snapshot.candidate_records) {
      const std::int64_t created = instant(r.created_at).value_or(now);
      TRY_VOID(ins.insert(r.id, r.session_id, ws, r.created_by_user_id, r.display_name, document(r.contact_json),
                          r.resume_text_md, r.source_kind, created, instant(r.updated_at).value_or(created),
                          r.server_version, r.resume_file_id));
    }
    counts.candidate_records = size_of(snapshot.candidate_records);
  }
  {
    auto ins = TRY(Inserter::prepare(
        conn,
        "INSERT INTO intake_submissions(id, template_id, job_posting_id, workspace_id, created_by_user_id, "
        "raw_payload_json, status, candidate_record_id, submitted_at, created_at, updated_at, version, "
        "server_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?12)",
        "DB bootstrap intake submission insert failed: "));
    for (const auto& r : snapshot.intake_submissions) {
      const std::int64_t submitted = instant(r.submitted_at).value_or(now);
      const std::int64_t created = instant(r.created_at).value_or(submitted);
      TRY_VOID(ins.insert(r.id, r.template_id, r.job_posting_id, ws, r.created_by_user_id,
                          document(r.raw_payload_json), r.status, r.candidate_record_id, submitted, created,
                          instant(r.updated_at).value_or(created), r.server_version));
    }
    counts.intake_submissions = size_of(snapshot.intake_submissions);
  }
  {
    auto evaluations = TRY(Inserter::prepare(
        conn,
        "INSERT INTO match_evaluations(id, candidate_id, job_posting_id, workspace_id, created_by_user_id, version, "
        "overall_score, rubric_version, generated_at, created_at, updated_at, server_version) VALUES (?1, ?2, ?3, "
        "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
        "DB bootstrap match evaluation insert failed: "));
    auto scores = TRY(Inserter::prepare(
        conn,
        "INSERT INTO match_criterion_scores(id, evaluation_id, workspace_id, created_by_user_id, criterion_key, "
        "score, weight, explanation_md, evidence_refs_json, confidence, created_at, updated_at, server_version) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)",
        "DB bootstrap criterion score insert failed: "));
    auto questions = TRY(Inserter::prepare(
        conn,
        "INSERT INTO clarification_questions(id, evaluation_id, workspace_id, created_by_user_id, question_md, "
        "criterion_key, suggested_follow_up, created_at, updated_at, server_version) VALUES (?1, ?2, ?3, ?4, ?5, "
        "?6, ?7, ?8, ?9, ?10)",
        "DB bootstrap clarification question insert failed: "));
    for (const auto& r : snapshot.match_evaluations) {
      const std::int64_t created = instant(r.created_at).value_or(now);
      const std::int64_t updated = instant(r.updated_at).value_or(created);
      TRY_VOID(evaluations.insert(r.id, r.candidate_id, r.job_posting_id, ws, r.created_by_user_id, r.version,
                                  r.overall_score, r.rubric_version, instant(r.generated_at).value_or(updated),
                                  created, updated, r.server_version));
      // The nested rows take evaluation, creator and server version from
      // the evaluation, and its creation time where theirs does not read.
      for (const auto& s : r.criterion_scores) {
        const std::int64_t s_created = instant(s.created_at).value_or(created);
        TRY_VOID(scores.insert(s.id, r.id, ws, r.created_by_user_id, s.criterion_key, s.score, s.weight,
                               s.explanation_md, document(s.evidence_refs_json), s.confidence, s_created,
                               instant(s.updated_at).value_or(s_created), r.server_version));
      }
      for (const auto& q : r.clarification_questions) {
        const std::int64_t q_created = instant(q.created_at).value_or(created);
        TRY_VOID(questions.insert(q.id, r.id, ws, r.created_by_user_id, q.question_md, q.criterion_key,
                                  q.suggested_follow_up, q_created, instant(q.updated_at).value_or(q_created),
                                  r.server_version));
      }
    }
    counts.match_evaluations = size_of(snapshot.match_evaluations);
  }
  {
    auto ins = TRY(Inserter::prepare(
        conn,
        "INSERT INTO clarification_answers(id, question_id, workspace_id, created_by_user_id, answered_by_user_id, "
        "answer_md, answered_at, created_at, updated_at, version, server_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
        "?7, ?8, ?9, ?10, ?10)",
        "DB bootstrap clarification answer insert failed: "));
    for (const auto& r : snapshot.clarification_answers) {
      const std::int64_t created = instant(r.created_at).value_or(now);
      const std::int64_t updated = instant(r.updated_at).value_or(created);
      TRY_VOID(ins.insert(r.id, r.question_id, ws, r.created_by_user_id, r.answered_by_user_id, r.answer_md,
                          instant(r.answered_at).value_or(updated), created, updated, r.server_version));
    }
    counts.clarification_answers = size_of(snapshot.clarification_answers);
  }
  return {};
}

}  // namespace tovemar::sync_apply
