// Sweeping 32,768 undeliverable outbox rows into recovery items (256 batches
// of 128, each its own transaction) against a raw INSERT ... SELECT of the
// same rows into the item table and a DELETE of them from the outbox, in the
// same run. The gap is the sweep's own work: reading every value without
// conversion, classifying, the per-row collision read, re-read and delete,
// the progress row, the snapshot step and the transaction per batch.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "db/connection.h"
#include "db/setup/schema.h"
#include "sync_recovery/sweep.h"

namespace {

using namespace tovemar;
constexpr const char* kWs = "0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b";
constexpr int kRows = 32'768;
constexpr int kBatch = 128;

struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    prepared = dir / "prepared.sqlite3";
    if (!db::migrate_schema(prepared, false)) throw std::runtime_error("schema step failed");
    auto conn = db::open_database_connection(prepared);
    if (!conn) throw std::runtime_error(conn.error());
    const std::string rows =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kRows) +
        ") INSERT INTO outbox(mutation_id, device_id, workspace_id, entity, op, entity_id, payload_json, client_ts, "
        "status, last_error, created_at, updated_at) SELECT printf('m-%06d', i), 'dev', '" + kWs +
        "', 'task', 'create', printf('e-%06d', i), '{\"title\":\"lost\"}', i, 'rejected', 'refused', i, i FROM n";
    if (!conn->exec(rows)) throw std::runtime_error("rows failed");
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path fresh() const {
    const auto path = dir / "run.sqlite3";
    std::filesystem::remove(path);
    std::filesystem::copy_file(prepared, path);
    return path;
  }
  std::filesystem::path dir;
  std::filesystem::path prepared;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_RecoverySweep32k(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = f.fresh();
    auto conn = db::open_database_connection(path);
    if (!conn) {
      state.SkipWithError(conn.error().c_str());
      break;
    }
    state.ResumeTiming();
    std::int64_t swept = 0;
    for (int b = 0; b < kRows / kBatch; ++b) {
      auto r = sync_recovery::run_recovery_sweep_batch(*conn, kWs, "u1", kBatch);
      if (!r) {
        state.SkipWithError(r.error().c_str());
        return;
      }
      swept += r->swept_count;
    }
    if (swept != kRows) state.SkipWithError("not every row was swept");
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
}

// The same rows moved by two statements in one transaction.
void BM_RawInsertSelectDelete32k(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = f.fresh();
    sqlite3* db = nullptr;
    check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr));
    check(db, sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON", nullptr, nullptr, nullptr));
    state.ResumeTiming();
    check(db, sqlite3_exec(
                  db,
                  "BEGIN IMMEDIATE; INSERT INTO sync_recovery_items(recovery_id, workspace_id, source_mutation_id, "
                  "entity_type, operation, entity_id, base_version, client_ts, source_created_at, source_updated_at, "
                  "source_status_code, source_status_storage_class, payload_json, source_last_error, "
                  "source_status_raw, classification, classification_version, safe_reason_code, "
                  "requires_user_review, lifecycle_state, detected_at, content_state, entity_snapshot_state, "
                  "entity_snapshot_schema_version, entity_snapshot_captured_at) SELECT lower(hex(randomblob(16))), "
                  "workspace_id, mutation_id, entity, op, entity_id, base_version, client_ts, created_at, "
                  "updated_at, status, 'text', payload_json, last_error, CAST(status AS BLOB), "
                  "'terminal_outbox_mutation', 1, status, 1, 'open', 1, 'retained', 'entity_absent', 1, 1 FROM "
                  "outbox WHERE status IS NULL OR status NOT IN ('pending', 'sent', 'acked', 'duplicate'); DELETE "
                  "FROM outbox WHERE status IS NULL OR status NOT IN ('pending', 'sent', 'acked', 'duplicate'); "
                  "COMMIT",
                  nullptr, nullptr, nullptr));
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace

BENCHMARK(BM_RecoverySweep32k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawInsertSelectDelete32k)->Unit(benchmark::kMillisecond)->Iterations(3);
