// The shell through the headless host: the hidden start, the quit
// handshake, the close to the tray, the tray menu and its language, global
// shortcuts, sidebar preferences and start with the session.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <thread>

#include "support/csp_hash.h"
#include "support/headless.h"
#include "support/temp_dir.h"

namespace tovemar::testing {
namespace {

using nlohmann::json;

// Every call asks the host again, so an expectation written after a command sees the state that
// command left. Tests that compare two moments must call it twice, because the returned json is a
// snapshot.
json main_window(HeadlessProcess& host) { return host.platform("windows")["result"]["main"]; }

// Flattens the tray menu into its labels in display order, so a whole menu can be compared with
// one vector. An entry without a text member comes out as "-", which is how separators show in the
// expected lists. Positions count too: other tests read entry 0 as Show/Hide, 4 and 5 as the dock
// sides and 6 as the start with the session.
std::vector<std::string> menu_texts(HeadlessProcess& host) {
  std::vector<std::string> out;
  // The menu is copied into a local before the loop. Looping straight over the nested lookup would
  // keep a reference into the temporary reply, which is gone before the first iteration.
  const json menu = host.platform("tray")["result"]["menu"];
  for (const auto& entry : menu) {
    out.push_back(entry.value("text", std::string("-")));
  }
  return out;
}

// The events named `name` seen after the first `from` events.
std::vector<json> events_named(const HeadlessProcess& host, const std::string& name, std::size_t from = 0) {
  std::vector<json> out;
  const auto& all = host.events();
  // Callers take `from` as events().size() before a command, so only what arrived afterwards is
  // matched. A start at or past the end gives an empty result.
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i]["event"] == name) out.push_back(all[i]);
  }
  return out;
}

// The whole line must be equal; a longer line that merely contains the text does not count. These
// are the lines the host reports outside its json answers, such as "tray.created".
bool saw_line(const HeadlessProcess& host, const std::string& line) {
  const auto& lines = host.other_lines();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// GoogleTest builds a new fixture for each test, so home and config start fresh per test. Hosts
// started within one test share the config folder unless the test makes its own, and several loops
// add a separate home per case for that reason.
class AppShellHeadless : public ::testing::Test {
 protected:
  TempDir home;
  TempDir config;
  // Returns a new map each time, so a test can add variables to its copy without touching another
  // host's environment.
  std::map<std::string, std::string> env() const { return {{"XDG_CONFIG_HOME", config.path().string()}}; }
};

// Whether the main window is on screen once the interface reports its first
// screen ready.
TEST_F(AppShellHeadless, TheHiddenStartKeepsTheMainWindowInTheTray) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  };
  // The switch is matched as a whole argument, ignoring case and at any position: {"other",
  // "--Autostart"} hides. A single dash, an added "=1" or a leading space makes it a different
  // argument, and the window is shown as usual.
  const Case cases[] = {
      {{}, false},
      {{"--start-hidden"}, true},
      {{"--START-Hidden"}, true},
      {{"--autostart"}, true},
      {{"-start-hidden"}, false},
      {{"--start-hidden=1"}, false},
      {{" --start-hidden"}, false},
      {{"other", "--Autostart"}, true},
  };
  for (const auto& c : cases) {
    TempDir case_home;
    HeadlessProcess host(case_home.path().string(), env(), c.args);
    // The window is hidden at this point in every case, with or without the switch. The difference
    // shows first after startup_welcome_ready, so checking visibility earlier would tell nothing
    // about the arguments.
    EXPECT_EQ(main_window(host)["visible"], false) << "hidden until the interface is ready";
    EXPECT_EQ(host.call("startup_welcome_ready")["ok"], true);
    EXPECT_EQ(main_window(host)["visible"], !c.hidden) << (c.args.empty() ? "" : c.args.back());
    EXPECT_EQ(host.wait_exit(), 0);
  }

  // A hidden start with the preference off is revealed.
  HeadlessProcess host(home.path().string(), env(), {"--start-hidden"});
  // The preference changes after the process has started with the switch but before the ready
  // command. The window is still revealed, so the ready command weighs the switch against the
  // preference as it stands at that moment.
  host.call("set_sidebar_prefs", {{"patch", {{"startHiddenOnBoot", false}}}});
  host.call("startup_welcome_ready");
  EXPECT_EQ(main_window(host)["visible"], true);
}

// Checks the state before any command has run: window geometry, shortcuts, tray menu and start-up
// events. Equal minimum and maximum sizes hold the welcome window at 360 x 560 until the welcome
// is over.
TEST_F(AppShellHeadless, StartUpSizesTheWelcomeWindowAndBuildsTheTray) {
  HeadlessProcess host(home.path().string(), env());
  const auto main = main_window(host);
  EXPECT_EQ(main["title"], "Tovemar");
  EXPECT_EQ(main["url"], "index.html");
  EXPECT_EQ(main["width"], 360);
  EXPECT_EQ(main["height"], 560);
  EXPECT_EQ(main["minSize"], json::array({360, 560}));
  EXPECT_EQ(main["maxSize"], json::array({360, 560}));
  // Centred in the work area of the default monitor (1920 x 1040).
  EXPECT_EQ(main["x"], (1920 - 360) / 2);
  // The vertical centre comes from the 1040 px work height, not the full monitor height: (1040 -
  // 560) / 2 = 240, and across (1920 - 360) / 2 = 780.
  EXPECT_EQ(main["y"], (1040 - 560) / 2);
  EXPECT_EQ(host.platform("shortcuts")["result"], json::array({"ctrl+alt+a", "ctrl+alt+n"}));
  EXPECT_EQ(host.call("hotkey_status")["result"], true);
  // The first label is "Show" because the main window is still hidden; it turns to "Hide" once the
  // window is on screen.
  EXPECT_EQ(menu_texts(host), (std::vector<std::string>{"Show", "Open Tovemar", "-", "Pin (Docked sidebar)", "Dock Right",
                                                        "Dock Left", "Start with Windows", "-", "Quit"}));
  EXPECT_TRUE(saw_line(host, "tray.created"));
  // Start-up publishes start with the session: the preferences, then the status.
  ASSERT_EQ(host.startup_events().size(), 2u);
  EXPECT_EQ(host.startup_events()[0]["event"], "tovemar://sidebar-prefs-updated");
  EXPECT_EQ(host.startup_events()[1]["event"], "startup-status-changed");
  EXPECT_EQ(host.startup_events()[1]["payload"], json({{"enabled", false}}));
  // Start-up events are kept in a list of their own, so events() is empty until a later command
  // raises one. Tests that count events from index 0 depend on this.
  EXPECT_TRUE(host.events().empty());
}

// Without a notes-focus window there is nobody to ask, so the quit goes through at once. The
// command is still answered before the process ends.
TEST_F(AppShellHeadless, AppQuitWithoutNotesFocusExitsAtOnce) {
  HeadlessProcess host(home.path().string(), env());
  EXPECT_EQ(host.call("app_quit")["result"], nullptr);
  EXPECT_EQ(host.wait_exit(), 0);
}

