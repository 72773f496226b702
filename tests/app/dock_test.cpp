// The docked sidebar on the in-memory desktop: the reservation's call order,
// the frame alignment, the monitor snapshot, the signature check, the
// errors of a placement and the release, with their trace lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "state/runtime_state.h"
#include "shell/boot.h"
#include "shell/dock.h"

namespace tovemar::shell {
namespace {

using platform::FrameInsets;
using platform::Monitor;
using platform::ScreenRect;

// A primary monitor at 100 % and a taller one to its right at 150 %.
std::vector<Monitor> two_monitors() {
  // The two work areas meet at x=1920 and each leaves 40 px free at the bottom of its monitor,
  // 1040 of 1080 and 1400 of 1440. Start positions such as x=100 and x=3000 therefore choose the
  // monitor, and strip heights tell a work area from a full monitor.
  return {Monitor{"primary", 0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0, true},
          Monitor{"second", 1920, 0, 2560, 1440, 1920, 0, 2560, 1400, 1.5, false}};
}

// The width is in logical pixels. The dock multiplies it by the monitor's scale, so the default
// 360 reserves 360 px on the primary monitor and 540 px on the second one.
SidebarPrefs pinned(DockSide side, std::uint32_t width = 360) {
  SidebarPrefs p;
  p.pinned = true;
  p.dock_side = side;
  p.width = width;
  return p;
}

// Gives each test a fresh app with one main window. Native calls and sleeps go into one list and
// trace lines into another, so a test can check the order of actions and the reasons reported for
// them separately.
class AppDock : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture keeps its own pointer to the managed state, so tests can read the flags and
    // counters the dock functions leave behind and can set dock_registered by hand without a real
    // reservation.
    app.states().manage(state);
    app.windows().set_monitors(two_monitors());
    platform::WindowConfig config;
    config.label = kMainLabel;
    config.width = 360;
    config.height = 560;
    // A fatal failure here makes googletest skip the test body, so the tests can rely on the
    // window and on hwnd.
    ASSERT_TRUE(app.windows().create(config));
    hwnd = app.windows().native_handle(kMainLabel).value();
    // Arguments after the first space are cut off, which lets tests compare bare call names. A
    // call without a space is kept whole, because find then returns npos and substr takes the full
    // string.
    app.windows().on_native_call([this](const std::string& call) { calls.push_back(call.substr(0, call.find(' '))); });
    // Replaces the real wait with a list entry. The tests run without the delays, and because the
    // entry lands between the native calls, the place of each pause in the sequence can be checked
    // as well as its length.
    app.set_sleeper([this](std::chrono::milliseconds ms) { calls.push_back(fmt::format("sleep {}", ms.count())); });
    set_dock_trace_sink([this](std::string_view line) { traces.emplace_back(line); });
  }
  // The sink is set through a free function and not through the app, and its lambda holds this
  // fixture's pointer. It has to be replaced before the fixture is destroyed, or a later trace
  // line would be written into a dead object.
  void TearDown() override { set_dock_trace_sink({}); }

