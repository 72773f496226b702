// The sync cycle against the loopback backend: the main road, the outcomes
// that stop before the network, every class of error answer, the push budget
// across runs, invalid mutations, reset answers and the transaction that
// keeps acknowledgements and pulled changes together.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "support/loopback_server.h"
#include "support/sqlite_helpers.h"
#include "sync/apply_hooks.h"
#include "sync/sync_cycle.h"
#include "sync/sync_fixture.h"
#include "util/text.h"

namespace tovemar::sync {
namespace {

using nlohmann::json;
using testing::FakeReply;
using testing::FakeSyncBackend;
using testing::kSyncWsA;
using testing::exec_sql;
using testing::uuid_n;

// Turns a run's result into JSON by way of its serialized text, so tests see the real field names
// and can tell a null from a missing field.
json result_json(const SyncRunResult& r) { return json::parse(tovemar::json::to_text(r).value()); }

class SyncCycle : public testing::SyncFixture {
 protected:
  // The steps are installed through a free function and not on the fixture, so they would outlast
  // the test. Clearing them keeps the failing step of one test out of the next.
  void TearDown() override { install_pulled_change_steps({}); }
};

// Follows one complete exchange and compares the request as exact text, so a change in field
// order, headers or defaults shows up here.
TEST_F(SyncCycle, PushesAcknowledgesAndStoresTheCursor) {
  // "zzz" is not part of what may be sent and must be missing from the request, where the
  // remaining fields stand in alphabetical order. The last argument, 10 and then 20, puts the
  // create before its patch.
  enqueue(uuid_n(1), "task", "create", uuid_n(101), R"({"title":"Plan","bodyMd":"b","zzz":1})", 10);
  enqueue(uuid_n(2), "task", "patch", uuid_n(101), R"({"title":"Plan 2"})", 20);
  // Builds the acknowledgements from the request itself, so only mutations that were really sent
  // can be acknowledged.
  backend.push_reply([](const json& request) {
    json acks = json::array();
    for (const auto& m : request["push"]["mutations"]) acks.push_back({{"mutationId", m["mutationId"]}, {"status", "applied"}});
    return FakeReply{200, FakeSyncBackend::answer(acks, "cursor-17", json::array(), true), {}};
  });

  const auto r = run();
  EXPECT_EQ(result_json(r), json::parse(R"({"status":"ok","statusCode":null,"errorCode":null,"retryableReason":null,
      "pushBatchLimit":25,"budgetBlocked":false,"httpStatus":null,"serverTime":"2026-01-01T00:00:00Z",
      "workspaceId":")" + std::string(kSyncWsA) + R"(","pushed":2,"ackedApplied":2,"ackedDuplicate":0,
      "ackedRejected":0,"pulledChanges":0,"newCursor":"cursor-17","hasMore":true,"message":null,
      "retryAfterMs":null,"usedAccessTokenFingerprint":null})"));
  // Applied mutations are deleted from the outbox, not just marked.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
  EXPECT_EQ(value("SELECT cursor FROM sync_state WHERE workspace_id = '" + std::string(kSyncWsA) + "'"), "cursor-17");
  EXPECT_EQ(count("SELECT last_sync_at > 0 AND last_success_at LIKE '20%Z' FROM sync_state"), 1);

  const auto seen = backend.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/sync");
  // The full list of header names is compared, so an additional header fails the test as well as a
  // missing one.
  EXPECT_EQ(seen[0].header_names(),
            (std::vector<std::string>{"authorization", "content-length", "content-type", "host",
                                      "x-sync-push-before-reset", "x-sync-version"}));
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer ACCESS-1");
  EXPECT_EQ(seen[0].header("X-Sync-Version"), "3");
  EXPECT_EQ(seen[0].header("X-Sync-Push-Before-Reset"), "1");
  EXPECT_EQ(seen[0].body,
            R"({"deviceId":"device-1","workspaceId":")" + std::string(kSyncWsA) +
                R"(","push":{"mutations":[{"mutationId":")" + uuid_n(1) +
                R"(","ts":"2023-11-14T22:13:20Z","type":"task.create","entityId":")" + uuid_n(101) +
                R"(","patch":{"set":{"bodyMd":"b","title":"Plan"}}},{"mutationId":")" + uuid_n(2) +
                R"(","ts":"2023-11-14T22:13:20Z","type":"task.patch","entityId":")" + uuid_n(101) +
                R"(","patch":{"set":{"title":"Plan 2"}}}]},"pull":{"cursor":0,"limit":50}})");

