// Rejoin preparation and the access side of the rejoin bootstrap.
#include "workspace_access/rejoin.h"

#include <limits>

#include "db/connection.h"
#include "json/json.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/mail_epoch.h"
#include "workspace_access/retirement_purge.h"
#include "workspace_access/retirement_queries.h"
#include "workspace_access/retirement_resume.h"
#include "workspace_access/scope.h"
#include "workspace_access/snapshot_observation.h"
#include "workspace_access/guards.h"
#include "workspace_access/workspace_ids.h"

namespace tovemar::workspace_access {

namespace {

// Brings a retired workspace back to 'accessible' in two stages that are joined by a
// WorkspaceRejoinGrant. workspace_access_prepare_rejoin checks the caller's evidence, moves the
// catalogue entry to 'rejoining', finishes the purge and the external actions, and issues the
// grant after prepare_rejoin_sweep. The bootstrap then presents that grant: admit_rejoin_bootstrap
// checks it, rejoin_safety_sweep clears the rows, and complete_rejoin_bootstrap closes the
// retirement. Both stages look up the rows at the grant's transition generation and retirement
// cycle, so a change in either number ends the grant. Preparation releases the lifecycle lock
// between its steps and therefore tests the scope again each time.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

// Copies the constant into an owned string. The std::unexpected return type lets the same helper
// serve functions returning Status and functions returning any Result with a string error.
std::unexpected<std::string> code(std::string_view text) { return fail(std::string(text)); }

// The rows that authorise a rejoin: the catalogue entry at the grant's
// generation joined with its retirement at the grant's cycle, no action of
// that cycle pending. The phase condition differs between the preparation
// sweep and the bootstrap.
Result<std::int64_t> count_authorising_rows(db::Connection& conn, std::string_view account,
                                            std::string_view workspace, std::int64_t generation, std::int64_t cycle,
                                            bool accept_retired) {
  // ?5 switches the phase test. With accept_retired false it binds 0, the second arm cannot match,
  // and a retirement still in 'retired' counts as 0. With true it binds 1 and the same row counts
  // as 1.
  constexpr std::string_view kSql = R"sql(
SELECT COUNT(*) FROM workspace_server_catalog c
INNER JOIN workspace_access_retirements r ON r.account_user_id = c.account_user_id AND r.workspace_id = c.workspace_id
WHERE c.account_user_id = ?1 AND c.workspace_id = ?2 AND c.access_state = 'rejoining'
  AND c.transition_generation = ?3 AND r.retirement_cycle = ?4
  AND (r.phase = 'rejoin_bootstrap_required' OR (?5 = 1 AND r.phase = 'retired'))
  AND NOT EXISTS (SELECT 1 FROM workspace_retirement_external_actions a
                  WHERE a.account_user_id = ?1 AND a.workspace_id = ?2 AND a.retirement_cycle = ?4
                    AND a.state = 'pending')
)sql";
  auto stmt = conn.prepare(kSql);
  // The text "count" does not leave this file: both kinds of caller test only for failure and
  // return a code of their own.
  if (!stmt || !stmt->bind_all(account, workspace, generation, cycle, accept_retired ? 1 : 0)) {
    return fail(std::string("count"));
  }
  // COUNT without GROUP BY yields one row even when nothing matches, so a missing row is a failure
  // and not a count of zero.
  const auto row = stmt->step();
  if (!row || !*row) return fail(std::string("count"));
  const auto count = stmt->get_i64(0);
  if (!count) return fail(std::string("count"));
  return *count;
}

}  // namespace

// Generation and signature are part of the query, so a snapshot that has moved on gives no row and
// is reported as stale, while query and parsing failures are reported as invalid. The ids are
// compared as exact text, so workspace_id has to be in the same canonical form as the stored
// items.
Status verify_rejoin_evidence(db::Connection& conn, std::string_view account_user_id, std::string_view workspace_id,
                              std::int64_t observed_generation, std::string_view observed_signature) {
  if (observed_generation < 0) return code(kRejoinEvidenceInvalid);
  auto stmt = conn.prepare(
      "SELECT observed_snapshot_json FROM workspace_access_snapshot_state WHERE account_user_id = ?1 "
      "AND observed_generation = ?2 AND observed_signature = ?3");
  if (!stmt || !stmt->bind_all(account_user_id, observed_generation, observed_signature)) {
    return code(kRejoinEvidenceInvalid);
  }
  const auto row = stmt->step();
  if (!row) return code(kRejoinEvidenceInvalid);
  if (!*row) return code(kRejoinEvidenceStale);
  const auto text = stmt->get_text(0);
  if (!text) return code(kRejoinEvidenceInvalid);
  const auto items = json::from_text<std::vector<CanonicalWorkspaceSnapshotItem>>(*text);
  if (!items) return code(kRejoinEvidenceInvalid);
  // An empty list, or one without this workspace, falls through to the stale code: the observation
  // exists but no longer supports a rejoin.
  for (const auto& item : *items) {
    if (item.id == workspace_id) return {};
  }
  return code(kRejoinEvidenceStale);
}

