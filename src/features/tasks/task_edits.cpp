// Field edits and state changes of one task.
#include "features/tasks/task_edits.h"

#include "db/connection.h"
#include "features/tags/tags.h"
#include "features/tasks/outbox_mutations.h"
#include "features/tasks/recurrence.h"
#include "features/tasks/session_services.h"
#include "features/tasks/task_create.h"
#include "features/tasks/task_focus.h"
#include "features/tasks/task_queries.h"
#include "features/tasks/task_statements.h"
#include "features/tasks/work_items.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::tasks {

namespace {

using detail::run_write;

// A blank or absent value clears; a value the date reader refuses fails.
Result<std::optional<std::string>> date_argument(const std::optional<std::string>& value) {
  // Blank text is sorted out before parsing, so an emptied date field clears the column instead of
  // failing as a malformed date.
  const auto text = text::normalize_optional_text(value);
  if (!text) return std::optional<std::string>();
  auto date = time::normalize_date_text(text);
  if (!date) return fail(std::string(kDueDateFormat));
  return date;
}

// Used for values read from the stored row, where a blank string must count as absent in the rule
// checks. New arguments are already normalised, so has_value is enough for them.
bool present(const std::optional<std::string>& v) { return v && !text::is_blank(*v); }

}  // namespace

// Adds on the day number and not on the calendar fields, so month and year ends carry over: 31
// January plus 1 is 1 February.
std::string local_date_plus_days(std::int64_t days) {
  const auto today = time::parse_date(time::local_today());
  return time::format_date(time::civil_from_days(time::days_from_civil(*today) + days));
}

// The weekday runs from 0 for Monday to 6 for Sunday. On a Wednesday (2) this adds 4 days, and on
// a Sunday (6) it adds none and answers today.
std::string local_end_of_week() {
  const auto today = time::parse_date(time::local_today());
  const std::int64_t days = time::days_from_civil(*today);
  return time::format_date(time::civil_from_days(days + 6 - time::weekday_from_days(days)));
}

// There is no lookup before the write: an unknown id changes no row, and the read-back is what
// reports it.
Result<TaskRecord> task_set_title_on(db::Connection& conn, const TaskTitleInput& input) {
  const std::string title = text::trimmed(input.title);
  if (title.empty()) return fail(std::string(kTaskTitleEmpty));
  TRY(run_write(conn, R"(
UPDATE tasks SET title = ?1, updated_at = ?2, last_touched_at = ?2, stuck_at = NULL WHERE user_id = ?3 AND id = ?4)",
                "DB task title update failed", title, time::now_millis(), kLocalOwner, input.task_id));
  return task_get_by_id(conn, input.task_id);
}

Result<TaskRecord> task_set_body_on(db::Connection& conn, const TaskBodyInput& input) {
  const TaskRecord task = TRY(task_get_by_id(conn, input.task_id));
  if (task.item_type == WorkItemType::Todo) return fail(std::string(kTodoNoDescription));
  TRY(run_write(conn, R"(
UPDATE tasks SET body_md = ?1, updated_at = ?2, last_touched_at = ?2, stuck_at = NULL
WHERE user_id = ?3 AND id = ?4)",
                "DB task body update failed", input.body_md, time::now_millis(), kLocalOwner, input.task_id));
  return task_get_by_id(conn, input.task_id);
}

Result<TaskRecord> task_set_priority_on(db::Connection& conn, std::string_view id, TaskPriority priority) {
  // The record is not used; this read only stops the call before the write when the task cannot be
  // read.
  TRY(task_get_by_id(conn, id));
  TRY(run_write(conn, R"(
UPDATE tasks SET priority = ?1, updated_at = ?2, last_touched_at = ?2, stuck_at = NULL
WHERE user_id = ?3 AND id = ?4)",
                "DB task priority update failed", json::enum_text(priority), time::now_millis(), kLocalOwner, id));
  return task_get_by_id(conn, id);
}

