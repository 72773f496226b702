// Pushing 10 000 queued mutations to a loopback backend through the sync
// cycle (batches of 25: read, map, body, POST, acknowledgement transaction),
// beside a raw HTTP client posting the very same request bytes to the same
// server, and a raw client doing the whole specified work of each run by hand
// (fresh connections, a new HTTP client per request, the same commits), so
// the cost the cycle adds shows in one run.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_guard.h"
#include "state/runtime_state.h"
#include "db/active_database.h"
#include "db/connection.h"
#include "db/database_state.h"
#include "db_setup/database_selection.h"
#include "db_setup/schema.h"
#include "session/token_store.h"
#include "sync/outbox_store.h"
#include "sync/sync_cycle.h"

namespace {

using tovemar::db::DatabaseState;

// The catalog row, the active workspace setting, the sync state, the token record, the queued rows
// and the raw queries all use this id, so they must keep naming the same value.
constexpr const char* kWs = "0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b";
constexpr int kMutations = 10'000;

void check(const auto& result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
}

// Built once and shared by the three benchmarks. The constructor's order matters: the schema goes
// into both files before one of them is selected, and the server must have its port before the
// token record that names it is written.
struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-sync-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    const auto local = dir / "tovemar.sqlite3";
    user = dir / "u1.sqlite3";
    if (!tovemar::db_setup::migrate_schema(local, false) || !tovemar::db_setup::migrate_schema(user, false)) {
      throw std::runtime_error("schema step failed");
    }
    tovemar::db::install_database_preparation(tovemar::db_setup::prepare_database_file);
    state = std::make_unique<DatabaseState>(dir, local);
    {
      // The lifecycle lock is held for the selection alone; the inner block lets it go before any
      // cycle runs.
      auto lifecycle = state->lifecycle->lock();
      if (!tovemar::db_setup::select_active_database(*state, **lifecycle, std::string("u1"), user)) {
        throw std::runtime_error("select failed");
      }
    }
    auto conn = tovemar::db::open_database_connection(user).value();
    // Seeds the state the raw client also reads: access is 'accessible', syncing is on, this
    // workspace is the active one and its bootstrap is completed. {0} puts the one id into all
    // three tables.
    check(conn.exec(fmt::format(
              "INSERT INTO workspace_server_catalog(account_user_id, workspace_id, access_state, first_seen_at, "
              "transition_generation) VALUES ('u1', '{0}', 'accessible', 1, 0);"
              "INSERT OR REPLACE INTO settings(key, value) VALUES ('sync_enabled', 'true'), "
              "('active_workspace_id', '{0}');"
              "INSERT INTO sync_state(workspace_id, bootstrap_status) VALUES ('{0}', 'completed');",
              kWs)),
          "setup");

