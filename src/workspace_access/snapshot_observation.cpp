// Server workspace snapshot observation.
#include "workspace_access/snapshot_observation.h"

#include <limits>
#include <set>

#include "db/connection.h"
#include "db/statements.h"
#include "json/json.h"
#include "util/time.h"
#include "workspace_access/mail_epoch.h"
#include "workspace_access/retirement_purge.h"
#include "workspace_access/retirement_queries.h"
#include "workspace_access/guards.h"
#include "workspace_access/workspace_ids.h"

namespace tovemar::workspace_access {

namespace {

// Takes the server's list of an account's workspaces and turns absences from it into retirements.
// The list is first canonicalised, then journalled in one transaction under the lifecycle lock,
// which also yields the retirements to purge. The purges follow under the sync lock, and last the
// observation is stored in memory as evidence for the account. Locks are released between these
// phases, so each later phase compares the scope again. A stale answer after the commit does not
// undo the journal.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

std::unexpected<std::string> journal_failed() { return fail(std::string(kObservationJournalFailed)); }
constexpr db::fixed kJournalFailedText{kObservationJournalFailed};

// Steps 7 to 15 of an observation, inside its transaction: the snapshot
// state, the catalogue, the journalled retirements, and the list to purge.
struct Journalled {
  std::int64_t generation = 0;
  std::int64_t journaled_count = 0;
  std::vector<DiscoveredRetirement> to_purge;
};

// Works inside the caller's transaction and never commits, so an error return leaves the decision
// to the caller, which then does not commit either. The new generation is worked out first because
// the retirement rows store it as their cause.
Result<Journalled> journal_observation(db::Connection& conn, const std::string& account,
                                       const std::string& signature,
                                       const std::vector<CanonicalWorkspaceSnapshotItem>& items) {
  Journalled out;
  {
    const auto stored = TRY(db::query_optional(
        conn, "SELECT observed_generation FROM workspace_access_snapshot_state WHERE account_user_id = ?1",
        kJournalFailedText, db::first_i64, account));
    if (!stored) {
      out.generation = 1;
    } else {
      // The first observation gets 1 and a stored 7 gives 8. A negative value, or the largest one,
      // which has no successor, is refused.
      if (*stored < 0 || *stored == kI64Max) return fail(std::string(kObservationGenerationExhausted));
      out.generation = *stored + 1;
    }
  }
  // Read once, so the snapshot row and every catalogue row of this observation carry the same
  // time.
  const std::int64_t now = time::now_millis();
  const auto snapshot_json = json::to_text(items);
  if (!snapshot_json) return journal_failed();
  {
    // The applied columns are NULL only on the first insert; the conflict branch does not name
    // them, so a later observation leaves them as they are.
    constexpr std::string_view kSql = R"sql(
INSERT INTO workspace_access_snapshot_state
  (account_user_id, observed_signature, observed_snapshot_json, observed_generation, observed_at,
   applied_signature, applied_generation, applied_at)
VALUES (?1, ?2, ?3, ?4, ?5, NULL, NULL, NULL)
ON CONFLICT(account_user_id) DO UPDATE SET
  observed_signature = excluded.observed_signature,
  observed_snapshot_json = excluded.observed_snapshot_json,
  observed_generation = excluded.observed_generation,
  observed_at = excluded.observed_at
)sql";
    TRY_VOID(db::execute(conn, kSql, kJournalFailedText, account, signature, *snapshot_json, out.generation, now));
  }
  std::set<std::string> listed;
  {
    // A workspace listed again after its retirement is not made accessible
    // here: it waits for rejoin.
    constexpr std::string_view kSql = R"sql(
INSERT INTO workspace_server_catalog
  (account_user_id, workspace_id, last_name, last_shortcut, last_role, access_state, first_seen_at,
   last_seen_accessible_at, transition_generation)
VALUES (?1, ?2, ?3, ?4, ?5, 'accessible', ?6, ?6, 0)
ON CONFLICT(account_user_id, workspace_id) DO UPDATE SET
  last_name = excluded.last_name,
  last_shortcut = excluded.last_shortcut,
  last_role = excluded.last_role,
  last_seen_accessible_at = excluded.last_seen_accessible_at,
  access_state = CASE WHEN workspace_server_catalog.access_state IN ('retiring', 'retired', 'rejoining')
                      THEN workspace_server_catalog.access_state ELSE 'accessible' END
)sql";
    // For an entry that already exists, `first_seen_at` and the transition generation are kept. A
    // 'retiring' entry that is listed again gets its new name, shortcut and role but stays
    // 'retiring'. With an empty snapshot the loop does nothing, and every entry selected below
    // counts as missing.
    for (const auto& item : items) {
      TRY_VOID(db::execute(conn, kSql, kJournalFailedText, account, item.id, item.name, item.shortcut, item.role, now));
      listed.insert(item.id);
    }
  }
  // Ids are collected first and acted on after the query ends, so the catalogue is not updated
  // while it is being scanned.
  std::vector<std::string> missing;
  {
    // Entries already 'retiring' or 'retired' are left out, so a continued absence is not
    // journalled again. 'rejoining' is included: a workspace that disappears in the middle of its
    // rejoin is retired once more.
    constexpr std::string_view kSql = R"sql(
SELECT workspace_id FROM workspace_server_catalog
WHERE account_user_id = ?1 AND access_state IN ('accessible', 'unknown', 'rejoining')
ORDER BY workspace_id
)sql";
    TRY_VOID(db::for_each_row(
        conn, kSql, kJournalFailedText,
        [&](const db::Statement& row) -> db::DbStatus {
          auto id = TRY(row.get_text(0));
          if (!listed.contains(id)) missing.push_back(std::move(id));
          return {};
        },
        account));
  }
  out.journaled_count = static_cast<std::int64_t>(missing.size());
  for (const auto& workspace : missing) {
    const auto last_name = read_catalog_last_name(conn, account, workspace);
    if (!last_name) return journal_failed();
    // Two things can be absent, the catalogue row and the name within it; both end as no name.
    const std::optional<std::string> name = *last_name ? (*last_name)->last_name : std::nullopt;
    const auto found = read_retirement_cycle_phase(conn, account, workspace);
    if (!found) return journal_failed();
    std::optional<std::pair<std::int64_t, std::string>> retirement;
    if (*found) retirement.emplace((*found)->retirement_cycle, (*found)->phase);
    // Stays empty when the retirement is already 'discovered', which leaves that row untouched. No
    // row starts cycle 1, a 'rejoined' one in cycle 3 becomes cycle 4 with its measurements
    // cleared, and other phases return to 'discovered' within their cycle.
    std::string_view journal_sql;
    if (!retirement) {
      journal_sql = R"sql(
INSERT INTO workspace_access_retirements
  (account_user_id, workspace_id, retirement_cycle, phase, cause_observed_generation, cause_observed_signature,
   workspace_name, attempt_count, last_safe_error_code)
VALUES (?1, ?2, 1, 'discovered', ?3, ?4, ?5, 0, NULL)
)sql";
    } else if (retirement->second == "rejoined") {
      // Checked before the statement adds one, since the largest cycle number has no successor.
      if (retirement->first == kI64Max) return fail(std::string(kRetirementCycleExhausted));
      journal_sql = R"sql(
UPDATE workspace_access_retirements
SET retirement_cycle = retirement_cycle + 1, phase = 'discovered', cause_observed_generation = ?3,
    cause_observed_signature = ?4, workspace_name = ?5, retired_at = NULL, sqlite_retired_at = NULL,
    cleanup_completed_at = NULL, rejoined_at = NULL, acknowledged_at = NULL, original_outbox_total = NULL,
    original_outbox_executable = NULL, original_recovery_total = NULL, store_counts_json = NULL,
    attempt_count = 0, last_safe_error_code = NULL
WHERE account_user_id = ?1 AND workspace_id = ?2
)sql";
    } else if (retirement->second != "discovered") {
      // The same cycle again: what its first purge measured is kept.
      journal_sql = R"sql(
UPDATE workspace_access_retirements
SET phase = 'discovered', cleanup_completed_at = NULL, rejoined_at = NULL, last_safe_error_code = NULL
WHERE account_user_id = ?1 AND workspace_id = ?2
)sql";
    }
    if (!journal_sql.empty()) {
      auto stmt = conn.prepare(journal_sql);
      if (!stmt) return journal_failed();
      // The choice must follow the branches above: the insert and the new-cycle update use five
      // parameters, the same-cycle update only two.
      const bool new_cause = !retirement || retirement->second == "rejoined";
      const auto bound = new_cause ? stmt->bind_all(account, workspace, out.generation, signature, name)
                                   : stmt->bind_all(account, workspace);
      if (!bound || !stmt->run()) return journal_failed();
    }
    // Entering 'retiring' raises the generation; at the largest value it
    // cannot, and SQLite would store the sum as a real number instead.
    constexpr std::string_view kGenerationFullSql = R"sql(