  void place_on(std::int32_t x, std::int32_t y) { ASSERT_TRUE(app.windows().set_position(kMainLabel, x, y)); }
  // The visible frame without the invisible resize borders. This is the rectangle that has to
  // match the reserved strip. A failed read is recorded as a test failure but does not stop the
  // test.
  ScreenRect frame() {
    ScreenRect r;
    EXPECT_TRUE(app.windows().extended_frame_bounds(hwnd, r));
    return r;
  }
  ScreenRect outer() {
    ScreenRect r;
    EXPECT_TRUE(app.windows().get_window_rect(hwnd, r));
    return r;
  }
  // The fields of the trace lines with this tag, in order.
  std::vector<std::string> traced(const std::string& tag) const {
    std::vector<std::string> out;
    // The spaces on both sides make the tag match as a whole word, so a tag that is the beginning
    // of a longer one does not pick up its lines. The returned text starts right after the marker,
    // which is why tests can use starts_with on the first field.
    const std::string marker = " tag=" + tag + " ";
    for (const auto& line : traces) {
      // The prefix is checked on every stored line, not just on those with the wanted tag, so a
      // malformed line is reported by whichever query comes next.
      EXPECT_TRUE(line.starts_with("[tovemar-dock-trace] ts_ms=")) << line;
      if (const auto at = line.find(marker); at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
  }
  // Compares the whole entry, so \"sleep 12\" and \"sleep 140\" are counted apart, and a native
  // call is counted by its bare name.
  long count(const std::string& call) const { return std::count(calls.begin(), calls.end(), call); }
  void clear() {
    calls.clear();
    traces.clear();
  }

  std::shared_ptr<AppRuntimeState> state = std::make_shared<AppRuntimeState>();
  platform::App app{std::make_shared<platform::RecordingEventSink>(), platform::Folders{}, {1, 1}};
  platform::NativeHandle hwnd = 0;
  std::vector<std::string> calls;
  std::vector<std::string> traces;
};

// A pin on either edge of either monitor: eight removals 12 ms apart, 140 ms,
// then NEW, QUERYPOS, SETPOS, and only then the move; the visible frame (not
// the outer rectangle with its invisible borders) covers the strip, and the
// strip leaves the monitor's work area.
TEST_F(AppDock, AFullReservationMakesItsCallsInOrderAndPutsTheFrameOnTheStrip) {
  // One row per edge and monitor. start_x places the window on the monitor, strip is the expected
  // visible frame, and work_x and work_width are what the reservation leaves to other windows.
  struct Case {
    DockSide side;
    std::int32_t start_x;
    ScreenRect strip;
    std::size_t monitor;
    std::int32_t work_x;
    std::uint32_t work_width;
    std::int32_t inset;  // 7 px at the monitor's scale
  };
  // On the second monitor 360 logical pixels become 540. The right strip starts at 1920 + 2560 -
  // 540 = 3940, the left one ends at 1920 + 540 = 2460, and both leave 2560 - 540 = 2020 px. The 7
  // px border becomes 10.5 and is rounded to 11.
  const Case cases[] = {
      {DockSide::Right, 100, {1560, 0, 1920, 1040}, 0, 0, 1560, 7},
      {DockSide::Left, 100, {0, 0, 360, 1040}, 0, 360, 1560, 7},
      {DockSide::Right, 3000, {3940, 0, 4480, 1400}, 1, 1920, 2020, 11},
      {DockSide::Left, 3000, {1920, 0, 2460, 1400}, 1, 2460, 2020, 11},
  };
  // Borders at the left, right and bottom but none at the top. Without them the outer rectangle
  // and the visible frame would be equal, and the test could not tell which of the two was placed
  // on the strip.
  ASSERT_TRUE(app.windows().set_frame_insets(kMainLabel, FrameInsets{7, 0, 7, 7}));
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} from x={}", dock_side_text(c.side), c.start_x));
    // Ends the previous row's reservation, so each row starts unregistered with the full work
    // area. The release makes removals and trace lines of its own, which is why the lists are
    // cleared after it and after the move to the start position.
    release_sidebar_dock(app, kMainLabel);
    ASSERT_TRUE(app.windows().show(kMainLabel));
    place_on(c.start_x, 100);
    clear();
    ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(c.side), false));

    // Keeps just the entries whose order matters: bar messages, pauses and moves. Other native
    // calls, such as reading rectangles, may come in between without breaking the comparison.
    std::vector<std::string> order;
    for (const auto& call : calls) {
      if (call.starts_with("ABM_") || call.starts_with("sleep") || call == "SetWindowPos") order.push_back(call);
    }
    // Every removal is followed by its own pause, the eighth included, so the 12 ms after the last
    // one comes on top of the 140 ms. Together the pauses ask for 8 * 12 + 140 = 236 ms before the
    // new registration.
    std::vector<std::string> expected;
    for (int i = 0; i < 8; ++i) {
      expected.push_back("ABM_REMOVE");
      expected.push_back("sleep 12");
    }
    for (const char* call : {"sleep 140", "ABM_NEW", "ABM_QUERYPOS", "ABM_SETPOS", "SetWindowPos"})
      expected.push_back(call);
    // A single SetWindowPos is enough because the window already stands on the target monitor. Its
    // borders are measured at the right scale before the move and do not change with it.
    EXPECT_EQ(order, expected);

    std::vector<std::string> tags;
    for (const auto& line : traces) {
      // The 5 is the length of \" tag=\", so the position is the first character of the tag, and
      // the tag runs up to the next space.
      const auto at = line.find(" tag=") + 5;
      tags.push_back(line.substr(at, line.find(' ', at) - at));
    }
    // The enter tag appears twice, once as the call comes in and once for the pass it runs. The
    // single align line means the first measuring round found nothing to correct.
    EXPECT_EQ(tags, (std::vector<std::string>{"dock.apply.enter", "dock.apply.enter", "dock.workarea.expand",
                                              "dock.snapshot.resolve", "dock.apply.signature_match",
                                              "dock.unregister.hard", "dock.register.new", "dock.setpos.before",
                                              "dock.setpos.querypos", "dock.setpos.override", "dock.setpos.final",
                                              "dock.window.align", "dock.window.outer", "dock.constraints.set",
                                              "dock.recovery.suppressed"}));

    EXPECT_EQ(frame(), c.strip);
    // The outer rectangle sticks out of the strip by the scaled border on three sides. For the
    // first row that is 1553 to 1927 across and 1047 down, around a visible frame of 1560 to 1920
    // by 1040.
    EXPECT_EQ(outer(), (ScreenRect{c.strip.left - c.inset, c.strip.top, c.strip.right + c.inset,
                                   c.strip.bottom + c.inset}));
    const auto monitor = app.windows().monitors()[c.monitor];
    EXPECT_EQ(monitor.work_x, c.work_x);
    EXPECT_EQ(monitor.work_width, c.work_width);
    const auto info = app.windows().info(kMainLabel);
    EXPECT_TRUE(info->visible);
    EXPECT_TRUE(info->always_on_top);
    EXPECT_TRUE(state->dock_registered.load());
    EXPECT_TRUE(state->dock_recovery_suppression_remaining());

    const auto strip = fmt::format("left={} top={} right={} bottom={} width={} height={}", c.strip.left, c.strip.top,
                                   c.strip.right, c.strip.bottom, c.strip.right - c.strip.left,
                                   c.strip.bottom - c.strip.top);
    // All deltas are zero because no other bar is on the edge, so the system accepts the target
    // unchanged. The tests with a second bar and with a narrow monitor show the cases where it
    // does not.
    EXPECT_EQ(traced("dock.setpos.final"),
              std::vector<std::string>{fmt::format("edge={} result=1 rect=\"{}\" delta_from_target=\"left_delta=0 "
                                                   "top_delta=0 right_delta=0 bottom_delta=0 width_delta=0 "
                                                   "height_delta=0\"",
                                                   dock_side_text(c.side), strip)});
    const double scale = c.monitor == 0 ? 1.0 : 1.5;
    EXPECT_EQ(traced("dock.setpos.before"),
              std::vector<std::string>{fmt::format("edge={} hmonitor_raw={} scale_factor={:.4f} width_logical=360 "
                                                   "width_physical={} target=\"{}\"",
                                                   dock_side_text(c.side), 0x10001 + c.monitor, scale,
                                                   c.strip.right - c.strip.left, strip)});
    // Before the reservation the work area spans the monitor's width.
    const auto m = two_monitors()[c.monitor];
    // The monitor rectangle and the raw work area differ in their bottom edge alone. All tops are
    // 0, so strip.bottom can stand both for the bottom of the work area and for its height.
    EXPECT_EQ(traced("dock.snapshot.resolve"),
              std::vector<std::string>{fmt::format(
                  "hmonitor_raw={} rc_monitor=\"left={} top=0 right={} bottom={} width={} height={}\" "
                  "raw_rc_work=\"left={} top=0 right={} bottom={} width={} height={}\" expanded_work_area=\"x={} "
                  "y=0 width={} height={}\" dock_registered=false edge={} width_logical=360 width_physical={} "
                  "scale_factor={:.4f}",
                  0x10001 + c.monitor, m.x, m.x + m.width, m.height, m.width, m.height, m.x,
                  m.x + m.width, c.strip.bottom, m.width, c.strip.bottom, m.x, m.width, c.strip.bottom,
                  dock_side_text(c.side), c.strip.right - c.strip.left, scale)});
    EXPECT_EQ(traced("dock.register.new"),
              std::vector<std::string>{fmt::format("hwnd=HWND({:#x}) result=success return_value=1", hwnd)});
    const auto aligned = traced("dock.window.align");
    ASSERT_FALSE(aligned.empty());
    EXPECT_TRUE(aligned.back().ends_with("result=already_aligned")) << aligned.back();
    EXPECT_EQ(traced("dock.recovery.suppressed"), std::vector<std::string>{"reason=set_suppression duration_ms=900"});
    // The elapsed time differs from run to run, so the comparison stops in front of its value and
    // checks the handle and the number of attempts.
    EXPECT_EQ(traced("dock.unregister.hard").size(), 1u);
    EXPECT_TRUE(
        traced("dock.unregister.hard")[0].starts_with(fmt::format("hwnd=HWND({:#x}) attempts=8 elapsed_ms=", hwnd)));
  }
}

