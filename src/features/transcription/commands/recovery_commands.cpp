// Interrupted recordings that can still be transcribed, and the scope an
// upload's later work is checked against.
#include <utility>

#include "db/active_database.h"
#include "features/transcription/commands/command_frame.h"
#include "features/transcription/commands/transcription_commands.h"
#include "workspace_access/operation_token.h"

namespace tovemar::transcription {

// Connection, lifecycle and workspace id all come from the one guard, so the token describes a
// single opened workspace. The guard is released on return; later work has to check the token
// again.
Result<NativeWorkspaceOperationToken> transcription_capture_upload_scope(DatabaseState& db,
                                                                         AppRuntimeState& runtime,
                                                                         const std::string& workspace_id) {
  auto guard = TRY(open_store_guard(db, workspace_id));
  auto token = TRY(workspace_access::capture_bound_operation_token(db, guard.connection(), guard.lifecycle(),
                                                                    guard.workspace_id()));
  // Only a token that carries the auth session passes the checks of writers
  // that follow sign-ins (a created task recorded on the session, for one).
  token.auth_session_generation = runtime.auth_session_generation.load();
  return token;
}

Result<std::vector<TranscriptionSessionRecord>> transcription_list_recoverable_recordings(
    DatabaseState& db, AppRuntimeState&, const std::string& workspace_id) {
  const std::string ws = resolved_workspace_id(workspace_id);
  auto guard = TRY(open_store_guard(db, ws));
  auto conn = TRY(db::open_active_database(db));
  // Both ids are joined so a recording pairs only with a session of its own workspace. The IS NULL
  // test on last_error is needed because NULL NOT LIKE yields NULL, which WHERE drops. The
  // trailing % also matches errors that carry text after the key.
  auto stmt = conn.prepare(R"sql(
SELECT s.* FROM transcription_sessions s
INNER JOIN transcription_recordings r ON r.session_id = s.id AND r.workspace_id = s.workspace_id
WHERE s.workspace_id = ?1 AND s.source_kind = 'live_recording' AND s.status <> 'running'
  AND s.status <> 'completed' AND r.status = 'aborted' AND r.recording_dir_name IS NOT NULL
  AND r.audio_deleted_at IS NULL
  AND (r.last_error IS NULL OR r.last_error NOT LIKE 'ai.transcription.recording.error.noAudioDetected%')
ORDER BY s.updated_at DESC)sql");
  if (!stmt) return fail("DB recoverable recording list prepare failed: " + stmt.error().message);
  if (auto b = stmt->bind(1, ws); !b) return fail("DB recoverable recording list failed: " + b.error().message);
  std::vector<TranscriptionSessionRecord> rows;
  // A step has three outcomes: an error ends the call, false means no more rows, and true leaves a
  // row to be read from the statement.
  while (true) {
    const auto row = stmt->step();
    if (!row) return fail("DB recoverable recording collect failed: " + row.error().message);
    if (!*row) break;
    auto record = transcription_session_from_row(*stmt);
    if (!record) return fail("DB recoverable recording collect failed: " + record.error().message);
    rows.push_back(std::move(*record));
  }
  // The full records are loaded in a second pass, after the cursor has reached its end, because
  // that loading uses the same connection. The order stays newest update first, and one failed
  // load fails the whole list.
  std::vector<TranscriptionSessionRecord> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(TRY(transcription_session_record_load(conn, std::move(r))));
  return out;
}

}  // namespace tovemar::transcription
