// The docked sidebar.
#include "app/shell/dock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "app/runtime_state.h"
#include "app/shell/boot.h"
#include "app/shell/welcome.h"
#include "util/lock_ranks.h"
#include "util/poison.h"

namespace tovemar::shell {

using app::DockApplySignature;
using app::DockLayoutContext;

namespace {

// Places the sidebar either as a pinned strip at a monitor edge or as a floating window.
// apply_sidebar_dock lets one placement run at a time and queues the latest request that arrives
// meanwhile; apply_dock_placement does one pass. A pass resolves a DockSnapshot from the monitor,
// compares its signature with the last one, and then does nothing more than realign, or removes,
// registers and positions the bar anew. Flags, signature, layout and queue live in
// AppRuntimeState. schedule_dock_recovery re-enters the same path after window or display events.
AppRuntimeState& runtime(platform::App& app) { return *app.state<AppRuntimeState>("AppRuntimeState"); }

constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Converts with saturation, because casting a double outside the target range is undefined in C++.
// For example 449.5 gives 450, -3 gives 0 and 5e9 gives the largest 32-bit value.
std::uint32_t round_u32(double v) {
  const double r = std::round(v);  // halves away from zero
  // Written as a negation so that NaN, which fails every comparison, also ends up as 0.
  if (!(r > 0)) return 0;
  if (r >= static_cast<double>(kU32Max)) return kU32Max;
  return static_cast<std::uint32_t>(r);
}

// Turns physical pixels into logical ones and never returns 0: 1560 at scale 1.5 gives 1040, and a
// height of 0 counts as 1.
std::uint32_t logical_height(std::uint32_t physical, double scale) {
  return std::max<std::uint32_t>(1, round_u32(static_cast<double>(std::max<std::uint32_t>(physical, 1)) / valid_scale(scale)));
}

const char* side_text(DockSide side) { return side == DockSide::Left ? "Left" : "Right"; }
const char* bool_text(bool v) { return v ? "true" : "false"; }

// The reservation made by the last positioning: the snapshot it was made
// for, the window and the strip the system left.
struct AppBarReservation {
  // Whether this is set decides if the record is valid; the other two fields are not cleared with
  // it.
  std::optional<DockSnapshot> snapshot;
  std::string label;
  platform::ScreenRect rect;
};

PoisonableMutex<AppBarReservation>& reservation() {
  static PoisonableMutex<AppBarReservation> r{lock_ranks::kAppBarReservation};
  return r;
}

// Yields nothing when the lock fails, when no reservation is valid, or when the label or the given
// snapshot differs. Callers here then use dock_target_rect.
std::optional<platform::ScreenRect> lookup_reservation(const std::string& label,
                                                       const std::optional<DockSnapshot>& snapshot) {
  auto guard = reservation().lock();
  if (!guard) return std::nullopt;
  const auto& r = **guard;
  if (!r.snapshot || r.label != label) return std::nullopt;
  // Compared as stored: the scale exactly, not in thousandths.
  if (snapshot && !(*r.snapshot == *snapshot)) return std::nullopt;
  return r.rect;
}

void remove_appbar(platform::App& app, const std::string& label) {
  // The record is invalidated before the bar is removed, so a lookup in between does not return a
  // strip that is going away.
  if (auto guard = reservation().lock(); guard && (*guard)->label == label) (*guard)->snapshot.reset();
  app.windows().appbar_remove(label);
}

// Blocks its caller for about a tenth of a second, which each full placement and each release pays
// at least once.
void hard_unregister_appbar(platform::App& app, const std::string& label) {
  for (int i = 0; i < 8; ++i) {
    remove_appbar(app, label);
    app.sleep_for(std::chrono::milliseconds(12));
  }
}

// Has to succeed before position_appbar is called; it reserves no strip itself.
Status register_appbar(platform::App& app, const std::string& label) {
  if (!app.windows().appbar_new(label)) {
    dock_trace("dock.register.new", "result=failure");
    return fail("AppBar registration failed.");
  }
  dock_trace("dock.register.new", "result=success");
  return {};
}

Status align_window_to_rect(platform::App& app, const std::string& label, const platform::ScreenRect& rect) {
  if (auto moved = app.windows().set_frame(label, rect); !moved) {
    return fail("SetWindowPos failed for AppBar rect: " + moved.error());
  }
  return {};
}

// Sets the strip and moves the window onto the rectangle the system returned. An error may come
// after the bar has been set, so the caller removes the bar before it tries again.
Status position_appbar(platform::App& app, const std::string& label, const DockSnapshot& s) {
  const auto target = dock_target_rect(s);
  const auto edge = s.edge == DockSide::Left ? platform::AppBarEdge::Left : platform::AppBarEdge::Right;
  auto proposed = app.windows().appbar_query_pos(label, edge, target);
  // The sidebar's own width, whatever the proposal: only the inner edge moves.
  if (s.edge == DockSide::Right) {
    proposed.left = static_cast<std::int32_t>(std::int64_t{proposed.right} - s.width_physical);
  } else {
    // On the left edge the outer side stays: left = 0 and a physical width of 450 give right =
    // 450.
    proposed.right = static_cast<std::int32_t>(std::int64_t{proposed.left} + s.width_physical);
  }
  const auto final_rect = app.windows().appbar_set_pos(label, edge, proposed);
  dock_trace("dock.setpos.final", fmt::format("edge={} rect=\"left={} top={} right={} bottom={}\"", side_text(s.edge),
                                              final_rect.left, final_rect.top, final_rect.right, final_rect.bottom));
  {
    auto guard = reservation().lock();
    if (!guard) return fail("failed to lock AppBar reservation");
    **guard = AppBarReservation{s, label, final_rect};
  }
  return align_window_to_rect(app, label, final_rect);
}

// Sizes are logical, and values below 1 are raised to 1. Equal minimum and maximum values fix that
// dimension, which is how the pinned size and the floating height are held.
Status set_window_size_limits(platform::App& app, const std::string& label, double min_w, double min_h, double max_w,
                              double max_h) {
  if (auto r = app.windows().set_min_size(label, std::pair{std::max(min_w, 1.0), std::max(min_h, 1.0)}); !r) {
    return fail("failed to set minimum window size: " + r.error());
  }
  if (auto r = app.windows().set_max_size(label, std::pair{std::max(max_w, 1.0), std::max(max_h, 1.0)}); !r) {
    return fail("failed to set maximum window size: " + r.error());
  }
  return {};
}

Status enable_always_on_top(platform::App& app, const std::string& label) {
  if (auto r = app.windows().set_always_on_top(label, true); !r) return fail("failed to set always-on-top: " + r.error());
  return {};
}

// A failed visibility query counts as hidden, while a failed minimized query counts as not
// minimized.
bool window_is_shown(platform::App& app, const std::string& label) {
  const bool visible = app.windows().is_visible(label).value_or(false);
  const bool minimized = app.windows().is_minimized(label).value_or(false);
  return visible && !minimized;
}

std::string signature_text(const DockApplySignature& s) {
  return fmt::format(
      "DockApplySignature {{ side: {}, logical_width_px: {}, reserved_width_px: {}, work_x: {}, work_y: {}, "
      "work_width: {}, work_height: {}, scale_factor_milli: {} }}",
      side_text(s.side), s.logical_width_px, s.reserved_width_px, s.work_x, s.work_y, s.work_width, s.work_height,
      s.scale_factor_milli);
}

// Opens a 900 ms window in which schedule_dock_recovery ignores events other than a display
// change.
void set_dock_recovery_suppression(AppRuntimeState& state) {
  state.set_dock_recovery_suppression(std::chrono::milliseconds(900));
  dock_trace("dock.recovery.suppressed", "reason=set_suppression duration_ms=900");
}

// One pass of the placement.
Status apply_dock_placement(platform::App& app, const std::string& label, const SidebarPrefs& prefs_in,
                            bool force_pinned_reservation, bool& hidden) {
  SidebarPrefs prefs = prefs_in;
  prefs.width = normalize_sidebar_width(prefs.width);
  auto& state = runtime(app);
  auto& windows = app.windows();
  // Pinning alone does not reserve screen space: the welcome must be over, and the window must be
  // shown unless the caller forces it. A hidden sidebar therefore takes no strip from other
  // windows.
  const bool should_reserve = prefs.pinned && !state.startup_welcome_active.load() &&
                              (force_pinned_reservation || window_is_shown(app, label));
  if (!windows.exists(label)) return fail("failed to read main window handle: " + platform::window_not_found(label));
  const auto metrics = TRY(read_window_layout_metrics(app, label));
  const DockWorkArea context{metrics.work_x, metrics.work_y, metrics.work_width, metrics.work_height};
  // An integer in thousandths lets the stored layout be compared without floating-point noise:
  // 1.25 becomes 1250.
  const std::uint32_t milli = scale_factor_milli(metrics.scale_factor);
  dock_trace("dock.apply.enter",
             fmt::format("pinned={} dock_side={} width={} should_reserve_sidebar={} force_pinned_reservation={} "
                         "dock_registered={} visible={} dock_apply_in_progress=true context_work=\"{}\" "
                         "scale_factor={:.4f}",
                         bool_text(prefs.pinned), side_text(prefs.dock_side), prefs.width, bool_text(should_reserve),
                         bool_text(force_pinned_reservation), bool_text(state.dock_registered.load()),
                         bool_text(window_is_shown(app, label)), format_work_area(context), metrics.scale_factor));

  if (!should_reserve) {
    // No strip is wanted, so the dock state is reset before the bar goes. Dropping the signature
    // keeps a later pinned pass from matching a placement that no longer exists.
    state.clear_dock_recovery_suppression();
    state.dock_registered.store(false);
    if (auto guard = state.last_dock_signature.lock()) **guard = std::nullopt;
    hard_unregister_appbar(app, label);
    // Leaves the system time to give the strip back before the window is sized and centred.
    app.sleep_for(std::chrono::milliseconds(70));
    if (auto r = windows.set_always_on_top(label, false); !r) return fail("failed to set always-on-top: " + r.error());
    const DockLayoutContext layout{context.x, context.y, context.width, context.height, milli, prefs.pinned};
    // Pinned but not to be reserved now: the window keeps its size and place, and just the layout
    // is remembered.
    if (prefs.pinned) {
      if (auto guard = state.last_dock_layout.lock()) **guard = layout;
      return {};
    }
    // A work area 1040 logical pixels high gives a floating height of 780.
    const std::uint32_t h = floating_height(logical_height(metrics.work_height, metrics.scale_factor));
    // The width may be dragged between 270 and 540, while the height is fixed. The limits go first
    // so that the size set next is not judged against those of the pinned state.
    TRY_VOID(set_window_size_limits(app, label, 270, h, 540, h));
    if (auto r = windows.set_size(label, prefs.width, h); !r) return fail("failed to set unpinned window size: " + r.error());
    if (auto r = windows.center(label); !r) return fail("failed to center unpinned window: " + r.error());
    // Recorded last, so a failed window call above leaves the earlier layout in place.
    if (auto guard = state.last_dock_layout.lock()) **guard = layout;
    return {};
  }

  // Resolved before the bar is touched, because the snapshot depends on dock_registered to tell
  // whether the work area already lacks our strip.
  const DockSnapshot s = TRY(resolve_dock_snapshot(app, label, prefs));
  // Holds what determines the placement, in whole numbers: side, both widths, work area and scale.
  // At 360 logical pixels and scale 1.25 the reserved width is 450.
  const DockApplySignature next{s.edge,
                                s.width_logical,
                                std::max<std::uint32_t>(1, round_u32(valid_scale(s.scale_factor) * s.width_logical)),
                                s.expanded_work_area.x,
                                s.expanded_work_area.y,
                                s.expanded_work_area.width,
                                s.expanded_work_area.height,
                                scale_factor_milli(s.scale_factor)};
  // Taken before the flag changes below. A shown window is hidden for its first docking, so the
  // user does not see it jump while the bar is set up.
  const bool hide_needed = !state.dock_registered.load() && window_is_shown(app, label);
  bool full = true;
  if (!state.dock_registered.load()) {
    dock_trace("dock.apply.signature_match",
               "taken=false dock_registered=false previous=unread next=" + signature_text(next) +
                   " reason=dock_not_registered");
  } else {
    std::optional<DockApplySignature> previous;
    // If the lock fails, previous stays empty; that counts as a mismatch and leads to the full
    // reservation.
    if (auto guard = state.last_dock_signature.lock()) previous = **guard;
    const bool same = previous && *previous == next;
    // The window is queried only when the signature matches, since a mismatch needs the full
    // reservation anyway.
    const bool aligned = same && is_dock_window_aligned(app, label, s);
    const char* reason = !same    ? "signature_mismatch_or_missing"
                         : aligned ? "last_dock_signature_matches_and_window_aligned"
                                   : "last_dock_signature_matches_but_window_misaligned";
    dock_trace("dock.apply.signature_match",
               fmt::format("taken={} dock_registered=true previous={} next={} window_aligned={} reason={}",
                           bool_text(aligned), previous ? "Some(" + signature_text(*previous) + ")" : "None",
                           signature_text(next), bool_text(aligned), reason));
    // Nothing to place, but always-on-top is asserted again because it is not part of the
    // signature.
    if (aligned) return enable_always_on_top(app, label);
    // The bar is still right and just the window has strayed, so it is moved back without the
    // removal and its long pauses.
    if (same) {
      const auto rect = lookup_reservation(label, s).value_or(dock_target_rect(s));
      TRY_VOID(align_window_to_rect(app, label, rect));
      return enable_always_on_top(app, label);
    }
  }
  (void)full;
  // The full reservation.
  if (hide_needed) {
    if (auto r = windows.hide(label); !r) return fail("failed to hide window for pin transition: " + r.error());
    // Set once hiding has succeeded. It tells the caller to show the window again if a later step
    // returns an error.
    hidden = true;
  }
  // An old bar is removed even when none is thought to be registered, so the new one does not meet
  // a leftover.
  hard_unregister_appbar(app, label);
  app.sleep_for(std::chrono::milliseconds(140));
  TRY_VOID(register_appbar(app, label));
  // From here resolve_dock_snapshot adds the strip's width back to the work area the monitor
  // reports.
  state.dock_registered.store(true);
  if (auto guard = state.last_dock_signature.lock()) **guard = next;
  // One retry with a fresh registration, using the same snapshot. If both attempts fail, the
  // message carries both errors.
  if (auto positioned = position_appbar(app, label, s); !positioned) {
    hard_unregister_appbar(app, label);
    app.sleep_for(std::chrono::milliseconds(140));
    TRY_VOID(register_appbar(app, label));
    state.dock_registered.store(true);
    if (auto again = position_appbar(app, label, s); !again) {
      return fail(positioned.error() + "; retry failed: " + again.error());
    }
  }
  TRY_VOID(enable_always_on_top(app, label));
  // The pinned window fills the whole height of the work area, so minimum and maximum are set to
  // the same size and the user cannot drag it off its strip.
  const std::uint32_t hl = logical_height(s.expanded_work_area.height, s.scale_factor);
  dock_trace("dock.constraints.set",
             fmt::format("min_logical=\"width={0} height={1}\" max_logical=\"width={0} height={1}\" "
                         "snapshot_height_logical={1} appbar_final_rect_logical_height=unavailable scale_factor={2:.4f} "
                         "snapshot_work_area=\"{3}\"",
                         s.width_logical, hl, s.scale_factor, format_work_area(s.expanded_work_area)));
  TRY_VOID(set_window_size_limits(app, label, s.width_logical, hl, s.width_logical, hl));
  // Stored after the constraints, so this layout describes a placement whose window calls have
  // succeeded.
  if (auto guard = state.last_dock_layout.lock()) {
    **guard = DockLayoutContext{s.expanded_work_area.x, s.expanded_work_area.y, s.expanded_work_area.width,
                                s.expanded_work_area.height, next.scale_factor_milli, true};
  }
  // Started before the window is shown, so the events that showing it raises fall within the quiet
  // period too.
  set_dock_recovery_suppression(state);
  // Shown only if this pass hid it: a window that was already hidden stays hidden, even with a
  // forced reservation.
  if (hidden) {
    if (auto r = windows.show(label); !r) return fail("failed to show window after pin transition: " + r.error());
    (void)windows.set_focus(label);
  }
  return {};
}

}  // namespace

std::uint32_t scale_factor_milli(double scale) {
  // An unusable scale counts as 100 percent, in line with valid_scale. The floor of 1 below keeps
  // a tiny scale from rounding to 0.
  if (!std::isfinite(scale) || scale <= 0) return 1000;
  return std::max<std::uint32_t>(1, round_u32(scale * 1000.0));
}

double valid_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

// Three quarters of the height, with halves rounded up by the added 2: 1040 gives 3122 / 4 = 780,
// and 2 gives 8 / 4 = 2. The 64-bit product cannot overflow, and 0 gives 1.
std::uint32_t floating_height(std::uint32_t hl) {
  const std::uint64_t v = (3 * std::uint64_t{hl} + 2) / 4;
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::min<std::uint64_t>(v, kU32Max)));
}

