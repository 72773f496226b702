// Start-up steps of areas that are not part of the application yet.
#include "app/startup_steps.h"

#include <cstdlib>
#include <system_error>

namespace tovemar::app {

std::optional<std::filesystem::path> resource_directory() {
  // A packaged or test runtime placed elsewhere than beside the executable.
  if (const char* set = std::getenv("TOVEMAR_RESOURCE_DIR"); set && *set) return std::filesystem::path(set);
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !program.has_parent_path()) return std::nullopt;
  return program.parent_path();
}

// No transcription data is replaced yet, so nothing waits for clean-up.
void transcription_startup_cleanup(db::DatabaseState&) {}

// Nothing records yet, so nothing is left unfinished.
Status repair_recordings_on_startup(db::DatabaseState&, transcription::RecordingState&) { return {}; }

// No local AI runtime is packaged yet; its stop is the shell's
// `local_ai_shutdown` hook.
void load_local_ai_runtime_state(platform::App&, const std::filesystem::path&,
                                 const std::optional<std::filesystem::path>&) {}

// The updater keeps no start-up work yet.
void start_updater_startup_thread(const platform::AppHandle&) {}

}  // namespace tovemar::app
