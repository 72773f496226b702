// The host killed at any point of a check and stage: the next start leaves a
// verified package or a clean cache, never a ready.json that names a partial
// or unverified installer, and never a "download.part".
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/headless.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"
#include "update_fixtures.h"

namespace tovemar {
namespace {

namespace fs = std::filesystem;
using testing::HeadlessProcess;
using testing::TempDir;

// Each round runs two processes over one home folder: the first is killed while it stages, the
// second starts normally and is judged. Its reported state and the folder's listing must tell the
// same story, so a package that is announced but incomplete fails, and so does a file that nothing
// announces.
TEST(UpdaterCrash, AKillDuringStagingLeavesAVerifiedPackageOrACleanCache) {
  updater::fixtures::SigningKey key;
  ASSERT_TRUE(key.ok());
  const std::string installer = updater::fixtures::installer_bytes(4u << 20, (4u << 20) - 100);
  const std::string signature = key.sign(installer);
  testing::LoopbackServer server;
  // The feed is built per request, so the origin is read when a host asks and not here, before
  // start() has run.
  server.server().Get("/feed.json", [&](const httplib::Request&, httplib::Response& res) {
    const nlohmann::json feed = {
        {"version", "1.4.0"},
        {"platforms", {{"windows-x86_64", {{"url", server.origin() + "/setup.exe"}, {"signature", signature}}}}}};
    res.set_content(feed.dump(), "application/json");
  });
  // Sent in pieces with pauses, so that a kill can land inside the download.
  server.server().Get("/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(installer.size(), "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // 4 MiB in pieces of 256 KiB makes 16 pieces, each after a 10 ms
                               // pause, so the download lasts at least 160 ms. The later fixed
                               // delays are spread around that span. The min keeps the last piece
                               // inside the string.
                               const std::size_t n = std::min<std::size_t>(256 * 1024, installer.size() - offset);
                               std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               return sink.write(installer.data() + offset, n);
                             });
  });
  server.start();

  TempDir home;
  const std::map<std::string, std::string> env = {{"TOVEMAR_UPDATER_ENDPOINT", server.origin() + "/feed.json"},
                                                  {"TOVEMAR_UPDATER_PUBKEY", key.public_key_setting()}};
  const fs::path updates = home.path() / ".local/share/cloud.oderin.tovemar/updates";
  // The fixed seed makes the four drawn delays the same on every run, so a failing delay can be
  // tried again.
  std::mt19937 random(20261216);
  std::set<std::string> outcomes;
  // Kill points from before the feed is read to after the staging ended.
  for (int delay_ms : {0, 40, 80, 120, 160, 200, 260, 400, -1, -1, -1, -1}) {
    // Drawn delays lie between 0 and 499 ms. The replacement comes before the trace, which would
    // otherwise print -1.
    if (delay_ms < 0) delay_ms = static_cast<int>(random() % 500);
    SCOPED_TRACE(delay_ms);
    {
      // The inner scope ends this process object before the second host opens the same home.
      HeadlessProcess host(home.path().string(), env);
      host.platform("settle");
      // Each round starts without a package, so each one downloads again.
      fs::remove(updates / "ready.json");
      // Sent without waiting for the answer: a wait would put the kill after the staging instead
      // of inside it.
      host.send_line(R"({"id":"stage","cmd":"updater_check_and_stage","args":{}})");
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      host.kill_hard();
    }
    // Looked at between the kill and the restart, because the next start removes the partial file
    // and with it the only sign that the kill hit the download.
    if (fs::exists(updates / "download.part")) outcomes.insert("killed while downloading");
    HeadlessProcess host(home.path().string(), env);
    host.platform("settle");
    const auto state = host.call("updater_state_get")["result"];
    EXPECT_EQ(state["phase"], "idle") << state;
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(updates)) names.insert(e.path().filename().string());
    EXPECT_FALSE(names.contains("download.part"));
    EXPECT_FALSE(names.contains("ready.json.tmp"));
    if (state["readyPackage"].is_null()) {
      // The whole set is compared, so an installer left behind without its ready.json fails here
      // too.
      EXPECT_EQ(names, (std::set<std::string>{".lock", ".tovemar-updater-cache"}));
      outcomes.insert("clean");
    } else {
      EXPECT_EQ(state["readyPackage"]["version"], "1.4.0");
      EXPECT_EQ(names, (std::set<std::string>{".lock", ".tovemar-updater-cache", "ready.json",
                                             "Tovemar_1.4.0_x64-setup.exe"}));
      // The name alone would not show a truncated file, so all bytes are compared with what was
      // served.
      EXPECT_EQ(testing::read_file(updates / "Tovemar_1.4.0_x64-setup.exe"), installer);
      outcomes.insert("staged");
    }
  }
  // These two guard the test itself: if the delays no longer hit a download, the rounds would pass
  // without having tried the case. A "staged" round is recorded but not demanded.
  EXPECT_TRUE(outcomes.contains("clean"));
  EXPECT_TRUE(outcomes.contains("killed while downloading"));
  std::string seen;
  for (const auto& o : outcomes) seen += o + "; ";
  RecordProperty("outcomes", seen);
}

