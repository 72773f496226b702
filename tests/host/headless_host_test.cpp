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

  // The main window's shortcut is registered at start-up.
  auto hotkey = host.call("hotkey_status");
  EXPECT_EQ(hotkey["ok"], true);
  EXPECT_EQ(hotkey["result"], true);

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
  // The only line that is not a protocol line is the tray's trace.
  EXPECT_EQ(host.other_lines(), std::vector<std::string>{"tray.created"});
}

// Ids come back byte for byte, however the reader would write them again.
TEST(HostHeadless, EchoesIdsAsWritten) {
  struct Case {
    std::string id_member;  // the member as sent; empty: none
    std::string echoed;
  };
  const Case cases[] = {
      {R"("id":18446744073709551616)", "18446744073709551616"},
      {R"("id":1E+2)", "1E+2"},
      {R"("id":-0.0)", "-0.0"},
      {R"("id":{"b":1,"a":[true,null]})", R"({"b":1,"a":[true,null]})"},
      {R"("id": { "b" : 2.50 ,"a":"x" } )", R"({ "b" : 2.50 ,"a":"x" })"},
      {R"("id":"x\u0041\/")", R"("x\u0041\/")"},
      {"\"id\":[1,\r2]", "[1, 2]"},  // a carriage return between tokens would split the answer line
      {R"("\u0069d":7)", "7"},
      {R"("id":1,"id":"last")", R"("last")"},
      {"", "null"},
  };
  TempDir home;
  HeadlessProcess host(home.path().string());
  host.call("hotkey_status");  // past the start-up's events
  for (const auto& c : cases) {
    const std::string members = c.id_member.empty() ? "" : c.id_member + ",";
    host.send_line("{" + members + R"("cmd":"hotkey_status"})");
    const auto line = host.read_protocol_line();
    ASSERT_TRUE(line) << c.id_member;
    EXPECT_EQ(*line, "{\"id\":" + c.echoed + R"(,"ok":true,"result":true})") << c.id_member;
  }
  EXPECT_EQ(host.wait_exit(), 0);
}

// A line refused for its depth or a number out of range keeps its id when the
// id alone reads; any other fault, or an unreadable id, answers null.
TEST(HostHeadless, RefusedLinesKeepAReadableId) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  struct Case {
    std::string line;
    std::string echoed;
    std::string error_start;
  };
  const Case cases[] = {
      {R"({"id":"deep","cmd":"hotkey_status","args":)" + deep + "}", R"("deep")", "recursion limit exceeded"},
      {R"({"cmd":"hotkey_status","args":{"a":)" + deep + R"(},"id":[9,"]"]})", R"([9,"]"])",
       "recursion limit exceeded"},
      {R"({"id":18446744073709551616,"cmd":"x","args":{"n":1e999}})", "18446744073709551616",
       "number out of range"},
      {R"({"args":[-1e400],"id":{"k":1E2}})", R"({"k":1E2})", "number out of range"},
      {R"({"id":1e999,"cmd":"x"})", "null", "number out of range"},
      {R"({"id":)" + deep + R"(,"cmd":"x"})", "null", "recursion limit exceeded"},
      {R"({"id":5,"cmd":})", "null", "expected value"},
  };
  TempDir home;
  HeadlessProcess host(home.path().string());
  host.call("hotkey_status");  // past the start-up's events
  for (const auto& c : cases) {
    host.send_line(c.line);
    const auto line = host.read_protocol_line();
    ASSERT_TRUE(line) << c.line;
    const std::string start = "{\"id\":" + c.echoed + R"(,"ok":false,"error":"request is not valid JSON: )";
    EXPECT_EQ(line->substr(0, start.size()), start) << *line;
    const auto answer = nlohmann::json::parse(*line);
    EXPECT_TRUE(answer["error"].get<std::string>().starts_with("request is not valid JSON: " + c.error_start))
        << *line;
  }
  EXPECT_EQ(host.wait_exit(), 0);
}

// A line refused for the text inside one of its strings keeps its id when the
// id itself reads, wherever the fault sits; an id holding the fault answers null.
TEST(HostHeadless, LinesRefusedForTheirTextKeepTheirId) {
  struct Case {
    std::string line;
    std::string echoed;
    std::string error_start;
  };
  const Case cases[] = {
      {R"({"id":"b","cmd":"task_create","args":{"title":"cut \ud83d"}})", R"("b")",
       "unexpected end of hex escape at line 1 column 57"},
      {R"({"cmd":"task_create","args":{"title":"\udc00 low"},"id":7})", "7", "lone leading surrogate in hex escape"},
      {R"({"id":[1],"cmd":"x","args":{"t":"\ud83d\u0041"}})", "[1]", "lone leading surrogate in hex escape"},
      {"{\"id\":{\"n\":2},\"cmd\":\"x\",\"args\":{\"t\":\"a\xff\xfe\"}}", R"({"n":2})", "invalid unicode code point"},
      {R"({"cmd":"x","args":"\q","id":"after"})", R"("after")", "invalid escape"},
      {R"({"id":4,"args":"\u12G4"})", "4", "invalid escape"},
      {"{\"id\":3,\"args\":\"a\tb\"}", "3", "control character"},
      {R"({"id":"\ud83d","cmd":"x"})", "null", "unexpected end of hex escape"},
      {"{\"id\":\"\xc3\",\"cmd\":\"x\"}", "null", "invalid unicode code point"},
  };
  TempDir home;
  HeadlessProcess host(home.path().string());
  host.call("hotkey_status");  // past the start-up's events
  for (const auto& c : cases) {
    host.send_line(c.line);
    const auto line = host.read_protocol_line();
    ASSERT_TRUE(line) << c.line;
    const std::string start = "{\"id\":" + c.echoed + R"(,"ok":false,"error":"request is not valid JSON: )" +
                              c.error_start;
    EXPECT_EQ(line->substr(0, start.size()), start) << *line;
  }
  // The host goes on.
  EXPECT_EQ(host.call("hotkey_status")["ok"], true);
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(HostHeadless, EndOfInputWithoutRequestsExitsZero) {
  TempDir home;
  HeadlessProcess host(home.path().string());
  EXPECT_EQ(host.wait_exit(), 0);
}

}  // namespace
}  // namespace tovemar::testing
