// The test scenario that plants a user-memory copy under a page-cache ranked mutex with the
// lock validator on: the kernel stops with the copy's code address and the lock's place,
// before the copy touches anything. Under UserFaultsOff (faults fail the copy) the same copy
// passes.
#include "kcore/mm.h"
#include "klogger/klogger.h"
#include "kspin/checks.h"
#include "kspin/lock_rank.h"
#include "ksync/mutex.h"
#include "ksync/sys.h"

namespace scenario {

int user_copy_lock() {
  kspin::checks::enable();
  ksync::Mutex<int> cache(ksync::raw_init, ksync::MutexRank{kspin::rank::PAGE_CACHE}, 0);
  uint64_t word = 0;
  {
    auto c = cache.lock();
    ksync::sys::UserFaultsOff off;
    // Address 0 is outside user memory: the copy fails after the check, touching nothing.
    (void)kcore::mm::copy_in(0, &word, 8, true, 1);
  }
  (void)klogger::print_fmt("copying user memory under a page-cache lock\n");
  auto c = cache.lock();
  (void)kcore::mm::copy_in(0, &word, 8, true, uintptr_t(__builtin_return_address(0)));
  (void)klogger::print_fmt("the copy went unnoticed\n");
  return 0;
}

}  // namespace scenario
