// Sidebar preference commands.
#include "shell/sidebar_commands.h"
#include "shell/prefs.h"

#include <cstdio>

#include "state/runtime_state.h"
#include "shell/boot.h"
#include "shell/dock.h"
#include "shell/start_with_session.h"
#include "shell/tray.h"

namespace tovemar::shell {

namespace {
// Changes and reads the sidebar preferences for the interface. Both setters merge a patch into the
// shared runtime state first, then apply the merged result to the dock, announce it to the
// interface and rebuild the tray menu. The order matters, because the dock, the autostart entry
// and the menu all work from the merged preferences.
state::AppRuntimeState& runtime(platform::App& app) { return *app.state<state::AppRuntimeState>("AppRuntimeState"); }
}  // namespace

DockModeRecord dock_mode_record(const SidebarPrefs& prefs) {
  return DockModeRecord{prefs.pinned, prefs.dock_side, state::normalize_sidebar_width(prefs.width)};
}

SidebarPrefs set_sidebar_prefs(platform::App& app, SidebarPrefsPatch patch) {
  // Start with the session changes only through its own commands.
  patch.start_with_windows.reset();
  auto& state = runtime(app);
  const auto merged = state.apply_sidebar_prefs_patch(patch);
  // The optionals are tested for presence, not value: a patch with pinned = false still re-applies
  // the dock. A patch with only width = 400 does so when the sidebar is pinned; otherwise the
  // width is just stored.
  const bool dock_relevant = patch.pinned || patch.dock_side || (patch.width && merged.pinned);
  if (dock_relevant && app.windows().exists(kMainLabel)) {
    if (auto docked = apply_sidebar_dock(app, kMainLabel, merged, false); !docked) {
      std::fprintf(stderr, "Failed to apply dock update from frontend: %s\n", docked.error().c_str());
    }
  }
  if (patch.start_hidden_on_boot) {
    // Rewrites an entry that exists; never creates one.
    if (const auto path = startup_shortcut_path(); path && startup_entry_present(*path)) {
      // The writer reads start_hidden_on_boot back from the runtime state, so the patch must
      // already be merged here.
      if (auto written = write_startup_shortcut(app); !written) {
        std::fprintf(stderr, "Failed to refresh startup shortcut arguments: %s\n", written.error().c_str());
      }
    }
  }
  // Pending is the inverse of shown: true clears the flag, false sets it, and a patch without the
  // field leaves it alone.
  if (patch.did_show_tray_hint) state.tray_hint_pending.store(!*patch.did_show_tray_hint);
  emit_sidebar_prefs(app, merged);
  refresh_tray_menu(app);
  return merged;
}

Result<DockModeRecord> set_dock_mode(platform::App& app, bool enabled, DockSide side, std::uint32_t width_px) {
  SidebarPrefsPatch patch;
  patch.pinned = enabled;
  patch.dock_side = side;
  patch.width = width_px;
  const auto merged = runtime(app).apply_sidebar_prefs_patch(patch);
  // A dock failure goes back to the caller here, whereas set_sidebar_prefs prints it and carries
  // on.
  if (app.windows().exists(kMainLabel)) TRY_VOID(apply_sidebar_dock(app, kMainLabel, merged, false));
  emit_sidebar_prefs(app, merged);
  refresh_tray_menu(app);
  return dock_mode_record(merged);
}

SidebarPrefs get_sidebar_prefs(platform::App& app) { return runtime(app).read_sidebar_prefs(); }

DockModeRecord get_dock_state(platform::App& app) { return dock_mode_record(runtime(app).read_sidebar_prefs()); }

}  // namespace tovemar::shell
