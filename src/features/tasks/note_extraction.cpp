// Tasks from note checklists.
#include "features/tasks/note_extraction.h"

#include <cstdio>

#include "db/connection.h"
#include "features/tags/tags.h"
#include "features/tasks/checklist.h"
#include "features/tasks/outbox_mutations.h"
#include "features/tasks/task_edits.h"
#include "features/tasks/task_queries.h"
#include "features/tasks/task_statements.h"
#include "features/tasks/work_items.h"
#include "util/ids.h"
#include "util/time.h"

namespace tovemar::tasks {

namespace {

using detail::run_write;

// Creates tasks from a note's checklist lines and records in `extracted_tasks` which task each
// line became. Both entry points parse the body, compute a key per line and look the key up.
// note_extract_tasks_on only links a line already mapped, and commits each new task on its own;
// note_action_points_sync_on rewrites mapped tasks as well and commits all lines at once. In both,
// a new task is inserted, mapped, given its visibility and author, read back and queued in the
// outbox before the commit.
constexpr std::string_view kFindMappingSql = R"(
SELECT task_id FROM extracted_tasks WHERE user_id = ?1 AND note_id = ?2 AND checkbox_key = ?3 LIMIT 1)";

// The join finds a mapping only while its task still exists in the given workspace;
// kFindMappingSql returns the mapping whatever became of the task.
constexpr std::string_view kFindMappingInWorkspaceSql = R"(
SELECT e.task_id FROM extracted_tasks e JOIN tasks t ON t.id = e.task_id AND t.user_id = e.user_id
WHERE e.user_id = ?1 AND e.note_id = ?2 AND e.checkbox_key = ?3 AND t.workspace_id = ?4 LIMIT 1)";

// Left without a conflict clause on purpose of the callers' logic: a second mapping for the same
// key must raise a constraint error, which is how note_extract_tasks_on notices that another
// writer came first.
constexpr std::string_view kInsertMappingSql = R"(
INSERT INTO extracted_tasks(user_id, note_id, checkbox_key, task_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5))";

// Points an existing mapping at a new task, for a line whose earlier task is no longer in the
// note's workspace.
constexpr std::string_view kUpsertMappingSql = R"(
INSERT INTO extracted_tasks(user_id, note_id, checkbox_key, task_id, created_at) VALUES (?1, ?2, ?3, ?4, ?5)
ON CONFLICT(user_id, note_id, checkbox_key) DO UPDATE SET task_id = excluded.task_id,
  created_at = excluded.created_at)";

// The mapping lookup's prepare failure and query failure have texts of
// their own; finding no row is none.
Result<std::optional<std::string>> find_mapping(db::Connection& conn, std::string_view note_id,
                                                std::string_view key, std::string_view prepare_context,
                                                std::string_view query_context) {
  auto stmt = conn.prepare(kFindMappingSql);
  if (!stmt) return fail(std::string(prepare_context) + stmt.error().message);
  if (auto b = stmt->bind_all(kLocalOwner, note_id, key); !b) {
    return fail(std::string(query_context) + b.error().message);
  }
  const auto has_row = stmt->step();
  if (!has_row) return fail(std::string(query_context) + has_row.error().message);
  if (!*has_row) return std::optional<std::string>();
  auto id = stmt->get_text(0);
  if (!id) return fail(std::string(query_context) + id.error().message);
  return std::optional<std::string>(std::move(*id));
}

// SQLite's extended codes keep the primary code in the low byte, and 19 is the constraint error.
// The unique violation 2067 is 8 * 256 + 19, so the mask brings it back to 19.
bool is_constraint_error(const db::DbError& e) { return (e.code & 0xff) == 19; }

}  // namespace