// One statement serves both directions. With ?1 as 0 each CASE hands back the stored value, so
// taking a task out of the inbox changes only the flag and the touch columns.
Result<TaskRecord> task_set_inbox_on(db::Connection& conn, const TaskInboxInput& input) {
  // Back into the inbox means not planned: no date, no rank, not missed.
  TRY(run_write(conn, R"(
UPDATE tasks SET in_inbox = ?1,
  due_date = CASE WHEN ?1 = 1 THEN NULL ELSE due_date END,
  focus_rank = CASE WHEN ?1 = 1 THEN NULL ELSE focus_rank END,
  is_missed = CASE WHEN ?1 = 1 THEN 0 ELSE is_missed END,
  missed_marked_on = CASE WHEN ?1 = 1 THEN NULL ELSE missed_marked_on END,
  updated_at = ?2, last_touched_at = ?2, stuck_at = NULL
WHERE user_id = ?3 AND id = ?4)",
                "DB task inbox update failed", input.in_inbox ? 1 : 0, time::now_millis(), kLocalOwner, input.id));
  return task_get_by_id(conn, input.id);
}

Result<TaskRecord> task_set_tags_on(db::Connection& conn, const TaskTagsInput& input) {
  if (text::is_blank(input.task_id)) return fail(std::string(kTaskIdRequired));
  // BEGIN IMMEDIATE takes the write lock before the guard reads, so no other connection can change
  // the tags between the check and the update.
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail("DB task tags transaction failed: " + tx.error().message);
  // The guard must see the old tags next to the requested ones, so it runs before the update
  // replaces them.
  TRY_VOID(tags::task_tags_removal_guard(conn, input.task_id, input.tag_ids));
  const std::int64_t now = time::now_millis();
  TRY(run_write(conn, R"(
UPDATE tasks SET tag_ids = ?1, updated_at = ?2, last_touched_at = ?2, stuck_at = NULL
WHERE user_id = ?3 AND id = ?4)",
                "DB task tags update failed", string_list_json(trimmed_nonempty_strings(input.tag_ids)), now,
                kLocalOwner, input.task_id));
  // Reading inside the transaction makes the answer the state this call wrote, and a failed read
  // returns before the commit.
  auto task = TRY(task_get_by_id(conn, input.task_id));
  if (auto c = tx->commit(); !c) return fail("DB task tags commit failed: " + c.error().message);
  return task;
}

Result<TaskRecord> task_set_due_date_on(db::Connection& conn, const TaskDueDateInput& input) {
  const TaskRecord task = TRY(task_get_by_id(conn, input.id));
  const auto due = TRY(date_argument(input.due_date));
  // The rules judge the row as it will be: the new due date together with the stored start date,
  // epic and assignee. The visibility they return is written in the same update as the date.
  const auto visibility =
      TRY(validate_work_item_fields(task.item_type, task.visibility, present(task.start_date), due.has_value(),
                                    present(task.epic_id), present(task.assignee_user_id)));
  if (task.item_type == WorkItemType::Task) TRY_VOID(check_due_not_before_start(task.start_date, due));
  // Any change of date drops the missed mark. Setting a date takes the task out of the inbox, but
  // clearing one does not put it back: a task with in_inbox 0 stays at 0 with no date.
  TRY(run_write(conn, R"(
UPDATE tasks SET visibility = ?1, due_date = ?2, is_missed = 0, missed_marked_on = NULL,
  in_inbox = CASE WHEN ?2 IS NOT NULL THEN 0 ELSE in_inbox END,
  updated_at = ?3, last_touched_at = ?3, stuck_at = NULL
WHERE user_id = ?4 AND id = ?5)",
                "DB task due-date update failed", json::enum_text(visibility), due, time::now_millis(), kLocalOwner,
                input.id));
  return task_get_by_id(conn, input.id);
}

