// Entries of the transcription store: sessions, segments, speakers and the
// stored recording's audio. Each binds its states, then its payload keys in
// order, and calls the operation of the same name.
#include "features/transcription/commands/sidecar_runtime.h"
#include "features/transcription/commands/transcription_commands.h"
#include "features/transcription/commands/transcription_jobs.h"
#include "ipc/entries.h"

namespace tovemar::ipc {

// Connects the interface's transcription and recording commands to the functions that carry them
// out. Each registration pairs a command name with a function and one binder per parameter, so the
// binders must stand in the function's parameter order. Store commands take the database and
// runtime states, and those that deal with jobs, uploads or audio removal may also take the
// transcription state. The command names and payload keys are a contract with the caller: renaming
// one here breaks callers that still send the old text.
void register_transcription_entries(Dispatcher& d) {
  using namespace tovemar::transcription;
  // These three binders are shared by the registrations below. The quoted label is not a unique
  // key for a state: the runtime state is bound as "state" and "runtime" in other entry files.
  const State<db::DatabaseState> db("dbState");
  const State<state::AppRuntimeState> rt("runtimeState");
  const State<TranscriptionState> jobs("transcriptionState");
  using Text = Arg<std::string>;

  // Both ids are plain strings, so exchanging the two binders would still compile and hand the
  // session id over as the workspace id.
  d.sync("transcription_get_session", transcription_get_session, db, rt, Text("workspaceId"), Text("sessionId"));
  // The patch is a plain record, while the three values after it are optional, so the operation
  // can tell a value that was not given from one that was.
  d.sync("transcription_update_session", transcription_update_session, db, rt, Text("workspaceId"),
         Text("sessionId"), Arg<TranscriptionSessionPatchInput>("patch"),
         Arg<std::optional<std::int64_t>>("expectedUpdatedAt"),
         Arg<std::optional<state::NativeWorkspaceOperationToken>>("expectedOperation"),
         Arg<std::optional<TranscriptionCreatedTaskLink>>("appendCreatedTask"));
  d.sync("transcription_capture_upload_scope", transcription_capture_upload_scope, db, rt, Text("workspaceId"));
  d.sync("transcription_list_recoverable_recordings", transcription_list_recoverable_recordings, db, rt,
         Text("workspaceId"));
  d.sync("transcription_list_segments", transcription_list_segments, db, rt, Text("workspaceId"), Text("sessionId"));

  d.sync("transcription_list_speakers", transcription_list_speakers, db, rt, Text("workspaceId"), Text("sessionId"));
  d.sync("transcription_create_speaker", transcription_create_speaker, db, rt, Text("workspaceId"),
         Text("sessionId"));
  d.sync("transcription_delete_speaker", transcription_delete_speaker, db, rt, Text("workspaceId"),
         Text("sessionId"), Text("speakerId"));
  d.sync("transcription_patch_segment", transcription_patch_segment, db, rt, Text("workspaceId"), Text("sessionId"),
         Text("segmentId"), Arg<TranscriptionSegmentPatchInput>("patch"));
  d.sync("transcription_split_segment", transcription_split_segment, db, rt, Text("workspaceId"), Text("sessionId"),
         Text("segmentId"), Arg<TranscriptionSegmentSplitInput>("input"));
  // The payload names just the first segment, so the operation has to find the one to merge with
  // it. An optional force keeps "not given" distinct from false.
  d.sync("transcription_merge_segments", transcription_merge_segments, db, rt, Text("workspaceId"),
         Text("sessionId"), Text("firstSegmentId"), Arg<std::optional<bool>>("force"));
  d.sync("transcription_assign_alternating_speakers", transcription_assign_alternating_speakers, db, rt,
         Text("workspaceId"), Text("sessionId"), Arg<TranscriptionAlternatingSpeakerInput>("input"));
  d.sync("transcription_swap_speakers", transcription_swap_speakers, db, rt, Text("workspaceId"), Text("sessionId"),
         Arg<TranscriptionSpeakerSwapInput>("input"));
  d.sync("transcription_patch_speaker", transcription_patch_speaker, db, rt, Text("workspaceId"), Text("sessionId"),
         Text("speakerId"), Arg<TranscriptionSpeakerPatchInput>("patch"));

  d.sync("transcription_get_job", transcription_get_job, db, rt, jobs, Text("workspaceId"), Text("jobId"));
  d.sync("transcription_cancel_job", transcription_cancel_job, db, rt, jobs, Text("workspaceId"), Text("jobId"));
  d.sync("transcription_list_sessions", transcription_list_sessions, db, rt, Text("workspaceId"));
  // Takes no payload and no database, so it can report from the transcription state alone.
  d.sync("transcription_runtime_status", transcription_runtime_status, jobs);
  d.sync("transcription_start_from_aborted_recording", transcription_start_from_aborted_recording, db, rt, jobs,
         Text("workspaceId"), Text("sessionId"));
  d.sync("transcription_get_pending_upload", transcription_get_pending_upload, db, rt, jobs, Text("workspaceId"));
  // The bound function carries a _command suffix that the command name lacks, so a search for the
  // command name alone does not lead to its exact name.
  d.async("transcription_start_uploaded_file", transcription_start_uploaded_file_command, db, rt, jobs,
          Arg<TranscriptionStartUploadedFileInput>("input"));
  // Reads the same input record as the start command, so a change to that record's fields affects
  // both.
  d.async("transcription_replace_with_uploaded_file", transcription_replace_with_uploaded_file_command, db, rt, jobs,
          Arg<TranscriptionStartUploadedFileInput>("input"),
          Arg<std::optional<state::NativeWorkspaceOperationToken>>("expectedOperation"));

  // Deleting audio also receives the transcription state, which opening it does not.
  d.sync("recording_delete_audio", recording_delete_audio, db, rt, jobs, Text("workspaceId"), Text("sessionId"));
  d.sync("recording_open_audio", recording_open_audio, AppArg("app"), db, rt, Text("workspaceId"),
         Text("sessionId"));
}

}  // namespace tovemar::ipc
