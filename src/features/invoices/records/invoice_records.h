// Workspace and private invoices as they leave the native core, the input
// records of the commands that change them, the row readers, the field checks
// every writer shares and the queued outbox row of a workspace invoice change.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "json/traits.h"
#include "json/value.h"
#include "util/result.h"

namespace tovemar::invoices {

// Declares the data that invoice commands exchange with the database and with JSON callers. An
// input record goes through the shared field checks. A stored invoice comes back through a row
// reader as a record whose dates, direction and status are still text. A status change parses the
// stored status first and then checks the move to the requested one. A workspace change is also
// queued in the outbox on the caller's connection, inside its transaction. Private invoices have a
// smaller record and their own reader, without approval data or a version.
enum class InvoiceDirection { Incoming, Outgoing };
// The words are the text form of the enum. The stored records keep direction as a plain string, so
// changing a word here does not change rows that already hold the old one.
TOVEMAR_ENUM(InvoiceDirection, {InvoiceDirection::Incoming, "incoming"}, {InvoiceDirection::Outgoing, "outgoing"})

enum class InvoiceStatus { Draft, Recorded, Paid, Overdue, Cancelled };
// These words also matter for stored data. parse_invoice_status reads an unknown word as draft, so
// a renamed status could turn existing paid rows into drafts when they are read back.
TOVEMAR_ENUM(InvoiceStatus, {InvoiceStatus::Draft, "draft"}, {InvoiceStatus::Recorded, "recorded"},
             {InvoiceStatus::Paid, "paid"}, {InvoiceStatus::Overdue, "overdue"},
             {InvoiceStatus::Cancelled, "cancelled"})

inline constexpr std::string_view kTextTooLong = "invoices.error.textTooLong";
// The constants in this group are dotted keys, not sentences. Not every failure in this header has
// that form: normalize_invoice_date_field answers with a sentence naming the field, and a failed
// lookup carries the database message.
inline constexpr std::string_view kInvalidDate = "invoices.error.invalidDate";
inline constexpr std::string_view kInvalidCurrency = "invoices.error.invalidCurrency";
inline constexpr std::string_view kInvalidMoney = "invoices.error.invalidMoney";
// load_workspace_invoice gives this text when no row matches. A deleted invoice still matches, so
// it comes back as a record and the caller has to look at deleted_at.
inline constexpr std::string_view kNotFound = "invoices.error.notFound";
inline constexpr std::string_view kDeletedLocked = "invoices.error.deletedLocked";
inline constexpr std::string_view kPaidLocked = "invoices.error.paidLocked";
inline constexpr std::string_view kReopenRequiresPaid = "invoices.error.reopenRequiresPaid";
inline constexpr std::string_view kStatusTransitionNotAllowed = "invoices.error.statusTransitionNotAllowed";
// Null counts as absent in a patch, so an object holding nothing but nulls carries no more change
// than an empty object.
inline constexpr std::string_view kEmptyPatch = "invoices.error.emptyPatch";

// The limit is an argument of check_invoice_text_length, so the check does not know which field it
// is given. The writer has to pair each field with the right constant.
inline constexpr std::size_t kLongTextLimit = 2048;   // names and notes
inline constexpr std::size_t kShortTextLimit = 128;   // number and category

// One workspace invoice as stored. Optional members keep a null column apart from an empty string
// or a zero, and the JSON written from the record uses the keys listed in the field list below.
struct WorkspaceInvoiceRecord {
  std::string id;
  std::string workspace_id;
  std::string created_by_user_id;
  std::optional<std::string> updated_by_user_id;
  // Text instead of InvoiceDirection, so the record can hold a word the enum does not have.
  std::string direction;
  // Text as stored. Pass it through parse_invoice_status before comparing it with an InvoiceStatus
  // or checking a transition; an unknown word then counts as draft.
  std::string status;
  std::optional<std::string> vendor_name;
  std::optional<std::string> customer_name;
  std::optional<std::string> invoice_number;
  // Calendar dates stay text in the record; parse_invoice_date turns such text into an integer
  // when a calculation needs one.
  std::optional<std::string> invoice_date;
  std::optional<std::string> due_date;
  std::string currency;
  // Amounts are whole minor units, which avoids rounding: 12.34 in a currency with two decimals is
  // 1234. The three amounts are independent members, so changing one does not recompute the
  // others.
  std::int64_t subtotal_minor = 0;
  std::int64_t tax_minor = 0;
  std::int64_t total_minor = 0;
  std::optional<std::string> category;
  std::optional<std::string> notes;
  // Filled from the column line_items_json. An unreadable value becomes JSON null instead of
  // failing the row, so code that walks the items has to accept a value that is not an array.
  json::Value line_items;
  // An integer here but text in the create and patch inputs, so a writer has to convert it.
  std::optional<std::int64_t> paid_at;
  std::optional<std::string> outgoing_approval_status;
  std::optional<std::int64_t> submitted_for_approval_at;
  std::optional<std::string> approved_by_user_id;
  std::optional<std::int64_t> approved_at;
  std::optional<std::string> rejected_by_user_id;
  std::optional<std::int64_t> rejected_at;
  std::optional<std::string> rejection_reason;
  // Holds a JSON value, not the column's raw text, despite the suffix. It falls back to null in
  // the same way as line_items.
  json::Value outgoing_template_json;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  // Read from the column server_version. The fallback is 0, so a 0 here may stand for a version
  // that could not be read.
  std::int64_t version = 0;
  // Absent for an invoice that is not deleted, and also when the column cannot be read.
  std::optional<std::int64_t> deleted_at;
};
// The strings are the JSON keys and are separate from the member names, so renaming a member does
// not change the JSON but editing a string does. The order differs from kInvoiceColumns, where
// deleted_at comes before created_at; matching the two by position would mix up the last four
// values.
TOVEMAR_RECORD(WorkspaceInvoiceRecord, field("id", &WorkspaceInvoiceRecord::id),
               field("workspaceId", &WorkspaceInvoiceRecord::workspace_id),
               field("createdByUserId", &WorkspaceInvoiceRecord::created_by_user_id),
               field("updatedByUserId", &WorkspaceInvoiceRecord::updated_by_user_id),
               field("direction", &WorkspaceInvoiceRecord::direction),
               field("status", &WorkspaceInvoiceRecord::status),
               field("vendorName", &WorkspaceInvoiceRecord::vendor_name),
               field("customerName", &WorkspaceInvoiceRecord::customer_name),
               field("invoiceNumber", &WorkspaceInvoiceRecord::invoice_number),
               field("invoiceDate", &WorkspaceInvoiceRecord::invoice_date),
               field("dueDate", &WorkspaceInvoiceRecord::due_date),
               field("currency", &WorkspaceInvoiceRecord::currency),
               field("subtotalMinor", &WorkspaceInvoiceRecord::subtotal_minor),
               field("taxMinor", &WorkspaceInvoiceRecord::tax_minor),
               field("totalMinor", &WorkspaceInvoiceRecord::total_minor),
               field("category", &WorkspaceInvoiceRecord::category),
               field("notes", &WorkspaceInvoiceRecord::notes),
               field("lineItems", &WorkspaceInvoiceRecord::line_items),
               field("paidAt", &WorkspaceInvoiceRecord::paid_at),
               field("outgoingApprovalStatus", &WorkspaceInvoiceRecord::outgoing_approval_status),
               field("submittedForApprovalAt", &WorkspaceInvoiceRecord::submitted_for_approval_at),
               field("approvedByUserId", &WorkspaceInvoiceRecord::approved_by_user_id),
               field("approvedAt", &WorkspaceInvoiceRecord::approved_at),
               field("rejectedByUserId", &WorkspaceInvoiceRecord::rejected_by_user_id),
               field("rejectedAt", &WorkspaceInvoiceRecord::rejected_at),
               field("rejectionReason", &WorkspaceInvoiceRecord::rejection_reason),
               field("outgoingTemplateJson", &WorkspaceInvoiceRecord::outgoing_template_json),
               field("createdAt", &WorkspaceInvoiceRecord::created_at),
               field("updatedAt", &WorkspaceInvoiceRecord::updated_at),
               field("version", &WorkspaceInvoiceRecord::version),
               field("deletedAt", &WorkspaceInvoiceRecord::deleted_at))
TOVEMAR_RECORD_DECLARE(WorkspaceInvoiceRecord)

struct LocalPrivateInvoiceRecord {
  std::string id;
  // A single user stands here, where the workspace record has a creator and an optional last
  // editor.
  std::string user_id;
  std::string workspace_id;
  std::string direction;
  // Stored text as in the workspace record, so it needs the same parsing before it is compared
  // with an InvoiceStatus.
  std::string status;
  std::optional<std::string> vendor_name;
  std::optional<std::string> customer_name;
  std::optional<std::string> invoice_number;
  std::optional<std::string> invoice_date;
  std::optional<std::string> due_date;
  std::string currency;
  std::int64_t subtotal_minor = 0;
  std::int64_t tax_minor = 0;
  std::int64_t total_minor = 0;
  std::optional<std::string> category;
  std::optional<std::string> notes;
  json::Value line_items;
  std::optional<std::int64_t> paid_at;
  std::optional<std::int64_t> deleted_at;
  std::int64_t created_at = 0;
  // Last member: unlike the workspace record there is no version to compare a change against.
  std::int64_t updated_at = 0;
};
// Lists the 21 members in the same order as kPrivateInvoiceColumns. A new column needs a member,
// an entry here and a name in that list.
TOVEMAR_RECORD(LocalPrivateInvoiceRecord, field("id", &LocalPrivateInvoiceRecord::id),
               field("userId", &LocalPrivateInvoiceRecord::user_id),
               field("workspaceId", &LocalPrivateInvoiceRecord::workspace_id),
               field("direction", &LocalPrivateInvoiceRecord::direction),
               field("status", &LocalPrivateInvoiceRecord::status),
               field("vendorName", &LocalPrivateInvoiceRecord::vendor_name),
               field("customerName", &LocalPrivateInvoiceRecord::customer_name),
               field("invoiceNumber", &LocalPrivateInvoiceRecord::invoice_number),
               field("invoiceDate", &LocalPrivateInvoiceRecord::invoice_date),
               field("dueDate", &LocalPrivateInvoiceRecord::due_date),
               field("currency", &LocalPrivateInvoiceRecord::currency),
               field("subtotalMinor", &LocalPrivateInvoiceRecord::subtotal_minor),
               field("taxMinor", &LocalPrivateInvoiceRecord::tax_minor),
               field("totalMinor", &LocalPrivateInvoiceRecord::total_minor),
               field("category", &LocalPrivateInvoiceRecord::category),
               field("notes", &LocalPrivateInvoiceRecord::notes),
               field("lineItems", &LocalPrivateInvoiceRecord::line_items),
               field("paidAt", &LocalPrivateInvoiceRecord::paid_at),
               field("deletedAt", &LocalPrivateInvoiceRecord::deleted_at),
               field("createdAt", &LocalPrivateInvoiceRecord::created_at),
               field("updatedAt", &LocalPrivateInvoiceRecord::updated_at))
TOVEMAR_RECORD_DECLARE(LocalPrivateInvoiceRecord)

// The create input, by key or as an array of exactly fifteen positions.
struct WorkspaceInvoiceCreateInput {
  // The initialiser gives a record built in C++ a definite value. The field list names no default
  // for this key.
  InvoiceDirection direction = InvoiceDirection::Incoming;
  // Optional, so a writer can tell a status that was not given from an explicit draft.
  std::optional<InvoiceStatus> status;
  std::optional<std::string> vendor_name;
  std::optional<std::string> customer_name;
  std::optional<std::string> invoice_number;
  std::optional<std::string> invoice_date;
  std::optional<std::string> due_date;
  // Plain text at this stage; normalize_invoice_currency returns the form to store.
  std::string currency;
  // Absent and 0 are different inputs: 0 is a stated amount, while absent leaves the choice to the
  // writer. The total below is not optional.
  std::optional<std::int64_t> subtotal_minor;
  std::optional<std::int64_t> tax_minor;
  std::int64_t total_minor = 0;
  std::optional<std::string> category;
  std::optional<std::string> notes;
  std::optional<json::Value> line_items;
  // Text, while the stored paid_at is an integer.
  std::optional<std::string> paid_at;
};
// The order of the entries is the order of the array form: direction is position 1, currency 8,
// totalMinor 11 and paidAt 15. Inserting an entry before currency would shift it and all later
// positions for callers that send arrays.
TOVEMAR_RECORD(WorkspaceInvoiceCreateInput, field("direction", &WorkspaceInvoiceCreateInput::direction),
               field("status", &WorkspaceInvoiceCreateInput::status),
               field("vendorName", &WorkspaceInvoiceCreateInput::vendor_name),
               field("customerName", &WorkspaceInvoiceCreateInput::customer_name),
               field("invoiceNumber", &WorkspaceInvoiceCreateInput::invoice_number),
               field("invoiceDate", &WorkspaceInvoiceCreateInput::invoice_date),
               field("dueDate", &WorkspaceInvoiceCreateInput::due_date),
               field("currency", &WorkspaceInvoiceCreateInput::currency),
               field("subtotalMinor", &WorkspaceInvoiceCreateInput::subtotal_minor),
               field("taxMinor", &WorkspaceInvoiceCreateInput::tax_minor),
               field("totalMinor", &WorkspaceInvoiceCreateInput::total_minor),
               field("category", &WorkspaceInvoiceCreateInput::category),
               field("notes", &WorkspaceInvoiceCreateInput::notes),
               field("lineItems", &WorkspaceInvoiceCreateInput::line_items),
               field("paidAt", &WorkspaceInvoiceCreateInput::paid_at))
TOVEMAR_RECORD_DECLARE(WorkspaceInvoiceCreateInput)

// Every field optional; absent and null both leave the field unchanged.
struct WorkspaceInvoicePatchInput {
  // Optional without an initialiser, so a patch that does not mention the direction cannot reset
  // it to incoming.
  std::optional<InvoiceDirection> direction;
  std::optional<InvoiceStatus> status;
  // One optional layer cannot express "clear this field", because null already means unchanged. An
  // empty string is a present value and is distinct from both.
  std::optional<std::string> vendor_name;
  std::optional<std::string> customer_name;
  std::optional<std::string> invoice_number;
  std::optional<std::string> invoice_date;
  std::optional<std::string> due_date;
  std::optional<std::string> currency;
  // Test for presence, not for a non-zero amount: a patch with 0 asks for 0, while an absent
  // member keeps the stored amount.
  std::optional<std::int64_t> subtotal_minor;
  std::optional<std::int64_t> tax_minor;
  std::optional<std::int64_t> total_minor;
  std::optional<std::string> category;
  std::optional<std::string> notes;
  std::optional<json::Value> line_items;
  std::optional<std::string> paid_at;
};
// Same fifteen keys in the same order as the create input. Keep the two lists in step when a field
// is added.
TOVEMAR_RECORD(WorkspaceInvoicePatchInput, field("direction", &WorkspaceInvoicePatchInput::direction),
               field("status", &WorkspaceInvoicePatchInput::status),
               field("vendorName", &WorkspaceInvoicePatchInput::vendor_name),
               field("customerName", &WorkspaceInvoicePatchInput::customer_name),
               field("invoiceNumber", &WorkspaceInvoicePatchInput::invoice_number),
               field("invoiceDate", &WorkspaceInvoicePatchInput::invoice_date),
               field("dueDate", &WorkspaceInvoicePatchInput::due_date),
               field("currency", &WorkspaceInvoicePatchInput::currency),
               field("subtotalMinor", &WorkspaceInvoicePatchInput::subtotal_minor),
               field("taxMinor", &WorkspaceInvoicePatchInput::tax_minor),
               field("totalMinor", &WorkspaceInvoicePatchInput::total_minor),
               field("category", &WorkspaceInvoicePatchInput::category),
               field("notes", &WorkspaceInvoicePatchInput::notes),
               field("lineItems", &WorkspaceInvoicePatchInput::line_items),
               field("paidAt", &WorkspaceInvoicePatchInput::paid_at))
TOVEMAR_RECORD_DECLARE(WorkspaceInvoicePatchInput)

// The 31 columns every reading statement of a workspace invoice selects.
inline constexpr std::string_view kInvoiceColumns =
    "id, workspace_id, created_by_user_id, updated_by_user_id, direction, status, vendor_name, customer_name, "
    "invoice_number, invoice_date, due_date, currency, subtotal_minor, tax_minor, total_minor, category, notes, "
    "line_items_json, paid_at, outgoing_approval_status, submitted_for_approval_at, approved_by_user_id, "
    "approved_at, rejected_by_user_id, rejected_at, rejection_reason, outgoing_template_json, deleted_at, "
    "created_at, updated_at, server_version";

// The 21 columns of a private invoice. There is no server_version, no approval column and no
// outgoing template, so this list cannot serve the workspace reader.
inline constexpr std::string_view kPrivateInvoiceColumns =
    "id, user_id, workspace_id, direction, status, vendor_name, customer_name, invoice_number, invoice_date, "
    "due_date, currency, subtotal_minor, tax_minor, total_minor, category, notes, line_items_json, paid_at, "
    "deleted_at, created_at, updated_at";

// Columns by name. The two JSON columns fall back to null, the version to 0
// and deleted_at to absent; any other unreadable value fails the row.
Result<WorkspaceInvoiceRecord> read_workspace_invoice_row(const db::Statement& row);

// The same reading for every row of one statement: the columns are found by
// name once, and each row is read into a record the caller keeps, whose
// strings reuse their buffers. A list of thousands of invoices reads this way.
class WorkspaceInvoiceRowReader {
 public:
  // Keeps a reference to the statement and looks the columns up once, so the reader must not
  // outlive the statement and belongs to that one statement. Stepping through the rows stays with
  // the caller; read takes whichever row is current.
  explicit WorkspaceInvoiceRowReader(const db::Statement& stmt);
  // The statement's current row into `out`; the error is the one
  // read_workspace_invoice_row gives for that row.
  Status read(WorkspaceInvoiceRecord& out) const;

