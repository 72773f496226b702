// The local purge of a retired workspace: its rows in every store, the row
// counts, the journalled clean-up actions and the bootstrap clearing.
#include "workspace_access/retirement_purge.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "workspace_access/bootstrap_clear.h"
#include "workspace_access/external_actions.h"
#include "workspace_access/retirement_queries.h"
#include "workspace_access/retirement_fixture.h"

namespace tovemar::workspace_access {
namespace {

using testing::kAccount;
using testing::kWorkspaceA;
using testing::kWorkspaceB;
using testing::plant_row;

// Tables whose own column names the workspace and that retirement clears
// (the bookkeeping of retirement and the account's drafts are kept).
std::vector<std::string> keyed_tables(db::Connection& conn) {
  // Each table must also appear in the manifest with a policy of at most 2, so a table with a
  // workspace_id column but no such entry is left out. Tables that name the workspace in another
  // column, such as provider_entity_links, aren't found this way and are planted separately.
  std::vector<std::string> out;
  for (const auto& table : testing::tables_with_column(conn, "workspace_id")) {
    for (const auto& entry : kStoreManifest) {
      if (entry.table_name == table && entry.retirement_policy <= 2) out.push_back(table);
    }
  }
  return out;
}

class WorkspaceAccessPurge : public testing::RetirementTest {
 protected:
  // One row per workspace in every keyed table, plus rows that hang off A's
  // task, note and transcription session.
  void plant_two_workspaces() {
    for (const char* ws : {kWorkspaceA, kWorkspaceB}) {
      const std::string w = ws;
      for (const auto& table : keyed_tables(conn_)) {
        std::map<std::string, std::string> values{{"workspace_id", w}};
        // Fixed ids such as "tasks-" plus the workspace id let the link rows further down refer to
        // these rows without reading them back.
        if (table == "tasks" || table == "notes" || table == "transcription_sessions") values["id"] = table + "-" + w;
        // "Audit" and "Memo" are the words the full-text checks search for, shared by both
        // workspaces so that a search shows whose rows remain.
        if (table == "tasks" || table == "notes") values["title"] = table == "tasks" ? "Audit " + w : "Memo " + w;
        // The recording is attached to the session of the same workspace, whose id is built the
        // same way above.
        if (table == "transcription_recordings") values["session_id"] = "transcription_sessions-" + w;
        if (table == "transcription_replacement_cleanup") values["locator"] = "loc-" + w;
        if (table == "personal_work_item_focus_ranks") values["rank"] = "1";
        plant_row(conn_, table, values);
      }
      plant_row(conn_, "provider_entity_links", {{"target_workspace_id", w}});
    }
    const std::string a = kWorkspaceA;
    const std::string b = kWorkspaceB;
    // This is a second template for A next to the ordinary one from the loop. It separates system
    // templates, which the purge keeps, from custom ones.
    plant_row(conn_, "templates", {{"workspace_id", a}, {"is_system", "1"}, {"name", "System"}});
    // The links join a row of A with a row of B, and A is the target here but the source in the
    // next one. A purge that looked at one end only would leave some of them behind.
    plant_row(conn_, "note_links", {{"from_note_id", "notes-" + b}, {"to_note_id", "notes-" + a}});
    plant_row(conn_, "task_note_links", {{"task_id", "tasks-" + a}, {"note_id", "notes-" + b}});
    plant_row(conn_, "extracted_tasks", {{"task_id", "tasks-" + b}, {"note_id", "notes-" + a}});
    // A and B each get one segment, while the only speaker belongs to A. These tables are reached
    // through the session, as they are planted without a workspace.
    plant_row(conn_, "transcription_segments", {{"session_id", "transcription_sessions-" + a}});
    plant_row(conn_, "transcription_speakers", {{"session_id", "transcription_sessions-" + a}});
    plant_row(conn_, "transcription_segments", {{"session_id", "transcription_sessions-" + b}});
    // Makes A the active workspace, so the purge also has to clear a setting that points at it.
    testing::exec_sql(conn_, "UPDATE settings SET value = '" + a + "' WHERE key = 'active_workspace_id'");
  }
};

TEST_F(WorkspaceAccessPurge, RemovesEveryRowOfTheWorkspaceAndNothingElse) {
  plant_two_workspaces();
  // The purge is run inside a transaction its caller opens and commits, as the retirement does
  // when it combines the purge with its own records.
  testing::exec_sql(conn_, "BEGIN IMMEDIATE");
  const auto purged = purge_workspace_local_rows(conn_, kWorkspaceA);
  ASSERT_TRUE(purged) << purged.error();
  testing::exec_sql(conn_, "COMMIT");

  for (const auto& table : keyed_tables(conn_)) {
    const std::string where = " WHERE workspace_id = '";
    const std::int64_t left_a = count("SELECT COUNT(*) FROM " + table + where + kWorkspaceA + "'");
    EXPECT_EQ(left_a, table == "templates" ? 1 : 0) << table << ": system templates stay, nothing else";
    EXPECT_EQ(count("SELECT COUNT(*) FROM " + table + where + kWorkspaceB + "'"), 1) << table;
  }
  EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM provider_entity_links WHERE target_workspace_id = '") +
                  kWorkspaceA + "'"),
            0);
  // Links go when either end belonged to the workspace.
  for (const char* table : {"note_links", "task_note_links", "extracted_tasks", "transcription_speakers"}) {
    // Every row planted in these tables touches A in some way, so the tables end up empty even
    // though B's notes and tasks are still there.
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  // Of the two segments, the one in B's session is left.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_segments"), 1);
  // The settings row is kept with an empty value; a deleted row would give no value at all and
  // fail the comparison.
  EXPECT_EQ(testing::query_value(conn_, "SELECT value FROM settings WHERE key = 'active_workspace_id'"), "");
  // The full-text indexes followed their tables: the other workspace's rows
  // are still found, the purged ones are not.
  EXPECT_EQ(count("SELECT COUNT(*) FROM tasks_fts WHERE tasks_fts MATCH 'Audit'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes_fts WHERE notes_fts MATCH 'Memo'"), 1);
}

TEST_F(WorkspaceAccessPurge, CountsWhatIsLostPerStore) {
  plant_two_workspaces();
  const auto text = workspace_store_counts(conn_, kWorkspaceA);
  ASSERT_TRUE(text) << text.error();
  // The order of the keys is checked on the text itself, because nlohmann::json sorts object keys
  // when parsing and would hide a change of order.
  ASSERT_EQ(text->rfind("{\"candidate_records\":1,", 0), 0u) << *text;
  const auto counts = nlohmann::json::parse(*text);
  EXPECT_EQ(counts.size(), 51u);
  EXPECT_EQ(counts["tasks"], 1);
  // The full-text index is counted as a store of its own, so A's one task appears under both
  // names.
  EXPECT_EQ(counts["tasks_fts"], 1);
  EXPECT_EQ(counts["templates"], 1) << "custom templates only";
  // B's note links to A's note, and that one row is lost with A, so it counts once.
  EXPECT_EQ(counts["note_links"], 1);
  EXPECT_EQ(counts["transcription_segments"], 1);
  EXPECT_EQ(counts["transcription_recordings"], 1);
  // The active workspace setting names A and is counted as one lost row.
  EXPECT_EQ(counts["settings"], 1);
  // The query has a second parameter that the call gives no value for. SQLite would treat it as
  // NULL and count 0, which looks like a real answer, so the call has to report an error instead.
  EXPECT_EQ(count_workspace_rows(conn_, "SELECT COUNT(*) FROM tasks WHERE workspace_id = ?1 AND id = ?2",
                                 kWorkspaceA)
                .error(),
            kRetirementCountFailed);
}

class WorkspaceAccessRetire : public testing::RetirementTest {
 protected:
  // Puts the catalogue entry at generation 4 and a "discovered" retirement of cycle 1 beside it.
  // These are the values retire() passes, and both rows must agree with them for the purge to go
  // ahead.
  void journal_retirement(const char* access_state = "retiring") {
    testing::exec_sql(conn_, std::string("INSERT INTO workspace_server_catalog (account_user_id, workspace_id, "
                                         "last_name, access_state, first_seen_at, transition_generation) VALUES ('") +
                                 kAccount + "', '" + kWorkspaceA + "', 'Alpha', '" + access_state + "', 1, 4)");
    testing::exec_sql(conn_, std::string("INSERT INTO workspace_access_retirements (account_user_id, workspace_id, "
                                         "retirement_cycle, phase, cause_observed_generation, "
                                         "cause_observed_signature) VALUES ('") +
                                 kAccount + "', '" + kWorkspaceA + "', 1, 'discovered', 1, 'sig')");
  }
  // Runs one purge the way the real flow calls it: a fresh token, the lifecycle lock held for the
  // whole call, and a connection of its own. Checks through conn_ therefore see only what was
  // committed.
  Result<Outcome> retire() {
    const auto token = scope();
    auto lifecycle = state_->lifecycle->lock();
    const ScopeContext ctx{runtime_, *state_, **lifecycle, token};
    auto conn = testing::open_test_db(path_);
    return retire_discovered_workspace(ctx, conn, {kWorkspaceA, 1, 4});
  }
  // Sorted by store and locator, so the expected list doesn't depend on the order in which the
  // actions were journaled.
  std::vector<std::string> actions() {
    return testing::query_rows(conn_,
                               "SELECT store_id, locator_token, state FROM workspace_retirement_external_actions "
                               "ORDER BY store_id, locator_token");
  }
};

TEST_F(WorkspaceAccessRetire, MeasuresJournalsAndPurgesInOneTransaction) {
  const std::string a = kWorkspaceA;
  journal_retirement();
  // Three different statuses tell the two outbox figures apart: all 3 rows count towards the
  // total, but only 2 as executable.
  for (const char* status : {"pending", "sent", "rejected"}) {
    plant_row(conn_, "outbox", {{"workspace_id", a}, {"status", status}});
  }
  // The upper-case id comes out in lower case as the locator, so one directory has one spelling in
  // the journal.
  plant_row(conn_, "transcription_sessions", {{"id", "1B4E28BA-2FA1-11D2-883F-0016D3CCA427"}, {"workspace_id", a}});
  // Braces and upper case are both removed, which turns this name into
  // "6fa459ea-ee8a-3ca4-894e-db77e160355e". The session ids "s-2" and "s-3" aren't UUIDs and lead
  // to no job directory action.
  plant_row(conn_, "transcription_recordings",
            {{"session_id", "s-2"}, {"workspace_id", a}, {"recording_dir_name", "{6FA459EA-EE8A-3CA4-894E-DB77E160355E}"}});
  // A directory name that can't be read as a UUID gives no action, but the row is still purged and
  // the retirement doesn't fail.
  plant_row(conn_, "transcription_recordings",
            {{"session_id", "s-3"}, {"workspace_id", a}, {"recording_dir_name", "not-a-uuid"}});
  // Still used by a recording row: journalled once, through the recording.
  plant_row(conn_, "transcription_replacement_cleanup",
            {{"kind", "recording"}, {"locator", "{6FA459EA-EE8A-3CA4-894E-DB77E160355E}"}, {"workspace_id", a}});
  // The all-zero UUID parses but is not accepted as a locator, so no job directory is journaled
  // for it.
  plant_row(conn_, "transcription_replacement_cleanup",
            {{"kind", "job"}, {"locator", "00000000-0000-0000-0000-000000000000"}, {"workspace_id", a}});
  plant_row(conn_, "ocr_pending_extractions", {{"job_id", "c0ffee00-0000-4000-8000-000000000001"}, {"workspace_id", a}});

  const auto outcome = retire();
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(*outcome, Outcome::Applied);
  // Reading the expected row: 3 outbox rows, 2 of them executable, no recovery rows, one attempt,
  // both retirement times equal and no error. The open actions keep the phase at
  // external_cleanup_pending.
  EXPECT_EQ(testing::query_rows(conn_,
                                "SELECT phase, original_outbox_total, original_outbox_executable, "
                                "original_recovery_total, attempt_count, retired_at = sqlite_retired_at, "
                                "last_safe_error_code FROM workspace_access_retirements"),
            std::vector<std::string>{"external_cleanup_pending|3|2|0|1|1|<null>"});
  // Four actions remain from seven locator-bearing rows and the workspace itself: one per native
  // store, plus the interface storage, whose locator is the workspace id.
  EXPECT_EQ(actions(), (std::vector<std::string>{
                           "ocr_job_directories|c0ffee00-0000-4000-8000-000000000001|pending",
                           "recording_directories|6fa459ea-ee8a-3ca4-894e-db77e160355e|pending",
                           "transcription_job_directories|1b4e28ba-2fa1-11d2-883f-0016d3cca427|pending",
                           "webview_workspace_storage|" + a + "|pending"}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
  // Both clean-up rows are gone, the one without an action included, so the journal is now the
  // only record of files to delete.
  EXPECT_EQ(count("SELECT COUNT(*) FROM transcription_replacement_cleanup"), 0);

  // Done once: a second run finds no discovered retirement.
  EXPECT_EQ(retire().value(), Outcome::Stale);

  // Sent back to 'discovered' in the same cycle with every action complete:
  // the first measurements stay and the retirement goes straight to 'retired'.
  testing::exec_sql(conn_,
                    "UPDATE workspace_retirement_external_actions SET state = 'complete';"
                    "UPDATE workspace_access_retirements SET phase = 'discovered';");
  // A new outbox row makes the difference visible: measuring again would give 1, while the first
  // measurement was 3.
  plant_row(conn_, "outbox", {{"workspace_id", a}, {"status", "pending"}});
  ASSERT_EQ(retire().value(), Outcome::Applied);
  // The total stays 3 and the attempts rise to 2. Since no action is open, the completion time is
  // set in the same run.
  EXPECT_EQ(testing::query_rows(conn_,
                                "SELECT phase, original_outbox_total, attempt_count, cleanup_completed_at IS NOT NULL "
                                "FROM workspace_access_retirements"),
            std::vector<std::string>{"retired|3|2|1"});
  // The catalogue entry follows at once, as there is no later clean-up step that would move it on.
  EXPECT_EQ(testing::query_value(conn_, "SELECT access_state FROM workspace_server_catalog"), "retired");
}

TEST_F(WorkspaceAccessRetire, LeavesEverythingAsItWasWhenAStepFails) {
  const std::string a = kWorkspaceA;
  journal_retirement();
  plant_row(conn_, "notes", {{"id", "n1"}, {"workspace_id", a}, {"title", "Kept"}});
  plant_row(conn_, "tasks", {{"id", "t1"}, {"workspace_id", a}, {"title", "Kept"}});
  // Aborting the delete on sync_state makes the purge fail at one store among many, after the
  // measuring and journaling have begun.
  testing::exec_sql(conn_, "CREATE TRIGGER fail_outbox BEFORE DELETE ON sync_state BEGIN "
                           "SELECT RAISE(ABORT, 'injected'); END;");
  // The trigger fires per deleted row, so without a row in the table it would do nothing and the
  // purge would succeed.
  plant_row(conn_, "sync_state", {{"workspace_id", a}});
  // Taken after all planting, so any difference afterwards comes from the failed retirement.
  const auto with_sync_state = testing::rows_snapshot(conn_);
  EXPECT_EQ(retire().error(), kRetirementSqliteFailed);
  EXPECT_EQ(testing::rows_snapshot(conn_), with_sync_state);
  // Both the trigger and its row are removed, so the next run gets past this store and reaches the
  // full-text check.
  testing::exec_sql(conn_, "DROP TRIGGER fail_outbox; DELETE FROM sync_state;");

  // A damaged full-text index fails the purge after its deletes.
  testing::exec_sql(conn_, "UPDATE notes_fts_data SET block = x'00' WHERE id > 10");
  EXPECT_EQ(retire().error(), kRetirementFtsFailed);
  // The note was already deleted when the index failed, so finding it again shows that the whole
  // transaction was rolled back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM notes"), 1);
  // The journaled actions went with the rollback. Had they stayed, a later clean-up would delete
  // files of a workspace whose rows still exist.
  EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_retirement_external_actions"), 0);

  // A catalogue entry that is usable again is not purged.
  testing::exec_sql(conn_, "UPDATE workspace_server_catalog SET access_state = 'accessible'");
  // The retirement row still says "discovered", but the catalogue entry decides. The result is
  // Stale, not an error, because there is simply nothing to do any more.
  EXPECT_EQ(retire().value(), Outcome::Stale);
}

TEST_F(WorkspaceAccessRetire, RecordsAFailureOnlyOnTheSameDiscoveredCycle) {
  journal_retirement();
  const auto token = scope();
  auto lifecycle = state_->lifecycle->lock();
  const ScopeContext ctx{runtime_, *state_, **lifecycle, token};
  auto conn = testing::open_test_db(path_);
  ASSERT_TRUE(record_retirement_failure(ctx, conn, {kWorkspaceA, 1, 4}, kRetirementCountFailed));
  // Generation 3 doesn't match the catalogue's 4. The call succeeds without writing, so a late
  // report from an older transition can't overwrite the current record.
  ASSERT_TRUE(record_retirement_failure(ctx, conn, {kWorkspaceA, 1, 3}, kRetirementFtsFailed));
  // One attempt and the first code show that only the matching report was stored.
  EXPECT_EQ(testing::query_rows(conn_, "SELECT attempt_count, last_safe_error_code FROM workspace_access_retirements"),
            std::vector<std::string>{"1|workspace_retirement_count_failed"});
  // A changed session generation makes the token captured above outdated, and the lock being held
  // doesn't alter that. This is refused as an error, unlike the mismatched generation before it.
  runtime_.auth_session_generation += 1;
  EXPECT_EQ(record_retirement_failure(ctx, conn, {kWorkspaceA, 1, 4}, kRetirementCountFailed).error(),
            kRetirementStaleScope);
}

class WorkspaceAccessRowQueries : public testing::PreparedDatabaseTest {};

TEST_F(WorkspaceAccessRowQueries, ReadTypedRowsAndTellNoRowFromEmptyValues) {
  const std::string a = kWorkspaceA;
  const std::string b = kWorkspaceB;
  // A is retiring at generation 3 in cycle 2 with one open action. B also has a "discovered"
  // retirement, but its catalogue entry is already retired, so the two differ in the state the
  // queries must check.
  testing::exec_sql(conn_,
                    "INSERT INTO workspace_server_catalog (account_user_id, workspace_id, last_name, access_state, "
                    "first_seen_at, transition_generation) VALUES ('u1', '" + a + "', NULL, 'retiring', 1, 3), "
                    "('u1', '" + b + "', 'Beta', 'retired', 1, 5);"
                    "INSERT INTO workspace_access_retirements (account_user_id, workspace_id, retirement_cycle, phase, "
                    "cause_observed_generation, cause_observed_signature) VALUES "
                    "('u1', '" + a + "', 2, 'discovered', 1, 's'), ('u1', '" + b + "', 1, 'discovered', 1, 's');"
                    "INSERT INTO workspace_retirement_external_actions (account_user_id, workspace_id, "
                    "retirement_cycle, store_id, locator_token, state) VALUES "
                    "('u1', '" + a + "', 2, 'webview_workspace_storage', '" + a + "', 'pending');");
  const auto named = read_catalog_last_name(conn_, "u1", a);
  // There are two layers to test: whether the read succeeded, and whether it found a row. The name
  // inside the row can be absent on its own.
  ASSERT_TRUE(named && *named);
  EXPECT_FALSE((*named)->last_name) << "a row holding no name";
  EXPECT_FALSE(*read_catalog_last_name(conn_, "u2", a)) << "no row at all";
  // The generation comes from the catalogue entry and not from the retirement, whose cycle is 2.
  EXPECT_EQ(read_discovered_retirement_generation(conn_, "u1", a).value()->transition_generation, 3);
  EXPECT_FALSE(*read_discovered_retirement_generation(conn_, "u1", b)) << "its catalogue entry is retired";
  const auto first = list_discovered_retirements(conn_, "u1", 1);
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ((*first)[0].workspace_id, a);
  // Asking for one workspace and cycle finds the action whatever the phase. The account-wide query
  // below also looks at the phase and so returns nothing while the retirement is still
  // "discovered".
  EXPECT_EQ(list_cycle_pending_external_actions(conn_, "u1", a, 2)->size(), 1u);
  EXPECT_TRUE(query_pending_external_actions(conn_, "u1", 64)->empty()) << "its retirement is not awaiting clean-up";
  // SQLite keeps a blob as a blob even in a text column, so this puts a value of the wrong type
  // where a name is expected.
  testing::exec_sql(conn_, "UPDATE workspace_server_catalog SET last_name = x'07'");
  EXPECT_FALSE(read_catalog_last_name(conn_, "u1", a)) << "a value of another type is a read error";
}

class WorkspaceAccessBootstrapClear : public testing::PreparedDatabaseTest {};

TEST_F(WorkspaceAccessBootstrapClear, ClearsTheRefilledStoresOfOneWorkspace) {
  const std::string a = kWorkspaceA;
  const std::string b = kWorkspaceB;
  // Both workspaces get the same rows, so a clear that ignored the workspace would show up in B's
  // counts.
  for (const auto& w : {a, b}) {
    plant_row(conn_, "tasks", {{"id", "t-" + w}, {"workspace_id", w}, {"title", "T"}});
    plant_row(conn_, "notes", {{"id", "n-" + w}, {"workspace_id", w}, {"title", "N"}});
    plant_row(conn_, "hiring_sessions", {{"workspace_id", w}});
    plant_row(conn_, "planning_rows", {{"workspace_id", w}});
  }
  // Ranks belong to a user within a workspace. The second user's rank must survive a bootstrap
  // that runs for "u1".
  plant_row(conn_, "personal_work_item_focus_ranks", {{"workspace_id", a}, {"user_id", "u1"}, {"rank", "1"}});
  plant_row(conn_, "personal_work_item_focus_ranks", {{"workspace_id", a}, {"user_id", "u2"}, {"rank", "1"}});
  // The two links differ only in their user, and both join A's task with B's note, so what happens
  // to them depends on the user alone.
  plant_row(conn_, "task_note_links", {{"user_id", "local"}, {"task_id", "t-" + a}, {"note_id", "n-" + b}});
  plant_row(conn_, "task_note_links", {{"user_id", "other"}, {"task_id", "t-" + a}, {"note_id", "n-" + b}});

  ASSERT_TRUE(clear_workspace_tables_for_bootstrap(conn_, a, "u1"));
  const auto left = [&](const std::string& table) {
    return testing::query_int(conn_, "SELECT COUNT(*) FROM " + table + " WHERE workspace_id = '" + a + "'");
  };
  EXPECT_EQ(left("tasks"), 0);
  EXPECT_EQ(left("notes"), 0);
  EXPECT_EQ(left("hiring_sessions"), 0);
  EXPECT_EQ(left("planning_rows"), 1) << "planning is not refilled by a bootstrap";
  EXPECT_EQ(testing::query_rows(conn_, "SELECT user_id FROM personal_work_item_focus_ranks"),
            std::vector<std::string>{"u2"});
  // The link of "local" goes although the call names "u1", so this table is cleared for the local
  // user id and not for the account.
  EXPECT_EQ(testing::query_rows(conn_, "SELECT user_id FROM task_note_links"), std::vector<std::string>{"other"});
  // B's task stays even though A's task and the link to B's note were removed.
  EXPECT_EQ(testing::query_int(conn_, "SELECT COUNT(*) FROM tasks WHERE workspace_id = '" + b + "'"), 1);

  // The manifest is a constant, so the test changes a copy and passes it as the last argument; the
  // earlier call leaves that argument out.
  std::array<StoreManifestEntry, kStoreCount> changed = kStoreManifest;
  changed[store::kTemplates].bootstrap_policy = 4;
  // Policy 4 is one the clearing doesn't accept, and it stops with an error at that store instead
  // of skipping it. B is used because its rows are still in place, which makes the partial
  // progress visible below.
  EXPECT_EQ(clear_workspace_tables_for_bootstrap(conn_, b, "u1", changed).error(), kBootstrapPolicyInvalid);
  EXPECT_EQ(testing::query_int(conn_, "SELECT COUNT(*) FROM notes WHERE workspace_id = '" + b + "'"), 0)
      << "the stores before the refused one were cleared in the caller's transaction";
}

}  // namespace
}  // namespace tovemar::workspace_access
