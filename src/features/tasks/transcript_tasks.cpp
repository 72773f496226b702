// Tasks from transcript action points.
#include "features/tasks/transcript_tasks.h"

#include <algorithm>
#include <string>
#include <utility>

#include "db/connection.h"
#include "features/tasks/session_services.h"
#include "features/tasks/task_create.h"
#include "features/tasks/task_queries.h"
#include "features/tasks/task_statements.h"
#include "features/transcription/store/session_store.h"

namespace tovemar::tasks {

namespace {

using transcription::kSuggestionsStale;
using transcription::TranscriptionActionPointRecord;

// The lookup is bound to the local owner and the given workspace, so a task of another workspace
// counts as not existing.
Result<bool> task_exists(db::Connection& conn, std::string_view workspace_id, std::string_view task_id) {
  static constexpr std::string_view kContext = "DB transcription task lookup failed";
  auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM tasks WHERE user_id = ?1 AND workspace_id = ?2 AND id = ?3)");
  if (!stmt) return fail(db::db_error_code_with_context(stmt.error(), kContext));
  if (auto b = stmt->bind_all(kLocalOwner, workspace_id, task_id); !b) {
    return fail(db::db_error_code_with_context(b.error(), kContext));
  }
  const auto row = stmt->step();
  if (!row) return fail(db::db_error_code_with_context(row.error(), kContext));
  // EXISTS answers one row holding 0 or 1; the column is read only after the step has reported a
  // row.
  return *row && stmt->column_i64(0) == 1;
}

}  // namespace

// Works on a loaded copy of the session: find the point, hand back its task if it has one, else
// create the task and write the changed lists back. Nothing is stored before the creation, so each
// refusal above it leaves the database as it was.
Result<TaskRecord> transcription_link_action_point_task(db::Connection& conn, db::DatabaseState& state,
                                                        std::string_view workspace_id, const TaskCreateInput& input,
                                                        const transcription::TranscriptTaskSource& source) {
  auto session = TRY(transcription::transcription_session_load(conn, workspace_id, source.session_id));
  if (session.action_points_state != "ready") return fail(std::string(kSuggestionsStale));
  auto& points = session.action_points;
  const auto matches = [&](const TranscriptionActionPointRecord& p) {
    return transcription::transcription_action_points_match(p, source.action_point);
  };
  // With several equal points the first one is taken, and it is also the one that later receives
  // the new task's id.
  const auto matched = std::find_if(points.begin(), points.end(), matches);
  if (matched == points.end()) return fail(std::string(kSuggestionsStale));

  // A task made earlier from this point (or from a later duplicate of it).
  std::optional<std::string> candidate = matched->created_task_id;
  // Runs only while no id is known. If the first match has none and a later equal point carries
  // "t7", the candidate is "t7" and no second task is made.
  for (auto it = std::next(matched); !candidate && it != points.end(); ++it) {
    if (it->created_task_id && matches(*it)) candidate = it->created_task_id;
  }
  // Comes before the revision check on purpose: linking moves the session's revision on, so a
  // repeated request with the old revision must still get its task back.
  if (candidate) {
    // task_get_by_id does not take this function's workspace, so membership is checked here first.
    if (!TRY(task_exists(conn, workspace_id, *candidate))) return fail(std::string(kSuggestionsStale));
    return task_get_by_id(conn, *candidate);
  }

  if (session.updated_at != source.expected_updated_at) return fail(std::string(kSuggestionsStale));
  TaskRecord created = TRY(task_create_with_author(conn, current_user_id(state), workspace_id, input));
  // The iterator points into session.action_points, so the id has to be written before that list
  // is moved into the patch below.
  matched->created_task_id = created.id;
  session.created_task_ids.push_back(created.id);
  transcription::TranscriptionSessionPatchInput links;
  links.action_points = std::move(session.action_points);
  links.created_task_ids = std::move(session.created_task_ids);
  // A failure here returns after the task row was inserted; the caller has to roll back, or the
  // task stays without its link.
  TRY(transcription::transcription_session_update(conn, workspace_id, source.session_id, std::move(links)));
  return created;
}

}  // namespace tovemar::tasks
