// The outbox store and its commands: enqueue and re-enqueue, the workspace a
// row lands in, the refusal of another workspace's mutation id, listing,
// counting, clean-up, the enqueue input's reading texts and the native
// writers.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "support/sqlite_helpers.h"
#include "session/device_identity.h"
#include "sync/outbox_store.h"
#include "outbox/outbox_writers.h"
#include "sync/sync_fixture.h"
#include "workspace_access/scope.h"

namespace tovemar::sync {
namespace {

using testing::exec_sql;
using testing::kSyncWsA;
using testing::kSyncWsB;
using testing::uuid_n;

class SyncOutbox : public testing::SyncFixture {
 protected:
  // Leaves the scope and the base version unset. The device is "dev" where the fixture's enqueue()
  // stores "device-1", so a test can tell which of the two calls a stored device came from.
  OutboxEnqueueInput input(const std::string& mutation_id, const std::string& workspace = kSyncWsA) {
    OutboxEnqueueInput in;
    in.mutation_id = mutation_id;
    in.device_id = "dev";
    in.workspace_id = workspace;
    in.entity = "task";
    in.op = "create";
    in.entity_id = uuid_n(500);
    in.payload_json = "{}";
    in.client_ts = 5;
    return in;
  }
};

TEST_F(SyncOutbox, ReEnqueueRewritesOnlyPayloadVersionAndTimes) {
  const auto first = enqueue(uuid_n(1));
  EXPECT_EQ(first.status, "pending");
  EXPECT_EQ(first.workspace_id, kSyncWsA);
  EXPECT_EQ(first.created_at, first.updated_at);
  // Moves the row away from what a fresh insert would hold. Had it stayed "pending" with current
  // times, a re-enqueue that replaced the whole row could not be told from one that updates it.
  exec_sql(conn, "UPDATE outbox SET status = 'rejected', last_error = 'why', created_at = 1, updated_at = 1");

  auto again = input(uuid_n(1));
  // Differs from the stored "task" on purpose: the new entity and device must be ignored while
  // payload, base version and client time are taken over.
  again.entity = "note";
  again.payload_json = R"({"title":"new"})";
  again.base_version = -3;
  again.client_ts = 77;
  const auto stored = sync_outbox_enqueue(runtime, *state, again);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->entity, "task");
  EXPECT_EQ(stored->device_id, "device-1");
  EXPECT_EQ(stored->payload_json, R"({"title":"new"})");
  EXPECT_EQ(stored->base_version, -3);
  EXPECT_EQ(stored->client_ts, 77);
  EXPECT_EQ(stored->status, "rejected");
  EXPECT_EQ(stored->last_error, "why");
  EXPECT_EQ(stored->created_at, 1);
  // The row's time was set to 1 above, so any greater value proves a new stamp, without depending
  // on the clock.
  EXPECT_GT(stored->updated_at, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 1);
}

TEST_F(SyncOutbox, AMutationIdOfAnotherWorkspaceIsNeitherChangedNorShown) {
  catalog(kSyncWsB);
  // The row belongs to the other workspace and carries a recognisable payload and time 3. The
  // refusal is a fixed text that shows none of it.
  plant_row(uuid_n(1), kSyncWsB, "pending", 3, "task", "create", R"({"secret":true})");
  const auto refused = sync_outbox_enqueue(runtime, *state, input(uuid_n(1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "workspace_access_denied");
  // Joins payload, workspace and time into one text, so a change to any of the three fails.
  EXPECT_EQ(value("SELECT payload_json || ' ' || workspace_id || ' ' || updated_at FROM outbox"),
            std::string(R"({"secret":true} )") + kSyncWsB + " 3");
}

TEST_F(SyncOutbox, TheTargetWorkspace) {
  catalog(kSyncWsB);
  // Without a scope the active workspace wins over the named one.
  auto in = input(uuid_n(1), kSyncWsB);
  EXPECT_EQ(sync_outbox_enqueue(runtime, *state, in).value().workspace_id, kSyncWsA);

  // With a scope the named workspace is the target; a blank one is refused
  // before anything is opened.
  in = input(uuid_n(2), kSyncWsB);
  // The active workspace is still kSyncWsA. Only the scope makes the named kSyncWsB the target
  // this time.
  in.expected_scope = workspace_access::workspace_access_capture_scope(runtime, *state, "u1").value();
  EXPECT_EQ(sync_outbox_enqueue(runtime, *state, in).value().workspace_id, kSyncWsB);
  in.workspace_id = "   ";
  EXPECT_EQ(sync_outbox_enqueue(runtime, *state, in).error(), "workspace_access_scope_changed");

  // A scope captured before a sign-in no longer holds.
  in = input(uuid_n(3), kSyncWsB);
  in.expected_scope = workspace_access::workspace_access_capture_scope(runtime, *state, "u1").value();
  // The session generation is raised after the capture and the token's own epoch is altered too,
  // so the token no longer agrees with the state it was captured from.
  runtime.auth_session_generation += 1;
  in.expected_scope->expected_db_selection_epoch += 1;
  EXPECT_EQ(sync_outbox_enqueue(runtime, *state, in).error(), "workspace_access_scope_changed");

  // A retired workspace is refused; nothing is stored.
  catalog(kSyncWsA, "retired");
  EXPECT_EQ(sync_outbox_enqueue(runtime, *state, input(uuid_n(4))).error(), "workspace_access_denied");
  // The two rows are mutations 1 and 2 from the accepted calls; the refused ones added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 2);

  // No workspace configured: "default".
  catalog(kSyncWsA);
  // A setting of blanks counts as none. The input still names kSyncWsA, yet the row lands in
  // "default": without a scope the named workspace is not even a fallback.
  set_setting("active_workspace_id", "  ");
  EXPECT_EQ(sync_outbox_enqueue(runtime, *state, input(uuid_n(5))).value().workspace_id, "default");
}

TEST_F(SyncOutbox, ListCountAndCleanUp) {
  // One row for each status, with times falling from 9 for "pending" to 3 for "queued". Three more
  // pending rows at 100 to 102 and an older one in kSyncWsB follow, so order and workspace filter
  // both show.
  const char* statuses[] = {"pending", "sent", "acked", "duplicate", "rejected", "conflict", "queued"};
  int n = 0;
  for (const char* s : statuses) {
    ++n;
    plant_row(uuid_n(n), kSyncWsA, s, 10 - n);
  }
  for (int i = 0; i < 3; ++i) plant_row(uuid_n(50 + i), kSyncWsA, "pending", 100 + i);
  plant_row(uuid_n(60), kSyncWsB, "pending", 1);

  // The count trims the id it is given. The ten rows split into 5 active (4 pending, 1 sent), 2
  // for clean-up (acked, duplicate) and 3 terminal (rejected, conflict and the unknown "queued").
  // Blocking is 5 + 3 = 8, while the conflict and rejected counts repeat rows already among the 3.
  const auto counts = sync_outbox_count(runtime, *state, std::string("  ") + kSyncWsA + " ").value();
  EXPECT_EQ(nlohmann::json::parse(tovemar::json::to_text(counts).value()),
            nlohmann::json::parse(std::string(R"({"workspaceId":")") + kSyncWsA +
                                  R"(","pendingCount":4,"inFlightCount":1,"activeCount":5,"completedCleanupCount":2,
                                  "terminalOrIntegrityCount":3,"bootstrapBlockingCount":8,"conflictCount":1,
                                  "rejectedCount":1})"));

  struct Case {
    std::optional<std::int64_t> limit;
    std::size_t rows;
  };
  // Only the four pending rows are listed, not the sent one. A limit of 0 or -5 is raised to 1,
  // and 1000 returns no more than there are.
  for (const Case c : {Case{std::nullopt, 4}, Case{0, 1}, Case{-5, 1}, Case{2, 2}, Case{1000, 4}}) {
    const auto rows = sync_outbox_list_pending(runtime, *state, kSyncWsA, c.limit).value();
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows.front().mutation_id, uuid_n(1)) << "oldest first";
  }
  // The list and the clean-up match the id as given, untrimmed.
  EXPECT_TRUE(sync_outbox_list_pending(runtime, *state, std::string(" ") + kSyncWsA, 10).value().empty());
  // Succeeds although no row matches, so the count after it is what shows that nothing was
  // deleted.
  ASSERT_TRUE(sync_outbox_delete_acked(*state, std::string(" ") + kSyncWsA));
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE status IN ('acked', 'duplicate')"), 2);
  ASSERT_TRUE(sync_outbox_delete_acked(*state, kSyncWsA));
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE status IN ('acked', 'duplicate')"), 0);
  // Eleven rows were planted and two removed, so the other workspace's row and the remaining
  // statuses are untouched.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 9);

  // The partition, the batch and the head.
  EXPECT_EQ(read_outbox_head_mutation_id(conn, kSyncWsA).value(), uuid_n(2)) << "a sent row heads the queue too";
  // The same four pending rows and the sent one, well below the limit of 25.
  EXPECT_EQ(read_outbox_batch(conn, kSyncWsA, 25).value().size(), 5u);
  // SQLite keeps text that is no number even in an integer column. This one unreadable row,
  // pending and so part of the batch, makes the whole read fail instead of being left out.
  exec_sql(conn, "UPDATE outbox SET client_ts = 'soon' WHERE mutation_id = '" + uuid_n(50) + "'");
  EXPECT_TRUE(read_outbox_batch(conn, kSyncWsA, 25).error().starts_with("DB outbox batch parse failed: "));
}

TEST_F(SyncOutbox, EnqueueInputReadingTexts) {
  const std::string full =
      R"({"mutationId":"m","deviceId":"d","workspaceId":"w","entity":"e","op":"o","entityId":"i","payloadJson":"{}","clientTs":1})";
  struct Case {
    std::string payload;
    std::string error;  // empty: reads
  };
  // The object form may omit the scope and the base version. With both mutationId and clientTs
  // absent, the one reported is mutationId. The array form goes by position and needs a null for
  // each of those two optional values: leaving out the eighth moves "{}" to where an integer is
  // expected. An empty array is reported as length 1, not 0.
  const Case cases[] = {
      {full, ""},
      {R"({"deviceId":"d","workspaceId":"w","entity":"e","op":"o","entityId":"i","payloadJson":"{}"})",
       "missing field `mutationId`"},
      {R"({"mutationId":"m","deviceId":"d","workspaceId":"w","entity":"e","op":"o","entityId":"i","payloadJson":"{}"})",
       "missing field `clientTs`"},
      {R"({"mutationId":"m","deviceId":"d","workspaceId":"w","entity":"e","op":"o","entityId":"i","payloadJson":{},"clientTs":1})",
       "invalid type: map, expected a string"},
      {R"({"mutationId":"m","deviceId":"d","workspaceId":"w","entity":"e","op":"o","entityId":"i","payloadJson":"{}","clientTs":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"([null,"m","d","w","e","o","i",null,"{}",1])", ""},
      {R"([])", "invalid length 1, expected struct OutboxEnqueueInput with 10 elements"},
      {R"(["m"])", "invalid type: string \"m\", expected struct NativeWorkspaceScopeToken"},
      {R"([null,"m","d","w","e","o","i","{}",1])", "invalid type: string \"{}\", expected i64"},
      {R"([null,"m","d","w","e","o","i",null,"{}",1,2])",
       "invalid length 11, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct OutboxEnqueueInput"},
  };
  for (const auto& c : cases) {
    const auto read = tovemar::json::from_value<OutboxEnqueueInput>(nlohmann::json::parse(c.payload));
    if (c.error.empty()) {
      EXPECT_TRUE(read) << c.payload << " -> " << read.error();
    } else {
      ASSERT_FALSE(read) << c.payload;
      EXPECT_EQ(read.error(), c.error) << c.payload;
    }
  }
}

TEST_F(SyncOutbox, NativeWritersQueuePendingRowsWithTheirClientTime) {
  // The time is given in milliseconds. The row keeps 61005 for both of its own times but stores
  // the client time in whole seconds, 61005 / 1000 = 61.
  const auto id = outbox::insert_outbox_mutation(conn, "dev", kSyncWsA, outbox::kFocusRankEntity, "set", uuid_n(9), std::nullopt,
                                         R"({"rank":2})", 61'005);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(value("SELECT status || ' ' || client_ts || ' ' || created_at || ' ' || updated_at || ' ' || "
                  "IFNULL(base_version, '-') FROM outbox WHERE mutation_id = '" + *id + "'"),
            "pending 61 61005 61005 -");
  EXPECT_EQ(outbox::outbox_client_seconds(999), 0);
  // Zero, where a division rounding down would give -1.
  EXPECT_EQ(outbox::outbox_client_seconds(-5), 0);
  // Makes each insert into the outbox fail with a known text, so the errors below can be compared
  // exactly. It stays in place for the task checks until it is dropped.
  exec_sql(conn, "CREATE TRIGGER refuse BEFORE INSERT ON outbox BEGIN SELECT RAISE(ABORT, 'injected'); END");
  EXPECT_EQ(outbox::insert_outbox_mutation(conn, "dev", kSyncWsA, "task", "create", uuid_n(9), 3, "{}", 1).error(),
            "DB outbox enqueue failed: injected");

  outbox::TaskCreateMutationSource task;
  task.id = uuid_n(9);
  task.workspace_id = "default";
  task.item_type = "task";
  task.visibility = "shared";
  task.author_user_id = "u1";
  task.title = "T";
  task.priority = "medium";
  task.status = "new";
  // Deliberately not in alphabetical order: the payload must keep the order of the task's tags.
  task.tag_ids = {"b", "a"};
  task.created_at = 1'740'816'000'000;
  // 250 ms after the creation time, to show both forms of the timestamp: a whole second is written
  // without a fraction, this one with ".250".
  task.updated_at = 1'740'816'000'250;
  // The trigger is still active, so success here proves that no insert was tried.
  EXPECT_TRUE(outbox::enqueue_task_create_mutation(conn, task, session::sync_get_or_create_device_id)) << "the local workspace queues nothing";
  EXPECT_EQ(outbox::task_create_payload_json(task),
            R"({"assigneeUserId":null,"authorUserId":"u1","bodyMd":"","createdAt":"2025-03-01T08:00:00+00:00",)"
            R"("dueDate":null,"epicId":null,"isDone":false,"itemType":"task","mentionUserIds":[],"priority":"medium",)"
            R"("startDate":null,"status":"new","tagIds":["b","a"],"title":"T",)"
            R"("updatedAt":"2025-03-01T08:00:00.250+00:00","visibility":"shared"})");
  // The local workspace is matched by exact case. "Default" counts as another workspace, so the
  // insert is tried and runs into the trigger.
  task.workspace_id = "Default";
  EXPECT_EQ(outbox::enqueue_task_create_mutation(conn, task, session::sync_get_or_create_device_id).error(), "Task saved locally but could not be queued: injected");
  exec_sql(conn, "DROP TRIGGER refuse");
  ASSERT_TRUE(outbox::enqueue_task_create_mutation(conn, task, session::sync_get_or_create_device_id));
  // A create has no earlier server version to build on, so its base version is stored as NULL.
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE workspace_id = 'Default' AND entity = 'task' AND "
                  "op = 'create' AND base_version IS NULL"),
            1);
}

}  // namespace
}  // namespace tovemar::sync
