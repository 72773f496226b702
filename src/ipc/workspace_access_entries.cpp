// Entries of workspace access: the scope and operation tokens the interface
// captures and hands back with later commands, the local workspace list and
// the default workspace's data.
#include "app/runtime_state.h"
#include "db/active_database.h"
#include "ipc/entries.h"
#include "session/device_identity.h"
#include "session/token_commands.h"
#include "workspace_access/default_data.h"
#include "workspace_access/local_workspaces.h"
#include "workspace_access/operation_token.h"
#include "workspace_access/scope.h"

namespace tovemar::ipc {

namespace {

using namespace tovemar::workspace_access;
using Records = std::vector<WorkspaceLocalRecord>;

// The operations reach the active database through the database layer's
// opener, and the device id and the stored sign-in through the session
// layer, which sits above them.
Result<Records> list(db::DatabaseState& state) { return workspaces_local_list(state, db::open_active_database); }
Result<OkResult> replace(db::DatabaseState& state, const Records& workspaces) {
  return workspaces_local_replace(state, workspaces, db::open_active_database);
}
Result<std::optional<std::string>> stored_session_user(db::DatabaseState& state) {
  const auto stored = TRY(session::auth_load_tokens(state));
  return stored ? stored->user_id : std::nullopt;
}
Result<bool> replace_for_user(app::AppRuntimeState& runtime, db::DatabaseState& state,
                              const NativeWorkspaceScopeToken& scope, const std::string& user_id,
                              const Records& workspaces) {
  return workspaces_local_replace_for_user(runtime, state, scope, user_id, workspaces, stored_session_user);
}
Result<DefaultWorkspaceLocalDataSummary> summary(db::DatabaseState& state) {
  return default_workspace_local_data_summary(state, db::open_active_database);
}
Result<DefaultWorkspaceMigrationResult> migrate(db::DatabaseState& state, const std::string& target) {
  return migrate_default_workspace_data(state, target, db::open_active_database,
                                        session::sync_get_or_create_device_id);
}

}  // namespace

void register_workspace_access_entries(Dispatcher& d) {
  using Runtime = State<app::AppRuntimeState>;
  using Db = State<db::DatabaseState>;
  d.sync("workspace_access_capture_scope", workspace_access_capture_scope, Runtime("runtime"), Db("dbState"),
         Arg<std::string>("expectedUserId"));
  // Absent or null: the active workspace.
  d.sync("workspace_access_capture_operation", workspace_access_capture_operation, Runtime("runtime"),
         Db("dbState"), Arg<std::optional<std::string>>("workspaceId"));

  d.sync("workspaces_local_list", list, Db("dbState"));
  d.sync("workspaces_local_replace", replace, Db("dbState"), Arg<Records>("workspaces"));
  d.sync("workspaces_local_replace_for_user", replace_for_user, Runtime("runtime"), Db("dbState"),
         Arg<NativeWorkspaceScopeToken>("scope"), Arg<std::string>("userId"), Arg<Records>("workspaces"));
  d.sync("default_workspace_local_data_summary", summary, Db("dbState"));
  d.sync("migrate_default_workspace_data", migrate, Db("dbState"), Arg<std::string>("targetWorkspaceId"));
}

}  // namespace tovemar::ipc