// Walks the whole handshake: app_quit sends an id to the notes-focus window and returns without
// waiting, and app_finish_notes_focus_quit brings the answer back with that id. The host leaves
// once an approval matches the pending request.
TEST_F(AppShellHeadless, AppQuitAsksTheNotesFocusWindowFirst) {
  HeadlessProcess host(home.path().string(), env());
  host.platform("create_window", {{"label", "notes-focus"}});
  EXPECT_EQ(host.call("app_quit")["result"], nullptr);
  // A second quit while the first is pending sends the question again with the same id, so an
  // answer to either event fits the one request.
  EXPECT_EQ(host.call("app_quit")["result"], nullptr);
  auto asked = events_named(host, "notes-focus://confirm-app-quit");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["target"], "notes-focus");
  const std::string id = asked[0]["payload"];
  // The usual text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(asked[1]["payload"], id) << "a pending request keeps its id";

  // The last argument names the window the command comes from. The handshake depends on it, since
  // an answer from any window other than notes-focus is refused even when the id is right.
  const auto finish = [&](const json& args, const json& window) {
    return host.call("app_finish_notes_focus_quit", args, window);
  };
  EXPECT_EQ(finish({{"requestId", id}, {"approved", true}}, "main")["error"], "Only Dudov Arivo can confirm its close.");
  EXPECT_EQ(finish({{"requestId", "abc"}, {"approved", true}}, "notes-focus")["error"],
            "Invalid Dudov Arivo close request.");
  // A refusal ends the request; the same id later is ignored.
  EXPECT_EQ(finish({{"requestId", id}, {"approved", false}}, "notes-focus")["result"], nullptr);
  // Approving an id that has already been refused is not an error, but it must not quit either.
  // The window list read next shows that the host is still running with notes-focus open.
  EXPECT_EQ(finish({{"requestId", id}, {"approved", true}}, "notes-focus")["result"], nullptr);
  EXPECT_TRUE(host.platform("windows")["result"].contains("notes-focus"));

  host.call("app_quit");
  asked = events_named(host, "notes-focus://confirm-app-quit");
  ASSERT_EQ(asked.size(), 3u);
  std::string fresh = asked[2]["payload"];
  EXPECT_NE(fresh, id);
  // Any usual spelling of the same UUID answers it.
  std::string braced = "{" + fresh + "}";
  // The global ::toupper is a single function, so std::transform can deduce its type; the
  // overloads of std::toupper could make the call ambiguous. The braces and hyphens pass through
  // unchanged, and only the hexadecimal letters change case.
  std::transform(braced.begin(), braced.end(), braced.begin(), ::toupper);
  EXPECT_EQ(finish({{"requestId", braced}, {"approved", true}}, "notes-focus")["result"], nullptr);
  EXPECT_EQ(host.wait_exit(), 0);
}

// A confirmation the notes-focus window cannot show would hold the quit for
// good: a window that cannot be shown or restored answers the quit with why
// and asks nothing; a focus the desktop keeps elsewhere does not stop it.
TEST_F(AppShellHeadless, AQuitWhoseConfirmationCannotBeShownIsAnswered) {
  struct Case {
    const char* op;
    bool asked;
  };
  // Showing and restoring are needed for the question to be seen, so a failure in either ends the
  // quit with an error. Focus is a nicety: when it fails, the question is still sent.
  const Case cases[] = {{"show", false}, {"unminimize", false}, {"set_focus", true}};
  HeadlessProcess host(home.path().string(), env());
  host.platform("create_window", {{"label", "notes-focus"}});
  // Minimised beforehand so that the restore is really needed; otherwise the injected "unminimize"
  // failure might have nothing to hit.
  host.platform("minimize_window", {{"label", "notes-focus"}});
  // The expected running total, because events_named counts from the first event each time. It
  // stays 0 for show and unminimize and becomes 1 with set_focus.
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    host.platform("fail_next", {{"label", "notes-focus"}, {"op", c.op}, {"error", "no display"}});
    json quit = host.call("app_quit");
    if (c.asked) {
      EXPECT_EQ(quit["ok"], true) << quit;
      ++asked;
    } else {
      EXPECT_EQ(quit["error"], "Could not request confirmation from Dudov Arivo.");
    }
    EXPECT_EQ(events_named(host, "notes-focus://confirm-app-quit").size(), asked);
  }
  // After the last case the window is on screen and restored although the focus was refused, so
  // the user can see the question and answer it.
  const auto window = host.platform("windows")["result"]["notes-focus"];
  EXPECT_EQ(window["visible"], true);
  EXPECT_EQ(window["minimized"], false);
  // Index 0 is the sole question sent, as the two failed attempts raised none. Approving it shows
  // that they left nothing behind that blocks a later quit.
  const std::string id = events_named(host, "notes-focus://confirm-app-quit")[0]["payload"];
  EXPECT_EQ(host.call("app_finish_notes_focus_quit", {{"requestId", id}, {"approved", true}}, "notes-focus")["ok"],
            true);
  EXPECT_EQ(host.wait_exit(), 0);
}

// A minimised main window that cannot be restored is not shown, so showing it
// answers why, in the welcome state and after it; the next try shows it.
TEST_F(AppShellHeadless, AMainWindowThatCannotBeRestoredIsNotReportedShown) {
  HeadlessProcess host(home.path().string(), env());
  struct Case {
    const char* name;
    const char* error;
  };
  // The same failure is worded differently in the two states, so the texts also show which path
  // the toggle took. Both keep the cause given by the desktop at the end.
  const Case cases[] = {{"welcome", "failed to show startup welcome window: no display"},
                        {"after the welcome", "failed to show window: no display"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One host runs both cases in order. Completing the welcome moves it to the second state, and
    // there is no way back within this test, so the order of the cases matters.
    if (std::string(c.name) == "after the welcome") {
      ASSERT_EQ(host.call("startup_welcome_complete")["ok"], true);
    }
    host.platform("minimize_window", {{"label", "main"}});
    host.platform("fail_next", {{"label", "main"}, {"op", "unminimize"}, {"error", "no display"}});
    // A minimised window counts as not shown, so the toggle tries to bring it back rather than
    // hide it. The injected failure is used up by this call, and the same command then succeeds.
    json shown = host.call("toggle_window_visibility");
    EXPECT_EQ(shown["error"], c.error) << shown;
    // The window must really still be minimised; an error with the window restored would leave the
    // answer and the screen disagreeing.
    EXPECT_EQ(main_window(host)["minimized"], true);
    shown = host.call("toggle_window_visibility");
    EXPECT_EQ(shown["result"], json({{"visible", true}})) << shown;
    EXPECT_EQ(main_window(host)["minimized"], false);
    EXPECT_EQ(main_window(host)["visible"], true);
  }
}

// The request belongs to the window that was asked, not to its label. Closing that window ends the
// request, even if a new window takes the same name.
TEST_F(AppShellHeadless, ClosingTheNotesFocusWindowDropsItsRequest) {
  HeadlessProcess host(home.path().string(), env());
  host.platform("create_window", {{"label", "notes-focus"}});
  host.call("app_quit");
  const std::string id = events_named(host, "notes-focus://confirm-app-quit")[0]["payload"];
  host.platform("close_window", {{"label", "notes-focus"}});
  // The window is made again under the same label so that the late approval comes from an accepted
  // sender. What makes it void is the id alone.
  host.platform("create_window", {{"label", "notes-focus"}});
  EXPECT_EQ(host.call("app_finish_notes_focus_quit", {{"requestId", id}, {"approved", true}}, "notes-focus")["result"],
            nullptr);
  // Still running: the late answer was ignored.
  EXPECT_EQ(host.call("hotkey_status")["ok"], true);
}

// Follows one window through three closes: the first hides it and gives the hint, the second hides
// it silently, and the third, with the preference off, destroys it.
TEST_F(AppShellHeadless, CloseRequestHidesToTheTrayWhenThePreferencesSaySo) {
  HeadlessProcess host(home.path().string(), env());
  host.call("startup_welcome_ready");
  // The ready command has just shown the window, so the menu offers to hide it. The label must
  // follow each change of visibility, or the entry would promise the opposite of what it does.
  EXPECT_EQ(menu_texts(host)[0], "Hide");
  host.platform("close_window", {{"label", "main"}});
  EXPECT_EQ(main_window(host)["visible"], false);
  EXPECT_TRUE(saw_line(host, "tray.hide.close_button"));
  EXPECT_EQ(menu_texts(host)[0], "Show");
  // The one-time hint went out as a notification and is remembered.
  const auto shown = host.platform("notifications")["result"];
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0]["body"], "Tovemar is running in the tray. Press Ctrl+Alt+A to show/hide.");
  EXPECT_EQ(host.call("get_sidebar_prefs")["result"]["didShowTrayHint"], true);
  // The window is brought back so that the next close is a fresh hide. The notification count
  // staying at 1 proves that the remembered flag, not the window's state, holds the hint back.
  host.call("toggle_window_visibility");
  host.platform("close_window", {{"label", "main"}});
  EXPECT_EQ(host.platform("notifications")["result"].size(), 1u);

  // With the preference off the window really closes.
  host.call("set_sidebar_prefs", {{"patch", {{"minimizeToTrayOnClose", false}}}});
  // The previous close left the window hidden; it is shown again so that the close acts on a
  // window on screen.
  host.call("toggle_window_visibility");
  host.platform("close_window", {{"label", "main"}});
  EXPECT_FALSE(host.platform("windows")["result"].contains("main"));
  // Once the main window is destroyed, the toggle does not create it anew but reports that the
  // label is unknown.
  EXPECT_EQ(host.call("toggle_window_visibility")["error"], "window 'main' was not found");
}

