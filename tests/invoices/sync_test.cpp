// Invoices through whole sync runs in process: pulled changes against the
// loopback sync backend (placeholder, member readings, deletion rules, the
// version stamp), a bootstrap page's invoices, and a local change pushed.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "features/invoices/records/invoice_commands.h"
#include "json/json.h"
#include "support/sqlite_helpers.h"
#include "sync/apply_hooks.h"
#include "sync_apply/apply_steps.h"
#include "sync_apply/bootstrap_run.h"
#include "sync/fake_bootstrap_backend.h"
#include "sync/sync_cycle.h"
#include "sync/sync_fixture.h"
#include "util/time.h"

namespace tovemar::invoices {
namespace {

using nlohmann::json;
using testing::exec_sql;
using testing::FakeBootstrapBackend;
using testing::FakeReply;
using testing::FakeSyncBackend;
using testing::kSyncWsA;
using testing::query_rows;

// Runs invoices through complete sync and bootstrap runs against in-process fake backends, then
// checks the rows left in SQLite. A pull test queues a reply holding changes, runs a cycle and
// reads columns back as joined text; the bootstrap test serves a snapshot page instead. The push
// test works the other way: it creates an invoice locally and searches the requests the backend
// received. Replies must be queued before the run that consumes them. The workspace id here is a
// std::string so that it can be joined into SQL and expected text.
const std::string kWs = kSyncWsA;

// Builds one pulled change. Its id matters to the assertions, because it ends up as the row's
// version and server_version. Members to change go under "set" in data, while a deletion time may
// also stand at the top level.
json change(std::int64_t id, const std::string& entity, const std::string& op, const json& data) {
  return {{"changeId", id}, {"entityType", "invoice"}, {"entityId", entity}, {"op", op}, {"data", data}};
}

class InvoicesPull : public testing::SyncFixture {
 protected:
  // The apply steps must be in place before a cycle runs. The destructor installs an empty set in
  // their place, so they do not stay active for later tests in the same process.
  InvoicesPull() { sync_apply::install_sync_apply_steps(); }
  ~InvoicesPull() override { sync::install_pulled_change_steps({}); }

