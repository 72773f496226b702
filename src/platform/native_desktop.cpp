// The native side of the headless desktop: handles, rectangles, moves,
// application bars and monitors, in the shape of the system's calls.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/windows.h"

namespace tovemar::platform {

namespace {

// Each thread has its own value, so a failing call on one thread cannot overwrite the code another
// thread is about to read. Calls that succeed do not reset it, so it says something only right
// after a call that reported failure.
thread_local std::uint32_t t_last_error = 0;

// A monitor's handle is this base plus its index in monitors_, so the second monitor is 0x10002
// and 0 stays free to mean none. A handle therefore names a position in the list, not a particular
// monitor.
constexpr MonitorHandle kFirstMonitorHandle = 0x10001;
constexpr std::uint32_t kDefaultDpi = 96;

// An inset at the window's scale, halves away from zero, saturated to 32
// bits; no scale that is a number gives 0.
std::int32_t scaled_inset(std::int32_t inset, double scale) {
  // Rounding happens after scaling: an inset of 7 at scale 1.5 is 10.5 and becomes 11, and -7
  // becomes -11.
  const double v = std::round(static_cast<double>(inset) * scale);
  if (std::isnan(v)) return 0;
  constexpr auto kLow = std::numeric_limits<std::int32_t>::min();
  constexpr auto kHigh = std::numeric_limits<std::int32_t>::max();
  // Both limits are tested before the cast, because converting a double outside the target's range
  // is undefined behaviour.
  if (v <= kLow) return kLow;
  if (v >= kHigh) return kHigh;
  return static_cast<std::int32_t>(v);
}

// Right and bottom are exclusive edges. The sums are made in 64 bits because position plus width
// can pass 32: x 2147483000 with width 1000 ends at 2147483647 instead of wrapping round.
ScreenRect outer_of(const WindowInfo& w) {
  return {w.x, w.y, saturate_i32(std::int64_t{w.x} + w.width), saturate_i32(std::int64_t{w.y} + w.height)};
}

// Positive insets shrink the outer rectangle on each side. With left and right insets of 7 at
// scale 1.5, a window spanning 100 to 900 has a frame from 111 to 889.
ScreenRect frame_of(const WindowInfo& w) {
  const ScreenRect outer = outer_of(w);
  return {saturate_i32(std::int64_t{outer.left} + scaled_inset(w.frame_insets.left, w.scale_factor)),
          saturate_i32(std::int64_t{outer.top} + scaled_inset(w.frame_insets.top, w.scale_factor)),
          saturate_i32(std::int64_t{outer.right} - scaled_inset(w.frame_insets.right, w.scale_factor)),
          saturate_i32(std::int64_t{outer.bottom} - scaled_inset(w.frame_insets.bottom, w.scale_factor))};
}

ScreenRect monitor_rect(const Monitor& m) {
  return {m.x, m.y, saturate_i32(std::int64_t{m.x} + m.width), saturate_i32(std::int64_t{m.y} + m.height)};
}

// Squared distances: a point and an edge can lie 2^33 apart, whose square
// passes 64 bits.
using SquaredDistance = unsigned __int128;

// The squared distance from a point to a monitor (0 inside it).
SquaredDistance distance_to(const Monitor& m, std::int64_t px, std::int64_t py) {
  const ScreenRect r = monitor_rect(m);
  // The right edge is exclusive, hence the + 1: on a monitor spanning 0 to 1920, px 1919 gives 0
  // and px 1920 gives 1. Without it, a point on the border of two adjacent monitors would be at
  // distance 0 from both, and list order would decide.
  const std::int64_t dx = px < r.left ? r.left - px : (px >= r.right ? px - r.right + 1 : 0);
  const std::int64_t dy = py < r.top ? r.top - py : (py >= r.bottom ? py - r.bottom + 1 : 0);
  return SquaredDistance(dx) * SquaredDistance(dx) + SquaredDistance(dy) * SquaredDistance(dy);
}

// The index of the monitor nearest to a point, the first of equals; none
// without monitors.
std::optional<std::size_t> nearest_monitor(const std::vector<Monitor>& monitors, std::int64_t px, std::int64_t py) {
  std::optional<std::size_t> nearest;
  SquaredDistance best = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const SquaredDistance d = distance_to(monitors[i], px, py);
    // The first monitor is taken unconditionally, since best starts at 0 and nothing could be
    // smaller. The strict comparison then keeps the earlier of two equals.
    if (!nearest || d < best) {
      best = d;
      nearest = i;
    }
  }
  return nearest;
}

std::int32_t snap_to_grid(std::int32_t v, std::int32_t grid) {
  if (grid <= 1) return v;
  // Rounds down to a multiple of the grid on both sides of zero, where plain division would round
  // negatives up. With grid 4, 5 gives 4, and -5 gives -((5 + 3) / 4) = -2, so -8. Widening first
  // keeps the negation of the lowest 32-bit value from overflowing.
  const std::int64_t q = v >= 0 ? v / grid : -((-std::int64_t{v} + grid - 1) / grid);
  return saturate_i32(q * grid);
}

}  // namespace