// The pass after a reservation: unchanged inputs only re-assert always-on-top;
// a window pushed off its strip is moved back without touching the bar; a
// new width reserves again (without hiding the docked window) from the work
// area with the own strip given back.
TEST_F(AppDock, TheSignatureDecidesBetweenNothingARealignAndANewReservation) {
  ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right), false));
  clear();
  ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right), false));
  // Counts cannot be negative, so a sum of zero proves that none of the three calls was made.
  EXPECT_EQ(count("ABM_NEW") + count("ABM_REMOVE") + count("SetWindowPos"), 0);
  const auto match = traced("dock.apply.signature_match");
  ASSERT_EQ(match.size(), 1u);
  // The previous signature holds the full work width of 1920 although the reservation has since
  // cut the area to 1560. It can match on the next pass because the snapshot adds the own strip
  // back before the comparison.
  EXPECT_TRUE(match[0].starts_with("taken=true dock_registered=true previous=Some(DockApplySignature { side: Right, "
                                   "logical_width_px: 360, reserved_width_px: 360, work_x: 0, work_y: 0, "
                                   "work_width: 1920, work_height: 1040, scale_factor_milli: 1000 })"))
      << match[0];
  EXPECT_TRUE(match[0].ends_with("window_aligned=true reason=last_dock_signature_matches_and_window_aligned"));
  // The numbers of that correction: the system reports 1560, the strip gives back 360, and the
  // result is again 1920. Without this step each pass would see another work area than the one
  // stored and would reserve again.
  EXPECT_EQ(traced("dock.workarea.expand"),
            std::vector<std::string>{
                "edge=Right dock_registered=true width_delta=360 input=\"x=0 y=0 width=1560 height=1040\" "
                "monitor=\"left=0 top=0 right=1920 bottom=1080 width=1920 height=1080\" "
                "result=\"x=0 y=0 width=1920 height=1040\" clamped=false expanded=true"});

  // Three pixels off: misaligned.
  ASSERT_TRUE(app.windows().set_window_pos(hwnd, 0, 1563, 0, 360, 1040, platform::kSwpNoZOrder));
  // Forgets the shift made just above, so the one SetWindowPos counted below is the correction
  // made by the pass.
  clear();
  ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right), false));
  EXPECT_EQ(count("ABM_NEW") + count("ABM_REMOVE"), 0);
  EXPECT_EQ(count("SetWindowPos"), 1);
  EXPECT_EQ(frame(), (ScreenRect{1560, 0, 1920, 1040}));
  EXPECT_TRUE(traced("dock.apply.signature_match")[0].ends_with(
      "window_aligned=false reason=last_dock_signature_matches_but_window_misaligned"));

  clear();
  ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right, 400), false));
  EXPECT_EQ(count("ABM_NEW"), 1);
  EXPECT_TRUE(app.windows().info(kMainLabel)->visible);
  // The new strip is measured from the monitor's edge, 1920 - 400 = 1520. Taken from the reduced
  // work area, it would have landed beside the old strip, at 1560 - 400 = 1160.
  EXPECT_EQ(frame(), (ScreenRect{1520, 0, 1920, 1040}));
  EXPECT_EQ(app.windows().monitors()[0].work_width, 1520u);
  EXPECT_TRUE(traced("dock.apply.signature_match")[0].ends_with(
      "window_aligned=false reason=signature_mismatch_or_missing"));
  // Minimum and maximum are the same, which fixes the docked window at the size of its strip. Both
  // are logical sizes; at scale 1.0 they equal the physical ones.
  EXPECT_EQ(traced("dock.constraints.set"),
            std::vector<std::string>{"min_logical=\"width=400 height=1040\" max_logical=\"width=400 height=1040\" "
                                     "snapshot_height_logical=1040 appbar_final_rect_logical_height=unavailable "
                                     "scale_factor=1.0000 snapshot_work_area=\"x=0 y=0 width=1920 height=1040\""});
}

// Another program's bar on the same edge. Registered before the dock, it is
// outside the work area the strip is taken from. Registered after it (inward
// of the sidebar), the next reservation gets the full edge back from the
// expansion, so the system's proposal moves the screen-side edge inward and
// only the inner edge is recomputed, at the sidebar's width.
TEST_F(AppDock, AnotherBarOnTheEdgePushesTheStripInward) {
  // The second bar needs a window of its own, because a bar is registered under a window handle.
  // Its 120 px strip at the right edge stands from 1800 to 1920.
  platform::WindowConfig other;
  other.label = "taskbar";
  ASSERT_TRUE(app.windows().create(other));
  platform::AppBarData bar;
  bar.hwnd = app.windows().native_handle("taskbar").value();
  bar.edge = 2;
  bar.rc = {1800, 0, 1920, 1080};
  app.windows().app_bar_message(platform::AppBarMessage::New, bar);
  app.windows().app_bar_message(platform::AppBarMessage::SetPos, bar);
  // The work area now ends at 1800, so the strip runs from 1800 - 360 = 1440 to 1800 and the area
  // left over is 1440 px wide.
  ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right), false));
  EXPECT_EQ(frame(), (ScreenRect{1440, 0, 1800, 1040}));
  EXPECT_EQ(app.windows().monitors()[0].work_width, 1440u);

  // The rectangle is written again before each use because the bar messages can change it in
  // place, as the query further down does.
  bar.rc = {1800, 0, 1920, 1080};
  app.windows().app_bar_message(platform::AppBarMessage::Remove, bar);
  // With the other bar gone, the sidebar returns to the screen edge, at 1920 - 300 = 1620. The
  // changed width and work area make this a new reservation and not a mere realignment.
  ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right, 300), false));
  EXPECT_EQ(frame(), (ScreenRect{1620, 0, 1920, 1040}));
  // The second bar now registers as a well-behaved program would: it asks for the edge, gets its
  // right side moved from 1920 to 1620 in front of the sidebar, restores its own thickness of 120
  // and then sets the result.
  app.windows().app_bar_message(platform::AppBarMessage::New, bar);
  bar.rc = {1500, 0, 1920, 1080};
  app.windows().app_bar_message(platform::AppBarMessage::QueryPos, bar);
  bar.rc.left = bar.rc.right - 120;
  app.windows().app_bar_message(platform::AppBarMessage::SetPos, bar);
  ASSERT_EQ(bar.rc, (ScreenRect{1500, 0, 1620, 1080}));

  traces.clear();
  ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right), false));
  // The sidebar gives up its own strip first, but the other bar keeps 1500 to 1620. The new strip
  // therefore ends at 1500 and starts at 1500 - 360 = 1140, leaving the 300 px at the screen edge
  // unused.
  EXPECT_EQ(frame(), (ScreenRect{1140, 0, 1500, 1040}));
  // The target was 1560 to 1920. The system pulls the right side in to 1500 and leaves the left
  // side alone, so the proposal is inside out, with a width of 1500 - 1560 = -60. It cannot be
  // used until the inner edge is recomputed.
  EXPECT_EQ(traced("dock.setpos.querypos"),
            std::vector<std::string>{
                "edge=Right result=1 rect=\"left=1560 top=0 right=1500 bottom=1040 width=-60 height=1040\" "
                "delta_from_target=\"left_delta=0 top_delta=0 right_delta=-420 bottom_delta=0 width_delta=-420 "
                "height_delta=0\""});
  // The outer edge from the proposal is kept and the inner one becomes 1500 - 360 = 1140. Against
  // the proposal that moves the left side by -420 and turns the width from -60 into 360, a change
  // of 420.
  EXPECT_EQ(traced("dock.setpos.override"),
            std::vector<std::string>{
                "edge=Right rect=\"left=1140 top=0 right=1500 bottom=1040 width=360 height=1040\" "
                "delta_from_query=\"left_delta=-420 top_delta=0 right_delta=0 bottom_delta=0 width_delta=420 "
                "height_delta=0\""});
}

