// Windows of the headless back-end: every window the shell creates, with the
// state a desktop would show (visibility, minimised, focus, title, frame),
// the close request that the shell may prevent, and the window events.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace tovemar::platform {

// A monitor of the desktop, in physical pixels.
struct Monitor {
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 1920;
  std::uint32_t height = 1080;
  // The area left to windows (without panels and reserved strips).
  std::int32_t work_x = 0;
  std::int32_t work_y = 0;
  std::uint32_t work_width = 1920;
  std::uint32_t work_height = 1040;
  double scale_factor = 1.0;
  bool primary = false;
};

struct WindowConfig {
  std::string label;
  std::string url = "index.html";
  std::string title;
  double width = 800;  // logical pixels
  double height = 600;
  bool visible = true;
  bool focused = true;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool center = false;
  std::optional<std::pair<double, double>> min_size;  // logical pixels
};

// Invisible borders between a window's outer rectangle and its visible frame.
struct FrameInsets {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const FrameInsets&, const FrameInsets&) = default;
};

// A window as the desktop shows it. Position and size are physical pixels of
// the outer frame.
struct WindowInfo {
  std::string label;
  std::string url;
  std::string title;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> min_size;  // physical pixels
  std::optional<std::pair<std::uint32_t, std::uint32_t>> max_size;
  // The window's top-level native handle, given at creation.
  std::uint64_t hwnd = 0;
  // The invisible resize borders around the visible frame, in pixels at
  // scale 1 (scaled with the window); the outer frame is x, y, width, height.
  FrameInsets frame_insets;
};

// The events the framework reports for a window.
enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved, Resized, ScaleFactorChanged };

// A rectangle of the virtual screen in physical pixels.
struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

// Edges, positions and insets are 32-bit, as the system's are, and any
// 32-bit value reaches them (the desktop lines take one): a sum of two, or
// of a position and a size, is made in 64 bits and saturated back.
constexpr std::int32_t saturate_i32(std::int64_t v) {
  constexpr std::int64_t kLow = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kHigh = std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v < kLow ? kLow : (v > kHigh ? kHigh : v));
}

// The desktop as the dock talks to it, shaped like the system's own calls:
// numeric window and monitor handles, a per-thread last error, application
// bar messages with their data record, window moves with flags.
using NativeHandle = std::uintptr_t;  // a window handle; 0 is none
using MonitorHandle = std::int64_t;    // 0 is none

// The framework's native handle of a window that is not a desktop window.
inline constexpr const char* kNotAWindowHandle = "the native handle is not a window handle";

inline constexpr std::uint32_t kGaRoot = 2;
inline constexpr std::uint32_t kMonitorDefaultToNearest = 2;
inline constexpr std::uint32_t kMdtEffectiveDpi = 0;
inline constexpr std::uint32_t kSwpNoSize = 0x0001;
inline constexpr std::uint32_t kSwpNoMove = 0x0002;
inline constexpr std::uint32_t kSwpNoZOrder = 0x0004;
inline constexpr std::uint32_t kSwpNoActivate = 0x0010;
inline constexpr std::uint32_t kSwpNoOwnerZOrder = 0x0200;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidWindowHandle = 1400;

enum class AppBarEdge { Left = 0, Right = 2 };
enum class AppBarMessage { New = 0, Remove = 1, QueryPos = 2, SetPos = 3 };

struct AppBarData {
  std::uint32_t cb_size = 48;
  NativeHandle hwnd = 0;
  std::uint32_t callback_message = 0;
  std::uint32_t edge = 0;  // 0 left, 2 right
  ScreenRect rc;
  std::int64_t lparam = 0;
};

struct MonitorInfo {
  std::uint32_t cb_size = 40;
  ScreenRect monitor;
  ScreenRect work;
  std::uint32_t flags = 0;  // 1: the primary monitor
};

// A pending move of a window, as the window hears of it before it happens:
// the second parameter of msg::kWindowPosChanging points to it, and a
// procedure may rewrite it before the move takes effect. Outer frame,
// physical pixels.
struct WindowPos {
  NativeHandle hwnd = 0;
  NativeHandle insert_after = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t cx = 0;
  std::int32_t cy = 0;
  std::uint32_t flags = 0;
};

