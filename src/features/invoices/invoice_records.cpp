// The invoice row readers, field checks, loader and outbox row.
#include "features/invoices/invoice_records.h"

#include <vector>

#include <nlohmann/json.hpp>

#include "db/connection.h"
#include "json/coerce.h"
#include "sync/outbox_writers.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::invoices {

// Turns invoice rows from the database into records, checks and normalizes single invoice fields,
// and queues an invoice change for sync. The two row readers look columns up by name through one
// helper, which has strict reads that fail the row and lenient ones that fall back to null or
// none. The field checks share no state and hand back either a normalized value or an error text,
// so a caller can chain them before it writes. The outbox function uses the connection it is
// given, which lets a caller put the row change and the queued mutation in one transaction.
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
    // The names are kept as views and the row as a reference, so a Named must not outlive the
    // statement it was built on.
    for (int i = 0; i < n; ++i) names_.push_back(row_.column_name(i));
  }

  // The name is resolved first, so a missing column fails with its own text before a value is
  // read.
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
    // A missing column, a NULL and a non-text value take the same way out as bad JSON.
    if (i < 0 || row_.column_type(i) != db::ColumnType::Text) return json::Value();
    // With exceptions turned off, the parser marks bad input as discarded instead of throwing.
    auto parsed = nlohmann::json::parse(row_.column_text(i), nullptr, false);
    if (parsed.is_discarded()) return json::Value();
    return json::Value(std::move(parsed));
  }
  // Unlike integer(), this gives none for a missing column, a NULL or another storage class, so it
  // cannot fail the row.
  std::optional<std::int64_t> lenient_integer(std::string_view name) const {
    const int i = find(name);
    if (i < 0 || row_.column_type(i) != db::ColumnType::Integer) return std::nullopt;
    return row_.column_i64(i);
  }

 private:
  // The first column of that name, as the statement's own lookup finds it.
  int find(std::string_view name) const {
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
  template <class T>
  static Result<T> wrap(db::DbResult<T> r) {
    // The database error is reduced to its message here; callers put their own context in front of
    // it.
    if (!r) return fail(r.error().message);
    return std::move(*r);
  }
  const db::Statement& row_;
  std::vector<std::string_view> names_;
};

// Tests the length alone, ten bytes as in "2024-03-05"; whether the text forms a date is left to
// the normalizer that runs next.
bool is_date_shaped(std::string_view s) { return s.size() == 10; }

}  // namespace

// The order of the columns in the SELECT is free, but each strictly read name must be in it. The
// first TRY that fails ends the read, and its error is the one reported.
Result<WorkspaceInvoiceRecord> read_workspace_invoice_row(const db::Statement& row) {
  const Named c(row);
  WorkspaceInvoiceRecord r;
  r.line_items = c.json_or_null("line_items_json");
  r.outgoing_template_json = c.json_or_null("outgoing_template_json");
  // The record's version comes from server_version, not from the table's version column. A missing
  // or NULL value counts as 0, for which no base version is sent with a change.
  r.version = c.lenient_integer("server_version").value_or(0);
  r.id = TRY(c.text("id"));
  r.workspace_id = TRY(c.text("workspace_id"));
  r.created_by_user_id = TRY(c.text("created_by_user_id"));
  r.updated_by_user_id = TRY(c.optional_text("updated_by_user_id"));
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
  r.paid_at = TRY(c.optional_integer("paid_at"));
  r.outgoing_approval_status = TRY(c.optional_text("outgoing_approval_status"));
  r.submitted_for_approval_at = TRY(c.optional_integer("submitted_for_approval_at"));
  r.approved_by_user_id = TRY(c.optional_text("approved_by_user_id"));
  r.approved_at = TRY(c.optional_integer("approved_at"));
  r.rejected_by_user_id = TRY(c.optional_text("rejected_by_user_id"));
  r.rejected_at = TRY(c.optional_integer("rejected_at"));
  r.rejection_reason = TRY(c.optional_text("rejection_reason"));
  r.created_at = TRY(c.integer("created_at"));
  r.updated_at = TRY(c.integer("updated_at"));
  // Read leniently, while the private reader fails the row on a deleted_at that is not an integer
  // or NULL.
  r.deleted_at = c.lenient_integer("deleted_at");
  return r;
}

// Private rows carry a user_id and no version, approval or author columns. Apart from the line
// items, every column here is read strictly.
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

// The limit is compared after normalizing and counts bytes, not characters: with a limit of 4,
// three letters of two bytes each fail.
Result<std::optional<std::string>> check_invoice_text_length(std::optional<std::string> text, std::size_t limit) {
  auto trimmed = text::normalize_optional_text(std::move(text));
  if (trimmed && trimmed->size() > limit) return fail(std::string(kTextTooLong));
  return trimmed;
}

