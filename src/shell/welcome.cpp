// The welcome state of the main window.
#include "shell/welcome.h"
#include "shell/prefs.h"

#include <algorithm>

#include "state/runtime_state.h"
#include "shell/boot.h"
#include "shell/appbar.h"
#include "shell/tray.h"

namespace tovemar::shell {

namespace {

// Gives the main window a fixed, centred size while the welcome state is active, and reveals it
// when the interface reports ready. Entering, resizing and re-applying go through
// size_welcome_window with the welcome lock held, so two passes cannot mix their window calls. The
// last applied size is kept in the runtime state for re-applying, and completing clears the active
// flag, after which resize and re-apply requests have no effect.
state::AppRuntimeState& runtime(platform::App& app) { return *app.state<state::AppRuntimeState>("AppRuntimeState"); }

// Entering, resizing, re-applying and leaving hold the welcome lock; a
// poisoned one serves like a healthy one.
PoisonGuard<void> lock_welcome(state::AppRuntimeState& state) {
  // Poisoning is ignored because the lock carries no data of its own that could be half written.
  auto guard = state.welcome_lock.lock();
  if (!guard) return std::move(guard.error()).into_inner();
  return std::move(*guard);
}

// Bounds the requested height only; welcome_height later fits it to the screen.
std::uint32_t clamp_height(std::uint32_t h) { return std::clamp<std::uint32_t>(h, 420, 1400); }

}  // namespace

std::uint32_t welcome_height(std::uint32_t requested, std::uint32_t work_height, double scale) {
  // The work area's height in logical pixels, halves away from zero.
  const std::uint32_t available = logical_height(work_height, scale);
  std::uint32_t h = requested;
  // The minimum gives way on a short screen. With 400 logical pixels available the floor is 400,
  // and a request of 560 comes out as 400; with 1000 available, a request of 300 is raised to 420.
  const std::uint32_t floor = std::min<std::uint32_t>(available, 420);
  if (h < floor) h = floor;
  if (h > available) h = available;
  if (h > 1400) h = 1400;
  return h;
}

Status size_welcome_window(platform::App& app, std::uint32_t width, std::uint32_t height) {
  auto& windows = app.windows();
  // Runs with the welcome lock already held by the callers here and does not take it itself.
  release_sidebar_dock(app, kMainLabel);
  if (auto r = windows.set_always_on_top(kMainLabel, false); !r) {
    return fail("failed to disable always-on-top for welcome window: " + r.error());
  }
  const auto metrics = TRY(read_window_layout_metrics(app, kMainLabel));
  const std::uint32_t final_height = welcome_height(height, metrics.work_height, metrics.scale_factor);
  const std::uint32_t final_width = state::normalize_sidebar_width(width);
  // An earlier pass left minimum and maximum at one fixed size, so both are lifted before a
  // different size is set.
  if (auto r = windows.set_min_size(kMainLabel, std::nullopt); !r) {
    return fail("failed to clear minimum window size: " + r.error());
  }
  if (auto r = windows.set_max_size(kMainLabel, std::nullopt); !r) {
    return fail("failed to clear maximum window size: " + r.error());
  }
  if (auto r = windows.set_size(kMainLabel, final_width, final_height); !r) {
    return fail("failed to set welcome window size: " + r.error());
  }
  if (auto r = windows.center(kMainLabel); !r) return fail("failed to center welcome window: " + r.error());
  // Fixed: the user cannot resize the welcome window.
  TRY_VOID(set_window_size_limits(app, kMainLabel, final_width, final_height, final_width, final_height));
  // Recorded last, so a pass that failed part-way does not replace the remembered size.
  if (auto guard = runtime(app).welcome_size.lock()) **guard = state::WelcomeSize{final_width, final_height};
  return {};
}

Status enter_welcome_state(platform::App& app) {
  auto& state = runtime(app);
  auto guard = lock_welcome(state);
  // Set before sizing, so the state stays active even if sizing fails and a later re-apply can try
  // again.
  state.startup_welcome_active.store(true);
  return size_welcome_window(app, 360, 560);
}

Result<bool> reapply_welcome_window(platform::App& app) {
  auto& state = runtime(app);
  auto guard = lock_welcome(state);
  if (!state.startup_welcome_active.load()) return false;
  state::WelcomeSize size;
  {
    // The inner scope releases this lock before size_welcome_window, which takes the same one to
    // store the size; holding it across the call would block.
    auto size_guard = state.welcome_size.lock();
    size = size_guard ? **size_guard : *std::move(size_guard.error()).into_inner();
  }
  TRY_VOID(size_welcome_window(app, size.width, size.height));
  return true;
}

Status prepare_startup_welcome_window(platform::App& app) {
  if (!app.windows().exists(kMainLabel)) return fail(platform::window_not_found(kMainLabel));
  return enter_welcome_state(app);
}

Status apply_startup_welcome_window(platform::App& app, std::uint32_t width, std::uint32_t height) {
  const std::uint32_t w = state::normalize_sidebar_width(width);
  const std::uint32_t h = clamp_height(height);
  auto& state = runtime(app);
  auto guard = lock_welcome(state);
  // A request that arrives after completion is dropped and counts as success, so it cannot resize
  // the normal window.
  if (!state.startup_welcome_active.load()) return {};
  if (!app.windows().exists(kMainLabel)) return fail(platform::window_not_found(kMainLabel));
  return size_welcome_window(app, w, h);
}

Status startup_welcome_ready(platform::App& app) {
  // After a hidden start the window stays in the tray even when the interface is ready.
  if (started_hidden_on_boot(app)) return {};
  auto& windows = app.windows();
  if (!windows.exists(kMainLabel)) return fail(platform::window_not_found(kMainLabel));
  if (windows.is_visible(kMainLabel).value_or(false)) return {};
  if (auto shown = windows.show(kMainLabel); !shown) return fail("failed to reveal startup window: " + shown.error());
  // The first menu entry depends on visibility and has to change from show to hide.
  refresh_tray_menu(app);
  return {};
}

void startup_welcome_complete(platform::App& app) {
  auto& state = runtime(app);
  // Waits for a sizing pass in progress, so the flag does not change in the middle of one.
  auto guard = lock_welcome(state);
  state.startup_welcome_active.store(false);
}

}  // namespace tovemar::shell
