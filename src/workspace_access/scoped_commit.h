// The scope-checked steps of retirement, clean-up and rejoin: what they
// compare the interface's scope against, and their commit.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "util/result.h"
#include "workspace_access/scope_tokens.h"
#include "workspace_access/scoped_outcome.h"

namespace tovemar::workspace_access {

// The caller's scope and the live state it is compared against. The lifecycle
// state is the one behind the lock the caller holds.
struct ScopeContext {
  app::AppRuntimeState& runtime;
  db::DatabaseState& state;
  db::DatabaseFileLifecycle& lifecycle;
  const NativeWorkspaceScopeToken& scope;
};

// scope_holds of workspace_guard.h for the context.
bool scope_is_current(const ScopeContext& ctx);

// commit_if_scope_current of workspace_guard.h for the context: true when
// committed, false (rolled back) when the scope changed, else the caller's
// code.
Result<bool> commit_scoped(const ScopeContext& ctx, db::Transaction transaction, std::string_view failure_code);

// A copy of the active database path; none when its mutex is poisoned (each
// caller words that failure itself).
std::optional<std::filesystem::path> active_path_copy(db::DatabaseState& state);

// Whether a scope-checked step ran or found the scope changed.
enum class Outcome { Applied, Stale };

}  // namespace tovemar::workspace_access
