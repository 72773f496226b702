// The cost of a connection: every operation opens and configures its own.
// The raw sqlite3 rows issue the same open flags and pragmas by hand, so the
// wrapper's overhead and the once-per-path preparation show beside them.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_guard.h"
#include "db/active_database.h"
#include "db/connection.h"
#include "db/database_state.h"
#include "db_setup/schema.h"

namespace {

using tovemar::db::DatabaseState;

// One database file with the whole schema, shared by every benchmark.
struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    path = dir / "tovemar.sqlite3";
    if (!tovemar::db_setup::migrate_schema(path, true)) throw std::runtime_error("schema step failed");
    // The preparation the start-up installs.
    tovemar::db::install_database_preparation(tovemar::db_setup::prepare_database_file);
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

void exec_or_throw(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
}

void BM_RawSqliteOpenAndPragmas(benchmark::State& state) {
  const std::string path = fixture().path.string();
  for (auto _ : state) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK) {
      state.SkipWithError("open failed");
      break;
    }
    sqlite3_busy_timeout(db, tovemar::db::kBusyTimeoutMs);
    exec_or_throw(db, "PRAGMA secure_delete = ON");
    exec_or_throw(db, "PRAGMA foreign_keys = ON");
    exec_or_throw(db, "PRAGMA recursive_triggers = OFF");
    sqlite3_close_v2(db);
  }
}
TOVEMAR_BENCHMARK(BM_RawSqliteOpenAndPragmas);

void BM_OpenDatabaseConnection(benchmark::State& state) {
  const auto path = fixture().path;
  for (auto _ : state) {
    auto conn = tovemar::db::open_database_connection(path);
    if (!conn) {
      state.SkipWithError(conn.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(conn->handle());
  }
}
TOVEMAR_BENCHMARK(BM_OpenDatabaseConnection);

// The usual road: the path is already prepared, one comparison of paths.
void BM_OpenActiveDatabase(benchmark::State& state) {
  DatabaseState db_state(fixture().dir, fixture().path);
  for (auto _ : state) {
    auto conn = tovemar::db::open_active_database(db_state);
    if (!conn) {
      state.SkipWithError(conn.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(conn->handle());
  }
}
TOVEMAR_BENCHMARK(BM_OpenActiveDatabase);

// The first open after a switch: default workspace row and system templates.
void BM_OpenActiveDatabaseFirstAfterSwitch(benchmark::State& state) {
  DatabaseState db_state(fixture().dir, fixture().path);
  for (auto _ : state) {
    (*db_state.maintenance->lock())->prepared_path.reset();
    auto conn = tovemar::db::open_active_database(db_state);
    if (!conn) {
      state.SkipWithError(conn.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(conn->handle());
  }
}
TOVEMAR_BENCHMARK(BM_OpenActiveDatabaseFirstAfterSwitch);

}  // namespace
