// The transcription store's commands: reading a session, the general
// session update with its suggestion revisions and created tasks, segment
// and speaker edits, and the stored recording's audio. Each opens the
// workspace guard for its whole run; `workspaceId` is trimmed and a blank one
// is "default" (except where `recording_open_audio` looks its row up by the
// id as sent).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "json/traits.h"
#include "json/value.h"
#include "platform/app.h"
#include "state/scope_tokens.h"
#include "features/transcription/store/action_points.h"
#include "features/transcription/store/job_registry.h"
#include "features/transcription/store/session_store.h"
#include "util/result.h"

namespace tovemar::transcription {

// A task created from the transcript, with the action point it came from.
struct TranscriptionCreatedTaskLink {
  std::string task_id;
  std::optional<TranscriptionActionPointRecord> action_point;
};
TOVEMAR_RECORD(TranscriptionCreatedTaskLink, field("taskId", &TranscriptionCreatedTaskLink::task_id),
               field("actionPoint", &TranscriptionCreatedTaskLink::action_point))

struct TranscriptionSegmentPatchInput {
  std::optional<std::string> text;
  // Any JSON value; the command judges it.
  std::optional<json::Value> speaker_id;
};
TOVEMAR_RECORD(TranscriptionSegmentPatchInput, field("text", &TranscriptionSegmentPatchInput::text),
               field("speakerId", &TranscriptionSegmentPatchInput::speaker_id))

struct TranscriptionSegmentSplitInput {
  std::uint64_t split_at_char_index = 0;
  std::optional<std::int64_t> split_at_ms;
};
TOVEMAR_RECORD(TranscriptionSegmentSplitInput,
               field("splitAtCharIndex", &TranscriptionSegmentSplitInput::split_at_char_index),
               field("splitAtMs", &TranscriptionSegmentSplitInput::split_at_ms))

struct TranscriptionSpeakerSwapInput {
  std::string scope;
  std::optional<std::string> start_segment_id;
  std::string first_speaker_id;
  std::string second_speaker_id;
};
TOVEMAR_RECORD(TranscriptionSpeakerSwapInput, field("scope", &TranscriptionSpeakerSwapInput::scope),
               field("startSegmentId", &TranscriptionSpeakerSwapInput::start_segment_id),
               field("firstSpeakerId", &TranscriptionSpeakerSwapInput::first_speaker_id),
               field("secondSpeakerId", &TranscriptionSpeakerSwapInput::second_speaker_id))

struct TranscriptionAlternatingSpeakerInput {
  std::string scope;
  std::optional<std::string> start_segment_id;
  std::optional<std::string> first_speaker_id;
  std::optional<std::string> second_speaker_id;
  std::string start_speaker;
  bool auto_create_second_speaker = false;
};
TOVEMAR_RECORD(TranscriptionAlternatingSpeakerInput,
               field("scope", &TranscriptionAlternatingSpeakerInput::scope),
               field("startSegmentId", &TranscriptionAlternatingSpeakerInput::start_segment_id),
               field("firstSpeakerId", &TranscriptionAlternatingSpeakerInput::first_speaker_id),
               field("secondSpeakerId", &TranscriptionAlternatingSpeakerInput::second_speaker_id),
               field("startSpeaker", &TranscriptionAlternatingSpeakerInput::start_speaker),
               field("autoCreateSecondSpeaker", &TranscriptionAlternatingSpeakerInput::auto_create_second_speaker))

struct TranscriptionSpeakerPatchInput {
  std::optional<std::string> display_name;
  std::optional<std::string> label_mode;
  // Any JSON value; the command judges them.
  std::optional<json::Value> member_user_id;
  std::optional<json::Value> color;
};
TOVEMAR_RECORD(TranscriptionSpeakerPatchInput,
               field("displayName", &TranscriptionSpeakerPatchInput::display_name),
               field("labelMode", &TranscriptionSpeakerPatchInput::label_mode),
               field("memberUserId", &TranscriptionSpeakerPatchInput::member_user_id),
               field("color", &TranscriptionSpeakerPatchInput::color))

using state::AppRuntimeState;
using db::DatabaseState;
using state::NativeWorkspaceOperationToken;

// An optional JSON value read as a speaker id: absent or null is none; a
// string is trimmed and, when empty, none if allowed and the error
// otherwise; any other JSON type is the error.
Result<std::optional<std::string>> normalize_speaker_id_value(const std::optional<json::Value>& value,
                                                              bool allow_empty, std::string_view error);

// The text halves at a character (scalar value) index; none when the index is
// not inside the text or a half is blank.
std::optional<std::pair<std::string, std::string>> split_text_at_char_index(std::string_view text,
                                                                            std::uint64_t index);
// Both texts trimmed, joined by one blank when both remain.
std::string join_trimmed_texts(std::string_view first, std::string_view second);

Result<TranscriptionSessionRecord> transcription_get_session(DatabaseState& db, AppRuntimeState& runtime,
                                                             const std::string& workspace_id,
                                                             const std::string& session_id);

// Adds the created task to the patch's created tasks and, while the stored
// action points are "ready", to the first matching point that has none.
Status transcription_patch_apply_created_task(db::Connection& conn, std::string_view workspace_id,
                                              std::string_view session_id, TranscriptionSessionPatchInput& patch,
                                              const TranscriptionCreatedTaskLink& link);

Result<TranscriptionSessionRecord> transcription_update_session(
    DatabaseState& db, AppRuntimeState& runtime, const std::string& workspace_id, const std::string& session_id,
    TranscriptionSessionPatchInput patch, std::optional<std::int64_t> expected_updated_at,
    const std::optional<NativeWorkspaceOperationToken>& expected_operation,
    const std::optional<TranscriptionCreatedTaskLink>& append_created_task);

Result<std::vector<TranscriptionSegmentRecord>> transcription_list_segments(DatabaseState& db,
                                                                            AppRuntimeState& runtime,
                                                                            const std::string& workspace_id,
                                                                            const std::string& session_id);
Result<TranscriptionSessionRecord> transcription_patch_segment(DatabaseState& db, AppRuntimeState& runtime,
                                                               const std::string& workspace_id,
                                                               const std::string& session_id,
                                                               const std::string& segment_id,
                                                               const TranscriptionSegmentPatchInput& patch);
Result<TranscriptionSessionRecord> transcription_split_segment(DatabaseState& db, AppRuntimeState& runtime,
                                                               const std::string& workspace_id,
                                                               const std::string& session_id,
                                                               const std::string& segment_id,
                                                               const TranscriptionSegmentSplitInput& input);
Result<TranscriptionSessionRecord> transcription_merge_segments(DatabaseState& db, AppRuntimeState& runtime,
                                                                const std::string& workspace_id,
                                                                const std::string& session_id,
                                                                const std::string& first_segment_id,
                                                                std::optional<bool> force);
Result<TranscriptionSessionRecord> transcription_swap_speakers(DatabaseState& db, AppRuntimeState& runtime,
                                                               const std::string& workspace_id,
                                                               const std::string& session_id,
                                                               const TranscriptionSpeakerSwapInput& input);
Result<TranscriptionSessionRecord> transcription_assign_alternating_speakers(
    DatabaseState& db, AppRuntimeState& runtime, const std::string& workspace_id, const std::string& session_id,
    const TranscriptionAlternatingSpeakerInput& input);

Result<std::vector<TranscriptionSpeakerRecord>> transcription_list_speakers(DatabaseState& db,
                                                                            AppRuntimeState& runtime,
                                                                            const std::string& workspace_id,
                                                                            const std::string& session_id);
Result<TranscriptionSessionRecord> transcription_create_speaker(DatabaseState& db, AppRuntimeState& runtime,
                                                                const std::string& workspace_id,
                                                                const std::string& session_id);
Result<TranscriptionSessionRecord> transcription_patch_speaker(DatabaseState& db, AppRuntimeState& runtime,
                                                               const std::string& workspace_id,
                                                               const std::string& session_id,
                                                               const std::string& speaker_id,
                                                               const TranscriptionSpeakerPatchInput& patch);
Result<TranscriptionSessionRecord> transcription_delete_speaker(DatabaseState& db, AppRuntimeState& runtime,
                                                                const std::string& workspace_id,
                                                                const std::string& session_id,
                                                                const std::string& speaker_id);

// A token for later upload work, bound to the active database file and
// stamped with the current auth session generation.
Result<NativeWorkspaceOperationToken> transcription_capture_upload_scope(DatabaseState& db,
                                                                         AppRuntimeState& runtime,
                                                                         const std::string& workspace_id);

// The interrupted live recordings that can still be transcribed (aborted,
// audio kept, no no-audio verdict, session neither running nor completed),
// as full records, newest change first.
Result<std::vector<TranscriptionSessionRecord>> transcription_list_recoverable_recordings(
    DatabaseState& db, AppRuntimeState& runtime, const std::string& workspace_id);

// Plays the stopped recording's `capture.wav` in the desktop's program for
// it. Failures of the opener: "ai.transcription.record.playAudioFailed".
Status recording_open_audio(platform::AppHandle app, DatabaseState& db, AppRuntimeState& runtime,
                            const std::string& workspace_id, const std::string& session_id);

// A job's record, when the job belongs to the workspace; otherwise
// "ai.transcription.error.jobMissing".
Result<TranscriptionJobRecord> transcription_get_job(DatabaseState& db, AppRuntimeState& runtime,
                                                     TranscriptionState& jobs, const std::string& workspace_id,
                                                     const std::string& job_id);
// Cancels a running job (flag, record, its program killed; a recording
// job's session is marked canceled); a finished job's record unchanged.
Result<TranscriptionJobRecord> transcription_cancel_job(DatabaseState& db, AppRuntimeState& runtime,
                                                        TranscriptionState& jobs, const std::string& workspace_id,
                                                        const std::string& job_id);
// The workspace's most recently changed session, in full (none or one).
Result<std::vector<TranscriptionSessionRecord>> transcription_list_sessions(DatabaseState& db,
                                                                            AppRuntimeState& runtime,
                                                                            const std::string& workspace_id);
// A job's end: the session row first (only while the job's token is current;
// an uploaded-file job has none yet), then the record with the finish time.
// A completion that cannot be stored ends "failed" with the error, or
// "canceled" when the workspace or database changed meanwhile.
void finish_transcription_job(DatabaseState& db, TranscriptionState& jobs, const std::string& workspace_id,
                              const std::string& session_id, const std::string& job_id, std::string status,
                              std::string progress_label, std::optional<std::string> error_message,
                              std::optional<std::string> transcript_text, std::optional<std::string> source_language,
                              std::optional<std::int64_t> last_transcribed_at);

// Removes the stopped recording's directory and marks its row; a second call
// answers the record unchanged.
Result<TranscriptionSessionRecord> recording_delete_audio(DatabaseState& db, AppRuntimeState& runtime,
                                                          TranscriptionState& transcription,
                                                          const std::string& workspace_id,
                                                          const std::string& session_id);

}  // namespace tovemar::transcription
