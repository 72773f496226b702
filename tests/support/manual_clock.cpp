/*
 * Replaces the application's sleeper with one that blocks background threads on a condition
 * variable until the test moves now_ forward. Each blocked thread keeps its wake-up time in
 * sleepers_, which settle compares with the application's count of running threads. One mutex
 * guards both the time and the sleepers.
 */
#include "support/manual_clock.h"

#include <algorithm>

namespace tovemar::testing {

ManualClock::ManualClock(platform::App& app, std::chrono::milliseconds instant_below)
    : app_(app), instant_below_(instant_below) {
  app.set_sleeper([this](std::chrono::milliseconds d) { sleep(d); });
}

std::chrono::milliseconds ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::sleep(std::chrono::milliseconds duration) {
  if (std::this_thread::get_id() == owner_ || duration < instant_below_) return;
  std::unique_lock lock(mutex_);
  const auto deadline = now_ + duration;
  const auto it = sleepers_.insert(deadline);
  changed_.notify_all();
  changed_.wait(lock, [&] { return now_ >= deadline; });
  sleepers_.erase(it);
  changed_.notify_all();
}

void ManualClock::settle() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const bool all_asleep = sleepers_.size() == app_.detached_running() &&
                            std::all_of(sleepers_.begin(), sleepers_.end(), [&](auto d) { return d > now_; });
    if (all_asleep) return;
    // Threads that end do not tell the clock; look again shortly.
    changed_.wait_for(lock, std::chrono::milliseconds(1));
  }
}

void ManualClock::advance(std::chrono::milliseconds by) {
  settle();
  std::unique_lock lock(mutex_);
  const auto target = now_ + by;
  for (;;) {
    // Stops at each wake-up on the way: with sleepers due at 200 and 500, advance(300) from 0 goes
    // to 200, settles, then goes to 300 and leaves the second asleep.
    const auto next = sleepers_.empty() ? target : std::min(*sleepers_.begin(), target);
    now_ = std::max(now_, next);
    changed_.notify_all();
    lock.unlock();
    settle();
    lock.lock();
    if (now_ >= target && (sleepers_.empty() || *sleepers_.begin() > target)) return;
  }
}

}  // namespace tovemar::testing
