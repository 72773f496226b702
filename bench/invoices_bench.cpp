// Invoices through the command channel, each beside the invoice statements
// run on a raw connection in the same process.
//
// The command side is what a call from the interface costs once its line is
// read: the payload parsed, the entry found and its arguments bound, the
// workspace guard (its connection opened and the access checks), the
// operation on its own connection, and the answer's JSON text written. The
// raw side opens one sqlite3 handle configured as the database core opens
// the active file and runs the invoice's own statements with the same texts
// and bindings (the load, the transaction with the field UPDATE, the touch
// and the outbox INSERT, the read-back; the list's one SELECT stepped to its
// last row and column), but no guard, no access checks and no JSON. The gap
// between the two is the price of the guard, the second connection and the
// records; the "KeptOpen" variant shows what opening a connection adds, and
// the "TwoConnections" variant opens the guard's connection beside the one
// the patch runs on, as the command must.
// Before anything is timed, the statements the command runs are traced once
// and printed with their count, and each raw statement text is required to
// be among them, so the raw side cannot drift from what the command does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "bench_guard.h"
#include "statement_trace.h"
#include "state/runtime_state.h"
#include "db/active_database.h"
#include "db/database_state.h"
#include "db_setup/schema.h"
#include "features/invoices/records/invoice_records.h"
#include "ipc/dispatcher.h"
#include "ipc/entries.h"
#include "platform/app.h"
#include "platform/invocation.h"
#include "util/ids.h"
#include "util/memory.h"
#include "util/time.h"

namespace {

using tovemar::db::DatabaseState;

// ---------------------------------------------------------------------------
// The statement trace.

using tovemar::bench::traced;

// Every statement of the raw side is one the command runs too, in the same
// order; the command's own extra statements (the guard's) are listed.
void require_raw_within_command(const std::vector<std::string>& command, const std::vector<std::string>& raw,
                                const char* what) {
  std::size_t at = 0;
  bool ok = true;
  for (const auto& r : raw) {
    const auto found = std::find(command.begin() + static_cast<std::ptrdiff_t>(at), command.end(), r);
    if (found == command.end()) {
      ok = false;
      std::fprintf(stdout, "%s: the raw statement is not run by the command (in this order):\n  %s\n", what, r.c_str());
      continue;
    }
    at = static_cast<std::size_t>(found - command.begin()) + 1;
  }
  std::fprintf(stdout, "%s: the command runs %zu statements, the raw side %zu\n", what, command.size(), raw.size());
  std::fflush(stdout);
  if (!ok) {
    for (const auto& c : command) std::fprintf(stdout, "  command: %s\n", c.c_str());
    std::fflush(stdout);
    throw std::runtime_error(std::string(what) + ": the raw side runs statements the command does not");
  }
}

// ---------------------------------------------------------------------------
// Raw SQLite

void check(int rc, sqlite3* db, int want = SQLITE_OK) {
  if (rc != want) throw std::runtime_error(db ? sqlite3_errmsg(db) : "sqlite3 failed");
}

struct RawDb {
  explicit RawDb(const std::filesystem::path& path) {
    check(sqlite3_open_v2(path.c_str(), &db,
                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr),
          db);
    sqlite3_busy_timeout(db, 5000);
    exec("PRAGMA secure_delete = ON");
    exec("PRAGMA foreign_keys = ON");
    exec("PRAGMA recursive_triggers = OFF");
    // As the application's connections do: the schema is read before any
    // transaction.
    exec("SELECT 1 FROM sqlite_master LIMIT 0");
  }
  ~RawDb() { sqlite3_close_v2(db); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  void exec(const char* sql) const { check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db); }
  sqlite3* db = nullptr;
};

struct Stmt {
  Stmt(sqlite3* db, std::string_view sql) : db(db) {
    check(sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s, nullptr), db);
  }
  ~Stmt() { sqlite3_finalize(s); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& text(int i, std::string_view v) {
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& i64(int i, std::int64_t v) {
    sqlite3_bind_int64(s, i, v);
    return *this;
  }
  Stmt& null(int i) {
    sqlite3_bind_null(s, i);
    return *this;
  }
  std::size_t all() {
    std::size_t rows = 0;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      ++rows;
      for (int c = 0, n = sqlite3_column_count(s); c < n; ++c) {
        benchmark::DoNotOptimize(sqlite3_column_text(s, c));
      }
    }
    check(rc, db, SQLITE_DONE);
    return rows;
  }
  sqlite3* db;
  sqlite3_stmt* s = nullptr;
};

// ---------------------------------------------------------------------------
// The application: the states the invoice entries bind and the dispatcher.

struct TempFolder {
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-invoices-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

struct Host {
  explicit Host(const std::filesystem::path& dir) {
    tovemar::memory::keep_freed_memory_for_reuse();
    path = dir / "tovemar.sqlite3";
    if (!tovemar::db_setup::migrate_schema(path, false)) throw std::runtime_error("schema step failed");
    tovemar::db::install_database_preparation(tovemar::db_setup::prepare_database_file);
    app = std::make_shared<tovemar::platform::App>(std::make_shared<tovemar::platform::RecordingEventSink>(),
                                                   tovemar::platform::Folders{dir, dir, dir},
                                                   tovemar::platform::App::Options{1, 1});
    app->states().manage(std::make_shared<tovemar::state::AppRuntimeState>());
    db = std::make_shared<DatabaseState>(dir, path);
    app->states().manage(db);
    tovemar::ipc::register_invoice_entries(dispatcher);
    if (!tovemar::db::open_active_database(*db)) throw std::runtime_error("first open failed");
  }
  ~Host() { app->shutdown_runtime(); }

