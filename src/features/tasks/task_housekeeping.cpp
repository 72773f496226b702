// Reminder settings for tasks, the due count and the housekeeping steps.
#include "features/tasks/task_housekeeping.h"

#include "features/reminders/store/reminder_settings.h"
#include "features/tasks/task_create.h"
#include "features/tasks/task_record.h"
#include "features/tasks/task_statements.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::tasks {

namespace {

using detail::run_write;

// Both settings readers below pass through here, so they fill the struct alike. The values are
// matched by position: swapping the two day counts, both 64-bit integers, would compile without
// complaint.
TaskReminderSettings for_tasks(const reminders::ReminderSettings& all) {
  return TaskReminderSettings{all.include_blocked_in_reminders, all.tasks_auto_archive_days,
                              all.stuck_days_threshold};
}

}  // namespace

Result<TaskReminderSettings> load_reminder_settings(db::Connection& conn) {
  // The reminders:: prefix is needed: without it the name would find this function and call
  // itself.
  return for_tasks(TRY(reminders::load_reminder_settings(conn)));
}

Result<TaskReminderSettings> reminders_get_settings(db::Connection& conn) {
  return for_tasks(TRY(reminders::reminders_get_settings(conn)));
}

Result<std::int64_t> count_due_overdue_tasks(db::Connection& conn, std::string_view workspace_id,
                                             std::string_view day, bool include_blocked) {
  // Dates compare as text, which gives calendar order for YYYY-MM-DD. When ?4 is 1 the status test
  // is bypassed.
  const auto n = TRY(db::query_optional(conn, R"(
SELECT COUNT(*) FROM tasks
WHERE user_id = ?1 AND workspace_id = ?2 AND is_done = 0 AND archived_at IS NULL AND due_date IS NOT NULL
  AND due_date <= ?3 AND (?4 = 1 OR status <> 'blocked'))",
                                        "DB due count query failed", db::first_i64, kLocalOwner, workspace_id, day,
                                        include_blocked ? 1 : 0));
  return n.value_or(0);
}

Result<std::int64_t> mark_missed_recurring_tasks(db::Connection& conn, std::string_view today) {
  // The missed_marked_on test stops a second run on one day from matching the same rows and moving
  // updated_at again. A task due 2024-05-09 is marked on the 10th and again on the 11th; one due
  // today is not missed yet.
  return run_write(conn, R"(
UPDATE tasks SET is_missed = 1, missed_marked_on = ?1, updated_at = ?2
WHERE user_id = ?3 AND is_done = 0 AND archived_at IS NULL AND is_recurring = 1 AND due_date IS NOT NULL
  AND due_date < ?1 AND (is_missed = 0 OR missed_marked_on IS NULL OR missed_marked_on <> ?1))",
                   "DB recurring missed mark failed", today, time::now_millis(), kLocalOwner);
}

Result<std::int64_t> auto_archive_completed_tasks(db::Connection& conn, std::int64_t archive_days) {
  // Zero must leave before the next line, which would turn it into 14.
  if (archive_days == 0) return 0;
  const std::int64_t window_days = (archive_days == 7 || archive_days == 14 || archive_days == 30) ? archive_days : 14;
  const std::int64_t now = time::now_millis();
  // Milliseconds per day: a 7-day window reaches back 604,800,000 ms, and a task completed exactly
  // at the cutoff is archived.
  const std::int64_t cutoff = now - window_days * 86'400'000;
  return run_write(conn, R"(
UPDATE tasks SET archived_at = ?1, updated_at = ?1, last_touched_at = ?1
WHERE user_id = ?2 AND is_done = 1 AND archived_at IS NULL AND completed_at IS NOT NULL AND completed_at <= ?3
  AND workspace_id NOT IN (SELECT workspace_id FROM sync_state))",
                   "DB completed auto-archive failed", now, kLocalOwner, cutoff);
}

Result<std::int64_t> tasks_get_due_counts_on(db::Connection& conn, std::string_view workspace_id,
                                             const std::optional<std::string>& date) {
  std::string day;
  if (const auto given = text::normalize_optional_text(date)) {
    const auto normalized = time::normalize_date_text(given);
    // A date that cannot be normalised is an error; it does not fall back to today.
    if (!normalized) return fail(std::string(kDueDateFormat));
    day = *normalized;
  } else {
    day = time::local_today();
  }
  // This reader inserts missing default rows, so asking for a count can write to the database.
  const auto settings = TRY(reminders_get_settings(conn));
  return count_due_overdue_tasks(conn, workspace_id, day, settings.include_blocked_in_reminders);
}

Status tasks_run_cleanup_now_on(db::Connection& conn) {
  const auto settings = TRY(reminders_get_settings(conn));
  // The two steps touch disjoint rows (open, then done). A failure here returns before anything is
  // archived.
  TRY(mark_missed_recurring_tasks(conn, time::local_today()));
  TRY(auto_archive_completed_tasks(conn, settings.tasks_auto_archive_days));
  return {};
}

}  // namespace tovemar::tasks
