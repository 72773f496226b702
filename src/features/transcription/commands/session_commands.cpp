// Reading a session, and the general session update with its suggestion
// revisions and created tasks.
#include <utility>

#include "features/transcription/commands/command_frame.h"
#include "features/transcription/commands/transcription_commands.h"
#include "util/text.h"
#include "workspace_access/operation_token.h"

namespace tovemar::transcription {

namespace wa = workspace_access;

// An id that normalizes to nothing becomes "default". Use the result for row queries as well as
// for the guard, or the two could refer to different workspaces.
std::string resolved_workspace_id(const std::string& workspace_id) {
  return text::normalize_optional_text(workspace_id).value_or("default");
}

Result<wa::NativeWorkspaceGuard> open_store_guard(DatabaseState& db, const std::string& workspace_id) {
  return wa::open_workspace_connection(db, resolved_workspace_id(workspace_id));
}

Result<TranscriptionSessionRecord> transcription_get_session(DatabaseState& db, AppRuntimeState&,
                                                             const std::string& workspace_id,
                                                             const std::string& session_id) {
  const std::string ws = resolved_workspace_id(workspace_id);
  auto guard = TRY(open_store_guard(db, ws));
  return transcription_session_record_get(guard.connection(), ws, session_id);
}

// Adds a created task to a pending patch. It reads the stored session and changes only the patch;
// the caller has to write it.
Status transcription_patch_apply_created_task(db::Connection& conn, std::string_view workspace_id,
                                              std::string_view session_id, TranscriptionSessionPatchInput& patch,
                                              const TranscriptionCreatedTaskLink& link) {
  auto stored = TRY(transcription_session_load(conn, workspace_id, session_id));
  // A task list already in the patch takes precedence over the stored one. The stored list is the
  // base otherwise, so that the update does not drop earlier tasks.
  std::vector<std::string> ids = patch.created_task_ids ? std::move(*patch.created_task_ids) : stored.created_task_ids;
  // Linking the same task again adds nothing: [a] with b gives [a, b], and b once more leaves it
  // so.
  if (std::find(ids.begin(), ids.end(), link.task_id) == ids.end()) ids.push_back(link.task_id);
  patch.created_task_ids = std::move(ids);
  // Both the state and the points come from the stored session. With no action point given, or
  // points not ready, the task id alone is recorded.
  if (!link.action_point || stored.action_points_state != "ready") return {};
  auto& points = stored.action_points;
  const auto matched = std::find_if(points.begin(), points.end(), [&](const TranscriptionActionPointRecord& p) {
    return transcription_action_points_match(p, *link.action_point);
  });
  // Only the first match is considered, and a point already linked keeps its task.
  if (matched == points.end() || matched->created_task_id) return {};
  matched->created_task_id = link.task_id;
  patch.action_points = std::move(points);
  return {};
}

// Checks the operation token, then writes the patch in one transaction. With expected_updated_at
// the write depends on an unchanged revision; without it, suggestions set to ready are archived in
// the same transaction.
Result<TranscriptionSessionRecord> transcription_update_session(
    DatabaseState& db, AppRuntimeState& runtime, const std::string& workspace_id, const std::string& session_id,
    TranscriptionSessionPatchInput patch, std::optional<std::int64_t> expected_updated_at,
    const std::optional<NativeWorkspaceOperationToken>& expected_operation,
    const std::optional<TranscriptionCreatedTaskLink>& append_created_task) {
  const std::string ws = resolved_workspace_id(workspace_id);
  auto guard = TRY(open_store_guard(db, ws));
  auto& conn = guard.connection();
  const auto missing = [] { return fail(std::string(kSessionMissing)); };

  // Lock order: the lifecycle lock (held by the guard), then the auth commit
  // guard, held to the end so that the auth session cannot change between
  // the token check and the COMMIT.
  std::optional<PoisonGuard<void>> auth;
  // Appending a task makes the token mandatory and checks it against the runtime's auth state too.
  // Without an append, the token is optional and checked only if given.
  if (append_created_task) {
    auto taken = runtime.auth_commit_guard.lock();
    // A lock that cannot be taken is reported as a missing session, the same answer as a token
    // that is no longer current.
    if (!taken) return missing();
    auth.emplace(std::move(*taken));
    if (!expected_operation ||
        !wa::operation_token_is_current_for_workspace(runtime, db, conn, guard.lifecycle(), *expected_operation, ws)) {
      return missing();
    }
  } else if (expected_operation) {
    if (expected_operation->workspace_id != ws ||
        !wa::operation_token_is_current(db, conn, guard.lifecycle(), *expected_operation)) {
      return missing();
    }
  }

  // Read now because run moves the patch away before these flags are needed.
  const auto both_ready = patch.summary_state == "ready" && patch.action_points_state == "ready";
  const auto any_ready = patch.summary_state == "ready" || patch.action_points_state == "ready";

  // A lambda, so that an early return at any step ends in the single rollback below.
  auto run = [&]() -> Result<TranscriptionSessionRecord> {
    if (expected_updated_at) {
      if (append_created_task) {
        TRY_VOID(transcription_patch_apply_created_task(conn, ws, session_id, patch, *append_created_task));
      }
      // IMMEDIATE takes SQLite's write lock at the start, so no other writer can change the row
      // between the revision check and the COMMIT.
      if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) {
        return fail("DB begin transcription suggestion write failed: " + b.error().message);
      }
      const auto stored = TRY(transcription_session_load(conn, ws, session_id));
      // The revision must match exactly: a caller expecting 1000 is refused once the row holds
      // 1200.
      if (stored.updated_at != *expected_updated_at) return fail(std::string(kSuggestionsStale));
      auto record = TRY(transcription_session_update(conn, ws, session_id, std::move(patch)));
      if (both_ready) {
        auto stmt = conn.prepare(
            "UPDATE transcription_sessions SET suggestions_verified_at = ?3 WHERE workspace_id = ?1 AND id = ?2");
        static constexpr std::string_view kContext = "DB transcription record suggestion revision failed: ";
        if (!stmt) return fail(std::string(kContext) + stmt.error().message);
        // Takes the time from the record just written, so suggestions_verified_at equals its
        // updated_at. This happens only when the patch sets both parts to ready.
        if (auto b = stmt->bind_all(ws, session_id, record.updated_at); !b) {
          return fail(std::string(kContext) + b.error().message);
        }
        if (auto r = stmt->run(); !r) return fail(std::string(kContext) + r.error().message);
      }
      if (auto c = conn.exec("COMMIT"); !c) return fail("DB commit transcription suggestion failed: " + c.error().message);
      return record;
    }
    if (auto b = conn.exec("BEGIN IMMEDIATE"); !b) {
      return fail("DB begin transcription update failed: " + b.error().message);
    }
    if (append_created_task) {
      // Runs inside the transaction here, so the stored task list cannot change between being read
      // and being written back.
      TRY_VOID(transcription_patch_apply_created_task(conn, ws, session_id, patch, *append_created_task));
    }
    auto record = TRY(transcription_session_update(conn, ws, session_id, std::move(patch)));
    if (any_ready) {
      // Suggestions marked ready without a revision are archived at once.
      TRY_VOID(transcription_archive_suggestions(conn, ws, session_id));
      // The record from the update predates the archiving, so it is loaded again before it is
      // returned.
      record = TRY(transcription_session_record_get(conn, ws, session_id));
    }
    if (auto c = conn.exec("COMMIT"); !c) return fail("DB commit transcription update failed: " + c.error().message);
    return record;
  };
  auto outcome = run();
  // Also covers a failed COMMIT, and failures before BEGIN, when there is nothing to undo. The
  // guards are still held at this point.
  if (!outcome) db::rollback_if_open(conn);
  return outcome;
}

}  // namespace tovemar::transcription