std::string system_error_text(std::uint32_t code) {
  const char* message = "Unknown error.";
  switch (code) {
    case 0:
      message = "The operation completed successfully.";
      break;
    case kErrorAccessDenied:
      message = "Access is denied.";
      break;
    case kErrorInvalidParameter:
      message = "The parameter is incorrect.";
      break;
    case kErrorInvalidWindowHandle:
      message = "Invalid window handle.";
      break;
    default:
      break;
  }
  return fmt::format("{} (os error {})", message, code);
}

std::uint32_t WindowRegistry::last_error() { return t_last_error; }

void WindowRegistry::set_last_error(std::uint32_t code) { t_last_error = code; }

// The call is noted before the failure is looked up, so the listener also hears of calls that are
// made to fail. Both steps take mutex_ themselves, which is why callers run this before taking
// their own lock.
bool WindowRegistry::native_call_fails(const std::string& call, std::uint64_t handle) {
  note_call(call, handle);
  const auto failure = take_native_failure(call);
  if (!failure) return false;
  t_last_error = failure->code;
  return true;
}

std::optional<WindowRegistry::NativeFailure> WindowRegistry::take_native_failure(const std::string& op) {
  std::lock_guard lock(mutex_);
  const auto it = native_failures_.find(op);
  if (it == native_failures_.end()) return std::nullopt;
  // Copied out because the next line may erase the entry.
  const NativeFailure out = it->second;
  // The count drops after use: times 2 fails two calls, and a count of 0 or less still fails one.
  if (--it->second.times <= 0) native_failures_.erase(it);
  return out;
}

void WindowRegistry::note_call(const std::string& call, std::uint64_t handle) {
  std::shared_ptr<std::function<void(const std::string&)>> listener;
  {
    std::lock_guard lock(mutex_);
    // Copying the shared pointer keeps the listener alive after the lock is released, even if
    // another one is installed meanwhile. It is called without the lock, so it may call back into
    // the registry.
    listener = call_listener_;
  }
  if (listener) (*listener)(fmt::format("{} {:#x}", call, handle));
}

// A window answers to its own handle and to its child handle, if it was given one. Zero is turned
// away first because a child of 0 in extras_ means there is none. The caller must hold mutex_, and
// the pointer is good only while the window stays in windows_.
const WindowInfo* WindowRegistry::by_handle(NativeHandle hwnd) const {
  if (hwnd == 0) return nullptr;
  for (const auto& [label, w] : windows_) {
    if (w.hwnd == hwnd) return &w;
    const auto extra = extras_.find(label);
    if (extra != extras_.end() && extra->second.child == hwnd) return &w;
  }
  return nullptr;
}

WindowInfo* WindowRegistry::by_handle(NativeHandle hwnd) {
  // as_const selects the const overload; without it this function would call itself forever.
  // Casting the const away is sound because this object is not const here.
  return const_cast<WindowInfo*>(std::as_const(*this).by_handle(hwnd));
}

Result<NativeHandle> WindowRegistry::native_handle(const std::string& label) {
  TRY_VOID(take_failure(label, "native_handle"));
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return fail(window_not_found(label));
  // The foreign mark wins over a child handle, and a child handle wins over the window's own.
  if (const auto extra = extras_.find(label); extra != extras_.end()) {
    if (extra->second.foreign) return fail(kNotAWindowHandle);
    if (extra->second.child != 0) return extra->second.child;
  }
  return it->second.hwnd;
}

NativeHandle WindowRegistry::get_ancestor(NativeHandle hwnd, std::uint32_t flags) {
  if (native_call_fails("GetAncestor", hwnd)) return 0;
  std::lock_guard lock(mutex_);
  const WindowInfo* w = by_handle(hwnd);
  if (!w) {
    t_last_error = kErrorInvalidWindowHandle;
    return 0;
  }
  // With kGaRoot a child handle leads back to its window's own handle; other flags return the
  // handle that was passed in.
  return flags == kGaRoot ? w->hwnd : hwnd;
}

