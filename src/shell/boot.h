// What the shell knows at start: the main window as the configuration
// declares it, and whether this start is the hidden start at log-in.
#pragma once

#include <string>
#include <vector>

#include "platform/app.h"

namespace tovemar::shell {

inline constexpr const char* kMainLabel = "main";
inline constexpr const char* kProductName = "Tovemar";

// Window "main": the index page, titled with the product name, 360 x 560,
// created hidden; the shell shows it.
platform::WindowConfig main_window_config();

// "--start-hidden" or "--autostart", ignoring ASCII case, as a whole
// argument (the program name is not among `args`); arguments that are not
// UTF-8 are skipped.
bool has_start_hidden_switch(const std::vector<std::string>& args);

// The switch, and the preference `startHiddenOnBoot` (read only when the
// switch is there).
bool started_hidden_on_boot(platform::App& app);

}  // namespace tovemar::shell