    // The answer is derived from the request alone: every mutation in the body is acknowledged as
    // applied, in order, whatever the database holds. That is why recorded bodies can be posted
    // again and again. The pull part is empty with a fixed cursor of 1, so no run has changes to
    // store.
    server.Post("/sync", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(bodies_mutex);
        if (recording) bodies.push_back(req.body);
      }
      const auto request = nlohmann::json::parse(req.body);
      nlohmann::json acks = nlohmann::json::array();
      for (const auto& m : request["push"]["mutations"]) {
        acks.push_back({{"mutationId", m["mutationId"]}, {"status", "applied"}});
      }
      res.set_content(nlohmann::json{{"serverTime", "2026-01-01T00:00:00Z"},
                                     {"ack", acks},
                                     {"pull", {{"changes", nlohmann::json::array()}, {"nextCursor", 1},
                                               {"hasMore", false}}}}
                          .dump(),
                      "application/json");
    });
    // Binding is split from listening so that the port the system chose is known here.
    // listen_after_bind blocks until the server stops and so gets its own thread, and the loop
    // after it waits until the server is running.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    origin = fmt::format("http://127.0.0.1:{}", port);
    // The record ties the cycle to this server through origin. Its first field is the value the
    // raw sides send after Bearer, and dev-1 and u1 match the queued rows and the seeded account.
    if (!tovemar::session::write_token_store(
            dir, tovemar::session::TokenStoreRecord{"AT", "RT", "dev-1", origin, kWs, std::string("u1"),
                                                    std::nullopt, 1, 2},
            {})) {
      throw std::runtime_error("token store write failed");
    }
  }
  // stop makes listen_after_bind return, and only then can the join finish; a std::thread
  // destroyed while joinable would end the process. The error_code overload keeps a failed removal
  // from throwing out of the destructor.
  ~Fixture() {
    server.stop();
    if (thread.joinable()) thread.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // Queues the same rows on each call, ids included. Bodies recorded from one push therefore name
  // exactly the mutations a later call queues, which the hand-written client relies on when it
  // deletes by acknowledged id.
  void queue_mutations() {
    auto conn = tovemar::db::open_database_connection(user).value();
    check(conn.exec("BEGIN IMMEDIATE"), "begin");
    auto stmt = conn.prepare(
                        "INSERT INTO outbox(mutation_id, device_id, workspace_id, entity, op, entity_id, base_version, "
                        "payload_json, client_ts, status, last_error, created_at, updated_at) VALUES (?1, 'dev-1', ?2, "
                        "'task', 'patch', ?3, 3, ?4, 1700000000, 'pending', NULL, ?5, ?5)")
                    .value();
    for (int i = 0; i < kMutations; ++i) {
      stmt.reset();
      // For i = 1234 the mutation id ends in 000000001234, the task id in 000000000234 (1234 %
      // 500), and created_at and updated_at are both 1234. Each of the 500 tasks so gets 20
      // patches, and ordering by created_at gives the order of queueing.
      check(stmt.bind_all(fmt::format("00000000-0000-4000-8000-{:012}", i), kWs,
                          fmt::format("10000000-0000-4000-8000-{:012}", i % 500),
                          fmt::format(R"({{"title":"Title {}","bodyMd":"Some body text","priority":"high"}})", i), i),
            "bind");
      check(stmt.run(), "insert");
    }
    check(conn.exec("COMMIT"), "commit");
  }

  std::filesystem::path dir;
  std::filesystem::path user;
  std::unique_ptr<DatabaseState> state;
  tovemar::state::AppRuntimeState runtime;
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string origin;
  std::mutex bodies_mutex;
  bool recording = false;
  std::vector<std::string> bodies;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Every queued mutation pushed by the cycle, run after run; false when a run
// fails.
bool push_all(Fixture& f) {
  // Counts acknowledged mutations, not sent ones: with 25 applied a run, the loop ends after 400
  // runs.
  std::int64_t pushed = 0;
  while (pushed < kMutations) {
    auto result = tovemar::sync::run_sync_cycle(f.runtime, *f.state, std::nullopt, std::nullopt, false, std::nullopt);
    // A run that reports ok but pushed nothing counts as a failure, since an outbox that ran dry
    // early would otherwise keep the loop going for ever.
    if (!result || result->status != "ok" || result->pushed == 0) return false;
    pushed += result->acked_applied;
  }
  return true;
}

// The request bytes the cycle sends for the queued mutations, recorded from
// a push made here, untimed: the raw sides post what the cycle built without
// waiting for the cycle's own benchmark to have run.
std::vector<std::string> bodies_of_one_push(Fixture& f) {
  f.queue_mutations();
  {
    // The lock is dropped before push_all, because the handler needs the same mutex for every
    // request and the cycle would wait for an answer that could not come.
    std::lock_guard lock(f.bodies_mutex);
    f.bodies.clear();
    f.recording = true;
  }
  const bool pushed = push_all(f);
  std::lock_guard lock(f.bodies_mutex);
  f.recording = false;
  if (!pushed || f.bodies.empty()) throw std::runtime_error("sync run failed");
  return f.bodies;
}

void BM_SyncCyclePush10k(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.queue_mutations();
    {
      std::lock_guard lock(f.bodies_mutex);
      // Clearing in each iteration leaves just the last one's bodies, so the requests counter is
      // per iteration and not a running total.
      f.bodies.clear();
      f.recording = true;
    }
    state.ResumeTiming();
    if (!push_all(f)) {
      state.SkipWithError("sync run failed");
      return;
    }
    state.PauseTiming();
    std::lock_guard lock(f.bodies_mutex);
    f.recording = false;
    state.ResumeTiming();
  }
  state.counters["requests"] = static_cast<double>(f.bodies.size());
  state.SetItemsProcessed(state.iterations() * kMutations);
}

