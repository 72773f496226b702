// Windows of the headless back-end.
#include "platform/windows.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tovemar::platform {

namespace {
std::uint32_t to_physical(double logical, double scale) {
  const double v = std::round(logical * scale);  // halves away from zero
  return v <= 0 ? 0 : static_cast<std::uint32_t>(v);
}
}  // namespace

WindowRegistry::~WindowRegistry() {
  {
    std::lock_guard lock(mutex_);
    handler_.reset();
  }
  for (const auto& label : labels()) send_message(label, msg::kNcDestroy, 0, 0);
}

std::string window_not_found(const std::string& label) { return fmt::format("window '{}' was not found", label); }

Status WindowRegistry::create(const WindowConfig& config) {
  TRY_VOID(take_failure(config.label, "create"));
  std::lock_guard lock(mutex_);
  if (windows_.contains(config.label)) return fail(fmt::format("a window with label '{}' already exists", config.label));
  WindowInfo w;
  w.label = config.label;
  w.url = config.url;
  w.title = config.title;
  w.visible = config.visible;
  w.focused = config.visible && config.focused;
  w.resizable = config.resizable;
  w.decorations = config.decorations;
  w.always_on_top = config.always_on_top;
  w.skip_taskbar = config.skip_taskbar;
  // Placed by the system: somewhere near the top left.
  w.x = 100;
  w.y = 100;
  for (const auto& m : monitors_) {
    if (m.primary) w.scale_factor = m.scale_factor;
  }
  w.width = to_physical(config.width, w.scale_factor);
  w.height = to_physical(config.height, w.scale_factor);
  if (config.min_size) {
    w.min_size = std::pair{to_physical(config.min_size->first, w.scale_factor),
                           to_physical(config.min_size->second, w.scale_factor)};
  }
  windows_.emplace(config.label, std::move(w));
  handles_[config.label] = next_handle_;
  next_handle_ += 0x10;
  return {};
}

namespace {
const Monitor* monitor_holding(const std::vector<Monitor>& monitors, const WindowInfo& w) {
  const std::int64_t cx = std::int64_t{w.x} + w.width / 2;
  const std::int64_t cy = std::int64_t{w.y} + w.height / 2;
  for (const auto& m : monitors) {
    if (cx >= m.x && cx < std::int64_t{m.x} + m.width && cy >= m.y && cy < std::int64_t{m.y} + m.height) return &m;
  }
  return nullptr;
}
}  // namespace

Status WindowRegistry::set_min_size(const std::string& label, std::optional<std::pair<double, double>> size) {
  return mutate(label, "set_min_size", [&](WindowInfo& w) {
    w.min_size.reset();
    if (size) w.min_size = std::pair{to_physical(size->first, w.scale_factor), to_physical(size->second, w.scale_factor)};
  });
}

Status WindowRegistry::set_max_size(const std::string& label, std::optional<std::pair<double, double>> size) {
  return mutate(label, "set_max_size", [&](WindowInfo& w) {
    w.max_size.reset();
    if (size) w.max_size = std::pair{to_physical(size->first, w.scale_factor), to_physical(size->second, w.scale_factor)};
  });
}

Status WindowRegistry::center(const std::string& label) {
  return mutate(label, "center", [&](WindowInfo& w) {
    const Monitor* m = monitor_holding(monitors_, w);
    for (const auto& candidate : monitors_) {
      if (!m && candidate.primary) m = &candidate;
    }
    if (!m) return;
    const Monitor work = effective(*m);
    w.x = work.work_x + static_cast<std::int32_t>((std::int64_t{work.work_width} - w.width) / 2);
    w.y = work.work_y + static_cast<std::int32_t>((std::int64_t{work.work_height} - w.height) / 2);
  });
}

