// The hiring appliers and cascades.
#include "features/hiring/hiring_appliers.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "json/coerce.h"
#include "json/writer.h"
#include "util/ids.h"
#include "util/time.h"

namespace tovemar::hiring {

namespace {

using Json = nlohmann::json;

const Json kEmptyObject = Json::object();

// The data's `set` member when it is an object, else an empty object.
const Json& set_object(const Json& data) {
  if (!data.is_object()) return kEmptyObject;
  const auto it = data.find("set");
  return it != data.end() && it->is_object() ? *it : kEmptyObject;
}

// Members by exact key, each read by its column's kind; none when missing or
// unreadable. Anything but an object has no members.
class Members {
 public:
  explicit Members(const Json& object) : object_(object) {}

  const Json* find(std::string_view key) const {
    if (!object_.is_object()) return nullptr;
    const auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
  }
  std::optional<std::string> text(std::string_view key) const {
    const Json* m = find(key);
    return m ? json::value_as_text(*m) : std::nullopt;
  }
  std::string text_or(std::string_view key, std::string_view fallback) const {
    return text(key).value_or(std::string(fallback));
  }
  std::optional<std::int64_t> integer(std::string_view key) const {
    const Json* m = find(key);
    return m ? json::value_as_i64(*m) : std::nullopt;
  }
  std::optional<std::int64_t> instant(std::string_view key) const {
    const Json* m = find(key);
    return m ? json::value_as_i64_lenient(*m) : std::nullopt;
  }
  std::optional<bool> flag(std::string_view key) const {
    const Json* m = find(key);
    return m ? json::value_as_bool(*m) : std::nullopt;
  }
  std::optional<double> number(std::string_view key) const {
    const Json* m = find(key);
    return m ? value_as_finite_number(*m) : std::nullopt;
  }
  std::string document(std::string_view key) const {
    const Json* m = find(key);
    return m ? json_document_text(*m) : std::string("null");
  }

