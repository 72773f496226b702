// The hiring rows of a bootstrap page: one record per element of the eight
// hiring arrays, and the criterion scores and clarification questions nested
// in each match evaluation. A record checks keys and JSON kinds only (object
// or array form, unknown keys skipped, repeated keys refused); texts stay as
// sent, and instants stay the JSON values that arrived until the row is
// written, when they are converted along their fallback chains.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/traits.h"
#include "json/value.h"

namespace tovemar::hiring {

// T appears only in the return type, so it cannot be deduced: each use spells it out and names the
// inner type, as in none<double> for an optional<double> member. Being a function, it can be
// handed to or_else by name and yields a fresh empty optional on each call.
template <class T>
std::optional<T> none() {
  return std::nullopt;
}
// T is the element type, not the vector. With this as fallback, a missing array and an empty one
// both end as zero rows, so code that walks the rows needs no separate case for a missing key.
template <class T>
std::vector<T> no_rows() {
  return {};
}
// A JSON document that is absent reads as JSON null.
inline json::Value null_document() { return json::Value(); }

// Members are matched to columns by the key text in the record list below, which has to equal the
// column's record_key() in kSessions. Renaming a C++ member is harmless to that match; changing a
// key on one side only breaks it.
struct SyncBootstrapHiringSessionDto {
  std::string id;
  // Not what the row stores: its column is of kind Workspace, which takes the sync run's workspace
  // and never this member.
  std::string workspace_id;
  std::string created_by_user_id;
  std::string title;
  std::string status;
  std::string current_step_key;
  std::string source_tool_key;
  // Empty when the key is absent. Its column is an OptionalInstant, so an absent or unreadable
  // time is stored as NULL and never replaced by the current time, unlike the two instants below.
  std::optional<json::Value> archived_at;
  // Kept as the raw JSON value, so an unreadable time does not refuse the record here; the row
  // then takes the current time.
  json::Value created_at;
  // Falls back to the creation time, not straight to now: with createdAt at 09:00 and no readable
  // value here, both columns hold 09:00. A pulled change differs, since there a missing update
  // time becomes now.
  json::Value updated_at;
  // Fills two columns. The session record has no version of its own, and kVersionKept reads its
  // value from serverVersion, so a 7 here stores 7 in both version and server_version. The
  // initialiser only keeps the member from being indeterminate before it is read.
  std::int64_t server_version = 0;
};
// Of these keys only archivedAt names a fallback through or_else, which keeps an absent archive
// time apart from one that was sent.
TOVEMAR_RECORD(SyncBootstrapHiringSessionDto, field("id", &SyncBootstrapHiringSessionDto::id),
               field("workspaceId", &SyncBootstrapHiringSessionDto::workspace_id),
               field("createdByUserId", &SyncBootstrapHiringSessionDto::created_by_user_id),
               field("title", &SyncBootstrapHiringSessionDto::title),
               field("status", &SyncBootstrapHiringSessionDto::status),
               field("currentStepKey", &SyncBootstrapHiringSessionDto::current_step_key),
               field("sourceToolKey", &SyncBootstrapHiringSessionDto::source_tool_key),
               field("archivedAt", &SyncBootstrapHiringSessionDto::archived_at).or_else(none<json::Value>),
               field("createdAt", &SyncBootstrapHiringSessionDto::created_at),
               field("updatedAt", &SyncBootstrapHiringSessionDto::updated_at),
               field("serverVersion", &SyncBootstrapHiringSessionDto::server_version))
TOVEMAR_RECORD_DECLARE(SyncBootstrapHiringSessionDto)

struct SyncBootstrapHiringWorkflowStepDto {
  std::string id;
  // Names the owning session. The tables carry no foreign keys, so the database does not check
  // that such a session is stored.
  std::string session_id;
  std::string workspace_id;
  std::string created_by_user_id;
  // A pulled change first stores the row's own id in step_key and session_id, to keep placeholders
  // from colliding on a unique key. A bootstrap row needs no such step, because a single plain
  // INSERT writes the real values at once.
  std::string step_key;
  std::int64_t order_index = 0;
  std::string status;
  // Absent notes are stored as NULL, which stays distinct from notes sent as an empty text.
  std::optional<std::string> notes_md;
  json::Value created_at;
  json::Value updated_at;
  // Also supplies the version column, as for a session. A later pulled change leaves that version
  // alone, because kVersionKept is not among the columns its update writes.
  std::int64_t server_version = 0;
};
TOVEMAR_RECORD(SyncBootstrapHiringWorkflowStepDto, field("id", &SyncBootstrapHiringWorkflowStepDto::id),
               field("sessionId", &SyncBootstrapHiringWorkflowStepDto::session_id),
               field("workspaceId", &SyncBootstrapHiringWorkflowStepDto::workspace_id),
               field("createdByUserId", &SyncBootstrapHiringWorkflowStepDto::created_by_user_id),
               field("stepKey", &SyncBootstrapHiringWorkflowStepDto::step_key),
               field("orderIndex", &SyncBootstrapHiringWorkflowStepDto::order_index),
               field("status", &SyncBootstrapHiringWorkflowStepDto::status),
               field("notesMd", &SyncBootstrapHiringWorkflowStepDto::notes_md).or_else(none<std::string>),
               field("createdAt", &SyncBootstrapHiringWorkflowStepDto::created_at),
               field("updatedAt", &SyncBootstrapHiringWorkflowStepDto::updated_at),
               field("serverVersion", &SyncBootstrapHiringWorkflowStepDto::server_version))
TOVEMAR_RECORD_DECLARE(SyncBootstrapHiringWorkflowStepDto)

struct SyncBootstrapJobPostingDto {
  std::string id;
  std::string session_id;
  std::string workspace_id;
  std::string created_by_user_id;
  std::string role_title;
  std::optional<std::string> summary_md;
  // Stored as compact text with object keys in ascending order, so {"b":1, "a":2} becomes
  // {"a":2,"b":1}. An absent document becomes the four-letter text null, not an SQL NULL.
  json::Value structured_fields_json;
  std::optional<std::string> free_text_md;
  json::Value example_announcements_json;
  std::optional<std::string> draft_body_md;
  // The posting's own counter, read from its own key and separate from server_version: version 3
  // with serverVersion 41 stores 3 and 41. A pulled change writes this column too.
  std::int64_t version = 0;
  json::Value created_at;
  json::Value updated_at;
  std::int64_t server_version = 0;
};
// The three Markdown texts fall back to an empty optional and the two documents to JSON null. The
// difference reaches the table: the first are stored as SQL NULL, the second as the text null.
TOVEMAR_RECORD(SyncBootstrapJobPostingDto, field("id", &SyncBootstrapJobPostingDto::id),
               field("sessionId", &SyncBootstrapJobPostingDto::session_id),
               field("workspaceId", &SyncBootstrapJobPostingDto::workspace_id),
               field("createdByUserId", &SyncBootstrapJobPostingDto::created_by_user_id),
               field("roleTitle", &SyncBootstrapJobPostingDto::role_title),
               field("summaryMd", &SyncBootstrapJobPostingDto::summary_md).or_else(none<std::string>),
               field("structuredFieldsJson", &SyncBootstrapJobPostingDto::structured_fields_json)
                   .or_else(null_document),
               field("freeTextMd", &SyncBootstrapJobPostingDto::free_text_md).or_else(none<std::string>),
               field("exampleAnnouncementsJson", &SyncBootstrapJobPostingDto::example_announcements_json)
                   .or_else(null_document),
               field("draftBodyMd", &SyncBootstrapJobPostingDto::draft_body_md).or_else(none<std::string>),
               field("version", &SyncBootstrapJobPostingDto::version),
               field("createdAt", &SyncBootstrapJobPostingDto::created_at),
               field("updatedAt", &SyncBootstrapJobPostingDto::updated_at),
               field("serverVersion", &SyncBootstrapJobPostingDto::server_version))
TOVEMAR_RECORD_DECLARE(SyncBootstrapJobPostingDto)

struct SyncBootstrapIntakeFormTemplateDto {
  std::string id;
  std::string job_posting_id;
  std::string workspace_id;
  std::string created_by_user_id;
  json::Value fields_json;
  // The 0 is only the member's starting value. The column's default for a missing or unreadable
  // member is 25, and it is declared in kIntakeFormTemplates; changing the initialiser here does
  // not change it.
  std::int64_t submission_limit_per_day = 0;
  // Stored as 1 or 0. The starting value false is the opposite of the column's default, which is
  // 1, so a default-built record does not stand for a default row.
  bool active = false;
  // Unique over the whole table, not per workspace or posting. The bootstrap statement is a plain
  // INSERT without OR IGNORE, so a token already held by another row is not skipped silently.
  std::string submission_token;
  json::Value created_at;
  json::Value updated_at;
  // Doubles as the row's version, since the record carries none. Unlike a session's, a template's
  // version is later overwritten by a pulled change, which reads its own version member.
  std::int64_t server_version = 0;
};
TOVEMAR_RECORD(SyncBootstrapIntakeFormTemplateDto, field("id", &SyncBootstrapIntakeFormTemplateDto::id),
               field("jobPostingId", &SyncBootstrapIntakeFormTemplateDto::job_posting_id),
               field("workspaceId", &SyncBootstrapIntakeFormTemplateDto::workspace_id),
               field("createdByUserId", &SyncBootstrapIntakeFormTemplateDto::created_by_user_id),
               field("fieldsJson", &SyncBootstrapIntakeFormTemplateDto::fields_json).or_else(null_document),
               field("submissionLimitPerDay", &SyncBootstrapIntakeFormTemplateDto::submission_limit_per_day),
               field("active", &SyncBootstrapIntakeFormTemplateDto::active),
               field("submissionToken", &SyncBootstrapIntakeFormTemplateDto::submission_token),
               field("createdAt", &SyncBootstrapIntakeFormTemplateDto::created_at),
               field("updatedAt", &SyncBootstrapIntakeFormTemplateDto::updated_at),
               field("serverVersion", &SyncBootstrapIntakeFormTemplateDto::server_version))
TOVEMAR_RECORD_DECLARE(SyncBootstrapIntakeFormTemplateDto)

struct SyncBootstrapCandidateRecordDto {
  std::string id;
  std::string session_id;
  std::string workspace_id;
  std::string created_by_user_id;
  std::string display_name;
  // An arbitrary JSON document whose inner shape is not checked here; absent, it is JSON null and
  // is stored as the text null.
  json::Value contact_json;
  std::optional<std::string> resume_text_md;
  // Optional so that a candidate without a file is stored with NULL rather than an empty id.
  std::optional<std::string> resume_file_id;
  std::string source_kind;
  json::Value created_at;
  json::Value updated_at;
  std::int64_t server_version = 0;
};
// The contact document and both resume members have fallbacks, so a candidate sent without any of
// the three still reads as a record.
TOVEMAR_RECORD(SyncBootstrapCandidateRecordDto, field("id", &SyncBootstrapCandidateRecordDto::id),
               field("sessionId", &SyncBootstrapCandidateRecordDto::session_id),
               field("workspaceId", &SyncBootstrapCandidateRecordDto::workspace_id),
               field("createdByUserId", &SyncBootstrapCandidateRecordDto::created_by_user_id),
               field("displayName", &SyncBootstrapCandidateRecordDto::display_name),
               field("contactJson", &SyncBootstrapCandidateRecordDto::contact_json).or_else(null_document),
               field("resumeTextMd", &SyncBootstrapCandidateRecordDto::resume_text_md).or_else(none<std::string>),
               field("resumeFileId", &SyncBootstrapCandidateRecordDto::resume_file_id).or_else(none<std::string>),
               field("sourceKind", &SyncBootstrapCandidateRecordDto::source_kind),
               field("createdAt", &SyncBootstrapCandidateRecordDto::created_at),
               field("updatedAt", &SyncBootstrapCandidateRecordDto::updated_at),
               field("serverVersion", &SyncBootstrapCandidateRecordDto::server_version))
TOVEMAR_RECORD_DECLARE(SyncBootstrapCandidateRecordDto)

struct SyncBootstrapIntakeSubmissionDto {
  std::string id;
  std::string template_id;
  std::string job_posting_id;
  std::string workspace_id;
  std::string created_by_user_id;
  // The stored text is rewritten with sorted keys and no spacing, so it can differ from the bytes
  // that were sent even though the JSON content is the same.
  json::Value raw_payload_json;
  std::string status;
  // NULL in the table when absent, which keeps a submission without a candidate apart from one
  // naming an empty id.
  std::optional<std::string> candidate_record_id;
  // Head of the fallback chain for this row: an unreadable submission time becomes now, and the
  // two times below then take their value from it.
  json::Value submitted_at;
  // Falls back to submitted_at, where other hiring rows use now. With submittedAt at 10:00 and
  // neither later time readable, this becomes 10:00 and updated_at, which falls back to this one,
  // becomes 10:00 too.
  json::Value created_at;
  json::Value updated_at;
  std::int64_t server_version = 0;
};
TOVEMAR_RECORD(SyncBootstrapIntakeSubmissionDto, field("id", &SyncBootstrapIntakeSubmissionDto::id),
               field("templateId", &SyncBootstrapIntakeSubmissionDto::template_id),
               field("jobPostingId", &SyncBootstrapIntakeSubmissionDto::job_posting_id),
               field("workspaceId", &SyncBootstrapIntakeSubmissionDto::workspace_id),
               field("createdByUserId", &SyncBootstrapIntakeSubmissionDto::created_by_user_id),
               field("rawPayloadJson", &SyncBootstrapIntakeSubmissionDto::raw_payload_json).or_else(null_document),
               field("status", &SyncBootstrapIntakeSubmissionDto::status),
               field("candidateRecordId", &SyncBootstrapIntakeSubmissionDto::candidate_record_id)
                   .or_else(none<std::string>),
               field("submittedAt", &SyncBootstrapIntakeSubmissionDto::submitted_at),
               field("createdAt", &SyncBootstrapIntakeSubmissionDto::created_at),
               field("updatedAt", &SyncBootstrapIntakeSubmissionDto::updated_at),
               field("serverVersion", &SyncBootstrapIntakeSubmissionDto::server_version))
TOVEMAR_RECORD_DECLARE(SyncBootstrapIntakeSubmissionDto)

// Nested in a match evaluation: its evaluation, workspace, creator and
// server version come from the evaluation that holds it.
struct SyncBootstrapMatchCriterionScoreDto {
  std::string id;
  std::string criterion_key;
  // Empty means that no score was sent, which is different from a score of 0; weight below has no
  // such state.
  std::optional<double> score;
  double weight = 0;
  std::optional<std::string> explanation_md;
  // Absent evidence reads as JSON null, not as an empty array, so readers have to accept both
  // forms.
  json::Value evidence_refs_json;
  std::optional<double> confidence;
  json::Value created_at;
  json::Value updated_at;
};
// These keys belong to an element of criterionScores. The list has no evaluationId, so a score row
// can be written only while the evaluation holding it is at hand.
TOVEMAR_RECORD(SyncBootstrapMatchCriterionScoreDto, field("id", &SyncBootstrapMatchCriterionScoreDto::id),
               field("criterionKey", &SyncBootstrapMatchCriterionScoreDto::criterion_key),
               field("score", &SyncBootstrapMatchCriterionScoreDto::score).or_else(none<double>),
               field("weight", &SyncBootstrapMatchCriterionScoreDto::weight),
               field("explanationMd", &SyncBootstrapMatchCriterionScoreDto::explanation_md).or_else(none<std::string>),
               field("evidenceRefsJson", &SyncBootstrapMatchCriterionScoreDto::evidence_refs_json)
                   .or_else(null_document),
               field("confidence", &SyncBootstrapMatchCriterionScoreDto::confidence).or_else(none<double>),
               field("createdAt", &SyncBootstrapMatchCriterionScoreDto::created_at),
               field("updatedAt", &SyncBootstrapMatchCriterionScoreDto::updated_at))
TOVEMAR_RECORD_DECLARE(SyncBootstrapMatchCriterionScoreDto)

struct SyncBootstrapClarificationQuestionDto {
  // A clarification answer refers to its question through questionId, and answers arrive in an
  // array of their own rather than nested here.
  std::string id;
  std::string question_md;
  // Optional because a question need not be tied to a criterion; when set, it uses the same key
  // name as a criterion score.
  std::optional<std::string> criterion_key;
  std::optional<std::string> suggested_follow_up;
  json::Value created_at;
  json::Value updated_at;
};
TOVEMAR_RECORD(SyncBootstrapClarificationQuestionDto, field("id", &SyncBootstrapClarificationQuestionDto::id),
               field("questionMd", &SyncBootstrapClarificationQuestionDto::question_md),
               field("criterionKey", &SyncBootstrapClarificationQuestionDto::criterion_key).or_else(none<std::string>),
               field("suggestedFollowUp", &SyncBootstrapClarificationQuestionDto::suggested_follow_up)
                   .or_else(none<std::string>),
               field("createdAt", &SyncBootstrapClarificationQuestionDto::created_at),
               field("updatedAt", &SyncBootstrapClarificationQuestionDto::updated_at))
TOVEMAR_RECORD_DECLARE(SyncBootstrapClarificationQuestionDto)

struct SyncBootstrapMatchEvaluationDto {
  std::string id;
  std::string candidate_id;
  std::string job_posting_id;
  std::string workspace_id;
  std::string created_by_user_id;
  // Separate from server_version: the evaluation carries both, and each fills its own column.
  std::int64_t version = 0;
  // Its column accepts a finite number only and stores 0 for anything else, so a stored 0 may be a
  // real score or a replaced one.
  double overall_score = 0;
  std::string rubric_version;
  // Falls back to updated_at, which falls back to created_at, then to now. With only createdAt
  // readable at 09:00, all three columns hold 09:00. In a pulled change the chain is shorter, as a
  // missing update time there is now.
  json::Value generated_at;
  json::Value created_at;
  json::Value updated_at;
  std::int64_t server_version = 0;
  // Held by value, so the element records are defined above this one. Their rows take the
  // evaluation's id, workspace, creator and server version, so those have to be passed along when
  // the elements are written.
  std::vector<SyncBootstrapMatchCriterionScoreDto> criterion_scores;
  std::vector<SyncBootstrapClarificationQuestionDto> clarification_questions;
};
// Only the two nested arrays have fallbacks; an evaluation sent without them reads as one with no
// scores and no questions.
TOVEMAR_RECORD(SyncBootstrapMatchEvaluationDto, field("id", &SyncBootstrapMatchEvaluationDto::id),
               field("candidateId", &SyncBootstrapMatchEvaluationDto::candidate_id),
               field("jobPostingId", &SyncBootstrapMatchEvaluationDto::job_posting_id),
               field("workspaceId", &SyncBootstrapMatchEvaluationDto::workspace_id),
               field("createdByUserId", &SyncBootstrapMatchEvaluationDto::created_by_user_id),
               field("version", &SyncBootstrapMatchEvaluationDto::version),
               field("overallScore", &SyncBootstrapMatchEvaluationDto::overall_score),
               field("rubricVersion", &SyncBootstrapMatchEvaluationDto::rubric_version),
               field("generatedAt", &SyncBootstrapMatchEvaluationDto::generated_at),
               field("createdAt", &SyncBootstrapMatchEvaluationDto::created_at),
               field("updatedAt", &SyncBootstrapMatchEvaluationDto::updated_at),
               field("serverVersion", &SyncBootstrapMatchEvaluationDto::server_version),
               field("criterionScores", &SyncBootstrapMatchEvaluationDto::criterion_scores)
                   .or_else(no_rows<SyncBootstrapMatchCriterionScoreDto>),
               field("clarificationQuestions", &SyncBootstrapMatchEvaluationDto::clarification_questions)
                   .or_else(no_rows<SyncBootstrapClarificationQuestionDto>))
TOVEMAR_RECORD_DECLARE(SyncBootstrapMatchEvaluationDto)

struct SyncBootstrapClarificationAnswerDto {
  std::string id;
  std::string question_id;
  std::string workspace_id;
  std::string created_by_user_id;
  // Kept apart from created_by_user_id: each fills its own column, and neither stands in for the
  // other.
  std::string answered_by_user_id;
  std::string answer_md;
  // Follows the same chain as an evaluation's generation time: updated_at, then created_at, then
  // now.
  json::Value answered_at;
  json::Value created_at;
  json::Value updated_at;
  // Also written as the row's version, which later pulled changes leave as it is.
  std::int64_t server_version = 0;
};
// No key here names a fallback, the only record of this header without one.
TOVEMAR_RECORD(SyncBootstrapClarificationAnswerDto, field("id", &SyncBootstrapClarificationAnswerDto::id),
               field("questionId", &SyncBootstrapClarificationAnswerDto::question_id),
               field("workspaceId", &SyncBootstrapClarificationAnswerDto::workspace_id),
               field("createdByUserId", &SyncBootstrapClarificationAnswerDto::created_by_user_id),
               field("answeredByUserId", &SyncBootstrapClarificationAnswerDto::answered_by_user_id),
               field("answerMd", &SyncBootstrapClarificationAnswerDto::answer_md),
               field("answeredAt", &SyncBootstrapClarificationAnswerDto::answered_at),
               field("createdAt", &SyncBootstrapClarificationAnswerDto::created_at),
               field("updatedAt", &SyncBootstrapClarificationAnswerDto::updated_at),
               field("serverVersion", &SyncBootstrapClarificationAnswerDto::server_version))
TOVEMAR_RECORD_DECLARE(SyncBootstrapClarificationAnswerDto)

}  // namespace tovemar::hiring
