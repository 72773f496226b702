// The invoice commands. Every workspace invoice change and its outbox row
// commit in one immediate transaction on a second connection, while the
// workspace guard holds the lifecycle lock for the whole command.
#include "features/invoices/records/invoice_commands.h"

#include <atomic>
#include <set>

#include <nlohmann/json.hpp>

#include "db/active_database.h"
#include "db/active_workspace.h"
#include "db/connection.h"
#include "db/default_workspace.h"
#include "db/statements.h"
#include "session/device_identity.h"
#include "session/token_commands.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/error_codes.h"
#include "workspace_access/guards.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::invoices {

namespace {

// Lists, creates, patches, reopens and soft-deletes workspace invoices, and lists and creates the
// private invoices of one account. A workspace write takes the guard, resolves the active
// workspace, changes the row, queues a mutation with the same time stamp and commits; create,
// patch and reopen then load the row again, so the answer is what was stored. The two functions
// that are handed a connection take no guard themselves and rely on their caller to hold it.
// Private invoices pass the same create checks but live in their own table and queue no mutation.
constexpr std::string_view kNoActiveWorkspace = "Select an active workspace in Settings first.";

Result<std::string> require_active_workspace(db::Connection& conn) {
  auto workspace = TRY(db::active_workspace_id(conn));
  // A workspace id of nothing but white space counts as none. The trimmed copy serves this test
  // alone; the id is returned as it was read, because later queries compare it exactly.
  if (text::trimmed(workspace).empty()) return fail(std::string(kNoActiveWorkspace));
  return workspace;
}

// A version of 0 is what a new invoice is stored with and what the reader gives for a missing
// value, so it is sent as no base version. A version of 7 is sent as 7.
std::optional<std::int64_t> base_version_of(const WorkspaceInvoiceRecord& invoice) {
  if (invoice.version > 0) return invoice.version;
  return std::nullopt;
}

// An absent text becomes an explicit JSON null, so the key stays in the payload. In a patch this
// tells a cleared field from one that was not given, whose key is left out.
nlohmann::json optional_json(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  return *text;
}

// The members a patch writes each to its own column with its own failure
// text, in the order they are checked and written. The direction and status
// (a transition rule and a paid date), the line items and the paid date
// (which the status may have filled) stay apart: each has a rule of its own.
struct PatchMember {
  // Picks both the check and the pointer that is followed: Money goes through amount, the other
  // three through text.
  enum class Reading { Text, Date, Currency, Money };
  // Names the member in the outbox payload, and in the error text of a bad date.
  std::string_view key;
  // Pasted into the SQL text, since a column name cannot be bound as a parameter; it must stay a
  // fixed name from the table below.
  std::string_view column;
  // The context put with a database error when the write of this column fails.
  std::string_view failed;
  Reading reading;
  std::optional<std::string> WorkspaceInvoicePatchInput::*text = nullptr;
  std::optional<std::int64_t> WorkspaceInvoicePatchInput::*amount = nullptr;
  std::size_t limit = 0;  // texts
};

using In = WorkspaceInvoicePatchInput;
using R = PatchMember::Reading;

// The order decides which error is reported when several members are bad: a vendor name that is
// too long is reported before a bad currency. A new entry must set the pointer that its Reading
// follows, because the patch uses it without a null test, and a Text entry needs a limit, since
// the default of 0 would refuse any text that is not empty.
constexpr PatchMember kPatchMembers[] = {
    {"vendorName", "vendor_name", "DB invoice vendor patch failed", R::Text, &In::vendor_name, nullptr, kLongTextLimit},
    {"customerName", "customer_name", "DB invoice customer patch failed", R::Text, &In::customer_name, nullptr,
     kLongTextLimit},
    {"invoiceNumber", "invoice_number", "DB invoice number patch failed", R::Text, &In::invoice_number, nullptr,
     kShortTextLimit},
    {"invoiceDate", "invoice_date", "DB invoice date patch failed", R::Date, &In::invoice_date},
    {"dueDate", "due_date", "DB invoice due date patch failed", R::Date, &In::due_date},
    {"currency", "currency", "DB invoice currency patch failed", R::Currency, &In::currency},
    {"subtotalMinor", "subtotal_minor", "DB invoice subtotal patch failed", R::Money, nullptr, &In::subtotal_minor},
    {"taxMinor", "tax_minor", "DB invoice tax patch failed", R::Money, nullptr, &In::tax_minor},
    {"totalMinor", "total_minor", "DB invoice total patch failed", R::Money, nullptr, &In::total_minor},
    {"category", "category", "DB invoice category patch failed", R::Text, &In::category, nullptr, kShortTextLimit},
    {"notes", "notes", "DB invoice notes patch failed", R::Text, &In::notes, nullptr, kLongTextLimit},
};

// The guarded load the delete and reopen share: the invoice must belong to
// the guard's workspace, then it is loaded again on the second connection
// for the active workspace and must be live.
struct GuardedInvoice {
  // Members are destroyed in reverse order, so the connection closes before the guard gives up the
  // lifecycle lock. Keep the guard first.
  workspace_access::NativeWorkspaceGuard guard;
  db::Connection conn;
  std::string workspace_id;
  WorkspaceInvoiceRecord invoice;
};

// The steps run from the guard to the row, and the first failure ends them. Both callers use the
// returned invoice for its version, and reopen for its status too, so it has to be loaded before
// they change the row.
Result<GuardedInvoice> open_live_invoice(db::DatabaseState& db_state, const std::string& invoice_id) {
  // The caller names no workspace here, so the one to check against is asked back from the guard.
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, std::nullopt));
  TRY(workspace_access::require_invoice_in_workspace(guard.connection(), guard.lifecycle(), guard.workspace_id(),
                                                     invoice_id));
  auto conn = TRY(db::open_active_database(db_state));
  auto workspace = TRY(require_active_workspace(conn));
  auto invoice = TRY(load_workspace_invoice(conn, workspace, invoice_id));
  // The loader returns deleted rows too, so the test is needed here; without it a second delete
  // would overwrite the first deletion time and queue another mutation.
  if (invoice.deleted_at) return fail(std::string(kDeletedLocked));
  return GuardedInvoice{std::move(guard), std::move(conn), std::move(workspace), std::move(invoice)};
}

