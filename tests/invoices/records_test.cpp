// The invoice record as it is read from a row and written out, and the pure
// field helpers: dates, currency and the pulled date-or-instant reading.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/invoices/records/invoice_records.h"
#include "json/json.h"
#include "support/sqlite_helpers.h"
#include "sync/sync_fixture.h"

namespace tovemar::invoices {
namespace {

using testing::exec_sql;

// Checks how a workspace invoice row becomes a record, how the record is written as JSON, and how
// the field helpers treat odd input. The first two tests plant a row with raw SQL and read it back
// through load_workspace_invoice, which lets them store values that do not fit their columns. The
// last test calls the helpers directly and needs no row.
class InvoicesRecords : public testing::SyncFixture {
 protected:
  // columns and values are pasted after the fixed ones, so each must begin with a comma and both
  // must list the same fields in the same order.
  void row(const std::string& id, const std::string& columns, const std::string& values) {
    exec_sql(conn, "INSERT INTO workspace_invoices(id, workspace_id, created_by_user_id, direction, status, currency, "
                   "created_at, updated_at" + columns + ") VALUES ('" + id + "', 'w', 'u', 'incoming', 'odd', 'SEK', "
                   "1, 2" + values + ")");
  }
};

TEST_F(InvoicesRecords, RecordIsWrittenWithEveryKeyInOrder) {
  row("i", ", line_items_json, outgoing_template_json, server_version, version",
      ", '  [1, 2]  ', '{\"t\":1}', 7, 3");
  const auto r = load_workspace_invoice(conn, "w", "i").value();
  // The whole text is compared, so key names, order and nulls count. "version" is 7 because it is
  // taken from server_version, not from the version column, which holds 3. The padded line items
  // are parsed and written again as [1,2].
  EXPECT_EQ(tovemar::json::to_text(r).value(),
            R"({"id":"i","workspaceId":"w","createdByUserId":"u","updatedByUserId":null,"direction":"incoming",)"
            R"("status":"odd","vendorName":null,"customerName":null,"invoiceNumber":null,"invoiceDate":null,)"
            R"("dueDate":null,"currency":"SEK","subtotalMinor":0,"taxMinor":0,"totalMinor":0,"category":null,)"
            R"("notes":null,"lineItems":[1,2],"paidAt":null,"outgoingApprovalStatus":null,)"
            R"("submittedForApprovalAt":null,"approvedByUserId":null,"approvedAt":null,"rejectedByUserId":null,)"
            R"("rejectedAt":null,"rejectionReason":null,"outgoingTemplateJson":{"t":1},"createdAt":1,"updatedAt":2,)"
            R"("version":7,"deletedAt":null})");
}

TEST_F(InvoicesRecords, RowReaderFallsBackOnlyWhereItMay) {
  // SQLite keeps text it cannot convert even in an integer column, so 'soon' and 'seven' reach the
  // reader. '[1] x' starts as valid JSON but has trailing text, which makes the whole value null.
  row("bad-json", ", line_items_json, deleted_at, server_version", ", '[1] x', 'soon', 'seven'");
  const auto r = load_workspace_invoice(conn, "w", "bad-json").value();
  EXPECT_TRUE(r.line_items.is_null());
  EXPECT_TRUE(r.outgoing_template_json.is_null());
  EXPECT_EQ(r.deleted_at, std::nullopt);
  EXPECT_EQ(r.version, 0);

  // Amounts get no fallback: an unreadable total fails the load instead of passing as 0.
  row("bad-amount", ", total_minor", ", 'lots'");
  const auto amount = load_workspace_invoice(conn, "w", "bad-amount");
  ASSERT_FALSE(amount);
  // rfind from position 0 can match only at the start, so this is a prefix test; the rest of the
  // message is left open.
  EXPECT_EQ(amount.error().rfind("DB invoice lookup failed: ", 0), 0u) << amount.error();

  EXPECT_EQ(load_workspace_invoice(conn, "other", "bad-json").error(), "invoices.error.notFound");
}

TEST_F(InvoicesRecords, FieldHelpers) {
  EXPECT_EQ(parse_invoice_date("1970-01-02").value(), 86400000);
  EXPECT_EQ(parse_invoice_date("1969-12-31").value(), -86400000);
  EXPECT_EQ(parse_invoice_date("2024-02-29").value(), 1709164800000);
  EXPECT_EQ(parse_invoice_date("2023-02-29").error(), "invoices.error.invalidDate");

  EXPECT_EQ(normalize_invoice_currency(" sek\t").value(), "SEK");
  // The literal is split because the e of "eur" would otherwise be read as another hex digit of
  // the \xa0 escape.
  EXPECT_EQ(normalize_invoice_currency("\xc2\xa0" "eur\xe3\x80\x80").value(), "EUR");  // Unicode blanks

  EXPECT_EQ(json_text_or_null(tovemar::json::Value(nlohmann::json{{"b", 1}, {"a", nullptr}}))
            , R"({"a":null,"b":1})");
  EXPECT_EQ(json_text_or_null(tovemar::json::Value()), "null");
  // The byte 0xff never occurs in UTF-8, so this string cannot be written as JSON text and the
  // helper falls back to "null".
  EXPECT_EQ(json_text_or_null(tovemar::json::Value(nlohmann::json("\xff"))), "null");

  const auto date_value = [](const nlohmann::json& v) { return parse_invoice_date_value(tovemar::json::Value(v)); };
  EXPECT_EQ(date_value(" 1970-01-02 "), 86400000);
  EXPECT_EQ(date_value(1234), 1234);
  EXPECT_EQ(date_value("1970-1-2"), std::nullopt);
  // A string of digits is taken as the number itself, without scaling, whereas an instant is
  // converted to milliseconds, so one second past the epoch gives 1000.
  EXPECT_EQ(date_value("1700000000"), 1700000000);
  EXPECT_EQ(date_value("1970-01-01T00:00:01Z"), 1000);
  EXPECT_EQ(date_value(nullptr), std::nullopt);
}

}  // namespace
}  // namespace tovemar::invoices