// Each new line has its own transaction, so a failure on the third line leaves the tasks of the
// first two committed even though the call returns an error. Running it again then links those two
// through their mappings and goes on from the third.
Result<ExtractTasksResult> note_extract_tasks_on(db::Connection& conn, std::string_view workspace_id,
                                                 const notes::NoteRecord& note, ExtractDueMode due_mode,
                                                 std::string_view user_id) {
  // Worked out once, before the loop, so that all lines get the same date even if midnight passes.
  // Any other mode leaves it empty, and a task without a due date goes to the inbox.
  std::optional<std::string> due;
  if (due_mode == ExtractDueMode::Today) due = time::local_today();
  if (due_mode == ExtractDueMode::Tomorrow) due = local_date_plus_days(1);
  const std::string_view visibility = note.is_private ? "private" : "shared";
  ExtractTasksResult result;
  for (const auto& item : collect_checklist_items(note.body_md)) {
    if (item.checked) continue;
    const std::string key = compute_checkbox_key(note.id, item.line_index, item.title);
    const auto found = TRY(find_mapping(conn, note.id, key, "DB extracted task lookup prepare failed: ",
                                        "DB extracted task lookup failed: "));
    // The mapping alone decides: the task row is not read, so a line is not extracted a second
    // time even if its task has since changed or gone.
    if (found) {
      result.linked.push_back({key, *found});
      continue;
    }
    const std::int64_t now = time::now_millis();
    const std::string task_id = ids::generate_entity_id("task");
    // The lookup above ran before this write lock was taken, so another connection may have mapped
    // the line in between. The mapping insert below catches that case.
    auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
    if (!tx) return fail("DB extracted task transaction begin failed: " + tx.error().message);
    TRY(run_write(conn, R"(
INSERT INTO tasks(id, user_id, workspace_id, title, due_date, is_done, in_inbox, focus_rank, priority, tag_ids,
                  last_touched_at, stuck_at, archived_at, created_at, updated_at, completed_at)
VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, NULL, 'medium', '[]', ?7, NULL, NULL, ?7, ?7, NULL))",
                  "DB extracted task insert failed", task_id, kLocalOwner, workspace_id, item.title, due,
                  due ? 0 : 1, now));
    auto stmt = conn.prepare(kInsertMappingSql);
    if (!stmt) return fail("DB extracted task mapping insert failed: " + stmt.error().message);
    if (auto b = stmt->bind_all(kLocalOwner, note.id, key, task_id, now); !b) {
      return fail("DB extracted task mapping insert failed: " + b.error().message);
    }
    if (auto ran = stmt->run(); !ran) {
      if (!is_constraint_error(ran.error())) return fail("DB extracted task mapping insert failed: " + ran.error().message);
      // Another writer mapped this line first: its task is the line's task.
      tx->rollback();
      auto winner = find_mapping(conn, note.id, key, "DB extracted task dedupe lookup failed after conflict: ",
                                 "DB extracted task dedupe lookup failed after conflict: ");
      if (!winner) return fail(winner.error());
      // A constraint error with no mapping behind it is reported as a failure, not taken for an
      // unmapped line.
      if (!*winner) return fail("DB extracted task dedupe lookup failed after conflict: Query returned no rows");
      result.linked.push_back({key, **winner});
      continue;
    }
    // Has to run before the task is read back, because the queued creation copies visibility and
    // author from that record.
    TRY(run_write(conn, "UPDATE tasks SET visibility = ?1, author_user_id = ?2 WHERE id = ?3",
                  "DB extracted task privacy failed", visibility, user_id, task_id));
    // The task and its outbox row commit together: a crash between two
    // commits would keep the task from every other device for good.
    TaskRecord task = TRY(task_get_by_id(conn, task_id));
    TRY_VOID(enqueue_task_create_mutation(conn, task));
    if (auto c = tx->commit(); !c) return fail("DB extracted task transaction commit failed: " + c.error().message);
    // Filled only after the commit, so the result lists no task that was not stored.
    result.created.push_back(std::move(task));
    result.linked.push_back({key, task_id});
  }
  return result;
}