// A count other than 1 is an answer, false, and only a failed query is an error. Passing false for
// accept_retired means the preparation sweep must already have moved the phase on.
Result<bool> rejoin_bootstrap_authorized(db::Connection& conn, const state::WorkspaceRejoinGrant& grant) {
  const auto count = count_authorising_rows(conn, grant.scope.expected_account_user_id, grant.workspace_id,
                                            grant.transition_generation, grant.retirement_cycle, false);
  if (!count) return code(kRejoinAuthorizationFailed);
  return *count == 1;
}

// May be repeated: a retirement already in 'rejoin_bootstrap_required' passes both the count and
// the update. The count, the purge and the phase change share one transaction, so the new phase is
// not committed without the deletion.
Result<Outcome> prepare_rejoin_sweep(const ScopeContext& ctx, db::Connection& conn, const state::WorkspaceRejoinGrant& grant) {
  const auto failed = [] { return code(kRejoinSafetySweepFailed); };
  if (!scope_is_current(ctx)) return Outcome::Stale;
  // Makes SQLite overwrite deleted content with zeros. The setting belongs to the connection, so
  // it has to be made on this one, before the purge runs.
  if (!conn.exec("PRAGMA secure_delete = ON")) return failed();
  auto tx = db::Transaction::begin(conn);
  if (!tx) return failed();
  // Tested again with the transaction open, so that the deletion below does not rest on the check
  // made before it.
  if (!scope_is_current(ctx)) return Outcome::Stale;
  const std::string& account = ctx.scope.expected_account_user_id;
  const auto count = count_authorising_rows(conn, account, grant.workspace_id, grant.transition_generation,
                                            grant.retirement_cycle, true);
  if (!count) return failed();
  if (*count != 1) return Outcome::Stale;
  if (!purge_workspace_local_rows(conn, grant.workspace_id)) return failed();
  auto stmt = conn.prepare(
      "UPDATE workspace_access_retirements SET phase = 'rejoin_bootstrap_required', last_safe_error_code = NULL "
      "WHERE account_user_id = ?1 AND workspace_id = ?2 AND retirement_cycle = ?3 "
      "AND phase IN ('retired', 'rejoin_bootstrap_required')");
  if (!stmt || !stmt->bind_all(account, grant.workspace_id, grant.retirement_cycle) || !stmt->run()) return failed();
  // SQLite counts a matched row as changed even if its values stay the same, so a repeated sweep
  // still gives 1. Zero means that the retirement left the two accepted phases or the cycle.
  if (conn.changes() != 1) return Outcome::Stale;
  // A false result from commit_scoped is not an error. It becomes Stale, and the caller then
  // issues no grant.
  return TRY(commit_scoped(ctx, std::move(*tx), kRejoinSafetySweepFailed)) ? Outcome::Applied : Outcome::Stale;
}