  // next_cursor goes up by one with each reply, so successive pulls in one test hand out 10, 11,
  // 12 and so on.
  void pull(const json& changes) {
    backend.push_reply(FakeReply{200, FakeSyncBackend::answer(json::array(), next_cursor++, changes), {}});
    const auto r = run();
    EXPECT_EQ(r.status, "ok") << r.message.value_or("");
  }
  // columns may be any SQL expression. Joining with || gives NULL as soon as one part is NULL, so
  // a column expected to be null is read through quote(), which yields the text NULL.
  std::string row(const std::string& id, const std::string& columns) {
    return value("SELECT " + columns + " FROM workspace_invoices WHERE id = '" + id + "'").value_or("<none>");
  }
  std::int64_t next_cursor = 10;
};

TEST_F(InvoicesPull, PlaceholderMembersAndStamp) {
  const std::int64_t before = time::now_millis();
  // An upsert with no members for an unknown id still creates a row, filled with placeholder
  // values. Both version columns take the change id, 21.
  pull(json::array({change(21, "new", "upsert", json::object())}));
  EXPECT_EQ(row("new", "workspace_id || '|' || created_by_user_id || '|' || direction || '|' || status || '|' || "
                       "currency || '|' || total_minor || '|' || line_items_json || '|' || version || '|' || "
                       "server_version"),
            kWs + "||incoming|recorded|USD|0|null|21|21");
  // A placeholder has no creation time from the server, so the local clock supplies it, and it
  // cannot be earlier than the moment taken before the pull.
  EXPECT_GE(std::stoll(row("new", "created_at")), before);

  // Members arrive with types that do not match their columns, to pin how each is read. version
  // and workspaceId are sent as ordinary members to show that they cannot override the change id
  // or the workspace being synced.
  pull(json::array({change(
      22, "new", "upsert",
      {{"set",
        {{"status", nullptr}, {"currency", 7}, {"direction", false}, {"paidAt", " 2024-02-29 "},
         {"lineItems", json::array({{{"b", 1}, {"a", 2}}})}, {"outgoingTemplateJson", "{\"x\":1}"},
         {"subtotalMinor", 12.5}, {"taxMinor", "12"}, {"vendorName", "V"}, {"updatedAt", "1970-01-01T00:00:01Z"},
         {"version", 3}, {"workspaceId", "elsewhere"}}}})}));
  // The number 7 and false become text, and "12" is read as 12, but 12.5 is not a whole number and
  // gives 0. The template was sent as a string, so it is stored as a quoted JSON string and not
  // unpacked into an object.
  EXPECT_EQ(row("new", "status || '|' || currency || '|' || direction || '|' || paid_at || '|' || line_items_json || "
                       "'|' || outgoing_template_json || '|' || subtotal_minor || '|' || tax_minor || '|' || "
                       "vendor_name || '|' || updated_at || '|' || version || '|' || workspace_id"),
            "recorded|7|false|1709164800000|[{\"a\":2,\"b\":1}]|\"{\\\"x\\\":1}\"|0|12|V|1000|22|" + kWs);

  // 30 February does not exist, so the first change clears the paid_at stored earlier instead of
  // keeping it. The second is an instant and keeps its time of day: 1709164800000 for the date
  // plus 43200000 for twelve hours.
  pull(json::array({change(23, "new", "upsert", {{"set", {{"paidAt", "2024-02-30"}}}}),
                    change(24, "other", "upsert", {{"set", {{"paidAt", "2024-02-29T12:00:00Z"}}}})}));
  EXPECT_EQ(row("new", "quote(paid_at)"), "NULL");
  EXPECT_EQ(row("other", "paid_at"), "1709208000000");
}

TEST_F(InvoicesPull, DeletionRules) {
  // Deleting an unknown invoice must not create a placeholder for it, whether the deletion comes
  // as an op or as an upsert with a deletion time.
  pull(json::array({change(30, "ghost", "delete", json::object()),
                    change(31, "ghost2", "upsert", {{"deletedAt", "2024-01-01T00:00:00Z"}})}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_invoices"), 0);

  pull(json::array({change(32, "a", "upsert", json::object()), change(33, "b", "upsert", json::object())}));
  const std::int64_t before = time::now_millis();
  // A numeric deletion time is stored as it is; without one, the local clock is used.
  pull(json::array({change(34, "a", "delete", {{"deletedAt", 5}}), change(35, "b", "delete", json::object())}));
  EXPECT_EQ(row("a", "deleted_at"), "5");
  EXPECT_GE(std::stoll(row("b", "deleted_at")), before);

  // A null deletion time revives; a top-level time wins over the member.
  pull(json::array({change(36, "a", "upsert", {{"deletedAt", nullptr}}),
                    change(37, "b", "upsert", {{"set", {{"deletedAt", nullptr}}}, {"deletedAt", 5}})}));
  EXPECT_EQ(row("a", "quote(deleted_at)"), "NULL");
  EXPECT_EQ(row("b", "deleted_at"), "5");
}

TEST_F(InvoicesPull, ALocalChangeIsPushed) {
  const auto inv = workspace_invoice_create(runtime, *state,
                                            tovemar::json::from_text<WorkspaceInvoiceCreateInput>(
                                                R"({"direction":"incoming","currency":"SEK","totalMinor":1})")
                                                .value())
                       .value();
  const auto r = run();
  EXPECT_EQ(r.status, "ok") << r.message.value_or("");
  std::string pushed;
  // The requests are joined into one text, so the test does not depend on which of them carried
  // the change, and a failure prints them all.
  for (const auto& request : backend.requests()) pushed += request.dump();
  EXPECT_NE(pushed.find(inv.id), std::string::npos) << pushed;
  EXPECT_NE(pushed.find("invoice.create"), std::string::npos) << pushed;
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE status = 'pending'"), 0);
}

class InvoicesBootstrap : public testing::SyncFixture {
 protected:
  // Clears the sync state left by the base fixture, so that the bootstrap starts without any.
  InvoicesBootstrap() { exec_sql(conn, "DELETE FROM sync_state"); }

  Result<sync_apply::SyncBootstrapResult> bootstrap(const json& snapshot) {
    pages.push_reply(FakeReply{200, FakeBootstrapBackend::page(kWs, 1, snapshot), {}});
    sync_apply::BootstrapRunInput input;
    input.backend_url = pages.origin();
    input.force = true;
    return sync_apply::run_sync_bootstrap(runtime, *state, input);
  }
  FakeBootstrapBackend pages;
};

TEST_F(InvoicesBootstrap, InvoicesAreStoredAndCounted) {
  // This row is not in the snapshot and is also missing from the expected rows below: a bootstrap
  // replaces the workspace's invoices instead of merging into them.
  exec_sql(conn, "INSERT INTO workspace_invoices(id, workspace_id, created_by_user_id, direction, status, currency, "
                 "created_at, updated_at) VALUES ('old', '" + kWs + "', 'u', 'incoming', 'draft', 'SEK', 1, 1)");
  // The odd status, the lower-case currency and the negative subtotal are all stored unchanged. A
  // snapshot does not go through the field checks that apply to a local create.
  const json required = {{"workspaceId", kWs}, {"createdByUserId", "u"}, {"direction", "incoming"},
                         {"status", "weird"},  {"currency", "sek"},     {"subtotalMinor", -1},
                         {"taxMinor", 0},      {"totalMinor", 2}};
  json full = required;
  // The nested braces of lineItems make a JSON object, not an array, because each inner pair
  // starts with a string. The blank dueDate and the paidAt with month 13 are stored as NULL, while
  // the text "7" is read as a deletion time of 7.
  full.update({{"id", "full"}, {"createdAt", "1970-01-01T00:00:01Z"}, {"updatedAt", 2000}, {"version", 6},
               {"invoiceDate", "  2024-01-01 "}, {"dueDate", "  "}, {"paidAt", "2024-13-01"},
               {"lineItems", {{"b", 1}, {"a", 2}}}, {"outgoingTemplateJson", {{"t", true}}}, {"deletedAt", "7"},
               {"approvedAt", 9}});
  // Neither time here can be read, so both fall back to the clock, and the negative version
  // becomes 0.
  json bare = required;
  bare.update({{"id", "bare"}, {"createdAt", nullptr}, {"updatedAt", "later"}, {"version", -3},
               {"paidAt", "2024-03-05"}});
  const std::int64_t before = time::now_millis();
  const auto r = bootstrap({{"invoices", json::array({full, bare})}});
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->status, "ok") << r->message.value_or("");
  EXPECT_EQ(r->imported_counts.value().invoices, 2);
  // IFNULL keeps one empty column from turning the whole joined text into NULL. It also tells SQL
  // NULL, shown as "-", from the JSON text null, which is what absent line items and an absent
  // template are stored as.
  EXPECT_EQ(query_rows(conn, "SELECT id || '|' || status || '|' || currency || '|' || subtotal_minor || '|' || "
                             "IFNULL(invoice_date, '-') || '|' || IFNULL(due_date, '-') || '|' || "
                             "IFNULL(paid_at, '-') || '|' || line_items_json || '|' || "
                             "IFNULL(outgoing_template_json, '-') || '|' || IFNULL(deleted_at, '-') || '|' || "
                             "IFNULL(approved_at, '-') || '|' || version || '|' || server_version "
                             "FROM workspace_invoices ORDER BY id"),
            (std::vector<std::string>{"bare|weird|sek|-1|-|-|1709596800000|null|null|-|-|0|0",
                                      "full|weird|sek|-1|2024-01-01|-|-|{\"a\":2,\"b\":1}|{\"t\":true}|7|9|6|6"}));
  EXPECT_EQ(value("SELECT created_at || '|' || updated_at FROM workspace_invoices WHERE id = 'full'"), "1000|2000");
  // The comparison yields 1 when both times are equal, so the text starts with "1|" and the
  // creation time follows from position 2. Equality shows that both fallbacks used the same clock
  // reading.
  const auto bare_times = query_rows(conn, "SELECT (created_at = updated_at) || '|' || created_at FROM "
                                           "workspace_invoices WHERE id = 'bare'");
  ASSERT_EQ(bare_times.size(), 1u);
  EXPECT_TRUE(bare_times[0].starts_with("1|")) << bare_times[0];
  EXPECT_GE(std::stoll(bare_times[0].substr(2)), before);
}

}  // namespace
}  // namespace tovemar::invoices