// The hint has two routes: the desktop notification first and, if that fails, an event asking the
// interface to show the text. Hiding the window succeeds either way.
TEST_F(AppShellHeadless, AFailedNotificationHandsTheHintToTheInterface) {
  HeadlessProcess host(home.path().string(), env());
  host.call("startup_welcome_ready");
  host.platform("notifications_unavailable", {{"error", "no notification daemon"}});
  EXPECT_EQ(host.call("toggle_window_visibility")["result"], json({{"visible", false}}));
  const auto needed = events_named(host, "tray-hint-needed");
  ASSERT_EQ(needed.size(), 1u);
  EXPECT_EQ(needed[0]["payload"]["message"], "Tovemar is running in the tray. Press Ctrl+Alt+A to show/hide.");
  // Pending: no later hide tries again until the interface confirms it.
  host.call("toggle_window_visibility");
  host.call("toggle_window_visibility");
  EXPECT_EQ(events_named(host, "tray-hint-needed").size(), 1u);
  // The hint went to the desktop notification service once, and only once.
  const auto asked = host.platform("notifications")["result"];
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], json({{"body", "Tovemar is running in the tray. Press Ctrl+Alt+A to show/hide."}, {"title", "Tovemar"}}));
  const auto before = host.events().size();
  // The confirmation sets the stored flag and, like other preference changes, announces the new
  // preferences once.
  EXPECT_EQ(host.call("mark_tray_hint_shown")["result"]["didShowTrayHint"], true);
  EXPECT_EQ(events_named(host, "tovemar://sidebar-prefs-updated", before).size(), 1u);
}

// Two locales are in play: the stored one and the one the interface reports at run time. The menu
// is rebuilt at once when the effective one changes, with the same entries and separators in the
// same places.
TEST_F(AppShellHeadless, TheTrayMenuFollowsTheLocale) {
  HeadlessProcess host(home.path().string(), env());
  const std::vector<std::string> swedish{"Visa",      "Öppna Tovemar",     "-", "Fäst (dockad sidopanel)",
                                         "Docka till höger", "Docka till vänster", "Starta med Windows", "-",
                                         "Avsluta"};
  // Nothing stored: the locale the interface shows serves the native texts.
  EXPECT_EQ(host.call("app_locale_set_effective_runtime", {{"locale", " sv_SE "}})["result"], nullptr);
  EXPECT_EQ(menu_texts(host), swedish);
  EXPECT_EQ(host.call("app_locale_set_effective_runtime", {{"locale", "de"}})["error"],
            "Unsupported native runtime app locale");
  EXPECT_EQ(menu_texts(host), swedish);
  // A stored locale wins over the runtime one.
  EXPECT_EQ(host.call("app_locale_set", {{"locale", "de"}})["result"], "en");
  EXPECT_EQ(menu_texts(host)[0], "Show");
  host.call("app_locale_set_effective_runtime", {{"locale", "sv"}});
  EXPECT_EQ(menu_texts(host)[0], "Show");
  // Upper case is accepted and stored as "sv", which app_locale_get returns below.
  EXPECT_EQ(host.call("app_locale_set", {{"locale", "SV"}})["result"], "sv");
  EXPECT_EQ(menu_texts(host), swedish);
  EXPECT_EQ(host.call("app_locale_get", json::object())["result"], "sv");
}

// Presses are simulated through the platform lines. The main shortcut flips visibility on each
// press, and the capture shortcut brings up the capture window with its fixed size and flags.
TEST_F(AppShellHeadless, GlobalShortcutsToggleTheMainAndCaptureWindows) {
  HeadlessProcess host(home.path().string(), env());
  host.platform("shortcut", {{"accelerator", "ctrl+alt+a"}});
  EXPECT_EQ(main_window(host)["visible"], true);
  // A release of the same keys arrives as an event of its own. If it acted as well, each key
  // stroke would toggle twice and the window would end where it began.
  host.platform("shortcut", {{"accelerator", "ctrl+alt+a"}, {"state", "released"}});
  EXPECT_EQ(main_window(host)["visible"], true) << "only the press acts";
  host.platform("shortcut", {{"accelerator", "ctrl+alt+a"}});
  EXPECT_EQ(main_window(host)["visible"], false);
  EXPECT_TRUE(saw_line(host, "tray.hide.hotkey"));

  host.platform("shortcut", {{"accelerator", "ctrl+alt+n"}});
  auto capture = host.platform("windows")["result"]["capture"];
  EXPECT_EQ(capture["visible"], true);
  EXPECT_EQ(capture["title"], "Tovemar - Quick Capture");
  EXPECT_EQ(capture["width"], 420);
  EXPECT_EQ(capture["height"], 120);
  EXPECT_EQ(capture["alwaysOnTop"], true);
  EXPECT_EQ(capture["skipTaskbar"], true);
  EXPECT_EQ(capture["resizable"], false);
  EXPECT_EQ(capture["focused"], true);
  // Its close button only hides it; the next toggle shows the same window.
  host.platform("move_window", {{"label", "capture"}, {"x", 5}, {"y", 6}});
  host.platform("close_window", {{"label", "capture"}});
  EXPECT_EQ(host.platform("windows")["result"]["capture"]["visible"], false);
  EXPECT_EQ(host.call("toggle_capture_visibility")["result"], json({{"visible", true}}));
  EXPECT_EQ(host.platform("windows")["result"]["capture"]["x"], 5);
  host.platform("minimize_window", {{"label", "capture"}});
  // A minimised capture window is hidden by the toggle, unlike the minimised main window, which
  // the toggle restores.
  EXPECT_EQ(host.call("toggle_capture_visibility")["result"], json({{"visible", false}}));
}

TEST_F(AppShellHeadless, ATakenShortcutFallsBack) {
  struct Case {
    json taken;
    std::vector<std::string> registered;
    bool status;
  };
  // Only the main toggle has a fallback. With ctrl+alt+a taken, ctrl+alt+space steps in and the
  // status stays true; with both taken the status is false, though ctrl+alt+n still works. A taken
  // ctrl+alt+n is simply missing and leaves the status alone.
  const Case cases[] = {
      {json::array({"ctrl+alt+a"}), {"ctrl+alt+n", "ctrl+alt+space"}, true},
      {json::array({"ctrl+alt+a", "ctrl+alt+space"}), {"ctrl+alt+n"}, false},
      {json::array({"ctrl+alt+n"}), {"ctrl+alt+a"}, true},
  };
  for (const auto& c : cases) {
    TempDir case_home;
    auto case_env = env();
    // The variable carries a json description of the simulated desktop, read by the host at its
    // start, so it has to be set before the process is made.
    case_env["TOVEMAR_HEADLESS_DESKTOP"] = json({{"takenShortcuts", c.taken}}).dump();
    HeadlessProcess host(case_home.path().string(), case_env);
    EXPECT_EQ(host.platform("shortcuts")["result"], json(c.registered)) << c.taken;
    EXPECT_EQ(host.call("hotkey_status")["result"], c.status) << c.taken;
    // Picks the one case where the fallback was registered and presses it, to show that it does
    // the work of the main shortcut and is not merely listed.
    if (c.status && c.registered.back() == "ctrl+alt+space") {
      host.platform("shortcut", {{"accelerator", "ctrl+alt+space"}});
      EXPECT_EQ(main_window(host)["visible"], true);
    }
  }
  // A shortcut service that cannot be added stops the start.
  auto failing = env();
  failing["TOVEMAR_HEADLESS_DESKTOP"] = R"({"shortcutServiceError":"no global shortcuts"})";
  // A taken shortcut is survivable, but a missing service is not. The process ends by itself with
  // code 1, so it is run to its end with no input, and the error keeps the cause after the general
  // prefix.
  const auto run = HeadlessProcess::run_to_end(home.path().string(), failing, {}, "");
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(run.err.starts_with("Failed to setup app: ")) << run.err;
  EXPECT_NE(run.err.find("no global shortcuts"), std::string::npos);
}