// Checked values of a create input, shared by the workspace and the private
// create.
struct CheckedCreate {
  std::string direction;
  std::string status;
  std::optional<std::string> vendor_name;
  std::optional<std::string> customer_name;
  std::optional<std::string> invoice_number;
  std::optional<std::string> invoice_date;
  std::optional<std::string> due_date;
  // The same day in two forms: the text goes into the outbox payload and paid_at, in milliseconds,
  // into the column. Either both are set or neither is.
  std::optional<std::string> paid_date;
  std::optional<std::int64_t> paid_at;
  std::string currency;
  // Subtotal and tax stay 0 when the input leaves them out; the total has no such default in the
  // input.
  std::int64_t subtotal_minor = 0;
  std::int64_t tax_minor = 0;
  std::int64_t total_minor = 0;
  std::optional<std::string> category;
  std::optional<std::string> notes;
  // Stays at its default when the input has no line items.
  json::Value line_items;
};

// Takes the input by value so that texts and line items can be moved out of it. Nothing is written
// here, and the first bad field ends the checks with its own error. Amounts are checked one by one
// and not against each other: a subtotal of 1000, a tax of 200 and a total of 1500 pass.
Result<CheckedCreate> check_create_input(WorkspaceInvoiceCreateInput input) {
  CheckedCreate c;
  const InvoiceStatus status = input.status.value_or(InvoiceStatus::Draft);
  c.direction = std::string(json::enum_text(input.direction));
  c.status = std::string(json::enum_text(status));
  c.invoice_date = TRY(normalize_invoice_date_field(input.invoice_date, "invoiceDate"));
  c.due_date = TRY(normalize_invoice_date_field(input.due_date, "dueDate"));
  c.paid_date = TRY(normalize_invoice_date_field(input.paid_at, "paidAt"));
  // A paid invoice without a date is taken as paid today, by the local calendar. A date that came
  // with the input is kept, also for a status other than paid.
  if (status == InvoiceStatus::Paid && !c.paid_date) c.paid_date = time::local_today();
  // The local day is stored as midnight UTC of that date: 2024-03-05 becomes 1709596800000 in any
  // time zone.
  if (c.paid_date) c.paid_at = TRY(parse_invoice_date(*c.paid_date));
  c.currency = TRY(normalize_invoice_currency(input.currency));
  c.subtotal_minor = TRY(check_invoice_money(input.subtotal_minor.value_or(0)));
  c.tax_minor = TRY(check_invoice_money(input.tax_minor.value_or(0)));
  c.total_minor = TRY(check_invoice_money(input.total_minor));
  c.vendor_name = TRY(check_invoice_text_length(std::move(input.vendor_name), kLongTextLimit));
  c.customer_name = TRY(check_invoice_text_length(std::move(input.customer_name), kLongTextLimit));
  c.invoice_number = TRY(check_invoice_text_length(std::move(input.invoice_number), kShortTextLimit));
  c.category = TRY(check_invoice_text_length(std::move(input.category), kShortTextLimit));
  c.notes = TRY(check_invoice_text_length(std::move(input.notes), kLongTextLimit));
  if (input.line_items) c.line_items = std::move(*input.line_items);
  return c;
}

