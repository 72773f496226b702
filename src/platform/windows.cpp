// Windows of the headless back-end.
#include "platform/windows.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace tovemar::platform {

namespace {
// Halves away from zero, saturated to 0 and the largest 32-bit size; a size
// that is not a number is 0.
std::uint32_t to_physical(double logical, double scale) {
  // For example, 801 at scale 1.25 is 1001.25 and gives 1001, and 5 at 0.5 is 2.5 and gives 3.
  const double v = std::round(logical * scale);
  // Written as a negated comparison so that NaN, for which every ordered comparison is false, also
  // ends here along with zero and negative sizes.
  if (!(v > 0)) return 0;
  // Must come before the cast, because converting a double beyond the target's range is undefined
  // behaviour.
  if (v >= std::numeric_limits<std::uint32_t>::max()) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}
}  // namespace

// The event handler is dropped first, so nothing a procedure does during teardown reaches it. The
// lock is released before the loop, since labels() and send_message take it themselves. Procedures
// still get their last message, but no Destroyed event is dispatched.
WindowRegistry::~WindowRegistry() {
  {
    std::lock_guard lock(mutex_);
    handler_.reset();
  }
  for (const auto& label : labels()) send_message(label, msg::kNcDestroy, 0, 0);
}

std::string window_not_found(const std::string& label) { return fmt::format("window '{}' was not found", label); }

Status WindowRegistry::create(const WindowConfig& config) {
  // take_failure locks mutex_ itself, so it has to run before the lock below.
  TRY_VOID(take_failure(config.label, "create"));
  std::lock_guard lock(mutex_);
  if (windows_.contains(config.label)) return fail(fmt::format("a window with label '{}' already exists", config.label));
  WindowInfo w;
  w.label = config.label;
  w.url = config.url;
  w.title = config.title;
  w.visible = config.visible;
  // A window created hidden never starts with the focus, whatever the configuration asks.
  w.focused = config.visible && config.focused;
  w.resizable = config.resizable;
  w.decorations = config.decorations;
  w.always_on_top = config.always_on_top;
  w.skip_taskbar = config.skip_taskbar;
  // Handles are never reused in the process, as records keyed by a handle
  // (the reservation of the dock) outlive a desktop in tests.
  static std::atomic<NativeHandle> next_hwnd{0x20010};
  // The counter is shared by all registries, each with its own mutex, hence the atomic. Handles
  // run 0x20010, 0x20020, 0x20030 and so on.
  w.hwnd = next_hwnd.fetch_add(0x10);
  // Placed by the system: somewhere near the top left.
  w.x = 100;
  w.y = 100;
  // The scale must be settled before the sizes below are converted: a width of 800 on a primary
  // monitor of scale 1.5 becomes 1200. Without a primary monitor the default scale of WindowInfo
  // stays.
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
  return {};
}

namespace {
// Finds the monitor that contains the window's centre. The right and bottom edges are exclusive,
// so a point at x 1920 belongs to the neighbour of a monitor spanning 0 to 1919. A window at x
// 1800 and 400 wide has its centre at 2000 and counts as being on that neighbour. Call it with
// mutex_ held when passing monitors_, since the result points into that vector; null means the
// centre is on no monitor.
const Monitor* monitor_holding(const std::vector<Monitor>& monitors, const WindowInfo& w) {
  const std::int64_t cx = std::int64_t{w.x} + w.width / 2;
  const std::int64_t cy = std::int64_t{w.y} + w.height / 2;
  for (const auto& m : monitors) {
    if (cx >= m.x && cx < std::int64_t{m.x} + m.width && cy >= m.y && cy < std::int64_t{m.y} + m.height) return &m;
  }
  return nullptr;
}
}  // namespace

// The limit is stored in physical pixels, converted at the window's scale at the time of the call.
// No size removes the limit, and the window's present size is left as it is.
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
      // The primary monitor is only a fallback for a window whose centre lies on no monitor. With
      // neither, the window keeps its place and the call still succeeds.
      if (!m && candidate.primary) m = &candidate;
    }
    if (!m) return;
    // The work area is used after docked bars are taken off, so the window is centred in what they
    // leave free. effective relies on the lock that mutate holds around this function.
    const Monitor work = effective(*m);
    // With a work area from 0 to 1920, a window 800 wide lands at 560. One 2000 wide lands at -40,
    // which is why the subtraction is done in signed 64 bits.
    w.x = saturate_i32(std::int64_t{work.work_x} + (std::int64_t{work.work_width} - w.width) / 2);
    w.y = saturate_i32(std::int64_t{work.work_y} + (std::int64_t{work.work_height} - w.height) / 2);
  });
}

