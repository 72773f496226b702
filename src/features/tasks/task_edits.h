// Field edits and state changes of one task, on a connection the command
// opened after its workspace and entity checks. Each write also touches the
// task (updated and last-touched now, stuck mark cleared) and answers the
// task read back, except the touch itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "features/tasks/task_inputs.h"
#include "features/tasks/task_record.h"
#include "util/result.h"

namespace tovemar::tasks {

inline constexpr std::string_view kTodoNoDescription = "ToDo does not support description.";
inline constexpr std::string_view kTodoNoManualVisibility = "ToDo does not support manual visibility.";
inline constexpr std::string_view kStructureTaskOnly = "Only Task supports assignee and Epic link.";
inline constexpr std::string_view kTaskIdRequired = "taskId is required";
inline constexpr std::string_view kBucketInvalid = "Bucket must be one of: today, tomorrow, this_week, someday";

Result<TaskRecord> task_set_title_on(db::Connection& conn, const TaskTitleInput& input);
Result<TaskRecord> task_set_body_on(db::Connection& conn, const TaskBodyInput& input);
Result<TaskRecord> task_set_priority_on(db::Connection& conn, std::string_view id, TaskPriority priority);
Result<TaskRecord> task_set_inbox_on(db::Connection& conn, const TaskInboxInput& input);
Result<TaskRecord> task_set_tags_on(db::Connection& conn, const TaskTagsInput& input);
Result<TaskRecord> task_set_due_date_on(db::Connection& conn, const TaskDueDateInput& input);
Result<TaskRecord> task_set_planning_on(db::Connection& conn, const TaskPlanningInput& input);
Result<TaskRecord> task_set_structure_on(db::Connection& conn, const TaskStructureInput& input);

Status task_touch_on(db::Connection& conn, std::string_view id);
Result<TaskRecord> task_snooze_on(db::Connection& conn, std::string_view id, TaskSnoozeMode mode);
Result<TaskRecord> task_apply_triage_on(db::Connection& conn, const TaskTriageApplyInput& input);
// `user_id` authors the next occurrence of a completed repeating task.
Result<TaskRecord> task_set_status_on(db::Connection& conn, const TaskStatusInput& input, std::string_view user_id);
Result<TaskRecord> task_toggle_done_on(db::Connection& conn, std::string_view id, std::string_view user_id);
Result<TaskRecord> task_archive_on(db::Connection& conn, const TaskArchiveInput& input, std::string_view user_id);

// The local date `days` after today, "%Y-%m-%d".
std::string local_date_plus_days(std::int64_t days);
// Today plus 6 minus the days since Monday: the Sunday ending this week.
std::string local_end_of_week();

}  // namespace tovemar::tasks
