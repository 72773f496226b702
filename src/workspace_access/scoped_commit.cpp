// Scope-checked commits.
#include "workspace_access/scoped_commit.h"

#include "workspace_access/scope.h"

namespace tovemar::workspace_access {

bool scope_is_current(const ScopeContext& ctx) {
  return scope_token_matches(ctx.state, ctx.lifecycle, ctx.scope) &&
         ctx.runtime.auth_session_generation.load() == ctx.scope.expected_auth_session_generation;
}

Result<bool> commit_if_scope_current(const ScopeContext& ctx, db::Connection& conn, std::string_view failure_code) {
  RollbackIfOpen rollback(conn);
  // The guard serialises this comparison and COMMIT against a sign-in or
  // sign-out bumping the generation half way.
  auto guard = ctx.runtime.auth_commit_guard.lock();
  if (!guard) return fail(std::string(failure_code));
  if (!scope_is_current(ctx)) return false;
  if (!conn.exec("COMMIT")) return fail(std::string(failure_code));
  return true;
}

std::optional<std::filesystem::path> active_path_copy(db::DatabaseState& state) {
  auto guard = state.active_path->lock();
  if (!guard) return std::nullopt;
  return **guard;
}

RollbackIfOpen::~RollbackIfOpen() {
  if (conn_ && conn_.in_transaction()) (void)conn_.exec("ROLLBACK");
}

}  // namespace tovemar::workspace_access
