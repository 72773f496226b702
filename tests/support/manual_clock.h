// A clock for the shell's waits that moves only when a test says so: the
// application's background threads (re-checks, restore timers, recovery
// runs) sleep until the test advances the clock past their wake-up time.
// Waits on the test's own thread, and waits shorter than `instant_below`
// (the pauses between the system calls of one dock placement), pass at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/app.h"

namespace tovemar::testing {

class ManualClock {
 public:
  explicit ManualClock(platform::App& app, std::chrono::milliseconds instant_below = std::chrono::milliseconds(150));
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  // Milliseconds since the clock was made.
  std::chrono::milliseconds now() const;
  // Lets every background thread run until it sleeps with a later wake-up
  // time or ends.
  void settle();
  // Moves time forward to each wake-up time up to now + `by` in turn,
  // settling at each.
  void advance(std::chrono::milliseconds by);

 private:
  void sleep(std::chrono::milliseconds duration);

  platform::App& app_;
  std::chrono::milliseconds instant_below_;
  std::thread::id owner_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::chrono::milliseconds now_{0};
  std::multiset<std::chrono::milliseconds> sleepers_;
};

}  // namespace tovemar::testing
