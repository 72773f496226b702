// Transcription jobs: starting one from a stored recording or an uploaded
// file, the pipeline that converts, transcribes and stores, and the writes
// that complete a session or replace a workspace's transcription with an
// upload's new session.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "state/scope_tokens.h"
#include "features/transcription/store/cleanup_journal.h"
#include "features/transcription/store/job_registry.h"
#include "features/transcription/store/session_store.h"
#include "features/transcription/store/upload_input.h"
#include "util/result.h"

namespace tovemar::transcription {

// The largest upload, inclusive (768 MiB).
inline constexpr std::uint64_t kMaxUploadBytes = 805306368;

// What an uploaded-file job carries until it commits: the new session (not
// stored yet) and the ids of the sessions its workspace held when the upload
// was accepted.
struct TranscriptionReplacementContext {
  TranscriptionSessionRecord session;
  std::set<std::string> expected_session_ids;
};

// What a finished recording job stores.
struct TranscriptionJobResult {
  std::string session_id;
  std::string workspace_id;
  std::string transcript_text;
  std::optional<std::string> source_language;
  std::string selected_language;
  std::vector<TranscriptionSegmentRecord> segments;
  std::int64_t now_ms = 0;
};

// Everything a job's run needs besides the states.
struct TranscriptionJobSpec {
  SharedJobEntry entry;
  std::string job_id;
  std::string workspace_id;
  std::string session_id;
  std::filesystem::path work_dir;
  std::filesystem::path source_audio;
  std::string language;
  // A recording job's hold on its working folder (reserve_recording_job_dir),
  // released when the job's body ends; an upload's lease travels on its own.
  std::shared_ptr<ReplacementLease> work_dir_lease;
};

// Starts transcribing a stopped (or, when allowed, aborted) live recording:
// checks session, row and audio (a refusal is also kept as the recording's
// last error), marks the session running, registers the job under the token
// and hands it to the blocking pool. The caller holds the workspace guard.
Result<TranscriptionJobRecord> transcription_start_from_recording(
    db::DatabaseState& db, TranscriptionState& state, const std::string& workspace_id,
    const std::string& session_id, state::NativeWorkspaceOperationToken token, bool allow_aborted);

// The retry command for a recording that never got transcribed.
Result<TranscriptionJobRecord> transcription_start_from_aborted_recording(db::DatabaseState& db,
                                                                          state::AppRuntimeState& runtime,
                                                                          TranscriptionState& state,
                                                                          const std::string& workspace_id,
                                                                          const std::string& session_id);

// Checks and stores an upload in a new job directory and starts its job. A
// refused upload answers an unregistered "failed" record; database and
// directory failures are errors. The caller holds the workspace guard.
Result<TranscriptionJobRecord> transcription_start_uploaded_file(
    db::DatabaseState& db, TranscriptionState& state, TranscriptionStartUploadedFileInput input,
    std::optional<state::NativeWorkspaceOperationToken> token);

// The two upload commands: the workspace guard around the start, a fresh
// token bound to the database file, and (replace) the expected operation
// checked first ("ai.transcription.error.canceled").
Result<TranscriptionJobRecord> transcription_start_uploaded_file_command(
    db::DatabaseState& db, state::AppRuntimeState& runtime, TranscriptionState& state,
    TranscriptionStartUploadedFileInput input);
Result<TranscriptionJobRecord> transcription_replace_with_uploaded_file_command(
    db::DatabaseState& db, state::AppRuntimeState& runtime, TranscriptionState& state,
    TranscriptionStartUploadedFileInput input,
    std::optional<state::NativeWorkspaceOperationToken> expected_operation);

// Puts the upload (copied from its path, or its bytes) into the directory
// under the last component of its file name; answers the stored path.
Result<std::filesystem::path> store_uploaded_transcription_source(const TranscriptionStartUploadedFileInput& input,
                                                                  const std::filesystem::path& source_dir);

// The workspace's uploaded-file job still running under a current token, or
// none.
Result<std::optional<TranscriptionJobRecord>> transcription_get_pending_upload(db::DatabaseState& db,
                                                                               state::AppRuntimeState& runtime,
                                                                               TranscriptionState& state,
                                                                               const std::string& workspace_id);

// The whole life of a registered job on its blocking thread.
void run_transcription_job(db::DatabaseState db, TranscriptionState state, const TranscriptionJobSpec& job,
                           std::optional<TranscriptionReplacementContext> replacement);

// A recording job's body: the pipeline, then the job's outcome kept as the
// recording's last error (cleared on success).
void transcription_job_task(db::DatabaseState db, TranscriptionState state, TranscriptionJobSpec job);

// An uploaded-file job's body: the pipeline, then the lease released, the
// working directory removed and the clean-up pass run.
void run_uploaded_file_job(db::DatabaseState db, TranscriptionState state, TranscriptionJobSpec job,
                           TranscriptionReplacementContext replacement, ReplacementLease lease);

// The speech-to-text program's text output beside the output base, trimmed;
// empty when it is missing or not UTF-8.
std::string read_transcript_text_output(const std::filesystem::path& output_base);

// Writes a recording job's result: "speaker-1" reset, the segments replaced,
// the suggestions archived and the session completed, in one transaction.
Result<TranscriptionSessionRecord> transcription_persist_job_result(db::Connection& conn,
                                                                    const TranscriptionJobResult& result);

// Inserts or overwrites the speaker of the workspace's session.
Result<TranscriptionSpeakerRecord> transcription_speaker_upsert(db::Connection& conn, std::string_view workspace_id,
                                                                std::string_view session_id,
                                                                const TranscriptionSpeakerRecord& speaker);

// The session's segments after checking that it exists in the workspace.
Result<std::vector<TranscriptionSegmentRecord>> transcription_session_segments_load(db::Connection& conn,
                                                                                   std::string_view workspace_id,
                                                                                   std::string_view session_id);

// Copies the normalised audio into the reserved recording directory as its
// "capture.wav" and commits the replacement; the ids of the replaced sessions.
Result<std::vector<std::string>> transcription_install_uploaded_recording(
    const std::filesystem::path& recording_dir, const std::filesystem::path& normalized_wav,
    const std::filesystem::path& recordings_root, const TranscriptionSessionRecord& session, std::int64_t now_ms,
    db::Connection& conn, const std::vector<TranscriptionSegmentRecord>& segments,
    const std::set<std::string>& expected_session_ids);

// The one transaction that swaps the workspace's transcription data for the
// new session, its recording and segments; the ids of the replaced sessions.
Result<std::vector<std::string>> transcription_commit_replacement(
    db::Connection& conn, const TranscriptionSessionRecord& session, const TranscriptionRecordingRecord& recording,
    const std::vector<TranscriptionSegmentRecord>& segments, const std::set<std::string>& expected_session_ids);

}  // namespace tovemar::transcription
