// The stored audio of a finished recording: played in the desktop's
// program, or deleted from disk with its row marked.
#include "db/active_database.h"
#include "features/transcription/commands/command_frame.h"
#include "features/transcription/commands/transcription_commands.h"
#include "features/transcription/store/recording_files.h"
#include "features/transcription/store/text_rules.h"

namespace tovemar::transcription {

namespace {
// Refusals are returned as these message keys, while a failed database write below returns its own
// context text followed by the driver's message.
constexpr std::string_view kRecordingNotStopped = "ai.transcription.error.recordingNotStopped";
constexpr std::string_view kPlayAudioFailed = "ai.transcription.record.playAudioFailed";
constexpr std::string_view kInvalidRecordingSource = "ai.transcription.error.invalidRecordingSource";
}  // namespace

Status recording_open_audio(platform::AppHandle app, DatabaseState& db, AppRuntimeState&,
                            const std::string& workspace_id, const std::string& session_id) {
  // The guard's connection serves the lookup, and the guard stays alive until the return, so it is
  // still held while the opener runs.
  auto guard = TRY(workspace_access::open_workspace_connection(db, workspace_id));
  // Looked up by the id exactly as sent.
  const auto recording = TRY(transcription_recording_load(guard.connection(), workspace_id, session_id));
  if (!recording) return fail(std::string(kRecordingMissing));
  // Only these two states may be played; a status not named here is refused. Deletion tests the
  // other way round and refuses two named states.
  if (recording->status != "stopped" && recording->status != "aborted") return fail(std::string(kRecordingNotStopped));
  // A recording marked deleted, or one with no folder name, is reported the same way as a
  // recording that has no row at all.
  if (recording->audio_deleted_at || !recording->recording_dir_name) return fail(std::string(kRecordingMissing));
  const auto path =
      TRY(transcription_capture_wav_path(recordings_root(db.app_data_dir), *recording->recording_dir_name));
  if (!app->opener().open_path(canonicalize_without_verbatim_prefix(path))) return fail(std::string(kPlayAudioFailed));
  return {};
}

Result<TranscriptionSessionRecord> recording_delete_audio(DatabaseState& db, AppRuntimeState&, TranscriptionState&,
                                                          const std::string& workspace_id,
                                                          const std::string& session_id) {
  // The guard is not read again, but its lifetime keeps the lifecycle lock held through the file
  // removal and both updates, which run on a second connection.
  auto guard = TRY(workspace_access::open_workspace_connection(db, workspace_id));
  const std::string ws = resolved_workspace_id(workspace_id);
  auto conn = TRY(db::open_active_database(db));
  const auto session = TRY(transcription_session_load(conn, ws, session_id));
  if (session.source_kind != "uploaded_file" && session.source_kind != "live_recording") {
    return fail(std::string(kInvalidRecordingSource));
  }
  const auto recording = TRY(transcription_recording_load(conn, ws, session_id));
  if (!recording) return fail(std::string(kRecordingMissing));
  // Audio still being captured must not lose its folder, so this check has to come before the
  // removal.
  if (recording->status == "recording" || recording->status == "paused") return fail(std::string(kRecordingNotStopped));
  if (!recording->recording_dir_name) {
    // Deleting twice succeeds: the first call cleared the folder name and set the mark, so the
    // second just returns the current record.
    if (recording->audio_deleted_at) return transcription_session_record_get(conn, ws, session_id);
    return fail(std::string(kRecordingMissing));
  }
  // Reached from the recordings root without following a link: a folder
  // swapped for a link to another recording's folder removes nothing of it.
  TRY_VOID(remove_recording_dir_beneath(db.app_data_dir, *recording->recording_dir_name));
  // One clock reading is used for both rows, so audio_deleted_at and the session's updated_at are
  // equal.
  const std::int64_t now = time::now_millis();
  // Binds the same three values for either statement, so any SQL passed here must keep ?1 as
  // workspace, ?2 as session and ?3 as time.
  const auto write = [&](std::string_view sql, std::string_view context) -> Status {
    auto stmt = conn.prepare(sql);
    if (!stmt) return fail(std::string(context) + stmt.error().message);
    if (auto b = stmt->bind_all(ws, session_id, now); !b) return fail(std::string(context) + b.error().message);
    if (auto r = stmt->run(); !r) return fail(std::string(context) + r.error().message);
    return {};
  };
  // Runs only once the folder removal has succeeded, so a failed removal leaves the row still
  // naming its folder. Clearing the name also drops the recording from the recoverable list.
  TRY_VOID(write(R"sql(
UPDATE transcription_recordings SET recording_dir_name = NULL, audio_deleted_at = ?3, last_error = NULL
WHERE workspace_id = ?1 AND session_id = ?2)sql",
                 "DB recording audio delete update failed: "));
  // updated_at is also the revision transcription_update_session compares, so this touch can turn
  // away a suggestion write based on the earlier value.
  TRY_VOID(write("UPDATE transcription_sessions SET updated_at = ?3 WHERE workspace_id = ?1 AND id = ?2",
                 "DB recording audio delete session touch failed: "));
  return transcription_session_record_get(conn, ws, session_id);
}

}  // namespace tovemar::transcription
