// The shell's commands in process, on the in-memory desktop: the welcome
// window, the sidebar preference and dock commands, the interface locale
// against the device-local database, and start with the session.
#include <gtest/gtest.h>

#include <future>

#include <nlohmann/json.hpp>

#include "state/runtime_state.h"
#include "shell/locale.h"
#include "shell/prefs.h"
#include "shell/welcome.h"
#include "app/startup.h"
#include "db/connection.h"
#include "db/database_state.h"
#include "ipc/dispatcher.h"
#include "ipc/entries.h"
#include "ipc/entry.h"
#include "support/sqlite_helpers.h"
#include "support/temp_dir.h"

namespace tovemar::shell {
namespace {

using nlohmann::json;

struct Answer {
  bool ok = false;
  json value;
};

class AppShellCommands : public ::testing::Test {
 protected:
  void TearDown() override { application_.reset(); }

  void start(std::vector<platform::Monitor> monitors = {}) {
    sink_ = std::make_shared<platform::RecordingEventSink>();
    app::StartupOptions options{{}, {2, 2}};
    if (!monitors.empty()) {
      options.prepare_desktop = [monitors](platform::App& a) { a.windows().set_monitors(monitors); };
    }
    auto started = app::Application::start(sink_, std::move(options));
    ASSERT_TRUE(started) << started.error();
    application_ = std::move(*started);
  }

  platform::App& app() { return *application_->handle(); }
  AppRuntimeState& runtime() { return *app().state<AppRuntimeState>("AppRuntimeState"); }
  db::DatabaseState& database() { return *app().state<db::DatabaseState>("DatabaseState"); }
  platform::WindowInfo main() { return *app().windows().info("main"); }

  Answer call(const std::string& cmd, json args = json::object()) {
    std::promise<platform::Answer> promise;
    auto future = promise.get_future();
    platform::CommandInvocation inv;
    inv.name = cmd;
    inv.payload.body = tovemar::json::Value(std::move(args));
    inv.window_label = "main";
    inv.app = application_->handle();
    inv.responder = platform::CommandResponder([&promise](platform::Answer a) { promise.set_value(std::move(a)); });
    application_->invoke(std::move(inv));
    const auto answer = future.get();
    return Answer{answer.ok, json::parse(answer.json_text)};
  }

  std::size_t count_events(const std::string& name, std::size_t from = 0) const {
    const auto all = sink_->events();
    std::size_t n = 0;
    for (std::size_t i = from; i < all.size(); ++i) n += all[i].name == name ? 1 : 0;
    return n;
  }

