// The task reads: one task by id, the open and done search, the key search,
// the archived list, and the fixed orders of the task lists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.h"
#include "db/statements.h"
#include "features/tasks/task_record.h"
#include "features/tasks/work_items.h"
#include "util/result.h"

namespace tovemar::tasks {

inline constexpr std::string_view kTaskNotFound = "Task not found";

// The task in the active workspace (any workspace when none reads), the id
// used exactly as given; archived and deleted rows included, no visibility
// rule. "Task not found" or "DB task lookup failed: <message>".
Result<TaskRecord> task_get_by_id(db::Connection& conn, std::string_view id);

// The three failure contexts of one list statement and the one of its rows
// (prepare, bind, step, read); any failure is "<context>: <message>".
using TaskQueryTexts = db::per_stage;

// Runs a statement that selects all columns of `tasks`; the columns are
// found by name once, on the first row.
template <class... Params>
Result<std::vector<TaskRecord>> query_tasks(db::Connection& conn, std::string_view sql, const TaskQueryTexts& texts,
                                            const Params&... params) {
  std::optional<TaskColumns> columns;
  return db::query_rows(
      conn, sql, texts,
      [&](const db::Statement& row) {
        if (!columns) columns.emplace(row);
        return task_record_from_row(row, *columns);
      },
      params...);
}

enum class DoneMode : std::uint8_t { Open, Done, Any };

// Tasks whose trimmed key equals the query (trimmed, upper-cased) ignoring
// ASCII case, or starts with it when it has two characters or more; newest
// update first; visible and matching the filters only.
Result<std::vector<TaskRecord>> search_tasks_by_work_item_key(db::Connection& conn, std::string_view workspace_id,
                                                              std::string_view user_id, DoneMode done,
                                                              bool archived, std::string_view query,
                                                              const TaskListFilters& filters);

// The open (done false) or done tasks of the workspace the user may see,
// narrowed by the filters; with a query, title matches followed by key
// matches, and the personal focus ranks laid over when they are in use.
// Opens no transaction of its own.
Result<std::vector<TaskRecord>> tasks_search(db::Connection& conn, std::string_view workspace_id,
                                             std::string_view user_id, bool done, const TaskListFilters& filters);

// Archived tasks, newest archived first; with a query, title matches and
// then key matches. No limit.
Result<std::vector<TaskRecord>> list_archived_tasks(db::Connection& conn, std::string_view workspace_id,
                                                    std::string_view user_id, const TaskListFilters& filters);

// Strict comes-before tests; lists are sorted with stable sorts.
bool default_task_order(const TaskRecord& a, const TaskRecord& b);
bool done_task_order(const TaskRecord& a, const TaskRecord& b);
bool focus_task_order(const TaskRecord& a, const TaskRecord& b);
bool stale_task_order(const TaskRecord& a, const TaskRecord& b);
bool inbox_task_order(const TaskRecord& a, const TaskRecord& b);

struct OpenTaskGroups {
  std::vector<TaskRecord> inbox;
  std::vector<TaskRecord> due_overdue;
  std::vector<TaskRecord> future;
  std::vector<TaskRecord> no_date;
  std::vector<TaskRecord> focus;
  std::vector<TaskRecord> stale;
  friend bool operator==(const OpenTaskGroups&, const OpenTaskGroups&) = default;
};
TOVEMAR_RECORD(OpenTaskGroups, field("inbox", &OpenTaskGroups::inbox),
               field("dueOverdue", &OpenTaskGroups::due_overdue), field("future", &OpenTaskGroups::future),
               field("noDate", &OpenTaskGroups::no_date), field("focus", &OpenTaskGroups::focus),
               field("stale", &OpenTaskGroups::stale))

// Splits annotated open tasks into the six groups and sorts them; with a
// search text the four main groups keep the search order.
OpenTaskGroups group_open_tasks(std::vector<TaskRecord> open, std::string_view today, bool has_query);

}  // namespace tovemar::tasks
