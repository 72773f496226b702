/*
 * Takes ranked locks in right and wrong orders and checks what the lock-order check does. A death
 * test runs its steps in a child process and passes when that process dies with the expected text.
 * The other tests use permitted orders, so a wrongly kept entry would stop the whole test program
 * rather than fail one expectation. Guards stay in named locals because a temporary would release
 * its lock before the next one is taken.
 */
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "util/lock_order.h"
#include "util/poison.h"

namespace tovemar {
namespace {

// Ranks must rise strictly from one held lock to the next, so 100, 200, 300 is a valid chain. The
// twin repeats 200 to show that equal ranks are refused too.
constexpr LockRank kOuter{100, "outer"};
constexpr LockRank kMiddle{200, "middle"};
constexpr LockRank kMiddleTwin{200, "middle twin"};
constexpr LockRank kInner{300, "inner"};
// 1000 is above the other ranks, so by rank this lock could follow any of them. A refusal under
// "outer" therefore comes from LockKind::Alone.
constexpr LockRank kAlone{1000, "alone", LockKind::Alone};

// A fresh set is built for each run, since a poisoned or held lock would disturb the next one. The
// outer and plain_outer members share rank 100 and cannot be held together.
struct Locks {
  PoisonableMutex<> outer{kOuter};
  PoisonableMutex<int> middle{kMiddle, 0};
  PoisonableMutex<> middle_twin{kMiddleTwin};
  PoisonableMutex<> inner{kInner};
  PoisonableMutex<> alone{kAlone};
  RankedMutex plain_outer{kOuter};
};

void skip_unless_checked() {
  if (!lock_order::kChecked) GTEST_SKIP() << "built without the lock-rank check";
}

// Each case takes some locks and then one that breaks the order; the message
// names the lock taken and the one held, with their ranks.
TEST(UtilLockOrderDeathTest, OutOfOrderTakeStopsNamingBothLocks) {
  skip_unless_checked();
  // The threadsafe style starts the test binary anew for the child instead of continuing from a
  // bare fork, so the child does not inherit locks held by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* what;
    std::function<void(Locks&)> take;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"lower rank",
       [](Locks& l) {
         auto m = l.middle.lock();
         auto o = l.outer.lock();
       },
       R"(taking "outer" \(rank 100\) while holding "middle" \(rank 200\))"},
      {"lower rank, not the last one taken",
       [](Locks& l) {
         // Middle's 200 is above outer's 100 but below inner's 300, so the report has to name
         // inner and not the first lock held.
         auto o = l.outer.lock();
         auto i = l.inner.lock();
         auto m = l.middle.lock();
       },
       R"(taking "middle" \(rank 200\) while holding "inner" \(rank 300\))"},
      {"equal rank",
       [](Locks& l) {
         auto m = l.middle.lock();
         auto t = l.middle_twin.lock();
       },
       R"(taking "middle twin" \(rank 200\) while holding "middle" \(rank 200\))"},
      {"the same lock again, which would deadlock",
       [](Locks& l) {
         auto i = l.inner.lock();
         auto again = l.inner.lock();
       },
       R"(taking "inner" \(rank 300\) while holding "inner" \(rank 300\))"},
      {"a lock taken alone, under another",
       [](Locks& l) {
         // The step from 100 to 1000 rises, yet it must stop.
         auto o = l.outer.lock();
         auto a = l.alone.lock();
       },
       R"(taking "alone" \(rank 1000, taken alone\) while holding "outer" \(rank 100\))"},
      {"any lock under one taken alone",
       [](Locks& l) {
         auto a = l.alone.lock();
         auto i = l.inner.lock();
       },
       R"(taking "inner" \(rank 300\) while holding "alone" \(rank 1000, taken alone\))"},
      {"a plain ranked mutex out of order",
       [](Locks& l) {
         auto m = l.middle.lock();
         std::lock_guard p(l.plain_outer);
       },
       R"(taking "outer" \(rank 100\) while holding "middle" \(rank 200\))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The message is a regular expression searched for in the child's error output, hence the
    // escaped parentheses. Locks is built inside the statement, so the parent never holds any of
    // them.
    EXPECT_DEATH(
        {
          Locks locks;
          c.take(locks);
        },
        c.message);
  }
}

TEST(UtilLockOrder, RisingRanksPassAndReleasesMayComeInAnyOrder) {
  Locks l;
  {
    // The block's end releases all three. If the entry for plain_outer stayed, the next take of
    // rank 100 would be refused as an equal rank.
    std::lock_guard p(l.plain_outer);
    auto m = l.middle.lock();
    auto i = l.inner.lock();
    ASSERT_TRUE(m && i);
  }
  // Out of taking order: the outer lock goes first, the middle one stays.
  auto o = l.outer.lock();
  auto m = l.middle.lock();
  o->unlock();
  // With outer gone, middle at 200 is the one still held, and 300 rises above it.
  auto i = l.inner.lock();
  ASSERT_TRUE(i);
  i->unlock();
  m->unlock();
  // Nothing held any more: a lock taken alone is fine.
  auto a = l.alone.lock();
  EXPECT_TRUE(a);
}

// A release has to remove its own entry, not the newest. Dropping the newest here would leave
// outer listed and name "outer" as the lock held, which the pattern does not match.
TEST(UtilLockOrderDeathTest, ReleasedOutOfOrderTheRestStaysHeld) {
  skip_unless_checked();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Locks l;
        auto o = l.outer.lock();
        auto m = l.middle.lock();
        o->unlock();
        auto again = l.outer.lock();
      },
      R"(taking "outer" \(rank 100\) while holding "middle" \(rank 200\))");
}

