// Running the outside programs of a job: cancel, time-out, a missing or
// unstartable program, failed runs kept as the last failure, and the
// speech-to-text command line with the options its help text lists.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <functional>
#include <thread>
#include <utility>

#include "features/transcription/commands/sidecar_process.h"
#include "features/transcription/store/job_registry.h"
#include "platform/child_process.h"
#include "support/jumping_clock.h"
#include "support/temp_dir.h"
#include "util/files.h"

namespace tovemar::transcription {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so a missing log shows up as a failed
// comparison and not as an exception.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Programs are small shell scripts written into a temporary folder and run for real, so exit
// codes, signals and stops come from the operating system. state_ holds the job table and the last
// process failure, and since it lives as long as one test, a failure left by an earlier run in
// that test is still there for later checks.
class TranscriptionSidecarProcess : public ::testing::Test {
 protected:
  // The unnamed stream closes at the end of its statement, before the script is run. That matters
  // because Linux refuses to execute a file that is still open for writing. Passing false leaves
  // out the execute permission, so that starting the program fails.
  fs::path script(const std::string& name, const std::string& body, bool executable = true) {
    const fs::path path = dir_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), executable ? 0755 : 0644);
    return path;
  }
  // The stage decides which error key a failure gets, and the default limit of 30 seconds is long
  // enough not to interfere with scripts that end by themselves.
  SidecarRun run_of(const fs::path& program, std::string stage = "normalize", std::uint64_t timeout = 30) {
    SidecarRun run;
    run.stage = std::move(stage);
    run.runtime_source = SidecarRuntimeSource::DevFallback;
    run.program = program;
    run.working_dir = dir_.path();
    run.timeout_seconds = timeout;
    return run;
  }
  // Gives each run a fresh entry. It is not in the job table, so a test that needs the job to be
  // found there adds it itself.
  SharedJobEntry entry() { return new_job_entry({.job_id = "j", .session_id = "s", .workspace_id = "default"}); }

  // Runs `run` on a registered job that is stopped 300 ms in, once by the
  // user's cancel and once by the retirement of the job's workspace, which
  // stops a job the same way; `check` looks at the outcome of each.
  template <class Run, class Check>
  void run_stopped_each_way(Run run, Check check) {
    // Cancel works on the entry directly, while retirement goes through state_ by workspace and
    // session. That is why the job is put into the table first.
    const std::pair<const char*, std::function<void(SharedJobEntry&)>> stops[] = {
        {"cancel", [](SharedJobEntry& job) { cancel_job_entry(**job->lock()); }},
        {"retirement", [&](SharedJobEntry&) { stop_workspace_transcription_jobs(state_, "default", "s"); }},
    };
    for (const auto& [name, stop] : stops) {
      SCOPED_TRACE(name);
      // Each way of stopping gets its own entry, so the state left by the first stop cannot end
      // the second run early.
      auto job = entry();
      (**state_.jobs->lock())["j"] = job;
      std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop(job);
      });
      const auto began = std::chrono::steady_clock::now();
      auto outcome = run(job);
      // A std::thread that is destroyed without a join ends the whole program, and the lambda
      // refers to the local job, so the join must come before the end of the round.
      stopper.join();
      // Three seconds is well below both the 900-second limit and the eight-second probe used by
      // the callers, so a pass means that the stop itself ended the run.
      EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
      check(job, outcome);
      (**state_.jobs->lock()).erase("j");
    }
  }

  // Declared before state_ because state_ is built from its path; members are destroyed in
  // reverse, so the folder outlives the state.
  tovemar::testing::TempDir dir_;
  TranscriptionState state_ = transcription_state_new(dir_.path(), std::nullopt);
};