void WindowRegistry::set_monitors(std::vector<Monitor> monitors) {
  std::vector<std::pair<std::string, WindowEvent>> changed;
  {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
    for (auto& [label, w] : windows_) {
      const Monitor* m = monitor_holding(monitors_, w);
      if (m && m->scale_factor != w.scale_factor) {
        w.scale_factor = m->scale_factor;
        changed.emplace_back(label, WindowEvent{WindowEventKind::ScaleFactorChanged});
      }
    }
  }
  for (auto& [label, event] : changed) dispatch(label, event);
  broadcast_display_change();
}

std::vector<Monitor> WindowRegistry::monitors() const {
  std::lock_guard lock(mutex_);
  std::vector<Monitor> out;
  for (const auto& m : monitors_) out.push_back(effective(m));
  return out;
}

Monitor WindowRegistry::effective(const Monitor& m) const {
  Monitor out = m;
  std::int64_t left = m.work_x, right = std::int64_t{m.work_x} + m.work_width;
  for (const auto& [label, strip] : appbars_) {
    if (!strip) continue;
    const std::int64_t cx = (std::int64_t{strip->left} + strip->right) / 2;
    const std::int64_t cy = (std::int64_t{strip->top} + strip->bottom) / 2;
    if (cx < m.x || cx >= std::int64_t{m.x} + m.width || cy < m.y || cy >= std::int64_t{m.y} + m.height) continue;
    if (cx < (std::int64_t{m.x} + m.width / 2)) {
      left = std::max<std::int64_t>(left, strip->right);
    } else {
      right = std::min<std::int64_t>(right, strip->left);
    }
  }
  out.work_x = static_cast<std::int32_t>(left);
  out.work_width = static_cast<std::uint32_t>(std::max<std::int64_t>(right - left, 0));
  return out;
}

bool WindowRegistry::appbar_new(const std::string& label) {
  if (!take_failure(label, "appbar_new")) return false;
  std::lock_guard lock(mutex_);
  // A window registered already is refused, as the system does.
  return appbars_.emplace(label, std::nullopt).second;
}

void WindowRegistry::appbar_remove(const std::string& label) {
  std::lock_guard lock(mutex_);
  appbars_.erase(label);
}

ScreenRect WindowRegistry::appbar_query_pos(const std::string& label, AppBarEdge edge, ScreenRect rect) {
  (void)label;
  (void)edge;
  std::lock_guard lock(mutex_);
  for (const auto& m : monitors_) {
    const std::int64_t cx = (std::int64_t{rect.left} + rect.right) / 2;
    if (cx < m.x || cx >= std::int64_t{m.x} + m.width) continue;
    rect.left = std::max(rect.left, m.x);
    rect.right = std::min<std::int32_t>(rect.right, static_cast<std::int32_t>(std::int64_t{m.x} + m.width));
    rect.top = std::max(rect.top, m.y);
    rect.bottom = std::min<std::int32_t>(rect.bottom, static_cast<std::int32_t>(std::int64_t{m.y} + m.height));
  }
  return rect;
}

ScreenRect WindowRegistry::appbar_set_pos(const std::string& label, AppBarEdge edge, ScreenRect rect) {
  const ScreenRect final_rect = appbar_query_pos(label, edge, rect);
  std::lock_guard lock(mutex_);
  const auto it = appbars_.find(label);
  if (it != appbars_.end()) it->second = final_rect;
  return final_rect;
}

std::map<std::string, std::optional<ScreenRect>> WindowRegistry::appbars() const {
  std::lock_guard lock(mutex_);
  return appbars_;
}

