// The tray icon "main-tray", its nine-entry menu and the hide of the main
// window to the tray with the one-time hint.
#pragma once

#include <string_view>
#include <vector>

#include "shell/prefs.h"
#include "platform/app.h"
#include "util/result.h"

namespace tovemar::shell {

inline constexpr const char* kTrayId = "main-tray";

enum class HideReason { CloseButton, TrayMenu, Hotkey, InApp };
std::string_view hide_reason_text(HideReason reason);

// Exists, visible and not minimised; a failed query counts as not visible
// or not minimised.
bool main_window_visible(platform::App& app);

Status setup_tray(platform::App& app);
Result<std::vector<platform::MenuEntry>> build_tray_menu(platform::App& app, const SidebarPrefs& prefs,
                                                         bool main_visible);
// Rebuilds the menu from the current state; nothing while there is no tray.
void refresh_tray_menu(platform::App& app);
Status hide_main_window_to_tray(platform::App& app, HideReason reason);
SidebarPrefs mark_tray_hint_shown(platform::App& app);

// Sends "tovemar://sidebar-prefs-updated"; a failure is printed.
void emit_sidebar_prefs(platform::App& app, const SidebarPrefs& prefs);

}  // namespace tovemar::shell
