// The shell's start-up wiring.
#include "shell/shell_startup.h"
#include "shell/prefs.h"

#include <cstdio>

#include "shell/boot.h"
#include "shell/dock.h"
#include "shell/dock_recovery.h"
#include "shell/main_window.h"
#include "shell/main_window_events.h"
#include "shell/secondary_windows.h"
#include "shell/start_with_session.h"
#include "shell/tray.h"
#include "shell/tray_handlers.h"
#include "shell/welcome.h"

namespace tovemar::shell {

// Connects the platform's window, menu and tray events to the shell's handlers, then runs the
// shell's own start-up steps. Each callback locks its weak handle for one event and does nothing
// once the application is gone. During start-up a failure to add the shortcut service ends the
// sequence, while tray, recovery-hook and welcome failures are printed and the sequence goes on.
void install_shell_handlers(platform::App& app) {
  // The handlers hold weak handles: the back-end's services live inside the
  // application they would otherwise keep alive.
  const std::weak_ptr<platform::App> weak = app.shared_from_this();
  app.windows().on_event([weak](const std::string& label, platform::WindowEvent& event) {
    if (auto a = weak.lock()) handle_main_window_event(*a, label, event);
  });
  app.on_menu_event([weak](const std::string& id) {
    if (auto a = weak.lock()) handle_tray_menu_event(*a, id);
  });
  app.on_tray_event([weak](platform::TrayClick click) {
    if (auto a = weak.lock()) handle_tray_icon_event(*a, click);
  });
}

void hide_main_window_on_boot(platform::App& app) {
  if (!started_hidden_on_boot(app)) return;
  if (!app.windows().exists(kMainLabel)) return;
  // Released before the hide, in the same order as hide_main_window_to_tray, but without that
  // function's one-time hint.
  release_sidebar_dock(app, kMainLabel);
  if (auto hidden = app.windows().hide(kMainLabel); !hidden) {
    std::fprintf(stderr, "Failed to hide window on auto-start boot: %s\n", hidden.error().c_str());
  }
  refresh_tray_menu(app);
}

Status run_shell_startup(platform::App& app) {
  TRY_VOID(app.shortcuts().add_service());
  register_global_shortcuts(app);
  // No tray exists yet, so the menu refresh inside does nothing; setup_tray builds the first menu
  // afterwards.
  sync_startup_state(app);
  // The hidden start depends on the tray: without an icon the user would have no tray menu to
  // bring the window back.
  if (auto tray = setup_tray(app); !tray) {
    std::fprintf(stderr, "Tray initialization failed; app will continue running. %s\n", tray.error().c_str());
  } else {
    hide_main_window_on_boot(app);
  }
  if (!app.windows().exists(kMainLabel)) return {};
  if (auto hooks = install_dock_recovery_hooks(app, kMainLabel); !hooks) {
    std::fprintf(stderr, "Failed to install main window recovery hooks: %s\n", hooks.error().c_str());
  }
  if (auto welcome = enter_welcome_state(app); !welcome) {
    std::fprintf(stderr, "Failed to apply welcome startup window state: %s\n", welcome.error().c_str());
  }
  return {};
}

}  // namespace tovemar::shell
