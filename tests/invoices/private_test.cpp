// Private invoices on the signed-in user's own database: the bound account
// check, create with the shared field checks, and a list that spans every
// accessible local workspace of the user and nothing else.
#include <gtest/gtest.h>

#include "features/invoices/records/invoice_commands.h"
#include "json/json.h"
#include "support/sqlite_helpers.h"
#include "sync/sync_fixture.h"
#include "util/time.h"

namespace tovemar::invoices {
namespace {

using testing::exec_sql;
using testing::kSyncWsA;
using testing::kSyncWsB;

// Exercises the create and list commands for private invoices against the fixture's runtime, state
// and SQLite connection. Tests reach the table in two ways: create parses JSON text into the input
// type and goes through the command with its checks, while plant writes a row with raw SQL and so
// can give it an owner, workspace or time of its choosing. listed reduces a list result to its
// ids, so those assertions are about membership and order. Refusals are compared by their exact
// error text.
class InvoicesPrivate : public testing::SyncFixture {
 protected:
  Result<LocalPrivateInvoiceRecord> create(const std::string& user, const std::string& ws, const std::string& text) {
    return local_private_invoice_create(runtime, *state, user, ws,
                                        tovemar::json::from_text<WorkspaceInvoiceCreateInput>(text).value());
  }
  std::vector<std::string> listed(const std::string& user = "u1") {
    std::vector<std::string> out;
    const auto rows = local_private_invoices_list(runtime, *state, user);
    for (const auto& r : rows.value()) out.push_back(r.id);
    return out;
  }
  // OR IGNORE keeps a conflicting row that is already there, so adding a workspace twice does not
  // fail the insert.
  void local_workspace(const std::string& id) {
    exec_sql(conn, "INSERT OR IGNORE INTO workspaces_local(id, name, role, updated_at) VALUES ('" + id +
                       "', 'W', 'member', 0)");
  }
  // deleted_at is pasted into the SQL without quotes: the default gives a real NULL, meaning a
  // live row, and "1" becomes a number.
  void plant(const std::string& id, const std::string& user, const std::string& ws, std::int64_t updated_at,
             const std::string& deleted_at = "NULL") {
    exec_sql(conn, "INSERT INTO local_private_invoices(id, user_id, workspace_id, direction, status, currency, "
                   "deleted_at, created_at, updated_at) VALUES ('" + id + "', '" + user + "', '" + ws +
                       "', 'incoming', 'draft', 'SEK', " + deleted_at + ", 0, " + std::to_string(updated_at) + ")");
  }
};

TEST_F(InvoicesPrivate, CreateStoresCheckedValuesAndNeverQueues) {
  testing::ScopedTimeZone tz("Europe/Stockholm");
  const auto r = create(" u1 ", "  ", R"({"direction":"outgoing","status":"paid","currency":" nok ","totalMinor":3,)"
                                      R"("invoiceDate":"2024-03-05 10:00:00","notes":"  hi  ","lineItems":[{"a":1}]})")
                     .value();
  EXPECT_EQ(r.user_id, "u1");
  EXPECT_EQ(r.workspace_id, "default");
  EXPECT_EQ(r.status, "paid");
  EXPECT_EQ(r.currency, "NOK");
  EXPECT_EQ(r.invoice_date, "2024-03-05");
  EXPECT_EQ(r.notes, "hi");
  // The input has status paid but no paidAt, so the time is derived: the calendar day in the
  // pinned zone, stored as midnight UTC of that date.
  EXPECT_EQ(r.paid_at, time::utc_midnight_millis(*time::parse_date(time::local_today())));
  EXPECT_EQ(tovemar::json::dump(r.line_items), R"([{"a":1}])");
  EXPECT_EQ(r.created_at, r.updated_at);
  EXPECT_EQ(r.deleted_at, std::nullopt);
  EXPECT_EQ(r.id.size(), 36u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);

  // 23:30 at +01:00 is 22:30 UTC on the same day, which is cut to the start of that UTC day. Local
  // midnight would be one hour less, 1709593200000. Having a paidAt does not change the status,
  // which stays at its default.
  const auto dated = create("u1", kSyncWsA, R"({"direction":"incoming","currency":"SEK","totalMinor":1,)"
                                            R"("paidAt":"2024-03-05T23:30:00+01:00"})")
                         .value();
  EXPECT_EQ(dated.paid_at, 1709596800000);  // 2024-03-05 00:00 UTC, not local midnight
  EXPECT_EQ(dated.status, "draft");

  struct Case {
    std::string text;
    std::string error;
  };
  // Each text spoils one field and keeps the others acceptable, so the error can be tied to that
  // field.
  const std::vector<Case> cases = {
      {R"({"direction":"incoming","currency":"S K","totalMinor":1})", "invoices.error.invalidCurrency"},
      {R"({"direction":"incoming","currency":"SEK","totalMinor":-1})", "invoices.error.invalidMoney"},
      {R"({"direction":"incoming","currency":"SEK","totalMinor":1,"invoiceDate":"5.3.2024"})",
       "invoiceDate must be in YYYY-MM-DD format"},
      {R"({"direction":"incoming","currency":"SEK","totalMinor":1,"notes":")" + std::string(2049, 'x') + "\"}",
       "invoices.error.textTooLong"},
  };
  for (const auto& c : cases) EXPECT_EQ(create("u1", "", c.text).error(), c.error) << c.text;
  // Two is the number of invoices created above; a refused case that still wrote its row would
  // raise it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_private_invoices"), 2);
}

TEST_F(InvoicesPrivate, OnlyTheBoundAccountReachesThem) {
  // This text passes the field checks, so the refusals below come from the access check.
  const std::string ok = R"({"direction":"incoming","currency":"SEK","totalMinor":1})";
  EXPECT_EQ(create("u2", "", ok).error(), "workspace_access_denied");
  EXPECT_EQ(create("", "", ok).error(), "workspace_access_denied");
  EXPECT_EQ(create("u1", kSyncWsB, ok).error(), "workspace_access_denied");
  EXPECT_EQ(local_private_invoices_list(runtime, *state, " ").error(), "workspace_access_denied");
  EXPECT_EQ(local_private_invoices_list(runtime, *state, "u2").error(), "workspace_access_denied");
  {
    // The guard ends with this block, so the lifecycle lock is no longer held when the commands
    // run again below.
    auto lifecycle = state->lifecycle->lock();
    ASSERT_TRUE(lifecycle);
    (**lifecycle).bound_account_user_id.reset();  // the device-local database
  }
  EXPECT_EQ(create("u1", "", ok).error(), "workspace_access_denied");
  EXPECT_EQ(local_private_invoices_list(runtime, *state, "u1").error(), "workspace_access_denied");
}

TEST_F(InvoicesPrivate, ListSpansAccessibleLocalWorkspacesOfTheUser) {
  // The rows that must be left out have later times (20 to 50) than the rows that may appear (5
  // and 9), so a leaked row would stand out at the front of the list.
  plant("a", "u1", "default", 5);
  plant("b", "u1", kSyncWsA, 5);
  plant("c", "u1", kSyncWsA, 9);
  plant("deleted", "u1", "default", 20, "1");
  plant("other-user", "u2", "default", 30);
  plant("not-local", "u1", "7f000000-0000-4000-8000-000000000001", 40);
  plant("not-accessible", "u1", kSyncWsB, 50);
  // Only rows of workspaces the device holds locally are listed; the list
  // makes sure "default" is one of them.
  exec_sql(conn, "DELETE FROM workspaces_local");
  // Rows b and c belong to an accessible workspace, but its local row has just been deleted, so
  // they drop out with it.
  EXPECT_EQ(listed(), (std::vector<std::string>{"a"}));

  local_workspace(kSyncWsA);
  local_workspace(kSyncWsB);
  // The latest updated_at comes first: c with 9, then a before b, which tie at 5. kSyncWsB is held
  // locally now, yet its row stays hidden, so a local workspace row alone does not grant access.
  EXPECT_EQ(listed(" u1 "), (std::vector<std::string>{"c", "a", "b"}));
}

}  // namespace
}  // namespace tovemar::invoices
