// The row readers of the booking tables and the records' writers.
#include "features/booking/booking_records.h"

#include "util/time.h"

namespace tovemar::booking {

// Each line here matches a TOVEMAR_RECORD_DECLARE in the header, so a record added there needs its
// line here as well.
TOVEMAR_RECORD_DEFINE(WorkspaceBookingSettingsRecord)
TOVEMAR_RECORD_DEFINE(WorkspaceBookingQuestionRecord)
TOVEMAR_RECORD_DEFINE(WorkspaceBookingLinkRecord)
TOVEMAR_RECORD_DEFINE(WorkspaceBookingAvailabilitySlotRecord)
TOVEMAR_RECORD_DEFINE(WorkspaceConfirmedBookingRecord)
TOVEMAR_RECORD_DEFINE(WorkspaceBookingAnswerRecord)
TOVEMAR_RECORD_DEFINE(WorkspaceConfirmedBookingDetail)

std::optional<std::string> optional_millis_to_rfc3339(const std::optional<std::int64_t>& millis) {
  // This tests presence, not zero: a stored 0 is a real instant and becomes
  // "1970-01-01T00:00:00.000Z", while none stays none.
  if (!millis) return std::nullopt;
  return time::millis_to_rfc3339(*millis);
}

namespace {

// Gives the word that Columns::expect puts in its error for the kind it found.
std::string_view storage_class(db::ColumnType type) {
  switch (type) {
    case db::ColumnType::Integer: return "integer";
    case db::ColumnType::Float: return "real";
    case db::ColumnType::Text: return "text";
    case db::ColumnType::Blob: return "blob";
    // Null leaves the switch for the shared return below, which also gives a value outside the
    // enum an answer. Without a default label, a compiler can warn when a new kind has no case.
    case db::ColumnType::Null: break;
  }
  return "null";
}

// Strict reads of one result row by position. A stored value of another
// storage class is never converted: text in an integer column fails the row
// rather than reading as 0.
class Columns {
 public:
  // Keeps a reference only, so the statement must outlive this object and stay on the same row
  // while it is read.
  explicit Columns(const db::Statement& row) : row_(row) {}

  Result<std::string> text(int i) const {
    // The kind is checked before the fetch because SQLite's own column getters convert a value to
    // the requested type instead of failing.
    TRY_VOID(expect(i, db::ColumnType::Text, "text"));
    return row_.column_text(i);
  }
  Result<std::optional<std::string>> optional_text(int i) const {
    // Only NULL gives none. Any other value goes through the strict read, so an integer in an
    // optional text column still fails the row.
    if (TRY(is_null(i))) return std::nullopt;
    return TRY(text(i));
  }
  Result<std::int64_t> integer(int i) const {
    TRY_VOID(expect(i, db::ColumnType::Integer, "integer"));
    return row_.column_i64(i);
  }
  Result<std::optional<std::int64_t>> optional_integer(int i) const {
    if (TRY(is_null(i))) return std::nullopt;
    return TRY(integer(i));
  }
  // Any nonzero integer reads as true, so 2 and -1 count like 1. NULL fails, since there is no
  // third state to hold it.
  Result<bool> flag(int i) const { return TRY(integer(i)) != 0; }
  // The column holds milliseconds since the Unix epoch: 1500 becomes "1970-01-01T00:00:01.500Z".
  Result<std::string> instant(int i) const { return time::millis_to_rfc3339(TRY(integer(i))); }
  Result<std::optional<std::string>> optional_instant(int i) const {
    return optional_millis_to_rfc3339(TRY(optional_integer(i)));
  }

 private:
  // An index past the row is an error and not a null; otherwise a statement that selects too few
  // columns would pass as one with absent values.
  Result<bool> is_null(int i) const {
    if (i < 0 || i >= row_.column_count()) return fail("Invalid column index " + std::to_string(i));
    return row_.column_type(i) == db::ColumnType::Null;
  }
  Status expect(int i, db::ColumnType kind, std::string_view expected) const {
    // The range check comes first, so the type and name lookups below only see a valid index. In a
    // row of 14 columns, 13 is the last one accepted.
    if (i < 0 || i >= row_.column_count()) return fail("Invalid column index " + std::to_string(i));
    const auto found = row_.column_type(i);
    if (found == kind) return {};
    return fail("column " + std::to_string(i) + " (" + std::string(row_.column_name(i)) + ") holds " +
                std::string(storage_class(found)) + ", expected " + std::string(expected));
  }

