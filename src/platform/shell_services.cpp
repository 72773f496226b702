// Desktop services of the headless back-end.
#include "platform/shell_services.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/child_process.h"
#include "platform/console.h"

namespace tovemar::platform {

// Needs mutex_ held by the caller, as both create and set_menu do. Erasing the entry before
// returning makes a planned failure strike once; the text is moved out first because the erase
// destroys it.
Status Tray::take_failure(const std::string& op) {
  const auto it = failures_.find(op);
  if (it == failures_.end()) return {};
  auto error = std::move(it->second);
  failures_.erase(it);
  return fail(std::move(error));
}

Status Tray::create(TrayIcon icon) {
  std::lock_guard lock(mutex_);
  // A planned failure comes before the duplicate check and returns without touching icons_, so the
  // same call can succeed when repeated.
  TRY_VOID(take_failure("create"));
  if (icons_.contains(icon.id)) return fail(fmt::format("tray icon '{}' already exists", icon.id));
  // The key is its own copy, so moving the icon, id included, into the map cannot disturb it.
  const std::string id = icon.id;
  icons_.emplace(id, std::move(icon));
  return {};
}

// Returns a copy, so the caller can read it after the lock is released; later changes to the menu
// do not show in it.
std::optional<TrayIcon> Tray::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const auto it = icons_.find(id);
  if (it == icons_.end()) return std::nullopt;
  return it->second;
}

Status Tray::set_menu(const std::string& id, std::vector<MenuEntry> menu) {
  std::lock_guard lock(mutex_);
  TRY_VOID(take_failure("set_menu"));
  const auto it = icons_.find(id);
  if (it == icons_.end()) return fail(fmt::format("tray icon '{}' was not found", id));
  it->second.menu = std::move(menu);
  return {};
}

void Tray::fail_next(const std::string& op, std::string error) {
  std::lock_guard lock(mutex_);
  // A second failure for the same operation replaces the one still waiting; they do not queue.
  failures_[op] = std::move(error);
}

Status GlobalShortcuts::add_service() {
  std::lock_guard lock(mutex_);
  // The optional is emptied before the failure is returned, so the next call succeeds.
  if (service_failure_) {
    auto error = std::move(*service_failure_);
    service_failure_.reset();
    return fail(std::move(error));
  }
  return {};
}

void GlobalShortcuts::fail_service(std::string error) {
  std::lock_guard lock(mutex_);
  service_failure_ = std::move(error);
}

Status GlobalShortcuts::register_shortcut(const std::string& accelerator, Handler handler) {
  std::lock_guard lock(mutex_);
  // An accelerator is refused whether this object holds it or take_elsewhere marked it. The first
  // handler stays in place on a duplicate.
  if (handlers_.contains(accelerator) || taken_.contains(accelerator)) {
    return fail(fmt::format("shortcut '{}' is already registered", accelerator));
  }
  handlers_.emplace(accelerator, std::make_shared<Handler>(std::move(handler)));
  return {};
}

std::vector<std::string> GlobalShortcuts::registered() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [accelerator, handler] : handlers_) out.push_back(accelerator);
  return out;
}

bool GlobalShortcuts::press(const std::string& accelerator, bool pressed) {
  // The shared pointer keeps the handler alive once the lock is gone. The handler runs unlocked,
  // so it may call back into this object, for instance to register another shortcut, without
  // deadlocking.
  std::shared_ptr<Handler> handler;
  {
    std::lock_guard lock(mutex_);
    const auto it = handlers_.find(accelerator);
    if (it == handlers_.end()) return false;
    handler = it->second;
  }
  (*handler)(accelerator, pressed);
  return true;
}

void GlobalShortcuts::take_elsewhere(const std::string& accelerator) {
  std::lock_guard lock(mutex_);
  // Affects later registrations only: a handler already registered for this accelerator stays and
  // still answers press.
  taken_.insert(accelerator);
}

bool opener_url_allowed(std::string_view url) {
  for (const std::string_view prefix : {"mailto:", "tel:", "http://", "https://"}) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

Status Opener::open_url(const std::string& url) {
  if (!opener_url_allowed(url)) return fail("url not allowed: " + url);
  bool launch = false;
  {
    std::lock_guard lock(mutex_);
    // Recorded before the launch, so an address whose handler fails to start still appears in
    // opened(). The flag is copied so that the process is started without the lock.
    opened_.push_back(url);
    launch = launch_;
  }
  if (launch) return launch_desktop_handler(url);
  return {};
}

// A NUL byte is refused because program arguments are C strings and the path would end there. So
// "/tmp/a" passes, while "tmp/a", "-a" and an empty path fail and are not recorded.
Status Opener::open_path(const std::string& path) {
  // Absolute, so the handler never reads it as an option or an address.
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    return fail("path not allowed: " + path);
  }
  bool launch = false;
  {
    std::lock_guard lock(mutex_);
    opened_.push_back(path);
    launch = launch_;
  }
  if (launch) {
    if (auto started = open_with_desktop(path, "the file"); !started) {
      return fail("failed to open url: " + started.error().text);
    }
  }
  return {};
}

void Opener::set_launch(bool launch) {
  std::lock_guard lock(mutex_);
  launch_ = launch;
}

Status launch_desktop_handler(const std::string& url) {
  if (auto started = open_with_desktop(url, "the address"); !started) {
    return fail("failed to open url: " + started.error().text);
  }
  return {};
}

namespace {

bool display_set() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as no display.
    if (value && *value) return true;
  }
  return false;
}

// The diagnostic line's text for an xdg-open that ended in failure (none for
// a success).
std::optional<std::string> desktop_opener_failure(std::string_view what, const ChildExit& exit, bool has_display) {
  if (exit.success()) return std::nullopt;
  // xdg-open's documented exit codes.
  std::string why;
  // Without an exit code the child was ended by a signal, so the code must be tested before the
  // switch dereferences it.
  if (!exit.code) {
    why = fmt::format("xdg-open was ended by signal {}", exit.signal.value_or(0));
  } else {
    switch (*exit.code) {
      case 1: why = "xdg-open refused its arguments (exit code 1)"; break;
      case 2: why = "xdg-open did not find it (exit code 2)"; break;
      case 3: why = "xdg-open found no program to open it with (exit code 3)"; break;
      case 4: why = "the program xdg-open chose failed (exit code 4)"; break;
      default: why = fmt::format("xdg-open ended with exit code {}", *exit.code); break;
    }
  }
  // Added to whichever reason was chosen, since a missing display may be the cause behind several
  // of the exit codes.
  if (!has_display) why += "; no display is set (DISPLAY and WAYLAND_DISPLAY are empty)";
  return fmt::format("{} could not be opened: {}", what, why);
}

}  // namespace

tovemar::Expected<void, SpawnError> open_with_desktop(const std::string& target, std::string_view what) {
  ChildCommand command{.program = "xdg-open", .args = {target}};
  // The callback runs after this function may have returned, so it owns a string copy of the view.
  // The display variables are read when xdg-open ends, not when it starts.
  auto started = spawn_outliving(command, [what = std::string(what)](const ChildExit& exit) {
    if (auto line = desktop_opener_failure(what, exit, display_set())) stderr_diagnostic(*line);
  });
  // A failed start is both printed here and returned, so callers need not print it again.
  if (!started) {
    stderr_diagnostic(fmt::format("{} could not be opened: xdg-open could not be started: {}", what,
                                  started.error().text));
  }
  return started;
}

std::vector<std::string> Opener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace tovemar::platform
