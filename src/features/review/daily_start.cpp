// The daily start prompt.
#include "features/review/daily_start.h"

#include "db/active_database.h"
#include "db/active_workspace.h"
#include "features/reminders/store/daily_state.h"
#include "features/reminders/store/reminder_settings.h"
#include "features/review/review_context.h"
#include "features/tasks/task_focus.h"
#include "features/tasks/task_housekeeping.h"
#include "session/token_commands.h"
#include "util/time.h"

namespace tovemar::review {

// Combines the day's task counts with the stored shown flag and the prompt setting into one
// status. Building the status does not mark the prompt as shown; app_daily_start_mark_shown does
// that as a separate call.
TOVEMAR_RECORD_DEFINE(DailyStartStatus)

Result<DailyStartStatus> app_daily_start_status(db::DatabaseState& state) {
  auto conn = TRY(db::open_active_database(state));
  // Never blank: a file without the setting is given "default" on opening.
  const std::string workspace_id = TRY(db::active_workspace_id(conn));
  DailyStartStatus s;
  s.day = time::local_today();
  // With an empty id the result carries just the day: counts stay 0, prompt_enabled keeps its
  // default of true and should_show stays false.
  if (workspace_id.empty()) return s;
  const auto settings = TRY(reminders::reminders_get_settings(conn));
  s.due_overdue = TRY(tasks::count_due_overdue_tasks(conn, workspace_id, s.day, settings.include_blocked_in_reminders));
  s.inbox_count = TRY(count_inbox_tasks(conn, workspace_id));
  s.top3_count = TRY(tasks::personal_top3_count(conn, workspace_id, session::current_user_id(state)));
  const auto day = TRY(reminders::ensure_daily_state(conn, s.day));
  s.shown_today = day.daily_start_shown;
  s.prompt_enabled = settings.daily_start_prompt_enabled;
  // An empty Top 3 is itself a reason to show. With nothing due and an empty inbox, a top3_count
  // of 0 gives true and 1 gives false.
  s.should_show = s.prompt_enabled && !s.shown_today && (s.due_overdue > 0 || s.inbox_count > 0 || s.top3_count == 0);
  return s;
}

Result<OkResult> app_daily_start_mark_shown(db::DatabaseState& state) {
  auto conn = TRY(db::open_active_database(state));
  TRY_VOID(reminders::mark_daily_start_shown(conn, time::local_today()));
  return OkResult{};
}

}  // namespace tovemar::review
