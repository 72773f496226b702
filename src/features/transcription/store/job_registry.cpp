// Stopping recording and transcription work.
#include "features/transcription/store/job_registry.h"

#include "features/transcription/store/recording_files.h"
#include "util/time.h"

#include <utility>

namespace tovemar::transcription {

// Keeps the table of transcription jobs and the single slot of the active recording, and stops the
// work behind both. Jobs live in a mutex-guarded map of shared entries, each with a mutex of its
// own; code that needs both locks takes the table's first. Stopping a job sets its cancel flag and
// terminates its child process, while a recording is stopped by flagging and joining its capture
// thread. Slow endings, such as reaping a child or joining that thread, are arranged to happen
// after the locks are released.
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
  // The error of a poisoned lock carries the guard itself, so the caller holds the mutex on this
  // path just as on the normal one.
  if (!guard) return std::move(guard).error().into_inner();
  return std::move(*guard);
}
}  // namespace

PoisonGuard<TranscriptionJobEntry> lock_entry(PoisonableMutex<TranscriptionJobEntry>& entry) { return take(entry); }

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

// The returned pointer keeps the entry alive after the table's lock is gone, even if the job is
// erased meanwhile. An unknown id gives nullptr.
SharedJobEntry find_job_entry(TranscriptionState& state, const std::string& job_id) {
  auto jobs = lock_jobs(state);
  const auto found = jobs->find(job_id);
  return found == jobs->end() ? nullptr : found->second;
}

Result<TranscriptionJobRecord> lookup_transcription_job(TranscriptionState& state, const std::string& job_id) {
  auto jobs = lock_jobs(state);
  const auto found = jobs->find(job_id);
  if (found == jobs->end()) return fail(std::string(kJobMissing));
  // The record is copied while both locks are held, so the caller gets a consistent snapshot that
  // later updates don't touch.
  return lock_entry(*found->second)->job;
}

// Overwrites all four fields on every call, so passing no label, error or finish time clears the
// earlier one. An id no longer in the table is ignored, which is how late reports of an erased job
// end.
void update_transcription_job(TranscriptionState& state, const std::string& job_id, std::string status,
                              std::optional<std::string> progress_label, std::optional<std::string> error_message,
                              std::optional<std::int64_t> finished_at) {
  // Declared outside the block so that its destructor runs after both guards have gone.
  std::optional<platform::ChildProcess> released;
  {
    auto jobs = lock_jobs(state);
    const auto found = jobs->find(job_id);
    if (found == jobs->end()) return;
    auto entry = lock_entry(*found->second);
    // A cancelled job with a deferred session keeps its cancelled record: a later "completed" from
    // its runner is dropped here. Other jobs take the update even after a cancel.
    if (entry->deferred_session && entry->cancel_requested) return;
    entry->job.status = std::move(status);
    entry->job.progress_label = std::move(progress_label);
    entry->job.error_message = std::move(error_message);
    entry->job.finished_at = finished_at;
    if (finished_at && entry->child) released = std::exchange(entry->child, std::nullopt);
  }
  // A child still in the slot at the job's end has been waited for by its
  // runner; dropping it here reaps what is left, outside the locks.
}

namespace {
bool is_terminal(std::string_view status) {
  return status == "failed" || status == "canceled" || status == "completed";
}
}  // namespace

// The caller must already hold the entry's lock, since only a plain reference comes in. The child
// stays in its slot here, unlike in the bulk stops below, which move it out.
TranscriptionJobRecord cancel_job_entry(TranscriptionJobEntry& entry) {
  // A finished job keeps its outcome: cancelling a "completed" one changes nothing, and a second
  // cancel keeps the first finish time.
  if (is_terminal(entry.job.status)) return entry.job;
  entry.cancel_requested = true;
  entry.job.status = "canceled";
  entry.job.progress_label = std::string(kProgressCanceled);
  entry.job.error_message = std::string(kJobCanceled);
  // A negative clock reading is stored as 0.
  entry.job.finished_at = std::max<std::int64_t>(time::now_millis(), 0);
  // The runner empties the slot (and reaps) when it next looks.
  if (entry.child) entry.child->terminate();
  return entry.job;
}

void cancel_jobs_for_replaced_sessions(TranscriptionState& state, std::string_view workspace_id,
                                       const std::vector<std::string>& session_ids) {
  if (session_ids.empty()) return;
  const std::set<std::string, std::less<>> wanted(session_ids.begin(), session_ids.end());
  // Outlives the guards of the block below, so the children are destroyed only after the table and
  // entries are unlocked.
  std::vector<platform::ChildProcess> killed;
  {
    auto jobs = lock_jobs(state);
    // Erasing inside the loop would invalidate its iterator and could destroy an entry whose mutex
    // is still locked, so the ids are collected first.
    std::vector<std::string> removed;
    for (auto& [id, shared] : *jobs) {
      auto entry = lock_entry(*shared);
      if (entry->job.workspace_id != workspace_id || !wanted.contains(entry->job.session_id)) continue;
      entry->cancel_requested = true;
      if (entry->child) {
        entry->child->terminate();
        killed.push_back(std::move(*entry->child));
        // Moving the child out leaves the optional engaged; without the reset, later checks would
        // still see a child in the slot.
        entry->child.reset();
      }
      removed.push_back(id);
    }
    // This drops only the table's reference: whoever still shares the entry can read its cancel
    // flag.
    for (const auto& id : removed) jobs->erase(id);
  }
  // Reaped here, with no lock held.
}

