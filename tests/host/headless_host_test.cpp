// The headless host as a child process: the command channel contract.
#include <gtest/gtest.h>

#include "support/headless.h"
#include "support/temp_dir.h"

namespace tovemar::testing {
namespace {

TEST(HostHeadless, ServesTheCommandChannel) {
  TempDir home;
  HeadlessProcess host(home.path().string());

  auto unknown = host.call("nope");
  EXPECT_EQ(unknown["ok"], false);
  EXPECT_EQ(unknown["error"], "Command nope not found");

  auto hotkey = host.call("hotkey_status");
  EXPECT_EQ(hotkey["ok"], true);
  EXPECT_EQ(hotkey["result"], false);

  // Bad lines are answered and the host goes on.
  host.send_line("not json");
  auto bad = host.read_message();
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["id"], nullptr);
  EXPECT_EQ((*bad)["ok"], false);
  host.send_line(R"({"id":"x","cmd":5})");
  auto no_cmd = host.wait_answer("x");
  EXPECT_EQ(no_cmd["error"], "request needs a string \"cmd\"");
  host.send_line("[1,2]");
  auto not_object = host.read_message();
  ASSERT_TRUE(not_object);
  EXPECT_EQ((*not_object)["error"], "request must be a JSON object");

  // A byte body reaches an entry without payload keys.
  host.send_line(R"({"id":{"n":1},"cmd":"hotkey_status","bytes":"AAEC"})");
  auto bytes = host.wait_answer(nlohmann::json{{"n", 1}});
  EXPECT_EQ(bytes["ok"], true);

  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_TRUE(host.other_lines().empty());
}

TEST(HostHeadless, EndOfInputWithoutRequestsExitsZero) {
  TempDir home;
  HeadlessProcess host(home.path().string());
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace tovemar::testing
