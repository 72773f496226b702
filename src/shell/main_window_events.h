// The window-event handler of the whole application: the close decision of
// the main window, the quick-capture and notes-focus windows, and the rules
// that keep the docked sidebar honest when the main window is minimised,
// hidden, moved, refocused or rescaled.
#pragma once

#include <string>

#include "platform/app.h"

namespace tovemar::shell {

inline constexpr std::uint32_t kWindowRecheckMs = 180;

// Every event of every window, on the event-loop thread.
void handle_main_window_event(platform::App& app, const std::string& label, platform::WindowEvent& event);

// True while the shell's own dock placement settles: the recovery
// suppression runs, the sidebar is pinned, and the main window is missing or
// shown.
bool dock_placement_settling(platform::App& app);

// 180 ms later, on its own thread: a main window found minimised or hidden
// gives its strip back (a minimised one owes a restore).
void start_window_recheck(platform::App& app);

}  // namespace tovemar::shell