ActiveRecording::ActiveRecording(std::string workspace, std::string dir_name, std::function<void()> release_step)
    : workspace_id(std::move(workspace)), recording_dir_name(std::move(dir_name)), on_release(std::move(release_step)) {}

ActiveRecording::ActiveRecording(ActiveRecording&& other) noexcept { take_from(other); }

ActiveRecording& ActiveRecording::operator=(ActiveRecording&& other) noexcept {
  // Without this check, a self-assignment would stop the very recording it should keep.
  if (this != &other) {
    release();
    take_from(other);
  }
  return *this;
}

ActiveRecording::~ActiveRecording() { release(); }

// Expects this object to be fresh or already released, so that no running capture thread is
// overwritten.
void ActiveRecording::take_from(ActiveRecording& other) noexcept {
  operation_token = std::move(other.operation_token);
  session_id = std::move(other.session_id);
  workspace_id = std::move(other.workspace_id);
  recording_dir_name = std::move(other.recording_dir_name);
  stop_requested = std::move(other.stop_requested);
  writer = std::move(other.writer);
  control = std::move(other.control);
  capture_thread = std::move(other.capture_thread);
  // Exchanged, like the release step below, so that the emptied source neither allows sleep nor
  // runs the step when it is destroyed.
  keep_awake_active = std::exchange(other.keep_awake_active, false);
  keep_awake = std::move(other.keep_awake);
  capture_lock = std::move(other.capture_lock);
  recording_dir = std::move(other.recording_dir);
  on_release = std::exchange(other.on_release, {});
}

// Can run repeatedly: an explicit call followed by the destructor finds no thread to join and no
// step left. The stop flag must be set before the join, and the writer is let go only after the
// thread has ended.
void ActiveRecording::release() noexcept {
  if (stop_requested) stop_requested->store(true);
  // The capture thread catches everything itself, so a join ends normally.
  if (capture_thread.joinable()) capture_thread.join();
  operation_token.reset();
  stop_requested.reset();
  writer.reset();
  control.reset();
  if (keep_awake_active) {
    keep_awake_active = false;
    if (keep_awake) keep_awake->allow_sleep();
  }
  keep_awake.reset();
  // Only once nothing writes the recording's files any more.
  capture_lock = files::UniqueFd();
  recording_dir = files::UniqueFd();
  if (auto step = std::exchange(on_release, {})) {
    try {
      step();
    } catch (...) {
      // A release never throws.
    }
  }
}

std::unique_ptr<RecordingState> recording_state_new(const std::filesystem::path& app_data_dir) {
  auto state = std::make_unique<RecordingState>();
  state->recordings_root = recordings_root(app_data_dir);
  return state;
}

void take_workspace_recording(RecordingState& state, std::string_view workspace_id, std::string_view locator) {
  std::optional<ActiveRecording> taken;
  {
    auto slot = take(state.slot);
    // Both workspace and folder must match, so another recording that has since taken the slot is
    // left running.
    if (*slot && (*slot)->workspace_id == workspace_id && (*slot)->recording_dir_name == locator) {
      taken = std::exchange(*slot, std::nullopt);
    }
  }
  // The capture thread is joined only after the slot's lock is released.
  if (taken) taken->release();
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
      // The locator is normally a session id; a job's own id matches only while its session is
      // deferred. For locator "j1", job "j1" with an ordinary session "s1" is not stopped.
      const bool tied = entry->job.session_id == locator || (entry->deferred_session && entry->job.job_id == locator);
      if (!tied) continue;
      entry->cancel_requested = true;
      if (entry->child) {
        entry->child->terminate();
        killed.push_back(std::move(*entry->child));
        entry->child.reset();
      }
      // Listed whatever its status, so finished jobs tied to the locator are also erased and
      // returned.
      stopped.push_back(id);
    }
    for (const auto& id : stopped) jobs->erase(id);
  }
  // The children are reaped as `killed` goes, after the locks are released
  // and before the caller deletes their directories.
  return stopped;
}

// A snapshot of the table's ids; a finished job is included until it is erased.
std::set<std::string> live_transcription_job_ids(TranscriptionState& state) {
  auto jobs = lock_jobs(state);
  std::set<std::string> ids;
  for (const auto& [id, job] : *jobs) ids.insert(id);
  return ids;
}

}  // namespace tovemar::transcription
