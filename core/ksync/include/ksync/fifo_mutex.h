// A sleeping mutex that serves its waiters in the order they came: each lock draws a
// ticket, and unlock hands the mutex to the next ticket. A task that unlocks and locks again
// at once queues behind the tasks already waiting (`RawMutex` lets it take the mutex again
// before a woken waiter runs, which starves that waiter while the holder loops). For locks
// that several tasks hold for long pieces of work in turn. Owned by a task like `RawMutex`:
// re-locking by the owner and unlocking by another task stop the kernel. Task context only.
//
//   ksync::FifoMutex<State> m;
//   { ksync::FifoMutexLock<State> g(m); g->step(); }
#pragma once

#include <atomic>
#include <cstdint>

#include "ksync/annotations.h"
#include "ksync/lock_api.h"
#include "ktask/event.h"

namespace ksync {

class KSPIN_CAPABILITY("mutex") RawFifoMutex {
 public:
  constexpr RawFifoMutex() = default;
  RawFifoMutex(const RawFifoMutex&) = delete;
  RawFifoMutex& operator=(const RawFifoMutex&) = delete;

  // Blocks until every earlier ticket has had the mutex and released it.
  void lock(lib::SourceLocation where = KSPIN_HERE) KSPIN_ACQUIRE();
  // Takes the mutex only when no one holds it or waits for it; never sleeps.
  bool try_lock(lib::SourceLocation where = KSPIN_HERE) KSYNC_TRY_ACQUIRE(true);
  // Hands the mutex to the next waiter; only its owner may.
  void unlock() KSPIN_RELEASE();

  bool is_locked() const {
    return next_.load(std::memory_order_relaxed) != serving_.load(std::memory_order_relaxed);
  }
  // Tasks holding or waiting for the mutex.
  uint64_t queued() const {
    return next_.load(std::memory_order_relaxed) - serving_.load(std::memory_order_relaxed);
  }
  // The owning task's id, 0 when free (or handed over to a waiter that has not run yet).
  uint64_t owner_id() const { return owner_id_.load(std::memory_order_relaxed); }

 private:
  ktask::Event event_;
  std::atomic<uint64_t> next_{0};     // the next ticket drawn
  std::atomic<uint64_t> serving_{0};  // the ticket that owns the mutex
  std::atomic<uint64_t> owner_id_{0};
};

template <class T>
using FifoMutex = LockMutex<RawFifoMutex, T>;
template <class T>
using FifoMutexGuard = LockMutexGuard<RawFifoMutex, T>;
// The scoped form clang's analysis follows: `ksync::FifoMutexLock<T> g(m);`.
template <class T>
using FifoMutexLock = LockMutexScope<RawFifoMutex, T>;

}  // namespace ksync
