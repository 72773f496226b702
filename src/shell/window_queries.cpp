// What the shell asks of a window and its monitor; the dock trace.
#include "shell/window_queries.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>

namespace tovemar::shell {

namespace {

// Reads window and monitor state for the shell through the platform layer, and normalises scales
// and sizes so that callers can divide by them without checks of their own. Platform failures come
// back as messages that name the failed step. Trace lines take a separate path: dock_trace_enabled
// is the cheap gate, and write_dock_trace builds the line and passes it to the installed sink,
// else to standard error. The mutex guards the sink pointer, while the atomic flag mirrors its
// presence so that the gate needs no lock.
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The test sink: plain, unranked, held only to copy the pointer.
std::mutex g_sink_mutex;
std::shared_ptr<std::function<void(std::string_view)>> g_sink;
std::atomic<bool> g_sink_installed{false};

}  // namespace

std::uint32_t round_u32(double v) {
  const double r = std::round(v);  // halves away from zero
  // Written as a negation so that NaN, which fails every comparison, also gives 0.
  if (!(r > 0)) return 0;
  // Must precede the cast: converting an out-of-range double to an integer is undefined. Positive
  // infinity ends here too.
  if (r >= static_cast<double>(kU32Max)) return kU32Max;
  return static_cast<std::uint32_t>(r);
}

// 1080 at scale 1.5 gives 720. The inner floor turns 0 into 1; the outer one is still needed, as 1
// at scale 4 is 0.25 and rounds to 0.
std::uint32_t logical_height(std::uint32_t physical, double scale) {
  return std::max<std::uint32_t>(
      1, round_u32(static_cast<double>(std::max<std::uint32_t>(physical, 1)) / valid_scale(scale)));
}

Result<WindowLayoutMetrics> read_window_layout_metrics(platform::App& app, const std::string& label) {
  auto& windows = app.windows();
  auto monitor = windows.current_monitor(label);
  if (!monitor) return fail("failed to read current monitor: " + monitor.error());
  auto m = *monitor;
  // A failed query has already returned; only a successful answer without a monitor falls back to
  // the primary one.
  if (!m) m = windows.primary_monitor();
  WindowLayoutMetrics metrics;
  if (m) {
    metrics.work_x = m->work_x;
    metrics.work_y = m->work_y;
    metrics.work_width = std::max<std::uint32_t>(m->work_width, 1);
    metrics.work_height = std::max<std::uint32_t>(m->work_height, 1);
  }
  auto scale = windows.scale_factor(label);
  if (!scale) return fail("failed to read window scale factor: " + scale.error());
  metrics.scale_factor = valid_scale(*scale);
  return metrics;
}

bool window_is_shown(platform::App& app, const std::string& label) {
  const bool visible = app.windows().is_visible(label).value_or(false);
  // A failed query counts as not minimised, whereas a failed visibility query above counts as
  // hidden.
  const bool minimized = app.windows().is_minimized(label).value_or(false);
  return visible && !minimized;
}

std::uint32_t scale_factor_milli(double scale) {
  if (!std::isfinite(scale) || scale <= 0) return 1000;
  // 1.25 gives 1250; 0.0001 rounds to 0 and is raised to 1.
  return std::max<std::uint32_t>(1, round_u32(scale * 1000.0));
}

double valid_scale(double scale) { return std::isfinite(scale) && scale > 0 ? scale : 1.0; }

std::string format_work_area(const DockWorkArea& a) {
  return fmt::format("{}", a);
}

Status set_window_size_limits(platform::App& app, const std::string& label, double min_w, double min_h, double max_w,
                              double max_h) {
  if (auto r = app.windows().set_min_size(label, std::pair{std::max(min_w, 1.0), std::max(min_h, 1.0)}); !r) {
    return fail("failed to set minimum window size: " + r.error());
  }
  // A failure here leaves the new minimum in force.
  if (auto r = app.windows().set_max_size(label, std::pair{std::max(max_w, 1.0), std::max(max_h, 1.0)}); !r) {
    return fail("failed to set maximum window size: " + r.error());
  }
  return {};
}

Status enable_always_on_top(platform::App& app, const std::string& label) {
  if (auto r = app.windows().set_always_on_top(label, true); !r) {
    return fail("failed to set always-on-top: " + r.error());
  }
  return {};
}

bool dock_trace_enabled() {
  static const bool enabled = [] {
    const char* v = std::getenv("TOVEMAR_DOCK_TRACE");
    return v && std::string_view(v) == "1";
  }();
  return enabled || g_sink_installed.load(std::memory_order_relaxed);
}

void write_dock_trace(std::string_view tag, std::string_view fields) {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
  std::string line = fmt::format("[tovemar-dock-trace] ts_ms={} tag={} {}", ms, tag, fields);
  std::shared_ptr<std::function<void(std::string_view)>> sink;
  {
    // Only the pointer is copied under the lock. The sink runs after release, so it may trace or
    // replace itself without deadlock, and the shared copy keeps it alive meanwhile.
    std::lock_guard lock(g_sink_mutex);
    sink = g_sink;
  }
  if (sink) {
    (*sink)(line);
    return;
  }
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void set_dock_trace_sink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = sink ? std::make_shared<std::function<void(std::string_view)>>(std::move(sink)) : nullptr;
  // Stored under the mutex so that concurrent installs cannot leave flag and pointer disagreeing.
  g_sink_installed.store(g_sink != nullptr, std::memory_order_relaxed);
}

}  // namespace tovemar::shell
