// Stopping recording and transcription work.
#include "transcription/job_registry.h"

#include "util/time.h"

#include <utility>

namespace tovemar::transcription {

TOVEMAR_RECORD_DEFINE(TranscriptionJobRecord)
TOVEMAR_RECORD_DEFINE(TranscriptionRuntimePaths)
TOVEMAR_RECORD_DEFINE(TranscriptionProcessFailure)
TOVEMAR_RECORD_DEFINE(TranscriptionRuntimeStatus)

namespace {
// A poisoned registry still holds a usable table: a holder that failed left
// at worst a job that is stopped again here.
template <class T>
PoisonGuard<T> take(PoisonableMutex<T>& mutex) {
  auto guard = mutex.lock();
  // The error of a failed lock carries the guard, so the caller holds the mutex on either path.
  if (!guard) return std::move(guard).error().into_inner();
  return std::move(*guard);
}
}  // namespace

PoisonGuard<TranscriptionJobEntry> lock_entry(PoisonableMutex<TranscriptionJobEntry>& entry) { return take(entry); }

// Where both locks are needed, this one comes first and the entry's second. Code that already
// holds an entry must not call this, or two threads could wait on each other for good.
PoisonGuard<std::map<std::string, SharedJobEntry>> lock_jobs(TranscriptionState& state) { return take(*state.jobs); }

TranscriptionState transcription_state_new(std::filesystem::path app_data_dir,
                                           std::optional<std::filesystem::path> resource_dir) {
  TranscriptionState state;
  state.app_data_dir = std::move(app_data_dir);
  state.resource_dir = std::move(resource_dir);
  return state;
}

SharedJobEntry new_job_entry(TranscriptionJobRecord record) {
  TranscriptionJobEntry entry;
  entry.job = std::move(record);
  return std::make_shared<PoisonableMutex<TranscriptionJobEntry>>(lock_ranks::kTranscriptionJobEntry,
                                                                  std::move(entry));
}

// The answer shares ownership, so the entry stays alive even if it is erased from the table after
// this lock goes. It comes back unlocked, and null for an unknown id.
SharedJobEntry find_job_entry(TranscriptionState& state, const std::string& job_id) {
  auto jobs = lock_jobs(state);
  const auto found = jobs->find(job_id);
  return found == jobs->end() ? nullptr : found->second;
}

Result<TranscriptionJobRecord> lookup_transcription_job(TranscriptionState& state, const std::string& job_id) {
  auto jobs = lock_jobs(state);
  const auto found = jobs->find(job_id);
  if (found == jobs->end()) return fail(std::string(kJobMissing));
  // The record is copied while both locks are held; the entry's temporary guard lasts until the
  // end of this statement.
  return lock_entry(*found->second)->job;
}

void update_transcription_job(TranscriptionState& state, const std::string& job_id, std::string status,
                              std::optional<std::string> progress_label, std::optional<std::string> error_message,
                              std::optional<std::int64_t> finished_at) {
  std::optional<platform::ChildProcess> released;
  {
    auto jobs = lock_jobs(state);
    const auto found = jobs->find(job_id);
    if (found == jobs->end()) return;
    auto entry = lock_entry(*found->second);
    // Once cancelled, a job with a deferred session keeps what the cancel wrote: a later update is
    // dropped whole, and its child slot is left alone.
    if (entry->deferred_session && entry->cancel_requested) return;
    entry->job.status = std::move(status);
    // Absent values overwrite too, so an update without a label or an error clears the earlier
    // one.
    entry->job.progress_label = std::move(progress_label);
    entry->job.error_message = std::move(error_message);
    entry->job.finished_at = finished_at;
    // A finish time marks the job's end; without one the child stays in its slot. The exchange is
    // needed because an optional that was only moved from still counts as full.
    if (finished_at && entry->child) released = std::exchange(entry->child, std::nullopt);
  }
  // A child still in the slot at the job's end has been waited for by its
  // runner; dropping it here reaps what is left, outside the locks.
}

namespace {
// Any other status counts as unfinished, so a new final status must be added here or a cancel
// would overwrite it.
bool is_terminal(std::string_view status) {
  return status == "failed" || status == "canceled" || status == "completed";
}
}  // namespace

// Takes no lock itself, so the caller must hold the entry's. The job stays in the table, and
// cancelling a finished one just returns its record unchanged.
TranscriptionJobRecord cancel_job_entry(TranscriptionJobEntry& entry) {
  if (is_terminal(entry.job.status)) return entry.job;
  entry.cancel_requested = true;
  entry.job.status = "canceled";
  entry.job.progress_label = std::string(kProgressCanceled);
  entry.job.error_message = std::string(kJobCanceled);
  // A clock reading below zero is stored as 0.
  entry.job.finished_at = std::max<std::int64_t>(time::now_millis(), 0);
  // The runner empties the slot (and reaps) when it next looks.
  if (entry.child) entry.child->terminate();
  return entry.job;
}

void cancel_jobs_for_replaced_sessions(TranscriptionState& state, std::string_view workspace_id,
                                       const std::vector<std::string>& session_ids) {
  if (session_ids.empty()) return;
  const std::set<std::string, std::less<>> wanted(session_ids.begin(), session_ids.end());
  // Declared outside the block so that it outlives the guards taken inside.
  std::vector<platform::ChildProcess> killed;
  {
    auto jobs = lock_jobs(state);
    std::vector<std::string> removed;
    for (auto& [id, shared] : *jobs) {
      auto entry = lock_entry(*shared);
      if (entry->job.workspace_id != workspace_id || !wanted.contains(entry->job.session_id)) continue;
      // The entry is about to leave the table, but whoever still shares it can see this flag.
      entry->cancel_requested = true;
      if (entry->child) {
        entry->child->terminate();
        killed.push_back(std::move(*entry->child));
        // Moving the child out leaves the optional engaged; the reset makes the slot read as
        // empty.
        entry->child.reset();
      }
      removed.push_back(id);
    }
    // Erasing inside the loop would invalidate its iterator, and could destroy an entry whose
    // mutex is still held.
    for (const auto& id : removed) jobs->erase(id);
  }
  // Reaped here, with no lock held.
}

void take_workspace_recording(RecordingState& state, std::string_view workspace_id, std::string_view locator) {
  std::optional<ActiveRecording> taken;
  {
    auto slot = take(state.slot);
    if (*slot && (*slot)->workspace_id == workspace_id && (*slot)->recording_dir_name == locator) {
      // Emptying the slot under the lock means a second call finds nothing, so this release runs
      // once.
      taken = std::exchange(*slot, std::nullopt);
    }
  }
  // The capture thread is joined only after the slot's lock is released.
  if (taken && taken->release) taken->release();
}

std::vector<std::string> stop_workspace_transcription_jobs(TranscriptionState& state, std::string_view workspace_id,
                                                           std::string_view locator) {
  std::vector<std::string> stopped;
  std::vector<platform::ChildProcess> killed;
  {
    auto jobs = lock_jobs(state);
    for (auto& [id, shared] : *jobs) {
      auto entry = lock_entry(*shared);
      if (entry->job.workspace_id != workspace_id) continue;
      // With locator "j7", a deferred-session job whose id is "j7" matches; a job "j7" with
      // session "s1" and no deferred session does not.
      const bool tied = entry->job.session_id == locator || (entry->deferred_session && entry->job.job_id == locator);
      if (!tied) continue;
      entry->cancel_requested = true;
      if (entry->child) {
        entry->child->terminate();
        killed.push_back(std::move(*entry->child));
        entry->child.reset();
      }
      stopped.push_back(id);
    }
    for (const auto& id : stopped) jobs->erase(id);
  }
  // The children are reaped as `killed` goes, after the locks are released
  // and before the caller deletes their directories.
  return stopped;
}

std::set<std::string> live_transcription_job_ids(TranscriptionState& state) {
  auto jobs = lock_jobs(state);
  std::set<std::string> ids;
  // Only the keys are read, so no entry is locked. Jobs that ended but are still in the table are
  // listed too.
  for (const auto& [id, job] : *jobs) ids.insert(id);
  return ids;
}

}  // namespace tovemar::transcription
