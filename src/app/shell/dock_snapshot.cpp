// The monitor picture of the docked sidebar.
#include "app/shell/dock_snapshot.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/runtime_state.h"

namespace tovemar::shell {

namespace {

// Turns the sidebar preferences and the window's monitor into a snapshot, and a snapshot into the
// strip's rectangle in physical pixels. The snapshot is resolved first; the rectangle is then pure
// arithmetic on it and asks the window system nothing. The two steps share the AppRuntimeState
// flag dock_registered only through the snapshot's work area. That state is dereferenced
// unchecked, so it must be managed before a snapshot is resolved on a known monitor.
AppRuntimeState& runtime(platform::App& app) { return *app.state<AppRuntimeState>("AppRuntimeState"); }


}  // namespace

platform::ScreenRect dock_target_rect(const DockSnapshot& s) {
  const auto& w = s.expanded_work_area;
  // Held between 1 and the area's width, so the strip cannot reach past the opposite side: 540
  // wanted in an area 400 wide gives 400.
  const std::int64_t reserve =
      std::min<std::int64_t>(std::max<std::uint32_t>(s.width_physical, 1), std::max<std::uint32_t>(w.width, 1));
  platform::ScreenRect r;
  r.top = w.y;
  r.bottom = static_cast<std::int32_t>(std::int64_t{w.y} + w.height);
  if (s.edge == DockSide::Left) {
    r.left = w.x;
    r.right = static_cast<std::int32_t>(w.x + reserve);
  } else {
    r.right = static_cast<std::int32_t>(std::int64_t{w.x} + w.width);
    r.left = static_cast<std::int32_t>(r.right - reserve);
  }
  return r;
}

Result<DockSnapshot> resolve_dock_snapshot(platform::App& app, const std::string& label, const SidebarPrefs& prefs) {
  auto& windows = app.windows();
  if (!windows.exists(label)) return fail("failed to read main window handle: " + platform::window_not_found(label));
  DockSnapshot s;
  s.width_logical = normalize_sidebar_width(prefs.width);
  s.edge = prefs.dock_side;
  auto monitor = windows.current_monitor(label);
  if (!monitor) return fail("failed to read current monitor: " + monitor.error());
  auto m = *monitor;
  // Only an empty answer falls back to the primary monitor; a failed query has already returned
  // its error.
  if (!m) m = windows.primary_monitor();
  if (!m) {
    // No monitor known: the fallback area.
    const auto metrics = TRY(read_window_layout_metrics(app, label));
    s.scale_factor = valid_scale(metrics.scale_factor);
    s.width_physical = std::max<std::uint32_t>(1, round_u32(s.width_logical * s.scale_factor));
    s.expanded_work_area = {metrics.work_x, metrics.work_y, metrics.work_width, metrics.work_height};
    return s;
  }
  const auto all = windows.monitors();
  // Position plus one, which leaves 0 for no match; among equal names the last wins.
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].name == m->name) s.hmonitor_raw = static_cast<std::int64_t>(i + 1);
  }
  s.scale_factor = valid_scale(m->scale_factor);
  // A logical width of 360 at scale 1.5 becomes 540.
  s.width_physical = std::max<std::uint32_t>(1, round_u32(s.width_logical * s.scale_factor));
  const std::int64_t work_left = m->work_x;
  // Widened before adding so that a negative work_x stays signed: -1920 plus 1880 gives -40.
  const std::int64_t work_right = std::int64_t{m->work_x} + std::max<std::uint32_t>(m->work_width, 1);
  const std::int64_t work_top = m->work_y;
  const std::int64_t work_bottom = std::int64_t{m->work_y} + std::max<std::uint32_t>(m->work_height, 1);
  std::int64_t left = work_left;
  std::int64_t right = work_right;
  // While our own strip is reserved the work area lacks it: put it back, up
  // to the monitor's edge.
  if (runtime(app).dock_registered.load()) {
    if (s.edge == DockSide::Left) {
      left = std::max<std::int64_t>(work_left - s.width_physical, m->x);
    } else {
      // With a strip of 360 on a monitor spanning 0 to 1920, a work area ending at 1560 grows back
      // to 1920; one already ending there stays, thanks to the limit.
      right = std::min<std::int64_t>(work_right + s.width_physical, std::int64_t{m->x} + m->width);
    }
  }
  // Raised to 1 while still signed, since a negative difference would turn into a huge unsigned
  // size.
  s.expanded_work_area = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(work_top),
                          static_cast<std::uint32_t>(std::max<std::int64_t>(right - left, 1)),
                          static_cast<std::uint32_t>(std::max<std::int64_t>(work_bottom - work_top, 1))};
  dock_trace("dock.snapshot.resolve",
             fmt::format("hmonitor_raw={} expanded_work_area=\"{}\" dock_registered={} edge={} width_logical={} "
                         "width_physical={} scale_factor={:.4f}",
                         s.hmonitor_raw, format_work_area(s.expanded_work_area),
                         trace_bool(runtime(app).dock_registered.load()), dock_side_text(s.edge), s.width_logical,
                         s.width_physical, s.scale_factor));
  return s;
}

}  // namespace tovemar::shell
