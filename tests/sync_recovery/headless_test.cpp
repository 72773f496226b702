// Sync recovery through tovemar-headless against the loopback backend: a
// rejected task creation swept by the bootstrap into an open item, the
// reads, creation from review settled by the next sync run (applied, or
// rejected and reopened), a discard, and the exact refusals.
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "db/db_test_support.h"
#include "support/answers.h"
#include "support/headless.h"
#include "support/signed_in_host.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"
#include "sync/fake_bootstrap_backend.h"
#include "sync/fake_sync_backend.h"
#include "sync_recovery/read.h"

namespace tovemar::testing {
namespace {

using nlohmann::json;
using testing::ok;
using testing::error;

// Drives the headless program end to end: commands go in over its line protocol, fake backends
// answer its requests, and the tests check the results by reading the user database directly. In
// the first test, order matters. Rejected outbox rows become open items, a list read hands out the
// action locators, creations put replacement rows in the outbox, and the next sync run settles
// them. The second test kills the process at random moments and checks that what is left on disk
// still adds up. Both share one workspace and separate backends for bootstrap and sync.
constexpr const char* kWs = testing::kServerWorkspace;
constexpr const char* kApplied = "00000000-0000-4000-8000-0000000000a1";
// The sync backend refuses the entity ids that are not kApplied, so these two must differ. Both
// are written as lowercase UUIDs because creation from review turns down an id in another form, as
// the third planted row shows.
constexpr const char* kRefused = "00000000-0000-4000-8000-0000000000b2";

class SyncRecoveryHeadless : public ::testing::Test, protected testing::SignedInHome {
 protected:
  static json call(HeadlessProcess& host, const std::string& cmd, const json& args) {
    json a = host.call(cmd, args);
    a.erase("id");
    return a;
  }
  // A missing row or a NULL result becomes "<null>", so a failed comparison prints something
  // readable. In SQL, joining a NULL with || makes the whole string NULL, so the queries below
  // leave out columns that may be NULL or wrap them in quote().
  std::string text(const std::string& sql) { return query_text(user_db(), sql).value_or("<null>"); }

  // A rejected task creation whose task no longer exists locally.
  void plant_rejected(const std::string& mutation_id, const std::string& entity_id, std::int64_t created_at) {
    // The ids are pasted into the SQL unescaped and must not contain a quote. created_at returns
    // later as the item's source_created_at, which the first test uses to fix the list order.
    exec_sql(user_db(), "INSERT INTO outbox(mutation_id, device_id, workspace_id, entity, op, entity_id, base_version, "
                        "payload_json, client_ts, status, last_error, created_at, updated_at) VALUES ('" +
                            mutation_id + "', 'dev-1', '" + kWs + "', 'task', 'create', '" + entity_id +
                            "', NULL, '{\"title\":\"Lost\"}', 1, 'rejected', 'nope', " + std::to_string(created_at) +
                            ", 1)");
  }

  // kWs accessible, a member's workspace, active and synchronised; a session.
  void prepare(HeadlessProcess& host) {
    activate_server_workspace(host, std::string("INSERT INTO workspaces_local(id, name, role, updated_at) VALUES ('") +
                                        kWs + "', 'Team', 'member', 1)");
  }