 private:
  const Json& object_;
};

Status exec(db::Connection& conn, std::string_view sql, std::string_view context, const auto&... params) {
  auto done = db::run_write(conn, sql, context, params...);
  if (!done) return fail(std::move(done.error()));
  return {};
}

// An element's own id, or a new one for an element without a readable id.
std::string id_or_new(const std::optional<std::string>& id) { return id ? *id : ids::new_uuid_v4(); }

// The ids a query of (workspace, parent) finds, read whole and the statement
// finished (back in the connection's cache, reset) before the caller deletes
// anything. `what` names the step in the three failure texts.
Result<std::vector<std::string>> child_ids(db::Connection& conn, std::string_view sql, std::string_view workspace_id,
                                           std::string_view parent_id, std::string_view what) {
  const std::string base = "DB " + std::string(what);
  auto cached = conn.prepare_cached(sql);
  if (!cached) return fail(base + " prepare failed: " + cached.error().message);
  db::Statement& stmt = **cached;
  if (auto bound = stmt.bind_all(workspace_id, parent_id); !bound) {
    return fail(base + " query failed: " + bound.error().message);
  }
  std::vector<std::string> ids;
  while (true) {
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
  std::string_view answers;
  std::string_view questions;
  std::string_view scores;
};
Status delete_evaluation_children(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                  const ChildContexts& contexts) {
  TRY_VOID(exec(conn,
                 "DELETE FROM clarification_answers WHERE workspace_id = ?1 AND question_id IN (SELECT id FROM "
                 "clarification_questions WHERE workspace_id = ?1 AND evaluation_id = ?2)",
                 contexts.answers, workspace_id, id));
  TRY_VOID(exec(conn, "DELETE FROM clarification_questions WHERE workspace_id = ?1 AND evaluation_id = ?2",
                 contexts.questions, workspace_id, id));
  return exec(conn, "DELETE FROM match_criterion_scores WHERE workspace_id = ?1 AND evaluation_id = ?2",
               contexts.scores, workspace_id, id);
}

}  // namespace

std::optional<double> value_as_finite_number(const Json& v) {
  double out = 0;
  if (v.is_number()) {
    out = v.get<double>();
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    const char* end = s.data() + s.size();
    const auto [ptr, ec] = std::from_chars(s.data(), end, out);
    if (ec != std::errc() || ptr != end || s.empty()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (!std::isfinite(out)) return std::nullopt;
  return out;
}

std::string json_document_text(const Json& v) {
  json::Writer w;
  w.value(v);
  if (!w.ok()) return "null";
  return w.take();
}

// ---------------------------------------------------------------------------
// Cascades

Status delete_hiring_session_cascade(db::Connection& conn, std::string_view workspace_id, std::string_view id) {
  const auto candidates = TRY(child_ids(conn, "SELECT id FROM candidate_records WHERE workspace_id = ?1 AND session_id = ?2",
                                        workspace_id, id, "session candidate"));
  for (const auto& c : candidates) TRY_VOID(delete_candidate_record_cascade(conn, workspace_id, c));
  const auto postings = TRY(child_ids(conn, "SELECT id FROM job_postings WHERE workspace_id = ?1 AND session_id = ?2",
                                      workspace_id, id, "session job posting"));
  for (const auto& p : postings) TRY_VOID(delete_job_posting_cascade(conn, workspace_id, p));
  TRY_VOID(exec(conn, "DELETE FROM hiring_workflow_steps WHERE workspace_id = ?1 AND session_id = ?2",
                 "DB session workflow step delete failed", workspace_id, id));
  return exec(conn, "DELETE FROM hiring_sessions WHERE workspace_id = ?1 AND id = ?2", "DB session delete failed",
               workspace_id, id);
}

Status delete_job_posting_cascade(db::Connection& conn, std::string_view workspace_id, std::string_view id) {
  const auto templates =
      TRY(child_ids(conn, "SELECT id FROM intake_form_templates WHERE workspace_id = ?1 AND job_posting_id = ?2",
                    workspace_id, id, "job posting intake template"));
  for (const auto& t : templates) TRY_VOID(delete_intake_form_template_cascade(conn, workspace_id, t));
  const auto evaluations =
      TRY(child_ids(conn, "SELECT id FROM match_evaluations WHERE workspace_id = ?1 AND job_posting_id = ?2",
                    workspace_id, id, "job posting evaluation"));
  for (const auto& e : evaluations) TRY_VOID(delete_match_evaluation_cascade(conn, workspace_id, e));
  return exec(conn, "DELETE FROM job_postings WHERE workspace_id = ?1 AND id = ?2", "DB job posting delete failed",
               workspace_id, id);
}

Status delete_candidate_record_cascade(db::Connection& conn, std::string_view workspace_id, std::string_view id) {
  const auto evaluations =
      TRY(child_ids(conn, "SELECT id FROM match_evaluations WHERE workspace_id = ?1 AND candidate_id = ?2",
                    workspace_id, id, "candidate evaluation"));
  for (const auto& e : evaluations) TRY_VOID(delete_match_evaluation_cascade(conn, workspace_id, e));
  return exec(conn, "DELETE FROM candidate_records WHERE workspace_id = ?1 AND id = ?2",
               "DB candidate record delete failed", workspace_id, id);
}

Status delete_match_evaluation_cascade(db::Connection& conn, std::string_view workspace_id, std::string_view id) {
  TRY_VOID(delete_evaluation_children(conn, workspace_id, id,
                                      {"DB clarification answer cascade delete failed",
                                       "DB clarification question cascade delete failed",
                                       "DB criterion score cascade delete failed"}));
  return exec(conn, "DELETE FROM match_evaluations WHERE workspace_id = ?1 AND id = ?2",
               "DB match evaluation delete failed", workspace_id, id);
}

Status delete_intake_form_template_cascade(db::Connection& conn, std::string_view workspace_id, std::string_view id) {
  TRY_VOID(exec(conn, "DELETE FROM intake_submissions WHERE workspace_id = ?1 AND template_id = ?2",
                 "DB intake submission cascade delete failed", workspace_id, id));
  return exec(conn, "DELETE FROM intake_form_templates WHERE workspace_id = ?1 AND id = ?2",
               "DB intake form template delete failed", workspace_id, id);
}

// ---------------------------------------------------------------------------
// Appliers with their own cascade or children

Status apply_hiring_session_change(db::Connection& conn, std::string_view workspace_id, std::string_view session_id,
                                   std::string_view op, const Json& data) {
  const std::int64_t now = time::now_millis();
  const Members set(set_object(data));
  if (op == "delete") return delete_hiring_session_cascade(conn, workspace_id, session_id);
  TRY_VOID(exec(conn,
                 "INSERT OR IGNORE INTO hiring_sessions(id, workspace_id, created_by_user_id, title, status, "
                 "current_step_key, source_tool_key, archived_at, created_at, updated_at, version, server_version) "
                 "VALUES (?1, ?2, '', '', 'draft', '', '', NULL, ?3, ?3, 0, 0)",
                 "DB hiring session ensure failed", session_id, workspace_id, now));
  // No workspace condition: a session stored under another workspace moves
  // into the run's.
  return exec(conn,
               "UPDATE hiring_sessions SET workspace_id = ?1, created_by_user_id = ?2, title = ?3, status = ?4, "
               "current_step_key = ?5, source_tool_key = ?6, archived_at = ?7, created_at = ?8, updated_at = ?9 "
               "WHERE id = ?10",
               "DB hiring session patch failed", workspace_id, set.text_or("createdByUserId", ""),
               set.text_or("title", ""), set.text_or("status", "draft"), set.text_or("currentStepKey", ""),
               set.text_or("sourceToolKey", ""), set.instant("archivedAt"), set.instant("createdAt").value_or(now),
               set.instant("updatedAt").value_or(now), session_id);
}

Status apply_match_evaluation_change(db::Connection& conn, std::string_view workspace_id,
                                     std::string_view evaluation_id, std::string_view op, const Json& data) {
  const std::int64_t now = time::now_millis();
  const Json& set_json = set_object(data);
  const Members set(set_json);
  if (op == "delete") return delete_match_evaluation_cascade(conn, workspace_id, evaluation_id);
  TRY_VOID(exec(conn,
                 "INSERT OR IGNORE INTO match_evaluations(id, candidate_id, job_posting_id, workspace_id, "
                 "created_by_user_id, version, overall_score, rubric_version, generated_at, created_at, updated_at, "
                 "server_version) VALUES (?1, ?1, ?1, ?2, '', 0, 0, '', ?3, ?3, ?3, 0)",
                 "DB match evaluation ensure failed", evaluation_id, workspace_id, now));
  const std::string created_by = set.text_or("createdByUserId", "");
  const std::int64_t created_at = set.instant("createdAt").value_or(now);
  const std::int64_t updated_at = set.instant("updatedAt").value_or(now);
  TRY_VOID(exec(conn,
                 "UPDATE match_evaluations SET candidate_id = ?1, job_posting_id = ?2, workspace_id = ?3, "
                 "created_by_user_id = ?4, version = ?5, overall_score = ?6, rubric_version = ?7, generated_at = ?8, "
                 "created_at = ?9, updated_at = ?10 WHERE id = ?11",
                 "DB match evaluation patch failed", set.text_or("candidateId", ""), set.text_or("jobPostingId", ""),
                 workspace_id, created_by, set.integer("version").value_or(0), set.number("overallScore").value_or(0.0),
                 set.text_or("rubricVersion", ""), set.instant("generatedAt").value_or(updated_at), created_at,
                 updated_at, evaluation_id));
  // The change carries the evaluation's children whole: the stored ones go,
  // answers to the old questions with them, and the change's are inserted.
  TRY_VOID(delete_evaluation_children(conn, workspace_id, evaluation_id,
                                      {"DB evaluation answer replace failed", "DB evaluation question replace failed",
                                       "DB evaluation score replace failed"}));
  if (const Json* scores = set.find("criterionScores"); scores && scores->is_array()) {
    for (const Json& element : *scores) {
      const Members s(element);
      const std::int64_t s_created = s.instant("createdAt").value_or(created_at);
      TRY_VOID(exec(conn,
                     "INSERT INTO match_criterion_scores(id, evaluation_id, workspace_id, created_by_user_id, "
                     "criterion_key, score, weight, explanation_md, evidence_refs_json, confidence, created_at, "
                     "updated_at, server_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 0)",
                     "DB criterion score insert failed", id_or_new(s.text("id")), evaluation_id,
                     workspace_id, created_by, s.text_or("criterionKey", ""), s.number("score"),
                     s.number("weight").value_or(0.0), s.text("explanationMd"), s.document("evidenceRefsJson"),
                     s.number("confidence"), s_created, s.instant("updatedAt").value_or(updated_at)));
    }
  }
  if (const Json* questions = set.find("clarificationQuestions"); questions && questions->is_array()) {
    for (const Json& element : *questions) {
      const Members q(element);
      TRY_VOID(exec(conn,
                     "INSERT INTO clarification_questions(id, evaluation_id, workspace_id, created_by_user_id, "
                     "question_md, criterion_key, suggested_follow_up, created_at, updated_at, server_version) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 0)",
                     "DB clarification question insert failed", id_or_new(q.text("id")),
                     evaluation_id, workspace_id, created_by, q.text_or("questionMd", ""), q.text("criterionKey"),
                     q.text("suggestedFollowUp"), q.instant("createdAt").value_or(created_at),
                     q.instant("updatedAt").value_or(updated_at)));
    }
  }
  return {};
}

Status apply_intake_form_template_change(db::Connection& conn, std::string_view workspace_id,
                                         std::string_view template_id, std::string_view op, const Json& data) {
  const std::int64_t now = time::now_millis();
  const Members set(set_object(data));
  if (op == "delete") return delete_intake_form_template_cascade(conn, workspace_id, template_id);
  // The token is unique over the whole table: an empty placeholder token
  // would collide with any stored template holding the empty token, and the
  // template would silently not be stored. Its own id cannot collide that way.
  TRY_VOID(exec(conn,
                 "INSERT OR IGNORE INTO intake_form_templates(id, job_posting_id, workspace_id, created_by_user_id, "
                 "fields_json, submission_limit_per_day, active, submission_token, created_at, updated_at, version, "
                 "server_version) VALUES (?1, '', ?2, '', 'null', 25, 1, ?1, ?3, ?3, 0, 0)",
                 "DB intake form template ensure failed", template_id, workspace_id, now));
  auto stored = [&]() -> db::DbResult<bool> {
    auto stmt = TRY(conn.prepare("SELECT 1 FROM intake_form_templates WHERE id = ?1"));
    TRY_VOID(stmt.bind_all(template_id));
    return stmt.step();
  }();
  if (!stored) return fail("DB intake form template ensure failed: " + stored.error().message);
  if (!*stored) return fail(std::string("DB intake form template ensure failed: placeholder row not stored"));
  return exec(conn,
               "UPDATE intake_form_templates SET job_posting_id = ?1, workspace_id = ?2, created_by_user_id = ?3, "
               "fields_json = ?4, submission_limit_per_day = ?5, active = ?6, submission_token = ?7, created_at = ?8, "
               "updated_at = ?9, version = ?10 WHERE id = ?11",
               "DB intake form template patch failed", set.text_or("jobPostingId", ""), workspace_id,
               set.text_or("createdByUserId", ""), set.document("fieldsJson"),
               set.integer("submissionLimitPerDay").value_or(25), set.flag("active").value_or(true) ? 1 : 0,
               set.text_or("submissionToken", ""), set.instant("createdAt").value_or(now),
               set.instant("updatedAt").value_or(now), set.integer("version").value_or(0), template_id);
}

// ---------------------------------------------------------------------------
// The five kinds written whole

Status apply_job_posting_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                std::string_view op, const Json& data) {
  const std::int64_t now = time::now_millis();
  const Members set(set_object(data));
  if (op == "delete") return delete_job_posting_cascade(conn, workspace_id, id);
  TRY_VOID(exec(conn,
                 "INSERT OR IGNORE INTO job_postings(id, session_id, workspace_id, created_by_user_id, role_title, "
                 "summary_md, structured_fields_json, free_text_md, example_announcements_json, draft_body_md, "
                 "created_at, updated_at, version, server_version) VALUES (?1, '', ?2, '', '', NULL, 'null', NULL, "
                 "'null', NULL, ?3, ?3, 0, 0)",
                 "DB job posting ensure failed", id, workspace_id, now));
  return exec(conn,
               "UPDATE job_postings SET session_id = ?1, workspace_id = ?2, created_by_user_id = ?3, role_title = ?4, "
               "summary_md = ?5, structured_fields_json = ?6, free_text_md = ?7, example_announcements_json = ?8, "
               "draft_body_md = ?9, created_at = ?10, updated_at = ?11, version = ?12 WHERE id = ?13",
               "DB job posting patch failed", set.text_or("sessionId", ""), workspace_id,
               set.text_or("createdByUserId", ""), set.text_or("roleTitle", ""), set.text("summaryMd"),
               set.document("structuredFieldsJson"), set.text("freeTextMd"), set.document("exampleAnnouncementsJson"),
               set.text("draftBodyMd"), set.instant("createdAt").value_or(now), set.instant("updatedAt").value_or(now),
               set.integer("version").value_or(0), id);
}

Status apply_candidate_record_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                     std::string_view op, const Json& data) {
  const std::int64_t now = time::now_millis();
  const Members set(set_object(data));
  if (op == "delete") return delete_candidate_record_cascade(conn, workspace_id, id);
  TRY_VOID(exec(conn,
                 "INSERT OR IGNORE INTO candidate_records(id, session_id, workspace_id, created_by_user_id, "
                 "display_name, contact_json, resume_text_md, resume_file_id, source_kind, created_at, updated_at, "
                 "version, server_version) VALUES (?1, '', ?2, '', '', 'null', NULL, NULL, 'manual', ?3, ?3, 0, 0)",
                 "DB candidate record ensure failed", id, workspace_id, now));
  return exec(conn,
               "UPDATE candidate_records SET session_id = ?1, workspace_id = ?2, created_by_user_id = ?3, "
               "display_name = ?4, contact_json = ?5, resume_text_md = ?6, resume_file_id = ?7, source_kind = ?8, "
               "created_at = ?9, updated_at = ?10 WHERE id = ?11",
               "DB candidate record patch failed", set.text_or("sessionId", ""), workspace_id,
               set.text_or("createdByUserId", ""), set.text_or("displayName", ""), set.document("contactJson"),
               set.text("resumeTextMd"), set.text("resumeFileId"), set.text_or("sourceKind", "manual"),
               set.instant("createdAt").value_or(now), set.instant("updatedAt").value_or(now), id);
}

Status apply_intake_submission_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                      std::string_view op, const Json& data) {
  const std::int64_t now = time::now_millis();
  const Members set(set_object(data));
  if (op == "delete") {
    return exec(conn, "DELETE FROM intake_submissions WHERE workspace_id = ?1 AND id = ?2",
                 "DB intake submission delete failed", workspace_id, id);
  }
  TRY_VOID(exec(conn,
                 "INSERT OR IGNORE INTO intake_submissions(id, template_id, job_posting_id, workspace_id, "
                 "created_by_user_id, raw_payload_json, status, candidate_record_id, submitted_at, created_at, "
                 "updated_at, version, server_version) VALUES (?1, '', '', ?2, '', 'null', 'new', NULL, ?3, ?3, ?3, "
                 "0, 0)",
                 "DB intake submission ensure failed", id, workspace_id, now));
  const std::int64_t submitted_at = set.instant("submittedAt").value_or(now);
  const std::int64_t created_at = set.instant("createdAt").value_or(submitted_at);
  return exec(conn,
               "UPDATE intake_submissions SET template_id = ?1, job_posting_id = ?2, workspace_id = ?3, "
               "created_by_user_id = ?4, raw_payload_json = ?5, status = ?6, candidate_record_id = ?7, "
               "submitted_at = ?8, created_at = ?9, updated_at = ?10, version = ?11 WHERE id = ?12",
               "DB intake submission patch failed", set.text_or("templateId", ""), set.text_or("jobPostingId", ""),
               workspace_id, set.text_or("createdByUserId", ""), set.document("rawPayloadJson"),
               set.text_or("status", "new"), set.text("candidateRecordId"), submitted_at, created_at,
               set.instant("updatedAt").value_or(created_at), set.integer("version").value_or(0), id);
}

Status apply_clarification_answer_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                         std::string_view op, const Json& data) {
  const std::int64_t now = time::now_millis();
  const Members set(set_object(data));
  if (op == "delete") {
    return exec(conn, "DELETE FROM clarification_answers WHERE workspace_id = ?1 AND id = ?2",
                 "DB clarification answer delete failed", workspace_id, id);
  }
  TRY_VOID(exec(conn,
                 "INSERT OR IGNORE INTO clarification_answers(id, question_id, workspace_id, created_by_user_id, "
                 "answered_by_user_id, answer_md, answered_at, created_at, updated_at, version, server_version) "
                 "VALUES (?1, '', ?2, '', '', '', ?3, ?3, ?3, 0, 0)",
                 "DB clarification answer ensure failed", id, workspace_id, now));
  const std::int64_t updated_at = set.instant("updatedAt").value_or(now);
  return exec(conn,
               "UPDATE clarification_answers SET question_id = ?1, workspace_id = ?2, created_by_user_id = ?3, "
               "answered_by_user_id = ?4, answer_md = ?5, answered_at = ?6, created_at = ?7, updated_at = ?8 "
               "WHERE id = ?9",
               "DB clarification answer patch failed", set.text_or("questionId", ""), workspace_id,
               set.text_or("createdByUserId", ""), set.text_or("answeredByUserId", ""), set.text_or("answerMd", ""),
               set.instant("answeredAt").value_or(updated_at), set.instant("createdAt").value_or(now), updated_at, id);
}

