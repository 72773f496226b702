// Start-up steps of single areas, each a named function the start-up calls
// in its place.
#include "app/startup_steps.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include "db/active_database.h"
#include "features/local_ai/runtime/runtime_state.h"
#include "platform/app.h"
#include "features/recording/capture/startup_repair.h"
#include "features/transcription/store/job_registry.h"
#include "features/updater/staged_update.h"

namespace tovemar::app {

std::optional<std::filesystem::path> resource_directory() {
  // The packaged resources may live elsewhere than the program (tests,
  // development builds): TOVEMAR_RESOURCE_DIR names their folder. A relative
  // one is made whole against the working folder once, here: the programs
  // found in it start in their own folders, and must be the files the
  // runtime checks found.
  if (const char* dir = std::getenv("TOVEMAR_RESOURCE_DIR"); dir && *dir) {
    std::error_code ec;
    auto whole = std::filesystem::absolute(dir, ec);
    return ec ? std::filesystem::path(dir) : whole;
  }
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !program.has_parent_path()) return std::nullopt;
  return program.parent_path();
}

Status repair_recordings_on_startup(db::DatabaseState& database, transcription::RecordingState& recordings) {
  return recording::repair_recordings_on_startup(database, recordings.recordings_root);
}

// Reads the local AI state once and registers it for the commands, the
// setup thread and the shutdown hook.
void load_local_ai_runtime_state(platform::App& app, const std::filesystem::path& app_data_dir,
                                 const std::optional<std::filesystem::path>& resource_dir) {
  auto state = std::make_shared<local_ai::LocalAiRuntimeState>(
      local_ai::local_ai_runtime_state_load(app_data_dir, resource_dir));
  // A runtime's workers that a killed run left behind hold the model's
  // memory until they are stopped. Finding them means a look at every
  // process of the machine, so it runs beside the start rather than before
  // the first answer: it never stops a runtime a running host of this
  // program started (this one's included), and a runtime start meanwhile
  // stops the strays of its folder itself.
  const auto stop_leftovers = [state] {
    if (auto stopped = local_ai::stop_leftover_runtime_processes(*state); !stopped) {
      std::fprintf(stderr, "[tovemar] Could not stop a leftover local AI runtime: %s\n", stopped.error().c_str());
      std::fflush(stderr);
    }
  };
  app.states().manage(std::move(state));
  if (!app.spawn_detached(stop_leftovers)) stop_leftovers();
}

// The check runs beside the event loop; the interface reads its outcome
// from the status. Without a thread the status stays "initializing".
void start_updater_startup_thread(const platform::AppHandle& app) {
  (void)app->spawn_detached([app] { updater::run_updater_startup(app); });
}

}  // namespace tovemar::app
