// The docked sidebar: the main window as a strip at the left or right edge
// of its monitor, or floating.
#pragma once

#include <string>

#include "app/shell/prefs.h"
#include "platform/app.h"
#include "util/result.h"

namespace tovemar::shell {

// Places the window as the preferences say. `force_pinned_reservation`
// reserves the strip again even when nothing it depends on changed.
Status apply_sidebar_dock(platform::App& app, const std::string& label, const SidebarPrefs& prefs,
                          bool force_pinned_reservation);
// Gives the screen strip back; never fails.
void release_sidebar_dock(platform::App& app, const std::string& label);

}  // namespace tovemar::shell
