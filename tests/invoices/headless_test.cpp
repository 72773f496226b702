// The invoice commands through tovemar-headless: the seven workspace and
// private invoice commands with their answers, error keys and outbox rows,
// the push of those rows to a loopback backend, and the PDF save with a
// stand-in dialog program.
#include <chrono>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "db/db_test_support.h"
#include "export/standins.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "support/temp_dir.h"
#include "sync/fake_sync_backend.h"
#include "util/time.h"

namespace tovemar::invoices {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeSyncBackend;
using testing::HeadlessProcess;
using testing::TempDir;

constexpr const char* kWs = testing::kServerWorkspace;

// Each test gets its own home and its own host process, started while the fixture is built.
// Commands go to that process through ok and error, while text and count read the user's database
// file directly, so a test can compare what was answered with what was stored.
class InvoicesHeadless : public ::testing::Test, protected testing::SignedInHome {
 protected:
  // Runs after the member initializers, so the host is already started when the folder appears.
  // The PDF test expects this folder as the dialog's start folder.
  InvoicesHeadless() { fs::create_directories(home / "Downloads"); }
  std::optional<std::string> text(const std::string& sql) { return testing::query_text(user_db(), sql); }
  std::int64_t count(const std::string& sql) { return testing::query_int(user_db(), sql); }

  // The qualified call is needed here and in error below: inside the class the bare name finds the
  // member itself and hides the helper.
  json ok(const std::string& cmd, const json& args = json::object()) { return tovemar::testing::ok(*host, cmd, args); }
  std::string error(const std::string& cmd, const json& args = json::object()) {
    return tovemar::testing::error(*host, cmd, args);
  }
  // Signs "abc" in on its own database with kWs accessible, bootstrapped and
  // active. The host is the fixture's own: it carries the dialog stand-in.
  void prepare() {
    ok("db_use_user", {{"userId", "abc"}});
    activate_server_workspace(*host, testing::kServerWorkspaceBootstrapped);
  }
  // The newest invoice outbox row: op, payload and base version.
  std::string last_row() {
    // In SQLite, joining text with NULL gives NULL, so without IFNULL a row with no base version
    // would lose its op and payload too. Such a row reads "reopen {} -", one with a base reads
    // "delete {} 4". Ordering by rowid follows insertion and does not depend on timestamps.
    return text("SELECT op || ' ' || payload_json || ' ' || IFNULL(base_version, '-') FROM outbox WHERE entity = "
                "'invoice' ORDER BY rowid DESC LIMIT 1")
        .value_or("<none>");
  }
  // Counts rows whatever their status, so pending and pushed rows weigh the same.
  std::int64_t outbox_rows() { return count("SELECT COUNT(*) FROM outbox WHERE entity = 'invoice'"); }