// A data folder that cannot be made stops the start at once, told in one
// line: every later step would need it.
TEST_F(AppShellHeadless, ADataFolderThatCannotBeMadeStopsTheStart) {
  // An ordinary file stands where a parent folder would have to be. Creating anything below it
  // fails with "Not a directory", whatever rights the user running the test has.
  write_file(home.path() / "not-a-folder", "a file");
  auto blocked = env();
  blocked["XDG_DATA_HOME"] = (home.path() / "not-a-folder" / "data").string();
  // The single-instance lock is kept elsewhere: the stop is the folder's own.
  blocked["XDG_RUNTIME_DIR"] = home.path().string();
  const auto run = HeadlessProcess::run_to_end(home.path().string(), blocked, {}, "");
  EXPECT_EQ(run.exit_code, 1);
  // The whole error output is compared, not searched, so a second message from a later step would
  // fail the test.
  EXPECT_EQ(run.err, "[tovemar] Could not make the data folder '" +
                         (home.path() / "not-a-folder/data/cloud.oderin.tovemar").string() +
                         "' private: Not a directory (os error 20)\n");
}

// The tray is optional, in contrast to the shortcut service: its failure is logged, the commands
// are still answered and the exit code is 0.
TEST_F(AppShellHeadless, ATrayThatFailsNeverStopsTheStart) {
  auto failing = env();
  failing["TOVEMAR_HEADLESS_DESKTOP"] = R"({"trayError":"no status notifier"})";
  // The requests are written out as one json object per line, which is the host's input format.
  // The run ends when the input does, so the output is searched as text afterwards.
  const auto run = HeadlessProcess::run_to_end(home.path().string(), failing, {"--start-hidden"},
                                               R"({"id":1,"cmd":"startup_welcome_ready"})"
                                               "\n"
                                               R"({"id":2,"platform":"windows"})"
                                               "\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.err.find("Tray initialization failed; app will continue running. no status notifier"),
            std::string::npos);
  // The switch still keeps the window hidden: the ready command decides.
  EXPECT_NE(run.out.find(R"("visible":false)"), std::string::npos);
}

// The set-up order as its printed steps show it: the database's clean-up
// scan, then the shortcuts, then the tray; none of these stops the start.
TEST_F(AppShellHeadless, StartUpStepsRunInTheirOrder) {
  // The environment sets no XDG_DATA_HOME, so the data folder is the default one below the home.
  // It is made in advance so that a plain file can sit where the clean-up scan expects a folder,
  // which makes that step print its message.
  const auto data = home.path() / ".local/share/cloud.oderin.tovemar";
  std::filesystem::create_directories(data);
  write_file(data / "pending-account-purges", "not a folder");
  auto desktop = env();
  // Each set-up step is made to fail in a way that leaves a line, because a step that succeeds
  // might print nothing to order by.
  desktop["TOVEMAR_HEADLESS_DESKTOP"] = R"({"takenShortcuts":["ctrl+alt+a"],"trayError":"no status notifier"})";
  const auto run = HeadlessProcess::run_to_end(home.path().string(), desktop, {},
                                               R"({"id":1,"cmd":"hotkey_status"})"
                                               "\n");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_NE(run.out.find(R"({"id":1,"ok":true,"result":true})"), std::string::npos) << run.out;
  const std::string steps[] = {
      "[tovemar] Could not scan deleted-account cleanup records.\n",
      "Hotkey registration failed; shortcut may be in use. (ctrl+alt+a): ",
      "Using fallback hotkey: ctrl+alt+space\n",
      "Tray initialization failed; app will continue running. no status notifier\n",
  };
  std::size_t at = 0;
  for (const auto& step : steps) {
    // Each search begins where the previous match ended, so a message printed too early is not
    // found and the order is checked along with the presence. The assertion has to stop the test
    // on a miss, since `npos` plus the step's size would wrap to a meaningless start.
    const auto found = run.err.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << " after " << at << " in\n" << run.err;
    at = found + step.size();
  }
  EXPECT_EQ(run.out.find("tray.created"), std::string::npos);
}

// Tray clicks and menu entries take the same paths as the commands: visibility, stored preferences
// with their event, and the quit.
TEST_F(AppShellHeadless, TrayEntriesActOnTheWindowAndThePreferences) {
  HeadlessProcess host(home.path().string(), env());
  // A right click opens menus on most desktops and a double click comes with single ones, so
  // neither may toggle. Only the left click shows the window.
  host.platform("tray_click", {{"click", "right"}});
  host.platform("tray_click", {{"click", "double"}});
  EXPECT_EQ(main_window(host)["visible"], false);
  host.platform("tray_click", {{"click", "left"}});
  EXPECT_EQ(main_window(host)["visible"], true);
  EXPECT_TRUE(saw_line(host, "tray.click.left.toggle"));

  const auto before = host.events().size();
  // Three entries, three announcements. Pinned starts out true, so the first pin_toggle gives
  // false and the second returns to true, while the dock side stays left.
  host.platform("menu", {{"item", "dock_left"}});
  host.platform("menu", {{"item", "pin_toggle"}});
  host.platform("menu", {{"item", "pin_toggle"}});
  const auto prefs_events = events_named(host, "tovemar://sidebar-prefs-updated", before);
  ASSERT_EQ(prefs_events.size(), 3u);
  EXPECT_EQ(prefs_events[0]["payload"]["dockSide"], "left");
  EXPECT_EQ(prefs_events[1]["payload"]["pinned"], false);
  EXPECT_EQ(prefs_events[2]["payload"]["pinned"], true);
  const auto menu = host.platform("tray")["result"]["menu"];
  // Entries 4 and 5 are Dock Right and Dock Left. They behave as a pair: choosing one clears the
  // other's check mark.
  EXPECT_EQ(menu[4]["checked"], false);
  EXPECT_EQ(menu[5]["checked"], true);

  host.platform("menu", {{"item", "quit"}});
  EXPECT_TRUE(saw_line(host, "tray.menu.quit"));
  EXPECT_EQ(host.wait_exit(), 0);
}

