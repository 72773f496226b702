// Start with the session: a freedesktop autostart entry "Tovemar.desktop"
// in the user's autostart folder; it exists exactly when the application
// starts at log-in.
#pragma once

#include <filesystem>
#include <optional>

#include "platform/app.h"
#include "util/result.h"

namespace tovemar::shell {

inline constexpr const char* kAutostartFileName = "Tovemar.desktop";

struct StartupStatus {
  bool enabled = false;
};

// $XDG_CONFIG_HOME/autostart/Tovemar.desktop (XDG_CONFIG_HOME when set to an
// absolute path, else ~/.config).
Result<std::filesystem::path> startup_shortcut_path();
// A regular file at the path.
bool startup_entry_present(const std::filesystem::path& path);
// Writes (or replaces) the entry for the running executable.
Status write_startup_shortcut(platform::App& app);
// Whether start with the session counts as on: the entry, or the
// preference when the path cannot be resolved.
bool start_with_session_on(platform::App& app);

void publish_startup_state(platform::App& app, bool enabled, bool announce_status);
void sync_startup_state(platform::App& app);
Result<StartupStatus> startup_get_status(platform::App& app);
Result<StartupStatus> startup_set_enabled(platform::App& app, bool enabled, std::optional<bool> start_hidden_on_boot);

// The Exec value of the entry: the program path quoted for a desktop entry,
// then "--start-hidden" when asked.
std::string autostart_exec_line(const std::filesystem::path& program, bool start_hidden);

}  // namespace tovemar::shell