  FakeSyncBackend backend;
  FakeBootstrapBackend pages;
};

TEST_F(SyncRecoveryHeadless, SweepReviewSettleAndDiscard) {
  auto started = start();
  auto& host = *started;
  prepare(host);

  // The bootstrap sweeps the rejected rows into open items.
  plant_rejected("m-applied", kApplied, 1);
  plant_rejected("m-refused", kRefused, 2);
  // This row is swept like the other two, but its entity id rules out creating a task from it
  // later. With created_at 3 it comes last in the ordered list.
  plant_rejected("m-dropped", "not-a-uuid", 3);
  pages.push_reply(FakeReply{200, FakeBootstrapBackend::page(kWs, "c1", json::object()), {}});
  const json boot = ok(host, "sync_bootstrap_run", {{"backendUrl", pages.origin()}, {"force", true}});
  EXPECT_EQ(boot["status"], "ok") << boot.dump();
  // The sweep moves rows: once the items exist, their outbox rows are gone.
  EXPECT_EQ(text("SELECT COUNT(*) FROM outbox"), "0");
  // The three parts are identical, so the order in which group_concat joins them has no effect.
  EXPECT_EQ(text("SELECT group_concat(lifecycle_state || '/' || entity_snapshot_state) FROM sync_recovery_items"),
            "open/entity_absent,open/entity_absent,open/entity_absent");

  const json diagnostics = ok(host, "sync_recovery_diagnostics", {{"workspaceId", kWs}});
  EXPECT_EQ(diagnostics["recoveryNeedsReviewCount"], 3);
  EXPECT_EQ(diagnostics["incidentTotal"], 3);
  // Pins the number of keys in the answer, so adding or dropping a diagnostics field means
  // changing this line too.
  EXPECT_EQ(diagnostics.size(), 22u);
  const json safe = ok(host, "sync_recovery_list_safe", {{"workspaceId", kWs}});
  ASSERT_EQ(safe["items"].size(), 3u);
  EXPECT_EQ(safe["items"][0]["lifecycle"], "open");
  // The safe list must not reveal the source mutation id anywhere in an item, so the whole item is
  // searched as text.
  EXPECT_EQ(safe["items"][0].dump().find("m-applied"), std::string::npos);
  const json estimate = ok(host, "sync_recovery_full_export_estimate", {{"workspaceId", kWs}});
  EXPECT_EQ(estimate["itemCount"], 3);

  // Items of one sweep batch may share a detection millisecond, and ties list
  // in recovery-id order; spread them so the list follows the planted order.
  exec_sql(user_db(), "UPDATE sync_recovery_items SET detected_at = detected_at + source_created_at");
  // If all three were detected at T, they now stand at T+1, T+2 and T+3, which makes indexes 0, 1
  // and 2 the applied, refused and dropped rows.
  const json listed = ok(host, "sync_recovery_list_actionable", {{"workspaceId", kWs}});
  ASSERT_EQ(listed["items"].size(), 3u);
  const std::string applied_token = listed["items"][0]["actionLocator"];
  const std::string refused_token = listed["items"][1]["actionLocator"];
  const std::string dropped_token = listed["items"][2]["actionLocator"];
  // Creating the task only queues a replacement. The item stays resolving and keeps its content,
  // because a refusal has to be able to reopen it.
  EXPECT_EQ(ok(host, "sync_recovery_task_create_from_review",
               {{"workspaceId", kWs}, {"actionLocator", applied_token}, {"input", {{"title", "Again"}}}}),
            json({{"outcome", "resolving"}, {"lifecycle", "resolving"}, {"contentAvailability", "retained"}}));
  EXPECT_EQ(ok(host, "sync_recovery_task_create_from_review",
               {{"workspaceId", kWs}, {"actionLocator", refused_token}, {"input", {{"title", "Twice"}}}})["outcome"],
            "resolving");
  // Not a canonical id: no creation allowed.
  EXPECT_EQ(error(host, "sync_recovery_task_create_from_review",
                  {{"workspaceId", kWs}, {"actionLocator", dropped_token}, {"input", {{"title", "x"}}}}),
            "sync_recovery_action_locator_stale");

  // The next run pushes both replacements: one applied, one refused.
  backend.push_reply([](const json& request) {
    // Replacement mutation ids are made by the program, so the acks are built from the request.
    // The replacements keep the original entity ids, which is how this handler tells them apart.
    json acks = json::array();
    for (const auto& m : request["push"]["mutations"]) {
      if (m["entityId"] == kApplied) {
        acks.push_back({{"mutationId", m["mutationId"]}, {"status", "applied"}});
      } else {
        acks.push_back({{"mutationId", m["mutationId"]}, {"status", "rejected"}, {"reason", "template_version_conflict"}});
      }
    }
    return FakeReply{200, FakeSyncBackend::answer(acks), {}};
  });
  const json run = ok(host, "sync_run_once", {{"backendUrl", backend.origin()}});
  EXPECT_EQ(run["status"], "ok") << run.dump();
  // Both replacement rows are gone, including the refused one, whose content now lives only in the
  // reopened item.
  EXPECT_EQ(text("SELECT COUNT(*) FROM outbox"), "0");
  // quote() turns the erased payload into the word NULL; without it the joined string would itself
  // be NULL.
  EXPECT_EQ(text("SELECT lifecycle_state || '|' || content_state || '|' || resolution_outcome || '|' || "
                 "quote(payload_json) FROM sync_recovery_items WHERE entity_id = '" + std::string(kApplied) + "'"),
            "resolved|erased|applied|NULL");
  EXPECT_EQ(text("SELECT lifecycle_state || '|' || content_state FROM sync_recovery_items WHERE entity_id = '" +
                 std::string(kRefused) + "'"),
            "open|retained");
  // The attempts outlive their settlement, and the reason sent by the backend becomes the state of
  // the refused one.
  EXPECT_EQ(text("SELECT group_concat(attempt_state, ',') FROM (SELECT attempt_state FROM "
                 "sync_recovery_resolution_attempts ORDER BY attempt_state)"),
            "applied,template_version_conflict");

  // Discard: cancelled keeps the locator, confirmed consumes it.
  const json again = ok(host, "sync_recovery_list_actionable", {{"workspaceId", kWs}});
  // The resolved item has left the list; the reopened one and the one with the unusable id remain.
  ASSERT_EQ(again["items"].size(), 2u);
  const std::string token = again["items"][0]["actionLocator"];
  const json discard_args = {{"workspaceId", kWs}, {"actionLocator", token}, {"confirmed", false}};
  EXPECT_EQ(ok(host, "sync_recovery_discard", discard_args)["outcome"], "cancelled");
  json confirmed = discard_args;
  confirmed["confirmed"] = true;
  EXPECT_EQ(ok(host, "sync_recovery_discard", confirmed),
            json({{"outcome", "discarded"}, {"lifecycle", "discarded"}, {"contentAvailability", "erased"}}));
  // Repeating the confirmed discard finds its locator used up.
  EXPECT_EQ(error(host, "sync_recovery_discard", confirmed), "sync_recovery_action_locator_stale");

  // Exact refusals.
  const std::vector<std::pair<std::string, json>> nine = {
      {"sync_recovery_diagnostics", json::object()},
      {"sync_recovery_list_safe", json::object()},
      {"sync_recovery_list_actionable", json::object()},
      {"sync_recovery_full_export_estimate", json::object()},
      {"sync_recovery_export_safe", json::object()},
      {"sync_recovery_export_full", {{"warningConfirmed", true}}},
      {"sync_recovery_discard", {{"actionLocator", token}, {"confirmed", true}}},
      {"sync_recovery_task_create_from_review", {{"actionLocator", token}, {"input", {{"title", "x"}}}}},
      {"sync_recovery_note_create_from_review", {{"actionLocator", token}, {"input", json::object()}}},
  };
  // The token in the table is already used up, yet the workspace error is expected, so the
  // workspace check has to come before the locator lookup.
  for (const std::string ws : {"default", " "}) {
    // The bindings are copies, so writing workspaceId leaves the const table as it was for the
    // second workspace.
    for (auto [cmd, args] : nine) {
      args["workspaceId"] = ws;
      EXPECT_EQ(error(host, cmd, args), "sync_recovery_explicit_workspace_required") << cmd;
    }
  }
  EXPECT_EQ(error(host, "sync_recovery_export_full", {{"workspaceId", kWs}}),
            "invalid args `warningConfirmed` for command `sync_recovery_export_full`: command "
            "sync_recovery_export_full missing required key warningConfirmed");
  // An explicit false gets through argument decoding and is refused by the operation, unlike the
  // missing key above.
  EXPECT_EQ(error(host, "sync_recovery_export_full", {{"workspaceId", kWs}, {"warningConfirmed", false}}),
            "sync_recovery_full_export_confirmation_required");
  // The refused exports named no destination, and no Downloads folder may appear because of them.
  EXPECT_FALSE(std::filesystem::exists(home.path() / "Downloads"));
  // The locator is stale here as well, so this shows that the input is decoded before the locator
  // is looked up.
  EXPECT_EQ(error(host, "sync_recovery_task_create_from_review",
                  {{"workspaceId", kWs}, {"actionLocator", token}, {"input", json::object()}}),
            "invalid args `input` for command `sync_recovery_task_create_from_review`: missing field `title`");
  // Six nulls reach the operation, which finds the used locator gone.
  EXPECT_EQ(error(host, "sync_recovery_note_create_from_review",
                  {{"workspaceId", kWs}, {"actionLocator", token}, {"input", json::array({nullptr, nullptr, nullptr,
                                                                                           nullptr, nullptr, nullptr})}}),
            "sync_recovery_action_locator_stale");
  // Comes last, because once the tokens are cleared the workspace scope no longer holds for this
  // host.
  ok(host, "auth_clear_tokens", json::object());
  EXPECT_EQ(error(host, "sync_recovery_diagnostics", {{"workspaceId", kWs}}), "sync_recovery_scope_stale");
}

// Bootstraps and full exports killed at random points: every undeliverable
// row is still in the outbox or in exactly one recovery item, the store
// passes the invariant check, the file is sound, and the export file is
// either absent or complete.
TEST_F(SyncRecoveryHeadless, KilledSweepsAndExportsLeaveSoundState) {
  const unsigned seed = std::random_device{}();
  // Puts the seed in the failure output. It repeats the delays, though not the exact point a kill
  // reaches.
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  constexpr int kRows = 3000;
  {
    // This host only sets up the database and workspace; the block ends it before the rows are
    // written directly.
    auto host = start();
    prepare(*host);
  }
  // i % 3 picks the status: 1 is conflict, 2 legacy, 3 rejected, and so on, giving 1000 rows of
  // each.
  exec_sql(user_db(), fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                                  "INSERT INTO outbox(mutation_id, device_id, workspace_id, entity, op, entity_id, "
                                  "payload_json, client_ts, status, created_at, updated_at) SELECT 'm' || i, 'dev-1', "
                                  "'{}', 'task', 'create', 'e' || i, '{{}}', 1, CASE i % 3 WHEN 0 THEN 'rejected' "
                                  "WHEN 1 THEN 'conflict' ELSE 'legacy' END, i, i FROM n",
                                  kRows, kWs));
  pages.repeat(FakeReply{200, FakeBootstrapBackend::page(kWs, "c1", json::object()), {}});
  std::uniform_int_distribution<int> delay(0, 400);
  auto sound = [&] {
    // The total alone could hide one lost row behind one duplicated row, so the next two checks
    // rule out repeated sources and rows present on both sides.
    EXPECT_EQ(std::stoi(text("SELECT COUNT(*) FROM outbox")) + std::stoi(text("SELECT COUNT(*) FROM "
                                                                             "sync_recovery_items")),
              kRows);
    EXPECT_EQ(text("SELECT COUNT(*) FROM sync_recovery_items"),
              text("SELECT COUNT(DISTINCT source_mutation_id) FROM sync_recovery_items"));
    EXPECT_EQ(text("SELECT COUNT(*) FROM outbox o JOIN sync_recovery_items i ON i.source_mutation_id = o.mutation_id"),
              "0");
    auto conn = open_test_db(user_db());
    const auto checked = sync_recovery::check_sync_recovery_invariants(conn);
    EXPECT_TRUE(checked) << checked.error();
    EXPECT_EQ(text("PRAGMA quick_check"), "ok");
  };
  for (int r = 0; r < 6; ++r) {
    auto host = start();
    // Sent without waiting for the answer, so that the kill can land while the sweep is running.
    host->send_line(json{{"id", "boot"}, {"cmd", "sync_bootstrap_run"},
                         {"args", {{"backendUrl", pages.origin()}, {"force", true}}}}
                        .dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    host->kill_hard();
    sound();
  }
  auto host = start();
  EXPECT_EQ(ok(*host, "sync_bootstrap_run", {{"backendUrl", pages.origin()}, {"force", true}})["status"], "ok");
  // Rows are not planted again between rounds, so this undisturbed run has to finish whatever the
  // killed ones left, ending at "0|3000".
  EXPECT_EQ(text("SELECT COUNT(*) FROM outbox") + "|" + text("SELECT COUNT(*) FROM sync_recovery_items"),
            "0|" + std::to_string(kRows));
  sound();
  host.reset();

  const auto folder = home.path() / "exports";
  const auto file = folder / "tovemar-sync-recovery-full-v1.json";
  // The file is not deleted between rounds, so a later kill may also hit an export that is
  // replacing a complete file.
  for (int r = 0; r < 4; ++r) {
    auto exporting = start();
    exporting->send_line(json{{"id", "export"}, {"cmd", "sync_recovery_export_full"},
                              {"args", {{"workspaceId", kWs}, {"destPath", folder.string()}, {"warningConfirmed", true}}}}
                             .dump());
    std::this_thread::sleep_for(std::chrono::milliseconds(delay(rng)));
    exporting->kill_hard();
    if (std::filesystem::exists(file)) {
      std::ifstream in(file);
      // With exceptions off, cut-off JSON gives a discarded value, and the assertion stops the
      // test before that value is indexed.
      const auto parsed = json::parse(in, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded());
      EXPECT_EQ(parsed["kind"], "tovemar_sync_recovery_full");
      EXPECT_EQ(parsed["items"].size(), static_cast<std::size_t>(kRows));
    }
  }
}

}  // namespace
}  // namespace tovemar::testing
