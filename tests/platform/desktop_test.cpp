// The headless desktop: windows with close prevention, application bars
// that take their strip out of the work area, and the single-instance lock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "platform/instance_guard.h"
#include "platform/shell_services.h"
#include "platform/windows.h"
#include "support/temp_dir.h"

namespace tovemar::platform {
namespace {

// Only the label varies between windows. The 400 by 300 size matters later: a move made with
// kSwpNoSize must leave the width at 400.
WindowConfig config(const std::string& label) {
  WindowConfig c;
  c.label = label;
  c.width = 400;
  c.height = 300;
  return c;
}

TEST(PlatformDesktop, CloseRequestsCanBePreventedAndDestroyedWindowsAreGone) {
  WindowRegistry windows;
  std::vector<std::string> seen;
  // The handler gets the event by reference and answers through it: what it leaves in
  // close_prevented decides whether close() goes on to destroy the window.
  windows.on_event([&](const std::string& label, WindowEvent& event) {
    if (event.kind == WindowEventKind::CloseRequested) {
      seen.push_back(label + ":close");
      event.close_prevented = label == "keep";
    } else if (event.kind == WindowEventKind::Destroyed) {
      seen.push_back(label + ":destroyed");
    }
  });
  ASSERT_TRUE(windows.create(config("keep")));
  ASSERT_TRUE(windows.create(config("gone")));
  // A duplicate label is an error and leaves the first window in place, which is why "gone" can
  // still be closed below.
  EXPECT_EQ(windows.create(config("gone")).error(), "a window with label 'gone' already exists");
  // close() reports success even when the handler prevents it, so only the missing
  // "keep:destroyed" entry and exists() show that the window survived.
  EXPECT_TRUE(windows.close("keep"));
  EXPECT_TRUE(windows.close("gone"));
  EXPECT_EQ(seen, (std::vector<std::string>{"keep:close", "gone:close", "gone:destroyed"}));
  EXPECT_TRUE(windows.exists("keep"));
  EXPECT_FALSE(windows.exists("gone"));
  EXPECT_EQ(windows.show("gone").error(), "window 'gone' was not found");

  // The failure is keyed by window label and operation name, and the next matching call uses it
  // up.
  windows.fail_next("keep", "hide", "no compositor");
  EXPECT_EQ(windows.hide("keep").error(), "no compositor");
  EXPECT_TRUE(windows.hide("keep")) << "a failure happens once";
}

TEST(PlatformDesktop, PositionedBarsShrinkTheirMonitorsWorkArea) {
  WindowRegistry windows;
  // The two monitors stand side by side: a covers x 0 to 1920 and b covers 1920 to 4480. The
  // second group of four numbers is the work area, so a starts with 40 pixels already taken from
  // its height.
  windows.set_monitors({Monitor{"a", 0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0, true},
                        Monitor{"b", 1920, 0, 2560, 1440, 1920, 0, 2560, 1440, 1.5, false}});
  ASSERT_TRUE(windows.create(config("main")));
  ASSERT_TRUE(windows.create(config("other")));
  const auto main = *windows.native_handle("main");
  const auto other = *windows.native_handle("other");
  AppBarData bar;
  bar.hwnd = main;
  EXPECT_EQ(windows.app_bar_message(AppBarMessage::New, bar), 1u);
  EXPECT_EQ(windows.app_bar_message(AppBarMessage::New, bar), 0u) << "registered already";
  // The proposal stays on the monitor.
  bar.edge = 2;
  // Rectangles are left, top, right, bottom. Clipping to monitor a turns the top from -50 into 0
  // and the right from 2000 into 1920, while left and bottom already fit and stay.
  bar.rc = ScreenRect{1700, -50, 2000, 1040};
  windows.app_bar_message(AppBarMessage::QueryPos, bar);
  EXPECT_EQ(bar.rc, (ScreenRect{1700, 0, 1920, 1040}));
  bar.rc = ScreenRect{1560, 0, 1920, 1040};
  // SetPos is the step that claims the strip. The bar takes 1560 to 1920 on the right edge, 360
  // pixels, which leaves a work area of 1560 starting at 0. Monitor b is untouched.
  windows.app_bar_message(AppBarMessage::SetPos, bar);
  auto monitors = windows.monitors();
  EXPECT_EQ(monitors[0].work_x, 0);
  EXPECT_EQ(monitors[0].work_width, 1560u);
  EXPECT_EQ(monitors[1].work_width, 2560u);

  // Another bar on that edge pushes the screen-side edge of a proposal
  // inward; the inner edge is the caller's.
  AppBarData second;
  second.hwnd = other;
  second.edge = 2;
  ASSERT_EQ(windows.app_bar_message(AppBarMessage::New, second), 1u);
  // The first bar holds 1560 to 1920, so the right side of this proposal moves in to 1560. The
  // left side stays at 1500, and the strip ends up 60 wide instead of 420.
  second.rc = ScreenRect{1500, 0, 1920, 1040};
  windows.app_bar_message(AppBarMessage::QueryPos, second);
  EXPECT_EQ(second.rc, (ScreenRect{1500, 0, 1560, 1040}));
  second.rc = ScreenRect{1560, 0, 1920, 1040};
  // The same span that the first bar occupies comes back unchanged here, because only bars
  // registered on the same edge push each other.
  second.edge = 0;
  windows.app_bar_message(AppBarMessage::QueryPos, second);
  EXPECT_EQ(second.rc, (ScreenRect{1560, 0, 1920, 1040})) << "the other edge is free";

  // One SetPos moves the bar to another monitor and edge. Monitor a gets its full 1920 back, and b
  // loses 540 pixels on the left: its work area starts at 1920 + 540 = 2460 and is 2560 - 540 =
  // 2020 wide.
  bar.edge = 0;
  bar.rc = ScreenRect{1920, 0, 2460, 1440};
  windows.app_bar_message(AppBarMessage::SetPos, bar);
  // monitors is a copy taken before the move, so it has to be fetched again to show the new work
  // areas.
  monitors = windows.monitors();
  EXPECT_EQ(monitors[0].work_width, 1920u);
  EXPECT_EQ(monitors[1].work_x, 2460);
  EXPECT_EQ(monitors[1].work_width, 2020u);
  EXPECT_EQ(windows.app_bar_message(AppBarMessage::Remove, bar), 1u);
  EXPECT_EQ(windows.monitors()[1].work_width, 2560u);
  EXPECT_EQ(windows.app_bar_message(AppBarMessage::Remove, bar), 1u) << "removing twice is no failure";

  // A window takes the scale of the monitor it is moved onto.
  ASSERT_TRUE(windows.set_position("main", 3000, 100));
  EXPECT_EQ(windows.info("main")->scale_factor, 1.5);
  ASSERT_TRUE(windows.set_size("main", 101, 100));
  EXPECT_EQ(windows.info("main")->width, 152u) << "151.5 rounds away from zero";
}

// Handles, rectangles with invisible borders, moves, monitors and the
// failures a test can make of each call.
TEST(PlatformDesktop, NativeCallsAnswerInTheSystemsShape) {
  WindowRegistry windows;
  windows.set_monitors({Monitor{"a", 0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0, true},
                        Monitor{"b", 1920, 0, 2560, 1440, 1920, 0, 2560, 1400, 1.25, false}});
  ASSERT_TRUE(windows.create(config("main")));
  std::vector<std::string> calls;
  // The listener is set before the first native call below, so the first recorded entry has to be
  // the GetAncestor call. The native_handle() lookup in between is not reported as a call.
  windows.on_native_call([&](const std::string& call) { calls.push_back(call); });
  const auto hwnd = *windows.native_handle("main");
  ASSERT_NE(hwnd, 0u);
  EXPECT_EQ(windows.get_ancestor(hwnd, kGaRoot), hwnd);
  // From here on native_handle() answers with the child, so a caller that needs the top-level
  // window has to go through get_ancestor(), which still leads back to the first handle.
  const auto child = *windows.use_child_handle("main");
  EXPECT_EQ(*windows.native_handle("main"), child);
  EXPECT_EQ(windows.get_ancestor(child, kGaRoot), hwnd);
  // An unknown handle gives 0, and the reason is left in last_error(), which is static and so is
  // asked without a registry object.
  EXPECT_EQ(windows.get_ancestor(0xdead, kGaRoot), 0u);
  EXPECT_EQ(WindowRegistry::last_error(), kErrorInvalidWindowHandle);

  // Borders of 7/0/7/7 at scale 1, scaled with the window's monitor.
  ASSERT_TRUE(windows.set_frame_insets("main", FrameInsets{7, 0, 7, 7}));
  ASSERT_TRUE(windows.set_window_pos(hwnd, 0, 93, 0, 374, 1047, 0x214));
  ScreenRect outer, frame;
  ASSERT_TRUE(windows.get_window_rect(hwnd, outer));
  ASSERT_TRUE(windows.extended_frame_bounds(hwnd, frame));
  EXPECT_EQ(outer, (ScreenRect{93, 0, 467, 1047}));
  // The visible frame is the outer rectangle less the borders: 93 + 7 = 100 on the left, 467 - 7 =
  // 460 on the right and 1047 - 7 = 1040 at the bottom. The top has no border.
  EXPECT_EQ(frame, (ScreenRect{100, 0, 460, 1040}));
  // With kSwpNoSize the passed size is ignored. The move changes the scale but not the 374 by 1047
  // pixels, so the outer rectangle is 3000 to 3374. A border of 7 * 1.25 = 8.75 rounds to 9,
  // giving 3009, 3365 and 1038.
  ASSERT_TRUE(windows.set_window_pos(hwnd, 0, 3000, 0, 374, 1047, kSwpNoSize | kSwpNoZOrder));
  EXPECT_EQ(windows.info("main")->scale_factor, 1.25);
  ASSERT_TRUE(windows.extended_frame_bounds(hwnd, frame));
  EXPECT_EQ(frame, (ScreenRect{3009, 0, 3365, 1038})) << "9/0/9/9 at 125 %";

  const auto monitor = windows.monitor_from_window(hwnd, kMonitorDefaultToNearest);
  MonitorInfo info;
  ASSERT_TRUE(windows.get_monitor_info(monitor, info));
  // The monitor was configured by origin and size but is answered as edges, so the right side is
  // 1920 + 2560 = 4480.
  EXPECT_EQ(info.monitor, (ScreenRect{1920, 0, 4480, 1440}));
  EXPECT_EQ(info.work, (ScreenRect{1920, 0, 4480, 1400}));
  EXPECT_EQ(info.flags, 0u);
  std::uint32_t dpi_x = 0, dpi_y = 0;
  EXPECT_EQ(windows.get_dpi_for_monitor(monitor, kMdtEffectiveDpi, dpi_x, dpi_y), 0);
  // 96 dots per inch is 100 %, so a scale of 1.25 gives 96 * 1.25 = 120.
  EXPECT_EQ(dpi_x, 120u);
  // A MonitorInfo starts out with an accepted cb_size, as the call above shows. Any change to it
  // makes the call fail, as the system does for a structure of the wrong size.
  MonitorInfo wrong_size;
  wrong_size.cb_size = 44;
  EXPECT_FALSE(windows.get_monitor_info(monitor, wrong_size));
  // Off every monitor, the nearest one answers.
  ASSERT_TRUE(windows.set_window_pos(hwnd, 0, -5000, 0, 0, 0, kSwpNoSize));
  // Monitor handles follow the order of the configured list, so the handle before b's is a's.
  EXPECT_EQ(windows.monitor_from_window(hwnd, kMonitorDefaultToNearest), monitor - 1);

  // Native failures are keyed by the system's function name rather than by window, and the code
  // given becomes last_error().
  windows.fail_native("SetWindowPos", kErrorAccessDenied);
  EXPECT_FALSE(windows.set_window_pos(hwnd, 0, 0, 0, 10, 10, 0));
  EXPECT_EQ(WindowRegistry::last_error(), kErrorAccessDenied);
  EXPECT_EQ(system_error_text(kErrorAccessDenied), "Access is denied. (os error 5)");
  EXPECT_TRUE(windows.set_window_pos(hwnd, 0, 0, 0, 10, 10, 0)) << "a failure happens once";
  // This call returns its status directly. The code has its top bit set, so it is negative as a
  // signed 32-bit result, which is how callers recognise failure.
  windows.fail_native("GetDpiForMonitor", 0x80004005u);
  EXPECT_LT(windows.get_dpi_for_monitor(monitor, kMdtEffectiveDpi, dpi_x, dpi_y), 0);
  // The third argument is how many calls fail: two answer 0, and the third finds the monitor
  // again.
  windows.fail_native("MonitorFromWindow", 0, 2);
  EXPECT_EQ(windows.monitor_from_window(hwnd, kMonitorDefaultToNearest), 0);
  EXPECT_EQ(windows.monitor_from_window(hwnd, kMonitorDefaultToNearest), 0);
  EXPECT_NE(windows.monitor_from_window(hwnd, kMonitorDefaultToNearest), 0);
  EXPECT_EQ(calls.front(), fmt::format("GetAncestor {:#x}", hwnd));

  // A window on a grid never lands off it.
  ASSERT_TRUE(windows.set_position_grid("main", 8));
  // Coordinates round down to the grid, not to the nearest step or towards zero: 13 becomes 8
  // rather than 16, and -3 becomes -8 rather than 0.
  ASSERT_TRUE(windows.set_window_pos(hwnd, 0, 13, -3, 10, 10, 0));
  EXPECT_EQ(windows.info("main")->x, 8);
  EXPECT_EQ(windows.info("main")->y, -8);
  // After this the window still exists under its label, but asking for its handle is an error, so
  // callers must handle native_handle() failing for a live window.
  ASSERT_TRUE(windows.use_foreign_handle("main"));
  EXPECT_EQ(windows.native_handle("main").error(), kNotAWindowHandle);
}

// What a subclass procedure sees: one line per message, then the next
// procedure in line.
struct Seen {
  WindowRegistry* windows;
  std::vector<std::string> lines;
};

std::intptr_t record_proc(NativeHandle hwnd, std::uint32_t message, std::uintptr_t wparam, std::intptr_t lparam,
                          std::uintptr_t id, std::uintptr_t ref_data) {
  // ref_data carries the address of the test's Seen, so that object has to outlive every message
  // that can still reach this procedure.
  auto& seen = *reinterpret_cast<Seen*>(ref_data);
  // Each line reads id:message/wparam in decimal. It is recorded before the message is passed on,
  // so the order of lines is the order in which procedures are entered.
  seen.lines.push_back(std::to_string(id) + ":" + std::to_string(message) + "/" + std::to_string(wparam));
  if (message == msg::kWindowPosChanging && id == 2) {
    // The later procedure moves the window; the earlier one sees the move.
    auto& pos = *reinterpret_cast<WindowPos*>(lparam);
    pos.x = 42;
  }
  // Earlier procedures see the message only because of this call. Adding the id to their answer
  // lets the final result show which procedures took part.
  return def_subclass_proc(hwnd, message, wparam, lparam) + static_cast<std::intptr_t>(id);
}

TEST(PlatformDesktop, SubclassProceduresSeeTheWindowsMessagesInTurn) {
  WindowRegistry windows;
  windows.set_monitors({Monitor{"a", 0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0, true}});
  ASSERT_TRUE(windows.create(config("main")));
  std::vector<std::string> events;
  windows.on_event([&](const std::string&, WindowEvent& event) {
    // The event's focused flag is read only for Focused events. Anything not expected shows up as
    // "other" and would break the exact comparison below.
    events.push_back(event.kind == WindowEventKind::Resized                         ? "resized"
                     : event.kind == WindowEventKind::Focused && !event.focused ? "focus lost"
                                                                                : "other");
  });
  const NativeHandle hwnd = *windows.native_handle("main");
  EXPECT_EQ(windows.get_ancestor(hwnd, kGaRoot), hwnd);
  EXPECT_EQ(windows.label_of(hwnd), "main");
  // hwnd + 1 was never handed out, so it stands for an unknown window: no label, and no procedure
  // can be installed on it.
  EXPECT_EQ(windows.label_of(hwnd + 1), std::nullopt);
  EXPECT_FALSE(windows.set_window_subclass(hwnd + 1, record_proc, 1, 0));
  EXPECT_EQ(WindowRegistry::last_error(), kErrorInvalidWindowHandle);
  Seen seen{&windows, {}};
  const auto ref = reinterpret_cast<std::uintptr_t>(&seen);
  ASSERT_TRUE(windows.set_window_subclass(hwnd, record_proc, 1, ref));
  ASSERT_TRUE(windows.set_window_subclass(hwnd, record_proc, 2, ref));
  // A procedure is identified by its function and id together. Installing the same pair again
  // leaves the count at two and keeps id 2 first in line.
  ASSERT_TRUE(windows.set_window_subclass(hwnd, record_proc, 2, ref)) << "installed again: replaced";
  EXPECT_EQ(windows.subclass_count("main"), 2u);

  // The last installed first; each answer is what the next one answered.
  EXPECT_EQ(windows.send_message("main", msg::kDisplayChange, 0, 0), 3);
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"2:126/0", "1:126/0"}));

  // Minimise and restore: the size message before the framework's event,
  // once per change; the focused window loses the focus.
  seen.lines.clear();
  ASSERT_TRUE(windows.minimize("main"));
  // The second minimize succeeds but sends nothing, as the window is already minimised. The three
  // real changes carry 1, 0 and 2 as wparam, for minimised, restored and maximised.
  ASSERT_TRUE(windows.minimize("main"));
  EXPECT_TRUE(windows.is_iconic(hwnd));
  ASSERT_TRUE(windows.unminimize("main"));
  ASSERT_TRUE(windows.maximize("main"));
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"2:5/1", "1:5/1", "2:5/0", "1:5/0", "2:5/2", "1:5/2"}));
  EXPECT_EQ(events, (std::vector<std::string>{"resized", "focus lost", "resized", "resized"}));

  // A procedure may rewrite a move before it takes effect, whether the
  // framework or the system's own call makes it.
  ASSERT_TRUE(windows.set_position("main", 300, 200));
  EXPECT_EQ(windows.info("main")->x, 42);
  EXPECT_EQ(windows.info("main")->y, 200);
  ASSERT_TRUE(windows.set_window_pos(hwnd, 0, 700, 150, 0, 0, kSwpNoSize));
  EXPECT_EQ(windows.info("main")->x, 42);
  EXPECT_EQ(windows.info("main")->y, 150);
  EXPECT_EQ(windows.info("main")->width, 400u);

  // Session changes only for a registered window; power and settings always.
  seen.lines.clear();
  // Nothing arrives yet, although both procedures are installed: a subclass alone does not
  // subscribe a window to session changes.
  windows.broadcast_session_change(msg::kSessionUnlock);
  EXPECT_TRUE(seen.lines.empty());
  ASSERT_TRUE(windows.register_session_notification(hwnd, 0));
  windows.broadcast_session_change(msg::kSessionUnlock);
  windows.broadcast_power(msg::kPowerResumeSuspend);
  windows.broadcast_setting_change(0x2F);
  // The setting 0x2F appears as 47 because the lines are written in decimal.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"2:689/8", "1:689/8", "2:536/7", "1:536/7", "2:26/47", "1:26/47"}));

  windows.fail_native("SetWindowSubclass", kErrorAccessDenied);
  // The failed install leaves no trace of id 3, which the single line recorded at destruction
  // confirms.
  EXPECT_FALSE(windows.set_window_subclass(hwnd, record_proc, 3, ref));
  EXPECT_EQ(WindowRegistry::last_error(), kErrorAccessDenied);

  // Removed, a procedure sees nothing more; destroyed, the window's last
  // message goes to those left.
  EXPECT_TRUE(windows.remove_window_subclass(hwnd, record_proc, 2));
  // Removing a procedure that is no longer installed reports false, unlike removing an application
  // bar twice.
  EXPECT_FALSE(windows.remove_window_subclass(hwnd, record_proc, 2));
  seen.lines.clear();
  ASSERT_TRUE(windows.destroy("main"));
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"1:130/0"}));
  EXPECT_FALSE(windows.native_handle("main"));
  EXPECT_EQ(windows.label_of(hwnd), std::nullopt);
  ASSERT_TRUE(windows.create(config("main")));
  EXPECT_NE(*windows.native_handle("main"), hwnd) << "handles are not reused";
}

