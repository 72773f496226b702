// The booking mirror as the interface reads it: one record per row of the
// six booking tables, the detail of one booking, and the row readers that
// build them. Instants are held as the RFC 3339 text they are answered with
// (UTC, three fraction digits, "Z"); flags as booleans; every key is always
// written, an absent value as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "db/sqlite.h"
#include "features/booking/booking_bootstrap_records.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::booking {

// One settings row, filled by booking_settings_record_from_row. Every column behind it must be
// non-NULL; a workspace without settings is an absent record, not one with empty members.
struct WorkspaceBookingSettingsRecord {
  std::string workspace_id;
  std::string display_name;
  // The reader sets only the mode in here, from the cancellation_mode column.
  SyncBootstrapBookingCancellationPolicyDto cancellation_policy;
  // Stored as integer milliseconds and converted by the reader, so code that needs to do
  // arithmetic on it must parse the text again.
  std::string created_at;
  std::string updated_at;
  // The zero is only a starting value; the reader replaces it with the stored integer or fails the
  // row.
  std::int64_t server_version = 0;
};
// Pairs each member with the key it is written under. A new member needs an entry here, a name in
// the column list and a read at the matching position in the row reader.
TOVEMAR_RECORD(WorkspaceBookingSettingsRecord, field("workspaceId", &WorkspaceBookingSettingsRecord::workspace_id),
               field("displayName", &WorkspaceBookingSettingsRecord::display_name),
               field("cancellationPolicy", &WorkspaceBookingSettingsRecord::cancellation_policy),
               field("createdAt", &WorkspaceBookingSettingsRecord::created_at),
               field("updatedAt", &WorkspaceBookingSettingsRecord::updated_at),
               field("serverVersion", &WorkspaceBookingSettingsRecord::server_version))
TOVEMAR_RECORD_DECLARE(WorkspaceBookingSettingsRecord)

struct WorkspaceBookingQuestionRecord {
  // This and the workspace id are required text and are passed on exactly as stored.
  std::string id;
  std::string workspace_id;
  std::string label;
  // None stands for NULL alone; an empty description stays an empty string.
  std::optional<std::string> description;
  // Comes from the question_type column. The text is not checked against a set of known types, so
  // a reader of this record must cope with one it does not know.
  std::string type;
  // Stored as an integer, where any nonzero value is true.
  bool required = false;
  bool active = false;
  // The stored sort number. The row reader does not sort by it or check it for gaps or duplicates;
  // the order of a list is that of its statement.
  std::int64_t order_index = 0;
  std::string created_by_user_id;
  // None when the column is NULL, while the creator above must be present.
  std::optional<std::string> updated_by_user_id;
  std::string created_at;
  std::string updated_at;
  // None when the row carries no deletion time. The row reader accepts deleted rows too, so
  // leaving them out is up to the statement.
  std::optional<std::string> deleted_at;
  std::int64_t server_version = 0;
};
// The keys differ from the column names in places: the column question_type is the member type and
// the key "type".
TOVEMAR_RECORD(WorkspaceBookingQuestionRecord, field("id", &WorkspaceBookingQuestionRecord::id),
               field("workspaceId", &WorkspaceBookingQuestionRecord::workspace_id),
               field("label", &WorkspaceBookingQuestionRecord::label),
               field("description", &WorkspaceBookingQuestionRecord::description),
               field("type", &WorkspaceBookingQuestionRecord::type),
               field("required", &WorkspaceBookingQuestionRecord::required),
               field("active", &WorkspaceBookingQuestionRecord::active),
               field("orderIndex", &WorkspaceBookingQuestionRecord::order_index),
               field("createdByUserId", &WorkspaceBookingQuestionRecord::created_by_user_id),
               field("updatedByUserId", &WorkspaceBookingQuestionRecord::updated_by_user_id),
               field("createdAt", &WorkspaceBookingQuestionRecord::created_at),
               field("updatedAt", &WorkspaceBookingQuestionRecord::updated_at),
               field("deletedAt", &WorkspaceBookingQuestionRecord::deleted_at),
               field("serverVersion", &WorkspaceBookingQuestionRecord::server_version))
