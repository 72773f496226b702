// Dock recovery: the main window's subclass, recovery requests and runs,
// and the restore after a minimise.
#include "shell/dock_recovery.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

#include "state/runtime_state.h"
#include "shell/appbar.h"
#include "shell/boot.h"
#include "shell/dock.h"
#include "shell/dock_snapshot.h"
#include "shell/tray.h"
#include "shell/window_queries.h"

namespace tovemar::shell {

namespace {

// Keeps the docked sidebar on its strip when Windows moves it or drops its reservation. The
// subclass procedure turns system messages into requests; a request that passes its checks starts
// a detached thread, which looks at the dock at growing intervals and applies it again where it
// has slipped. A minimise takes another path: it releases the strip and marks a pending restore,
// which a later restoring WM_SIZE redeems. The flags and the two generation counters in
// AppRuntimeState tie these paths together: a thread whose generation is no longer current gives
// up without touching the dock.
state::AppRuntimeState& runtime(platform::App& app) { return *app.state<state::AppRuntimeState>("AppRuntimeState"); }

// Limits the notifications to this session, so another user's logon or unlock on the same machine
// starts no recovery here.
constexpr std::uint32_t kNotifyForThisSession = 0;

// The reference data of the subclass, owned by it until WM_NCDESTROY. The
// handle is weak: the window registry lives inside the application and
// would otherwise keep it alive.
struct DockRecoveryHookData {
  std::weak_ptr<platform::App> app;
  // Set only after a successful registration, so teardown unregisters nothing that was never
  // registered.
  bool session_notifications_registered = false;
};

// Whole milliseconds, truncated.
std::int64_t whole_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Visible and not minimised, then asked once more whether minimised (a
// failure of that last query is ignored).
bool strict_shown(platform::App& app, const std::string& label) {
  return window_is_shown(app, label) && !app.windows().is_minimized(label).value_or(false);
}

// The `visible` and `minimized` values of a trace, asked afresh.
std::string visible_minimized(platform::App& app, const std::string& label) {
  const bool visible = window_is_shown(app, label);
  const bool minimized = app.windows().is_minimized(label).value_or(false);
  return fmt::format("visible={} minimized={}", trace_bool(visible), trace_bool(minimized));
}

// Takes the preferences from the caller, so the trace shows the same copy the caller read; the
// dock flags are read afresh.
std::string state_fields(platform::App& app, const SidebarPrefs& prefs) {
  auto& state = runtime(app);
  return fmt::format("pinned={} dock_registered={} recovery_suppressed={}", trace_bool(prefs.pinned),
                     trace_bool(state.dock_registered.load()),
                     trace_bool(state.dock_recovery_suppression_remaining().has_value()));
}

// A system message that asks for recovery: its trace, then the request.
void system_event(platform::App& app, std::string_view event, const std::string& extra, std::string_view reason) {
  const auto prefs = runtime(app).read_sidebar_prefs();
  // `extra` brings its own trailing space, as in "power_event=N ", so an empty one leaves no gap
  // before the state fields.
  if (dock_trace_enabled()) dock_trace("dock.event.system", "event={} {}{}", event, extra, state_fields(app, prefs));
  schedule_dock_recovery(app, reason);
}

// WM_SIZE with SIZE_MINIMIZED: a minimised window cannot hold its strip, so
// it gives it back now and owes a restore.
void minimize_path(platform::App& app) {
  if (!app.windows().exists(kMainLabel)) return;
  auto& state = runtime(app);
  // Read before the release below, so that the trace tells what the window held when it was
  // minimised.
  const bool registered_before = state.dock_registered.load();
  if (dock_trace_enabled()) {
    dock_trace("dock.minimize.released",
               "event=WM_SIZE size_code=SIZE_MINIMIZED dock_registered_before={} pending_restore_set=true {}",
               trace_bool(registered_before), visible_minimized(app, kMainLabel));
  }
  // Retires the timer of an earlier restore that may still be sleeping. That timer will now leave
  // the transition flag alone, which is why the next line clears it here.
  state.dock_restore_generation.fetch_add(1);
  state.restore_transition_active.store(false);
  state.pending_restore.store(true);
  release_sidebar_dock(app, kMainLabel);
  refresh_tray_menu(app);
}

// Runs once, on WM_NCDESTROY. `app` is null when the application is already gone; then the data
// alone is freed.
void tear_down(platform::App* app, platform::NativeHandle hwnd, DockRecoveryHookData* data) {
  if (app) {
    app->windows().remove_window_subclass(hwnd, dock_recovery_subclass_proc, kDockRecoverySubclassId);
    // The window is going: a registration that stays has nothing left to reach.
    if (data->session_notifications_registered) (void)app->windows().unregister_session_notification(hwnd);
    runtime(*app).recovery_hooks_installed.store(false);
  }
  // Comes last because the registration flag is read from it above. The caller must not use the
  // pointer after this.
  delete data;
}

// Returns void so that a gate can trace and leave in one `return suppressed(...)`. `rest` starts
// with the skip reason and may carry further fields, such as "suppression_active
// remaining_ms=250".
void suppressed(std::string_view reason, std::string_view rest) {
  dock_trace("dock.recovery.suppressed", "reason={} skip_reason={}", reason, rest);
}

}  // namespace

Status install_dock_recovery_hooks(platform::App& app, const std::string& label) {
  auto& state = runtime(app);
  // The exchange tests and sets in one atomic step: of two callers arriving together one installs,
  // and the other gets success at once.
  if (state.recovery_hooks_installed.exchange(true)) return {};
  auto& windows = app.windows();
  const auto handle = read_native_window_handle(app, label);
  if (!handle) return fail("failed to read main window handle for recovery hooks: " + handle.error());
  const platform::NativeHandle root = root_window(app, *handle);
  auto data = std::make_unique<DockRecoveryHookData>(DockRecoveryHookData{app.weak_from_this(), false});
  // A failure here is printed and not returned: session logon and unlock then bring no request,
  // while the other messages still do.
  if (windows.register_session_notification(root, kNotifyForThisSession)) {
    data->session_notifications_registered = true;
  } else {
    std::fprintf(stderr, "Failed to register session notifications for dock recovery: %s\n",
                 platform::system_error_text(platform::WindowRegistry::last_error()).c_str());
  }
  const bool sessions = data->session_notifications_registered;
  // The subclass gets the raw pointer while the unique_ptr still owns it. Ownership passes on only
  // after success, so a failed install frees the data on return.
  if (windows.set_window_subclass(root, dock_recovery_subclass_proc, kDockRecoverySubclassId,
                                  reinterpret_cast<std::uintptr_t>(data.get()))) {
    (void)data.release();  // the subclass owns it now
    return {};
  }
  // The failure below is the answer; a registration that stays reaches the
  // window without the hook, where nothing reads it.
  if (sessions) (void)windows.unregister_session_notification(root);
  // Cleared so that a later call can try again instead of taking the early success above.
  state.recovery_hooks_installed.store(false);
  return fail("failed to install main window recovery subclass.");
}

std::intptr_t dock_recovery_subclass_proc(platform::NativeHandle hwnd, std::uint32_t message, std::uintptr_t wparam,
                                          std::intptr_t lparam, std::uintptr_t id, std::uintptr_t ref_data) {
  (void)id;
  namespace msg = platform::msg;
  auto* data = reinterpret_cast<DockRecoveryHookData*>(ref_data);
  if (!data) return platform::def_subclass_proc(hwnd, message, wparam, lparam);
  // The strong reference lasts until the procedure returns, so the application cannot vanish while
  // a message is being handled.
  const auto app = data->app.lock();
  // Handled before the check for a missing application, since the data has to be freed even when
  // the application has gone first.
  if (message == msg::kNcDestroy) {
    tear_down(app.get(), hwnd, data);
    return platform::def_subclass_proc(hwnd, message, wparam, lparam);
  }
  if (!app) return platform::def_subclass_proc(hwnd, message, wparam, lparam);
  auto& state = runtime(*app);
  switch (message) {
    case msg::kSize:
      // Only restored and maximised sizes can redeem a pending restore. A resize during a dock
      // apply is passed over, so the apply does not set off a second one from inside its own
      // window move.
      if (wparam == msg::kSizeRestored || wparam == msg::kSizeMaximized) {
        const auto prefs = state.read_sidebar_prefs();
        dock_trace("dock.event.system",
                   fmt::format("event=WM_SIZE size_code={} {}", wparam, state_fields(*app, prefs)));
        // Whether a restore was consumed matters only to the shell's own
        // event paths; its failures are written where they happen.
        if (prefs.pinned && !state.dock_apply_in_progress.load()) (void)restore_dock_after_minimize(*app);
      } else if (wparam == msg::kSizeMinimized) {
        minimize_path(*app);
      }
      break;
    case msg::kSettingChange:
      // Sent for many settings besides the work area, and `wparam` is not examined. A registered
      // dock that is still aligned ends the request in schedule_dock_recovery.
      system_event(*app, "WM_SETTINGCHANGE", "", "work-area-change");
      break;
    case msg::kWindowPosChanging:
      // `lparam` points to the position Windows is about to use, and changes made in place take
      // effect. An iconic window is left out, so its minimised placement is not forced onto the
      // strip.
      if (state.dock_registered.load() && !app->windows().is_iconic(hwnd) && lparam != 0) {
        constrain_window_pos_to_reservation(*app, hwnd, *reinterpret_cast<platform::WindowPos*>(lparam));
      }
      break;
    case msg::kDisplayChange:
      system_event(*app, "WM_DISPLAYCHANGE", "", "display-change");
      break;
    case msg::kPowerBroadcast:
      // One wake can bring both events. If both start a run, the second draws a newer generation
      // and the first run stops at its next attempt.
      if (wparam == msg::kPowerResumeSuspend || wparam == msg::kPowerResumeAutomatic) {
        system_event(*app, "WM_POWERBROADCAST", fmt::format("power_event={} ", wparam), "power-resume");
      }
      break;
    case msg::kSessionChange:
      if (wparam == msg::kSessionLogon || wparam == msg::kSessionUnlock) {
        system_event(*app, "WM_WTSSESSION_CHANGE", fmt::format("session_event={} ", wparam), "session-unlock");
      }
      break;
    default:
      break;
  }
  return platform::def_subclass_proc(hwnd, message, wparam, lparam);
}

// The cheap flag checks come first, the window and monitor queries last. A request that fails a
// gate is dropped with a trace; it is not queued for later.
void schedule_dock_recovery(platform::App& app, std::string_view reason) {
  auto& state = runtime(app);
  if (state.startup_welcome_active.load()) return suppressed(reason, "startup_welcome_active");
  if (state.dock_apply_in_progress.load()) return suppressed(reason, "dock_apply_in_progress");
  if (const auto remaining = state.dock_recovery_suppression_remaining()) {
    return suppressed(reason, fmt::format("suppression_active remaining_ms={}", whole_ms(*remaining)));
  }
  const auto prefs = state.read_sidebar_prefs();
  if (!prefs.pinned) return suppressed(reason, "prefs_not_pinned");
  if (!app.windows().exists(kMainLabel)) return suppressed(reason, "missing_window");
  if (!window_is_shown(app, kMainLabel)) return suppressed(reason, "window_not_visible");
  // Resolved whether or not the dock is registered, for its traces.
  const auto snapshot = resolve_dock_snapshot(app, kMainLabel, prefs);
  // Without a registration there is no strip to compare against, so the run starts directly, even
  // when the snapshot failed. A registered dock has to be out of place first.
  if (state.dock_registered.load()) {
    const auto handle = read_native_window_handle(app, kMainLabel);
    if (!handle) return;
    if (!snapshot) return suppressed(reason, "snapshot_unavailable");
    if (is_dock_window_aligned(app, *handle, *snapshot)) {
      return suppressed(reason, "already_aligned dock_registered=true");
    }
  }
  dock_trace("dock.recovery.scheduled",
             fmt::format("reason={} dock_registered={} pinned={} side={} {}", reason,
                         trace_bool(state.dock_registered.load()), trace_bool(prefs.pinned),
                         dock_side_text(prefs.dock_side), visible_minimized(app, kMainLabel)));
  start_dock_recovery_run(app, reason);
}

// Repeats the welcome and pinned checks because it can be called without going through
// schedule_dock_recovery.
void start_dock_recovery_run(platform::App& app, std::string_view reason) {
  auto& state = runtime(app);
  if (state.startup_welcome_active.load()) return suppressed(reason, "startup_welcome_active");
  if (!state.read_sidebar_prefs().pinned) return;
  // fetch_add returns the old value, so one is added to get this run's own number: with the
  // counter at 4 this run is 5, and a run still holding 4 ends at its next attempt.
  const std::uint64_t generation = state.dock_recovery_generation.fetch_add(1) + 1;
  // Uses the same event name as the request's trace; the generation field marks the line of a run
  // that was really drawn.
  dock_trace("dock.recovery.scheduled",
             fmt::format("reason={} generation={} offsets_ms=[0,400,1200,3000,7000,12000] dock_registered={}", reason,
                         generation, trace_bool(state.dock_registered.load())));
  // When no thread can be started the run does not take place.
  (void)app.spawn_detached([handle = app.shared_from_this(), reason = std::string(reason), generation] {
    // The lambda owns what it needs: a strong handle keeps the application alive through the
    // sleeps, and the reason is copied because the caller's view may not outlive the call.
    run_dock_recovery_attempts(handle, reason, generation);
  });
}

void run_dock_recovery_attempts(const platform::AppHandle& handle, std::string_view reason,
                                std::uint64_t generation) {
  platform::App& app = *handle;
  auto& state = runtime(app);
  // End stops the whole run, Next waits for the following offset, and Apply docks the window now.
  enum class Then { End, Next, Apply };
  std::uint32_t previous_offset = 0;
  for (const std::uint32_t offset : kDockRecoveryOffsetsMs) {
    // The offsets count from the start, so the pause is the difference: 0, 400, 800, 1800, 4000
    // and 5000 ms. Time spent inside an attempt comes on top.
    if (offset > previous_offset) app.sleep_for(std::chrono::milliseconds(offset - previous_offset));
    previous_offset = offset;
    const auto attempt = [&](std::string_view fields) {
      dock_trace("dock.recovery.attempt",
                 fmt::format("reason={} generation={} offset_ms={} {}", reason, generation, offset, fields));
    };
    const auto skipped = [&](std::string_view rest) { attempt(fmt::format("skipped=true skip_reason={}", rest)); };

    // Declared outside the lambda because the apply below needs the same preferences that passed
    // the checks; they are read anew at each attempt.
    SidebarPrefs prefs;
    const Then then = [&] {
      if (state.startup_welcome_active.load()) return skipped("startup_welcome_active"), Then::End;
      // Checked after every sleep and before any window work, so an outdated run does nothing more
      // to the dock.
      if (state.dock_recovery_generation.load() != generation) return skipped("generation_replaced"), Then::End;
      prefs = state.read_sidebar_prefs();
      if (!prefs.pinned) return skipped("prefs_not_pinned"), Then::End;
      if (!app.windows().exists(kMainLabel)) return skipped("missing_window"), Then::End;
      if (!strict_shown(app, kMainLabel)) {
        return skipped("not_visible_or_minimized " + visible_minimized(app, kMainLabel)), Then::End;
      }
      const bool applying = state.dock_apply_in_progress.load();
      const bool restoring = state.restore_transition_active.load();
      const auto remaining = state.dock_recovery_suppression_remaining();
      // These states pass by themselves, so the run goes on instead of ending. A restore
      // transition seen at offset 0 normally settles after 220 ms and is over by the attempt at
      // 400.
      if (applying || restoring || remaining) {
        skipped(fmt::format("busy_or_suppressed dock_apply_in_progress={} restore_transition_active={} "
                            "suppression_remaining_ms={}",
                            trace_bool(applying), trace_bool(restoring), remaining ? whole_ms(*remaining) : 0));
        return Then::Next;
      }
      const auto snapshot = resolve_dock_snapshot(app, kMainLabel, prefs);
      if (!state.dock_registered.load()) {
        attempt("skipped=false alignment_check_passed=not_checked dock_registered=false");
        return Then::Apply;
      }
      const auto handle = read_native_window_handle(app, kMainLabel);
      if (!handle) return skipped("missing_hwnd"), Then::End;
      // A missing snapshot costs this attempt alone, whereas a missing window handle ends the run.
      if (!snapshot) return skipped("snapshot_unavailable"), Then::Next;
      const bool aligned = is_dock_window_aligned(app, *handle, *snapshot);
      // One value fills both fields: an aligned window is exactly the case in which the attempt is
      // skipped.
      attempt(fmt::format("skipped={0} alignment_check_passed={0} dock_registered=true", trace_bool(aligned)));
      return aligned ? Then::End : Then::Apply;
    }();
    if (then == Then::End) return;
    if (then == Then::Apply) {
      // Passes false, so recovery does not force a reservation for a window that has been hidden
      // or minimised since the check. After success or failure the loop continues; the next
      // attempt looks at the generation first, and a failure is retried while it is still current.
      if (auto applied = apply_sidebar_dock(app, kMainLabel, prefs, false); applied) {
        attempt("skipped=false apply_result=ok");
      } else {
        std::fprintf(stderr, "Dock recovery (%.*s) attempt failed: %s\n", static_cast<int>(reason.size()),
                     reason.data(), applied.error().c_str());
        attempt("skipped=false apply_result=error");
      }
    }
  }
}

// The returns before the flag is cleared leave the restore pending, so a later event can try again
// once the window is shown or the other work is done.
bool restore_dock_after_minimize(platform::App& app) {
  auto& state = runtime(app);
  const auto restore = [](std::string_view fields) { dock_trace("dock.restore.applied", std::string(fields)); };
  if (!state.pending_restore.load()) {
    restore("applied=false return_early=true reason=no_pending_restore");
    return false;
  }
  const bool applying = state.dock_apply_in_progress.load();
  const bool restoring = state.restore_transition_active.load();
  if (applying || restoring) {
    restore(fmt::format("applied=false return_early=true reason=busy dock_apply_in_progress={} "
                        "restore_transition_active={}",
                        trace_bool(applying), trace_bool(restoring)));
    return false;
  }
  if (!app.windows().exists(kMainLabel)) {
    restore("applied=false return_early=true reason=missing_window");
    return false;
  }
  if (!strict_shown(app, kMainLabel)) {
    restore("applied=false return_early=true reason=not_visible_or_minimized " + visible_minimized(app, kMainLabel));
    return false;
  }
  const auto prefs = state.read_sidebar_prefs();
  // Consumed from here on, whatever happens.
  state.pending_restore.store(false);
  // An unpinned sidebar has no strip to regain, so the pending restore is dropped here without a
  // dock.
  if (!prefs.pinned) {
    restore("applied=false return_early=true reason=prefs_not_pinned");
    return false;
  }
  // While this is set, recovery attempts skip as busy and a nested call of this function returns
  // early, for instance from a WM_SIZE caused by the snap.
  state.restore_transition_active.store(true);
  const std::uint64_t generation = state.dock_restore_generation.fetch_add(1) + 1;
  // Ends the transition at once, as no timer has been started yet to do it. It returns true
  // because the pending restore was consumed even though docking failed.
  const auto give_up = [&](const char* message, const std::string& error, const char* reason) {
    std::fprintf(stderr, "%s%s\n", message, error.c_str());
    state.dock_restore_generation.fetch_add(1);
    state.restore_transition_active.store(false);
    restore(fmt::format("applied=false return_early=false reason={}", reason));
    return true;
  };
  // The window is moved onto its strip first and the strip is reserved second, with the
  // reservation forced.
  if (auto snapped = snap_window_to_dock(app, kMainLabel, prefs); !snapped) {
    return give_up("Failed to snap minimized restore window: ", snapped.error(), "snap_error");
  }
  if (auto applied = apply_sidebar_dock(app, kMainLabel, prefs, true); !applied) {
    return give_up("Failed to apply minimized restore dock: ", applied.error(), "apply_error");
  }
  // Started only after both steps succeed. The transition therefore outlasts this call, until the
  // timer finds its generation still current.
  start_restore_timer(app, generation);
  restore(fmt::format("applied=true return_early=false dock_apply_in_progress={} restore_transition_active=true",
                      trace_bool(state.dock_apply_in_progress.load())));
  return true;
}

// An unpinned sidebar and an active welcome both count as success, with the window left where it
// is.
Status snap_window_to_dock(platform::App& app, const std::string& label, const SidebarPrefs& prefs) {
  if (!prefs.pinned) return {};
  if (runtime(app).startup_welcome_active.load()) {
    dock_trace("dock.apply.enter", "snap_skipped=true reason=startup_welcome_active");
    return {};
  }
  const DockSnapshot snapshot = TRY(resolve_dock_snapshot(app, label, prefs));
  const auto handle = read_native_window_handle(app, label);
  if (!handle) return fail("failed to read main window handle: " + handle.error());
  const platform::NativeHandle root = root_window(app, *handle);
  // A reservation found for this window and snapshot takes precedence over the computed strip, so
  // the window lands on the rectangle actually held.
  const auto rect = lookup_appbar_reservation(root, snapshot).value_or(dock_target_rect(snapshot));
  TRY_VOID(align_window_to_rect(app, root, rect));
  return enable_always_on_top(app, label);
}

void start_restore_timer(platform::App& app, std::uint64_t generation) {
  // Without a thread the transition is ended by the next show, hide or
  // window re-check instead.
  (void)app.spawn_detached([handle = app.shared_from_this(), generation] {
    handle->sleep_for(std::chrono::milliseconds(kRestoreSettleMs));
    auto& state = runtime(*handle);
    // A later transition owns the flag.
    if (state.dock_restore_generation.load() != generation) return;
    // Cleared before the request: a new run's attempt at offset 0 would otherwise find the
    // transition active and put the work off to 400 ms.
    state.restore_transition_active.store(false);
    schedule_dock_recovery(*handle, "show-complete");
  });
}

}  // namespace tovemar::shell
