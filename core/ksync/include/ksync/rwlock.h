// The kernel's sleeping reader-writer lock: any number of readers or one writer. Readers
// are admitted whenever no writer holds the lock, even while writers wait. Records no
// owner and detects no misuse; the front end's guards make misuse impossible.
//
//   ksync::RwLock<Table> t;
//   { auto r = t.read(); use(*r); }
//   { auto w = t.write(); w->insert(...); }
#pragma once

#include <atomic>
#include <cstdint>

#include "ksync/annotations.h"
#include "ksync/lock_api.h"
#include "ktask/event.h"

namespace ksync {

class KSPIN_CAPABILITY("rwlock") RawRwLock {
 public:
  static constexpr uint32_t WRITER = 0x80000000u;
  static constexpr uint32_t MAX_READERS = 0x7FFFFFFFu;

  constexpr RawRwLock() = default;
  RawRwLock(const RawRwLock&) = delete;
  RawRwLock& operator=(const RawRwLock&) = delete;

  // Blocks while a writer holds the lock; panics "too many readers" at the reader limit.
  void lock_shared() KSYNC_ACQUIRE_SHARED();
  // One attempt; false when a writer holds the lock or the count is at its limit.
  bool try_lock_shared() KSYNC_TRY_ACQUIRE_SHARED(true);
  // The last reader wakes one waiting writer.
  void unlock_shared() KSYNC_RELEASE_SHARED();
  void lock_exclusive() KSPIN_ACQUIRE();
  bool try_lock_exclusive() KSYNC_TRY_ACQUIRE(true);
  // Wakes every waiting reader and one waiting writer.
  void unlock_exclusive() KSPIN_RELEASE();

  uint32_t state() const { return state_.load(std::memory_order_relaxed); }

 private:
  ktask::Event writer_event_;
  ktask::Event reader_event_;
  std::atomic<uint32_t> state_{0};

  friend struct RwLockTestAccess;
};

template <class T>
using RwLock = LockRw<RawRwLock, T>;
template <class T>
using RwLockReadGuard = LockRwReadGuard<RawRwLock, T>;
template <class T>
using RwLockWriteGuard = LockRwWriteGuard<RawRwLock, T>;
// The scoped forms clang's analysis follows.
template <class T>
using RwLockRead = LockRwReadScope<RawRwLock, T>;
template <class T>
using RwLockWrite = LockRwWriteScope<RawRwLock, T>;

}  // namespace ksync