// Quitting during a download that has stalled ends it at once rather than
// after its 30 s read time-out, and the next start clears what it left.
TEST(UpdaterCrash, QuittingEndsADownloadInFlight) {
  updater::fixtures::SigningKey key;
  ASSERT_TRUE(key.ok());
  testing::LoopbackServer server;
  // Set on a server thread and polled by the test's thread, hence atomic.
  std::atomic<bool> downloading{false};
  server.server().Get("/feed.json", [&](const httplib::Request&, httplib::Response& res) {
    const nlohmann::json feed = {
        {"version", "1.4.0"},
        {"platforms", {{"windows-x86_64", {{"url", server.origin() + "/setup.exe"}, {"signature", "c2ln"}}}}}};
    res.set_content(feed.dump(), "application/json");
  });
  server.server().Get("/setup.exe", [&](const httplib::Request&, httplib::Response& res) {
    // The response promises 1 MiB but delivers 1000 bytes, so the client goes on waiting for the
    // rest.
    res.set_content_provider(1u << 20, "application/octet-stream",
                             [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // The second call comes with offset 1000 and blocks here. Whatever
                               // wait() returns, "&& false" makes the result false, which breaks
                               // the response off.
                               if (offset > 0) return server.gate().wait(std::chrono::seconds(40)) && false;
                               downloading = true;
                               return sink.write(std::string(1000, 'x').data(), 1000);
                             });
  });
  server.start();
  TempDir home;
  const std::map<std::string, std::string> env = {{"TOVEMAR_UPDATER_ENDPOINT", server.origin() + "/feed.json"},
                                                  {"TOVEMAR_UPDATER_PUBKEY", key.public_key_setting()},
                                                  {"TOVEMAR_HEADLESS_DRAIN_MS", "100"}};
  {
    HeadlessProcess host(home.path().string(), env);
    host.platform("settle");
    host.send_line(R"({"id":"stage","cmd":"updater_check_and_stage","args":{}})");
    for (int i = 0; i < 500 && !downloading; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(downloading);
    const auto started = std::chrono::steady_clock::now();
    host.close_input();
    EXPECT_EQ(host.wait_exit(std::chrono::seconds(20)), 0);
    // Eight seconds is well below both the 30 s read time-out and the gate's 40 s, so neither can
    // be what ended the download.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(8));
  }
  // Opened only after the host has gone, so the stall cannot have ended early; it frees the
  // handler still waiting in the server.
  server.gate().open();
  HeadlessProcess host(home.path().string(), env);
  host.platform("settle");
  const fs::path updates = home.path() / ".local/share/cloud.oderin.tovemar/updates";
  EXPECT_FALSE(fs::exists(updates / "download.part"));
  EXPECT_EQ(host.call("updater_state_get")["result"]["phase"], "idle");
}

}  // namespace
}  // namespace tovemar
