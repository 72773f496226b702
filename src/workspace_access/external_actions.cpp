// External clean-up actions: keys, listings and outcomes.
#include "workspace_access/external_actions.h"

#include "db/connection.h"
#include "util/time.h"
#include "workspace_access/retirement_purge.h"
#include "workspace_access/retirement_queries.h"
#include "workspace_access/store_manifest.h"
#include "workspace_access/guards.h"
#include "workspace_access/workspace_ids.h"

namespace tovemar::workspace_access {

namespace {

// Every row must be a valid key: an invalid one is never executed nor skipped
// silently, it fails the whole listing.
Result<std::vector<WorkspaceExternalActionKey>> checked_keys(const db::DbResult<std::vector<ExternalActionRow>>& rows) {
  // A failed query is reduced to the listing code here; the database's message goes no further.
  if (!rows) return fail(std::string(kExternalActionListFailed));
  std::vector<WorkspaceExternalActionKey> keys;
  for (const auto& row : *rows) {
    WorkspaceExternalActionKey key{row.workspace_id, row.retirement_cycle, row.store_id, row.locator_token};
    // The first bad key ends the listing with its own code and drops the keys gathered so far: if
    // the second of three rows is bad, the caller gets no keys at all.
    TRY_VOID(validate_external_action_key(key));
    keys.push_back(std::move(key));
  }
  return keys;
}

}  // namespace

Result<std::string> validate_native_locator(std::string_view locator) {
  const auto invalid = [] { return fail(std::string(kExternalLocatorInvalid)); };
  // Separators and the colon are refused on every platform, whatever the local path rules are.
  // ".." is refused anywhere in the text, so "a..b" fails too.
  if (locator.empty() || locator == "." || locator == ".." || locator.find("..") != std::string_view::npos ||
      locator.find_first_of("/\\:") != std::string_view::npos) {
    return invalid();
  }
  // Asks the platform's own path rules as well: the text must be a single final component, with no
  // root or parent part.
  if (std::filesystem::path(locator).filename() != std::filesystem::path(locator)) return invalid();
  const auto canonical = lower_hyphenated_uuid(locator);
  // The text must already equal its canonical form. A UUID in another spelling is refused, not
  // rewritten, so the token in the key and the directory name cannot drift apart.
  if (!canonical || *canonical == "00000000-0000-0000-0000-000000000000" || *canonical != locator) return invalid();
  return std::string(locator);
}

Status validate_external_action_key(const WorkspaceExternalActionKey& key) {
  const auto invalid = [] { return fail(std::string(kExternalActionInvalid)); };
  // The checks run in order and the first failure picks the code: a key with cycle 0 and a bad
  // locator reports the invalid action, not the locator.
  if (!is_canonical_server_workspace_id(key.workspace_id)) return invalid();
  if (key.retirement_cycle <= 0) return invalid();
  const StoreId store = TRY(external_store_id_from_name(key.store_id));
  // The local variable does not hide the namespace here, because name lookup before :: ignores
  // variables.
  if (store == store::kWebviewWorkspaceStorage) {
    if (key.locator_token != key.workspace_id) return invalid();
    return {};
  }
  // Only the verdict counts; the returned copy of the locator is dropped.
  TRY(validate_native_locator(key.locator_token));
  return {};
}

Result<std::vector<WorkspaceExternalActionKey>> list_pending_external_actions(db::Connection& conn,
                                                                              std::string_view account_user_id) {
  // The limit is passed to the query, so the key check sees only the rows that come back. Once
  // those are completed they are no longer pending, and the next call can reach later ones.
  return checked_keys(query_pending_external_actions(conn, account_user_id, kExternalActionListLimit));
}

Result<std::vector<WorkspaceExternalActionKey>> list_retirement_pending_actions(db::Connection& conn,
                                                                                std::string_view account_user_id,
                                                                                std::string_view workspace_id,
                                                                                std::int64_t retirement_cycle) {
  // No limit is passed, unlike in the account-wide listing.
  return checked_keys(list_cycle_pending_external_actions(conn, account_user_id, workspace_id, retirement_cycle));
}

Result<Outcome> mark_external_action_complete(const ScopeContext& ctx, db::Connection& conn,
                                              const WorkspaceExternalActionKey& key) {
  const auto failed = [] { return fail(std::string(kExternalActionCompleteFailed)); };
  // The scope is tested before any work, again once the transaction has begun, and finally through
  // commit_scoped, since it may change between these points.
  if (!scope_is_current(ctx)) return Outcome::Stale;
  TRY_VOID(validate_external_action_key(key));
  auto tx = db::Transaction::begin(conn);
  if (!tx) return failed();
  if (!scope_is_current(ctx)) return Outcome::Stale;
  const std::string& account = ctx.scope.expected_account_user_id;

  // COALESCE keeps a completion time that is already set. The EXISTS clause lets an action
  // complete only while its retirement is in the external clean-up phase.
  constexpr std::string_view kCompleteSql = R"sql(
UPDATE workspace_retirement_external_actions
SET state = 'complete', completed_at = COALESCE(completed_at, ?6), last_safe_error_code = NULL
WHERE account_user_id = ?1 AND workspace_id = ?2 AND retirement_cycle = ?3 AND store_id = ?4
  AND locator_token = ?5 AND state = 'pending'
  AND EXISTS (SELECT 1 FROM workspace_access_retirements r
              WHERE r.account_user_id = ?1 AND r.workspace_id = ?2 AND r.retirement_cycle = ?3
                AND r.phase = 'external_cleanup_pending')
)sql";
  auto complete = conn.prepare(kCompleteSql);
  if (!complete ||
      !complete->bind_all(account, key.workspace_id, key.retirement_cycle, key.store_id, key.locator_token,
                          time::now_millis()) ||
      !complete->run()) {
    return failed();
  }
  // Read the count before running another write on this connection, which would replace it. On a
  // first completion it is 1 and the query below is skipped. On a repeat it is 0, the query counts
  // 1 complete row and the call goes on. For an unknown key both are 0, which is the stale
  // failure.
  if (conn.changes() == 0) {
    // Completing twice is fine; a key that was never pending here is not.
    constexpr std::string_view kDoneSql = R"sql(
SELECT COUNT(*) FROM workspace_retirement_external_actions
WHERE account_user_id = ?1 AND workspace_id = ?2 AND retirement_cycle = ?3 AND store_id = ?4
  AND locator_token = ?5 AND state = 'complete'
)sql";
    auto done = conn.prepare(kDoneSql);
    if (!done || !done->bind_all(account, key.workspace_id, key.retirement_cycle, key.store_id, key.locator_token)) {
      return failed();
    }
    const auto row = done->step();
    if (!row || !*row) return failed();
    const auto count = done->get_i64(0);
    if (!count) return failed();
    if (*count == 0) return fail(std::string(kExternalActionStale));
  }
  // Runs inside the same transaction, so the completed action and the finished retirement are
  // committed together. It also runs after a repeated completion, which gives the retirement
  // another chance to finish.
  TRY_VOID(mark_retired_if_clean(conn, account, key.workspace_id, key.retirement_cycle));
  const bool committed = TRY(commit_scoped(ctx, std::move(*tx), kExternalActionCompleteFailed));
  // A false result is no error: the scope no longer held at commit, and the caller sees Stale.
  return committed ? Outcome::Applied : Outcome::Stale;
}

