// The account listing every mail and calendar command starts with: the
// Google accounts read row by row, each with its legacy secret looked up,
// beside the raw SELECT of the same rows in the same run.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "communications/provider_accounts.h"
#include "db/connection.h"
#include "db/setup/schema.h"

namespace {

// A user's handful of accounts: three Google rows and one mailbox.
struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    path = dir / "tovemar.sqlite3";
    if (!tovemar::db::migrate_schema(path, true)) throw std::runtime_error("schema step failed");
    auto conn = tovemar::db::open_database_connection(path);
    if (!conn) throw std::runtime_error(conn.error());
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

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RawSelectGoogleAccounts(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(fixture().path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    state.SkipWithError("open failed");
    return;
  }
  for (auto _ : state) {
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
BENCHMARK(BM_RawSelectGoogleAccounts);

void BM_ListConnectedProviderAccounts(benchmark::State& state) {
  auto conn = tovemar::db::open_database_connection(fixture().path);
  if (!conn) {
    state.SkipWithError(conn.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto accounts = tovemar::communications::list_connected_provider_accounts(*conn, "google");
    if (!accounts) {
      state.SkipWithError(accounts.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(accounts->size());
  }
}
BENCHMARK(BM_ListConnectedProviderAccounts);

}  // namespace
