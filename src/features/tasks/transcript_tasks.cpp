// Tasks from transcript action points.
#include "features/tasks/transcript_tasks.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "db/connection.h"
#include "features/tasks/session_services.h"
#include "features/tasks/task_create.h"
#include "features/tasks/task_queries.h"
#include "features/tasks/task_statements.h"
#include "json/json.h"
#include "util/time.h"

namespace tovemar::tasks {

namespace {

using transcription::kSessionMissing;
using transcription::kSuggestionsStale;
using transcription::TranscriptionActionPointRecord;

// The columns of the session the step reads and writes.
struct StoredSession {
  std::string action_points_state;
  std::vector<TranscriptionActionPointRecord> action_points;
  std::vector<std::string> created_task_ids;
  std::int64_t updated_at = 0;
};

Result<StoredSession> load_session(db::Connection& conn, std::string_view workspace_id, std::string_view id) {
  static constexpr std::string_view kContext = "DB transcription session load failed: ";
  auto stmt = conn.prepare(R"(
SELECT action_points_json, created_task_ids_json, action_points_state, updated_at
FROM transcription_sessions WHERE workspace_id = ?1 AND id = ?2)");
  if (!stmt) return fail(std::string(kContext) + stmt.error().message);
  if (auto b = stmt->bind_all(workspace_id, id); !b) return fail(std::string(kContext) + b.error().message);
  const auto row = stmt->step();
  if (!row) return fail(std::string(kContext) + row.error().message);
  if (!*row) return fail(std::string(kSessionMissing));
  const auto points = stmt->get_text(0);
  const auto task_ids = stmt->get_text(1);
  auto state = stmt->get_text(2);
  const auto updated_at = stmt->get_i64(3);
  if (!points) return fail(std::string(kContext) + points.error().message);
  if (!task_ids) return fail(std::string(kContext) + task_ids.error().message);
  if (!state) return fail(std::string(kContext) + state.error().message);
  if (!updated_at) return fail(std::string(kContext) + updated_at.error().message);
  StoredSession s;
  s.action_points_state = std::move(*state);
  s.action_points = transcription::action_points_from_stored(*points);
  // Text that is not an array of strings reads as no created tasks.
  if (auto ids = json::from_text<std::vector<std::string>>(*task_ids)) s.created_task_ids = std::move(*ids);
  s.updated_at = *updated_at;
  return s;
}

Result<bool> task_exists(db::Connection& conn, std::string_view workspace_id, std::string_view task_id) {
  static constexpr std::string_view kContext = "DB transcription task lookup failed";
  auto stmt = conn.prepare("SELECT EXISTS(SELECT 1 FROM tasks WHERE user_id = ?1 AND workspace_id = ?2 AND id = ?3)");
  if (!stmt) return fail(db::db_error_code_with_context(stmt.error(), kContext));
  if (auto b = stmt->bind_all(kLocalOwner, workspace_id, task_id); !b) {
    return fail(db::db_error_code_with_context(b.error(), kContext));
  }
  const auto row = stmt->step();
  if (!row) return fail(db::db_error_code_with_context(row.error(), kContext));
  return *row && stmt->column_i64(0) == 1;
}

// The session's new lists and a revision past both the stored one (held at
// the largest value rather than wrapping) and the clock; a confirmation of
// the suggestions moves along with the revision.
Status store_links(db::Connection& conn, std::string_view workspace_id, std::string_view id,
                   const StoredSession& session) {
  const auto points = json::to_text(session.action_points);
  if (!points) return fail("DB action points serialize failed: " + points.error());
  const auto task_ids = json::to_text(session.created_task_ids);
  if (!task_ids) return fail("DB created task ids serialize failed: " + task_ids.error());
  const std::int64_t next = session.updated_at == std::numeric_limits<std::int64_t>::max()
                                ? session.updated_at
                                : std::max(session.updated_at + 1, time::now_millis());
  static constexpr std::string_view kContext = "DB transcription session update failed: ";
  auto stmt = conn.prepare(R"(
UPDATE transcription_sessions
SET action_points_json = ?3, created_task_ids_json = ?4, updated_at = ?5,
    suggestions_verified_at = CASE WHEN suggestions_verified_at IS NULL THEN NULL ELSE ?5 END
WHERE workspace_id = ?1 AND id = ?2)");
  if (!stmt) return fail(std::string(kContext) + stmt.error().message);
  if (auto b = stmt->bind_all(workspace_id, id, *points, *task_ids, next); !b) {
    return fail(std::string(kContext) + b.error().message);
  }
  if (auto r = stmt->run(); !r) return fail(std::string(kContext) + r.error().message);
  if (conn.changes() == 0) return fail(std::string(kSessionMissing));
  return {};
}

}  // namespace

Result<TaskRecord> transcription_link_action_point_task(db::Connection& conn, db::DatabaseState& state,
                                                        std::string_view workspace_id, const TaskCreateInput& input,
                                                        const transcription::TranscriptTaskSource& source) {
  StoredSession session = TRY(load_session(conn, workspace_id, source.session_id));
  if (session.action_points_state != "ready") return fail(std::string(kSuggestionsStale));
  auto& points = session.action_points;
  const auto matches = [&](const TranscriptionActionPointRecord& p) {
    return transcription::transcription_action_points_match(p, source.action_point);
  };
  const auto matched = std::find_if(points.begin(), points.end(), matches);
  if (matched == points.end()) return fail(std::string(kSuggestionsStale));

  // A task made earlier from this point (or from a later duplicate of it).
  std::optional<std::string> candidate = matched->created_task_id;
  for (auto it = std::next(matched); !candidate && it != points.end(); ++it) {
    if (it->created_task_id && matches(*it)) candidate = it->created_task_id;
  }
  if (candidate) {
    if (!TRY(task_exists(conn, workspace_id, *candidate))) return fail(std::string(kSuggestionsStale));
    return task_get_by_id(conn, *candidate);
  }

  if (session.updated_at != source.expected_updated_at) return fail(std::string(kSuggestionsStale));
  TaskRecord created = TRY(task_create_with_author(conn, current_user_id(state), workspace_id, input));
  matched->created_task_id = created.id;
  session.created_task_ids.push_back(created.id);
  TRY_VOID(store_links(conn, workspace_id, source.session_id, session));
  return created;
}

}  // namespace tovemar::tasks