// Gives the start of the day in UTC whatever the local zone is, so 1970-01-02 becomes 86400000.
Result<std::int64_t> parse_invoice_date(std::string_view date) {
  const auto civil = time::parse_date(date);
  if (!civil) return fail(std::string(kInvalidDate));
  return time::utc_midnight_millis(*civil);
}

// Raises ASCII letters and then insists on three of A to Z: "usd" becomes "USD", while "us1" and
// "euro" fail.
Result<std::string> normalize_invoice_currency(std::string_view currency) {
  std::string code = text::trimmed(currency);
  for (char& ch : code) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  // The length counts bytes, so a single three-byte symbol gets past this line and is stopped by
  // the letter check below.
  if (code.size() != 3) return fail(std::string(kInvalidCurrency));
  for (const char ch : code) {
    if (ch < 'A' || ch > 'Z') return fail(std::string(kInvalidCurrency));
  }
  return code;
}

Result<std::int64_t> check_invoice_money(std::int64_t amount) {
  if (amount < 0) return fail(std::string(kInvalidMoney));
  return amount;
}

// Keeps two outcomes apart: a text that normalizes to none is a success without a date, while one
// that is not a date fails with the field's name, as in "dueDate must be in YYYY-MM-DD format".
Result<std::optional<std::string>> normalize_invoice_date_field(const std::optional<std::string>& text,
                                                                std::string_view field) {
  const auto trimmed = text::normalize_optional_text(text);
  if (!trimmed) return std::optional<std::string>();
  auto date = time::normalize_date_text(trimmed);
  if (!date) return fail(std::string(field) + " must be in YYYY-MM-DD format");
  return date;
}

std::string json_text_or_null(const json::Value& value) {
  try {
    // dump throws on a string that is not valid UTF-8; the caller then gets the JSON text null
    // instead of an error.
    return value.get().dump();
  } catch (const std::exception&) {
    return "null";
  }
}

// An unknown stored status counts as Draft, from which the transition check allows any change.
InvoiceStatus parse_invoice_status(std::string_view text) {
  const auto status = json::enum_from_text<InvoiceStatus>(text);
  return status.value_or(InvoiceStatus::Draft);
}

Status check_invoice_status_transition(InvoiceStatus stored, InvoiceStatus requested) {
  using S = InvoiceStatus;
  // Starts as a refusal, so a status without a case below could not be left.
  bool allowed = false;
  switch (stored) {
    case S::Draft: allowed = true; break;
    case S::Recorded:
    // Recorded and Overdue may move to each other, to Paid or to Cancelled, but not back to Draft.
    case S::Overdue: allowed = requested != S::Draft; break;
    // Paid and Cancelled accept just themselves: repeating the stored status is no error, leaving
    // it is.
    case S::Paid: allowed = requested == S::Paid; break;
    case S::Cancelled: allowed = requested == S::Cancelled; break;
  }
  if (!allowed) return fail(std::string(kStatusTransitionNotAllowed));
  return {};
}

std::optional<std::int64_t> parse_invoice_date_value(const json::Value& value) {
  const nlohmann::json& v = value.get();
  // Null, arrays and objects get no text form, so they skip the date test and go straight to the
  // lenient integer conversion.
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
    // The length test comes first, so a longer text such as a full timestamp is not taken as a
    // date here.
    if (is_date_shaped(trimmed) && time::normalize_date_text(trimmed)) {
      const auto millis = parse_invoice_date(trimmed);
      if (!millis) return std::nullopt;
      return *millis;
    }
  }
  return json::value_as_i64_lenient(v);
}

// Both the workspace and the id must match, so an invoice of another workspace is reported as not
// found. Deleted rows are returned as well; a caller that needs a live invoice must test
// deleted_at.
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
  if (!*has_row) return fail(std::string(kNotFound));
  auto record = read_workspace_invoice_row(*stmt);
  if (!record) return fail(std::string(kContext) + ": " + record.error());
  return record;
}

Status enqueue_invoice_outbox_mutation(db::Connection& conn, std::string_view device_id,
                                       std::string_view workspace_id, std::string_view op,
                                       std::string_view invoice_id, std::optional<std::int64_t> base_version,
                                       const json::Value& payload, std::int64_t now_ms) {
  std::string text;
  try {
    // Encoding comes before the insert, so a payload that cannot be dumped leaves no outbox row
    // and, unlike in json_text_or_null, ends in an error.
    text = payload.get().dump();
  } catch (const std::exception& e) {
    return fail(std::string("Invoice payload encode failed: ") + e.what());
  }
  // No transaction is begun here, so the invoice row and this one stand or fall together only when
  // the caller has begun one.
  TRY(sync::insert_outbox_mutation(conn, device_id, workspace_id, "invoice", op, invoice_id, base_version, text,
                                   now_ms));
  return {};
}

std::string invoice_field_patch_error(std::string_view key, const db::DbError& err) {
  return "DB invoice " + std::string(key) + " patch failed: " + err.message;
}

}  // namespace tovemar::invoices