// Replaces both dates at once, so an omitted start date clears the stored one.
// task_set_due_date_on, by contrast, leaves the start date alone.
Result<TaskRecord> task_set_planning_on(db::Connection& conn, const TaskPlanningInput& input) {
  const TaskRecord task = TRY(task_get_by_id(conn, input.task_id));
  const auto start = TRY(date_argument(input.start_date));
  const auto due = TRY(date_argument(input.due_date));
  WorkItemVisibility visibility = task.visibility;
  switch (task.item_type) {
    case WorkItemType::Todo:
      if (input.visibility) return fail(std::string(kTodoNoManualVisibility));
      break;
    case WorkItemType::Task:
      visibility = input.visibility.value_or(task.visibility);
      break;
    case WorkItemType::Epic:
      // An epic goes into the check as Shared whatever was requested, without an error.
      visibility = WorkItemVisibility::Shared;
      break;
  }
  visibility = TRY(validate_work_item_fields(task.item_type, visibility, start.has_value(), due.has_value(),
                                             present(task.epic_id), present(task.assignee_user_id)));
  // Both sides of the comparison are the new values, so moving the two dates together is not
  // measured against the old start.
  if (task.item_type == WorkItemType::Task) TRY_VOID(check_due_not_before_start(start, due));
  TRY(run_write(conn, R"(
UPDATE tasks SET visibility = ?1, start_date = ?2, due_date = ?3, is_missed = 0, missed_marked_on = NULL,
  in_inbox = CASE WHEN ?3 IS NOT NULL THEN 0 ELSE in_inbox END,
  updated_at = ?4, last_touched_at = ?4, stuck_at = NULL
WHERE user_id = ?5 AND id = ?6)",
                "DB task planning update failed", json::enum_text(visibility), start, due, time::now_millis(),
                kLocalOwner, input.task_id));
  return task_get_by_id(conn, input.task_id);
}

// Epic and assignee are replaced as a pair, so a caller changing one must send the other as well
// or it is cleared.
Result<TaskRecord> task_set_structure_on(db::Connection& conn, const TaskStructureInput& input) {
  const TaskRecord task = TRY(task_get_by_id(conn, input.task_id));
  if (task.item_type != WorkItemType::Task) return fail(std::string(kStructureTaskOnly));
  const auto assignee = text::normalize_optional_text(input.assignee_user_id);
  const auto epic_id = text::normalize_optional_text(input.epic_id);
  if (epic_id) {
    // A self link would also fail the type check below, as this task is not an Epic. Testing it
    // first gives it its own message and saves the lookup.
    if (*epic_id == input.task_id) return fail("Task cannot link to itself.");
    const TaskRecord epic = TRY(task_get_by_id(conn, *epic_id));
    if (epic.item_type != WorkItemType::Epic) return fail("Task can only link to an Epic.");
    if (epic.workspace_id != task.workspace_id) return fail("Task can only link to an Epic in the same workspace.");
    if (epic.archived_at) return fail("Task cannot link to an archived Epic.");
  }
  // A linked task enters the check as Shared, even if it was Private. Removing the link passes the
  // current visibility on, so the value from before the link does not come back.
  const auto visibility = TRY(validate_work_item_fields(
      WorkItemType::Task, epic_id ? WorkItemVisibility::Shared : task.visibility, present(task.start_date),
      present(task.due_date), epic_id.has_value(), assignee.has_value()));
  TRY(run_write(conn, R"(
UPDATE tasks SET visibility = ?1, epic_id = ?2, assignee_ids = ?3, updated_at = ?4, last_touched_at = ?4,
  stuck_at = NULL
WHERE user_id = ?5 AND id = ?6)",
                "DB task structure update failed", json::enum_text(visibility), epic_id, assignee_ids_json(assignee),
                time::now_millis(), kLocalOwner, input.task_id));
  return task_get_by_id(conn, input.task_id);
}

// No read-back follows, so an id that matches no row still answers success.
Status task_touch_on(db::Connection& conn, std::string_view id) {
  TRY(run_write(conn, "UPDATE tasks SET updated_at = ?1, last_touched_at = ?1, stuck_at = NULL WHERE user_id = ?2 AND id = ?3",
                "DB task touch failed", time::now_millis(), kLocalOwner, id));
  return {};
}

Result<TaskRecord> task_snooze_on(db::Connection& conn, std::string_view id, TaskSnoozeMode mode) {
  // The new date counts from today and not from the present due date. A task due in ten days that
  // is snoozed to tomorrow therefore moves nearer. Every mode other than Tomorrow means seven
  // days.
  const std::string due = local_date_plus_days(mode == TaskSnoozeMode::Tomorrow ? 1 : 7);
  TRY(run_write(conn, R"(
UPDATE tasks SET due_date = ?1, in_inbox = 0, is_missed = 0, missed_marked_on = NULL,
  updated_at = ?2, last_touched_at = ?2, stuck_at = NULL
WHERE user_id = ?3 AND id = ?4)",
                "DB task snooze failed", due, time::now_millis(), kLocalOwner, id));
  return task_get_by_id(conn, id);
}