TEST_F(TranscriptionSidecarProcess, FailuresAreKeptWithWhatTheProgramSaid) {
  // Output on stderr alone does not make a failure; the exit code of 0 decides.
  const auto ok = script("ok.sh", "echo fine >&2\nexit 0\n");
  ASSERT_TRUE(run_sidecar_process(state_, entry(), run_of(ok)));
  EXPECT_FALSE(last_process_failure(state_)) << "success records nothing";

  // The path in the message contains a blank. The kept snippet must show "[path]" in its place and
  // nothing of "/tmp", while command_path and working_dir are kept in full.
  const auto paths = script("paths.sh", "echo \"cannot open /tmp/in put/a.wav: no such file\" >&2\nexit 1\n");
  EXPECT_EQ(run_sidecar_process(state_, entry(), run_of(paths)).error(), "ai.transcription.error.runtimeProcessFailed");
  auto failure = last_process_failure(state_);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->exit_code, 1);
  EXPECT_EQ(failure->stage, "normalize");
  EXPECT_EQ(failure->runtime_source, SidecarRuntimeSource::DevFallback);
  EXPECT_EQ(failure->command_path, paths.string());
  EXPECT_EQ(failure->working_dir, dir_.path().string());
  ASSERT_TRUE(failure->stderr_snippet);
  EXPECT_NE(failure->stderr_snippet->find("[path]"), std::string::npos) << *failure->stderr_snippet;
  EXPECT_EQ(failure->stderr_snippet->find("/tmp"), std::string::npos);

  const auto quiet = script("quiet.sh", "exit 2\n");
  // A non-zero exit in the "transcribe" stage gives safeRuntimeFailed, where "normalize" gives
  // runtimeProcessFailed. A program that wrote nothing leaves the snippet unset.
  EXPECT_EQ(run_sidecar_process(state_, entry(), run_of(quiet, "transcribe")).error(),
            "ai.transcription.error.safeRuntimeFailed");
  failure = last_process_failure(state_);
  EXPECT_EQ(failure->exit_code, 2);
  EXPECT_FALSE(failure->stderr_snippet);

  // The shell kills itself, so the system reports a signal instead of an exit code, and the
  // failure keeps the code unset instead of making up a number.
  const auto killed = script("killed.sh", "kill -9 $$\n");
  EXPECT_EQ(run_sidecar_process(state_, entry(), run_of(killed)).error(), "ai.transcription.error.runtimeProcessFailed");
  EXPECT_FALSE(last_process_failure(state_)->exit_code) << "ended by a signal: no exit code";

  // An absent program has its own key, and spawn_error is what tells a failed start from a program
  // that ran and failed.
  EXPECT_EQ(run_sidecar_process(state_, entry(), run_of(dir_.path() / "absent")).error(),
            "ai.transcription.error.runtimeMissing");
  failure = last_process_failure(state_);
  EXPECT_FALSE(failure->exit_code);
  EXPECT_TRUE(failure->spawn_error);
  EXPECT_FALSE(failure->stderr_snippet);

  const auto denied = script("denied.sh", "exit 0\n", false);
  // In this stage a program that may not be executed gives the same key as one that exits with an
  // error, so the record's spawn_error is needed to tell them apart.
  EXPECT_EQ(run_sidecar_process(state_, entry(), run_of(denied, "transcribe")).error(),
            "ai.transcription.error.safeRuntimeFailed");
  EXPECT_TRUE(last_process_failure(state_)->spawn_error);
}

