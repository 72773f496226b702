// Cancelling OCR work and removing its directories.
#include "ocr/ocr_state.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

namespace tovemar::ocr {

void cancel_workspace_ocr_jobs(OcrState& state, std::string_view workspace_id, std::string_view locator) {
  auto guard = state.jobs.lock();
  // A poisoned lock is taken over, so clean-up still cancels the jobs after an earlier holder
  // failed.
  auto jobs = guard ? std::move(*guard) : std::move(guard).error().into_inner();
  std::vector<std::string> cancelled;
  for (auto& [id, job] : *jobs) {
    if (job.workspace_id != workspace_id || (job.job_id != locator && job.session_id != locator)) continue;
    job.cancelled->store(true);
    if (job.child) {
      ::kill(*job.child, SIGKILL);
      int status = 0;
      // Waiting reaps the killed child so no zombie stays behind; a signal that interrupts the
      // wait only repeats it. The pid is forgotten afterwards because the system may reuse it.
      while (::waitpid(*job.child, &status, 0) < 0 && errno == EINTR) {
      }
      job.child.reset();
    }
    cancelled.push_back(id);
  }
  // Erased in a second pass, since erasing inside the loop would invalidate its iterator.
  for (const auto& id : cancelled) jobs->erase(id);
}

void remove_ocr_temp_dir(const std::filesystem::path& job_dir, const std::filesystem::path& marker) {
  std::error_code ec;
  if (std::filesystem::exists(job_dir, ec)) {
    std::filesystem::remove_all(job_dir, ec);
    if (ec) {
      std::fprintf(stderr, "[tovemar] Failed to remove OCR job directory %s\n", job_dir.string().c_str());
      std::fflush(stderr);
    }
  }
  // An exists() that fails also returns false, so ec must be clear before the marker goes.
  if (!std::filesystem::exists(job_dir, ec) && !ec) std::filesystem::remove(marker, ec);
}

}  // namespace tovemar::ocr
