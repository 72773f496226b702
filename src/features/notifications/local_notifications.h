// The in-app notification list of each workspace (`notifications_local`):
// the stored item, and the commands that list, store and mark items read,
// each under the workspace guard. Also the interface's own desktop
// notification, which touches no table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "db/sqlite.h"
#include "json/ok_result.h"
#include "json/traits.h"
#include "platform/app.h"
#include "state/scope_tokens.h"
#include "util/result.h"

namespace tovemar::notifications {

struct NotificationLocalRecord {
  std::string id;
  std::string workspace_id;
  std::string type;
  std::string title;
  std::string body;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> read_at;
  friend bool operator==(const NotificationLocalRecord&, const NotificationLocalRecord&) = default;
};
TOVEMAR_RECORD(NotificationLocalRecord, field("id", &NotificationLocalRecord::id),
               field("workspaceId", &NotificationLocalRecord::workspace_id),
               field("type", &NotificationLocalRecord::type), field("title", &NotificationLocalRecord::title),
               field("body", &NotificationLocalRecord::body),
               field("entityType", &NotificationLocalRecord::entity_type),
               field("entityId", &NotificationLocalRecord::entity_id),
               field("createdAt", &NotificationLocalRecord::created_at),
               field("readAt", &NotificationLocalRecord::read_at))
TOVEMAR_RECORD_DECLARE(NotificationLocalRecord)

// The columns every reader of the table selects, in record order.
inline constexpr std::string_view kNotificationColumns =
    "id, workspace_id, type, title, body, entity_type, entity_id, created_at, read_at";

// Reads one row selected with kNotificationColumns.
db::DbResult<NotificationLocalRecord> notification_record_from_row(const db::Statement& row);

// Newest first; without a limit 100, a given one held to 1..500. The rows
// are those of the workspace the guard resolved (trimmed, "default" for a
// blank id), the one the access check passed.
Result<std::vector<NotificationLocalRecord>> notifications_local_list(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                                                      const std::string& workspace_id,
                                                                      std::optional<std::int64_t> limit);

// Stores a batch of one workspace whole or not at all. An empty batch
// answers at once. Items must name one workspace (after trimming), the token
// must be current for it, and no item may take over an id stored under
// another workspace: otherwise "workspace_access_denied". Rows keep the
// trimmed workspace id the checks used; a null read time keeps a stored one.
Result<OkResult> notifications_local_upsert(state::AppRuntimeState& runtime, db::DatabaseState& state,
                                            const state::NativeWorkspaceOperationToken& operation,
                                            const std::vector<NotificationLocalRecord>& items);

// The item must belong to the active workspace ("default" when none is
// set); the read time is the given one or now.
Result<OkResult> notifications_local_mark_read(state::AppRuntimeState& runtime, db::DatabaseState& state, const std::string& id,
                                               std::optional<std::int64_t> read_at);

// Shows the interface's own desktop notification, title and body unchanged.
// "Notification failed: <service's text>".
Result<OkResult> desktop_notify(const platform::AppHandle& app, const std::string& title, const std::string& body);

}  // namespace tovemar::notifications
