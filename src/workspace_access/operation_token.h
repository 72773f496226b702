// Operation tokens: which workspace an operation belongs to and the state of
// access, account and database file when it started. An operation that
// writes later (a sync run, a job, a queued mutation) asks whether its token
// is still current; a retired or rejoined workspace, another account,
// another database or a replaced file makes it stale, and the caller refuses
// the write with its own stale answer.
//
// Every routine here takes the connection and the lifecycle record of a held
// lifecycle lock (as a rule those of a NativeWorkspaceGuard). The checks
// never fail: any error inside them means "not current".
#pragma once

#include <optional>
#include <string_view>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "state/scope_tokens.h"
#include "util/result.h"

namespace tovemar::workspace_access {

using db::DatabaseFileLifecycle;

// "default" gets a token without scope and generation 0; a server workspace
// gets the bound account's scope (its auth session generation left 0: these
// tokens do not follow sign-ins) and the catalogue's transition generation.
// Errors: "workspace_access_denied", "workspace_access_scope_unavailable".
Result<state::NativeWorkspaceOperationToken> capture_operation_token(db::DatabaseState& state, db::Connection& conn,
                                                              const DatabaseFileLifecycle& lifecycle,
                                                              std::string_view workspace_id);

// The same, pinned to the exact database file by a binding ("default" too).
Result<state::NativeWorkspaceOperationToken> capture_bound_operation_token(db::DatabaseState& state, db::Connection& conn,
                                                                    const DatabaseFileLifecycle& lifecycle,
                                                                    std::string_view workspace_id);

// The binding (when the token has one) is current; then "default" is
// current; otherwise the scope matches and the workspace is still accessible
// at the token's transition generation.
bool operation_token_is_current(db::DatabaseState& state, db::Connection& conn,
                                const DatabaseFileLifecycle& lifecycle, const state::NativeWorkspaceOperationToken& token);

// For a writer that knows its workspace and follows sign-ins: the token must
// carry the current auth session generation and name exactly that
// workspace, then be current.
bool operation_token_is_current_for_workspace(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                              db::Connection& conn, const DatabaseFileLifecycle& lifecycle,
                                              const state::NativeWorkspaceOperationToken& token,
                                              std::string_view workspace_id);

// The token names exactly that workspace and is current.
bool operation_token_matches_workspace(db::DatabaseState& state, db::Connection& conn,
                                       const DatabaseFileLifecycle& lifecycle,
                                       const state::NativeWorkspaceOperationToken& token, std::string_view workspace_id);

// The command: opens the workspace-scoped connection for the given id
// (absent: the active workspace) and captures its token. Errors are those of
// open_workspace_connection and capture_operation_token.
Result<state::NativeWorkspaceOperationToken> workspace_access_capture_operation(
    state::AppRuntimeState& runtime, db::DatabaseState& state, const std::optional<std::string>& workspace_id);

}  // namespace tovemar::workspace_access
