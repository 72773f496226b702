// The workspace invoice commands in process: what each change stores and
// queues (one outbox row, exact payload, base version), the order of the
// create's checks, the patch's fields, locks and status transitions, and the
// delete and reopen rules.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/invoices/records/invoice_commands.h"
#include "json/json.h"
#include "session/token_commands.h"
#include "support/sqlite_helpers.h"
#include "sync/sync_fixture.h"
#include "util/time.h"

namespace tovemar::invoices {
namespace {

using nlohmann::json;
using testing::exec_sql;
using testing::kSyncWsA;
using testing::kSyncWsB;

// Decodes a text that must be valid; cases that expect a decoding failure call from_text
// themselves. The namespace is spelled out because plain json means nlohmann::json in this file.
template <class T>
T input(const std::string& text) {
  return tovemar::json::from_text<T>(text).value();
}

// Folds a result into one string, "ok" for success, so a single comparison checks both that a call
// failed and why, and a surprise shows its error text.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("ok") : r.error();
}

// Midnight UTC of the local calendar date, not of the UTC date. At 00:30 on 6 March in a zone one
// hour ahead, UTC is still on the 5th, yet this gives 6 March 00:00 UTC, the form in which paid_at
// is stored.
std::int64_t today_utc_midnight() {
  return time::utc_midnight_millis(*time::parse_date(time::local_today()));
}

// The helpers change invoices through the real commands but read the outbox with SQL, so the tests
// see what was queued and not only what a command returned.
class InvoicesCommands : public testing::SyncFixture {
 protected:
  Result<WorkspaceInvoiceRecord> create(const std::string& text) {
    return workspace_invoice_create(runtime, *state, input<WorkspaceInvoiceCreateInput>(text));
  }
  // The extra text is spliced in right after totalMinor, so it must be empty or start with a
  // comma: ,"status":"paid" gives
  // {"direction":"incoming","currency":"sek","totalMinor":100,"status":"paid"}.
  WorkspaceInvoiceRecord created(const std::string& extra = "") {
    return create(R"({"direction":"incoming","currency":"sek","totalMinor":100)" + extra + "}").value();
  }
  Result<WorkspaceInvoiceRecord> patch(const std::string& id, const std::string& text) {
    return workspace_invoice_patch(runtime, *state, id, input<WorkspaceInvoicePatchInput>(text));
  }
  std::int64_t outbox_rows() { return count("SELECT COUNT(*) FROM outbox WHERE entity = 'invoice'"); }
  // The parsed form is for picking out single members or comparing without regard to key order.
  // The highest rowid stands for the latest insertion.
  json last_payload() {
    return json::parse(value("SELECT payload_json FROM outbox WHERE entity = 'invoice' ORDER BY rowid DESC LIMIT 1")
                           .value());
  }
  // The raw text, so that key order and number format count in the comparison; the parsed form
  // above would hide a difference in either.
  std::string last_payload_text() {
    return value("SELECT payload_json FROM outbox WHERE entity = 'invoice' ORDER BY rowid DESC LIMIT 1").value();
  }
  // Empty when the queued change names no base version. A version comes back as text, so tests
  // compare with "4" and not with 4.
  std::optional<std::string> last_base_version() {
    return value("SELECT base_version FROM outbox WHERE entity = 'invoice' ORDER BY rowid DESC LIMIT 1");
  }
  std::optional<std::string> last_op() {
    return value("SELECT op FROM outbox WHERE entity = 'invoice' ORDER BY rowid DESC LIMIT 1");
  }
};

TEST_F(InvoicesCommands, CreateStoresNormalisedValuesAndQueuesTheFullPayload) {
  // The expected invoice date depends on the zone. Stockholm is one hour ahead of UTC in early
  // March, so 2024-03-05T23:30Z is 00:30 on the 6th there; without a fixed zone the result would
  // follow the machine.
  testing::ScopedTimeZone tz("Europe/Stockholm");
  const auto r = create(R"({"direction":"outgoing","status":"recorded","vendorName":"  Acme  ","customerName":"   ",)"
                        R"("invoiceNumber":"F-1","invoiceDate":"2024-03-05T23:30:00Z","dueDate":"2024-04-01",)"
                        R"("currency":" eur ","totalMinor":5,"subtotalMinor":10,"lineItems":{"b":1,"a":[2]},)"
                        R"("paidAt":"2024-03-07","ignored":true})")
                     .value();
  EXPECT_EQ(r.workspace_id, kSyncWsA);
  EXPECT_EQ(r.direction, "outgoing");
  EXPECT_EQ(r.status, "recorded");
  EXPECT_EQ(r.vendor_name, "Acme");
  EXPECT_EQ(r.customer_name, std::nullopt);
  EXPECT_EQ(r.invoice_date, "2024-03-06");  // the local date of the instant
  EXPECT_EQ(r.currency, "EUR");
  EXPECT_EQ(r.subtotal_minor, 10);
  EXPECT_EQ(r.tax_minor, 0);
  EXPECT_EQ(r.total_minor, 5);  // never compared with subtotal plus tax
  EXPECT_EQ(r.paid_at, 1709769600000);  // 2024-03-07 00:00 UTC, kept with another status
  // Version 0 means that no server version is known yet, which is why the queued row below has no
  // base version.
  EXPECT_EQ(r.version, 0);
  EXPECT_EQ(r.deleted_at, std::nullopt);
  EXPECT_EQ(r.created_at, r.updated_at);
  EXPECT_EQ(r.updated_by_user_id, session::current_user_id(*state));
  // Object keys are stored sorted: b before a in the input becomes a before b in the column.
  EXPECT_EQ(value("SELECT line_items_json FROM workspace_invoices").value(), R"({"a":[2],"b":1})");

  EXPECT_EQ(outbox_rows(), 1);
  EXPECT_EQ(last_op(), "create");
  EXPECT_EQ(last_base_version(), std::nullopt);
  const std::string at = time::millis_to_rfc3339(r.created_at);
  // A create queues every field, with null or 0 for those not given, and leaves out the unknown
  // member "ignored". The paid date travels as a calendar date although the row holds
  // milliseconds, and both timestamps come from the one stored instant.
  EXPECT_EQ(last_payload_text(),
            R"({"category":null,"createdAt":")" + at + R"(","currency":"EUR","customerName":null,)"
            R"("direction":"outgoing","dueDate":"2024-04-01","invoiceDate":"2024-03-06","invoiceNumber":"F-1",)"
            R"("lineItems":{"a":[2],"b":1},"notes":null,"paidAt":"2024-03-07","status":"recorded",)"
            R"("subtotalMinor":10,"taxMinor":0,"totalMinor":5,"updatedAt":")" + at + R"(","vendorName":"Acme"})");
}

TEST_F(InvoicesCommands, CreateDefaultsAndThePaidDate) {
  const auto draft = created();
  EXPECT_EQ(draft.status, "draft");
  EXPECT_EQ(draft.paid_at, std::nullopt);
  EXPECT_TRUE(draft.line_items.is_null());
  // Absent line items are stored as the JSON text null, not as an SQL NULL, so the column still
  // holds JSON that can be parsed.
  EXPECT_EQ(value("SELECT line_items_json FROM workspace_invoices WHERE id = '" + draft.id + "'"), "null");

  // Paid without a date gets today's: the row holds its UTC midnight while the payload carries the
  // local date itself.
  const auto paid = created(R"(,"status":"paid")");
  EXPECT_EQ(paid.paid_at, today_utc_midnight());
  EXPECT_EQ(last_payload()["paidAt"], time::local_today());
}

// In the array form fields are known by position alone: the currency is eighth and the total
// eleventh. Optional fields must therefore be present as null, and an array that is one short is
// refused rather than padded.
TEST_F(InvoicesCommands, CreateArrayFormNeedsFifteenElements) {
  const std::string fifteen = R"(["incoming",null,null,null,null,null,null,"SEK",null,null,7,null,null,null,null])";
  EXPECT_EQ(workspace_invoice_create(runtime, *state, input<WorkspaceInvoiceCreateInput>(fifteen)).value().total_minor,
            7);
  const auto fourteen =
      tovemar::json::from_text<WorkspaceInvoiceCreateInput>(R"(["incoming",null,null,null,null,null,null,"SEK",null,null,7,null,null,null])");
  ASSERT_FALSE(fourteen);
  EXPECT_NE(fourteen.error().find("struct WorkspaceInvoiceCreateInput with 15 elements"), std::string::npos)
      << fourteen.error();
  // These three fail while decoding, before any command runs: a missing required total, an unknown
  // direction and a fractional amount.
  EXPECT_FALSE(tovemar::json::from_text<WorkspaceInvoiceCreateInput>(R"({"direction":"incoming","currency":"SEK"})"));
  EXPECT_FALSE(tovemar::json::from_text<WorkspaceInvoiceCreateInput>(
      R"({"direction":"sideways","currency":"SEK","totalMinor":1})"));
  EXPECT_FALSE(tovemar::json::from_text<WorkspaceInvoiceCreateInput>(
      R"({"direction":"incoming","currency":"SEK","totalMinor":1.5})"));
}

// Most rows break one rule. Those that break two fix the order of the checks: dates come before
// the currency, the invoice date before the due date, and amounts before text lengths.
TEST_F(InvoicesCommands, CreateChecksInOrderAndWritesNothingOnFailure) {
  const std::string long_number(129, '7');
  struct Case {
    std::string extra;
    std::string currency;
    std::string error;
  };
  // 1025 letters make 2050 bytes, over the 2048 limit although the character count is far below
  // it. A check that counted characters would let this name through.
  std::string letters;
  for (int i = 0; i < 1025; ++i) letters += "\xc3\xa5";  // "å", two bytes
  const std::vector<Case> cases = {
      {R"(,"dueDate":"5.3.2024")", "XX", "dueDate must be in YYYY-MM-DD format"},  // dates before currency
      {R"(,"invoiceDate":"nope","dueDate":"bad")", "SEK", "invoiceDate must be in YYYY-MM-DD format"},
      {R"(,"paidAt":"2024-13-01")", "SEK", "paidAt must be in YYYY-MM-DD format"},
      {"", "SE", "invoices.error.invalidCurrency"},
      {"", "SEKK", "invoices.error.invalidCurrency"},
      {"", "S1K", "invoices.error.invalidCurrency"},
      {"", "S\xc3\x85K", "invoices.error.invalidCurrency"},
      {"", "S K", "invoices.error.invalidCurrency"},
      {R"(,"subtotalMinor":-1,"vendorName":")" + letters + "\"", "SEK", "invoices.error.invalidMoney"},
      {R"(,"taxMinor":-1)", "SEK", "invoices.error.invalidMoney"},
      {R"(,"vendorName":")" + letters + "\"", "SEK", "invoices.error.textTooLong"},
      {R"(,"invoiceNumber":")" + long_number + "\"", "SEK", "invoices.error.textTooLong"},
      {R"(,"category":")" + long_number + "\"", "SEK", "invoices.error.textTooLong"},
      {R"(,"notes":")" + std::string(2049, 'n') + "\"", "SEK", "invoices.error.textTooLong"},
  };
  for (const auto& c : cases) {
    const auto r = create(R"({"direction":"incoming","currency":")" + c.currency + R"(","totalMinor":1)" + c.extra + "}");
    EXPECT_EQ(error_of(r), c.error) << c.extra << " " << c.currency;
  }
  // The loop above fixes the total at 1, so a negative total needs its own call.
  EXPECT_EQ(error_of(create(R"({"direction":"incoming","currency":"SEK","totalMinor":-1})")),
            "invoices.error.invalidMoney");
  // Checked once after all the failures: a refused create may leave neither an invoice nor a
  // queued change, or the outbox would announce something that does not exist.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_invoices"), 0);
  EXPECT_EQ(outbox_rows(), 0);

  // The limits count bytes after trimming and are inclusive.
  const std::string at_limit(128, '7');
  // Cutting at 2048 bytes leaves exactly 1024 whole two-byte letters, so the text stays valid
  // UTF-8 while sitting right on the limit.
  letters.resize(2048);
  // The number is sent with a trailing space, 129 bytes in all, and passes because trimming brings
  // it to 128 before it is measured.
  const auto ok = created(R"(,"invoiceNumber":")" + at_limit + R"( ","vendorName":")" + letters + R"(","notes":"   ")");
  EXPECT_EQ(ok.invoice_number, at_limit);
  EXPECT_EQ(ok.vendor_name, letters);
  EXPECT_EQ(ok.notes, std::nullopt);
}

