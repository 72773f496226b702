// A task made from an action point of a transcript: the step the task
// creation command runs, inside its own transaction, in place of a plain
// creation when the interface names the action point.
#pragma once

#include <string_view>

#include "db/database_state.h"
#include "db/sqlite.h"
#include "features/tasks/task_inputs.h"
#include "features/tasks/task_record.h"
#include "features/transcription/store/action_points.h"
#include "util/result.h"

namespace tovemar::tasks {

// Refuses with "ai.transcription.suggestionsStale" when the session's action
// points are not "ready", none matches the source's point, or a task is new
// and the session moved past `expectedUpdatedAt`; hands back the task
// already made from that point when it still exists in the workspace
// (stale when it does not); otherwise creates the task with the current user
// as its author, records its id on the first matching point and at the end
// of the session's created tasks, and moves the session's revision on. A
// missing session (or one of another workspace) is
// "ai.transcription.error.sessionMissing". Begins and ends no transaction:
// the caller's decides what stays.
Result<TaskRecord> transcription_link_action_point_task(db::Connection& conn, db::DatabaseState& state,
                                                        std::string_view workspace_id, const TaskCreateInput& input,
                                                        const transcription::TranscriptTaskSource& source);

}  // namespace tovemar::tasks