// The rectangle is written only on success; on failure the caller's value stays as it was.
bool WindowRegistry::get_window_rect(NativeHandle hwnd, ScreenRect& rect) {
  if (native_call_fails("GetWindowRect", hwnd)) return false;
  std::lock_guard lock(mutex_);
  const WindowInfo* w = by_handle(hwnd);
  if (!w) {
    t_last_error = kErrorInvalidWindowHandle;
    return false;
  }
  rect = outer_of(*w);
  return true;
}

// Differs from get_window_rect in taking off the scaled frame insets, so comparing the two results
// gives the width of the frame on each side.
bool WindowRegistry::extended_frame_bounds(NativeHandle hwnd, ScreenRect& rect) {
  if (native_call_fails("DwmGetWindowAttribute", hwnd)) return false;
  std::lock_guard lock(mutex_);
  const WindowInfo* w = by_handle(hwnd);
  if (!w) {
    t_last_error = kErrorInvalidWindowHandle;
    return false;
  }
  rect = frame_of(*w);
  return true;
}

bool WindowRegistry::set_window_pos(NativeHandle hwnd, NativeHandle insert_after, std::int32_t x, std::int32_t y,
                                    std::int32_t cx, std::int32_t cy, std::uint32_t flags) {
  // The headless desktop keeps no z-order: insert_after only reaches the
  // window's procedures.
  if (native_call_fails("SetWindowPos", hwnd)) return false;
  // The label outlives the lock, while the pointer from by_handle may not: the window can be
  // closed while its procedures run. The second block therefore looks the window up again by label
  // and fails if it is gone.
  std::string label;
  {
    std::lock_guard lock(mutex_);
    const WindowInfo* w = by_handle(hwnd);
    if (!w) {
      t_last_error = kErrorInvalidWindowHandle;
      return false;
    }
    label = w->label;
  }
  // The window's procedures hear of the move first and may rewrite it.
  const WindowPos pos = window_pos_changing(label, WindowPos{hwnd, insert_after, x, y, cx, cy, flags});
  bool rescaled = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) {
      t_last_error = kErrorInvalidWindowHandle;
      return false;
    }
    WindowInfo* w = &it->second;
    const auto extra = extras_.find(label);
    // A grid of 1 leaves positions as they are. Only the position is snapped, not the size.
    const std::int32_t grid = extra == extras_.end() ? 1 : extra->second.grid;
    if (!(flags & kSwpNoMove)) {
      w->x = snap_to_grid(pos.x, grid);
      w->y = snap_to_grid(pos.y, grid);
    }
    if (!(flags & kSwpNoSize)) {
      // Negative sizes become 0 before the conversion; -1 would otherwise turn into 4294967295.
      w->width = static_cast<std::uint32_t>(std::max(pos.cx, 0));
      w->height = static_cast<std::uint32_t>(std::max(pos.cy, 0));
    }
    // Moved onto a monitor of another scale: the window takes that scale.
    const auto index = nearest_monitor(monitors_, std::int64_t{w->x} + w->width / 2, std::int64_t{w->y} + w->height / 2);
    const Monitor* nearest = index ? &monitors_[*index] : nullptr;
    if (nearest && nearest->scale_factor != w->scale_factor) {
      w->scale_factor = nearest->scale_factor;
      rescaled = true;
    }
  }
  // Sent after the lock is released, so handlers can use the registry, and after the new scale is
  // stored, so they read the current value.
  if (rescaled) {
    WindowEvent event{WindowEventKind::ScaleFactorChanged};
    dispatch(label, event);
  }
  return true;
}

// An arranged failure is not looked up here, and an unknown handle reads as not minimized.
bool WindowRegistry::is_iconic(NativeHandle hwnd) {
  note_call("IsIconic", hwnd);
  std::lock_guard lock(mutex_);
  const WindowInfo* w = by_handle(hwnd);
  return w && w->minimized;
}

