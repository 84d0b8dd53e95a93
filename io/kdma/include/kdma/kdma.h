// Host-shared DMA memory. In the confidential VM a device emulated by the host can only
// reach pages mapped without the encryption bit; this is the one place that hands such
// memory out. Whole-page requests take pages of the DMA page region and switch them to
// shared while they are allocated; requests below a page come from a small-buffer pool
// whose pages are switched once and stay shared.
//
//   auto info = TRY(kdma::allocate_dma_memory(Layout{8192, 4096}));   // AllocError
//   ... device uses info.bus_addr, the kernel info.cpu_addr ...
//   kdma::deallocate_dma_memory(info, Layout{8192, 4096});
//
// Both run with preemption and interrupts off (the pool's lock) and may be called from
// any context. A page whose flags cannot be switched back to private is never reused: it
// is retired with an error line.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alloc_engine/alloc_engine.h"
#include "alloc_engine/slab.h"
#include "kalloc/kalloc.h"
#include "kspin/spin.h"

extern "C" {
// Changes the mapping flags of [vaddr, vaddr + size) in the kernel address space, with
// preemption and interrupts off; 0 on success, else a KError code. Implemented by the
// runtime (host tests link a fake).
int32_t __DmaPageTableIf_protect(uintptr_t vaddr, size_t size, uint64_t flags);
}

namespace kdma {

using alloc_engine::AllocError;
using alloc_engine::AllocResult;
using alloc_engine::Layout;

inline constexpr uint64_t FLAGS_SHARED = 0x63;   // READ | WRITE | UNCACHED | SHARED
inline constexpr uint64_t FLAGS_PRIVATE = 0x3;   // READ | WRITE
inline constexpr size_t REFILL_PAGES = 4;
inline constexpr const char* kTarget = "kdma::dma";

struct DMAInfo {
  uintptr_t cpu_addr = 0;
  uint64_t bus_addr = 0;
};

// The library over one heap (the kernel's in the kernel, a test's on the host).
class DmaAllocator {
 public:
  constexpr explicit DmaAllocator(kalloc::GlobalAllocator* heap) : heap_(heap) {}

  AllocResult<DMAInfo> allocate(Layout layout);
  void deallocate(DMAInfo info, Layout layout);
  // Pages given up because their flags could not be made private again.
  size_t retired_pages() const { return retired_; }

 private:
  AllocResult<uintptr_t> take_shared_pages(size_t pages, size_t align);
  void give_back(uintptr_t vaddr, size_t pages);

  kalloc::GlobalAllocator* heap_;
  kspin::SpinNoIrq<alloc_engine::SlabByteAllocator> pool_;
  bool pool_ready_ = false;
  size_t retired_ = 0;
};

AllocResult<DMAInfo> allocate_dma_memory(Layout layout);
void deallocate_dma_memory(DMAInfo info, Layout layout);

}  // namespace kdma
