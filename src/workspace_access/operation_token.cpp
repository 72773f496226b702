// Capturing and checking operation tokens.
#include "workspace_access/operation_token.h"

#include "workspace_access/default_workspace.h"
#include "workspace_access/error_codes.h"
#include "workspace_access/guards.h"
#include "workspace_access/scope.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::workspace_access {

// Captures what a workspace operation depends on and later compares it with the present state.
// Capture checks access first, then records the generation and, for a server workspace, the
// account, path fingerprint, file generation and selection epoch. The checking routines build on
// one another: the two that take a workspace id compare plain fields first and then hand over to
// operation_token_is_current, which queries the database last.
Result<state::NativeWorkspaceOperationToken> capture_operation_token(db::DatabaseState& state, db::Connection& conn,
                                                              const DatabaseFileLifecycle& lifecycle,
                                                              std::string_view workspace_id) {
  const std::int64_t generation = TRY(require_workspace_access(conn, lifecycle, workspace_id));
  state::NativeWorkspaceOperationToken token;
  token.workspace_id = std::string(workspace_id);
  token.transition_generation = generation;
  if (workspace_id == kDefaultWorkspaceId) return token;
  if (!lifecycle.bound_account_user_id) return fail_code(kWorkspaceAccessDenied);
  std::filesystem::path path;
  {
    // The path lock is held just long enough to copy the path, so the fingerprint is computed
    // without it.
    auto guard = state.active_path->lock();
    if (!guard) return fail_code(kWorkspaceAccessScopeUnavailable);
    path = **guard;
  }
  std::string fingerprint = TRY(database_path_fingerprint(path));
  // The file generation and the fingerprint come from the same copied path, so both describe one
  // file.
  token.scope = state::NativeWorkspaceScopeToken{*lifecycle.bound_account_user_id, std::move(fingerprint),
                                          lifecycle.file_generation(path), lifecycle.selection_epoch, 0};
  return token;
}

Result<state::NativeWorkspaceOperationToken> capture_bound_operation_token(db::DatabaseState& state, db::Connection& conn,
                                                                    const DatabaseFileLifecycle& lifecycle,
                                                                    std::string_view workspace_id) {
  auto token = TRY(capture_operation_token(state, conn, lifecycle, workspace_id));
  // The binding is added after the access check has passed, and a failure here discards the token.
  token.database_binding = TRY(current_database_binding(state, lifecycle));
  return token;
}

bool operation_token_is_current(db::DatabaseState& state, db::Connection& conn,
                                const DatabaseFileLifecycle& lifecycle, const state::NativeWorkspaceOperationToken& token) {
  // Stands before the "default" exit, so that a bound "default" token can go stale too.
  if (!database_binding_is_current(state, lifecycle, token)) return false;
  if (token.workspace_id == kDefaultWorkspaceId) return true;
  if (!token.scope) return false;
  if (!scope_token_matches(state, lifecycle, *token.scope)) return false;
  const auto generation = require_workspace_access(conn, lifecycle, token.workspace_id);
  // An access error leaves no generation and so reads as not current. A token captured at
  // generation 4 is stale once the catalogue gives 5.
  return generation && *generation == token.transition_generation;
}

bool operation_token_is_current_for_workspace(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                              db::Connection& conn, const DatabaseFileLifecycle& lifecycle,
                                              const state::NativeWorkspaceOperationToken& token,
                                              std::string_view workspace_id) {
  // The capture routines here do not write this token field, so the value compared is one set
  // outside them.
  if (token.auth_session_generation != runtime.auth_session_generation.load()) return false;
  if (token.workspace_id != workspace_id) return false;
  return operation_token_is_current(state, conn, lifecycle, token);
}

bool operation_token_matches_workspace(db::DatabaseState& state, db::Connection& conn,
                                       const DatabaseFileLifecycle& lifecycle,
                                       const state::NativeWorkspaceOperationToken& token, std::string_view workspace_id) {
  // A different workspace id ends the test before any database query.
  return token.workspace_id == workspace_id && operation_token_is_current(state, conn, lifecycle, token);
}

Result<state::NativeWorkspaceOperationToken> workspace_access_capture_operation(
    state::AppRuntimeState& /*runtime*/, db::DatabaseState& state, const std::optional<std::string>& workspace_id) {
  // The guard lives until the capture has returned, and its workspace id is the resolved one,
  // which matters when the argument is absent.
  auto guard = TRY(open_workspace_connection(state, workspace_id));
  return capture_operation_token(state, guard.connection(), guard.lifecycle(), guard.workspace_id());
}

}  // namespace tovemar::workspace_access