// A guard counts as held until it is destroyed or unlocked, wherever it was
// moved to, including one recovered from a poisoned lock.
TEST(UtilLockOrderDeathTest, MovedAndRecoveredGuardsStayHeldUntilReleased) {
  skip_unless_checked();
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The moved-from guard dies at the end of the inner block while kept lives on, so its
  // destruction must not drop the entry for inner.
  EXPECT_DEATH(
      {
        Locks l;
        std::optional<PoisonGuard<void>> kept;
        {
          auto m = l.inner.lock();
          kept.emplace(std::move(*m));
        }
        auto o = l.outer.lock();
      },
      R"(taking "outer" \(rank 100\) while holding "inner" \(rank 300\))");
  // The throw poisons middle and releases it. The next lock() reports an error that carries a
  // guard, and into_inner() hands that guard over, so middle is held again when outer is taken.
  EXPECT_DEATH(
      {
        Locks l;
        try {
          auto m = l.middle.lock();
          throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
        auto poisoned = l.middle.lock();
        auto recovered = std::move(poisoned.error()).into_inner();
        auto o = l.outer.lock();
      },
      R"(taking "outer" \(rank 100\) while holding "middle" \(rank 200\))");
}

// Both ways of letting go are followed by a take of outer at 100. A leftover entry for inner at
// 300 or middle at 200 would stop the program there.
TEST(UtilLockOrder, GuardsReleaseTheirEntryWhenDestroyed) {
  Locks l;
  {
    std::optional<PoisonGuard<void>> kept;
    {
      auto i = l.inner.lock();
      kept.emplace(std::move(*i));
    }
  }
  // A poisoned lock's guard, recovered and dropped, and one dropped during
  // the unwind that poisoned it.
  try {
    auto m = l.middle.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  {
    auto poisoned = l.middle.lock();
    ASSERT_FALSE(poisoned);
    auto recovered = std::move(poisoned.error()).into_inner();
    *recovered = 7;
  }
  auto o = l.outer.lock();
  auto m = l.middle.lock();
  EXPECT_TRUE(o);
}

TEST(UtilLockOrder, FailedTryRecordsNothingAndThreadsKeepTheirOwnLists) {
  Locks l;
  auto i = l.inner.lock();
  // The main thread keeps inner until after the join, so the try in the other thread is sure to
  // find it taken.
  std::thread other([&] {
    // This thread holds nothing: another thread's inner lock does not count.
    auto o = l.outer.lock();
    // Had this failed try left an entry of rank 300, taking middle at 200 on the next line would
    // stop the program.
    EXPECT_FALSE(l.inner.try_lock().has_value());
    auto m = l.middle.lock();
    EXPECT_TRUE(o && m);
  });
  other.join();
}

}  // namespace
}  // namespace tovemar
