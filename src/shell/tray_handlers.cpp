// Tray click and menu handlers.
#include "shell/tray_handlers.h"
#include "shell/prefs.h"

#include <cstdio>

#include "state/runtime_state.h"
#include "shell/boot.h"
#include "shell/dock.h"
#include "shell/hooks.h"
#include "shell/main_window.h"
#include "shell/secondary_windows.h"
#include "shell/start_with_session.h"
#include "shell/tray.h"
#include "platform/console.h"

namespace tovemar::shell {

namespace {

// Turns tray clicks and menu choices into actions on the window, the dock, the autostart entry and
// the application itself. Menu entries are matched by id, and an unknown id does nothing. The
// handlers return nothing to the platform, so the failures of toggling, showing, docking and the
// startup switch are printed here. The dock entries share one path that merges a small patch and
// applies the result.
state::AppRuntimeState& runtime(platform::App& app) { return *app.state<state::AppRuntimeState>("AppRuntimeState"); }

// The patch is merged first and the window follows it. If docking fails, the preferences are still
// announced and the menu rebuilt, because the stored values have changed either way.
void dock_steps(platform::App& app, const SidebarPrefsPatch& patch, const char* failure) {
  const auto merged = runtime(app).apply_sidebar_prefs_patch(patch);
  if (app.windows().exists(kMainLabel)) {
    if (auto docked = apply_sidebar_dock(app, kMainLabel, merged, false); !docked) {
      std::fprintf(stderr, "%s%s\n", failure, docked.error().c_str());
    }
  }
  emit_sidebar_prefs(app, merged);
  refresh_tray_menu(app);
}

}  // namespace

void handle_tray_icon_event(platform::App& app, platform::TrayClick click) {
  // Acting on one kind of click only keeps a press and its release from toggling the window twice.
  if (click != platform::TrayClick::LeftUp) return;
  platform::stdout_trace("tray.click.left.toggle");
  if (auto toggled = toggle_window_visibility(app, HideReason::TrayMenu); !toggled) {
    std::fprintf(stderr, "Tray click toggle failed: %s\n", toggled.error().c_str());
  }
}

void handle_tray_menu_event(platform::App& app, const std::string& id) {
  if (id == "toggle_visibility") {
    platform::stdout_trace("tray.menu.toggle_visibility");
    if (auto toggled = toggle_window_visibility(app, HideReason::TrayMenu); !toggled) {
      std::fprintf(stderr, "Tray menu toggle visibility failed: %s\n", toggled.error().c_str());
    }
  } else if (id == "open") {
    platform::stdout_trace("tray.menu.open");
    if (auto shown = show_main_window(app); !shown) {
      std::fprintf(stderr, "Tray menu open failed: %s\n", shown.error().c_str());
    }
  } else if (id == "pin_toggle") {
    platform::stdout_trace("tray.menu.pin_toggle");
    SidebarPrefsPatch patch;
    // Computed from the current preference, not from the menu's check mark. The side and width are
    // left out of the patch and so keep their values.
    patch.pinned = !runtime(app).read_sidebar_prefs().pinned;
    dock_steps(app, patch, "Failed to apply pin toggle from tray: ");
  } else if (id == "dock_right") {
    platform::stdout_trace("tray.menu.dock_right");
    SidebarPrefsPatch patch;
    patch.dock_side = DockSide::Right;
    dock_steps(app, patch, "Failed to apply dock right from tray: ");
  } else if (id == "dock_left") {
    platform::stdout_trace("tray.menu.dock_left");
    SidebarPrefsPatch patch;
    patch.dock_side = DockSide::Left;
    dock_steps(app, patch, "Failed to apply dock left from tray: ");
  } else if (id == "startup_toggle") {
    platform::stdout_trace("tray.menu.startup_toggle");
    // The same source as the menu's check mark, so the click reverses the state the menu is built
    // from.
    const bool on = start_with_session_on(app);
    if (auto set = startup_set_enabled(app, !on, std::nullopt); !set) {
      std::fprintf(stderr, "Tray startup toggle failed: %s\n", set.error().c_str());
      // The failed call returned before publishing, so the preference and the check mark are
      // brought back in line with the entry on disk.
      sync_startup_state(app);
    }
  } else if (id == "quit") {
    platform::stdout_trace("tray.menu.quit");
    const auto asked = request_notes_focus_close(app);
    // Quitting continues only when the call succeeds with false; an error or true ends the handler
    // here.
    if (!asked || *asked) return;
    // The second gate, asked only after the first has let the quit through; true again leaves the
    // application running.
    if (request_draft_flush_before_close(app, true)) return;
    exit_app(app);
  }
}

}  // namespace tovemar::shell
