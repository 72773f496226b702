// Platform lines of the headless host read every member through the checked
// reading of command arguments: a member of the wrong kind is answered with
// why, nothing happens, and the host goes on.
#include <gtest/gtest.h>

#include "support/headless.h"
#include "support/temp_dir.h"

namespace tovemar::testing {
namespace {

using nlohmann::json;

TEST(HostPlatformLines, WrongMemberKindsAreAnsweredAndTheHostGoesOn) {
  enum class Kind { Text, Integer, Flag };
  struct Case {
    const char* action;
    json fields;  // the other members, well formed
    const char* member;
    Kind kind;
  };
  const json main = {{"label", "main"}};
  const Case cases[] = {
      {"asset", json::object(), "path", Kind::Text},
      {"create_window", {{"label", "extra"}}, "url", Kind::Text},
      {"create_window", {{"label", "extra"}}, "title", Kind::Text},
      {"focus_window", main, "focused", Kind::Flag},
      {"move_window", main, "x", Kind::Integer},
      {"move_window", main, "y", Kind::Integer},
      {"setting_change", json::object(), "wParam", Kind::Integer},
      {"message", main, "message", Kind::Integer},
      {"message", main, "wParam", Kind::Integer},
      {"frame_insets", main, "left", Kind::Integer},
      {"frame_insets", main, "top", Kind::Integer},
      {"frame_insets", main, "right", Kind::Integer},
      {"frame_insets", main, "bottom", Kind::Integer},
      {"tray", json::object(), "trayId", Kind::Text},
      {"shortcut", {{"accelerator", "CommandOrControl+Shift+Space"}}, "state", Kind::Text},
  };
  const auto wrong_kinds = [](Kind kind) {
    std::vector<json> out = {nullptr, json::array({1}), json{{"a", 1}}};
    switch (kind) {
      case Kind::Text: out.insert(out.end(), {json(5), json(true)}); break;
      case Kind::Integer: out.insert(out.end(), {json("1"), json(1.5), json(true), json(-1e12)}); break;
      case Kind::Flag: out.insert(out.end(), {json(1), json("true")}); break;
    }
    return out;
  };

  TempDir home;
  HeadlessProcess host(home.path().string());
  host.call("hotkey_status");  // past the start-up's events
  const auto windows_before = host.platform("windows")["result"];
  for (const auto& c : cases) {
    for (const auto& wrong : wrong_kinds(c.kind)) {
      json fields = c.fields;
      fields[c.member] = wrong;
      const auto answer = host.platform(c.action, fields);
      EXPECT_EQ(answer["ok"], false) << c.action << " " << fields.dump() << " -> " << answer.dump();
      const std::string start = std::string("invalid platform member `") + c.member + "`: invalid ";
      EXPECT_TRUE(answer["error"].is_string() && answer["error"].get<std::string>().starts_with(start))
          << c.action << " " << fields.dump() << " -> " << answer.dump();
    }
  }
  // Nothing was moved, created or sized.
  EXPECT_EQ(host.platform("windows")["result"], windows_before);

  // Well-formed members still act.
  EXPECT_EQ(host.platform("move_window", {{"label", "main"}, {"x", 40}, {"y", -20}})["ok"], true);
  const auto moved = host.platform("windows")["result"]["main"];
  EXPECT_EQ(moved["x"], 40);
  EXPECT_EQ(moved["y"], -20);
  EXPECT_EQ(host.platform("tray")["ok"], true);
  EXPECT_EQ(host.call("hotkey_status")["ok"], true);
  EXPECT_EQ(host.wait_exit(), 0);
}

// The numbers of a monitor are read as a window position is: a value out of
// the member's range, or one that is no integer, is refused with the member's
// name instead of wrapping ("x":2147483648 read as -2147483648) or being cast
// from a float.
TEST(HostPlatformLines, MonitorNumbersOutOfRangeOrNotIntegersAreRefused) {
  struct Case {
    const char* member;
    json value;
    const char* error;
  };
  const Case refused[] = {
      {"x", 2147483648LL, "invalid platform member `x`: invalid value: integer `2147483648`, expected i32"},
      {"x", -2147483649LL, "invalid platform member `x`: invalid value: integer `-2147483649`, expected i32"},
      {"width", 4294967296LL, "invalid platform member `width`: invalid value: integer `4294967296`, expected u32"},
      {"height", -1, "invalid platform member `height`: invalid value: integer `-1`, expected u32"},
      {"y", 1e10, "invalid platform member `y`: invalid type: floating point `10000000000.0`, expected i32"},
      {"workWidth", 1.5, "invalid platform member `workWidth`: invalid type: floating point `1.5`, expected u32"},
      {"workX", "1", "invalid platform member `workX`: invalid type: string \"1\", expected i32"},
  };
  const auto monitor = [](const char* member, const json& value) {
    json m = {{"name", "edge"}, {"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}, {"primary", true}};
    m[member] = value;
    return json{{"monitors", json::array({m})}};
  };
  TempDir home;
  HeadlessProcess host(home.path().string());
  host.call("hotkey_status");  // past the start-up's events
  const json desktop_before = host.platform("desktop")["result"]["monitors"];
  for (const auto& c : refused) {
    json answer = host.platform("monitors", monitor(c.member, c.value));
    EXPECT_EQ(answer["ok"], false) << c.member << " " << c.value.dump();
    EXPECT_EQ(answer["error"], c.error) << c.member << " " << c.value.dump();
  }
  EXPECT_EQ(host.platform("desktop")["result"]["monitors"], desktop_before) << "no refused monitor was set";

  // The ends of each range are taken as they are; the work area defaults to
  // the monitor's rectangle.
  struct Accepted {
    const char* member;
    json value;
    const char* shown;  // the desktop's member that shows it
  };
  const Accepted accepted[] = {
      {"x", -2147483648LL, "workX"}, {"x", 2147483647LL, "workX"}, {"y", -5, "workY"},
      {"width", 4294967295LL, "workWidth"}, {"height", 1, "workHeight"}, {"workWidth", 0, "workWidth"},
  };
  for (const auto& c : accepted) {
    const json answer = host.platform("monitors", monitor(c.member, c.value));
    ASSERT_EQ(answer["ok"], true) << c.member << " " << c.value.dump() << " -> " << answer.dump();
    const json shown = host.platform("desktop")["result"]["monitors"][0];
    EXPECT_EQ(shown["name"], "edge");
    EXPECT_EQ(shown[c.shown], c.value) << c.member;
  }
  EXPECT_EQ(host.call("hotkey_status")["ok"], true);
  EXPECT_EQ(host.wait_exit(), 0);
}

// The start-up desktop (TOVEMAR_HEADLESS_DESKTOP) reads its monitors the same
// way; monitors it cannot read leave the desktop as it starts, as any other
// unreadable monitor there does.
TEST(HostPlatformLines, StartUpMonitorsWithABadNumberLeaveTheDesktopAsItStarts) {
  struct Case {
    const char* name;
    json monitor;
    const char* shown;  // the name of the one monitor the desktop shows
  };
  const json edge = {{"name", "edge"}, {"x", -100}, {"y", 0}, {"width", 800}, {"height", 600}, {"primary", true}};
  const auto with = [&](const char* member, const json& value) {
    json m = edge;
    m[member] = value;
    return m;
  };
  const Case cases[] = {
      {"readable", edge, "edge"},
      {"x beyond 32 bits", with("x", 2147483648LL), "primary"},
      {"width beyond 32 bits", with("width", 4294967296LL), "primary"},
      {"a float where an integer goes", with("workY", 1e10), "primary"},
      {"a text where a number goes", with("height", "1"), "primary"},
      {"a text where the name goes", with("name", 5), "primary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    HeadlessProcess host(home.path().string(),
                         {{"TOVEMAR_HEADLESS_DESKTOP", json{{"monitors", json::array({c.monitor})}}.dump()}});
    const json monitors = host.platform("desktop")["result"]["monitors"];
    ASSERT_EQ(monitors.size(), 1u) << monitors;
    EXPECT_EQ(monitors[0]["name"], c.shown);
    EXPECT_EQ(monitors[0]["workX"], std::string(c.shown) == "edge" ? -100 : 0);
    EXPECT_EQ(host.call("hotkey_status")["ok"], true);
    EXPECT_EQ(host.wait_exit(), 0);
  }
}

}  // namespace
}  // namespace tovemar::testing