// Dates travel as YYYY-MM-DD text and the two time stamps as RFC 3339 text, although the row holds
// paid_at and the stamps in milliseconds. The invoice id and the workspace are not part of the
// payload; they go to the outbox as arguments of their own.
nlohmann::json create_payload(const CheckedCreate& c, std::int64_t now) {
  const std::string instant = time::millis_to_rfc3339(now);
  return nlohmann::json{{"category", optional_json(c.category)},
                        {"createdAt", instant},
                        {"currency", c.currency},
                        {"customerName", optional_json(c.customer_name)},
                        {"direction", c.direction},
                        {"dueDate", optional_json(c.due_date)},
                        {"invoiceDate", optional_json(c.invoice_date)},
                        {"invoiceNumber", optional_json(c.invoice_number)},
                        {"lineItems", c.line_items.get()},
                        {"notes", optional_json(c.notes)},
                        {"paidAt", optional_json(c.paid_date)},
                        {"status", c.status},
                        {"subtotalMinor", c.subtotal_minor},
                        {"taxMinor", c.tax_minor},
                        {"totalMinor", c.total_minor},
                        {"updatedAt", instant},
                        {"vendorName", optional_json(c.vendor_name)}};
}

}  // namespace

namespace {

// The live invoices of the workspace, newest change first: `each` reads
// each row with the reader it is given (a row error fails the list).
template <class Each>
Status each_live_invoice(db::DatabaseState& db_state, const std::string& workspace_id, Each&& each) {
  // Declared before the statement, so the statement is gone before the guard and its connection
  // are.
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  // The id breaks ties between equal updated_at values, which keeps the order the same from one
  // call to the next.
  auto stmt = guard.connection().prepare("SELECT " + std::string(kInvoiceColumns) +
                                         " FROM workspace_invoices WHERE workspace_id = ?1 AND deleted_at IS NULL "
                                         "ORDER BY updated_at DESC, id");
  if (!stmt) return fail(db::db_error_with_context(stmt.error(), "DB invoice list query prepare failed"));
  // Binds the workspace the guard settled on, not the argument as it was passed in.
  if (auto bound = stmt->bind_all(guard.workspace_id()); !bound) {
    return fail(db::db_error_with_context(bound.error(), "DB invoice list query failed"));
  }
  // Built once, before the first step, and used for each row. It reads the row the statement
  // stands on, so the callback must take what it needs before the next step.
  const WorkspaceInvoiceRowReader reader(*stmt);
  while (true) {
    const auto has_row = stmt->step();
    if (!has_row) return fail(db::db_error_with_context(has_row.error(), "DB invoice list row iteration failed"));
    if (!*has_row) break;
    // One unreadable row ends the whole list with an error instead of being left out.
    if (auto read = each(reader); !read) return fail("DB invoice parsing failed: " + read.error());
  }
  return {};
}

}  // namespace

Result<std::vector<WorkspaceInvoiceRecord>> workspace_invoices_list(state::AppRuntimeState&,
                                                                    db::DatabaseState& db_state,
                                                                    const std::string& workspace_id) {
  std::vector<WorkspaceInvoiceRecord> out;
  TRY_VOID(each_live_invoice(db_state, workspace_id, [&](const WorkspaceInvoiceRowReader& reader) -> Status {
    // The record is built in its place in the vector and then filled, which saves a move. If the
    // read fails, the half-filled vector is dropped with the error.
    TRY_VOID(reader.read(out.emplace_back()));
    return {};
  }));
  return out;
}

// Writes the JSON text while stepping through the rows, so no vector of records is built as
// workspace_invoices_list does.
Result<json::Written> workspace_invoices_list_answer(state::AppRuntimeState&, db::DatabaseState& db_state,
                                                     const std::string& workspace_id) {
  // The buffer starts at the size the last list needed: growing a text of
  // megabytes step by step copies it again at every step.
  static std::atomic<std::size_t> last_size{0};
  json::Written answer;
  // Leaves an eighth of room for growth: after an answer of 8000000 bytes the next one reserves
  // 9000000. The first call reserves nothing. Relaxed order is enough, since the size is a mere
  // hint and no other data depends on it.
  answer.text.reserve(last_size.load(std::memory_order_relaxed) * 9 / 8);
  json::Writer w(answer.text);
  // One record for every row: its strings keep their buffers.
  WorkspaceInvoiceRecord record;
  w.begin_array();
  TRY_VOID(each_live_invoice(db_state, workspace_id, [&](const WorkspaceInvoiceRowReader& reader) -> Status {
    // The record still holds the row before, so the read must set each member, the absent ones
    // too; a skipped member would show the previous invoice's value.
    TRY_VOID(reader.read(record));
    json::write(w, record);
    return {};
  }));
  w.end_array();
  // Errors of the writer are looked at once, after the array is closed; a failed answer is dropped
  // as a whole.
  if (!w.ok()) return fail("JSON error: " + w.error());
  // Stored on success alone, so a list that broke off early does not shrink the hint. The hint is
  // shared by the calls for different workspaces.
  last_size.store(answer.text.size(), std::memory_order_relaxed);
  return answer;
}

