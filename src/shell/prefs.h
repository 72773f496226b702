// The shell's names for the sidebar preferences and the runtime state.
#pragma once

#include "state/sidebar_prefs.h"

namespace tovemar::state {
struct AppRuntimeState;
}  // namespace tovemar::state

namespace tovemar::shell {
using state::AppRuntimeState;
using state::DockSide;
using state::normalize_sidebar_width;
using state::SidebarPrefs;
using state::SidebarPrefsPatch;
}  // namespace tovemar::shell
