// The welcome state of the main window: a floating, centred window of a
// fixed size while the interface shows its first screen.
#pragma once

#include <cstdint>

#include "platform/app.h"
#include "util/result.h"

namespace tovemar::shell {

// The work area of the window's monitor (else the primary one, else
// 1920 x 1080), each side at least 1, and the window's scale factor.
struct WindowLayoutMetrics {
  std::int32_t work_x = 0;
  std::int32_t work_y = 0;
  std::uint32_t work_width = 1920;
  std::uint32_t work_height = 1080;
  double scale_factor = 1.0;
};
Result<WindowLayoutMetrics> read_window_layout_metrics(platform::App& app, const std::string& label);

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
