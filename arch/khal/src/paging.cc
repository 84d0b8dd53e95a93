#include "khal/paging.h"

#include "kalloc/kalloc.h"
#include "kplat/memory.h"

namespace khal::paging {

lib::Option<PhysAddr> PagingHandlerImpl::alloc_frame() {
  auto r =
      kalloc::global_allocator().alloc_pages(1, kalloc::PAGE_SIZE, kalloc::UsageKind::PageTable);
  if (r.is_err()) return lib::None;
  return kplat::memory::v2p(VirtAddr(*r));
}

void PagingHandlerImpl::dealloc_frame(PhysAddr paddr) {
  kalloc::global_allocator().dealloc_pages(kplat::memory::p2v(paddr).raw(), 1,
                                           kalloc::UsageKind::PageTable);
}

VirtAddr PagingHandlerImpl::p2v(PhysAddr paddr) { return kplat::memory::p2v(paddr); }

}  // namespace khal::paging