// Works in four steps: the evidence check, the transition, the external actions, and the final
// sweep. The transition is committed early, so a "preparing" result or a later error leaves the
// entry in 'rejoining'. Calling again is the way forward, and it takes up the same generation and
// cycle.
Result<ScopedOutcome<RejoinPreparationResult>> workspace_access_prepare_rejoin(
    state::AppRuntimeState& runtime, db::DatabaseState& state, const ExternalCleanupParticipants& participants,
    const state::NativeWorkspaceScopeToken& scope, const std::string& workspace_id, std::uint64_t observed_generation_in,
    const std::string& observed_signature) {
  using Out = ScopedOutcome<RejoinPreparationResult>;
  const auto lock_failed = [] { return code(kRejoinLockFailed); };
  // Trimming serves only this test. The comparisons below use the signature exactly as it was
  // passed.
  if (text::trim(observed_signature).empty()) return code(kRejoinEvidenceInvalid);
  // Keeps the cast below in range: 9223372036854775807 passes, and one more would turn negative as
  // a signed number.
  if (observed_generation_in > static_cast<std::uint64_t>(kI64Max)) return code(kRejoinFreshEvidenceRequired);
  const auto observed_generation = static_cast<std::int64_t>(observed_generation_in);
  const std::string& account = scope.expected_account_user_id;
  {
    // The block ends before the sync lock is requested, so the evidence table is not held while
    // waiting for it.
    auto evidence = runtime.observation_evidence.lock();
    if (!evidence) return lock_failed();
    const auto it = (*evidence)->find(account);
    // The whole scope has to match, not just the account. An observation made under another scope
    // of the same account does not count as fresh.
    if (it == (*evidence)->end() || it->second.scope != scope ||
        it->second.observed_generation != observed_generation ||
        it->second.observed_signature != observed_signature) {
      return code(kRejoinFreshEvidenceRequired);
    }
  }
  // Held until the function returns, also while the external actions run and the lifecycle lock is
  // free.
  auto sync = runtime.sync_lock.lock();
  if (!sync) return lock_failed();

  RejoinStateRow found;
  std::int64_t generation = 0;
  {
    auto lifecycle = state.lifecycle->lock();
    if (!lifecycle) return lock_failed();
    const ScopeContext ctx{runtime, state, **lifecycle, scope};
    // Comes before the id check, so a caller with an outdated scope is told so even when the id is
    // malformed as well.
    if (!scope_is_current(ctx)) return Out::stale();
    if (!is_canonical_server_workspace_id(workspace_id)) return code(kAccessDenied);
    const auto path = active_path_copy(state);
    if (!path) return lock_failed();
    auto conn = TRY(db::open_database_connection(*path));
    auto tx = db::Transaction::begin(conn);
    if (!tx) return code(kRejoinTransitionFailed);
    if (!scope_is_current(ctx)) return Out::stale();
    // The match in memory shows only that the caller knows the latest observation. This one shows
    // that the stored list contains the workspace, read in the same transaction as the update that
    // relies on it.
    TRY_VOID(verify_rejoin_evidence(conn, account, workspace_id, observed_generation, observed_signature));
    {
      const auto row = read_rejoin_state(conn, account, workspace_id);
      if (!row) return code(kRejoinTransitionFailed);
      if (!*row) return code(kAccessDenied);
      // Copied out because the phase and the cycle are still needed after this statement and the
      // transaction are gone.
      found = {(*row)->access_state, (*row)->transition_generation, (*row)->retirement_cycle, (*row)->phase};
    }
    const bool phase_ok = found.phase == "retired" || found.phase == "discovered" ||
                          found.phase == "external_cleanup_pending" || found.phase == "rejoin_bootstrap_required";
    if (!phase_ok) return code(kAccessDenied);
    if (found.access_state == "retiring" || found.access_state == "retired") {
      // Adding 1 to the largest signed value would overflow, so the transition is refused and the
      // entry stays as it is.
      if (found.transition_generation == kI64Max) return code(kTransitionGenerationExhausted);
      // A new number invalidates whatever was tied to the old one. An entry 'retired' at
      // generation 4 becomes 'rejoining' at 5, and a second call finds 5 and keeps it.
      generation = found.transition_generation + 1;
    } else if (found.access_state == "rejoining") {
      // A repeated preparation keeps the generation, so an earlier grant stays valid.
      generation = found.transition_generation;
    } else {
      return code(kAccessDenied);
    }
    auto update = conn.prepare(
        "UPDATE workspace_server_catalog SET access_state = 'rejoining', transition_generation = ?3 "
        "WHERE account_user_id = ?1 AND workspace_id = ?2 AND access_state IN ('retiring', 'retired', 'rejoining')");
    if (!update || !update->bind_all(account, workspace_id, generation) || !update->run()) {
      return code(kRejoinTransitionFailed);
    }
    if (conn.changes() != 1) return code(kRejoinTransitionStale);
    // Has to be committed before the purge below, which uses a second connection and compares the
    // catalogue's generation with the new number.
    if (!TRY(commit_scoped(ctx, std::move(*tx), kRejoinTransitionFailed))) return Out::stale();

    // In this phase the local rows have not been purged yet. The other accepted phases are set
    // only after a purge.
    if (found.phase == "discovered") {
      auto purge_conn = TRY(db::open_database_connection(*path));
      TRY_VOID(advance_mail_epoch_for_workspace(runtime, **lifecycle, purge_conn, workspace_id));
      // Gets the new generation, not the one in found. The old number would no longer match the
      // catalogue and would make the purge report Stale.
      const Outcome purged = TRY(retire_discovered_workspace(
          ctx, purge_conn, DiscoveredRetirement{workspace_id, found.retirement_cycle, generation}));
      if (purged == Outcome::Stale) return Out::stale();
    }
  }

  // Reads the active path afresh on each call, because the lifecycle lock is released between the
  // two uses. Both callers hold that lock.
  const auto list_pending = [&]() -> Result<std::vector<WorkspaceExternalActionKey>> {
    const auto path = active_path_copy(state);
    if (!path) return lock_failed();
    auto conn = TRY(db::open_database_connection(*path));
    return list_retirement_pending_actions(conn, account, workspace_id, found.retirement_cycle);
  };

  RejoinPreparationResult result;
  NativeRunCounts counts;
  std::vector<WorkspaceExternalActionKey> pending;
  {
    // Locked only for the listing. The native actions below run without the lifecycle lock.
    auto lifecycle = state.lifecycle->lock();
    if (!lifecycle) return lock_failed();
    pending = TRY(list_pending());
  }
  for (const auto& key : pending) {
    // Web view storage is not cleaned here. The action is handed to the caller and stays pending
    // until it is reported done, so the call that first finds it normally ends in "preparing".
    if (key.store_id == kWebviewWorkspaceStorage) {
      result.pending_external_actions.push_back(key);
      continue;
    }
    const Outcome recorded =
        TRY(run_and_record_native_action(runtime, state, participants, scope, key, true, kRejoinLockFailed, counts));
    if (recorded == Outcome::Stale) return Out::stale();
  }
  result.native_completed_count = counts.completed;
  result.native_failed_count = counts.failed;

  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return lock_failed();
  const ScopeContext ctx{runtime, state, **lifecycle, scope};
  if (!scope_is_current(ctx)) return Out::stale();
  // Listed again because actions were completed since the first listing. This second result, not
  // the first, decides whether a grant may be issued.
  const auto remaining = TRY(list_pending());
  if (remaining.empty() && counts.failed == 0) {
    // Filled by position. The cycle and the generation are both 64-bit integers, so exchanging
    // them would compile and yield a grant that matches no row.
    const state::WorkspaceRejoinGrant grant{scope, workspace_id, found.retirement_cycle, generation};
    const auto path = active_path_copy(state);
    if (!path) return lock_failed();
    auto conn = TRY(db::open_database_connection(*path));
    if (TRY(prepare_rejoin_sweep(ctx, conn, grant)) == Outcome::Stale) return Out::stale();
    result.status = "ready";
    // The list was collected before the second listing, so it may name actions that have been
    // completed since.
    result.pending_external_actions.clear();
    result.grant = grant;
    // Keyed by workspace id, so a newer grant replaces the earlier one for that workspace.
    if (auto grants = runtime.rejoin_grants.lock()) (**grants)[workspace_id] = grant;
    return Out::applied(std::move(result));
  }
  result.status = "preparing";
  return Out::applied(std::move(result));
}

