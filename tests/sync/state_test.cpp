// Sync state rows and the sync settings: the commands, their records and
// reading texts, the mail epoch and the workspace guard of a switch.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/json.h"
#include "support/sqlite_helpers.h"
#include "session/token_commands.h"
#include "sync/push_budget.h"
#include "sync/sync_fixture.h"
#include "sync/sync_state.h"
#include "workspace_access/scope.h"

namespace tovemar::sync {
namespace {

using testing::exec_sql;
using testing::kSyncWsA;
using testing::kSyncWsB;

using SyncState = testing::SyncFixture;

// Records are written with keys in their own order, not sorted as nlohmann::json would, so the
// expected texts must follow that order.
std::string text_of(const auto& record) { return tovemar::json::to_text(record).value(); }

TEST_F(SyncState, GetAndUpsertRoundTrip) {
  catalog(kSyncWsB);
  EXPECT_EQ(sync_state_get(runtime, *state, kSyncWsB).value(), std::nullopt);
  // The statement has no WHERE, so it must run before the kSyncWsB row exists; it is meant for the
  // fixture's kSyncWsA row. The capital and the blanks of ' Completed ' are there to be normalised
  // on reading.
  exec_sql(conn, "UPDATE sync_state SET bootstrap_status = ' Completed ', cursor = 'c9'");

  // A new row: the cursor defaults to "0".
  const auto created = sync_state_upsert(runtime, *state, SyncStateUpsertInput{kSyncWsB, std::nullopt, 5, "s", "e", "t"});
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(text_of(*created), std::string(R"({"workspaceId":")") + kSyncWsB +
                                   R"(","cursor":"0","lastSyncAt":5,"lastSuccessAt":"s","lastError":"e",)"
                                   R"("lastErrorAt":"t","bootstrapStatus":"none","bootstrapCursor":null,)"
                                   R"("bootstrapStartedAt":null,"bootstrapCompletedAt":null,"bootstrapErrorCode":null})");
  // An existing row keeps its cursor when none is given and loses the rest.
  const auto kept = sync_state_upsert(runtime, *state, SyncStateUpsertInput{kSyncWsA}).value();
  EXPECT_EQ(kept.cursor, "c9");
  EXPECT_EQ(kept.bootstrap_status, "completed");
  EXPECT_EQ(kept.last_sync_at, std::nullopt);
  EXPECT_EQ(sync_state_upsert(runtime, *state, SyncStateUpsertInput{kSyncWsA, "c10"}).value().cursor, "c10");
  EXPECT_EQ(count("SELECT push_batch_limit FROM sync_state WHERE workspace_id = '" + std::string(kSyncWsB) + "'"), 25);

