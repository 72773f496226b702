// The application-wide handlers of tray icon clicks and menu entries.
#pragma once

#include <string>

#include "platform/app.h"

namespace tovemar::shell {

void handle_tray_icon_event(platform::App& app, platform::TrayClick click);
void handle_tray_menu_event(platform::App& app, const std::string& id);

}  // namespace tovemar::shell