Status apply_hiring_workflow_step_change(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                                         std::string_view op, const Json& data) {
  const std::int64_t now = time::now_millis();
  const Members set(set_object(data));
  if (op == "delete") {
    return exec(conn, "DELETE FROM hiring_workflow_steps WHERE workspace_id = ?1 AND id = ?2",
                 "DB hiring workflow step delete failed", workspace_id, id);
  }
  // The placeholder's session and step key are its own id, so two new steps
  // never collide on the unique keys before their update.
  TRY_VOID(exec(conn,
                 "INSERT OR IGNORE INTO hiring_workflow_steps(id, session_id, workspace_id, created_by_user_id, "
                 "step_key, order_index, status, notes_md, created_at, updated_at, version, server_version) VALUES "
                 "(?1, ?1, ?2, '', ?1, 0, 'pending', NULL, ?3, ?3, 0, 0)",
                 "DB hiring workflow step ensure failed", id, workspace_id, now));
  return exec(conn,
               "UPDATE hiring_workflow_steps SET session_id = ?1, workspace_id = ?2, created_by_user_id = ?3, "
               "step_key = ?4, order_index = ?5, status = ?6, notes_md = ?7, created_at = ?8, updated_at = ?9 "
               "WHERE id = ?10",
               "DB hiring workflow step patch failed", set.text_or("sessionId", ""), workspace_id,
               set.text_or("createdByUserId", ""), set.text_or("stepKey", ""), set.integer("orderIndex").value_or(0),
               set.text_or("status", "pending"), set.text("notesMd"), set.instant("createdAt").value_or(now),
               set.instant("updatedAt").value_or(now), id);
}

}  // namespace tovemar::hiring
