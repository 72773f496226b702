// The monitor picture of the docked sidebar.
#include "shell/dock_snapshot.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "state/runtime_state.h"
#include "shell/appbar.h"

namespace tovemar::shell {

namespace {

// Works out where the docked sidebar belongs on its monitor. resolve_dock_snapshot gathers the
// monitor, the scale and the work area into one DockSnapshot, and dock_target_rect turns that into
// the strip's rectangle without asking the system again. The shared dock_registered flag decides
// how the work area is read: once the strip is reserved, Windows has already taken it out, and it
// must be added back or the target would move inward by its own width.
state::AppRuntimeState& runtime(platform::App& app) { return *app.state<state::AppRuntimeState>("AppRuntimeState"); }


}  // namespace

platform::ScreenRect dock_target_rect(const DockSnapshot& s) {
  const auto& w = s.expanded_work_area;
  // Both widths count as at least 1, and the strip never exceeds the work area: 360 on a 1920 wide
  // area reserves 360, while 2500 reserves 1920.
  const std::int64_t reserve =
      std::min<std::int64_t>(std::max<std::uint32_t>(s.width_physical, 1), std::max<std::uint32_t>(w.width, 1));
  // Edges are summed in 64 bits and clamped here, so an extreme origin plus width stops at the
  // 32-bit limit instead of wrapping.
  const auto i32 = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  const std::int64_t work_right = std::int64_t{w.x} + w.width;
  platform::ScreenRect r;
  r.top = w.y;
  r.bottom = i32(std::int64_t{w.y} + w.height);
  // With x 0, width 1920 and a reserve of 360, the right edge gives 1560 to 1920 and the left edge
  // 0 to 360.
  r.left = i32(s.edge == DockSide::Left ? std::int64_t{w.x} : work_right - reserve);
  r.right = i32(s.edge == DockSide::Left ? std::int64_t{w.x} + reserve : work_right);
  return r;
}

namespace {

// Logical to physical pixels: 360 at a scale of 1.25 gives 450. A result of 0 becomes 1.
std::uint32_t physical_width(std::uint32_t width_logical, double scale) {
  return std::max<std::uint32_t>(1, round_u32(static_cast<double>(width_logical) * scale));
}

// An empty or inverted span, such as right minus left giving -5, becomes 1, so later code never
// meets a zero size.
std::uint32_t at_least_one(std::int64_t v) {
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 1, std::numeric_limits<std::uint32_t>::max()));
}

// No monitor from the system: the framework's work area, never expanded.
Result<DockSnapshot> fallback_snapshot(platform::App& app, const std::string& label, DockSnapshot s) {
  const auto metrics = TRY(read_window_layout_metrics(app, label));
  // The width and edge were filled in by the caller; a handle of 0 marks the snapshot as made
  // without a monitor.
  s.hmonitor_raw = 0;
  s.scale_factor = valid_scale(metrics.scale_factor);
  s.width_physical = physical_width(s.width_logical, s.scale_factor);
  s.expanded_work_area = {metrics.work_x, metrics.work_y, metrics.work_width, metrics.work_height};
  dock_trace("dock.snapshot.resolve",
             "hmonitor_raw=0 rc_monitor=unavailable raw_rc_work=unavailable expanded_work_area=\"{}\" "
             "dock_registered={} edge={} width_logical={} width_physical={} scale_factor={:.4f} fallback=true",
             s.expanded_work_area, trace_bool(runtime(app).dock_registered.load()), dock_side_text(s.edge),
             s.width_logical, s.width_physical, s.scale_factor);
  return s;
}

}  // namespace

