// Child programs: argument vectors reach the program untouched, outputs and
// input, working folder and environment, exit codes and signals, start
// failures, time-outs and stops, quitting ending every live child, and the
// children ending with an application killed outright (the installer aside).
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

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

// The child reports why its program did not start with the system's own
// words, whatever failed before the program ran.
TEST(PlatformChildProcess, StartFailuresKeepTheSystemsWording) {
  TempDir dir;
  const auto plain = dir.path() / "not-executable";
  { std::ofstream(plain) << "#!/bin/sh\n"; }
  const auto bare = dir.path() / "no-interpreter-line";
  { std::ofstream(bare) << "\x7f" "ELF garbage"; }
  std::filesystem::permissions(bare, std::filesystem::perms::owner_all);
  // Found on the path only as a file that may not be run.
  const auto path_dir = dir.path() / "bin";
  std::filesystem::create_directories(path_dir);
  { std::ofstream(path_dir / "tovemar-path-plain") << "#!/bin/sh\n"; }
  tovemar::testing::ScopedEnv path("PATH", path_dir.string() + ":/usr/bin");
  struct Case {
    ChildCommand command;
    std::string text;
  } cases[] = {
      {{.program = dir.path() / "missing-program"}, "No such file or directory (os error 2)"},
      {{.program = "tovemar-no-such-program-on-path"}, "No such file or directory (os error 2)"},
      {{.program = ""}, "No such file or directory (os error 2)"},
      {{.program = plain}, "Permission denied (os error 13)"},
      {{.program = "tovemar-path-plain"}, "Permission denied (os error 13)"},
      {{.program = bare}, "Exec format error (os error 8)"},
      {{.program = "/bin/true", .working_dir = dir.path() / "no-such-folder"}, "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    auto child = ChildProcess::spawn(c.command);
    ASSERT_FALSE(child) << c.command.program;
    EXPECT_EQ(child.error().text, c.text) << c.command.program;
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

// A process's state letter from /proc; nothing once it is gone.
std::optional<char> process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return std::nullopt;
  return stat[close + 2];
}

// Gone, or dead and waiting for a parent to collect it.
bool ended(pid_t pid) {
  const auto state = process_state(pid);
  return !state || *state == 'Z' || *state == 'X';
}

// The system signals a child when the thread that started it ends, not the
// process: a child started on a job's thread must live on after that thread
// is gone, for as long as the application runs.
TEST(PlatformChildProcess, AChildStartedOnAThreadThatEndsRunsOn) {
  std::vector<std::optional<ChildProcess>> children(3);
  for (auto& slot : children) {
    std::thread([&slot] {
      auto child = ChildProcess::spawn(sh("exec sleep 30"));
      if (child) slot.emplace(std::move(*child));
    }).join();
  }
  TempDir dir;
  const auto done = dir.path() / "done";
  std::thread([&] {
    auto command = sh("sleep 0.6; touch \"$0\"");
    command.args.back() = done.string();
    ASSERT_TRUE(spawn_detached(command));
  }).join();
  // The signal follows the thread's end by a moment.
  std::this_thread::sleep_for(400ms);
  for (auto& child : children) {
    ASSERT_TRUE(child);
    auto running = child->try_wait();
    ASSERT_TRUE(running) << running.error();
    EXPECT_FALSE(running->has_value()) << "ended with " << (*running)->code_or_signal();
  }
  for (int i = 0; i < 250 && !std::filesystem::exists(done); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(std::filesystem::exists(done));
}

// The application's part of the test below, run by this test binary started
// again with TOVEMAR_TEST_CHILD_HOST naming a folder: one child of each way
// of starting, each writing its pid to "<way>.pid", then a wait for the kill.
TEST(PlatformChildProcessHost, Work) {
  const char* folder = std::getenv("TOVEMAR_TEST_CHILD_HOST");
  if (folder == nullptr) GTEST_SKIP() << "the killed application's part";
  const std::filesystem::path dir = folder;
  auto writes_pid = [&](const std::string& way) {
    ChildCommand command{.program = "/bin/sh", .args = {"-c", "echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 30",
                                                        (dir / (way + ".pid")).string()}};
    return command;
  };
  std::optional<ChildProcess> waited;
  // Started on a thread that ends first: its death must not end the child.
  std::thread([&] {
    auto child = ChildProcess::spawn(writes_pid("spawn"));
    ASSERT_TRUE(child) << child.error().text;
    waited.emplace(std::move(*child));
  }).join();
  std::thread run([&] { (void)run_child(writes_pid("run"), {}); });
  ASSERT_TRUE(spawn_detached(writes_pid("detached")));
  ASSERT_TRUE(spawn_outliving(writes_pid("outliving")));
  std::this_thread::sleep_for(30s);
  run.join();
}

// A kill -9 of the application ends every child it started, at once, except
// the installer that is meant to replace it.
TEST(PlatformChildProcess, AKilledApplicationTakesItsChildrenAlong) {
  TempDir dir;
  ChildCommand command{.program = std::filesystem::read_symlink("/proc/self/exe"),
                       .args = {"--gtest_filter=PlatformChildProcessHost.Work"},
                       .env_set = {{"TOVEMAR_TEST_CHILD_HOST", dir.path().string()}}};
  auto host = ChildProcess::spawn(command);
  ASSERT_TRUE(host) << host.error().text;
  struct Way {
    const char* name;
    bool outlives;
  } const ways[] = {{"spawn", false}, {"run", false}, {"detached", false}, {"outliving", true}};
  std::vector<pid_t> pids;
  for (const auto& way : ways) {
    const auto file = dir.path() / (std::string(way.name) + ".pid");
    for (int i = 0; i < 1000 && !std::filesystem::exists(file); ++i) std::this_thread::sleep_for(20ms);
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0) << way.name;
    pids.push_back(pid);
  }
  // Still running while the application is.
  std::this_thread::sleep_for(200ms);
  for (std::size_t i = 0; i < pids.size(); ++i) EXPECT_FALSE(ended(pids[i])) << ways[i].name;

  ASSERT_EQ(::kill(host->pid(), SIGKILL), 0);
  auto exit = host->wait();
  ASSERT_TRUE(exit) << exit.error();
  EXPECT_EQ(exit->signal, SIGKILL);
  std::this_thread::sleep_for(1s);
  for (std::size_t i = 0; i < pids.size(); ++i) EXPECT_EQ(ended(pids[i]), !ways[i].outlives) << ways[i].name;
  for (pid_t pid : pids) {
    if (!ended(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace
}  // namespace tovemar::platform