// Checks against the latest observation, not the one the grant was made from. A newer observation
// is accepted as long as it has the same scope and still lists the workspace.
Status require_rejoin_grant(state::AppRuntimeState& runtime, db::Connection& conn, const state::WorkspaceRejoinGrant& grant) {
  std::optional<state::WorkspaceObservationEvidence> evidence;
  {
    auto table = runtime.observation_evidence.lock();
    if (!table) return code(kAccessDenied);
    const auto it = (*table)->find(grant.scope.expected_account_user_id);
    if (it == (*table)->end() || it->second.scope != grant.scope) return code(kAccessDenied);
    // Copied so that the table lock is released before the database is read.
    evidence = it->second;
  }
  if (!verify_rejoin_evidence(conn, grant.scope.expected_account_user_id, grant.workspace_id,
                              evidence->observed_generation, evidence->observed_signature)) {
    return code(kAccessDenied);
  }
  return {};
}

// Compares the grant with live state: the scope token, the session generation, the bound account
// and the database rows. A failed query and a count other than 1 give the same denial, so the
// caller cannot tell them apart.
Status require_rejoin_bootstrap_ready(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                      const db::DatabaseFileLifecycle& lifecycle, db::Connection& conn,
                                      const state::WorkspaceRejoinGrant& grant) {
  if (!scope_token_matches(state, lifecycle, grant.scope) ||
      runtime.auth_session_generation.load() != grant.scope.expected_auth_session_generation) {
    return code(kAccessDenied);
  }
  if (!is_canonical_server_workspace_id(grant.workspace_id)) return code(kAccessDenied);
  // The binding is optional and has to be tested before it is read. With no bound account the
  // grant is denied.
  if (!lifecycle.bound_account_user_id || *lifecycle.bound_account_user_id != grant.scope.expected_account_user_id) {
    return code(kAccessDenied);
  }
  const auto count = count_authorising_rows(conn, *lifecycle.bound_account_user_id, grant.workspace_id,
                                            grant.transition_generation, grant.retirement_cycle, false);
  if (!count || *count != 1) return code(kAccessDenied);
  return {};
}