Result<WorkspaceInvoiceRecord> workspace_invoice_create(state::AppRuntimeState&, db::DatabaseState& db_state,
                                                        WorkspaceInvoiceCreateInput input) {
  // Not used by name again, but it must live until the create has returned, because its lifetime
  // is what keeps the lifecycle lock held. The second connection is declared after it and so
  // closes first.
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, std::nullopt));
  auto conn = TRY(db::open_active_database(db_state));
  return create_workspace_invoice(conn, db_state, std::move(input));
}

// Expects the caller to hold the workspace guard and to have no transaction open on the
// connection. The input is checked before the transaction begins, so bad input never starts one.
Result<WorkspaceInvoiceRecord> create_workspace_invoice(db::Connection& conn, db::DatabaseState& db_state,
                                                        WorkspaceInvoiceCreateInput input) {
  const auto workspace = TRY(require_active_workspace(conn));
  const std::string user = session::current_user_id(db_state);
  const std::string id = ids::new_uuid_v4();
  // Fetched before the transaction begins, so the device id is not tied to the outcome of the
  // invoice write.
  const auto device = TRY(session::sync_get_or_create_device_id(conn));
  // One reading of the clock serves created_at, updated_at, the payload and the outbox row, which
  // therefore agree to the millisecond.
  const std::int64_t now = time::now_millis();
  const CheckedCreate c = TRY(check_create_input(std::move(input)));
  const std::string line_items = json_text_or_null(c.line_items);

  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(db::db_error_code_with_context(tx.error(), "DB invoice create transaction failed"));
  {
    // Nineteen values fill twenty-four columns: ?3 is both the creator and the last editor, ?19
    // both time stamps, and deleted_at and the two versions are constants. Values are bound by
    // position, so a new column means renumbering here and in bind_all together. The block ends
    // the statement before the outbox row is written and the transaction commits.
    auto stmt = conn.prepare(
        "INSERT INTO workspace_invoices (id, workspace_id, created_by_user_id, updated_by_user_id, direction, status, "
        "vendor_name, customer_name, invoice_number, invoice_date, due_date, currency, subtotal_minor, tax_minor, "
        "total_minor, category, notes, line_items_json, paid_at, deleted_at, created_at, updated_at, version, "
        "server_version) VALUES (?1, ?2, ?3, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
        "?18, NULL, ?19, ?19, 0, 0)");
    if (!stmt) return fail(db::db_error_code_with_context(stmt.error(), "DB invoice create failed"));
    auto bound = stmt->bind_all(id, workspace, user, c.direction, c.status, c.vendor_name, c.customer_name,
                                c.invoice_number, c.invoice_date, c.due_date, c.currency, c.subtotal_minor,
                                c.tax_minor, c.total_minor, c.category, c.notes, line_items, c.paid_at, now);
    if (!bound) return fail(db::db_error_code_with_context(bound.error(), "DB invoice create failed"));
    if (auto ran = stmt->run(); !ran) {
      return fail(db::db_error_code_with_context(ran.error(), "DB invoice create failed"));
    }
  }
  // A new invoice has no earlier version to build on, so no base version is sent. If this fails,
  // the function returns before the commit and the insert is not committed either.
  TRY(enqueue_invoice_outbox_mutation(conn, device, workspace, "create", id, std::nullopt,
                                      json::Value(create_payload(c, now)), now));
  if (auto committed = tx->commit(); !committed) {
    return fail(db::db_error_code_with_context(committed.error(), "DB invoice create commit failed"));
  }
  // Read back after the commit, so the answer has the columns the insert filled with constants as
  // well.
  return load_workspace_invoice(conn, workspace, id);
}

// The row stays in the table with deleted_at set, and the list and the other commands then treat
// it as gone. The status is not looked at, so a paid invoice can be deleted although it cannot be
// patched.
Result<OkResult> workspace_invoice_delete(state::AppRuntimeState&, db::DatabaseState& db_state,
                                          const std::string& invoice_id) {
  auto g = TRY(open_live_invoice(db_state, invoice_id));
  const auto device = TRY(session::sync_get_or_create_device_id(g.conn));
  const std::string user = session::current_user_id(db_state);
  const std::int64_t now = time::now_millis();
  auto tx = db::Transaction::begin(g.conn);
  if (!tx) return fail(db::db_error_with_context(tx.error(), "DB invoice delete transaction failed"));
  // Matching by id is enough here, since open_live_invoice has already found this id in the active
  // workspace while the lock was held.
  TRY(db::run_write(g.conn, "UPDATE workspace_invoices SET deleted_at = ?1, updated_at = ?1, updated_by_user_id = ?2 "
                            "WHERE id = ?3",
                    "DB invoice soft delete failed", now, user, invoice_id));
  // The operation name and the invoice id say it all, so the payload is an empty object. The base
  // version comes from the row as it was loaded before the update.
  TRY(enqueue_invoice_outbox_mutation(g.conn, device, g.workspace_id, "delete", invoice_id,
                                      base_version_of(g.invoice), json::Value(nlohmann::json::object()), now));
  if (auto committed = tx->commit(); !committed) {
    return fail(db::db_error_with_context(committed.error(), "DB invoice delete commit failed"));
  }
  return OkResult{};
}

