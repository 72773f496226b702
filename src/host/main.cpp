// tovemar-headless: the application with the headless back-end, serving the
// command channel on standard input and output.
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "host/headless_host.h"
#include "platform/child_process.h"
#include "util/memory.h"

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
  const int code = tovemar::host::run_headless(tovemar::host::read_fd(STDIN_FILENO), options);
  // Detached threads may still be blocked in reads; leave without unwinding them.
  std::cout.flush();
  std::_Exit(code);
}
