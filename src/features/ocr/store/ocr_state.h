// The in-memory state of OCR work: the data directory beneath which each job
// gets its working directory, the resource directory of the runtime, and the
// table of jobs the interface polls. Also the working directories themselves
// (reserved under a locked reservation file) and the checks an upload passes.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "features/ocr/store/ocr_records.h"
#include "platform/child_process.h"
#include "state/scope_tokens.h"
#include "util/files.h"
#include "util/lock_ranks.h"
#include "util/poison.h"
#include "util/result.h"

namespace tovemar::ocr {

// What one job shares between the commands and its runner.
struct OcrJobSlot {
  OcrJobRecord job;
  // The workspace operation token captured at the start; none for a job
  // that was not started under one.
  std::optional<state::NativeWorkspaceOperationToken> token;
  // The OCR program while it runs.
  std::optional<platform::ChildProcess> child;
  bool canceled = false;
  // Set when the job's workspace is retired: the run stops at its next look
  // (the program may have been starting while retirement looked for it), but
  // the job is not marked canceled, for nobody can read it any more.
  bool retired = false;
};
using OcrJobEntry = PoisonableMutex<OcrJobSlot>;
std::shared_ptr<OcrJobEntry> make_ocr_job_entry(OcrJobSlot slot);

using OcrJobMap = PoisonableMutex<std::map<std::string, std::shared_ptr<OcrJobEntry>>>;

// The clock and sleep of the runs (tests move time on without waiting).
struct OcrClock {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;
};

struct OcrState {
  std::filesystem::path app_data_dir;
  std::optional<std::filesystem::path> resource_dir;
  // The directory of the running executable; looked up when absent (tests
  // place a runtime elsewhere).
  std::optional<std::filesystem::path> executable_dir;
  std::shared_ptr<OcrJobMap> jobs = std::make_shared<OcrJobMap>(lock_ranks::kOcrJobs);
  std::shared_ptr<OcrClock> clock = std::make_shared<OcrClock>();
};

// Takes a mutex whether or not an earlier holder ended abnormally.
template <class T>
PoisonGuard<T> lock_anyway(PoisonableMutex<T>& m) {
  auto g = m.lock();
  if (g) return std::move(*g);
  return std::move(g).error().into_inner();
}

// Builds the state after removing the working directories an earlier run
// left behind (those whose reservation nobody holds). Never fails.
std::shared_ptr<OcrState> ocr_state_new(std::filesystem::path app_data_dir,
                                        std::optional<std::filesystem::path> resource_dir);

std::filesystem::path ocr_jobs_root(const std::filesystem::path& app_data_dir);

// A reserved working directory: the locked reservation file and the
// directory. Dropping it releases the lock and removes both.
class OcrWorkingDirectory {
 public:
  OcrWorkingDirectory(files::UniqueFd handle, std::filesystem::path dir, std::filesystem::path reservation)
      : handle_(std::move(handle)), dir_(std::move(dir)), reservation_(std::move(reservation)) {}
  OcrWorkingDirectory(OcrWorkingDirectory&&) noexcept = default;
  OcrWorkingDirectory& operator=(OcrWorkingDirectory&&) = delete;
  ~OcrWorkingDirectory();
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& reservation() const { return reservation_; }
  // Releases now (what the destructor would do).
  void release();

 private:
  files::UniqueFd handle_;
  std::filesystem::path dir_;
  std::filesystem::path reservation_;
  bool released_ = false;
};

Result<OcrWorkingDirectory> reserve_ocr_working_directory(const std::filesystem::path& app_data_dir,
                                                          std::string_view job_id);

// Removes the directory and, once it is gone, its reservation file. Never
// fails: a directory that stays is logged, a reservation file that stays is
// ignored.
void remove_ocr_temp_dir(const std::filesystem::path& dir, const std::filesystem::path& reservation);

inline constexpr std::uint64_t kOcrMaxUploadBytes = 52'428'800;

// The upload checks on the description the interface sends; the error key.
Status validate_ocr_upload(const OcrStartUploadedFileInput& input);
// "pdf" or "image".
std::string ocr_input_kind_for_file_name(std::string_view file_name);
// The last component of a file name split at "/" and "\"; none when there is
// no usable one.
std::optional<std::string> upload_file_component(std::string_view file_name);
// Copies or writes the upload into the working directory; its path there.
Result<std::filesystem::path> materialize_ocr_source_file(const OcrStartUploadedFileInput& input,
                                                          const std::filesystem::path& working_dir);

// The job's state, unless a cancel or a newer start already ended it; a
// finish time also empties the child slot.
void update_ocr_job(OcrJobMap& jobs, const std::string& job_id, std::string status,
                    std::optional<std::string> progress_label, std::optional<std::string> error_message,
                    std::optional<std::int64_t> finished_at);

inline constexpr std::chrono::seconds kOcrJobTimeLimit{900};
// "ai.ocr.error.canceled" when the job was canceled or the application is
// quitting, "ai.ocr.error.timeout" when more than 900 seconds have passed
// since `started`.
Status check_ocr_job_interrupt(OcrJobEntry& entry, const OcrClock& clock,
                               std::chrono::steady_clock::time_point started);

// Retirement of a workspace: every job of the workspace whose job id or
// session id is the locator has its child terminated and its slot emptied and
// leaves the table. The canceled flag stays unset: the runner then ends the
// job on the empty slot (or at its store, whose token is stale by then).
void cancel_workspace_ocr_jobs(OcrState& state, std::string_view workspace_id, std::string_view locator);

}  // namespace tovemar::ocr
