// Showing the main window and the quit handshake.
#include "shell/main_window.h"
#include "shell/prefs.h"

#include <chrono>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "state/runtime_state.h"
#include "shell/boot.h"
#include "shell/dock.h"
#include "shell/dock_recovery.h"
#include "shell/hooks.h"
#include "shell/tray.h"
#include "shell/welcome.h"
#include "util/ids.h"
#include "util/lock_ranks.h"
#include "util/poison.h"
#include "util/text.h"

namespace tovemar::shell {

namespace {

state::AppRuntimeState& runtime(platform::App& app) { return *app.state<state::AppRuntimeState>("AppRuntimeState"); }

// The id of the quit confirmation the notes-focus window was asked for and
// has not answered (32 hexadecimal digits of the UUID), for the whole process.
PoisonableMutex<std::optional<std::string>>& notes_focus_quit_request() {
  static PoisonableMutex<std::optional<std::string>> request{lock_ranks::kNotesFocusQuitRequest};
  return request;
}

}  // namespace

void forget_notes_focus_quit_request() {
  if (auto guard = notes_focus_quit_request().lock()) **guard = std::nullopt;
}

Status show_main_window(platform::App& app) {
  auto& windows = app.windows();
  if (!windows.exists(kMainLabel)) return fail(platform::window_not_found(kMainLabel));
  auto& state = runtime(app);
  const auto prefs = state.read_sidebar_prefs();
  if (state.startup_welcome_active.load()) {
    const bool applied = TRY(reapply_welcome_window(app));
    if (applied) {
      // A window left minimised is not shown, whatever the show answers.
      if (windows.is_minimized(kMainLabel).value_or(false)) {
        if (auto restored = windows.unminimize(kMainLabel); !restored) {
          return fail("failed to show startup welcome window: " + restored.error());
        }
      }
      if (auto shown = windows.show(kMainLabel); !shown) {
        return fail("failed to show startup welcome window: " + shown.error());
      }
      // The welcome window is up; the desktop may keep the focus elsewhere.
      (void)windows.set_focus(kMainLabel);
      refresh_tray_menu(app);
      return {};
    }
  }
  const bool minimized = windows.is_minimized(kMainLabel).value_or(false);
  const bool visible = windows.is_visible(kMainLabel).value_or(false);
  const bool shown = visible && !minimized;
  std::uint64_t generation = 0;
  if (prefs.pinned) {
    state.restore_transition_active.store(true);
    generation = state.dock_restore_generation.fetch_add(1) + 1;
    release_sidebar_dock(app, kMainLabel);
  }
  const auto failed = [&](std::string error) -> Status {
    state.dock_restore_generation.fetch_add(1);
    state.restore_transition_active.store(false);
    return fail(std::move(error));
  };
  // A window left minimised is not shown, whatever the show answers.
  if (minimized) {
    if (auto restored = windows.unminimize(kMainLabel); !restored) {
      return failed("failed to show window: " + restored.error());
    }
  }
  const bool hidden_and_pinned = prefs.pinned && !minimized && !shown;
  if (hidden_and_pinned) {
    if (auto docked = apply_sidebar_dock(app, kMainLabel, prefs, true); !docked) return failed(docked.error());
  }
  if (auto showed = windows.show(kMainLabel); !showed) {
    if (hidden_and_pinned) release_sidebar_dock(app, kMainLabel);
    return failed("failed to show window: " + showed.error());
  }
  if (hidden_and_pinned) {
    // Docked before the show; the shown frame is moved onto the strip.
    if (auto snapped = snap_window_to_dock(app, kMainLabel, prefs); !snapped) return failed(snapped.error());
  } else if (prefs.pinned) {
    if (auto docked = apply_sidebar_dock(app, kMainLabel, prefs, true); !docked) return failed(docked.error());
  } else {
    const auto again = state.read_sidebar_prefs();
    if (auto docked = apply_sidebar_dock(app, kMainLabel, again, false); !docked) return failed(docked.error());
  }
  if (auto focused = windows.set_focus(kMainLabel); !focused) {
    return failed("failed to focus window: " + focused.error());
  }
  if (prefs.pinned) {
    // Once the show has settled, and unless another show or hide came in
    // between, the transition ends and the dock is checked.
    start_restore_timer(app, generation);
  }
  refresh_tray_menu(app);
  return {};
}

void exit_app(platform::App& app) {
  runtime(app).exit_requested.store(true);
  local_ai_shutdown(app);
  if (app.windows().exists(kMainLabel)) release_sidebar_dock(app, kMainLabel);
  app.request_exit(0);
}

void set_exit_requested(platform::App& app, bool value) { runtime(app).exit_requested.store(value); }

Result<bool> request_notes_focus_close(platform::App& app) {
  auto& windows = app.windows();
  if (!windows.exists(kNotesFocusLabel)) return false;
  std::string id;
  {
    auto guard = notes_focus_quit_request().lock();
    if (!guard) return fail("Could not check if Dudov Arivo can close.");
    if (!**guard) **guard = ids::new_uuid_v4();
    id = ***guard;
  }
  static constexpr std::string_view kNotRequested = "Could not request confirmation from Dudov Arivo.";
  // A confirmation asked in a window the user cannot see would hold the
  // quit for good: a window that cannot be shown is a request that failed.
  if (!windows.show(kNotesFocusLabel) || !windows.unminimize(kNotesFocusLabel)) {
    return fail(std::string(kNotRequested));
  }
  (void)windows.set_focus(kNotesFocusLabel);  // the desktop's to give
  if (!app.emit_to(kNotesFocusLabel, kConfirmQuitEvent, nlohmann::json(id))) return fail(std::string(kNotRequested));
  return true;
}

Status app_quit(platform::App& app) {
  if (TRY(request_notes_focus_close(app))) return {};
  if (request_draft_flush_before_close(app, true)) return {};
  exit_app(app);
  return {};
}

Status app_finish_notes_focus_quit(platform::App& app, const std::optional<std::string>& window_label,
                                   const std::string& request_id, bool approved) {
  if (window_label != kNotesFocusLabel) return fail("Only Dudov Arivo can confirm its close.");
  const auto presented = uuid_digits(request_id);
  if (!presented) return fail("Invalid Dudov Arivo close request.");
  {
    auto guard = notes_focus_quit_request().lock();
    if (!guard) return fail("Could not confirm Dudov Arivo close.");
    auto& pending = **guard;
    if (!pending || uuid_digits(*pending) != presented) return {};
    pending = std::nullopt;
  }
  if (!approved) return {};
  if (!app.windows().destroy(kNotesFocusLabel)) return fail("Could not close Dudov Arivo.");
  if (!request_draft_flush_before_close(app, true)) exit_app(app);
  return {};
}

}  // namespace tovemar::shell
