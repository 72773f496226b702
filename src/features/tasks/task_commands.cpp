// The task commands: guard, entity check, then the operation.
#include "features/tasks/task_commands.h"

#include "db/active_database.h"
#include "db/active_workspace.h"
#include "db/connection.h"
#include "features/notes/store/note_record.h"
#include "features/tasks/recurrence.h"
#include "features/tasks/session_services.h"
#include "features/tasks/task_create.h"
#include "features/tasks/task_edits.h"
#include "features/tasks/task_focus.h"
#include "features/tasks/task_housekeeping.h"
#include "features/tasks/task_statements.h"
#include "features/tasks/transcript_tasks.h"
#include "util/text.h"
#include "util/time.h"
#include "workspace_access/guards.h"
#include "workspace_access/operation_token.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::tasks {

namespace {

namespace wa = workspace_access;
using detail::run_write;

// Runs the task commands by holding a workspace guard as a local for the length of the call and
// passing its connection to the operation. Commands that change one named task go through
// open_for_task, so the ownership check comes before the change; task_delete_permanent makes that
// check inside its own write transaction instead. The open and done lists are annotated, grouped
// or sorted in memory after the search. A failed step returns its error at once through TRY, so
// later steps can count on the earlier ones. task_get_visible, task_delete_permanent and
// tasks_create with a token open a transaction around their several steps.
Result<wa::NativeWorkspaceGuard> open_guard(DbState& db) { return wa::open_workspace_connection(db, std::nullopt); }

// The guard, after proving the task belongs to its workspace.
Result<wa::NativeWorkspaceGuard> open_for_task(DbState& db, std::string_view task_id) {
  auto guard = TRY(open_guard(db));
  // On failure the guard goes out of scope here, so the caller gets the error and neither a guard
  // nor a connection to work with.
  TRY_VOID(wa::require_entity_in_workspace(guard.connection(), guard.lifecycle(), guard.workspace_id(),
                                           wa::kTaskWorkspaceQuery, task_id));
  return guard;
}

// Checks the note's workspace before reading it, on the same connection, so a note of another
// workspace ends in the check's error and its record is never loaded.
Result<notes::NoteRecord> load_note(wa::NativeWorkspaceGuard& guard, std::string_view note_id) {
  TRY_VOID(wa::require_entity_in_workspace(guard.connection(), guard.lifecycle(), guard.workspace_id(),
                                           wa::kNoteWorkspaceQuery, note_id));
  return notes::note_get_by_id(guard.connection(), note_id);
}

TaskListFilters filters_or_none(const OptionalFilters& filters) { return filters.value_or(TaskListFilters{}); }

// Tests the normalized query, not the raw one. The result decides the order of a list:
// tasks_list_done keeps the search order when there is a query, and tasks_list_open hands the
// answer on to the grouping.
bool has_query(const TaskListFilters& filters) { return text::normalize_optional_text(filters.query).has_value(); }

}  // namespace

Result<OpenTaskGroups> tasks_list_open(Runtime&, DbState& db, const OptionalFilters& filters) {
  auto guard = TRY(open_guard(db));
  const auto f = filters_or_none(filters);
  const auto settings = TRY(reminders_get_settings(guard.connection()));
  const std::string user = current_user_id(db);
  auto open = TRY(tasks_search(guard.connection(), guard.workspace_id(), user, false, f));
  // Read once and used for both the annotation and the grouping, so the two agree on the day even
  // if midnight passes between them.
  const std::string today = time::local_today();
  // Must come before the grouping, which takes the list over by move and leaves nothing here to
  // annotate.
  annotate_stuck_and_stale_days(open, settings.stuck_days_threshold, today, time::now_millis());
  return group_open_tasks(std::move(open), today, has_query(f));
}

Result<std::vector<TaskRecord>> tasks_list_done(Runtime&, DbState& db, const OptionalFilters& filters) {
  auto guard = TRY(open_guard(db));
  const auto f = filters_or_none(filters);
  const std::string user = current_user_id(db);
  auto done = TRY(tasks_search(guard.connection(), guard.workspace_id(), user, true, f));
  // The stable sort leaves tasks that done_task_order holds equal in the order the search returned
  // them. With a query the search order is left as it is.
  if (!has_query(f)) std::stable_sort(done.begin(), done.end(), done_task_order);
  return done;
}

Result<std::vector<TaskRecord>> tasks_list_archived(Runtime&, DbState& db, const OptionalFilters& filters) {
  auto guard = TRY(open_guard(db));
  return list_archived_tasks(guard.connection(), guard.workspace_id(), current_user_id(db),
                             filters_or_none(filters));
}

