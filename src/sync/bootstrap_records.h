// The row records of a bootstrap page that belong to the task and note side
// of a workspace, and the invoice row: read by the rules of every sync wire
// record (object or array form, unknown keys skipped, repeated keys refused,
// null only where a field is optional or any value). A record holds exactly
// what the server sent; the bootstrap applier decides what each field means
// for the local tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/traits.h"
#include "json/value.h"
#include "sync/sync_records.h"
#include "util/result.h"

namespace tovemar::sync {

// Describes the rows of a bootstrap page as plain structs, each paired with a table that ties JSON
// keys to members through member pointers. An entry without or_else has no fallback for a missing
// key; the others name a function that supplies empty text, false, an empty list, JSON null or an
// absent optional. The fallback covers a missing key, not a null, so a null is still refused for a
// plain text, number, flag or list. The tables do not compare fields with each other. A new member
// needs both a struct line and a table entry, or it keeps its default.
inline std::string empty_text() { return {}; }
inline bool no_flag() { return false; }

// The one assignee of a task row: a string, number or boolean as its text,
// or the first such element of an array with text left after trimming;
// trimmed, and none when blank, null or an object.
Result<std::optional<std::string>> read_optional_assignee_id(json::Source& src);

// Only id, workspaceId and title lack a fallback, so {"id":"t1","workspaceId":"w1","title":"A"} is
// a complete task row: its optionals are absent, the author is empty text, both lists are empty
// and the created and updated times are JSON null.
struct SyncBootstrapTaskDto {
  std::string id;
  std::string workspace_id;
  std::optional<std::string> work_item_key;
  // A missing key gives empty text rather than an absent value, so test for empty before using
  // this as a user id.
  std::string author_user_id;
  std::optional<std::string> item_type;
  std::optional<std::string> visibility;
  std::string title;
  std::optional<std::string> body_md;
  std::optional<std::string> start_date;
  std::optional<std::string> due_date;
  std::optional<std::string> epic_id;
  std::optional<std::string> priority;
  // Read independently of is_done and completed_at. A row may carry just one of them, or values
  // that disagree, and the record keeps them as they came.
  std::optional<std::string> status;
  std::optional<bool> is_done;
  std::optional<bool> in_inbox;
  // Held as any JSON value, so its form is not checked while reading; code that uses it must cope
  // with whichever JSON type arrives.
  std::optional<json::Value> completed_at;
  std::optional<json::Value> archived_at;
  // Absent and 0 are different: a missing key leaves no value, while a 0 that was sent is kept as
  // 0.
  std::optional<std::int64_t> version;
  // JSON null stands both for a missing key and for a null that was sent; the two cannot be told
  // apart afterwards.
  json::Value created_at;
  json::Value updated_at;
  std::optional<json::Value> deleted_at;
  // Filled by read_optional_assignee_id from either of two keys, so at most one assignee survives:
  // "assigneeIds": ["", " u7 ", "u9"] gives "u7".
  std::optional<std::string> assignee_user_id;
  // An empty list means either that the server sent [] or that the key was missing, so it is no
  // proof that the tags were cleared. The same holds for mention_user_ids.
  std::vector<std::string> tag_ids;
  std::vector<std::string> mention_user_ids;
};
// Entries bind by member pointer, not by struct order; tagIds comes before assigneeUserId here but
// after it in the struct. Two members of the same type swapped between entries would still compile
// and silently exchange their values, so check key against member when editing.
TOVEMAR_RECORD(SyncBootstrapTaskDto, field("id", &SyncBootstrapTaskDto::id),
               field("workspaceId", &SyncBootstrapTaskDto::workspace_id),
               field("workItemKey", &SyncBootstrapTaskDto::work_item_key).or_else(absent<std::string>),
               field("authorUserId", &SyncBootstrapTaskDto::author_user_id).or_else(empty_text),
               field("itemType", &SyncBootstrapTaskDto::item_type).or_else(absent<std::string>),
               field("visibility", &SyncBootstrapTaskDto::visibility).or_else(absent<std::string>),
               field("title", &SyncBootstrapTaskDto::title),
               field("bodyMd", &SyncBootstrapTaskDto::body_md).or_else(absent<std::string>),
               field("startDate", &SyncBootstrapTaskDto::start_date).or_else(absent<std::string>),
               field("dueDate", &SyncBootstrapTaskDto::due_date).or_else(absent<std::string>),
               field("epicId", &SyncBootstrapTaskDto::epic_id).or_else(absent<std::string>),
               field("priority", &SyncBootstrapTaskDto::priority).or_else(absent<std::string>),
               field("status", &SyncBootstrapTaskDto::status).or_else(absent<std::string>),
               field("isDone", &SyncBootstrapTaskDto::is_done).or_else(absent<bool>),
               field("inInbox", &SyncBootstrapTaskDto::in_inbox).or_else(absent<bool>),
               field("completedAt", &SyncBootstrapTaskDto::completed_at).or_else(absent<json::Value>),
               field("archivedAt", &SyncBootstrapTaskDto::archived_at).or_else(absent<json::Value>),
               field("version", &SyncBootstrapTaskDto::version).or_else(absent<std::int64_t>),
               field("createdAt", &SyncBootstrapTaskDto::created_at).or_else(json_null),
               field("updatedAt", &SyncBootstrapTaskDto::updated_at).or_else(json_null),
               field("deletedAt", &SyncBootstrapTaskDto::deleted_at).or_else(absent<json::Value>),
               field("tagIds", &SyncBootstrapTaskDto::tag_ids).or_else(empty_list<std::string>),
               field("assigneeUserId", &SyncBootstrapTaskDto::assignee_user_id)
                   .alias("assigneeIds")
                   .read_with(read_optional_assignee_id)
                   .or_else(absent<std::string>),
               field("mentionUserIds", &SyncBootstrapTaskDto::mention_user_ids).or_else(empty_list<std::string>))
TOVEMAR_RECORD_DECLARE(SyncBootstrapTaskDto)

struct SyncBootstrapPersonalWorkItemFocusRankDto {
  // Workspace and user are optional here, unlike the workspace id of the other rows that carry
  // one, so code using the row must handle their absence.
  std::optional<std::string> workspace_id;
  std::optional<std::string> user_id;
  std::string task_id;
  // The 0 is only the value of a freshly made record, not a fallback: the table gives rank none.
  // No range is checked either, so a 0 or a negative rank is kept as sent.
  std::int64_t rank = 0;
  json::Value updated_at;
};
// With taskId and rank alone a row is complete: {"taskId":"t1","rank":2} reads with no workspace,
// no user and a null updatedAt.
TOVEMAR_RECORD(SyncBootstrapPersonalWorkItemFocusRankDto,
               field("workspaceId", &SyncBootstrapPersonalWorkItemFocusRankDto::workspace_id)
                   .or_else(absent<std::string>),
               field("userId", &SyncBootstrapPersonalWorkItemFocusRankDto::user_id).or_else(absent<std::string>),
               field("taskId", &SyncBootstrapPersonalWorkItemFocusRankDto::task_id),
               field("rank", &SyncBootstrapPersonalWorkItemFocusRankDto::rank),
               field("updatedAt", &SyncBootstrapPersonalWorkItemFocusRankDto::updated_at).or_else(json_null))
TOVEMAR_RECORD_DECLARE(SyncBootstrapPersonalWorkItemFocusRankDto)

struct SyncBootstrapNoteDto {
  // Id, workspace and title are the only members of a note without a fallback.
  std::string id;
  std::string workspace_id;
  std::string title;
  // A missing body reads as empty text, the same as a note whose body is empty. The task row
  // differs: its body_md stays absent, so the two cases remain distinct there.
  std::string body_md;
  std::string author_user_id;
  // A note without isPrivate reads as not private, through no_flag. Changing that fallback changes
  // how every note lacking the key is seen. A null is refused, since the member is not optional.
  bool is_private = false;
  // Absent when the note names no section. Whether a section row with this id exists is not
  // checked while reading.
  std::optional<std::string> section_id;
  std::optional<std::int64_t> version;
  json::Value created_at;
  json::Value updated_at;
  std::optional<json::Value> deleted_at;
  std::vector<std::string> tag_ids;
  // Read independently of is_private, so a list of users can arrive with either value of the flag;
  // the record does not reconcile the two.
  std::vector<std::string> shared_with_user_ids;
};
TOVEMAR_RECORD(SyncBootstrapNoteDto, field("id", &SyncBootstrapNoteDto::id),
               field("workspaceId", &SyncBootstrapNoteDto::workspace_id),
               field("title", &SyncBootstrapNoteDto::title),
               field("bodyMd", &SyncBootstrapNoteDto::body_md).or_else(empty_text),
               field("authorUserId", &SyncBootstrapNoteDto::author_user_id).or_else(empty_text),
               field("isPrivate", &SyncBootstrapNoteDto::is_private).or_else(no_flag),
               field("sectionId", &SyncBootstrapNoteDto::section_id).or_else(absent<std::string>),
               field("version", &SyncBootstrapNoteDto::version).or_else(absent<std::int64_t>),
               field("createdAt", &SyncBootstrapNoteDto::created_at).or_else(json_null),
               field("updatedAt", &SyncBootstrapNoteDto::updated_at).or_else(json_null),
               field("deletedAt", &SyncBootstrapNoteDto::deleted_at).or_else(absent<json::Value>),
               field("tagIds", &SyncBootstrapNoteDto::tag_ids).or_else(empty_list<std::string>),
               field("sharedWithUserIds", &SyncBootstrapNoteDto::shared_with_user_ids)
                   .or_else(empty_list<std::string>))
TOVEMAR_RECORD_DECLARE(SyncBootstrapNoteDto)

struct SyncBootstrapTaskNoteLinkDto {
  // The two ids are all that identifies a link. The row has no id, workspace, version or deletion
  // mark of its own, so the workspace must come from elsewhere when the link is applied.
  std::string task_id;
  std::string note_id;
  json::Value created_at;
  json::Value updated_at;
};
// Neither id has a fallback, so a link with one end missing is not read as a half-filled row.
TOVEMAR_RECORD(SyncBootstrapTaskNoteLinkDto, field("taskId", &SyncBootstrapTaskNoteLinkDto::task_id),
               field("noteId", &SyncBootstrapTaskNoteLinkDto::note_id),
               field("createdAt", &SyncBootstrapTaskNoteLinkDto::created_at).or_else(json_null),
               field("updatedAt", &SyncBootstrapTaskNoteLinkDto::updated_at).or_else(json_null))
TOVEMAR_RECORD_DECLARE(SyncBootstrapTaskNoteLinkDto)

struct SyncBootstrapNoteSectionDto {
  std::string id;
  std::string workspace_id;
  // Has no fallback, so a section row that carries deletedAt must still bring its name.
  std::string name;
  std::optional<std::int64_t> version;
  json::Value created_at;
  json::Value updated_at;
  // An optional around any JSON value: a missing key leaves the optional empty, whereas created_at
  // has no empty state and holds JSON null instead.
  std::optional<json::Value> deleted_at;
};
TOVEMAR_RECORD(SyncBootstrapNoteSectionDto, field("id", &SyncBootstrapNoteSectionDto::id),
               field("workspaceId", &SyncBootstrapNoteSectionDto::workspace_id),
               field("name", &SyncBootstrapNoteSectionDto::name),
               field("version", &SyncBootstrapNoteSectionDto::version).or_else(absent<std::int64_t>),
               field("createdAt", &SyncBootstrapNoteSectionDto::created_at).or_else(json_null),
               field("updatedAt", &SyncBootstrapNoteSectionDto::updated_at).or_else(json_null),
               field("deletedAt", &SyncBootstrapNoteSectionDto::deleted_at).or_else(absent<json::Value>))
TOVEMAR_RECORD_DECLARE(SyncBootstrapNoteSectionDto)

struct SyncBootstrapTagDto {
  std::string id;
  std::string workspace_id;
  std::string name;
  // Free text as far as reading goes; no colour format is checked, so validate it before parsing.
  std::optional<std::string> color;
  std::optional<std::int64_t> version;
  json::Value created_at;
  json::Value updated_at;
  std::optional<json::Value> deleted_at;
};
// As with sections, id, workspaceId and name are needed even on a row marked deleted; colour,
// version and times may be missing.
TOVEMAR_RECORD(SyncBootstrapTagDto, field("id", &SyncBootstrapTagDto::id),
               field("workspaceId", &SyncBootstrapTagDto::workspace_id), field("name", &SyncBootstrapTagDto::name),
               field("color", &SyncBootstrapTagDto::color).or_else(absent<std::string>),
               field("version", &SyncBootstrapTagDto::version).or_else(absent<std::int64_t>),
               field("createdAt", &SyncBootstrapTagDto::created_at).or_else(json_null),
               field("updatedAt", &SyncBootstrapTagDto::updated_at).or_else(json_null),
               field("deletedAt", &SyncBootstrapTagDto::deleted_at).or_else(absent<json::Value>))
TOVEMAR_RECORD_DECLARE(SyncBootstrapTagDto)

struct SyncBootstrapTemplateDto {
  std::string id;
  std::string workspace_id;
  // Absent when the server names no creator, whereas a task or note without an author gets empty
  // text. The two need different tests.
  std::optional<std::string> created_by_user_id;
  std::optional<std::string> archived_by_user_id;
  std::string name;
  // Has three states: true, false and not sent. The is_private flag of a note folds the last two
  // together, so do not treat this one as a plain bool.
  std::optional<bool> is_system;
  // Missing title format and body both become empty text, so a template can be read with a name
  // and nothing to fill in.
  std::string title_format;
  std::string body_md;
  // Any JSON value passes unchanged, so an array and a text that itself contains JSON both get
  // through undecoded; a missing key gives JSON null.
  json::Value auto_tags_json;
  std::optional<std::int64_t> version;
  json::Value created_at;
  json::Value updated_at;
  // Separate from deleted_at: a row may carry both marks, one or neither, and nothing here ranks
  // them.
  std::optional<json::Value> archived_at;
  std::optional<json::Value> deleted_at;
};
TOVEMAR_RECORD(SyncBootstrapTemplateDto, field("id", &SyncBootstrapTemplateDto::id),
               field("workspaceId", &SyncBootstrapTemplateDto::workspace_id),
               field("createdByUserId", &SyncBootstrapTemplateDto::created_by_user_id).or_else(absent<std::string>),
               field("archivedByUserId", &SyncBootstrapTemplateDto::archived_by_user_id)
                   .or_else(absent<std::string>),
               field("name", &SyncBootstrapTemplateDto::name),
               field("isSystem", &SyncBootstrapTemplateDto::is_system).or_else(absent<bool>),
               field("titleFormat", &SyncBootstrapTemplateDto::title_format).or_else(empty_text),
               field("bodyMd", &SyncBootstrapTemplateDto::body_md).or_else(empty_text),
               field("autoTagsJson", &SyncBootstrapTemplateDto::auto_tags_json).or_else(json_null),
               field("version", &SyncBootstrapTemplateDto::version).or_else(absent<std::int64_t>),
               field("createdAt", &SyncBootstrapTemplateDto::created_at).or_else(json_null),
               field("updatedAt", &SyncBootstrapTemplateDto::updated_at).or_else(json_null),
               field("archivedAt", &SyncBootstrapTemplateDto::archived_at).or_else(absent<json::Value>),
               field("deletedAt", &SyncBootstrapTemplateDto::deleted_at).or_else(absent<json::Value>))
TOVEMAR_RECORD_DECLARE(SyncBootstrapTemplateDto)

struct SyncBootstrapInvoiceDto {
  std::string id;
  std::string workspace_id;
  // Unlike the author of a task or note, this has no fallback, so an invoice row must bring its
  // creator's key.
  std::string created_by_user_id;
  std::optional<std::string> updated_by_user_id;
  // Direction and status are plain text with no list of allowed words checked here, so an
  // unfamiliar value reaches the code that uses the record.
  std::string direction;
  std::string status;
  std::optional<std::string> vendor_name;
  std::optional<std::string> customer_name;
  std::optional<std::string> invoice_number;
  // Kept as text and not parsed, so a malformed date is not noticed while reading. The same goes
  // for due_date.
  std::optional<std::string> invoice_date;
  std::optional<std::string> due_date;
  std::string currency;
  // The three amounts are whole numbers without a fallback, and their sum is not checked: subtotal
  // 1000 and tax 200 are read equally with total 1200 or total 1300. The zeros only initialise a
  // fresh record.
  std::int64_t subtotal_minor = 0;
  std::int64_t tax_minor = 0;
  std::int64_t total_minor = 0;
  std::optional<std::string> category;
  std::optional<std::string> notes;
  // A missing key gives JSON null, not an empty array, so check the type before walking the items.
  json::Value line_items;
  std::optional<json::Value> paid_at;
  // The approval status, the users and times of submission, approval and rejection, and the reason
  // are each optional on their own. A row can hold a status without the matching user or time, so
  // do not infer one from another.
  std::optional<std::string> outgoing_approval_status;
  std::optional<json::Value> submitted_for_approval_at;
  std::optional<std::string> approved_by_user_id;
  std::optional<json::Value> approved_at;
  std::optional<std::string> rejected_by_user_id;
  std::optional<json::Value> rejected_at;
  std::optional<std::string> rejection_reason;
  // Like line_items, null when the key is missing and otherwise whatever JSON was sent, with its
  // shape unchecked.
  json::Value outgoing_template_json;
  std::optional<json::Value> deleted_at;
  // Created and updated times have no fallback on invoices, while the other rows fall back to JSON
  // null. The keys must be present here, though a null under them is accepted because the member
  // takes any JSON value.
  json::Value created_at;
  json::Value updated_at;
  std::optional<std::int64_t> version;
};
// Adding or_else to an entry here loosens what counts as a readable invoice; the identity,
// direction, status, currency, amounts and the two row times are the entries without one.
TOVEMAR_RECORD(SyncBootstrapInvoiceDto, field("id", &SyncBootstrapInvoiceDto::id),
               field("workspaceId", &SyncBootstrapInvoiceDto::workspace_id),
               field("createdByUserId", &SyncBootstrapInvoiceDto::created_by_user_id),
               field("updatedByUserId", &SyncBootstrapInvoiceDto::updated_by_user_id).or_else(absent<std::string>),
               field("direction", &SyncBootstrapInvoiceDto::direction),
               field("status", &SyncBootstrapInvoiceDto::status),
               field("vendorName", &SyncBootstrapInvoiceDto::vendor_name).or_else(absent<std::string>),
               field("customerName", &SyncBootstrapInvoiceDto::customer_name).or_else(absent<std::string>),
               field("invoiceNumber", &SyncBootstrapInvoiceDto::invoice_number).or_else(absent<std::string>),
               field("invoiceDate", &SyncBootstrapInvoiceDto::invoice_date).or_else(absent<std::string>),
               field("dueDate", &SyncBootstrapInvoiceDto::due_date).or_else(absent<std::string>),
               field("currency", &SyncBootstrapInvoiceDto::currency),
               field("subtotalMinor", &SyncBootstrapInvoiceDto::subtotal_minor),
               field("taxMinor", &SyncBootstrapInvoiceDto::tax_minor),
               field("totalMinor", &SyncBootstrapInvoiceDto::total_minor),
               field("category", &SyncBootstrapInvoiceDto::category).or_else(absent<std::string>),
               field("notes", &SyncBootstrapInvoiceDto::notes).or_else(absent<std::string>),
               field("lineItems", &SyncBootstrapInvoiceDto::line_items).or_else(json_null),
               field("paidAt", &SyncBootstrapInvoiceDto::paid_at).or_else(absent<json::Value>),
               field("outgoingApprovalStatus", &SyncBootstrapInvoiceDto::outgoing_approval_status)
                   .or_else(absent<std::string>),
               field("submittedForApprovalAt", &SyncBootstrapInvoiceDto::submitted_for_approval_at)
                   .or_else(absent<json::Value>),
               field("approvedByUserId", &SyncBootstrapInvoiceDto::approved_by_user_id)
                   .or_else(absent<std::string>),
               field("approvedAt", &SyncBootstrapInvoiceDto::approved_at).or_else(absent<json::Value>),
               field("rejectedByUserId", &SyncBootstrapInvoiceDto::rejected_by_user_id)
                   .or_else(absent<std::string>),
               field("rejectedAt", &SyncBootstrapInvoiceDto::rejected_at).or_else(absent<json::Value>),
               field("rejectionReason", &SyncBootstrapInvoiceDto::rejection_reason).or_else(absent<std::string>),
               field("outgoingTemplateJson", &SyncBootstrapInvoiceDto::outgoing_template_json).or_else(json_null),
               field("deletedAt", &SyncBootstrapInvoiceDto::deleted_at).or_else(absent<json::Value>),
               field("createdAt", &SyncBootstrapInvoiceDto::created_at),
               field("updatedAt", &SyncBootstrapInvoiceDto::updated_at),
               field("version", &SyncBootstrapInvoiceDto::version).or_else(absent<std::int64_t>))
TOVEMAR_RECORD_DECLARE(SyncBootstrapInvoiceDto)

}  // namespace tovemar::sync