  // Access is checked; a blank id reads "default".
  catalog(kSyncWsB, "retired");
  EXPECT_EQ(sync_state_upsert(runtime, *state, SyncStateUpsertInput{kSyncWsB}).error(), "workspace_access_denied");
  EXPECT_EQ(sync_state_get(runtime, *state, "  ").value(), std::nullopt);
  // SQLite keeps this blob in the status column as it is. The read has to report it and not pass
  // it off as a status.
  exec_sql(conn, "UPDATE sync_state SET bootstrap_status = x'00' WHERE workspace_id = '" + std::string(kSyncWsA) + "'");
  EXPECT_TRUE(sync_state_get(runtime, *state, kSyncWsA).error().starts_with("DB sync state read failed: "));
}

TEST_F(SyncState, InputRecordTexts) {
  struct Case {
    std::string payload;
    std::string error;
  };
  // Only workspaceId is required in the object form. The array form has to hold all six elements,
  // so the optional ones are written as null there and ["w"] alone fails.
  const Case cases[] = {
      {R"({"workspaceId":"w"})", ""},
      {R"({"cursor":"c"})", "missing field `workspaceId`"},
      {R"({"workspaceId":"w","lastSyncAt":"5"})", "invalid type: string \"5\", expected i64"},
      {R"({"workspaceId":"w","lastSuccessAt":5})", "invalid type: integer `5`, expected a string"},
      {R"(["w",null,null,null,null,null])", ""},
      {R"(["w"])", "invalid length 1, expected struct SyncStateUpsertInput with 6 elements"},
  };
  for (const auto& c : cases) {
    const auto read = tovemar::json::from_value<SyncStateUpsertInput>(nlohmann::json::parse(c.payload));
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.payload;
  }
  const Case patches[] = {
      {R"({})", ""},
      {R"({"syncEnabled":null,"activeWorkspaceId":null})", ""},
      {R"({"syncEnabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"([true])", "invalid length 1, expected struct SyncSettingsPatch with 2 elements"},
  };
  for (const auto& c : patches) {
    const auto read = tovemar::json::from_value<SyncSettingsPatch>(nlohmann::json::parse(c.payload));
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.payload;
  }
  EXPECT_EQ(text_of(SyncSettingsRecord{true, std::nullopt}), R"({"syncEnabled":true,"activeWorkspaceId":null})");
}

TEST_F(SyncState, SettingsSetWritesBothAndAdvancesTheMailEpochOnAChange) {
  // The guard is a temporary that lives only until the number has been copied, so the lifecycle
  // lock is not held while the commands under test run.
  auto epoch = [&] { return (*state->lifecycle->lock())->mail_epoch; };
  const auto before = epoch();
  EXPECT_EQ(sync_settings_get(*state).value(), (SyncSettingsRecord{true, std::string(kSyncWsA)}));

  // The same workspace with blanks: no epoch change, stored as given.
  const std::string padded = std::string(" ") + kSyncWsA + " ";
  EXPECT_EQ(sync_settings_set(runtime, *state, SyncSettingsPatch{false, padded}, std::nullopt).value(),
            (SyncSettingsRecord{false, padded}));
  EXPECT_EQ(epoch(), before);
  EXPECT_EQ(value("SELECT value FROM settings WHERE key = 'active_workspace_id'"), padded);
  EXPECT_EQ(value("SELECT value FROM settings WHERE key = 'sync_enabled'"), "false");

  // Another workspace advances it once; an empty patch rewrites the values.
  EXPECT_TRUE(sync_settings_set(runtime, *state, SyncSettingsPatch{std::nullopt, kSyncWsB}, std::nullopt));
  EXPECT_EQ(epoch(), before + 1);
  // Blanks are read as "default", and the empty patch writes that back. syncEnabled stays false
  // from the first call, as neither later patch sets it.
  set_setting("active_workspace_id", "   ");
  EXPECT_EQ(sync_settings_set(runtime, *state, SyncSettingsPatch{}, std::nullopt).value(),
            (SyncSettingsRecord{false, std::string("default")}));

  // The stored session follows the active workspace.
  EXPECT_EQ(session::auth_load_tokens(*state).value()->active_workspace_id, "default");
}

TEST_F(SyncState, WorkspaceGuardRefusesAStaleSwitch) {
  // The scope is captured while kSyncWsA is active and the fixture's session is stored. The
  // refusals below change one thing at a time around it: the guard's workspace, the stored
  // session, the session generation.
  const auto scope = workspace_access::workspace_access_capture_scope(runtime, *state, "u1").value();
  EXPECT_EQ(sync_settings_set(runtime, *state, SyncSettingsPatch{std::nullopt, kSyncWsB},
                              SyncSettingsWorkspaceGuard{scope, kSyncWsB})
                .error(),
            "workspace_switch_stale")
      << "the guard names a workspace that is not the active one";
  store_session(std::nullopt);
  EXPECT_EQ(sync_settings_set(runtime, *state, SyncSettingsPatch{}, SyncSettingsWorkspaceGuard{scope, kSyncWsA})
                .error(),
            "workspace_switch_stale");
  // The same record is stored again, yet a generation one higher is enough for a refusal:
  // identical tokens do not make an old scope current.
  store_session(session_record());
  runtime.auth_session_generation += 1;
  EXPECT_EQ(sync_settings_set(runtime, *state, SyncSettingsPatch{}, SyncSettingsWorkspaceGuard{scope, kSyncWsA})
                .error(),
            "workspace_switch_stale");
  // With the generation put back the same scope passes, so the refusals used nothing up and left
  // kSyncWsA as the active workspace.
  runtime.auth_session_generation -= 1;
  EXPECT_TRUE(sync_settings_set(runtime, *state, SyncSettingsPatch{std::nullopt, kSyncWsB},
                                SyncSettingsWorkspaceGuard{scope, kSyncWsA}));
}

TEST_F(SyncState, PushBudgetStoredStatesAndRules) {
  auto& f = *this;
  EXPECT_EQ(read_push_budget_state(f.conn, "nowhere").value(), PushBudgetState{});
  // SQLite takes the last assignment when a column is set twice, so push_batch_limit = 7 overrides
  // the 12. A state that does not hold up is dropped as a whole: not even the head 'h' is kept.
  for (const char* bad : {"push_batch_limit = 7", "budget_policy_version = 2", "transaction_budget_streak = -1"}) {
    testing::exec_sql(f.conn, "UPDATE sync_state SET push_batch_limit = 12, budget_head_outbox_id = 'h', " +
                                  std::string(bad));
    EXPECT_EQ(read_push_budget_state(f.conn, kSyncWsA).value(), PushBudgetState{}) << bad;
  }
  PushBudgetState blocked{.blocked_at = 9, .head_mutation_id = "h", .push_batch_limit = 1};
  // The row still holds the loop's values, which read as no state at all, so the round trip also
  // shows that saving replaces them.
  ASSERT_TRUE(save_push_budget_state(f.conn, kSyncWsA, blocked));
  EXPECT_EQ(read_push_budget_state(f.conn, kSyncWsA).value(), blocked);

  // A blocked head gets limit 0, nothing to push, unless the third argument is true, which allows
  // limit 1. A different head is not held back: it starts with 25 and a fresh state.
  EXPECT_EQ(effective_push_budget(blocked, "h", false).batch_limit, 0);
  EXPECT_EQ(effective_push_budget(blocked, "h", true).batch_limit, 1);
  const auto moved = effective_push_budget(blocked, "other", false);
  EXPECT_EQ(moved.batch_limit, 25);
  EXPECT_EQ(moved.state, (PushBudgetState{.head_mutation_id = "other"}));
  EXPECT_EQ(effective_push_budget(blocked, std::nullopt, false).state, PushBudgetState{});

  const PushBudgetState one{.head_mutation_id = "h", .transaction_budget_streak = 1};
  EXPECT_EQ(update_push_budget(one, "h", "transaction_budget", 0, 5), one) << "nothing pushed";
  EXPECT_EQ(update_push_budget(one, "h", "roster_changed", 3, 5), one);
  // A streak belongs to its head: g does not inherit the 1 of h. A state that is already blocked
  // stays as it is, with blocked_at still 9.
  EXPECT_EQ(update_push_budget(one, "g", "transaction_budget", 3, 5), (PushBudgetState{.head_mutation_id = "g"}));
  EXPECT_EQ(update_push_budget(blocked, "h", "transaction_budget", 1, 5), blocked);

  // The block on h ends when an exchange that pushed has gone through, or when another head has
  // taken its place.
  EXPECT_EQ(settle_push_budget_after_exchange(blocked, "h", false), blocked) << "pull-only run stays blocked";
  EXPECT_EQ(settle_push_budget_after_exchange(blocked, "h", true), (PushBudgetState{.head_mutation_id = "h"}));
  EXPECT_EQ(settle_push_budget_after_exchange(blocked, "g", false), (PushBudgetState{.head_mutation_id = "g"}));
}

}  // namespace
}  // namespace tovemar::sync
