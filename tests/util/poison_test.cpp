#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "util/poison.h"

namespace tovemar {
namespace {

constexpr LockRank kTestRank{10, "test lock"};

TEST(UtilPoison, ExceptionWhileHeldPoisonsAndValueIsRecoverable) {
  PoisonableMutex<std::string> m(kTestRank, std::string("start"));
  {
    auto g = m.lock();
    ASSERT_TRUE(g);
    **g = "changed";
  }
  EXPECT_FALSE(m.is_poisoned());
  try {
    auto g = m.lock();
    **g = "half-done";
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.is_poisoned());
  auto again = m.lock();
  ASSERT_FALSE(again);
  // The caller words its own failure, or recovers the value where allowed.
  auto guard = std::move(again.error()).into_inner();
  EXPECT_EQ(*guard, "half-done");
}

TEST(UtilPoison, GuardReleasedNormallyDuringAnotherUnwindDoesNotPoison) {
  PoisonableMutex<> m(kTestRank);
  try {
    struct Holder {
      PoisonableMutex<>& m;
      ~Holder() {
        // Taken and released inside a destructor that runs during unwinding:
        // this holder did not fail.
        auto g = m.lock();
      }
    } h{m};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.is_poisoned());
}

TEST(UtilPoison, TryLockReportsHeld) {
  PoisonableMutex<int> m(kTestRank, 5);
  auto g = m.lock();
  EXPECT_FALSE(m.try_lock().has_value());
  g->unlock();
  auto t = m.try_lock();
  ASSERT_TRUE(t.has_value());
  EXPECT_TRUE(*t);
}

}  // namespace
}  // namespace tovemar