// Looks for the task in the open, done and archived lists, in that order and without filters, so a
// task counts as visible only when one of those searches returns it for this user. The stuck and
// stale annotation is applied only to a task found in the open list. An id found in none of them
// gives an empty optional, not an error.
Result<std::optional<TaskRecord>> task_get_visible(Runtime&, DbState& db, const std::string& id) {
  auto guard = TRY(open_guard(db));
  auto& conn = guard.connection();
  const std::string user = current_user_id(db);
  // One read transaction gives the three searches the same view of the database. Without it, a
  // done task reopened by another connection between the first and second search would be missed
  // by both: not yet open in the first, no longer done in the second.
  auto tx = db::Transaction::begin(conn, "BEGIN DEFERRED");
  if (!tx) return fail("DB task visible lookup transaction failed: " + tx.error().message);
  // The lists are compared with the trimmed id, so " t1 " finds the task "t1".
  const std::string wanted = text::trimmed(id);
  std::optional<TaskRecord> found;
  auto open = TRY(tasks_search(conn, guard.workspace_id(), user, false, TaskListFilters{}));
  for (const auto& t : open) {
    if (t.id != wanted) continue;
    // The settings are read only once the task is known to be open, as the other two lists do not
    // use them.
    const auto settings = TRY(load_reminder_settings(conn));
    annotate_stuck_and_stale_days(open, settings.stuck_days_threshold, time::local_today(), time::now_millis());
    // Searches the list again after the annotation so that the annotated entry is the one
    // returned. Moving it out is fine because the outer loop ends right after, without looking at
    // the list again.
    for (auto& a : open) {
      if (a.id == wanted) found = std::move(a);
    }
    break;
  }
  if (!found) {
    for (auto& t : TRY(tasks_search(conn, guard.workspace_id(), user, true, TaskListFilters{}))) {
      if (t.id == wanted) {
        found = std::move(t);
        break;
      }
    }
  }
  // Reached only when neither the open nor the done search had the task, so the archive query is
  // not run for a task already found.
  if (!found) {
    for (auto& t : TRY(list_archived_tasks(conn, guard.workspace_id(), user, TaskListFilters{}))) {
      if (t.id == wanted) {
        found = std::move(t);
        break;
      }
    }
  }
  // Nothing was written, but the commit still ends the read transaction, and its failure is
  // reported in place of the task found.
  if (auto c = tx->commit(); !c) return fail("DB task visible lookup commit failed: " + c.error().message);
  return found;
}

Result<TaskDueCounts> tasks_get_due_counts(Runtime&, DbState& db, const std::optional<std::string>& date) {
  auto guard = TRY(open_guard(db));
  return TaskDueCounts{TRY(tasks_get_due_counts_on(guard.connection(), guard.workspace_id(), date))};
}

Result<OkResult> tasks_run_cleanup_now(Runtime&, DbState& db) {
  auto guard = TRY(open_guard(db));
  TRY_VOID(tasks_run_cleanup_now_on(guard.connection()));
  return OkResult{};
}

// The workspace is the one active on the guard's connection, read after the guard is taken. No
// user id is passed along on this path, unlike in tasks_create.
Result<TaskRecord> task_create(Runtime&, DbState& db, const std::string& title) {
  auto guard = TRY(open_guard(db));
  const std::string workspace = TRY(db::active_workspace_id(guard.connection()));
  return task_insert_with_new_id(guard.connection(), workspace, quick_create_input(title));
}

Result<TaskRecord> tasks_create(Runtime& runtime, DbState& db, const TaskCreateInput& input,
                                const std::optional<state::NativeWorkspaceOperationToken>& expected,
                                const std::optional<TranscriptTaskSource>& transcript) {
  if (!expected) {
    // A transcript source is accepted only together with a token, since the link is made only in
    // the checked transaction below. The refusal comes before the guard is opened.
    if (transcript) return fail(std::string(kTaskScopeChanged));
    auto guard = TRY(open_guard(db));
    const std::string workspace = TRY(db::active_workspace_id(guard.connection()));
    return task_create_with_author(guard.connection(), current_user_id(db), workspace, input);
  }
  auto guard = TRY(open_guard(db));
  auto& conn = guard.connection();
  // Lock order: the lifecycle lock (held by the guard), then the auth commit
  // guard, held across the check, the insert and the commit so that all
  // three see one auth session generation.
  auto auth = runtime.auth_commit_guard.lock();
  if (!auth) return fail(std::string(kTaskScopeChanged));
  // A failed BEGIN or COMMIT issues no ROLLBACK of its own.
  if (auto begun = conn.exec("BEGIN IMMEDIATE"); !begun) {
    return fail(db::db_error_code_with_context(begun.error(), "DB task create transaction failed"));
  }
  // Gathers the early returns that can happen after BEGIN, from TRY as well as from the token
  // check, into one result, so that they all reach the rollback below. A return straight from the
  // command here would leave the transaction open on the connection.
  auto run = [&]() -> Result<TaskRecord> {
    const std::string workspace = TRY(db::active_workspace_id(conn));
    // Checked inside the write transaction, against the workspace read on the line above. No other
    // connection can write between this check and the insert, because BEGIN IMMEDIATE already
    // holds SQLite's write lock.
    if (!wa::operation_token_is_current_for_workspace(runtime, db, conn, guard.lifecycle(), *expected, workspace)) {
      return fail(std::string(kTaskScopeChanged));
    }
    if (transcript) return transcription_link_action_point_task(conn, db, workspace, input, *transcript);
    return task_create_with_author(conn, current_user_id(db), workspace, input);
  };
  auto created = run();
  if (!created) {
    // SQLite ends a transaction by itself on some errors, such as a full disk, so the rollback has
    // to allow for none being open.
    db::rollback_if_open(conn);
    return created;
  }
  // The auth lock and the guard are locals of this function, so both are still held while the
  // commit runs. The new task is returned only once the commit has succeeded.
  if (auto committed = conn.exec("COMMIT"); !committed) {
    return fail(db::db_error_code_with_context(committed.error(), "DB task create commit failed"));
  }
  return created;
}