// A sidebar wider than the work area: the target is as wide as the area,
// the width put back after the system's proposal is the full width, and the
// system keeps the strip on its monitor.
TEST_F(AppDock, AStripWiderThanTheWorkAreaIsKeptOnTheMonitorByTheSystem) {
  // At 200 % the sidebar needs 360 * 2 = 720 px, but the monitor is 500 px wide.
  app.windows().set_monitors({Monitor{"narrow", 0, 0, 500, 800, 0, 0, 500, 800, 2.0, true}});
  place_on(0, 0);
  ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right), false));
  EXPECT_TRUE(traced("dock.setpos.before")[0].ends_with(
      "width_physical=720 target=\"left=0 top=0 right=500 bottom=800 width=500 height=800\""))
      << traced("dock.setpos.before")[0];
  // Restoring the full width from the right edge gives 500 - 720 = -220, which lies off the
  // monitor. The final set request cuts it back to 0, so the window fills the 500 px.
  EXPECT_TRUE(traced("dock.setpos.override")[0].starts_with(
      "edge=Right rect=\"left=-220 top=0 right=500 bottom=800 width=720 height=800\""));
  EXPECT_EQ(frame(), (ScreenRect{0, 0, 500, 800}));
}

// The alignment: a move onto a monitor of another scale changes the borders,
// so the first measuring round corrects; a window manager that places on a
// grid gets three moves and is left where it is without an error; a move
// that fails reports the system's error.
TEST_F(AppDock, TheAlignmentCorrectsAtMostTwiceAndStopsSilently) {
  ASSERT_TRUE(app.windows().set_frame_insets(kMainLabel, FrameInsets{7, 0, 7, 7}));
  // The window starts on the 100 % monitor with 7 px borders and is sent to the 150 % one, where
  // they are 11 px. The first move is computed with 7 and leaves the frame 4 px inside the target
  // at the left, right and bottom; round 0 measures this and moves again.
  const ScreenRect target{1920, 0, 2460, 1400};
  ASSERT_TRUE(align_window_to_rect(app, hwnd, target));
  EXPECT_EQ(count("SetWindowPos"), 2);
  EXPECT_EQ(frame(), target);
  auto rounds = traced("dock.window.align");
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_TRUE(rounds[0].starts_with("iteration=0 ")) << rounds[0];
  EXPECT_NE(rounds[0].find("insets=\"left=11 top=0 right=11 bottom=11\""), std::string::npos) << rounds[0];
  EXPECT_TRUE(rounds[0].ends_with("result=corrected"));
  EXPECT_TRUE(rounds[1].starts_with("iteration=1 ") && rounds[1].ends_with("result=already_aligned")) << rounds[1];
  const auto summary = traced("dock.window.outer");
  ASSERT_EQ(summary.size(), 1u);
  // The summary reports the borders used for the first move, which were measured on the old
  // monitor. That is why it says 7 while round 0 says 11.
  EXPECT_NE(summary[0].find("insets=\"left=7 top=0 right=7 bottom=7\""), std::string::npos) << summary[0];
  EXPECT_TRUE(summary[0].ends_with("result=ok"));

  clear();
  // With positions forced to multiples of 8, the wanted outer left edge 1925 - 11 = 1914 cannot be
  // reached, and neither can a top of 3. The corrections can never succeed, which tests the limit
  // on them.
  ASSERT_TRUE(app.windows().set_position_grid(kMainLabel, 8));
  const ScreenRect odd{1925, 3, 2465, 1403};
  EXPECT_TRUE(align_window_to_rect(app, hwnd, odd));
  // One first move and one correction in each of the two rounds. There is no third measurement, so
  // the last round reports a correction although the frame is still off, and the call still
  // succeeds.
  EXPECT_EQ(count("SetWindowPos"), 3);
  EXPECT_NE(frame(), odd);
  rounds = traced("dock.window.align");
  ASSERT_EQ(rounds.size(), 2u);
  EXPECT_TRUE(rounds[1].ends_with("result=corrected"));

  ASSERT_TRUE(app.windows().set_position_grid(kMainLabel, 1));
  app.windows().fail_native("SetWindowPos", platform::kErrorAccessDenied);
  clear();
  EXPECT_EQ(align_window_to_rect(app, hwnd, target).error(),
            "SetWindowPos failed for AppBar rect: Access is denied. (os error 5)");
  EXPECT_TRUE(traced("dock.window.outer").empty()) << "the first move fails before the summary";
}

// Unreadable rectangles end the measuring silently; borders are clamped to
// 0..256 and are all 0 when either rectangle cannot be read.
TEST_F(AppDock, UnreadableRectanglesSkipTheMeasuringAndBordersAreClamped) {
  ASSERT_TRUE(app.windows().set_frame_insets(kMainLabel, FrameInsets{7, 0, 7, 7}));
  const ScreenRect target{0, 0, 360, 1040};
  // Two failures are needed because the outer rectangle is read twice: once for the borders before
  // the first move, and once in measuring round 0.
  app.windows().fail_native("GetWindowRect", 1400, 2);
  ASSERT_TRUE(align_window_to_rect(app, hwnd, target));
  EXPECT_EQ(traced("dock.window.align"),
            std::vector<std::string>{"iteration=0 target=\"left=0 top=0 right=360 bottom=1040 width=360 height=1040\" "
                                     "outer_before=unavailable frame_before=unavailable result=skip_get_window_rect"});
  // Borders that cannot be measured count as 0, so the first move puts the outer rectangle itself
  // on the target.
  EXPECT_NE(traced("dock.window.outer")[0].find("insets=\"left=0 top=0 right=0 bottom=0\" outer_before=unavailable"),
            std::string::npos);
  clear();
  // Here the outer rectangle can be read but the visible frame cannot, again in both places. The
  // round ends with its own reason, so the trace tells the two failures apart.
  app.windows().fail_native("DwmGetWindowAttribute", 1400, 2);
  ASSERT_TRUE(align_window_to_rect(app, hwnd, target));
  ASSERT_EQ(traced("dock.window.align").size(), 1u);
  EXPECT_TRUE(traced("dock.window.align")[0].ends_with("frame_before=unavailable result=skip_dwm_frame"));

  // The order is left, top, right, bottom. 300 and 257 are cut to 256 while 256 itself passes, and
  // -5 and -1 become 0 while the 3 beside them is kept, so each side is clamped on its own.
  const std::pair<FrameInsets, FrameInsets> clamps[] = {
      {{7, 0, 7, 7}, {7, 0, 7, 7}}, {{300, 0, 257, 256}, {256, 0, 256, 256}}, {{-5, -1, 0, 3}, {0, 0, 0, 3}}};
  for (const auto& [set, seen] : clamps) {
    // The window must be larger than the borders taken from it. With 256 px or more on both sides,
    // 1000 px still leave a frame with a positive width.
    ASSERT_TRUE(app.windows().set_window_pos(hwnd, 0, 0, 0, 1000, 1000, 0));
    ASSERT_TRUE(app.windows().set_frame_insets(kMainLabel, set));
    EXPECT_EQ(window_frame_insets(app, hwnd), seen);
  }
  app.windows().fail_native("DwmGetWindowAttribute", 1400);
  EXPECT_EQ(window_frame_insets(app, hwnd), (FrameInsets{}));
}