TEST(PlatformDesktop, OneInstanceHoldsTheLock) {
  testing::TempDir dir;
  auto first = SingleInstanceGuard::acquire(dir.path());
  ASSERT_TRUE(first);
  // Both attempts come from one process and still conflict, so the lock cannot be of a kind that
  // the whole process shares.
  const auto second = SingleInstanceGuard::acquire(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, InstanceGuardError::Kind::AlreadyRunning);
  EXPECT_EQ(second.error().text, "Tovemar is already running.");
  // Assigning an error destroys the guard held in the expected value, and that destruction is what
  // frees the lock for the next acquire().
  first = std::unexpected(InstanceGuardError{});  // the first instance ends
  EXPECT_TRUE(SingleInstanceGuard::acquire(dir.path()));
  // The directory has to exist beforehand; acquire() does not create it and reports a different
  // kind of error than for a running instance.
  const auto missing = SingleInstanceGuard::acquire(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, InstanceGuardError::Kind::CannotCreate);
  // Only the prefix is compared, since the system's own error text follows it.
  EXPECT_EQ(missing.error().text.rfind("failed to create single-instance mutex: ", 0), 0u);
}

// Addresses reach the handler as one argument, never through a shell, and
// only within the scope.
TEST(PlatformDesktop, TheOpenerStartsTheHandlerWithTheAddressAsItsOneArgument) {
  testing::TempDir bin;
  const auto record = bin.path() / "record";
  testing::write_file(bin.path() / "xdg-open",
                      "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > \"" + record.string() + ".tmp\"\nmv \"" +
                          record.string() + ".tmp\" \"" + record.string() + "\"\n");
  ::chmod((bin.path() / "xdg-open").c_str(), 0755);
  // The test's directory comes first so that its xdg-open is found before an installed one. The
  // system directories stay because the script needs sh tools such as mv.
  testing::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");

  Opener opener;
  opener.set_launch(true);
  // A shell would split this at the space and semicolon and expand $HOME and the backquotes. The
  // count of 1 and the unchanged text in the record show that none of this happened.
  const std::string url = "https://example.com/a b;touch $HOME/owned`id`";
  ASSERT_TRUE(opener.open_url(url));
  // The handler runs as a separate process and may finish after open_url() returns, so the test
  // waits up to 100 * 50 ms, or 5 seconds, for its record.
  for (int i = 0; i < 100 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(testing::read_file(record), "1\n" + url + "\n");

  for (const char* refused : {"file:///etc/passwd", "--help", "ftp://example.com", "javascript:alert(1)"}) {
    EXPECT_EQ(opener.open_url(refused).error(), std::string("url not allowed: ") + refused);
  }
  // Refused addresses are not kept in opened(), only the one that was started.
  EXPECT_EQ(opener.opened(), std::vector<std::string>{url});

  // A local file goes out only as an absolute path, so the handler never
  // reads it as an option or an address.
  std::filesystem::remove(record);
  // This file is never created, so open_path() judges the form of the path and not whether
  // something exists there.
  const std::string file = (bin.path() / "a b;$(id).wav").string();
  ASSERT_TRUE(opener.open_path(file));
  for (int i = 0; i < 100 && !std::filesystem::exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(testing::read_file(record), "1\n" + file + "\n");
  for (const char* refused : {"", "--help", "relative.wav", "https://example.com"}) {
    EXPECT_EQ(opener.open_path(refused).error(), std::string("path not allowed: ") + refused);
  }
  EXPECT_EQ(opener.opened(), (std::vector<std::string>{url, file}));
}

}  // namespace
}  // namespace tovemar::platform
