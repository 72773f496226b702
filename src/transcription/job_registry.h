// The in-memory state of recording and transcription work that clean-up of a
// retired workspace must stop before it deletes their directories: the one
// active recording slot and the table of running transcription jobs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/traits.h"
#include "util/lock_ranks.h"
#include "util/poison.h"

namespace tovemar::transcription {

// One transcription job as the interface follows it.
struct TranscriptionJobRecord {
  std::string job_id;
  std::string session_id;
  std::string workspace_id;
  std::string status;
  std::optional<std::string> progress_label;
  std::optional<std::string> error_message;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> finished_at;
  friend bool operator==(const TranscriptionJobRecord&, const TranscriptionJobRecord&) = default;
};
TOVEMAR_RECORD(TranscriptionJobRecord, field("jobId", &TranscriptionJobRecord::job_id),
               field("sessionId", &TranscriptionJobRecord::session_id),
               field("workspaceId", &TranscriptionJobRecord::workspace_id),
               field("status", &TranscriptionJobRecord::status),
               field("progressLabel", &TranscriptionJobRecord::progress_label),
               field("errorMessage", &TranscriptionJobRecord::error_message),
               field("startedAt", &TranscriptionJobRecord::started_at),
               field("finishedAt", &TranscriptionJobRecord::finished_at))
TOVEMAR_RECORD_DECLARE(TranscriptionJobRecord)

// The recording in progress: where it writes and how to stop it (tell the
// capture thread to stop, join it, close its handle, withdraw keep-awake).
struct ActiveRecording {
  std::string workspace_id;
  std::string recording_dir_name;
  std::function<void()> release;
};

struct RecordingState {
  // The single active recording; held only while it is matched and taken.
  PoisonableMutex<std::optional<ActiveRecording>> slot{lock_ranks::kRecordingSlot};
};

// A running transcription job. A replacement job has no session id and is
// known by its job id.
struct TranscriptionJob {
  std::string workspace_id;
  std::string job_id;
  std::optional<std::string> session_id;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  // The child process while one runs.
  std::optional<pid_t> child;
};

struct TranscriptionState {
  // Jobs by job id; held only while jobs are matched, flagged and removed.
  PoisonableMutex<std::map<std::string, TranscriptionJob>> jobs{lock_ranks::kTranscriptionJobs};
};

// Kills the child with SIGKILL and reaps it; nothing for an absent child.
void terminate_child(std::optional<pid_t>& child);

// Takes the recording in progress out of the slot when it belongs to the
// workspace and writes into the named directory, then releases it outside
// the slot's lock; otherwise nothing.
void take_workspace_recording(RecordingState& state, std::string_view workspace_id, std::string_view locator);

// Every job of the workspace whose session id (or, for a replacement job, job
// id) is the locator: flagged cancelled, its child killed, removed. Returns
// their job ids.
std::vector<std::string> stop_workspace_transcription_jobs(TranscriptionState& state, std::string_view workspace_id,
                                                           std::string_view locator);

// The ids of the registered jobs.
std::set<std::string> live_transcription_job_ids(TranscriptionState& state);

}  // namespace tovemar::transcription
