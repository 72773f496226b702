// Start-up facts of the shell.
#include "app/shell/boot.h"
#include "app/shell/prefs.h"

#include "app/runtime_state.h"
#include "util/text.h"

namespace tovemar::shell {

// Describes the main window, created invisible, and decides whether this launch starts hidden,
// which takes both a command-line switch and the user's preference.
platform::WindowConfig main_window_config() {
  platform::WindowConfig config;
  config.label = kMainLabel;
  config.url = "index.html";
  config.title = kProductName;
  config.width = 360;
  config.height = 560;
  config.visible = false;
  return config;
}

bool has_start_hidden_switch(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // Arguments that are not valid UTF-8 are passed over, not treated as errors.
    if (!text::is_valid_utf8(a)) continue;
    if (text::ascii_iequals(a, "--start-hidden") || text::ascii_iequals(a, "--autostart")) return true;
  }
  return false;
}

bool started_hidden_on_boot(platform::App& app) {
  // Without a switch the preferences are not read.
  if (!has_start_hidden_switch(app.args())) return false;
  return app.state<app::AppRuntimeState>("AppRuntimeState")->read_sidebar_prefs().start_hidden_on_boot;
}

}  // namespace tovemar::shell
