// Pulled invoice changes: a placeholder for a new id, the row moved into the
// run's workspace, each known member of `set` written by its own UPDATE as
// the backend sent it (no local validation), the deletion time and a touch.
#include <nlohmann/json.hpp>

#include "db/statements.h"
#include "features/invoices/records/invoice_records.h"
#include "json/coerce.h"
#include "sync_apply/apply_steps.h"
#include "sync_apply/apply_values.h"
#include "util/time.h"

namespace tovemar::sync_apply {

namespace {

using Json = nlohmann::json;

// Selects the conversion `write_member` applies to a pulled value before it is bound.
enum class Reading { Text, Instant, Integer, JsonText, Deletion, Date };

// Maps one member of the pulled `set` to its column. `column` is pasted into the SQL text, so it
// must be a constant from the table below and never come from pulled data.
struct InvoiceMember {
  std::string_view name;
  std::string_view column;
  Reading reading;
  // What a reading that gives none writes: NULL, now, or a fixed value.
  enum class Fallback { Null, Now, Text, Integer } fallback = Fallback::Null;
  // Read only when `fallback` is Text.
  std::string_view text_fallback = {};
};

using F = InvoiceMember::Fallback;

// In ascending byte order of the member names, the order they are applied.
constexpr InvoiceMember kInvoiceMembers[] = {
    {"approvedAt", "approved_at", Reading::Instant},
    {"approvedByUserId", "approved_by_user_id", Reading::Text},
    {"category", "category", Reading::Text},
    {"createdAt", "created_at", Reading::Instant, F::Now},
    {"createdByUserId", "created_by_user_id", Reading::Text, F::Text, ""},
    {"currency", "currency", Reading::Text, F::Text, "USD"},
    {"customerName", "customer_name", Reading::Text},
    {"deletedAt", "deleted_at", Reading::Deletion},
    {"direction", "direction", Reading::Text, F::Text, "incoming"},
    {"dueDate", "due_date", Reading::Text},
    {"invoiceDate", "invoice_date", Reading::Text},
    {"invoiceNumber", "invoice_number", Reading::Text},
    {"lineItems", "line_items_json", Reading::JsonText},
    {"notes", "notes", Reading::Text},
    {"outgoingApprovalStatus", "outgoing_approval_status", Reading::Text},
    {"outgoingTemplateJson", "outgoing_template_json", Reading::JsonText},
    {"paidAt", "paid_at", Reading::Date},
    {"rejectedAt", "rejected_at", Reading::Instant},
    {"rejectedByUserId", "rejected_by_user_id", Reading::Text},
    {"rejectionReason", "rejection_reason", Reading::Text},
    {"status", "status", Reading::Text, F::Text, "recorded"},
    {"submittedForApprovalAt", "submitted_for_approval_at", Reading::Instant},
    {"subtotalMinor", "subtotal_minor", Reading::Integer, F::Integer},
    {"taxMinor", "tax_minor", Reading::Integer, F::Integer},
    {"totalMinor", "total_minor", Reading::Integer, F::Integer},
    {"updatedAt", "updated_at", Reading::Instant, F::Now},
    {"updatedByUserId", "updated_by_user_id", Reading::Text},
    {"vendorName", "vendor_name", Reading::Text},
    {"version", "version", Reading::Integer, F::Integer},
};

// A column name cannot be a bound parameter, so the statement is put together for each member,
// while value and id are bound. The row is found by id alone, which is enough because the caller
// has already moved it into the run's workspace.
Status write_member(db::Connection& conn, std::string_view id, const InvoiceMember& m, const Json& v,
                    std::int64_t now) {
  const std::string sql = "UPDATE workspace_invoices SET " + std::string(m.column) + " = ?1 WHERE id = ?2";
  const std::string context = "DB invoice " + std::string(m.name) + " patch failed";
  // Generic because the readings yield different types; an empty optional is stored as NULL.
  const auto write = [&](const auto& value) -> Status {
    TRY(db::run_write(conn, sql, context, value, id));
    return {};
  };
  switch (m.reading) {
    // A currency that gives no text is stored as USD, whereas a vendorName that gives none becomes
    // NULL.
    case Reading::Text: {
      auto text = json_value_as_text(v);
      if (!text && m.fallback == F::Text) text = std::string(m.text_fallback);
      return write(text);
    }
    // Without a readable time, createdAt and updatedAt take the run's `now`; the others, such as
    // approvedAt, become NULL.
    case Reading::Instant: {
      auto instant = json::value_as_i64_lenient(v);
      if (!instant && m.fallback == F::Now) instant = now;
      return write(instant);
    }
    // Amounts and the version become 0 when they do not read, so these columns never receive NULL
    // from here.
    case Reading::Integer: return write(json::value_as_i64(v).value_or(0));
    case Reading::JsonText: return write(invoices::json_text_or_null(json::Value(v)));
    case Reading::Deletion: return write(parse_pulled_deleted_at(v));
    case Reading::Date: return write(invoices::parse_invoice_date_value(json::Value(v)));
  }
  return {};
}

}  // namespace

Status apply_pulled_invoice_change(db::Connection& conn, std::string_view workspace_id, std::string_view entity_id,
                                   std::string_view op, const json::Value& value) {
  const Json& data = *value;
  const std::int64_t now = time::now_millis();
  // This is the `deletedAt` beside `set`, not the one inside it. The pointer is kept because a
  // member that is present but gives no time is treated differently from a missing one further
  // down.
  const Json* deleted_member = member(data, "deletedAt");
  const std::optional<std::int64_t> deleted_at =
      deleted_member ? parse_pulled_deleted_at(*deleted_member) : std::nullopt;
  // Decides only whether an unknown id gets a placeholder; the deletion time itself is written
  // after the members.
  const bool deletion = op == "delete" || deleted_at.has_value();

  bool exists = false;
  {
    // The inner block ends the statement's life before the first write. A step that yields a row
    // means the id is known, in whichever workspace it sits.
    auto stmt = conn.prepare("SELECT 1 FROM workspace_invoices WHERE id = ?1 LIMIT 1");
    if (!stmt) return fail(db::db_error_with_context(stmt.error(), "DB invoice existence query failed"));
    if (auto bound = stmt->bind_all(entity_id); !bound) {
      return fail(db::db_error_with_context(bound.error(), "DB invoice existence query failed"));
    }
    const auto row = stmt->step();
    if (!row) return fail(db::db_error_with_context(row.error(), "DB invoice existence query failed"));
    exists = *row;
  }
  if (!exists) {
    // Deleting an invoice that was never stored is a success and leaves no row behind.
    if (deletion) return {};
    // The placeholder gives the updates below a row to change, and its values remain wherever
    // `set` lacks a member. The line items hold the JSON text null, not an SQL NULL, and both
    // times start at `now`.
    TRY(db::run_write(conn,
                      "INSERT OR IGNORE INTO workspace_invoices(id, workspace_id, created_by_user_id, direction, "
                      "status, currency, subtotal_minor, tax_minor, total_minor, line_items_json, created_at, "
                      "updated_at, version, server_version) VALUES (?1, ?2, '', 'incoming', 'recorded', 'USD', 0, 0, "
                      "0, 'null', ?3, ?3, 0, 0)",
                      "DB invoice ensure failed", entity_id, workspace_id, now));
  }
  // Matches by id only, so a row held by another workspace is taken over; for a fresh placeholder
  // this changes nothing.
  TRY(db::run_write(conn, "UPDATE workspace_invoices SET workspace_id = ?1 WHERE id = ?2",
                    "DB invoice workspace update failed", workspace_id, entity_id));

  // Kept in a local because the member pointers used below point into it.
  const Json set = change_set_object(data);
  for (const auto& m : kInvoiceMembers) {
    // Members missing from `set` keep their stored value, unknown ones are ignored, and the first
    // failed write ends the apply.
    if (const Json* v = member(set, m.name)) TRY(write_member(conn, entity_id, m, *v, now));
  }
  // Runs after the member loop, so it overrides a `deletedAt` from inside `set`. With `now` at
  // 5000, a delete carrying 4000 stores 4000, and one without a readable time stores 5000.
  if (op == "delete") {
    TRY(db::run_write(conn, "UPDATE workspace_invoices SET deleted_at = ?1 WHERE id = ?2",
                      "DB invoice deletedAt patch failed", deleted_at.value_or(now), entity_id));
  } else if (deleted_member) {
    // For any other op, a `deletedAt` that gives no time writes NULL and so brings a deleted
    // invoice back.
    TRY(db::run_write(conn, "UPDATE workspace_invoices SET deleted_at = ?1 WHERE id = ?2",
                      "DB invoice deletedAt patch failed", deleted_at, entity_id));
  }
  // When `set` has an updatedAt, the loop has already stored it or its fallback, and touching the
  // row here would overwrite the time sent.
  if (!member(set, "updatedAt")) {
    TRY(db::run_write(conn, "UPDATE workspace_invoices SET updated_at = ?1 WHERE id = ?2",
                      "DB invoice touched failed", now, entity_id));
  }
  return {};
}

}  // namespace tovemar::sync_apply