// Reads and filters the lines, then takes the write lock, checks tag changes, writes the tasks and
// queues the new ones. An error at any step returns before the commit. A line keeps its task as
// long as its number and its title without tokens stay the same; otherwise its key is new and a
// new task is made, and the old one is left alone.
Result<ActionPointsSyncResult> note_action_points_sync_on(db::Connection& conn, const notes::NoteRecord& note,
                                                          bool include_checked, std::string_view user_id) {
  // Only ties the start and result log lines of one run together; it is not stored.
  const std::string run_id = ids::generate_entity_id("run");
  std::fprintf(stderr, "[tovemar][%s] action_points_sync note_id=%s include_checked=%s\n", run_id.c_str(),
               note.id.c_str(), include_checked ? "true" : "false");
  const std::int64_t now = time::now_millis();
  const std::string today = time::local_today();
  std::vector<ActionPointLine> lines;
  for (const auto& item : collect_checklist_items(note.body_md)) {
    auto line = read_action_point_tokens(item, today);
    if (line.checked && !include_checked) continue;
    lines.push_back(std::move(line));
  }
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail("DB action point transaction begin failed: " + tx.error().message);
  std::vector<std::string> keys;
  // keys[i] belongs to lines[i]. The title hashed here has lost its tokens, so changing "Call Bob
  // @today" to "Call Bob @tomorrow" keeps the key and updates the same task.
  for (const auto& line : lines) keys.push_back(compute_checkbox_key(note.id, line.line_index, line.title));

  // Validation: every tag rewrite must be allowed before anything is written.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Looks in the note's workspace only: a mapped task that is not there will be replaced by a
    // new one below, so it has no tags to protect.
    const auto mapped = TRY(db::query_optional(conn, kFindMappingInWorkspaceSql,
                                               "DB action point tag validation failed", db::first_text, kLocalOwner,
                                               note.id, keys[i], note.workspace_id));
    // Outside the default workspace, a task tagged a and b whose line now says only "#a" fails
    // here, and that stops the whole run.
    if (mapped) TRY_VOID(tags::task_tags_removal_guard(conn, *mapped, lines[i].tags));
  }

  ActionPointsSyncResult result;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& line = lines[i];
    const std::string tags = string_list_json(line.tags);
    // The line is the full truth for the task: taking "!h" out of it sets the priority back to
    // medium, and taking out the date clears the due date and returns the task to the inbox.
    const std::string_view priority = json::enum_text(line.priority.value_or(TaskPriority::Medium));
    const int in_inbox = line.due_date ? 0 : 1;
    const auto mapped = TRY(db::query_optional(conn, kFindMappingSql, "DB action point mapping lookup failed",
                                               db::first_text, kLocalOwner, note.id, keys[i]));
    bool exists = false;
    // Three cases follow: no mapping, a mapping to a task in this workspace, and a mapping whose
    // task is not found here. The last creates a task like the first, but has to replace the
    // mapping.
    if (mapped) {
      const auto hit = TRY(db::query_optional(
          conn, "SELECT 1 FROM tasks WHERE user_id = ?1 AND workspace_id = ?2 AND id = ?3 LIMIT 1",
          "DB action point mapped task check failed", db::first_i64, kLocalOwner, note.workspace_id, *mapped));
      exists = hit.has_value();
    }
    std::string task_id;
    bool created = false;
    if (exists) {
      task_id = *mapped;
      // The done flag is not among the columns, so a finished task stays finished. The timestamps
      // move on every run, even when the line has not changed.
      const auto changed = TRY(run_write(conn, R"(
UPDATE tasks SET title = ?1, due_date = ?2, in_inbox = ?3, priority = ?4, tag_ids = ?5, updated_at = ?6,
  last_touched_at = ?6, stuck_at = NULL
WHERE user_id = ?7 AND workspace_id = ?8 AND id = ?9)",
                                         "DB action point task update failed", line.title, line.due_date, in_inbox,
                                         priority, tags, now, kLocalOwner, note.workspace_id, task_id));
      if (changed > 0) ++result.updated_count;
    } else {
      task_id = ids::generate_entity_id("task");
      TRY(run_write(conn, R"(
INSERT INTO tasks(id, user_id, workspace_id, title, due_date, is_done, in_inbox, focus_rank, priority, tag_ids,
                  last_touched_at, stuck_at, archived_at, created_at, updated_at, completed_at)
VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, NULL, ?7, ?8, ?9, NULL, NULL, ?9, ?9, NULL))",
                    "DB action point task create failed", task_id, kLocalOwner, note.workspace_id, line.title,
                    line.due_date, in_inbox, priority, tags, now));
      // The old mapping row still holds this key, so a plain insert would fail on the conflict.
      if (mapped) {
        TRY(run_write(conn, kUpsertMappingSql, "DB action point mapping upsert failed", kLocalOwner, note.id,
                      keys[i], task_id, now));
      } else {
        TRY(run_write(conn, kInsertMappingSql, "DB action point mapping insert failed", kLocalOwner, note.id,
                      keys[i], task_id, now));
      }
      created = true;
      ++result.created_count;
      result.created_task_ids.push_back(task_id);
    }
    // A new task takes the note's visibility either way. An existing one is only ever made
    // private: when the note is shared, its visibility and author stay as they are.
    if (note.is_private || created) {
      TRY(run_write(conn, "UPDATE tasks SET visibility = ?1, author_user_id = ?2 WHERE id = ?3",
                    "DB action point task privacy failed", note.is_private ? "private" : "shared", user_id,
                    task_id));
    }
  }
  // The created tasks' outbox rows commit with them (see note_extract_tasks_on).
  for (const auto& id : result.created_task_ids) {
    const TaskRecord task = TRY(task_get_by_id(conn, id));
    TRY_VOID(enqueue_task_create_mutation(conn, task));
  }
  if (auto c = tx->commit(); !c) return fail("DB action point transaction commit failed: " + c.error().message);
  std::fprintf(stderr, "[tovemar][%s] action_points_sync_result created=%lld updated=%lld\n", run_id.c_str(),
               static_cast<long long>(result.created_count), static_cast<long long>(result.updated_count));
  return result;
}

}  // namespace tovemar::tasks
