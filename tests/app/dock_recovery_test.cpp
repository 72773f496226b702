// Dock recovery and the main window's event rules on the in-memory desktop:
// system messages turned into recovery requests, the request gates, the
// attempts of a recovery run at their offsets, the minimise and restore
// path, and the window re-check. Time is a manual clock; every background
// thread has ended before a test's application goes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <tuple>

#include "state/runtime_state.h"
#include "shell/boot.h"
#include "shell/dock.h"
#include "shell/dock_recovery.h"
#include "shell/main_window.h"
#include "shell/main_window_events.h"
#include "shell/shell_startup.h"
#include "shell/welcome.h"
#include "support/manual_clock.h"
#include "support/temp_dir.h"

namespace tovemar::testing {
namespace {

using namespace std::chrono_literals;
using state::AppRuntimeState;
using platform::Monitor;
namespace msg = platform::msg;

// Drives the dock code through window events, system messages and direct calls, and judges it by
// the runtime state's flags and generations and by trace text. The fixture gives each test a new
// application with a shown, undocked main window and the recovery hooks installed. Recovery runs
// and timers wait on the manual clock, so a test starts them inside traced(), which settles the
// clock before it reads the output, and then advances to the next due time. Loops over cases put
// flags, pinning and window back before the next case. The right monitor starts at x = 1920, so a
// move to 2400 reaches it.
std::vector<Monitor> two_monitors() {
  return {Monitor{"left", 0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0, true},
          Monitor{"right", 1920, 0, 2560, 1440, 1920, 0, 2560, 1400, 1.5, false}};
}

// Holds what a test shares with the background threads: `trace`, under `trace_mutex`, and the
// application with its runtime state. Destruction runs from the last member up, so the clock goes
// before the application it was made for, and the trace buffer goes after both.
class AppDockRecovery : public ::testing::Test {
 public:
  void SetUp() override {
    shell::set_dock_trace_sink([this](std::string_view line) {
      std::lock_guard lock(trace_mutex);
      trace += line;
      trace += '\n';
    });
    const platform::Folders folders{dir.path(), dir.path(), dir.path()};
    app = std::make_shared<platform::App>(std::make_shared<platform::RecordingEventSink>(), folders,
                                          platform::App::Options{1, 1});
    auto runtime = std::make_shared<AppRuntimeState>();
    // The application's state registry shares ownership of `runtime` after SetUp returns, so this
    // plain pointer is good only while `app` lives.
    state = runtime.get();
    app->states().manage(runtime);
    // In place before the window and its handlers, so that the waits they start run on this clock.
    clock = std::make_unique<ManualClock>(*app);
    app->windows().set_monitors(two_monitors());
    ASSERT_TRUE(app->windows().create(shell::main_window_config()));
    ASSERT_TRUE(app->windows().show("main"));
    shell::install_shell_handlers(*app);
    ASSERT_TRUE(shell::install_dock_recovery_hooks(*app, "main"));
  }

  void TearDown() override {
    // Every run, timer and re-check runs out and ends.
    clock->advance(60s);
    // Threads asleep on the manual clock wake only when it is advanced, so without the minute
    // before this line the wait could hang. The minute covers the last attempt at 12 s as well as
    // the 220 ms and 180 ms timers.
    app->wait_detached();
    (void)app->windows().destroy("main");
    app->set_sleeper({});
    // The sink captures `this` and must be gone before the fixture is.
    shell::set_dock_trace_sink({});
  }

  // Docks the window at the right edge and lets the suppression go.
  void dock() {
    ASSERT_TRUE(shell::apply_sidebar_dock(*app, "main", state->read_sidebar_prefs(), false));
    ASSERT_TRUE(state->dock_registered.load());
    // Docking starts a suppression of its own, up to 900 ms long; left in place it would drop the
    // requests a test makes next.
    state->clear_dock_recovery_suppression();
  }

  void set_pinned(bool pinned) {
    state::SidebarPrefsPatch patch;
    patch.pinned = pinned;
    state->apply_sidebar_prefs_patch(patch);
  }

  // The dock trace and standard error while `fn` runs and the clock settles.
  std::string traced(const std::function<void()>& fn) {
    {
      // The lock is dropped again before `fn` runs. The sink takes the same mutex, which is not
      // recursive, so a trace line from this thread would otherwise deadlock.
      std::lock_guard lock(trace_mutex);
      trace.clear();
    }
    ::testing::internal::CaptureStderr();
    // gtest allows one stderr capture at a time, so calls of traced() must not be nested.
    fn();
    // Background threads may still be writing when `fn` returns; settling first puts their output
    // into the result.
    clock->settle();
    std::string out = ::testing::internal::GetCapturedStderr();
    std::lock_guard lock(trace_mutex);
    // Standard error comes first and the trace after it, so positions in this text do not tell
    // which of the two was written first.
    return out + trace;
  }