// Reads monitors_ and appbars_ without locking, so the caller must hold mutex_. The centre of the
// proposed strip picks the monitor, and without monitors the strip comes back unchanged. Its width
// is not preserved: 0 to 80 proposed beside a bar at 0 to 60 comes back as 60 to 80.
ScreenRect WindowRegistry::adjust_strip(NativeHandle hwnd, AppBarEdge edge, ScreenRect rc) const {
  const std::int64_t cx = (std::int64_t{rc.left} + rc.right) / 2;
  const std::int64_t cy = (std::int64_t{rc.top} + rc.bottom) / 2;
  const auto index = nearest_monitor(monitors_, cx, cy);
  if (!index) return rc;
  const Monitor* on = &monitors_[*index];
  const ScreenRect bounds = monitor_rect(*on);
  rc.top = std::max(rc.top, bounds.top);
  rc.bottom = std::min(rc.bottom, bounds.bottom);
  rc.left = std::max(rc.left, bounds.left);
  rc.right = std::min(rc.right, bounds.right);
  // The screen-side edge moves inward past the panels and the other bars of
  // that edge; the inner edge is the caller's to set.
  if (edge == AppBarEdge::Left) {
    rc.left = std::max(rc.left, on->work_x);
  } else {
    rc.right = std::min(rc.right, saturate_i32(std::int64_t{on->work_x} + on->work_width));
  }
  for (const auto& [other, bar] : appbars_) {
    // The window's own bar is skipped, or asking again would push it past the strip it already
    // holds. Bars that are registered but not yet placed take up no room.
    if (other == hwnd || !bar.strip || bar.edge != edge) continue;
    const std::int64_t sx = (std::int64_t{bar.strip->left} + bar.strip->right) / 2;
    const std::int64_t sy = (std::int64_t{bar.strip->top} + bar.strip->bottom) / 2;
    // Distance 0 means the other bar's centre lies on this monitor; bars on other monitors do not
    // count.
    if (distance_to(*on, sx, sy) != 0) continue;
    if (edge == AppBarEdge::Left) {
      // Taking the maximum makes the order of the bars irrelevant: strips ending at 80 and 140
      // leave the left edge at 140 either way.
      rc.left = std::max(rc.left, bar.strip->right);
    } else {
      rc.right = std::min(rc.right, bar.strip->left);
    }
  }
  return rc;
}

std::uint64_t WindowRegistry::app_bar_message(AppBarMessage message, AppBarData& data) {
  // Indexed by the enumerator's value, so the names must stay in the order of AppBarMessage.
  static constexpr const char* kNames[] = {"ABM_NEW", "ABM_REMOVE", "ABM_QUERYPOS", "ABM_SETPOS"};
  note_call(kNames[static_cast<int>(message)], data.hwnd);
  const AppBarEdge edge = data.edge == 0 ? AppBarEdge::Left : AppBarEdge::Right;
  switch (message) {
    case AppBarMessage::New: {
      if (auto failure = take_native_failure("ABM_NEW")) {
        t_last_error = failure->code;
        return 0;
      }
      std::lock_guard lock(mutex_);
      if (!by_handle(data.hwnd)) {
        t_last_error = kErrorInvalidWindowHandle;
        return 0;
      }
      // A window registered already is refused, as the system does.
      return appbars_.emplace(data.hwnd, AppBar{}).second ? 1 : 0;
    }
    case AppBarMessage::Remove: {
      std::lock_guard lock(mutex_);
      // Removing a window that has no bar changes nothing and still answers 1.
      appbars_.erase(data.hwnd);
      return 1;
    }
    case AppBarMessage::QueryPos: {
      std::lock_guard lock(mutex_);
      // Only proposes a strip: nothing is stored, so another bar may take the room before
      // ABM_SETPOS.
      data.rc = adjust_strip(data.hwnd, edge, data.rc);
      return 1;
    }
    case AppBarMessage::SetPos: {
      std::lock_guard lock(mutex_);
      // The strip is worked out again under the same lock that stores it, so an earlier query is
      // not relied on. A window that was never registered gets its rectangle adjusted, but no bar
      // is recorded for it.
      data.rc = adjust_strip(data.hwnd, edge, data.rc);
      if (const auto it = appbars_.find(data.hwnd); it != appbars_.end()) it->second = AppBar{edge, data.rc};
      return 1;
    }
  }
  return 0;
}

// Returns a copy made under the lock; a bar that is registered but not placed appears with no
// strip.
std::map<NativeHandle, std::optional<ScreenRect>> WindowRegistry::appbars() const {
  std::lock_guard lock(mutex_);
  std::map<NativeHandle, std::optional<ScreenRect>> out;
  for (const auto& [hwnd, bar] : appbars_) out.emplace(hwnd, bar.strip);
  return out;
}

