// The shell's operations in process on the in-memory desktop: showing and
// hiding the main window with their failures, the quit handshake's failures
// and seams, the shortcut handlers, the compose windows, the tray handlers
// and the start-up's own steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "state/runtime_state.h"
#include "shell/hooks.h"
#include "shell/main_window.h"
#include "shell/secondary_windows.h"
#include "shell/tray.h"
#include "shell/tray_handlers.h"
#include "shell/welcome.h"
#include "app/startup.h"
#include "db/db_test_support.h"
#include "platform/notifications.h"
#include "support/temp_dir.h"

namespace tovemar::shell {
namespace {

using namespace std::chrono_literals;

// The shell's waits: those of the test's own thread pass at once (the dock's
// short pauses); those of the threads the shell starts (timers, re-checks)
// are held until the test lets time pass, and recorded.
class HeldClock {
 public:
  void sleep(std::chrono::milliseconds d) {
    if (std::this_thread::get_id() == test_thread_) return;
    std::unique_lock lock(mutex_);
    held_.push_back(d);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // The waits of the shell's threads so far, after waiting (up to two
  // seconds) for at least `n` of them.
  std::vector<std::chrono::milliseconds> held(std::size_t n = 0) {
    std::unique_lock lock(mutex_);
    cv_.wait_for(lock, 2s, [&] { return held_.size() >= n; });
    return held_;
  }

 private:
  const std::thread::id test_thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::chrono::milliseconds> held_;
  bool open_ = false;
};

// Polls until the condition holds, for up to two seconds.
template <class F>
bool eventually(F condition) {
  for (int i = 0; i < 200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// One started application on a desktop of its own.
struct Shell {
  explicit Shell(std::vector<std::string> args = {}, std::function<void(platform::App&)> prepare = {}) {
    testing::copy_prepared_database(home.app_data() / "tovemar.sqlite3");
    app::StartupOptions options{std::move(args), {3, 1}};
    options.prepare_desktop = std::move(prepare);
    auto started = app::Application::start(sink, std::move(options));
    if (!started) throw std::runtime_error(started.error());
    application = std::move(*started);
    app().set_sleeper([clock = clock](std::chrono::milliseconds d) { clock->sleep(d); });
  }
  ~Shell() {
    clock->open();
    application.reset();
    clear_shell_hooks();
  }

  platform::App& app() { return *application->handle(); }
  state::AppRuntimeState& state() { return *app().state<state::AppRuntimeState>("AppRuntimeState"); }
  platform::WindowInfo main() { return *app().windows().info("main"); }
  std::string first_menu_entry() { return app().tray().get("main-tray")->menu.at(0).text; }
  bool docked() { return app().windows().appbars().contains(*app().windows().native_handle("main")); }
  // The events named `name` after the first `from` events.
  std::vector<platform::Event> events_named(const std::string& name, std::size_t from = 0) {
    std::vector<platform::Event> out;
    const auto all = sink->events();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].name == name) out.push_back(all[i]);
    }
    return out;
  }
  std::vector<platform::RecordingNotificationService::Shown> notifications() {
    auto notifier = app().states().try_get<platform::DesktopNotifier>();
    return std::dynamic_pointer_cast<platform::RecordingNotificationService>(notifier->service)->shown();
  }
  void set_pinned(bool pinned) {
    state::SidebarPrefsPatch patch;
    patch.pinned = pinned;
    state().apply_sidebar_prefs_patch(patch);
  }

