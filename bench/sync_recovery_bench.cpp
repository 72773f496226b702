// Sweeping 32,768 undeliverable outbox rows into recovery items (256 batches
// of 128, each its own transaction), in the same run beside two raw sides:
//  - a raw INSERT ... SELECT of the same rows into the item table and a
//    DELETE of them from the outbox, the least SQLite can do to move them;
//    the gap to it is everything a batch must do beyond that (the per-row
//    collision read, re-read and delete, the progress row, the snapshot step
//    and the transaction per batch) plus the sweep's own work;
//  - the statements a batch is required to run, on a raw handle with every
//    statement prepared once and kept (the scan, per row the collision read,
//    the INSERT, the re-read and the DELETE, the count, the progress upsert,
//    the snapshot scan with per item the entity read and the state UPDATE,
//    the last count), each batch in its own BEGIN IMMEDIATE transaction;
//    the gap to it is the sweep's own work alone: reading every value
//    without conversion, classifying, comparing and binding.
// Both raw sides must leave the same outbox and the same item columns
// (recovery ids and times aside) as the sweep before anything is timed.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <array>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_guard.h"
#include "db/connection.h"
#include "db_setup/schema.h"
#include "sync_recovery/sweep.h"

namespace {

using namespace tovemar;
constexpr const char* kWs = "0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b";
// The batch loops run kRows / kBatch times, 32 768 / 128 = 256 with nothing left over; with a
// remainder the last rows would stay unswept and the checks against kRows would fail.
constexpr int kRows = 32'768;
constexpr int kBatch = 128;

// Writes the rows once into prepared.sqlite3, which is then only copied; the benchmarks work on
// copies, because a sweep uses its rows up.
struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    prepared = dir / "prepared.sqlite3";
    if (!db_setup::migrate_schema(prepared, false)) throw std::runtime_error("schema step failed");
    auto conn = db::open_database_connection(prepared);
    if (!conn) throw std::runtime_error(conn.error());
    // The recursive part counts i from 1 to 32 768. Row 1 becomes m-000001 for task e-000001, with
    // its times set to 1; the six padded digits make the order by text agree with the order by
    // number. The status 'rejected' is outside the four that the raw condition leaves alone, which
    // makes each row a candidate.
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
  // Gives every run the same starting rows. The old copy is removed first because copy_file
  // without options fails on an existing target. The path is the same each time, so a caller must
  // be done with the previous run's file before asking again.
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
    // Both settings last only for this connection. secure_delete overwrites deleted content with
    // zeros, which makes the DELETE write more, so the sides being compared need the same setting.
    check(db, sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON", nullptr, nullptr, nullptr));
    state.ResumeTiming();
    // The INSERT and the DELETE repeat one condition inside one transaction, so exactly the copied
    // rows are removed. The literals stand for what the sweep decides per row; 'entity_absent' can
    // be written at once because the fixture stores no tasks. The recovery id is 16 random bytes
    // in hex, 32 characters.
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

// A statement of the raw side, prepared once for the whole run.
struct RawStmt {
  RawStmt(sqlite3* db, const std::string& sql) : db(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~RawStmt() { sqlite3_finalize(s); }
  // The destructor finalizes s, so a copy would finalize the same statement twice.
  RawStmt(const RawStmt&) = delete;
  RawStmt& operator=(const RawStmt&) = delete;
  // Steps once; true when a row is ready.
  bool step() {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    return false;
  }
  // Runs a statement to its end and makes it ready for the next bindings. Rows are stepped over
  // unread, so it suits writes, BEGIN and COMMIT; the reads call step and reset on their own.
  void done() {
    while (step()) {
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
  // SQLITE_STATIC keeps only the pointer, sparing a copy for each value. The string must therefore
  // stay alive and unchanged while the statement steps. Reads that are only reset keep pointing at
  // old strings, so they have to be bound again before the next step.
  void text(int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC); }
  sqlite3* db;
  sqlite3_stmt* s = nullptr;
};

// One scanned row's values, copied out as the batch must before it writes.
struct ScannedRow {
  std::int64_t rowid = 0;
  // Index c is column c + 1 of kRawColumns, because rowid comes first: 0 is mutation_id, 3 entity,
  // 5 entity_id, 6 base_version, 7 payload_json, 9 status, 12 updated_at. A value lands in integer
  // or in text by its type; for NULL both keep their defaults and only type tells.
  std::array<std::string, 13> text;
  std::array<std::int64_t, 13> integer{};
  std::array<int, 13> type{};
};

// NULL NOT IN (...) is NULL and not true, so rows without a status need the first test. The outer
// parentheses keep the OR together when a query puts AND in front.
constexpr const char* kRawCandidate =
    "(status IS NULL OR status NOT IN ('pending', 'sent', 'acked', 'duplicate'))";
// The order here fixes the indexes in ScannedRow and in the bindings below; a column added in the
// middle shifts those after it.
constexpr const char* kRawColumns =
    "rowid, mutation_id, device_id, workspace_id, entity, op, entity_id, base_version, payload_json, client_ts, "
    "status, last_error, created_at, updated_at";

// The batches' statements on a raw handle: what the application's sweep is
// required to run, with the values it takes from each row bound directly.
std::int64_t raw_sweep_statements(sqlite3* db, int batches) {
  RawStmt begin(db, "BEGIN IMMEDIATE"), commit(db, "COMMIT");
  // There is no offset: rows swept by earlier batches have left the outbox, so the same query
  // gives rows 1 to 128 in the first batch and 129 to 256 in the second.
  RawStmt scan(db, std::string("SELECT ") + kRawColumns + " FROM outbox WHERE workspace_id = ?1 AND " +
                       kRawCandidate + " ORDER BY created_at, mutation_id LIMIT ?2");
  RawStmt collision(db,
                    "SELECT entity_type, operation, entity_id, base_version, client_ts, source_created_at, "
                    "source_updated_at, source_status_code, source_status_storage_class, payload_json, "
                    "source_last_error, source_status_raw, source_record_raw_json, classification, "
                    "classification_version, safe_reason_code, requires_user_review, lifecycle_state, content_state, "
                    "content_erasure_reason, entity_snapshot_state FROM sync_recovery_items WHERE workspace_id = ?1 "
                    "AND source_mutation_id = ?2");
  // The snapshot columns start as NULL, and it is by that NULL state that snapshot_scan finds the
  // new items later in the same batch.
  RawStmt insert(db,
                 "INSERT INTO sync_recovery_items(recovery_id, workspace_id, source_mutation_id, entity_type, "
                 "operation, entity_id, base_version, client_ts, source_created_at, source_updated_at, "
                 "source_status_code, source_status_storage_class, payload_json, source_last_error, "
                 "source_status_raw, source_record_raw_json, classification, classification_version, "
                 "safe_reason_code, requires_user_review, lifecycle_state, detected_at, resolved_at, discarded_at, "
                 "content_state, content_erased_at, content_erasure_reason, resolution_mutation_id, "
                 "resolution_outcome, local_entity_snapshot_json, entity_snapshot_state, "
                 "entity_snapshot_schema_version, entity_snapshot_captured_at) VALUES (lower(hex(randomblob(16))), "
                 "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'text', ?11, ?12, ?13, NULL, 'terminal_outbox_mutation', "
                 "1, ?14, 1, 'open', ?15, NULL, NULL, 'retained', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)");
  RawStmt reread(db, std::string("SELECT ") + kRawColumns + " FROM outbox WHERE rowid = ?1");
  RawStmt del(db, "DELETE FROM outbox WHERE workspace_id = ?1 AND mutation_id = ?2");
  RawStmt count(db, std::string("SELECT COUNT(*) FROM outbox WHERE workspace_id = ?1 AND ") + kRawCandidate);
  RawStmt progress(db,
                   "INSERT INTO sync_recovery_progress(workspace_id, classifier_version, completed_sweep_at, "
                   "updated_at) VALUES (?1, 1, ?2, ?3) ON CONFLICT(workspace_id) DO UPDATE SET classifier_version = "
                   "excluded.classifier_version, completed_sweep_at = excluded.completed_sweep_at, updated_at = "
                   "excluded.updated_at");
  RawStmt snapshot_scan(db,
                        "SELECT recovery_id, entity_type, entity_id, classification FROM sync_recovery_items WHERE "
                        "workspace_id = ?1 AND entity_snapshot_state IS NULL ORDER BY detected_at, recovery_id "
                        "LIMIT ?2");
  RawStmt task(db,
               "SELECT archived_at, assignee_ids, body_md, completed_at, created_at, deleted_at, due_date, epic_id, "
               "in_inbox, is_done, is_missed, is_recurring, item_type, last_touched_at, missed_marked_on, priority, "
               "recur_anchor_date, recur_instance_key, recur_interval, recur_parent_id, recur_rule, recur_weekdays, "
               "server_version, start_date, status, stuck_at, tag_ids, title, updated_at, version, visibility FROM "
               "tasks WHERE workspace_id = ?1 AND id = ?2 LIMIT 1");
  // The test for a NULL state lets an item be filled in once only; a second attempt would change
  // no row and be caught by the count of changes.
  RawStmt snapshot_update(db,
                          "UPDATE sync_recovery_items SET local_entity_snapshot_json = NULL, entity_snapshot_state = "
                          "'entity_absent', entity_snapshot_schema_version = 1, entity_snapshot_captured_at = ?1 "
                          "WHERE workspace_id = ?2 AND recovery_id = ?3 AND entity_snapshot_state IS NULL");
  RawStmt unsnapshotted(db,
                        "SELECT COUNT(*) FROM sync_recovery_items WHERE workspace_id = ?1 AND entity_snapshot_state "
                        "IS NULL");
  // A named string, since text() leaves SQLite with a pointer into it; passing kWs directly would
  // bind a temporary that is gone before the step.
  const std::string ws = kWs;
  std::int64_t swept = 0;
  std::vector<ScannedRow> rows;
  std::vector<std::pair<std::string, std::string>> items;  // recovery id, entity id
  for (int b = 0; b < batches; ++b) {
    begin.done();
    rows.clear();
    scan.text(1, ws);
    sqlite3_bind_int64(scan.s, 2, kBatch);
    while (scan.step()) {
      ScannedRow row;
      row.rowid = sqlite3_column_int64(scan.s, 0);
      for (int c = 0; c < 13; ++c) {
        // The type is read before the value: once SQLite has converted a column, its reported type
        // is undefined.
        row.type[c] = sqlite3_column_type(scan.s, c + 1);
        if (row.type[c] == SQLITE_INTEGER) {
          row.integer[c] = sqlite3_column_int64(scan.s, c + 1);
        } else if (row.type[c] != SQLITE_NULL) {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(scan.s, c + 1));
          row.text[c].assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(scan.s, c + 1)));
        }
      }
      rows.push_back(std::move(row));
    }
    // Ends the read of the outbox before rows are deleted from it; the values needed are in rows
    // by now.
    sqlite3_reset(scan.s);
    const std::int64_t now = 1;
    for (const auto& row : rows) {
      collision.text(1, ws);
      collision.text(2, row.text[0]);
      // The item table starts empty and each mutation is met once, so the read finds nothing and
      // costs just the lookup; a hit ends the run.
      if (collision.step()) throw std::runtime_error("an item already exists");
      sqlite3_reset(collision.s);
      // The indexes on the right are ScannedRow's. Only base_version is checked for NULL; the
      // other values are bound by the type the fixture gives them. The status goes in three times:
      // as text at 10, as its raw bytes at 13, and as the reason code at 14.
      insert.text(1, ws);
      insert.text(2, row.text[0]);
      insert.text(3, row.text[3]);
      insert.text(4, row.text[4]);
      insert.text(5, row.text[5]);
      if (row.type[6] == SQLITE_INTEGER) {
        sqlite3_bind_int64(insert.s, 6, row.integer[6]);
      } else {
        sqlite3_bind_null(insert.s, 6);
      }
      sqlite3_bind_int64(insert.s, 7, row.integer[8]);
      sqlite3_bind_int64(insert.s, 8, row.integer[11]);
      sqlite3_bind_int64(insert.s, 9, row.integer[12]);
      insert.text(10, row.text[9]);
      insert.text(11, row.text[7]);
      insert.text(12, row.text[10]);
      sqlite3_bind_blob(insert.s, 13, row.text[9].data(), static_cast<int>(row.text[9].size()), SQLITE_STATIC);
      insert.text(14, row.text[9]);
      sqlite3_bind_int64(insert.s, 15, now);
      insert.done();
      // Reads the row again by rowid, after the item is written and before the original goes, and
      // compares type and value of each column, so that only a row still equal to what was copied
      // is deleted.
      sqlite3_bind_int64(reread.s, 1, row.rowid);
      if (!reread.step()) throw std::runtime_error("the row went");
      for (int c = 0; c < 13; ++c) {
        if (sqlite3_column_type(reread.s, c + 1) != row.type[c]) throw std::runtime_error("the row changed");
        if (row.type[c] == SQLITE_INTEGER) {
          if (sqlite3_column_int64(reread.s, c + 1) != row.integer[c]) throw std::runtime_error("the row changed");
        } else if (row.type[c] != SQLITE_NULL) {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(reread.s, c + 1));
          if (std::string_view(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(reread.s, c + 1))) !=
              row.text[c]) {
            throw std::runtime_error("the row changed");
          }
        }
      }
      sqlite3_reset(reread.s);
      del.text(1, ws);
      del.text(2, row.text[0]);
      del.done();
      // sqlite3_changes speaks of the latest write alone, so it has to be asked before another
      // statement modifies the database.
      if (sqlite3_changes(db) != 1) throw std::runtime_error("the delete missed");
      ++swept;
    }
    count.text(1, ws);
    count.step();
    const std::int64_t remaining = sqlite3_column_int64(count.s, 0);
    sqlite3_reset(count.s);
    progress.text(1, ws);
    // After the first batch 32 768 - 128 = 32 640 candidates remain and completed_sweep_at is
    // written as NULL. The upsert overwrites the same row in each batch, and only the 256th finds
    // 0 and stores the time.
    if (remaining == 0) {
      sqlite3_bind_int64(progress.s, 2, now);
    } else {
      sqlite3_bind_null(progress.s, 2);
    }
    sqlite3_bind_int64(progress.s, 3, now);
    progress.done();
    items.clear();
    snapshot_scan.text(1, ws);
    sqlite3_bind_int64(snapshot_scan.s, 2, kBatch);
    // Copies the two ids out, since the column pointers die with the next step. The other two
    // columns are read and dropped, and DoNotOptimize keeps the results of those reads in use.
    while (snapshot_scan.step()) {
      items.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(snapshot_scan.s, 0)),
                         reinterpret_cast<const char*>(sqlite3_column_text(snapshot_scan.s, 2)));
      benchmark::DoNotOptimize(sqlite3_column_text(snapshot_scan.s, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(snapshot_scan.s, 3));
    }
    // The scan must end before the updates, which change the very state it filters on.
    sqlite3_reset(snapshot_scan.s);
    for (const auto& [recovery_id, entity_id] : items) {
      // Every item names a task that is not stored.
      task.text(1, ws);
      task.text(2, entity_id);
      if (task.step()) throw std::runtime_error("a task exists");
      sqlite3_reset(task.s);
      sqlite3_bind_int64(snapshot_update.s, 1, now);
      snapshot_update.text(2, ws);
      snapshot_update.text(3, recovery_id);
      snapshot_update.done();
      if (sqlite3_changes(db) != 1) throw std::runtime_error("the snapshot update missed");
    }
    unsnapshotted.text(1, ws);
    unsnapshotted.step();
    benchmark::DoNotOptimize(sqlite3_column_int64(unsnapshotted.s, 0));
    sqlite3_reset(unsnapshotted.s);
    commit.done();
  }
  return swept;
}

