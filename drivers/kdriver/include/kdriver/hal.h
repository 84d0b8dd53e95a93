// The kernel's DMA interface of the virtio drivers: rings and bounce buffers come from
// host-shared DMA memory (kdma); device registers are reached through the linear map, and
// only inside the platform's device-memory ranges.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/option.h"
#include "virtio_devices/blk.h"
#include "virtio_devices/hal.h"

namespace kdriver {

using virtio_devices::BufferDirection;
using virtio_devices::DmaPages;

struct VirtIoHalImpl {
  static DmaPages dma_alloc(size_t pages, BufferDirection dir);
  static int dma_dealloc(uint64_t paddr, uintptr_t vaddr, size_t pages);
  // 0 when [paddr, paddr + size) is not inside one device-memory range of the platform.
  static uintptr_t mmio_phys_to_virt(uint64_t paddr, size_t size);
  static lib::Option<uint64_t> share(const uint8_t* buf, size_t len, BufferDirection dir,
                                     bool fill = true);
  static void unshare(uint64_t paddr, uint8_t* buf, size_t len, BufferDirection dir,
                      size_t copy_len = SIZE_MAX);
  // A run of shared pages from the bounce cache for a driver to fill in place, and back.
  static DmaPages lend_shared(size_t pages);
  static void return_shared(DmaPages run, size_t pages);
  // Unmasks interrupt line `irq` and halts until an interrupt arrives, unless `*word` no
  // longer equals `seen` (checked with interrupts off, so an interrupt raised after the
  // check still ends the halt); false, at once, when interrupts are off.
  static bool halt_until_changed(size_t irq, const volatile uint16_t* word, uint16_t seen);
};
static_assert(virtio_devices::Hal<VirtIoHalImpl>);
static_assert(virtio_devices::HaltingHal<VirtIoHalImpl>);
static_assert(virtio_devices::LendingHal<VirtIoHalImpl>);

// Cycles spent in the bounce path since start-up (the block benchmark reads them).
struct BounceStats {
  uint64_t alloc_cycles = 0;  // taking and returning bounce pages (with their remaps)
  uint64_t copy_cycles = 0;   // copies in and out
  uint64_t buffers = 0;
};
BounceStats bounce_stats();

}  // namespace kdriver