TOVEMAR_RECORD_DECLARE(WorkspaceBookingQuestionRecord)

struct WorkspaceBookingLinkRecord {
  // The link's own id, the value that slots and bookings carry as booking_link_id.
  std::string id;
  std::string workspace_id;
  // A second identifier beside id, read from its own column. Both are plain text, so mixing them
  // up is not caught by the compiler or by the row reader.
  std::string public_id;
  std::string title;
  std::optional<std::string> description;
  // Any stored integer is accepted, including zero and negative ones; no range is enforced on
  // reading.
  std::int64_t duration_minutes = 0;
  // Passed on as stored. It is not derived from the three optional times below, nor compared with
  // them.
  std::string status;
  std::string timezone;
  std::string created_by_user_id;
  std::string created_at;
  std::string updated_at;
  // The three times from here on are independent of each other: each is none exactly when its
  // column is NULL.
  std::optional<std::string> published_at;
  std::optional<std::string> disabled_at;
  std::optional<std::string> deleted_at;
  std::int64_t server_version = 0;
};
// The entries follow the member order and not the select order: createdAt stands before
// publishedAt here, while the statement reads published_at at 9 and created_at at 12.
TOVEMAR_RECORD(WorkspaceBookingLinkRecord, field("id", &WorkspaceBookingLinkRecord::id),
               field("workspaceId", &WorkspaceBookingLinkRecord::workspace_id),
               field("publicId", &WorkspaceBookingLinkRecord::public_id),
               field("title", &WorkspaceBookingLinkRecord::title),
               field("description", &WorkspaceBookingLinkRecord::description),
               field("durationMinutes", &WorkspaceBookingLinkRecord::duration_minutes),
               field("status", &WorkspaceBookingLinkRecord::status),
               field("timezone", &WorkspaceBookingLinkRecord::timezone),
               field("createdByUserId", &WorkspaceBookingLinkRecord::created_by_user_id),
               field("createdAt", &WorkspaceBookingLinkRecord::created_at),
               field("updatedAt", &WorkspaceBookingLinkRecord::updated_at),
               field("publishedAt", &WorkspaceBookingLinkRecord::published_at),
               field("disabledAt", &WorkspaceBookingLinkRecord::disabled_at),
               field("deletedAt", &WorkspaceBookingLinkRecord::deleted_at),
               field("serverVersion", &WorkspaceBookingLinkRecord::server_version))
TOVEMAR_RECORD_DECLARE(WorkspaceBookingLinkRecord)

