// The in-memory state of OCR work: its data directory and the running jobs
// that clean-up of a retired workspace must cancel before it deletes their
// directories.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/lock_ranks.h"
#include "util/poison.h"

namespace tovemar::ocr {

struct OcrJob {
  std::string workspace_id;
  std::string job_id;
  std::string session_id;
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  // The child process while one runs.
  std::optional<pid_t> child;
};

struct OcrState {
  explicit OcrState(std::filesystem::path dir) : data_dir(std::move(dir)) {}
  // The base of "ocr" / "jobs".
  std::filesystem::path data_dir;
  // Jobs by job id; held only while jobs are matched, cancelled and removed.
  PoisonableMutex<std::map<std::string, OcrJob>> jobs{lock_ranks::kOcrJobs};
};

// Every job of the workspace whose job id or session id is the locator:
// flagged cancelled, its child killed, removed from the table.
void cancel_workspace_ocr_jobs(OcrState& state, std::string_view workspace_id, std::string_view locator);

// Removes a job directory and, once it is gone, its marker file. Failures are
// only logged (the directory) or ignored (the marker).
void remove_ocr_temp_dir(const std::filesystem::path& job_dir, const std::filesystem::path& marker);

}  // namespace tovemar::ocr
