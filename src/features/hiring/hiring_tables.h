// The eight hiring tables of the local mirror, each declared once as its
// columns: the SQL column, the member key it is read from (a pulled change's
// `set`, a bootstrap record's member of that name), how the member is read,
// and what a missing or unreadable member writes. A pulled change's
// placeholder insert and whole-row update, and the bootstrap's plain insert,
// all follow from the declaration, in declared order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "db/column_table.h"

namespace tovemar::hiring {

enum class Kind {
  Id,               // the row's own id
  Workspace,        // the sync run's workspace, never the member's
  Text,             // text, else the column's default text
  OptionalText,     // text, else NULL
  Instant,          // an instant, else the column it falls back to (else now)
  OptionalInstant,  // an instant, else NULL
  Integer,          // an integer, else the column's default number
  Flag,             // a boolean as 1/0, else the column's default number
  Number,           // a finite number, else 0
  Document,         // a JSON value as compact text with sorted keys, "null" when missing
};

// A hiring column: the shared declaration, and what only hiring reads.
struct Column : db::Column<Kind, Column> {
  // The placeholder of a new row holds the row's own id here, so that two
  // placeholders never collide on a unique key before their update.
  bool own_id_placeholder = false;
  // A pulled change's update writes the column; the sync run stamps
  // `server_version` afterwards, and some tables keep `version`.
  bool pulled = true;
  // The bootstrap record's member, where it is not `key`.
  std::string_view bootstrap_key = {};
  // Instants: the key of the column whose value stands in for a missing
  // member, in a pulled change and in a bootstrap record; empty means now.
  std::string_view pulled_after = {};
  std::string_view bootstrap_after = {};

