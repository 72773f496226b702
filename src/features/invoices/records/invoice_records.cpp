// The invoice row readers, field checks, loader and outbox row.
#include "features/invoices/records/invoice_records.h"

#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "db/connection.h"
#include "json/coerce.h"
#include "outbox/outbox_writers.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::invoices {

// Turns result rows of the invoice tables into records and holds the checks that invoice input
// passes before it is stored. Two row readers work side by side: one resolves column positions
// once per statement and refills a caller's record, the other looks names up for a single private
// row. In both, a bad required value fails the row, while broken JSON becomes null. The field
// checks return a normalised value or an error text, and keep no state. The loader and the outbox
// writer run on the connection the caller passes in, so they take part in whatever transaction is
// open there.
TOVEMAR_RECORD_DEFINE(WorkspaceInvoiceRecord)
TOVEMAR_RECORD_DEFINE(LocalPrivateInvoiceRecord)
TOVEMAR_RECORD_DEFINE(WorkspaceInvoiceCreateInput)
TOVEMAR_RECORD_DEFINE(WorkspaceInvoicePatchInput)

namespace {

// Reads of one result row by column name; a missing column or a value of
// another storage class is the database error that fails the row.
class Named {
 public:
  // The names are read once per row, not once per lookup: a list of
  // thousands of invoices would otherwise spend most of its time there.
  explicit Named(const db::Statement& row) : row_(row) {
    const int n = row_.column_count();
    names_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) names_.push_back(row_.column_name(i));
  }

  // The column is resolved before the value is read, so a missing column is reported by name and
  // not as a type error.
  Result<std::string> text(std::string_view name) const {
    return wrap(row_.get_text(TRY(index(name))));
  }
  Result<std::optional<std::string>> optional_text(std::string_view name) const {
    return wrap(row_.get_optional_text(TRY(index(name))));
  }
  Result<std::int64_t> integer(std::string_view name) const { return wrap(row_.get_i64(TRY(index(name)))); }
  Result<std::optional<std::int64_t>> optional_integer(std::string_view name) const {
    return wrap(row_.get_optional_i64(TRY(index(name))));
  }
  // Bad stored JSON reads as null rather than failing the row.
  json::Value json_or_null(std::string_view name) const {
    const int i = find(name);
    if (i < 0 || row_.column_type(i) != db::ColumnType::Text) return json::Value();
    // With exceptions switched off, malformed text gives a discarded value, which is turned into
    // null here because a discarded value is not usable JSON.
    auto parsed = nlohmann::json::parse(row_.column_text(i), nullptr, false);
    if (parsed.is_discarded()) return json::Value();
    return json::Value(std::move(parsed));
  }
  std::optional<std::int64_t> lenient_integer(std::string_view name) const {
    const int i = find(name);
    if (i < 0 || row_.column_type(i) != db::ColumnType::Integer) return std::nullopt;
    return row_.column_i64(i);
  }

 private:
  // The first column of that name, as the statement's own lookup finds it.
  int find(std::string_view name) const {
    // The scan runs from the left and stops at the first match, so with duplicate column names, as
    // in a join, the leftmost wins.
    for (std::size_t i = 0; i < names_.size(); ++i) {
      if (names_[i] == name) return static_cast<int>(i);
    }
    return -1;
  }
  Result<int> index(std::string_view name) const {
    const int i = find(name);
    if (i < 0) return fail("no such column: " + std::string(name));
    return i;
  }
  // Reduces a database error to its message text, the error form the record readers return; any
  // other detail in the error is dropped.
  template <class T>
  static Result<T> wrap(db::DbResult<T> r) {
    if (!r) return fail(r.error().message);
    return std::move(*r);
  }
  // Held by reference, so this object must not outlive the statement, and it reads whichever row
  // the statement currently stands on.
  const db::Statement& row_;
  std::vector<std::string_view> names_;
};

// Counts bytes only. The number 1700000000 also has ten characters, so a match still has to go
// through the date parser.
bool is_date_shaped(std::string_view s) { return s.size() == 10; }

}  // namespace

