// The shell's names for the sidebar preferences and the runtime state.
#pragma once

#include "state/sidebar_prefs.h"

namespace tovemar::app {
struct AppRuntimeState;
}  // namespace tovemar::app

namespace tovemar::shell {
using state::AppRuntimeState;
using state::DockSide;
using app::normalize_sidebar_width;
using state::SidebarPrefs;
using state::SidebarPrefsPatch;
}  // namespace tovemar::shell
