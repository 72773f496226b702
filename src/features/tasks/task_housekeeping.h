// The reminder settings the task lists and housekeeping read, the due count,
// and the two housekeeping steps (missed occurrences, archiving completed
// tasks) that the reminder thread runs and the user can run on request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.h"
#include "util/result.h"

namespace tovemar::tasks {

// The three reminder settings task code reads.
struct TaskReminderSettings {
  bool include_blocked_in_reminders = false;
  std::int64_t tasks_auto_archive_days = 14;  // 0, 7, 14 or 30
  std::int64_t stuck_days_threshold = 7;      // 1..365
};

// The three of the reminder settings (features/reminders), read by the same
// rules. Reads the settings; inserts nothing.
Result<TaskReminderSettings> load_reminder_settings(db::Connection& conn);
// Inserts the missing default rows first, then reads.
Result<TaskReminderSettings> reminders_get_settings(db::Connection& conn);

// Open, unarchived tasks of the workspace due on or before `day`; blocked
// ones only when asked. Deleted rows are not excluded.
Result<std::int64_t> count_due_overdue_tasks(db::Connection& conn, std::string_view workspace_id,
                                             std::string_view day, bool include_blocked);
// Marks open, unarchived repeating tasks due before today as missed, once
// per day, in every workspace. Answers the rows changed.
Result<std::int64_t> mark_missed_recurring_tasks(db::Connection& conn, std::string_view today);
// Archives tasks completed at least the window ago (0 days: nothing; 7, 14
// or 30; any other value 14), except in workspaces that synchronise.
Result<std::int64_t> auto_archive_completed_tasks(db::Connection& conn, std::int64_t archive_days);

// The due-count command after its guard: the day is the given date
// (normalised) or today. "Due date must be in YYYY-MM-DD format".
Result<std::int64_t> tasks_get_due_counts_on(db::Connection& conn, std::string_view workspace_id,
                                             const std::optional<std::string>& date);
// The cleanup command after its guard.
Status tasks_run_cleanup_now_on(db::Connection& conn);

}  // namespace tovemar::tasks
