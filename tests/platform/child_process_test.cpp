// Child programs: argument vectors reach the program untouched, outputs and
// input, working folder and environment, exit codes and signals, start
// failures, time-outs and stops, quitting ending every live child, and the
// children ending with an application killed outright (the installer aside).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/shell_services.h"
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

// Children of this process that are still copies of it (forked, never
// reached a program), reaped or not.
std::vector<pid_t> unstarted_copies() {
  std::vector<pid_t> out;
  std::ifstream self_comm("/proc/self/comm");
  std::string own;
  std::getline(self_comm, own);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size()) continue;
    pid_t ppid = 0;
    std::istringstream rest(stat.substr(close + 4));
    rest >> ppid;
    if (ppid == ::getpid() && stat.substr(open + 1, close - open - 1) == own) out.push_back(std::stoi(name));
  }
  return out;
}

// A child held up between fork and its program (as one caught in a
// sanitizer's runtime is) is ended by the start's own limit or stop: the
// start fails saying which, the child is reaped and nothing is left listed.
// Without a bound the start would wait for ever, so each start runs on a
// thread and a stuck one is freed by killing the copy.
TEST(PlatformChildProcess, AChildThatNeverReachesItsProgramIsStopped) {
  stall_children_before_exec_for_testing([](const ChildCommand& c) { return c.program == "/bin/sleep"; });
  struct Case {
    const char* name;
    std::chrono::milliseconds start_limit;
    bool stop;
    std::optional<ChildRunOptions> run;  // through run_child
  };
  std::atomic<bool> stop_now = false;
  const auto stop = [&] { return stop_now.load(); };
  const Case cases[] = {
      {"limit", 300ms, false, std::nullopt},
      {"stop", 0ms, true, std::nullopt},
      {"stop before the limit", 1h, true, std::nullopt},
      {"run's time-out", 0ms, false, ChildRunOptions{.timeout = 300ms}},
      {"run's stop", 0ms, false, ChildRunOptions{.stop = stop}},
  };
  for (const auto& c : cases) {
    stop_now = false;
    ChildCommand command{.program = "/bin/sleep", .args = {"30"}, .start_limit = c.start_limit};
    if (c.stop) command.start_stop = stop;
    std::optional<std::expected<ChildProcess, SpawnError>> spawned;
    std::optional<std::expected<ChildRunOutcome, SpawnError>> ran;
    std::atomic<bool> done = false;
    const auto began = std::chrono::steady_clock::now();
    std::thread starter([&] {
      if (c.run) {
        ran = run_child(command, *c.run);
      } else {
        spawned = ChildProcess::spawn(command);
      }
      done = true;
    });
    std::this_thread::sleep_for(100ms);
    const bool stopping = c.stop || (c.run && c.run->stop);
    EXPECT_FALSE(done) << c.name << ": the start waits for the child";
    if (stopping) stop_now = true;
    for (int i = 0; i < 250 && !done; ++i) std::this_thread::sleep_for(20ms);
    if (!done) {
      ADD_FAILURE() << c.name << ": the start still waits";
      for (pid_t pid : unstarted_copies()) ::kill(pid, SIGKILL);
    }
    starter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, 3s) << c.name;
    if (c.run) {
      ASSERT_TRUE(ran && *ran) << c.name;
      EXPECT_EQ((*ran)->timed_out, !stopping) << c.name;
      EXPECT_EQ((*ran)->stopped, stopping) << c.name;
      EXPECT_EQ((*ran)->exit.signal, SIGKILL) << c.name;
    } else {
      ASSERT_TRUE(spawned && !*spawned) << c.name;
      const auto& error = spawned->error();
      EXPECT_EQ(error.timed_out, !stopping) << c.name;
      EXPECT_EQ(error.stopped, stopping) << c.name;
      EXPECT_EQ(error.text, stopping ? kStartStoppedText : kStartTimedOutText) << c.name;
      EXPECT_FALSE(error.not_found()) << c.name;
    }
    EXPECT_TRUE(unstarted_copies().empty()) << c.name << ": the child is killed and reaped";
    EXPECT_EQ(live_child_count(), 0u) << c.name;
  }
  stall_children_before_exec_for_testing({});
  // A start that reports in time is not cut short by its bounds.
  auto quick = run_child({.program = "/bin/sh", .args = {"-c", "echo ran"}, .stdout_mode = ChildStream::Pipe,
                          .start_limit = 300ms, .start_stop = [] { return false; }},
                         {});
  ASSERT_TRUE(quick) << quick.error().text;
  EXPECT_EQ(quick->stdout_text, "ran\n");
}

