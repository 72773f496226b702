// The export commands outside the database: the bundle write as a blocking
// job, the folder chooser behind the dialog flag, the folder opener.
#include "features/export/export_commands.h"

#include <filesystem>

#include "state/runtime_state.h"
#include "platform/native_dialog.h"
#include "platform/shell_services.h"
#include "util/text.h"

namespace tovemar::exports {

namespace fs = std::filesystem;

platform::BlockingJob<Result<ExportWriteBundleResult>> export_write_bundle_job(ExportWriteBundleInput input) {
  using Outcome = Result<ExportWriteBundleResult>;
  return {[input = std::move(input)]() -> Outcome {
            auto final_path = TRY(write_export_bundle(input));
            return ExportWriteBundleResult{std::move(final_path)};
          },
          [](const platform::JoinError& e) -> Outcome {
            return fail(std::string(kWriterWorkerFailed) + e.description);
          }};
}

std::shared_ptr<DialogBusyToken> DialogBusyToken::take(std::shared_ptr<state::AppRuntimeState> runtime) {
  bool expected = false;
  if (!runtime->native_dialog_busy.compare_exchange_strong(expected, true)) return nullptr;
  return std::make_shared<DialogBusyToken>(std::move(runtime));
}

void DialogBusyToken::release() {
  if (held_.exchange(false)) runtime_->native_dialog_busy.store(false);
}

Result<platform::BlockingJob<Result<std::optional<std::string>>>> export_choose_directory(
    platform::AppHandle app, std::shared_ptr<state::AppRuntimeState> runtime) {
  using Outcome = Result<std::optional<std::string>>;
  auto busy = DialogBusyToken::take(std::move(runtime));
  if (!busy) return fail(std::string(kPickerBusy));
  auto owner = platform::main_window_dialog_owner(*app);
  if (!owner) {
    busy->release();
    return fail(std::move(owner.error()));
  }
  // The job clears the flag as it ends, before its answer goes out; a job
  // that never runs clears it when it is dropped.
  return platform::BlockingJob<Outcome>{
      [busy, owner = *owner]() -> Outcome {
        struct Release {
          DialogBusyToken& token;
          ~Release() { token.release(); }
        } release{*busy};
        return platform::native_dialog(platform::folder_dialog_command(), owner, platform::DialogMode::Folder);
      },
      [](const platform::JoinError& e) -> Outcome {
        return fail(std::string(kPickerWorkerFailed) + e.description);
      }};
}

Result<OkResult> export_open_folder(const std::string& path) {
  const auto trimmed = text::trim(path);
  // A NUL would cut the path short in the system calls below.
  std::error_code ec;
  if (trimmed.empty() || trimmed.find('\0') != std::string_view::npos ||
      !fs::is_directory(fs::path(std::string(trimmed)), ec)) {
    return fail(std::string(kFolderNotFound));
  }
  // The canonical absolute path never begins with "-", so the opener never
  // reads it as an option.
  const auto canonical = fs::canonical(fs::path(std::string(trimmed)), ec);
  if (ec) return fail(std::string(kFolderNotFound));
  // The file manager is the user's: it stays open when the application
  // quits. The answer is the start's (xdg-open's own end comes too late for
  // it); a later failure is told on standard error.
  if (auto started = platform::open_with_desktop(canonical.string(), "the folder"); !started) {
    return fail(std::string(kOpenFolderFailed) + started.error().text);
  }
  return OkResult{};
}

}  // namespace tovemar::exports
