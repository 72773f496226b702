// The task insert and its wrappers.
#include "features/tasks/task_create.h"

#include <fmt/format.h>

#include <algorithm>

#include "db/connection.h"
#include "features/tasks/task_queries.h"
#include "features/tasks/work_items.h"
#include "util/ids.h"
#include "util/text.h"
#include "util/time.h"

namespace tovemar::tasks {

// Turns a creation request into one row of the tasks table and answers that row as stored. All
// creation functions here end in the same insert, which validates and normalises the whole input
// before it prepares the statement, so a refused input writes nothing. One wrapper supplies the id
// in front of that insert, and another replaces the author in a second statement after it. A
// separate JSON reader reduces an assignee, given as a scalar or an array, to one optional text.
TOVEMAR_RECORD_DEFINE(TaskCreateInput)

namespace {

// A blank value is no date; a value the date reader refuses is an error.
Result<std::optional<std::string>> normalized_date(const std::optional<std::string>& value) {
  // Blankness is tested before the date is parsed, so whitespace means no date instead of a format
  // error.
  const auto text = text::normalize_optional_text(value);
  if (!text) return std::optional<std::string>();
  auto date = time::normalize_date_text(text);
  if (!date) return fail(std::string(kDueDateFormat));
  return date;
}

// Reads the member that matches the type tag, so integers print without a fraction and a float of
// 1.5 prints as "1.5".
std::string number_text(const json::Number& n) {
  switch (n.type) {
    case json::Number::Type::PosInt: return std::to_string(n.u);
    case json::Number::Type::NegInt: return std::to_string(n.i);
    case json::Number::Type::Float: return fmt::format("{}", n.f);
  }
  return {};
}

// The text form of a scalar; none for null, arrays and objects (consumed).
Result<std::optional<std::string>> scalar_text(json::Source& src) {
  switch (TRY(src.peek())) {
    case json::Kind::String: return std::optional<std::string>(TRY(src.take_string()));
    case json::Kind::Number: return std::optional<std::string>(number_text(TRY(src.take_number())));
    case json::Kind::Bool: return std::optional<std::string>(TRY(src.take_bool()) ? "true" : "false");
    // Skipping steps over a whole nested value, so the loop in read_lenient_assignee goes on with
    // the next element and not inside this one.
    default: TRY_VOID(src.skip()); return std::optional<std::string>();
  }
}

// Parameter ?17 fills the last-touched, created and updated times, so all three are equal on a new
// row.
constexpr std::string_view kInsertSql = R"(
INSERT INTO tasks(id, user_id, workspace_id, item_type, visibility, author_user_id, title, body_md, start_date,
                  due_date, epic_id, is_done, in_inbox, focus_rank, priority, status, tag_ids, assignee_ids,
                  mention_user_ids, last_touched_at, stuck_at, archived_at, created_at, updated_at, completed_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 0, ?12, NULL, ?13, 'new', ?14, ?15, ?16, ?17, NULL, NULL,
        ?17, ?17, NULL))";

}  // namespace

// In an array the first scalar that is not blank wins: [null, " ", "u1", "u2"] gives "u1". The
// loop still reads the remaining elements, because the source must end up past the whole array.
Result<std::optional<std::string>> read_lenient_assignee(json::Source& src) {
  std::optional<std::string> found;
  if (TRY(src.peek()) == json::Kind::Array) {
    TRY_VOID(src.enter_array());
    while (TRY(src.has_element())) {
      auto text = TRY(scalar_text(src));
      if (!found && text && !text::is_blank(*text)) found = std::move(text);
    }
  } else {
    found = TRY(scalar_text(src));
  }
  return text::normalize_optional_text(std::move(found));
}

