// Entries of the local notification list and of the interface's desktop
// notification. Each binds its injected values and payload keys in order
// and calls one operation.
#include "features/notifications/local_notifications.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

void register_notification_entries(Dispatcher& d) {
  using namespace tovemar::notifications;
  const State<state::AppRuntimeState> rt("runtime");
  const State<db::DatabaseState> db("dbState");

  d.sync("notifications_local_list", notifications_local_list, rt, db, Arg<std::string>("workspaceId"),
         Arg<std::optional<std::int64_t>>("limit"));
  d.sync("notifications_local_upsert", notifications_local_upsert, rt, db,
         Arg<state::NativeWorkspaceOperationToken>("operation"),
         Arg<std::vector<NotificationLocalRecord>>("items"));
  d.sync("notifications_local_mark_read", notifications_local_mark_read, rt, db, Arg<std::string>("id"),
         Arg<std::optional<std::int64_t>>("readAt"));
  d.sync("desktop_notify", desktop_notify, AppArg("app"), Arg<std::string>("title"), Arg<std::string>("body"));
}

}  // namespace tovemar::ipc
