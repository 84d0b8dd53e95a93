// A mock DMA interface for the driver self-tests: zeroed, 4096-aligned heap memory whose
// address is its "physical" address; buffers are handed to the device as they are.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kdriver/kdriver.h"
#include "lib/alloc.h"

namespace kdriver_selftest {

struct MockHal {
  static virtio_devices::DmaPages dma_alloc(size_t pages, virtio_devices::BufferDirection) {
    void* p = lib::try_alloc(pages * 4096, 4096);
    if (p == nullptr) LIB_PANIC("MockHal: dma_alloc failed");
    __builtin_memset(p, 0, pages * 4096);
    return {reinterpret_cast<uint64_t>(p), reinterpret_cast<uintptr_t>(p)};
  }
  static int dma_dealloc(uint64_t, uintptr_t vaddr, size_t) {
    lib::dealloc(reinterpret_cast<void*>(vaddr), 4096);
    return 0;
  }
  static uintptr_t mmio_phys_to_virt(uint64_t paddr, size_t) { return uintptr_t(paddr); }
  static lib::Option<uint64_t> share(const uint8_t* buf, size_t, virtio_devices::BufferDirection,
                                     bool = true) {
    return reinterpret_cast<uint64_t>(buf);
  }
  static void unshare(uint64_t, uint8_t*, size_t, virtio_devices::BufferDirection,
                      size_t = SIZE_MAX) {}
};

}  // namespace kdriver_selftest