std::string format_work_area(const DockWorkArea& a) {
  return fmt::format("x={} y={} width={} height={}", a.x, a.y, a.width, a.height);
}

bool dock_trace_enabled() {
  // The environment is read once, at the first call, so a later change of the variable has no
  // effect. Any value other than exactly 1 leaves tracing off.
  static const bool enabled = [] {
    const char* v = std::getenv("TOVEMAR_DOCK_TRACE");
    return v && std::string_view(v) == "1";
  }();
  return enabled;
}

void dock_trace(std::string_view tag, const std::string& fields) {
  if (!dock_trace_enabled()) return;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  // The whole line is built first and written in a single call, so that lines from several threads
  // are less likely to mix.
  const std::string line = fmt::format("[tovemar-dock-trace] ts_ms={} tag={} {}\n", ms, tag, fields);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// Computes the strip without asking the system, for the proposal and as the fallback when no
// reservation matches. For a work area from 0 to 1920 and a physical width of 360, the right edge
// gives 1560 to 1920 and the left edge 0 to 360.
platform::ScreenRect dock_target_rect(const DockSnapshot& s) {
  const auto& w = s.expanded_work_area;
  // The strip is at least 1 pixel wide and no wider than the work area, so it cannot reach past
  // the opposite side.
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

// Gathers what a placement needs: edge, both widths, scale and the work area as it would be
// without our own strip. That last point keeps the result the same before and after docking;
// otherwise each pass would move the sidebar inwards by its own width.
Result<DockSnapshot> resolve_dock_snapshot(platform::App& app, const std::string& label, const SidebarPrefs& prefs) {
  auto& windows = app.windows();
  if (!windows.exists(label)) return fail("failed to read main window handle: " + platform::window_not_found(label));
  DockSnapshot s;
  s.width_logical = normalize_sidebar_width(prefs.width);
  s.edge = prefs.dock_side;
  auto monitor = windows.current_monitor(label);
  if (!monitor) return fail("failed to read current monitor: " + monitor.error());
  auto m = *monitor;
  // A window that lies on no monitor, for example after a display was unplugged, is placed on the
  // primary one.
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
  for (std::size_t i = 0; i < all.size(); ++i) {
    // The number is the monitor's position in the list plus one, matched by name. It is part of
    // the snapshot, so a change in the list's order makes a stored reservation stop matching.
    if (all[i].name == m->name) s.hmonitor_raw = static_cast<std::int64_t>(i + 1);
  }
  s.scale_factor = valid_scale(m->scale_factor);
  s.width_physical = std::max<std::uint32_t>(1, round_u32(s.width_logical * s.scale_factor));
  // The edges are kept in 64 bits because a position plus an unsigned size could leave the 32-bit
  // range.
  const std::int64_t work_left = m->work_x;
  const std::int64_t work_right = std::int64_t{m->work_x} + std::max<std::uint32_t>(m->work_width, 1);
  const std::int64_t work_top = m->work_y;
  const std::int64_t work_bottom = std::int64_t{m->work_y} + std::max<std::uint32_t>(m->work_height, 1);
  std::int64_t left = work_left;
  std::int64_t right = work_right;
  // While our own strip is reserved the work area lacks it: put it back, up
  // to the monitor's edge.
  if (runtime(app).dock_registered.load()) {
    if (s.edge == DockSide::Left) {
      // Capped at the monitor's left edge: a work area starting at 450 with a strip of 450 goes
      // back to 0, and one already at 0 stays there.
      left = std::max<std::int64_t>(work_left - s.width_physical, m->x);
    } else {
      // With a monitor 1920 wide, a reported right side of 1470 and a strip of 450, the result is
      // 1920. The cap also keeps 1920 when the system has not yet taken the strip off.
      right = std::min<std::int64_t>(work_right + s.width_physical, std::int64_t{m->x} + m->width);
    }
  }
  s.expanded_work_area = {static_cast<std::int32_t>(left), static_cast<std::int32_t>(work_top),
                          static_cast<std::uint32_t>(std::max<std::int64_t>(right - left, 1)),
                          static_cast<std::uint32_t>(std::max<std::int64_t>(work_bottom - work_top, 1))};
  dock_trace("dock.snapshot.resolve",
             fmt::format("hmonitor_raw={} expanded_work_area=\"{}\" dock_registered={} edge={} width_logical={} "
                         "width_physical={} scale_factor={:.4f}",
                         s.hmonitor_raw, format_work_area(s.expanded_work_area),
                         bool_text(runtime(app).dock_registered.load()), side_text(s.edge), s.width_logical,
                         s.width_physical, s.scale_factor));
  return s;
}

// Checks all four edges, so a window at the right place with a wrong size is not aligned. It
// returns false when the window cannot be read, which leads to a realignment.
bool is_dock_window_aligned(platform::App& app, const std::string& label, const DockSnapshot& s) {
  const auto ref = lookup_reservation(label, s).value_or(dock_target_rect(s));
  const auto info = app.windows().info(label);
  if (!info) return false;
  const auto near = [](std::int64_t a, std::int64_t b) { return std::llabs(a - b) <= 2; };
  return near(info->x, ref.left) && near(info->y, ref.top) && near(std::int64_t{info->x} + info->width, ref.right) &&
         near(std::int64_t{info->y} + info->height, ref.bottom);
}

Status apply_sidebar_dock(platform::App& app, const std::string& label, const SidebarPrefs& prefs_in,
                          bool force_pinned_reservation) {
  auto& state = runtime(app);
  // Counted up before the in-progress check, so queued requests raise it as well.
  state.dock_recovery_generation.fetch_add(1);
  SidebarPrefs prefs = prefs_in;
  prefs.width = normalize_sidebar_width(prefs.width);
  dock_trace("dock.apply.enter",
             fmt::format("requested_pinned={} dock_side={} width={} force_pinned_reservation={} dock_registered={} "
                         "dock_apply_in_progress={}",
                         bool_text(prefs.pinned), side_text(prefs.dock_side), prefs.width,
                         bool_text(force_pinned_reservation), bool_text(state.dock_registered.load()),
                         bool_text(state.dock_apply_in_progress.load())));
  // The exchange tests and sets in one step, so of two simultaneous callers exactly one goes on to
  // place the window.
  if (state.dock_apply_in_progress.exchange(true)) {
    // A pass is running: it takes the latest request when it ends.
    if (auto guard = state.queued_dock_request.lock()) **guard = prefs;
    dock_trace("dock.apply.enter", fmt::format("requested_pinned={} dock_side={} width={} queued=true "
                                               "reason=dock_apply_in_progress",
                                               bool_text(prefs.pinned), side_text(prefs.dock_side), prefs.width));
    // Success here means that the request was queued; an error in its placement goes to the caller
    // whose pass is running.
    return {};
  }
  std::optional<std::string> kept_error;
  std::optional<SidebarPrefs> next = prefs;
  // Runs the caller's request and then whatever was queued meanwhile. The queue has a single slot,
  // so of several requests during a pass the last one is placed.
  while (next) {
    bool hidden = false;
    auto pass = apply_dock_placement(app, label, *next, force_pinned_reservation, hidden);
    if (!pass) {
      // The pass failed after hiding the window. Without this step the user would be left with an
      // invisible sidebar.
      if (hidden) {
        if (auto shown = app.windows().show(label); !shown) {
          std::fprintf(stderr, "Failed to restore window visibility after dock error: %s\n", shown.error().c_str());
        }
        (void)app.windows().set_focus(label);
      }
      // A later failure replaces this one, but a later success does not clear it: the caller
      // learns of an error even if the final pass worked.
      kept_error = pass.error();
    }
    next.reset();
    // The guard ends with this round of the loop, so the queue is unlocked during a placement and
    // other callers can add to it.
    auto guard = state.queued_dock_request.lock();
    if (!guard) break;
    next = std::exchange(**guard, std::nullopt);
    if (next) next->width = normalize_sidebar_width(next->width);
  }
  // Lowered before the queue is read once more. A request may have arrived after the loop's last
  // look but while the flag was still up; without the second look it would wait for the next call.
  state.dock_apply_in_progress.store(false);
  std::optional<SidebarPrefs> late;
  if (auto guard = state.queued_dock_request.lock()) late = std::exchange(**guard, std::nullopt);
  if (late) {
    // Goes through the full entry again, since another caller may have started a pass by now. The
    // queue holds just preferences, so the request uses this call's force setting.
    auto again = apply_sidebar_dock(app, label, *late, force_pinned_reservation);
    if (!again && !kept_error) kept_error = again.error();
  }
  if (kept_error) return fail(*kept_error);
  return {};
}

// Drops the docked state at once and then removes the bar, blocking for the repeated removals.
// Errors from always-on-top are ignored, so a caller about to minimize or leave is not held up.
void release_sidebar_dock(platform::App& app, const std::string& label) {
  auto& state = runtime(app);
  const bool registered = state.dock_registered.load();
  dock_trace("dock.minimize.released",
             fmt::format("release_sidebar_dock=true dock_registered_before={} pending_restore={} visible={} minimized={}",
                         bool_text(registered), bool_text(state.pending_restore.load()),
                         bool_text(window_is_shown(app, label)),
                         bool_text(app.windows().is_minimized(label).value_or(false))));
  // Changes the generation before any state is cleared, so that a holder of an earlier number can
  // tell it is out of date.
  state.dock_recovery_generation.fetch_add(1);
  state.clear_dock_recovery_suppression();
  state.dock_registered.store(false);
  if (auto guard = state.last_dock_signature.lock()) **guard = std::nullopt;
  if (auto guard = state.last_dock_layout.lock()) **guard = std::nullopt;
  if (app.windows().exists(label)) hard_unregister_appbar(app, label);
  (void)app.windows().set_always_on_top(label, false);
}

// Runs the recovery directly on the calling thread; nothing is deferred. It returns without a
// result, so a failed placement is reported on the error stream.
void schedule_dock_recovery(platform::App& app, std::string_view reason) {
  auto& state = runtime(app);
  // A running pass already brings the window into place, so the event is dropped, not queued.
  if (state.startup_welcome_active.load() || state.dock_apply_in_progress.load()) return;
  // Right after our own placement the window's events are its echoes; a
  // display change is not.
  if (reason != "display-changed" && state.dock_recovery_suppression_remaining()) return;
  // The stored preferences are read at the time of the event, so recovery follows the current side
  // and width. A sidebar that is unpinned, hidden or minimized is left as it is.
  const auto prefs = state.read_sidebar_prefs();
  if (!prefs.pinned || !app.windows().exists(kMainLabel) || !window_is_shown(app, kMainLabel)) return;
  dock_trace("dock.recovery.run", fmt::format("reason={}", reason));
  // No forcing is needed because the window was just found to be shown. If it is hidden in the
  // meantime, the pass gives the strip back.
  if (auto applied = apply_sidebar_dock(app, kMainLabel, prefs, false); !applied) {
    std::fprintf(stderr, "Dock recovery failed: %s\n", applied.error().c_str());
  }
}

}  // namespace tovemar::shell
