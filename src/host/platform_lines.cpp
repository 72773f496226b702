// Platform lines of the headless host.
#include "host/platform_lines.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "json/json.h"
#include "config/permissions.h"
#include "platform/notifications.h"

namespace tovemar::host {

namespace {

using nlohmann::json;

// Absent, null and wrong-kind members all get the same refusal, which names the key. An empty
// string passes, so callers that need more than a string check it themselves.
Result<std::string> text_member(const json& request, const char* key) {
  const auto it = request.find(key);
  if (it == request.end() || !it->is_string()) return fail(std::string("platform line needs a string \"") + key + "\"");
  return it->get<std::string>();
}

// A member read through the same checked reading as command arguments:
// absent gives the fallback; null or any other wrong kind answers why, and
// the host goes on.
template <class T>
Result<T> member_or(const json& request, const char* key, T fallback) {
  const auto it = request.find(key);
  if (it == request.end()) return fallback;
  // T is deduced from the fallback, so the literal a caller writes sets both the default and the
  // range checked: std::int32_t{0} admits negative positions, while std::uint32_t{1920} makes a
  // width of -1 an error.
  auto value = tovemar::json::from_value<T>(*it);
  if (!value) return fail(std::string("invalid platform member `") + key + "`: " + value.error());
  return value;
}

json window_json(const platform::WindowInfo& w) {
  json out{{"label", w.label},       {"url", w.url},           {"title", w.title},
           {"visible", w.visible},   {"minimized", w.minimized}, {"focused", w.focused},
           {"resizable", w.resizable}, {"decorations", w.decorations}, {"alwaysOnTop", w.always_on_top},
           {"skipTaskbar", w.skip_taskbar}, {"x", w.x},          {"y", w.y},
           {"width", w.width},       {"height", w.height},     {"scaleFactor", w.scale_factor}};
  // A size limit that is not set is written as null, so the key is there for each window; a set
  // one is an array of its two numbers.
  out["minSize"] = w.min_size ? json::array({w.min_size->first, w.min_size->second}) : json(nullptr);
  out["maxSize"] = w.max_size ? json::array({w.max_size->first, w.max_size->second}) : json(nullptr);
  out["hwnd"] = w.hwnd;
  return out;
}

json rect_json(const platform::ScreenRect& r) {
  return {{"left", r.left}, {"top", r.top}, {"right", r.right}, {"bottom", r.bottom}};
}

// The monitors with the work areas the bars leave, the bars, and each
// window's outer rectangle and visible frame.
json desktop_json(platform::App& app) {
  // The work-area keys are the ones monitor_from reads, but the outer rectangle and the primary
  // flag are not written. Sending this list back through the "monitors" action would therefore
  // take the defaults for them.
  auto& windows = app.windows();
  json monitors = json::array();
  for (const auto& m : windows.monitors()) {
    monitors.push_back({{"name", m.name},
                        {"workX", m.work_x},
                        {"workY", m.work_y},
                        {"workWidth", m.work_width},
                        {"workHeight", m.work_height},
                        {"scale", m.scale_factor}});
  }
  json bars = json::array();
  for (const auto& [hwnd, strip] : windows.appbars()) {
    // An app bar that is registered but has no strip yet is still listed, with a null rect, so a
    // script can tell it from a bar that is not registered.
    bars.push_back({{"hwnd", hwnd}, {"rect", strip ? rect_json(*strip) : json(nullptr)}});
  }
  json frames = json::object();
  for (const auto& label : windows.labels()) {
    const auto w = windows.info(label);
    if (!w) continue;
    platform::ScreenRect outer;
    platform::ScreenRect frame;
    // Both rectangles must be readable. When either call fails the window is left out of "windows"
    // altogether, so an entry found there has both "outer" and "frame".
    if (windows.get_window_rect(w->hwnd, outer) && windows.extended_frame_bounds(w->hwnd, frame)) {
      frames[label] = {{"outer", rect_json(outer)}, {"frame", rect_json(frame)}};
    }
  }
  return {{"monitors", monitors}, {"appBars", bars}, {"windows", frames}};
}

json tray_json(const platform::TrayIcon& t) {
  json menu = json::array();
  for (const auto& e : t.menu) {
    // Separators carry nothing but their kind, and "checked" appears on check entries alone. There
    // is no default case, so a kind added to MenuEntry stays out of the answer until it gets a
    // case here.
    switch (e.kind) {
      case platform::MenuEntry::Kind::Separator:
        menu.push_back({{"kind", "separator"}});
        break;
      case platform::MenuEntry::Kind::Item:
        menu.push_back({{"kind", "item"}, {"id", e.id}, {"text", e.text}, {"enabled", e.enabled}});
        break;
      case platform::MenuEntry::Kind::Check:
        menu.push_back(
            {{"kind", "check"}, {"id", e.id}, {"text", e.text}, {"enabled", e.enabled}, {"checked", e.checked}});
        break;
    }
  }
  return {{"id", t.id}, {"tooltip", t.tooltip}, {"hasIcon", t.has_icon}, {"menuOnLeftClick", t.menu_on_left_click},
          {"menu", menu}};
}

// The rectangles are read as move_window reads a position: a number out of
// the member's range, or one that is no integer, is refused rather than
// wrapped or cast.
Result<platform::Monitor> monitor_from(const json& m) {
  platform::Monitor out;
  // The library's value() throws when a member is present with the wrong kind, and also when m is
  // not an object at all. The catch turns both into a refusal, so a list entry such as 5 ends
  // here, before the rectangle is read.
  try {
    out.name = m.value("name", std::string("monitor"));
    out.scale_factor = m.value("scale", 1.0);
    out.primary = m.value("primary", false);
  } catch (const std::exception& e) {
    return fail(std::string("invalid monitor: ") + e.what());
  }
  out.x = TRY(member_or(m, "x", std::int32_t{0}));
  out.y = TRY(member_or(m, "y", std::int32_t{0}));
  out.width = TRY(member_or(m, "width", std::uint32_t{1920}));
  out.height = TRY(member_or(m, "height", std::uint32_t{1080}));
  // The work area falls back to the outer rectangle just read, so these four lines must stay below
  // it. For example, {"width": 2560, "height": 1440, "workHeight": 1400} gives a work area of 2560
  // by 1400 at 0, 0, as if a bar 40 high stood at the bottom.
  out.work_x = TRY(member_or(m, "workX", out.x));
  out.work_y = TRY(member_or(m, "workY", out.y));
  out.work_width = TRY(member_or(m, "workWidth", out.width));
  out.work_height = TRY(member_or(m, "workHeight", out.height));
  return out;
}

Status set_monitors(platform::App& app, const json& list) {
  if (!list.is_array()) return fail("\"monitors\" must be an array");
  // All or nothing: the whole list is read into this vector first, and a bad entry returns through
  // TRY before the application is touched, so the monitors set earlier stay. An empty array is
  // accepted and hands over an empty list.
  std::vector<platform::Monitor> monitors;
  for (const auto& m : list) monitors.push_back(TRY(monitor_from(m)));
  app.windows().set_monitors(std::move(monitors));
  return {};
}

Result<platform::TrayClick> click_from(const std::string& text) {
  using C = platform::TrayClick;
  // "left" stands for the release of the button and "left_down" for the press, so a script acting
  // a full left click sends "left_down" and then "left". Names are compared exactly, including
  // case.
  static const std::pair<const char*, C> kClicks[] = {{"left", C::LeftUp},   {"left_down", C::LeftDown},
                                                      {"right", C::Right},   {"middle", C::Middle},
                                                      {"double", C::Double}, {"enter", C::Enter},
                                                      {"move", C::Move},     {"leave", C::Leave}};
  for (const auto& [name, click] : kClicks) {
    if (text == name) return click;
  }
  return fail("unknown tray click: " + text);
}

// Named first parameters of the power and session messages; a number is
// taken as it is.
using NamedCodes = std::pair<const char*, std::uintptr_t>;
constexpr NamedCodes kPowerEvents[] = {{"suspend", platform::msg::kPowerSuspend},
                                       {"resume", platform::msg::kPowerResumeSuspend},
                                       {"resume_automatic", platform::msg::kPowerResumeAutomatic}};
constexpr NamedCodes kSessionEvents[] = {{"console_connect", platform::msg::kSessionConsoleConnect},
                                         {"logon", platform::msg::kSessionLogon},
                                         {"lock", platform::msg::kSessionLock},
                                         {"unlock", platform::msg::kSessionUnlock}};

// Taking the table as a reference to an array lets N be deduced, so a row added to either table is
// searched without a count to update.
template <std::size_t N>
Result<std::uintptr_t> named_code(const json& request, const char* key, const NamedCodes (&names)[N]) {
  const auto it = request.find(key);
  // The parser stores a non-negative integer as unsigned, so 7 passes through without a look at
  // the table. A negative number or a fraction fails this test and reaches the last refusal, as
  // does an absent member.
  if (it != request.end() && it->is_number_unsigned()) return it->get<std::uintptr_t>();
  if (it != request.end() && it->is_string()) {
    for (const auto& [name, code] : names) {
      if (*it == name) return code;
    }
    return fail(std::string("unknown ") + key + ": " + it->get<std::string>());
  }
  return fail(std::string("platform line needs a string or a number \"") + key + "\"");
}

// The calling page of a line: absent or one of the application's own
// origins is local.
// The headless desktop's notifications are the recording service installed
// at start-up, the one reminders and the tray hint both go through.
Result<platform::RecordingNotificationService*> recorded_notifications(platform::App& app) {
  const auto notifier = app.states().try_get<platform::DesktopNotifier>();
  // The cast tells the recording service from any other notification service. The pointer handed
  // out is borrowed from the notifier in the application's states, so callers use it at once and
  // neither keep nor free it.
  auto* recorder = notifier ? dynamic_cast<platform::RecordingNotificationService*>(notifier->service.get()) : nullptr;
  if (!recorder) return fail("notifications are not recorded by this desktop");
  return recorder;
}

config::PageContext page_context(const json& request) {
  // The result goes into the permission check of the "plugin" action. A script sends "origin" when
  // it wants to act as a page from elsewhere.
  const auto it = request.find("origin");
  if (it == request.end() || !it->is_string() || config::is_local_origin(it->get<std::string>())) {
    return config::PageContext::Local;
  }
  return config::PageContext::Remote;
}

// Picks the branch by the action's name, and each branch returns, so their order does not matter.
// The success value is already JSON text: actions with nothing to report answer "null". TRY and
// TRY_VOID leave with the error at the first member that cannot be read, which is why the members
// are read before the call that changes the desktop.
Result<std::string> run_checked_platform_line(platform::App& app, const config::AppConfig& config,
                                              const std::string& action, const json& request) {
  auto& windows = app.windows();
  if (action == "asset") {
    const auto response = config::serve_asset(config.assets, TRY(member_or(request, "path", std::string("/"))));
    if (!response) return fail("asset not found");
    json out{{"path", response->path}, {"mimeType", response->mime_type}, {"body", response->body}};
    out["contentSecurityPolicy"] =
        response->content_security_policy ? json(*response->content_security_policy) : json(nullptr);
    return out.dump();
  }
  if (action == "plugin") {
    // A page calls a platform operation.
    const auto operation = TRY(text_member(request, "operation"));
    const auto window = TRY(text_member(request, "window"));
    // Admission comes before the operation is looked at, so a refused call has no effect. Opening
    // an address then has a second condition, the scope check on the url itself, because being
    // allowed the operation does not allow every address.
    TRY_VOID(config::admit_platform_call(*config.permissions, operation, window, window, page_context(request)));
    if (operation == "plugin:opener|open_url") {
      const auto url = TRY(text_member(request, "url"));
      if (!config::opener_url_in_scope(*config.permissions, url)) return fail("url not allowed: " + url);
      TRY_VOID(app.opener().open_url(url));
    }
    // What the application operations tell a page about the application.
    if (operation == "plugin:app|name") return json(config.package.name).dump();
    if (operation == "plugin:app|version") return json(config.version).dump();
    if (operation == "plugin:app|identifier") return json(config.identifier).dump();
    // An admitted operation that is not acted out above answers null, as does open_url after the
    // opener took the address. A script can thus test the permission check for operations this
    // host does nothing for.
    return json(nullptr).dump();
  }
  if (action == "navigate") {
    // A page of a window follows a link: the application's own pages load
    // in place; any other address goes to the opener, never into the window.
    const auto label = TRY(text_member(request, "label"));
    const auto url = TRY(text_member(request, "url"));
    // Checked before the address is judged, so an unknown window is an error even for a link that
    // would go to the opener and never touch the window.
    if (!windows.exists(label)) return fail(platform::window_not_found(label));
    if (config::is_application_page(url)) {
      TRY_VOID(windows.set_url(label, url));
      return json("loaded").dump();
    }
    if (!config::opener_url_in_scope(*config.permissions, url)) return fail("url not allowed: " + url);
    TRY_VOID(app.opener().open_url(url));
    return json("opened").dump();
  }
  if (action == "tray_click") {
    const auto click = TRY(click_from(TRY(text_member(request, "click"))));
    app.tray_event(click);
    return json(nullptr).dump();
  }
  if (action == "menu") {
    app.menu_event(TRY(text_member(request, "item")));
    return json(nullptr).dump();
  }
  if (action == "create_window") {
    // A window the interface opens itself (the notes-focus window).
    platform::WindowConfig config;
    // Inside this block `config` is the new window's settings and hides the function's parameter
    // of the same name.
    config.label = TRY(text_member(request, "label"));
    config.url = TRY(member_or(request, "url", std::string("index.html")));
    config.title = TRY(member_or(request, "title", std::string()));
    TRY_VOID(windows.create(config));
    return json(nullptr).dump();
  }
  if (action == "close_window") {
    TRY_VOID(windows.close(TRY(text_member(request, "label"))));
    return json(nullptr).dump();
  }
  if (action == "focus_window") {
    const auto label = TRY(text_member(request, "label"));
    // "focused" defaults to true; a script sends false to act the window losing the focus.
    windows.user_focus(label, TRY(member_or(request, "focused", true)));
    return json(nullptr).dump();
  }
  if (action == "minimize_window") {
    TRY_VOID(windows.minimize(TRY(text_member(request, "label"))));
    return json(nullptr).dump();
  }
  if (action == "restore_window") {
    TRY_VOID(windows.unminimize(TRY(text_member(request, "label"))));
    return json(nullptr).dump();
  }
  if (action == "maximize_window") {
    TRY_VOID(windows.maximize(TRY(text_member(request, "label"))));
    return json(nullptr).dump();
  }
  if (action == "power") {
    // The name is resolved before the broadcast, so an unknown event reaches no window. Codes
    // without a name in the table can still be sent as numbers.
    windows.broadcast_power(TRY(named_code(request, "event", kPowerEvents)));
    return json(nullptr).dump();
  }
  if (action == "session") {
    windows.broadcast_session_change(TRY(named_code(request, "event", kSessionEvents)));
    return json(nullptr).dump();
  }
  if (action == "setting_change") {
    windows.broadcast_setting_change(TRY(member_or(request, "wParam", std::uintptr_t{0})));
    return json(nullptr).dump();
  }
  if (action == "display_change") {
    windows.broadcast_display_change();
    return json(nullptr).dump();
  }
  if (action == "message") {
    // Any message to one window, by number.
    const auto label = TRY(text_member(request, "label"));
    // Tested here so that an unknown label is answered as an error, not as a message result. The
    // last argument of the send below is fixed at 0; a line can set the message number and wParam
    // alone.
    if (!windows.exists(label)) return fail(platform::window_not_found(label));
    const auto message = TRY(member_or(request, "message", std::uint32_t{0}));
    const auto wparam = TRY(member_or(request, "wParam", std::uintptr_t{0}));
    return json(windows.send_message(label, message, wparam, 0)).dump();
  }
  if (action == "settle") {
    // Waits for the shell's background threads (re-checks, restore timers,
    // recovery runs) to end.
    app.wait_detached();
    // Reached once the wait has returned, so the answer tells the script that it can now look at
    // the outcome of those threads.
    return json(nullptr).dump();
  }
  if (action == "move_window") {
    const auto label = TRY(text_member(request, "label"));
    const auto x = TRY(member_or(request, "x", std::int32_t{0}));
    const auto y = TRY(member_or(request, "y", std::int32_t{0}));
    TRY_VOID(windows.set_position(label, x, y));
    return json(nullptr).dump();
  }
  if (action == "shortcut") {
    const auto accelerator = TRY(text_member(request, "accelerator"));
    // Anything but exactly "released" counts as a press, an absent "state" included. A release has
    // to be sent as a line of its own.
    const bool pressed = TRY(member_or(request, "state", std::string("pressed"))) != "released";
    return json(app.shortcuts().press(accelerator, pressed)).dump();
  }
  if (action == "frame_insets") {
    const auto label = TRY(text_member(request, "label"));
    platform::FrameInsets insets;
    // A side left out of the line is passed as 0, so a script changing one side repeats the others
    // it wants to keep.
    insets.left = TRY(member_or(request, "left", std::int32_t{0}));
    insets.top = TRY(member_or(request, "top", std::int32_t{0}));
    insets.right = TRY(member_or(request, "right", std::int32_t{0}));
    insets.bottom = TRY(member_or(request, "bottom", std::int32_t{0}));
    TRY_VOID(windows.set_frame_insets(label, insets));
    return json(nullptr).dump();
  }
  if (action == "desktop") return desktop_json(app).dump();
  if (action == "monitors") {
    // A missing member is passed on as null, which set_monitors refuses as not being an array, so
    // this case needs no message of its own.
    TRY_VOID(set_monitors(app, request.contains("monitors") ? request["monitors"] : json()));
    return json(nullptr).dump();
  }
  if (action == "fail_next") {
    const auto op = TRY(text_member(request, "op"));
    const auto error = TRY(text_member(request, "error"));
    // The presence of "label" chooses the target: with it the failure is set up for that window,
    // without it for the tray.
    if (request.contains("label")) {
      windows.fail_next(TRY(text_member(request, "label")), op, error);
    } else {
      app.tray().fail_next(op, error);
    }
    return json(nullptr).dump();
  }
  if (action == "notifications_unavailable") {
    const auto it = request.find("error");
    // A string "error" is passed on as the failure text; without one, or with another kind, an
    // empty optional goes in its place.
    TRY(recorded_notifications(app))->fail_with(it != request.end() && it->is_string()
                                                    ? std::optional(it->get<std::string>())
                                                    : std::nullopt);
    return json(nullptr).dump();
  }
  if (action == "windows") {
    json out = json::object();
    for (const auto& label : windows.labels()) {
      if (auto w = windows.info(label)) out[label] = window_json(*w);
    }
    return out.dump();
  }
  if (action == "tray") {
    const auto tray = app.tray().get(TRY(member_or(request, "trayId", std::string("main-tray"))));
    // An unknown tray id is answered with null rather than an error, so a script can ask whether
    // the tray is there.
    return tray ? tray_json(*tray).dump() : json(nullptr).dump();
  }
  if (action == "shortcuts") return json(app.shortcuts().registered()).dump();
  if (action == "notifications") {
    json out = json::array();
    for (const auto& n : TRY(recorded_notifications(app))->shown()) {
      out.push_back({{"title", n.title}, {"body", n.body}});
    }
    return out.dump();
  }
  if (action == "opened") return json(app.opener().opened()).dump();
  return fail("unknown platform action: " + action);
}

}  // namespace

Result<std::string> run_platform_line(platform::App& app, const config::AppConfig& config,
                                      const std::string& action, const json& request) {
  // Every member is read through a checked reading; should a reader still
  // throw, the line is answered with why and the host goes on.
  try {
    return run_checked_platform_line(app, config, action, request);
  } catch (const std::exception& e) {
    // Besides reading, writing an answer can throw: dump() refuses strings that are not valid
    // UTF-8. What a branch changed before the throw stays changed, so an error here does not mean
    // that nothing happened.
    return fail(std::string("platform line failed: ") + e.what());
  }
}

void prepare_headless_desktop(platform::App& app) {
  // Nothing of this desktop moves on its own: the dock placement's pauses
  // between its system calls pass at once. The shell's timers (the window
  // re-check, the restore timer, the offsets of a recovery run) keep their
  // time: they are what lets a recovery outlast a settling placement.
  app.set_sleeper([](std::chrono::milliseconds duration) {
    // The limit separates the two kinds of pause: 149 ms returns at once, 150 ms really sleeps. A
    // new placement pause has to stay below it and a new shell timer at or above it to behave as
    // described.
    if (duration >= std::chrono::milliseconds(150)) std::this_thread::sleep_for(duration);
  });
  // The sleeper is already set by now, so it applies even when this variable is unset, empty or
  // unreadable.
  const char* text = std::getenv("TOVEMAR_HEADLESS_DESKTOP");
  if (!text || !*text) return;
  // With exceptions turned off, bad JSON gives a discarded value, which is not an object, so the
  // next line covers it as well.
  const auto parsed = json::parse(text, nullptr, false);
  if (!parsed.is_object()) return;
  // Like a setting that is not a JSON object, monitors that cannot be read
  // leave the desktop as it starts: the host has no answer to give them yet.
  if (parsed.contains("monitors")) (void)set_monitors(app, parsed["monitors"]);
  if (const auto it = parsed.find("takenShortcuts"); it != parsed.end() && it->is_array()) {
    for (const auto& s : *it) {
      if (s.is_string()) app.shortcuts().take_elsewhere(s.get<std::string>());
    }
  }
  if (const auto it = parsed.find("shortcutServiceError"); it != parsed.end() && it->is_string()) {
    app.shortcuts().fail_service(it->get<std::string>());
  }
  if (const auto it = parsed.find("trayError"); it != parsed.end() && it->is_string()) {
    // Arms the failure for the tray's "create" operation, so it must be in place before start-up
    // creates the tray.
    app.tray().fail_next("create", it->get<std::string>());
  }
  if (const auto it = parsed.find("notificationsUnavailable"); it != parsed.end() && it->is_string()) {
    if (auto recorder = recorded_notifications(app)) (*recorder)->fail_with(it->get<std::string>());
  }
}

}  // namespace tovemar::host
