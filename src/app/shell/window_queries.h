// What the shell asks of a window and its monitor, and the dock's trace
// lines on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/app.h"
#include "util/result.h"

namespace tovemar::shell {

// A work area in physical pixels, each side at least 1.
struct DockWorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 1;
  std::uint32_t height = 1;
  friend bool operator==(const DockWorkArea&, const DockWorkArea&) = default;
};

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

// Visible and not minimised.
bool window_is_shown(platform::App& app, const std::string& label);

// The scale in thousandths: nearest integer (halves away from zero), at
// least 1; 1000 for a scale that is not finite or not positive.
std::uint32_t scale_factor_milli(double scale);
double valid_scale(double scale);
// Nearest integer, halves away from zero, saturating at 0 and the maximum.
std::uint32_t round_u32(double value);
// A physical height in logical pixels at `scale`, at least 1.
std::uint32_t logical_height(std::uint32_t physical, double scale);
std::string format_work_area(const DockWorkArea& area);

// Minimum and maximum inner size in logical pixels, each at least 1.
Status set_window_size_limits(platform::App& app, const std::string& label, double min_w, double min_h, double max_w,
                              double max_h);
Status enable_always_on_top(platform::App& app, const std::string& label);

// On when TOVEMAR_DOCK_TRACE is exactly "1" (read once per process).
bool dock_trace_enabled();
void dock_trace(std::string_view tag, const std::string& fields);
// Tests read the trace lines here instead of on standard error; while a sink
// is installed the trace is on whatever the environment says. An empty sink
// puts the real output back.
using DockTraceSink = std::function<void(const std::string& line)>;
void set_dock_trace_sink(DockTraceSink sink);
inline const char* trace_bool(bool v) { return v ? "true" : "false"; }

}  // namespace tovemar::shell
