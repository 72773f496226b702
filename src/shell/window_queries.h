// What the shell asks of a window and its monitor, and the dock's trace
// lines on standard error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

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

// The window's scale factor (finite and positive) and the work area of its
// monitor (else the primary one, else 1920 x 1080), each side at least 1.
struct WindowLayoutMetrics {
  double scale_factor = 1.0;
  std::int32_t work_x = 0;
  std::int32_t work_y = 0;
  std::uint32_t work_width = 1920;
  std::uint32_t work_height = 1080;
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

// On when TOVEMAR_DOCK_TRACE is exactly "1" (read once per process), or
// while a test sink is installed.
bool dock_trace_enabled();
// Writes "[tovemar-dock-trace] ts_ms=<ms> tag=<tag> <fields>" as one line on
// standard error.
void write_dock_trace(std::string_view tag, std::string_view fields);
// The fields are formatted only when the trace is on.
template <class... Args>
void dock_trace(std::string_view tag, fmt::format_string<Args...> fields, Args&&... args) {
  if (!dock_trace_enabled()) return;
  write_dock_trace(tag, fmt::format(fields, std::forward<Args>(args)...));
}
// Fields already written out (formatted by the caller even when the trace
// is off: prefer the form above).
inline void dock_trace(std::string_view tag, const std::string& fields) {
  if (dock_trace_enabled()) write_dock_trace(tag, fields);
}
// Tests: every trace line goes to `sink` (without its newline) in place of
// standard error, and the trace is on; an empty function restores the
// ordinary behaviour.
void set_dock_trace_sink(std::function<void(std::string_view line)> sink);
inline const char* trace_bool(bool v) { return v ? "true" : "false"; }
// A system rectangle in trace lines, with its width and height.
struct TraceRect {
  platform::ScreenRect rect;
};

}  // namespace tovemar::shell

// A work area in trace lines: as format_work_area writes it.
template <>
struct fmt::formatter<tovemar::shell::DockWorkArea> : fmt::formatter<std::string_view> {
  auto format(const tovemar::shell::DockWorkArea& a, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "x={} y={} width={} height={}", a.x, a.y, a.width, a.height);
  }
};

template <>
struct fmt::formatter<tovemar::shell::TraceRect> : fmt::formatter<std::string_view> {
  auto format(const tovemar::shell::TraceRect& t, fmt::format_context& ctx) const {
    const auto& r = t.rect;
    return fmt::format_to(ctx.out(), "left={} top={} right={} bottom={} width={} height={}", r.left, r.top, r.right,
                          r.bottom, std::int64_t{r.right} - r.left, std::int64_t{r.bottom} - r.top);
  }
};
