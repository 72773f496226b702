// The updater commands through the headless host: the start-up check ends
// idle with a claimed cache, failures answer {kind, message}, binding errors
// stay strings.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <httplib.h>

#include "support/headless.h"
#include "support/loopback_server.h"
#include "update_fixtures.h"
#include "support/temp_dir.h"

namespace tovemar {
namespace {

using testing::HeadlessProcess;
using testing::TempDir;

TEST(UpdaterHost, StartUpCheckEndsIdleAndFailuresAreObjects) {
  TempDir home;
  HeadlessProcess host(home.path().string());
  host.platform("settle");

  const auto state = host.call("updater_state_get");
  ASSERT_EQ(state["ok"], true) << state;
  EXPECT_EQ(state["result"].dump(), R"({"installable":false,"lastError":null,"phase":"idle","readyPackage":null})");
  const auto updates = home.path() / ".local/share/cloud.oderin.tovemar/updates";
  EXPECT_TRUE(std::filesystem::exists(updates / ".tovemar-updater-cache"));
  EXPECT_TRUE(std::filesystem::exists(updates / ".lock"));

  const auto reserve = host.call("updater_install_reserve", {{"expectedVersion", "1.2.3"}});
  EXPECT_EQ(reserve["ok"], false);
  EXPECT_EQ(reserve["error"], (nlohmann::json{{"kind", "notReady"}, {"message", "No verified update is ready."}}));

  const auto release = host.call("updater_install_release", {{"token", "x"}});
  EXPECT_EQ(release["error"],
            (nlohmann::json{{"kind", "notReady"}, {"message", "Update installation reservation is not valid."}}));

  const auto missing = host.call("updater_install_reserve");
  ASSERT_TRUE(missing["error"].is_string()) << missing;
  EXPECT_TRUE(missing["error"].get<std::string>().starts_with(
      "invalid args `expectedVersion` for command `updater_install_reserve`"))
      << missing;

  // The refusals left the status as it was.
  EXPECT_EQ(host.call("updater_state_get")["result"]["phase"], "idle");
}

// A feed offering 1.4.0 and its signed installer.
struct FeedServer {
  explicit FeedServer(const updater::fixtures::SigningKey& key)
      : installer(updater::fixtures::installer_bytes(300'000, 200'000)) {
    const std::string signature = key.sign(installer);
    server.server().Get("/feed.json", [this, signature](const httplib::Request&, httplib::Response& res) {
      const nlohmann::json feed = {
          {"version", "1.4.0"},
          {"platforms", {{"windows-x86_64", {{"url", server.origin() + "/setup.exe"}, {"signature", signature}}}}}};
      res.set_content(feed.dump(), "application/json");
    });
    server.server().Get("/setup.exe", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(installer, "application/octet-stream");
    });
    server.start();
  }
  std::string installer;
  testing::LoopbackServer server;
};

TEST(UpdaterHost, ChecksStagesReservesAndInstalls) {
  updater::fixtures::SigningKey key;
  ASSERT_TRUE(key.ok());
  FeedServer feed(key);
  TempDir home;
  // The recorder answers the launch as started.
  const std::map<std::string, std::string> env = {{"TOVEMAR_UPDATER_ENDPOINT", feed.server.origin() + "/feed.json"},
                                                  {"TOVEMAR_UPDATER_PUBKEY", key.public_key_setting()},
                                                  {"TOVEMAR_UPDATER_LAUNCH_CODE", "33"}};
  {
    HeadlessProcess host(home.path().string(), env);
    host.platform("settle");
    const auto staged = host.call("updater_check_and_stage");
    ASSERT_EQ(staged["ok"], true) << staged;
    EXPECT_EQ(staged["result"]["readyPackage"],
              (nlohmann::json{{"version", "1.4.0"}, {"sizeBytes", 300000}, {"installerFormat", "pe"}}));
    EXPECT_EQ(staged["result"]["installable"], true);

    const auto token = host.call("updater_install_reserve", {{"expectedVersion", " 1.4.0 "}});
    ASSERT_EQ(token["ok"], true) << token;
    const auto again = host.call("updater_check_and_stage");
    EXPECT_EQ(again["error"], (nlohmann::json{{"kind", "busy"},
                                              {"message", "Another update operation is already in progress."}}));
    const auto blocked = host.call("updater_install_ready", {{"token", token["result"]}, {"blockers", {"sync"}}});
    EXPECT_EQ(blocked["error"]["kind"], "blocked") << blocked;
    const auto binding = host.call("updater_install_ready", {{"token", 5}});
    EXPECT_TRUE(binding["error"].is_string()) << binding;
  }
  // A new process finds the package again at start-up, and installs it.
  HeadlessProcess host(home.path().string(), env);
  host.platform("settle");
  EXPECT_EQ(host.call("updater_state_get")["result"]["readyPackage"]["version"], "1.4.0");
  const auto token = host.call("updater_install_reserve", {{"expectedVersion", "1.4.0"}});
  ASSERT_EQ(token["ok"], true) << token;
  const auto done = host.call("updater_install_ready", {{"token", token["result"]}, {"blockers", nlohmann::json::array()}});
  ASSERT_EQ(done["ok"], true) << done;
  EXPECT_EQ(done["result"]["phase"], "installing");
  EXPECT_EQ(host.wait_exit(), 0);
}

// Without the recorder the host really starts the staged package, which is
// the Windows installer: this system cannot start it, so the install ends as
// the degraded launch failure, the host keeps answering, and a restart finds
// the package ready but never sends the user round through "installing".
TEST(UpdaterHost, AnInstallThisSystemCannotStartEndsDegradedAndKeepsRunning) {
  updater::fixtures::SigningKey key;
  ASSERT_TRUE(key.ok());
  FeedServer feed(key);
  TempDir home;
  const std::map<std::string, std::string> env = {{"TOVEMAR_UPDATER_ENDPOINT", feed.server.origin() + "/feed.json"},
                                                  {"TOVEMAR_UPDATER_PUBKEY", key.public_key_setting()}};
  const nlohmann::json degraded = {{"kind", "installLaunchFailedDegraded"},
                                   {"message", "The update could not be launched; Local AI was stopped."}};
  const nlohmann::json package = {{"version", "1.4.0"}, {"sizeBytes", 300000}, {"installerFormat", "pe"}};
  const auto install = [&](HeadlessProcess& host) {
    const auto token = host.call("updater_install_reserve", {{"expectedVersion", "1.4.0"}});
    EXPECT_EQ(token["ok"], true) << token;
    return host.call("updater_install_ready", {{"token", token["result"]}, {"blockers", nlohmann::json::array()}});
  };
  {
    HeadlessProcess host(home.path().string(), env);
    host.platform("settle");
    ASSERT_EQ(host.call("updater_check_and_stage")["result"]["readyPackage"], package);
    const auto failed = install(host);
    EXPECT_EQ(failed["ok"], false) << failed;
    EXPECT_EQ(failed["error"], degraded);
    // Still running, the package kept, the failure shown.
    const auto state = host.call("updater_state_get");
    ASSERT_EQ(state["ok"], true) << state;
    EXPECT_EQ(state["result"]["phase"], "error");
    EXPECT_EQ(state["result"]["lastError"]["kind"], "installLaunchFailedDegraded");
    EXPECT_EQ(state["result"]["readyPackage"], package);
    EXPECT_EQ(host.call("hotkey_status")["ok"], true);
    host.close_input();
    EXPECT_EQ(host.wait_exit(), 0);
  }
  // The next start publishes the verified package again (the start-up check
  // knows nothing of the failed launch); installing it fails the same way
  // instead of quitting the application.
  HeadlessProcess host(home.path().string(), env);
  host.platform("settle");
  const auto state = host.call("updater_state_get");
  EXPECT_EQ(state["result"]["phase"], "idle") << state;
  EXPECT_EQ(state["result"]["readyPackage"], package);
  EXPECT_EQ(install(host)["error"], degraded);
  EXPECT_EQ(host.call("updater_state_get")["result"]["phase"], "error");
  host.close_input();
  EXPECT_EQ(host.wait_exit(), 0);
}

TEST(UpdaterHost, FeedFetchRejectsWithItsKind) {
  TempDir home;
  HeadlessProcess host(home.path().string());
  const auto empty = host.call("fetch_update_feed", {{"input", {{"url", " "}}}});
  EXPECT_EQ(empty["error"], (nlohmann::json{{"kind", "ParseError"}, {"message", "Update feed URL is required."}}));
  const auto array_form = host.call("fetch_update_feed", {{"input", {"/relative"}}});
  EXPECT_EQ(array_form["error"]["kind"], "ParseError") << array_form;
}

// A feed server that never ends its body: chunks of JSON-looking text until
// the client hangs up or the test's bound (64 MiB) is reached.
struct EndlessFeed {
  EndlessFeed() {
    server.server().Get("/feed.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
        static const std::string chunk = "{\"version\":\"9.9.9\",\"pad\":\"" + std::string(64 * 1024, 'x');
        if (sent.load() >= kBound) {
          sink.done();
          return true;
        }
        if (!sink.write(chunk.data(), chunk.size())) return false;
        sent += chunk.size();
        return true;
      });
    });
    server.start();
  }
  static constexpr std::size_t kBound = 64u << 20;
  std::atomic<std::size_t> sent{0};
  testing::LoopbackServer server;
};