  testing::TempHome home_;
  testing::TempDir config_;
  testing::ScopedEnv xdg_config_{"XDG_CONFIG_HOME", config_.path().string()};
  // The single-instance lock in this test's own data folder.
  testing::ScopedEnv runtime_dir_{"XDG_RUNTIME_DIR", std::nullopt};
  std::shared_ptr<platform::RecordingEventSink> sink_;
  std::unique_ptr<app::Application> application_;
};

using Size = std::pair<std::uint32_t, std::uint32_t>;
Size size_of(const platform::WindowInfo& w) { return {w.width, w.height}; }

TEST_F(AppShellCommands, WelcomeSizesFollowTheRulesAndTheWorkArea) {
  start();  // one monitor, work area 1920 x 1040 at 100 %
  ASSERT_TRUE(runtime().startup_welcome_active.load());
  struct Case {
    std::uint32_t width, height;
    Size size;
  };
  const Case cases[] = {
      {100, 100, {270, 420}},   {371, 2000, {360, 1040}},  // the work area is lower than 1400
      {372, 700, {372, 700}},   {10000, 420, {540, 420}},   {300, 0, {300, 420}},
  };
  for (const auto& c : cases) {
    const auto answer = call("apply_startup_welcome_window", {{"widthPx", c.width}, {"heightPx", c.height}});
    ASSERT_TRUE(answer.ok) << answer.value;
    EXPECT_EQ(answer.value, nullptr);
    const auto w = main();
    EXPECT_EQ(size_of(w), c.size) << c.width << " x " << c.height;
    // The user cannot resize it, and it is centred in the work area.
    EXPECT_EQ(w.min_size, c.size);
    EXPECT_EQ(w.max_size, c.size);
    EXPECT_EQ(w.x, static_cast<std::int32_t>((1920 - c.size.first) / 2));
  }
  EXPECT_EQ(call("apply_startup_welcome_window", {{"widthPx", 300.5}, {"heightPx", 500}}).value,
            "invalid args `widthPx` for command `apply_startup_welcome_window`: invalid type: floating point `300.5`, "
            "expected u32");

  // Leaving the state twice is fine; afterwards resizing does nothing, even
  // without a main window.
  EXPECT_TRUE(call("startup_welcome_complete").ok);
  EXPECT_TRUE(call("startup_welcome_complete").ok);
  const auto before = size_of(main());
  EXPECT_TRUE(call("apply_startup_welcome_window", {{"widthPx", 500}, {"heightPx", 900}}).ok);
  EXPECT_EQ(size_of(main()), before);
  ASSERT_TRUE(app().windows().destroy("main"));
  EXPECT_EQ(call("apply_startup_welcome_window", {{"widthPx", 500}, {"heightPx", 900}}).value, nullptr);
  EXPECT_EQ(call("prepare_startup_welcome_window").value, "window 'main' was not found");
  EXPECT_EQ(call("startup_welcome_ready").value, "window 'main' was not found");
  EXPECT_FALSE(runtime().startup_welcome_active.load());
}

TEST_F(AppShellCommands, WelcomeHeightOnALowScaledWorkArea) {
  platform::Monitor low;
  low.primary = true;
  low.width = 1200;
  low.height = 640;
  low.work_width = 1200;
  low.work_height = 600;
  low.scale_factor = 1.5;
  start({low});
  // 600 physical pixels at 150 % leave 400 logical: below the usual floor.
  const auto w = main();
  EXPECT_EQ(size_of(w), (Size{540, 600}));
  ASSERT_TRUE(call("apply_startup_welcome_window", {{"widthPx", 360}, {"heightPx", 420}}).ok);
  EXPECT_EQ(size_of(main()), (Size{540, 600}));
}

// Every failure ends the sizing where it stands and keeps the welcome size
// last applied, which a later re-application uses.
TEST_F(AppShellCommands, AFailedWelcomeSizingKeepsTheLastSize) {
  start();
  ASSERT_TRUE(call("apply_startup_welcome_window", {{"widthPx", 400}, {"heightPx", 600}}).ok);
  struct Case {
    const char* op;
    const char* error;
    bool resized;  // whether the new size was set before the failure
  };
  const Case cases[] = {
      {"current_monitor", "failed to read current monitor: boom", false},
      {"set_min_size", "failed to clear minimum window size: boom", false},
      {"set_max_size", "failed to clear maximum window size: boom", false},
      {"set_size", "failed to set welcome window size: boom", false},
      {"center", "failed to center welcome window: boom", true},
  };
  for (const auto& c : cases) {
    app().windows().fail_next("main", c.op, "boom");
    const auto answer = call("apply_startup_welcome_window", {{"widthPx", 300}, {"heightPx", 700}});
    EXPECT_FALSE(answer.ok) << c.op;
    EXPECT_EQ(answer.value, c.error);
    EXPECT_EQ(size_of(main()), (c.resized ? Size{300, 700} : Size{400, 600})) << c.op;
    if (c.resized) {
      // The size limits were cleared and not set again.
      EXPECT_FALSE(main().min_size);
      EXPECT_FALSE(main().max_size);
    }
    const auto again = reapply_welcome_window(app());
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(*again);
    EXPECT_EQ(size_of(main()), (Size{400, 600})) << c.op;
  }
  // The state stays active through failures; out of it nothing is re-applied.
  EXPECT_TRUE(runtime().startup_welcome_active.load());
  startup_welcome_complete(app());
  EXPECT_EQ(reapply_welcome_window(app()), false);
}

// Entering the welcome state again gives the screen edge back and leaves a
// centred, floating window the user cannot resize.
TEST_F(AppShellCommands, PreparingTheWelcomeWindowUndocksIt) {
  start();
  ASSERT_TRUE(call("startup_welcome_complete").ok);
  ASSERT_TRUE(app().windows().show("main"));
  ASSERT_TRUE(call("set_dock_mode", {{"enabled", true}, {"side", "left"}, {"widthPx", 300}}).ok);
  ASSERT_TRUE(runtime().dock_registered.load());
  ASSERT_EQ(app().windows().appbars().count(*app().windows().native_handle("main")), 1u);
  ASSERT_EQ(app().windows().monitors()[0].work_x, 300);

  EXPECT_EQ(call("prepare_startup_welcome_window").value, nullptr);
  EXPECT_TRUE(runtime().startup_welcome_active.load());
  EXPECT_FALSE(runtime().dock_registered.load());
  EXPECT_EQ(app().windows().appbars().count(*app().windows().native_handle("main")), 0u);
  EXPECT_EQ(app().windows().monitors()[0].work_x, 0) << "the strip is free again";
  const auto w = main();
  EXPECT_EQ(size_of(w), (Size{360, 560}));
  EXPECT_EQ(w.min_size, (Size{360, 560}));
  EXPECT_EQ(w.max_size, (Size{360, 560}));
  EXPECT_FALSE(w.always_on_top);
  EXPECT_EQ(w.x, (1920 - 360) / 2);
  EXPECT_EQ(w.y, (1040 - 560) / 2);
}

TEST_F(AppShellCommands, RevealingTheWelcomeWindow) {
  start();
  ASSERT_FALSE(main().visible);
  app().windows().fail_next("main", "show", "no display");
  EXPECT_EQ(call("startup_welcome_ready").value, "failed to reveal startup window: no display");
  EXPECT_FALSE(main().visible);
  // A failed visibility query counts as hidden.
  app().windows().fail_next("main", "is_visible", "gone");
  EXPECT_EQ(call("startup_welcome_ready").value, nullptr);
  EXPECT_TRUE(main().visible);
  // Neither focused nor unminimised; the welcome state is left as it was.
  ASSERT_TRUE(app().windows().minimize("main"));
  EXPECT_EQ(call("startup_welcome_ready").value, nullptr);
  EXPECT_TRUE(main().minimized);
  EXPECT_TRUE(runtime().startup_welcome_active.load());
}

// Which patches place the window again: the side and the pin always, the
// width only while pinned, nothing else; without a main window none.
TEST_F(AppShellCommands, APatchPlacesTheWindowOnlyWhenItConcernsThePlacement) {
  start();
  ASSERT_TRUE(call("startup_welcome_complete").ok);
  struct Case {
    json patch;
    bool placed;
  };
  const Case cases[] = {
      {{{"pinned", false}}, true},        {{{"width", 400}}, false},       {{{"dockSide", "left"}}, true},
      {json::object(), false},            {{{"onboardingVersion", 3}}, false},
      {{{"startHiddenOnBoot", false}}, false}, {{{"pinned", true}}, true}, {{{"width", 420}}, true},
      {{{"minimizeToTrayOnClose", false}, {"width", nullptr}}, false},
  };
  for (const auto& c : cases) {
    const auto generation = runtime().dock_recovery_generation.load();
    const auto events = sink_->events().size();
    const auto answer = call("set_sidebar_prefs", {{"patch", c.patch}});
    ASSERT_TRUE(answer.ok) << c.patch << answer.value;
    EXPECT_EQ(runtime().dock_recovery_generation.load() != generation, c.placed) << c.patch;
    EXPECT_EQ(count_events("tovemar://sidebar-prefs-updated", events), 1u) << c.patch;
  }
  // A failed placement is printed; the command still answers the preferences.
  app().windows().fail_next("main", "set_always_on_top", "denied");
  ::testing::internal::CaptureStderr();
  const auto answer = call("set_sidebar_prefs", {{"patch", {{"dockSide", "right"}}}});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["dockSide"], "right");
  EXPECT_NE(err.find("Failed to apply dock update from frontend: "), std::string::npos) << err;

