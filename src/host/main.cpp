// tovemar-headless: the application with the headless back-end, serving the
// command channel on standard input and output.
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "features/local_ai/runtime/runtime_state.h"
#include "features/recording/commands/recording_commands.h"
#include "host/headless_host.h"
#include "platform/child_process.h"
#include "util/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The exit code of a sanitizer build whose leak check found memory nothing
// owns any more; the test driver fails a test on it.
constexpr int kLeakExitCode = 23;

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  tovemar::memory::keep_freed_memory_for_reuse();
  tovemar::host::HostOptions options;
  for (int i = 1; i < argc; ++i) options.args.emplace_back(argv[i]);
  if (const char* reminders = std::getenv("TOVEMAR_REMINDERS")) options.reminders = std::string(reminders) != "0";
  if (const char* drain = std::getenv("TOVEMAR_HEADLESS_DRAIN_MS")) options.drain_timeout_ms = std::atoi(drain);
  options.real_installer_launch = std::getenv("TOVEMAR_UPDATER_LAUNCH_CODE") == nullptr;
  // Tests: every child whose program has this file name stops between fork
  // and exec, as one held up inside a sanitizer's runtime does.
  if (const char* stall = std::getenv("TOVEMAR_HEADLESS_STALL_BEFORE_EXEC"); stall && *stall) {
    tovemar::platform::stall_children_before_exec_for_testing(
        [name = std::string(stall)](const tovemar::platform::ChildCommand& command) {
          return command.program.filename() == name;
        });
  }
  // Tests: a recording's cancel ends the process at the step of this name,
  // as a kill there would.
  if (const char* step = std::getenv("TOVEMAR_HEADLESS_KILL_AT_CANCEL_STEP"); step && *step) {
    tovemar::recording::install_cancel_step_hook_for_testing([name = std::string(step)](std::string_view at) {
      if (at == name) ::raise(SIGKILL);
    });
  }
  // Tests: the next request to the local AI runtime once a file of this
  // name is there stops the whole host (SIGSTOP) just before it goes out,
  // and the file goes; a test changes who listens on the runtime's port
  // meanwhile and lets the host go on (SIGCONT). Nothing of the request's
  // time runs while the host is stopped.
  if (const char* stop = std::getenv("TOVEMAR_HEADLESS_STOP_BEFORE_RUNTIME_REQUEST"); stop && *stop) {
    tovemar::local_ai::install_runtime_request_hook_for_testing([file = std::string(stop)] {
      if (::unlink(file.c_str()) == 0) ::raise(SIGSTOP);
    });
  }
  const int code = tovemar::host::run_headless(tovemar::host::read_fd(STDIN_FILENO), options);
  // Detached threads may still be blocked in reads; leave without unwinding them.
  std::cout.flush();
#if defined(__SANITIZE_ADDRESS__)
  // _Exit skips the exit-time leak check, so run it here: memory still held
  // by the blocked threads is reachable from their stacks and not reported.
  if (__lsan_do_recoverable_leak_check() != 0) {
    std::fflush(stderr);
    std::_Exit(kLeakExitCode);
  }
#endif
  std::_Exit(code);
}