  TempDir work;
  exports::testing::DialogStandIn standin{work / "bin"};
  std::unique_ptr<HeadlessProcess> host = launch({{"PATH", standin.path_env()}});
};

// One long scenario whose steps build on each other. Invoice a is created, patched and deleted, b
// is created as paid and reopened, and the queue grows 2, 3, 5 before a single sync run pushes it.
// A step inserted in between shifts the later counts and the expected push order.
TEST_F(InvoicesHeadless, TheWorkspaceInvoiceCommandsAndTheirOutboxRows) {
  prepare();
  // Create by key: the record's 31 keys, and the full payload queued.
  const json a = ok("workspace_invoice_create",
                    {{"input",
                      {{"direction", "outgoing"}, {"vendorName", " Acme "}, {"invoiceNumber", "F-1"},
                       {"invoiceDate", "2024-03-05"}, {"currency", "eur"}, {"totalMinor", 12500},
                       {"lineItems", {{"b", 1}, {"a", 2}}}}}});
  // Stops the test here if the answer has another shape, since the lookups by key below need an
  // object.
  ASSERT_TRUE(a.is_object());
  EXPECT_EQ(a.size(), 31u);
  EXPECT_EQ(a["workspaceId"], kWs);
  EXPECT_EQ(a["status"], "draft");
  EXPECT_EQ(a["currency"], "EUR");
  EXPECT_EQ(a["vendorName"], "Acme");
  const std::string id_a = a["id"];
  // The host's clock sets the creation time, so it is read back from the database. The column
  // holds milliseconds and the payload holds RFC 3339 text, hence the conversion. A new invoice
  // has the same createdAt and updatedAt.
  const auto created_at =
      time::millis_to_rfc3339(count("SELECT created_at FROM workspace_invoices WHERE id = '" + id_a + "'"));
  // Compared as exact text. Fields left out of the input are queued as null, except the subtotal
  // and tax, which become 0, and the status, which becomes draft. lineItems shows a before b
  // because nlohmann::json keeps object keys sorted.
  EXPECT_EQ(last_row(), R"(create {"category":null,"createdAt":")" + created_at +
                            R"(","currency":"EUR","customerName":null,"direction":"outgoing","dueDate":null,)"
                            R"("invoiceDate":"2024-03-05","invoiceNumber":"F-1","lineItems":{"a":2,"b":1},)"
                            R"("notes":null,"paidAt":null,"status":"draft","subtotalMinor":0,"taxMinor":0,)"
                            R"("totalMinor":12500,"updatedAt":")" + created_at + R"(","vendorName":"Acme"} -)");

  // Create by position: fifteen elements, and fourteen refused.
  const json b = ok("workspace_invoice_create",
                    {{"input", {"incoming", "paid", nullptr, "Kund AB", nullptr, nullptr, nullptr, "SEK", nullptr,
                                nullptr, 900, "rent", nullptr, nullptr, "2024-02-01"}}});
  EXPECT_EQ(b["status"], "paid");
  // The fifteenth element, 2024-02-01, comes back as midnight UTC in milliseconds: 1706745600
  // seconds times 1000.
  EXPECT_EQ(b["paidAt"], 1706745600000);
  const std::string id_b = b["id"];
  EXPECT_EQ(error("workspace_invoice_create",
                  {{"input", {"incoming", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "SEK", nullptr, nullptr,
                              900, nullptr, nullptr, nullptr}}}),
            "invalid args `input` for command `workspace_invoice_create`: invalid length 14, expected struct "
            "WorkspaceInvoiceCreateInput with 15 elements");
  // The checks' keys; nothing is written for them.
  EXPECT_EQ(error("workspace_invoice_create", {{"input", {{"direction", "incoming"}, {"currency", "EURO"},
                                                          {"totalMinor", 1}}}}),
            "invoices.error.invalidCurrency");
  EXPECT_EQ(error("workspace_invoice_create", {{"input", {{"direction", "incoming"}, {"currency", "SEK"},
                                                          {"totalMinor", -1}}}}),
            "invoices.error.invalidMoney");
  // This refusal is a plain sentence, not an invoices.error key like its neighbours.
  EXPECT_EQ(error("workspace_invoice_create", {{"input", {{"direction", "incoming"}, {"currency", "SEK"},
                                                          {"totalMinor", 1}, {"dueDate", "soon"}}}}),
            "dueDate must be in YYYY-MM-DD format");
  EXPECT_EQ(error("workspace_invoice_create", {{"input", {{"direction", "incoming"}, {"currency", "SEK"},
                                                          {"totalMinor", 1}, {"notes", std::string(2049, 'n')}}}}),
            "invoices.error.textTooLong");
  // Only the two successful creates queued a row; the five refused ones left nothing.
  EXPECT_EQ(outbox_rows(), 2);

  // The list: newest first.
  const json list = ok("workspace_invoices_list", {{"workspaceId", kWs}});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], id_b);
  EXPECT_EQ(list[1]["id"], id_a);

  // Patch: only the changed fields are queued, with the base version once
  // the server has one.
  testing::exec_sql(user_db(), "UPDATE workspace_invoices SET server_version = 4 WHERE id = '" + id_a + "'");
  // vendorName is sent as null while the stored value is Acme, yet the row checked below lists
  // only notes and status: a null field is not queued as a change.
  const json patched =
      ok("workspace_invoice_patch", {{"invoiceId", id_a}, {"input", {{"notes", "Call first"}, {"status", "recorded"},
                                                                     {"vendorName", nullptr}}}});
  EXPECT_EQ(patched["notes"], "Call first");
  // The patch answers with the server's version unchanged; a local edit does not raise it.
  EXPECT_EQ(patched["version"], 4);
  EXPECT_EQ(last_row(), R"(patch {"notes":"Call first","status":"recorded"} 4)");
  EXPECT_EQ(error("workspace_invoice_patch", {{"invoiceId", id_a}, {"input", json::object()}}),
            "invoices.error.emptyPatch");
  // The patch above moved a to recorded, and there is no way back to draft.
  EXPECT_EQ(error("workspace_invoice_patch", {{"invoiceId", id_a}, {"input", {{"status", "draft"}}}}),
            "invoices.error.statusTransitionNotAllowed");
  EXPECT_EQ(error("workspace_invoice_patch", {{"invoiceId", id_b}, {"input", {{"notes", "x"}}}}),
            "invoices.error.paidLocked");
  // An unknown id gets the same key as a workspace the user cannot reach.
  EXPECT_EQ(error("workspace_invoice_patch", {{"invoiceId", "missing"}, {"input", {{"notes", "x"}}}}),
            "workspace_access_denied");
  EXPECT_EQ(outbox_rows(), 3);

  // Reopen and delete: empty payloads; a version-0 invoice has no base.
  const json reopened = ok("workspace_invoice_reopen", {{"invoiceId", id_b}});
  // Reopening leads to recorded, not draft, and clears the payment date.
  EXPECT_EQ(reopened["status"], "recorded");
  EXPECT_EQ(reopened["paidAt"], nullptr);
  EXPECT_EQ(last_row(), "reopen {} -");
  EXPECT_EQ(error("workspace_invoice_reopen", {{"invoiceId", id_b}}), "invoices.error.reopenRequiresPaid");
  EXPECT_EQ(ok("workspace_invoice_delete", {{"invoiceId", id_a}}), (json{{"ok", true}}));
  EXPECT_EQ(last_row(), "delete {} 4");
  EXPECT_EQ(error("workspace_invoice_delete", {{"invoiceId", id_a}}), "invoices.error.deletedLocked");
  // a was last recorded, not paid, so reopenRequiresPaid would fit as well; the check for a
  // deleted invoice wins.
  EXPECT_EQ(error("workspace_invoice_reopen", {{"invoiceId", id_a}}), "invoices.error.deletedLocked");
  EXPECT_EQ(ok("workspace_invoices_list", {{"workspaceId", kWs}}).size(), 1u);
  EXPECT_EQ(outbox_rows(), 5);

  // Every row goes to the backend in one run, in order.
  FakeSyncBackend backend;
  const json run = ok("sync_run_once", {{"backendUrl", backend.origin()}});
  EXPECT_EQ(run["status"], "ok") << run.dump();
  EXPECT_EQ(run["pushed"], 5);
  std::vector<std::string> pushed;
  // Mutations of all requests are joined in the order received, so the check does not depend on
  // how the run splits rows into requests.
  for (const auto& request : backend.requests()) {
    for (const auto& m : request["push"]["mutations"]) pushed.push_back(m["type"].get<std::string>() + " " + m["entityId"].get<std::string>());
  }
  // The order is that of the queue, with the two invoices interleaved and not grouped by invoice.
  EXPECT_EQ(pushed, (std::vector<std::string>{"invoice.create " + id_a, "invoice.create " + id_b,
                                              "invoice.patch " + id_a, "invoice.reopen " + id_b,
                                              "invoice.delete " + id_a}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE status = 'pending'"), 0);

  // Private invoices: stored for the user, listed, never queued.
  const auto rows_after_push = outbox_rows();
  const json mine = ok("local_private_invoice_create",
                       {{"userId", "abc"}, {"workspaceId", kWs},
                        {"input", {{"direction", "incoming"}, {"currency", "nok"}, {"totalMinor", 3}}}});
  EXPECT_EQ(mine["currency"], "NOK");
  EXPECT_EQ(mine.size(), 21u);
  EXPECT_EQ(error("local_private_invoice_create",
                  {{"userId", "abc"}, {"workspaceId", kWs},
                   {"input", {{"direction", "incoming"}, {"currency", "kronor"}, {"totalMinor", 3}}}}),
            "invoices.error.invalidCurrency");
  // The list holds the workspaces this device keeps locally: the local
  // workspace's invoice, not the server workspace's.
  const json local_one = ok("local_private_invoice_create",
                            {{"userId", "abc"}, {"workspaceId", "default"},
                             {"input", {{"direction", "outgoing"}, {"currency", "SEK"}, {"totalMinor", 4}}}});
  const json private_list = ok("local_private_invoices_list", {{"userId", "abc"}});
  ASSERT_EQ(private_list.size(), 1u);
  EXPECT_EQ(private_list[0]["id"], local_one["id"]);
  // Both accepted invoices are stored although the list shows one; the refused one left no row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM local_private_invoices WHERE user_id = 'abc'"), 2);
  EXPECT_EQ(outbox_rows(), rows_after_push);
  // outbox_rows counts only the invoice entity, so this looks the two ids up under any entity.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE entity_id IN ('" + mine["id"].get<std::string>() + "', '" +
                  local_one["id"].get<std::string>() + "')"),
            0);
  EXPECT_EQ(error("local_private_invoice_create",
                  {{"userId", "abc"}, {"workspaceId", "not-mine"},
                   {"input", {{"direction", "incoming"}, {"currency", "SEK"}, {"totalMinor", 3}}}}),
            "workspace_access_denied");
}