Status WindowRegistry::set_frame(const std::string& label, ScreenRect rect) {
  TRY_VOID(take_failure(label, "set_frame"));
  const WindowPos pos = window_pos_changing(
      label, WindowPos{0, 0, rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top, 0});
  TRY_VOID(mutate(label, "set_frame", [&](WindowInfo& w) {
    w.x = pos.x;
    w.y = pos.y;
    w.width = static_cast<std::uint32_t>(std::max(pos.cx, 1));
    w.height = static_cast<std::uint32_t>(std::max(pos.cy, 1));
  }));
  bool rescaled = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    const Monitor* m = it == windows_.end() ? nullptr : monitor_holding(monitors_, it->second);
    if (m && m->scale_factor != it->second.scale_factor) {
      it->second.scale_factor = m->scale_factor;
      rescaled = true;
    }
  }
  if (rescaled) {
    WindowEvent event{WindowEventKind::ScaleFactorChanged};
    dispatch(label, event);
  }
  return {};
}

Result<std::optional<Monitor>> WindowRegistry::current_monitor(const std::string& label) {
  TRY_VOID(take_failure(label, "current_monitor"));
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return fail(window_not_found(label));
  const Monitor* m = monitor_holding(monitors_, it->second);
  if (!m) return std::optional<Monitor>{};
  return std::optional<Monitor>(effective(*m));
}

std::optional<Monitor> WindowRegistry::primary_monitor() const {
  std::lock_guard lock(mutex_);
  for (const auto& m : monitors_) {
    if (m.primary) return effective(m);
  }
  return std::nullopt;
}

bool WindowRegistry::exists(const std::string& label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::optional<WindowInfo> WindowRegistry::info(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> WindowRegistry::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, w] : windows_) out.push_back(label);
  return out;
}

Status WindowRegistry::take_failure(const std::string& label, const std::string& op) {
  std::lock_guard lock(mutex_);
  const auto it = failures_.find({label, op});
  if (it == failures_.end()) return {};
  auto error = std::move(it->second);
  failures_.erase(it);
  return fail(std::move(error));
}

Status WindowRegistry::mutate(const std::string& label, const std::string& op,
                              const std::function<void(WindowInfo&)>& fn) {
  TRY_VOID(take_failure(label, op));
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return fail(window_not_found(label));
  fn(it->second);
  return {};
}

Result<bool> WindowRegistry::is_visible(const std::string& label) {
  TRY_VOID(take_failure(label, "is_visible"));
  const auto w = info(label);
  if (!w) return fail(window_not_found(label));
  return w->visible;
}

Result<bool> WindowRegistry::is_minimized(const std::string& label) {
  TRY_VOID(take_failure(label, "is_minimized"));
  const auto w = info(label);
  if (!w) return fail(window_not_found(label));
  return w->minimized;
}

Result<bool> WindowRegistry::is_focused(const std::string& label) {
  const auto w = info(label);
  if (!w) return fail(window_not_found(label));
  return w->focused;
}

Status WindowRegistry::show(const std::string& label) {
  return mutate(label, "show", [](WindowInfo& w) { w.visible = true; });
}

Status WindowRegistry::hide(const std::string& label) {
  return mutate(label, "hide", [](WindowInfo& w) {
    w.visible = false;
    w.focused = false;
  });
}

Status WindowRegistry::set_focus(const std::string& label) {
  TRY_VOID(take_failure(label, "set_focus"));
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return fail(window_not_found(label));
    // One window has the focus at a time.
    for (auto& [other, w] : windows_) w.focused = false;
    it->second.focused = true;
  }
  return {};
}

Status WindowRegistry::minimize(const std::string& label) {
  bool was_minimized = false;
  bool was_focused = false;
  TRY_VOID(mutate(label, "minimize", [&](WindowInfo& w) {
    was_minimized = w.minimized;
    was_focused = w.focused;
    w.minimized = true;
    w.focused = false;
  }));
  if (was_minimized) return {};
  size_message(label, msg::kSizeMinimized);
  if (was_focused) {
    WindowEvent lost{WindowEventKind::Focused, false};
    dispatch(label, lost);
  }
  return {};
}

Status WindowRegistry::unminimize(const std::string& label) {
  bool was_minimized = false;
  TRY_VOID(mutate(label, "unminimize", [&](WindowInfo& w) {
    was_minimized = w.minimized;
    w.minimized = false;
  }));
  if (was_minimized) size_message(label, msg::kSizeRestored);
  return {};
}

