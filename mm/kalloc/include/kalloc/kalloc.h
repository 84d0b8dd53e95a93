// The kernel heap: one global allocator with a byte allocator for kernel objects, a page
// allocator for 4 KiB pages, a second page allocator over the DMA region, and usage
// counters by purpose. The byte allocator grows on demand with page runs taken from the
// page allocator. All addresses are kernel virtual addresses of the linear map.
//
// Start-up calls global_init once, then global_add_memory for every further free region
// (which joins the page allocator), then global_init_dma_page_allocator for the uncached
// region. Page users name what the
// pages are for:
//
//   uintptr_t frame = TRY(kalloc::global_allocator()
//                             .alloc_pages(1, kalloc::PAGE_SIZE, kalloc::UsageKind::PageTable)
//                             .map_err(...));
//   kalloc::global_allocator().dealloc_pages(frame, 1, kalloc::UsageKind::PageTable);
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "alloc_engine/alloc_engine.h"
#include "alloc_engine/bitmap.h"
#include "alloc_engine/slab.h"
#include "kspin/lock_rank.h"
#include "kspin/spin.h"
#include "lib/fmt.h"
#include "lib/option.h"

namespace kalloc {

using alloc_engine::AllocError;
using alloc_engine::AllocResult;
using alloc_engine::Layout;

inline constexpr size_t PAGE_SIZE = 4096;
// The heap region must be larger; the byte allocator's first region has exactly this size.
inline constexpr size_t MIN_HEAP_SIZE = 0x8000;
// The largest growth of the byte heap for a small request: it doubles up to this size,
// then grows by this much.
inline constexpr size_t MAX_HEAP_STEP = size_t(16) << 20;

// What kernel memory is used for.
enum class UsageKind : uint8_t {
  ByteHeap = 0,   // live byte allocations of the kernel heap
  VirtMem = 1,    // frames of user address spaces (private copy-on-write and shared pages)
  PageCache = 2,  // file page cache
  PageTable = 3,  // page-table frames
  Dma = 4,        // DMA buffers
  Global = 5,     // no user in this kernel; always 0
};
inline constexpr size_t USAGE_KIND_COUNT = 6;
const char* usage_kind_name(UsageKind kind);

// Byte counters by UsageKind. Debug form:
// "UsageStats { ByteHeap: 81920, VirtMem: 0, PageCache: 0, PageTable: 16384, Dma: 0, Global: 0 }"
class Usages {
 public:
  constexpr Usages() = default;
  void alloc(UsageKind kind, size_t bytes) { counts_[index(kind)] += bytes; }
  void dealloc(UsageKind kind, size_t bytes) { counts_[index(kind)] -= bytes; }
  size_t get(UsageKind kind) const { return counts_[index(kind)]; }

  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;

 private:
  static constexpr size_t index(UsageKind kind) { return static_cast<size_t>(kind); }
  size_t counts_[USAGE_KIND_COUNT] = {};
};

using BytePool = alloc_engine::SlabByteAllocator;
using PagePool = alloc_engine::BitmapPageAllocator<PAGE_SIZE>;

// The page allocator over every free RAM region. One bitmap engine covers a window of 4 GiB
// from its 1 GiB-aligned base; a region inside the window of an engine joins it, any other
// gets an engine of its own (RAM above 4 GiB, more than 4 GiB of RAM). A page belongs to
// the first engine whose window holds it. The first engine
// is part of the object; the others live in heap blocks the caller provides. Requests go
// to the engines in the order they were added.
class PageZones {
 public:
  static constexpr size_t MAX_ZONES = 16;
  static constexpr size_t WINDOW = PAGE_SIZE << 20;

  constexpr PageZones() = default;
  PageZones(const PageZones&) = delete;
  PageZones& operator=(const PageZones&) = delete;

  // The first engine over [start, start + size), which must lie inside one window.
  void init_region(uintptr_t start, size_t size) {
    first_.init_region(start, size);
    count_ = 1;
  }
  // The engine that owns `addr`: the first one whose window holds it, or null.
  PagePool* zone_for(uintptr_t addr);
  // Where a new engine's region starting at `pos` (which no window holds) must end, at
  // most at `end`: inside its own window and below every existing window above `pos`, so
  // each page keeps one owner.
  uintptr_t new_zone_end(uintptr_t pos, uintptr_t end) const;
  // Makes `pool`, set up over its region, the next engine; NoMemory when the table is full.
  AllocResult<void> add_zone(PagePool* pool);

  AllocResult<uintptr_t> allocate_pages(size_t num_pages, size_t align);
  // A start outside every window is a fatal error ("page index out of the bitmap's range").
  void deallocate_pages(uintptr_t pos, size_t num_pages);
  size_t total_pages() const;
  size_t used_pages() const;
  size_t zone_count() const { return count_; }