// Within 2 px of the reservation on every edge counts as aligned; the test
// falls back from the frame to the outer rectangle, and with neither the
// window is not aligned. A pending move lands on the reservation unless its
// flags keep position or size; the caller's own handle must hold it.
TEST_F(AppDock, AlignmentToleranceAndThePendingMoveConstraint) {
  ASSERT_TRUE(app.windows().set_frame_insets(kMainLabel, FrameInsets{7, 0, 7, 7}));
  ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right), false));
  // Taken while the bar is registered, yet it describes the same strip from 1560 to 1920, because
  // the snapshot gives the reserved width back to the work area.
  const auto s = *resolve_dock_snapshot(app, kMainLabel, pinned(DockSide::Right));
  const std::pair<std::int32_t, bool> shifts[] = {{0, true}, {2, true}, {-2, true}, {3, false}, {-3, false}};
  for (const auto& [dx, aligned] : shifts) {
    // 1553, 374 and 1047 are the strip grown by the borders: 1560 - 7, 360 + 14 and 1040 + 7. At
    // dx 0 the visible frame lies exactly on the reservation, and both signs of 2 and 3 px test
    // the limit from either side.
    ASSERT_TRUE(app.windows().set_window_pos(hwnd, 0, 1553 + dx, 0, 374, 1047, 0));
    EXPECT_EQ(is_dock_window_aligned(app, hwnd, s), aligned) << dx;
  }
  ASSERT_TRUE(app.windows().set_window_pos(hwnd, 0, 1560, 0, 360, 1040, 0));  // outer on the strip, frame inside
  // Here the visible frame runs from 1567 to 1913 and is 7 px off, which would count as
  // misaligned. The expected true can therefore come just from the outer rectangle, used when the
  // frame cannot be read.
  app.windows().fail_native("DwmGetWindowAttribute", 1400);
  EXPECT_TRUE(is_dock_window_aligned(app, hwnd, s)) << "the outer rectangle stands in";
  // Each armed failure serves one call, so the frame failure has to be armed again next to the one
  // for the outer rectangle.
  app.windows().fail_native("DwmGetWindowAttribute", 1400);
  app.windows().fail_native("GetWindowRect", 1400);
  EXPECT_FALSE(is_dock_window_aligned(app, hwnd, s));

  struct Case {
    std::uint32_t flags;
    platform::WindowPos out;
  };
  const platform::WindowPos dragged{hwnd, 0, 700, 300, 500, 600, 0};
  const Case cases[] = {
      {0, {hwnd, 0, 1553, 0, 374, 1047, 0}},
      {platform::kSwpNoMove, {hwnd, 0, 700, 300, 374, 1047, platform::kSwpNoMove}},
      {platform::kSwpNoSize, {hwnd, 0, 1553, 0, 500, 600, platform::kSwpNoSize}},
      {platform::kSwpNoMove | platform::kSwpNoSize,
       {hwnd, 0, 700, 300, 500, 600, platform::kSwpNoMove | platform::kSwpNoSize}},
  };
  // Position and size are replaced independently. With the no-move flag the window keeps 700 and
  // 300 but gets the size 374 by 1047, and with both flags nothing changes. The flags themselves
  // must come back as they were.
  for (const auto& c : cases) {
    auto pos = dragged;
    pos.flags = c.flags;
    constrain_window_pos_to_reservation(app, hwnd, pos);
    EXPECT_EQ(std::tie(pos.x, pos.y, pos.cx, pos.cy, pos.flags),
              std::tie(c.out.x, c.out.y, c.out.cx, c.out.cy, c.out.flags))
        << c.flags;
  }
  const auto child = *app.windows().use_child_handle(kMainLabel);
  // The same proposed move is passed in again, this time with the child's handle. The reservation
  // is looked up under exactly that handle, finds nothing, and the position stays at 700.
  auto pos = dragged;
  constrain_window_pos_to_reservation(app, child, pos);
  EXPECT_EQ(pos.x, 700) << "the reservation belongs to the root window";
  release_sidebar_dock(app, kMainLabel);
  pos = dragged;
  constrain_window_pos_to_reservation(app, hwnd, pos);
  EXPECT_EQ(std::tie(pos.x, pos.cx), std::tie(dragged.x, dragged.cx)) << "no reservation, no change";
}

