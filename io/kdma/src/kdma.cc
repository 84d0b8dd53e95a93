// Host-shared DMA memory over the DMA page region and the small-buffer pool.
#include "kdma/kdma.h"

#include "kplat/memory.h"
#include "klogger/klogger.h"

namespace kdma {

namespace {

constexpr size_t PAGE = kalloc::PAGE_SIZE;

uint64_t bus_addr_of(uintptr_t va) { return __HwMemory_v2p(va); }

bool protect(uintptr_t va, size_t size, uint64_t flags) {
  return __DmaPageTableIf_protect(va, size, flags) == 0;
}

}  // namespace

// Pages of the DMA region switched to shared; a failed switch puts them back (or retires
// them when even that fails) and gives NoMemory.
AllocResult<uintptr_t> DmaAllocator::take_shared_pages(size_t pages, size_t align) {
  const uintptr_t va = TRY(heap_->alloc_dma_pages(pages, align, kalloc::UsageKind::Dma));
  if (!protect(va, pages * PAGE, FLAGS_SHARED)) {
    KLOG_ERROR(kTarget, "change table flag fail");
    give_back(va, pages);
    return lib::Err(AllocError::NoMemory);
  }
  return va;
}

// Switches pages back to private and frees them; pages that stay shared are retired.
void DmaAllocator::give_back(uintptr_t va, size_t pages) {
  if (!protect(va, pages * PAGE, FLAGS_PRIVATE)) {
    KLOG_ERROR(kTarget, "change table flag fail: {} pages at {:#x} retired", pages, va);
    retired_ += pages;
    return;
  }
  heap_->dealloc_dma_pages(va, pages, kalloc::UsageKind::Dma);
}

AllocResult<DMAInfo> DmaAllocator::allocate(Layout layout) {
  auto pool = pool_.lock();
  if (layout.size >= PAGE) {
    const size_t pages = (layout.size + PAGE - 1) / PAGE;
    const size_t align = layout.align > PAGE ? layout.align : PAGE;
    const uintptr_t va = TRY(take_shared_pages(pages, align));
    return DMAInfo{va, bus_addr_of(va)};
  }
  if (pool_ready_) {
    if (auto p = pool->allocate(layout); p.is_ok()) {
      const auto va = reinterpret_cast<uintptr_t>(*p);
      return DMAInfo{va, bus_addr_of(va)};
    }
  }
  size_t n = heap_->available_pages();
  if (n > REFILL_PAGES) n = REFILL_PAGES;
  if (n == 0) return lib::Err(AllocError::NoMemory);
  const uintptr_t va = TRY(take_shared_pages(n, PAGE));
  // The slab allocator starts with no memory: its first region sets it up.
  if (!pool_ready_) {
    pool->init_region(va, n * PAGE);
    pool_ready_ = true;
  } else if (auto added = pool->add_region(va, n * PAGE); added.is_err()) {
    KLOG_ERROR(kTarget, "add memory fail: {:?}", added.error());
    give_back(va, n);
    return lib::Err(added.error());
  }
  KLOG_DEBUG(kTarget, "expand memory @{:#X}, size: {:#X} bytes", va, n * PAGE);
  auto p = pool->allocate(layout);
  if (p.is_err()) return lib::Err(AllocError::NoMemory);
  const auto block = reinterpret_cast<uintptr_t>(*p);
  return DMAInfo{block, bus_addr_of(block)};
}

void DmaAllocator::deallocate(DMAInfo info, Layout layout) {
  auto pool = pool_.lock();
  if (layout.size >= PAGE) {
    give_back(info.cpu_addr, (layout.size + PAGE - 1) / PAGE);
    return;
  }
  pool->deallocate(reinterpret_cast<void*>(info.cpu_addr), layout);
}

namespace {
constinit DmaAllocator KERNEL_DMA(&kalloc::GLOBAL_ALLOCATOR);
}

AllocResult<DMAInfo> allocate_dma_memory(Layout layout) { return KERNEL_DMA.allocate(layout); }
void deallocate_dma_memory(DMAInfo info, Layout layout) { KERNEL_DMA.deallocate(info, layout); }

}  // namespace kdma
