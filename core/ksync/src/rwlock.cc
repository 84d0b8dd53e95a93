/*
 * Keeps a readers-writer lock in one word: 0 is free, WRITER is held exclusively, other values
 * count readers. Waiters listen, recheck the word, then sleep. Releasers change the word before
 * they notify.
 */
#include "ksync/rwlock.h"

#include "ksync/sys.h"
#include "lib/panic.h"

namespace ksync {

void RawRwLock::lock_shared() {
  for (;;) {
    uint32_t s = state_.load(std::memory_order_relaxed);
    if (s & WRITER) {
      // Listening comes before the second load, so a release in between is either seen by the load
      // or notifies this listener.
      ktask::Listener l = reader_event_.listen();
      if (state_.load(std::memory_order_seq_cst) & WRITER) sys::wait(l);
      continue;
    }
    if (s == MAX_READERS) LIB_PANIC("too many readers");
    if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acquire,
                                     std::memory_order_relaxed))
      return;
  }
}

bool RawRwLock::try_lock_shared() {
  uint32_t s = state_.load(std::memory_order_relaxed);
  if (s > MAX_READERS - 1) return false;
  return state_.compare_exchange_strong(s, s + 1, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

void RawRwLock::unlock_shared() {
  // fetch_sub returns the old count: 2 leaves one reader and wakes nobody, 1 frees the lock for a
  // writer.
  if (state_.fetch_sub(1, std::memory_order_seq_cst) == 1) writer_event_.notify(1);
}

void RawRwLock::lock_exclusive() {
  for (;;) {
    if (try_lock_exclusive()) return;
    ktask::Listener l = writer_event_.listen();
    if (state_.load(std::memory_order_seq_cst) != 0) sys::wait(l);
  }
}

bool RawRwLock::try_lock_exclusive() {
  uint32_t expected = 0;
  return state_.compare_exchange_strong(expected, WRITER, std::memory_order_acquire,
                                        std::memory_order_relaxed);
}

void RawRwLock::unlock_exclusive() {
  state_.store(0, std::memory_order_seq_cst);
  reader_event_.notify_all();
  writer_event_.notify(1);
}

}  // namespace ksync