// The picture of the monitor: DPI to scale and widths, the framework's scale
// when the DPI is not to be had, the fallback without a monitor, and the
// failures that end a snapshot.
TEST_F(AppDock, TheSnapshotReadsTheMonitorAndFallsBack) {
  struct Case {
    double monitor_scale;
    std::uint32_t width;
    double scale;
    std::uint32_t width_logical;
    std::uint32_t width_physical;
  };
  // Widths are limited to 270 to 540, so 100 gives 270 and 1000 gives 540. 371 is drawn to 360,
  // while 300 and 400 in other tests stay as they are. Scaling comes afterwards and rounds halves
  // up: 270 * 1.25 = 337.5 gives 338.
  const Case cases[] = {{1.5, 360, 1.5, 360, 540}, {1.25, 270, 1.25, 270, 338}, {1.0, 371, 1.0, 360, 360},
                        {1.0, 100, 1.0, 270, 270}, {1.0, 1000, 1.0, 540, 540}, {2.0, 540, 2.0, 540, 1080}};
  for (const auto& c : cases) {
    auto monitors = two_monitors();
    monitors[0].scale_factor = c.monitor_scale;
    app.windows().set_monitors(monitors);
    place_on(100, 100);
    const auto s = resolve_dock_snapshot(app, kMainLabel, pinned(DockSide::Left, c.width));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->scale_factor, c.scale);
    EXPECT_EQ(s->width_logical, c.width_logical);
    EXPECT_EQ(s->width_physical, c.width_physical) << c.width << " at " << c.monitor_scale;
    EXPECT_EQ(s->hmonitor_raw, 0x10001);
    // The work area is in physical pixels, so it stays the same in every row while the scale
    // changes the strip width.
    EXPECT_EQ(s->expanded_work_area, (DockWorkArea{0, 0, 1920, 1040}));
  }
  app.windows().set_monitors(two_monitors());
  place_on(100, 100);

  // No DPI from the system: the window's own scale, made valid.
  for (const double framework : {1.75, 0.0, -1.0, std::nan("")}) {
    // 1.75 is taken as it is. Zero, a negative value and NaN cannot scale a width and become 1.0.
    // The DPI failure is armed again in every round because the snapshot uses it up.
    ASSERT_TRUE(app.windows().set_scale_factor(kMainLabel, framework));
    app.windows().fail_native("GetDpiForMonitor", 0x80004005u);
    EXPECT_EQ(resolve_dock_snapshot(app, kMainLabel, pinned(DockSide::Left))->scale_factor,
              std::isfinite(framework) && framework > 0 ? framework : 1.0);
  }
  app.windows().fail_native("GetDpiForMonitor", 0);  // answers a DPI of 0
  // A DPI of 0 counts as no answer, so the window's scale is asked next. When that fails too, no
  // source is left and the snapshot ends with an error instead of assuming 1.0.
  app.windows().fail_next(kMainLabel, "scale_factor", "no scale");
  EXPECT_EQ(resolve_dock_snapshot(app, kMainLabel, pinned(DockSide::Left)).error(),
            "failed to read window scale factor: no scale");

  // No monitor from the system: the framework's work area, never expanded.
  ASSERT_TRUE(app.windows().set_scale_factor(kMainLabel, 1.25));
  state->dock_registered.store(true);
  traces.clear();
  // Either failure alone leads to the fallback, whether no monitor is found or its data cannot be
  // read. The handle is then 0, and the scale is the window's 1.25 and not the monitor's 1.0,
  // which makes the width 360 * 1.25 = 450.
  for (const char* call : {"MonitorFromWindow", "GetMonitorInfoW"}) {
    app.windows().fail_native(call, 0);
    const auto s = resolve_dock_snapshot(app, kMainLabel, pinned(DockSide::Right));
    ASSERT_TRUE(s) << call;
    EXPECT_EQ(s->hmonitor_raw, 0);
    EXPECT_EQ(s->scale_factor, 1.25);
    EXPECT_EQ(s->width_physical, 450u);
    EXPECT_EQ(s->expanded_work_area, (DockWorkArea{0, 0, 1920, 1040}));
  }
  EXPECT_EQ(traced("dock.snapshot.resolve").back(),
            "hmonitor_raw=0 rc_monitor=unavailable raw_rc_work=unavailable expanded_work_area=\"x=0 y=0 width=1920 "
            "height=1040\" dock_registered=true edge=Right width_logical=360 width_physical=450 scale_factor=1.2500 "
            "fallback=true");
  // The fallback needs the framework's monitor query. When both sources fail there is no work area
  // to place the strip in, so an error is returned.
  app.windows().fail_native("MonitorFromWindow", 0);
  app.windows().fail_next(kMainLabel, "current_monitor", "no monitor");
  EXPECT_EQ(resolve_dock_snapshot(app, kMainLabel, pinned(DockSide::Right)).error(),
            "failed to read current monitor: no monitor");

  app.windows().fail_next(kMainLabel, "native_handle", "window destroyed");
  EXPECT_EQ(resolve_dock_snapshot(app, kMainLabel, pinned(DockSide::Right)).error(),
            "failed to read main window handle: window destroyed");
  // A handle that can be read but is not a window handle ends the snapshot under the same prefix
  // as a failed read, with a different reason behind it.
  ASSERT_TRUE(app.windows().use_foreign_handle(kMainLabel));
  EXPECT_EQ(resolve_dock_snapshot(app, kMainLabel, pinned(DockSide::Right)).error(),
            "failed to read main window handle: the native handle is not a window handle");
}

// While the bar is registered the strip on the dock's edge is given back up
// to the monitor's edge; `clamped` says when that is not exactly the width.
TEST_F(AppDock, TheRegisteredWorkAreaGetsTheStripBack) {
  struct Case {
    DockSide side;
    std::uint32_t width;
    Monitor monitor;
    DockWorkArea expanded;
    bool clamped;
  };
  // In the first two rows the area grows by exactly 540, as from 48 + 1332 = 1380 to 1920, so
  // nothing is clamped. In the third it grows from 1500 to 1920, just 420 of 540, and in the
  // fourth it already touches the left edge and gains nothing.
  const Case cases[] = {
      {DockSide::Left, 540, {"m", 0, 0, 1920, 1080, 540, 0, 1380, 1040, 1.0, true}, {0, 0, 1920, 1040}, false},
      {DockSide::Right, 540, {"m", 0, 0, 1920, 1080, 48, 0, 1332, 1080, 1.0, true}, {48, 0, 1872, 1080}, false},
      {DockSide::Right, 540, {"m", 0, 0, 1920, 1080, 0, 0, 1500, 1080, 1.0, true}, {0, 0, 1920, 1080}, true},
      {DockSide::Left, 360, {"m", 0, 0, 1920, 1080, 0, 0, 1920, 1040, 1.0, true}, {0, 0, 1920, 1040}, true},
  };
  // The flag alone turns the expansion on. No bar is registered here, so the work areas can be
  // chosen freely.
  state->dock_registered.store(true);
  for (const auto& c : cases) {
    app.windows().set_monitors({c.monitor});
    place_on(600, 100);
    traces.clear();
    const auto s = resolve_dock_snapshot(app, kMainLabel, pinned(c.side, c.width));
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->expanded_work_area, c.expanded) << dock_side_text(c.side) << " " << c.monitor.work_x;
    const auto expand = traced("dock.workarea.expand");
    ASSERT_EQ(expand.size(), 1u);
    EXPECT_TRUE(expand[0].ends_with(fmt::format("clamped={} expanded=true", c.clamped))) << expand[0];
  }
  // The last monitor of the loop is still set. With the flag off its area comes back untouched,
  // and clamped is false where the same left edge gave true a moment ago.
  state->dock_registered.store(false);
  traces.clear();
  const auto s = resolve_dock_snapshot(app, kMainLabel, pinned(DockSide::Left));
  EXPECT_EQ(s->expanded_work_area, (DockWorkArea{0, 0, 1920, 1040}));
  EXPECT_TRUE(traced("dock.workarea.expand")[0].ends_with(
      "result=\"x=0 y=0 width=1920 height=1040\" clamped=false expanded=false"));
}