// Checks how a patch is read: as an object by name or as an array by position, with the exact
// error texts for what does not fit.
TEST_F(AppShellHeadless, SidebarPreferencesPatchReaderForms) {
  HeadlessProcess host(home.path().string(), env());
  host.call("hotkey_status");  // the start-up's events are in
  const std::string prefix = "invalid args `patch` for command `set_sidebar_prefs`: ";
  // A positional patch needs exactly nine elements. The eight and ten made from this one sit on
  // either side of that limit and give different errors.
  const json nine_nulls = json::array({nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
  json eight = nine_nulls;
  eight.erase(eight.size() - 1);
  json ten = nine_nulls;
  ten.push_back(nullptr);
  struct Case {
    json patch;
    std::string error;  // empty: accepted
    json expect;        // members of the answer an accepted patch must show
  };
  // All cases run against one host in this order, so accepted values carry over: the all-null
  // patch expects the left side and width 300 set by the case before it, and the object patch then
  // changes the side alone. 4294967296 is 2^32, the first integer that no longer fits a u32.
  const Case cases[] = {
      // By position, in declaration order; startWithWindows is never taken from a patch.
      {json::array({"left", false, 300, false, true, false, true, true, 2}), "",
       {{"dockSide", "left"}, {"pinned", false}, {"width", 300}, {"minimizeToTrayOnClose", false},
        {"startWithWindows", false}, {"startHiddenOnBoot", false}, {"didShowTrayHint", true},
        {"onboardingCompleted", true}, {"onboardingVersion", 2}}},
      // Nulls are absent members: nothing changes.
      {nine_nulls, "", {{"dockSide", "left"}, {"width", 300}, {"onboardingVersion", 2}}},
      // Unknown members are ignored; the enumeration also reads as a one-member object.
      {{{"dockSide", {{"right", nullptr}}}, {"bogus", 1}, {"width", nullptr}}, "",
       {{"dockSide", "right"}, {"width", 300}}},
      {eight, "invalid length 8, expected struct SidebarPrefsPatch with 9 elements", {}},
      {ten, "invalid length 10, expected fewer elements in array", {}},
      {json::array(), "invalid length 0, expected struct SidebarPrefsPatch with 9 elements", {}},
      {{{"width", -5}}, "invalid value: integer `-5`, expected u32", {}},
      {{{"width", 300.5}}, "invalid type: floating point `300.5`, expected u32", {}},
      {{{"width", 4294967296LL}}, "invalid value: integer `4294967296`, expected u32", {}},
      {{{"dockSide", "Left"}}, "unknown variant `Left`, expected `left` or `right`", {}},
      {{{"pinned", "yes"}}, "invalid type: string \"yes\", expected a boolean", {}},
      {"x", "invalid type: string \"x\", expected struct SidebarPrefsPatch", {}},
  };
  for (const auto& c : cases) {
    // The preferences are read before every patch so that a refused one can be compared with the
    // full earlier state, not just with the member it tried to change.
    const auto before_prefs = host.call("get_sidebar_prefs")["result"];
    const auto before = host.events().size();
    const auto answer = host.call("set_sidebar_prefs", {{"patch", c.patch}});
    const auto sent = events_named(host, "tovemar://sidebar-prefs-updated", before);
    if (c.error.empty()) {
      ASSERT_EQ(answer["ok"], true) << c.patch << answer;
      for (const auto& [key, value] : c.expect.items()) EXPECT_EQ(answer["result"][key], value) << c.patch << key;
      // Even a patch that changes nothing is announced once; the event marks an accepted patch,
      // not a difference in values.
      ASSERT_EQ(sent.size(), 1u) << c.patch;
    } else {
      // A refused patch is answered before anything is stored or announced.
      EXPECT_EQ(answer["error"], prefix + c.error) << c.patch;
      EXPECT_TRUE(sent.empty()) << c.patch;
      EXPECT_EQ(host.call("get_sidebar_prefs")["result"], before_prefs) << c.patch;
    }
  }
}

// Covers what happens to accepted widths and shows that the answer, the event and the dock state
// agree on the adjusted value.
TEST_F(AppShellHeadless, SidebarPreferencesPatchAndAnnounce) {
  HeadlessProcess host(home.path().string(), env());
  host.call("hotkey_status");  // the start-up's events are in
  struct Case {
    json patch;
    std::uint32_t width;
  };
  // Widths are held between 270 and 540: 100 becomes 270 and 10000 becomes 540. Just above 360
  // there is a snap: 371 becomes 360, while 372 is kept. An empty patch keeps the last width, here
  // 540.
  const Case cases[] = {{{{"width", 100}}, 270}, {{{"width", 371}}, 360}, {{{"width", 372}}, 372},
                        {{{"width", 10000}}, 540}, {json::object(), 540}, {{{"startWithWindows", true}}, 540}};
  for (const auto& c : cases) {
    const auto before = host.events().size();
    const auto answer = host.call("set_sidebar_prefs", {{"patch", c.patch}});
    EXPECT_EQ(answer["result"]["width"], c.width) << c.patch;
    EXPECT_EQ(answer["result"]["startWithWindows"], false) << c.patch;
    const auto sent = events_named(host, "tovemar://sidebar-prefs-updated", before);
    ASSERT_EQ(sent.size(), 1u) << c.patch;
    EXPECT_EQ(sent[0]["payload"], answer["result"]);
  }
  EXPECT_EQ(host.call("set_sidebar_prefs", {{"patch", {{"dockSide", "Left"}}}})["ok"], false);
  // The dock command applies the same snap, 371 to 360, and returns the adjusted width instead of
  // the one asked for. A caller must go on with the answer, not with its own number.
  const auto dock = host.call("set_dock_mode", {{"enabled", false}, {"side", "left"}, {"widthPx", 371}});
  EXPECT_EQ(dock["result"], json({{"enabled", false}, {"side", "left"}, {"widthPx", 360}}));
  EXPECT_EQ(host.call("get_dock_state")["result"], dock["result"]);
  // The record's members keep their declared order on the wire.
  host.send_line(R"({"id":"order","cmd":"get_dock_state"})");
  const auto line = host.read_protocol_line();
  ASSERT_TRUE(line);
  EXPECT_NE(line->find(R"({"enabled":false,"side":"left","widthPx":360})"), std::string::npos) << *line;
}

// The entry file and the stored preference can drift apart, since the user may delete the file.
// The test follows both through enabling, rewriting, deletion by hand and disabling; the file
// decides what the status says.
TEST_F(AppShellHeadless, StartWithTheSessionWritesAnAutostartEntry) {
  HeadlessProcess host(home.path().string(), env());
  host.call("hotkey_status");  // the start-up's events are in
  const auto entry = config.path() / "autostart" / "Tovemar.desktop";
  const auto before = host.events().size();
  const auto enabled = host.call("startup_set_enabled", {{"enabled", true}, {"startHiddenOnBoot", false}});
  EXPECT_EQ(enabled["result"], json({{"enabled", true}}));
  // One enable announces the preferences twice and the status once. Listeners must therefore cope
  // with more than one preferences event per command.
  EXPECT_EQ(events_named(host, "tovemar://sidebar-prefs-updated", before).size(), 2u);
  EXPECT_EQ(events_named(host, "startup-status-changed", before).size(), 1u);
  EXPECT_TRUE(saw_line(host, "startup.shortcut.enable.success"));
  ASSERT_TRUE(std::filesystem::is_regular_file(entry));
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  // The command line in the entry carries the switch only while startHiddenOnBoot is on, so this
  // entry starts the application with its window shown.
  EXPECT_EQ(text.find("--start-hidden"), std::string::npos);
  EXPECT_EQ(host.platform("tray")["result"]["menu"][6]["checked"], true);

  // Turning start hidden back on rewrites the existing entry.
  host.call("set_sidebar_prefs", {{"patch", {{"startHiddenOnBoot", true}}}});
  EXPECT_NE(read_file(entry).find(" --start-hidden\n"), std::string::npos);

  // Deleted by hand: the next status read says so and corrects the preference.
  std::filesystem::remove(entry);
  const auto mark = host.events().size();
  EXPECT_EQ(host.call("startup_get_status")["result"], json({{"enabled", false}}));
  // A status read corrects the preference and announces that, but raises no status event: the
  // caller already has the status in its answer.
  EXPECT_EQ(events_named(host, "startup-status-changed", mark).size(), 0u);
  EXPECT_EQ(events_named(host, "tovemar://sidebar-prefs-updated", mark).back()["payload"]["startWithWindows"], false);
  // Changing the preference never creates an entry.
  host.call("set_sidebar_prefs", {{"patch", {{"startHiddenOnBoot", false}}}});
  EXPECT_FALSE(std::filesystem::exists(entry));
  // Disabling when nothing is there succeeds.
  EXPECT_EQ(host.call("startup_set_enabled", {{"enabled", false}})["result"], json({{"enabled", false}}));
  EXPECT_TRUE(saw_line(host, "startup.shortcut.disable.success"));
}

// The host must not delete what it did not write. A folder at the entry's path counts as disabled,
// makes both enabling and disabling fail with an error, and stays where it is.
TEST_F(AppShellHeadless, AFolderInPlaceOfTheEntryIsReportedNotRemoved) {
  const auto entry = config.path() / "autostart" / "Tovemar.desktop";
  std::filesystem::create_directories(entry);
  HeadlessProcess host(home.path().string(), env());
  EXPECT_EQ(host.call("startup_get_status")["result"], json({{"enabled", false}}));
  const auto enabled = host.call("startup_set_enabled", {{"enabled", true}});
  // rfind with position 0 tests for a prefix. The rest of the message comes from the system and is
  // left open.
  EXPECT_EQ(enabled["error"].get<std::string>().rfind("Could not create startup shortcut (policy/permission?): ", 0), 0u)
      << enabled;
  EXPECT_TRUE(saw_line(host, "startup.shortcut.enable.failure"));
  const auto disabled = host.call("startup_set_enabled", {{"enabled", false}});
  EXPECT_EQ(disabled["error"].get<std::string>().rfind("Failed to remove startup shortcut: ", 0), 0u) << disabled;
  EXPECT_TRUE(std::filesystem::is_directory(entry));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry.parent_path()), {}), 1);
}

