/*
 * Holds the single C-bit mask that entry encoding and decoding share.
 */
#include "page_table/x86_64.h"

namespace page_table {

constinit std::atomic<uint64_t> SEV_CBIT_MASK{0};

void init_sev_cbit(unsigned bit) {
  // Shifting by 64 or more would be undefined, so the check comes first.
  if (bit >= 1 && bit <= 63) SEV_CBIT_MASK.store(uint64_t(1) << bit, std::memory_order_relaxed);
}

}  // namespace page_table