  testing::TempHome home;
  testing::TempDir config;
  testing::ScopedEnv config_env{"XDG_CONFIG_HOME", config.path().string()};
  testing::ScopedEnv runtime_env{"XDG_RUNTIME_DIR", std::nullopt};
  std::shared_ptr<platform::RecordingEventSink> sink = std::make_shared<platform::RecordingEventSink>();
  std::shared_ptr<HeldClock> clock = std::make_shared<HeldClock>();
  std::unique_ptr<app::Application> application;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// How the main window comes on screen from each state: the welcome size
// without a dock, a pinned window docked and settled by the restore timer,
// a floating one laid out with no timer.
TEST(AppShellOps, ShowingTheMainWindowFromEachState) {
  enum class From { Hidden, Minimized, Visible };
  struct Case {
    const char* name;
    bool welcome;
    bool pinned;
    From from;
    bool timer;  // a show that restores the dock settles 220 ms later
    long frame_moves;  // native moves of the frame during the show
  };
  const Case cases[] = {
      {"welcome, pinned", true, true, From::Hidden, false, 0},
      {"hidden, pinned", false, true, From::Hidden, true, 2},
      {"minimised, pinned", false, true, From::Minimized, true, 1},
      {"visible, pinned", false, true, From::Visible, true, 1},
      {"hidden, floating", false, false, From::Hidden, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    auto& windows = shell.app().windows();
    if (!c.welcome) startup_welcome_complete(shell.app());
    shell.set_pinned(c.pinned);
    if (c.from != From::Hidden) {
      ASSERT_TRUE(windows.show("main"));
    }
    if (c.from == From::Minimized) {
      ASSERT_TRUE(windows.minimize("main"));
    }
    const auto generation = shell.state().dock_restore_generation.load();
    std::vector<std::string> calls;
    windows.on_native_call([&](const std::string& call) { calls.push_back(call.substr(0, call.find(' '))); });

    ASSERT_TRUE(show_main_window(shell.app()));
    windows.on_native_call({});
    // A pinned window's strip is reserved once: a hidden window's before the
    // show, and the shown frame is then moved onto it; any other's after.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ABM_SETPOS"), c.pinned && !c.welcome ? 1 : 0);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "SetWindowPos"), c.frame_moves);
    EXPECT_TRUE(shell.main().visible);
    EXPECT_FALSE(shell.main().minimized);
    EXPECT_TRUE(shell.main().focused);
    EXPECT_EQ(shell.first_menu_entry(), "Hide");
    EXPECT_EQ(shell.docked(), c.pinned && !c.welcome);
    if (c.welcome) {
      EXPECT_EQ(shell.main().height, 560u) << "the welcome size";
    }
    EXPECT_EQ(shell.state().dock_restore_generation.load(), generation + (c.timer ? 1 : 0));
    EXPECT_EQ(shell.state().restore_transition_active.load(), c.timer);
    if (c.timer) {
      // Restoring a minimised window, the resize events of the minimise and
      // the restore started their 180 ms re-checks too.
      auto held = shell.clock->held(c.from == From::Minimized ? 3 : 1);
      std::sort(held.begin(), held.end());
      EXPECT_EQ(held, (c.from == From::Minimized ? std::vector{180ms, 180ms, 220ms} : std::vector{220ms}));
      shell.clock->open();
      EXPECT_TRUE(eventually([&] { return !shell.state().restore_transition_active.load(); }));
    } else {
      std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(shell.clock->held().empty());
    }
  }
}

// A later show or hide makes an earlier show's timer do nothing.
TEST(AppShellOps, AnOlderRestoreTimerStandsDown) {
  Shell shell;
  startup_welcome_complete(shell.app());
  ASSERT_TRUE(show_main_window(shell.app()));
  ASSERT_EQ(shell.clock->held(1).size(), 1u);
  ASSERT_TRUE(show_main_window(shell.app()));
  ASSERT_EQ(shell.clock->held(2).size(), 2u);
  ASSERT_TRUE(hide_main_window_to_tray(shell.app(), HideReason::InApp));
  shell.clock->open();
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(shell.state().restore_transition_active.load());
  EXPECT_FALSE(shell.docked()) << "no timer docked the hidden window again";
}

// Every failure from the dock step on ends the transition; the welcome path
// fails with its own text and leaves the dock's counters alone.
TEST(AppShellOps, AFailedShowEndsTheTransition) {
  struct Case {
    const char* name;
    bool welcome;
    bool pinned;
    const char* op;
    const char* error;
    std::uint64_t generation_step;
  };
  const Case cases[] = {
      {"pinned, show", false, true, "show", "failed to show window: boom", 2},
      {"pinned, focus", false, true, "set_focus", "failed to focus window: boom", 2},
      {"floating, show", false, false, "show", "failed to show window: boom", 1},
      {"floating, focus", false, false, "set_focus", "failed to focus window: boom", 1},
      {"welcome, show", true, true, "show", "failed to show startup welcome window: boom", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    if (!c.welcome) startup_welcome_complete(shell.app());
    shell.set_pinned(c.pinned);
    const auto generation = shell.state().dock_restore_generation.load();
    shell.app().windows().fail_next("main", c.op, "boom");
    const auto shown = show_main_window(shell.app());
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), c.error);
    EXPECT_EQ(shell.state().dock_restore_generation.load(), generation + c.generation_step);
    EXPECT_FALSE(shell.state().restore_transition_active.load());
    if (std::string(c.op) == "show") {
      EXPECT_FALSE(shell.docked()) << "a window that did not show holds no strip";
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(shell.clock->held().empty()) << "no restore timer";
  }
}

// A hide whose window hide fails has released the dock and ended the
// transition, and does nothing more: no trace, no menu change, no hint.
TEST(AppShellOps, AHideThatFailsLeavesTheTrayAlone) {
  Shell shell;
  startup_welcome_complete(shell.app());
  ASSERT_TRUE(show_main_window(shell.app()));
  shell.clock->open();
  ASSERT_TRUE(eventually([&] { return !shell.state().restore_transition_active.load(); }));
  ASSERT_TRUE(shell.docked());
  const auto generation = shell.state().dock_restore_generation.load();
  shell.app().windows().fail_next("main", "hide", "boom");
  ::testing::internal::CaptureStdout();
  const auto hidden = hide_main_window_to_tray(shell.app(), HideReason::Hotkey);
  const auto out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(hidden);
  EXPECT_EQ(hidden.error(), "failed to hide window: boom");
  EXPECT_FALSE(has(out, "tray.hide.")) << out;
  EXPECT_EQ(shell.first_menu_entry(), "Hide");
  EXPECT_TRUE(shell.notifications().empty());
  EXPECT_TRUE(shell.events_named("tray-hint-needed").empty());
  EXPECT_EQ(shell.state().dock_restore_generation.load(), generation + 1);
  EXPECT_FALSE(shell.docked());
  EXPECT_TRUE(shell.main().visible);
}

// The quit's failures: a confirmation that cannot be sent, a notes-focus
// window that cannot be destroyed, a quit that waits for a draft flush.
TEST(AppShellOps, QuitHandshakeFailuresKeepTheProcessRunning) {
  Shell shell;
  auto& app = shell.app();
  ASSERT_TRUE(app.windows().create(platform::WindowConfig{.label = "notes-focus", .visible = false}));

  shell.sink->fail_next("webview gone");
  const auto asked = request_notes_focus_close(app);
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error(), "Could not request confirmation from Dudov Arivo.");
  EXPECT_TRUE(app.windows().info("notes-focus")->visible) << "shown and focused before the event";
  EXPECT_TRUE(app.windows().info("notes-focus")->focused);

  // The tray's quit drops the same error without a word.
  shell.sink->fail_next("webview gone");
  ::testing::internal::CaptureStderr();
  handle_tray_menu_event(app, "quit");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(app.exit_requested());

  ASSERT_TRUE(app_quit(app));
  const auto confirms = shell.events_named("notes-focus://confirm-app-quit");
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].target, "notes-focus");
  const std::string id = confirms[0].payload.get().get<std::string>();
  EXPECT_EQ(app_finish_notes_focus_quit(app, "notes-focus", "urn:uuid:" + std::string(32, '0'), true).error(),
            "Invalid Dudov Arivo close request.");

