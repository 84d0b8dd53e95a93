// Finding unmapped kernel addresses on the page tables in use, for the tests that fault
// on purpose. Kernel only.
#pragma once

#include <cstdint>

#include "kcpu/instructions.h"
#include "lib/option.h"

namespace kcpu::testing {

inline constexpr uint64_t PTE_PRESENT = 1;
inline constexpr uint64_t PTE_HUGE = 1u << 7;
// Physical-address bits of an entry below the memory-encryption bit.
inline constexpr uint64_t PTE_ADDR = 0x00007FFFFFFFF000;
inline constexpr uint64_t DIRECT_MAP = 0xffff800000000000;

inline const uint64_t* table_at(uint64_t entry_or_cr3) {
  return reinterpret_cast<const uint64_t*>(DIRECT_MAP + (entry_or_cr3 & PTE_ADDR));
}

// The lowest upper-half address A whose page is unmapped while the byte before it is
// mapped, walking the tables from `table` (level 4 = PML4) over [base, base + span).
// `prev_mapped` carries whether the address before the range is mapped.
inline lib::Option<uint64_t> find_boundary(const uint64_t* table, int level, uint64_t base,
                                           unsigned first, bool& prev_mapped) {
  const uint64_t span = uint64_t(1) << (12 + 9 * (level - 1));
  for (unsigned i = first; i < 512; ++i) {
    const uint64_t e = table[i];
    const uint64_t va = base + i * span;
    if (!(e & PTE_PRESENT)) {
      if (prev_mapped) return va;
      continue;
    }
    if (level == 1 || (e & PTE_HUGE)) {
      prev_mapped = true;
      continue;
    }
    if (auto a = find_boundary(table_at(e), level - 1, va, 0, prev_mapped)) return a;
  }
  return lib::None;
}

// An address in the kernel half where a mapped page ends and an unmapped one begins.
inline lib::Option<uint64_t> mapped_unmapped_boundary() {
  bool prev = false;
  return find_boundary(table_at(read_cr3()), 4, 0xffff000000000000, 256, prev);
}

// Any unmapped kernel-half address: the start of a root entry that is not present.
inline lib::Option<uint64_t> unmapped_kernel_address() {
  const uint64_t* pml4 = table_at(read_cr3());
  for (unsigned i = 256; i < 512; ++i)
    if (!(pml4[i] & PTE_PRESENT)) return 0xffff000000000000 | (uint64_t(i) << 39);
  return lib::None;
}

}  // namespace kcpu::testing