// The one way here out of the paid status: the transition check lets Paid go nowhere else, and a
// patch refuses a paid invoice altogether. Afterwards the invoice is recorded and can be patched
// again.
Result<WorkspaceInvoiceRecord> workspace_invoice_reopen(state::AppRuntimeState&, db::DatabaseState& db_state,
                                                        const std::string& invoice_id) {
  auto g = TRY(open_live_invoice(db_state, invoice_id));
  // Without this test a draft or cancelled invoice would become recorded as well, because the
  // update below does not look at the old status.
  if (g.invoice.status != "paid") return fail(std::string(kReopenRequiresPaid));
  const auto device = TRY(session::sync_get_or_create_device_id(g.conn));
  const std::string user = session::current_user_id(db_state);
  const std::int64_t now = time::now_millis();
  auto tx = db::Transaction::begin(g.conn);
  if (!tx) return fail(db::db_error_with_context(tx.error(), "DB invoice reopen transaction failed"));
  // The paid date is cleared together with the status, so no recorded invoice keeps the date of a
  // payment that was taken back.
  TRY(db::run_write(g.conn,
                    "UPDATE workspace_invoices SET status = 'recorded', paid_at = NULL, updated_at = ?1, "
                    "updated_by_user_id = ?2 WHERE id = ?3",
                    "DB invoice reopen failed", now, user, invoice_id));
  TRY(enqueue_invoice_outbox_mutation(g.conn, device, g.workspace_id, "reopen", invoice_id,
                                      base_version_of(g.invoice), json::Value(nlohmann::json::object()), now));
  if (auto committed = tx->commit(); !committed) {
    return fail(db::db_error_with_context(committed.error(), "DB invoice reopen commit failed"));
  }
  return load_workspace_invoice(g.conn, g.workspace_id, invoice_id);
}

Result<WorkspaceInvoiceRecord> workspace_invoice_patch(state::AppRuntimeState&, db::DatabaseState& db_state,
                                                       const std::string& invoice_id,
                                                       WorkspaceInvoicePatchInput input) {
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, std::nullopt));
  // Checked on the guard's connection before the second one is opened, so an invoice outside the
  // guard's workspace ends the command early.
  TRY(workspace_access::require_invoice_in_workspace(guard.connection(), guard.lifecycle(), guard.workspace_id(),
                                                     invoice_id));
  auto conn = TRY(db::open_active_database(db_state));
  return apply_workspace_invoice_patch(conn, db_state, invoice_id, std::move(input));
}