Result<TaskRecord> task_set_title(Runtime&, DbState& db, const TaskTitleInput& input) {
  auto guard = TRY(open_for_task(db, input.task_id));
  return task_set_title_on(guard.connection(), input);
}

Result<TaskRecord> task_set_body(Runtime&, DbState& db, const TaskBodyInput& input) {
  auto guard = TRY(open_for_task(db, input.task_id));
  return task_set_body_on(guard.connection(), input);
}

Result<TaskRecord> task_set_priority(Runtime&, DbState& db, const std::string& id, TaskPriority priority) {
  auto guard = TRY(open_for_task(db, id));
  return task_set_priority_on(guard.connection(), id, priority);
}

Result<TaskRecord> task_set_inbox(Runtime&, DbState& db, const TaskInboxInput& input) {
  auto guard = TRY(open_for_task(db, input.id));
  return task_set_inbox_on(guard.connection(), input);
}

Result<TaskRecord> task_set_tags(Runtime&, DbState& db, const TaskTagsInput& input) {
  auto guard = TRY(open_for_task(db, input.task_id));
  return task_set_tags_on(guard.connection(), input);
}

Result<TaskRecord> task_set_due_date(Runtime&, DbState& db, const TaskDueDateInput& input) {
  auto guard = TRY(open_for_task(db, input.id));
  return task_set_due_date_on(guard.connection(), input);
}

Result<TaskRecord> task_set_planning(Runtime&, DbState& db, const TaskPlanningInput& input) {
  auto guard = TRY(open_for_task(db, input.task_id));
  return task_set_planning_on(guard.connection(), input);
}

Result<TaskRecord> task_set_structure(Runtime&, DbState& db, const TaskStructureInput& input) {
  auto guard = TRY(open_for_task(db, input.task_id));
  return task_set_structure_on(guard.connection(), input);
}

Result<TaskRecord> task_set_focus(Runtime&, DbState& db, const TaskFocusInput& input) {
  auto guard = TRY(open_for_task(db, input.id));
  // An absent rank passes, and a given one must be 1, 2 or 3: 0 and 4 are refused. The test
  // follows the ownership check, so a task outside the workspace gives that error first, whatever
  // the rank.
  if (input.focus_rank && (*input.focus_rank < 1 || *input.focus_rank > 3)) {
    return fail(std::string(kFocusRankInvalid));
  }
  // The guard stays held (and its connection idle) while the second
  // connection does the work.
  auto conn = TRY(db::open_active_database(db));
  return task_set_focus_on(conn, input.id, input.focus_rank, current_user_id(db));
}

Status task_touch(Runtime&, DbState& db, const std::string& id) {
  auto guard = TRY(open_for_task(db, id));
  return task_touch_on(guard.connection(), id);
}

Result<TaskRecord> task_snooze(Runtime&, DbState& db, const std::string& id, TaskSnoozeMode mode) {
  auto guard = TRY(open_for_task(db, id));
  return task_snooze_on(guard.connection(), id, mode);
}

Result<TaskRecord> task_apply_triage(Runtime&, DbState& db, const TaskTriageApplyInput& input) {
  auto guard = TRY(open_for_task(db, input.id));
  return task_apply_triage_on(guard.connection(), input);
}

Result<TaskRecord> task_set_status(Runtime&, DbState& db, const TaskStatusInput& input) {
  auto guard = TRY(open_for_task(db, input.task_id));
  return task_set_status_on(guard.connection(), input, current_user_id(db));
}