Status WindowRegistry::maximize(const std::string& label) {
  TRY_VOID(mutate(label, "maximize", [&](WindowInfo& w) { w.minimized = false; }));
  size_message(label, msg::kSizeMaximized);
  return {};
}

// The system tells the window's procedures first; the framework then reports
// the resize.
void WindowRegistry::size_message(const std::string& label, std::uintptr_t code) {
  send_message(label, msg::kSize, code, 0);
  WindowEvent resized{WindowEventKind::Resized};
  dispatch(label, resized);
}

Status WindowRegistry::set_title(const std::string& label, const std::string& title) {
  return mutate(label, "set_title", [&](WindowInfo& w) { w.title = title; });
}

Status WindowRegistry::set_url(const std::string& label, const std::string& url) {
  return mutate(label, "set_url", [&](WindowInfo& w) { w.url = url; });
}

Status WindowRegistry::set_size(const std::string& label, double width, double height) {
  return mutate(label, "set_size", [&](WindowInfo& w) {
    w.width = to_physical(width, w.scale_factor);
    w.height = to_physical(height, w.scale_factor);
  });
}

Status WindowRegistry::set_physical_size(const std::string& label, std::uint32_t width, std::uint32_t height) {
  return mutate(label, "set_size", [&](WindowInfo& w) {
    w.width = width;
    w.height = height;
  });
}

Status WindowRegistry::set_position(const std::string& label, std::int32_t x, std::int32_t y) {
  TRY_VOID(take_failure(label, "set_position"));
  const WindowPos pos = window_pos_changing(label, WindowPos{0, 0, x, y, 0, 0, kSwpNoSize});
  TRY_VOID(mutate(label, "set_position", [&](WindowInfo& w) {
    w.x = pos.x;
    w.y = pos.y;
    // A procedure may have given the move a size too.
    if ((pos.flags & kSwpNoSize) == 0) {
      w.width = static_cast<std::uint32_t>(std::max(pos.cx, 1));
      w.height = static_cast<std::uint32_t>(std::max(pos.cy, 1));
    }
  }));
  // Moved onto a monitor of another scale: the window takes that scale.
  bool rescaled = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    const Monitor* m = it == windows_.end() ? nullptr : monitor_holding(monitors_, it->second);
    if (m && m->scale_factor != it->second.scale_factor) {
      it->second.scale_factor = m->scale_factor;
      rescaled = true;
    }
  }
  WindowEvent moved{WindowEventKind::Moved};
  dispatch(label, moved);
  if (rescaled) {
    WindowEvent event{WindowEventKind::ScaleFactorChanged};
    dispatch(label, event);
  }
  return {};
}

Status WindowRegistry::set_always_on_top(const std::string& label, bool on_top) {
  return mutate(label, "set_always_on_top", [&](WindowInfo& w) { w.always_on_top = on_top; });
}

Status WindowRegistry::set_scale_factor(const std::string& label, double scale) {
  TRY_VOID(mutate(label, "set_scale_factor", [&](WindowInfo& w) { w.scale_factor = scale; }));
  WindowEvent event{WindowEventKind::ScaleFactorChanged};
  dispatch(label, event);
  return {};
}

Status WindowRegistry::close(const std::string& label) {
  TRY_VOID(take_failure(label, "close"));
  if (!exists(label)) return fail(window_not_found(label));
  WindowEvent event{WindowEventKind::CloseRequested};
  dispatch(label, event);
  if (event.close_prevented) return {};
  return destroy(label);
}