// What a page meets: the asset protocol with its policy, the platform
// operations of the permission table, and links that stay in the window or
// go to the opener.
TEST_F(AppShellHeadless, PagesAssetsPlatformCallsAndLinks) {
  HeadlessProcess host(home.path().string(), env());
  const auto index = host.platform("asset", {{"path", "/"}})["result"];
  EXPECT_EQ(index["path"], "/index.html");
  EXPECT_EQ(index["mimeType"], "text/html");
  const std::string policy = index["contentSecurityPolicy"];
  const auto script = host.platform("asset", {{"path", "/assets/index.js"}})["result"];
  // The policy is attached to the html page; the script is served without one.
  EXPECT_EQ(script["contentSecurityPolicy"], nullptr);
  const std::string body = script["body"];
  // The hash is computed here from the script body as served and must appear in the page's policy
  // right after 'self'. If the script changed without its hash, this would fail.
  EXPECT_NE(policy.find("script-src 'self' " + csp_hash_source(body)), std::string::npos) << policy;
  // A path that names a page of the interface rather than a file gets index.html, so reloading
  // inside the application still finds the page.
  EXPECT_EQ(host.platform("asset", {{"path", "/tasks/today"}})["result"]["path"], "/index.html");

  struct Call {
    std::string operation;
    std::string window;
    std::string origin;
    bool admitted;
  };
  // Admission depends on operation, window and origin together. set_focus passes for capture from
  // the application's own origin, but not for settings or from a remote origin, and set_size is
  // refused for main even from its own pages.
  const Call calls[] = {
      {"plugin:window|set_focus", "capture", "http://tovemar.localhost", true},
      {"plugin:window|set_focus", "settings", "http://tovemar.localhost", false},
      {"plugin:window|set_focus", "main", "https://example.com", false},
      {"plugin:window|set_size", "main", "http://tovemar.localhost", false},
      {"plugin:notification|notify", "main", "http://tovemar.localhost", false},
  };
  for (const auto& c : calls) {
    const auto answer = host.platform("plugin", {{"operation", c.operation}, {"window", c.window}, {"origin", c.origin}});
    EXPECT_EQ(answer["ok"], c.admitted) << c.operation << " " << c.window << " " << answer;
  }
  // What a page is told about the application.
  const std::pair<const char*, const char*> told[] = {
      {"plugin:app|name", "Tovemar"}, {"plugin:app|version", "0.3.18"}, {"plugin:app|identifier", "cloud.oderin.tovemar"}};
  for (const auto& [operation, value] : told) {
    EXPECT_EQ(host.platform("plugin", {{"operation", operation}, {"window", "main"}})["result"], value) << operation;
  }
  // The application's own commands only from its own pages.
  host.send_line(R"({"id":"remote","cmd":"get_dock_state","origin":"https://example.com"})");
  EXPECT_EQ(host.wait_answer("remote")["error"], "Command get_dock_state not allowed from remote content");

  struct Link {
    std::string url;
    json answer;  // "loaded", "opened" or the refusal
  };
  // A path inside the application loads in the window and an https address goes to the opener. The
  // backslash form and the javascript scheme reach neither and are refused with the address in the
  // message.
  const Link links[] = {
      {"/notes/1", "loaded"},
      {"https://example.com/a", "opened"},
      {"\\\\example.com/a", "url not allowed: \\\\example.com/a"},
      {"javascript:alert(1)", "url not allowed: javascript:alert(1)"},
  };
  for (const auto& l : links) {
    const auto answer = host.platform("navigate", {{"label", "main"}, {"url", l.url}});
    EXPECT_EQ(answer.contains("result") ? answer["result"] : answer["error"], l.answer) << l.url;
  }
  // Of the four links, one changed the window's address and one reached the opener; the refused
  // ones must leave no trace in either place.
  EXPECT_EQ(main_window(host)["url"], "/notes/1");
  EXPECT_EQ(host.platform("opened")["result"], json::array({"https://example.com/a"}));
}

}  // namespace
}  // namespace tovemar::testing