struct WorkspaceBookingAvailabilitySlotRecord {
  // A slot's id, to which a confirmed booking points with its availability_slot_id.
  std::string id;
  std::string workspace_id;
  std::string booking_link_id;
  std::string created_by_user_id;
  std::string status;
  // Required text, while the dates, weekday and local times below are all optional. No rule that
  // ties a kind to the values it needs is checked here.
  std::string recurrence_kind;
  std::string timezone;
  // An instant in UTC when present; the timezone above is separate text and is not applied to it.
  std::optional<std::string> starts_at;
  std::optional<std::string> ends_at;
  // The stored number as it is. Its range is not checked, so test both presence and value before
  // using it as an index.
  std::optional<std::int64_t> weekday;
  // The local times and the recurrence dates below are text columns copied unchanged. They do not
  // go through the millisecond conversion that starts_at and ends_at do.
  std::optional<std::string> local_start_time;
  std::optional<std::string> local_end_time;
  std::optional<std::string> recurrence_starts_on;
  std::optional<std::string> recurrence_ends_on;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> deleted_at;
  std::int64_t server_version = 0;
  // Starts as true, unlike the other flags of these records, but that matters only for a record
  // built by hand. The reader always sets it from position 18, and NULL there fails the row
  // instead of leaving true.
  bool show_in_shared_calendar = true;
};
// showInSharedCalendar comes last here as it does in the column list; between the two, the
// creation, update and deletion times are ordered differently.
TOVEMAR_RECORD(WorkspaceBookingAvailabilitySlotRecord, field("id", &WorkspaceBookingAvailabilitySlotRecord::id),
               field("workspaceId", &WorkspaceBookingAvailabilitySlotRecord::workspace_id),
               field("bookingLinkId", &WorkspaceBookingAvailabilitySlotRecord::booking_link_id),
               field("createdByUserId", &WorkspaceBookingAvailabilitySlotRecord::created_by_user_id),
               field("status", &WorkspaceBookingAvailabilitySlotRecord::status),
               field("recurrenceKind", &WorkspaceBookingAvailabilitySlotRecord::recurrence_kind),
               field("timezone", &WorkspaceBookingAvailabilitySlotRecord::timezone),
               field("startsAt", &WorkspaceBookingAvailabilitySlotRecord::starts_at),
               field("endsAt", &WorkspaceBookingAvailabilitySlotRecord::ends_at),
               field("weekday", &WorkspaceBookingAvailabilitySlotRecord::weekday),
               field("localStartTime", &WorkspaceBookingAvailabilitySlotRecord::local_start_time),
               field("localEndTime", &WorkspaceBookingAvailabilitySlotRecord::local_end_time),
               field("recurrenceStartsOn", &WorkspaceBookingAvailabilitySlotRecord::recurrence_starts_on),
               field("recurrenceEndsOn", &WorkspaceBookingAvailabilitySlotRecord::recurrence_ends_on),
               field("createdAt", &WorkspaceBookingAvailabilitySlotRecord::created_at),
               field("updatedAt", &WorkspaceBookingAvailabilitySlotRecord::updated_at),
               field("deletedAt", &WorkspaceBookingAvailabilitySlotRecord::deleted_at),
               field("serverVersion", &WorkspaceBookingAvailabilitySlotRecord::server_version),
               field("showInSharedCalendar", &WorkspaceBookingAvailabilitySlotRecord::show_in_shared_calendar))
TOVEMAR_RECORD_DECLARE(WorkspaceBookingAvailabilitySlotRecord)

struct WorkspaceConfirmedBookingRecord {
  // The booking's own id, which its answers repeat as booking_id.
  std::string id;
  std::string workspace_id;
  std::string booking_link_id;
  // Required, so a booking row whose slot id is NULL cannot be read, even though the slot
  // creator's id further down may be absent.
  std::string availability_slot_id;
  std::string public_id;
  std::string status;
  // Start and end are required instants. That the end follows the start is not checked.
  std::string starts_at;
  std::string ends_at;
  std::string timezone;
  // Gathers the columns customer_name, customer_email, customer_phone and customer_company. Each
  // must be non-NULL text.
  SyncBootstrapBookingCustomerDto customer;
  // Read from its own column and not computed from customer.email, so the two agree only as far as
  // the stored row does.
  std::string customer_email_normalized;
  // The title and duration come from the booking row itself. Reading a booking does not consult
  // the link, so these values can differ from the link record's current ones.
  std::string booking_link_title_snapshot;
  std::int64_t booking_link_duration_minutes_snapshot = 0;
  // Optional, in contrast to the link creator's id below; code that looks for the responsible user
  // must handle none here.
  std::optional<std::string> slot_created_by_user_id;
  std::string link_created_by_user_id;
  std::string created_at;
  std::string updated_at;
  // Cancellation and deletion are held apart: a row can carry either time, both or neither, and
  // status is not adjusted to match.
  std::optional<std::string> cancelled_at;
  std::optional<std::string> deleted_at;
  std::int64_t server_version = 0;
};
// Writes the customer as one value under "customer", although the table holds it in four columns.
TOVEMAR_RECORD(WorkspaceConfirmedBookingRecord, field("id", &WorkspaceConfirmedBookingRecord::id),
               field("workspaceId", &WorkspaceConfirmedBookingRecord::workspace_id),
               field("bookingLinkId", &WorkspaceConfirmedBookingRecord::booking_link_id),
               field("availabilitySlotId", &WorkspaceConfirmedBookingRecord::availability_slot_id),
               field("publicId", &WorkspaceConfirmedBookingRecord::public_id),
               field("status", &WorkspaceConfirmedBookingRecord::status),
               field("startsAt", &WorkspaceConfirmedBookingRecord::starts_at),
               field("endsAt", &WorkspaceConfirmedBookingRecord::ends_at),
               field("timezone", &WorkspaceConfirmedBookingRecord::timezone),
               field("customer", &WorkspaceConfirmedBookingRecord::customer),
               field("customerEmailNormalized", &WorkspaceConfirmedBookingRecord::customer_email_normalized),
               field("bookingLinkTitleSnapshot", &WorkspaceConfirmedBookingRecord::booking_link_title_snapshot),
               field("bookingLinkDurationMinutesSnapshot",
                     &WorkspaceConfirmedBookingRecord::booking_link_duration_minutes_snapshot),
               field("slotCreatedByUserId", &WorkspaceConfirmedBookingRecord::slot_created_by_user_id),
               field("linkCreatedByUserId", &WorkspaceConfirmedBookingRecord::link_created_by_user_id),
               field("createdAt", &WorkspaceConfirmedBookingRecord::created_at),
               field("updatedAt", &WorkspaceConfirmedBookingRecord::updated_at),
               field("cancelledAt", &WorkspaceConfirmedBookingRecord::cancelled_at),
               field("deletedAt", &WorkspaceConfirmedBookingRecord::deleted_at),
               field("serverVersion", &WorkspaceConfirmedBookingRecord::server_version))
