// Entries of the sync commands: the outbox, the settings and state, one run
// and the reset drain. Each binds its injected states, then its payload keys
// in order, and calls the operation of the same name.
#include "ipc/entries.h"
#include "sync/outbox_export.h"
#include "sync/outbox_store.h"
#include "sync/sync_cycle.h"
#include "sync/sync_state.h"

namespace tovemar::ipc {

void register_sync_entries(Dispatcher& d) {
  using namespace tovemar::sync;
  using state::NativeWorkspaceOperationToken;
  const State<state::AppRuntimeState> rt("runtime");
  const State<db::DatabaseState> db("dbState");
  // The runs reach the runtime state through the application's managed states.
  const State<state::AppRuntimeState> app_rt("app");

  d.sync("sync_outbox_enqueue", sync_outbox_enqueue, rt, db, Arg<OutboxEnqueueInput>("input"));
  d.sync("sync_outbox_list_pending", sync_outbox_list_pending, rt, db, Arg<std::string>("workspaceId"),
         Arg<std::optional<std::int64_t>>("limit"));
  d.sync("sync_outbox_count", sync_outbox_count, rt, db, Arg<std::string>("workspaceId"));
  d.sync("sync_outbox_export", sync_outbox_export, db, Arg<std::string>("workspaceId"),
         Arg<std::optional<std::string>>("destPath"));
  d.sync("sync_outbox_delete_acked", sync_outbox_delete_acked, db, Arg<std::string>("workspaceId"));

  d.sync("sync_settings_get", sync_settings_get, db);
  d.sync("sync_settings_set", sync_settings_set, rt, db, Arg<SyncSettingsPatch>("patch"),
         Arg<std::optional<SyncSettingsWorkspaceGuard>>("expectedWorkspace"));
  d.sync("sync_state_get", sync_state_get, rt, db, Arg<std::string>("workspaceId"));
  d.sync("sync_state_upsert", sync_state_upsert, rt, db, Arg<SyncStateUpsertInput>("input"));

  d.sync("sync_run_once", sync_run_once, app_rt, db, Arg<std::optional<std::string>>("workspaceId"),
         Arg<std::optional<std::string>>("backendUrl"), Arg<std::optional<bool>>("manualRetry"),
         Arg<std::optional<NativeWorkspaceOperationToken>>("expectedOperation"));
  d.sync("sync_reset_drain", sync_reset_drain, app_rt, db, Arg<std::string>("workspaceId"),
         Arg<std::optional<std::string>>("backendUrl"), Arg<NativeWorkspaceOperationToken>("expectedOperation"));
}

}  // namespace tovemar::ipc