TEST_F(InvoicesCommands, ListShowsLiveInvoicesOfOneWorkspaceNewestFirst) {
  // Written straight to the table to control updated_at. Rows a and b tie at 5 and b is inserted
  // first, so only a second ordering by id yields a before b. The deleted row has the newest time
  // and would lead the list if it were not filtered out.
  exec_sql(conn, "INSERT INTO workspace_invoices(id, workspace_id, created_by_user_id, direction, status, currency, "
                 "created_at, updated_at, deleted_at) VALUES "
                 "('b', '" + std::string(kSyncWsA) + "', 'u', 'incoming', 'draft', 'SEK', 0, 5, NULL), "
                 "('a', '" + std::string(kSyncWsA) + "', 'u', 'incoming', 'draft', 'SEK', 0, 5, NULL), "
                 "('c', '" + std::string(kSyncWsA) + "', 'u', 'incoming', 'draft', 'SEK', 0, 9, NULL), "
                 "('gone', '" + std::string(kSyncWsA) + "', 'u', 'incoming', 'draft', 'SEK', 0, 99, 1), "
                 "('d', 'default', 'u', 'incoming', 'draft', 'SEK', 0, 1, NULL)");
  std::vector<std::string> ids;
  const auto listed = workspace_invoices_list(runtime, *state, kSyncWsA);
  for (const auto& r : listed.value()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
  // A blank workspace id is not an error: it answers with one invoice, which fits the default
  // workspace, where d is the only row.
  EXPECT_EQ(workspace_invoices_list(runtime, *state, "  ").value().size(), 1u);
  // A workspace without access is refused outright; an empty list would look like a workspace that
  // has no invoices.
  EXPECT_EQ(error_of(workspace_invoices_list(runtime, *state, kSyncWsB)), "workspace_access_denied");
}

// The command answers the list as text written row by row into one reused
// record; it must be the records' own text byte for byte, whatever the rows
// hold, a row full of values followed by one of NULLs included (nothing may
// leak from one row into the next), and fail with the same text.
TEST_F(InvoicesCommands, ListAnswerIsTheRecordsTextByteForByte) {
  const std::string ws = kSyncWsA;
  constexpr const char* kColumns =
      "INSERT INTO workspace_invoices(id, workspace_id, created_by_user_id, updated_by_user_id, direction, status, "
      "vendor_name, customer_name, invoice_number, invoice_date, due_date, currency, subtotal_minor, tax_minor, "
      "total_minor, category, notes, line_items_json, paid_at, outgoing_approval_status, submitted_for_approval_at, "
      "approved_by_user_id, approved_at, rejected_by_user_id, rejected_at, rejection_reason, outgoing_template_json, "
      "deleted_at, created_at, updated_at, server_version) VALUES ";
  // Holds what the text writer could get wrong: quotes, a backslash, a tab, a line break and
  // non-ASCII letters. Its JSON columns have unsorted keys, the number 1.50 and an escaped letter,
  // places where copying the stored text and writing the parsed value may differ.
  const std::string full =
      "('full', '" + ws + "', 'u', 'v', 'outgoing', 'paid', 'Vendor \"Q\" \\ é', 'Customer\t1', 'N-1', "
      "'2024-01-02', '2024-02-03', 'SEK', 10, 2, 12, 'cat', 'line\nbreak ✓', '{\"b\":1.50,\"a\":[2,\"x\\u00e9\"]}', "
      "5, 'approved', 6, 'ap', 7, 'rj', 8, 'why', '{\"z\":null,\"k\":{\"n\":-1}}', NULL, 100, 900, 4)";
  // Its updated_at of 800 places it directly after the full row's 900, so any value left behind in
  // the reused record would surface in one of these NULL fields.
  const std::string bare = "('bare', '" + ws + "', 'u', NULL, 'incoming', 'draft', NULL, NULL, NULL, NULL, NULL, "
                           "'EUR', 0, 0, 0, NULL, NULL, 'null', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                           "NULL, 1, 800, 0)";
  // Unreadable JSON and a version stored as text read as null and 0.
  const std::string lenient = "('lenient', '" + ws + "', 'u', NULL, 'incoming', 'draft', NULL, NULL, NULL, NULL, "
                              "NULL, 'EUR', 0, 0, 0, NULL, NULL, 'not json', NULL, NULL, NULL, NULL, NULL, NULL, "
                              "NULL, NULL, 7, NULL, 1, 700, 'v9')";
  // The newest updated_at of all the rows, 999, so it would come first if deleted rows were let
  // through.
  const std::string deleted = "('deleted', '" + ws + "', 'u', NULL, 'incoming', 'draft', NULL, NULL, NULL, NULL, "
                              "NULL, 'EUR', 0, 0, 0, NULL, NULL, 'null', NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
                              "NULL, NULL, 3, 1, 999, 0)";
  // The currency is a blob. SQLite keeps that storage class even in a text column, so reading it
  // as text fails. The index in the expected error matches the place of currency in kColumns,
  // counted from zero.
  const std::string wrong_type = "('wrong', '" + ws + "', 'u', NULL, 'incoming', 'draft', NULL, NULL, NULL, NULL, "
                                 "NULL, X'4142', 0, 0, 0, NULL, NULL, 'null', NULL, NULL, NULL, NULL, NULL, NULL, "
                                 "NULL, NULL, NULL, NULL, 1, 100, 0)";
  // The cast makes a text value without checking its bytes; 0xFF can never occur in UTF-8, and it
  // sits at index 1 after the letter A. With updated_at 950 this row is listed ahead of the
  // wrongly typed one at 100, so a writer that stopped at its first bad row would report the text
  // error where the row error is expected.
  const std::string bad_utf8 = "('utf8', '" + ws + "', 'u', NULL, 'incoming', 'draft', NULL, NULL, NULL, NULL, "
                               "NULL, 'EUR', 0, 0, 0, NULL, CAST(X'41FF' AS TEXT), 'null', NULL, NULL, NULL, NULL, "
                               "NULL, NULL, NULL, NULL, NULL, NULL, 1, 950, 0)";
  struct Case {
    const char* name;
    std::vector<std::string> rows;
    std::size_t listed;          // the deleted row is never listed
    std::string expected_error;  // empty: an answer
  };
  const Case cases[] = {
      {"no invoice", {}, 0, ""},
      {"values, then NULLs, then lenient values", {full, bare, lenient, deleted}, 3, ""},
      {"NULLs, then values", {bare, full}, 2, ""},
      {"a value of another storage class", {full, wrong_type}, 0,
       "DB invoice parsing failed: Invalid column type at index 11"},
      {"text that is not UTF-8", {full, bad_utf8}, 0, "JSON error: invalid UTF-8 byte at index 1: 0xFF"},
      {"a row error before a text error", {bad_utf8, wrong_type}, 0,
       "DB invoice parsing failed: Invalid column type at index 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty table, since the rows reuse the same ids and leftovers would
    // change the count.
    exec_sql(conn, "DELETE FROM workspace_invoices");
    for (const auto& row : c.rows) exec_sql(conn, kColumns + row);
    const auto records = workspace_invoices_list(runtime, *state, ws);
    const auto answer = workspace_invoices_list_answer(runtime, *state, ws);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(records) << records.error();
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->text, tovemar::json::to_text(*records).value());
      // Equal texts alone would also pass if both ways dropped the same row, so the number of rows
      // is checked on its own.
      EXPECT_EQ(json::parse(answer->text).size(), c.listed);
    } else {
      // The records' way: a row error from the reading, a text error when
      // the records are written.
      const std::string records_error =
          records ? "JSON error: " + tovemar::json::to_text(*records).error() : records.error();
      EXPECT_EQ(records_error, c.expected_error);
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), c.expected_error);
    }
  }
}

