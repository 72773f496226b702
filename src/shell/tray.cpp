// The tray icon, its menu and the hide to the tray.
#include "shell/tray.h"
#include "shell/prefs.h"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "state/runtime_state.h"
#include "shell/boot.h"
#include "shell/dock.h"
#include "shell/locale.h"
#include "shell/start_with_session.h"
#include "json/json.h"
#include "platform/console.h"
#include "platform/notifications.h"

namespace tovemar::shell {

namespace {

// Builds the tray icon and its menu, and hides the main window to the tray. The menu is rebuilt as
// a whole from the preferences, the window's visibility and the autostart entry, so code that
// changes one of these calls refresh_tray_menu afterwards. The first successful hide also tries to
// tell the user where the window went, using a stored preference and a pending flag in the runtime
// state to avoid repeating itself.
state::AppRuntimeState& runtime(platform::App& app) { return *app.state<state::AppRuntimeState>("AppRuntimeState"); }

platform::MenuEntry item(const char* id, std::string_view label) {
  return platform::MenuEntry{platform::MenuEntry::Kind::Item, id, std::string(label), false, true};
}
platform::MenuEntry check(const char* id, std::string_view label, bool checked) {
  return platform::MenuEntry{platform::MenuEntry::Kind::Check, id, std::string(label), checked, true};
}
platform::MenuEntry separator() { return platform::MenuEntry{platform::MenuEntry::Kind::Separator, "", "", false, true}; }

}  // namespace

std::string_view hide_reason_text(HideReason reason) {
  switch (reason) {
    case HideReason::CloseButton:
      return "close_button";
    case HideReason::TrayMenu:
      return "tray_menu";
    case HideReason::Hotkey:
      return "hotkey";
    case HideReason::InApp:
      return "in_app";
  }
  // Reached only by a value outside the enumerators; it keeps the function defined for such a
  // value.
  return "in_app";
}

bool main_window_visible(platform::App& app) {
  auto& windows = app.windows();
  if (!windows.exists(kMainLabel)) return false;
  const bool visible = windows.is_visible(kMainLabel).value_or(false);
  const bool minimized = windows.is_minimized(kMainLabel).value_or(false);
  return visible && !minimized;
}

void emit_sidebar_prefs(platform::App& app, const SidebarPrefs& prefs) {
  // Serialising can fail as well as sending; both errors end in the one message below.
  auto text = json::to_text(prefs);
  Status sent = text ? app.emit_text("tovemar://sidebar-prefs-updated", *text) : Status(fail(text.error()));
  if (!sent) std::fprintf(stderr, "Failed to emit sidebar prefs update: %s\n", sent.error().c_str());
}

Result<std::vector<platform::MenuEntry>> build_tray_menu(platform::App& app, const SidebarPrefs& prefs,
                                                         bool main_visible) {
  const NativeCopy copy = native_copy_or_english(app);
  // Taken from the entry on disk rather than from the passed preferences, so the check mark
  // follows a file that was added or removed outside the application.
  const bool startup_on = start_with_session_on(app);
  // The ids are the strings handle_tray_menu_event compares against, so both places must change
  // together. The left entry tests for "not right", which leaves exactly one of the two sides
  // checked.
  return std::vector<platform::MenuEntry>{
      item("toggle_visibility", main_visible ? copy.hide_label : copy.show_label),
      item("open", copy.open_label),
      separator(),
      check("pin_toggle", copy.pin_label, prefs.pinned),
      check("dock_right", copy.dock_right_label, prefs.dock_side == DockSide::Right),
      check("dock_left", copy.dock_left_label, prefs.dock_side != DockSide::Right),
      check("startup_toggle", copy.start_with_session_label, startup_on),
      separator(),
      item("quit", copy.quit_label),
  };
}

Status setup_tray(platform::App& app) {
  // A repeated call succeeds without making a second icon.
  if (app.tray().get(kTrayId)) return {};
  const auto prefs = runtime(app).read_sidebar_prefs();
  auto menu = TRY(build_tray_menu(app, prefs, main_window_visible(app)));
  platform::TrayIcon icon;
  icon.id = kTrayId;
  icon.tooltip = std::string(native_copy_or_english(app).app_name);
  icon.has_icon = true;
  // The left click is kept for handle_tray_icon_event, which toggles the window.
  icon.menu_on_left_click = false;
  icon.menu = std::move(menu);
  TRY_VOID(app.tray().create(std::move(icon)));
  platform::stdout_trace("tray.created");
  return {};
}

void refresh_tray_menu(platform::App& app) {
  // Lets callers refresh freely during start-up or after the tray failed to initialise.
  if (!app.tray().get(kTrayId)) return;
  const auto prefs = runtime(app).read_sidebar_prefs();
  auto menu = build_tray_menu(app, prefs, main_window_visible(app));
  if (!menu) {
    std::fprintf(stderr, "Failed to build tray menu: %s\n", menu.error().c_str());
    return;
  }
  if (auto set = app.tray().set_menu(kTrayId, std::move(*menu)); !set) {
    std::fprintf(stderr, "Failed to update tray menu: %s\n", set.error().c_str());
  }
}

Status hide_main_window_to_tray(platform::App& app, HideReason reason) {
  // Checked before any state is touched, so a missing window leaves the flags and the dock alone.
  if (!app.windows().exists(kMainLabel)) return fail(platform::window_not_found(kMainLabel));
  auto& state = runtime(app);
  state.dock_restore_generation.fetch_add(1);
  state.restore_transition_active.store(false);
  release_sidebar_dock(app, kMainLabel);
  if (auto hidden = app.windows().hide(kMainLabel); !hidden) return fail("failed to hide window: " + hidden.error());
  platform::stdout_trace(std::string("tray.hide.") + std::string(hide_reason_text(reason)));
  // Rebuilt after the hide so that the first entry now offers to show the window.
  refresh_tray_menu(app);

  // The window is hidden by now, so nothing from here on turns the result into a failure. The hint
  // is skipped once it was shown, and also while an earlier fallback event is still waiting to be
  // acknowledged.
  if (state.read_sidebar_prefs().did_show_tray_hint || state.tray_hint_pending.load()) return {};
  const NativeCopy copy = native_copy_or_english(app);
  // The same service reminders use; its own error text is what gets printed.
  const auto notifier = app.states().try_get<platform::DesktopNotifier>();
  // A missing service takes the same route as a failed notification: both end in the fallback
  // event.
  const Status shown = notifier && notifier->service
                           ? notifier->service->show(std::string(copy.app_name), std::string(copy.tray_hint))
                           : fail("no notification service is installed");
  // Recorded as shown only after the service accepted it; a failure leaves the preference unset.
  if (shown) {
    SidebarPrefsPatch patch;
    patch.did_show_tray_hint = true;
    emit_sidebar_prefs(app, state.apply_sidebar_prefs_patch(patch));
    state.tray_hint_pending.store(false);
    return {};
  }
  std::fprintf(stderr, "tray_hint.notification_unavailable: %s\n", shown.error().c_str());
  // Set before the event goes out: if the interface answers at once through mark_tray_hint_shown,
  // its clearing of the flag is not overwritten.
  state.tray_hint_pending.store(true);
  const NativeCopy again = native_copy_or_english(app);
  if (auto sent = app.emit("tray-hint-needed", nlohmann::json{{"message", std::string(again.tray_hint)}}); !sent) {
    std::fprintf(stderr, "Failed to emit tray hint fallback event: %s\n", sent.error().c_str());
  }
  return {};
}

SidebarPrefs mark_tray_hint_shown(platform::App& app) {
  auto& state = runtime(app);
  // Ends the wait started by the fallback event; the preference set below then stops later hides
  // from giving the hint again.
  state.tray_hint_pending.store(false);
  SidebarPrefsPatch patch;
  patch.did_show_tray_hint = true;
  const auto merged = state.apply_sidebar_prefs_patch(patch);
  emit_sidebar_prefs(app, merged);
  return merged;
}

}  // namespace tovemar::shell