SELECT EXISTS(SELECT 1 FROM workspace_server_catalog
              WHERE account_user_id = ?1 AND workspace_id = ?2 AND access_state <> 'retiring'
                AND transition_generation >= ?3)
)sql";
    {
      auto full = conn.prepare(kGenerationFullSql);
      // An entry that is already 'retiring' does not match, since its generation will not be
      // raised. A match fails the whole observation, not just this workspace.
      if (!full || !full->bind_all(account, workspace, kI64Max)) return journal_failed();
      const auto row = full->step();
      // SELECT EXISTS returns one row whatever the answer, so a missing row can only be a failure.
      if (!row || !*row) return journal_failed();
      if (full->column_i64(0) != 0) return fail(std::string(kCatalogGenerationExhausted));
    }
    // SQLite evaluates the right-hand sides against the row as it was, so the CASE still sees the
    // old state. An 'accessible' entry at generation 4 becomes 'retiring' at 5, and one already
    // 'retiring' at 5 stays at 5.
    constexpr std::string_view kRetiringSql = R"sql(
UPDATE workspace_server_catalog
SET transition_generation = CASE WHEN access_state = 'retiring' THEN transition_generation
                                 ELSE transition_generation + 1 END,
    access_state = 'retiring'
WHERE account_user_id = ?1 AND workspace_id = ?2
)sql";
    auto stmt = conn.prepare(kRetiringSql);
    if (!stmt || !stmt->bind_all(account, workspace) || !stmt->run()) return journal_failed();
  }
  // Read after the updates, so the rows carry the raised generations. No limit is given, and
  // retirements still 'discovered' from earlier observations come along with the new ones.
  const auto discovered = list_discovered_retirements(conn, account);
  if (!discovered) return journal_failed();
  for (const auto& row : *discovered) {
    out.to_purge.push_back({row.workspace_id, row.retirement_cycle, row.transition_generation});
  }
  return out;
}

}  // namespace

