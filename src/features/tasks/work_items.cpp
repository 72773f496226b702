// The work item rules, the assignee and list columns, visibility and filters.
#include "features/tasks/work_items.h"

#include <fmt/format.h>

#include <unordered_set>

#include "json/coerce.h"
#include "json/writer.h"
#include "util/text.h"

namespace tovemar::tasks {

// The compare is case-sensitive, so "Epic" reads as a Task, just as an unknown word does.
WorkItemType parse_work_item_type(std::string_view text) {
  if (text == "todo") return WorkItemType::Todo;
  if (text == "epic") return WorkItemType::Epic;
  return WorkItemType::Task;
}

WorkItemVisibility parse_work_item_visibility(std::string_view text) {
  return text == "private" ? WorkItemVisibility::Private : WorkItemVisibility::Shared;
}

TaskPriority parse_task_priority(std::string_view text) {
  if (text == "low") return TaskPriority::Low;
  if (text == "high") return TaskPriority::High;
  return TaskPriority::Medium;
}

// The flags are tested before the text, so a completed item is Done even when its text is unknown
// or not allowed for its type.
Result<TaskStatus> parse_work_item_status(WorkItemType type, const std::optional<std::string>& text,
                                          bool is_done, bool has_completed_at) {
  if (is_done || has_completed_at) return TaskStatus::Done;
  if (!text) return TaskStatus::New;
  const std::string lowered = text::ascii_lower(text::trim(*text));
  // Blank text and the word "normal" are accepted as further spellings of new.
  if (lowered.empty() || lowered == "new" || lowered == "normal") return TaskStatus::New;
  if (lowered == "done" || lowered == "completed") return TaskStatus::Done;
  // New, done and ongoing fit every item type and return at once; the statuses below depend on the
  // type.
  if (lowered == "ongoing") return TaskStatus::Ongoing;
  TaskStatus status;
  bool allowed = false;
  if (lowered == "waiting") {
    status = TaskStatus::Waiting;
    allowed = type != WorkItemType::Epic;
  } else if (lowered == "blocked") {
    status = TaskStatus::Blocked;
    allowed = type == WorkItemType::Task;
  } else if (lowered == "on_hold" || lowered == "on hold") {
    status = TaskStatus::OnHold;
    allowed = type == WorkItemType::Epic;
  } else {
    return fail(std::string(kInvalidWorkItemStatus));
  }
  // The message carries the trimmed, lower-cased text: " Blocked " on an Epic gives "Status
  // 'blocked' is not allowed for epic.".
  if (!allowed) return fail(fmt::format("Status '{}' is not allowed for {}.", lowered, json::enum_text(type)));
  return status;
}

Result<WorkItemVisibility> validate_work_item_fields(WorkItemType type, WorkItemVisibility visibility,
                                                     bool has_start, bool has_due, bool has_epic,
                                                     bool has_assignee) {
  switch (type) {
    case WorkItemType::Task:
      return visibility;
    case WorkItemType::Todo:
      if (has_assignee) return fail("ToDo cannot have an assignee.");
      if (has_start) return fail("ToDo cannot have a start date.");
      if (has_epic) return fail("ToDo cannot link to an Epic.");
      return visibility;
    case WorkItemType::Epic:
      if (has_start) return fail("Epic cannot have a start date.");
      if (has_due) return fail("Epic cannot have a due date.");
      if (has_epic) return fail("Epic cannot be linked to another item.");
      // An Epic is stored as shared even when private was asked for, so callers must store the
      // returned value and not their own.
      return WorkItemVisibility::Shared;
  }
  return visibility;
}

Status check_due_not_before_start(const std::optional<std::string>& start, const std::optional<std::string>& due) {
  // Equal dates pass. The text compare matches date order for zero-padded year-month-day texts:
  // "2024-05-09" sorts before "2024-05-10".
  if (start && due && *due < *start) return fail(std::string(kDueBeforeStart));
  return {};
}

std::string string_list_json(const std::vector<std::string>& items) {
  json::Writer w;
  w.begin_array();
  for (const auto& s : items) w.string(s);
  w.end_array();
  if (!w.ok()) return "[]";
  return w.take();
}

// Blankness is only tested; an assignee with spaces around it is written as it stands.
std::string assignee_ids_json(const std::optional<std::string>& assignee) {
  if (!assignee || text::is_blank(*assignee)) return "[]";
  return string_list_json({*assignee});
}

std::optional<std::string> first_assignee_id(std::string_view column_text) {
  // Any non-string element makes the whole text unreadable, so the list
  // parser's empty answer covers "[1]" as well as invalid JSON.
  auto list = json::parse_json_string_list(column_text);
  if (list.empty()) return std::nullopt;
  // The list is a local copy, so its first text can be moved out.
  return std::move(list.front());
}

std::vector<std::string> trimmed_nonempty_strings(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& s : items) {
    auto t = text::trim(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// The set is taken by value, so the caller's own set is unchanged. With "ux" already seen, "Bug",
// "bug", "UX" gives just "Bug".
std::vector<std::string> dedupe_strings_ignoring_ascii_case(const std::vector<std::string>& items,
                                                            std::set<std::string> seen) {
  std::vector<std::string> out;
  for (const auto& s : items) {
    if (seen.insert(text::ascii_lower(s)).second) out.push_back(s);
  }
  return out;
}

bool task_visible_to_user(const TaskRecord& task, std::string_view user_id) {
  if (text::is_blank(task.author_user_id)) return true;
  if (task.item_type == WorkItemType::Todo) {
    if (task.author_user_id == user_id) return true;
    for (const auto& m : task.mention_user_ids) {
      if (m == user_id) return true;
    }
    return false;
  }
  if (task.item_type == WorkItemType::Task && task.visibility == WorkItemVisibility::Private) {
    return task.author_user_id == user_id || (task.assignee_user_id && *task.assignee_user_id == user_id);
  }
  return true;
}

std::string_view priority_filter_text(const TaskListFilters& filters) {
  // A default string_view binds as NULL, and NULL = '' is not true.
  return filters.priority ? json::enum_text(*filters.priority) : std::string_view("");
}

// Priority and tag must both match when both are given. The query is not looked at here, so
// callers apply it themselves.
bool task_matches_list_filters(const TaskRecord& task, const TaskListFilters& filters) {
  if (filters.priority && *filters.priority != task.priority) return false;
  // A tag filter that normalizes to none does not narrow the list.
  const auto tag = text::normalize_optional_text(filters.tag_id);
  if (!tag) return true;
  for (const auto& t : task.tag_ids) {
    if (t == *tag) return true;
  }
  return false;
}

// Ids already in the list go into the set first, and each accepted extra adds its own: a, b with
// extras b, c, c gives a, b, c. Repeats within the list itself stay.
void append_unseen_tasks(std::vector<TaskRecord>& list, std::vector<TaskRecord> extra) {
  std::unordered_set<std::string> seen;
  for (const auto& t : list) seen.insert(t.id);
  for (auto& t : extra) {
    // The set keeps its own copy of the id, so moving the record afterwards does not disturb it.
    if (seen.insert(t.id).second) list.push_back(std::move(t));
  }
}

}  // namespace tovemar::tasks
