// The test scenario that plants a lock order inversion with the lock validator on: an address-space
// ranked mutex taken while a page-cache ranked one is held stops the kernel with both
// places.
#include "klogger/klogger.h"
#include "kspin/checks.h"
#include "kspin/lock_rank.h"
#include "ksync/mutex.h"

namespace scenario {

int lock_order() {
  kspin::checks::enable();
  ksync::Mutex<int> space(ksync::raw_init, ksync::MutexRank{kspin::rank::ADDR_SPACE}, 0);
  ksync::Mutex<int> cache(ksync::raw_init, ksync::MutexRank{kspin::rank::PAGE_CACHE}, 0);
  {
    auto s = space.lock();
    auto c = cache.lock();  // the order the kernel follows
  }
  (void)klogger::print_fmt("taking mutexes against their order\n");
  auto c = cache.lock();
  auto s = space.lock();
  (void)klogger::print_fmt("the inversion went unnoticed\n");
  return 0;
}

}  // namespace scenario
