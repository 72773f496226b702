// The docked sidebar.
#include "app/shell/dock.h"
#include "app/shell/prefs.h"

#include "app/runtime_state.h"

namespace tovemar::shell {

Status apply_sidebar_dock(platform::App& app, const std::string& label, const SidebarPrefs& prefs,
                          bool force_pinned_reservation) {
  (void)app;
  (void)label;
  (void)prefs;
  (void)force_pinned_reservation;
  return {};
}

void release_sidebar_dock(platform::App& app, const std::string& label) {
  (void)label;
  app.state<AppRuntimeState>("AppRuntimeState")->dock_registered.store(false);
}

}  // namespace tovemar::shell
