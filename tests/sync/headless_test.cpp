// Sync through tovemar-headless against the loopback backend: the main road
// from a created task to its acknowledged mutation, the answers without a
// session and for the local workspace, and runs killed at random points.
#include <signal.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "db/db_test_support.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "support/sqlite_helpers.h"
#include "sync/fake_sync_backend.h"

namespace tovemar::sync {
namespace {

using nlohmann::json;
using testing::FakeReply;
using testing::FakeSyncBackend;
using testing::HeadlessProcess;
using testing::ok;

constexpr const char* kWs = testing::kServerWorkspace;

// Drops the id so that a test can compare the rest of an answer whole, as the sync_reset_drain
// check does.
json answer_of(json answer) {
  answer.erase("id");
  return answer;
}

// Pads n to the twelve digits of the last group: 101 gives "10000000-0000-4000-8000-000000000101".
// That is 36 characters and the terminator, within the 40 of the buffer. Tests also use it for
// entity ids, with numbers from another range.
std::string mutation_id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "10000000-0000-4000-8000-%012d", n);
  return buf;
}

// GoogleTest builds a new fixture for each test, so each starts with its own backend: an empty
// request log, no acknowledged ids and the default answer.
class SyncHeadless : public ::testing::Test, protected testing::SignedInHome {
 protected:
  // Keeps the whole answer, error text included, where ok() hands back the bare result. Checks of
  // a refused command therefore go through call().
  static json call(HeadlessProcess& host, const std::string& cmd, const json& args = json::object()) {
    return answer_of(host.call(cmd, args));
  }

  // Signs "abc" in on its own database, with kWs accessible, bootstrapped,
  // active and synchronised.
  void prepare(HeadlessProcess& host, bool with_session = true) {
    ok(host, "db_use_user", {{"userId", "abc"}});
    activate_server_workspace(host, testing::kServerWorkspaceBootstrapped, with_session);
  }
  json enqueue(HeadlessProcess& host, const std::string& id, const std::string& entity_id) {
    // Only the two ids vary between calls. The entity id need not belong to a stored task: the
    // kill test queues made-up ones.
    return ok(host, "sync_outbox_enqueue",
              {{"input",
                {{"mutationId", id}, {"deviceId", "dev-1"}, {"workspaceId", kWs}, {"entity", "task"}, {"op", "create"},
                 {"entityId", entity_id}, {"payloadJson", R"({"title":"Plan"})"}, {"clientTs", 1700000000}}}});
  }
  // A restarted host starts on the device-local database; the sign-in picks
  // the account's file again.
  std::unique_ptr<HeadlessProcess> restart() { return start(); }
  json run(HeadlessProcess& host) { return ok(host, "sync_run_once", {{"backendUrl", backend.origin()}}); }

  FakeSyncBackend backend;
};

TEST_F(SyncHeadless, MainRoadFromTaskToAcknowledgement) {
  auto host = launch();
  prepare(*host, false);
  // A missing session is a normal result with its own status, not a failed command, so run() can
  // use ok() here. The single logged request checked further down also shows that these two runs
  // never reached the backend.
  EXPECT_EQ(run(*host)["message"], "Login required for sync.");
  EXPECT_EQ(run(*host)["status"], "needs_login");
  save_session(*host);
  // Asked after the session is saved and without a backendUrl, so the skip can only come from the
  // workspace.
  const json local = ok(*host, "sync_run_once", {{"workspaceId", "default"}});
  EXPECT_EQ(local["status"], "ok");
  EXPECT_EQ(local["message"], "Local-only workspace. Sync skipped.");

  const json task = ok(*host, "task_create", {{"title", "Plan"}});
  ASSERT_EQ(task["workspaceId"], kWs);
  const json row = enqueue(*host, mutation_id(1), task["id"]);
  EXPECT_EQ(row["status"], "pending");
  EXPECT_EQ(row["workspaceId"], kWs);
  EXPECT_EQ(ok(*host, "sync_outbox_count", {{"workspaceId", kWs}})["activeCount"], 1);

  // Used for one request only. Unlike ack_all(), these acknowledgements name the entity and a
  // server version, and the version 4 must end up in the task's row.
  backend.push_reply([](const json& request) {
    json acks = json::array();
    for (const auto& m : request["push"]["mutations"]) {
      acks.push_back({{"mutationId", m["mutationId"]}, {"status", "applied"}, {"entityType", "task"},
                      {"entityId", m["entityId"]}, {"serverVersion", 4}});
    }
    return FakeReply{200, FakeSyncBackend::answer(acks, 31), {}};
  });
  const json result = run(*host);
  // Compared as a whole record, so an added, missing or renamed field fails too. The backend sent
  // its cursor as the number 31, and the record carries it as the text "31".
  EXPECT_EQ(result, json::parse(std::string(R"({"status":"ok","statusCode":null,"errorCode":null,
      "retryableReason":null,"pushBatchLimit":25,"budgetBlocked":false,"httpStatus":null,
      "serverTime":"2026-01-01T00:00:00Z","workspaceId":")") + kWs + R"(","pushed":1,"ackedApplied":1,
      "ackedDuplicate":0,"ackedRejected":0,"pulledChanges":0,"newCursor":"31","hasMore":false,"message":null,
      "retryAfterMs":null,"usedAccessTokenFingerprint":null})"));
  const auto requests = backend.requests();
  // Stops the test here if the count is off, because the next lines index the first entry.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["push"]["mutations"][0]["entityId"], task["id"]);
  EXPECT_EQ(requests[0]["deviceId"], "dev-1");
  EXPECT_EQ(backend.seen()[0].header("Authorization"), "Bearer AT");

  EXPECT_EQ(ok(*host, "sync_outbox_count", {{"workspaceId", kWs}})["activeCount"], 0);
  EXPECT_EQ(ok(*host, "sync_state_get", {{"workspaceId", kWs}})["cursor"], "31");
  // Reads the user's database file directly, past the host. The text is the 4 from the scripted
  // acknowledgement.
  EXPECT_EQ(testing::query_text(user_db(), "SELECT server_version FROM tasks"), "4");
  EXPECT_EQ(call(*host, "sync_reset_drain", {{"workspaceId", kWs}})["error"],
            "invalid args `expectedOperation` for command `sync_reset_drain`: command sync_reset_drain missing "
            "required key expectedOperation");
  // The same command that was refused without expectedOperation succeeds once it gets a freshly
  // captured token.
  const json token = ok(*host, "workspace_access_capture_operation", {{"workspaceId", kWs}});
  EXPECT_EQ(call(*host, "sync_reset_drain", {{"workspaceId", kWs}, {"expectedOperation", token}}),
            json({{"ok", true}, {"result", nullptr}}));
}

