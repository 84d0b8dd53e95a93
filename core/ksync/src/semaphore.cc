/*
 * Counts permits in an atomic and sleeps on an event while there are none; release adds the permit
 * before notifying, so a woken task competes for it and loops if it loses.
 */
#include "ksync/semaphore.h"

#include "ksync/sys.h"

namespace ksync {

void Semaphore::acquire() {
  for (;;) {
    size_t c = count_.load(std::memory_order_relaxed);
    while (c != 0) {
      if (count_.compare_exchange_weak(c, c - 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return;
    }
    ktask::Listener l = event_.listen();
    if (count_.load(std::memory_order_seq_cst) == 0) sys::wait(l);
  }
}

bool Semaphore::try_acquire() {
  for (int attempt = 0; attempt < 10; ++attempt) {
    size_t c = count_.load(std::memory_order_relaxed);
    if (c == 0) return false;
    if (count_.compare_exchange_strong(c, c - 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
      return true;
  }
  // Ten lost races end here, so false can also mean contention, not just zero permits.
  return false;
}

void Semaphore::release() {
  count_.fetch_add(1, std::memory_order_seq_cst);
  event_.notify(1);
}

}  // namespace ksync