  app.windows().fail_next("notes-focus", "destroy", "busy");
  const auto finished = app_finish_notes_focus_quit(app, "notes-focus", id, true);
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error(), "Could not close Dudov Arivo.");
  EXPECT_FALSE(app.exit_requested());
  // The request was already cleared: the same answer again is ignored.
  EXPECT_TRUE(app_finish_notes_focus_quit(app, "notes-focus", id, true));
  EXPECT_TRUE(app.windows().exists("notes-focus"));
  EXPECT_FALSE(app.exit_requested());

  // An approved answer while a compose draft must be flushed first.
  std::vector<bool> flush_asked;
  int stopped = 0;
  install_shell_hooks(ShellHooks{
      .request_draft_flush_before_close = [&](platform::App&, bool quit_after) {
        flush_asked.push_back(quit_after);
        return true;
      },
      .local_ai_shutdown = [&](platform::App&) { ++stopped; }});
  ASSERT_TRUE(app_quit(app));
  const std::string again = shell.events_named("notes-focus://confirm-app-quit").back().payload.get().get<std::string>();
  EXPECT_NE(again, id);
  ASSERT_TRUE(app_finish_notes_focus_quit(app, "notes-focus", again, true));
  EXPECT_FALSE(app.windows().exists("notes-focus"));
  EXPECT_EQ(flush_asked, std::vector<bool>{true});
  EXPECT_FALSE(app.exit_requested());
  // With no notes-focus window left, the quit goes straight to the draft.
  ASSERT_TRUE(app_quit(app));
  EXPECT_EQ(flush_asked, (std::vector<bool>{true, true}));
  EXPECT_FALSE(app.exit_requested());
  EXPECT_EQ(stopped, 0);
  EXPECT_FALSE(shell.state().exit_requested.load());
}