// Window messages with two parameters, and the subclass procedures that see
// a window's messages before the framework does.
namespace msg {
inline constexpr std::uint32_t kSize = 0x0005;
inline constexpr std::uint32_t kSettingChange = 0x001A;
inline constexpr std::uint32_t kWindowPosChanging = 0x0046;
inline constexpr std::uint32_t kDisplayChange = 0x007E;
inline constexpr std::uint32_t kNcDestroy = 0x0082;
inline constexpr std::uint32_t kPowerBroadcast = 0x0218;
inline constexpr std::uint32_t kSessionChange = 0x02B1;

// The first parameter of kSize.
inline constexpr std::uintptr_t kSizeRestored = 0;
inline constexpr std::uintptr_t kSizeMinimized = 1;
inline constexpr std::uintptr_t kSizeMaximized = 2;
inline constexpr std::uintptr_t kSizeMaxShow = 3;
inline constexpr std::uintptr_t kSizeMaxHide = 4;
// The first parameter of kPowerBroadcast.
inline constexpr std::uintptr_t kPowerSuspend = 4;
inline constexpr std::uintptr_t kPowerResumeSuspend = 7;
inline constexpr std::uintptr_t kPowerResumeAutomatic = 0x12;
// The first parameter of kSessionChange.
inline constexpr std::uintptr_t kSessionConsoleConnect = 1;
inline constexpr std::uintptr_t kSessionLogon = 5;
inline constexpr std::uintptr_t kSessionLock = 7;
inline constexpr std::uintptr_t kSessionUnlock = 8;
}  // namespace msg

// A subclass procedure: handle, message, the two parameters, the subclass id
// and its reference data. It passes the message on with def_subclass_proc.
using SubclassProc = std::intptr_t (*)(NativeHandle hwnd, std::uint32_t message, std::uintptr_t wparam,
                                       std::intptr_t lparam, std::uintptr_t id, std::uintptr_t ref_data);

// The readable text of a last-error code: the message and the code.
std::string system_error_text(std::uint32_t code);

struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;  // for Focused
  // For CloseRequested: set by a handler to keep the window open.
  bool close_prevented = false;
};

// Failures tests inject. The framework's operations fail once with an
// error text, per window and operation name (fail_next): "show", "hide",
// "set_focus", "minimize", "unminimize", "maximize", "is_visible",
// "is_minimized", "set_title", "set_size", "set_position", "close",
// "destroy", "set_always_on_top", "create", "scale_factor",
// "native_handle", "center", "set_min_size", "set_max_size",
// "current_monitor". The system's calls fail with a last-error code, per
// call name and for a number of calls (fail_native): see there.
class WindowRegistry {
 public:
  using EventHandler = std::function<void(const std::string& label, WindowEvent& event)>;

  WindowRegistry() = default;
  WindowRegistry(const WindowRegistry&) = delete;
  WindowRegistry& operator=(const WindowRegistry&) = delete;
  // The windows still open end with the desktop: their procedures get their
  // last message, so that what they own is freed.
  ~WindowRegistry();

  // Fails with "a window with label '<label>' already exists".
  Status create(const WindowConfig& config);
  bool exists(const std::string& label) const;
  std::optional<WindowInfo> info(const std::string& label) const;
  std::vector<std::string> labels() const;

  Result<bool> is_visible(const std::string& label);
  Result<bool> is_minimized(const std::string& label);
  Result<bool> is_focused(const std::string& label);
  // The window's scale factor as the framework reports it ("scale_factor"
  // may be made to fail once).
  Result<double> scale_factor(const std::string& label);
  Status show(const std::string& label);
  Status hide(const std::string& label);
  Status set_focus(const std::string& label);
  Status minimize(const std::string& label);
  Status unminimize(const std::string& label);
  Status set_title(const std::string& label, const std::string& title);
  Status set_url(const std::string& label, const std::string& url);
  // Logical size, scaled by the window's scale factor (halves away from zero).
  Status set_size(const std::string& label, double width, double height);
  Status set_physical_size(const std::string& label, std::uint32_t width, std::uint32_t height);
  Status set_position(const std::string& label, std::int32_t x, std::int32_t y);
  Status set_always_on_top(const std::string& label, bool on_top);
  Status set_scale_factor(const std::string& label, double scale);
  // Logical sizes; none clears the limit.
  Status set_min_size(const std::string& label, std::optional<std::pair<double, double>> size);
  Status set_max_size(const std::string& label, std::optional<std::pair<double, double>> size);
  // Centres the window in the work area of its monitor.
  Status center(const std::string& label);

