#include "ksync/wait_queue.h"

#include "kplat/kplat.h"
#include "ktask/api.h"
#include "ktask/timeout.h"

namespace ksync {

void WaitQueue::notify_all(bool resched) {
  event_.notify_all();
  if (resched) ktask::api::yield_keep_turn();
}

bool WaitQueue::wait_timeout(ktask::Duration duration) {
  // Saturates: a duration too large for the clock waits without limit instead of
  // stopping the kernel.
  const ktask::Duration deadline = ktask::saturating_add(kplat::timer::wall(), duration);
  ktask::Listener l = event_.listen();
  auto r = ktask::block_on(ktask::timeout_at(deadline, ktask::by_ref(l)));
  return r.is_err();
}

}  // namespace ksync