  static bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  TempDir dir;
  std::mutex trace_mutex;
  std::string trace;
  std::shared_ptr<platform::App> app;
  AppRuntimeState* state = nullptr;
  std::unique_ptr<ManualClock> clock;
};

TEST_F(AppDockRecovery, ThePlacementSettlesWhileSuppressedPinnedAndShown) {
  using Windows = platform::WindowRegistry;
  struct Case {
    const char* name;
    bool suppressed;
    bool pinned;
    std::function<void(Windows&)> window;
    bool settling;
  };
  const auto nothing = [](Windows&) {};
  // Settling takes a suppression, a pinned window, and a window neither minimised nor hidden.
  // Failed queries lean different ways: no answer about minimised counts as not minimised, no
  // answer about visible counts as not visible, and a missing window still counts as settling.
  const Case cases[] = {
      {"shown", true, true, nothing, true},
      {"not suppressed", false, true, nothing, false},
      {"floating", true, false, nothing, false},
      {"minimised", true, true, [](Windows& w) { (void)w.minimize("main"); }, false},
      {"hidden", true, true, [](Windows& w) { (void)w.hide("main"); }, false},
      {"first minimised query fails", true, true,
       [](Windows& w) { w.fail_next("main", "is_minimized", "no answer"); }, true},
      {"visible query fails", true, true, [](Windows& w) { w.fail_next("main", "is_visible", "no answer"); },
       false},
      {"no main window", true, true, [](Windows& w) { (void)w.destroy("main"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    traced([&] { c.window(app->windows()); });
    set_pinned(c.pinned);
    if (c.suppressed) state->set_dock_recovery_suppression(900ms);
    EXPECT_EQ(shell::dock_placement_settling(*app), c.settling);
    state->clear_dock_recovery_suppression();
    set_pinned(true);
    // The last case destroys the window, and its hooks go with it, so both are made again.
    if (!app->windows().exists("main")) {
      ASSERT_TRUE(app->windows().create(shell::main_window_config()));
      ASSERT_TRUE(shell::install_dock_recovery_hooks(*app, "main"));
    }
    (void)app->windows().unminimize("main");
    (void)app->windows().show("main");
    // 15 s carries the clock past the last attempt offset of 12 s, so a run started by this case
    // cannot reach into the next.
    clock->advance(15s);
  }

  // Right after its own docking the window's focus is an echo of it.
  shell::release_sidebar_dock(*app, "main");
  ASSERT_TRUE(shell::apply_sidebar_dock(*app, "main", state->read_sidebar_prefs(), false));
  EXPECT_FALSE(has(traced([&] { app->windows().user_focus("main", true); }), "reason=focus-gained"));
  state->clear_dock_recovery_suppression();
  // The same focus event asks for recovery once the suppression is cleared, so the silence before
  // came from the suppression.
  EXPECT_TRUE(has(traced([&] { app->windows().user_focus("main", true); }), "reason=focus-gained"));
}

TEST_F(AppDockRecovery, SystemMessagesBecomeRecoveryRequests) {
  dock();
  struct Case {
    std::uint32_t message;
    std::uintptr_t wparam;
    const char* event;  // the system event's trace, or none
    const char* reason;
  };
  // Logon and unlock share one reason, and so do the two resume messages. A setting change counts
  // whatever its wparam: both 0x2F and 0x1234 ask for recovery as "work-area-change". Lock,
  // console connect, suspend and the two size codes here leave no trace.
  const Case cases[] = {
      {msg::kSessionChange, msg::kSessionLogon, "event=WM_WTSSESSION_CHANGE session_event=5 ", "session-unlock"},
      {msg::kSessionChange, msg::kSessionUnlock, "event=WM_WTSSESSION_CHANGE session_event=8 ", "session-unlock"},
      {msg::kSessionChange, msg::kSessionLock, nullptr, nullptr},
      {msg::kSessionChange, msg::kSessionConsoleConnect, nullptr, nullptr},
      {msg::kPowerBroadcast, msg::kPowerResumeSuspend, "event=WM_POWERBROADCAST power_event=7 ", "power-resume"},
      {msg::kPowerBroadcast, msg::kPowerResumeAutomatic, "event=WM_POWERBROADCAST power_event=18 ", "power-resume"},
      {msg::kPowerBroadcast, msg::kPowerSuspend, nullptr, nullptr},
      {msg::kSettingChange, 0x2F, "event=WM_SETTINGCHANGE ", "work-area-change"},
      {msg::kSettingChange, 0x1234, "event=WM_SETTINGCHANGE ", "work-area-change"},
      {msg::kDisplayChange, 0, "event=WM_DISPLAYCHANGE ", "display-change"},
      {msg::kSize, msg::kSizeMaxShow, nullptr, nullptr},
      {msg::kSize, msg::kSizeMaxHide, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    const auto err = traced([&] { EXPECT_EQ(app->windows().send_message("main", c.message, c.wparam, 0), 0); });
    SCOPED_TRACE(::testing::Message() << c.message << "/" << c.wparam << "\n" << err);
    if (!c.event) {
      // "tag=dock." begins both the event lines and the recovery lines, so its absence rules out
      // either.
      EXPECT_FALSE(has(err, "tag=dock.")) << "no trace and no request";
      continue;
    }
    EXPECT_TRUE(has(err, std::string("tag=dock.event.system ") + c.event +
                             "pinned=true dock_registered=true recovery_suppressed=false"));
    // Docked and aligned: the request ends at its last gate.
    EXPECT_TRUE(has(err, std::string("tag=dock.recovery.suppressed reason=") + c.reason +
                             " skip_reason=already_aligned dock_registered=true"));
  }
  // Session changes come only to a window registered for them.
  EXPECT_TRUE(has(traced([&] { app->windows().broadcast_session_change(msg::kSessionUnlock); }),
                  "reason=session-unlock"));
}

TEST_F(AppDockRecovery, RequestGatesInOrder) {
  struct Case {
    const char* name;
    std::function<void(AppDockRecovery&)> setup;
    const char* expected;
  };
  // Cases that close two gates at once prove the order, since only the earlier one is reported:
  // the welcome before the running apply, the apply before the suppression, the suppression before
  // the preferences. The cases with one closed gate show that it is enough by itself.
  const Case cases[] = {
      {"welcome before everything",
       [](AppDockRecovery& t) {
         t.state->startup_welcome_active.store(true);
         t.state->dock_apply_in_progress.store(true);
       },
       "skip_reason=startup_welcome_active"},
      {"apply in progress before the suppression",
       [](AppDockRecovery& t) {
         t.state->dock_apply_in_progress.store(true);
         t.state->set_dock_recovery_suppression(900ms);
       },
       "skip_reason=dock_apply_in_progress"},
      {"suppression before the preferences",
       [](AppDockRecovery& t) {
         t.state->set_dock_recovery_suppression(900ms);
         t.set_pinned(false);
       },
       "skip_reason=suppression_active remaining_ms="},
      {"unpinned", [](AppDockRecovery& t) { t.set_pinned(false); }, "skip_reason=prefs_not_pinned"},
      {"hidden", [](AppDockRecovery& t) { (void)t.app->windows().hide("main"); }, "skip_reason=window_not_visible"},
      {"not docked: a run starts", [](AppDockRecovery&) {},
       "tag=dock.recovery.scheduled reason=focus-gained dock_registered=false pinned=true side=Right visible=true "
       "minimized=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(*this);
    const auto err = traced([&] { shell::schedule_dock_recovery(*app, "focus-gained"); });
    EXPECT_TRUE(has(err, c.expected)) << err;
    // Only the last case gets past the gates and reaches an attempt; the refused requests must not
    // start a run.
    EXPECT_EQ(has(err, "tag=dock.recovery.attempt"), std::string(c.name).starts_with("not docked")) << err;
    // Back to a shown, pinned window with nothing in progress.
    state->startup_welcome_active.store(false);
    state->dock_apply_in_progress.store(false);
    state->clear_dock_recovery_suppression();
    set_pinned(true);
    (void)app->windows().show("main");
    clock->advance(15s);
  }
}

TEST_F(AppDockRecovery, SuppressionAfterDockingDropsRequestsWithTheTimeLeft) {
  ASSERT_TRUE(shell::apply_sidebar_dock(*app, "main", state->read_sidebar_prefs(), false));
  const auto err = traced([&] { app->windows().broadcast_display_change(); });
  const auto at = err.find("reason=display-change skip_reason=suppression_active remaining_ms=");
  ASSERT_NE(at, std::string::npos) << err;
  // 13 is the length of "remaining_ms="; atoi then reads the digits and stops at the first other
  // character, so "remaining_ms=850" gives 850.
  const int remaining = std::atoi(err.c_str() + err.find("remaining_ms=", at) + 13);
  EXPECT_GT(remaining, 0);
  EXPECT_LE(remaining, 900);
}

TEST_F(AppDockRecovery, ARunAppliesOnceAndItsNextAttemptIsReplaced) {
  // Not docked yet: the first attempt applies, which advances the generation.
  auto err = traced([&] { shell::schedule_dock_recovery(*app, "display-change"); });
  // A new runtime state has had no run, so the first one is generation 1. The offsets are counted
  // from the run's start: six attempts at most, the last after 12 s.
  EXPECT_TRUE(has(err, "tag=dock.recovery.scheduled reason=display-change generation=1 "
                       "offsets_ms=[0,400,1200,3000,7000,12000] dock_registered=false"))
      << err;
  // An undocked window has no strip to be compared with, so the attempt goes straight to applying.
  EXPECT_TRUE(has(err, "reason=display-change generation=1 offset_ms=0 skipped=false "
                       "alignment_check_passed=not_checked dock_registered=false"))
      << err;
  EXPECT_TRUE(has(err, "reason=display-change generation=1 offset_ms=0 skipped=false apply_result=ok")) << err;
  EXPECT_TRUE(state->dock_registered.load());
  EXPECT_EQ(app->windows().appbars().size(), 1u);
  err = traced([&] { clock->advance(400ms); });
  // The run still carries generation 1 while its own apply has moved the state's generation on, so
  // its second attempt sees itself replaced and ends the run.
  EXPECT_TRUE(has(err, "offset_ms=400 skipped=true skip_reason=generation_replaced")) << err;
  err = traced([&] { clock->advance(15s); });
  EXPECT_FALSE(has(err, "tag=dock.recovery.attempt")) << "the run has ended\n" << err;
}

TEST_F(AppDockRecovery, AttemptOutcomes) {
  struct Case {
    const char* name;
    std::function<void(AppDockRecovery&)> before;  // before the first attempt
    const char* expected;
    bool goes_on;  // an attempt at 400 ms follows
  };
  // The first three conditions end the run: welcome, unpinned, hidden. A restore transition only
  // postpones, so the run stays alive for its next offset.
  const Case cases[] = {
      {"welcome", [](AppDockRecovery& t) { t.state->startup_welcome_active.store(true); },
       "offset_ms=0 skipped=true skip_reason=startup_welcome_active", false},
      {"unpinned", [](AppDockRecovery& t) { t.set_pinned(false); },
       "offset_ms=0 skipped=true skip_reason=prefs_not_pinned", false},
      {"hidden", [](AppDockRecovery& t) { (void)t.app->windows().hide("main"); },
       "offset_ms=0 skipped=true skip_reason=not_visible_or_minimized visible=false minimized=false", false},
      {"restore settling", [](AppDockRecovery& t) { t.state->restore_transition_active.store(true); },
       "offset_ms=0 skipped=true skip_reason=busy_or_suppressed dock_apply_in_progress=false "
       "restore_transition_active=true suppression_remaining_ms=0",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The gates of a run start are passed with the window as the set-up
    // leaves it: the run's thread sees the set-up at its first attempt.
    state->restore_transition_active.store(true);
    // The attempt at 0 ms is held off by the transition flag, which leaves the run waiting; the
    // case's condition is then met at 400 ms.
    auto err = traced([&] { shell::start_dock_recovery_run(*app, "power-resume"); });
    EXPECT_TRUE(has(err, "skip_reason=busy_or_suppressed")) << err;
    state->restore_transition_active.store(false);
    c.before(*this);
    err = traced([&] { clock->advance(400ms); });
    EXPECT_TRUE(has(err, "reason=power-resume generation=")) << err;
    // `expected` is written for offset 0. Its first 11 characters, "offset_ms=0", are swapped so
    // that the text reads "offset_ms=400 skipped=true" and so on.
    EXPECT_TRUE(has(err, std::string(c.expected).replace(0, 11, "offset_ms=400"))) << err;
    err = traced([&] { clock->advance(800ms); });
    EXPECT_EQ(has(err, "offset_ms=1200"), c.goes_on) << err;
    // Back to a shown, pinned, undocked window.
    state->startup_welcome_active.store(false);
    state->restore_transition_active.store(false);
    set_pinned(true);
    shell::release_sidebar_dock(*app, "main");
    (void)app->windows().show("main");
    clock->advance(15s);
  }
}

// A run whose first attempt waits behind a restore transition; `before`
// runs before the 400 ms attempt, which is returned.
std::string attempt_at_400(AppDockRecovery& t, const std::function<void()>& before) {
  // The flag keeps the 0 ms attempt from applying, or, on a docked window, from finding it aligned
  // and ending the run.
  t.state->restore_transition_active.store(true);
  t.traced([&] { shell::start_dock_recovery_run(*t.app, "work-area-change"); });
  // Cleared before `before` runs, so that the 400 ms attempt meets only the condition `before`
  // sets up.
  t.state->restore_transition_active.store(false);
  before();
  return t.traced([&] { t.clock->advance(400ms); });
}

TEST_F(AppDockRecovery, ADockedWindowWhoseSnapshotFailsIsTriedAgainLater) {
  dock();
  auto err = attempt_at_400(*this, [&] {
    // No DPI from the system and no scale from the framework: no snapshot.
    app->windows().fail_native("GetDpiForMonitor", platform::kErrorAccessDenied);
    app->windows().fail_next("main", "scale_factor", "boom");
  });
  EXPECT_TRUE(has(err, "offset_ms=400 skipped=true skip_reason=snapshot_unavailable")) << err;
  err = traced([&] { clock->advance(800ms); });
  // The failures were used up at 400 ms, so this attempt gets its snapshot and finds the window
  // aligned.
  EXPECT_TRUE(has(err, "offset_ms=1200 skipped=true alignment_check_passed=true dock_registered=true")) << err;
}

TEST_F(AppDockRecovery, ADockedWindowWithoutAWindowHandleEndsTheRun) {
  dock();
  auto err = attempt_at_400(*this, [&] { ASSERT_TRUE(app->windows().use_foreign_handle("main")); });
  EXPECT_TRUE(has(err, "offset_ms=400 skipped=true skip_reason=missing_hwnd")) << err;
  err = traced([&] { clock->advance(15s); });
  // Unlike a failed snapshot, which leaves the run its later attempts, a missing handle ends it.
  EXPECT_FALSE(has(err, "tag=dock.recovery.attempt")) << err;
}

TEST_F(AppDockRecovery, ARunWhoseWindowIsGoneEnds) {
  auto err = attempt_at_400(*this, [&] { ASSERT_TRUE(app->windows().destroy("main")); });
  EXPECT_TRUE(has(err, "offset_ms=400 skipped=true skip_reason=missing_window")) << err;
  err = traced([&] { clock->advance(15s); });
  EXPECT_FALSE(has(err, "tag=dock.recovery.attempt")) << err;
}

TEST_F(AppDockRecovery, ARunFindingTheWindowAlignedEnds) {
  dock();
  // Started directly, because schedule_dock_recovery would drop the request as already aligned and
  // the attempt's own alignment check would not be reached.
  auto err = traced([&] { shell::start_dock_recovery_run(*app, "session-unlock"); });
  EXPECT_TRUE(has(err, "offset_ms=0 skipped=true alignment_check_passed=true dock_registered=true")) << err;
  err = traced([&] { clock->advance(15s); });
  EXPECT_FALSE(has(err, "tag=dock.recovery.attempt")) << err;
}

TEST_F(AppDockRecovery, ANewerRunReplacesAWaitingOne) {
  state->restore_transition_active.store(true);
  // The first run waits for its 400 ms attempt when the second starts.
  traced([&] { shell::start_dock_recovery_run(*app, "session-unlock"); });
  // Nothing has been applied yet, so it is the second start alone that moves the generation from 1
  // to 2.
  traced([&] { shell::start_dock_recovery_run(*app, "power-resume"); });
  state->restore_transition_active.store(false);
  // Both runs have an attempt due at this moment. Whichever goes first, generation 1 is no longer
  // current, so only the newer run may apply.
  const auto err = traced([&] { clock->advance(400ms); });
  EXPECT_TRUE(has(err, "reason=session-unlock generation=1 offset_ms=400 skipped=true skip_reason=generation_replaced"))
      << err;
  EXPECT_TRUE(has(err, "reason=power-resume generation=2 offset_ms=400 skipped=false apply_result=ok")) << err;
}

TEST_F(AppDockRecovery, AFailedApplyIsReportedAndTheRunGoesOn) {
  app->windows().fail_native("ABM_NEW", platform::kErrorAccessDenied);
  state->restore_transition_active.store(true);
  traced([&] { shell::start_dock_recovery_run(*app, "display-change"); });
  state->restore_transition_active.store(false);
  const auto err = traced([&] { clock->advance(400ms); });
  EXPECT_TRUE(has(err, "Dock recovery (display-change) attempt failed: AppBar registration failed.\n")) << err;
  EXPECT_TRUE(has(err, "offset_ms=400 skipped=false apply_result=error")) << err;
  // Its own apply advanced the generation all the same.
  EXPECT_TRUE(
      has(traced([&] { clock->advance(800ms); }), "offset_ms=1200 skipped=true skip_reason=generation_replaced"));
}

TEST_F(AppDockRecovery, MinimiseReleasesAndRestoreSnapsBackAndSettles) {
  dock();
  // Kept for the end of the restore, which must bring back exactly this position and size.
  const auto docked = app->windows().info("main");
  auto err = traced([&] { ASSERT_TRUE(app->windows().minimize("main")); });
  EXPECT_TRUE(has(err, "tag=dock.minimize.released event=WM_SIZE size_code=SIZE_MINIMIZED dock_registered_before=true "
                       "pending_restore_set=true visible=false minimized=true"))
      << err;
  // Minimising gives up the registration and records in pending_restore that a restore is owed;
  // the restore reverses both.
  EXPECT_TRUE(state->pending_restore.load());
  EXPECT_FALSE(state->dock_registered.load());
  EXPECT_TRUE(app->windows().appbars().empty()) << "the strip is given back at once";

  // Somebody moves the minimised window away meanwhile.
  const auto restore_generation = state->dock_restore_generation.load();
  // Restoring sends a size message with code 0, and the window is docked again before the clock
  // moves at all.
  err = traced([&] { ASSERT_TRUE(app->windows().unminimize("main")); });
  EXPECT_TRUE(has(err, "tag=dock.event.system event=WM_SIZE size_code=0 pinned=true dock_registered=false")) << err;
  EXPECT_TRUE(has(err, "tag=dock.restore.applied applied=true return_early=false dock_apply_in_progress=false "
                       "restore_transition_active=true"))
      << err;
  EXPECT_FALSE(state->pending_restore.load());
  // Still active after the window is docked again: the transition lasts until the 220 ms timer,
  // not merely until the apply is done.
  EXPECT_TRUE(state->restore_transition_active.load());
  EXPECT_TRUE(state->dock_registered.load());
  EXPECT_EQ(app->windows().appbars().size(), 1u);
  const auto restored = app->windows().info("main");
  EXPECT_EQ(std::tie(restored->x, restored->y, restored->width, restored->height),
            std::tie(docked->x, docked->y, docked->width, docked->height));

  // 220 ms later the transition ends and "show-complete" is requested.
  err = traced([&] { clock->advance(219ms); });
  EXPECT_FALSE(has(err, "reason=show-complete")) << err;
  err = traced([&] { clock->advance(1ms); });
  EXPECT_TRUE(has(err, "tag=dock.recovery.suppressed reason=show-complete")) << err;
  EXPECT_FALSE(state->restore_transition_active.load());
  EXPECT_GE(state->dock_restore_generation.load(), restore_generation + 1);
}

TEST_F(AppDockRecovery, AMinimiseDuringTheSettleTimeSilencesTheTimer) {
  dock();
  traced([&] {
    (void)app->windows().minimize("main");
    (void)app->windows().unminimize("main");
  });
  ASSERT_TRUE(state->restore_transition_active.load());
  traced([&] { (void)app->windows().minimize("main"); });
  // 300 ms is well past the 220 ms timer of the restore, so its silence is not just a matter of
  // not being due.
  const auto err = traced([&] { clock->advance(300ms); });
  EXPECT_FALSE(has(err, "reason=show-complete")) << err;
  EXPECT_TRUE(state->pending_restore.load());
}

TEST_F(AppDockRecovery, RestoreAfterMinimiseEarlyReturns) {
  struct Case {
    const char* name;
    std::function<void(AppDockRecovery&)> setup;
    const char* expected;
    // What restore_dock_after_minimize returns: true once a restore was begun, even if its snap or
    // apply then failed.
    bool result;
    // Whether the restore is still owed. Busy and hidden keep it for a later try; unpinned drops
    // it, and a begun restore uses it up even when it fails.
    bool pending_after;
  };
  const Case cases[] = {
      {"nothing owed", [](AppDockRecovery& t) { t.state->pending_restore.store(false); },
       "applied=false return_early=true reason=no_pending_restore", false, false},
      {"apply running", [](AppDockRecovery& t) { t.state->dock_apply_in_progress.store(true); },
       "applied=false return_early=true reason=busy dock_apply_in_progress=true restore_transition_active=false", false,
       true},
      {"settling", [](AppDockRecovery& t) { t.state->restore_transition_active.store(true); },
       "applied=false return_early=true reason=busy dock_apply_in_progress=false restore_transition_active=true", false,
       true},
      {"hidden", [](AppDockRecovery& t) { (void)t.app->windows().hide("main"); },
       "applied=false return_early=true reason=not_visible_or_minimized visible=false minimized=false", false, true},
      {"unpinned", [](AppDockRecovery& t) { t.set_pinned(false); },
       "applied=false return_early=true reason=prefs_not_pinned", false, false},
      {"snap fails", [](AppDockRecovery& t) { t.app->windows().fail_next("main", "native_handle", "gone"); },
       "applied=false return_early=false reason=snap_error", true, false},
      {"apply fails", [](AppDockRecovery& t) { t.app->windows().fail_native("ABM_NEW", platform::kErrorAccessDenied); },
       "applied=false return_early=false reason=apply_error", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the case's own set-up, since the first case takes it away again.
    state->pending_restore.store(true);
    c.setup(*this);
    const auto generation = state->dock_restore_generation.load();
    bool result = false;
    const auto err = traced([&] { result = shell::restore_dock_after_minimize(*app); });
    EXPECT_TRUE(has(err, std::string("tag=dock.restore.applied ") + c.expected)) << err;
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(state->pending_restore.load(), c.pending_after);
    if (c.result) {
      // A failed snap or apply ends the transition at once.
      EXPECT_FALSE(state->restore_transition_active.load());
      // The failed restore moves the generation by exactly two, for example from 4 to 6.
      EXPECT_EQ(state->dock_restore_generation.load(), generation + 2);
    }
    state->dock_apply_in_progress.store(false);
    state->restore_transition_active.store(false);
    set_pinned(true);
    shell::release_sidebar_dock(*app, "main");
    (void)app->windows().show("main");
  }
  EXPECT_TRUE(has(traced([&] {
                    state->pending_restore.store(true);
                    app->windows().fail_next("main", "native_handle", "gone");
                    shell::restore_dock_after_minimize(*app);
                  }),
                  "Failed to snap minimized restore window: failed to read main window handle: gone\n"));
}

TEST_F(AppDockRecovery, ARestoreWhileAnApplyRunsKeepsThePendingRestore) {
  state->pending_restore.store(true);
  state->dock_apply_in_progress.store(true);
  // The size handler does not try the restore while an apply runs: a direct call would have traced
  // reason=busy, whereas here no restore line appears at all.
  const auto err = traced([&] { app->windows().send_message("main", msg::kSize, msg::kSizeRestored, 0); });
  EXPECT_FALSE(has(err, "tag=dock.restore.applied")) << err;
  EXPECT_TRUE(state->pending_restore.load());
  state->dock_apply_in_progress.store(false);
  // Maximised counts as restored.
  EXPECT_TRUE(has(traced([&] { app->windows().send_message("main", msg::kSize, msg::kSizeMaximized, 0); }),
                  "tag=dock.restore.applied applied=true"));
  EXPECT_FALSE(state->pending_restore.load());
}

TEST_F(AppDockRecovery, HooksInstallOnceAndGoWithTheWindow) {
  EXPECT_TRUE(shell::install_dock_recovery_hooks(*app, "main"));
  // SetUp made the first installation, so one subclass after this second call shows that none was
  // added.
  EXPECT_EQ(app->windows().subclass_count("main"), 1u) << "the second call changes nothing";
  EXPECT_TRUE(app->windows().session_notifications_registered("main"));

  // A destroyed window takes the hooks with it; a new window gets new ones.
  ASSERT_TRUE(app->windows().destroy("main"));
  // Cleared by the window's destruction; left set, it would make the install call for a new window
  // do nothing.
  EXPECT_FALSE(state->recovery_hooks_installed.load());
  ASSERT_TRUE(app->windows().create(shell::main_window_config()));
  ASSERT_TRUE(app->windows().show("main"));

  // No subclass: the flag goes back and the session registration with it.
  app->windows().fail_native("SetWindowSubclass", platform::kErrorAccessDenied);
  EXPECT_EQ(shell::install_dock_recovery_hooks(*app, "main").error(),
            "failed to install main window recovery subclass.");
  EXPECT_FALSE(state->recovery_hooks_installed.load());
  EXPECT_FALSE(app->windows().session_notifications_registered("main"));

  // No handle: the flag stays.
  app->windows().fail_next("main", "native_handle", "no handle yet");
  EXPECT_EQ(shell::install_dock_recovery_hooks(*app, "main").error(),
            "failed to read main window handle for recovery hooks: no handle yet");
  EXPECT_TRUE(state->recovery_hooks_installed.load());

  // Without session notifications the other messages still come.
  state->recovery_hooks_installed.store(false);
  // The flag has just been cleared by hand: it was still set from the call before, and a set flag
  // makes the install return without doing anything.
  app->windows().fail_native("WTSRegisterSessionNotification", platform::kErrorAccessDenied);
  const auto err = traced([&] { EXPECT_TRUE(shell::install_dock_recovery_hooks(*app, "main")); });
  EXPECT_TRUE(has(err, "Failed to register session notifications for dock recovery: Access is denied. (os error 5)\n")) << err;
  EXPECT_FALSE(has(traced([&] { app->windows().broadcast_session_change(msg::kSessionUnlock); }), "session-unlock"));
  EXPECT_TRUE(has(traced([&] { app->windows().broadcast_setting_change(0); }), "reason=work-area-change"));
}

TEST_F(AppDockRecovery, TheReservationHoldsTheWindowWhileDocked) {
  // Invisible borders around the frame: the outer rectangle reaches past
  // the strip so that the visible frame covers it.
  ASSERT_TRUE(app->windows().set_frame_insets("main", platform::FrameInsets{7, 0, 7, 7}));
  // Docked after the insets are set, because the docking has to allow for them in the outer
  // rectangle.
  dock();
  const auto hwnd = *app->windows().native_handle("main");
  const auto strip = app->windows().appbars().at(hwnd);
  ASSERT_TRUE(strip);
  const auto frame = [&] {
    platform::ScreenRect r;
    EXPECT_TRUE(app->windows().extended_frame_bounds(hwnd, r));
    return r;
  };
  // The visible frame, not the outer rectangle, is compared with the strip, since the two
  // rectangles differ by the insets.
  EXPECT_EQ(frame(), *strip);
  const auto docked = app->windows().info("main");
  ASSERT_TRUE(app->windows().set_position("main", 300, 200));
  auto now = app->windows().info("main");
  EXPECT_EQ(std::tie(now->x, now->y, now->width), std::tie(docked->x, docked->y, docked->width))
      << "a docked window stays on its strip";
  EXPECT_EQ(frame(), *strip);
  // The system's own move, size and all, lands there too.
  ASSERT_TRUE(app->windows().set_window_pos(hwnd, 0, 5, 5, 100, 100, 0));
  EXPECT_EQ(frame(), *strip);

  // Released, or minimised, its moves are left alone. (Asked directly: a
  // real move of a pinned window would bring a recovery run that docks it
  // again.)
  shell::release_sidebar_dock(*app, "main");
  platform::WindowPos free_move{0, 0, 300, 200, 374, 1047, 0};
  // The handler changes a move by writing into the WindowPos behind the last argument, so sending
  // the message and reading the struct back shows what it did without moving the window.
  app->windows().send_message("main", msg::kWindowPosChanging, 0, reinterpret_cast<std::intptr_t>(&free_move));
  EXPECT_EQ(std::tie(free_move.x, free_move.y), std::make_tuple(300, 200));
  dock();
  platform::WindowPos pos{0, 0, 10, 20, 30, 40, 0};
  // IsIconic: a minimised window's move is left alone.
  traced([&] { (void)app->windows().minimize("main"); });
  // Minimising has cleared the flag. It is set again by hand so that being minimised is the only
  // reason left for the handler to let the move pass.
  state->dock_registered.store(true);
  app->windows().send_message("main", msg::kWindowPosChanging, 0, reinterpret_cast<std::intptr_t>(&pos));
  EXPECT_EQ(std::tie(pos.x, pos.y, pos.cx, pos.cy), std::make_tuple(10, 20, 30, 40));
}

TEST_F(AppDockRecovery, TheRecheckReleasesAMinimisedOrHiddenWindow) {
  struct Case {
    const char* name;
    std::function<void(platform::WindowRegistry&)> act;
    // The pending_restore expected after the re-check: a minimised window is owed a restore, a
    // hidden one is not.
    bool pending;
  };
  const Case cases[] = {
      {"minimised", [](platform::WindowRegistry& w) { (void)w.minimize("main"); }, true},
      {"hidden", [](platform::WindowRegistry& w) { (void)w.hide("main"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dock();
    traced([&] { c.act(app->windows()); });
    // A focus loss reaches the handler; the re-check decides 180 ms later.
    traced([&] { app->windows().user_focus("main", false); });
    // The opposite of the expected value, because minimising has already set the flag itself; only
    // the re-check can now turn it over.
    state->pending_restore.store(!c.pending);
    const auto generation = state->dock_restore_generation.load();
    traced([&] { clock->advance(179ms); });
    // 179 ms is one short of the 180 ms delay, so nothing may have changed yet.
    EXPECT_EQ(state->pending_restore.load(), !c.pending);
    const auto err = traced([&] { clock->advance(1ms); });
    EXPECT_EQ(state->pending_restore.load(), c.pending);
    EXPECT_GT(state->dock_restore_generation.load(), generation);
    EXPECT_FALSE(state->dock_registered.load());
    EXPECT_TRUE(has(err, "tag=dock.minimize.released release_sidebar_dock=true")) << err;
    (void)app->windows().unminimize("main");
    (void)app->windows().show("main");
    clock->advance(15s);
    state->pending_restore.store(false);
  }
}

TEST_F(AppDockRecovery, TheWelcomeStateKeepsTheDockOutOfTheWindowEvents) {
  ASSERT_TRUE(shell::enter_welcome_state(*app));
  // Outside the welcome state a focus gain and a display change ask for recovery, and a scale
  // change leads to a new dock layout or a recovery request.
  const auto err = traced([&] {
    (void)app->windows().set_position("main", 2400, 300);  // onto the 150 % monitor
    app->windows().user_focus("main", true);
    app->windows().user_focus("main", false);
    app->windows().broadcast_display_change();
  });
  // Longer than the 180 ms re-check that a focus loss can start, so the empty AppBar list below
  // holds after it as well.
  clock->advance(1s);
  EXPECT_FALSE(has(err, "tag=dock.recovery.scheduled")) << err;
  EXPECT_FALSE(has(err, "tag=dock.apply")) << err;
  EXPECT_TRUE(app->windows().appbars().empty());
  // The scale change re-applied the welcome size at 150 %: 360 x 560 logical.
  const auto main = app->windows().info("main");
  EXPECT_EQ(main->scale_factor, 1.5);
  // 360 x 1.5 = 540 and 560 x 1.5 = 840 physical pixels.
  EXPECT_EQ(std::tie(main->width, main->height), std::make_tuple(540u, 840u));
}

TEST_F(AppDockRecovery, AFloatingWindowIsLaidOutAgainOnlyOnAnotherMonitor) {
  set_pinned(false);
  ASSERT_TRUE(shell::apply_sidebar_dock(*app, "main", state->read_sidebar_prefs(), false));
  const auto floating = app->windows().info("main");
  // An apply advances this generation, so an unchanged value means that no new layout was made.
  auto generation = state->dock_recovery_generation.load();

  // Within the first monitor: the same size, no new layout.
  traced([&] { ASSERT_TRUE(app->windows().set_position("main", 200, 100)); });
  auto now = app->windows().info("main");
  EXPECT_EQ(std::tie(now->width, now->height), std::tie(floating->width, floating->height));
  EXPECT_EQ(state->dock_recovery_generation.load(), generation);

  // Onto the 150 % monitor: one new layout, three quarters of its height
  // (1400 px are 933 logical px: 700, so 1050 px).
  const auto err = traced([&] { ASSERT_TRUE(app->windows().set_position("main", 2400, 100)); });
  now = app->windows().info("main");
  EXPECT_EQ(now->scale_factor, 1.5);
  EXPECT_EQ(now->height, 1050u);
  EXPECT_GT(state->dock_recovery_generation.load(), generation);
  EXPECT_TRUE(has(err, "tag=dock.scale.changed previous_scale=unavailable current_scale=1.5000 pinned=false "
                       "dock_side=Right"))
      << err;
}

TEST_F(AppDockRecovery, AScaleChangeOfThePinnedWindowIsTracedAndRequestsRecovery) {
  dock();
  auto monitors = two_monitors();
  // The window stays where it is and its own monitor changes, so the scale change comes without a
  // move to another one.
  monitors[0].scale_factor = 1.5;
  const auto err = traced([&] { app->windows().set_monitors(monitors); });
  EXPECT_TRUE(has(err, "tag=dock.scale.changed previous_scale=unavailable current_scale=1.5000 pinned=true "
                       "dock_side=Right dock_registered=true recovery_suppressed=false"))
      << err;
  // Scheduled, not suppressed: docked as it is, the window is not taken as aligned after the scale
  // change.
  EXPECT_TRUE(has(err, "tag=dock.recovery.scheduled reason=scale-factor-changed")) << err;
}

TEST_F(AppDockRecovery, ShowingTheWindowEndsItsTransitionAfterTheSettleTime) {
  dock();
  (void)app->windows().hide("main");
  // Showing starts the same kind of transition as restoring from a minimise, and it ends by the
  // same 220 ms timer.
  ASSERT_TRUE(shell::show_main_window(*app));
  EXPECT_TRUE(state->restore_transition_active.load());
  clock->advance(219ms);
  EXPECT_TRUE(state->restore_transition_active.load());
  const auto err = traced([&] { clock->advance(1ms); });
  EXPECT_FALSE(state->restore_transition_active.load());
  EXPECT_TRUE(has(err, "reason=show-complete")) << err;
}

}  // namespace
}  // namespace tovemar::testing