// Each remaining entry once: its arguments reach the operation and its
// result comes back as the record.
TEST_F(SyncHeadless, EntriesOfStateSettingsListAndExport) {
  auto host = launch();
  prepare(*host);
  EXPECT_EQ(ok(*host, "sync_settings_get"), json::parse(std::string(R"({"syncEnabled":true,"activeWorkspaceId":")") +
                                                        kWs + R"("})"));
  // The input is given by position, as an array of six values. The short array below is refused by
  // its length instead of being filled up with defaults.
  const json state = ok(*host, "sync_state_upsert", {{"input", {kWs, "c5", 9, nullptr, "boom", "t"}}});
  EXPECT_EQ(state["cursor"], "c5");
  EXPECT_EQ(state["lastError"], "boom");
  // Nothing in the input says "completed", so the upsert has to leave the bootstrap status that
  // prepare() set up.
  EXPECT_EQ(state["bootstrapStatus"], "completed");
  EXPECT_EQ(ok(*host, "sync_state_get", {{"workspaceId", kWs}}), state);
  EXPECT_EQ(call(*host, "sync_state_upsert", {{"input", {kWs}}})["error"],
            "invalid args `input` for command `sync_state_upsert`: invalid length 1, expected struct "
            "SyncStateUpsertInput with 6 elements");

  // Two rows are queued so that a limit of 1 has a visible effect; the export and its summary must
  // then both count 2.
  enqueue(*host, mutation_id(1), mutation_id(101));
  enqueue(*host, mutation_id(2), mutation_id(102));
  EXPECT_EQ(ok(*host, "sync_outbox_list_pending", {{"workspaceId", kWs}, {"limit", 1}}).size(), 1u);
  EXPECT_EQ(call(*host, "sync_outbox_list_pending", {{"workspaceId", kWs}, {"limit", 2.5}})["error"],
            "invalid args `limit` for command `sync_outbox_list_pending`: invalid type: floating point `2.5`, "
            "expected i64");
  const auto target = home / "exports" / "summary.json";
  const json exported = ok(*host, "sync_outbox_export", {{"workspaceId", kWs}, {"destPath", target.string()}});
  EXPECT_EQ(exported, json({{"filePath", target.string()}, {"exportedCount", 2}}));
  EXPECT_EQ(json::parse(testing::read_file(target))["counts"]["waitingToSyncCount"], 2);
  // No run has happened, so nothing is acknowledged and only the shape of the answer is checked
  // here. The outbox tests cover which rows go.
  EXPECT_EQ(ok(*host, "sync_outbox_delete_acked", {{"workspaceId", kWs}}), json({{"ok", true}}));
  EXPECT_EQ(call(*host, "sync_outbox_enqueue", {{"input", json::array()}})["error"],
            "invalid args `input` for command `sync_outbox_enqueue`: invalid length 1, expected struct "
            "OutboxEnqueueInput with 10 elements");
}

