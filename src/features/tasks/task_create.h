// Creating tasks: the one insert every creation path ends in, and its
// wrappers that make the id and record the creator.
#pragma once

#include <string_view>

#include "db/sqlite.h"
#include "features/tasks/task_inputs.h"
#include "features/tasks/task_record.h"
#include "util/result.h"

namespace tovemar::tasks {

inline constexpr std::string_view kTaskTitleEmpty = "Task title cannot be empty";
inline constexpr std::string_view kDueDateFormat = "Due date must be in YYYY-MM-DD format";

// Checks and normalises the input, applies the work item rules, inserts one
// row (author "local") and reads it back. Runs on the caller's connection
// and inside its transaction, if any. A failed insert is
// "database_busy_retryable" or "DB task create failed: <message>".
Result<TaskRecord> task_insert(db::Connection& conn, std::string_view workspace_id, std::string_view task_id,
                               const TaskCreateInput& input);

// task_insert with a new UUID v4 id.
Result<TaskRecord> task_insert_with_new_id(db::Connection& conn, std::string_view workspace_id,
                                           const TaskCreateInput& input);

// Inserts, then records `author_user_id` as the creator; the row stays when
// that update fails ("Task saved locally but creator could not be set: ...").
Result<TaskRecord> task_create_with_author(db::Connection& conn, std::string_view author_user_id,
                                           std::string_view workspace_id, const TaskCreateInput& input);

// The quick-create input: the title, a shared Task, nothing else.
TaskCreateInput quick_create_input(std::string title);

}  // namespace tovemar::tasks
