// The workspace-scoped connection and the scope-checked commit.
#include "workspace_access/workspace_guard.h"

#include "db/active_workspace.h"
#include "db/connection.h"
#include "util/text.h"
#include "workspace_access/default_workspace.h"
#include "workspace_access/error_codes.h"
#include "workspace_access/guards.h"
#include "workspace_access/scope.h"

namespace tovemar::workspace_access {

// Opens database connections tied to one workspace and lets a transaction commit only while its
// scope still holds. The returned guard takes over the lifecycle lock along with the connection,
// so the lock outlives this call. Later commits compare the scope token and the auth session
// generation under the auth commit guard.
Result<NativeWorkspaceGuard> open_workspace_connection(db::DatabaseState& state,
                                                       const std::optional<std::string>& workspace_id) {
  auto lock = state.lifecycle->lock();
  if (!lock) return fail_code(kWorkspaceAccessLockFailed);
  std::filesystem::path path;
  {
    // The path is copied inside this block so that its lock is released before the database is
    // opened.
    auto active = state.active_path->lock();
    if (!active) return fail_code(kWorkspaceAccessLockFailed);
    path = **active;
  }
  auto conn = TRY(db::open_database_connection(path));
  std::string resolved;
  // An absent id means the active workspace stored in the database; an id that normalises to
  // nothing means the default workspace.
  if (workspace_id) {
    resolved = text::normalize_optional_text(*workspace_id).value_or(std::string(kDefaultWorkspaceId));
  } else {
    resolved = TRY(db::active_workspace_id(conn));
  }
  // A refusal returns here, releasing the connection and the lock before any guard exists.
  TRY(require_workspace_access(conn, **lock, resolved));
  return NativeWorkspaceGuard(std::move(resolved), std::move(*lock), std::move(conn));
}

bool scope_holds(state::AppRuntimeState& runtime, db::DatabaseState& state, const DatabaseFileLifecycle& lifecycle,
                 const state::NativeWorkspaceScopeToken& scope) {
  return scope_token_matches(state, lifecycle, scope) &&
         runtime.auth_session_generation.load() == scope.expected_auth_session_generation;
}

// True means committed, false means the scope was stale and the work rolled back, and an error
// means the lock or the commit failed.
Result<bool> commit_if_scope_current(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                     const DatabaseFileLifecycle& lifecycle, const state::NativeWorkspaceScopeToken& scope,
                                     db::Transaction transaction, std::string_view failure_code) {
  // Held across both the check and the commit, so a change made under this guard cannot fall
  // between them.
  auto guard = runtime.auth_commit_guard.lock();
  if (!guard) {
    transaction.rollback();
    return fail(std::string(failure_code));
  }
  if (!scope_holds(runtime, state, lifecycle, scope)) {
    guard->unlock();
    transaction.rollback();
    return false;
  }
  if (!transaction.commit()) {
    transaction.rollback();
    return fail(std::string(failure_code));
  }
  return true;
}

// Takes no auth commit guard, so the answer may be outdated at once; writes need commit_scoped.
bool scope_is_current(const ScopeContext& ctx) { return scope_holds(ctx.runtime, ctx.state, ctx.lifecycle, ctx.scope); }

Result<bool> commit_scoped(const ScopeContext& ctx, db::Transaction transaction, std::string_view failure_code) {
  return commit_if_scope_current(ctx.runtime, ctx.state, ctx.lifecycle, ctx.scope, std::move(transaction),
                                 failure_code);
}

std::optional<std::filesystem::path> active_path_copy(db::DatabaseState& state) {
  auto guard = state.active_path->lock();
  if (!guard) return std::nullopt;
  return **guard;
}

}  // namespace tovemar::workspace_access
