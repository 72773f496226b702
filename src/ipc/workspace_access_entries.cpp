// Entries of workspace access: the scope and operation tokens the interface
// captures and hands back with later commands, the local workspace list, the
// default workspace's data, and the catalogue, retirement and rejoin of server
// workspaces.
#include "state/runtime_state.h"
#include "db/active_database.h"
#include "ipc/entries.h"
#include "session/device_identity.h"
#include "session/token_commands.h"
#include "workspace_access/catalog_seed.h"
#include "workspace_access/default_data.h"
#include "workspace_access/external_actions.h"
#include "workspace_access/local_workspaces.h"
#include "workspace_access/operation_token.h"
#include "workspace_access/reconciliation_status.h"
#include "workspace_access/rejoin.h"
#include "workspace_access/retirement_resume.h"
#include "workspace_access/scope.h"
#include "workspace_access/snapshot_observation.h"

namespace tovemar::ipc {

namespace {

using namespace tovemar::workspace_access;
using Records = std::vector<WorkspaceLocalRecord>;
using Snapshot = std::vector<CanonicalWorkspaceSnapshotItem>;

// The operations reach the active database through the database layer's
// opener, and the device id and the stored sign-in through the session
// layer, which sits above them.
Result<Records> list(db::DatabaseState& state) { return workspaces_local_list(state, db::open_active_database); }
// The opener is handed over as a function and not called here, which leaves it to the operation to
// decide when the database is opened.
Result<OkResult> replace(db::DatabaseState& state, const Records& workspaces) {
  return workspaces_local_replace(state, workspaces, db::open_active_database);
}
// Keeps two outcomes apart: a failure to load the tokens is returned as an error, while no stored
// sign-in, or one without a user id, gives an empty optional. Callers must not treat the empty
// result as a failed read.
Result<std::optional<std::string>> stored_session_user(db::DatabaseState& state) {
  const auto stored = TRY(session::auth_load_tokens(state));
  return stored ? stored->user_id : std::nullopt;
}
// Passes stored_session_user as a callback, so the operation can look up the stored sign-in
// itself, next to the user id and scope token sent by the caller. The lookup does not happen
// before the call.
Result<bool> replace_for_user(state::AppRuntimeState& runtime, db::DatabaseState& state,
                              const state::NativeWorkspaceScopeToken& scope, const std::string& user_id,
                              const Records& workspaces) {
  return workspaces_local_replace_for_user(runtime, state, scope, user_id, workspaces, stored_session_user);
}
// Supplies the same opener as the list and replace wrappers, so the payload needs nothing for this
// command.
Result<DefaultWorkspaceLocalDataSummary> summary(db::DatabaseState& state) {
  return default_workspace_local_data_summary(state, db::open_active_database);
}
// Hands over two callbacks: one opens the active database, the other gets or creates the device
// id. The target workspace id is the one value that comes from the caller.
Result<DefaultWorkspaceMigrationResult> migrate(db::DatabaseState& state, const std::string& target) {
  return migrate_default_workspace_data(state, target, db::open_active_database,
                                        session::sync_get_or_create_device_id);
}


// Forwards its arguments unchanged and gives the registration a function with exactly the five
// parameters it binds.
Result<ScopedOutcome<WorkspaceObservationResult>> observe(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                          const state::NativeWorkspaceScopeToken& scope,
                                                          const std::string& signature, const Snapshot& snapshot) {
  return observe_and_reconcile_workspace_snapshot(runtime, state, scope, signature, snapshot);
}

}  // namespace

// Registers scope and operation capture and the local workspace commands. The retirement commands
// have their own registration function below, so a dispatcher needs both calls to offer the whole
// set.
void register_workspace_access_entries(Dispatcher& d) {
  using Runtime = State<state::AppRuntimeState>;
  using Db = State<db::DatabaseState>;
  // The workspace operations take the runtime state before the database, the reverse of the
  // transcription entries, so binder lines cannot be copied between the two files as they stand.
  d.sync("workspace_access_capture_scope", workspace_access_capture_scope, Runtime("runtime"), Db("dbState"),
         Arg<std::string>("expectedUserId"));
  // Absent or null: the active workspace.
  d.sync("workspace_access_capture_operation", workspace_access_capture_operation, Runtime("runtime"),
         Db("dbState"), Arg<std::optional<std::string>>("workspaceId"));

  d.sync("workspaces_local_list", list, Db("dbState"));
  d.sync("workspaces_local_replace", replace, Db("dbState"), Arg<Records>("workspaces"));
  // The scope token, user id and records are separate payload values. The user id does not come
  // out of the token here; both are passed to the operation.
  d.sync("workspaces_local_replace_for_user", replace_for_user, Runtime("runtime"), Db("dbState"),
         Arg<state::NativeWorkspaceScopeToken>("scope"), Arg<std::string>("userId"), Arg<Records>("workspaces"));
  d.sync("default_workspace_local_data_summary", summary, Db("dbState"));
  d.sync("migrate_default_workspace_data", migrate, Db("dbState"), Arg<std::string>("targetWorkspaceId"));
}

// Registers the commands for the catalogue, retirement and rejoin. Each of them takes a scope
// token under the key "scope", placed after the states and before the command's own values.
void register_workspace_retirement_entries(Dispatcher& d) {
  using Runtime = State<state::AppRuntimeState>;
  using Db = State<db::DatabaseState>;
  using Participants = State<ExternalCleanupParticipants>;
  using Scope = Arg<state::NativeWorkspaceScopeToken>;

  d.sync("workspace_access_seed_external_ids", workspace_access_seed_external_ids, Runtime("runtime"), Db("dbState"),
         Scope("scope"), Arg<std::vector<std::string>>("workspaceIds"));
  // The key "observedSignature" fills the wrapper's signature parameter, and the snapshot is read
  // as a list of canonical items.
  d.sync("workspace_access_observe_and_reconcile", observe, Runtime("runtime"), Db("dbState"), Scope("scope"),
         Arg<std::string>("observedSignature"), Arg<Snapshot>("canonicalSnapshot"));
  // The generation and the signature are two separate values here, with the generation first; the
  // rejoin command below binds them in the same order.
  d.sync("workspace_access_mark_snapshot_applied", workspace_access_mark_snapshot_applied, Runtime("runtime"),
         Db("dbState"), Scope("scope"), Arg<std::uint64_t>("observedGeneration"),
         Arg<std::string>("observedSignature"));
  // Needs just the database state, and its key is "candidateSignature", unlike the
  // "observedSignature" of the neighbouring commands.
  d.sync("workspace_access_get_reconciliation_status", workspace_access_get_reconciliation_status, Db("dbState"),
         Scope("scope"), Arg<std::string>("candidateSignature"));
  d.sync("workspace_access_list_retirement_notices", workspace_access_list_retirement_notices, Db("dbState"),
         Scope("scope"));
  // The retirement cycle is read as a signed 64-bit number, whereas the observed generation is
  // unsigned.
  d.sync("workspace_access_acknowledge_retirement", workspace_access_acknowledge_retirement, Runtime("runtime"),
         Db("dbState"), Scope("scope"), Arg<std::string>("workspaceId"), Arg<std::int64_t>("retirementCycle"));
  // The cleanup participants are a state, not payload, and stand between the database and the
  // scope. Rejoin is the other command that takes them.
  d.sync("workspace_access_resume", workspace_access_resume, Runtime("runtime"), Db("dbState"),
         Participants("externalCleanupParticipants"), Scope("scope"),
         Arg<std::vector<std::string>>("externalWorkspaceIds"));
  d.sync("workspace_access_complete_external_action", workspace_access_complete_external_action, Runtime("runtime"),
         Db("dbState"), Scope("scope"), Arg<WorkspaceExternalActionKey>("actionKey"));
  d.sync("workspace_access_prepare_rejoin", workspace_access_prepare_rejoin, Runtime("runtime"), Db("dbState"),
         Participants("externalCleanupParticipants"), Scope("scope"), Arg<std::string>("workspaceId"),
         Arg<std::uint64_t>("observedGeneration"), Arg<std::string>("observedSignature"));
}

}  // namespace tovemar::ipc