  // The native side. The framework's handle of a window ("native_handle"
  // may be made to fail once with fail_next; kNotAWindowHandle after
  // use_foreign_handle).
  Result<NativeHandle> native_handle(const std::string& label);
  // The top-level window of a handle (kGaRoot); 0 for a handle it does not know.
  NativeHandle get_ancestor(NativeHandle hwnd, std::uint32_t flags);
  // The outer rectangle, and the visible frame without the invisible borders.
  bool get_window_rect(NativeHandle hwnd, ScreenRect& rect);
  bool extended_frame_bounds(NativeHandle hwnd, ScreenRect& rect);
  // Moves and sizes the outer rectangle (unless kSwpNoMove / kSwpNoSize).
  // The window's procedures hear of the move first (msg::kWindowPosChanging)
  // and may rewrite it.
  bool set_window_pos(NativeHandle hwnd, NativeHandle insert_after, std::int32_t x, std::int32_t y, std::int32_t cx,
                      std::int32_t cy, std::uint32_t flags);
  bool is_iconic(NativeHandle hwnd);
  // Application bars. New: 0 when the window is registered already. Remove:
  // always 1. QueryPos keeps the strip on its monitor and off the panels and
  // other bars of its edge (the screen-side edge moves inward); SetPos does
  // the same and reserves the strip, which leaves its monitor's work area.
  std::uint64_t app_bar_message(AppBarMessage message, AppBarData& data);
  // The monitor of a window (kMonitorDefaultToNearest), its rectangles and
  // its effective DPI (an HRESULT: negative on failure).
  MonitorHandle monitor_from_window(NativeHandle hwnd, std::uint32_t flags);
  bool get_monitor_info(MonitorHandle monitor, MonitorInfo& info);
  std::int32_t get_dpi_for_monitor(MonitorHandle monitor, std::uint32_t type, std::uint32_t& dpi_x,
                                   std::uint32_t& dpi_y);
  // The error code of the calling thread's last failed call above.
  static std::uint32_t last_error();

  // The registered bars and their strips (none before the first SetPos).
  std::map<NativeHandle, std::optional<ScreenRect>> appbars() const;
  // What tests set on the native side: a window's invisible borders; a
  // child handle the framework reports in place of the top-level one; a
  // handle of another kind; a window manager that places windows on a grid.
  Status set_frame_insets(const std::string& label, FrameInsets insets);
  Result<NativeHandle> use_child_handle(const std::string& label);
  Status use_foreign_handle(const std::string& label);
  Status set_position_grid(const std::string& label, std::int32_t grid);
  // The next `times` calls of `op` ("GetAncestor", "GetWindowRect",
  // "DwmGetWindowAttribute", "SetWindowPos", "ABM_NEW", "MonitorFromWindow",
  // "GetMonitorInfoW", "GetDpiForMonitor", "SetWindowSubclass",
  // "WTSRegisterSessionNotification", "WTSUnRegisterSessionNotification")
  // fail with `code` as last error (GetDpiForMonitor returns `code` as its
  // result; 0 answers a DPI of 0).
  void fail_native(const std::string& op, std::uint32_t code, int times = 1);
  // Hears every native call above as "<call> <handle>" in the order made.
  void on_native_call(std::function<void(const std::string&)> listener);

  // The desktop's monitors. The window's monitor is the one that holds the
  // centre of its frame; a window takes its monitor's scale factor.
  void set_monitors(std::vector<Monitor> monitors);
  std::vector<Monitor> monitors() const;
  Result<std::optional<Monitor>> current_monitor(const std::string& label);
  std::optional<Monitor> primary_monitor() const;
  // A close request: the handler may prevent it; otherwise the window is
  // destroyed (and the handler hears of that too).
  Status close(const std::string& label);
  Status destroy(const std::string& label);
  // What the user does to the window: focus changes and a close request.
  void user_focus(const std::string& label, bool focused);

  void on_event(EventHandler handler);
  void fail_next(const std::string& label, const std::string& op, std::string error);