Status WindowRegistry::destroy(const std::string& label) {
  TRY_VOID(take_failure(label, "destroy"));
  if (!exists(label)) return fail(window_not_found(label));
  // The last message a window's procedures see.
  send_message(label, msg::kNcDestroy, 0, 0);
  {
    std::lock_guard lock(mutex_);
    if (windows_.erase(label) == 0) return fail(window_not_found(label));
    if (const auto h = handles_.find(label); h != handles_.end()) {
      subclasses_.erase(h->second);
      session_registered_.erase(h->second);
      handles_.erase(h);
    }
  }
  WindowEvent event{WindowEventKind::Destroyed};
  dispatch(label, event);
  return {};
}

void WindowRegistry::user_focus(const std::string& label, bool focused) {
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    if (focused) {
      for (auto& [other, w] : windows_) w.focused = false;
    }
    it->second.focused = focused;
  }
  WindowEvent event{WindowEventKind::Focused, focused};
  dispatch(label, event);
}

void WindowRegistry::on_event(EventHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::make_shared<EventHandler>(std::move(handler));
}

void WindowRegistry::fail_next(const std::string& label, const std::string& op, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[{label, op}] = std::move(error);
}

void WindowRegistry::dispatch(const std::string& label, WindowEvent& event) {
  std::shared_ptr<EventHandler> handler;
  {
    std::lock_guard lock(mutex_);
    handler = handler_;
  }
  if (handler) (*handler)(label, event);
}

namespace {
// The subclass of each window whose procedure runs on this thread now, so
// that def_subclass_proc knows which one comes next.
struct RunningSubclass {
  WindowRegistry* registry;
  NativeHandle hwnd;
  std::size_t index;
};
thread_local std::vector<RunningSubclass> t_running_subclass;
}  // namespace

Result<NativeHandle> WindowRegistry::native_handle(const std::string& label) {
  TRY_VOID(take_failure(label, "native_handle"));
  std::lock_guard lock(mutex_);
  const auto it = handles_.find(label);
  if (it == handles_.end()) return fail(window_not_found(label));
  return it->second;
}

NativeHandle WindowRegistry::root_window(NativeHandle hwnd) const { return label_of(hwnd) ? hwnd : 0; }

std::optional<std::string> WindowRegistry::label_of(NativeHandle hwnd) const {
  std::lock_guard lock(mutex_);
  for (const auto& [label, h] : handles_) {
    if (h == hwnd) return label;
  }
  return std::nullopt;
}

bool WindowRegistry::is_iconic(NativeHandle hwnd) const {
  const auto label = label_of(hwnd);
  if (!label) return false;
  const auto w = info(*label);
  return w && w->minimized;
}

Status WindowRegistry::set_window_subclass(NativeHandle hwnd, SubclassProc proc, std::uintptr_t id,
                                           std::uintptr_t ref_data) {
  const auto label = label_of(hwnd);
  if (!label) return fail("invalid window handle");
  TRY_VOID(take_failure(*label, "set_window_subclass"));
  std::lock_guard lock(mutex_);
  auto& chain = subclasses_[hwnd];
  for (auto& s : chain) {
    if (s.proc == proc && s.id == id) {
      s.ref_data = ref_data;
      return {};
    }
  }
  chain.push_back(Subclass{proc, id, ref_data});
  return {};
}

bool WindowRegistry::remove_window_subclass(NativeHandle hwnd, SubclassProc proc, std::uintptr_t id) {
  std::lock_guard lock(mutex_);
  const auto it = subclasses_.find(hwnd);
  if (it == subclasses_.end()) return false;
  auto& chain = it->second;
  const auto found =
      std::find_if(chain.begin(), chain.end(), [&](const Subclass& s) { return s.proc == proc && s.id == id; });
  if (found == chain.end()) return false;
  chain.erase(found);
  return true;
}

std::intptr_t def_subclass_proc(NativeHandle hwnd, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  for (auto it = t_running_subclass.rbegin(); it != t_running_subclass.rend(); ++it) {
    if (it->hwnd == hwnd) return it->registry->call_chain(hwnd, it->index - 1, message, wparam, lparam);
  }
  return 0;
}