// The most the process has held, in KiB.
long peak_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// An endless feed is refused as an unreadable feed once the cap is reached,
// by the check and by the feed fetch, without the host growing with it.
TEST(UpdaterHost, AnEndlessFeedIsRefusedWithMemoryFlat) {
  EndlessFeed feed;
  TempDir home;
  const std::string url = feed.server.origin() + "/feed.json";
  HeadlessProcess host(home.path().string(), {{"TOVEMAR_UPDATER_ENDPOINT", url}});
  host.platform("settle");
  const long before = peak_kib(host.pid());
  ASSERT_GT(before, 0);

  const auto checked = host.call("updater_check_and_stage");
  ASSERT_EQ(checked["ok"], true) << checked.dump().substr(0, 500);
  EXPECT_EQ(checked["result"]["phase"], "error");
  EXPECT_EQ(checked["result"]["lastError"],
            (nlohmann::json{{"kind", "offline"},
                            {"transient", true},
                            {"detail", "update feed request failed: error reading response body | the response body "
                                       "is larger than 1048576 bytes"}}));

  const auto fetched = host.call("fetch_update_feed", {{"input", {{"url", url}}}});
  ASSERT_EQ(fetched["ok"], false) << fetched.dump().substr(0, 500);
  EXPECT_EQ(fetched["error"]["kind"], "ParseError");
  EXPECT_TRUE(fetched["error"]["message"].get<std::string>().starts_with("Failed reading update feed payload: "))
      << fetched;
  EXPECT_NE(fetched["error"]["message"].get<std::string>().find("the response body is larger than 1048576 bytes"),
            std::string::npos)
      << fetched;

  // Both stopped reading soon after the cap: the server sent far less than
  // its bound, and the host's peak stayed within a few MiB.
  EXPECT_LT(feed.sent.load(), EndlessFeed::kBound / 4);
  const long after = peak_kib(host.pid());
  EXPECT_LT(after - before, 16 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_EQ(host.call("updater_state_get")["ok"], true);
}

}  // namespace
}  // namespace tovemar
