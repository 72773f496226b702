// Resolution attempts, their settlement by acknowledgements, the read
// repair, the audit, the invariant check, the census and the diagnostics.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/json.h"
#include "support/sqlite_helpers.h"
#include "sync_recovery/actions.h"
#include "sync_recovery/read.h"
#include "sync_recovery/recovery_rows.h"

namespace tovemar::testing {
namespace {

using namespace sync_recovery;
using sync::AckOutcome;

// Plants items, attempts and outbox rows straight into a prepared SQLite database, calls the
// recovery functions on the same connection, and compares the stored rows afterwards. An open item
// becomes resolving when an attempt begins, with a replacement row in the outbox under the
// attempt's mutation id. An acknowledgement or the read repair then either resolves the item and
// erases its content, or reopens it with the content kept. Several tests plant combinations that
// break this pattern, to pin down which error or count reports them.
constexpr const char* kWs = kRecoveryWs;

class SyncRecoveryRecords : public PreparedDatabaseTest {
 protected:
  // Flattens an item to lifecycle|content|outcome|payload so that one comparison covers it. IFNULL
  // is needed because a NULL outcome would turn the whole string NULL and make the item look
  // absent. quote() tells an erased payload, shown as NULL, from kept text, shown in single
  // quotes.
  std::string item_state(const std::string& id) {
    return query_value(conn_, "SELECT lifecycle_state || '|' || content_state || '|' || IFNULL(resolution_outcome, "
                              "'-') || '|' || quote(payload_json) FROM sync_recovery_items WHERE recovery_id = '" +
                                  id + "'")
        .value_or("<none>");
  }
  // Same idea for an attempt: state|reason|completion time|late outcome, with "-" for NULL. An
  // active attempt reads "active|-|-|-".
  std::string attempt_state(const std::string& id) {
    return query_value(conn_, "SELECT attempt_state || '|' || IFNULL(safe_reason_code, '-') || '|' || "
                              "IFNULL(completed_at, '-') || '|' || IFNULL(late_ack_outcome, '-') FROM "
                              "sync_recovery_resolution_attempts WHERE attempt_id = '" + id + "'")
        .value_or("<none>");
  }
  // An item resolving through mutation `m` with its active attempt and
  // pending replacement row.
  void resolving(const std::string& id, const std::string& m, const std::string& status_sql = "'sent'") {
    // The item goes in before its attempt, since the attempt refers to it through a foreign key.
    plant_item(conn_, id, "resolving", m);
    plant_attempt(conn_, "a-" + id, id, m);
    // status_sql is pasted in as an SQL expression, so text carries its own quotes and X'01' gives
    // a blob. An empty string plants no replacement row.
    if (!status_sql.empty()) plant_outbox(conn_, m, status_sql);
  }
};

// Runs one acknowledgement against each planted starting state and checks the returned code, both
// records and the outbox together.
TEST_F(SyncRecoveryRecords, SettlementTable) {
  struct Case {
    const char* name;
    std::string attempt;  // "" no attempt; else its state ("active" with a resolving item)
    AckOutcome outcome;
    // Compared with the enum cast to int, so reordering the settlement kinds breaks this table.
    int expected;          // settlement code, or -1 for an integrity failure
    const char* item;      // item afterwards
    const char* attempt_after;
    // The replacement row is planted in all the cases, so 0 means the settlement deleted it and 1
    // that it was left alone.
    std::int64_t outbox_left;
  };
  // The time passed in is 77, while attempts planted as already ended carry 2. A 77 therefore
  // marks an attempt completed by this call, and a 2 one whose completion was not rewritten. An
  // orphaned attempt still records the late outcome, but its item stays open.
  const std::vector<Case> cases = {
      {"none", "", AckOutcome::Applied, 0, "<none>", "<none>", 1},
      {"applied", "active", AckOutcome::Applied, 1, "resolved|erased|applied|NULL", "applied|-|77|-", 0},
      {"duplicate", "active", AckOutcome::Duplicate, 2, "resolved|erased|duplicate|NULL", "duplicate|-|77|-", 0},
      {"template", "active", AckOutcome::TemplateVersionConflict, 3, "open|retained|-|'{\"title\":\"x\"}'",
       "template_version_conflict|template_version_conflict|77|-", 0},
      {"pending", "active", AckOutcome::Unknown, 5, "resolving|retained|-|'{\"title\":\"x\"}'", "active|-|-|-", 1},
      {"settled", "applied", AckOutcome::Rejected, 4, "resolved|erased|applied|NULL", "applied|-|2|-", 1},
      {"orphaned", "orphaned", AckOutcome::Applied, 4, "open|retained|-|'{\"title\":\"x\"}'", "orphaned|orphaned|2|applied", 1},
      {"discarded", "active-discarded", AckOutcome::Applied, -1, "discarded|erased|-|NULL", "active|-|-|-", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Attempts are deleted before the items they refer to, to satisfy the foreign key.
    exec_sql(conn_, "DELETE FROM sync_recovery_resolution_attempts; DELETE FROM sync_recovery_items; DELETE FROM "
                    "outbox");
    const std::string m = std::string("m-") + c.name;
    plant_outbox(conn_, m, "'sent'");
    if (c.attempt == "active") {
      plant_item(conn_, "r", "resolving", m);
    } else if (c.attempt == "applied") {
      plant_item(conn_, "r", "resolved", m);
    } else if (c.attempt == "active-discarded") {
      // A discarded item with an active attempt contradicts itself, which is the case expected to
      // fail.
      plant_item(conn_, "r", "discarded");
    } else if (!c.attempt.empty()) {
      plant_item(conn_, "r");
    }
    // "active-discarded" is only a label in this table; the attempt itself is stored as active.
    if (!c.attempt.empty()) plant_attempt(conn_, "a", "r", m, c.attempt == "active-discarded" ? "active" : c.attempt);
    const auto settled = sync_recovery::settle_recovery_attempt_on_ack(conn_, kWs, m, c.outcome, 77);
    if (c.expected < 0) {
      ASSERT_FALSE(settled);
      EXPECT_EQ(settled.error(), "sync_recovery_action_integrity_failed");
    } else {
      ASSERT_TRUE(settled) << settled.error();
      EXPECT_EQ(static_cast<int>(settled->kind), c.expected);
    }
    // These checks run after a failure too, and show that a refused settlement changed neither the
    // records nor the outbox.
    EXPECT_EQ(item_state("r"), c.item);
    EXPECT_EQ(attempt_state("a"), c.attempt_after);
    EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM outbox"), c.outbox_left);
  }
}

// A late acknowledgement is noted on an attempt that has already ended, and the first one noted is
// kept.
TEST_F(SyncRecoveryRecords, LateAcknowledgementsKeepTheFirst) {
  plant_item(conn_, "r");
  plant_attempt(conn_, "a", "r", "m", "orphaned");
  // A rejection is not noted, so the duplicate on the next line still counts as the first.
  EXPECT_EQ(sync_recovery::record_recovery_late_ack(conn_, kWs, "m", AckOutcome::Rejected, 5)->kind, Settlement::StillActive);
  EXPECT_EQ(sync_recovery::record_recovery_late_ack(conn_, kWs, "m", AckOutcome::Duplicate, 5)->kind, Settlement::AlreadySettled);
  EXPECT_EQ(sync_recovery::record_recovery_late_ack(conn_, kWs, "m", AckOutcome::Applied, 9)->kind, Settlement::AlreadySettled);
  // Time and outcome are joined without a separator: 5 and duplicate. The later applied at 9
  // replaced neither.
  EXPECT_EQ(query_value(conn_, "SELECT late_ack_at || late_ack_outcome FROM sync_recovery_resolution_attempts"),
            "5duplicate");
  EXPECT_EQ(sync_recovery::record_recovery_late_ack(conn_, kWs, "nobody", AckOutcome::Applied, 5)->kind, Settlement::NoAttempt);
  plant_item(conn_, "r2", "resolving", "m2");
  plant_attempt(conn_, "a2", "r2", "m2");
  // An attempt that is still active is not settled by this call; the item keeps resolving and
  // keeps its content.
  EXPECT_EQ(sync_recovery::record_recovery_late_ack(conn_, kWs, "m2", AckOutcome::Applied, 5)->kind, Settlement::StillActive);
  EXPECT_EQ(item_state("r2"), "resolving|retained|-|'{\"title\":\"x\"}'");
}

// Walks items through begin, resolve, reopen and discard by direct calls, without planting outbox
// rows.
TEST_F(SyncRecoveryRecords, AttemptsAndItemTransitions) {
  plant_item(conn_, "r");
  // An attempt needs a mutation id; the empty one is refused and leaves the item free for m1.
  EXPECT_EQ(begin_recovery_resolution_attempt(conn_, kWs, "r", "", 5).error(), "sync_recovery_action_failed");
  ASSERT_TRUE(begin_recovery_resolution_attempt(conn_, kWs, "r", "m1", 5));
  // A second attempt cannot begin while m1 is active.
  EXPECT_EQ(begin_recovery_resolution_attempt(conn_, kWs, "r", "m2", 6).error(),
            "sync_recovery_action_integrity_failed");
  // Even an unconfirmed discard is refused while the item is resolving.
  EXPECT_EQ(discard_recovery_item(conn_, kWs, "r", false, 7).error(), "sync_recovery_action_not_reviewable");
  // Resolving with the replacement row already gone still resolves.
  EXPECT_EQ(*resolve_recovery_item(conn_, kWs, "r", "m1", ResolutionOutcome::Applied, 9), 0);
  // Resolving stamps both times with the 9 passed in and erases the raw source status along with
  // the payload.
  EXPECT_EQ(query_value(conn_, "SELECT resolved_at || '|' || content_erased_at || '|' || quote(source_status_raw) FROM "
                               "sync_recovery_items"),
            "9|9|NULL");
  // Resolving has already ended the attempt for m1, so completing it again is an integrity
  // failure.
  EXPECT_EQ(complete_recovery_resolution_attempt(conn_, kWs, "r", "m1", "rejected", "rejected", 10).error(),
            "sync_recovery_action_integrity_failed");

  plant_item(conn_, "o");
  ASSERT_TRUE(begin_recovery_resolution_attempt(conn_, kWs, "o", "m3", 5));
  EXPECT_EQ(*reopen_recovery_item(conn_, kWs, "o", "m3", FailureClass::Conflict, 6), 0);
  EXPECT_EQ(item_state("o"), "open|retained|-|'{\"title\":\"x\"}'");
  // Once reopened, the item accepts a new attempt under another mutation id.
  ASSERT_TRUE(begin_recovery_resolution_attempt(conn_, kWs, "o", "m4", 7));

  plant_item(conn_, "d");
  // Without confirmation the call succeeds and reports the item as it stands, and the stored row
  // stays unchanged.
  const auto cancelled = discard_recovery_item(conn_, kWs, "d", false, 8);
  ASSERT_TRUE(cancelled) << cancelled.error();
  EXPECT_EQ(cancelled->outcome + "|" + cancelled->lifecycle + "|" + cancelled->content, "cancelled|open|retained");
  EXPECT_EQ(item_state("d"), "open|retained|-|'{\"title\":\"x\"}'");
  EXPECT_EQ(discard_recovery_item(conn_, kWs, "d", true, 8)->outcome, "discarded");
  EXPECT_EQ(item_state("d"), "discarded|erased|-|NULL");
  // An unknown id gets the same error as a resolving item, so a caller cannot tell the two apart
  // by the code.
  EXPECT_EQ(discard_recovery_item(conn_, kWs, "missing", true, 8).error(), "sync_recovery_action_not_reviewable");
  // An open item with an active attempt is an inconsistent store.
  plant_item(conn_, "x");
  // Planted directly, because begin would have moved the item to resolving.
  plant_attempt(conn_, "ax", "x", "mx");
  EXPECT_EQ(discard_recovery_item(conn_, kWs, "x", true, 8).error(), "sync_recovery_action_integrity_failed");
}

TEST_F(SyncRecoveryRecords, ReviewableCheck) {
  // Ends in letters on purpose: upper() changes abc to ABC, while an id made only of digits would
  // stay the same and the "upper" case would test nothing.
  const std::string id = "00000000-0000-4000-8000-000000000abc";
  struct Case {
    const char* name;
    std::string setup;  // SQL run on item 'r' after planting
    ReviewCategory category;
    const char* expected;
  };
  // An item that exists in the workspace but does not qualify is "not supported"; one that belongs
  // to another workspace is "not reviewable".
  const std::vector<Case> cases = {
      {"ok", "", ReviewCategory::Task, "ok"},
      {"upper", "UPDATE sync_recovery_items SET entity_id = upper(entity_id)", ReviewCategory::Task,
       "sync_recovery_action_not_supported"},
      {"update", "UPDATE sync_recovery_items SET operation = 'update'", ReviewCategory::Task,
       "sync_recovery_action_not_supported"},
      {"conflict", "UPDATE sync_recovery_items SET source_status_code = 'conflict'", ReviewCategory::Task,
       "sync_recovery_action_not_supported"},
      {"unsupported", "UPDATE sync_recovery_items SET entity_snapshot_state = 'unsupported_entity'",
       ReviewCategory::Task, "sync_recovery_action_not_supported"},
      {"note as task", "", ReviewCategory::Note, "sync_recovery_action_not_supported"},
      {"other workspace", "UPDATE sync_recovery_items SET workspace_id = 'elsewhere'", ReviewCategory::Task,
       "sync_recovery_action_not_reviewable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec_sql(conn_, "DELETE FROM sync_recovery_items");
    plant_item(conn_, "r", "open", "", kWs, "task", id);
    if (!c.setup.empty()) exec_sql(conn_, c.setup);
    const auto r = check_recovery_item_reviewable(conn_, kWs, "r", c.category);
    // Success returns the entity id. It is shown as "ok" only when it equals the planted one, so a
    // wrong id appears in the failure message.
    EXPECT_EQ(r ? (*r == id ? "ok" : *r) : r.error(), c.expected);
  }
}

// One read repairs several resolving items, with the outcome decided by the replacement row's
// status, or by the attempt if that has already ended.
TEST_F(SyncRecoveryRecords, ReadRepairTable) {
  resolving("pending", "m-pending", "'pending'");
  // No replacement row is left, so nothing can settle this attempt any more; the repair orphans it
  // and reopens the item.
  resolving("gone", "m-gone", "");
  resolving("acked", "m-acked", "'acked'");
  resolving("rejected", "m-rejected", "'rejected'");
  // The attempt ended in conflict but the item was left resolving. The repair reopens the item and
  // removes the sent row.
  plant_item(conn_, "ended", "resolving", "m-ended");
  plant_attempt(conn_, "a-ended", "ended", "m-ended", "conflict");
  plant_outbox(conn_, "m-ended", "'sent'");
  const auto audit = repair_recovery_reads(conn_, kWs);
  ASSERT_TRUE(audit) << audit.error();
  EXPECT_FALSE(audit->repair_failed);
  EXPECT_EQ(audit->attempt_mismatch_count, 0);
  EXPECT_EQ(item_state("pending"), "resolving|retained|-|'{\"title\":\"x\"}'");
  EXPECT_EQ(item_state("gone"), "open|retained|-|'{\"title\":\"x\"}'");
  // State and reason are both "orphaned" and are joined without a separator.
  EXPECT_EQ(query_value(conn_, "SELECT attempt_state || safe_reason_code FROM sync_recovery_resolution_attempts WHERE "
                               "attempt_id = 'a-gone'"),
            "orphanedorphaned");
  EXPECT_EQ(item_state("acked"), "resolved|erased|applied|NULL");
  EXPECT_EQ(item_state("rejected"), "open|retained|-|'{\"title\":\"x\"}'");
  EXPECT_EQ(item_state("ended"), "open|retained|-|'{\"title\":\"x\"}'");
  // Only the row still waiting to be sent survives; the others were removed along with the
  // settlement of their items.
  EXPECT_EQ(query_rows(conn_, "SELECT mutation_id FROM outbox"), (std::vector<std::string>{"m-pending"}));

  // A replacement row whose status is not text rolls the whole repair back.
  resolving("blob", "m-blob", "X'01'");
  // This item could be settled by itself, so finding it still resolving shows that the repair
  // works as a whole or not at all.
  resolving("acked2", "m-acked2", "'acked'");
  const auto failed = repair_recovery_reads(conn_, kWs);
  // A failed repair is not an error of the call: the audit still comes back, with repair_failed
  // set.
  ASSERT_TRUE(failed);
  EXPECT_TRUE(failed->repair_failed);
  EXPECT_EQ(item_state("acked2"), "resolving|retained|-|'{\"title\":\"x\"}'");
}

// An open item with an active attempt cannot be repaired by guessing, so the repair stops and the
// mismatch is reported.
TEST_F(SyncRecoveryRecords, MismatchedActiveAttemptStopsTheRepair) {
  plant_item(conn_, "r");
  plant_attempt(conn_, "a", "r", "m");
  const auto audit = repair_recovery_reads(conn_, kWs);
  ASSERT_TRUE(audit);
  EXPECT_TRUE(audit->repair_failed);
  EXPECT_EQ(audit->erasure_pending_count, 0);
  EXPECT_EQ(audit->live_content_fault_count, 0);
  // The single planted pair adds two to this count.
  EXPECT_EQ(audit->attempt_mismatch_count, 2);
  // The estimate and the full document both refuse while the mismatch stands, so no partial export
  // can come out of such a store.
  EXPECT_EQ(estimate_full_recovery_export(conn_, kWs).error(), "sync_recovery_full_integrity_failed");
  EXPECT_EQ(read_full_recovery_document(conn_, kWs, "t").error(), "sync_recovery_full_integrity_failed");
}

TEST_F(SyncRecoveryRecords, RepairSettlesAtMost128PerRead) {
  // One transaction around the 900 inserts avoids a commit for each of them.
  exec_sql(conn_, "BEGIN");
  for (int i = 0; i < 300; ++i) resolving(fmt::format("r{:03}", i), fmt::format("m{:03}", i), "'acked'");
  exec_sql(conn_, "COMMIT");
  // 300 items take three reads: 128, another 128, then the remaining 44.
  for (const int expected : {128, 256, 300}) {
    ASSERT_TRUE(repair_recovery_reads(conn_, kWs));
    EXPECT_EQ(query_int(conn_, "SELECT COUNT(*) FROM sync_recovery_items WHERE lifecycle_state = 'resolved'"),
              expected);
  }
}

TEST_F(SyncRecoveryRecords, InvariantCheckAndCensus) {
  EXPECT_TRUE(check_sync_recovery_invariants(conn_));
  // Still resolving although its only attempt has ended. Planting it outside kWs shows that the
  // check covers more than the test's own workspace.
  plant_item(conn_, "r", "resolving", "m", "another-workspace");
  plant_attempt(conn_, "a", "r", "m", "conflict", "another-workspace");
  EXPECT_EQ(check_sync_recovery_invariants(conn_).error(), "sync_recovery_invariant_violation");
  exec_sql(conn_, "DELETE FROM sync_recovery_resolution_attempts; DELETE FROM sync_recovery_items");
  EXPECT_TRUE(check_sync_recovery_invariants(conn_));

  // A workspace id made only of spaces is counted as blank but does not break the invariants.
  plant_outbox(conn_, "blank", "'rejected'", "   ");
  auto census = census_outbox_workspace_ids(conn_);
  EXPECT_EQ(census->blank_count, 1);
  EXPECT_TRUE(check_sync_recovery_invariants(conn_));
  // Copies the single row present, giving it a workspace id that SQLite stores as text although
  // its bytes are not valid UTF-8.
  exec_sql(conn_, "INSERT INTO outbox SELECT 'bad', device_id, CAST(X'FFFE' AS TEXT), entity, op, entity_id, "
                  "base_version, payload_json, client_ts, status, last_error, created_at, updated_at FROM outbox");
  census = census_outbox_workspace_ids(conn_);
  EXPECT_EQ(census->invalid_utf8_count, 1);
  EXPECT_EQ(check_sync_recovery_invariants(conn_).error(), "sync_recovery_invariant_violation");
  // Stored as a blob, the same row moves from the invalid text count to the non-text count, so it
  // is not counted twice.
  exec_sql(conn_, "UPDATE outbox SET workspace_id = CAST('x' AS BLOB) WHERE mutation_id = 'bad'");
  census = census_outbox_workspace_ids(conn_);
  EXPECT_EQ(census->non_text_count, 1);
  EXPECT_EQ(census->invalid_utf8_count, 0);
  exec_sql(conn_, "DELETE FROM outbox");

  // 65537 is one more than 65536, and more than one census scan covers.
  exec_sql(conn_, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 65537) INSERT INTO "
                  "outbox(mutation_id, device_id, workspace_id, entity, op, entity_id, payload_json, client_ts, "
                  "status, created_at, updated_at) SELECT 'm' || i, 'd', 'w', 't', 'o', 'e', '{}', 1, 'pending', 1, "
                  "1 FROM n");
  census = census_outbox_workspace_ids(conn_);
  EXPECT_TRUE(census->scan_incomplete);
  // An incomplete scan fails the check, since the rows it did not reach cannot be vouched for.
  EXPECT_EQ(check_sync_recovery_invariants(conn_).error(), "sync_recovery_invariant_violation");
}

TEST_F(SyncRecoveryRecords, Diagnostics) {
  // The audit comes from the caller; its repair_failed flag shows up as auditRepairFailed even
  // when the store is empty.
  const auto empty = read_recovery_diagnostics(conn_, kWs, RecoveryReadAudit{0, 0, 0, true});
  ASSERT_TRUE(empty) << empty.error();
  // Comparing the whole text fixes the names and the order of the keys, and the use of null rather
  // than left-out fields.
  EXPECT_EQ(*json::to_text(*empty),
            R"({"waitingToSyncCount":0,"inFlightCount":0,"activeCount":0,"completedCleanupCount":0,)"
            R"("terminalAwaitingRecoveryCount":0,"integrityAwaitingRecoveryCount":0,"unscopedOutboxIntegrityCount":0,)"
            R"("recoveryNeedsReviewCount":0,"recoveryResolvingCount":0,"recoveryAttemptTerminalCount":0,)"
            R"("recoveryAttemptIntegrityCount":0,"autoRetiredCount":0,"resolvedCount":0,"discardedCount":0,)"
            R"("incidentTotal":0,"auditRepairFailed":true,"classificationBuckets":[],"reasonBuckets":[],)"
            R"("attemptOutcomeBuckets":[],"bootstrapStatus":"none","bootstrapFailureCode":null,)"
            R"("lastSuccessfulSyncAt":null})");

  plant_outbox(conn_, "p", "'pending'");
  plant_outbox(conn_, "s", "'sent'");
  plant_outbox(conn_, "src-covered", "'conflict'");
  plant_outbox(conn_, "loose", "'rejected'");
  plant_outbox(conn_, "odd", "'strange'");
  plant_outbox(conn_, "elsewhere", "'rejected'", "other");
  plant_outbox(conn_, "blobws", "'rejected'", "x");
  // As a blob the workspace id matches no workspace, so this row is counted as unscoped.
  exec_sql(conn_, "UPDATE outbox SET workspace_id = CAST(workspace_id AS BLOB) WHERE mutation_id = 'blobws'");
  plant_item(conn_, "covered");
  plant_item(conn_, "done", "resolved", "m-done");
  plant_attempt(conn_, "a-done", "done", "m-done", "applied");
  // An attempt whose item is gone (a store written without the foreign key).
  exec_sql(conn_, "PRAGMA foreign_keys = OFF");
  plant_attempt(conn_, "lost", "nobody", "m-lost", "orphaned");
  exec_sql(conn_, "PRAGMA foreign_keys = ON");
  // Ties the open item to the conflict row src-covered, so that row is not counted a second time
  // as awaiting recovery.
  exec_sql(conn_, "UPDATE sync_recovery_items SET source_mutation_id = 'src-covered' WHERE recovery_id = 'covered'");
  // Neither the status nor the error code is a known word. The status is reported as "unknown" and
  // the code is dropped.
  exec_sql(conn_, std::string("INSERT INTO sync_state(workspace_id, bootstrap_status, bootstrap_error_code, "
                              "last_success_at, last_sync_at) VALUES ('") +
                      kWs + "', 'odd', 'nope', '2024-05-01T10:00:00+02:00', 5)");
  const auto d = read_recovery_diagnostics(conn_, kWs, RecoveryReadAudit{1, 0, 0, false});
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(d->waiting_to_sync_count, 1);
  // The pending and the sent row are both active, but only the pending one is waiting.
  EXPECT_EQ(d->active_count, 2);
  // Only "loose" counts here: src-covered has an item, and "elsewhere" belongs to another
  // workspace.
  EXPECT_EQ(d->terminal_awaiting_recovery_count, 1);
  EXPECT_EQ(d->integrity_awaiting_recovery_count, 2);
  EXPECT_EQ(d->unscoped_outbox_integrity_count, 1);
  EXPECT_EQ(d->recovery_needs_review_count, 1);
  EXPECT_EQ(d->resolved_count, 1);
  EXPECT_EQ(d->recovery_attempt_terminal_count, 1);
  EXPECT_EQ(d->recovery_attempt_integrity_count, 1);
  EXPECT_EQ(d->incident_total, 2 + 1 + 1 + 1);
  EXPECT_EQ(d->bootstrap_status, "unknown");
  EXPECT_EQ(d->bootstrap_failure_code, std::nullopt);
  // 10:00 at +02:00 is 08:00 UTC, given in milliseconds. The parsed text wins over the 5 in
  // last_sync_at.
  EXPECT_EQ(d->last_successful_sync_at, 1714550400000);
  EXPECT_EQ(d->classification_buckets,
            (std::vector<SyncRecoveryBucket>{{"terminal_outbox_mutation", 2}}));
  // The orphaned attempt is counted even though its item does not exist.
  EXPECT_EQ(d->attempt_outcome_buckets,
            (std::vector<SyncRecoveryBucket>{{"applied", 1}, {"orphaned", 1}}));
  // "soon" cannot be read as a time, so the value falls back to last_sync_at.
  exec_sql(conn_, "UPDATE sync_state SET last_success_at = 'soon', last_sync_at = 1700000000000");
  EXPECT_EQ(read_recovery_diagnostics(conn_, kWs, {})->last_successful_sync_at, 1700000000000);
}

TEST_F(SyncRecoveryRecords, SafeListLimitsAndEstimate) {
  // Four outbox rows and twenty items give 24 entries for the limits below to cut.
  for (int i = 0; i < 4; ++i) plant_outbox(conn_, fmt::format("o{}", i), "'rejected'", kWs, i);
  for (int i = 0; i < 20; ++i) plant_item(conn_, fmt::format("r{:02}", i), "open", "", kWs, "task", "", i);
  auto doc = read_safe_recovery_snapshot(conn_, kWs, 10, "2026-01-01T00:00:00Z");
  ASSERT_TRUE(doc) << doc.error();
  ASSERT_EQ(doc->items.size(), 10u);
  // Outbox rows come before recovery items, so a limit of 10 gives four of the first and six of
  // the second. Index 3 is the last outbox row.
  EXPECT_EQ(doc->items[3].source_kind, "outbox");
  EXPECT_EQ(doc->items[3].lifecycle, "awaiting_recovery");
  EXPECT_EQ(doc->items[4].source_kind, "recovery");
  // Limits below one are raised to one rather than meaning nothing or no limit.
  for (const std::int64_t limit : {0, -5, 1}) {
    EXPECT_EQ(read_safe_recovery_snapshot(conn_, kWs, limit, "t")->items.size(), 1u);
  }
  // The export takes no limit and returns 4 + 20 entries.
  EXPECT_EQ(read_safe_recovery_export(conn_, kWs, "t")->items.size(), 24u);

  exec_sql(conn_, "DELETE FROM outbox; DELETE FROM sync_recovery_items");
  // An empty store is still estimated at a fixed 4096 bytes.
  EXPECT_EQ(estimate_full_recovery_export(conn_, kWs)->estimated_bytes, 4096);
  plant_item(conn_, "gone", "discarded");
  plant_outbox(conn_, "o", "'conflict'");
  exec_sql(conn_, "UPDATE outbox SET payload_json = 'abcd', last_error = 'xy'");
  const auto estimate = estimate_full_recovery_export(conn_, kWs);
  // The discarded item counts as well, although its content has been erased.
  EXPECT_EQ(estimate->item_count, 2);
  // Comes to 7174 bytes: the fixed 4096, then 4 for "abcd", 2 for "xy", and 2048 and 1024 as
  // allowances for the two entries.
  EXPECT_EQ(estimate->estimated_bytes, 4096 + 2048 + 4 + 2 + 1024);
}

}  // namespace
}  // namespace tovemar::testing