namespace {

// The members of a workspace invoice in the order the reader takes them, so
// that a row with several unreadable values fails with the first of these.
enum Member {
  // The values index kMemberColumns and the reader's position table, so a new member needs its
  // column name at the same place in the array. kMemberCount must stay last, because it gives the
  // array its size.
  kLineItems, kTemplate, kServerVersion, kId, kWorkspaceId, kCreatedBy, kUpdatedBy, kDirection, kStatus,
  kVendorName, kCustomerName, kInvoiceNumber, kInvoiceDate, kDueDate, kCurrency, kSubtotal, kTax, kTotal,
  kCategory, kNotes, kPaidAt, kApprovalStatus, kSubmittedAt, kApprovedBy, kApprovedAt, kRejectedBy, kRejectedAt,
  kRejectionReason, kCreatedAt, kUpdatedAt, kDeletedAt, kMemberCount
};

// Must follow the order of Member exactly. A name too few still compiles and leaves an empty last
// entry; two swapped names of the same type would silently fill the wrong fields.
constexpr std::array<std::string_view, kMemberCount> kMemberColumns = {
    "line_items_json", "outgoing_template_json", "server_version", "id", "workspace_id", "created_by_user_id",
    "updated_by_user_id", "direction", "status", "vendor_name", "customer_name", "invoice_number", "invoice_date",
    "due_date", "currency", "subtotal_minor", "tax_minor", "total_minor", "category", "notes", "paid_at",
    "outgoing_approval_status", "submitted_for_approval_at", "approved_by_user_id", "approved_at",
    "rejected_by_user_id", "rejected_at", "rejection_reason", "created_at", "updated_at", "deleted_at"};

// The bytes of a TEXT value in place, valid until the statement moves on.
std::string_view text_bytes(const db::Statement& stmt, int i) {
  // The blob call comes before the byte count, the order SQLite recommends, and for TEXT it
  // returns the stored bytes without adding a terminator. Taking the length from SQLite keeps
  // embedded zero bytes.
  const void* p = sqlite3_column_blob(stmt.handle(), i);
  const int n = sqlite3_column_bytes(stmt.handle(), i);
  if (!p || n <= 0) return {};
  return std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n));
}

}  // namespace

// Maps each member to its column position once, so reading many rows costs no further name
// lookups. A member whose column is absent keeps -1, and it is read() that decides whether this is
// an error. The first column with a matching name wins.
WorkspaceInvoiceRowReader::WorkspaceInvoiceRowReader(const db::Statement& stmt) : stmt_(stmt) {
  at_.fill(-1);
  const int n = stmt.column_count();
  for (std::size_t m = 0; m < at_.size(); ++m) {
    for (int i = 0; i < n; ++i) {
      if (stmt.column_name(i) == kMemberColumns[m]) {
        at_[m] = i;
        break;
      }
    }
  }
}