// The preparation of the statements falls inside the timed call, once for each iteration of 256
// batches; copying the file and opening and closing the handle do not count.
void BM_RawSweepStatements32k(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    const auto path = f.fresh();
    sqlite3* db = nullptr;
    check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr));
    check(db, sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON", nullptr, nullptr, nullptr));
    state.ResumeTiming();
    if (raw_sweep_statements(db, kRows / kBatch) != kRows) state.SkipWithError("not every row was swept");
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

// The item columns a sweep decides (recovery ids and times left out), and
// the outbox left, so that the raw sides are seen to do the sweep's work.
std::string sweep_outcome(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr));
  std::string out;
  // recovery_id is random, so the rows are ordered by source_mutation_id to line up between sides;
  // hex turns the blob column into printable text.
  for (const char* sql :
       {"SELECT workspace_id, source_mutation_id, entity_type, operation, entity_id, base_version, client_ts, "
        "source_created_at, source_updated_at, source_status_code, source_status_storage_class, payload_json, "
        "source_last_error, hex(source_status_raw), source_record_raw_json, classification, classification_version, "
        "safe_reason_code, requires_user_review, lifecycle_state, content_state, content_erasure_reason, "
        "entity_snapshot_state, entity_snapshot_schema_version, local_entity_snapshot_json FROM sync_recovery_items "
        "ORDER BY source_mutation_id",
        "SELECT COUNT(*) FROM outbox"}) {
    sqlite3_stmt* stmt = nullptr;
    check(db, sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr));
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        // The type code goes in front of each value to keep apart what prints alike: NULL gives
        // 5:| and an empty text 3:|, the integer 1 gives 1:1| and the text '1' gives 3:1|. It is
        // read before column_text, which may convert the value.
        out += std::to_string(sqlite3_column_type(stmt, c)) + ":";
        if (const auto* t = sqlite3_column_text(stmt, c)) out += reinterpret_cast<const char*>(t);
        out += "|";
      }
      out += "\n";
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return out;
}

