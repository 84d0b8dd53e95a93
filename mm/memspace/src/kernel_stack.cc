// Kernel stacks: a range of the kernel half of its own, cut into slots of 1 MiB. A stack
// occupies the top of its slot, mapped to frames of the page allocator; the rest of the
// slot (at least one page) stays unmapped, so running off the bottom of a stack faults.
// The range lies in the first root entry of the kernel half, which every address space
// shares, so a stack mapped later is visible in all of them. A freed stack stays mapped in
// a small cache for the next task of its size (every fork and exit makes and frees one): its
// map, unmap and the kernel-half TLB flush are then saved.
#include <cstddef>
#include <cstdint>

#include "kalloc/kalloc.h"
#include "kplat/memory.h"
#include "kspin/spin.h"
#include "ktask/task.h"
#include "memspace/memspace.h"

namespace memspace {

namespace {

constexpr uintptr_t KSTACK_BASE = KERNEL_ASPACE_BASE + (uintptr_t(256) << 30);
constexpr size_t KSTACK_SLOT = size_t(1) << 20;
// 64 GiB of address space: far more tasks than RAM can hold stacks for, so memory, not the
// range, bounds the number of tasks.
constexpr size_t KSTACK_SLOTS = 65536;
constexpr size_t PAGE = 4096;

// Freed stacks kept mapped (their slots stay taken).
constexpr size_t KSTACK_CACHED = 8;

struct CachedStack {
  uintptr_t bottom;
  size_t size;
};

struct Slots {
  uint64_t used[KSTACK_SLOTS / 64] = {};
  size_t hint = 0;
  CachedStack cached[KSTACK_CACHED] = {};
  size_t n_cached = 0;
};
constinit kspin::SpinNoIrq<Slots> SLOTS;

// The first free slot from the hint on, a word of the bitmap at a time.
lib::Option<size_t> take_slot() {
  constexpr size_t WORDS = KSTACK_SLOTS / 64;
  auto g = SLOTS.lock();
  const size_t first = (g->hint % KSTACK_SLOTS) / 64;
  for (size_t n = 0; n <= WORDS; ++n) {
    const size_t w = (first + n) % WORDS;
    uint64_t free = ~g->used[w];
    // The hint's own word: the slots before the hint come last, with the wrap-around.
    if (n == 0) free &= ~uint64_t(0) << (g->hint % 64);
    if (free == 0) continue;
    const size_t i = w * 64 + size_t(__builtin_ctzll(free));
    g->used[w] |= uint64_t(1) << (i % 64);
    g->hint = i + 1;
    return i;
  }
  return lib::None;
}

void give_slot(size_t i) {
  auto g = SLOTS.lock();
  g->used[i / 64] &= ~(uint64_t(1) << (i % 64));
}

// A cached stack of `size` bytes, taken out of the cache.
lib::Option<uintptr_t> take_cached(size_t size) {
  auto g = SLOTS.lock();
  for (size_t i = g->n_cached; i-- > 0;) {
    if (g->cached[i].size != size) continue;
    const uintptr_t bottom = g->cached[i].bottom;
    g->cached[i] = g->cached[--g->n_cached];
    return bottom;
  }
  return lib::None;
}

// Keeps a freed stack mapped when the cache has room.
bool cache_stack(uintptr_t bottom, size_t size) {
  auto g = SLOTS.lock();
  if (g->n_cached == KSTACK_CACHED) return false;
  g->cached[g->n_cached++] = CachedStack{bottom, size};
  return true;
}

}  // namespace

}  // namespace memspace

extern "C" bool __KernelStack_alloc(size_t size, uintptr_t* bottom) {
  using namespace memspace;
  if (size == 0 || size % PAGE != 0 || size > KSTACK_SLOT - PAGE) return false;
  if (auto cached = take_cached(size)) {
    *bottom = *cached;
    return true;
  }
  lib::Option<size_t> slot = take_slot();
  if (slot.is_none()) return false;
  auto frames =
      kalloc::global_allocator().alloc_pages(size / PAGE, PAGE, kalloc::UsageKind::ByteHeap);
  if (frames.is_err()) {
    give_slot(*slot);
    return false;
  }
  const uintptr_t lo = KSTACK_BASE + (*slot + 1) * KSTACK_SLOT - size;
  auto m = kernel_layout().lock()->map_linear(VirtAddr(lo), kplat::memory::v2p(VirtAddr(*frames)),
                                              size, PagingFlags::READ | PagingFlags::WRITE);
  if (m.is_err()) {
    kalloc::global_allocator().dealloc_pages(*frames, size / PAGE, kalloc::UsageKind::ByteHeap);
    give_slot(*slot);
    return false;
  }
  *bottom = lo;
  return true;
}

extern "C" void __KernelStack_dealloc(uintptr_t bottom, size_t size) {
  using namespace memspace;
  if (cache_stack(bottom, size)) return;
  lib::Option<PhysAddr> frames;
  {
    auto k = kernel_layout().lock();
    auto q = k->page_table().query(VirtAddr(bottom));
    if (q.is_err()) LIB_PANIC("kernel stack not mapped");
    frames = q->paddr;
    if (k->unmap(VirtAddr(bottom), size).is_err()) LIB_PANIC("cannot unmap a kernel stack");
  }
  kalloc::global_allocator().dealloc_pages(kplat::memory::p2v(*frames).raw(), size / PAGE,
                                           kalloc::UsageKind::ByteHeap);
  give_slot((bottom - KSTACK_BASE) / KSTACK_SLOT);
}
