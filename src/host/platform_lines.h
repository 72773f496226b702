// Platform lines of the headless host: the test or script acts as the
// desktop ({"id": ..., "platform": "<action>", ...}) and looks at what the
// desktop shows. Answered like commands.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "config/app_config.h"
#include "platform/app.h"
#include "util/result.h"

namespace tovemar::host {

// The answer's result as JSON text, or the error text.
Result<std::string> run_platform_line(platform::App& app, const config::AppConfig& config, const std::string& action,
                                      const nlohmann::json& request);

// Reads TOVEMAR_HEADLESS_DESKTOP (a JSON object: "monitors", "takenShortcuts",
// "shortcutServiceError", "trayError") and sets the desktop up before start-up.
void prepare_headless_desktop(platform::App& app);

}  // namespace tovemar::host