Result<Outcome> record_external_action_failure(const ScopeContext& ctx, db::Connection& conn,
                                               const WorkspaceExternalActionKey& key, std::string_view code) {
  const auto failed = [] { return fail(std::string(kExternalActionErrorRecordFailed)); };
  // The key is not validated here; its fields only select rows. Neither update checks how many
  // rows it matched, so Applied means that the transaction was committed, not that a row changed.
  if (!scope_is_current(ctx)) return Outcome::Stale;
  auto tx = db::Transaction::begin(conn);
  if (!tx) return failed();
  if (!scope_is_current(ctx)) return Outcome::Stale;
  const std::string& account = ctx.scope.expected_account_user_id;
  constexpr std::string_view kActionSql = R"sql(
UPDATE workspace_retirement_external_actions
SET attempt_count = attempt_count + 1, last_safe_error_code = ?6
WHERE account_user_id = ?1 AND workspace_id = ?2 AND retirement_cycle = ?3 AND store_id = ?4
  AND locator_token = ?5 AND state = 'pending'
)sql";
  // Attempts are counted on the retirement as well as on the action, so with two actions failing
  // once each, each action gains 1 and the retirement gains 2. The code of the latest failure
  // replaces the earlier one on the retirement.
  constexpr std::string_view kRetirementSql = R"sql(
UPDATE workspace_access_retirements
SET attempt_count = attempt_count + 1, last_safe_error_code = ?4
WHERE account_user_id = ?1 AND workspace_id = ?2 AND retirement_cycle = ?3 AND phase = 'external_cleanup_pending'
)sql";
  auto action = conn.prepare(kActionSql);
  if (!action ||
      !action->bind_all(account, key.workspace_id, key.retirement_cycle, key.store_id, key.locator_token, code) ||
      !action->run()) {
    return failed();
  }
  auto retirement = conn.prepare(kRetirementSql);
  if (!retirement || !retirement->bind_all(account, key.workspace_id, key.retirement_cycle, code) ||
      !retirement->run()) {
    return failed();
  }
  // Both counters go into one commit, so the action and its retirement cannot record different
  // attempts because of a failure between the updates.
  const bool committed = TRY(commit_scoped(ctx, std::move(*tx), kExternalActionErrorRecordFailed));
  return committed ? Outcome::Applied : Outcome::Stale;
}

Result<ScopedOutcome<Unit>> workspace_access_complete_external_action(state::AppRuntimeState& runtime,
                                                                      db::DatabaseState& state,
                                                                      const state::NativeWorkspaceScopeToken& scope,
                                                                      const WorkspaceExternalActionKey& action_key) {
  if (action_key.store_id != kWebviewWorkspaceStorage) return fail(std::string(kExternalActionNotWebview));
  // The sync lock is taken before the lifecycle lock; code that needs both must keep this order,
  // or two threads could deadlock. Both guards live until the function returns, so the scope
  // check, the update and the commit all run under them.
  auto sync = runtime.sync_lock.lock();
  if (!sync) return fail(std::string(kExternalActionLockFailed));
  auto lifecycle = state.lifecycle->lock();
  if (!lifecycle) return fail(std::string(kExternalActionLockFailed));
  const ScopeContext ctx{runtime, state, **lifecycle, scope};
  // Checked before the path is copied, so a stale scope opens no connection.
  if (!scope_is_current(ctx)) return ScopedOutcome<Unit>::stale();
  const auto path = active_path_copy(state);
  if (!path) return fail(std::string(kExternalActionLockFailed));
  // This call uses a connection of its own. It is declared after the guards and therefore
  // destroyed before they release their locks.
  auto conn = TRY(db::open_database_connection(*path));
  const Outcome outcome = TRY(mark_external_action_complete(ctx, conn, action_key));
  if (outcome == Outcome::Stale) return ScopedOutcome<Unit>::stale();
  return ScopedOutcome<Unit>::applied(Unit{});
}

}  // namespace tovemar::workspace_access
