// The page-table hook of the DMA library: switches pages of the DMA region between
// private (encrypted) and host-shared. It runs with interrupts off inside the DMA pool's
// lock, so it neither sleeps nor allocates: it does not go through the kernel address
// space (whose lock may sleep and whose area bookkeeping may split and allocate) but
// edits the leaf entries of the region directly, under its own interrupt-safe lock, and
// invalidates those translations. Every address space shares the kernel half's tables,
// so the walk may start at the current root.
#include <cstddef>
#include <cstdint>

#include "kcpu/instructions.h"
#include "kdma/kdma.h"
#include "kerrno/kerror.h"
#include "khal/mem.h"
#include "kplat/memory.h"
#include "kspin/spin.h"
#include "page_table/x86_64.h"

namespace {

using page_table::PagingFlags;
using page_table::X64PageEntry;

struct NoData {};
constinit kspin::SpinNoIrq<NoData> DMA_PT_LOCK;

constexpr uint64_t kTableAddrMask = 0x000f'ffff'ffff'f000ull;

X64PageEntry* table_at(uint64_t entry_or_cr3) {
  const uint64_t pa = entry_or_cr3 & kTableAddrMask & ~page_table::get_sev_cbit_mask();
  return reinterpret_cast<X64PageEntry*>(__HwMemory_p2v(pa));
}

// The 4 KiB leaf entry of va, or null when it is not mapped by a present 4 KiB page.
X64PageEntry* leaf(uintptr_t va) {
  X64PageEntry* t = table_at(kcpu::read_cr3());
  for (int shift = 39; shift >= 21; shift -= 9) {
    X64PageEntry& e = t[(va >> shift) & 0x1ff];
    if (!e.is_present() || e.is_huge()) return nullptr;
    t = table_at(e.bits());
  }
  X64PageEntry* e = &t[(va >> 12) & 0x1ff];
  return e->is_present() ? e : nullptr;
}

// Whether [va, va + size) lies inside one of the machine's DMA (uncached) regions.
bool in_dma_region(uintptr_t va, size_t size) {
  for (const auto& r : khal::mem::memory_regions()) {
    if (!r.flags.contains(kplat::memory::MemFlags::UNCACHED)) continue;
    const uintptr_t start = __HwMemory_p2v(r.paddr.as_usize());
    if (va >= start && size <= r.size && va - start <= r.size - size) return true;
  }
  return false;
}

}  // namespace

extern "C" int32_t __DmaPageTableIf_protect(uintptr_t vaddr, size_t size, uint64_t flags) {
  using kerrno::KError;
  using kerrno::KErrorKind;
  if (vaddr % 4096 != 0 || size % 4096 != 0 || !in_dma_region(vaddr, size))
    return KError(KErrorKind::InvalidInput).code();
  auto guard = DMA_PT_LOCK.lock();
  // Check every page first, so a refusal changes nothing.
  for (size_t off = 0; off < size; off += 4096)
    if (leaf(vaddr + off) == nullptr) return KError(KErrorKind::BadAddress).code();
  const PagingFlags f = PagingFlags::from_bits_retain(flags);
  for (size_t off = 0; off < size; off += 4096) {
    leaf(vaddr + off)->set_flags(f, false);
    page_table::X64PagingMetaData::flush_tlb(memaddr::VirtAddr(vaddr + off));
  }
  return 0;
}
