// The updater commands through the headless host: the start-up check ends
// idle with a claimed cache, failures answer {kind, message}, binding errors
// stay strings.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/headless.h"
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

}  // namespace
}  // namespace tovemar
