// Entries of the bootstrap commands. Both run on the command thread for
// their whole length, network waits included.
#include "ipc/entries.h"
#include "sync_apply/bootstrap_run.h"

namespace tovemar::ipc {

void register_sync_bootstrap_entries(Dispatcher& d) {
  using namespace tovemar::sync;
  using state::NativeWorkspaceOperationToken;
  using state::WorkspaceRejoinGrant;
  const State<db::DatabaseState> db("dbState");
  const State<state::AppRuntimeState> app_rt("app");

  d.sync("sync_bootstrap_run", sync_apply::sync_bootstrap_run, app_rt, db, Arg<std::optional<std::string>>("workspaceId"),
         Arg<std::optional<std::string>>("backendUrl"), Arg<std::optional<std::int64_t>>("limit"),
         Arg<bool>("force"), Arg<std::optional<NativeWorkspaceOperationToken>>("expectedOperation"));
  d.sync("workspace_access_rejoin_bootstrap_run", sync_apply::workspace_access_rejoin_bootstrap_run, app_rt, db,
         Arg<WorkspaceRejoinGrant>("grant"), Arg<std::optional<std::string>>("backendUrl"),
         Arg<std::optional<std::int64_t>>("limit"));
}

}  // namespace tovemar::ipc