TOVEMAR_RECORD_DECLARE(WorkspaceConfirmedBookingRecord)

struct WorkspaceBookingAnswerRecord {
  std::string id;
  std::string workspace_id;
  // The id of the booking this answer belongs to, from which answers can be grouped under their
  // booking.
  std::string booking_id;
  // May be none, so do not use it as the key of an answer; id is always present.
  std::optional<std::string> question_id;
  // The question's label, type and required flag as held in the answer row. They let an answer be
  // shown without loading the question.
  std::string question_label_snapshot;
  std::string question_type_snapshot;
  bool required_snapshot = false;
  // Required text: an answer left blank has to be stored as empty text, because NULL fails the
  // row.
  std::string answer_text;
  // The position held in the answer row, separate from the question's order_index and not compared
  // with it.
  std::int64_t order_index_snapshot = 0;
  std::string created_at;
  std::int64_t server_version = 0;
};
// The snapshot members keep their suffix in the keys, so they cannot be taken for the question's
// current values.
TOVEMAR_RECORD(WorkspaceBookingAnswerRecord, field("id", &WorkspaceBookingAnswerRecord::id),
               field("workspaceId", &WorkspaceBookingAnswerRecord::workspace_id),
               field("bookingId", &WorkspaceBookingAnswerRecord::booking_id),
               field("questionId", &WorkspaceBookingAnswerRecord::question_id),
               field("questionLabelSnapshot", &WorkspaceBookingAnswerRecord::question_label_snapshot),
               field("questionTypeSnapshot", &WorkspaceBookingAnswerRecord::question_type_snapshot),
               field("requiredSnapshot", &WorkspaceBookingAnswerRecord::required_snapshot),
               field("answerText", &WorkspaceBookingAnswerRecord::answer_text),
               field("orderIndexSnapshot", &WorkspaceBookingAnswerRecord::order_index_snapshot),
               field("createdAt", &WorkspaceBookingAnswerRecord::created_at),
               field("serverVersion", &WorkspaceBookingAnswerRecord::server_version))
TOVEMAR_RECORD_DECLARE(WorkspaceBookingAnswerRecord)

struct WorkspaceConfirmedBookingDetail {
  // Has the type that confirmed_booking_record_from_row builds; no single row reader fills the
  // whole detail.
  WorkspaceConfirmedBookingRecord booking;
  // A vector has no null state, so a booking without answers holds an empty list.
  std::vector<WorkspaceBookingAnswerRecord> answers;
};
// Both parts are records with writers of their own, so a change to their keys shows up here
// without an edit.
TOVEMAR_RECORD(WorkspaceConfirmedBookingDetail, field("booking", &WorkspaceConfirmedBookingDetail::booking),
               field("answers", &WorkspaceConfirmedBookingDetail::answers))
