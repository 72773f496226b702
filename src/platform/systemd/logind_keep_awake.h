// The desktop's keep-awake: a "sleep" inhibitor taken from logind over the
// system bus while a recording runs, closed when it is withdrawn. Without a
// system bus (or logind) it does nothing.
#pragma once

#include <atomic>

#include "platform/keep_awake.h"

namespace tovemar::platform {

class LogindKeepAwake final : public KeepAwake {
 public:
  LogindKeepAwake() = default;
  LogindKeepAwake(const LogindKeepAwake&) = delete;
  LogindKeepAwake& operator=(const LogindKeepAwake&) = delete;
  ~LogindKeepAwake() override;

  void keep_system_awake() override;
  void allow_sleep() override;
  // Whether an inhibitor is held now.
  bool holds_inhibitor() const { return fd_.load() >= 0; }

 private:
  // The inhibitor's descriptor; -1 when none is held.
  std::atomic<int> fd_{-1};
};

}  // namespace tovemar::platform