  ASSERT_TRUE(app().windows().destroy("main"));
  const auto generation = runtime().dock_recovery_generation.load();
  EXPECT_TRUE(call("set_sidebar_prefs", {{"patch", {{"pinned", false}}}}).ok);
  EXPECT_EQ(runtime().dock_recovery_generation.load(), generation);
  EXPECT_EQ(call("set_dock_mode", {{"enabled", false}, {"side", "left"}, {"widthPx", 1000}}).value,
            json({{"enabled", false}, {"side", "left"}, {"widthPx", 540}}));
}

TEST_F(AppShellCommands, ThePushedTrayHintFlagDecidesWhetherAHintIsPending) {
  start();
  for (const bool shown : {false, true, false}) {
    ASSERT_TRUE(call("set_sidebar_prefs", {{"patch", {{"didShowTrayHint", shown}}}}).ok);
    EXPECT_EQ(runtime().tray_hint_pending.load(), !shown);
  }
  // Untouched by a patch without the flag.
  ASSERT_TRUE(call("set_sidebar_prefs", {{"patch", {{"width", 300}}}}).ok);
  EXPECT_TRUE(runtime().tray_hint_pending.load());
  const auto events = sink_->events().size();
  const auto first = call("mark_tray_hint_shown").value;
  EXPECT_EQ(first["didShowTrayHint"], true);
  EXPECT_FALSE(runtime().tray_hint_pending.load());
  EXPECT_EQ(call("mark_tray_hint_shown").value, first) << "the same record twice";
  EXPECT_EQ(count_events("tovemar://sidebar-prefs-updated", events), 2u);
}

// A failed dock placement fails the command, keeps the merged preferences
// and announces nothing.
TEST_F(AppShellCommands, AFailedDockModeKeepsThePreferencesSilently) {
  start();
  ASSERT_TRUE(call("startup_welcome_complete").ok);
  const auto events = sink_->events().size();
  app().windows().fail_next("main", "set_always_on_top", "denied");
  const auto answer = call("set_dock_mode", {{"enabled", false}, {"side", "left"}, {"widthPx", 250}});
  EXPECT_FALSE(answer.ok);
  EXPECT_NE(answer.value.get<std::string>().find("denied"), std::string::npos) << answer.value;
  EXPECT_EQ(count_events("tovemar://sidebar-prefs-updated", events), 0u);
  const auto prefs = call("get_sidebar_prefs").value;
  EXPECT_EQ(prefs["pinned"], false);
  EXPECT_EQ(prefs["dockSide"], "left");
  EXPECT_EQ(prefs["width"], 270);
  EXPECT_EQ(call("get_dock_state").value, json({{"enabled", false}, {"side", "left"}, {"widthPx", 270}}));
  // Argument errors change nothing.
  for (const json& args : {json{{"enabled", true}, {"side", "top"}, {"widthPx", 300}},
                           json{{"enabled", true}, {"side", "right"}, {"widthPx", -1}},
                           json{{"enabled", true}, {"side", "right"}, {"widthPx", "300"}},
                           json{{"side", "right"}, {"widthPx", 300}}}) {
    EXPECT_FALSE(call("set_dock_mode", args).ok) << args;
  }
  EXPECT_EQ(call("get_dock_state").value, json({{"enabled", false}, {"side", "left"}, {"widthPx", 270}}));
  EXPECT_EQ(call("set_dock_mode", {{"enabled", true}, {"side", {{"right", true}}}, {"widthPx", 300}}).value,
            "invalid args `side` for command `set_dock_mode`: invalid type: boolean `true`, expected unit");
}


std::optional<std::string> setting(const std::filesystem::path& file, const std::string& key) {
  auto conn = testing::open_test_db(file);
  return testing::query_value(conn, "SELECT value FROM settings WHERE key = '" + key + "'");
}

void put_setting(const std::filesystem::path& file, const std::string& key, const std::string& value) {
  auto conn = testing::open_test_db(file);
  testing::exec_sql(conn, "CREATE TABLE IF NOT EXISTS settings (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
  testing::exec_sql(conn, "INSERT OR REPLACE INTO settings(key, value) VALUES ('" + key + "', '" + value + "')");
}

// Without a marker the locale is taken over from older storage: the active
// per-user database first (only when it is another file), then the
// interface's legacy value for the user, then what the device-local file
// holds, then the device's legacy value.
TEST_F(AppShellCommands, TheLocaleIsTakenOverFromTheUsersDatabaseFirst) {
  start();
  const auto local = database().app_data_dir / "tovemar.sqlite3";
  struct Case {
    std::optional<std::string> user_db;   // ui_locale in the per-user file
    std::optional<std::string> local_db;  // ui_locale in the device-local file
    LocaleGetArgs args;
    bool user_is_local;  // the active file is the device-local one, spelled otherwise
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {"sv", "en", {std::nullopt, "en", "en", std::nullopt}, false, "sv"},
      {std::nullopt, "sv", {std::nullopt, "en", std::nullopt, std::nullopt}, false, "en"},
      {"de", "sv", {std::nullopt, std::nullopt, "en", std::nullopt}, false, "sv"},
      {std::nullopt, std::nullopt, {std::nullopt, "fr", "SV_se", std::nullopt}, false, "sv"},
      {std::nullopt, "sv", {std::nullopt, std::nullopt, "en", std::nullopt}, true, "sv"},
      {std::nullopt, std::nullopt, {std::nullopt, std::nullopt, "de", "sv"}, false, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const auto user_file = database().app_data_dir / ("user-" + std::to_string(n++) + ".sqlite3");
    {
      auto conn = testing::open_test_db(local);
      testing::exec_sql(conn, "DELETE FROM settings WHERE key IN ('ui_locale', 'ui_locale_installation_v1')");
    }
    if (c.local_db) put_setting(local, "ui_locale", *c.local_db);
    put_setting(user_file, "legacy", "1");  // a database of its own, with its settings
    if (c.user_db) put_setting(user_file, "ui_locale", *c.user_db);
    const auto active = c.user_is_local ? database().app_data_dir / "." / "tovemar.sqlite3" : user_file;
    db::DatabaseState state(database().app_data_dir, active);
    const auto result = app_locale_get(app(), state, c.args);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, c.result);
    EXPECT_EQ(setting(local, "ui_locale"), c.result ? c.result : c.local_db);
    EXPECT_EQ(setting(local, "ui_locale_installation_v1"), c.result ? std::optional<std::string>("1") : std::nullopt);
    if (c.user_db) {
      EXPECT_EQ(setting(user_file, "ui_locale"), c.user_db) << "the user's file is only read";
    }
  }
}

// A value written by something else that is no supported locale: the native
// texts ignore it, the communications' reader takes it as English.
TEST_F(AppShellCommands, AnUnsupportedStoredLocale) {
  start();
  const auto local = database().app_data_dir / "tovemar.sqlite3";
  put_setting(local, "ui_locale", "de");
  auto conn = db::open_database_connection(local);
  ASSERT_TRUE(conn);
  EXPECT_EQ(read_stored_ui_locale(*conn).value(), std::nullopt);
  EXPECT_EQ(read_ui_locale_setting(*conn).value(), "en");
  EXPECT_EQ(read_native_copy(database()).value().quit_label, "Quit");
  set_runtime_locale_fallback(database(), "sv-FI");
  EXPECT_EQ(read_native_copy(database()).value().quit_label, "Avsluta");
  put_setting(local, "ui_locale", "en");
  EXPECT_EQ(read_native_copy(database()).value().quit_label, "Quit") << "a stored locale wins";
}

// The two writes of a settled locale are not one transaction: a failure of
// the second leaves the locale without the marker, and neither the runtime
// locale nor the tray changes.
TEST_F(AppShellCommands, AFailedMarkerWriteIsReturnedAndLeavesTheLocale) {
  start();
  const auto local = database().app_data_dir / "tovemar.sqlite3";
  ASSERT_TRUE(call("app_locale_set_effective_runtime", {{"locale", "sv"}}).ok);
  {
    auto conn = testing::open_test_db(local);
    testing::exec_sql(conn,
                      "CREATE TRIGGER no_marker BEFORE INSERT ON settings WHEN NEW.key = 'ui_locale_installation_v1' "
                      "BEGIN SELECT RAISE(ABORT, 'marker refused'); END");
  }
  const auto answer = call("app_locale_set", {{"locale", "en"}});
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "DB setting write failed for 'ui_locale_installation_v1': marker refused");
  EXPECT_EQ(setting(local, "ui_locale"), "en");
  EXPECT_EQ(setting(local, "ui_locale_installation_v1"), std::nullopt);
  // The runtime locale was not cleared: once nothing is stored it serves.
  {
    auto conn = testing::open_test_db(local);
    testing::exec_sql(conn, "DROP TRIGGER no_marker");
    testing::exec_sql(conn, "DELETE FROM settings WHERE key = 'ui_locale'");
  }
  EXPECT_EQ(read_native_copy(database()).value().quit_label, "Avsluta");
}

TEST_F(AppShellCommands, APoisonedLifecycleLock) {
  start();
  const auto local = database().app_data_dir / "tovemar.sqlite3";
  try {
    auto guard = database().lifecycle->lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(call("app_locale_get", {{"fallbackLocale", "sv"}}).value, "Failed to lock database file lifecycle");
  EXPECT_EQ(call("app_locale_set", {{"locale", "sv"}}).value, "Failed to lock database file lifecycle");
  EXPECT_EQ(setting(local, "ui_locale"), std::nullopt);
  // The runtime locale is still kept, and alone serves the native texts.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(call("app_locale_set_effective_runtime", {{"locale", "sv"}}).value, nullptr);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[tovemar] Native app locale lifecycle lock is poisoned; using contained runtime state\n"),
            std::string::npos);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read_native_copy(database()).value().show_label, "Visa");
  set_runtime_locale_fallback(database(), std::nullopt);
  const auto copy = read_native_copy(database());
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error(), "Failed to lock database file lifecycle");
}

