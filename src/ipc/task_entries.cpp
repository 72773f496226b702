// Entries of the task commands and of the note commands that make tasks.
// Each binds the runtime and database states, then its payload keys in
// order, and calls the operation of the same name. Registering them installs
// the session routines the task operations use.
#include "features/tasks/session_services.h"
#include "features/tasks/task_commands.h"
#include "ipc/entries.h"
#include "session/device_identity.h"
#include "session/token_commands.h"

namespace tovemar::ipc {

// Connects the task commands to their operations after handing the task library the session
// routines it depends on. That installation comes before the first registration, so no command is
// registered ahead of the services it may need. From then on each dispatch fills the operation's
// parameters from the binders, by position.
void register_task_entries(Dispatcher& d) {
  using namespace tovemar::tasks;
  using Rt = State<state::AppRuntimeState>;
  using Db = State<db::DatabaseState>;
  const Rt rt("runtime");
  const Db db("dbState");
  // The task library sits below the session layer: hand it the session's
  // device id and signed-in user.
  install_task_session_services({session::sync_get_or_create_device_id, session::current_user_id});

  // The open, done and archived lists share one optional filter type, so a field added to it
  // reaches all three.
  d.sync("tasks_list_open", tasks_list_open, rt, db, Arg<std::optional<TaskListFilters>>("filters"));
  d.sync("tasks_list_done", tasks_list_done, rt, db, Arg<std::optional<TaskListFilters>>("filters"));
  d.sync("tasks_list_archived", tasks_list_archived, rt, db, Arg<std::optional<TaskListFilters>>("filters"));
  d.sync("task_get_visible", task_get_visible, rt, db, Arg<std::string>("id"));
  d.sync("tasks_get_due_counts", tasks_get_due_counts, rt, db, Arg<std::optional<std::string>>("date"));
  d.sync("tasks_run_cleanup_now", tasks_run_cleanup_now, rt, db);

  // The names differ by one letter: task_create takes a bare title, while tasks_create takes a
  // full input record with an optional operation token and transcript source.
  d.sync("task_create", task_create, rt, db, Arg<std::string>("title"));
  d.sync("tasks_create", tasks_create, rt, db, Arg<TaskCreateInput>("input"),
         Arg<std::optional<state::NativeWorkspaceOperationToken>>("expectedOperation"),
         Arg<std::optional<TranscriptTaskSource>>("transcriptTaskSource"));

  // Most setters carry everything in one `input` record. Priority, snooze and recurrence instead
  // bind the task's `id` and the new value as separate keys, so their payloads have a different
  // shape.
  d.sync("task_set_title", task_set_title, rt, db, Arg<TaskTitleInput>("input"));
  d.sync("task_set_body", task_set_body, rt, db, Arg<TaskBodyInput>("input"));
  d.sync("task_set_priority", task_set_priority, rt, db, Arg<std::string>("id"), Arg<TaskPriority>("priority"));
  d.sync("task_set_inbox", task_set_inbox, rt, db, Arg<TaskInboxInput>("input"));
  d.sync("task_set_tags", task_set_tags, rt, db, Arg<TaskTagsInput>("input"));
  d.sync("task_set_due_date", task_set_due_date, rt, db, Arg<TaskDueDateInput>("input"));
  d.sync("task_set_planning", task_set_planning, rt, db, Arg<TaskPlanningInput>("input"));
  d.sync("task_set_structure", task_set_structure, rt, db, Arg<TaskStructureInput>("input"));
  d.sync("task_set_focus", task_set_focus, rt, db, Arg<TaskFocusInput>("input"));

  d.sync("task_touch", task_touch, rt, db, Arg<std::string>("id"));
  // The mode is bound as an enum-like type of its own, not as text, so the operation receives a
  // typed value.
  d.sync("task_snooze", task_snooze, rt, db, Arg<std::string>("id"), Arg<TaskSnoozeMode>("mode"));
  d.sync("task_apply_triage", task_apply_triage, rt, db, Arg<TaskTriageApplyInput>("input"));
  d.sync("task_set_status", task_set_status, rt, db, Arg<TaskStatusInput>("input"));
  d.sync("task_toggle_done", task_toggle_done, rt, db, Arg<std::string>("id"));
  d.sync("task_archive", task_archive, rt, db, Arg<TaskArchiveInput>("input"));
  d.sync("task_set_recurrence", task_set_recurrence, rt, db, Arg<std::string>("id"),
         Arg<TaskRecurrencePatch>("patch"));
  // This command and the permanent delete spell the key `taskId`, where the other commands that
  // bind a bare task id use `id`.
  d.sync("task_resolve_missed", task_resolve_missed, rt, db, Arg<std::string>("taskId"),
         Arg<MissedResolutionAction>("action"));
  d.sync("task_delete_permanent", task_delete_permanent, rt, db, Arg<std::string>("taskId"));

  // These two start from a note, so their key is `noteId`. The due mode and the includeChecked
  // flag are optional, which leaves the choice of a default to the operations.
  d.sync("note_extract_tasks", note_extract_tasks, rt, db, Arg<std::string>("noteId"),
         Arg<std::optional<ExtractDueMode>>("defaultDueMode"));
  d.sync("note_action_points_sync", note_action_points_sync, rt, db, Arg<std::string>("noteId"),
         Arg<std::optional<bool>>("includeChecked"));
}

}  // namespace tovemar::ipc