TEST_F(InvoicesCommands, PatchChangesOnlyGivenFieldsAndQueuesThem) {
  const auto inv = created(R"(,"vendorName":"Old","notes":"n")");
  const auto before = outbox_rows();
  // A blank text is the way to clear a field: notes of three spaces become NULL. A JSON null
  // counts as not given, as the empty-patch cases in PatchFailuresLeaveNoTrace show.
  const auto r = patch(inv.id, R"({"vendorName":"  New  ","notes":"   ","currency":" usd ","lineItems":[],)"
                               R"("invoiceDate":"2024-01-02","unknown":1,"taxMinor":0})")
                     .value();
  EXPECT_EQ(r.vendor_name, "New");
  EXPECT_EQ(r.notes, std::nullopt);
  EXPECT_EQ(r.currency, "USD");
  EXPECT_EQ(r.invoice_date, "2024-01-02");
  // A local change does not raise the version.
  EXPECT_EQ(r.version, 0);
  // Not strictly greater, because the create and the patch can fall within the same millisecond.
  EXPECT_GE(r.updated_at, inv.updated_at);
  EXPECT_EQ(value("SELECT line_items_json FROM workspace_invoices"), "[]");
  EXPECT_EQ(outbox_rows(), before + 1);
  EXPECT_EQ(last_op(), "patch");
  EXPECT_EQ(last_base_version(), std::nullopt);
  // Only the given fields are queued, in their normalised form and with sorted keys; the unknown
  // member is dropped.
  EXPECT_EQ(last_payload_text(),
            R"({"currency":"USD","invoiceDate":"2024-01-02","lineItems":[],"notes":null,"taxMinor":0,"vendorName":"New"})");

  // With a synchronised version the row carries it as its base.
  exec_sql(conn, "UPDATE workspace_invoices SET server_version = 4");
  ASSERT_TRUE(patch(inv.id, R"({"category":"x"})"));
  EXPECT_EQ(last_base_version(), "4");
}

