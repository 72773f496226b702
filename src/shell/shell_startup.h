// The shell's place in start-up: its three application-wide handlers and
// its own start-up steps after the single-instance check.
#pragma once

#include "platform/app.h"
#include "util/result.h"

namespace tovemar::shell {

// The window-event, menu-event and tray-event handlers.
void install_shell_handlers(platform::App& app);
// Global shortcuts, start with the session, the tray and the hidden start,
// the main window's recovery hooks and welcome state. Fails only when the
// global-shortcut service cannot be added.
Status run_shell_startup(platform::App& app);
void hide_main_window_on_boot(platform::App& app);

}  // namespace tovemar::shell