// Writes each given member with an update of its own inside one transaction and gathers the same
// members in a payload for the outbox. With status "paid", currency "usd" and totalMinor 1200, the
// payload holds status "paid", paidAt as today's date, currency "USD" and totalMinor 1200. The
// caller must hold the workspace guard.
Result<WorkspaceInvoiceRecord> apply_workspace_invoice_patch(db::Connection& conn, db::DatabaseState& db_state,
                                                             const std::string& invoice_id,
                                                             WorkspaceInvoicePatchInput input) {
  const auto workspace = TRY(require_active_workspace(conn));
  const auto invoice = TRY(load_workspace_invoice(conn, workspace, invoice_id));
  if (invoice.deleted_at) return fail(std::string(kDeletedLocked));
  // A paid invoice takes no patch at all, not even of its notes; it has to be reopened first.
  if (invoice.status == "paid") return fail(std::string(kPaidLocked));
  const auto device = TRY(session::sync_get_or_create_device_id(conn));
  const std::string user = session::current_user_id(db_state);
  const std::int64_t now = time::now_millis();

  auto tx = db::Transaction::begin(conn);
  if (!tx) return fail(db::db_error_with_context(tx.error(), "DB invoice patch transaction failed"));
  // Serves two ends: it is what the outbox sends, and being empty at the end shows that the input
  // held no member to change.
  nlohmann::json payload = nlohmann::json::object();
  // The value is bound, while the column name is pasted into the SQL, so callers pass fixed names
  // and never input. The touch of updated_at is left to one statement at the end.
  const auto set = [&](std::string_view column, std::string_view context, const auto& value) -> Status {
    TRY(db::run_write(conn, "UPDATE workspace_invoices SET " + std::string(column) + " = ?1 WHERE id = ?2", context,
                      value, invoice_id));
    return {};
  };
  // A given member is checked, written to its column and added to the
  // outbox payload; the first that fails ends the patch with its text.
  const auto patch = [&](const PatchMember& m) -> Status {
    switch (m.reading) {
      case PatchMember::Reading::Text: {
        // A member that was not given leaves its column and the payload alone. One that was given
        // but normalizes to none goes on, sets the column to NULL and is sent as null.
        if (!(input.*m.text)) return {};
        // The text is moved out of the input, which is fine because each member stands in the
        // table once and is not read again.
        const auto checked = TRY(check_invoice_text_length(std::move(input.*m.text), m.limit));
        TRY(set(m.column, m.failed, checked));
        payload[std::string(m.key)] = optional_json(checked);
        return {};
      }
      case PatchMember::Reading::Date: {
        if (!(input.*m.text)) return {};
        // The key doubles as the field name of the error, as in "dueDate must be in YYYY-MM-DD
        // format".
        const auto date = TRY(normalize_invoice_date_field(input.*m.text, m.key));
        TRY(set(m.column, m.failed, date));
        payload[std::string(m.key)] = optional_json(date);
        return {};
      }
      case PatchMember::Reading::Currency: {
        if (!(input.*m.text)) return {};
        // The check gives a code or fails, so unlike texts and dates a currency cannot be cleared.
        // The payload gets the normalized code, the same as the column.
        const auto code = TRY(normalize_invoice_currency(*(input.*m.text)));
        TRY(set(m.column, m.failed, code));
        payload[std::string(m.key)] = code;
        return {};
      }
      case PatchMember::Reading::Money: {
        if (!(input.*m.amount)) return {};
        // Zero is a valid new amount. The other amounts are not recalculated, so a new tax leaves
        // the stored total as it is.
        const auto amount = TRY(check_invoice_money(*(input.*m.amount)));
        TRY(set(m.column, m.failed, amount));
        payload[std::string(m.key)] = amount;
        return {};
      }
    }
    return {};
  };

  if (input.direction) {
    const std::string text(json::enum_text(*input.direction));
    TRY(set("direction", "DB invoice direction patch failed", text));
    payload["direction"] = text;
  }
  bool paid_date_filled = false;
  if (input.status) {
    // Compared with the status loaded before the transaction. Sending the stored status again
    // passes; going from overdue back to draft ends the patch.
    TRY(check_invoice_status_transition(parse_invoice_status(invoice.status), *input.status));
    const std::string text(json::enum_text(*input.status));
    TRY(set("status", "DB invoice status patch failed", text));
    payload["status"] = text;
    // Becoming paid without a given date fills in today, under its own failure text. A given date
    // is left to the paid date step further down.
    if (*input.status == InvoiceStatus::Paid && !input.paid_at) {
      const std::string today = time::local_today();
      TRY(set("paid_at", "DB invoice paidAt status patch failed", TRY(parse_invoice_date(today))));
      payload["paidAt"] = today;
      paid_date_filled = true;
    }
  }
  // Runs after direction and status, so an error in those two is reported before one in the
  // table's members.
  for (const auto& m : kPatchMembers) TRY_VOID(patch(m));
  if (input.line_items) {
    // The column gets the dumped text and the payload the JSON value itself, which is encoded
    // later with the rest of the payload.
    TRY(set("line_items_json", "DB invoice line items patch failed", json_text_or_null(*input.line_items)));
    payload["lineItems"] = input.line_items->get();
  }
  if (input.paid_at && !paid_date_filled) {
    const auto date = TRY(normalize_invoice_date_field(input.paid_at, "paidAt"));
    // Stays empty when the given date normalizes to none; the column then becomes NULL and the
    // payload carries a null.
    std::optional<std::int64_t> millis;
    if (date) millis = TRY(parse_invoice_date(*date));
    TRY(set("paid_at", "DB invoice paidAt patch failed", millis));
    payload["paidAt"] = optional_json(date);
  }
  // Has to come before the touch below, or a patch without members would still change updated_at
  // and queue an empty mutation.
  if (payload.empty()) return fail(std::string(kEmptyPatch));
  TRY(db::run_write(conn, "UPDATE workspace_invoices SET updated_by_user_id = ?1, updated_at = ?2 WHERE id = ?3",
                    "DB invoice patch touch failed", user, now, invoice_id));
  // The base version is that of the invoice as loaded before the changes. The payload is moved, so
  // it must not be used after this line.
  TRY(enqueue_invoice_outbox_mutation(conn, device, workspace, "patch", invoice_id, base_version_of(invoice),
                                      json::Value(std::move(payload)), now));
  if (auto committed = tx->commit(); !committed) {
    return fail(db::db_error_with_context(committed.error(), "DB invoice patch commit failed"));
  }
  return load_workspace_invoice(conn, workspace, invoice_id);
}

