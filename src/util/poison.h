// Poisonable mutex: a lock that remembers a holder ending abnormally.
//
// C++ mutexes do not poison. The system reports poisoned locks with exact texts
// ("Sync lock poisoned", "Failed to lock database file lifecycle", ...), so every
// shared lock of the application is a PoisonableMutex: when a guard is destroyed
// while an exception unwinds through its holder, the mutex is marked poisoned.
// Later lockers still get the lock, but see the mark and word their own failure;
// where a caller may recover the value it calls into_inner() on the poisoned guard.
//
// Every mutex is built with its rank from util/lock_ranks.h; in the checked
// builds a take out of rank order stops the process (util/lock_order.h).
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/lock_order.h"
#include "util/result.h"

namespace tovemar {

template <class T = void>
class PoisonableMutex;

namespace detail {
struct Empty {};
}  // namespace detail

template <class T>
class PoisonGuard {
 public:
  using Value = std::conditional_t<std::is_void_v<T>, detail::Empty, T>;

  PoisonGuard(PoisonGuard&& other) noexcept
      : owner_(std::exchange(other.owner_, nullptr)), exceptions_(other.exceptions_) {}
  PoisonGuard& operator=(PoisonGuard&&) = delete;
  PoisonGuard(const PoisonGuard&) = delete;
  ~PoisonGuard() { release(); }

  template <class U = T>
    requires(!std::is_void_v<U>)
  U& operator*() const { return owner_->value_; }
  template <class U = T>
    requires(!std::is_void_v<U>)
  U* operator->() const { return &owner_->value_; }

  // Unlocks early; a later destruction does nothing.
  void unlock() { release(); }

 private:
  friend class PoisonableMutex<T>;
  explicit PoisonGuard(PoisonableMutex<T>* owner)
      : owner_(owner), exceptions_(std::uncaught_exceptions()) {}

  void release() {
    if (!owner_) return;
    if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
#if TOVEMAR_LOCK_ORDER_CHECKS
    lock_order::record_released(owner_);
#endif
    owner_->mutex_.unlock();
    owner_ = nullptr;
  }

  PoisonableMutex<T>* owner_;
  int exceptions_;
};

// The lock was taken, but an earlier holder ended abnormally. Holds the guard so
// that a caller allowed to recover can still use the value.
template <class T>
class Poisoned {
 public:
  explicit Poisoned(PoisonGuard<T> guard) : guard_(std::move(guard)) {}
  PoisonGuard<T> into_inner() && { return std::move(guard_); }

 private:
  PoisonGuard<T> guard_;
};

template <class T>
class PoisonableMutex {
 public:
  using Value = typename PoisonGuard<T>::Value;

  // The rank is required: a lock without a place in the order does not build.
  explicit PoisonableMutex(const LockRank& rank) : PoisonableMutex(rank, std::in_place) {}
  template <class... Args>
  PoisonableMutex(const LockRank& rank, std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {
#if TOVEMAR_LOCK_ORDER_CHECKS
    rank_ = &rank;
#else
    (void)rank;
#endif
  }
  template <class U = T>
    requires(!std::is_void_v<T> && !std::is_same_v<U, std::in_place_t>)
  PoisonableMutex(const LockRank& rank, U value) : PoisonableMutex(rank, std::in_place, std::move(value)) {}

  PoisonableMutex(const PoisonableMutex&) = delete;
  PoisonableMutex& operator=(const PoisonableMutex&) = delete;

  // Blocks until the lock is held. Poisoned: the guard is inside the error.
  tovemar::Expected<PoisonGuard<T>, Poisoned<T>> lock() {
#if TOVEMAR_LOCK_ORDER_CHECKS
    lock_order::check_take(*rank_, this);
#endif
    mutex_.lock();
#if TOVEMAR_LOCK_ORDER_CHECKS
    lock_order::record_taken(*rank_, this);
#endif
    PoisonGuard<T> guard(this);
    if (poisoned_) return std::unexpected(Poisoned<T>(std::move(guard)));
    return guard;
  }

  // Takes the lock only when free. Empty optional when another holder has it.
  std::optional<tovemar::Expected<PoisonGuard<T>, Poisoned<T>>> try_lock() {
    // Not checked: a try never waits, so it cannot close a cycle. The lock it
    // takes is recorded, so the locks taken under it are checked.
    if (!mutex_.try_lock()) return std::nullopt;
#if TOVEMAR_LOCK_ORDER_CHECKS
    lock_order::record_taken(*rank_, this);
#endif
    PoisonGuard<T> guard(this);
    if (poisoned_) return tovemar::Expected<PoisonGuard<T>, Poisoned<T>>(std::unexpected(Poisoned<T>(std::move(guard))));
    return tovemar::Expected<PoisonGuard<T>, Poisoned<T>>(std::move(guard));
  }

  bool is_poisoned() const { return poisoned_.load(); }
  void clear_poison() { poisoned_.store(false); }

 private:
  friend class PoisonGuard<T>;
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
#if TOVEMAR_LOCK_ORDER_CHECKS
  const LockRank* rank_ = nullptr;
#endif
  [[no_unique_address]] Value value_{};
};

}  // namespace tovemar
