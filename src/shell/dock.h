// The docked sidebar: the main window as a strip at the left or right edge
// of its monitor, reserved as an application bar, or floating.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "shell/appbar.h"
#include "shell/dock_snapshot.h"
#include "shell/prefs.h"
#include "shell/window_queries.h"
#include "platform/app.h"
#include "util/result.h"

namespace tovemar::shell {

// Three quarters of a logical height, halves up, in saturating arithmetic.
std::uint32_t floating_height(std::uint32_t logical_height);

// Places the window as the preferences say. `force_pinned_reservation`
// reserves the strip even when the window is hidden or minimised.
Status apply_sidebar_dock(platform::App& app, const std::string& label, const SidebarPrefs& prefs,
                          bool force_pinned_reservation);

}  // namespace tovemar::shell