Result<TaskRecord> task_apply_triage_on(db::Connection& conn, const TaskTriageApplyInput& input) {
  // Case and outer spaces do not matter: " This_Week " matches this_week.
  const std::string bucket = text::ascii_lower(text::trim(input.bucket));
  // Stays empty for someday, which stores no due date yet still takes the task out of the inbox,
  // so the task counts as triaged without a day.
  std::optional<std::string> due;
  if (bucket == "today") {
    due = time::local_today();
  } else if (bucket == "tomorrow") {
    due = local_date_plus_days(1);
  } else if (bucket == "this_week") {
    due = local_end_of_week();
  } else if (bucket != "someday") {
    return fail(std::string(kBucketInvalid));
  }
  // An omitted priority is written as Medium and replaces the one the task had; it does not mean
  // unchanged.
  const TaskPriority priority = input.priority.value_or(TaskPriority::Medium);
  TRY(run_write(conn, R"(
UPDATE tasks SET due_date = ?1, in_inbox = 0, priority = ?2, is_missed = 0, missed_marked_on = NULL,
  updated_at = ?3, last_touched_at = ?3, stuck_at = NULL
WHERE user_id = ?4 AND id = ?5)",
                "DB task triage update failed", due, json::enum_text(priority), time::now_millis(), kLocalOwner,
                input.id));
  return task_get_by_id(conn, input.id);
}

Result<TaskRecord> task_set_status_on(db::Connection& conn, const TaskStatusInput& input, std::string_view user_id) {
  // Kept from before the write for two uses: its type decides which statuses are allowed, and its
  // done flag shows later whether this call is what completed the task.
  const TaskRecord before = TRY(task_get_by_id(conn, input.task_id));
  const bool done = input.status == TaskStatus::Done;
  const std::string status_text(json::enum_text(input.status));
  // Only a refusal matters here; the parsed value is dropped. The check comes before the
  // transaction, so a refused status takes no lock.
  TRY(parse_work_item_status(before.item_type, status_text, done, false));
  const std::int64_t now = time::now_millis();
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(db::db_error_code_with_context(tx.error(), "DB task status transaction begin failed"));
  // Status, done flag and completion time come from the same decision, so they cannot disagree.
  // Leaving Done clears the completion time, and setting Done on a finished task stamps it anew.
  // Unlike a toggle, this keeps the focus rank and the inbox flag.
  TRY(run_write(conn, R"(
UPDATE tasks SET status = ?1, is_done = ?2, completed_at = ?3, updated_at = ?4, last_touched_at = ?4, stuck_at = NULL
WHERE user_id = ?5 AND id = ?6)",
                "DB task status update failed", status_text, done ? 1 : 0,
                done ? std::optional<std::int64_t>(now) : std::nullopt, now, kLocalOwner, input.task_id));
  TaskRecord after = TRY(task_get_by_id(conn, input.task_id));
  // As with a toggle: the completion, the next occurrence and its outbox row
  // commit together; a series that cannot go on still completes.
  std::optional<std::string> series_ended;
  // Only the step from not done to done continues the series, so sending Done twice does not
  // create a second occurrence. An error from the call itself returns before the commit, while a
  // returned text is held back until after it.
  if (!before.is_done && after.is_done) series_ended = TRY(continue_series(conn, after, user_id));
  if (auto c = tx->commit(); !c) {
    return fail(db::db_error_code_with_context(c.error(), "DB task status transaction commit failed"));
  }
  // This failure comes after a successful commit: the task is done and stored, and the caller must
  // not take the error as nothing changed.
  if (series_ended) return fail(std::move(*series_ended));
  return after;
}

