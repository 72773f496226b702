// The interface's commands on the sidebar preferences and the dock.
#pragma once

#include <cstdint>

#include "shell/prefs.h"
#include "json/traits.h"
#include "platform/app.h"
#include "util/result.h"

namespace tovemar::shell {

// Carries the dock's state to the interface as a JSON record, built from the sidebar preferences
// by dock_mode_record, which normalizes the width on the way. The setters and getters below share
// those preferences through the application's runtime state.
struct DockModeRecord {
  bool enabled = true;
  DockSide side = DockSide::Right;
  std::uint32_t width_px = 360;
};
TOVEMAR_RECORD(DockModeRecord, field("enabled", &DockModeRecord::enabled), field("side", &DockModeRecord::side),
               field("widthPx", &DockModeRecord::width_px))

DockModeRecord dock_mode_record(const SidebarPrefs& prefs);

SidebarPrefs set_sidebar_prefs(platform::App& app, SidebarPrefsPatch patch);
Result<DockModeRecord> set_dock_mode(platform::App& app, bool enabled, DockSide side, std::uint32_t width_px);
SidebarPrefs get_sidebar_prefs(platform::App& app);
DockModeRecord get_dock_state(platform::App& app);

}  // namespace tovemar::shell