void WindowRegistry::set_monitors(std::vector<Monitor> monitors) {
  // Changes are collected under the lock and dispatched after it, because the handler may call
  // back into the registry.
  std::vector<std::pair<std::string, WindowEvent>> changed;
  {
    std::lock_guard lock(mutex_);
    monitors_ = std::move(monitors);
    for (auto& [label, w] : windows_) {
      const Monitor* m = monitor_holding(monitors_, w);
      // A window on no monitor keeps its old scale. Only the scale is updated; width and height
      // stay as they are in physical pixels.
      if (m && m->scale_factor != w.scale_factor) {
        w.scale_factor = m->scale_factor;
        changed.emplace_back(label, WindowEvent{WindowEventKind::ScaleFactorChanged});
      }
    }
  }
  for (auto& [label, event] : changed) dispatch(label, event);
  // Sent after the scale events, so procedures hear of the new layout once the handler has seen
  // each changed scale.
  broadcast_display_change();
}

std::vector<Monitor> WindowRegistry::monitors() const {
  std::lock_guard lock(mutex_);
  std::vector<Monitor> out;
  for (const auto& m : monitors_) out.push_back(effective(m));
  return out;
}

// Returns a copy of the monitor whose work area is narrowed by the bars docked on it. It reads
// appbars_ without locking, so the caller must hold mutex_. Only the horizontal extent changes.
Monitor WindowRegistry::effective(const Monitor& m) const {
  Monitor out = m;
  std::int64_t left = m.work_x, right = std::int64_t{m.work_x} + m.work_width;
  for (const auto& [hwnd, bar] : appbars_) {
    if (!bar.strip) continue;
    const auto& strip = *bar.strip;
    // A bar belongs to the monitor that holds the centre of its strip, so bars docked on other
    // monitors are passed over.
    const std::int64_t cx = (std::int64_t{strip.left} + strip.right) / 2;
    const std::int64_t cy = (std::int64_t{strip.top} + strip.bottom) / 2;
    if (cx < m.x || cx >= std::int64_t{m.x} + m.width || cy < m.y || cy >= std::int64_t{m.y} + m.height) continue;
    if (bar.edge == AppBarEdge::Left) {
      // Taking the innermost edge means overlapping strips are not added up. With a work area of 0
      // to 1920, a left strip ending at 300 leaves x 300 and width 1620; a second one ending at
      // 200 changes nothing.
      left = std::max<std::int64_t>(left, strip.right);
    } else {
      right = std::min<std::int64_t>(right, strip.left);
    }
  }
  out.work_x = static_cast<std::int32_t>(left);
  // Bars that meet or cross leave a width of 0; a negative difference would turn into a huge
  // unsigned number.
  out.work_width = static_cast<std::uint32_t>(std::max<std::int64_t>(right - left, 0));
  return out;
}

