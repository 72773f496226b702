// The one way a workspace-scoped command opens its connection, checks the
// scope or operation token the interface handed back, and commits.
//
// Reading or writing a workspace:
//
//   auto guard = TRY(open_workspace_connection(db_state, workspace_id));
//   // guard.workspace_id() is "default" or an accessible server workspace;
//   // the lifecycle lock is held until `guard` is dropped, so no database
//   // switch, purge, bootstrap, sync run or other workspace command overlaps.
//   TRY(require_entity_in_workspace(guard.connection(), guard.lifecycle(),
//                                   guard.workspace_id(), kTaskWorkspaceQuery, id));
//
// A scope-checked write (the interface passed a NativeWorkspaceScopeToken):
//
//   if (!scope_holds(runtime, db_state, lifecycle, scope)) return Outcome::stale();
//   auto tx = db::Transaction::begin(conn);              // BEGIN IMMEDIATE
//   if (!tx) return fail(...);                           // the caller's failure text
//   if (!scope_holds(...)) return Outcome::stale();      // tx rolls back when dropped
//   ... conditional writes ...
//   const bool committed = TRY(commit_if_scope_current(runtime, db_state, lifecycle,
//                                                      scope, std::move(*tx), kMyFailureCode));
//   return committed ? Outcome::applied(value) : Outcome::stale();
//
// An operation token (operation_token.h) is checked the same way, under the
// guard, with operation_token_is_current or its workspace variants.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "state/scope_tokens.h"
#include "util/poison.h"
#include "util/result.h"
#include "workspace_access/scoped_outcome.h"

namespace tovemar::workspace_access {

using db::DatabaseFileLifecycle;

// The resolved workspace id, the held database-file lifecycle lock and an
// open connection on the active database, owned together for one command.
// Dropping it closes the connection (rolling back a transaction still open)
// and then releases the lock, so no write of this command can reach a file
// that a switch, deletion or quarantine has moved on from. A holder that
// unwinds abnormally poisons the lock; every later open then answers
// "workspace_access_lock_failed".
class NativeWorkspaceGuard {
 public:
  NativeWorkspaceGuard(NativeWorkspaceGuard&&) noexcept = default;
  NativeWorkspaceGuard& operator=(NativeWorkspaceGuard&&) = delete;

  const std::string& workspace_id() const { return workspace_id_; }
  DatabaseFileLifecycle& lifecycle() { return *lock_; }
  db::Connection& connection() { return connection_; }

 private:
  friend Result<NativeWorkspaceGuard> open_workspace_connection(db::DatabaseState&, const std::optional<std::string>&);
  NativeWorkspaceGuard(std::string workspace_id, PoisonGuard<DatabaseFileLifecycle> lock, db::Connection connection)
      : workspace_id_(std::move(workspace_id)), lock_(std::move(lock)), connection_(std::move(connection)) {}

  // Declared so that the connection is closed before the lock is released.
  std::string workspace_id_;
  PoisonGuard<DatabaseFileLifecycle> lock_;
  db::Connection connection_;
};

// Takes the lifecycle lock, opens a connection on the active file (no
// once-per-file preparation) and resolves the workspace: a given id is
// trimmed and a blank one becomes "default" (case is kept, so " DEFAULT "
// resolves to "DEFAULT" and is refused); without an id, the active
// workspace. The workspace must pass require_workspace_access.
// Errors: "workspace_access_lock_failed" (lifecycle lock or active-path
// mutex poisoned), the connection's open error ("database_busy_retryable",
// "database_operation_failed", "database_configuration_failed"), the active
// workspace read's error, "workspace_access_denied".
Result<NativeWorkspaceGuard> open_workspace_connection(db::DatabaseState& state,
                                                       const std::optional<std::string>& workspace_id);

// Whether the interface's scope still holds: scope_token_matches and the
// auth session generation equal to the token's. The caller holds the
// lifecycle lock; this is the check before and after BEGIN of a
// scope-checked write.
bool scope_holds(state::AppRuntimeState& runtime, db::DatabaseState& state, const DatabaseFileLifecycle& lifecycle,
                 const state::NativeWorkspaceScopeToken& scope);

// The commit of every scope-checked write. Under the auth commit guard (so
// no sign-in or sign-out falls between the check and the COMMIT): when the
// scope still holds, COMMIT and answer true; otherwise roll back and answer
// false, which the command reports as "staleScope". A poisoned guard or a
// failed COMMIT rolls back and fails with `failure_code` alone (the
// database's text is dropped). The transaction is ended on every path.
Result<bool> commit_if_scope_current(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                     const DatabaseFileLifecycle& lifecycle, const state::NativeWorkspaceScopeToken& scope,
                                     db::Transaction transaction, std::string_view failure_code);

// The caller's scope and the live state it is compared against, for the
// scope-checked steps of retirement, clean-up and rejoin. The lifecycle
// state is the one behind the lock the caller holds.
struct ScopeContext {
  state::AppRuntimeState& runtime;
  db::DatabaseState& state;
  db::DatabaseFileLifecycle& lifecycle;
  const state::NativeWorkspaceScopeToken& scope;
};

// scope_holds for the context.
bool scope_is_current(const ScopeContext& ctx);

// commit_if_scope_current for the context: true when committed, false
// (rolled back) when the scope changed, else the caller's code.
Result<bool> commit_scoped(const ScopeContext& ctx, db::Transaction transaction, std::string_view failure_code);

// A copy of the active database path; none when its mutex is poisoned (each
// caller words that failure itself).
std::optional<std::filesystem::path> active_path_copy(db::DatabaseState& state);

// Whether a scope-checked step ran or found the scope changed.
enum class Outcome { Applied, Stale };

}  // namespace tovemar::workspace_access