  // The stored cursor is what the next pull asks from; a text that is no
  // positive number is sent as 0.
  exec_sql(conn, "UPDATE sync_state SET cursor = '42'");
  // The outbox is empty by now, so this run is a plain pull; the text '42' from the database must
  // arrive as a number.
  run();
  EXPECT_EQ(backend.requests().back()["pull"]["cursor"], 42);
}

TEST_F(SyncCycle, OutcomesBeforeTheNetwork) {
  enqueue(uuid_n(1));
  struct Case {
    const char* name;
    std::function<void(SyncCycle&)> setup;
    std::optional<std::string> workspace;
    json expected;
  };
  // Each case lists only the fields it cares about. The second one shows that the paused setting
  // is looked at before the workspace is found to be local. The last one also empties the outbox,
  // since a queued change would still be sent without a bootstrap; the loop does not restore those
  // rows, so cases that need them must come earlier.
  const Case cases[] = {
      {"disabled", [](SyncCycle& t) { t.set_setting("sync_enabled", "false"); }, std::nullopt,
       {{"status", "disabled"}, {"newCursor", nullptr}, {"hasMore", nullptr},
        {"message", "Queued on this device; sync is paused"}}},
      {"disabled before local-only", [](SyncCycle& t) { t.set_setting("sync_enabled", "false"); }, "default",
       {{"status", "disabled"}, {"workspaceId", "default"}}},
      {"blank workspace is the local one", [](SyncCycle&) {}, "  ",
       {{"status", "ok"}, {"workspaceId", "default"}, {"newCursor", "0"}, {"hasMore", false},
        {"message", "Local-only workspace. Sync skipped."}, {"pushBatchLimit", nullptr}}},
      {"no session", [](SyncCycle& t) { t.store_session(std::nullopt); }, std::nullopt,
       {{"status", "needs_login"}, {"message", "Login required for sync."}, {"newCursor", nullptr},
        {"budgetBlocked", nullptr}}},
      {"never bootstrapped and nothing queued",
       [](SyncCycle& t) { testing::exec_sql(t.conn, "DELETE FROM outbox; DELETE FROM sync_state"); }, std::nullopt,
       {{"status", "bootstrap_required"}, {"newCursor", "0"}, {"pushBatchLimit", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the setting and the session that an earlier case may have changed, before the case
    // applies its own setup.
    set_setting("sync_enabled", "true");
    store_session(session_record());
    c.setup(*this);
    auto r = run_sync_cycle(runtime, *state, c.workspace, std::nullopt, false, std::nullopt);
    ASSERT_TRUE(r) << r.error();
    const json got = result_json(*r);
    for (const auto& [key, want] : c.expected.items()) EXPECT_EQ(got[key], want) << key;
  }
  EXPECT_TRUE(backend.requests().empty());
}

// With a blank device id in the session, the run falls back to the oldest id in the device table
// and sends that one, so the backend does not receive the blank.
TEST_F(SyncCycle, BlankDeviceIdIsStoredOnlyForTheSameSession) {
  auto record = session_record();
  record.device_id = "  ";
  store_session(record);
  const auto r = run();
  EXPECT_EQ(r.status, "ok");
  const std::string device = value("SELECT id FROM device ORDER BY created_at LIMIT 1").value_or("");
  EXPECT_EQ(backend.requests().at(0)["deviceId"], device);
}

TEST_F(SyncCycle, NetworkAndRefusalAnswers) {
  enqueue(uuid_n(1));
  // Offline: a closed port answers at once.
  const auto offline =
      run(false, "http://127.0.0.1:" + std::to_string(testing::closed_port()));
  EXPECT_EQ(offline.status, "offline");
  EXPECT_EQ(offline.retry_after_ms, 2000);
  // pushed counts what the run tried to send, so it is 1 even though no answer came and the row
  // stays queued.
  EXPECT_EQ(offline.pushed, 1);
  EXPECT_EQ(offline.push_batch_limit, 25);
  EXPECT_EQ(offline.status_code, std::nullopt);
  EXPECT_TRUE(offline.message && offline.message->starts_with("Sync request failed")) << *offline.message;

  // A bearer never goes to plain http off the loopback host.
  const auto refused = run(false, "http://example.invalid");
  EXPECT_EQ(refused.status, "offline");
  EXPECT_TRUE(backend.requests().empty());

  struct Case {
    FakeReply reply;
    json expected;
  };
  // Retry-After is read as seconds: "5" gives 5000 milliseconds, 3600 is cut to 120000, and the
  // date form falls back to 2000. The update code is matched without regard to case or blanks, yet
  // errorCode keeps the text as received. A 422 with a failed index rejects no mutation, and its
  // body becomes the message.
  const Case cases[] = {
      {{429, "", {{"Retry-After", "5"}}},
       {{"status", "rate_limited"}, {"statusCode", 429}, {"httpStatus", 429}, {"retryAfterMs", 5000},
        {"message", "Sync rate limited."}, {"pushed", 1}}},
      {{429, "", {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}}, {{"retryAfterMs", 2000}}},
      {{429, "", {{"Retry-After", "3600"}}}, {{"retryAfterMs", 120000}}},
      {{401, "", {}},
       {{"status", "needs_refresh"}, {"message", nullptr},
        {"usedAccessTokenFingerprint", text::sha256_hex("ACCESS-1")}}},
      {{500, "", {}},
       {{"status", "error"}, {"errorCode", nullptr}, {"message", "Sync request failed (500)."},
        {"retryAfterMs", 2000}, {"newCursor", "0"}}},
      {{503, "<html>busy</html>", {}}, {{"status", "error"}, {"errorCode", nullptr}, {"message", "<html>busy</html>"}}},
      {{426, R"({"error":" Update_Required "})", {}},
       {{"status", "error"}, {"errorCode", " Update_Required "}, {"message", "sync.updateRequiredDescription"}}},
      {{422, R"({"error":"invalid_request","failedIndex":0})", {}},
       {{"status", "error"}, {"ackedRejected", 0}, {"message", "{\"error\":\"invalid_request\",\"failedIndex\":0}"}}},
  };
  // The cases share one queued mutation. That works only because none of these answers settles it,
  // which the count after the loop confirms.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.dump());
    backend.push_reply(c.reply);
    const json got = result_json(run());
    for (const auto& [key, want] : c.expected.items()) EXPECT_EQ(got[key], want) << key;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE status = 'pending'"), 1) << "nothing was settled";
}

TEST_F(SyncCycle, MalformedSuccessBodyFailsTheRunAndStoresNothing) {
  enqueue(uuid_n(1));
  // Three kinds of unusable body: no JSON at all, an answer without the pull part, and one without
  // acknowledgements whose pull is incomplete.
  for (const char* body : {"not json", R"({"serverTime":"t","ack":[]})",
                           R"({"serverTime":"t","pull":{"hasMore":false}})"}) {
    backend.push_reply(FakeReply{200, body, {}});
    // Called directly, because the run helper hands back an unwrapped result and this test needs
    // the error.
    auto r = run_sync_cycle(runtime, *state, std::nullopt, std::nullopt, false, std::nullopt);
    ASSERT_FALSE(r) << body;
    EXPECT_TRUE(r.error().starts_with("Sync response parse failed: ")) << r.error();
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 1);
  EXPECT_EQ(value("SELECT cursor FROM sync_state"), "0");
}

TEST_F(SyncCycle, AcknowledgementOutcomes) {
  // The last argument sets the order of the five rows, and each names its own entity, so the
  // acknowledgements can be told apart.
  for (int i = 1; i <= 5; ++i) enqueue(uuid_n(i), "task", "create", uuid_n(100 + i), "{}", i);
  exec_sql(conn, "INSERT INTO tasks(id, user_id, workspace_id, title, created_at, updated_at) VALUES ('" +
                     uuid_n(101) + "', 'local', 'default', 't', 1, 1)");
  // The last two entries must have no effect: "Applied" with a capital is not a known status, so
  // row 5 stays pending, and id 99 was never queued here.
  backend.push_reply(FakeReply{
      200,
      FakeSyncBackend::answer(json::array({
          {{"mutationId", uuid_n(1)}, {"status", "applied"}, {"entityType", "task"}, {"entityId", uuid_n(101)},
           {"serverVersion", 7}},
          {{"mutationId", uuid_n(2)}, {"status", "duplicate"}},
          {{"mutationId", uuid_n(3)}, {"status", "rejected"}, {"reason", "invalid_request"}, {"message", "m"}},
          {{"mutationId", uuid_n(4)}, {"status", "conflict"}, {"message", "stale"}},
          {{"mutationId", uuid_n(5)}, {"status", "Applied"}},
          {{"mutationId", uuid_n(99)}, {"status", "applied"}},
      })),
      {}});
  const auto r = run();
  EXPECT_EQ(r.acked_applied, 1);
  EXPECT_EQ(r.acked_duplicate, 1);
  // A conflict counts as a rejection, which together with the plain one makes 2.
  EXPECT_EQ(r.acked_rejected, 2);
  // Rejected rows stay in the outbox with their cause. The reason goes before the message, so row
  // 3 holds "invalid_request" and not "m"; row 4 came without a reason and holds its message.
  EXPECT_EQ(testing::query_rows(conn, "SELECT mutation_id || ' ' || status || ' ' || IFNULL(last_error, '-') "
                                      "FROM outbox ORDER BY mutation_id"),
            (std::vector<std::string>{uuid_n(3) + " rejected invalid_request", uuid_n(4) + " rejected stale",
                                      uuid_n(5) + " pending -"}));
  // An acknowledgement that names its entity also updates the local row: the task moves from the
  // default workspace to the synced one and takes 7 for both of its versions.
  EXPECT_EQ(value("SELECT workspace_id || ' ' || server_version || ' ' || version FROM tasks"),
            std::string(kSyncWsA) + " 7 7");
}

TEST_F(SyncCycle, AFailingPulledChangeKeepsTheAcknowledgementsOut) {
  enqueue(uuid_n(1));
  // The step is registered as "note" while the change says "NOTE", so the lookup must ignore case
  // for the failure to happen at all.
  install_pulled_change_steps(PulledChangeSteps{
      .by_entity_type = {{"note", [](db::Connection&, std::string_view, std::string_view, std::string_view,
                                     const tovemar::json::Value&) -> Status { return fail("DB note apply failed: boom"); }}}});
  const json changes = json::array({{{"changeId", 3}, {"entityType", "Tag"}, {"entityId", uuid_n(7)}, {"op", "x"}},
                                    {{"changeId", 4}, {"entityType", "NOTE"}, {"entityId", uuid_n(8)}, {"op", "x"}}});
  backend.push_reply(FakeReply{
      200, FakeSyncBackend::answer(json::array({{{"mutationId", uuid_n(1)}, {"status", "applied"}}}), 9, changes),
      {}});
  auto r = run_sync_cycle(runtime, *state, std::nullopt, std::nullopt, false, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "DB note apply failed: boom");
  // The mutation was acknowledged in the same answer, but its row is still queued and the cursor
  // still 0: acknowledgements, changes and cursor are stored together or not at all. The mutation
  // will be sent again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 1);
  EXPECT_EQ(value("SELECT cursor FROM sync_state"), "0");

  // Without a step for the type the change only moves and stamps the row.
  install_pulled_change_steps({});
  exec_sql(conn, "INSERT INTO tags(id, workspace_id, name, created_at, updated_at) VALUES ('" + uuid_n(7) +
                     "', 'elsewhere', 'n', 1, 1)");
  backend.push_reply(FakeReply{200, FakeSyncBackend::answer(json::array(), 9, changes), {}});
  const auto ok = run();
  // Both changes count as pulled, although no local row exists for the note. The tag's server
  // version 3 is the id of its change.
  EXPECT_EQ(ok.pulled_changes, 2);
  EXPECT_EQ(value("SELECT workspace_id || ' ' || server_version FROM tags"), std::string(kSyncWsA) + " 3");
}

TEST_F(SyncCycle, PushThenBootstrapGateAppliesAcksButNoPull) {
  // The workspace is not bootstrapped, but there is a queued mutation, so the cycle still goes to
  // the network to push it.
  exec_sql(conn, "UPDATE sync_state SET bootstrap_status = 'none'");
  enqueue(uuid_n(1));
  // The answer offers a change, a new cursor and more pages. None of these may be used, because
  // changes pulled before the snapshot would have no complete state to build on.
  backend.push_reply([](const json& request) {
    return FakeReply{200,
                     FakeSyncBackend::answer(json::array({{{"mutationId", request["push"]["mutations"][0]["mutationId"]},
                                                           {"status", "applied"}}}),
                                             5, json::array({{{"changeId", 1}, {"entityType", "tag"},
                                                              {"entityId", "x"}, {"op", "upsert"}}}),
                                             true),
                     {}};
  });
  const auto r = run();
  EXPECT_EQ(r.status, "bootstrap_required");
  EXPECT_EQ(r.acked_applied, 1);
  EXPECT_EQ(r.pulled_changes, 0);
  // The answer said there is more, but the result says false and keeps cursor 0, so the caller is
  // pointed at the bootstrap and not at another pull.
  EXPECT_EQ(r.has_more, false);
  EXPECT_EQ(r.new_cursor, "0");
  EXPECT_EQ(value("SELECT cursor FROM sync_state"), "0");
}

TEST_F(SyncCycle, TransactionBudgetStepsDownAcrossRunsAndBlocks) {
  // More rows than the default batch of 25, so the first step is bounded by the limit and not by
  // the queue.
  for (int i = 1; i <= 30; ++i) enqueue(uuid_n(i), "task", "create", uuid_n(100 + i), "{}", i);
  backend.set_default([](const json&) {
    return FakeReply{409, R"({"error":"sync_retryable","message":"transaction_budget","retryAfterMs":750})", {}};
  });
  struct Step {
    std::int64_t pushed, limit;
    bool blocked;
  };
  // pushed is what this run sent and limit is what the next one may send. A size has to fail twice
  // before it is halved, rounding down: 25, 12, 6, 3, 1. At 1 nothing is left to halve, so the
  // second failure blocks the budget.
  const Step steps[] = {{25, 25, false}, {25, 12, false}, {12, 12, false}, {12, 6, false}, {6, 6, false},
                        {6, 3, false},   {3, 3, false},   {3, 1, false},   {1, 1, false},  {1, 1, true}};
  for (const auto& s : steps) {
    const auto r = run();
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.retryable_reason, "transaction_budget");
    EXPECT_EQ(r.message, "Sync will retry.");
    EXPECT_EQ(r.retry_after_ms, 750);
    EXPECT_EQ(r.pushed, s.pushed);
    EXPECT_EQ(r.push_batch_limit, s.limit);
    EXPECT_EQ(r.budget_blocked, s.blocked);
  }
  // Blocked: pull-only requests, unless the user retries by hand.
  EXPECT_EQ(run().pushed, 0);
  // The manual retry sends one mutation despite the block. The backend refuses it again, so the
  // block must still be stored afterwards.
  EXPECT_EQ(run(true).pushed, 1);
  EXPECT_EQ(count("SELECT budget_blocked_at IS NOT NULL FROM sync_state"), 1);

  // A successful manual retry that pushes the head settles to the default.
  backend.set_default([this](const json& request) { return backend.ack_all(request); });
  const auto ok = run(true);
  EXPECT_EQ(ok.status, "ok");
  EXPECT_EQ(ok.push_batch_limit, 25);
  EXPECT_EQ(ok.budget_blocked, false);
  EXPECT_EQ(count("SELECT push_batch_limit = 25 AND budget_blocked_at IS NULL AND transaction_budget_streak = 0 "
                  "FROM sync_state"),
            1);
  // The manual retry still pushed just one mutation, leaving 29 of the 30; the restored limit of
  // 25 applies from the following run.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 29);
}

TEST_F(SyncCycle, OtherRetryableReasonsLeaveTheBudget) {
  enqueue(uuid_n(1));
  // The reason is given in both letter cases, and neither may be counted against the batch size.
  for (const char* body : {R"({"error":"sync_retryable","reason":"lock_contention"})",
                           R"({"error":"sync_retryable","reason":"LOCK_CONTENTION"})"}) {
    backend.push_reply(FakeReply{409, body, {}});
    const auto r = run();
    EXPECT_EQ(r.status, "error");
    EXPECT_EQ(r.push_batch_limit, 25);
  }
  EXPECT_EQ(value("SELECT budget_head_outbox_id FROM sync_state"), uuid_n(1))
      << "the refusal wrote the default state that follows the current head";
}

TEST_F(SyncCycle, InvalidMutationsAreRejectedAndTheRestPushed) {
  // Rows 1 and 2 fail on this side: the first has no field that may be sent and the second has a
  // payload that does not parse. Only rows 3 and 4 reach the wire.
  plant_row(uuid_n(1), kSyncWsA, "pending", 1, "task", "patch", R"({"unknown":1})");  // nothing to send
  plant_row(uuid_n(2), kSyncWsA, "pending", 2, "task", "create", "not json");
  plant_row(uuid_n(3), kSyncWsA, "pending", 3, "task", "create", "{}");
  plant_row(uuid_n(4), kSyncWsA, "pending", 4, "task", "create", "{}");
  // The backend refuses the mutation at wire position 0 once, then accepts.
  backend.push_reply(FakeReply{400, R"({"error":"invalid_request","issues":[{"path":"push.mutations.0.patch","message":"bad title"}]})", {}});
  const auto r = run();
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.acked_applied, 1);
  // Three rejections from two sources: two rows dropped before sending and one refused by the
  // backend, all added up in one result.
  EXPECT_EQ(r.acked_rejected, 3);
  EXPECT_EQ(testing::query_rows(conn, "SELECT mutation_id || ' ' || status || ' ' || IFNULL(last_error, '-') "
                                      "FROM outbox ORDER BY mutation_id"),
            (std::vector<std::string>{
                uuid_n(1) + " rejected Mutation is not compatible with Sync v1 (invalid id or unsupported patch).",
                uuid_n(2) + " rejected Mutation skipped: Outbox payload JSON parse failed: " +
                    tovemar::json::parse("not json").error(),
                uuid_n(3) + " rejected bad title"}));
  // The second request belongs to the same run: after the refused mutation is set aside, the
  // remaining one is sent again at once.
  ASSERT_EQ(backend.requests().size(), 2u);
  EXPECT_EQ(backend.requests()[1]["push"]["mutations"].size(), 1u);
}

TEST_F(SyncCycle, ThirtyTwoRefusedMutationsEndTheRun) {
  for (int i = 1; i <= 40; ++i) enqueue(uuid_n(i), "task", "create", uuid_n(100 + i), "{}", i);
  // The failed index arrives as the text "0" and must still be understood. Each answer rejects the
  // first mutation of the request, so the run removes one row per round trip.
  backend.set_default([](const json&) { return FakeReply{409, R"({"error":"sync_push_failed","failedIndex":"0"})", {}}; });
  const auto r = run();
  // The run gives up after 32 rejections without calling it an error. Of the 40 rows 8 are still
  // pending, so has_more tells the caller to sync again.
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.message, "Skipped several invalid local changes; retry sync again.");
  EXPECT_EQ(r.has_more, true);
  EXPECT_EQ(r.acked_rejected, 32);
  // The refusal carries no message of its own, so the whole body is kept as the cause on each row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE status = 'rejected' AND last_error = "
                  "'{\"error\":\"sync_push_failed\",\"failedIndex\":\"0\"}'"),
            32);
}

