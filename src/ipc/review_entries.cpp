// Entries of the daily review, the workspace review snapshot, the weekly
// review, the daily start prompt and the reminder settings. Each binds its
// injected states and payload keys in order and calls one operation.
#include "features/reminders/store/reminder_settings.h"
#include "features/review/daily_start.h"
#include "features/review/review_context.h"
#include "features/review/weekly_review.h"
#include "features/review/workspace_snapshot.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

void register_review_entries(Dispatcher& d) {
  using namespace tovemar::review;
  using Rt = State<state::AppRuntimeState>;
  using Db = State<db::DatabaseState>;
  const Db db("dbState");

  d.sync("review_get_context", review_get_context, db, Rt("runtimeState"),
         Arg<std::optional<ReviewContextOptions>>("options"));
  d.sync("review_get_workspace_snapshot", review_get_workspace_snapshot, db, Rt("runtimeState"),
         Arg<std::string>("workspaceId"), Arg<std::optional<ReviewWorkspaceSnapshotOptions>>("options"));
  d.sync("review_get_workspace_done_item_refs", review_get_workspace_done_item_refs, db, Rt("runtimeState"),
         Arg<std::string>("workspaceId"));
  d.sync("review_mark_opened", review_mark_opened, Rt("runtime"), db);
  d.sync("weekly_review_get_context", weekly_review_get_context, db);
  d.sync("weekly_review_mark_done", weekly_review_mark_done, db);
  d.sync("app_daily_start_status", app_daily_start_status, db);
  d.sync("app_daily_start_mark_shown", app_daily_start_mark_shown, db);

  d.sync("reminders_get_settings",
         static_cast<Result<reminders::ReminderSettings> (*)(db::DatabaseState&)>(reminders::reminders_get_settings),
         db);
  d.sync("reminders_set_settings", reminders::reminders_set_settings, db,
         Arg<reminders::ReminderSettingsPatch>("patch"));
}

}  // namespace tovemar::ipc