// Each patched member writes its own column and fails with its own text;
// a step that wrote another member's column, named another member in its
// failure or checked a text against another member's limit would show here.
TEST_F(InvoicesCommands, EachPatchedMemberHasItsOwnColumnFailureAndLimit) {
  const auto inv = created();
  struct Case {
    const char* member;  // member and value as JSON
    const char* column;
    const char* failed;
    const char* stored;  // quote() of the column after the patch
  };
  const Case cases[] = {
      {R"("direction":"outgoing")", "direction", "DB invoice direction patch failed", "'outgoing'"},
      {R"("vendorName":"V")", "vendor_name", "DB invoice vendor patch failed", "'V'"},
      {R"("customerName":"C")", "customer_name", "DB invoice customer patch failed", "'C'"},
      {R"("invoiceNumber":"N-1")", "invoice_number", "DB invoice number patch failed", "'N-1'"},
      {R"("invoiceDate":"2024-01-02")", "invoice_date", "DB invoice date patch failed", "'2024-01-02'"},
      {R"("dueDate":"2024-02-03")", "due_date", "DB invoice due date patch failed", "'2024-02-03'"},
      {R"("currency":"eur")", "currency", "DB invoice currency patch failed", "'EUR'"},
      {R"("subtotalMinor":11)", "subtotal_minor", "DB invoice subtotal patch failed", "11"},
      {R"("taxMinor":12)", "tax_minor", "DB invoice tax patch failed", "12"},
      {R"("totalMinor":13)", "total_minor", "DB invoice total patch failed", "13"},
      {R"("category":"K")", "category", "DB invoice category patch failed", "'K'"},
      {R"("notes":"text")", "notes", "DB invoice notes patch failed", "'text'"},
      {R"("lineItems":[1])", "line_items_json", "DB invoice line items patch failed", "'[1]'"},
      {R"("paidAt":"2024-03-05")", "paid_at", "DB invoice paidAt patch failed", "1709596800000"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("{") + c.member + "}";
    // The trigger fires only when an UPDATE names this column, and its message ends up behind the
    // step's own failure text. A step that wrote a different column would not set it off, and the
    // patch would answer "ok" instead.
    exec_sql(conn, std::string("CREATE TRIGGER refuse BEFORE UPDATE OF ") + c.column +
                       " ON workspace_invoices BEGIN SELECT RAISE(ABORT, 'injected'); END");
    EXPECT_EQ(error_of(patch(inv.id, text)), std::string(c.failed) + ": injected");
    exec_sql(conn, "DROP TRIGGER refuse");
    // The same patch again without the trigger: the refused attempt must not have left the invoice
    // in a state that blocks a later one.
    ASSERT_EQ(error_of(patch(inv.id, text)), "ok") << text;
    // quote() keeps the storage class visible: text comes back in single quotes and integers bare,
    // so a 13 stored as text would not match.
    EXPECT_EQ(value(std::string("SELECT quote(") + c.column + ") FROM workspace_invoices"), std::string(c.stored))
        << text;
  }
  // Number and category take 128 characters, names and notes 2048.
  const std::pair<const char*, std::size_t> limits[] = {{"vendorName", 2048},  {"customerName", 2048},
                                                        {"invoiceNumber", 128}, {"category", 128},
                                                        {"notes", 2048}};
  for (const auto& [member, limit] : limits) {
    // Builds a patch of one member with n letters, used at the limit and one past it: 128 is
    // accepted for the category and 129 is refused.
    const auto text = [&](std::size_t n) {
      return "{\"" + std::string(member) + "\":\"" + std::string(n, 'x') + "\"}";
    };
    EXPECT_EQ(error_of(patch(inv.id, text(limit))), "ok") << member;
    EXPECT_EQ(error_of(patch(inv.id, text(limit + 1))), "invoices.error.textTooLong") << member;
  }
}

TEST_F(InvoicesCommands, PatchFailuresLeaveNoTrace) {
  const auto inv = created();
  const auto before = outbox_rows();
  struct Case {
    std::string patch;
    std::string error;
  };
  // The failing patches also carry a valid change of direction. If a step wrote before all the
  // checks were done, the direction read back below would be "outgoing".
  const std::vector<Case> cases = {
      {"{}", "invoices.error.emptyPatch"},
      {R"({"vendorName":null,"currency":null})", "invoices.error.emptyPatch"},
      {R"({"direction":"outgoing","subtotalMinor":-1})", "invoices.error.invalidMoney"},
      {R"({"direction":"outgoing","currency":""})", "invoices.error.invalidCurrency"},
      {R"({"direction":"outgoing","invoiceDate":"5.3.2024"})", "invoiceDate must be in YYYY-MM-DD format"},
      {R"({"direction":"outgoing","notes":")" + std::string(2049, 'n') + "\"}", "invoices.error.textTooLong"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(patch(inv.id, c.patch)), c.error) << c.patch;
  EXPECT_EQ(error_of(workspace_invoice_patch(
                runtime, *state, inv.id,
                input<WorkspaceInvoicePatchInput>("[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]"))),
            "invoices.error.emptyPatch");
  EXPECT_EQ(value("SELECT direction FROM workspace_invoices"), "incoming");
  EXPECT_EQ(value("SELECT updated_at FROM workspace_invoices"), std::to_string(inv.updated_at));
  EXPECT_EQ(outbox_rows(), before);
  // An unknown id gives the same error as an invoice in a workspace without access, so the answer
  // does not reveal which of the two it was.
  EXPECT_EQ(error_of(patch("missing", R"({"notes":"x"})")), "workspace_access_denied");
  // Decoding is strict about types and length: an amount given as text is refused, and so are
  // arrays one shorter or one longer than the fifteen fields.
  EXPECT_FALSE(tovemar::json::from_text<WorkspaceInvoicePatchInput>(R"({"subtotalMinor":"5"})"));
  EXPECT_FALSE(tovemar::json::from_text<WorkspaceInvoicePatchInput>("[null,null,null,null,null,null,null,null,null,null,null,null,null,null]"));
  EXPECT_FALSE(tovemar::json::from_text<WorkspaceInvoicePatchInput>("[null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null]"));
}

TEST_F(InvoicesCommands, StatusTransitions) {
  const std::vector<std::string> statuses = {"draft", "recorded", "paid", "overdue", "cancelled"};
  // Rows: stored; columns: requested.
  const std::vector<std::string> allowed = {"11111", "01111", "00100", "01111", "00001"};
  // Tries every pair. For a stored "recorded" the row is 01111: going back to draft is refused,
  // while staying, paid, overdue and cancelled are allowed. Paid and cancelled accept only
  // themselves.
  for (std::size_t s = 0; s < statuses.size(); ++s) {
    for (std::size_t q = 0; q < statuses.size(); ++q) {
      const auto r = check_invoice_status_transition(parse_invoice_status(statuses[s]),
                                                     *tovemar::json::enum_from_text<InvoiceStatus>(statuses[q]));
      EXPECT_EQ(r.has_value(), allowed[s][q] == '1') << statuses[s] << " -> " << statuses[q];
      if (!r) {
        EXPECT_EQ(r.error(), "invoices.error.statusTransitionNotAllowed");
      }
    }
  }
  // Stored text is read leniently and with regard to case: "Paid" is not a known status and falls
  // back to draft, the one status from which every move is allowed.
  EXPECT_EQ(parse_invoice_status("Paid"), InvoiceStatus::Draft);

  // Through the command: a recorded invoice refuses draft, accepts itself.
  const auto inv = created(R"(,"status":"recorded")");
  EXPECT_EQ(error_of(patch(inv.id, R"({"status":"draft"})")), "invoices.error.statusTransitionNotAllowed");
  ASSERT_TRUE(patch(inv.id, R"({"status":"recorded"})"));
  // Asking for the status the invoice already has is still a change: it is accepted and queued.
  EXPECT_EQ(last_payload_text(), R"({"status":"recorded"})");
  // Paid without a date fills today's; a paid invoice is locked.
  const auto paid = patch(inv.id, R"({"status":"paid"})").value();
  EXPECT_EQ(paid.paid_at, today_utc_midnight());
  // The date filled in by the command is queued along with the status, although the request did
  // not name it.
  EXPECT_EQ(last_payload(), (json{{"paidAt", time::local_today()}, {"status", "paid"}}));
  // The paid lock answers before the transition table does; otherwise this would be the
  // statusTransitionNotAllowed error.
  EXPECT_EQ(error_of(patch(inv.id, R"({"status":"recorded"})")), "invoices.error.paidLocked");

  // Paid with a given date stores that date; paidAt alone never moves the status.
  const auto other = created();
  EXPECT_EQ(patch(other.id, R"({"paidAt":"2024-03-05"})").value().paid_at, 1709596800000);
  EXPECT_EQ(patch(other.id, R"({"paidAt":" "})").value().paid_at, std::nullopt);
  const auto dated = patch(other.id, R"({"status":"paid","paidAt":"1970-01-02"})").value();
  EXPECT_EQ(dated.status, "paid");
  // One day after the epoch: 24 * 60 * 60 * 1000 milliseconds.
  EXPECT_EQ(dated.paid_at, 86400000);
  EXPECT_EQ(last_payload()["paidAt"], "1970-01-02");
}

TEST_F(InvoicesCommands, DeleteAndReopen) {
  const auto inv = created(R"(,"status":"paid")");
  // Not found and another workspace's invoice are both refused by the access check.
  EXPECT_EQ(error_of(workspace_invoice_delete(runtime, *state, "nope")), "workspace_access_denied");
  // The foreign invoice is paid, so reopening it would be allowed by status; the refusal can only
  // come from the access check.
  exec_sql(conn, "INSERT INTO workspace_invoices(id, workspace_id, created_by_user_id, direction, status, currency, "
                 "created_at, updated_at) VALUES ('other', 'default', 'u', 'incoming', 'paid', 'SEK', 0, 0)");
  EXPECT_EQ(error_of(workspace_invoice_reopen(runtime, *state, "other")), "workspace_access_denied");

  // Stands in for a finished synchronisation, so that the reopen has a version to name as its
  // base. The id is needed because the table now holds two invoices.
  exec_sql(conn, "UPDATE workspace_invoices SET server_version = 3 WHERE id = '" + inv.id + "'");
  const auto reopened = workspace_invoice_reopen(runtime, *state, inv.id).value();
  EXPECT_EQ(reopened.status, "recorded");
  EXPECT_EQ(reopened.paid_at, std::nullopt);
  EXPECT_EQ(reopened.version, 3);
  EXPECT_EQ(last_op(), "reopen");
  // The operation name says it all, so the payload is an empty object; the cleared date and the
  // new status are not spelled out.
  EXPECT_EQ(last_payload_text(), "{}");
  EXPECT_EQ(last_base_version(), "3");
  // The first reopen left it recorded, so a second one finds nothing paid to reopen.
  EXPECT_EQ(error_of(workspace_invoice_reopen(runtime, *state, inv.id)), "invoices.error.reopenRequiresPaid");

  const auto before = outbox_rows();
  ASSERT_TRUE(workspace_invoice_delete(runtime, *state, inv.id));
  EXPECT_EQ(outbox_rows(), before + 1);
  EXPECT_EQ(last_op(), "delete");
  EXPECT_EQ(last_payload_text(), "{}");
  // The row stays with its status and is only marked. The comparison yields 1 when both times are
  // equal; with deleted_at still NULL the whole expression would be NULL.
  EXPECT_EQ(value("SELECT status || ':' || (deleted_at = updated_at) FROM workspace_invoices WHERE id = '" + inv.id +
                  "'"),
            "recorded:1");
  // Once deleted, an invoice refuses every change, and this is checked before the status: the
  // reopen below would otherwise answer reopenRequiresPaid, as the invoice is recorded.
  EXPECT_EQ(error_of(workspace_invoice_delete(runtime, *state, inv.id)), "invoices.error.deletedLocked");
  EXPECT_EQ(error_of(workspace_invoice_reopen(runtime, *state, inv.id)), "invoices.error.deletedLocked");
  EXPECT_EQ(error_of(patch(inv.id, R"({"status":"recorded"})")), "invoices.error.deletedLocked");
  // None of the three refused calls queued anything; the one extra row is the delete itself.
  EXPECT_EQ(outbox_rows(), before + 1);
  EXPECT_TRUE(workspace_invoices_list(runtime, *state, kSyncWsA).value().empty());

  // A fresh invoice (version 0) is deleted without a base version.
  const auto fresh = created();
  ASSERT_TRUE(workspace_invoice_delete(runtime, *state, fresh.id));
  EXPECT_EQ(last_base_version(), std::nullopt);
}

}  // namespace
}  // namespace tovemar::invoices
