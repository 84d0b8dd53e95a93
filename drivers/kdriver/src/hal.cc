// The kernel's virtio DMA interface over host-shared DMA memory.
#include "kdriver/hal.h"

#include <atomic>

#include "kcpu/instructions.h"
#include "kdma/kdma.h"
#include "khal/mem.h"
#include "klogger/klogger.h"
#include "kplat/hooks.h"
#include "kplat/memory.h"
#include "kspin/spin.h"
#include "ktask/api.h"
#include "virtio_devices/relax.h"

namespace kdriver {

namespace {

constexpr size_t PAGE = 4096;
// Relaxed counters: several drivers may bounce at once.
struct AtomicStats {
  std::atomic<uint64_t> alloc_cycles{0}, copy_cycles{0}, buffers{0};
};
constinit AtomicStats STATS;

inline uint64_t rdtsc() {
  uint32_t lo, hi;
  asm volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (uint64_t(hi) << 32) | lo;
}

size_t page_round(size_t len) { return (len + PAGE - 1) / PAGE * PAGE; }

// Bounce runs kept shared between requests, by page count (1 to MAX_RUN_PAGES), so a request
// need not remap pages each time. A reused run is overwritten with the request's own bytes
// before the device sees it; what lies past them is bytes the host saw already. The cache
// gives its pages back (private again) when the DMA region runs short.
// A block transfer of 512 KiB has eight runs of 16 pages in flight at once, and three
// one-page runs per request (header, status, descriptor list) for up to 16 requests.
constexpr size_t MAX_RUN_PAGES = 16;
constexpr size_t RUNS_PER_SIZE = 48;
constexpr size_t MAX_CACHED_PAGES = 192;  // of the 512 the DMA region has

struct BounceCache {
  uintptr_t runs[MAX_RUN_PAGES + 1][RUNS_PER_SIZE] = {};
  size_t count[MAX_RUN_PAGES + 1] = {};
  size_t pages = 0;
};
constinit kspin::SpinNoIrq<BounceCache> CACHE;

lib::Option<uintptr_t> cache_take(size_t pages) {
  if (pages > MAX_RUN_PAGES) return lib::None;
  auto c = CACHE.lock();
  if (c->count[pages] == 0) return lib::None;
  c->pages -= pages;
  return c->runs[pages][--c->count[pages]];
}

bool cache_put(uintptr_t va, size_t pages) {
  if (pages > MAX_RUN_PAGES) return false;
  auto c = CACHE.lock();
  if (c->count[pages] == RUNS_PER_SIZE || c->pages + pages > MAX_CACHED_PAGES) return false;
  c->pages += pages;
  c->runs[pages][c->count[pages]++] = va;
  return true;
}

// Returns every cached run to the DMA library; false when the cache was empty.
bool cache_shrink() {
  bool any = false;
  for (size_t pages = 1; pages <= MAX_RUN_PAGES; ++pages) {
    while (auto va = cache_take(pages)) {
      kdma::deallocate_dma_memory(kdma::DMAInfo{*va, __HwMemory_v2p(*va)},
                                  kdma::Layout{pages * PAGE, PAGE});
      any = true;
    }
  }
  return any;
}

// A shared run for a bounce buffer of `pages` pages.
lib::Option<uintptr_t> bounce_take(size_t pages) {
  if (auto va = cache_take(pages)) return *va;
  auto info = kdma::allocate_dma_memory(kdma::Layout{pages * PAGE, PAGE});
  if (info.is_err() && cache_shrink())
    info = kdma::allocate_dma_memory(kdma::Layout{pages * PAGE, PAGE});
  if (info.is_err()) return lib::None;
  return info->cpu_addr;
}

void bounce_give(uintptr_t va, size_t pages) {
  if (cache_put(va, pages)) return;
  kdma::deallocate_dma_memory(kdma::DMAInfo{va, __HwMemory_v2p(va)},
                              kdma::Layout{pages * PAGE, PAGE});
}

}  // namespace

BounceStats bounce_stats() {
  return {STATS.alloc_cycles.load(std::memory_order_relaxed),
          STATS.copy_cycles.load(std::memory_order_relaxed),
          STATS.buffers.load(std::memory_order_relaxed)};
}

DmaPages VirtIoHalImpl::dma_alloc(size_t pages, BufferDirection) {
  auto info = kdma::allocate_dma_memory(kdma::Layout{pages * PAGE, PAGE});
  if (info.is_err() && cache_shrink())
    info = kdma::allocate_dma_memory(kdma::Layout{pages * PAGE, PAGE});
  if (info.is_err()) {
    KLOG_ERROR("kdriver::virtio", "dma_alloc failed: pages={}, error={:?}", pages, info.error());
    return {};
  }
  __builtin_memset(reinterpret_cast<void*>(info->cpu_addr), 0, pages * PAGE);
  return {info->bus_addr, info->cpu_addr};
}

int VirtIoHalImpl::dma_dealloc(uint64_t paddr, uintptr_t vaddr, size_t pages) {
  kdma::deallocate_dma_memory(kdma::DMAInfo{vaddr, paddr}, kdma::Layout{pages * PAGE, PAGE});
  return 0;
}

uintptr_t VirtIoHalImpl::mmio_phys_to_virt(uint64_t paddr, size_t size) {
  for (const auto& r : khal::mem::memory_regions()) {
    if (!r.flags.contains(kplat::memory::MemFlags::DEVICE)) continue;
    const uint64_t start = r.paddr.as_usize();
    if (paddr >= start && size <= r.size && paddr - start <= r.size - size)
      return __HwMemory_p2v(paddr);
  }
  return 0;
}

// The device gets a bounce copy of the buffer on pages of its own; the copy holds the
// caller's bytes in both directions, so nothing stale from shared memory reaches it, unless
// the caller of a device-writable buffer takes back only what the device wrote (`fill`).
lib::Option<uint64_t> VirtIoHalImpl::share(const uint8_t* buf, size_t len, BufferDirection dir,
                                           bool fill) {
  const uint64_t t0 = rdtsc();
  auto va = bounce_take(page_round(len) / PAGE);
  const uint64_t t1 = rdtsc();
  STATS.alloc_cycles.fetch_add(t1 - t0, std::memory_order_relaxed);
  if (va.is_none()) return lib::None;
  virtio_devices::virtio_mb();
  if (fill || dir != BufferDirection::DeviceToDriver)
    virtio_devices::bounce_copy(reinterpret_cast<void*>(*va), buf, len);
  virtio_devices::virtio_mb();
  STATS.copy_cycles.fetch_add(rdtsc() - t1, std::memory_order_relaxed);
  STATS.buffers.fetch_add(1, std::memory_order_relaxed);
  return uint64_t(__HwMemory_v2p(*va));
}

void VirtIoHalImpl::unshare(uint64_t paddr, uint8_t* buf, size_t len, BufferDirection dir,
                            size_t copy_len) {
  const uint64_t t0 = rdtsc();
  const uintptr_t va = __HwMemory_p2v(paddr);
  virtio_devices::virtio_mb();
  if (dir == BufferDirection::DeviceToDriver && buf != nullptr)
    virtio_devices::bounce_copy(buf, reinterpret_cast<const void*>(va),
                                copy_len < len ? copy_len : len);
  virtio_devices::virtio_mb();
  const uint64_t t1 = rdtsc();
  STATS.copy_cycles.fetch_add(t1 - t0, std::memory_order_relaxed);
  bounce_give(va, page_round(len) / PAGE);
  STATS.alloc_cycles.fetch_add(rdtsc() - t1, std::memory_order_relaxed);
}

DmaPages VirtIoHalImpl::lend_shared(size_t pages) {
  auto va = bounce_take(pages);
  if (va.is_none()) return {};
  return {uint64_t(__HwMemory_v2p(*va)), *va};
}

void VirtIoHalImpl::return_shared(DmaPages run, size_t pages) {
  virtio_devices::virtio_mb();
  bounce_give(run.vaddr, pages);
}

bool VirtIoHalImpl::halt_until_changed(size_t irq, const volatile uint16_t* word, uint16_t seen) {
  if (!kcpu::irqs_enabled()) return false;
  // A line that fired without a handler was masked by the dispatch.
  __IntrManager_enable(irq, true);
  kcpu::cli();
  if (*word == seen) {
    // The device's time is not the running task's: a tick meanwhile does not charge its
    // turn (the block driver is called under the file system's spin lock, so the task
    // cannot sleep here; charged, a task that syncs beside a CPU-bound one used its turn
    // up on disk waits and then waited out the other's whole turn).
    ktask::api::device_halt(true);
    // `sti` takes effect after the next instruction: an interrupt pending now ends the halt.
    asm volatile("sti; hlt" ::: "memory");
    kcpu::cli();
    ktask::api::device_halt(false);
    kcpu::sti();
  } else {
    kcpu::sti();
  }
  return true;
}

}  // namespace kdriver
