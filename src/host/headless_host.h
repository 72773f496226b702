// The headless host: serves the command channel as JSON lines on standard
// input and output (the contract is documented in the README).
#pragma once

#include <string>
#include <vector>

#include "host/request_reader.h"

namespace tovemar::host {

struct HostOptions {
  std::vector<std::string> args;
  // How long to wait for outstanding answers at end of input.
  int drain_timeout_ms = 30'000;
  // Whether the reminder thread runs (TOVEMAR_REMINDERS=0 turns it off, so
  // scripted runs see no housekeeping or nudges of their own).
  bool reminders = true;
  // Whether an update install really starts the staged installer (refused
  // when this system cannot start it, so the install ends degraded and the
  // application keeps running); false: the recorder answers instead
  // (TOVEMAR_UPDATER_LAUNCH_CODE set, for tests).
  bool real_installer_launch = true;
};

// Runs start-up, serves the requests read from `input` until its end or an
// exit request, quits in order and returns the process exit code.
int run_headless(ReadSome input, const HostOptions& options);

}  // namespace tovemar::host
