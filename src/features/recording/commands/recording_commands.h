// The meeting-recording commands: the microphone list, start, pause,
// resume, stop, cancel and status of the one recording a process runs.
// They hold the workspace guard for their whole run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/runtime_state.h"
#include "db/database_state.h"
#include "features/recording/capture/input_devices.h"
#include "features/recording/capture/recording_rows.h"
#include "state/scope_tokens.h"
#include "features/transcription/store/job_registry.h"
#include "util/result.h"
#include "workspace_access/workspace_guard.h"

namespace tovemar::recording {

inline constexpr std::string_view kAlreadyActive = "ai.transcription.recording.error.alreadyActive";
inline constexpr std::string_view kActiveLock = "ai.transcription.recording.error.activeLock";
inline constexpr std::string_view kNotActive = "ai.transcription.recording.error.notActive";
inline constexpr std::string_view kActiveMismatch = "ai.transcription.recording.error.activeMismatch";
inline constexpr std::string_view kNotPaused = "ai.transcription.recording.error.notPaused";
inline constexpr std::string_view kDeviceConfig = "ai.transcription.recording.error.deviceConfig: ";
inline constexpr std::string_view kStreamStartup = "ai.transcription.recording.error.streamStartup: ";
inline constexpr std::string_view kNoAudioDetected = "ai.transcription.recording.error.noAudioDetected";
// The answer of a stop while nothing can queue the transcription of the
// stopped recording.
inline constexpr std::string_view kTranscriptionStartMissing =
    "ai.transcription.error.startFromRecordingUnavailable";

// Queues the transcription of a stopped recording under the stop's token;
// `allow_aborted` false accepts only a recording whose row says "stopped".
using TranscriptionStartFromRecording = std::function<Result<transcription::TranscriptionJobRecord>(
    db::DatabaseState& database, transcription::TranscriptionState& jobs, const std::string& workspace_id,
    const std::string& session_id, state::NativeWorkspaceOperationToken operation, bool allow_aborted)>;

// Installed by the transcription jobs for the whole process; an empty
// function removes it.
void install_transcription_start_from_recording(TranscriptionStartFromRecording start);

// Tests: called with the name of each step a cancel reaches ("begun",
// "rows-deleted", "committed", "released" for a recording of this process,
// "removed"), so that a test can end the process there. An empty function
// removes it.
using CancelStepHook = std::function<void(std::string_view step)>;
void install_cancel_step_hook_for_testing(CancelStepHook hook);

Result<std::vector<RecordingInputDevice>> recording_list_input_devices(transcription::RecordingState& state);

Result<RecordingStatusRecord> recording_start(db::DatabaseState& database, state::AppRuntimeState& runtime,
                                              transcription::RecordingState& state, const std::string& workspace_id,
                                              const std::optional<std::string>& selected_language,
                                              const std::optional<std::string>& input_device_id);
Result<RecordingStatusRecord> recording_pause(db::DatabaseState& database, state::AppRuntimeState& runtime,
                                              transcription::RecordingState& state, const std::string& workspace_id,
                                              const std::string& session_id);
Result<RecordingStatusRecord> recording_resume(db::DatabaseState& database, state::AppRuntimeState& runtime,
                                               transcription::RecordingState& state, const std::string& workspace_id,
                                               const std::string& session_id);
Result<RecordingStatusRecord> recording_stop(db::DatabaseState& database, state::AppRuntimeState& runtime,
                                             transcription::TranscriptionState& jobs,
                                             transcription::RecordingState& state, const std::string& workspace_id,
                                             const std::string& session_id);
// Removes the recording's folder and rows. A recording another process
// captures (its capture.lock held) is that process's: refused with what a
// stop of it answers here (kNotActive, or kActiveMismatch while this process
// records another), and nothing of it is touched.
Status recording_cancel(db::DatabaseState& database, state::AppRuntimeState& runtime,
                        transcription::RecordingState& state, const std::string& workspace_id,
                        const std::string& session_id);
Result<RecordingStatusRecord> recording_status(db::DatabaseState& database, state::AppRuntimeState& runtime,
                                               transcription::RecordingState& state, const std::string& workspace_id,
                                               const std::string& session_id);

// Passes unless the recording in the slot is this one (workspace id as
// sent) and its own token is no longer current: "workspace_access_denied".
Status check_active_recording_access(db::DatabaseState& database, workspace_access::NativeWorkspaceGuard& guard,
                                     transcription::RecordingState& state, const std::string& workspace_id,
                                     const std::string& session_id);

// The running recording's status after its live progress is written into
// its row; called with the slot locked.
Result<RecordingStatusRecord> refresh_active_recording_status(db::Connection& conn,
                                                              const transcription::ActiveRecording& recording);
// The running recording's stored status with its live counters; called with
// the slot locked.
Result<RecordingStatusRecord> load_active_recording_status(db::Connection& conn,
                                                           const transcription::ActiveRecording& recording,
                                                           bool paused);

}  // namespace tovemar::recording
