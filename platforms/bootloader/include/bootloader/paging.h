// The memory-encryption bit and the page tables the kernel is entered on: the first
// 512 GiB mapped with 1 GiB pages at 0 and at 0xffff800000000000.
#pragma once

#include <cstdint>

#include "bootloader/env.h"

namespace bootloader {

struct CpuidLeaf {
  uint32_t eax, ebx, ecx, edx;
};

// What the loader reads of the processor.
class Cpu {
 public:
  virtual CpuidLeaf cpuid(uint32_t leaf) = 0;
  virtual uint64_t rdmsr(uint32_t msr) = 0;

 protected:
  ~Cpu() = default;
};

inline constexpr uint32_t MSR_SEV_STATUS = 0xC0010131;

// 1 << the C-bit position when CPUID 0x8000001F reports memory encryption and the SEV
// status MSR says it is active (position 0 gives 0); 0 otherwise.
uint64_t encryption_mask(Cpu& cpu);

// Whether the processor maps 1 GiB pages (CPUID 0x80000001 EDX bit 26).
bool has_1g_pages(Cpu& cpu);

struct PageTables {
  uint64_t pml4 = 0, pdpt_low = 0, pdpt_high = 0;  // physical
  uint64_t cr3 = 0;                                // pml4 | mask
};

// Takes three pages and writes PML4 entries 0 and 256 and both PDPTs (every other PML4
// entry 0), each entry with `mask`.
efi::Result<PageTables> build_page_tables(PageAllocator& alloc, PhysMemory& mem, uint64_t mask);

}  // namespace bootloader