 private:
  PagePool* zone(size_t i) { return i == 0 ? &first_ : extra_[i - 1]; }
  const PagePool* zone(size_t i) const { return i == 0 ? &first_ : extra_[i - 1]; }

  PagePool first_;
  PagePool* extra_[MAX_ZONES - 1] = {};
  size_t count_ = 0;
};

// Pages that user frames (UsageKind::VirtMem) never take: 1/64 of the page allocator's
// pages, at most 16 MiB. Kernel allocations may use them.
size_t user_reserve_pages(size_t total_pages);

// Every part sits behind its own lock that keeps preemption and interrupts off, so the
// heap can be used from interrupt handlers. Lock order: byte allocator, then a page
// allocator, then the counters.
class GlobalAllocator {
 public:
  constexpr GlobalAllocator() = default;
  GlobalAllocator(const GlobalAllocator&) = delete;
  GlobalAllocator& operator=(const GlobalAllocator&) = delete;

  // Makes [start, start + size) the page allocator's range and seeds the byte allocator
  // with MIN_HEAP_SIZE bytes of it. Panics when size <= MIN_HEAP_SIZE or no seed pages
  // are free.
  void init(uintptr_t start, size_t size);
  // Hands a further free region to the page allocator, so pages and heap growth can come
  // from any RAM. A region crossing a 4 GiB window is split; a window without an engine
  // gets one, allocated from the heap. Errors: InvalidInput (no whole page),
  // MemoryOverlap (pages that are free already), NoMemory (no room for another engine).
  AllocResult<void> add_memory(uintptr_t start, size_t size);
  // Adds a region straight to the byte allocator.
  AllocResult<void> add_byte_memory(uintptr_t start, size_t size);
  // Sets the DMA page allocator up over [start, start + size).
  void init_dma(uintptr_t start, size_t size);

  // A byte block, growing the heap with page runs when it is full.
  AllocResult<void*> alloc(Layout layout);
  // Returns a block; `layout` must be the one it was allocated with. Trims the heap
  // (trim_if_due) when interrupts are on.
  void dealloc(void* ptr, Layout layout);

  // Gives the byte heap's wholly free pages back to the page allocator, keeping
  // TRIM_KEEP bytes or 1/16 of the live bytes free, whichever is more: free class blocks
  // go back to the heap's runs first, so a page all of whose blocks are free goes too.
  // The work is done in short steps under the lock, so interrupts wait for one step
  // only. Nothing happens while another trim runs, or when add_byte_memory gave the heap
  // memory the page allocator does not own. Returns the pages given back.
  size_t trim();
  // trim() once the byte heap's free bytes have grown by its trim step since the last
  // trim or the lowest point since (so a heap whose use goes up and down by less keeps
  // its pages). Callers hold no heap lock. dealloc calls it when interrupts are on, and
  // reaping a process does.
  size_t trim_if_due();
  // trim() once the free bytes have grown by more than `bytes` since the last trim or the
  // lowest point since: the last reaping of a burst gives back what the step left.
  size_t trim_if_freed(size_t bytes);
  // The end of a burst of frees (a parent's last child reaped): trim() once the free bytes
  // have grown by more than `bytes` since the last trim or the lowest point since, however
  // much the last trim left, or by any amount when a trim ran since the last burst's end
  // (a trim midway could not take the pages that still held the burst's later frees). So
  // what the bounded trims of trim_if_freed left goes too. Each such trim sorts again what
  // the last one left, so callers make it once per burst, not per free. None while another
  // trim runs: it took the free blocks before this burst's last frees, so the caller waits
  // for its end (set_trim_end_hook) and asks again. Frees that come later (an ended task its reaper
  // frees) are trimmed by trim_late_frees.
  lib::Option<size_t> trim_after_burst(size_t bytes);
  // trim() when a burst's end trimmed since the last such call and the free bytes have
  // grown since: for the frees that come after the burst's end (the reaper's, of tasks that
  // ended after their process was reaped). Once per burst: the next call finds nothing due.
  // None while another trim runs.
  lib::Option<size_t> trim_late_frees();
  static constexpr size_t TRIM_KEEP = size_t(1) << 20;
  // Whether a trim is running (on another task, preempted, when the caller is a task).
  bool trim_running() const { return trimming_.load(std::memory_order_seq_cst); }
  // Called by the task that ran a trim once that trim is over (trim_running is false by
  // then), so those that found it running can wait for its end instead of polling: the
  // scheduler wakes them. Task context, no heap lock held.
  using TrimEndHook = void (*)();
  void set_trim_end_hook(TrimEndHook hook) {
    trim_end_hook_.store(hook, std::memory_order_release);
  }