// Every road out stops the local AI runtime: the orderly quit once, the end
// of the event loop on its exit request and again on the exit.
TEST(AppShellOps, LeavingStopsTheLocalAiRuntime) {
  Shell shell;
  auto& app = shell.app();
  int stopped = 0;
  install_shell_hooks(ShellHooks{.local_ai_shutdown = [&](platform::App&) { ++stopped; }});
  startup_welcome_complete(app);
  ASSERT_TRUE(show_main_window(app));
  ASSERT_TRUE(shell.docked());

  set_exit_requested(app, true);
  EXPECT_TRUE(shell.state().exit_requested.load());
  set_exit_requested(app, false);
  EXPECT_FALSE(shell.state().exit_requested.load());

  exit_app(app);
  EXPECT_TRUE(shell.state().exit_requested.load());
  EXPECT_EQ(app.exit_requested(), 0);
  EXPECT_EQ(stopped, 1);
  EXPECT_FALSE(shell.docked());

  shell.clock->open();
  shell.application->quit();
  EXPECT_EQ(stopped, 3);
  shell.application->quit();
  EXPECT_EQ(stopped, 3) << "the loop ends once";
}

// The main window's shortcut reports its first failure only; the quick
// capture's reports every one. Releases never act.
TEST(AppShellOps, ShortcutFailuresAreReportedAsTheirRulesSay) {
  Shell shell;
  auto& app = shell.app();
  startup_welcome_complete(app);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 2; ++i) {
    app.windows().fail_next("main", "show", "boom");
    ASSERT_TRUE(app.shortcuts().press("ctrl+alt+a", true));
    ASSERT_TRUE(app.shortcuts().press("ctrl+alt+a", false));
    app.windows().fail_next("capture", "create", "no room");
    ASSERT_TRUE(app.shortcuts().press("ctrl+alt+n", true));
    ASSERT_TRUE(app.shortcuts().press("ctrl+alt+n", false));
  }
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "Hotkey toggle failed: failed to show window: boom\n"
            "Capture hotkey toggle failed: failed to create capture window: no room\n"
            "Capture hotkey toggle failed: failed to create capture window: no room\n");
  EXPECT_TRUE(shell.state().hotkey_toggle_error_reported.load());
  EXPECT_FALSE(app.windows().exists("capture"));
  EXPECT_FALSE(shell.main().visible);
}