// Overwrites the caller's record in place, so one record can serve for a whole list and its string
// buffers are reused. On an error the record is left half filled, with earlier members from this
// row and later ones from before, and must not be used.
Status WorkspaceInvoiceRowReader::read(WorkspaceInvoiceRecord& r) const {
  const db::Statement& row = stmt_;
  // The index is the zero-based position in the result, so index 3 means the fourth selected
  // column.
  const auto type_error = [](int i) { return fail("Invalid column type at index " + std::to_string(i)); };
  const auto column = [&](Member m) -> Result<int> {
    if (at_[m] < 0) return fail("no such column: " + std::string(kMemberColumns[m]));
    return at_[m];
  };
  const auto text = [&](Member m, std::string& out) -> Status {
    const int i = TRY(column(m));
    if (row.column_type(i) != db::ColumnType::Text) return type_error(i);
    out.assign(text_bytes(row, i));
    return {};
  };
  const auto optional_text = [&](Member m, std::optional<std::string>& out) -> Status {
    const int i = TRY(column(m));
    const auto type = row.column_type(i);
    if (type == db::ColumnType::Null) {
      // Clears what a previous row may have left in the reused record.
      out.reset();
      return {};
    }
    if (type != db::ColumnType::Text) return type_error(i);
    // Assigning into an existing string keeps its buffer; only an empty optional needs a new one.
    if (out) {
      out->assign(text_bytes(row, i));
    } else {
      out.emplace(text_bytes(row, i));
    }
    return {};
  };
  const auto integer = [&](Member m, std::int64_t& out) -> Status {
    const int i = TRY(column(m));
    if (row.column_type(i) != db::ColumnType::Integer) return type_error(i);
    out = row.column_i64(i);
    return {};
  };
  const auto optional_integer = [&](Member m, std::optional<std::int64_t>& out) -> Status {
    const int i = TRY(column(m));
    const auto type = row.column_type(i);
    if (type == db::ColumnType::Null) {
      out.reset();
      return {};
    }
    if (type != db::ColumnType::Integer) return type_error(i);
    out = row.column_i64(i);
    return {};
  };
  // Bad stored JSON reads as null rather than failing the row.
  const auto json_or_null = [&](Member m, json::Value& out) {
    nlohmann::json& v = out.get();
    const int i = at_[m];
    if (i < 0 || row.column_type(i) != db::ColumnType::Text) {
      v = nullptr;
      return;
    }
    // Empty text is not valid JSON either, so it also ends up as null.
    v = nlohmann::json::parse(text_bytes(row, i), nullptr, false);
    if (v.is_discarded()) v = nullptr;
  };
  const auto lenient_integer = [&](Member m) -> std::optional<std::int64_t> {
    const int i = at_[m];
    if (i < 0 || row.column_type(i) != db::ColumnType::Integer) return std::nullopt;
    return row.column_i64(i);
  };

  // These three reads cannot fail the row, so the first error comes from the id or a later member.
  // A missing, NULL or non-integer server_version counts as version 0.
  json_or_null(kLineItems, r.line_items);
  json_or_null(kTemplate, r.outgoing_template_json);
  r.version = lenient_integer(kServerVersion).value_or(0);
  TRY_VOID(text(kId, r.id));
  TRY_VOID(text(kWorkspaceId, r.workspace_id));
  TRY_VOID(text(kCreatedBy, r.created_by_user_id));
  TRY_VOID(optional_text(kUpdatedBy, r.updated_by_user_id));
  TRY_VOID(text(kDirection, r.direction));
  TRY_VOID(text(kStatus, r.status));
  TRY_VOID(optional_text(kVendorName, r.vendor_name));
  TRY_VOID(optional_text(kCustomerName, r.customer_name));
  TRY_VOID(optional_text(kInvoiceNumber, r.invoice_number));
  TRY_VOID(optional_text(kInvoiceDate, r.invoice_date));
  TRY_VOID(optional_text(kDueDate, r.due_date));
  TRY_VOID(text(kCurrency, r.currency));
  TRY_VOID(integer(kSubtotal, r.subtotal_minor));
  TRY_VOID(integer(kTax, r.tax_minor));
  TRY_VOID(integer(kTotal, r.total_minor));
  TRY_VOID(optional_text(kCategory, r.category));
  TRY_VOID(optional_text(kNotes, r.notes));
  TRY_VOID(optional_integer(kPaidAt, r.paid_at));
  TRY_VOID(optional_text(kApprovalStatus, r.outgoing_approval_status));
  TRY_VOID(optional_integer(kSubmittedAt, r.submitted_for_approval_at));
  TRY_VOID(optional_text(kApprovedBy, r.approved_by_user_id));
  TRY_VOID(optional_integer(kApprovedAt, r.approved_at));
  TRY_VOID(optional_text(kRejectedBy, r.rejected_by_user_id));
  TRY_VOID(optional_integer(kRejectedAt, r.rejected_at));
  TRY_VOID(optional_text(kRejectionReason, r.rejection_reason));
  TRY_VOID(integer(kCreatedAt, r.created_at));
  TRY_VOID(integer(kUpdatedAt, r.updated_at));
  // Read leniently, unlike paid_at: a value that is not an integer leaves deleted_at empty instead
  // of failing the row.
  r.deleted_at = lenient_integer(kDeletedAt);
  return {};
}

// Builds a reader for one row, which repeats the column lookup on every call. For a list, keep one
// WorkspaceInvoiceRowReader per statement instead.
Result<WorkspaceInvoiceRecord> read_workspace_invoice_row(const db::Statement& row) {
  WorkspaceInvoiceRecord r;
  TRY_VOID(WorkspaceInvoiceRowReader(row).read(r));
  return r;
}

