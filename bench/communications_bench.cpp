// The account listing every mail and calendar command starts with: the
// Google accounts read row by row, each with its legacy secret looked up,
// beside two raw sides in the same run: the account SELECT alone, stepped
// without reading a value, and the statements the listing must run (the
// account SELECT with every value read, then one secret lookup per account
// from one prepared statement).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_guard.h"
#include "features/communications/provider_accounts.h"
#include "db/connection.h"
#include "db_setup/schema.h"

namespace {

// A user's handful of accounts: three Google rows and one mailbox.
struct Fixture {
  // Builds one migrated file that the benchmarks below share. That works because the statements
  // they issue themselves are SELECTs, so one benchmark leaves the rows as they were for the next.
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    path = dir / "tovemar.sqlite3";
    if (!tovemar::db_setup::migrate_schema(path, true)) throw std::runtime_error("schema step failed");
    auto conn = tovemar::db::open_database_connection(path);
    if (!conn) throw std::runtime_error(conn.error());
    // The updated_at values 3, 2 and 1 fix the order a, b, c under the newest-first sort. The
    // mailbox has the highest value, 4, so it would come first if the provider filter were
    // dropped. No secrets are inserted here.
    const auto done = conn->exec(R"(
      INSERT INTO connected_provider_accounts (id, provider_kind, provider_account_id, created_at, updated_at,
                                               broker_lease_verified_purposes_json)
      VALUES ('a', 'google', 'g-a', 1, 3, '["gmail_modify"]'), ('b', 'google', 'g-b', 1, 2, '[]'),
             ('c', 'google', 'g-c', 1, 1, '[]'), ('m', 'imap', 'mail-1', 1, 4, '[]'))");
    if (!done) throw std::runtime_error(done.error().message);
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  std::filesystem::path path;
};

// Created on first use from inside a benchmark, so a failed set-up becomes that benchmark's error,
// and the next call tries to build it again.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RawSelectGoogleAccounts(benchmark::State& state) {
  sqlite3* db = nullptr;
  // The first call to fixture() may build the whole database here. This happens before the loop,
  // so it is not in the timing.
  if (sqlite3_open_v2(fixture().path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
    // Preparing and finalizing belong to each pass, so the figure covers compiling the SQL as well
    // as stepping through its three rows.
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM connected_provider_accounts WHERE provider_kind = ?1 ORDER BY updated_at DESC",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, "google", -1, SQLITE_STATIC);
    int rows = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) ++rows;
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(rows);
  }
  sqlite3_close_v2(db);
}
TOVEMAR_BENCHMARK(BM_RawSelectGoogleAccounts);

void BM_RawAccountStatements(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(fixture().path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  // Kept outside the loop: clear() leaves the capacity in place, so after the first pass the
  // vector itself need not allocate again.
  std::vector<std::string> ids;
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT id, provider_kind, provider_account_id, display_label, email, status, "
                       "capabilities_json, last_synced_at, last_email_synced_at, last_calendar_synced_at, "
                       "last_error_code, last_error_message, last_error_at, created_at, updated_at, token_authority, "
                       "backend_provider_account_id, last_broker_status, last_broker_scope_status, "
                       "last_broker_checked_at, broker_reauth_required, broker_lease_enabled, "
                       "broker_lease_verified_at, broker_lease_verified_purposes_json FROM "
                       "connected_provider_accounts WHERE provider_kind = ?1 ORDER BY updated_at DESC",
                       -1, &stmt, nullptr);
    sqlite3_bind_text(stmt, 1, "google", -1, SQLITE_STATIC);
    ids.clear();
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The id is copied because the pointer from sqlite3_column_text is good only until the next
      // step, and the ids are needed after this statement has been finalized.
      ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      // Starts at 1 because column 0 has just been read. Integers are fetched as integers and the
      // rest as raw bytes, so no value is converted to text along the way.
      for (int c = 1; c < sqlite3_column_count(stmt); ++c) {
        if (sqlite3_column_type(stmt, c) == SQLITE_INTEGER) {
          benchmark::DoNotOptimize(sqlite3_column_int64(stmt, c));
        } else {
          benchmark::DoNotOptimize(sqlite3_column_blob(stmt, c));
        }
      }
    }
    sqlite3_finalize(stmt);
    // One statement serves all three accounts of a pass. It is prepared after the account rows are
    // finished, so the two statements are not open together.
    sqlite3_stmt* secret = nullptr;
    sqlite3_prepare_v2(db, "SELECT encrypted_payload FROM provider_account_secrets WHERE provider_account_id = ?1 LIMIT 1",
                       -1, &secret, nullptr);
    for (const auto& id : ids) {
      // STATIC skips the copy, which holds because ids is not changed while a lookup runs and its
      // strings outlive the steps.
      sqlite3_bind_text(secret, 1, id.data(), static_cast<int>(id.size()), SQLITE_STATIC);
      while (sqlite3_step(secret) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_blob(secret, 0));
      // Ends this lookup so that the next id can be bound; SQLite would refuse the bind otherwise.
      sqlite3_reset(secret);
    }
    sqlite3_finalize(secret);
    benchmark::DoNotOptimize(ids.size());
  }
  sqlite3_close_v2(db);
}
TOVEMAR_BENCHMARK(BM_RawAccountStatements);

void BM_ListConnectedProviderAccounts(benchmark::State& state) {
  // Opened once before the loop, as on the raw sides, so the comparison leaves out the cost of
  // connecting.
  auto conn = tovemar::db::open_database_connection(fixture().path);
  if (!conn) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  for (auto _ : state) {
    // The result belongs to a single pass, so building and freeing the account records is part of
    // the time, work that the raw sides do not have.
    auto accounts = tovemar::communications::list_connected_provider_accounts(*conn, "google");
    if (!accounts) {
      state.SkipWithError(accounts.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(accounts->size());
  }
}
TOVEMAR_BENCHMARK(BM_ListConnectedProviderAccounts);

}  // namespace
