// A monotonic clock for time-out tests that moves on by `step` every time it
// is read, installed for the test's lifetime: a limit of minutes runs out
// after a few polls.
#pragma once

#include <atomic>
#include <chrono>

#include "util/monotonic_clock.h"

namespace tovemar::testing {

class JumpingClock {
 public:
  explicit JumpingClock(std::chrono::milliseconds step) : step_(step) {
    monotonic::set_clock_for_testing([this] { return start_ + step_ * reads_.fetch_add(1); });
  }
  ~JumpingClock() { monotonic::set_clock_for_testing({}); }
  JumpingClock(const JumpingClock&) = delete;
  JumpingClock& operator=(const JumpingClock&) = delete;

 private:
  const monotonic::Instant start_ = std::chrono::steady_clock::now();
  const std::chrono::milliseconds step_;
  std::atomic<std::int64_t> reads_{0};
};

}  // namespace tovemar::testing