// Fields are read in the order written, and the first unreadable one ends the read with its error.
// Here deleted_at is strict: a missing column or a wrong storage class fails the row. Only
// line_items falls back to null.
Result<LocalPrivateInvoiceRecord> read_private_invoice_row(const db::Statement& row) {
  const Named c(row);
  LocalPrivateInvoiceRecord r;
  r.id = TRY(c.text("id"));
  r.user_id = TRY(c.text("user_id"));
  r.workspace_id = TRY(c.text("workspace_id"));
  r.direction = TRY(c.text("direction"));
  r.status = TRY(c.text("status"));
  r.vendor_name = TRY(c.optional_text("vendor_name"));
  r.customer_name = TRY(c.optional_text("customer_name"));
  r.invoice_number = TRY(c.optional_text("invoice_number"));
  r.invoice_date = TRY(c.optional_text("invoice_date"));
  r.due_date = TRY(c.optional_text("due_date"));
  r.currency = TRY(c.text("currency"));
  r.subtotal_minor = TRY(c.integer("subtotal_minor"));
  r.tax_minor = TRY(c.integer("tax_minor"));
  r.total_minor = TRY(c.integer("total_minor"));
  r.category = TRY(c.optional_text("category"));
  r.notes = TRY(c.optional_text("notes"));
  r.line_items = c.json_or_null("line_items_json");
  r.paid_at = TRY(c.optional_integer("paid_at"));
  r.deleted_at = TRY(c.optional_integer("deleted_at"));
  r.created_at = TRY(c.integer("created_at"));
  r.updated_at = TRY(c.integer("updated_at"));
  return r;
}

// The limit applies to the normalised text and is inclusive. It counts bytes, not characters, so
// an "é" in UTF-8 uses two. An absent text passes through as absent.
Result<std::optional<std::string>> check_invoice_text_length(std::optional<std::string> text, std::size_t limit) {
  auto trimmed = text::normalize_optional_text(std::move(text));
  if (trimmed && trimmed->size() > limit) return fail(std::string(kTextTooLong));
  return trimmed;
}

// Gives the date as milliseconds at midnight UTC, so 1970-01-02 becomes 86400000 whatever the
// local time zone.
Result<std::int64_t> parse_invoice_date(std::string_view date) {
  const auto civil = time::parse_date(date);
  if (!civil) return fail(std::string(kInvalidDate));
  return time::utc_midnight_millis(*civil);
}

// Only ASCII letters are raised, independent of locale, so "eur" becomes "EUR". The letter check
// is needed besides the length check: "€" is three bytes in UTF-8 and would pass on length alone.
// Whether the code names a real currency is not checked.
Result<std::string> normalize_invoice_currency(std::string_view currency) {
  std::string code = text::trimmed(currency);
  for (char& ch : code) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  if (code.size() != 3) return fail(std::string(kInvalidCurrency));
  for (const char ch : code) {
    if (ch < 'A' || ch > 'Z') return fail(std::string(kInvalidCurrency));
  }
  return code;
}

// Zero is accepted; only negative amounts are refused.
Result<std::int64_t> check_invoice_money(std::int64_t amount) {
  if (amount < 0) return fail(std::string(kInvalidMoney));
  return amount;
}

Result<std::optional<std::string>> normalize_invoice_date_field(const std::optional<std::string>& text,
                                                                std::string_view field) {
  const auto trimmed = text::normalize_optional_text(text);
  // No date is a valid answer, kept apart from a malformed one, which fails below with the field's
  // name.
  if (!trimmed) return std::optional<std::string>();
  auto date = time::normalize_date_text(trimmed);
  if (!date) return fail(std::string(field) + " must be in YYYY-MM-DD format");
  return date;
}

std::string json_text_or_null(const json::Value& value) {
  try {
    // dump() throws on strings that are not valid UTF-8. This helper then yields the text null,
    // whereas enqueue_invoice_outbox_mutation reports the same failure as an error.
    return value.get().dump();
  } catch (const std::exception&) {
    return "null";
  }
}

// Text that matches no status reads as Draft, so the caller gets no sign that it was unknown.
InvoiceStatus parse_invoice_status(std::string_view text) {
  const auto status = json::enum_from_text<InvoiceStatus>(text);
  return status.value_or(InvoiceStatus::Draft);
}