  const db::Statement& row_;
};

}  // namespace

Result<WorkspaceBookingSettingsRecord> booking_settings_record_from_row(const db::Statement& row) {
  const Columns c(row);
  WorkspaceBookingSettingsRecord r;
  r.workspace_id = TRY(c.text(0));
  r.display_name = TRY(c.text(1));
  // The one column of this row that lands in a nested member: cancellation_mode fills only the
  // policy's mode.
  r.cancellation_policy.mode = TRY(c.text(2));
  r.created_at = TRY(c.instant(3));
  r.updated_at = TRY(c.instant(4));
  r.server_version = TRY(c.integer(5));
  return r;
}

// Reads positions 0 to 13 of kBookingQuestionColumns. The first column that fails ends the reader
// with its error, and the partly filled record is dropped.
Result<WorkspaceBookingQuestionRecord> booking_question_record_from_row(const db::Statement& row) {
  const Columns c(row);
  WorkspaceBookingQuestionRecord r;
  r.id = TRY(c.text(0));
  r.workspace_id = TRY(c.text(1));
  r.label = TRY(c.text(2));
  r.description = TRY(c.optional_text(3));
  r.type = TRY(c.text(4));
  r.required = TRY(c.flag(5));
  r.active = TRY(c.flag(6));
  r.order_index = TRY(c.integer(7));
  r.created_by_user_id = TRY(c.text(8));
  r.updated_by_user_id = TRY(c.optional_text(9));
  r.created_at = TRY(c.instant(10));
  r.updated_at = TRY(c.instant(11));
  r.deleted_at = TRY(c.optional_instant(12));
  r.server_version = TRY(c.integer(13));
  return r;
}

// Positions follow kBookingLinkColumns and not the member order of the struct, which puts the
// creation and update times before the three optional ones.
Result<WorkspaceBookingLinkRecord> booking_link_record_from_row(const db::Statement& row) {
  const Columns c(row);
  WorkspaceBookingLinkRecord r;
  r.id = TRY(c.text(0));
  r.workspace_id = TRY(c.text(1));
  r.public_id = TRY(c.text(2));
  r.title = TRY(c.text(3));
  r.description = TRY(c.optional_text(4));
  r.duration_minutes = TRY(c.integer(5));
  r.status = TRY(c.text(6));
  r.timezone = TRY(c.text(7));
  r.created_by_user_id = TRY(c.text(8));
  r.published_at = TRY(c.optional_instant(9));
  r.disabled_at = TRY(c.optional_instant(10));
  r.deleted_at = TRY(c.optional_instant(11));
  r.created_at = TRY(c.instant(12));
  r.updated_at = TRY(c.instant(13));
  r.server_version = TRY(c.integer(14));
  return r;
}

// Reads positions 0 to 18 of kBookingSlotColumns.
Result<WorkspaceBookingAvailabilitySlotRecord> booking_slot_record_from_row(const db::Statement& row) {
  const Columns c(row);
  WorkspaceBookingAvailabilitySlotRecord r;
  r.id = TRY(c.text(0));
  r.workspace_id = TRY(c.text(1));
  r.booking_link_id = TRY(c.text(2));
  r.created_by_user_id = TRY(c.text(3));
  r.status = TRY(c.text(4));
  r.recurrence_kind = TRY(c.text(5));
  r.timezone = TRY(c.text(6));
  // Positions 7 to 13 may each be NULL on their own. Nothing here compares them with
  // recurrence_kind, so a caller must test each value before using it.
  r.starts_at = TRY(c.optional_instant(7));
  r.ends_at = TRY(c.optional_instant(8));
  r.weekday = TRY(c.optional_integer(9));
  r.local_start_time = TRY(c.optional_text(10));
  r.local_end_time = TRY(c.optional_text(11));
  r.recurrence_starts_on = TRY(c.optional_text(12));
  r.recurrence_ends_on = TRY(c.optional_text(13));
  r.deleted_at = TRY(c.optional_instant(14));
  r.created_at = TRY(c.instant(15));
  r.updated_at = TRY(c.instant(16));
  r.server_version = TRY(c.integer(17));
  // This flag is selected last, after server_version, so its position is 18 although the other
  // flags of these tables sit mid-row.
  r.show_in_shared_calendar = TRY(c.flag(18));
  return r;
}

Result<WorkspaceConfirmedBookingRecord> confirmed_booking_record_from_row(const db::Statement& row) {
  const Columns c(row);
  WorkspaceConfirmedBookingRecord r;
  r.id = TRY(c.text(0));
  r.workspace_id = TRY(c.text(1));
  r.booking_link_id = TRY(c.text(2));
  r.availability_slot_id = TRY(c.text(3));
  r.public_id = TRY(c.text(4));
  r.status = TRY(c.text(5));
  // Unlike a slot's times, a booking's start and end are required: NULL in either fails the row.
  r.starts_at = TRY(c.instant(6));
  r.ends_at = TRY(c.instant(7));
  r.timezone = TRY(c.text(8));
  // Four flat columns, 9 to 12, fill the nested customer. All four must be text, so a customer
  // without a phone needs a non-NULL value such as empty text.
  r.customer.name = TRY(c.text(9));
  r.customer.email = TRY(c.text(10));
  r.customer.phone = TRY(c.text(11));
  r.customer.company = TRY(c.text(12));
  r.customer_email_normalized = TRY(c.text(13));
  r.booking_link_title_snapshot = TRY(c.text(14));
  r.booking_link_duration_minutes_snapshot = TRY(c.integer(15));
  // The slot's creator may be NULL, but the link's creator on the next line may not.
  r.slot_created_by_user_id = TRY(c.optional_text(16));
  r.link_created_by_user_id = TRY(c.text(17));
  r.cancelled_at = TRY(c.optional_instant(18));
  r.deleted_at = TRY(c.optional_instant(19));
  r.created_at = TRY(c.instant(20));
  r.updated_at = TRY(c.instant(21));
  r.server_version = TRY(c.integer(22));
  return r;
}

Result<WorkspaceBookingAnswerRecord> booking_answer_record_from_row(const db::Statement& row) {
  const Columns c(row);
  WorkspaceBookingAnswerRecord r;
  r.id = TRY(c.text(0));
  r.workspace_id = TRY(c.text(1));
  r.booking_id = TRY(c.text(2));
  // An answer may lack its question id; the label, type and required flag that follow come from
  // the answer's own row and are still there to show it.
  r.question_id = TRY(c.optional_text(3));
  r.question_label_snapshot = TRY(c.text(4));
  r.question_type_snapshot = TRY(c.text(5));
  r.required_snapshot = TRY(c.flag(6));
  r.answer_text = TRY(c.text(7));
  r.order_index_snapshot = TRY(c.integer(8));
  r.created_at = TRY(c.instant(9));
  r.server_version = TRY(c.integer(10));
  return r;
}

}  // namespace tovemar::booking
