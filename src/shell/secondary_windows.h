// The main window's visibility toggle, the quick-capture and compose
// windows, and the global shortcuts that toggle them.
#pragma once

#include <string>

#include "shell/tray.h"
#include "platform/app.h"
#include "util/result.h"

namespace tovemar::shell {

struct VisibilityResult {
  bool visible = false;
};

Result<VisibilityResult> toggle_window_visibility(platform::App& app, HideReason reason);
Result<VisibilityResult> toggle_capture_visibility(platform::App& app);
Status communications_open_window(platform::App& app, const std::string& kind, const std::string& title);
void register_global_shortcuts(platform::App& app);

}  // namespace tovemar::shell