TEST_F(TranscriptionSidecarProcess, CancelAndTimeoutStopTheChildAndRecordNothing) {
  // exec makes the sleep take the place of the shell, so the child that is stopped is the sleeper
  // itself and no grandchild stays behind.
  const auto sleeper = script("sleep.sh", "exec sleep 60\n");
  EXPECT_EQ(run_sidecar_process(state_, entry(), run_of(sleeper, "normalize", 1)).error(),
            "ai.transcription.error.timeout");
  EXPECT_FALSE(last_process_failure(state_));
  EXPECT_EQ(platform::live_child_count(), 0u);

  auto job = entry();
  (**state_.jobs->lock())["j"] = job;
  // Waiting for the child slot to fill makes sure that the cancel meets a running program and not
  // a job that has yet to start.
  std::thread canceler([&] {
    while (!(**job->lock()).child) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel_job_entry(**job->lock());
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run_sidecar_process(state_, job, run_of(sleeper)).error(), "ai.transcription.error.canceled");
  canceler.join();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_FALSE((**job->lock()).child) << "the runner empties the slot";
  EXPECT_FALSE(last_process_failure(state_));
  EXPECT_EQ(platform::live_child_count(), 0u);

  // A slot emptied by someone else: the program is gone.
  auto emptied = entry();
  // Ends the child and clears the slot under the lock without marking the job as canceled. The
  // runner then finds no child and reports runtimeMissing, not canceled.
  std::thread taker([&] {
    while (!(**emptied->lock()).child) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto held = emptied->lock().value();
    held->child->terminate();
    held->child.reset();
  });
  EXPECT_EQ(run_sidecar_process(state_, emptied, run_of(sleeper)).error(), "ai.transcription.error.runtimeMissing");
  taker.join();
}

// A program held up before it starts (between fork and exec) is reached by
// the run's time-out and by a cancel as a running one is: the job ends with
// the same key, nothing is recorded and no child is left.
TEST_F(TranscriptionSidecarProcess, AProgramThatNeverStartsIsStoppedByTimeoutAndCancel) {
  const auto stalled = script("stalled.sh", "exit 0\n");
  // The hook is process-wide and takes a test for the command, so just this script is held back.
  // It must be cleared at the end, or it would stay set for later tests.
  platform::stall_children_before_exec_for_testing(
      [&](const platform::ChildCommand& c) { return c.program == stalled; });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(run_sidecar_process(state_, entry(), run_of(stalled, "normalize", 1)).error(),
            "ai.transcription.error.timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3));
  EXPECT_EQ(platform::live_child_count(), 0u);

  // The limit of 900 seconds keeps the time-out out of play, so "canceled" can only come from the
  // stop.
  run_stopped_each_way(
      [&](SharedJobEntry& job) { return run_sidecar_process(state_, job, run_of(stalled, "transcribe", 900)); },
      [](SharedJobEntry& job, const auto& outcome) {
        EXPECT_EQ(outcome.error(), "ai.transcription.error.canceled");
        EXPECT_FALSE((**job->lock()).child);
      });
  platform::stall_children_before_exec_for_testing({});
  EXPECT_FALSE(last_process_failure(state_));
  EXPECT_EQ(platform::live_child_count(), 0u);
}

TEST_F(TranscriptionSidecarProcess, HelpWordsAndTimeouts) {
  struct Case {
    const char* help;
    bool ng;
    bool nfa;
  };
  // A flag counts only as a whole word. A comma or semicolon after it ends the word, and so does a
  // tab or a no-break space, but "-nga", "--no-ng" and "-nfax" merely contain the letters and must
  // not match.
  for (const auto& c : std::vector<Case>{{"  -ng,      --no-gpu\n  -nfa,  --no-flash-attn", true, true},
                                         {"-ng; x\t-nfa", true, true},
                                         {"-nga --no-ng -nfax", false, false},
                                         {"-ng\u00a0-nfa", true, true},
                                         {"", false, false}}) {
    EXPECT_EQ(help_lists_flag(c.help, "-ng"), c.ng) << c.help;
    EXPECT_EQ(help_lists_flag(c.help, "-nfa"), c.nfa) << c.help;
  }
  // Short audio gets at least 900 seconds and an hour gets 7200, which is also the value for an
  // unknown length. Fractions round up: 600 seconds of audio gives 2100, and 600.2 gives 2101.
  EXPECT_EQ(whisper_timeout_seconds(60.0), 900u);
  EXPECT_EQ(whisper_timeout_seconds(600.0), 2100u);
  EXPECT_EQ(whisper_timeout_seconds(600.2), 2101u);
  EXPECT_EQ(whisper_timeout_seconds(3600.0), 7200u);
  EXPECT_EQ(whisper_timeout_seconds(std::nullopt), 7200u);
}

// A stand-in speech-to-text program: answers "--help" as WHISPER_HELP says,
// logs its arguments and writes the two outputs.
constexpr const char* kWhisper = R"(
if [ "$1" = "--help" ]; then
  echo help >> "$LOG_DIR/help.log"
  case "$HELP_MODE" in
    both) echo "  -ng,  --no-gpu"; echo "  -nfa, --no-flash-attn" >&2 ;;
    none) echo "usage" ;;
    fail) echo "-ng -nfa"; exit 1 ;;
    slow) sleep 30 ;;
  esac
  exit 0
fi
echo "$@" >> "$LOG_DIR/args.log"
while [ $# -gt 0 ]; do
  if [ "$1" = "-of" ]; then base="$2"; fi
  shift
done
echo "hello" > "$base.txt"
echo '{"transcription":[]}' > "$base.json"
)";