  std::string call(const char* name, std::string_view payload) {
    tovemar::platform::CommandInvocation inv;
    inv.name = name;
    inv.payload.body = tovemar::json::Value(nlohmann::json::parse(payload));
    inv.window_label = "main";
    inv.app = app;
    std::optional<tovemar::platform::Answer> answer;
    inv.responder = tovemar::platform::CommandResponder([&](tovemar::platform::Answer a) { answer = std::move(a); });
    if (!dispatcher.invoke_handler(inv)) throw std::runtime_error("no entry");
    if (!answer || !answer->ok) throw std::runtime_error(answer ? answer->json_text : "no answer");
    return std::move(answer->json_text);
  }

  std::filesystem::path path;
  tovemar::platform::AppHandle app;
  std::shared_ptr<DatabaseState> db;
  tovemar::ipc::Dispatcher dispatcher;
};

constexpr int kListedInvoices = 10'000;
constexpr std::int64_t kBaseMillis = 1'735'689'600'000;  // 2025-01-01

// Invoices of the local workspace, every tenth deleted, in both directions
// and all statuses but paid, with line items on every third.
void fill_invoices(sqlite3* db) {
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  Stmt ins(db, R"(
INSERT INTO workspace_invoices(id, workspace_id, created_by_user_id, updated_by_user_id, direction, status,
                               vendor_name, customer_name, invoice_number, invoice_date, due_date, currency,
                               subtotal_minor, tax_minor, total_minor, category, notes, line_items_json, deleted_at,
                               created_at, updated_at)
VALUES (?1, 'default', 'local', 'local', ?2, ?3, ?4, ?5, ?6, ?7, ?8, 'SEK', ?9, ?10, ?11, 'services', ?12, ?13,
        ?14, ?15, ?15))");
  const char* statuses[] = {"draft", "recorded", "overdue", "cancelled"};
  for (int i = 0; i < kListedInvoices; ++i) {
    char id[40];
    std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i * 2654435761u, i);
    sqlite3_reset(ins.s);
    ins.text(1, id).text(2, i % 2 ? "incoming" : "outgoing").text(3, statuses[i % 4]);
    ins.text(4, "Vendor " + std::to_string(i % 97)).text(5, "Customer " + std::to_string(i % 89));
    ins.text(6, "INV-" + std::to_string(i)).text(7, "2025-01-15").text(8, "2025-02-14");
    ins.i64(9, 10'000 + i).i64(10, 2'500).i64(11, 12'500 + i);
    ins.text(12, "Invoice notes " + std::to_string(i));
    ins.text(13, i % 3 == 0 ? R"([{"description":"Work","quantity":1,"unitMinor":10000}])" : "null");
    if (i % 10 == 9) {
      ins.i64(14, kBaseMillis + i * 1000LL);
    } else {
      ins.null(14);
    }
    ins.i64(15, kBaseMillis + i * 1000LL);
    ins.all();
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
}

std::string list_sql() {
  return "SELECT " + std::string(tovemar::invoices::kInvoiceColumns) +
         " FROM workspace_invoices WHERE workspace_id = ?1 AND deleted_at IS NULL ORDER BY updated_at DESC, id";
}
std::string load_sql() {
  return "SELECT " + std::string(tovemar::invoices::kInvoiceColumns) +
         " FROM workspace_invoices WHERE workspace_id = ?1 AND id = ?2 LIMIT 1";
}

struct Fixture {
  Fixture() : host(folder.path) {
    RawDb raw(host.path);
    fill_invoices(raw.db);
    // The invoice every patch edits.
    const auto made = nlohmann::json::parse(
        host.call("workspace_invoice_create", R"({"input":{"direction":"incoming","currency":"SEK","totalMinor":1}})"));
    patched_id = made["id"].get<std::string>();
  }
  TempFolder folder;
  Host host;
  std::string patched_id;
  int counter = 0;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// ---------------------------------------------------------------------------
// workspace_invoices_list over 10,000 invoices (9,000 live)

constexpr std::string_view kListPayload = R"({"workspaceId":"default"})";

std::size_t raw_list_on(sqlite3* db) {
  Stmt list(db, list_sql());
  list.text(1, "default");
  return list.all();
}

void check_list() {
  static const bool checked = [] {
    auto& f = fixture();
    std::string answer;
    const auto command = traced([&] { answer = f.host.call("workspace_invoices_list", kListPayload); });
    std::size_t rows = 0;
    const auto raw = traced([&] {
      RawDb r(f.host.path);
      rows = raw_list_on(r.db);
    });
    require_raw_within_command(command, raw, "workspace_invoices_list");
    if (nlohmann::json::parse(answer).size() != rows) throw std::runtime_error("the list sizes differ");
    return true;
  }();
  (void)checked;
}

void BM_InvoicesList_Raw(benchmark::State& state) {
  check_list();
  const auto path = fixture().host.path;
  for (auto _ : state) {
    RawDb raw(path);
    benchmark::DoNotOptimize(raw_list_on(raw.db));
  }
}
TOVEMAR_BENCHMARK(BM_InvoicesList_Raw)->Unit(benchmark::kMillisecond);

void BM_InvoicesList_Command(benchmark::State& state) {
  check_list();
  auto& host = fixture().host;
  for (auto _ : state) {
    auto text = host.call("workspace_invoices_list", kListPayload);
    benchmark::DoNotOptimize(text.data());
  }
}
TOVEMAR_BENCHMARK(BM_InvoicesList_Command)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// workspace_invoice_patch of one field

std::string patch_payload(const std::string& id, int n) {
  return nlohmann::json{{"invoiceId", id}, {"input", {{"notes", "Patched " + std::to_string(n)}}}}.dump();
}

void raw_patch_on(sqlite3* db, const std::string& id, int n) {
  const std::string notes = "Patched " + std::to_string(n);
  const std::int64_t now = tovemar::time::now_millis();
  {
    Stmt load(db, load_sql());
    load.text(1, "default").text(2, id);
    if (load.all() != 1) throw std::runtime_error("no invoice to patch");
  }
  Stmt(db, "BEGIN IMMEDIATE").all();
  Stmt(db, "UPDATE workspace_invoices SET notes = ?1 WHERE id = ?2").text(1, notes).text(2, id).all();
  Stmt(db, "UPDATE workspace_invoices SET updated_by_user_id = ?1, updated_at = ?2 WHERE id = ?3")
      .text(1, "local")
      .i64(2, now)
      .text(3, id)
      .all();
  {
    Stmt out(db, R"(
INSERT INTO outbox(mutation_id, device_id, workspace_id, entity, op, entity_id, base_version, payload_json,
                   client_ts, status, last_error, created_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'pending', NULL, ?10, ?10))");
    out.text(1, tovemar::ids::new_uuid_v4()).text(2, "bench-device").text(3, "default").text(4, "invoice");
    out.text(5, "patch").text(6, id).null(7).text(8, nlohmann::json{{"notes", notes}}.dump()).i64(9, now / 1000);
    out.i64(10, now);
    out.all();
  }
  Stmt(db, "COMMIT").all();
  Stmt read(db, load_sql());
  read.text(1, "default").text(2, id);
  if (read.all() != 1) throw std::runtime_error("patched invoice not read back");
}

void check_patch() {
  static const bool checked = [] {
    auto& f = fixture();
    const auto command = traced([&] { f.host.call("workspace_invoice_patch", patch_payload(f.patched_id, -1)); });
    const auto raw = traced([&] {
      RawDb r(f.host.path);
      raw_patch_on(r.db, f.patched_id, -2);
    });
    require_raw_within_command(command, raw, "workspace_invoice_patch");
    return true;
  }();
  (void)checked;
}

void BM_InvoicePatch_Raw(benchmark::State& state) {
  check_patch();
  auto& f = fixture();
  for (auto _ : state) {
    RawDb raw(f.host.path);
    raw_patch_on(raw.db, f.patched_id, ++f.counter);
  }
}
TOVEMAR_BENCHMARK(BM_InvoicePatch_Raw)->Unit(benchmark::kMicrosecond);

void BM_InvoicePatch_Command(benchmark::State& state) {
  check_patch();
  auto& f = fixture();
  for (auto _ : state) {
    auto text = f.host.call("workspace_invoice_patch", patch_payload(f.patched_id, ++f.counter));
    benchmark::DoNotOptimize(text.data());
  }
}
TOVEMAR_BENCHMARK(BM_InvoicePatch_Command)->Unit(benchmark::kMicrosecond);

// The patch must run on a second connection while the guard's connection
// stays open: the raw statements with the two handles opened as the
// command opens them.
void BM_InvoicePatch_RawTwoConnections(benchmark::State& state) {
  check_patch();
  auto& f = fixture();
  for (auto _ : state) {
    RawDb guard(f.host.path);
    RawDb raw(f.host.path);
    raw_patch_on(raw.db, f.patched_id, ++f.counter);
  }
}
TOVEMAR_BENCHMARK(BM_InvoicePatch_RawTwoConnections)->Unit(benchmark::kMicrosecond);

void BM_InvoicePatch_RawKeptOpen(benchmark::State& state) {
  check_patch();
  auto& f = fixture();
  RawDb raw(f.host.path);
  for (auto _ : state) raw_patch_on(raw.db, f.patched_id, ++f.counter);
}
TOVEMAR_BENCHMARK(BM_InvoicePatch_RawKeptOpen)->Unit(benchmark::kMicrosecond);

}  // namespace