Result<std::optional<Monitor>> WindowRegistry::current_monitor(const std::string& label) {
  TRY_VOID(take_failure(label, "current_monitor"));
  std::lock_guard lock(mutex_);
  const auto it = windows_.find(label);
  if (it == windows_.end()) return fail(window_not_found(label));
  const Monitor* m = monitor_holding(monitors_, it->second);
  // A window that lies on no monitor is a success with an empty value, unlike an unknown label,
  // which is an error.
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

// Hands out the failure planned by fail_next for this label and operation, once. It locks mutex_
// itself, so callers must not hold it.
Status WindowRegistry::take_failure(const std::string& label, const std::string& op) {
  std::lock_guard lock(mutex_);
  const auto it = failures_.find({label, op});
  if (it == failures_.end()) return {};
  auto error = std::move(it->second);
  failures_.erase(it);
  return fail(std::move(error));
}

// The common path of the setters: a planned failure first, then the lookup, then the change. fn
// runs with mutex_ held, so it must not call methods that lock or dispatch; callers that report an
// event do so after this returns. When it fails, fn has not run.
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
  // The failure check and this copy lock separately. A window destroyed in between is simply
  // reported as not found.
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

Result<double> WindowRegistry::scale_factor(const std::string& label) {
  TRY_VOID(take_failure(label, "scale_factor"));
  const auto w = info(label);
  if (!w) return fail(window_not_found(label));
  return w->scale_factor;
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
  // The state before the change is captured inside mutate, under the same lock as the change, and
  // decides afterwards which messages go out.
  bool was_minimized = false;
  bool was_focused = false;
  TRY_VOID(mutate(label, "minimize", [&](WindowInfo& w) {
    was_minimized = w.minimized;
    was_focused = w.focused;
    w.minimized = true;
    w.focused = false;
  }));
  // Minimizing twice succeeds but sends nothing the second time. Otherwise the size message and
  // Resized come first, then the loss of focus if the window had it.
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
  // Only a window that really was minimized reports a restore. The focus taken by minimize is not
  // given back here.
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
  // Shares the operation name with set_size, so a failure planned for "set_size" strikes whichever
  // of the two is called first.
  return mutate(label, "set_size", [&](WindowInfo& w) {
    w.width = width;
    w.height = height;
  });
}

Status WindowRegistry::set_position(const std::string& label, std::int32_t x, std::int32_t y) {
  // Taken here, before mutate would do it, so that a planned failure stops the move before any
  // procedure hears of it.
  TRY_VOID(take_failure(label, "set_position"));
  // Procedures may alter the proposed position before it is applied, so the window takes the
  // values in pos, not the arguments. For an unknown label pos comes back unchanged and mutate
  // reports the error.
  const WindowPos pos = window_pos_changing(label, WindowPos{0, 0, x, y, 0, 0, kSwpNoSize});
  TRY_VOID(mutate(label, "set_position", [&](WindowInfo& w) {
    w.x = pos.x;
    w.y = pos.y;
    // A procedure may have given the move a size too.
    if ((pos.flags & kSwpNoSize) == 0) {
      // Raised to at least 1 before the cast, since -1 would otherwise become 4294967295.
      w.width = static_cast<std::uint32_t>(std::max(pos.cx, 1));
      w.height = static_cast<std::uint32_t>(std::max(pos.cy, 1));
    }
  }));
  // Moved onto a monitor of another scale: the window takes that scale.
  bool rescaled = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    // Looked up again because the lock was released after the move and the window may be gone by
    // now.
    const Monitor* m = it == windows_.end() ? nullptr : monitor_holding(monitors_, it->second);
    if (m && m->scale_factor != it->second.scale_factor) {
      it->second.scale_factor = m->scale_factor;
      rescaled = true;
    }
  }
  // Dispatched after the scale is stored, so a handler that asks for the scale during Moved
  // already gets the new one.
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
  // The handler receives the event by reference and runs before dispatch returns, so its veto can
  // be read on the next line. A prevented close counts as success.
  dispatch(label, event);
  if (event.close_prevented) return {};
  // Goes through destroy's own checks, so a failure planned for "destroy" can also end a close.
  return destroy(label);
}

Status WindowRegistry::destroy(const std::string& label) {
  TRY_VOID(take_failure(label, "destroy"));
  if (!exists(label)) return fail(window_not_found(label));
  // The last message a window's procedures see.
  send_message(label, msg::kNcDestroy, 0, 0);
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    // Procedures ran without the lock on the message above, and one of them may have destroyed
    // this window already.
    if (it == windows_.end()) return fail(window_not_found(label));
    // The system forgets the bar, the procedures and the session
    // registration of a destroyed window.
    std::vector<NativeHandle> handles{it->second.hwnd};
    // A child window has a handle of its own with its own records, so it is cleaned up beside the
    // top-level one. This must happen before extras_ and windows_ are erased, because they hold
    // the handles.
    if (const auto extra = extras_.find(label); extra != extras_.end() && extra->second.child != 0) {
      handles.push_back(extra->second.child);
    }
    for (const NativeHandle h : handles) {
      appbars_.erase(h);
      subclasses_.erase(h);
      session_registered_.erase(h);
    }
    extras_.erase(label);
    windows_.erase(it);
  }
  // Sent once the window is out of the registry: a handler that looks the label up finds nothing
  // and may create a window with it again.
  WindowEvent event{WindowEventKind::Destroyed};
  dispatch(label, event);
  return {};
}

