// Start-up facts of the shell.
#include "shell/boot.h"
#include "shell/prefs.h"

#include "config/app_config.h"
#include "state/runtime_state.h"
#include "util/text.h"

namespace tovemar::shell {

// The one window the configuration declares.
platform::WindowConfig main_window_config() {
  // The default member values of the settings are the declaration itself. A setting added there
  // reaches the window only if it is copied here too.
  const config::MainWindowSettings declared;
  platform::WindowConfig config;
  config.label = declared.label;
  config.url = declared.url;
  config.title = declared.title;
  config.width = declared.width;
  config.height = declared.height;
  config.visible = declared.visible;
  config.focused = declared.focus;
  config.resizable = declared.resizable;
  config.decorations = declared.decorations;
  config.always_on_top = declared.always_on_top;
  config.skip_taskbar = declared.skip_taskbar;
  config.center = declared.center;
  config.min_size = declared.min_size;
  return config;
}

bool has_start_hidden_switch(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!text::is_valid_utf8(a)) continue;
    // The comparison covers the whole argument: "--Start-Hidden" matches, "--start-hidden=1" does
    // not.
    if (text::ascii_iequals(a, "--start-hidden") || text::ascii_iequals(a, "--autostart")) return true;
  }
  return false;
}

bool started_hidden_on_boot(platform::App& app) {
  // Tested first, so a start without the switch can be answered before the runtime state is
  // registered; with the switch, the state has to exist.
  if (!has_start_hidden_switch(app.args())) return false;
  return app.state<state::AppRuntimeState>("AppRuntimeState")->read_sidebar_prefs().start_hidden_on_boot;
}

}  // namespace tovemar::shell
