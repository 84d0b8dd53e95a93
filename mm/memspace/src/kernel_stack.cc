// Kernel stacks: a range of the kernel half of its own, cut into slots of 1 MiB. A stack
// occupies the top of its slot, mapped page by page to frames of the page allocator; the rest of
// the slot (at least one page) stays unmapped, so running off the bottom of a stack faults. The
// range lies in the first root entry of the kernel half, which every address space shares, so a
// stack mapped later is visible in all of them. A freed stack stays mapped in a small cache for the
// next task of its size (every fork and exit makes and frees one): its map and unmap are then
// saved.
//
// The stacks' entries are written straight into the kernel's tables (the kernel layout's areas
// do not list them). A new entry needs no invalidation: nothing caches a page that was not
// present. A freed stack's frames go back at once and its entries are cleared without one
// either: nothing runs on a dead task's stack, so a stale translation of its pages is never
// used. Its slot waits, though, until one flush of the whole TLB (global entries included)
// covers a batch of such slots; only then may the slot map new frames. A leaf table whose
// 2 MiB span holds no stack any more at that point goes too (its entry cleared before the
// flush, its frame freed after it), so the tables of thousands of ended tasks come back. A flush
// per page (a single-page invalidation of a kernel address empties QEMU's whole software TLB for
// the kernel, as large pages map it) made the freeing of thousands of stacks at once slow.
//
// Built with TALVEX_KSTACK_MARK (the CMake option of that name, for measurements only),
// every stack is filled with a pattern when it is handed out and searched for the deepest
// word written when it is given back; each new deepest use is printed on the console.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kalloc/kalloc.h"
#include "kplat/kplat.h"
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
// Slots of unmapped stacks that wait for the TLB flush before they are free again.
constexpr size_t KSTACK_STALE = 64;

struct CachedStack {
  uintptr_t bottom;
  size_t size;
};

struct Slots {
  uint64_t used[KSTACK_SLOTS / 64] = {};
  size_t hint = 0;
  CachedStack cached[KSTACK_CACHED] = {};
  size_t n_cached = 0;
  uint32_t stale[KSTACK_STALE] = {};
  size_t n_stale = 0;
};
constinit kspin::SpinNoIrq<Slots> SLOTS;

// Slots per 2 MiB span, the reach of one leaf table.
constexpr size_t SLOTS_PER_SPAN = (size_t(2) << 20) / KSTACK_SLOT;

bool slot_used(const Slots& g, size_t i) { return g.used[i / 64] & (uint64_t(1) << (i % 64)); }

// Flushes every translation, then frees the slots that waited for it. A leaf table whose
// span then holds no stack (no slot taken, cached stacks included) leaves the kernel tables
// before the flush and goes back after it, so the tables of a few thousand stacks do not
// stay once their tasks are gone. `k` is the kernel layout, locked by the caller.
void free_stale_slots(AddrSpace& k, Slots& g) {
  PhysAddr tables[KSTACK_STALE];
  size_t n_tables = 0;
  for (size_t j = 0; j < g.n_stale; ++j) {
    const size_t i = g.stale[j];
    g.used[i / 64] &= ~(uint64_t(1) << (i % 64));
    if (i < g.hint) g.hint = i;
  }
  auto t = k.page_table_mut().modify();
  for (size_t j = 0; j < g.n_stale; ++j) {
    const size_t first = g.stale[j] / SLOTS_PER_SPAN * SLOTS_PER_SPAN;
    bool empty = true;
    for (size_t s = first; s < first + SLOTS_PER_SPAN && empty; ++s) empty = !slot_used(g, s);
    if (!empty) continue;
    auto frame = t.take_empty_leaf_table(VirtAddr(KSTACK_BASE + first * KSTACK_SLOT));
    if (frame.is_some()) tables[n_tables++] = *frame;
  }
  page_table::X64PagingMetaData::flush_tlb_global();
  for (size_t j = 0; j < n_tables; ++j) decltype(t)::free_table_frame(tables[j]);
  g.n_stale = 0;
}

// The lowest free slot, a word of the bitmap at a time from the hint (every slot below it
// is taken). Low slots are used again first, so the kernel-half page tables that map the
// stacks of a few thousand tasks serve every later task too instead of a new table for
// each new slot.
lib::Option<size_t> take_slot() {
  constexpr size_t WORDS = KSTACK_SLOTS / 64;
  // The layout before the slots: a full batch of stale slots may free leaf tables.
  auto k = kernel_layout().lock();
  auto g = SLOTS.lock();
  for (;;) {
    for (size_t w = g->hint / 64; w < WORDS; ++w) {
      const uint64_t free = ~g->used[w];
      if (free == 0) continue;
      const size_t i = w * 64 + size_t(__builtin_ctzll(free));
      g->used[w] |= uint64_t(1) << (i % 64);
      g->hint = i + 1;
      return i;
    }
    if (g->n_stale == 0) return lib::None;
    free_stale_slots(*k, *g);
  }
}

