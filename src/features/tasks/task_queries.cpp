// The task reads and the list orders.
#include "features/tasks/task_queries.h"

#include <algorithm>
#include <cstdio>

#include "db/active_workspace.h"
#include "features/tasks/task_focus.h"
#include "util/text.h"

namespace tovemar::tasks {

namespace {

// An empty ?3 switches the workspace test off. Archived and deleted rows are not excluded, so a
// lookup by id can return them.
constexpr std::string_view kTaskByIdSql = R"(
SELECT * FROM tasks WHERE user_id = ?1 AND id = ?2 AND (?3 = '' OR workspace_id = ?3))";

// Applies the rules that the SQL does not cover. Removal keeps the relative order of the remaining
// records, so an ORDER BY in the statement survives it.
void keep_visible_matching(std::vector<TaskRecord>& list, std::string_view user_id,
                           const TaskListFilters& filters) {
  std::erase_if(list, [&](const TaskRecord& t) {
    return !task_visible_to_user(t, user_id) || !task_matches_list_filters(t, filters);
  });
}

// A failed prepare, bind or step reads as no such table, which sends tasks_search to its LIKE step
// instead of failing the search. SQLite lists virtual tables under type 'table' too, so a
// full-text table is found.
bool has_table(db::Connection& conn, std::string_view name) {
  auto stmt = conn.prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
  if (!stmt || !stmt->bind_all(name)) return false;
  const auto row = stmt->step();
  return row && *row;
}

// Smaller sorts first, so High leads. The switch has no default, which lets a compiler warn about
// a new priority; a value outside the three weighs as Medium.
int priority_weight(TaskPriority p) {
  switch (p) {
    case TaskPriority::High: return 0;
    case TaskPriority::Medium: return 1;
    case TaskPriority::Low: return 2;
  }
  return 1;
}

}  // namespace

Result<TaskRecord> task_get_by_id(db::Connection& conn, std::string_view id) {
  // The workspace comes from the connection's active one, not from the caller, so a task in
  // another workspace is reported as not found when an active id is set.
  const std::string workspace = TRY(db::active_workspace_id(conn));
  static constexpr std::string_view kLookup = "DB task lookup failed";
  auto stmt = conn.prepare(kTaskByIdSql);
  if (!stmt) return fail(std::string(kLookup) + ": " + stmt.error().message);
  if (auto b = stmt->bind_all(kLocalOwner, id, workspace); !b) {
    return fail(std::string(kLookup) + ": " + b.error().message);
  }
  const auto has_row = stmt->step();
  if (!has_row) return fail(std::string(kLookup) + ": " + has_row.error().message);
  // A missing row is an ordinary answer with its own message; only database and parsing errors
  // carry the lookup prefix.
  if (!*has_row) return fail(std::string(kTaskNotFound));
  auto rec = task_record_from_row(*stmt);
  if (!rec) return fail(std::string(kLookup) + ": " + rec.error().message);
  return std::move(*rec);
}