namespace {

// Returns the trimmed text, so callers go on with that and not with what they were given. An empty
// user gives "User is required".
Result<std::string> required_text(std::string_view value, std::string_view what) {
  std::string trimmed = text::trimmed(value);
  if (trimmed.empty()) return fail(std::string(what) + " is required");
  return trimmed;
}

// The account the private commands act for must be the one bound to the
// active database file.
Status require_bound_user(const db::DatabaseFileLifecycle& lifecycle, std::string_view user_id) {
  // No bound account is refused just like a different one. The comparison is exact, so callers
  // pass an id that is already trimmed.
  if (!lifecycle.bound_account_user_id || *lifecycle.bound_account_user_id != user_id) {
    return fail(std::string(workspace_access::kWorkspaceAccessDenied));
  }
  return {};
}

// An absent invoice is a success without a value, not an error as in load_workspace_invoice.
// Deleted rows are found too, and the user must match as well as the id.
Result<std::optional<LocalPrivateInvoiceRecord>> load_private_invoice(db::Connection& conn, std::string_view user_id,
                                                                      std::string_view invoice_id) {
  constexpr std::string_view kContext = "DB private invoice read failed";
  const auto user = TRY(required_text(user_id, "User"));
  const auto id = TRY(required_text(invoice_id, "Invoice"));
  auto stmt = conn.prepare("SELECT " + std::string(kPrivateInvoiceColumns) +
                           " FROM local_private_invoices WHERE user_id = ?1 AND id = ?2 LIMIT 1");
  if (!stmt) return fail(db::db_error_with_context(stmt.error(), kContext));
  if (auto bound = stmt->bind_all(user, id); !bound) return fail(db::db_error_with_context(bound.error(), kContext));
  const auto has_row = stmt->step();
  if (!has_row) return fail(db::db_error_with_context(has_row.error(), kContext));
  if (!*has_row) return std::optional<LocalPrivateInvoiceRecord>();
  auto record = read_private_invoice_row(*stmt);
  if (!record) return fail(std::string(kContext) + ": " + record.error());
  return std::optional<LocalPrivateInvoiceRecord>(std::move(*record));
}

// Reads the locally known workspaces first and then keeps the user's rows whose workspace is among
// them. Rows of other workspaces are left out without an error.
Result<std::vector<LocalPrivateInvoiceRecord>> list_private_invoices(db::Connection& conn, std::string_view user_id) {
  const auto user = TRY(required_text(user_id, "User"));
  std::set<std::string> workspaces;
  {
    // Ids made of spaces alone are skipped, so they cannot let an invoice with such a workspace id
    // into the list.
    auto stmt = conn.prepare("SELECT id FROM workspaces_local WHERE TRIM(id) <> ''");
    if (!stmt) return fail(db::db_error_with_context(stmt.error(), "DB workspace cache prepare failed"));
    while (true) {
      const auto has_row = stmt->step();
      if (!has_row) return fail(db::db_error_with_context(has_row.error(), "DB workspace cache query failed"));
      if (!*has_row) break;
      auto id = stmt->get_text(0);
      if (!id) return fail(db::db_error_with_context(id.error(), "DB workspace cache parse failed"));
      workspaces.insert(std::move(*id));
    }
  }
  std::vector<LocalPrivateInvoiceRecord> out;
  // Without a known workspace no row could pass the filter below, so the second query is saved.
  if (workspaces.empty()) return out;
  auto stmt = conn.prepare("SELECT " + std::string(kPrivateInvoiceColumns) +
                           " FROM local_private_invoices WHERE user_id = ?1 AND deleted_at IS NULL "
                           "ORDER BY updated_at DESC, id ASC");
  if (!stmt) return fail(db::db_error_with_context(stmt.error(), "DB private invoice list prepare failed"));
  if (auto bound = stmt->bind_all(user); !bound) {
    return fail(db::db_error_with_context(bound.error(), "DB private invoice list query failed"));
  }
  while (true) {
    const auto has_row = stmt->step();
    if (!has_row) return fail(db::db_error_with_context(has_row.error(), "DB private invoice list query failed"));
    if (!*has_row) break;
    auto record = read_private_invoice_row(*stmt);
    if (!record) return fail("DB private invoice parse failed: " + record.error());
    // The filter comes after the row was parsed, so an unreadable row fails the list even when its
    // workspace is not known. The ids are compared exactly.
    if (workspaces.contains(record->workspace_id)) out.push_back(std::move(*record));
  }
  return out;
}

// Checks the values again on its own terms and with its own error texts, so it does not depend on
// check_create_input having run. The insert is a single statement and needs no transaction with an
// outbox row.
Result<LocalPrivateInvoiceRecord> insert_private_invoice(db::Connection& conn, std::string_view user_id,
                                                         std::string_view workspace_id, const CheckedCreate& c,
                                                         std::int64_t now) {
  const auto user = TRY(required_text(user_id, "User"));
  const auto workspace = TRY(required_text(workspace_id, "Workspace"));
  const std::string id = ids::new_uuid_v4();
  const std::string direction = text::ascii_lower(text::trimmed(c.direction));
  if (direction != "incoming" && direction != "outgoing") return fail(std::string("Unsupported invoice direction"));
  const std::string status = text::ascii_lower(text::trimmed(c.status));
  // The result of the lookup is dropped; what is stored is the lowered text, not the enum.
  if (!json::enum_from_text<InvoiceStatus>(status)) return fail(std::string("Unsupported invoice status"));
  // The first call only tests, so that this function's own message replaces the shared one; the
  // second call takes the code.
  if (!normalize_invoice_currency(c.currency)) return fail(std::string("Currency must be a three-letter code"));
  const std::string currency = *normalize_invoice_currency(c.currency);
  if (c.subtotal_minor < 0) return fail(std::string("Subtotal cannot be negative"));
  if (c.tax_minor < 0) return fail(std::string("Tax cannot be negative"));
  if (c.total_minor < 0) return fail(std::string("Total cannot be negative"));
  std::string line_items;
  try {
    // A value that cannot be dumped fails the create here, while the workspace create stores the
    // text null for it.
    line_items = c.line_items.get().dump();
  } catch (const std::exception& e) {
    return fail(std::string("Private invoice JSON encode failed: ") + e.what());
  }
  // Nineteen values fill twenty-one columns: ?19 is both time stamps and deleted_at is a constant
  // NULL. The order of the values must follow the numbers.
  TRY(db::run_write(conn,
                    "INSERT INTO local_private_invoices(id, user_id, workspace_id, direction, status, vendor_name, "
                    "customer_name, invoice_number, invoice_date, due_date, currency, subtotal_minor, tax_minor, "
                    "total_minor, category, notes, line_items_json, paid_at, deleted_at, created_at, updated_at) "
                    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, NULL, "
                    "?19, ?19)",
                    "DB private invoice create failed", id, user, workspace, direction, status,
                    text::normalize_optional_text(c.vendor_name), text::normalize_optional_text(c.customer_name),
                    text::normalize_optional_text(c.invoice_number), text::normalize_optional_text(c.invoice_date),
                    text::normalize_optional_text(c.due_date), currency, c.subtotal_minor, c.tax_minor,
                    c.total_minor, text::normalize_optional_text(c.category), text::normalize_optional_text(c.notes),
                    line_items, c.paid_at, now));
  // Looks the row up with the trimmed user, the same text that was inserted; the text as passed in
  // could differ from it.
  auto record = TRY(load_private_invoice(conn, user, id));
  if (!record) return fail(std::string("Private invoice create could not be read back"));
  return std::move(*record);
}

}  // namespace