TEST_F(TranscriptionSidecarProcess, WhisperIsProbedOncePerProgram) {
  struct Case {
    const char* mode;
    const char* tail;
  };
  int n = 0;
  // "both" prints one flag on stdout and the other on stderr, so both streams have to be read.
  // "fail" lists both flags but exits with 1, and its text must not be used, so the command line
  // ends without them.
  for (const auto& c : std::vector<Case>{{"both", " -ng -nfa"}, {"none", ""}, {"fail", ""}}) {
    const fs::path log_dir = dir_.path() / ("log" + std::to_string(++n));
    fs::create_directories(log_dir);
    // Each mode is a program of its own (the cache is per program file).
    const auto program = script("whisper-" + std::string(c.mode),
                                std::string("LOG_DIR='") + log_dir.string() + "'\nHELP_MODE=" + c.mode + "\n" + kWhisper);
    const WhisperRuntime runtime{.program = program, .model = "/m/ggml-base.bin",
                                 .source = SidecarRuntimeSource::Packaged};
    // Two runs per program: help.log must hold a single line while args.log holds two equal ones.
    // A help text without flags and a failed probe are remembered just like a good one.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(run_whisper_cli(state_, entry(), runtime, dir_.path() / "a.wav", log_dir / "out", "sv", dir_.path()))
          << c.mode;
    }
    EXPECT_EQ(read_text(log_dir / "help.log"), "help\n") << c.mode;
    const std::string line = "-m /m/ggml-base.bin -f " + (dir_.path() / "a.wav").string() + " -otxt -oj -l sv -of " +
                             (log_dir / "out").string() + c.tail + "\n";
    EXPECT_EQ(read_text(log_dir / "args.log"), line + line) << c.mode;
    EXPECT_EQ(read_text(log_dir / "out.txt"), "hello\n");
  }
  // The same program through another written form shares the entry.
  const fs::path again = dir_.path() / "." / "whisper-both";
  ASSERT_TRUE(run_whisper_cli(state_, entry(), {.program = again, .model = "m"}, "a.wav", dir_.path() / "o", "en",
                              std::nullopt));
  EXPECT_EQ(read_text(dir_.path() / "log1" / "help.log"), "help\n");
}

TEST_F(TranscriptionSidecarProcess, SlowHelpIsGivenUpAfterEightSeconds) {
  const fs::path log_dir = dir_.path() / "slow";
  fs::create_directories(log_dir);
  const auto program = script("whisper-slow", "LOG_DIR='" + log_dir.string() + "'\nHELP_MODE=slow\n" + kWhisper);
  const auto began = std::chrono::steady_clock::now();
  // Giving up on the help text is not an error for the job: the run goes on, without the optional
  // flags. The script would sleep for 30 seconds, so an end before 15 shows that the probe was cut
  // short.
  ASSERT_TRUE(run_whisper_cli(state_, entry(), {.program = program, .model = "m"}, "a.wav", log_dir / "o", "en",
                              std::nullopt));
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::seconds(8));
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_EQ(read_text(log_dir / "args.log"), "-m m -f a.wav -otxt -oj -l en -of " + (log_dir / "o").string() + "\n");
}

// The help probe of a speech program held up before it starts is reached
// by the job's cancel and by its workspace's retirement at once, not after
// the probe's own eight seconds; the stopped probe is not kept as the
// program's answer, so the next run probes again.
TEST_F(TranscriptionSidecarProcess, AProbeThatNeverStartsIsStoppedByCancelAndRetirement) {
  const fs::path log_dir = dir_.path() / "stalled";
  fs::create_directories(log_dir);
  const auto program = script("whisper-stalled", "LOG_DIR='" + log_dir.string() + "'\nHELP_MODE=both\n" + kWhisper);
  const WhisperRuntime runtime{.program = program, .model = "m"};
  // Only the call with exactly "--help" is held back. The real run would go through and write
  // args.log, which is how the check for that file can show that nothing ran after a stopped
  // probe.
  platform::stall_children_before_exec_for_testing([&](const platform::ChildCommand& c) {
    return c.program == program && c.args == std::vector<std::string>{"--help"};
  });
  run_stopped_each_way(
      [&](SharedJobEntry& job) {
        return run_whisper_cli(state_, job, runtime, "a.wav", log_dir / "o", "en", std::nullopt);
      },
      [](SharedJobEntry&, const auto& outcome) {
        EXPECT_EQ(outcome.error(), "ai.transcription.error.canceled");
        EXPECT_EQ(platform::live_child_count(), 0u);
      });
  platform::stall_children_before_exec_for_testing({});
  EXPECT_FALSE(fs::exists(log_dir / "args.log")) << "no run after a stopped probe";
  // The held probes did not reach the script, so the single line in help.log comes from this run.
  // Its command line ends with both flags, so the answer is the program's own and not an empty one
  // kept from the stopped probes.
  ASSERT_TRUE(run_whisper_cli(state_, entry(), runtime, "a.wav", log_dir / "o", "en", std::nullopt));
  EXPECT_EQ(read_text(log_dir / "help.log"), "help\n");
  EXPECT_EQ(read_text(log_dir / "args.log"), "-m m -f a.wav -otxt -oj -l en -of " + (log_dir / "o").string() +
                                                  " -ng -nfa\n");
}

