// The one way the application starts an outside program: an argument vector
// (never a shell), its own process group, chosen standard streams and
// environment, output collected while it runs, and a process-wide list of
// live children that quitting terminates, so no job waits on a child forever.
// Every child but the programs started for good (the installer, the user's
// file manager or browser) ends when the application dies, however it dies
// (a kill -9 included), so no program runs on without it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace tovemar::platform {

enum class ChildStream {
  Null,     // /dev/null
  Pipe,     // read by the runner (standard output and error) or written (input)
  Inherit,  // the application's own
};

struct ChildCommand {
  // A path, or a bare name looked up on PATH.
  std::filesystem::path program;
  // When set (>= 0), the program is started from this open file, which the
  // caller has checked, and `program` is only its name (argv[0]): a file put
  // in its place since is never run. The caller keeps it open until the
  // start returns. A binary gets no copy of it; a "#!" script keeps one
  // open, for its interpreter reads the script through it.
  int program_fd = -1;
  std::vector<std::string> args;
  std::optional<std::filesystem::path> working_dir;
  // Added to (or replacing in) the application's environment.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_unset;
  ChildStream stdin_mode = ChildStream::Null;
  ChildStream stdout_mode = ChildStream::Null;
  ChildStream stderr_mode = ChildStream::Null;
  // Written to standard input (with stdin_mode Pipe), which is then closed.
  std::string stdin_data;
  // Collected output beyond this many bytes per stream is dropped (the
  // child is never stalled on a full pipe).
  std::size_t output_limit = 64u << 20;
  // The start waits until the child has reached its program. A child that
  // stalls before that is killed and reaped, and the start fails, once
  // `start_limit` has passed on the monotonic clock (0: no limit of its own)
  // or once `start_stop` answers true (asked every few milliseconds, on the
  // starting thread, with nothing of the runner's held). A job passes its
  // own time-out and a look at its cancel and retirement, so it reaches a
  // child that never reports as surely as one that runs.
  std::chrono::milliseconds start_limit{0};
  std::function<bool()> start_stop;
};

// Why a child could not be started: the system's error number and text.
struct SpawnError {
  int error_number = 0;
  std::string text;
  // The program, or a folder on its path, does not exist.
  bool not_found() const;
  // The child never reached its program: the start's limit passed, or its
  // stop said so. The child was killed and reaped.
  bool timed_out = false;
  bool stopped = false;
};

// How a child ended: its exit code, or the signal that ended it.
struct ChildExit {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
  // The exit code, or 128 + signal as shells report it.
  int code_or_signal() const;
};

class ChildProcess {
 public:
  // The child ends when this process dies (a system death signal, armed
  // before the program starts).
  static tovemar::Expected<ChildProcess, SpawnError> spawn(const ChildCommand& command);

  ChildProcess(ChildProcess&&) noexcept;
  ChildProcess& operator=(ChildProcess&&) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child still running is terminated and reaped.
  ~ChildProcess();

  pid_t pid() const;

  // Without waiting: the exit when the child has ended, nothing while it
  // runs, or the system's error text.
  Result<std::optional<ChildExit>> try_wait();
  // Waits for the end (the output readers finish too).
  Result<ChildExit> wait();
  // Waits up to `limit`; nothing when the child still runs.
  Result<std::optional<ChildExit>> wait_for(std::chrono::milliseconds limit);
  // Ends the child and everything it started (its process group) at once.
  // Does not wait; a failure is ignored.
  void terminate();

  // The output collected so far (all of it once the child has been waited for).
  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  static tovemar::Expected<ChildProcess, SpawnError> start(const ChildCommand& command, bool dies_with_host);
  friend tovemar::Expected<void, SpawnError> spawn_outliving(const ChildCommand& command,
                                                         std::function<void(const ChildExit&)> on_exit);
  std::unique_ptr<Impl> impl_;
};

// Runs a child to its end, checking `stop` between polls: the common road for
// a program that answers and exits. The time-out and the stop reach the start
// too, unless the command gives a start limit or stop of its own.
struct ChildRunOptions {
  std::chrono::milliseconds timeout{0};  // 0: no time limit
  std::chrono::milliseconds poll{25};
  // Asked between polls; true terminates the child.
  std::function<bool()> stop;
};

struct ChildRunOutcome {
  ChildExit exit;
  std::string stdout_text;
  std::string stderr_text;
  bool timed_out = false;
  bool stopped = false;
};

// SpawnError text on a failed start; otherwise the outcome (a time-out or a
// stop terminates the child and says so, also one that came before the
// child reached its program).
tovemar::Expected<ChildRunOutcome, SpawnError> run_child(const ChildCommand& command, const ChildRunOptions& options);

// Starts a program that outlives the call: reaped in the background, never
// waited for, and still ended with the application (the user's own programs
// go through spawn_outliving instead).
tovemar::Expected<void, SpawnError> spawn_detached(const ChildCommand& command);

// Starts a program that must outlive the application (an installer that
// replaces it, or the user's own file manager or browser that the opener
// starts): a session of its own, reaped in the background while the
// application runs (`on_exit`, when given, then hears how it ended, on that
// background thread), left running when quitting terminates the other
// children, and not ended by the application's death.
tovemar::Expected<void, SpawnError> spawn_outliving(const ChildCommand& command,
                                                std::function<void(const ChildExit&)> on_exit = {});

// Quitting: every live child is terminated and no new one starts
// ("the application is quitting"). Idempotent.
void terminate_all_children();
// Starting children allowed again, once the work that was running when
// terminate_all_children was called has ended (the application's runtime is
// down, or a test application is gone).
void allow_children_again();
// Whether quitting has begun (a child that ended now was, as a rule, ended
// by it).
bool children_quitting();
// How many children the runner holds right now (tests).
std::size_t live_child_count();

// Tests only: a child whose command `stalls` answers true for waits between
// fork and its program for ever (its death signal already armed), as a
// child held up inside a sanitizer's runtime would. Empty: none stalls.
void stall_children_before_exec_for_testing(std::function<bool(const ChildCommand&)> stalls);

inline constexpr const char* kQuittingText = "the application is quitting";
inline constexpr const char* kStartTimedOutText = "the program did not start in time";
inline constexpr const char* kStartStoppedText = "the program's start was stopped";

}  // namespace tovemar::platform