// Failures of a placement: a refused registration, a positioning that fails
// once (the retry makes it) or twice (both errors), and a window the pass
// hid is shown again when the pass fails.
TEST_F(AppDock, PlacementFailuresReportTheirTextsAndShowAHiddenWindowAgain) {
  app.windows().fail_native("ABM_NEW", platform::kErrorAccessDenied);
  EXPECT_EQ(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right), false).error(), "AppBar registration failed.");
  EXPECT_EQ(traced("dock.register.new"),
            std::vector<std::string>{fmt::format("hwnd=HWND({:#x}) result=failure last_error=WIN32_ERROR(5)", hwnd)});
  // A pass that starts from an undocked, visible window hides it while the strip changes. If the
  // error path did not show it again, a refused registration would leave the user without a
  // window.
  EXPECT_TRUE(app.windows().info(kMainLabel)->visible) << "hidden for the transition, shown again";
  EXPECT_FALSE(state->dock_registered.load());

  app.windows().fail_native("SetWindowPos", platform::kErrorAccessDenied);
  clear();
  ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right), false));
  // The retry repeats the registration as well as the move, so one failed positioning leads to two
  // registrations. The first error is dropped once the retry succeeds.
  EXPECT_EQ(count("ABM_NEW"), 2);
  EXPECT_EQ(frame(), (ScreenRect{1560, 0, 1920, 1040}));

  release_sidebar_dock(app, kMainLabel);
  app.windows().fail_native("SetWindowPos", platform::kErrorAccessDenied, 2);
  const std::string e = "SetWindowPos failed for AppBar rect: Access is denied. (os error 5)";
  // Both attempts fail, and their texts are joined so that neither is lost. They are the same here
  // because both failures carry the same error code.
  EXPECT_EQ(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right), false).error(), e + "; retry failed: " + e);
  EXPECT_TRUE(state->dock_registered.load()) << "the registration stays when positioning fails";
  EXPECT_TRUE(app.windows().info(kMainLabel)->visible);

  app.windows().fail_next(kMainLabel, "native_handle", "no handle");
  EXPECT_EQ(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right), false).error(),
            "failed to read main window handle: no handle");
}

// A request that arrives while a pass runs is queued (the latest wins) and
// run by the running apply when its pass ends.
TEST_F(AppDock, RequestsDuringAPassAreCoalescedIntoOneMorePass) {
  int nested = 0;
  // The 140 ms pause lies in the middle of a pass, after the removals and before the registration,
  // so calls made from here arrive while a pass is running. The counter lets this happen once; the
  // follow-up pass pauses too and would otherwise queue new requests again and again.
  app.set_sleeper([&](std::chrono::milliseconds ms) {
    if (ms.count() == 140 && nested++ == 0) {
      // Both calls report success at once, although their layouts have not been applied yet. The
      // second one replaces the first in the queue.
      EXPECT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Left), false));
      EXPECT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Left, 400), false));
    }
  });
  const auto generation = state->dock_recovery_generation.load();
  ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right), false));
  // The counter ends three higher after the outer call and the two nested ones, so a queued
  // request advances it too.
  EXPECT_EQ(state->dock_recovery_generation.load(), generation + 3);
  // The window ends at the left edge with the width of the last request. The 360 px layout in
  // between leaves no trace in the result.
  EXPECT_EQ(frame(), (ScreenRect{0, 0, 400, 1040}));
  EXPECT_FALSE(state->dock_apply_in_progress.load());
  const auto entered = traced("dock.apply.enter");
  EXPECT_EQ(
      std::count_if(entered.begin(), entered.end(),
                    [](const std::string& f) { return f.ends_with("queued=true reason=dock_apply_in_progress"); }),
      2);
  EXPECT_EQ(std::count_if(entered.begin(), entered.end(),
                          [](const std::string& f) { return f.starts_with("pinned=true dock_side=Left width=400 "); }),
            1);
}

// Not reserving: a pinned window that is hidden only gives the strip back
// and records the layout; unpinned, it floats three quarters of the work
// area high and centred.
TEST_F(AppDock, WithoutAReservationTheStripIsGivenBackAndAnUnpinnedWindowFloats) {
  ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right), false));
  ASSERT_TRUE(app.windows().hide(kMainLabel));
  clear();
  ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right), false));
  EXPECT_EQ(count("ABM_REMOVE"), 8);
  // After the eight removals this path waits 70 ms and not the 140 ms used before a new
  // registration.
  EXPECT_EQ(count("sleep 70"), 1);
  EXPECT_EQ(count("ABM_NEW"), 0);
  EXPECT_TRUE(app.windows().appbars().empty());
  EXPECT_FALSE(app.windows().info(kMainLabel)->always_on_top);
  // The recorded width of 1560 is the area as it was read at the start of the pass, before the
  // strip was given back. The 1000 is the scale in thousandths, and the last field says the layout
  // was pinned.
  EXPECT_EQ(*state->last_dock_layout.lock().value(), (state::DockLayoutContext{0, 0, 1560, 1040, 1000, true}));
  EXPECT_TRUE(traced("dock.apply.enter")[1].starts_with(
      "pinned=true dock_side=Right width=360 should_reserve_sidebar=false force_pinned_reservation=false "
      "dock_registered=true visible=false minimized=false dock_apply_in_progress=true "
      "context_work=\"x=0 y=0 width=1560 height=1040\" scale_factor=1.0000"))
      << traced("dock.apply.enter")[1];

  // Forced, a hidden window gets the strip without being hidden first.
  clear();
  ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Right), true));
  EXPECT_EQ(count("ABM_NEW"), 1);
  // The window was hidden before the pass and stays hidden, because a pass shows just those
  // windows it has hidden itself.
  EXPECT_FALSE(app.windows().info(kMainLabel)->visible);

  SidebarPrefs floating = pinned(DockSide::Right, 300);
  floating.pinned = false;
  ASSERT_TRUE(app.windows().show(kMainLabel));
  ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, floating, false));
  const auto info = *app.windows().info(kMainLabel);
  EXPECT_EQ(info.width, 300u);
  // 1040 * 3 / 4 = 780. The window is centred in the full area, at (1920 - 300) / 2 = 810; with
  // the strip still reserved it would have been (1560 - 300) / 2 = 630, so the strip has to be
  // given back before the position is computed.
  EXPECT_EQ(info.height, 780u);
  EXPECT_EQ(info.x, 810);
  // Both limits have the same height, so a floating window can be resized in width alone, between
  // 270 and 540.
  EXPECT_EQ(info.min_size, (std::pair<std::uint32_t, std::uint32_t>{270, 780}));
  EXPECT_EQ(info.max_size, (std::pair<std::uint32_t, std::uint32_t>{540, 780}));
  EXPECT_EQ(app.windows().monitors()[0].work_width, 1920u);

  // The result is rounded to the nearest pixel: 1041 gives 780.75 and so 781, and a height of 1
  // gives 0.75 and so 1. The largest value shows that the calculation must not overflow, since
  // three times that height does not fit in 32 bits.
  const std::pair<std::uint32_t, std::uint32_t> heights[] = {{1040, 780}, {1041, 781}, {1042, 782}, {1, 1},
                                                             {std::numeric_limits<std::uint32_t>::max(), 3221225471u}};
  for (const auto& [hl, h] : heights) EXPECT_EQ(floating_height(hl), h) << hl;
  // The scale is rounded to thousandths, so 1.0005 becomes 1001. Invalid scales count as 1.0 and
  // give 1000, while a tiny valid one would round to 0 and is raised to 1.
  const std::pair<double, std::uint32_t> milli[] = {{1.25, 1250}, {1.5, 1500}, {1.0005, 1001}, {0.0, 1000},
                                                    {-1.0, 1000}, {std::nan(""), 1000}, {1e-9, 1}};
  for (const auto& [scale, m] : milli) EXPECT_EQ(scale_factor_milli(scale), m) << scale;
}

