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

// The display configuration changed (monitors added, removed or rescaled);
// sent to every window.
enum class WindowEventKind { CloseRequested, Destroyed, Focused, Moved, Resized, ScaleFactorChanged, DisplayChanged };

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
// "set_always_on_top", "create".
class WindowRegistry {
 public:
  using EventHandler = std::function<void(const std::string& label, WindowEvent& event)>;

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

 private:
  Status take_failure(const std::string& label, const std::string& op);
  Status mutate(const std::string& label, const std::string& op, const std::function<void(WindowInfo&)>& fn);
  void dispatch(const std::string& label, WindowEvent& event);

  // Plain, unranked: private to this class and never held across a call out
  // (see util/lock_ranks.h).
  mutable std::mutex mutex_;
  std::map<std::string, WindowInfo> windows_;
  std::map<std::pair<std::string, std::string>, std::string> failures_;
  std::shared_ptr<EventHandler> handler_;
  Monitor effective(const Monitor& m) const;
  std::map<std::string, std::optional<ScreenRect>> appbars_;
  std::vector<Monitor> monitors_{Monitor{"primary", 0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0, true}};
};

// The text of a missing window in the operations above.
std::string window_not_found(const std::string& label);

}  // namespace tovemar::platform