Result<DockSnapshot> resolve_dock_snapshot(platform::App& app, const std::string& label, const SidebarPrefs& prefs) {
  auto& windows = app.windows();
  DockSnapshot s;
  s.width_logical = state::normalize_sidebar_width(prefs.width);
  s.edge = prefs.dock_side;
  auto handle = read_native_window_handle(app, label);
  if (!handle) return fail("failed to read main window handle: " + handle.error());
  const NativeHandle root = root_window(app, *handle);

  // Asks for the nearest monitor, so a window lying off every screen still gets one.
  const platform::MonitorHandle monitor = windows.monitor_from_window(root, platform::kMonitorDefaultToNearest);
  platform::MonitorInfo info;
  if (monitor == 0 || !windows.get_monitor_info(monitor, info)) return fallback_snapshot(app, label, s);
  const platform::ScreenRect& rc_monitor = info.monitor;
  const platform::ScreenRect& rc_work = info.work;

  std::uint32_t dpi_x = 0;
  std::uint32_t dpi_y = 0;
  const std::int32_t hr = windows.get_dpi_for_monitor(monitor, platform::kMdtEffectiveDpi, dpi_x, dpi_y);
  double scale = 0;
  // A negative result is a failed call. A DPI of 96 means scale 1, so 144 gives 1.5; without a
  // usable DPI the framework's own factor is taken.
  if (hr >= 0 && dpi_x != 0) {
    scale = static_cast<double>(dpi_x) / 96.0;
  } else {
    auto framework_scale = windows.scale_factor(label);
    if (!framework_scale) return fail("failed to read window scale factor: " + framework_scale.error());
    scale = *framework_scale;
  }
  s.scale_factor = valid_scale(scale);
  s.width_physical = physical_width(s.width_logical, s.scale_factor);

  const DockWorkArea raw{rc_work.left, rc_work.top, at_least_one(std::int64_t{rc_work.right} - rc_work.left),
                         at_least_one(std::int64_t{rc_work.bottom} - rc_work.top)};
  const std::int64_t work_right = std::int64_t{raw.x} + raw.width;
  const std::int64_t work_bottom = std::int64_t{raw.y} + raw.height;
  const bool registered = runtime(app).dock_registered.load();
  // With nothing reserved the work area still contains the strip's place, so it is used as it
  // stands.
  if (!registered) {
    s.expanded_work_area = raw;
    dock_trace("dock.workarea.expand",
               "edge={} dock_registered=false width_delta={} input=\"{}\" monitor=\"{}\" result=\"{}\" clamped=false "
               "expanded=false",
               dock_side_text(s.edge), s.width_physical, raw, TraceRect{rc_monitor}, raw);
  } else {
    // Our own strip is missing from the work area: give it back, up to the
    // monitor's edge.
    const bool left_edge = s.edge == DockSide::Left;
    // Only the docked side is moved out to the monitor's edge; the others keep the work area's
    // bounds, held within the monitor. On a 1920 wide monitor with 360 reserved at the right, the
    // work area ends at 1560 and right becomes 1920.
    const std::int64_t left =
        left_edge ? std::int64_t{rc_monitor.left} : std::max<std::int64_t>(rc_work.left, rc_monitor.left);
    const std::int64_t right =
        left_edge ? std::min<std::int64_t>(work_right, rc_monitor.right) : std::int64_t{rc_monitor.right};
    const std::int64_t top = std::max<std::int64_t>(rc_work.top, rc_monitor.top);
    const std::int64_t bottom = std::min<std::int64_t>(work_bottom, rc_monitor.bottom);
    s.expanded_work_area = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(top), at_least_one(right - left),
                            at_least_one(bottom - top)};
    // Trace value only: true when the result differs from the work area plus exactly the strip's
    // width. 1560 + 360 meets the edge at 1920 and gives false; a work area ending at 1500 would
    // reach 1860 and gives true.
    const bool clamped = left != std::int64_t{rc_work.left} - (left_edge ? s.width_physical : 0) ||
                         right != work_right + (left_edge ? 0 : s.width_physical) || rc_work.top < rc_monitor.top ||
                         work_bottom > rc_monitor.bottom;
    dock_trace("dock.workarea.expand",
               "edge={} dock_registered=true width_delta={} input=\"{}\" monitor=\"{}\" result=\"{}\" clamped={} "
               "expanded=true",
               dock_side_text(s.edge), s.width_physical, raw, TraceRect{rc_monitor}, s.expanded_work_area,
               trace_bool(clamped));
  }
  s.hmonitor_raw = monitor;
  dock_trace(
      "dock.snapshot.resolve",
      "hmonitor_raw={} rc_monitor=\"{}\" raw_rc_work=\"{}\" expanded_work_area=\"{}\" dock_registered={} edge={} "
      "width_logical={} width_physical={} scale_factor={:.4f}",
      s.hmonitor_raw, TraceRect{rc_monitor}, TraceRect{rc_work}, s.expanded_work_area,
      trace_bool(runtime(app).dock_registered.load()), dock_side_text(s.edge), s.width_logical, s.width_physical,
      s.scale_factor);
  return s;
}

}  // namespace tovemar::shell