  // `align` in bytes: a power of two, a multiple of PAGE_SIZE, at most 1 GiB.
  AllocResult<uintptr_t> alloc_pages(size_t num_pages, size_t align, UsageKind kind);
  // Panics with "base must be aligned to PAGE_SIZE" for a misaligned start.
  void dealloc_pages(uintptr_t pos, size_t num_pages, UsageKind kind);
  AllocResult<uintptr_t> alloc_dma_pages(size_t num_pages, size_t align, UsageKind kind);
  void dealloc_dma_pages(uintptr_t pos, size_t num_pages, UsageKind kind);

  // Free pages of the general page allocator (the DMA allocator is not included).
  size_t available_pages();
  // Pages the general page allocator manages, free or not.
  size_t total_pages();
  // Engines of the general page allocator.
  size_t page_zones();
  // Bytes the byte allocator manages (its seed and every growth run).
  size_t heap_bytes();
  // A copy of the counters.
  Usages usages();

  // The allocation entry points of kernel code. None returns null: a failed allocation
  // stops the kernel with "memory allocation of {} bytes failed".
  void* allocate(size_t size, size_t align);
  // Panics with "dealloc null ptr" for a null address.
  void deallocate(void* ptr, size_t size, size_t align);
  // Always a new block: copies min(old, new) bytes and frees the old block.
  void* reallocate(void* ptr, size_t old_size, size_t align, size_t new_size);
  void* allocate_zeroed(size_t size, size_t align);

 private:
  // The heap's lock order: the byte allocator before the page allocators before the usage
  // counters (checked by the lock validator of self-test images).
  using PagePoolLock = kspin::SpinLock<kspin::NoPreemptIrqSave, PageZones, kspin::rank::HEAP_PAGES>;
  AllocResult<uintptr_t> alloc_pages_in(PagePoolLock& pool, size_t num_pages, size_t align,
                                        UsageKind kind);
  void dealloc_pages_in(PagePoolLock& pool, uintptr_t pos, size_t num_pages, UsageKind kind);

  kspin::SpinLock<kspin::NoPreemptIrqSave, BytePool, kspin::rank::HEAP_BYTES> balloc_
      KSPIN_ACQUIRED_BEFORE(palloc_, dma_palloc_, usages_);
  PagePoolLock palloc_ KSPIN_ACQUIRED_BEFORE(usages_);
  // trim(), or None while another trim runs.
  lib::Option<size_t> try_trim();

  std::atomic<bool> trimming_{false};
  std::atomic<TrimEndHook> trim_end_hook_{nullptr};
  // A trim ran since the last burst's end; a burst's end trimmed since the last
  // trim_late_frees trim.
  std::atomic<bool> trimmed_in_burst_{false};
  std::atomic<bool> burst_ended_{false};
  // The trim's sorting buckets; only the trim that set trimming_ uses them.
  alloc_engine::SlabHeap::SortScratch sort_scratch_;
  std::atomic<bool> foreign_bytes_{false};
  PagePoolLock dma_palloc_ KSPIN_ACQUIRED_BEFORE(usages_);
  kspin::SpinLock<kspin::NoPreemptIrqSave, Usages, kspin::rank::HEAP_USAGES> usages_;
};

// The kernel heap.
extern GlobalAllocator GLOBAL_ALLOCATOR;
inline GlobalAllocator& global_allocator() { return GLOBAL_ALLOCATOR; }

// Start-up (see the top of this file). Each logs its region at debug level.
void global_init(uintptr_t start, size_t size);
AllocResult<void> global_add_memory(uintptr_t start, size_t size);
void global_init_dma_page_allocator(uintptr_t start, size_t size);

// Stops the kernel: "memory allocation of {size} bytes failed".
[[noreturn]] void handle_alloc_error(size_t size);

// Blocks for the C++ allocation operators. Every form of operator delete must be able to
// return a block, including those that are given neither size nor alignment, so each
// block carries a prefix of max(16, align) bytes whose last 16 record the requested size
// and alignment; the usage counters include the prefix.
namespace cxx {
// A block of `size` bytes aligned to `align` (a power of two), or null on failure.
void* new_block(GlobalAllocator& heap, size_t size, size_t align);
// Returns a block from new_block; null does nothing.
void delete_block(GlobalAllocator& heap, void* ptr);
}  // namespace cxx

// The C heap (its C-linkage entry points `calloc` and `free` are part of the kernel image
// only). Each block has an 8-byte header with the requested byte count, counted under
// ByteHeap with the block.
namespace ffi {
// count × size zero bytes at an 8-byte aligned address, or null when the product
// overflows, is 0, does not fit in 31 bits, or the heap cannot serve it.
void* calloc_in(GlobalAllocator& heap, size_t count, size_t size);
// Returns a block from calloc_in; null does nothing.
void free_in(GlobalAllocator& heap, void* ptr);
}  // namespace ffi

}  // namespace kalloc
