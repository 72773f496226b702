// The per-thread list of held locks behind the rank check.
#include "util/lock_order.h"

#if TOVEMAR_LOCK_ORDER_CHECKS

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <vector>

namespace tovemar::lock_order {

namespace {

struct Held {
  const LockRank* rank;
  const void* lock;
};

// In taking order; short (a handful at most), so scans are cheap.
thread_local std::vector<Held> t_held;

const char* kind_note(const LockRank& rank) { return rank.kind == LockKind::Alone ? ", taken alone" : ""; }

[[noreturn]] void stop(const LockRank& taking, const LockRank& held) {
  std::fprintf(stderr,
               "[tovemar] Lock order violation: taking \"%.*s\" (rank %d%s) while holding \"%.*s\" (rank %d%s)\n",
               static_cast<int>(taking.name.size()), taking.name.data(), taking.rank, kind_note(taking),
               static_cast<int>(held.name.size()), held.name.data(), held.rank, kind_note(held));
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void check_take(const LockRank& rank, const void* lock) {
  (void)lock;
  for (const Held& held : t_held) {
    const bool alone = rank.kind == LockKind::Alone || held.rank->kind == LockKind::Alone;
    if (alone || held.rank->rank >= rank.rank) stop(rank, *held.rank);
  }
}

void record_taken(const LockRank& rank, const void* lock) { t_held.push_back(Held{&rank, lock}); }

void record_released(const void* lock) {
  for (auto it = t_held.rbegin(); it != t_held.rend(); ++it) {
    if (it->lock == lock) {
      t_held.erase(std::next(it).base());
      return;
    }
  }
  // A lock released by a thread that did not take it: the underlying mutex
  // forbids it too.
  std::fprintf(stderr, "[tovemar] Lock order violation: releasing a lock this thread does not hold\n");
  std::fflush(stderr);
  std::abort();
}

}  // namespace tovemar::lock_order

#endif
