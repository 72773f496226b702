// Stopping recording and transcription work.
#include "transcription/job_registry.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

namespace tovemar::transcription {

TOVEMAR_RECORD_DEFINE(TranscriptionJobRecord)

namespace {
// A poisoned registry still holds a usable table: a holder that failed left
// at worst a job that is stopped again here.
template <class T>
PoisonGuard<T> take(PoisonableMutex<T>& mutex) {
  auto guard = mutex.lock();
  if (!guard) return std::move(guard).error().into_inner();
  return std::move(*guard);
}
}  // namespace

void terminate_child(std::optional<pid_t>& child) {
  if (!child) return;
  ::kill(*child, SIGKILL);
  int status = 0;
  while (::waitpid(*child, &status, 0) < 0 && errno == EINTR) {
  }
  child.reset();
}

void take_workspace_recording(RecordingState& state, std::string_view workspace_id, std::string_view locator) {
  std::optional<ActiveRecording> taken;
  {
    auto slot = take(state.slot);
    if (*slot && (*slot)->workspace_id == workspace_id && (*slot)->recording_dir_name == locator) {
      taken = std::exchange(*slot, std::nullopt);
    }
  }
  // The capture thread is joined only after the slot's lock is released.
  if (taken && taken->release) taken->release();
}

std::vector<std::string> stop_workspace_transcription_jobs(TranscriptionState& state, std::string_view workspace_id,
                                                           std::string_view locator) {
  std::vector<std::string> stopped;
  auto jobs = take(state.jobs);
  for (auto& [id, job] : *jobs) {
    if (job.workspace_id != workspace_id) continue;
    const bool tied = job.session_id ? *job.session_id == locator : job.job_id == locator;
    if (!tied) continue;
    job.cancelled->store(true);
    terminate_child(job.child);
    stopped.push_back(id);
  }
  for (const auto& id : stopped) jobs->erase(id);
  return stopped;
}

std::set<std::string> live_transcription_job_ids(TranscriptionState& state) {
  auto jobs = take(state.jobs);
  std::set<std::string> ids;
  for (const auto& [id, job] : *jobs) ids.insert(id);
  return ids;
}

}  // namespace tovemar::transcription