Result<TaskRecord> task_insert(db::Connection& conn, std::string_view workspace_id, std::string_view task_id,
                               const TaskCreateInput& input) {
  const std::string title = text::trimmed(input.title);
  if (title.empty()) return fail(std::string(kTaskTitleEmpty));
  auto due = TRY(normalized_date(input.due_date));
  auto start = TRY(normalized_date(input.start_date));
  auto epic = text::normalize_optional_text(input.epic_id);
  const std::int64_t now = time::now_millis();
  const TaskPriority priority = input.priority.value_or(TaskPriority::Medium);
  const WorkItemType type = input.item_type.value_or(WorkItemType::Task);
  const std::string tags = string_list_json(trimmed_nonempty_strings(input.tag_ids.value_or(std::vector<std::string>{})));
  const auto assignee = text::normalize_optional_text(input.assignee_user_id);
  std::vector<std::string> mentions;
  // Repeated mentions are dropped and the first-seen order is kept: b, a, b becomes b, a.
  for (const auto& m : trimmed_nonempty_strings(input.mention_user_ids.value_or(std::vector<std::string>{}))) {
    if (std::find(mentions.begin(), mentions.end(), m) == mentions.end()) mentions.push_back(m);
  }
  WorkItemVisibility visibility = input.visibility.value_or(WorkItemVisibility::Shared);
  if (type == WorkItemType::Todo) {
    visibility = mentions.empty() ? WorkItemVisibility::Private : WorkItemVisibility::Shared;
  }
  // The rules see the dates and the epic as given, before the clearing below, and the visibility
  // they return is the one stored.
  visibility = TRY(validate_work_item_fields(type, visibility, start.has_value(), due.has_value(), epic.has_value(),
                                             assignee.has_value()));
  if (type == WorkItemType::Epic) {
    start.reset();
    due.reset();
    epic.reset();
  } else if (type == WorkItemType::Todo) {
    start.reset();
    epic.reset();
  }
  auto stmt = conn.prepare(kInsertSql);
  static constexpr std::string_view kContext = "DB task create failed";
  if (!stmt) return fail(db::db_error_code_with_context(stmt.error(), kContext));
  if (auto b = stmt->bind_all(task_id, kLocalOwner, workspace_id, json::enum_text(type), json::enum_text(visibility),
                              kLocalOwner, title, input.body_md.value_or(""), start, due, epic,
                              due ? 0 : 1, json::enum_text(priority), tags, assignee_ids_json(assignee),
                              string_list_json(mentions), now);
      !b) {
    return fail(db::db_error_code_with_context(b.error(), kContext));
  }
  if (auto r = stmt->run(); !r) return fail(db::db_error_code_with_context(r.error(), kContext));
  return task_get_by_id(conn, task_id);
}

Result<TaskRecord> task_insert_with_new_id(db::Connection& conn, std::string_view workspace_id,
                                           const TaskCreateInput& input) {
  return task_insert(conn, workspace_id, ids::generate_entity_id("task"), input);
}

Result<TaskRecord> task_create_with_author(db::Connection& conn, std::string_view author_user_id,
                                           std::string_view workspace_id, const TaskCreateInput& input) {
  const TaskRecord created = TRY(task_insert_with_new_id(conn, workspace_id, input));
  static constexpr std::string_view kContext = "Task saved locally but creator could not be set: ";
  auto stmt = conn.prepare("UPDATE tasks SET author_user_id = ?1 WHERE user_id = ?2 AND id = ?3");
  // From here on the row exists, so the message says so. Calling again would make a second task,
  // since each call generates a new id.
  if (!stmt) return fail(std::string(kContext) + stmt.error().message);
  if (auto b = stmt->bind_all(author_user_id, kLocalOwner, created.id); !b) {
    return fail(std::string(kContext) + b.error().message);
  }
  if (auto r = stmt->run(); !r) return fail(std::string(kContext) + r.error().message);
  // The record read before the update still holds the local author, so the row is read again.
  return task_get_by_id(conn, created.id);
}

// The fields left unset get their defaults in task_insert: Medium priority, an empty body, and a
// place in the inbox because there is no due date.
TaskCreateInput quick_create_input(std::string title) {
  TaskCreateInput in;
  in.title = std::move(title);
  in.item_type = WorkItemType::Task;
  in.visibility = WorkItemVisibility::Shared;
  return in;
}

}  // namespace tovemar::tasks