Status check_invoice_status_transition(InvoiceStatus stored, InvoiceStatus requested) {
  using S = InvoiceStatus;
  // Starting from refusal means a stored value outside the listed cases allows nothing.
  bool allowed = false;
  switch (stored) {
    // A draft may go to any status. Recorded and Overdue may move on or stay but not return to
    // Draft. Paid and Cancelled are final and accept only themselves, so saving a paid invoice
    // again as Paid passes while Paid to Cancelled is refused.
    case S::Draft: allowed = true; break;
    case S::Recorded:
    case S::Overdue: allowed = requested != S::Draft; break;
    case S::Paid: allowed = requested == S::Paid; break;
    case S::Cancelled: allowed = requested == S::Cancelled; break;
  }
  if (!allowed) return fail(std::string(kStatusTransitionNotAllowed));
  return {};
}

// Accepts either a date or a plain integer time. "2024-03-05" gives 1709596800000, its midnight in
// UTC; whatever does not read as a date goes on to the lenient integer conversion. Null, arrays
// and objects have no text form and go there directly.
std::optional<std::int64_t> parse_invoice_date_value(const json::Value& value) {
  const nlohmann::json& v = value.get();
  std::optional<std::string> text_form;
  if (v.is_string()) {
    text_form = v.get<std::string>();
  } else if (v.is_number_integer() || v.is_number_unsigned() || v.is_number_float()) {
    text_form = v.dump();
  } else if (v.is_boolean()) {
    text_form = v.get<bool>() ? "true" : "false";
  }
  if (text_form) {
    const std::string trimmed = text::trimmed(*text_form);
    if (is_date_shaped(trimmed) && time::normalize_date_text(trimmed)) {
      const auto millis = parse_invoice_date(trimmed);
      // Text already recognised as a date is not retried as a number.
      if (!millis) return std::nullopt;
      return *millis;
    }
  }
  return json::value_as_i64_lenient(v);
}

// Matching on the workspace as well as the id makes an invoice of another workspace look the same
// as one that does not exist. The query does not filter on deleted_at, so a row marked deleted is
// returned too, with that field set.
Result<WorkspaceInvoiceRecord> load_workspace_invoice(db::Connection& conn, std::string_view workspace_id,
                                                      std::string_view invoice_id) {
  constexpr std::string_view kContext = "DB invoice lookup failed";
  auto stmt = conn.prepare("SELECT " + std::string(kInvoiceColumns) +
                           " FROM workspace_invoices WHERE workspace_id = ?1 AND id = ?2 LIMIT 1");
  if (!stmt) return fail(db::db_error_with_context(stmt.error(), kContext));
  if (auto bound = stmt->bind_all(workspace_id, invoice_id); !bound) {
    return fail(db::db_error_with_context(bound.error(), kContext));
  }
  const auto has_row = stmt->step();
  if (!has_row) return fail(db::db_error_with_context(has_row.error(), kContext));
  // No row is reported with the plain not-found text, without the lookup context, so it stays
  // distinct from a database failure.
  if (!*has_row) return fail(std::string(kNotFound));
  auto record = read_workspace_invoice_row(*stmt);
  if (!record) return fail(std::string(kContext) + ": " + record.error());
  return record;
}

// Encodes the payload first, so a payload that cannot be written fails before anything is
// inserted. The row goes in on the caller's connection; for the change and its outbox row to be
// committed together, the caller must make both in one transaction.
Status enqueue_invoice_outbox_mutation(db::Connection& conn, std::string_view device_id,
                                       std::string_view workspace_id, std::string_view op,
                                       std::string_view invoice_id, std::optional<std::int64_t> base_version,
                                       const json::Value& payload, std::int64_t now_ms) {
  std::string text;
  try {
    text = payload.get().dump();
  } catch (const std::exception& e) {
    return fail(std::string("Invoice payload encode failed: ") + e.what());
  }
  TRY(outbox::insert_outbox_mutation(conn, device_id, workspace_id, "invoice", op, invoice_id, base_version, text,
                                   now_ms));
  return {};
}

// Puts the patched field into the message: key "notes" with the error "disk I/O error" gives "DB
// invoice notes patch failed: disk I/O error".
std::string invoice_field_patch_error(std::string_view key, const db::DbError& err) {
  return "DB invoice " + std::string(key) + " patch failed: " + err.message;
}

}  // namespace tovemar::invoices