// A slot whose stack was unmapped without invalidation: free after the next flush, which a
// full batch makes now. `k` is the kernel layout, locked by the caller.
void give_stale_slot(AddrSpace& k, size_t i) {
  auto g = SLOTS.lock();
  g->stale[g->n_stale++] = uint32_t(i);
  if (g->n_stale == KSTACK_STALE) free_stale_slots(k, *g);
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

#ifdef TALVEX_KSTACK_MARK
constexpr uint64_t KSTACK_PATTERN = 0x5a17c0de5a17c0deULL;
constinit std::atomic<size_t> KSTACK_HIGH_WATER{0};

void mark_stack(uintptr_t bottom, size_t size) {
  auto* w = reinterpret_cast<uint64_t*>(bottom);
  for (size_t i = 0; i < size / 8; ++i) w[i] = KSTACK_PATTERN;
}

void measure_stack(uintptr_t bottom, size_t size) {
  const auto* w = reinterpret_cast<const uint64_t*>(bottom);
  size_t i = 0;
  while (i < size / 8 && w[i] == KSTACK_PATTERN) ++i;
  const size_t used = size - i * 8;
  size_t seen = KSTACK_HIGH_WATER.load(std::memory_order_relaxed);
  while (used > seen) {
    if (KSTACK_HIGH_WATER.compare_exchange_weak(seen, used)) {
      kplat::io::_sys_log("BENCH kernel stack high-water: {} of {} bytes\n", used, size);
      break;
    }
  }
}
#else
void mark_stack(uintptr_t, size_t) {}
void measure_stack(uintptr_t, size_t) {}
#endif

}  // namespace

}  // namespace memspace

namespace memspace {
namespace {

// Clears the entries of the pages in [lo, hi) and gives their frames back to the page
// allocator, recording no invalidation (see the top of this file).
void unmap_stack_pages(AddrSpace& k, uintptr_t lo, uintptr_t hi) {
  auto t = k.page_table_mut().modify();
  t.walk_leaves(VirtAddr(lo), VirtAddr(hi), [](VirtAddr, auto& e, page_table::PageSize) {
    kalloc::global_allocator().dealloc_pages(kplat::memory::p2v(e.paddr()).raw(), 1,
                                             kalloc::UsageKind::ByteHeap);
    e.clear();
    return true;
  });
}

}  // namespace
}  // namespace memspace

// A stack's pages are separate frames, each taken alone: a search for a run of free frames
// would slow every fork down as memory fragments.
extern "C" bool __KernelStack_alloc(size_t size, uintptr_t* bottom) {
  using namespace memspace;
  if (size == 0 || size % PAGE != 0 || size > KSTACK_SLOT - PAGE) return false;
  if (auto cached = take_cached(size)) {
    *bottom = *cached;
    mark_stack(*bottom, size);
    return true;
  }
  lib::Option<size_t> slot = take_slot();
  if (slot.is_none()) return false;
  const uintptr_t lo = KSTACK_BASE + (*slot + 1) * KSTACK_SLOT - size;
  const uintptr_t hi = lo + size;
  bool mapped;
  {
    auto k = kernel_layout().lock();
    auto t = k->page_table_mut().modify();
    auto r = t.walk_slots(
        VirtAddr(lo), VirtAddr(hi), page_table::PageSize::Size4K, [&t](VirtAddr va, auto& e) {
          if (!e.is_unused()) LIB_PANIC("kernel stack slot already mapped");
          auto frame = kalloc::global_allocator().alloc_pages(1, PAGE, kalloc::UsageKind::ByteHeap);
          if (frame.is_err()) return false;
          t.set_leaf(va, e, kplat::memory::v2p(VirtAddr(*frame)), page_table::PageSize::Size4K,
                     PagingFlags::READ | PagingFlags::WRITE);
          return true;
        });
    mapped = r.is_ok() && *r;
  }
  if (!mapped) {
    // The pages mapped so far go; their slot waits for the flush like any freed stack's.
    auto k = kernel_layout().lock();
    unmap_stack_pages(*k, lo, hi);
    give_stale_slot(*k, *slot);
    return false;
  }
  *bottom = lo;
  mark_stack(lo, size);
  return true;
}

extern "C" void __KernelStack_dealloc(uintptr_t bottom, size_t size) {
  using namespace memspace;
  measure_stack(bottom, size);
  if (cache_stack(bottom, size)) return;
  auto k = kernel_layout().lock();
  unmap_stack_pages(*k, bottom, bottom + size);
  give_stale_slot(*k, (bottom - KSTACK_BASE) / KSTACK_SLOT);
}
