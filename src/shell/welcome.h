// The welcome state of the main window: a floating, centred window of a
// fixed size while the interface shows its first screen.
#pragma once

#include <cstdint>

#include "shell/window_queries.h"
#include "platform/app.h"
#include "util/result.h"

namespace tovemar::shell {

// The final welcome height for a request on a work area of `work_height`
// physical pixels at `scale`.
std::uint32_t welcome_height(std::uint32_t requested, std::uint32_t work_height, double scale);

Status enter_welcome_state(platform::App& app);
Status size_welcome_window(platform::App& app, std::uint32_t width, std::uint32_t height);
// True when the state is active and its size was applied again.
Result<bool> reapply_welcome_window(platform::App& app);

Status prepare_startup_welcome_window(platform::App& app);
Status apply_startup_welcome_window(platform::App& app, std::uint32_t width, std::uint32_t height);
Status startup_welcome_ready(platform::App& app);
void startup_welcome_complete(platform::App& app);

}  // namespace tovemar::shell
