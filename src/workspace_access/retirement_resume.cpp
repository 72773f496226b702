// Retirement resume.
#include "workspace_access/retirement_resume.h"

#include <optional>

#include "db/connection.h"
#include "workspace_access/catalog_seed.h"
#include "workspace_access/mail_epoch.h"
#include "workspace_access/retirement_purge.h"
#include "workspace_access/retirement_queries.h"
#include "workspace_access/store_manifest.h"

namespace tovemar::workspace_access {

namespace {

// Moves an account's retirements forward by one bounded step. The resume call seeds the given ids,
// reads a batch of discovered retirements and purges them while holding the sync lock, then lists
// the pending clean-up actions and lets every lock go before running the native ones. The scope is
// compared again after each gap in the lifecycle lock, and a mismatch ends the call with the stale
// answer. Where both locks are needed, the sync lock is taken before the lifecycle lock.
std::unexpected<std::string> lock_failed() { return fail(std::string(kExternalActionLockFailed)); }

// An account with nothing to purge gives an empty list, which is a success; a failed read of the
// rows becomes the single list-failed code.
Result<std::vector<DiscoveredRetirement>> retirements_to_purge(db::Connection& conn, std::string_view account) {
  const auto rows = list_discovered_retirements(conn, account, kResumeRetirementLimit);
  if (!rows) return fail(std::string(kRetirementResumeListFailed));
  std::vector<DiscoveredRetirement> out;
  for (const auto& row : *rows) out.push_back({row.workspace_id, row.retirement_cycle, row.transition_generation});
  return out;
}

}  // namespace

// A failed action is not an error of this call: it is recorded as a failure and answered with an
// Outcome. An error return means that a lock, the path, the connection or the recording failed,
// and by then the action has already been tried.
Result<Outcome> run_and_record_native_action(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                             const ExternalCleanupParticipants& participants,
                                             const state::NativeWorkspaceScopeToken& scope,
                                             const WorkspaceExternalActionKey& key, bool sync_held,
                                             std::string_view lock_failed_code, NativeRunCounts& counts) {
  // File-system work holds no database lock, so large deletions never block
  // synchronisation or workspace commands.
  const Status executed = execute_native_external_action(state.app_data_dir, participants, key);
  // Declared outside the branch so that the guard lives until the function returns; a guard local
  // to the branch would be released before the outcome is recorded. With `sync_held` it stays
  // empty, because the caller already owns the lock.
  std::optional<PoisonGuard<void>> sync;
  if (!sync_held) {
    auto guard = runtime.sync_lock.lock();
    if (!guard) return fail(std::string(lock_failed_code));
    sync.emplace(std::move(*guard));
  }
  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return fail(std::string(lock_failed_code));
  const ScopeContext ctx{runtime, state, **lifecycle, scope};
  const auto path = active_path_copy(state);
  if (!path) return fail(std::string(lock_failed_code));
  // The path is read and the connection opened only after the action has run, so the record goes
  // to the file that is active now.
  auto conn = TRY(db::open_database_connection(*path));
  const Outcome outcome = executed ? TRY(mark_external_action_complete(ctx, conn, key))
                                   : TRY(record_external_action_failure(ctx, conn, key, executed.error()));
  // A stale outcome adds to neither count, even when the action itself succeeded.
  if (outcome == Outcome::Applied) ++(executed ? counts.completed : counts.failed);
  return outcome;
}

Result<ScopedOutcome<RetirementResumeResult>> workspace_access_resume(
    state::AppRuntimeState& runtime, db::DatabaseState& state, const ExternalCleanupParticipants& participants,
    const state::NativeWorkspaceScopeToken& scope, const std::vector<std::string>& external_workspace_ids) {
  using Out = ScopedOutcome<RetirementResumeResult>;
  const auto seeded = TRY(workspace_access_seed_external_ids(runtime, state, scope, external_workspace_ids));
  if (!seeded.is_applied()) return Out::stale();
  const std::string& account = scope.expected_account_user_id;

  bool retirements_cut = false;
  // Filled under the locks but declared outside their block, so the list can be worked through
  // after they are released.
  std::vector<WorkspaceExternalActionKey> actions;
  {
    auto sync = runtime.sync_lock.lock();
    if (!sync) return lock_failed();
    std::vector<DiscoveredRetirement> retirements;
    {
      auto lifecycle = state.lifecycle->lock();
      if (!lifecycle) return lock_failed();
      const ScopeContext ctx{runtime, state, **lifecycle, scope};
      if (!scope_is_current(ctx)) return Out::stale();
      const auto path = active_path_copy(state);
      if (!path) return lock_failed();
      auto conn = TRY(db::open_database_connection(*path));
      // The lifecycle guard and this connection end with the block, before the purges begin; the
      // sync lock stays held through all of them.
      retirements = TRY(retirements_to_purge(conn, account));
    }
    // A full batch is taken to mean that more may wait: 63 rows leave this false, 64 set it even
    // if there is no 65th.
    retirements_cut = static_cast<std::int64_t>(retirements.size()) == kResumeRetirementLimit;
    for (const auto& retirement : retirements) {
      // A failed purge is noted on its retirement and tried again later.
      const auto turn = TRY(purge_retirement_turn(runtime, state, scope, retirement, kExternalActionLockFailed));
      if (turn == RetirementTurn::Stale) return Out::stale();
    }
    // The lifecycle lock was free during the purges, so the scope, the path and the connection are
    // all obtained afresh. Listing only now also includes actions that became pending during the
    // purges.
    auto lifecycle = state.lifecycle->lock();
    if (!lifecycle) return lock_failed();
    const ScopeContext ctx{runtime, state, **lifecycle, scope};
    if (!scope_is_current(ctx)) return Out::stale();
    const auto path = active_path_copy(state);
    if (!path) return lock_failed();
    auto conn = TRY(db::open_database_connection(*path));
    actions = TRY(list_pending_external_actions(conn, account));
  }

  RetirementResumeResult result;
  NativeRunCounts counts;
  for (const auto& key : actions) {
    // Native code does not run these: they go back to the interface and touch neither count.
    if (key.store_id == kWebviewWorkspaceStorage) {
      result.pending_webview_actions.push_back(key);
      continue;
    }
    // The block above has released the sync lock, hence `false`: the callee takes it for each
    // record.
    const Outcome recorded = TRY(run_and_record_native_action(runtime, state, participants, scope, key, false,
                                                              kExternalActionLockFailed, counts));
    // The stale answer carries no value, so the counts and webview actions gathered so far are
    // dropped, while outcomes already recorded stay recorded.
    if (recorded == Outcome::Stale) return Out::stale();
  }
  result.native_completed_count = counts.completed;
  result.native_failed_count = counts.failed;
  // The order of the tests is the priority. One failed action among a full batch gives
  // "safeRetry", not "moreWork", and a full action list gives "moreWork" even when webview actions
  // are handed back with it.
  if (counts.failed > 0) {
    result.status = "safeRetry";
  } else if (retirements_cut || static_cast<std::int64_t>(actions.size()) == kExternalActionListLimit) {
    result.status = "moreWork";
  } else if (result.pending_webview_actions.empty()) {
    result.status = "drained";
  } else {
    result.status = "pendingWebview";
  }
  return Out::applied(std::move(result));
}

}  // namespace tovemar::workspace_access
