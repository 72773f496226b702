// Child programs: argument vectors reach the program untouched, outputs and
// input, working folder and environment, exit codes and signals, start
// failures, time-outs and stops, and quitting ending every live child.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "platform/child_process.h"
#include "support/jumping_clock.h"
#include "support/temp_dir.h"

namespace tovemar::platform {
namespace {

using namespace std::chrono_literals;
using tovemar::testing::TempDir;

ChildCommand sh(std::string script) {
  return ChildCommand{.program = "/bin/sh",
                      .args = {"-c", std::move(script), "sh"},
                      .stdout_mode = ChildStream::Pipe,
                      .stderr_mode = ChildStream::Pipe};
}

TEST(PlatformChildProcess, ArgumentsReachTheProgramWithoutAShell) {
  // Each argument arrives whole: no splitting, globbing or expansion.
  ChildCommand command{.program = "printf",
                       .args = {"[%s]\n", "two words", "$HOME", "*", "a;b|c", ""},
                       .stdout_mode = ChildStream::Pipe};
  auto run = run_child(command, {});
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_TRUE(run->exit.success());
  EXPECT_EQ(run->stdout_text, "[two words]\n[$HOME]\n[*]\n[a;b|c]\n[]\n");
}

TEST(PlatformChildProcess, StreamsFolderEnvironmentAndExit) {
  TempDir dir;
  ::setenv("TOVEMAR_CHILD_TEST_DROP", "gone", 1);
  auto command = sh("pwd; echo \"$TOVEMAR_CHILD_SET|${TOVEMAR_CHILD_TEST_DROP:-unset}\"; cat; echo oops >&2; exit 3");
  command.working_dir = dir.path();
  command.env_set = {{"TOVEMAR_CHILD_SET", "value"}};
  command.env_unset = {"TOVEMAR_CHILD_TEST_DROP"};
  command.stdin_mode = ChildStream::Pipe;
  command.stdin_data = "from input\n";
  auto run = run_child(command, {});
  ::unsetenv("TOVEMAR_CHILD_TEST_DROP");
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_EQ(run->exit.code, 3);
  EXPECT_FALSE(run->exit.success());
  EXPECT_EQ(run->stdout_text, std::filesystem::canonical(dir.path()).string() + "\nvalue|unset\nfrom input\n");
  EXPECT_EQ(run->stderr_text, "oops\n");
}

TEST(PlatformChildProcess, LargeOutputNeverStallsAndIsCappedAtTheLimit) {
  auto command = sh("head -c 3000000 /dev/zero; head -c 300000 /dev/zero >&2");
  command.output_limit = 1000000;
  auto run = run_child(command, {.timeout = 20s});
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_TRUE(run->exit.success());
  EXPECT_FALSE(run->timed_out);
  EXPECT_EQ(run->stdout_text.size(), 1000000u);
  EXPECT_EQ(run->stderr_text.size(), 300000u);
}

TEST(PlatformChildProcess, StartFailuresSayWhy) {
  TempDir dir;
  const auto plain = dir.path() / "not-executable";
  { std::ofstream(plain) << "#!/bin/sh\n"; }
  struct Case {
    std::filesystem::path program;
    bool not_found;
  } cases[] = {
      {dir.path() / "missing-program", true},
      {"tovemar-no-such-program-on-path", true},
      {dir.path() / "no-folder" / "program", true},
      {plain, false},  // exists, not executable
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn({.program = c.program});
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error().not_found(), c.not_found) << c.program << ": " << child.error().text;
    EXPECT_FALSE(child.error().text.empty());
  }
  EXPECT_EQ(live_child_count(), 0u);
}

TEST(PlatformChildProcess, TimeOutAndStopEndTheChildAndWhatItStarted) {
  TempDir dir;
  const auto marker = dir.path() / "grandchild-alive";
  // The grandchild would write the marker after a second unless the whole
  // process group ends with the child.
  auto command = sh("(sleep 1; touch '" + marker.string() + "') & sleep 30");
  const auto start = std::chrono::steady_clock::now();
  auto late = run_child(command, {.timeout = 200ms});
  ASSERT_TRUE(late) << late.error().text;
  EXPECT_TRUE(late->timed_out);
  EXPECT_FALSE(late->stopped);
  EXPECT_EQ(late->exit.signal, SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  int polls = 0;
  auto stopped = run_child(command, {.stop = [&] { return ++polls == 3; }});
  ASSERT_TRUE(stopped) << stopped.error().text;
  EXPECT_TRUE(stopped->stopped);
  EXPECT_FALSE(stopped->timed_out);

  std::this_thread::sleep_for(1300ms);
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(live_child_count(), 0u);
}

// Limits are measured on the monotonic clock the process runs on, so a test
// clock ends an hour's limit at once.
TEST(PlatformChildProcess, TimeLimitsRunOnTheInstalledClock) {
  const auto start = std::chrono::steady_clock::now();
  {
    tovemar::testing::JumpingClock clock(10min);
    auto late = run_child(sh("exec sleep 30"), {.timeout = 1h});
    ASSERT_TRUE(late) << late.error().text;
    EXPECT_TRUE(late->timed_out);
    auto child = ChildProcess::spawn(sh("exec sleep 30"));
    ASSERT_TRUE(child) << child.error().text;
    auto waited = child->wait_for(24h);
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_FALSE(*waited);
    child->terminate();
    EXPECT_TRUE(child->wait());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(live_child_count(), 0u);
}

TEST(PlatformChildProcess, TryWaitTerminateFromAnotherThreadAndDrop) {
  auto child = ChildProcess::spawn(sh("sleep 30"));
  ASSERT_TRUE(child) << child.error().text;
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(running->has_value());
  std::thread([&] { child->terminate(); }).join();
  auto ended = child->wait();
  ASSERT_TRUE(ended) << ended.error();
  EXPECT_EQ(ended->signal, SIGKILL);
  EXPECT_EQ(ended->code_or_signal(), 128 + SIGKILL);
  child->terminate();  // after the end: nothing to signal

  // Dropping a running child ends and reaps it.
  {
    auto dropped = ChildProcess::spawn(sh("sleep 30"));
    ASSERT_TRUE(dropped);
    EXPECT_EQ(live_child_count(), 1u);
  }
  EXPECT_EQ(live_child_count(), 0u);
}

TEST(PlatformChildProcess, QuittingEndsLiveChildrenAndRefusesNewOnes) {
  auto child = ChildProcess::spawn(sh("sleep 30"));
  ASSERT_TRUE(child);
  std::atomic<bool> done = false;
  std::thread waiter([&] {
    (void)child->wait();
    done = true;
  });
  terminate_all_children();
  waiter.join();
  EXPECT_TRUE(done);
  auto refused = ChildProcess::spawn(sh("true"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, kQuittingText);
  allow_children_again();
  auto again = run_child(sh("echo back"), {});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->stdout_text, "back\n");
}

// A program that replaces the application (its installer) is not ended by
// the application's quitting.
TEST(PlatformChildProcess, AnOutlivingChildSurvivesQuitting) {
  TempDir tmp;
  const auto done = tmp.path() / "done";
  ChildCommand command = sh("sleep 0.5; touch \"$0\"");
  command.args.back() = done.string();
  ASSERT_TRUE(spawn_outliving(command));
  EXPECT_EQ(live_child_count(), 0u);
  terminate_all_children();
  allow_children_again();
  for (int i = 0; i < 250 && !std::filesystem::exists(done); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::exists(done));
}

}  // namespace
}  // namespace tovemar::platform