Result<std::vector<LocalPrivateInvoiceRecord>> local_private_invoices_list(state::AppRuntimeState&,
                                                                           db::DatabaseState& db_state,
                                                                           const std::string& user_id) {
  // Takes the lifecycle lock directly instead of through a workspace guard, since the list spans
  // workspaces. It is held until the return, and the connection declared after it closes first.
  auto lock = db_state.lifecycle->lock();
  if (!lock) return fail(std::string(workspace_access::kWorkspaceAccessLockFailed));
  // Comes before the database is opened, so a request for another account reads nothing.
  TRY(require_bound_user(**lock, text::trimmed(user_id)));
  auto conn = TRY(db::open_active_database(db_state));
  // Runs before the list, which comes back empty when no workspace is known locally.
  TRY(db::ensure_default_workspace(conn));
  const std::string user = text::normalize_optional_text(user_id).value_or("local");
  auto rows = TRY(list_private_invoices(conn, user));
  // A second filter after the one by known workspaces: it shrinks rows in place by workspace
  // access. The callback returns a view into the record, valid as long as the record is neither
  // changed nor moved.
  workspace_access::retain_accessible_rows<LocalPrivateInvoiceRecord>(
      conn, **lock, rows, [](const LocalPrivateInvoiceRecord& r) -> std::string_view { return r.workspace_id; });
  return rows;
}

Result<LocalPrivateInvoiceRecord> local_private_invoice_create(state::AppRuntimeState&, db::DatabaseState& db_state,
                                                               const std::string& user_id,
                                                               const std::string& workspace_id,
                                                               WorkspaceInvoiceCreateInput input) {
  // The fallback is applied before the account check, so a blank user id passes only when "local"
  // is the bound account.
  const std::string user = text::normalize_optional_text(user_id).value_or("local");
  auto guard = TRY(workspace_access::open_workspace_connection(db_state, workspace_id));
  TRY(require_bound_user(guard.lifecycle(), user));
  // Account and workspace access are both settled before anything is written, the default
  // workspace included.
  TRY(workspace_access::require_workspace_access(guard.connection(), guard.lifecycle(), guard.workspace_id()));
  TRY(db::ensure_default_workspace(guard.connection()));
  const std::string workspace = text::normalize_optional_text(workspace_id).value_or("default");
  const CheckedCreate c = TRY(check_create_input(std::move(input)));
  // Everything runs on the guard's own connection; with no outbox row to commit alongside, no
  // second connection is opened.
  return insert_private_invoice(guard.connection(), user, workspace, c, time::now_millis());
}

}  // namespace tovemar::invoices
