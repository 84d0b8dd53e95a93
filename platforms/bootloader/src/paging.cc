/*
 * Finds the memory-encryption bit and builds the page tables that carry it. Both processor queries
 * read the highest extended CPUID leaf before they ask for a later one. build_page_tables prepares
 * each table in a local array and copies it to its page through PhysMemory.
 */
#include "bootloader/paging.h"

#include "bootloader/log.h"

namespace bootloader {

namespace {

constexpr lib::StrView TARGET = "bootloader";
constexpr uint64_t GIB = 1ull << 30;
constexpr uint64_t TABLE_FLAGS = 0x3;  // present, writable
constexpr uint64_t HUGE_FLAGS = 0x83;  // present, writable, 1 GiB page

}  // namespace

uint64_t encryption_mask(Cpu& cpu) {
  const uint32_t max = cpu.cpuid(0x80000000).eax;
  BL_LOG_INFO(TARGET, "cpuid max extended leaf = {:#x}", max);
  uint64_t mask = 0;
  if (max >= 0x8000001F) {
    const CpuidLeaf l = cpu.cpuid(0x8000001F);
    BL_LOG_INFO(TARGET, "cpuid 0x8000_001f: eax={:#x} ebx={:#x}", l.eax, l.ebx);
    // Bit 1 reports SEV support. It guards the MSR read below, which would fault on a processor
    // without that MSR.
    if (l.eax & 0x2) {
      const unsigned pos = l.ebx & 0x3F;
      BL_LOG_INFO(TARGET, "sev cbit position = {}", pos);
      // Supported is not active: the bit is an address bit unless the status says so.
      const uint64_t status = cpu.rdmsr(MSR_SEV_STATUS);
      BL_LOG_INFO(TARGET, "sev status = {:#x}", status);
      // Position 51 gives 0x8000000000000.
      if ((status & 0x1) && pos != 0) mask = uint64_t(1) << pos;
    }
  }
  BL_LOG_INFO(TARGET, "sev cbit mask = {:#x}", mask);
  return mask;
}

bool has_1g_pages(Cpu& cpu) {
  if (cpu.cpuid(0x80000000).eax < 0x80000001) return false;
  return (cpu.cpuid(0x80000001).edx >> 26) & 1;
}

efi::Result<PageTables> build_page_tables(PageAllocator& alloc, PhysMemory& mem, uint64_t mask) {
  uint64_t pages[3];
  for (uint64_t& p : pages) {
    auto r = alloc.allocate_any(1);
    if (r.is_err()) {
      BL_LOG_ERROR(TARGET, "build_page_tables failed: {:?}", r.error());
      return lib::Err(r.error());
    }
    p = *r;
    BL_LOG_INFO(TARGET, "alloc_page: paddr={:#x}", p);
  }
  PageTables t{pages[0], pages[1], pages[2], pages[0] | mask};
  BL_LOG_INFO(TARGET, "page tables allocated: pml4={:#x} pdpt_low={:#x} pdpt_high={:#x}", t.pml4,
              t.pdpt_low, t.pdpt_high);
  uint64_t table[512];
  for (uint64_t& e : table) e = 0;
  // Each PML4 entry spans 512 GiB, so entry 256 begins at 0x800000000000, which sign-extends to
  // 0xffff800000000000.
  table[0] = t.pdpt_low | mask | TABLE_FLAGS;
  table[256] = t.pdpt_high | mask | TABLE_FLAGS;
  mem.copy(t.pml4, table, sizeof table);
  // Entry 3 with no mask is 0xC0000083. Both PDPTs get the same content, so x and
  // 0xffff800000000000 + x reach the same memory.
  for (uint64_t i = 0; i < 512; ++i) table[i] = (i * GIB) | mask | HUGE_FLAGS;
  mem.copy(t.pdpt_low, table, sizeof table);
  mem.copy(t.pdpt_high, table, sizeof table);
  BL_LOG_INFO(TARGET, "page tables: pml4={:#x}, cbit_mask={:#x}", t.pml4, mask);
  return t;
}

}  // namespace bootloader