TOVEMAR_RECORD_DECLARE(WorkspaceConfirmedBookingDetail)

// None for none, else millis_to_rfc3339.
std::optional<std::string> optional_millis_to_rfc3339(const std::optional<std::int64_t>& millis);

// The column lists of the read statements, in the order the row readers
// take them.
inline constexpr std::string_view kBookingSettingsColumns =
    "workspace_id, display_name, cancellation_mode, created_at, updated_at, server_version";
// Fourteen names, read at positions 0 to 13. A name inserted in the middle shifts each later
// position, so the reader must change in the same step.
inline constexpr std::string_view kBookingQuestionColumns =
    "id, workspace_id, label, description, question_type, required, active, order_index, created_by_user_id, "
    "updated_by_user_id, created_at, updated_at, deleted_at, server_version";
// Fifteen names, positions 0 to 14. Each broken line ends in a comma and a space because adjacent
// literals are joined with nothing between them.
inline constexpr std::string_view kBookingLinkColumns =
    "id, workspace_id, public_id, title, description, duration_minutes, status, timezone, created_by_user_id, "
    "published_at, disabled_at, deleted_at, created_at, updated_at, server_version";
// Nineteen names, positions 0 to 18. Adding a column at the end, as with show_in_shared_calendar,
// leaves the existing positions alone.
inline constexpr std::string_view kBookingSlotColumns =
    "id, workspace_id, booking_link_id, created_by_user_id, status, recurrence_kind, timezone, starts_at, ends_at, "
    "weekday, local_start_time, local_end_time, recurrence_starts_on, recurrence_ends_on, deleted_at, created_at, "
    "updated_at, server_version, show_in_shared_calendar";
// Twenty-three names, positions 0 to 22; the four customer columns sit together at 9 to 12.
inline constexpr std::string_view kConfirmedBookingColumns =
    "id, workspace_id, booking_link_id, availability_slot_id, public_id, status, starts_at, ends_at, timezone, "
    "customer_name, customer_email, customer_phone, customer_company, customer_email_normalized, "
    "booking_link_title_snapshot, booking_link_duration_minutes_snapshot, slot_created_by_user_id, "
    "link_created_by_user_id, cancelled_at, deleted_at, created_at, updated_at, server_version";
// Eleven names, positions 0 to 10.
inline constexpr std::string_view kBookingAnswerColumns =
    "id, workspace_id, booking_id, question_id, question_label_snapshot, question_type_snapshot, required_snapshot, "
    "answer_text, order_index_snapshot, created_at, server_version";

// Row readers over a statement that selects the columns above. Each column
// is read strictly by its declared kind: no conversion between text and
// numbers, NULL only in an optional column. The error names the column, e.g.
// "column 5 (duration_minutes) holds text, expected integer".
Result<WorkspaceBookingSettingsRecord> booking_settings_record_from_row(const db::Statement& row);
// The kind check does not notice two columns of the same kind in the wrong order: swapping
// required and active, both integers, would read without an error and exchange their meanings.
Result<WorkspaceBookingQuestionRecord> booking_question_record_from_row(const db::Statement& row);
// The statement must already stand on a row; the reader neither steps nor resets it.
Result<WorkspaceBookingLinkRecord> booking_link_record_from_row(const db::Statement& row);
// Fails on the first bad column, so one malformed slot gives an error and not a record with gaps.
Result<WorkspaceBookingAvailabilitySlotRecord> booking_slot_record_from_row(const db::Statement& row);
// Needs the full list of 23 columns: a shorter select ends in "Invalid column index" for the first
// missing position.
Result<WorkspaceConfirmedBookingRecord> confirmed_booking_record_from_row(const db::Statement& row);
// Reads one answer; collecting the answers of a booking is left to the caller that steps the
// statement.
Result<WorkspaceBookingAnswerRecord> booking_answer_record_from_row(const db::Statement& row);

}  // namespace tovemar::booking