TEST(AppShellOps, ComposeWindowsOpenOncePerKindAndComeToTheFront) {
  Shell shell;
  auto& app = shell.app();
  auto& windows = app.windows();
  const std::string email = "communications-email-compose";

  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(communications_open_window(app, " \t" + email + "\n", "  "));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[tovemar] communications_open_window requested for '" + email + "'\n"
            "[tovemar] communications window '" + email + "' ready to show\n"
            "[tovemar] communications window '" + email + "' shown\n");
  auto w = *windows.info(email);
  EXPECT_EQ(w.title, "Tovemar - Compose");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(500u, 720u));
  EXPECT_EQ(w.min_size, std::pair(420u, 520u));
  EXPECT_TRUE(w.visible && w.focused && w.always_on_top && w.resizable);
  EXPECT_FALSE(w.skip_taskbar);
  EXPECT_EQ(w.x, (1920 - 500) / 2) << "centred";

  // Open again: re-titled and brought forward where it is, not resized,
  // moved or unminimised.
  ASSERT_TRUE(windows.set_position(email, 10, 20));
  ASSERT_TRUE(windows.set_size(email, 600, 700));
  ASSERT_TRUE(windows.minimize(email));
  ASSERT_TRUE(communications_open_window(app, email, " Re: plans "));
  w = *windows.info(email);
  EXPECT_EQ(w.title, "Re: plans");
  EXPECT_EQ(std::tuple(w.x, w.y, w.width, w.height), std::tuple(10, 20, 600u, 700u));
  EXPECT_TRUE(w.minimized);

  ASSERT_TRUE(communications_open_window(app, "communications-calendar-compose", ""));
  w = *windows.info("communications-calendar-compose");
  EXPECT_EQ(w.title, "Tovemar - New event");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(520u, 760u));

  struct Failure {
    std::string kind;
    const char* op;
    std::string error;
  };
  ASSERT_TRUE(windows.destroy("communications-calendar-compose"));
  const Failure failures[] = {
      {"communications-Email-compose", nullptr, "unsupported communications window kind: communications-Email-compose"},
      {" ", nullptr, "unsupported communications window kind: "},
      {"communications-calendar-compose", "create",
       "failed to create communications window 'communications-calendar-compose': boom"},
      {email, "show", "failed to show communications window: boom"},
  };
  for (const auto& f : failures) {
    if (f.op) windows.fail_next(f.kind, f.op, "boom");
    const auto opened = communications_open_window(app, f.kind, "");
    ASSERT_FALSE(opened) << f.kind;
    EXPECT_EQ(opened.error(), f.error);
  }
  // Re-titling and focusing are best effort.
  windows.fail_next(email, "set_title", "no");
  windows.fail_next(email, "set_focus", "no");
  EXPECT_TRUE(communications_open_window(app, email, "x"));
}

TEST(AppShellOps, QuickCaptureFailuresNameTheirStep) {
  Shell shell;
  auto& app = shell.app();
  auto& windows = app.windows();
  windows.fail_next("capture", "center", "no monitor");
  ASSERT_EQ(toggle_capture_visibility(app).value().visible, true) << "centring is best effort";
  windows.fail_next("capture", "hide", "boom");
  EXPECT_EQ(toggle_capture_visibility(app).error(), "failed to hide capture window: boom");
  ASSERT_EQ(toggle_capture_visibility(app).value().visible, false);
  windows.fail_next("capture", "show", "boom");
  EXPECT_EQ(toggle_capture_visibility(app).error(), "failed to show capture window: boom");
  // A failed visibility query counts as hidden: the toggle shows.
  windows.fail_next("capture", "is_visible", "gone");
  EXPECT_EQ(toggle_capture_visibility(app).value().visible, true);
}

