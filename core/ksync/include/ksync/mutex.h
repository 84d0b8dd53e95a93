// The kernel's sleeping mutex. `RawMutex` is owned by a task (recorded by id): re-locking by
// the owner and unlocking by another task stop the kernel. Task context only, never under a
// spin lock. `Mutex<T>` owns the protected value. Two orders of service:
//  - `MutexOrder::Compete` (the default): a contended lock backs off (busy pauses, then
//    yields) and then sleeps on the lock's event until an unlock notifies it; a woken task
//    competes again, so the task that unlocked may take the mutex back first.
//  - `MutexOrder::HandOver`: every lock draws a ticket and unlock hands the mutex to the next
//    one, so a task that unlocks and locks again queues behind the tasks already waiting
//    (with Compete it could keep a woken waiter out while it loops). An unlock that hands
//    the mutex to a waiter also ends the unlocking task's time slice (it yields at its
//    next preemption point), so the new owner runs next instead of after the rest of that
//    slice. For locks that several tasks hold in turn for long pieces of work.
//
//   ksync::Mutex<int> m(0);
//   { auto g = m.lock(); *g += 1; }
//   constinit ksync::Mutex<State> fair(ksync::raw_init, ksync::MutexOrder::HandOver);
//
//   ksync::RawMutex mu;                       // with the analysis of -Wthread-safety:
//   int counter KSPIN_GUARDED_BY(mu);
//   mu.lock(); ++counter; mu.unlock();
#pragma once

#include <atomic>
#include <cstdint>

#include "ksync/annotations.h"
#include "ksync/lock_api.h"
#include "ksync/util.h"
#include "ktask/event.h"

namespace ksync {

// The rank of a mutex in the lock order (kspin/lock_rank.h).
struct MutexRank {
  uint8_t rank;
};

enum class MutexOrder : uint8_t { Compete, HandOver };

class KSPIN_CAPABILITY("mutex") RawMutex {
 public:
  constexpr RawMutex() = default;
  constexpr explicit RawMutex(SpinConfig config) : config_(config) {}
  constexpr explicit RawMutex(MutexRank rank) : rank_(rank.rank) {}
  constexpr explicit RawMutex(MutexOrder order, MutexRank rank = {0})
      : rank_(rank.rank), order_(order) {}
  static RawMutex with_config(SpinConfig config) { return RawMutex(config); }
  RawMutex(const RawMutex&) = delete;
  RawMutex& operator=(const RawMutex&) = delete;

  // Blocks until the calling task owns the mutex (HandOver: until every earlier ticket has
  // had it). In self-test images a ranked mutex taken while the task holds one of a higher
  // rank stops the kernel with both places.
  void lock(lib::SourceLocation where = KSPIN_HERE) KSPIN_ACQUIRE();
  // Takes the mutex only if it is free now (HandOver: and no task waits for it); never
  // spins, sleeps or panics (the owner's try_lock just fails).
  bool try_lock(lib::SourceLocation where = KSPIN_HERE) KSYNC_TRY_ACQUIRE(true);
  // Releases the mutex (HandOver: to the next ticket, and the caller yields soon when a
  // waiter has it); only its owner may.
  void unlock() KSPIN_RELEASE();

  bool is_locked() const {
    if (order_ == MutexOrder::HandOver) return queued() != 0;
    return owner_id_.load(std::memory_order_relaxed) != 0;
  }
  // HandOver: the tasks holding or waiting for the mutex (0 with Compete).
  uint32_t queued() const {
    return next_.load(std::memory_order_relaxed) - serving_.load(std::memory_order_relaxed);
  }
  // The owning task's id, 0 when free (HandOver: also when handed to a waiter that has not
  // run yet).
  uint64_t owner_id() const { return owner_id_.load(std::memory_order_relaxed); }

 private:
  [[noreturn]] static void self_deadlock(uint64_t id);
  void lock_word(uint64_t id, uint64_t owner);
  void lock_ticket();
  ktask::Event event_;
  std::atomic<uint64_t> owner_id_{0};
  // HandOver's tickets: the next one drawn and the one that owns the mutex (equal: free).
  std::atomic<uint32_t> next_{0};
  std::atomic<uint32_t> serving_{0};
  SpinConfig config_{};
  uint8_t rank_ = 0;
  MutexOrder order_ = MutexOrder::Compete;
};

template <class T>
using Mutex = LockMutex<RawMutex, T>;
template <class T>
using MutexGuard = LockMutexGuard<RawMutex, T>;
// The scoped form clang's analysis follows: `ksync::MutexLock<T> g(m);`.
template <class T>
using MutexLock = LockMutexScope<RawMutex, T>;

}  // namespace ksync
