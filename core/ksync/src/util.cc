/*
 * Backs off in bounded steps: doubling pauses, then yields, then false.
 */
#include "ksync/util.h"

#include "ksync/sys.h"

namespace ksync {

bool Spin::spin() {
  const uint32_t k = count_;
  if (k >= config_.max_spins) return false;
  count_ = k + 1;
  if (k >= config_.spin_before_yield) {
    sys::yield_now();
  } else {
    // k = 0 gives 2 pauses, k = 2 gives 8; k = 30 gives none.
    const uint32_t exp = (k + 1) % 32;
    if (exp != 31)
      for (uint32_t i = 0; i < (uint32_t(1) << exp); ++i) sys::pause();
  }
  return true;
}

}  // namespace ksync