  // The window a handle (top-level or child) belongs to; none for a handle
  // that names no window.
  std::optional<std::string> label_of(NativeHandle hwnd) const;
  // Installs a subclass procedure for `hwnd` (one per procedure and id:
  // installing it again replaces its reference data); the last one
  // installed sees a message first. The system's messages go to a window's
  // top-level handle, so a procedure for a child handle hears none of them.
  // False with the last error kErrorInvalidWindowHandle for a handle that
  // names no window.
  bool set_window_subclass(NativeHandle hwnd, SubclassProc proc, std::uintptr_t id, std::uintptr_t ref_data);
  bool remove_window_subclass(NativeHandle hwnd, SubclassProc proc, std::uintptr_t id);
  std::size_t subclass_count(const std::string& label) const;
  // Session changes reach only the windows registered for them. Unregistering
  // a window that is not registered fails too.
  bool register_session_notification(NativeHandle hwnd, std::uint32_t flags);
  bool unregister_session_notification(NativeHandle hwnd);
  bool session_notifications_registered(const std::string& label) const;

  // Delivers a message to the window's procedures.
  std::intptr_t send_message(const std::string& label, std::uint32_t message, std::uintptr_t wparam,
                             std::intptr_t lparam);
  // What the system sends every window: a changed setting, a changed
  // display (without changing the monitors), a power event; and to the
  // windows registered for it, a session change.
  void broadcast_setting_change(std::uintptr_t wparam);
  void broadcast_display_change();
  void broadcast_power(std::uintptr_t event);
  void broadcast_session_change(std::uintptr_t event);
  // The maximise button.
  Status maximize(const std::string& label);

 private:
  Status take_failure(const std::string& label, const std::string& op);
  Status mutate(const std::string& label, const std::string& op, const std::function<void(WindowInfo&)>& fn);
  void dispatch(const std::string& label, WindowEvent& event);
  friend std::intptr_t def_subclass_proc(NativeHandle, std::uint32_t, std::uintptr_t, std::intptr_t);
  // Runs the subclass at `index` and below (index counts from 1).
  std::intptr_t call_chain(NativeHandle hwnd, std::size_t index, std::uint32_t message, std::uintptr_t wparam,
                           std::intptr_t lparam);
  // Sends kWindowPosChanging for a move and returns the move as rewritten.
  WindowPos window_pos_changing(const std::string& label, WindowPos pos);
  void size_message(const std::string& label, std::uintptr_t code);

  struct Subclass {
    SubclassProc proc;
    std::uintptr_t id;
    std::uintptr_t ref_data;
  };

  // Plain, unranked: private to this class and never held across a call out
  // (see util/lock_ranks.h).
  mutable std::mutex mutex_;
  std::map<std::string, WindowInfo> windows_;
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  std::shared_ptr<EventHandler> handler_;
  Monitor effective(const Monitor& m) const;
  struct AppBar {
    AppBarEdge edge = AppBarEdge::Left;
    std::optional<ScreenRect> strip;
  };
  struct NativeFailure {
    std::uint32_t code = 0;
    int times = 0;
  };
  struct NativeExtras {
    NativeHandle child = 0;
    bool foreign = false;
    std::int32_t grid = 1;
  };
  std::optional<NativeFailure> take_native_failure(const std::string& op);
  static void set_last_error(std::uint32_t code);
  void note_call(const std::string& call, std::uint64_t handle);
  // A system call: logged, and when a failure was asked for, the last
  // error set and true.
  bool native_call_fails(const std::string& call, std::uint64_t handle);
  // The window of a top-level or child handle.
  WindowInfo* by_handle(NativeHandle hwnd);
  const WindowInfo* by_handle(NativeHandle hwnd) const;
  ScreenRect adjust_strip(NativeHandle hwnd, AppBarEdge edge, ScreenRect rc) const;
  std::map<NativeHandle, AppBar> appbars_;
  std::map<std::string, NativeFailure> native_failures_;
  std::map<std::string, NativeExtras> extras_;
  std::shared_ptr<std::function<void(const std::string&)>> call_listener_;
  std::vector<Monitor> monitors_{Monitor{"primary", 0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0, true}};
  // Keyed by the handle they were installed for.
  std::map<NativeHandle, std::vector<Subclass>> subclasses_;
  std::map<NativeHandle, bool> session_registered_;
};

// Called by a subclass procedure while it handles a message: passes the
// message on to the window's next procedure; the framework's own procedure,
// last in line, answers 0. Outside a procedure it answers 0.
std::intptr_t def_subclass_proc(NativeHandle hwnd, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam);

// The text of a missing window in the operations above.
std::string window_not_found(const std::string& label);

}  // namespace tovemar::platform