// One sync_state row is enough to refuse. The preparation sweep deletes those rows, so a count
// above zero means one was written afterwards.
Status require_no_sync_state(db::Connection& conn, const state::WorkspaceRejoinGrant& grant) {
  auto stmt = conn.prepare("SELECT COUNT(*) FROM sync_state WHERE workspace_id = ?1");
  if (!stmt || !stmt->bind_all(grant.workspace_id)) return code(kAccessDenied);
  const auto row = stmt->step();
  if (!row || !*row) return code(kAccessDenied);
  const auto count = stmt->get_i64(0);
  if (!count || *count != 0) return code(kAccessDenied);
  return {};
}

// Stops at the first denial, so the queries on the snapshot and on sync_state run only once the
// scope and the catalogue rows fit the grant.
Status admit_rejoin_bootstrap(state::AppRuntimeState& runtime, db::DatabaseState& state,
                              const db::DatabaseFileLifecycle& lifecycle, db::Connection& conn,
                              const state::WorkspaceRejoinGrant& grant) {
  TRY_VOID(require_rejoin_bootstrap_ready(runtime, state, lifecycle, conn, grant));
  TRY_VOID(require_rejoin_grant(runtime, conn, grant));
  return require_no_sync_state(conn, grant);
}

// Authorisation comes first, so a stale grant deletes nothing. The function opens no transaction,
// and the caller has to roll back its own if the purge fails halfway.
Status rejoin_safety_sweep(db::Connection& conn, const state::WorkspaceRejoinGrant& grant) {
  if (!TRY(rejoin_bootstrap_authorized(conn, grant))) return code(kRejoinBootstrapStale);
  return purge_workspace_local_rows(conn, grant.workspace_id);
}

// Makes two updates whose order matters, because the catalogue update requires the phase
// 'rejoined' that the retirement update writes. On any error the caller must roll back, since the
// first update may already be in place.
Status complete_rejoin_bootstrap(db::Connection& conn, const state::WorkspaceRejoinGrant& grant) {
  if (!TRY(rejoin_bootstrap_authorized(conn, grant))) return code(kRejoinBootstrapStale);
  const std::string& account = grant.scope.expected_account_user_id;
  // Read once, so rejoined_at and last_seen_accessible_at carry the same time.
  const std::int64_t now = time::now_millis();
  // COALESCE keeps an earlier clean-up time and fills it in only if the retirement never recorded
  // one.
  constexpr std::string_view kRetirementSql = R"sql(
UPDATE workspace_access_retirements
SET phase = 'rejoined', rejoined_at = ?5, cleanup_completed_at = COALESCE(cleanup_completed_at, ?5),
    last_safe_error_code = NULL
WHERE account_user_id = ?1 AND workspace_id = ?2 AND retirement_cycle = ?3 AND phase = 'rejoin_bootstrap_required'
  AND EXISTS (SELECT 1 FROM workspace_server_catalog c
              WHERE c.account_user_id = ?1 AND c.workspace_id = ?2 AND c.access_state = 'rejoining'
                AND c.transition_generation = ?4)
)sql";
  constexpr std::string_view kCatalogSql = R"sql(
UPDATE workspace_server_catalog SET access_state = 'accessible', last_seen_accessible_at = ?5
WHERE account_user_id = ?1 AND workspace_id = ?2 AND access_state = 'rejoining' AND transition_generation = ?4
  AND EXISTS (SELECT 1 FROM workspace_access_retirements r
              WHERE r.account_user_id = ?1 AND r.workspace_id = ?2 AND r.retirement_cycle = ?3
                AND r.phase = 'rejoined')
)sql";
  // Both statements number their parameters alike, ?1 to ?5, so a single bind list serves them. A
  // change to one numbering has to be made in the other too.
  for (std::string_view sql : {kRetirementSql, kCatalogSql}) {
    auto stmt = conn.prepare(sql);
    if (!stmt ||
        !stmt->bind_all(account, grant.workspace_id, grant.retirement_cycle, grant.transition_generation, now) ||
        !stmt->run()) {
      return code(kRejoinCompletionFailed);
    }
    // Anything but one row means that the generation, cycle or phase no longer fits the grant.
    if (conn.changes() != 1) return code(kRejoinBootstrapStale);
  }
  return {};
}

}  // namespace tovemar::workspace_access
