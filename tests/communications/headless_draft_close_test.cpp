// The draft close handshake through the headless host: the shell's close of
// the main window and its quits wait for the compose editor's flush.
#include <gtest/gtest.h>

#include "support/headless.h"
#include "support/temp_dir.h"

namespace tovemar::testing {
namespace {

using nlohmann::json;

constexpr const char* kFlush = "communications://flush-draft-before-close";
constexpr const char* kEditor = "{0A1B2C3D-0000-4000-8000-00000000ABCD}";

std::vector<json> flushes(const HeadlessProcess& host) {
  std::vector<json> out;
  for (const auto& e : host.events()) {
    if (e["event"] == kFlush) out.push_back(e);
  }
  return out;
}

bool main_exists(HeadlessProcess& host) { return host.platform("windows")["result"].contains("main"); }

class CommunicationsDraftCloseHeadless : public ::testing::Test {
 protected:
  TempDir home;
  TempDir config;
  std::map<std::string, std::string> env() const { return {{"XDG_CONFIG_HOME", config.path().string()}}; }
};

TEST_F(CommunicationsDraftCloseHeadless, ClosesAndQuitsWaitForTheEditor) {
  HeadlessProcess host(home.path().string(), env());
  ASSERT_EQ(host.call("startup_welcome_ready")["ok"], true);
  // A close of the main window really closes it (no tray).
  host.call("set_sidebar_prefs", {{"patch", {{"minimizeToTrayOnClose", false}}}});

  for (const char* bad : {"draft-1", "0a1b2c3d-0000-4000-8000-00000000abc", "URN:UUID:0a1b2c3d-0000-4000-8000-00000000abcd"}) {
    EXPECT_EQ(host.call("communications_draft_close_guard", {{"editor", bad}, {"active", true}})["error"],
              "mail_draft_invalid")
        << bad;
  }
  ASSERT_EQ(host.call("communications_draft_close_guard", {{"editor", kEditor}, {"active", true}})["result"], nullptr);
  // Another spelling of the same UUID does not deregister it.
  host.call("communications_draft_close_guard", {{"editor", "0a1b2c3d-0000-4000-8000-00000000abcd"}, {"active", false}});

  // A close, then a quit before the answer: one event, to "main" only.
  host.platform("close_window", {{"label", "main"}});
  host.platform("menu", {{"item", "quit"}});
  EXPECT_TRUE(main_exists(host));
  auto sent = flushes(host);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["target"], "main");
  EXPECT_EQ(sent[0]["payload"], kEditor);

  // An answer naming another editor changes nothing; an unsaved answer to
  // the (upgraded) quit shows "main" and keeps running.
  EXPECT_EQ(host.call("communications_draft_finish_close",
                      {{"editor", "0a1b2c3d-0000-4000-8000-00000000abcd"}, {"saved", true}})["result"],
            nullptr);
  ASSERT_EQ(host.call("toggle_window_visibility")["result"], json({{"visible", false}}));
  ASSERT_EQ(host.call("communications_draft_finish_close", {{"editor", kEditor}, {"saved", false}})["result"], nullptr);
  EXPECT_EQ(host.platform("windows")["result"]["main"]["visible"], true);
  EXPECT_EQ(host.call("hotkey_status")["ok"], true);
  // Nothing pending now: an answer is ignored.
  EXPECT_EQ(host.call("communications_draft_finish_close", {{"editor", kEditor}, {"saved", true}})["result"], nullptr);
  EXPECT_TRUE(main_exists(host));

  // A saved answer to a close closes "main" once; the next close asks again.
  host.platform("close_window", {{"label", "main"}});
  ASSERT_EQ(flushes(host).size(), 2u);
  EXPECT_TRUE(main_exists(host));
  ASSERT_EQ(host.call("communications_draft_finish_close", {{"editor", kEditor}, {"saved", true}})["result"], nullptr);
  EXPECT_FALSE(main_exists(host));
  host.platform("create_window", {{"label", "main"}});
  host.platform("close_window", {{"label", "main"}});
  EXPECT_EQ(flushes(host).size(), 3u);
  EXPECT_TRUE(main_exists(host));

  // A saved answer to a quit quits.
  host.call("communications_draft_finish_close", {{"editor", kEditor}, {"saved", false}});
  host.call("app_quit");
  EXPECT_EQ(flushes(host).size(), 4u);
  EXPECT_EQ(host.call("hotkey_status")["ok"], true) << "the quit waits";
  host.call("communications_draft_finish_close", {{"editor", kEditor}, {"saved", true}});
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST_F(CommunicationsDraftCloseHeadless, WithoutAnEditorNothingWaits) {
  HeadlessProcess host(home.path().string(), env());
  ASSERT_EQ(host.call("startup_welcome_ready")["ok"], true);
  host.call("set_sidebar_prefs", {{"patch", {{"minimizeToTrayOnClose", false}}}});
  // Registered and deregistered again.
  host.call("communications_draft_close_guard", {{"editor", kEditor}, {"active", true}});
  host.call("communications_draft_close_guard", {{"editor", kEditor}, {"active", false}});
  host.platform("close_window", {{"label", "main"}});
  EXPECT_FALSE(main_exists(host));
  // A saved answer for a close that never waited, with "main" gone.
  EXPECT_EQ(host.call("communications_draft_finish_close", {{"editor", kEditor}, {"saved", true}})["result"], nullptr);
  host.platform("menu", {{"item", "quit"}});
  EXPECT_EQ(host.wait_exit(), 0);
  EXPECT_TRUE(flushes(host).empty());
}

}  // namespace
}  // namespace tovemar::testing
