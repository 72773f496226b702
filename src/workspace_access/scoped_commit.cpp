// Scope-checked steps.
#include "workspace_access/scoped_commit.h"

#include "workspace_access/workspace_guard.h"

namespace tovemar::workspace_access {

// Adapts the scope check and the scoped commit to a ScopeContext, and copies the active path out
// from under its mutex.
bool scope_is_current(const ScopeContext& ctx) { return scope_holds(ctx.runtime, ctx.state, ctx.lifecycle, ctx.scope); }

// Takes the transaction by value, so the caller cannot go on using it afterwards.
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