Result<TaskRecord> task_toggle_done(Runtime&, DbState& db, const std::string& id) {
  auto guard = TRY(open_for_task(db, id));
  // Declared after the guard and therefore destroyed before it, so the second connection is gone
  // by the time the guard lets go of the lifecycle lock. Keep this order.
  auto conn = TRY(db::open_active_database(db));
  return task_toggle_done_on(conn, id, current_user_id(db));
}

Result<TaskRecord> task_archive(Runtime&, DbState& db, const TaskArchiveInput& input) {
  auto guard = TRY(open_for_task(db, input.id));
  // Needs the same order as in task_toggle_done: the guard first, the second connection after it.
  auto conn = TRY(db::open_active_database(db));
  return task_archive_on(conn, input, current_user_id(db));
}

Result<TaskRecord> task_set_recurrence(Runtime&, DbState& db, const std::string& id,
                                       const TaskRecurrencePatch& patch) {
  auto guard = TRY(open_for_task(db, id));
  return task_set_recurrence_on(guard.connection(), id, patch);
}

Result<TaskRecord> task_resolve_missed(Runtime&, DbState& db, const std::string& task_id,
                                       MissedResolutionAction action) {
  auto guard = TRY(open_for_task(db, task_id));
  return task_resolve_missed_on(guard.connection(), task_id, action, current_user_id(db));
}

// Removes the task together with its link and extraction rows, and detaches the occurrences that
// named it as parent. With tasks B and C pointing at A, deleting A leaves B pointing at B and C at
// C. The commit is the last step, so a failure before it means that none of this is committed.
Result<OkResult> task_delete_permanent(Runtime&, DbState& db, const std::string& task_id) {
  auto guard = TRY(open_guard(db));
  auto& conn = guard.connection();
  // One timestamp for the whole reparenting, so the detached occurrences carry the same updated_at
  // and last_touched_at.
  const std::int64_t now = time::now_millis();
  auto tx = db::Transaction::begin(conn, "BEGIN IMMEDIATE");
  if (!tx) return fail("DB task delete transaction begin failed: " + tx.error().message);
  // Access and ownership are proved after BEGIN IMMEDIATE, so no other connection can change the
  // rows they rest on before the deletes. This is why the command starts from open_guard and not
  // from open_for_task.
  TRY(wa::require_workspace_access(conn, guard.lifecycle(), guard.workspace_id()));
  TRY_VOID(wa::require_entity_in_workspace(conn, guard.lifecycle(), guard.workspace_id(), wa::kTaskWorkspaceQuery,
                                           task_id));
  TRY(run_write(conn, "DELETE FROM task_note_links WHERE user_id = ?1 AND task_id = ?2",
                "DB task delete link cleanup failed", kLocalOwner, task_id));
  TRY(run_write(conn, "DELETE FROM extracted_tasks WHERE user_id = ?1 AND task_id = ?2",
                "DB task delete extracted cleanup failed", kLocalOwner, task_id));
  // Each former occurrence becomes the root of its own series.
  TRY(run_write(conn, R"(
UPDATE tasks SET recur_parent_id = id, updated_at = ?1, last_touched_at = ?1
WHERE user_id = ?2 AND recur_parent_id = ?3)",
                "DB task delete recurring reparent failed", now, kLocalOwner, task_id));
  const auto deleted =
      TRY(run_write(conn, "DELETE FROM tasks WHERE user_id = ?1 AND id = ?2", "DB task delete failed", kLocalOwner,
                    task_id));
  // No row matched both the owner and the id. Returning before the commit keeps the cleanup
  // statements above from being committed on their own.
  if (deleted == 0) return fail(std::string(kTaskNotFound));
  if (auto c = tx->commit(); !c) return fail("DB task delete transaction commit failed: " + c.error().message);
  return OkResult{};
}

Result<ExtractTasksResult> note_extract_tasks(Runtime&, DbState& db, const std::string& note_id,
                                              const std::optional<ExtractDueMode>& due_mode) {
  auto guard = TRY(open_guard(db));
  const std::string user = current_user_id(db);
  const auto note = TRY(load_note(guard, note_id));
  // An absent due mode means ExtractDueMode::None.
  return note_extract_tasks_on(guard.connection(), guard.workspace_id(), note, due_mode.value_or(ExtractDueMode::None),
                               user);
}

Result<ActionPointsSyncResult> note_action_points_sync(Runtime&, DbState& db, const std::string& note_id,
                                                       const std::optional<bool>& include_checked) {
  auto guard = TRY(open_guard(db));
  const std::string user = current_user_id(db);
  const auto note = TRY(load_note(guard, note_id));
  // Checked entries are left out of the request unless the caller asks for them: an absent flag is
  // passed as false.
  return note_action_points_sync_on(guard.connection(), note, include_checked.value_or(false), user);
}

}  // namespace tovemar::tasks
