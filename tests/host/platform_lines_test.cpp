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

}  // namespace
}  // namespace tovemar::testing
