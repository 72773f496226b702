// Windows of the headless back-end: every window the shell creates, with the
// state a desktop would show (visibility, minimised, focus, title, frame),
// the close request that the shell may prevent, and the window events.
#pragma once

#include <cstdint>
#include <functional>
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
};

// The events the framework reports for a window.
enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved, Resized, ScaleFactorChanged };

// Native windows, shaped like the desktop system's own: a handle per window,
// messages with two parameters, subclass procedures that see a window's
// messages before the framework does, and session notifications.
using NativeHandle = std::uintptr_t;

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

// The pending move of kWindowPosChanging; the second parameter points to it
// and a procedure may rewrite it before the move takes effect. Outer frame,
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
inline constexpr std::uint32_t kSwpNoSize = 0x0001;
inline constexpr std::uint32_t kSwpNoMove = 0x0002;

// A subclass procedure: handle, message, the two parameters, the subclass id
// and its reference data. It passes the message on with def_subclass_proc.
using SubclassProc = std::intptr_t (*)(NativeHandle hwnd, std::uint32_t message, std::uintptr_t wparam,
                                       std::intptr_t lparam, std::uintptr_t id, std::uintptr_t ref_data);

// A rectangle of the virtual screen in physical pixels.
struct ScreenRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  friend bool operator==(const ScreenRect&, const ScreenRect&) = default;
};

enum class AppBarEdge { Left = 0, Right = 2 };

struct WindowEvent {
  WindowEventKind kind;
  bool focused = false;  // for Focused
  // For CloseRequested: set by a handler to keep the window open.
  bool close_prevented = false;
};

// The operations a test may make fail once, by name: "show", "hide",
// "set_focus", "minimize", "unminimize", "is_visible", "is_minimized",
// "set_title", "set_size", "set_position", "close", "destroy",
// "set_always_on_top", "create", "native_handle", "set_window_subclass",
// "register_session_notification", "unregister_session_notification".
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

  // Screen-edge strips (application bars). A positioned bar takes its strip
  // out of its monitor's work area. "appbar_new" may be made to fail once.
  bool appbar_new(const std::string& label);
  void appbar_remove(const std::string& label);
  // The system's proposal for a strip: the rectangle kept inside its monitor.
  ScreenRect appbar_query_pos(const std::string& label, AppBarEdge edge, ScreenRect rect);
  ScreenRect appbar_set_pos(const std::string& label, AppBarEdge edge, ScreenRect rect);
  // The registered bars and their strips (none before the first position).
  std::map<std::string, std::optional<ScreenRect>> appbars() const;
  // Position and size of the window's frame in one move (physical pixels).
  Status set_frame(const std::string& label, ScreenRect rect);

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

  // The window's native handle; handles are never reused.
  Result<NativeHandle> native_handle(const std::string& label);
  // The top-level window of a handle (every window here is one); 0 for a
  // handle that names no window.
  NativeHandle root_window(NativeHandle hwnd) const;
  std::optional<std::string> label_of(NativeHandle hwnd) const;
  bool is_iconic(NativeHandle hwnd) const;
  // Installs a subclass procedure (one per procedure and id: installing it
  // again replaces its reference data). The last one installed sees a
  // message first.
  Status set_window_subclass(NativeHandle hwnd, SubclassProc proc, std::uintptr_t id, std::uintptr_t ref_data);
  bool remove_window_subclass(NativeHandle hwnd, SubclassProc proc, std::uintptr_t id);
  std::size_t subclass_count(const std::string& label) const;
  // Session changes reach only the windows registered for them.
  Status register_session_notification(NativeHandle hwnd, std::uint32_t flags);
  Status unregister_session_notification(NativeHandle hwnd);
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
  std::map<std::string, std::optional<ScreenRect>> appbars_;
  std::vector<Monitor> monitors_{Monitor{"primary", 0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0, true}};
  std::map<std::string, NativeHandle> handles_;
  NativeHandle next_handle_ = 0x3f0;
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
