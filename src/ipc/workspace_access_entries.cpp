// Entries of workspace access: the scope and operation tokens the interface
// captures and hands back with later commands.
#include "app/runtime_state.h"
#include "ipc/entries.h"
#include "workspace_access/operation_token.h"
#include "workspace_access/scope.h"

namespace tovemar::ipc {

using namespace tovemar::workspace_access;

void register_workspace_access_entries(Dispatcher& d) {
  using Runtime = State<app::AppRuntimeState>;
  using Db = State<db::DatabaseState>;
  d.sync("workspace_access_capture_scope", workspace_access_capture_scope, Runtime("runtime"), Db("dbState"),
         Arg<std::string>("expectedUserId"));
  // Absent or null: the active workspace.
  d.sync("workspace_access_capture_operation", workspace_access_capture_operation, Runtime("runtime"),
         Db("dbState"), Arg<std::optional<std::string>>("workspaceId"));
}

}  // namespace tovemar::ipc