// The same request bytes the cycle sent, posted by a plain client.
void BM_RawHttpPostSameBytes(benchmark::State& state) {
  auto& f = fixture();
  const std::vector<std::string> bodies = bodies_of_one_push(f);
  const httplib::Headers headers = {{"X-Sync-Version", "3"}, {"X-Sync-Push-Before-Reset", "1"},
                                    {"Authorization", "Bearer AT"}};
  for (auto _ : state) {
    for (const auto& body : bodies) {
      // A new client per body opens a new connection each time, which puts the connection set-up
      // into the measured cost.
      httplib::Client client("127.0.0.1", f.port);
      auto res = client.Post("/sync", headers, body, "application/json");
      if (!res || res->status != 200) {
        state.SkipWithError("post failed");
        return;
      }
    }
  }
  state.counters["requests"] = static_cast<double>(bodies.size());
  state.SetItemsProcessed(state.iterations() * kMutations);
}

// A raw sqlite3 connection configured as every connection of the host is.
sqlite3* raw_open(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    throw std::runtime_error("open failed");
  }
  sqlite3_busy_timeout(db, tovemar::db::kBusyTimeoutMs);
  for (const char* sql : {"PRAGMA secure_delete = ON", "PRAGMA foreign_keys = ON", "PRAGMA recursive_triggers = OFF",
                          "SELECT 1 FROM sqlite_master LIMIT 0"}) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  return db;
}

// Owns one prepared statement and finalizes it on leaving the scope. The benchmark below keeps its
// statements in inner blocks, so that they are gone before the connection is committed or closed.
struct RawStmt {
  RawStmt(sqlite3* db, const char* sql) : db(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~RawStmt() { sqlite3_finalize(st); }
  RawStmt& text(int i, const std::string& v) {
    // SQLITE_TRANSIENT has SQLite copy the bytes at once; callers pass temporaries such as a
    // dump() result, which die at the end of the full expression.
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  RawStmt& integer(int i, std::int64_t v) {
    sqlite3_bind_int64(st, i, v);
    return *this;
  }
  // Takes one step. For the DELETE and the upsert this does the whole work and returns false, so
  // callers ignore the result there; an error throws.
  bool row() {
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    return false;
  }
  void again() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
  std::string column(int i) const {
    const auto* p = sqlite3_column_text(st, i);
    // The length is asked for after the text, so it counts the bytes of the converted value. The
    // bytes are copied because the pointer lasts only until the next step, and NULL becomes an
    // empty string.
    return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, i)))
             : std::string();
  }
  sqlite3* db;
  sqlite3_stmt* st = nullptr;
};

