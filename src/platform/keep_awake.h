// Keeping the system awake while a recording runs: a request when the
// capture has started, withdrawn when the recording is released.
#pragma once

#include <atomic>
#include <memory>

namespace tovemar::platform {

class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  // Asks the system not to sleep; the outcome is not reported.
  virtual void keep_system_awake() = 0;
  // Withdraws the request made by keep_system_awake.
  virtual void allow_sleep() = 0;
};

// For a system that offers no way to hold sleep off.
class NoKeepAwake final : public KeepAwake {
 public:
  void keep_system_awake() override {}
  void allow_sleep() override {}
};

// The headless back-end: counts the requests and their withdrawals.
class CountingKeepAwake final : public KeepAwake {
 public:
  void keep_system_awake() override { requests_.fetch_add(1); }
  void allow_sleep() override { withdrawals_.fetch_add(1); }
  int requests() const { return requests_.load(); }
  int withdrawals() const { return withdrawals_.load(); }

 private:
  std::atomic<int> requests_{0};
  std::atomic<int> withdrawals_{0};
};

}  // namespace tovemar::platform
