// The export commands that run outside the database: the bundle write on the
// blocking pool, the folder chooser behind the one-dialog-at-a-time flag,
// and showing a finished export in the file manager.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "features/export/bundle_writer.h"
#include "json/ok_result.h"
#include "platform/app.h"
#include "platform/runtime.h"
#include "util/result.h"

namespace tovemar::state {
struct AppRuntimeState;
}

namespace tovemar::exports {

inline constexpr std::string_view kPickerBusy = "picker_busy";
inline constexpr std::string_view kPickerWorkerFailed = "Export folder picker worker failed: ";
inline constexpr std::string_view kFolderNotFound = "Export folder not found.";
inline constexpr std::string_view kOpenFolderFailed = "Open export folder failed: ";

// The bundle write as a blocking job; a job that ends abnormally answers
// kWriterWorkerFailed and the runtime's description.
platform::BlockingJob<Result<ExportWriteBundleResult>> export_write_bundle_job(ExportWriteBundleInput input);

// Holds the dialog flag from its take until release() or the end of the
// holder, whichever comes first; it clears the flag once only, so a later
// dialog's flag is never cleared by an earlier holder.
class DialogBusyToken {
 public:
  // None when another dialog holds the flag.
  static std::shared_ptr<DialogBusyToken> take(std::shared_ptr<state::AppRuntimeState> runtime);
  explicit DialogBusyToken(std::shared_ptr<state::AppRuntimeState> runtime) : runtime_(std::move(runtime)) {}
  DialogBusyToken(const DialogBusyToken&) = delete;
  DialogBusyToken& operator=(const DialogBusyToken&) = delete;
  ~DialogBusyToken() { release(); }
  void release();

 private:
  std::shared_ptr<state::AppRuntimeState> runtime_;
  std::atomic<bool> held_{true};
};

// Takes the dialog flag ("picker_busy" when taken), finds the owner window
// (the flag is cleared again when that fails) and hands the folder dialog to
// the blocking pool: the chosen folder, null on cancel, or the dialog's text.
Result<platform::BlockingJob<Result<std::optional<std::string>>>> export_choose_directory(
    platform::AppHandle app, std::shared_ptr<state::AppRuntimeState> runtime);

// Shows an existing folder in the desktop's file manager, without waiting.
Result<OkResult> export_open_folder(const std::string& path);

}  // namespace tovemar::exports