// Before timing: the sweep and both raw sides leave the same rows.
void BM_RecoverySweepSidesAgree(benchmark::State& state) {
  auto& f = fixture();
  std::string outcomes[3];
  // Side 0 is the sweep, 1 the statement-by-statement side, 2 the two bulk statements. Each gets
  // its own fresh copy, and its connections are closed before the outcome is read. Side 0 opens a
  // connection of its own, and the raw handle stays idle meanwhile.
  for (int side = 0; side < 3; ++side) {
    const auto path = f.fresh();
    sqlite3* db = nullptr;
    check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr));
    check(db, sqlite3_exec(db, "PRAGMA foreign_keys = ON; PRAGMA secure_delete = ON", nullptr, nullptr, nullptr));
    if (side == 0) {
      auto conn = db::open_database_connection(path);
      if (!conn) throw std::runtime_error(conn.error());
      for (int b = 0; b < kRows / kBatch; ++b) {
        if (!sync_recovery::run_recovery_sweep_batch(*conn, kWs, "u1", kBatch)) throw std::runtime_error("sweep");
      }
    } else if (side == 1) {
      raw_sweep_statements(db, kRows / kBatch);
    } else {
      // This text repeats the SQL timed in BM_RawInsertSelectDelete32k, and the agreement shown
      // here holds for that benchmark only while the two stay the same; change them together.
      check(db, sqlite3_exec(db,
                             "BEGIN IMMEDIATE; INSERT INTO sync_recovery_items(recovery_id, workspace_id, "
                             "source_mutation_id, entity_type, operation, entity_id, base_version, client_ts, "
                             "source_created_at, source_updated_at, source_status_code, source_status_storage_class, "
                             "payload_json, source_last_error, source_status_raw, classification, "
                             "classification_version, safe_reason_code, requires_user_review, lifecycle_state, "
                             "detected_at, content_state, entity_snapshot_state, entity_snapshot_schema_version, "
                             "entity_snapshot_captured_at) SELECT lower(hex(randomblob(16))), workspace_id, "
                             "mutation_id, entity, op, entity_id, base_version, client_ts, created_at, updated_at, "
                             "status, 'text', payload_json, last_error, CAST(status AS BLOB), "
                             "'terminal_outbox_mutation', 1, status, 1, 'open', 1, 'retained', 'entity_absent', 1, 1 "
                             "FROM outbox WHERE status IS NULL OR status NOT IN ('pending', 'sent', 'acked', "
                             "'duplicate'); DELETE FROM outbox WHERE status IS NULL OR status NOT IN ('pending', "
                             "'sent', 'acked', 'duplicate'); COMMIT",
                             nullptr, nullptr, nullptr));
    }
    sqlite3_close(db);
    outcomes[side] = sweep_outcome(path);
  }
  if (outcomes[0] != outcomes[1] || outcomes[0] != outcomes[2]) {
    state.SkipWithError("the raw sides left other rows than the sweep");
    return;
  }
  // The comparison is done before the loop, so the time reported is that of an empty loop and says
  // nothing about the sweep.
  for (auto _ : state) {
  }
}

}  // namespace

// Registered first so that it runs before the timed ones; the comparison needs no repeats, hence
// one iteration.
TOVEMAR_BENCHMARK(BM_RecoverySweepSidesAgree)->Iterations(1);
TOVEMAR_BENCHMARK(BM_RecoverySweep32k)->Unit(benchmark::kMillisecond)->Iterations(3);
TOVEMAR_BENCHMARK(BM_RawInsertSelectDelete32k)->Unit(benchmark::kMillisecond)->Iterations(3);
TOVEMAR_BENCHMARK(BM_RawSweepStatements32k)->Unit(benchmark::kMillisecond)->Iterations(3);
