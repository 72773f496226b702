// The work item vocabulary every task path shares: reading stored texts into
// the enumerations, the shape rules of each item type, the date-order rule,
// the assignee column, the list filters and who may see a task.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "features/tasks/task_record.h"
#include "json/traits.h"
#include "util/result.h"

namespace tovemar::tasks {

inline constexpr std::string_view kInvalidWorkItemStatus = "Invalid work item status.";
inline constexpr std::string_view kDueBeforeStart = "Due date cannot be before start date.";

// Stored texts never fail: exact, case-sensitive, anything else the default.
WorkItemType parse_work_item_type(std::string_view text);
WorkItemVisibility parse_work_item_visibility(std::string_view text);
TaskPriority parse_task_priority(std::string_view text);

// Done at once when either flag is set. Otherwise the text (absent: "new")
// is trimmed and ASCII lower-cased and must be a status the item type may
// have: "Invalid work item status." or "Status '<text>' is not allowed for
// <type>.".
Result<TaskStatus> parse_work_item_status(WorkItemType type, const std::optional<std::string>& text,
                                          bool is_done, bool has_completed_at);

// The visibility to store, or the first shape the item type refuses. The
// flags say whether each value is present (callers trim first).
Result<WorkItemVisibility> validate_work_item_fields(WorkItemType type, WorkItemVisibility visibility,
                                                     bool has_start, bool has_due, bool has_epic,
                                                     bool has_assignee);

// "Due date cannot be before start date." when both are present and the due
// date sorts first byte-wise.
Status check_due_not_before_start(const std::optional<std::string>& start, const std::optional<std::string>& due);

// A one-element JSON array of the assignee, or "[]" for none or blank.
std::string assignee_ids_json(const std::optional<std::string>& assignee);
// The first element, untrimmed, of a JSON array of strings; none otherwise.
std::optional<std::string> first_assignee_id(std::string_view column_text);

// Compact JSON array text of strings; "[]" if it cannot be written.
std::string string_list_json(const std::vector<std::string>& items);

// Each entry trimmed; blank ones dropped; order and repeats kept.
std::vector<std::string> trimmed_nonempty_strings(const std::vector<std::string>& items);
// Drops every entry whose ASCII lower-case form is in `seen` (or came
// earlier), adding the forms to `seen`; first spellings and order stay.
std::vector<std::string> dedupe_strings_ignoring_ascii_case(const std::vector<std::string>& items,
                                                            std::set<std::string> seen = {});

struct TaskListFilters {
  std::optional<std::string> query;
  std::optional<std::string> tag_id;
  std::optional<TaskPriority> priority;
};
TOVEMAR_RECORD(TaskListFilters, field("query", &TaskListFilters::query), field("tagId", &TaskListFilters::tag_id),
               field("priority", &TaskListFilters::priority))

// Exact compares on stored values: an empty author is everyone's; a ToDo is
// its author's and its mentioned users'; a private Task its author's and its
// assignee's; everything else everyone's.
bool task_visible_to_user(const TaskRecord& task, std::string_view user_id);
bool task_matches_list_filters(const TaskRecord& task, const TaskListFilters& filters);
// "", "low", "medium" or "high".
std::string_view priority_filter_text(const TaskListFilters& filters);

// Appends, in order, the extra records whose id is neither in the list nor
// earlier among the extras.
void append_unseen_tasks(std::vector<TaskRecord>& list, std::vector<TaskRecord> extra);

}  // namespace tovemar::tasks