// Matches the whole key, or its beginning when the query has more than one character. The
// workspace, deletion, title and priority tests run in SQL; visibility and the remaining filters
// run on the records afterwards.
Result<std::vector<TaskRecord>> search_tasks_by_work_item_key(db::Connection& conn, std::string_view workspace_id,
                                                              std::string_view user_id, DoneMode done,
                                                              bool archived, std::string_view query,
                                                              const TaskListFilters& filters) {
  // Keys are ASCII in practice, and the SQL comparison folds ASCII only.
  std::string key(text::trim(query));
  for (auto& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Without this exit a blank query would build the pattern "%" and match any key.
  if (key.empty()) return std::vector<TaskRecord>{};
  // One character gets no prefix pattern and can only match a whole key, since "T" would otherwise
  // bring in each key starting with T. "AB-1" becomes "AB-1%" and finds AB-1 as well as AB-12.
  // Escaping makes % and _ in the query match literally.
  const std::string prefix = text::count_chars(key) == 1 ? std::string() : text::escape_like_pattern(key) + "%";
  const std::int64_t done_value = done == DoneMode::Open ? 0 : done == DoneMode::Done ? 1 : -1;
  static constexpr std::string_view kHead = "SELECT * FROM tasks WHERE user_id = ?1 AND workspace_id = ?2 ";
  static constexpr std::string_view kTail = R"( AND deleted_at IS NULL AND LENGTH(TRIM(title)) > 0
  AND work_item_key IS NOT NULL
  AND (TRIM(work_item_key) = ?4 COLLATE NOCASE OR (?5 <> '' AND TRIM(work_item_key) LIKE ?5 ESCAPE '\'))
  AND (?6 = '' OR priority = ?6)
ORDER BY updated_at DESC)";
  std::string sql(kHead);
  // For Any, ?3 is bound to -1, so the test holds for open and done rows alike and the six bound
  // values keep their positions.
  sql += done == DoneMode::Any ? "AND ?3 = -1 " : "AND is_done = ?3 ";
  sql += archived ? "AND archived_at IS NOT NULL" : "AND archived_at IS NULL";
  sql += kTail;
  static constexpr TaskQueryTexts kTexts{"DB task key query prepare failed", "DB task key query failed",
                                         "DB task key row iteration failed", "DB task key parsing failed"};
  // Only fixed fragments went into the statement text; the query and the priority travel as bound
  // values. Their order must follow ?1 to ?6.
  auto list = TRY(query_tasks(conn, sql, kTexts, kLocalOwner, workspace_id, done_value, key, prefix,
                              priority_filter_text(filters)));
  keep_visible_matching(list, user_id, filters);
  return list;
}

// Builds a base list from full text or, failing that, from a title match, adds the tasks whose key
// matches, and lays the personal ranks over the result.
Result<std::vector<TaskRecord>> tasks_search(db::Connection& conn, std::string_view workspace_id,
                                             std::string_view user_id, bool done, const TaskListFilters& filters) {
  const std::string_view priority = priority_filter_text(filters);
  const auto query = text::normalize_optional_text(filters.query);
  const std::int64_t done_flag = done ? 1 : 0;
  std::vector<TaskRecord> list;
  bool have_base = false;

  std::optional<std::string> match;
  // Stays empty without a query or a full-text table, and the full-text step is then skipped.
  if (query && has_table(conn, "tasks_fts")) match = text::build_fts_match_query(*query);
  if (match) {
    // The full-text table is contentless: its task_id and user_id read back
    // as NULL, so this join finds nothing and the LIKE step answers. It is
    // kept so that the result sets stay those of substring matching.
    static constexpr std::string_view kFtsSql = R"(
SELECT t.* FROM tasks t
JOIN tasks_fts ON tasks_fts.task_id = t.id AND tasks_fts.user_id = t.user_id
WHERE t.user_id = ?1 AND t.workspace_id = ?2 AND t.is_done = ?3 AND t.archived_at IS NULL
  AND t.deleted_at IS NULL AND LENGTH(TRIM(t.title)) > 0 AND tasks_fts MATCH ?4
  AND (?5 = '' OR t.priority = ?5)
ORDER BY bm25(tasks_fts), t.updated_at DESC)";
    static constexpr TaskQueryTexts kFtsTexts{"DB task FTS query prepare failed", "DB task FTS query failed",
                                              "DB task FTS row iteration failed", "DB task FTS parsing failed"};
    auto fts = query_tasks(conn, kFtsSql, kFtsTexts, kLocalOwner, workspace_id, done_flag, *match, priority);
    // An error here is logged and not returned, because the LIKE step can still answer.
    if (!fts) {
      std::fprintf(stderr, "Task FTS unavailable; falling back to LIKE search. %s\n", fts.error().c_str());
    } else {
      // Filtering comes before the emptiness test, so rows that are all hidden from the user count
      // as no result and lead to the LIKE step.
      keep_visible_matching(*fts, user_id, filters);
      if (!fts->empty()) {
        list = std::move(*fts);
        have_base = true;
      } else {
        std::fprintf(stderr, "Task FTS returned no rows; falling back to LIKE search.\n");
      }
    }
  }
  if (!have_base) {
    // Without a query the pattern is empty and the title test is switched off, which lists all
    // titles. "plan" becomes "%plan%" and matches anywhere in the title.
    const std::string pattern = query ? "%" + text::escape_like_pattern(*query) + "%" : std::string();
    static constexpr std::string_view kLikeSql = R"(
SELECT * FROM tasks
WHERE user_id = ?1 AND workspace_id = ?2 AND is_done = ?3 AND archived_at IS NULL AND deleted_at IS NULL
  AND LENGTH(TRIM(title)) > 0
  AND (?4 = '' OR LOWER(title) LIKE LOWER(?4) ESCAPE '\')
  AND (?5 = '' OR priority = ?5))";
    static constexpr TaskQueryTexts kLikeTexts{"DB task list query prepare failed", "DB task list query failed",
                                               "DB task list row iteration failed", "DB task parsing failed"};
    // This is the last source for the base list, so a failure here ends the search.
    list = TRY(query_tasks(conn, kLikeSql, kLikeTexts, kLocalOwner, workspace_id, done_flag, pattern, priority));
    keep_visible_matching(list, user_id, filters);
  }
  if (query) {
    auto by_key = TRY(search_tasks_by_work_item_key(conn, workspace_id, user_id,
                                                    done ? DoneMode::Done : DoneMode::Open, false, *query,
                                                    filters));
    // A task can match by title and by key at once, so the merge goes through this helper instead
    // of a plain append.
    append_unseen_tasks(list, std::move(by_key));
  }
  // Runs after the merge so that tasks found by key get their ranks from the same store as the
  // others.
  TRY_VOID(overlay_personal_focus_ranks(conn, workspace_id, user_id, list));
  return list;
}

Result<std::vector<TaskRecord>> list_archived_tasks(db::Connection& conn, std::string_view workspace_id,
                                                    std::string_view user_id, const TaskListFilters& filters) {
  const auto query = text::normalize_optional_text(filters.query);
  const std::string pattern = query ? "%" + text::escape_like_pattern(*query) + "%" : std::string();
  static constexpr std::string_view kSql = R"(
SELECT * FROM tasks
WHERE user_id = ?1 AND workspace_id = ?2 AND archived_at IS NOT NULL AND deleted_at IS NULL
  AND LENGTH(TRIM(title)) > 0
  AND (?3 = '' OR LOWER(title) LIKE LOWER(?3) ESCAPE '\')
  AND (?4 = '' OR priority = ?4)
ORDER BY archived_at DESC, updated_at DESC)";
  static constexpr TaskQueryTexts kTexts{"DB archived task query prepare failed", "DB archived task query failed",
                                         "DB archived task row iteration failed", "DB archived task parse failed"};
  auto list = TRY(query_tasks(conn, kSql, kTexts, kLocalOwner, workspace_id, pattern, priority_filter_text(filters)));
  keep_visible_matching(list, user_id, filters);
  if (query) {
    // The statement above does not test is_done, so the key search asks for Any to cover archived
    // tasks both open and done.
    auto by_key = TRY(search_tasks_by_work_item_key(conn, workspace_id, user_id, DoneMode::Any, true, *query,
                                                    filters));
    append_unseen_tasks(list, std::move(by_key));
  }
  return list;
}

// Undated tasks come before dated ones, then the earlier date, the higher priority and the older
// creation time decide. The groups sorted with it in group_open_tasks are wholly dated or wholly
// undated, so the undated-first rule does not come into play there.
bool default_task_order(const TaskRecord& a, const TaskRecord& b) {
  if (a.due_date != b.due_date) {
    if (!a.due_date) return true;
    if (!b.due_date) return false;
    return *a.due_date < *b.due_date;
  }
  if (a.priority != b.priority) return priority_weight(a.priority) < priority_weight(b.priority);
  return a.created_at < b.created_at;
}

// The comparison must stay strict: with >= two equal times would each come before the other, which
// breaks the contract of the sort.
bool done_task_order(const TaskRecord& a, const TaskRecord& b) { return a.updated_at > b.updated_at; }

bool focus_task_order(const TaskRecord& a, const TaskRecord& b) {
  // 99 puts unranked tasks behind ranks 1 to 3; two unranked ones tie here and go on to priority
  // and creation time.
  const std::int64_t ra = a.focus_rank.value_or(99);
  const std::int64_t rb = b.focus_rank.value_or(99);
  if (ra != rb) return ra < rb;
  if (a.priority != b.priority) return priority_weight(a.priority) < priority_weight(b.priority);
  return a.created_at < b.created_at;
}

bool stale_task_order(const TaskRecord& a, const TaskRecord& b) {
  // The task left untouched longest comes first.
  if (a.last_touched_at != b.last_touched_at) return a.last_touched_at < b.last_touched_at;
  return a.created_at < b.created_at;
}

bool inbox_task_order(const TaskRecord& a, const TaskRecord& b) { return a.created_at < b.created_at; }

// Puts a task into exactly one of inbox, no date, due or overdue, and future. Focus and stale are
// extra views holding copies, so a task can appear in up to three groups.
OpenTaskGroups group_open_tasks(std::vector<TaskRecord> open, std::string_view today, bool has_query) {
  OpenTaskGroups g;
  // Needs its own pass before the next loop, which moves the records out of the list and would
  // leave nothing reliable to copy.
  for (const auto& t : open) {
    if (t.stale_days && *t.stale_days > 0) g.stale.push_back(t);
  }
  for (auto& t : open) {
    // Copied before the branches below move the record away. A rank outside 1 to 3 does not enter
    // the focus group.
    if (t.focus_rank && *t.focus_rank >= 1 && *t.focus_rank <= 3) g.focus.push_back(t);
    // Tested before the date, so an inbox task that is overdue still goes to the inbox and not to
    // the due group.
    if (t.in_inbox) {
      g.inbox.push_back(std::move(t));
    } else if (!t.due_date) {
      g.no_date.push_back(std::move(t));
    } else if (std::string_view(*t.due_date) <= today) {
      // Text comparison again: with today 2024-05-10, a task due on the 10th lands here and one
      // due on the 11th in future.
      g.due_overdue.push_back(std::move(t));
    } else {
      g.future.push_back(std::move(t));
    }
  }
  // With a query these four groups keep the order in which the search delivered the tasks. Focus
  // and stale are sorted either way, and the stable sort leaves ties in incoming order.
  if (!has_query) {
    std::stable_sort(g.inbox.begin(), g.inbox.end(), inbox_task_order);
    std::stable_sort(g.due_overdue.begin(), g.due_overdue.end(), default_task_order);
    std::stable_sort(g.future.begin(), g.future.end(), default_task_order);
    std::stable_sort(g.no_date.begin(), g.no_date.end(), default_task_order);
  }
  std::stable_sort(g.focus.begin(), g.focus.end(), focus_task_order);
  std::stable_sort(g.stale.begin(), g.stale.end(), stale_task_order);
  return g;
}

}  // namespace tovemar::tasks