void WindowRegistry::user_focus(const std::string& label, bool focused) {
  {
    std::lock_guard lock(mutex_);
    const auto it = windows_.find(label);
    if (it == windows_.end()) return;
    // Gaining the focus takes it from every other window, while losing it touches only this one.
    // Unlike set_focus, this also dispatches a Focused event for the label.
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
  // Replaces the earlier handler. One that is running at that moment stays alive through the
  // shared pointer dispatch holds.
  handler_ = std::make_shared<EventHandler>(std::move(handler));
}

void WindowRegistry::fail_next(const std::string& label, const std::string& op, std::string error) {
  std::lock_guard lock(mutex_);
  failures_[{label, op}] = std::move(error);
}

// Runs the handler on the calling thread with no lock held by this function, so the handler may
// use the registry or replace itself. Callers must have released mutex_. The event is passed by
// reference to let the handler write its answer into it.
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
// A stack, as a procedure may send a message that starts another one, and kept per thread so that
// concurrent calls do not see each other's place.
thread_local std::vector<RunningSubclass> t_running_subclass;
}  // namespace

std::optional<std::string> WindowRegistry::label_of(NativeHandle hwnd) const {
  std::lock_guard lock(mutex_);
  const WindowInfo* w = by_handle(hwnd);
  if (!w) return std::nullopt;
  return w->label;
}

bool WindowRegistry::set_window_subclass(NativeHandle hwnd, SubclassProc proc, std::uintptr_t id,
                                         std::uintptr_t ref_data) {
  if (native_call_fails("SetWindowSubclass", hwnd)) return false;
  std::lock_guard lock(mutex_);
  if (!by_handle(hwnd)) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  auto& chain = subclasses_[hwnd];
  for (auto& sub : chain) {
    // Procedure and id together identify a subclass. Setting the same pair again only changes its
    // data and keeps its place in the chain; the same procedure with another id is a new entry.
    if (sub.proc == proc && sub.id == id) {
      sub.ref_data = ref_data;
      return true;
    }
  }
  chain.push_back(Subclass{proc, id, ref_data});
  return true;
}

bool WindowRegistry::remove_window_subclass(NativeHandle hwnd, SubclassProc proc, std::uintptr_t id) {
  note_call("RemoveWindowSubclass", hwnd);
  std::lock_guard lock(mutex_);
  const auto it = subclasses_.find(hwnd);
  if (it == subclasses_.end()) return false;
  auto& chain = it->second;
  const auto found =
      std::find_if(chain.begin(), chain.end(), [&](const Subclass& sub) { return sub.proc == proc && sub.id == id; });
  if (found == chain.end()) return false;
  chain.erase(found);
  return true;
}

// Passes a message on to the subclass installed before the running one. The search starts from the
// innermost call, so with nested messages the right place for this window is found. Outside a
// running procedure for this handle on this thread it returns 0.
std::intptr_t def_subclass_proc(NativeHandle hwnd, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam) {
  for (auto it = t_running_subclass.rbegin(); it != t_running_subclass.rend(); ++it) {
    if (it->hwnd == hwnd) return it->registry->call_chain(hwnd, it->index - 1, message, wparam, lparam);
  }
  return 0;
}

// Runs the entry at place index, counted from 1, so the newest subclass comes first and 0 means
// the chain is used up. With A and then B installed, a message starts at 2 and runs B; B's
// def_subclass_proc asks for 1 and runs A; A's asks for 0 and gets the framework's answer, 0.
std::intptr_t WindowRegistry::call_chain(NativeHandle hwnd, std::size_t index, std::uint32_t message,
                                         std::uintptr_t wparam, std::intptr_t lparam) {
  std::optional<Subclass> next;
  {
    std::lock_guard lock(mutex_);
    const auto it = subclasses_.find(hwnd);
    if (it != subclasses_.end()) {
      // Clamping turns the largest size_t passed by send_message into the newest entry, and keeps
      // the index in range when a procedure removed entries while it ran.
      index = std::min(index, it->second.size());
      // Copied out, because the procedure runs without the lock and may change the chain, itself
      // included.
      if (index > 0) next = it->second[index - 1];
    }
  }
  // The framework's own procedure.
  if (!next) return 0;
  // The clamped index is recorded, so def_subclass_proc continues from the place that really ran.
  t_running_subclass.push_back(RunningSubclass{this, hwnd, index});
  const std::intptr_t result = next->proc(hwnd, message, wparam, lparam, next->id, next->ref_data);
  t_running_subclass.pop_back();
  return result;
}