 private:
  // A reference member also means that a reader cannot be assigned to another one; build a new
  // reader for another statement.
  const db::Statement& stmt_;
  // Column of each member in the reading order; -1 when there is none.
  std::array<int, 31> at_{};
};
// Returns a new record for each call, unlike the reader class above, which refills a record the
// caller keeps.
Result<LocalPrivateInvoiceRecord> read_private_invoice_row(const db::Statement& row);

// Field checks shared by every writer.
Result<std::optional<std::string>> check_invoice_text_length(std::optional<std::string> text, std::size_t limit);
// Fails through the Result instead of returning a special number, so no integer has to be reserved
// for a bad date.
Result<std::int64_t> parse_invoice_date(std::string_view date);
// The argument is a view and stays as it was. Store the returned string, or the normalised form is
// lost.
Result<std::string> normalize_invoice_currency(std::string_view currency);
// Hands an amount back on success, so a writer can check and assign in one step.
Result<std::int64_t> check_invoice_money(std::int64_t amount);
// None stays none; otherwise a date, or "<field> must be in YYYY-MM-DD format".
Result<std::optional<std::string>> normalize_invoice_date_field(const std::optional<std::string>& text,
                                                                std::string_view field);
// Compact JSON, members in byte order; "null" when it cannot be encoded.
std::string json_text_or_null(const json::Value& value);

// A stored status text read back; anything unknown reads as draft.
InvoiceStatus parse_invoice_status(std::string_view text);
// Takes enums, so the stored text has to go through parse_invoice_status first. A stored word that
// is unknown is therefore judged as a move from draft.
Status check_invoice_status_transition(InvoiceStatus stored, InvoiceStatus requested);

// A pulled date-or-instant value: a ten-byte date gives its UTC midnight,
// anything else its lenient integer reading.
std::optional<std::int64_t> parse_invoice_date_value(const json::Value& value);

// One invoice of the workspace, deleted or not: "invoices.error.notFound" or
// "DB invoice lookup failed: <message>".
Result<WorkspaceInvoiceRecord> load_workspace_invoice(db::Connection& conn, std::string_view workspace_id,
                                                      std::string_view invoice_id);

// Queues one "invoice" row on the caller's connection, inside its transaction.
Status enqueue_invoice_outbox_mutation(db::Connection& conn, std::string_view device_id,
                                       std::string_view workspace_id, std::string_view op,
                                       std::string_view invoice_id, std::optional<std::int64_t> base_version,
                                       const json::Value& payload, std::int64_t now_ms);

// The field contexts the pull applier reports a failed pulled UPDATE with.
std::string invoice_field_patch_error(std::string_view key, const db::DbError& err);

}  // namespace tovemar::invoices
