// The kernel's sleeping mutex. `RawMutex` is owned by a task (recorded by id): re-locking by
// the owner and unlocking by another task stop the kernel. A contended lock backs off
// (busy pauses, then yields) and then sleeps on the lock's event until an unlock notifies
// it; a woken task competes again (no hand-over). Task context only, never under a spin
// lock. `Mutex<T>` owns the protected value.
//
//   ksync::Mutex<int> m(0);
//   { auto g = m.lock(); *g += 1; }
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

class KSPIN_CAPABILITY("mutex") RawMutex {
 public:
  constexpr RawMutex() = default;
  constexpr explicit RawMutex(SpinConfig config) : config_(config) {}
  constexpr explicit RawMutex(MutexRank rank) : rank_(rank.rank) {}
  static RawMutex with_config(SpinConfig config) { return RawMutex(config); }
  RawMutex(const RawMutex&) = delete;
  RawMutex& operator=(const RawMutex&) = delete;

  // Blocks until the calling task owns the mutex. In self-test images a ranked mutex taken
  // while the task holds one of a higher rank stops the kernel with both places.
  void lock(lib::SourceLocation where = KSPIN_HERE) KSPIN_ACQUIRE();
  // Takes the mutex only if it is free now; never spins, sleeps or panics (the owner's
  // try_lock just fails).
  bool try_lock(lib::SourceLocation where = KSPIN_HERE) KSYNC_TRY_ACQUIRE(true);
  // Releases the mutex; only its owner may.
  void unlock() KSPIN_RELEASE();

  bool is_locked() const { return owner_id_.load(std::memory_order_relaxed) != 0; }
  // The owning task's id, 0 when free.
  uint64_t owner_id() const { return owner_id_.load(std::memory_order_relaxed); }

 private:
  [[noreturn]] static void self_deadlock(uint64_t id);
  void lock_word(uint64_t id, uint64_t owner);
  ktask::Event event_;
  std::atomic<uint64_t> owner_id_{0};
  SpinConfig config_{};
  uint8_t rank_ = 0;
};

template <class T>
using Mutex = LockMutex<RawMutex, T>;
template <class T>
using MutexGuard = LockMutexGuard<RawMutex, T>;
// The scoped form clang's analysis follows: `ksync::MutexLock<T> g(m);`.
template <class T>
using MutexLock = LockMutexScope<RawMutex, T>;

}  // namespace ksync