// The release on a window that was never docked still traces, advances the
// generation, removes the bar eight times and turns always-on-top off; a
// window without a usable handle skips the removals.
TEST_F(AppDock, TheReleaseGivesTheStripBackWhateverTheWindowWas) {
  // Set by hand so that the release has something to turn off; the window was not docked, and the
  // flag could otherwise be false from the start.
  ASSERT_TRUE(app.windows().set_always_on_top(kMainLabel, true));
  const auto generation = state->dock_recovery_generation.load();
  release_sidebar_dock(app, kMainLabel);
  EXPECT_EQ(state->dock_recovery_generation.load(), generation + 1);
  EXPECT_EQ(count("ABM_REMOVE"), 8);
  EXPECT_FALSE(app.windows().info(kMainLabel)->always_on_top);
  EXPECT_EQ(traced("dock.minimize.released"),
            std::vector<std::string>{"release_sidebar_dock=true dock_registered_before=false pending_restore=false "
                                     "visible=true minimized=false"});

  // A child handle: each removal goes to it and to its root.
  ASSERT_TRUE(apply_sidebar_dock(app, kMainLabel, pinned(DockSide::Left), false));
  const auto child = *app.windows().use_child_handle(kMainLabel);
  clear();
  release_sidebar_dock(app, kMainLabel);
  // Eight rounds with two handles each make 16 messages. The bar was registered under the root, so
  // removals sent to the child alone would leave it in place.
  EXPECT_EQ(count("ABM_REMOVE"), 16);
  EXPECT_TRUE(app.windows().appbars().empty());
  EXPECT_FALSE(state->dock_registered.load());
  EXPECT_FALSE(lookup_appbar_reservation(hwnd, std::nullopt));
  (void)child;

  ASSERT_TRUE(app.windows().use_foreign_handle(kMainLabel));
  clear();
  release_sidebar_dock(app, kMainLabel);
  EXPECT_EQ(count("ABM_REMOVE"), 0);
  // The release is still traced although there was no handle to send a removal to.
  EXPECT_EQ(traced("dock.minimize.released").size(), 1u);
}

// The window queries every dock step starts from, with their fallbacks and
// error texts.
TEST_F(AppDock, WindowQueriesFallBackAndNameTheirFailures) {
  struct Shown {
    bool minimized;
    const char* failing;
    bool shown;
  };
  // The two failed queries are read in opposite ways. An unknown visibility counts as not shown,
  // while an unknown minimized state counts as not minimized and leaves the window shown.
  for (const Shown c : {Shown{false, nullptr, true}, Shown{true, nullptr, false}, Shown{false, "is_visible", false},
                        Shown{false, "is_minimized", true}}) {
    ASSERT_TRUE(c.minimized ? app.windows().minimize(kMainLabel) : app.windows().unminimize(kMainLabel));
    if (c.failing) app.windows().fail_next(kMainLabel, c.failing, "no answer");
    EXPECT_EQ(window_is_shown(app, kMainLabel), c.shown) << c.minimized << " " << (c.failing ? c.failing : "");
  }

  auto metrics = read_window_layout_metrics(app, kMainLabel);
  ASSERT_TRUE(metrics);
  EXPECT_EQ(std::tie(metrics->work_x, metrics->work_width, metrics->work_height, metrics->scale_factor),
            std::make_tuple(0, 1920u, 1040u, 1.0));
  place_on(-9000, 100);  // off every monitor: the primary one
  // The invalid scale is replaced by 1.0 here as well, so later calculations can divide by it.
  ASSERT_TRUE(app.windows().set_scale_factor(kMainLabel, 0.0));
  metrics = read_window_layout_metrics(app, kMainLabel);
  EXPECT_EQ(std::tie(metrics->work_width, metrics->work_height, metrics->scale_factor),
            std::make_tuple(1920u, 1040u, 1.0));
  // A work width of 0 is raised to 1. This monitor is not marked as primary either, so it has to
  // be found through the window's position.
  app.windows().set_monitors({Monitor{"flat", 0, 0, 1920, 1080, 0, 0, 0, 1040, 1.0, false}});
  place_on(100, 100);
  EXPECT_EQ(read_window_layout_metrics(app, kMainLabel)->work_width, 1u);
  app.windows().set_monitors({});
  // With no monitor at all the metrics fall back to a fixed 1920 by 1080 at the origin. A failed
  // monitor query, tested next, is an error and does not use this fallback.
  metrics = read_window_layout_metrics(app, kMainLabel);
  EXPECT_EQ(std::tie(metrics->work_x, metrics->work_y, metrics->work_width, metrics->work_height),
            std::make_tuple(0, 0, 1920u, 1080u));
  app.windows().fail_next(kMainLabel, "current_monitor", "gone");
  EXPECT_EQ(read_window_layout_metrics(app, kMainLabel).error(), "failed to read current monitor: gone");
  app.windows().fail_next(kMainLabel, "scale_factor", "gone");
  EXPECT_EQ(read_window_layout_metrics(app, kMainLabel).error(), "failed to read window scale factor: gone");

  ASSERT_TRUE(app.windows().set_scale_factor(kMainLabel, 1.0));
  // The arguments are the minimum width and height, then the maximum. Zeros are raised to 1 one by
  // one, so the maximum becomes 1 by 700 and the minimum 1 by 1.
  ASSERT_TRUE(set_window_size_limits(app, kMainLabel, 0, 0, 0, 700));
  EXPECT_EQ(app.windows().info(kMainLabel)->max_size, (std::pair<std::uint32_t, std::uint32_t>{1, 700}));
  EXPECT_EQ(app.windows().info(kMainLabel)->min_size, (std::pair<std::uint32_t, std::uint32_t>{1, 1}));
  app.windows().fail_next(kMainLabel, "set_min_size", "refused");
  EXPECT_EQ(set_window_size_limits(app, kMainLabel, 300, 300, 500, 500).error(),
            "failed to set minimum window size: refused");
  EXPECT_EQ(app.windows().info(kMainLabel)->max_size, (std::pair<std::uint32_t, std::uint32_t>{1, 700}))
      << "a failed minimum leaves the maximum";
  // The minimum is set first, so this failure comes after the new minimum was accepted. The caller
  // gets an error with one of the two limits already changed.
  app.windows().fail_next(kMainLabel, "set_max_size", "refused");
  EXPECT_EQ(set_window_size_limits(app, kMainLabel, 300, 300, 500, 500).error(),
            "failed to set maximum window size: refused");
  app.windows().fail_next(kMainLabel, "set_always_on_top", "refused");
  EXPECT_EQ(enable_always_on_top(app, kMainLabel).error(), "failed to set always-on-top: refused");
}

}  // namespace
}  // namespace tovemar::shell