// Start with the session when the folder cannot be had: nothing is
// published and the previous state stays.
TEST_F(AppShellCommands, StartWithTheSessionFailures) {
  start();
  // A file where the autostart folder should be.
  testing::write_file(config_.path() / "autostart", "not a folder");
  const auto events = sink_->events().size();
  ::testing::internal::CaptureStdout();
  const auto enabled = call("startup_set_enabled", {{"enabled", true}, {"startHiddenOnBoot", false}});
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(enabled.ok);
  EXPECT_EQ(enabled.value.get<std::string>().rfind("Could not create Startup folder path: ", 0), 0u) << enabled.value;
  EXPECT_NE(out.find("startup.shortcut.enable.failure\n"), std::string::npos) << out;
  // The preference given in the same call was stored and announced first.
  EXPECT_EQ(count_events("tovemar://sidebar-prefs-updated", events), 1u);
  EXPECT_EQ(count_events("startup-status-changed", events), 0u);
  EXPECT_EQ(call("get_sidebar_prefs").value["startHiddenOnBoot"], false);
  EXPECT_EQ(call("get_sidebar_prefs").value["startWithWindows"], false);

  // Without a configuration folder or a home there is no folder to find.
  testing::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv no_home("HOME", std::nullopt);
  const auto status = call("startup_get_status");
  EXPECT_FALSE(status.ok);
  EXPECT_EQ(status.value.get<std::string>().rfind("Could not locate Startup folder: ", 0), 0u) << status.value;
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(call("startup_set_enabled", {{"enabled", false}}).ok);
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("startup.shortcut.disable.failure\n"), std::string::npos);
}