Result<TaskRecord> task_toggle_done_on(db::Connection& conn, std::string_view id, std::string_view user_id) {
  const TaskRecord task = TRY(task_get_by_id(conn, id));
  const bool completing = !task.is_done;
  const std::int64_t now = time::now_millis();
  // The focus mode and the device id are settled before the transaction begins, so a failure in
  // either returns with nothing open.
  const bool personal = TRY(personal_focus_enabled(conn));
  const std::string workspace = task.workspace_id;
  std::string device_id;
  if (completing && personal) device_id = TRY(device_id_of(conn));
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail(db::db_error_code_with_context(tx.error(), "DB task toggle transaction begin failed"));
  // Reopening gives "new", not the status before completion, and leaves the
  // inbox and the rank as they are.
  TRY(db::run_write(conn, R"(
UPDATE tasks SET is_done = ?1, status = ?2, completed_at = ?3,
  focus_rank = CASE WHEN ?1 = 1 THEN NULL ELSE focus_rank END,
  in_inbox = CASE WHEN ?1 = 1 THEN 0 ELSE in_inbox END,
  is_missed = 0, missed_marked_on = NULL, updated_at = ?4, last_touched_at = ?4, stuck_at = NULL
WHERE user_id = ?5 AND id = ?6)",
                    db::busy_or{"DB task toggle failed"}, completing ? 1 : 0, completing ? "done" : "new",
                    completing ? std::optional<std::int64_t>(now) : std::nullopt, now, kLocalOwner, id));
  // Personal ranks live in their own table, which the focus_rank column cleared above does not
  // reach, so completing a task needs this second removal.
  if (completing && personal) {
    const auto deleted = TRY(db::run_write(
        conn, "DELETE FROM personal_work_item_focus_ranks WHERE workspace_id = ?1 AND user_id = ?2 AND task_id = ?3",
        db::busy_or{"DB personal focus done cleanup failed"}, workspace, user_id, id));
    // An outbox entry is written only if a rank row really went away; completing an unranked task
    // queues no removal.
    if (deleted > 0) {
      TRY(insert_outbox_mutation(conn, device_id, workspace, kFocusRankEntity, "remove", id, std::nullopt, "{}",
                                 now));
    }
  }
  // Read before the commit because continue_series needs the task in its completed state, inside
  // the same transaction.
  TaskRecord after = TRY(task_get_by_id(conn, id));
  // A recurring completion commits with its next occurrence and that
  // occurrence's outbox row, so no crash between them stops the series or
  // keeps the occurrence from other devices. A series that cannot go on (its
  // rule unreadable, its next date off the calendar) still completes, and
  // says why after the commit.
  std::optional<std::string> series_ended;
  if (completing) series_ended = TRY(continue_series(conn, after, user_id));
  if (auto c = tx->commit(); !c) {
    return fail(db::db_error_code_with_context(c.error(), "DB task toggle transaction commit failed"));
  }
  if (series_ended) return fail(std::move(*series_ended));
  return after;
}

Result<TaskRecord> task_archive_on(db::Connection& conn, const TaskArchiveInput& input, std::string_view user_id) {
  // Read for its workspace, which locates the personal rank row to remove further down.
  const TaskRecord task = TRY(task_get_by_id(conn, input.id));
  const std::int64_t now = time::now_millis();
  // This one optional drives both directions: the CASE branches test it for NULL, so restoring
  // clears the archive time and keeps the other stored values.
  const std::optional<std::int64_t> archived_at = input.archived ? std::optional<std::int64_t>(now) : std::nullopt;
  const bool personal = TRY(personal_focus_enabled(conn));
  std::string device_id;
  if (input.archived && personal) device_id = TRY(device_id_of(conn));
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail("DB task archive transaction begin failed: " + tx.error().message);
  // Restoring leaves the inbox, rank and missed marks as archiving left them.
  TRY(run_write(conn, R"(
UPDATE tasks SET archived_at = ?1,
  in_inbox = CASE WHEN ?1 IS NOT NULL THEN 0 ELSE in_inbox END,
  focus_rank = CASE WHEN ?1 IS NOT NULL THEN NULL ELSE focus_rank END,
  is_missed = CASE WHEN ?1 IS NOT NULL THEN 0 ELSE is_missed END,
  missed_marked_on = CASE WHEN ?1 IS NOT NULL THEN NULL ELSE missed_marked_on END,
  updated_at = ?2, last_touched_at = ?2, stuck_at = NULL
WHERE user_id = ?3 AND id = ?4)",
                "DB task archive update failed", archived_at, now, kLocalOwner, input.id));
  // Done before the commit, so the archived flag, the lost rank and its outbox entry are stored
  // together or not at all.
  if (input.archived && personal) {
    TRY_VOID(remove_personal_focus_row(conn, task.workspace_id, user_id, input.id, device_id, now,
                                       "DB personal focus archive cleanup failed"));
  }
  if (auto c = tx->commit(); !c) return fail("DB task archive transaction commit failed: " + c.error().message);
  // Here the read comes after the commit, so an error from it does not undo the archiving.
  return task_get_by_id(conn, input.id);
}

}  // namespace tovemar::tasks
