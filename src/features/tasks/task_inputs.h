// The records the task commands take. The reader checks shape and kinds
// only; texts arrive untrimmed and the commands judge them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "features/tasks/task_record.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::tasks {

// The assignee is read leniently: a string, number or boolean by its text,
// an array by its first element whose text is not blank, null or an object
// as none; the result trimmed, blank meaning none.
Result<std::optional<std::string>> read_lenient_assignee(json::Source& src);

// Only the title is a plain member. The others are optional, so the command can tell a value that
// was not given from an empty text or an empty list.
struct TaskCreateInput {
  std::string title;
  std::optional<WorkItemType> item_type;
  std::optional<WorkItemVisibility> visibility;
  std::optional<std::string> body_md;
  // Dates stay text at this stage, so a malformed one can get this far and has to be judged by the
  // command.
  std::optional<std::string> start_date;
  std::optional<std::string> due_date;
  std::optional<std::string> epic_id;
  std::optional<TaskPriority> priority;
  std::optional<std::vector<std::string>> tag_ids;
  std::optional<std::string> assignee_user_id;
  std::optional<std::vector<std::string>> mention_user_ids;
};
// Ties JSON keys to members. The key strings are the contract with the sender, while the member
// names can change freely. The assignee also answers to assigneeIds and has its own reader: an
// array holding a blank text and then " u7 " gives "u7".
TOVEMAR_RECORD(TaskCreateInput, field("title", &TaskCreateInput::title),
               field("itemType", &TaskCreateInput::item_type), field("visibility", &TaskCreateInput::visibility),
               field("bodyMd", &TaskCreateInput::body_md), field("startDate", &TaskCreateInput::start_date),
               field("dueDate", &TaskCreateInput::due_date), field("epicId", &TaskCreateInput::epic_id),
               field("priority", &TaskCreateInput::priority), field("tagIds", &TaskCreateInput::tag_ids),
               field("assigneeUserId", &TaskCreateInput::assignee_user_id)
                   .alias("assigneeIds")
                   .read_with(read_lenient_assignee),
               field("mentionUserIds", &TaskCreateInput::mention_user_ids))
TOVEMAR_RECORD_DECLARE(TaskCreateInput)

struct TaskTitleInput {
  // The task is named by the key taskId here, whereas some of the records below use id; a sender
  // has to follow the record it fills.
  std::string task_id;
  std::string title;
};
TOVEMAR_RECORD(TaskTitleInput, field("taskId", &TaskTitleInput::task_id), field("title", &TaskTitleInput::title))

struct TaskBodyInput {
  std::string task_id;
  std::string body_md;
};
TOVEMAR_RECORD(TaskBodyInput, field("taskId", &TaskBodyInput::task_id), field("bodyMd", &TaskBodyInput::body_md))

struct TaskInboxInput {
  std::string id;
  // Carries the wanted state rather than a request to flip it.
  bool in_inbox = false;
};
TOVEMAR_RECORD(TaskInboxInput, field("id", &TaskInboxInput::id), field("inInbox", &TaskInboxInput::in_inbox))

struct TaskTagsInput {
  std::string task_id;
  // A plain list, unlike the optional one in TaskCreateInput: once read, the struct has no
  // separate state for tags that were not given.
  std::vector<std::string> tag_ids;
};
TOVEMAR_RECORD(TaskTagsInput, field("taskId", &TaskTagsInput::task_id), field("tagIds", &TaskTagsInput::tag_ids))

struct TaskDueDateInput {
  std::string id;
  // Empty is the only way this member can express no date; it keeps no trace of whether the key
  // was null or left out.
  std::optional<std::string> due_date;
};
TOVEMAR_RECORD(TaskDueDateInput, field("id", &TaskDueDateInput::id), field("dueDate", &TaskDueDateInput::due_date))

struct TaskPlanningInput {
  std::string task_id;
  // These three members are independent optionals with one empty state each, so the struct itself
  // does not say whether empty means clear or leave alone.
  std::optional<WorkItemVisibility> visibility;
  std::optional<std::string> start_date;
  std::optional<std::string> due_date;
};
TOVEMAR_RECORD(TaskPlanningInput, field("taskId", &TaskPlanningInput::task_id),
               field("visibility", &TaskPlanningInput::visibility),
               field("startDate", &TaskPlanningInput::start_date), field("dueDate", &TaskPlanningInput::due_date))

struct TaskStructureInput {
  std::string task_id;
  std::optional<std::string> assignee_user_id;
  std::optional<std::string> epic_id;
};
// The assignee is mapped plainly here, without the assigneeIds alias or the lenient reader that
// TaskCreateInput uses.
TOVEMAR_RECORD(TaskStructureInput, field("taskId", &TaskStructureInput::task_id),
               field("assigneeUserId", &TaskStructureInput::assignee_user_id),
               field("epicId", &TaskStructureInput::epic_id))

struct TaskTriageApplyInput {
  std::string id;
  // Free text rather than an enum, so an unknown bucket passes the type and must be caught by the
  // command.
  std::string bucket;
  std::optional<TaskPriority> priority;
};
TOVEMAR_RECORD(TaskTriageApplyInput, field("id", &TaskTriageApplyInput::id),
               field("bucket", &TaskTriageApplyInput::bucket), field("priority", &TaskTriageApplyInput::priority))

struct TaskStatusInput {
  std::string task_id;
  // The initialiser keeps the member from being indeterminate in a default-constructed record.
  TaskStatus status = TaskStatus::New;
};
TOVEMAR_RECORD(TaskStatusInput, field("taskId", &TaskStatusInput::task_id),
               field("status", &TaskStatusInput::status))

struct TaskArchiveInput {
  std::string id;
  bool archived = false;
};
TOVEMAR_RECORD(TaskArchiveInput, field("id", &TaskArchiveInput::id), field("archived", &TaskArchiveInput::archived))

struct TaskFocusInput {
  std::string id;
  // Empty clears the rank. The type does not enforce the range 1 to 3: a 7 fits here and has to be
  // refused before task_set_focus_on runs.
  std::optional<std::int64_t> focus_rank;
};
TOVEMAR_RECORD(TaskFocusInput, field("id", &TaskFocusInput::id), field("focusRank", &TaskFocusInput::focus_rank))

struct TaskRecurrencePatch {
  bool enabled = false;
  std::optional<RecurrenceRule> rule;
  // The type admits zero and negative numbers, and the weekday names below are plain texts, so
  // neither is validated by this record.
  std::optional<std::int64_t> interval;
  std::optional<std::vector<std::string>> weekdays;
};
TOVEMAR_RECORD(TaskRecurrencePatch, field("enabled", &TaskRecurrencePatch::enabled),
               field("rule", &TaskRecurrencePatch::rule), field("interval", &TaskRecurrencePatch::interval),
               field("weekdays", &TaskRecurrencePatch::weekdays))

struct TaskDueCounts {
  // Has the same width as the count that count_due_overdue_tasks returns, so no narrowing is
  // needed.
  std::int64_t due_overdue = 0;
};
TOVEMAR_RECORD(TaskDueCounts, field("dueOverdue", &TaskDueCounts::due_overdue))

}  // namespace tovemar::tasks