  constexpr Column placeholder_own_id() const {
    Column c = *this;
    c.own_id_placeholder = true;
    return c;
  }
  constexpr Column kept_by_pull() const {
    Column c = *this;
    c.pulled = false;
    return c;
  }
  constexpr Column bootstrap_from(std::string_view k) const {
    Column c = *this;
    c.bootstrap_key = k;
    return c;
  }
  constexpr Column after(std::string_view pulled_key, std::string_view bootstrap_key_) const {
    Column c = *this;
    c.pulled_after = pulled_key;
    c.bootstrap_after = bootstrap_key_;
    return c;
  }
  constexpr std::string_view record_key() const { return bootstrap_key.empty() ? key : bootstrap_key; }
};

constexpr Column column(std::string_view name, std::string_view key, Kind kind) { return Column{{name, key, kind}}; }

struct Table : db::Table<Column> {
  // "<context>: <database text>" of each statement.
  std::string_view ensure_failed;
  std::string_view patch_failed;
  std::string_view bootstrap_failed;
};

using db::column_index;

// INSERT OR IGNORE of a placeholder: ?1 the id, ?2 the workspace, ?3 now.
std::string ensure_sql(const Table& table);
// UPDATE of every pulled column in declared order, then the id.
std::string update_sql(const Table& table);
// INSERT of every column in declared order.
std::string insert_sql(const Table& table);

namespace columns {

// The columns every hiring row opens and closes with.
inline constexpr Column kId = column("id", "id", Kind::Id);
inline constexpr Column kWorkspace = column("workspace_id", "workspaceId", Kind::Workspace);
inline constexpr Column kCreatedBy = column("created_by_user_id", "createdByUserId", Kind::Text);
inline constexpr Column kCreatedAt = column("created_at", "createdAt", Kind::Instant);
// A bootstrap record's missing update time is its creation time; a pulled
// change's is now.
inline constexpr Column kUpdatedAt = column("updated_at", "updatedAt", Kind::Instant).after("", "createdAt");
inline constexpr Column kServerVersion = column("server_version", "serverVersion", Kind::Integer).kept_by_pull();
// Where a bootstrap record carries no version, the row's version is its
// server version; a pulled change leaves it or reads its own.
inline constexpr Column kVersionKept =
    column("version", "version", Kind::Integer).kept_by_pull().bootstrap_from("serverVersion");
inline constexpr Column kVersionPulled = column("version", "version", Kind::Integer).bootstrap_from("serverVersion");
inline constexpr Column kVersion = column("version", "version", Kind::Integer);

inline constexpr Column kSessions[] = {
    kId,
    kWorkspace,
    kCreatedBy,
    column("title", "title", Kind::Text),
    column("status", "status", Kind::Text).or_text("draft"),
    column("current_step_key", "currentStepKey", Kind::Text),
    column("source_tool_key", "sourceToolKey", Kind::Text),
    column("archived_at", "archivedAt", Kind::OptionalInstant),
    kCreatedAt,
    kUpdatedAt,
    kVersionKept,
    kServerVersion,
};

inline constexpr Column kWorkflowSteps[] = {
    kId,
    column("session_id", "sessionId", Kind::Text).placeholder_own_id(),
    kWorkspace,
    kCreatedBy,
    column("step_key", "stepKey", Kind::Text).placeholder_own_id(),
    column("order_index", "orderIndex", Kind::Integer),
    column("status", "status", Kind::Text).or_text("pending"),
    column("notes_md", "notesMd", Kind::OptionalText),
    kCreatedAt,
    kUpdatedAt,
    kVersionKept,
    kServerVersion,
};

inline constexpr Column kJobPostings[] = {
    kId,
    column("session_id", "sessionId", Kind::Text),
    kWorkspace,
    kCreatedBy,
    column("role_title", "roleTitle", Kind::Text),
    column("summary_md", "summaryMd", Kind::OptionalText),
    column("structured_fields_json", "structuredFieldsJson", Kind::Document),
    column("free_text_md", "freeTextMd", Kind::OptionalText),
    column("example_announcements_json", "exampleAnnouncementsJson", Kind::Document),
    column("draft_body_md", "draftBodyMd", Kind::OptionalText),
    kCreatedAt,
    kUpdatedAt,
    kVersion,
    kServerVersion,
};

// The token is unique over the whole table: an empty placeholder token would
// collide with any stored template holding the empty token, and the template
// would silently not be stored. Its own id cannot collide that way.
inline constexpr Column kIntakeFormTemplates[] = {
    kId,
    column("job_posting_id", "jobPostingId", Kind::Text),
    kWorkspace,
    kCreatedBy,
    column("fields_json", "fieldsJson", Kind::Document),
    column("submission_limit_per_day", "submissionLimitPerDay", Kind::Integer).or_number(25),
    column("active", "active", Kind::Flag).or_number(1),
    column("submission_token", "submissionToken", Kind::Text).placeholder_own_id(),
    kCreatedAt,
    kUpdatedAt,
    kVersionPulled,
    kServerVersion,
};

inline constexpr Column kCandidateRecords[] = {
    kId,
    column("session_id", "sessionId", Kind::Text),
    kWorkspace,
    kCreatedBy,
    column("display_name", "displayName", Kind::Text),
    column("contact_json", "contactJson", Kind::Document),
    column("resume_text_md", "resumeTextMd", Kind::OptionalText),
    column("resume_file_id", "resumeFileId", Kind::OptionalText),
    column("source_kind", "sourceKind", Kind::Text).or_text("manual"),
    kCreatedAt,
    kUpdatedAt,
    kVersionKept,
    kServerVersion,
};

// Submission, then creation, then update time each stand in for the next.
inline constexpr Column kIntakeSubmissions[] = {
    kId,
    column("template_id", "templateId", Kind::Text),
    column("job_posting_id", "jobPostingId", Kind::Text),
    kWorkspace,
    kCreatedBy,
    column("raw_payload_json", "rawPayloadJson", Kind::Document),
    column("status", "status", Kind::Text).or_text("new"),
    column("candidate_record_id", "candidateRecordId", Kind::OptionalText),
    column("submitted_at", "submittedAt", Kind::Instant),
    kCreatedAt.after("submittedAt", "submittedAt"),
    kUpdatedAt.after("createdAt", "createdAt"),
    kVersionPulled,
    kServerVersion,
};

inline constexpr Column kMatchEvaluations[] = {
    kId,
    column("candidate_id", "candidateId", Kind::Text).placeholder_own_id(),
    column("job_posting_id", "jobPostingId", Kind::Text).placeholder_own_id(),
    kWorkspace,
    kCreatedBy,
    kVersion,
    column("overall_score", "overallScore", Kind::Number),
    column("rubric_version", "rubricVersion", Kind::Text),
    column("generated_at", "generatedAt", Kind::Instant).after("updatedAt", "updatedAt"),
    kCreatedAt,
    kUpdatedAt,
    kServerVersion,
};

inline constexpr Column kClarificationAnswers[] = {
    kId,
    column("question_id", "questionId", Kind::Text),
    kWorkspace,
    kCreatedBy,
    column("answered_by_user_id", "answeredByUserId", Kind::Text),
    column("answer_md", "answerMd", Kind::Text),
    column("answered_at", "answeredAt", Kind::Instant).after("updatedAt", "updatedAt"),
    kCreatedAt,
    kUpdatedAt,
    kVersionKept,
    kServerVersion,
};

}  // namespace columns

inline constexpr Table kHiringSessions{{"hiring_sessions", columns::kSessions}, "DB hiring session ensure failed",
                                       "DB hiring session patch failed", "DB bootstrap hiring session insert failed"};
inline constexpr Table kHiringWorkflowSteps{{"hiring_workflow_steps", columns::kWorkflowSteps},
                                            "DB hiring workflow step ensure failed",
                                            "DB hiring workflow step patch failed",
                                            "DB bootstrap workflow step insert failed"};
inline constexpr Table kJobPostings{{"job_postings", columns::kJobPostings}, "DB job posting ensure failed",
                                    "DB job posting patch failed", "DB bootstrap job posting insert failed"};
inline constexpr Table kIntakeFormTemplates{{"intake_form_templates", columns::kIntakeFormTemplates},
                                            "DB intake form template ensure failed",
                                            "DB intake form template patch failed",
                                            "DB bootstrap intake form template insert failed"};
inline constexpr Table kCandidateRecords{{"candidate_records", columns::kCandidateRecords},
                                         "DB candidate record ensure failed", "DB candidate record patch failed",
                                         "DB bootstrap candidate insert failed"};
inline constexpr Table kIntakeSubmissions{{"intake_submissions", columns::kIntakeSubmissions},
                                          "DB intake submission ensure failed", "DB intake submission patch failed",
                                          "DB bootstrap intake submission insert failed"};
inline constexpr Table kMatchEvaluations{{"match_evaluations", columns::kMatchEvaluations},
                                         "DB match evaluation ensure failed", "DB match evaluation patch failed",
                                         "DB bootstrap match evaluation insert failed"};
inline constexpr Table kClarificationAnswers{{"clarification_answers", columns::kClarificationAnswers},
                                             "DB clarification answer ensure failed",
                                             "DB clarification answer patch failed",
                                             "DB bootstrap clarification answer insert failed"};

}  // namespace tovemar::hiring