std::intptr_t WindowRegistry::call_chain(NativeHandle hwnd, std::size_t index, std::uint32_t message,
                                         std::uintptr_t wparam, std::intptr_t lparam) {
  std::optional<Subclass> next;
  {
    std::lock_guard lock(mutex_);
    const auto it = subclasses_.find(hwnd);
    if (it != subclasses_.end()) {
      index = std::min(index, it->second.size());
      if (index > 0) next = it->second[index - 1];
    }
  }
  // The framework's own procedure.
  if (!next) return 0;
  t_running_subclass.push_back(RunningSubclass{this, hwnd, index});
  const std::intptr_t result = next->proc(hwnd, message, wparam, lparam, next->id, next->ref_data);
  t_running_subclass.pop_back();
  return result;
}

std::size_t WindowRegistry::subclass_count(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto h = handles_.find(label);
  if (h == handles_.end()) return 0;
  const auto it = subclasses_.find(h->second);
  return it == subclasses_.end() ? 0 : it->second.size();
}

Status WindowRegistry::register_session_notification(NativeHandle hwnd, std::uint32_t flags) {
  (void)flags;
  const auto label = label_of(hwnd);
  if (!label) return fail("invalid window handle");
  TRY_VOID(take_failure(*label, "register_session_notification"));
  std::lock_guard lock(mutex_);
  session_registered_[hwnd] = true;
  return {};
}

Status WindowRegistry::unregister_session_notification(NativeHandle hwnd) {
  const auto label = label_of(hwnd);
  if (!label) return fail("invalid window handle");
  TRY_VOID(take_failure(*label, "unregister_session_notification"));
  std::lock_guard lock(mutex_);
  if (session_registered_.erase(hwnd) == 0) return fail("the window is not registered for session notifications");
  return {};
}

bool WindowRegistry::session_notifications_registered(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto h = handles_.find(label);
  return h != handles_.end() && session_registered_.contains(h->second);
}

std::intptr_t WindowRegistry::send_message(const std::string& label, std::uint32_t message, std::uintptr_t wparam,
                                           std::intptr_t lparam) {
  NativeHandle hwnd = 0;
  {
    std::lock_guard lock(mutex_);
    const auto h = handles_.find(label);
    if (h == handles_.end()) return 0;
    hwnd = h->second;
  }
  return call_chain(hwnd, std::numeric_limits<std::size_t>::max(), message, wparam, lparam);
}

void WindowRegistry::broadcast_setting_change(std::uintptr_t wparam) {
  for (const auto& label : labels()) send_message(label, msg::kSettingChange, wparam, 0);
}

void WindowRegistry::broadcast_display_change() {
  for (const auto& label : labels()) send_message(label, msg::kDisplayChange, 0, 0);
}

void WindowRegistry::broadcast_power(std::uintptr_t event) {
  for (const auto& label : labels()) send_message(label, msg::kPowerBroadcast, event, 0);
}

void WindowRegistry::broadcast_session_change(std::uintptr_t event) {
  for (const auto& label : labels()) {
    if (session_notifications_registered(label)) send_message(label, msg::kSessionChange, event, 0);
  }
}

WindowPos WindowRegistry::window_pos_changing(const std::string& label, WindowPos pos) {
  {
    std::lock_guard lock(mutex_);
    const auto h = handles_.find(label);
    if (h != handles_.end()) pos.hwnd = h->second;
    const auto w = windows_.find(label);
    if (w != windows_.end() && (pos.flags & kSwpNoSize) != 0) {
      pos.cx = static_cast<std::int32_t>(w->second.width);
      pos.cy = static_cast<std::int32_t>(w->second.height);
    }
  }
  send_message(label, msg::kWindowPosChanging, 0, reinterpret_cast<std::intptr_t>(&pos));
  return pos;
}

}  // namespace tovemar::platform
