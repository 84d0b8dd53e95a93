#include "ksync/mutex.h"

#include "kspin/checks.h"
#include "ksync/sys.h"
#include "lib/panic.h"
#include "lib/string.h"

namespace ksync {

namespace {

// The fatal assertion of a misused mutex: "assertion `left {op} right` failed: {message}"
// with both ids.
[[noreturn]] void misuse(const char* op, const char* what, uint64_t left, uint64_t right) {
  lib::ArrayString<256> msg;
  (void)lib::fmt::write(msg, "assertion `left {} right` failed: {} {}\n  left: {}\n right: {}", op,
                        sys::CurrentTask{}, what, left, right);
  msg.write_str(lib::StrView("\0", 1));
  LIB_PANIC(msg.data());
}

}  // namespace

void RawMutex::self_deadlock(uint64_t id) {
  misuse("!=", "tried to acquire mutex it already owns.", id, id);
}

void RawMutex::lock(lib::SourceLocation where) {
  const uint64_t id = sys::current_id();
  uint64_t owner = owner_id_.load(std::memory_order_relaxed);
  if (owner == id) self_deadlock(id);
  if (rank_ != 0 && kspin::checks::enabled()) sys::held_locks().check(this, rank_, where);
  if (order_ == MutexOrder::HandOver) {
    lock_ticket();
    owner_id_.store(id, std::memory_order_relaxed);
  } else {
    lock_word(id, owner);
  }
  if (rank_ != 0 && kspin::checks::enabled()) sys::held_locks().push(this, rank_, where);
}

void RawMutex::lock_ticket() {
  const uint32_t ticket = next_.fetch_add(1, std::memory_order_acq_rel);
  // Listen, test again, and only then sleep: an unlock between the test and the sleep
  // notifies the listener.
  while (serving_.load(std::memory_order_acquire) != ticket) {
    ktask::Listener l = event_.listen();
    if (serving_.load(std::memory_order_seq_cst) == ticket) break;
    sys::wait(l);
  }
}

void RawMutex::lock_word(uint64_t id, uint64_t owner) {
  // Spin phase.
  Spin spin(config_);
  for (;;) {
    if (spin.count() >= config_.max_spins) break;
    while (owner == 0) {
      if (owner_id_.compare_exchange_weak(owner, id, std::memory_order_acquire,
                                          std::memory_order_relaxed))
        return;
      if (owner == id) self_deadlock(id);
    }
    (void)spin.spin();
    owner = owner_id_.load(std::memory_order_relaxed);
    if (owner == id) self_deadlock(id);
  }

  // Sleep phase: listen, test again, and only then sleep.
  for (;;) {
    if (owner == 0) {
      if (owner_id_.compare_exchange_strong(owner, id, std::memory_order_acquire,
                                            std::memory_order_relaxed))
        return;
    } else {
      ktask::Listener l = event_.listen();
      owner = owner_id_.load(std::memory_order_seq_cst);
      if (owner != 0) {
        sys::wait(l);
        owner = owner_id_.load(std::memory_order_relaxed);
      }
    }
    if (owner == id) self_deadlock(id);
  }
}

bool RawMutex::try_lock(lib::SourceLocation where) {
  const uint64_t id = sys::current_id();
  if (order_ == MutexOrder::HandOver) {
    // Free means no holder and no waiter: the next ticket is the one served. serving_ never
    // passes next_, so a ticket drawn here while they are equal is served at once.
    uint32_t s = serving_.load(std::memory_order_acquire);
    if (!next_.compare_exchange_strong(s, s + 1, std::memory_order_acq_rel,
                                       std::memory_order_relaxed))
      return false;
    owner_id_.store(id, std::memory_order_relaxed);
  } else {
    uint64_t expected = 0;
    if (!owner_id_.compare_exchange_strong(expected, id, std::memory_order_acquire,
                                           std::memory_order_relaxed))
      return false;
  }
  // A try never waits, so it cannot close a cycle; it is recorded for the locks after it.
  if (rank_ != 0 && kspin::checks::enabled()) sys::held_locks().push(this, rank_, where);
  return true;
}

void RawMutex::unlock() {
  const uint64_t id = sys::current_id();
  // The record goes while the mutex is still ours (a new owner records it anew).
  if (rank_ != 0 && owner_id_.load(std::memory_order_relaxed) == id) sys::held_locks().remove(this);
  if (order_ == MutexOrder::HandOver) {
    const uint64_t owner = owner_id_.load(std::memory_order_relaxed);
    if (owner != id) misuse("==", "tried to release mutex it doesn't own", owner, id);
    owner_id_.store(0, std::memory_order_relaxed);
    // Sequentially consistent: ordered against a waiter's registration, so the notification
    // below reaches a waiter that then saw its ticket not yet served.
    serving_.fetch_add(1, std::memory_order_seq_cst);
    // Every waiter wakes and tests its ticket; the one served goes on.
    event_.notify_all();
    // A waiter now owns the mutex: it runs before this task's next piece of work, which
    // would otherwise fill the rest of this task's time slice first.
    if (queued() != 0) sys::yield_soon();
    return;
  }
  // Sequentially consistent: ordered against a waiter's registration, so that the event's
  // empty test below cannot miss a waiter that then saw the mutex still held.
  const uint64_t prev = owner_id_.exchange(0, std::memory_order_seq_cst);
  if (prev != id) misuse("==", "tried to release mutex it doesn't own", prev, id);
  event_.notify(1);
}

}  // namespace ksync
