// Lock ranks and their check: every shared lock carries a rank from
// util/lock_ranks.h, and a thread takes locks in rising rank only.
//
// Built with TOVEMAR_LOCK_ORDER_CHECKS (the test and sanitizer builds), every
// take is checked against the locks the thread already holds, before it
// blocks: a rank lower than or equal to a held one, any take while a lock
// of kind Alone is held, or an Alone lock taken while anything is held stops
// the process at once with both names and ranks. A try_lock is not checked
// (it never waits) but its lock is recorded. Releases may come in any
// order; a moved guard keeps its entry until it is destroyed or unlocked.
// Without the definition nothing of this is compiled: no per-thread list,
// no stored rank.
#pragma once

#include <mutex>
#include <string_view>

namespace tovemar {

enum class LockKind {
  // Taken in rising rank with other ordered locks.
  Ordered,
  // Taken with no other lock held, and no other lock is taken under it.
  Alone,
};

struct LockRank {
  int rank;
  std::string_view name;
  LockKind kind = LockKind::Ordered;
};

namespace lock_order {

#if TOVEMAR_LOCK_ORDER_CHECKS
inline constexpr bool kChecked = true;
// Stops the process when `rank` may not be taken now. `lock` identifies the
// lock (its address).
void check_take(const LockRank& rank, const void* lock);
// Records a taken lock for this thread.
void record_taken(const LockRank& rank, const void* lock);
// Forgets the latest entry of `lock` for this thread; any order.
void record_released(const void* lock);
#else
inline constexpr bool kChecked = false;
#endif

}  // namespace lock_order

// A plain mutex with a rank, for locks that guard no poisonable value (the
// service tables copied in and out under a lock). Usable with
// std::lock_guard / std::unique_lock.
class RankedMutex {
 public:
#if TOVEMAR_LOCK_ORDER_CHECKS
  explicit constexpr RankedMutex(const LockRank& rank) : rank_(&rank) {}
#else
  explicit constexpr RankedMutex(const LockRank&) {}
#endif
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
#if TOVEMAR_LOCK_ORDER_CHECKS
    lock_order::check_take(*rank_, this);
#endif
    mutex_.lock();
#if TOVEMAR_LOCK_ORDER_CHECKS
    lock_order::record_taken(*rank_, this);
#endif
  }

  bool try_lock() {
    // Not checked: a try never waits, so it cannot close a cycle. The lock it
    // takes is recorded, so the locks taken under it are checked.
    if (!mutex_.try_lock()) return false;
#if TOVEMAR_LOCK_ORDER_CHECKS
    lock_order::record_taken(*rank_, this);
#endif
    return true;
  }

  void unlock() {
#if TOVEMAR_LOCK_ORDER_CHECKS
    lock_order::record_released(this);
#endif
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
#if TOVEMAR_LOCK_ORDER_CHECKS
  const LockRank* rank_;
#endif
};

}  // namespace tovemar
