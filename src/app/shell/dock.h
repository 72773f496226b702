// The docked sidebar: the main window as a strip at the left or right edge
// of its monitor, reserved as an application bar, or floating.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/shell/prefs.h"
#include "platform/app.h"
#include "util/result.h"

namespace tovemar::shell {

struct DockWorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  friend bool operator==(const DockWorkArea&, const DockWorkArea&) = default;
};

// One picture of the monitor the main window stands on.
struct DockSnapshot {
  std::int64_t hmonitor_raw = 0;  // 0 on the fallback path
  DockWorkArea expanded_work_area;
  double scale_factor = 1.0;
  std::uint32_t width_logical = 360;
  std::uint32_t width_physical = 360;
  DockSide edge = DockSide::Right;
  friend bool operator==(const DockSnapshot&, const DockSnapshot&) = default;
};

// The scale in thousandths: nearest integer (halves away from zero), at
// least 1; 1000 for a scale that is not finite or not positive.
std::uint32_t scale_factor_milli(double scale);
double valid_scale(double scale);
// Three quarters of a logical height, halves up, in saturating arithmetic.
std::uint32_t floating_height(std::uint32_t logical_height);
std::string format_work_area(const DockWorkArea& area);

// On when TOVEMAR_DOCK_TRACE is exactly "1" (read once per process).
bool dock_trace_enabled();
void dock_trace(std::string_view tag, const std::string& fields);

Result<DockSnapshot> resolve_dock_snapshot(platform::App& app, const std::string& label, const SidebarPrefs& prefs);
platform::ScreenRect dock_target_rect(const DockSnapshot& snapshot);

// Places the window as the preferences say. `force_pinned_reservation`
// reserves the strip even when the window is hidden or minimised.
Status apply_sidebar_dock(platform::App& app, const std::string& label, const SidebarPrefs& prefs,
                          bool force_pinned_reservation);
// Gives the screen strip back; never fails.
void release_sidebar_dock(platform::App& app, const std::string& label);
bool is_dock_window_aligned(platform::App& app, const std::string& label, const DockSnapshot& snapshot);

// After a display or scale change: a pinned, shown main window is placed
// again (the recovery of the docked sidebar).
void schedule_dock_recovery(platform::App& app, std::string_view reason);

}  // namespace tovemar::shell