// The probe's eight seconds and a run's limit are the monotonic clock's: a
// clock that moves a second per look gives up on the help text at once, and
// one that moves five minutes per look ends a fifteen-minute run.
TEST_F(TranscriptionSidecarProcess, LimitsFollowTheMonotonicClock) {
  const fs::path log_dir = dir_.path() / "slow";
  fs::create_directories(log_dir);
  const auto program = script("whisper-slow", "LOG_DIR='" + log_dir.string() + "'\nHELP_MODE=slow\n" + kWhisper);
  const auto sleeper = script("sleep.sh", "exec sleep 60\n");
  const auto began = std::chrono::steady_clock::now();
  {
    // The block limits how long the altered clock is in place, so the next part can start with its
    // own step size.
    tovemar::testing::JumpingClock clock(std::chrono::seconds(1));
    ASSERT_TRUE(run_whisper_cli(state_, entry(), {.program = program, .model = "m"}, "a.wav", log_dir / "o", "en",
                                std::nullopt));
  }
  EXPECT_EQ(read_text(log_dir / "args.log"), "-m m -f a.wav -otxt -oj -l en -of " + (log_dir / "o").string() + "\n")
      << "no safe flags from a help text that never came";
  {
    // At five minutes per look, the limit of 900 seconds is passed after about three looks, while
    // the real sleeper has hardly begun.
    tovemar::testing::JumpingClock clock(std::chrono::minutes(5));
    EXPECT_EQ(run_sidecar_process(state_, entry(), run_of(sleeper, "transcribe", 900)).error(),
              "ai.transcription.error.timeout");
  }
  // Six seconds of real time is less than the probe's eight, so waiting by the wall clock in
  // either part would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(6));
  EXPECT_EQ(platform::live_child_count(), 0u);
}

TEST(TranscriptionJobHelpers, FailedRecordAndTempDir) {
  // A job that failed before any work has one moment for both times, so the given 42 is its start
  // and its finish.
  const auto record = failed_job_record("j", "s", "w", "ai.transcription.error.missingFile", 42);
  EXPECT_EQ(record.status, "failed");
  EXPECT_EQ(record.progress_label, "ai.transcription.progress.failed");
  EXPECT_EQ(record.started_at, 42);
  EXPECT_EQ(record.finished_at, 42);
  tovemar::testing::TempDir dir;
  // The inner folder makes the job folder non-empty, so the removal has to be recursive to pass.
  fs::create_directories(dir.path() / "job" / "inner");
  remove_transcription_temp_dir(dir.path() / "job");
  EXPECT_FALSE(fs::exists(dir.path() / "job"));
}

// The speech program's library search path: its folder first, the
// application's value after it as it was, nothing when the folder cannot be
// named in the list.
TEST(TranscriptionJobHelpers, LibrarySearchPathOfTheSpeechProgram) {
  // A relative program path is made absolute from the current folder, so the expected value has to
  // be built at run time.
  const std::string cwd = fs::current_path().string();
  struct Case {
    const char* program;
    const char* existing;
    std::optional<std::string> expected;
  };
  // An empty existing value counts as unset: "/opt/rt:" would add an empty item, which the Linux
  // loader reads as the current folder. Empty items already in the application's value are kept.
  // Colon and semicolon both separate items and "$" starts a loader substitution, so a folder with
  // one of them gives no value.
  const Case cases[] = {
      {"/opt/rt/whisper-cli", nullptr, "/opt/rt"},
      {"/opt/rt/whisper-cli", "", "/opt/rt"},
      {"/opt/rt/whisper-cli", "/usr/local/lib", "/opt/rt:/usr/local/lib"},
      {"/opt/rt/whisper-cli", "/a::/b:", "/opt/rt:/a::/b:"},
      {"rt/whisper-cli", "/a", cwd + "/rt:/a"},
      {"/opt/a:b/whisper-cli", "/a", std::nullopt},
      {"/opt/a;b/whisper-cli", nullptr, std::nullopt},
      {"/opt/$ORIGIN/whisper-cli", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(whisper_library_path(c.program, c.existing), c.expected)
        << c.program << " with " << (c.existing ? c.existing : "(unset)");
  }
}

}  // namespace
}  // namespace tovemar::transcription
