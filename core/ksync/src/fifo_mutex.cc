#include "ksync/fifo_mutex.h"

#include "ksync/sys.h"
#include "lib/panic.h"
#include "lib/string.h"

namespace ksync {

namespace {

[[noreturn]] void misuse(const char* what, uint64_t owner, uint64_t id) {
  lib::ArrayString<256> msg;
  (void)lib::fmt::write(msg, "fifo mutex: {} {}\n  owner: {}\n  task: {}", sys::CurrentTask{}, what,
                        owner, id);
  msg.write_str(lib::StrView("\0", 1));
  LIB_PANIC(msg.data());
}

}  // namespace

void RawFifoMutex::lock(lib::SourceLocation) {
  const uint64_t id = sys::current_id();
  if (owner_id_.load(std::memory_order_relaxed) == id)
    misuse("tried to acquire mutex it already owns.", id, id);
  const uint64_t ticket = next_.fetch_add(1, std::memory_order_acq_rel);
  // Listen, test again, and only then sleep: an unlock between the test and the sleep
  // notifies the listener.
  while (serving_.load(std::memory_order_acquire) != ticket) {
    ktask::Listener l = event_.listen();
    if (serving_.load(std::memory_order_seq_cst) == ticket) break;
    sys::wait(l);
  }
  owner_id_.store(id, std::memory_order_relaxed);
}

bool RawFifoMutex::try_lock(lib::SourceLocation) {
  // Free means no holder and no waiter: the next ticket is the one served. serving_ never
  // passes next_ and only grows, so a ticket drawn here while next_ == serving_ is served.
  uint64_t s = serving_.load(std::memory_order_acquire);
  if (!next_.compare_exchange_strong(s, s + 1, std::memory_order_acq_rel,
                                     std::memory_order_relaxed))
    return false;
  owner_id_.store(sys::current_id(), std::memory_order_relaxed);
  return true;
}

void RawFifoMutex::unlock() {
  const uint64_t id = sys::current_id();
  const uint64_t owner = owner_id_.load(std::memory_order_relaxed);
  if (owner != id) misuse("tried to release mutex it doesn't own", owner, id);
  owner_id_.store(0, std::memory_order_relaxed);
  // Sequentially consistent: ordered against a waiter's registration, so the notification
  // below reaches a waiter that then saw its ticket not yet served.
  serving_.fetch_add(1, std::memory_order_seq_cst);
  // Every waiter wakes and tests its ticket; the one served goes on.
  event_.notify_all();
}

}  // namespace ksync
