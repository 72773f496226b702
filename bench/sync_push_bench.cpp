// Pushing 10 000 queued mutations to a loopback backend through the sync
// cycle (batches of 25: read, map, body, POST, acknowledgement transaction),
// beside a raw HTTP client posting the very same request bytes to the same
// server, so the cost the cycle adds over the wire shows in one run.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/runtime_state.h"
#include "db/active_database.h"
#include "db/connection.h"
#include "db/database_state.h"
#include "db/setup/database_selection.h"
#include "db/setup/schema.h"
#include "session/token_store.h"
#include "sync/outbox_store.h"
#include "sync/sync_cycle.h"

namespace {

using tovemar::db::DatabaseState;

constexpr const char* kWs = "0b7f5c2e-1d2a-4f3e-9a8b-7c6d5e4f3a2b";
constexpr int kMutations = 10'000;

void check(const auto& result, const char* what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message);
}

struct Fixture {
  Fixture() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tovemar-sync-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    const auto local = dir / "tovemar.sqlite3";
    user = dir / "u1.sqlite3";
    if (!tovemar::db::migrate_schema(local, false) || !tovemar::db::migrate_schema(user, false)) {
      throw std::runtime_error("schema step failed");
    }
    tovemar::db::install_database_preparation(tovemar::db::prepare_database_file);
    state = std::make_unique<DatabaseState>(dir, local);
    {
      auto lifecycle = state->lifecycle->lock();
      if (!tovemar::db::select_active_database(*state, **lifecycle, std::string("u1"), user)) {
        throw std::runtime_error("select failed");
      }
    }
    auto conn = tovemar::db::open_database_connection(user).value();
    check(conn.exec(fmt::format(
              "INSERT INTO workspace_server_catalog(account_user_id, workspace_id, access_state, first_seen_at, "
              "transition_generation) VALUES ('u1', '{0}', 'accessible', 1, 0);"
              "INSERT OR REPLACE INTO settings(key, value) VALUES ('sync_enabled', 'true'), "
              "('active_workspace_id', '{0}');"
              "INSERT INTO sync_state(workspace_id, bootstrap_status) VALUES ('{0}', 'completed');",
              kWs)),
          "setup");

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
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
    origin = fmt::format("http://127.0.0.1:{}", port);
    if (!tovemar::session::write_token_store(
            dir, tovemar::session::TokenStoreRecord{"AT", "RT", "dev-1", origin, kWs, std::string("u1"),
                                                    std::nullopt, 1, 2},
            {})) {
      throw std::runtime_error("token store write failed");
    }
  }
  ~Fixture() {
    server.stop();
    if (thread.joinable()) thread.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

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
  tovemar::app::AppRuntimeState runtime;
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

void BM_SyncCyclePush10k(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    f.queue_mutations();
    {
      std::lock_guard lock(f.bodies_mutex);
      f.bodies.clear();
      f.recording = true;
    }
    state.ResumeTiming();
    std::int64_t pushed = 0;
    while (pushed < kMutations) {
      auto result = tovemar::sync::run_sync_cycle(f.runtime, *f.state, std::nullopt, std::nullopt, false, std::nullopt);
      if (!result || result->status != "ok" || result->pushed == 0) {
        state.SkipWithError("sync run failed");
        return;
      }
      pushed += result->acked_applied;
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
  std::vector<std::string> bodies;
  {
    std::lock_guard lock(f.bodies_mutex);
    bodies = f.bodies;
  }
  if (bodies.empty()) {
    state.SkipWithError("run BM_SyncCyclePush10k first");
    return;
  }
  const httplib::Headers headers = {{"X-Sync-Version", "3"}, {"X-Sync-Push-Before-Reset", "1"},
                                    {"Authorization", "Bearer AT"}};
  for (auto _ : state) {
    for (const auto& body : bodies) {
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

BENCHMARK(BM_SyncCyclePush10k)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawHttpPostSameBytes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