MonitorHandle WindowRegistry::monitor_from_window(NativeHandle hwnd, std::uint32_t flags) {
  (void)flags;  // always the nearest monitor
  if (native_call_fails("MonitorFromWindow", hwnd)) return 0;
  std::lock_guard lock(mutex_);
  const WindowInfo* w = by_handle(hwnd);
  if (!w) return 0;
  const auto index = nearest_monitor(monitors_, std::int64_t{w->x} + w->width / 2, std::int64_t{w->y} + w->height / 2);
  return index ? kFirstMonitorHandle + static_cast<MonitorHandle>(*index) : 0;
}

bool WindowRegistry::get_monitor_info(MonitorHandle monitor, MonitorInfo& info) {
  if (native_call_fails("GetMonitorInfoW", static_cast<std::uint64_t>(monitor))) return false;
  std::lock_guard lock(mutex_);
  const auto index = monitor - kFirstMonitorHandle;
  // The caller must set cb_size before the call. A handle below the base gives a negative index,
  // which is tested before the cast that would make it a huge positive one.
  if (info.cb_size != 40 || index < 0 || static_cast<std::size_t>(index) >= monitors_.size()) {
    t_last_error = kErrorInvalidParameter;
    return false;
  }
  const Monitor m = effective(monitors_[static_cast<std::size_t>(index)]);
  info.monitor = monitor_rect(m);
  info.work = {m.work_x, m.work_y, saturate_i32(std::int64_t{m.work_x} + m.work_width),
               saturate_i32(std::int64_t{m.work_y} + m.work_height)};
  info.flags = m.primary ? 1 : 0;
  return true;
}

// Reports through its return value, 0 for success, and leaves the thread's last error alone.
std::int32_t WindowRegistry::get_dpi_for_monitor(MonitorHandle monitor, std::uint32_t type, std::uint32_t& dpi_x,
                                                 std::uint32_t& dpi_y) {
  (void)type;  // only the effective DPI is modelled
  note_call("GetDpiForMonitor", static_cast<std::uint64_t>(monitor));
  if (auto failure = take_native_failure("GetDpiForMonitor")) {
    dpi_x = dpi_y = 0;
    return static_cast<std::int32_t>(failure->code);
  }
  std::lock_guard lock(mutex_);
  const auto index = monitor - kFirstMonitorHandle;
  if (index < 0 || static_cast<std::size_t>(index) >= monitors_.size()) return static_cast<std::int32_t>(0x80070057u);
  const double scale = monitors_[static_cast<std::size_t>(index)].scale_factor;
  // A scale too large for a 32-bit DPI gives the largest.
  const double dpi = std::round(scale * kDefaultDpi);
  // A scale of 1.5 gives 144. Scales that are not finite or not positive give 0, and are tested
  // first so that neither they nor an oversized value reach the cast.
  dpi_x = dpi_y = !std::isfinite(scale) || scale <= 0 ? 0
                  : dpi >= std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                      : static_cast<std::uint32_t>(dpi);
  return 0;
}

// Stored unscaled; frame_of applies the window's scale on each read, so a later change of scale
// needs no update here.
Status WindowRegistry::set_frame_insets(const std::string& label, FrameInsets insets) {
  return mutate(label, "set_frame_insets", [&](WindowInfo& w) { w.frame_insets = insets; });
}

Result<NativeHandle> WindowRegistry::use_child_handle(const std::string& label) {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return fail(window_not_found(label));
  auto& extra = extras_[label];
  // Derived from the window's own handle, so repeated calls give the same value. From then on
  // native_handle returns the child, and get_ancestor with kGaRoot leads back to the window.
  extra.child = it->second.hwnd + 4;
  return extra.child;
}

Status WindowRegistry::use_foreign_handle(const std::string& label) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return fail(window_not_found(label));
  // Affects only native_handle, which fails from now on; lookups by handle still find the window.
  extras_[label].foreign = true;
  return {};
}

Status WindowRegistry::set_position_grid(const std::string& label, std::int32_t grid) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(label)) return fail(window_not_found(label));
  extras_[label].grid = std::max(grid, 1);
  return {};
}

void WindowRegistry::fail_native(const std::string& op, std::uint32_t code, int times) {
  std::lock_guard lock(mutex_);
  // Replaces any failure still pending for the same call. The key must match the name the call is
  // noted under, such as "SetWindowPos".
  native_failures_[op] = NativeFailure{code, times};
}

void WindowRegistry::on_native_call(std::function<void(const std::string&)> listener) {
  std::lock_guard lock(mutex_);
  // A new object is made instead of assigning to the old one, which a call on another thread may
  // still be running.
  call_listener_ = std::make_shared<std::function<void(const std::string&)>>(std::move(listener));
}

}  // namespace tovemar::platform
