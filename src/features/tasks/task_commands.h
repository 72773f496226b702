// The task commands of the interface. Each takes the workspace-scoped
// connection of the active workspace (holding the database-file lifecycle
// lock until it returns), proves that a named task or note belongs to that
// workspace, and then runs the operation on the guard's connection (the
// focus, toggle and archive commands on a second connection of the active
// database, opened while the guard is held).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/tasks/note_extraction.h"
#include "features/tasks/task_inputs.h"
#include "features/tasks/task_queries.h"
#include "features/tasks/task_record.h"
#include "features/tasks/work_items.h"
#include "json/ok_result.h"
#include "state/scope_tokens.h"
#include "features/transcription/store/action_points.h"
#include "util/result.h"

namespace tovemar::tasks {

// Declares the commands that list, create, change and delete tasks, and those that run task
// extraction and action point sync on a note. Only tasks_create makes use of the Runtime, for the
// auth commit lock and the token check; the others work from the DbState. Failures come back in
// the Result or Status, so a caller must test it before using the value. The text below is the
// error of tasks_create when the token is no longer current, the auth lock cannot be taken, or a
// transcript comes without a token.
inline constexpr std::string_view kTaskScopeChanged = "task_scope_changed";

using transcription::TranscriptionActionPointRecord;
using transcription::TranscriptTaskSource;

using Runtime = state::AppRuntimeState;
using DbState = db::DatabaseState;
using OptionalFilters = std::optional<TaskListFilters>;

// Absent filters stand for a default TaskListFilters, here and in the two lists below.
Result<OpenTaskGroups> tasks_list_open(Runtime& runtime, DbState& db, const OptionalFilters& filters);
Result<std::vector<TaskRecord>> tasks_list_done(Runtime& runtime, DbState& db, const OptionalFilters& filters);
Result<std::vector<TaskRecord>> tasks_list_archived(Runtime& runtime, DbState& db, const OptionalFilters& filters);
// An empty optional means that the id is in none of the open, done and archived lists of the
// current user; an error means that the lookup itself failed.
Result<std::optional<TaskRecord>> task_get_visible(Runtime& runtime, DbState& db, const std::string& id);
// An absent date is handed on as it is to tasks_get_due_counts_on.
Result<TaskDueCounts> tasks_get_due_counts(Runtime& runtime, DbState& db, const std::optional<std::string>& date);
Result<OkResult> tasks_run_cleanup_now(Runtime& runtime, DbState& db);

Result<TaskRecord> task_create(Runtime& runtime, DbState& db, const std::string& title);
// With an expected token, the token check, the insert and the commit happen in one transaction,
// and a token that is no longer current creates nothing. Without one, the task goes to whichever
// workspace is active at the time of the call.
Result<TaskRecord> tasks_create(Runtime& runtime, DbState& db, const TaskCreateInput& input,
                                const std::optional<state::NativeWorkspaceOperationToken>& expected,
                                const std::optional<TranscriptTaskSource>& transcript);

Result<TaskRecord> task_set_title(Runtime& runtime, DbState& db, const TaskTitleInput& input);
Result<TaskRecord> task_set_body(Runtime& runtime, DbState& db, const TaskBodyInput& input);
Result<TaskRecord> task_set_priority(Runtime& runtime, DbState& db, const std::string& id, TaskPriority priority);
Result<TaskRecord> task_set_inbox(Runtime& runtime, DbState& db, const TaskInboxInput& input);
Result<TaskRecord> task_set_tags(Runtime& runtime, DbState& db, const TaskTagsInput& input);
Result<TaskRecord> task_set_due_date(Runtime& runtime, DbState& db, const TaskDueDateInput& input);
Result<TaskRecord> task_set_planning(Runtime& runtime, DbState& db, const TaskPlanningInput& input);
Result<TaskRecord> task_set_structure(Runtime& runtime, DbState& db, const TaskStructureInput& input);
// Accepts a focus rank from 1 to 3, or none.
Result<TaskRecord> task_set_focus(Runtime& runtime, DbState& db, const TaskFocusInput& input);

// Returns only success or failure, so a caller that needs the touched record has to fetch it
// separately.
Status task_touch(Runtime& runtime, DbState& db, const std::string& id);
Result<TaskRecord> task_snooze(Runtime& runtime, DbState& db, const std::string& id, TaskSnoozeMode mode);
Result<TaskRecord> task_apply_triage(Runtime& runtime, DbState& db, const TaskTriageApplyInput& input);
Result<TaskRecord> task_set_status(Runtime& runtime, DbState& db, const TaskStatusInput& input);
Result<TaskRecord> task_toggle_done(Runtime& runtime, DbState& db, const std::string& id);
Result<TaskRecord> task_archive(Runtime& runtime, DbState& db, const TaskArchiveInput& input);

Result<TaskRecord> task_set_recurrence(Runtime& runtime, DbState& db, const std::string& id,
                                       const TaskRecurrencePatch& patch);
Result<TaskRecord> task_resolve_missed(Runtime& runtime, DbState& db, const std::string& task_id,
                                       MissedResolutionAction action);
// An id without a matching task is an error, so a second delete of the same task does not succeed
// quietly.
Result<OkResult> task_delete_permanent(Runtime& runtime, DbState& db, const std::string& task_id);

// The note must belong to the active workspace, here and in the sync below.
Result<ExtractTasksResult> note_extract_tasks(Runtime& runtime, DbState& db, const std::string& note_id,
                                              const std::optional<ExtractDueMode>& due_mode);
Result<ActionPointsSyncResult> note_action_points_sync(Runtime& runtime, DbState& db, const std::string& note_id,
                                                       const std::optional<bool>& include_checked);

}  // namespace tovemar::tasks
