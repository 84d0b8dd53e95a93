// The kernel's page-table type: x86-64 entries with the C-bit, table frames taken from
// the kernel heap (usage kind PageTable) and reached through the direct map.
//
//   auto pt = TRY(khal::paging::PageTable::try_new());   // PtError::NoMemory without a frame
//   auto m = pt.modify();
//   TRY(m.map(va, pa, page_table::PageSize::Size4K, flags));
#pragma once

#include <cstddef>

#include "lib/option.h"
#include "memaddr/addr.h"
#include "page_table/table64.h"
#include "page_table/x86_64.h"

namespace khal::paging {

using memaddr::PhysAddr;
using memaddr::VirtAddr;

// Frame provider of every kernel page table: one 4 KiB page from the global page
// allocator per table, nothing when the heap is exhausted.
struct PagingHandlerImpl {
  static lib::Option<PhysAddr> alloc_frame();
  static void dealloc_frame(PhysAddr paddr);
  static VirtAddr p2v(PhysAddr paddr);
};
static_assert(page_table::PagingHandler<PagingHandlerImpl>);

#if defined(TALVEX_KERNEL)
using PagingMetaDataImpl = page_table::X64PagingMetaData;
#else
// Host builds cannot invalidate TLB entries; they count the requests instead.
struct PagingMetaDataImpl : page_table::PhysWidth<52> {
  static constexpr size_t LEVELS = 4;
  static constexpr size_t PA_MAX_BITS = 52;
  static constexpr size_t VA_MAX_BITS = 48;
  static inline size_t single_flushes = 0;
  static inline size_t full_flushes = 0;
  static void flush_tlb(lib::Option<VirtAddr> va) {
    if (va.is_some())
      ++single_flushes;
    else
      ++full_flushes;
  }
};
#endif

using PageTable =
    page_table::PageTable64<PagingMetaDataImpl, page_table::X64PageEntry, PagingHandlerImpl>;
using PageTableMut = PageTable::Mut;

}  // namespace khal::paging
