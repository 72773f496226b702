// One picture of the monitor the docked sidebar stands on, and the strip
// it would take there.
#pragma once

#include <cstdint>
#include <string>

#include "shell/prefs.h"
#include "shell/window_queries.h"
#include "platform/app.h"
#include "util/result.h"

namespace tovemar::shell {

using platform::NativeHandle;

struct DockSnapshot {
  std::int64_t hmonitor_raw = 0;  // 0 on the fallback path
  DockWorkArea expanded_work_area;
  double scale_factor = 1.0;
  std::uint32_t width_logical = 360;
  std::uint32_t width_physical = 360;
  DockSide edge = DockSide::Right;
  friend bool operator==(const DockSnapshot&, const DockSnapshot&) = default;
};

inline const char* dock_side_text(DockSide side) { return side == DockSide::Left ? "Left" : "Right"; }

Result<DockSnapshot> resolve_dock_snapshot(platform::App& app, const std::string& label, const SidebarPrefs& prefs);
// The strip at the snapshot's edge: its reserved width (at most the work
// area's) by the work area's height.
platform::ScreenRect dock_target_rect(const DockSnapshot& snapshot);

}  // namespace tovemar::shell
