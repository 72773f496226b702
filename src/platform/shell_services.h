// Desktop services of the headless back-end that the shell drives: the tray
// icon and its menu, global shortcuts, and the opener.
// Each keeps what a desktop would show, so tests can look and act.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "util/result.h"

namespace tovemar::platform {

struct MenuEntry {
  enum class Kind { Item, Check, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool checked = false;
  bool enabled = true;
};

struct TrayIcon {
  std::string id;
  std::string tooltip;
  bool has_icon = false;
  bool menu_on_left_click = true;
  std::vector<MenuEntry> menu;
};

enum class TrayClick { LeftUp, LeftDown, Right, Middle, Double, Enter, Move, Leave };

class Tray {
 public:
  // "create" and "set_menu" may be made to fail once.
  Status create(TrayIcon icon);
  std::optional<TrayIcon> get(const std::string& id) const;
  Status set_menu(const std::string& id, std::vector<MenuEntry> menu);
  void fail_next(const std::string& op, std::string error);

 private:
  Status take_failure(const std::string& op);
  // Plain, unranked: private to this class and never held across a call out
  // (see util/lock_ranks.h).
  mutable std::mutex mutex_;
  std::map<std::string, TrayIcon> icons_;
  std::map<std::string, std::string> failures_;
};

class GlobalShortcuts {
 public:
  using Handler = std::function<void(const std::string& accelerator, bool pressed)>;
  // Registers an accelerator ("ctrl+alt+a"); an accelerator already taken
  // fails with "shortcut '<accelerator>' is already registered".
  Status register_shortcut(const std::string& accelerator, Handler handler);
  std::vector<std::string> registered() const;
  // The desktop: the accelerator went down (pressed) or up. False when
  // nothing is registered for it.
  bool press(const std::string& accelerator, bool pressed);
  // Another program holds the accelerator: registering it fails.
  void take_elsewhere(const std::string& accelerator);
  // Adding the service fails once with the text.
  void fail_service(std::string error);
  Status add_service();

 private:
  // Plain, unranked: private to this class and never held across a call out
  // (see util/lock_ranks.h).
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Handler>> handlers_;
  std::set<std::string> taken_;
  std::optional<std::string> service_failure_;
};

// Hands addresses to the desktop's default handler. The headless back-end
// records them; a desktop back-end also starts the handler.
class Opener {
 public:
  // Starts "xdg-open <url>" for every address that passes the scope check.
  void set_launch(bool launch);
  // Only mailto:, tel:, http:// and https:// addresses go out; anything else
  // fails with "url not allowed: <url>".
  Status open_url(const std::string& url);
  // A local file or folder, given as an absolute path, opened with the
  // program the desktop associates with it; anything else fails with "path
  // not allowed: <path>". Recorded beside the addresses.
  Status open_path(const std::string& path);
  std::vector<std::string> opened() const;

 private:
  // Plain, unranked: private to this class and never held across a call out
  // (see util/lock_ranks.h).
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
  bool launch_ = false;
};

// Starts the desktop's handler for an address: "xdg-open" found on PATH,
// given the address as its one argument (an argument vector, never a shell
// command line), and not waited for beyond its start.
Status launch_desktop_handler(const std::string& url);

// Opens `target` (an address, or an absolute path) with the user's program
// for it through "xdg-open", not waited for beyond its start. What xdg-open
// starts (the file manager, the browser) is the user's and outlives the
// application: its own session, not ended by quitting or by the
// application's death. A failure to start is returned; xdg-open's own later
// failure (nothing set up to open it, no display) cannot change the answer
// any more, so one diagnostic line on standard error says it, naming the
// target as `what` ("the folder", "the address").
tovemar::Expected<void, SpawnError> open_with_desktop(const std::string& target, std::string_view what);

// The scope of addresses the opener may hand out.
bool opener_url_allowed(std::string_view url);

}  // namespace tovemar::platform