// Each standin.set decides how the dialog program behaves from then on, until the next set, so the
// calls depend on the latest one above them.
TEST_F(InvoicesHeadless, SavesAPdfThroughTheSaveDialog) {
  const auto out = work / "out";
  fs::create_directories(out);
  // The exact bytes, by key; the name proposed in Downloads.
  standin.set("path", (out / "Faktura 7.pdf").string() + "\n");
  // The zero, line ends and bytes above 127 would be cut or changed if the data were handled as
  // text on the way.
  std::vector<int> bytes = {'%', 'P', 'D', 'F', 0, 10, 13, 255, 128};
  EXPECT_EQ(ok("invoice_pdf_save_file", {{"input", {{"filename", "Faktura 7 \u2013 \u00c5sa"}, {"bytes", bytes}}}}),
            (json{{"path", (out / "Faktura 7.pdf").string()}}));
  // The explicit length 9 is needed: without it the expected string would end at the zero byte
  // after %PDF.
  EXPECT_EQ(testing::read_file(out / "Faktura 7.pdf"), std::string("%PDF\0\n\r\xff\x80", 9));
  // Spaces become dashes, while the en dash and the Å are dropped, which leaves two dashes before
  // "sa". The file itself goes where the dialog answered, not to this proposed name.
  EXPECT_EQ(standin.last_env("TOVEMAR_INVOICE_PDF_FILENAME"), "Faktura-7--sa.pdf");
  EXPECT_EQ(standin.last_env("TOVEMAR_INVOICE_PDF_DIRECTORY"), (home / "Downloads").string());

  // By position, with the extension fixed.
  standin.set("path", (out / "second").string() + "\n");
  EXPECT_EQ(ok("invoice_pdf_save_file", {{"input", {"x", {1, 2}}}}), (json{{"path", (out / "second.pdf").string()}}));
  EXPECT_EQ(testing::read_file(out / "second.pdf"), "\x01\x02");

  // Cancel answers null; the dialog's failures pass through.
  standin.set("cancel");
  EXPECT_EQ(ok("invoice_pdf_save_file", {{"input", {"x", {1}}}}), json());
  standin.set("exit3");
  EXPECT_EQ(error("invoice_pdf_save_file", {{"input", {"x", {1}}}}), "Export dialog failed.");
  standin.set("path", "\xc3\x28\n");
  // C3 opens a two-byte UTF-8 sequence, but 28 cannot continue one.
  EXPECT_EQ(error("invoice_pdf_save_file", {{"input", {"x", {1}}}}), "Export dialog returned invalid UTF-8.");

  // A byte out of range is refused before any dialog opens.
  fs::remove(standin.dir() / "args");
  const std::string prefix = "invalid args `input` for command `invoice_pdf_save_file`: ";
  EXPECT_EQ(error("invoice_pdf_save_file", {{"input", {"x", {0, 256}}}}),
            prefix + "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error("invoice_pdf_save_file", {{"input", {"x", {-1}}}}),
            prefix + "invalid value: integer `-1`, expected u8");
  EXPECT_EQ(error("invoice_pdf_save_file", {{"input", {{"filename", "x"}}}}), prefix + "missing field `bytes`");
  EXPECT_EQ(error("invoice_pdf_save_file"), prefix + "command invoice_pdf_save_file missing required key input");
  // The recorded arguments were removed above, so their absence shows that none of the four
  // refused calls started the program.
  EXPECT_FALSE(fs::exists(standin.dir() / "args"));

  // One dialog at a time, with the folder chooser too; the next one opens
  // once the first has ended.
  standin.set("hold", (out / "held.pdf").string() + "\n");
  host->send_line(json{{"id", "first"}, {"cmd", "invoice_pdf_save_file"}, {"args", {{"input", {"held", {7}}}}}}.dump());
  // Waits up to about five seconds for the dialog to be open, so the next two calls meet a dialog
  // that is really running.
  for (int i = 0; i < 500 && !standin.started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(standin.started());
  EXPECT_EQ(error("invoice_pdf_save_file", {{"input", {"x", {1}}}}), "picker_busy");
  EXPECT_EQ(error("export_choose_directory"), "picker_busy");
  standin.release();
  // Picked out by its id, as the two refusals were answered while this command was still held.
  const json first = host->wait_answer("first");
  EXPECT_EQ(first["result"], (json{{"path", (out / "held.pdf").string()}})) << first.dump();
  EXPECT_EQ(testing::read_file(out / "held.pdf"), "\x07");

  // The owner window cannot be had: its failure, and the flag is clear.
  host->platform("fail_next", {{"label", "main"}, {"op", "native_handle"}, {"error", "no handle"}});
  EXPECT_EQ(error("invoice_pdf_save_file", {{"input", {"x", {1}}}}), "Export dialog owner failed: no handle");
  standin.set("cancel");
  // A null answer, and not picker_busy, shows that the owner failure released the flag.
  EXPECT_EQ(ok("invoice_pdf_save_file", {{"input", {"x", {1}}}}), json());
}

}  // namespace
}  // namespace tovemar::invoices