// What the child does before its program (plain system calls) still gives the
// program the default signal actions and an empty mask, whatever this
// process ignores, handles or blocks.
TEST(PlatformChildProcess, TheProgramStartsWithDefaultSignals) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction handle {};
  handle.sa_handler = [](int) {};
  struct sigaction old_pipe {}, old_usr1 {}, old_int {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  ASSERT_EQ(::sigaction(SIGINT, &ignore, &old_int), 0);
  ASSERT_EQ(::sigaction(SIGUSR1, &handle, &old_usr1), 0);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask), 0);
  // grep reads its own status and changes no signal of its own first.
  auto run = run_child({.program = "grep", .args = {"-E", "^Sig(Ign|Blk):", "/proc/self/status"},
                        .stdout_mode = ChildStream::Pipe},
                       {});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);
  ASSERT_TRUE(run) << run.error().text;
  EXPECT_NE(run->stdout_text.find("SigBlk:\t0000000000000000"), std::string::npos) << run->stdout_text;
  EXPECT_NE(run->stdout_text.find("SigIgn:\t0000000000000000"), std::string::npos) << run->stdout_text;
}

// A program started from the file the caller opened (and checked) runs that
// file even after another took its name; a binary gets no copy of the
// descriptor, a "#!" script runs through it.
TEST(PlatformChildProcess, AProgramStartedFromItsDescriptorIsTheFileThatWasOpened) {
  TempDir dir;
  const auto program = dir.path() / "program";
  const auto swap_in = [&](const std::string& text) {
    const auto other = dir.path() / "other";
    { std::ofstream(other) << text; }
    std::filesystem::permissions(other, std::filesystem::perms::owner_all);
    std::filesystem::rename(other, program);
  };
  struct Case {
    const char* name;
    std::function<void()> write;  // the file that is opened
    std::vector<std::string> args;
    std::string expected;
  };
  const std::string list_fds = "for f in /proc/$$/fd/*; do readlink \"$f\"; done | grep -c program; exit 0";
  const Case cases[] = {
      {"script",
       [&] {
         { std::ofstream(program) << "#!/bin/sh\necho \"opened $1\"\n"; }
         std::filesystem::permissions(program, std::filesystem::perms::owner_all);
       },
       {"arg"},
       "opened arg\n"},
      {"binary", [&] { std::filesystem::copy_file("/bin/sh", program); }, {"-c", list_fds}, "0\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(program);
    c.write();
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    swap_in("#!/bin/sh\necho swapped\n");
    auto run = run_child({.program = program, .program_fd = fd, .args = c.args, .stdout_mode = ChildStream::Pipe}, {});
    ::close(fd);
    ASSERT_TRUE(run) << c.name << ": " << run.error().text;
    EXPECT_EQ(run->stdout_text, c.expected) << c.name;
  }
  // One that may not be run fails as the start of its path would.
  { std::ofstream(program) << "#!/bin/sh\n"; }
  std::filesystem::permissions(program, std::filesystem::perms::owner_read);
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto denied = ChildProcess::spawn({.program = program, .program_fd = fd});
  ::close(fd);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text, "Permission denied (os error 13)");
  EXPECT_EQ(live_child_count(), 0u);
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

// The address opener's program (xdg-open, here a stand-in on PATH that stays)
// is the user's: a session of its own, not among the children quitting ends.
TEST(PlatformChildProcess, TheAddressOpenersProgramOutlivesQuitting) {
  TempDir dir;
  const auto bin = dir.path() / "bin";
  std::filesystem::create_directories(bin);
  const auto record = dir.path() / "opened";
  {
    std::ofstream(bin / "xdg-open") << "#!/bin/sh\necho \"$$ $(cut -d' ' -f6 /proc/$$/stat) $1\" > '"
                                    << record.string() << ".part'\nmv '" << record.string() << ".part' '"
                                    << record.string() << "'\nexec sleep 30\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  tovemar::testing::ScopedEnv with_bin("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  ASSERT_TRUE(launch_desktop_handler("https://example.com/a b"));
  EXPECT_EQ(live_child_count(), 0u);
  terminate_all_children();
  allow_children_again();
  for (int i = 0; i < 250 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(20ms);
  std::ifstream in(record);
  pid_t pid = 0, session = 0;
  std::string url;
  in >> pid >> session;
  std::getline(in >> std::ws, url);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(session, pid) << "a session of its own";
  EXPECT_EQ(url, "https://example.com/a b");
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(ended(pid)) << "still running";
  ::kill(pid, SIGKILL);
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
