// Start-up steps of areas that are not part of the application yet. Each is
// called from its place in the start-up order and does nothing today; the
// area that brings the work replaces the body, and the order stays.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/app.h"
#include "util/result.h"

namespace tovemar::db {
struct DatabaseState;
}
namespace tovemar::transcription {
struct RecordingState;
}

namespace tovemar::app {

// Where packaged resources live: TOVEMAR_RESOURCE_DIR when set (a relative
// one taken from the working folder, and answered whole), else the
// directory of the running program; none when it cannot be read (that is
// never an error).
std::optional<std::filesystem::path> resource_directory();

// Repairs the recordings an earlier process left unfinished and marks them
// aborted. Start-up prints a failure and goes on.
Status repair_recordings_on_startup(db::DatabaseState& database, transcription::RecordingState& recordings);

// Loads the local AI runtime's state (an interrupted or outdated set-up
// becomes a repair state), stops the runtime processes a killed run left
// behind, and registers the state. It cannot fail (a refused stop is
// printed).
void load_local_ai_runtime_state(platform::App& app, const std::filesystem::path& app_data_dir,
                                 const std::optional<std::filesystem::path>& resource_dir);

// Starts the updater's own start-up work on a detached thread of its own;
// only ever called in the instance that holds the single-instance lock.
void start_updater_startup_thread(const platform::AppHandle& app);

}  // namespace tovemar::app