// The events of each call, in order, and what the entry says.
TEST_F(AppShellCommands, StartWithTheSessionCallsAndTheirAnnouncements) {
  start();
  const auto entry = config_.path() / "autostart" / "Tovemar.desktop";
  const std::string prefs = "tovemar://sidebar-prefs-updated";
  const std::string status = "startup-status-changed";
  struct Case {
    json args;
    std::vector<std::string> events;
    std::optional<bool> hidden_in_entry;  // none: no entry afterwards
    bool start_hidden;                    // the preference afterwards
  };
  const Case cases[] = {
      {{{"enabled", true}}, {prefs, status}, true, true},
      {{{"enabled", true}, {"startHiddenOnBoot", nullptr}}, {prefs, status}, true, true},
      {{{"enabled", true}, {"startHiddenOnBoot", false}}, {prefs, prefs, status}, false, false},
      {{{"startHiddenOnBoot", true}}, {}, false, false},  // refused before anything is touched
      {{{"enabled", false}, {"startHiddenOnBoot", true}}, {prefs, prefs, status}, std::nullopt, true},
      {{{"enabled", false}}, {prefs, status}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    const auto from = sink_->events().size();
    const auto answer = call("startup_set_enabled", c.args);
    std::vector<std::string> seen;
    const auto all = sink_->events();
    for (std::size_t i = from; i < all.size(); ++i) seen.push_back(all[i].name);
    EXPECT_EQ(seen, c.events) << c.args;
    if (c.events.empty()) {
      EXPECT_EQ(answer.value, "invalid args `enabled` for command `startup_set_enabled`: command startup_set_enabled "
                              "missing required key enabled");
    } else {
      EXPECT_EQ(answer.value, json({{"enabled", c.hidden_in_entry.has_value()}})) << c.args;
      EXPECT_EQ(all.back().payload.get(), json({{"enabled", c.hidden_in_entry.has_value()}}));
    }
    ASSERT_EQ(std::filesystem::exists(entry), c.hidden_in_entry.has_value()) << c.args;
    if (c.hidden_in_entry) {
      const std::string text = testing::read_file(entry);
      EXPECT_EQ(text.find(" --start-hidden\n") != std::string::npos, *c.hidden_in_entry) << text;
      EXPECT_NE(text.find("\nType=Application\n"), std::string::npos) << text;
    }
    const auto now = call("get_sidebar_prefs").value;
    EXPECT_EQ(now["startHiddenOnBoot"], c.start_hidden) << c.args;
    EXPECT_EQ(now["startWithWindows"], c.hidden_in_entry.has_value()) << c.args;
  }
}

// The locale entries inject the database state under its own key.
TEST(AppShellEntries, StatesAreNamedByTheirKeys) {
  auto sink = std::make_shared<platform::RecordingEventSink>();
  auto app = std::make_shared<platform::App>(sink, platform::Folders{"/tmp", "/tmp", "/tmp"}, platform::App::Options{1, 1});
  app->states().manage(std::make_shared<AppRuntimeState>());
  ipc::Dispatcher d;
  ipc::register_window_entries(d);
  for (const char* cmd : {"app_locale_get", "app_locale_set", "app_locale_set_effective_runtime"}) {
    std::optional<platform::Answer> answer;
    platform::CommandInvocation inv;
    inv.name = cmd;
    inv.payload.body = tovemar::json::Value(json{{"locale", "sv"}});
    inv.window_label = "main";
    inv.app = app;
    inv.responder = platform::CommandResponder([&answer](platform::Answer a) { answer = std::move(a); });
    ASSERT_TRUE(d.invoke_handler(inv)) << cmd;
    ASSERT_TRUE(answer) << cmd;
    EXPECT_EQ(json::parse(answer->json_text), ipc::state_not_managed("dbState", cmd));
  }
  app->shutdown_runtime();
}

}  // namespace
}  // namespace tovemar::shell