// Ids are compared in canonical form, so two spellings of one workspace count as a duplicate. One
// bad or repeated id refuses the whole snapshot; otherwise the order is kept.
Result<std::vector<CanonicalWorkspaceSnapshotItem>> canonicalise_snapshot_items(
    std::vector<CanonicalWorkspaceSnapshotItem> items) {
  std::set<std::string> seen;
  for (auto& item : items) {
    auto canonical = canonical_server_workspace_id(item.id);
    if (!canonical) return fail(std::string(kSnapshotInvalid));
    if (!seen.insert(*canonical).second) return fail(std::string(kSnapshotDuplicate));
    item.id = std::move(*canonical);
  }
  return items;
}

// The signature and items are checked before any lock is taken, so bad input is an error even
// under a stale scope. The signature is only required to be non-empty and is not compared with the
// items.
Result<ScopedOutcome<WorkspaceObservationResult>> observe_and_reconcile_workspace_snapshot(
    state::AppRuntimeState& runtime, db::DatabaseState& state, const state::NativeWorkspaceScopeToken& scope,
    const std::string& observed_signature, std::vector<CanonicalWorkspaceSnapshotItem> snapshot) {
  using Out = ScopedOutcome<WorkspaceObservationResult>;
  const auto lock_failed = [] { return fail(std::string(kObservationLockFailed)); };
  if (observed_signature.empty()) return fail(std::string(kSnapshotSignatureInvalid));
  const auto items = TRY(canonicalise_snapshot_items(std::move(snapshot)));
  const std::string& account = scope.expected_account_user_id;

  WorkspaceObservationResult result;
  std::vector<DiscoveredRetirement> to_purge;
  {
    auto lifecycle = state.lifecycle->lock();
    if (!lifecycle) return lock_failed();
    const ScopeContext ctx{runtime, state, **lifecycle, scope};
    if (!scope_is_current(ctx)) return Out::stale();
    const auto path = active_path_copy(state);
    if (!path) return lock_failed();
    auto conn = TRY(db::open_database_connection(*path));
    auto tx = db::Transaction::begin(conn);
    if (!tx) return journal_failed();
    auto journalled = TRY(journal_observation(conn, account, observed_signature, items));
    if (!scope_is_current(ctx)) return Out::stale();
    // An error passes through TRY, while false means that the scope changed and the transaction
    // was rolled back.
    if (!TRY(commit_scoped(ctx, std::move(*tx), kObservationJournalFailed))) return Out::stale();
    result.observed_generation = journalled.generation;
    result.journaled_count = journalled.journaled_count;
    // Moved out of the block so that the lifecycle lock and the connection are released before the
    // sync lock is taken. Waiting for the sync lock with the lifecycle lock held would reverse the
    // order used by resume and could deadlock.
    to_purge = std::move(journalled.to_purge);
  }

  // The observation is committed; each purge is its own transaction under the
  // sync lock, so no synchronisation run interleaves with them.
  {
    auto sync = runtime.sync_lock.lock();
    if (!sync) return lock_failed();
    for (const auto& retirement : to_purge) {
      const auto turn = TRY(purge_retirement_turn(runtime, state, scope, retirement, kObservationLockFailed));
      // The journal and the purges finished before this point stay in place; only the counts are
      // lost with the stale answer.
      if (turn == RetirementTurn::Stale) return Out::stale();
      // Any turn that is neither stale nor retired counts as failed, and the loop goes on. Two
      // retired out of three give 2 and 1. The sum can exceed `journaled_count`, because older
      // retirements are in the list too.
      ++(turn == RetirementTurn::Retired ? result.retired_count : result.failed_count);
    }
  }

  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return lock_failed();
  const ScopeContext ctx{runtime, state, **lifecycle, scope};
  if (!scope_is_current(ctx)) return Out::stale();
  auto guard = runtime.auth_commit_guard.lock();
  if (!guard) return lock_failed();
  // `bump_auth_session_generation` needs the guard now held, so it cannot raise the generation
  // between this check and the write below. The earlier check came before the guard and cannot
  // promise that.
  if (!scope_is_current(ctx)) return Out::stale();
  // There is one entry per account, and a new observation replaces the previous one. Failed purges
  // do not prevent the write.
  auto evidence = runtime.observation_evidence.lock();
  if (!evidence) return lock_failed();
  (**evidence)[account] = state::WorkspaceObservationEvidence{scope, observed_signature, result.observed_generation};
  return Out::applied(result);
}

}  // namespace tovemar::workspace_access