// What the cycle specifies for one run, done by hand: a fresh connection
// reads the settings, the workspace's access, the cursor and bootstrap state,
// the budget and the batch; a new HTTP client posts the request (the bytes the
// cycle built for that batch); a fresh connection applies the answer in one
// immediate transaction (access checked again, each acknowledged row
// deleted, the cursor saved, the outbox head read) and commits it durably.
// Nothing is kept between runs but the recorded request bytes.
void BM_RawClientSameWork(benchmark::State& state) {
  auto& f = fixture();
  const std::vector<std::string> bodies = bodies_of_one_push(f);
  const std::string path = f.user.string();
  const httplib::Headers headers = {{"X-Sync-Version", "3"}, {"X-Sync-Push-Before-Reset", "1"},
                                    {"Authorization", "Bearer AT"}};
  for (auto _ : state) {
    state.PauseTiming();
    f.queue_mutations();
    state.ResumeTiming();
    try {
      for (const auto& body : bodies) {
        std::vector<std::string> batch;
        {
          sqlite3* db = raw_open(path);
          {
            RawStmt settings(db, "SELECT key, value FROM settings WHERE key IN ('sync_enabled', 'active_workspace_id')");
            while (settings.row()) benchmark::DoNotOptimize(settings.column(1));
            RawStmt access(db, "SELECT transition_generation FROM workspace_server_catalog WHERE account_user_id = ?1 "
                               "AND workspace_id = ?2 AND access_state = 'accessible'");
            access.text(1, "u1").text(2, kWs);
            if (!access.row()) throw std::runtime_error("no access");
            RawStmt sync_state(db, "SELECT cursor, bootstrap_status, push_batch_limit, transaction_budget_streak, "
                                   "budget_head_outbox_id, budget_blocked_at, budget_policy_version FROM sync_state "
                                   "WHERE workspace_id = ?1");
            sync_state.text(1, kWs);
            sync_state.row();
            // Oldest first, 25 at most: the first read returns the rows with i from 0 to 24, and
            // once those are deleted the next begins at 25.
            RawStmt rows(db, "SELECT mutation_id, device_id, workspace_id, entity, op, entity_id, base_version, "
                             "payload_json, client_ts, status, last_error, created_at, updated_at FROM outbox "
                             "WHERE workspace_id = ?1 AND status IN ('pending', 'sent') "
                             "ORDER BY created_at ASC, mutation_id ASC LIMIT ?2");
            rows.text(1, kWs).integer(2, 25);
            while (rows.row()) batch.push_back(rows.column(0));
          }
          sqlite3_close_v2(db);
        }
        httplib::Client client("127.0.0.1", f.port);
        auto res = client.Post("/sync", headers, body, "application/json");
        if (!res || res->status != 200) throw std::runtime_error("post failed");
        const auto answer = nlohmann::json::parse(res->body);
        sqlite3* db = raw_open(path);
        {
          // IMMEDIATE takes the write lock at the start, so no other writer can change the access
          // row between the check and the deletes.
          if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db));
          }
          RawStmt access(db, "SELECT transition_generation FROM workspace_server_catalog WHERE account_user_id = ?1 "
                             "AND workspace_id = ?2 AND access_state = 'accessible'");
          access.text(1, "u1").text(2, kWs);
          if (!access.row()) throw std::runtime_error("no access");
          RawStmt remove(db, "DELETE FROM outbox WHERE workspace_id = ?1 AND mutation_id = ?2");
          std::size_t acked = 0;
          for (const auto& ack : answer["ack"]) {
            remove.again();
            remove.text(1, kWs).text(2, ack["mutationId"].get<std::string>());
            remove.row();
            ++acked;
          }
          // Compares counts, not ids: the rows just read from the outbox against the
          // acknowledgements for the recorded body, so a queue out of step with the recording ends
          // the run.
          if (acked != batch.size()) throw std::runtime_error("acknowledgements do not match the batch");
          RawStmt save(db, "INSERT INTO sync_state(workspace_id, cursor, last_sync_at, last_success_at, last_error, "
                           "last_error_at) VALUES (?1, ?2, ?3, ?4, NULL, NULL) ON CONFLICT(workspace_id) DO UPDATE "
                           "SET cursor = excluded.cursor, last_sync_at = excluded.last_sync_at, "
                           "last_success_at = excluded.last_success_at, last_error = NULL, last_error_at = NULL");
          // nextCursor is a JSON number, so dump gives the text 1. The upsert updates only the
          // cursor and the time and error columns, so bootstrap_status keeps the 'completed' set
          // by the fixture.
          save.text(1, kWs).text(2, answer["pull"]["nextCursor"].dump()).integer(3, 1).text(4, "2026-01-01T00:00:00Z");
          save.row();
          RawStmt head(db, "SELECT mutation_id FROM outbox WHERE workspace_id = ?1 AND status IN ('pending', 'sent') "
                           "ORDER BY created_at ASC, mutation_id ASC LIMIT 1");
          head.text(1, kWs);
          head.row();
        }
        // Runs after the block has finalized the statements, so no read is still open when the
        // transaction ends.
        if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
          throw std::runtime_error(sqlite3_errmsg(db));
        }
        sqlite3_close_v2(db);
      }
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
  }
  state.counters["requests"] = static_cast<double>(bodies.size());
  state.SetItemsProcessed(state.iterations() * kMutations);
}

// Fixed counts keep the library from searching for one by repeated trial runs, each of which would
// queue and push the 10 000 rows again.
TOVEMAR_BENCHMARK(BM_SyncCyclePush10k)->Unit(benchmark::kMillisecond)->Iterations(3);
TOVEMAR_BENCHMARK(BM_RawHttpPostSameBytes)->Unit(benchmark::kMillisecond)->Iterations(3);
TOVEMAR_BENCHMARK(BM_RawClientSameWork)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