// Only the left button going up acts on the tray icon.
TEST(AppShellOps, OnlyALeftClickTogglesFromTheTrayIcon) {
  Shell shell;
  auto& app = shell.app();
  startup_welcome_complete(app);
  using platform::TrayClick;
  for (const auto click : {TrayClick::LeftDown, TrayClick::Right, TrayClick::Middle, TrayClick::Double,
                           TrayClick::Enter, TrayClick::Move, TrayClick::Leave}) {
    ASSERT_TRUE(app.tray_event(click));
    EXPECT_FALSE(shell.main().visible);
  }
  app.windows().fail_next("main", "show", "boom");
  ::testing::internal::CaptureStderr();
  app.tray_event(TrayClick::LeftUp);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Tray click toggle failed: failed to show window: boom\n");
  app.tray_event(TrayClick::LeftUp);
  EXPECT_TRUE(shell.main().visible);
}

// Dock and pin entries without a main window still change and publish the
// preferences and refresh the menu, and say nothing about the dock.
TEST(AppShellOps, TrayDockEntriesWithoutAMainWindow) {
  Shell shell;
  auto& app = shell.app();
  ASSERT_TRUE(app.windows().destroy("main"));
  const auto before = shell.sink->events().size();
  ::testing::internal::CaptureStderr();
  handle_tray_menu_event(app, "dock_left");
  handle_tray_menu_event(app, "pin_toggle");
  handle_tray_menu_event(app, "no_such_entry");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const auto published = shell.events_named("tovemar://sidebar-prefs-updated", before);
  ASSERT_EQ(published.size(), 2u);
  EXPECT_EQ(published[0].payload.get()["dockSide"], "left");
  EXPECT_EQ(published[1].payload.get()["pinned"], false);
  const auto menu = app.tray().get("main-tray")->menu;
  EXPECT_EQ(menu[0].text, "Show");
  EXPECT_FALSE(menu[3].checked);
  EXPECT_FALSE(menu[4].checked);
  EXPECT_TRUE(menu[5].checked);
  // A failed menu swap keeps the old menu and says so.
  app.tray().fail_next("set_menu", "tray gone");
  ::testing::internal::CaptureStderr();
  handle_tray_menu_event(app, "dock_right");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Failed to update tray menu: tray gone\n");
  EXPECT_TRUE(app.tray().get("main-tray")->menu[5].checked);
}

// The start-with-session entry turns the state the desktop shows around; a
// failure is printed and the state read back from the desktop is published.
TEST(AppShellOps, TrayStartWithSessionEntry) {
  Shell shell;
  auto& app = shell.app();
  const auto entry = shell.config.path() / "autostart" / "Tovemar.desktop";
  const auto checked = [&] { return app.tray().get("main-tray")->menu.at(6).checked; };
  ASSERT_FALSE(checked());
  handle_tray_menu_event(app, "startup_toggle");
  EXPECT_TRUE(std::filesystem::is_regular_file(entry));
  EXPECT_TRUE(checked());
  handle_tray_menu_event(app, "startup_toggle");
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_FALSE(checked());

  // A folder in the entry's place reads as off, and cannot be written.
  std::filesystem::create_directories(entry);
  const auto before = shell.sink->events().size();
  ::testing::internal::CaptureStderr();
  handle_tray_menu_event(app, "startup_toggle");
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("Tray startup toggle failed: ")) << err;
  EXPECT_TRUE(std::filesystem::is_directory(entry));
  const auto status = shell.events_named("startup-status-changed", before);
  ASSERT_FALSE(status.empty()) << "the state is read back and published";
  EXPECT_EQ(status.back().payload.get(), nlohmann::json({{"enabled", false}}));
  EXPECT_FALSE(checked());
}

// The hidden start: a hide that fails is printed and start-up goes on.
TEST(AppShellOps, AHiddenStartWhoseHideFailsStillStarts) {
  ::testing::internal::CaptureStderr();
  Shell shell({"--START-HIDDEN"}, [](platform::App& app) { app.windows().fail_next("main", "hide", "boom"); });
  const auto err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(has(err, "Failed to hide window on auto-start boot: boom\n")) << err;
  EXPECT_EQ(shell.first_menu_entry(), "Show");
  EXPECT_FALSE(shell.docked());
}

}  // namespace
}  // namespace tovemar::shell