std::size_t WindowRegistry::subclass_count(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto w = windows_.find(label);
  if (w == windows_.end()) return 0;
  const auto it = subclasses_.find(w->second.hwnd);
  return it == subclasses_.end() ? 0 : it->second.size();
}

bool WindowRegistry::register_session_notification(NativeHandle hwnd, std::uint32_t flags) {
  (void)flags;  // only this session's changes are modelled
  if (native_call_fails("WTSRegisterSessionNotification", hwnd)) return false;
  std::lock_guard lock(mutex_);
  if (!by_handle(hwnd)) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  // Registrations are not counted: registering twice leaves one entry, and a single unregister
  // removes it.
  session_registered_[hwnd] = true;
  return true;
}

bool WindowRegistry::unregister_session_notification(NativeHandle hwnd) {
  if (native_call_fails("WTSUnRegisterSessionNotification", hwnd)) return false;
  std::lock_guard lock(mutex_);
  if (!by_handle(hwnd)) {
    set_last_error(kErrorInvalidWindowHandle);
    return false;
  }
  // A valid window that was not registered gets a different error code from an unknown handle.
  if (session_registered_.erase(hwnd) == 0) {
    set_last_error(kErrorInvalidParameter);
    return false;
  }
  return true;
}

bool WindowRegistry::session_notifications_registered(const std::string& label) const {
  std::lock_guard lock(mutex_);
  const auto w = windows_.find(label);
  return w != windows_.end() && session_registered_.contains(w->second.hwnd);
}

std::intptr_t WindowRegistry::send_message(const std::string& label, std::uint32_t message, std::uintptr_t wparam,
                                           std::intptr_t lparam) {
  // The system's messages go to the top-level window.
  NativeHandle hwnd = 0;
  {
    std::lock_guard lock(mutex_);
    const auto w = windows_.find(label);
    if (w == windows_.end()) return 0;
    hwnd = w->second.hwnd;
  }
  // The largest index stands for the newest subclass, whatever the length of the chain. The lock
  // is released by now, since call_chain takes it again.
  return call_chain(hwnd, std::numeric_limits<std::size_t>::max(), message, wparam, lparam);
}

void WindowRegistry::broadcast_setting_change(std::uintptr_t wparam) {
  // labels() returns a copy, so procedures may create or destroy windows during the loop. A label
  // that has gone by its turn is skipped by send_message.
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
    // Checked just before each send, so a window that an earlier procedure unregistered gets
    // nothing.
    if (session_notifications_registered(label)) send_message(label, msg::kSessionChange, event, 0);
  }
}

WindowPos WindowRegistry::window_pos_changing(const std::string& label, WindowPos pos) {
  {
    std::lock_guard lock(mutex_);
    const auto w = windows_.find(label);
    if (w == windows_.end()) return pos;
    // Filled in under the lock so that procedures see a complete proposal. Moving an 800 by 600
    // window to 50, 60 with kSwpNoSize set shows them x 50, y 60, cx 800 and cy 600.
    pos.hwnd = w->second.hwnd;
    // What the move leaves as it is reads as the window's present values.
    if ((pos.flags & kSwpNoMove) != 0) {
      pos.x = w->second.x;
      pos.y = w->second.y;
    }
    if ((pos.flags & kSwpNoSize) != 0) {
      pos.cx = static_cast<std::int32_t>(w->second.width);
      pos.cy = static_cast<std::int32_t>(w->second.height);
    }
  }
  // The message carries the address of the local copy, which procedures edit in place. That works
  // because send_message returns only after they have run; a procedure must not keep the pointer.
  send_message(label, msg::kWindowPosChanging, 0, reinterpret_cast<std::intptr_t>(&pos));
  return pos;
}

}  // namespace tovemar::platform
