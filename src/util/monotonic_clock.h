// The monotonic time that time-outs of outside programs are measured on. The
// process reads the system's steady clock; a test installs a clock of its own
// so a limit of minutes runs out in an instant.
#pragma once

#include <chrono>
#include <functional>

namespace tovemar::monotonic {

using Instant = std::chrono::steady_clock::time_point;

// The installed clock's time, else the system's steady clock.
Instant now();

// Installs the clock `now()` reads from every thread; an empty function goes
// back to the system's. Tests only: the installed clock must never go back.
void set_clock_for_testing(std::function<Instant()> clock);

}  // namespace tovemar::monotonic