TEST_F(SyncCycle, ResetAnswerAppliesItsAcknowledgements) {
  enqueue(uuid_n(1), "task", "create", uuid_n(101), "{}", 1);
  enqueue(uuid_n(2), "task", "create", uuid_n(102), "{}", 2);
  // A reset answer can still acknowledge mutations the backend took in before it asked for the
  // reset. Those must leave the outbox, or they would be pushed a second time afterwards.
  backend.push_reply(FakeReply{
      409, json{{"error", "sync_reset_required"}, {"message", "Reset needed"},
                {"ack", json::array({{{"mutationId", uuid_n(1)}, {"status", "applied"}}})}}.dump(), {}});
  const auto r = run();
  EXPECT_EQ(r.status, "reset_required");
  EXPECT_EQ(r.message, "Reset needed");
  EXPECT_EQ(r.acked_applied, 1);
  // Must be checked before the next line reads through it; the operation names the workspace that
  // is to be reset.
  ASSERT_TRUE(r.reset_operation);
  EXPECT_EQ(r.reset_operation->workspace_id, kSyncWsA);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 1);

  // An unreadable reset body counts as no acknowledgement.
  backend.push_reply(FakeReply{409, R"({"error":"sync_reset_required","ack":null})", {}});
  const auto again = run();
  EXPECT_EQ(again.status, "reset_required");
  EXPECT_EQ(again.acked_applied, 0);
  // The serialized text is inspected directly because parsing would lose the field order, and
  // resetOperation is expected right after the status.
  const std::string text = tovemar::json::to_text(again).value();
  EXPECT_TRUE(text.starts_with(R"({"status":"reset_required","resetOperation":{)")) << text;
}

TEST_F(SyncCycle, StaleScopeWhenTheWorkspaceIsRetiredDuringTheRequest) {
  enqueue(uuid_n(1));
  // The workspace is retired while the backend is answering, after the cycle has passed its
  // opening checks. The answer itself is a normal success, so only a second look at the scope can
  // stop it from being applied.
  backend.push_reply([this](const json& request) {
    testing::exec_sql(conn, "UPDATE workspace_server_catalog SET access_state = 'retired'");
    return backend.ack_all(request);
  });
  const auto r = run();
  EXPECT_EQ(r.status, "staleScope");
  // The result of a stale run carries no push limit, unlike the error and offline results above.
  EXPECT_EQ(r.push_batch_limit, std::nullopt);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 1) << "nothing of the answer was applied";
}

}  // namespace
}  // namespace tovemar::sync
