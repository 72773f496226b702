// The window-event handler.
#include "shell/main_window_events.h"

#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "state/runtime_state.h"
#include "shell/appbar.h"
#include "shell/boot.h"
#include "shell/dock.h"
#include "shell/dock_recovery.h"
#include "shell/dock_snapshot.h"
#include "shell/hooks.h"
#include "shell/main_window.h"
#include "shell/prefs.h"
#include "shell/tray.h"
#include "shell/welcome.h"
#include "shell/window_queries.h"

namespace tovemar::shell {

namespace {

using Kind = platform::WindowEventKind;

AppRuntimeState& runtime(platform::App& app) { return *app.state<AppRuntimeState>("AppRuntimeState"); }

// A failed query counts as not minimised.
bool minimized_query(platform::App& app) { return app.windows().is_minimized(kMainLabel).value_or(false); }

// The first rule that applies decides.
void close_decision(platform::App& app, platform::WindowEvent& event) {
  auto& state = runtime(app);
  // Once an exit is requested, the close goes through without asking for a draft flush again. The
  // cleanup is done here too because set_exit_requested raises the flag without doing any.
  if (state.exit_requested.load()) {
    local_ai_shutdown(app);
    if (app.windows().exists(kMainLabel)) release_sidebar_dock(app, kMainLabel);
    return;
  }
  if (request_draft_flush_before_close(app, false)) {
    event.close_prevented = true;
    return;
  }
  if (state.read_sidebar_prefs().minimize_to_tray_on_close) {
    // The close is prevented before the hide is tried, so a failed hide leaves the window open
    // instead of closing it.
    event.close_prevented = true;
    if (auto hidden = hide_main_window_to_tray(app, HideReason::CloseButton); !hidden) {
      std::fprintf(stderr, "Failed to hide window on close request: %s\n", hidden.error().c_str());
    }
    return;
  }
  if (!app.windows().exists(kMainLabel)) return;
  local_ai_shutdown(app);
  release_sidebar_dock(app, kMainLabel);
}

// A minimised or hidden main window gives its strip back.
void release_for_hidden(platform::App& app) {
  auto& state = runtime(app);
  // A new generation makes a restore timer started by an earlier show stale: if that show took 5,
  // the counter now reads 6 and the timer no longer ends the transition.
  state.dock_restore_generation.fetch_add(1);
  state.restore_transition_active.store(false);
  release_sidebar_dock(app, kMainLabel);
  refresh_tray_menu(app);
}

void moved_or_resized(platform::App& app) {
  auto& state = runtime(app);
  // Moves and resizes caused by the shell's own docking arrive here as well. This test and the one
  // for a running dock apply drop them, so that a placement does not trigger another one.
  if (dock_placement_settling(app)) return;
  if (!app.windows().exists(kMainLabel)) return;
  if (state.dock_apply_in_progress.load()) return;
  start_window_recheck(app);
  if (restore_dock_after_minimize(app)) return;
  // Tested before the restore transition, so a window hidden in the middle of a restore still
  // gives up its strip and ends the transition.
  if (!window_is_shown(app, kMainLabel) || minimized_query(app)) return release_for_hidden(app);
  if (state.restore_transition_active.load()) return;
  const auto prefs = state.read_sidebar_prefs();
  if (prefs.pinned) return schedule_dock_recovery(app, "window-layout-changed");
  // A floating window is laid out again only on another work area or scale.
  const auto metrics = read_window_layout_metrics(app, kMainLabel);
  if (!metrics) return;
  const state::DockLayoutContext now{metrics->work_x,      metrics->work_y, metrics->work_width, metrics->work_height,
                                   scale_factor_milli(metrics->scale_factor), false};
  // Dragging within one work area at one scale leaves the context equal, so the user's position is
  // kept. If the lock fails or the context differs, the layout is applied. The guard ends with
  // this statement and is not held during that call.
  if (auto guard = state.last_dock_layout.lock(); guard && **guard == now) return;
  if (auto applied = apply_sidebar_dock(app, kMainLabel, prefs, false); !applied) {
    std::fprintf(stderr, "Failed to re-apply floating window layout after monitor change: %s\n",
                 applied.error().c_str());
  }
}

// A restore owed from a minimise comes first; recovery is scheduled only when there was none to
// carry out and no show is still in transition.
void focus_gained(platform::App& app) {
  if (dock_placement_settling(app)) return;
  if (restore_dock_after_minimize(app)) return;
  if (runtime(app).restore_transition_active.load()) return;
  schedule_dock_recovery(app, "focus-gained");
}

void focus_lost(platform::App& app) {
  auto& state = runtime(app);
  if (dock_placement_settling(app)) return;
  if (state.dock_apply_in_progress.load()) return;
  // Started before the transition test, so a window that ends up minimised or hidden is still
  // noticed later even when this handler returns early.
  start_window_recheck(app);
  if (state.restore_transition_active.load()) return;
  if (!app.windows().exists(kMainLabel)) return;
  if (minimized_query(app) || !window_is_shown(app, kMainLabel)) {
    release_sidebar_dock(app, kMainLabel);
    refresh_tray_menu(app);
  }
}

void scale_factor_changed(platform::App& app) {
  auto& state = runtime(app);
  const auto prefs = state.read_sidebar_prefs();
  // Traced ahead of the early returns, so scale changes that are then ignored show up in the trace
  // too.
  if (dock_trace_enabled()) {
    // The framework's answer for the window, as the other scale readings.
    std::string current = "unavailable";
    if (app.windows().exists(kMainLabel)) {
      if (const auto scale = app.windows().scale_factor(kMainLabel)) current = fmt::format("{:.4f}", *scale);
    }
    dock_trace("dock.scale.changed",
               "previous_scale=unavailable current_scale={} pinned={} dock_side={} dock_registered={} "
               "recovery_suppressed={}",
               current, trace_bool(prefs.pinned), dock_side_text(prefs.dock_side),
               trace_bool(state.dock_registered.load()),
               trace_bool(state.dock_recovery_suppression_remaining().has_value()));
  }
  if (dock_placement_settling(app)) return;
  if (state.restore_transition_active.load()) return;
  if (!app.windows().exists(kMainLabel)) return;
  if (prefs.pinned) return schedule_dock_recovery(app, "scale-factor-changed");
  // Unlike a move, a scale change lays out a floating window again without comparing it with the
  // last layout.
  if (auto applied = apply_sidebar_dock(app, kMainLabel, prefs, false); !applied) {
    std::fprintf(stderr, "Failed to re-apply floating window layout after scale change: %s\n",
                 applied.error().c_str());
  }
}

}  // namespace

bool dock_placement_settling(platform::App& app) {
  auto& state = runtime(app);
  if (!state.dock_recovery_suppression_remaining()) return false;
  if (!state.read_sidebar_prefs().pinned) return false;
  auto& windows = app.windows();
  // A missing window counts as settling, which makes the event handlers that ask here return
  // early.
  if (!windows.exists(kMainLabel)) return true;
  // Three queries in this order.
  if (minimized_query(app)) return false;
  if (!windows.is_visible(kMainLabel).value_or(false)) return false;
  // Minimised is asked again after the visibility query, because the window may have been
  // minimised between the two answers.
  return !minimized_query(app);
}

void start_window_recheck(platform::App& app) {
  // Without a thread this re-check is skipped; the window's next event
  // looks again.
  (void)app.spawn_detached([handle = app.shared_from_this()] {
    // The captured shared handle keeps the application alive through the sleep and the checks
    // after it.
    platform::App& a = *handle;
    a.sleep_for(std::chrono::milliseconds(kWindowRecheckMs));
    auto& state = runtime(a);
    // A dock apply that is running now is placing the window itself, so its strip is left alone.
    if (state.dock_apply_in_progress.load()) return;
    if (!a.windows().exists(kMainLabel)) return;
    bool minimized = minimized_query(a);
    if (!minimized) {
      const bool visible = a.windows().is_visible(kMainLabel).value_or(false);
      if (visible && !minimized_query(a)) return;
    }
    state.dock_restore_generation.fetch_add(1);
    state.restore_transition_active.store(false);
    // For a window that is hidden but not minimised this stores false, which drops any restore
    // still owed from before.
    state.pending_restore.store(minimized);
    release_sidebar_dock(a, kMainLabel);
    refresh_tray_menu(a);
  });
}

// Close and destroy events are handled before the welcome check, so they work during the welcome
// as well. A close request for a window other than main or capture is left untouched and goes
// ahead.
void handle_main_window_event(platform::App& app, const std::string& label, platform::WindowEvent& event) {
  if (label == kNotesFocusLabel) {
    if (event.kind == Kind::Destroyed) forget_notes_focus_quit_request();
    return;
  }
  if (event.kind == Kind::CloseRequested) {
    if (label == kMainLabel) {
      close_decision(app, event);
    } else if (label == kCaptureLabel) {
      // The quick-capture window is only ever hidden.
      event.close_prevented = true;
      // A window that cannot be hidden stays open for the user to close again.
      (void)app.windows().hide(kCaptureLabel);
    }
    return;
  }
  if (label != kMainLabel) return;
  if (event.kind == Kind::Destroyed) {
    // The dock is released only while the window can still be looked up under its label.
    if (app.windows().exists(kMainLabel)) release_sidebar_dock(app, kMainLabel);
    return;
  }
  auto& state = runtime(app);
  if (state.startup_welcome_active.load()) {
    // During the welcome the dock rules are suspended, and a scale change is the one remaining
    // event that is acted on.
    if (event.kind == Kind::ScaleFactorChanged && app.windows().exists(kMainLabel)) {
      if (auto applied = reapply_welcome_window(app); !applied) {
        std::fprintf(stderr, "Failed to re-apply welcome window size after scale change: %s\n",
                     applied.error().c_str());
      }
    }
    // Read a second time because the flag may have been cleared in the meantime; the same event
    // then goes on to the normal rules below.
    if (state.startup_welcome_active.load()) return;
  }
  switch (event.kind) {
    case Kind::Moved:
    case Kind::Resized:
      return moved_or_resized(app);
    case Kind::Focused:
      return event.focused ? focus_gained(app) : focus_lost(app);
    case Kind::ScaleFactorChanged:
      return scale_factor_changed(app);
    default:
      return;
  }
}

}  // namespace tovemar::shell