namespace tovemar::testing {
namespace {

// A desktop of two monitors: the primary at 100 %, a larger one to its right
// at 150 %.
json two_monitors(double primary_scale = 1.0) {
  // Values are physical pixels. The second monitor starts at x = 1920, where the first ends, and
  // both lose 40 px of height to a bar at the bottom. The first monitor's scale is a parameter so
  // that a test can change it while running.
  return json::array({{{"name", "primary"}, {"x", 0}, {"y", 0}, {"width", 1920}, {"height", 1080}, {"workX", 0},
                       {"workY", 0}, {"workWidth", 1920}, {"workHeight", 1040}, {"scale", primary_scale},
                       {"primary", true}},
                      {{"name", "second"}, {"x", 1920}, {"y", 0}, {"width", 2560}, {"height", 1440}, {"workX", 1920},
                       {"workY", 0}, {"workWidth", 2560}, {"workHeight", 1400}, {"scale", 1.5}}});
}

// Gives edges, not sizes, in the order left, top, right, bottom, so a width is the third value
// minus the first.
std::vector<int> rect_of(const json& r) {
  return {r["left"].get<int>(), r["top"].get<int>(), r["right"].get<int>(), r["bottom"].get<int>()};
}

// The main window's frame stands on the strip while its outer rectangle
// carries invisible borders of 7/0/7/7 px at 100 % (11 at 150 %).
TEST_F(AppShellHeadless, DocksToEitherEdgeOfEitherMonitorAndRecoversAfterADisplayChange) {
  // One long session on a simulated desktop, in which each step starts from the state the previous
  // one left. Three things are followed together: the visible frame, the work area left to other
  // windows and the reserved strip.
  auto desktop_env = env();
  desktop_env["TOVEMAR_HEADLESS_DESKTOP"] = json({{"monitors", two_monitors()}}).dump();
  HeadlessProcess host(home.path().string(), desktop_env);
  host.call("startup_welcome_complete");
  host.call("startup_welcome_ready");
  host.platform("frame_insets", {{"label", "main"}, {"left", 7}, {"top", 0}, {"right", 7}, {"bottom", 7}});
  // These helpers fetch the desktop anew at each use, so every expectation reads the state after
  // the latest command.
  const auto desktop = [&] { return host.platform("desktop")["result"]; };
  const auto frame = [&] { return rect_of(desktop()["windows"]["main"]["frame"]); };
  const auto work = [&](int monitor) {
    const json m = desktop()["monitors"][monitor];
    return std::vector<int>{m["workX"].get<int>(), m["workWidth"].get<int>()};
  };

  // Right edge of the primary monitor: a strip of 360 px over the work area,
  // which the other windows lose.
  auto docked = host.call("set_dock_mode", {{"enabled", true}, {"side", "right"}, {"widthPx", 360}});
  ASSERT_EQ(docked["ok"], true) << docked;
  // The strip is measured by the visible frame: 1920 - 360 = 1560. The outer rectangle checked
  // next reaches 7 px past it on the left, right and bottom, so the frame, not the border, touches
  // the screen's edge.
  EXPECT_EQ(frame(), (std::vector<int>{1560, 0, 1920, 1040}));
  EXPECT_EQ(rect_of(desktop()["windows"]["main"]["outer"]), (std::vector<int>{1553, 0, 1927, 1047}));
  EXPECT_EQ(work(0), (std::vector<int>{0, 1560}));
  auto main = main_window(host);
  EXPECT_EQ(main["alwaysOnTop"], true);
  EXPECT_EQ(main["minSize"], json::array({360, 1040}));
  EXPECT_EQ(main["visible"], true);
  ASSERT_EQ(desktop()["appBars"].size(), 1u);
  EXPECT_EQ(desktop()["appBars"][0]["hwnd"], main["hwnd"]);

  // The left edge: the strip moves, the same window follows.
  host.call("set_dock_mode", {{"enabled", true}, {"side", "left"}, {"widthPx", 360}});
  EXPECT_EQ(frame(), (std::vector<int>{0, 0, 360, 1040}));
  EXPECT_EQ(work(0), (std::vector<int>{360, 1560}));

  // The same request again changes nothing.
  host.call("set_dock_mode", {{"enabled", true}, {"side", "left"}, {"widthPx", 360}});
  // Repeating a request must not reserve a second strip beside the first, which would push the
  // window inwards by another 360 px.
  EXPECT_EQ(frame(), (std::vector<int>{0, 0, 360, 1040}));

  // A docked window dragged away stays on its strip.
  host.platform("move_window", {{"label", "main"}, {"x", 700}, {"y", 300}});
  EXPECT_EQ(frame(), (std::vector<int>{0, 0, 360, 1040}));

  // Once the placement has settled (for 900 ms the system's echoes of it
  // are ignored), the primary monitor turns to 125 %: recovery reserves the
  // strip again at the new scale (360 logical px are 450 physical px).
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  host.platform("monitors", {{"monitors", two_monitors(1.25)}});
  host.platform("settle");
  // The width grows with the scale, 360 x 1.25 = 450, and the work area left is 1920 - 450 = 1470.
  // The height stays 1040, as it is already in physical pixels.
  EXPECT_EQ(frame(), (std::vector<int>{0, 0, 450, 1040}));
  EXPECT_EQ(main_window(host)["scaleFactor"], 1.25);
  EXPECT_EQ(work(0), (std::vector<int>{450, 1470}));

  // Undocked, dragged onto the second monitor at 150 % and docked right
  // there: 540 physical px at its right edge, its full work height; the
  // primary gets its area back.
  host.call("set_dock_mode", {{"enabled", false}, {"side", "right"}, {"widthPx", 360}});
  host.platform("move_window", {{"label", "main"}, {"x", 3000}, {"y", 100}});
  host.call("set_dock_mode", {{"enabled", true}, {"side", "right"}, {"widthPx", 360}});
  EXPECT_EQ(frame(), (std::vector<int>{3940, 0, 4480, 1400}));
  // The borders scale too: 7 x 1.5 = 10.5 is rounded to 11, giving 3940 - 11 = 3929, 4480 + 11 =
  // 4491 and 1400 + 11 = 1411.
  EXPECT_EQ(rect_of(desktop()["windows"]["main"]["outer"]), (std::vector<int>{3929, 0, 4491, 1411}));
  EXPECT_EQ(main_window(host)["scaleFactor"], 1.5);
  EXPECT_EQ(work(0), (std::vector<int>{0, 1920}));
  EXPECT_EQ(work(1), (std::vector<int>{1920, 2020}));
  EXPECT_EQ(host.call("get_dock_state")["result"], json({{"enabled", true}, {"side", "right"}, {"widthPx", 360}}));

  // Unpinned: the strip is given back and the window floats, three quarters
  // of the work area high (1400 px at 150 % are 933 logical px: 700).
  host.call("set_dock_mode", {{"enabled", false}, {"side", "right"}, {"widthPx", 400}});
  main = main_window(host);
  EXPECT_EQ(main["alwaysOnTop"], false);
  EXPECT_EQ(main["width"], 600);
  EXPECT_EQ(main["height"], 1050);
  // The width limits are the same 270 and 540 logical px as in the preferences, times 1.5: 405 and
  // 810. Minimum and maximum height are equal, so the floating window can be resized sideways
  // only.
  EXPECT_EQ(main["minSize"], json::array({405, 1050}));
  EXPECT_EQ(main["maxSize"], json::array({810, 1050}));
  EXPECT_EQ(work(1), (std::vector<int>{1920, 2560}));
  EXPECT_TRUE(desktop()["appBars"].empty());

  // Hidden to the tray, the strip goes too; shown again, a pinned window
  // docks before it appears.
  host.call("set_dock_mode", {{"enabled", true}, {"side", "left"}, {"widthPx", 300}});
  // 300 logical px at 150 % are 450, so the strip runs from 1920 to 2370 and leaves 2560 - 450 =
  // 2110 px for other windows.
  EXPECT_EQ(frame(), (std::vector<int>{1920, 0, 2370, 1400}));
  host.call("toggle_window_visibility");
  EXPECT_EQ(main_window(host)["visible"], false);
  EXPECT_EQ(work(1), (std::vector<int>{1920, 2560}));
  host.call("toggle_window_visibility");
  EXPECT_EQ(main_window(host)["visible"], true);
  EXPECT_EQ(frame(), (std::vector<int>{1920, 0, 2370, 1400}));
  EXPECT_EQ(work(1), (std::vector<int>{2370, 2110}));

  // Minimised it gives the strip back; restored it snaps back onto it and
  // reserves it again.
  host.platform("minimize_window", {{"label", "main"}});
  EXPECT_EQ(work(1), (std::vector<int>{1920, 2560}));
  // Moved while minimised, so the restore would bring the window back in the wrong place unless
  // docking puts it on the strip again.
  host.platform("move_window", {{"label", "main"}, {"x", 2600}, {"y", 500}});
  host.platform("restore_window", {{"label", "main"}});
  host.platform("settle");
  EXPECT_EQ(main_window(host)["minimized"], false);
  EXPECT_EQ(frame(), (std::vector<int>{1920, 0, 2370, 1400}));
  EXPECT_EQ(work(1), (std::vector<int>{2370, 2110}));
}

// Positions, insets and monitor rectangles at the ends of the 32-bit range:
// sums of two of them saturate instead of overflowing (which stops the
// sanitizer build and wraps in a release), and the host answers every line,
// docked or not, and exits normally.
TEST_F(AppShellHeadless, GeometryAtThe32BitLimitsSaturatesAndTheHostAnswers) {
  // Held in 64 bits so that the limits, and sums such as kMax + kMin = -1, can be written here
  // without overflowing in the test itself.
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::uint64_t kMaxSize = std::numeric_limits<std::uint32_t>::max();
  // The work area equals the whole monitor, and each monitor made here is marked primary, so the
  // case with two of them also has two primaries.
  const auto monitor = [](std::int64_t x, std::int64_t y, std::uint64_t width, std::uint64_t height, double scale) {
    return json{{"name", "edge"}, {"x", x},          {"y", y},           {"width", width},    {"height", height},
                {"workX", x},     {"workY", y},      {"workWidth", width}, {"workHeight", height}, {"scale", scale},
                {"primary", true}};
  };
  struct Line {
    const char* action;
    json fields;
  };
  struct Case {
    const char* name;
    std::vector<Line> lines;
    // The main window's rectangles afterwards, where the case fixes them
    // (empty: anything the host answers).
    std::vector<int> outer;
    std::vector<int> frame;
    std::optional<int> frame_right;
  };
  const json extreme_insets = {{"label", "main"}, {"left", kMax}, {"top", kMin}, {"right", kMin}, {"bottom", kMax}};
  // The frame is the outer rectangle moved inwards by the insets. At the far corner: left kMax +
  // kMax is held at kMax, top kMax + kMin is -1, right kMax - kMin is held at kMax, and bottom
  // kMax - kMax is 0. A right inset of kMin alone likewise pushes the frame's right edge up to
  // kMax.
  const Case cases[] = {
      {"the right inset at the lowest value",
       {{"frame_insets", {{"label", "main"}, {"right", kMin}}}},
       {},
       {},
       int(kMax)},
      {"every inset at an end",
       {{"frame_insets", extreme_insets}},
       {},
       {}},
      {"the window at the far corner",
       {{"move_window", {{"label", "main"}, {"x", kMax}, {"y", kMax}}}, {"frame_insets", extreme_insets}},
       {int(kMax), int(kMax), int(kMax), int(kMax)},
       {int(kMax), int(kMax + kMin), int(kMax), 0}},
      {"the window at the near corner",
       {{"move_window", {{"label", "main"}, {"x", kMin}, {"y", kMin}}},
        {"frame_insets", {{"label", "main"}, {"left", kMin}, {"top", kMin}, {"right", kMax}, {"bottom", kMax}}}},
       {},
       {int(kMin), int(kMin), int(kMin), int(kMin)}},
      {"monitors at both ends, the window far from them",
       {{"monitors", {{"monitors", json::array({monitor(kMax, kMax, kMaxSize, kMaxSize, 1.0),
                                                  monitor(kMin, kMin, kMaxSize, kMaxSize, 1.0)})}}},
        {"move_window", {{"label", "main"}, {"x", kMin}, {"y", kMax}}}},
       {},
       {}},
      {"one tiny monitor at the lowest corner, the window at the highest",
       {{"monitors", {{"monitors", json::array({monitor(kMin, kMin, 1, 1, 1.0)})}}},
        {"move_window", {{"label", "main"}, {"x", kMax}, {"y", kMax}}}},
       {},
       {}},
      {"a monitor of an immense scale",
       {{"monitors", {{"monitors", json::array({monitor(0, 0, 1920, 1080, 1e300)})}}},
        {"frame_insets", {{"label", "main"}, {"left", 7}, {"top", -7}, {"right", 7}, {"bottom", 7}}}},
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_home;
    TempDir case_config;  // the dock preference of one case stays there
    // Each case gets its own home and config, because a stored dock width or position from one set
    // of extreme values would change where the next case starts.
    HeadlessProcess host(case_home.path().string(), {{"XDG_CONFIG_HOME", case_config.path().string()}});
    host.call("startup_welcome_complete");
    host.call("startup_welcome_ready");
    // Undocked first, so that a move is not put back on the strip.
    const json undocked = host.call("set_dock_mode", {{"enabled", false}, {"side", "right"}, {"widthPx", 360}});
    ASSERT_EQ(undocked["ok"], true) << undocked;
    for (const auto& line : c.lines) {
      EXPECT_EQ(host.platform(line.action, line.fields)["ok"], true) << line.action << " " << line.fields.dump();
    }
    const json desktop = host.platform("desktop");
    ASSERT_EQ(desktop["ok"], true) << desktop;
    if (!c.outer.empty()) {
      EXPECT_EQ(rect_of(desktop["result"]["windows"]["main"]["outer"]), c.outer);
    }
    if (!c.frame.empty()) {
      EXPECT_EQ(rect_of(desktop["result"]["windows"]["main"]["frame"]), c.frame);
    }
    if (c.frame_right) {
      EXPECT_EQ(desktop["result"]["windows"]["main"]["frame"]["right"], *c.frame_right);
    }
    // Docking measures the window against the monitors and reserves a strip.
    for (const char* side : {"right", "left"}) {
      // Either success or a refusal will do, as such geometry may leave no room for a strip. What
      // counts is that an answer comes and that the desktop can still be read after it.
      EXPECT_TRUE(host.call("set_dock_mode", {{"enabled", true}, {"side", side}, {"widthPx", 360}}).contains("ok"));
      EXPECT_EQ(host.platform("desktop")["ok"], true);
    }
    EXPECT_TRUE(host.call("set_dock_mode", {{"enabled", false}, {"side", "right"}, {"widthPx", 360}}).contains("ok"));
    // Work still outstanding after the last dock change is run before the final checks, so a
    // failure in it would show here or in the exit code.
    EXPECT_EQ(host.platform("settle")["ok"], true);
    EXPECT_EQ(host.call("hotkey_status")["ok"], true);
    EXPECT_EQ(host.wait_exit(), 0);
  }
}

// The trace goes to the error output and is switched on by the exact value "1". "true", "01" and
// "1 " with a trailing space all leave it off.
TEST_F(AppShellHeadless, DockTraceIsWrittenOnlyWhenAskedForExactly) {
  const std::string input = R"({"id":1,"cmd":"startup_welcome_complete"})"
                            "\n"
                            R"({"id":2,"cmd":"startup_welcome_ready"})"
                            "\n"
                            R"({"id":3,"cmd":"set_dock_mode","args":{"enabled":true,"side":"right","widthPx":360}})"
                            "\n";
  struct Case {
    const char* value;
    bool traced;
  };
  for (const Case c : {Case{"1", true}, Case{"true", false}, Case{"01", false}, Case{"1 ", false}}) {
    TempDir case_home;
    auto trace_env = env();
    trace_env["TOVEMAR_DOCK_TRACE"] = c.value;
    const auto run = HeadlessProcess::run_to_end(case_home.path().string(), trace_env, {}, input);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err.find("[tovemar-dock-trace] ts_ms=") != std::string::npos, c.traced) << c.value;
    if (c.traced) {
      // The first dock of a fresh process has no registered strip and no earlier signature to
      // compare with, hence previous=unread. At a scale of 1.0, written as 1000 thousandths, the
      // logical and reserved widths are both 360.
      EXPECT_NE(run.err.find("tag=dock.apply.signature_match taken=false dock_registered=false previous=unread "
                             "next=DockApplySignature { side: Right, logical_width_px: 360, reserved_width_px: 360, "
                             "work_x: 0, work_y: 0, work_width: 1920, work_height: 1040, scale_factor_milli: 1000 } "
                             "reason=dock_not_registered"),
                std::string::npos)
          << run.err;
    }
  }
}

// The system's messages reach the docked main window through the host's
// platform lines; only the ones that can move a dock raise a request.
TEST_F(AppShellHeadless, SystemMessagesReachTheDockedWindow) {
  // The window is docked by the first three lines, since the messages matter for a pinned window.
  // The unknown event comes before the last line on purpose: the host must answer it with an error
  // and carry on.
  const std::string input = R"({"id":1,"cmd":"startup_welcome_complete"})"
                            "\n"
                            R"({"id":2,"cmd":"startup_welcome_ready"})"
                            "\n"
                            R"({"id":3,"cmd":"set_dock_mode","args":{"enabled":true,"side":"right","widthPx":360}})"
                            "\n"
                            R"({"id":4,"platform":"power","event":"resume"})"
                            "\n"
                            R"({"id":5,"platform":"power","event":"suspend"})"
                            "\n"
                            R"({"id":6,"platform":"session","event":"lock"})"
                            "\n"
                            R"({"id":7,"platform":"session","event":"unlock"})"
                            "\n"
                            R"({"id":8,"platform":"setting_change","wParam":47})"
                            "\n"
                            R"({"id":9,"platform":"session","event":"hibernate"})"
                            "\n"
                            R"({"id":10,"platform":"settle"})"
                            "\n";
  auto trace_env = env();
  trace_env["TOVEMAR_DOCK_TRACE"] = "1";
  const auto run = HeadlessProcess::run_to_end(home.path().string(), trace_env, {}, input);
  EXPECT_EQ(run.exit_code, 0);
  // Resume, unlock and a setting change with wParam 47 each leave two traces: the message as
  // received and the recovery it asked for. skip_reason is cut off before its value, so the test
  // does not fix why the recovery was held back.
  for (const char* part : {"tag=dock.event.system event=WM_POWERBROADCAST power_event=7 pinned=true",
                           "tag=dock.recovery.suppressed reason=power-resume skip_reason=",
                           "tag=dock.event.system event=WM_WTSSESSION_CHANGE session_event=8 pinned=true",
                           "tag=dock.recovery.suppressed reason=session-unlock skip_reason=",
                           "tag=dock.event.system event=WM_SETTINGCHANGE pinned=true",
                           "tag=dock.recovery.suppressed reason=work-area-change skip_reason="}) {
    EXPECT_NE(run.err.find(part), std::string::npos) << part << "\n" << run.err;
  }
  // Suspend and lock must leave no trace. The prefix is part of the search because the bare number
  // 7 would not do: it stands for resume among the power events and for lock among the session
  // events.
  for (const char* absent : {"power_event=4", "session_event=7"}) {
    EXPECT_EQ(run.err.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(run.out.find(R"("error":"unknown event: hibernate")"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace tovemar::testing