// Runs killed with SIGKILL at random points, then a clean restart: every
// queued mutation reaches the backend, a mutation is pushed again only after
// a run that was killed, the outbox ends empty and the file is sound.
TEST_F(SyncHeadless, RunsKilledAtRandomPointsLoseNothing) {
  // A new seed each time varies the kill delays between executions, and the trace prints it with
  // any failure. It fixes the delays only; the scheduling of host and backend still varies.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Written by the test and read by the backend's handler while a request is served, hence atomic.
  // The map below is shared in the same way and is touched only under log_mutex.
  std::atomic<int> round{0};
  std::mutex log_mutex;
  std::map<std::string, std::vector<int>> pushed_in_round;  // mutation -> rounds
  std::atomic<int> reached_round{0};
  // The script holds references to this test's locals, so no request may still be served once the
  // body has returned.
  backend.set_default([&](const json& request) {
    {
      std::lock_guard lock(log_mutex);
      for (const auto& m : request["push"]["mutations"]) pushed_in_round[m["mutationId"]].push_back(round.load());
    }
    // Set after the push is logged and before the answer is made, so a waiting even round resumes
    // when the request is recorded but not yet answered.
    reached_round = round.load();
    // Varies how long the answer takes with the batch size: 8 mutations wait 1 ms, 25 wait 4 ms
    // and 14 do not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(request["push"]["mutations"].size() % 7));
    return backend.ack_all(request);
  });

  {
    auto host = launch();
    prepare(*host);
  }
  constexpr int kRounds = 12;
  int queued = 0;
  std::set<int> killed_rounds;
  for (int r = 1; r <= kRounds; ++r) {
    round = r;
    auto host = restart();
    // Twelve rounds of eight give mutations 1 to 96, with entity ids 5001 to 5096. Rows left over
    // from a killed round are pushed along with the new ones.
    for (int i = 0; i < 8; ++i) {
      ++queued;
      enqueue(*host, mutation_id(queued), mutation_id(5000 + queued));
    }
    // Sent without waiting for the answer, unlike run(), because the test must be free to kill the
    // host while the run is under way.
    host->send_line(json{{"id", "run"}, {"cmd", "sync_run_once"}, {"args", {{"backendUrl", backend.origin()}}}}.dump());
    // Odd rounds die at a random time after the run was asked for (before,
    // during or after its request); even rounds once the backend has the
    // request, while the answer is read or applied, whatever the load.
    if (r % 2 == 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      // Compares with this round's number, so a request from an earlier round does not end the
      // wait. After 20 seconds the round goes on to the kill anyway, so a run that never connects
      // cannot hang the test.
      while (reached_round.load() != r && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 25)(rng)));
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 120)(rng)));
    }
    host->kill_hard();
    // Each of the rounds 1 to 12 lands here. The final round 13 stays out, so a mutation pushed
    // again after a push in that round fails the check below.
    killed_rounds.insert(r);
  }

  round = kRounds + 1;
  auto host = restart();
  // At most 96 mutations are left, which is four batches of the 25 a run reports as its limit; ten
  // runs leave room and still bound the loop.
  for (int i = 0; i < 10; ++i) {
    const json r = run(*host);
    ASSERT_EQ(r["status"], "ok") << r.dump();
    if (ok(*host, "sync_outbox_count", {{"workspaceId", kWs}})["activeCount"] == 0) break;
  }
  const json counts = ok(*host, "sync_outbox_count", {{"workspaceId", kWs}});
  EXPECT_EQ(counts["activeCount"], 0) << counts.dump();
  EXPECT_EQ(counts["terminalOrIntegrityCount"], 0) << counts.dump();

  std::lock_guard lock(log_mutex);
  for (int n = 1; n <= queued; ++n) {
    const auto it = pushed_in_round.find(mutation_id(n));
    ASSERT_NE(it, pushed_in_round.end()) << "mutation " << n << " never reached the backend";
    const auto& rounds = it->second;
    // Every push but the last belongs to a run that was killed before its
    // acknowledgement was committed.
    for (std::size_t i = 0; i + 1 < rounds.size(); ++i) {
      // Pushes in rounds 3, 4 and 13 pass, since 3 and 4 were killed. Pushes in 13 and 13 fail.
      EXPECT_TRUE(killed_rounds.contains(rounds[i])) << "mutation " << n << " pushed again after round " << rounds[i];
    }
  }
  // The kills must have hit runs that reached the backend, or nothing was
  // exercised.
  std::set<int> reached;
  int resent = 0;
  for (const auto& [id, rounds] : pushed_in_round) {
    for (int r : rounds) reached.insert(r);
    // The first push of a mutation is no repeat, so three logged rounds add 2.
    resent += static_cast<int>(rounds.size()) - 1;
  }
  // Leaves out the clean final round, which always reaches the backend and would make the check
  // below pass by itself.
  std::erase_if(reached, [&](int r) { return !killed_rounds.contains(r); });
  EXPECT_FALSE(reached.empty());
  std::fprintf(stderr, "killed rounds that reached the backend: %zu of %d, mutations pushed again: %d\n",
               reached.size(), kRounds, resent);
  // SQLite answers the single row "ok" when it finds no damage in the file.
  EXPECT_EQ(testing::query_text(user_db(), "PRAGMA quick_check"), "ok");
}

}  // namespace
}  // namespace tovemar::sync
