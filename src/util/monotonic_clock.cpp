// The injectable monotonic clock.
#include "util/monotonic_clock.h"

#include <atomic>
#include <memory>

namespace tovemar::monotonic {

namespace {

// Read on every poll of a child and replaced only by tests, so an atomic
// handle rather than a lock.
std::atomic<std::shared_ptr<const std::function<Instant()>>> g_clock;

}  // namespace

Instant now() {
  if (const auto clock = g_clock.load()) return (*clock)();
  return std::chrono::steady_clock::now();
}

void set_clock_for_testing(std::function<Instant()> clock) {
  if (!clock) {
    g_clock.store(nullptr);
    return;
  }
  g_clock.store(std::make_shared<const std::function<Instant()>>(std::move(clock)));
}

}  // namespace tovemar::monotonic
