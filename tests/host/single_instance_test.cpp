// One running instance per user: a second start leaves before it touches
// the data folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/headless.h"
#include "support/temp_dir.h"

namespace tovemar::testing {
namespace {

const std::string kQuit = R"({"id":1,"cmd":"hotkey_status"})"
                          "\n";

TEST(HostSingleInstance, SecondStartLeavesQuietlyBeforeTheDataFolderIsTouched) {
  TempDir home;
  const auto data = home.path() / ".local/share/cloud.oderin.tovemar";
  std::filesystem::create_directories(data);
  // A purge folder that cannot be listed: every start that reaches the purge
  // scan says so on standard error.
  write_file(data / "pending-account-purges", "not a folder");

  HeadlessProcess first(home.path().string());
  ASSERT_EQ(first.call("hotkey_status")["ok"], true);

  const auto second = HeadlessProcess::run_to_end(home.path().string(), {}, {}, kQuit);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.err, "Tovemar is already running.\n");
  EXPECT_EQ(second.out, "");

  // The first instance goes on; once it has ended a new start succeeds.
  EXPECT_EQ(first.call("hotkey_status")["ok"], true);
  EXPECT_EQ(first.wait_exit(), 0);
  const auto third = HeadlessProcess::run_to_end(home.path().string(), {}, {}, kQuit);
  EXPECT_EQ(third.exit_code, 0);
  EXPECT_NE(third.out.find(R"("id":1,"ok":true)"), std::string::npos);
  EXPECT_NE(third.err.find("[tovemar] Could not scan deleted-account cleanup records."), std::string::npos);
}

TEST(HostSingleInstance, TheLockLivesInTheRuntimeFolderWhenThereIsOne) {
  TempDir runtime;
  TempDir home_a;
  TempDir home_b;
  const std::map<std::string, std::string> env{{"XDG_RUNTIME_DIR", runtime.path().string()}};
  HeadlessProcess first(home_a.path().string(), env);
  ASSERT_EQ(first.call("hotkey_status")["ok"], true);
  EXPECT_TRUE(std::filesystem::exists(runtime.path() / "tovemar-desktop-singleton.lock"));

  // Another data folder, same runtime folder: still the same user's desktop.
  const auto second = HeadlessProcess::run_to_end(home_b.path().string(), env, {}, kQuit);
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.err, "Tovemar is already running.\n");
  EXPECT_FALSE(std::filesystem::exists(home_b.path() / ".local/share/cloud.oderin.tovemar/tovemar.sqlite3"));
}

TEST(HostSingleInstance, ALockThatCannotBeMadeIsAFailure) {
  TempDir home;
  TempDir runtime;
  const auto missing = runtime.path() / "gone";
  const auto run = HeadlessProcess::run_to_end(home.path().string(), {{"XDG_RUNTIME_DIR", missing.string()}}, {},
                                               kQuit);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "failed to create single-instance mutex: No such file or directory (os error 2)\n");
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".local/share/cloud.oderin.tovemar/tovemar.sqlite3"));
}

}  // namespace
}  // namespace tovemar::testing
