#include <bit>
#include <new>

#include "kalloc/kalloc.h"
#include "kcpu/bulk.h"
#include "klogger/klogger.h"
#include "lib/panic.h"

namespace kalloc {

constinit GlobalAllocator GLOBAL_ALLOCATOR;

namespace {

// Panics with a formatted message; the text is built on the stack, never on the heap.
template <class... A>
[[noreturn]] void panic_fmt(lib::fmt::FormatString<A...> fmt, const A&... args) {
  lib::fmt::ArrayString<128> msg;
  (void)lib::fmt::write(msg, fmt, args...);
  char text[129];
  for (size_t i = 0; i < msg.len(); ++i) text[i] = msg.data()[i];
  text[msg.len()] = '\0';
  LIB_PANIC(text);
}

}  // namespace

const char* usage_kind_name(UsageKind kind) {
  switch (kind) {
    case UsageKind::ByteHeap:
      return "ByteHeap";
    case UsageKind::VirtMem:
      return "VirtMem";
    case UsageKind::PageCache:
      return "PageCache";
    case UsageKind::PageTable:
      return "PageTable";
    case UsageKind::Dma:
      return "Dma";
    case UsageKind::Global:
      return "Global";
  }
  return "?";
}

lib::fmt::Result Usages::fmt_debug(lib::fmt::Formatter& f) const {
  auto d = f.debug_struct("UsageStats");
  for (size_t i = 0; i < USAGE_KIND_COUNT; ++i)
    d.field(usage_kind_name(static_cast<UsageKind>(i)), counts_[i]);
  return d.finish();
}

PagePool* PageZones::zone_for(uintptr_t addr) {
  for (size_t i = 0; i < count_; ++i)
    if (zone(i)->covers(addr)) return zone(i);
  return nullptr;
}

uintptr_t PageZones::new_zone_end(uintptr_t pos, uintptr_t end) const {
  uintptr_t limit = alloc_engine::align_down(pos, PagePool::kMaxAlign) + WINDOW;
  if (end < limit) limit = end;
  for (size_t i = 0; i < count_; ++i) {
    const uintptr_t base = zone(i)->base_addr();
    if (base > pos && base < limit) limit = base;
  }
  return limit;
}

AllocResult<void> PageZones::add_zone(PagePool* pool) {
  if (count_ == MAX_ZONES) return lib::Err(AllocError::NoMemory);
  extra_[count_ - 1] = pool;
  ++count_;
  return lib::Ok();
}

AllocResult<uintptr_t> PageZones::allocate_pages(size_t num_pages, size_t align) {
  AllocResult<uintptr_t> r = lib::Err(AllocError::NoMemory);
  for (size_t i = 0; i < count_; ++i) {
    r = zone(i)->allocate_pages(num_pages, align);
    if (r.is_ok() || r.unwrap_err() == AllocError::InvalidInput) return r;
  }
  if (count_ == 0) r = first_.allocate_pages(num_pages, align);
  return r;
}

void PageZones::deallocate_pages(uintptr_t pos, size_t num_pages) {
  PagePool* z = zone_for(pos);
  (z != nullptr ? z : &first_)->deallocate_pages(pos, num_pages);
}

size_t PageZones::total_pages() const {
  size_t n = 0;
  for (size_t i = 0; i < count_; ++i) n += zone(i)->total_pages();
  return n;
}

size_t PageZones::used_pages() const {
  size_t n = 0;
  for (size_t i = 0; i < count_; ++i) n += zone(i)->used_pages();
  return n;
}

void GlobalAllocator::init(uintptr_t start, size_t size) {
  if (size <= MIN_HEAP_SIZE) LIB_PANIC("assertion failed: size > MIN_HEAP_SIZE");
  // The first engine takes what lies inside the start's window; the rest is added once the
  // byte allocator can hold another engine.
  const uintptr_t window_end =
      alloc_engine::align_down(alloc_engine::align_up(start, PAGE_SIZE), PagePool::kMaxAlign) +
      PageZones::WINDOW;
  const size_t first = start + size > window_end ? window_end - start : size;
  palloc_.lock()->init_region(start, first);
  auto seed = palloc_.lock()->allocate_pages(MIN_HEAP_SIZE / PAGE_SIZE, PAGE_SIZE);
  if (seed.is_err())
    panic_fmt("called `Result::unwrap()` on an `Err` value: {:?}", seed.unwrap_err());
  balloc_.lock()->init_region(seed.unwrap(), MIN_HEAP_SIZE);
  if (first < size) {
    auto rest = add_memory(window_end, size - first);
    if (rest.is_err())
      panic_fmt("called `Result::unwrap()` on an `Err` value: {:?}", rest.unwrap_err());
  }
}

AllocResult<void> GlobalAllocator::add_memory(uintptr_t start, size_t size) {
  using alloc_engine::align_down;
  using alloc_engine::align_up;
  const uintptr_t first = align_up(start, PAGE_SIZE);
  const uintptr_t end = align_down(start + size < start ? UINTPTR_MAX : start + size, PAGE_SIZE);
  if (first < start || end <= first) return lib::Err(AllocError::InvalidInput);
  for (uintptr_t pos = first; pos < end;) {
    uintptr_t piece_end;
    {
      auto zones = palloc_.lock();
      if (PagePool* z = zones->zone_for(pos)) {
        piece_end =
            end - z->base_addr() > PageZones::WINDOW ? z->base_addr() + PageZones::WINDOW : end;
        TRY(z->add_region(pos, piece_end - pos));
        pos = piece_end;
        continue;
      }
      if (zones->zone_count() == PageZones::MAX_ZONES) return lib::Err(AllocError::NoMemory);
      piece_end = zones->new_zone_end(pos, end);
    }
    // A new engine, kept for the life of the kernel.
    void* mem = TRY(alloc(Layout{sizeof(PagePool), alignof(PagePool)}));
    auto* pool = new (mem) PagePool();
    pool->init_region(pos, piece_end - pos);
    auto added = palloc_.lock()->add_zone(pool);
    if (added.is_err()) {
      dealloc(mem, Layout{sizeof(PagePool), alignof(PagePool)});
      return added;
    }
    pos = piece_end;
  }
  return lib::Ok();
}

AllocResult<void> GlobalAllocator::add_byte_memory(uintptr_t start, size_t size) {
  foreign_bytes_.store(true, std::memory_order_relaxed);
  return balloc_.lock()->add_region(start, size);
}

void GlobalAllocator::init_dma(uintptr_t start, size_t size) {
  dma_palloc_.lock()->init_region(start, size);
}

AllocResult<void*> GlobalAllocator::alloc(Layout layout) {
  auto bytes = balloc_.lock();
  for (;;) {
    auto block = bytes->allocate(layout);
    if (block.is_ok()) {
      usages_.lock()->alloc(UsageKind::ByteHeap, layout.size);
      return block;
    }
    // Grow by the next power of two of the heap's size (the heap roughly doubles) up to
    // MAX_HEAP_STEP, or of the request if that is larger, and by at least a page; under
    // memory pressure halve the growth down to what the request needs. (The cap keeps a
    // large heap from taking hundreds of MiB it may never use in one step.)
    size_t min_growth = layout.size > PAGE_SIZE ? layout.size : PAGE_SIZE;
    size_t want = bytes->total_bytes() < MAX_HEAP_STEP ? bytes->total_bytes() : MAX_HEAP_STEP;
    if (layout.size > want) want = layout.size;
    if (want > (size_t{1} << 62)) return lib::Err(AllocError::NoMemory);
    size_t growth = std::bit_ceil(want);
    if (growth < PAGE_SIZE) growth = PAGE_SIZE;
    // Beyond what the request needs, growth leaves the user frames' reserve alone: a
    // large step taken near the end of memory would leave user faults nothing.
    {
      auto p = palloc_.lock();
      const size_t total = p->total_pages(), free = total - p->used_pages();
      const size_t reserve = user_reserve_pages(total);
      const size_t spare = free > reserve ? (free - reserve) * PAGE_SIZE : 0;
      while (growth / 2 >= min_growth && growth > spare) growth /= 2;
    }
    uintptr_t start;
    for (;;) {
      auto run = alloc_pages(growth / PAGE_SIZE, PAGE_SIZE, UsageKind::ByteHeap);
      if (run.is_ok()) {
        start = run.unwrap();
        break;
      }
      growth /= 2;
      if (growth < min_growth) return lib::Err(run.unwrap_err());
    }
    KLOG_DEBUG("kalloc", "expand heap memory: [{:#x}, {:#x})", start, start + growth);
    (void)bytes->add_region(start, growth);
  }
}

void GlobalAllocator::dealloc(void* ptr, Layout layout) {
  usages_.lock()->dealloc(UsageKind::ByteHeap, layout.size);
  bool due;
  {
    auto bytes = balloc_.lock();
    bytes->deallocate(ptr, layout);
    due = bytes->trim_due();
  }
  // A caller with interrupts on holds no spin lock that keeps them off, so the trim's
  // short steps delay nobody: the pages go back now rather than at the next reaping.
  if (due) {
    const uint64_t flags = kspin::arch::save_disable();
    kspin::arch::restore(flags);
    if ((flags & 0x200) != 0) (void)trim();
  }
}

size_t GlobalAllocator::trim() { return try_trim().unwrap_or(0); }

lib::Option<size_t> GlobalAllocator::try_trim() {
  if (foreign_bytes_.load(std::memory_order_relaxed)) return size_t{0};
  if (trimming_.exchange(true, std::memory_order_acquire)) return lib::None;
  trimmed_in_burst_.store(true, std::memory_order_relaxed);
  // Blocks per step of the sweep, pieces per step of the release: each step holds the
  // lock (interrupts off) for a short while only.
  constexpr size_t SWEEP_STEP = 256;
  constexpr size_t RELEASE_STEP = 16;
  // The free class blocks are sorted by address without the lock (they are in no list
  // meanwhile), then go back a step at a time.
  size_t free_at_take = 0;
  alloc_engine::SlabHeap::Span* spans = [&] {
    auto bytes = balloc_.lock();
    free_at_take = bytes->available_bytes();
    return alloc_engine::SlabHeap::sort_blocks(bytes->take_class_blocks(), sort_scratch_);
  }();
  while (spans != nullptr) (void)balloc_.lock()->return_spans(&spans, SWEEP_STEP);
  size_t pages = 0;
  uintptr_t cursor = 0;
  for (bool more = true; more;) {
    alloc_engine::SlabHeap::PageRun out[RELEASE_STEP];
    alloc_engine::SlabHeap::Released r;
    {
      auto bytes = balloc_.lock();
      const size_t keep =
          bytes->used_bytes() / 16 > TRIM_KEEP ? bytes->used_bytes() / 16 : TRIM_KEEP;
      r = bytes->release_pages(&cursor, keep, out, RELEASE_STEP);
      if (!r.more) {
        // Blocks freed while this trim ran are not among those it took: they stay due, so
        // the low point is what was free at the take less what went back.
        size_t gone = pages * PAGE_SIZE;
        for (size_t i = 0; i < r.count; ++i) gone += out[i].size;
        bytes->note_trimmed(free_at_take > gone ? free_at_take - gone : 0);
      }
    }
    for (size_t i = 0; i < r.count; ++i) {
      palloc_.lock()->deallocate_pages(out[i].start, out[i].size / PAGE_SIZE);
      pages += out[i].size / PAGE_SIZE;
    }
    more = r.more;
  }
  if (pages != 0) KLOG_DEBUG("kalloc", "gave {} heap pages back", pages);
  // Sequentially consistent: a waiter registers, then reads the flag; the hook reads
  // whether anyone registered after this store.
  trimming_.store(false, std::memory_order_seq_cst);
  if (TrimEndHook hook = trim_end_hook_.load(std::memory_order_acquire)) hook();
  return pages;
}

size_t GlobalAllocator::trim_if_due() {
  if (!balloc_.lock()->trim_due()) return 0;
  return trim();
}

size_t GlobalAllocator::trim_if_freed(size_t bytes) {
  if (!balloc_.lock()->freed_since_trim(bytes)) return 0;
  return trim();
}

lib::Option<size_t> GlobalAllocator::trim_after_burst(size_t bytes) {
  if (trimming_.load(std::memory_order_acquire)) return lib::None;
  const bool midway = trimmed_in_burst_.load(std::memory_order_relaxed);
  size_t pages = 0;
  if (balloc_.lock()->freed_since_low(midway ? 0 : bytes)) {
    auto r = try_trim();
    if (r.is_none()) return lib::None;
    pages = *r;
    // Only a burst that trimmed waits for late frees: a loop of one child at a time would
    // otherwise trim at every thread its reaper frees.
    burst_ended_.store(true, std::memory_order_relaxed);
  }
  trimmed_in_burst_.store(false, std::memory_order_relaxed);
  return pages;
}

lib::Option<size_t> GlobalAllocator::trim_late_frees() {
  if (!burst_ended_.load(std::memory_order_relaxed)) return size_t{0};
  if (!balloc_.lock()->freed_since_low(0)) return size_t{0};
  auto r = try_trim();
  if (r.is_some()) burst_ended_.store(false, std::memory_order_relaxed);
  return r;
}

size_t user_reserve_pages(size_t total_pages) {
  const size_t r = total_pages / 64;
  return r < 4096 ? r : 4096;
}

AllocResult<uintptr_t> GlobalAllocator::alloc_pages_in(PagePoolLock& pool, size_t num_pages,
                                                       size_t align, UsageKind kind) {
  auto r = [&]() -> AllocResult<uintptr_t> {
    auto p = pool.lock();
    // User frames leave the reserve to the kernel, which needs it to end the process the
    // out-of-memory path kills.
    if (kind == UsageKind::VirtMem) {
      const size_t total = p->total_pages(), free = total - p->used_pages();
      if (free < num_pages || free - num_pages < user_reserve_pages(total))
        return lib::Err(AllocError::NoMemory);
    }
    return p->allocate_pages(num_pages, align);
  }();
  if (r.is_ok() && kind != UsageKind::ByteHeap) usages_.lock()->alloc(kind, num_pages * PAGE_SIZE);
  return r;
}

void GlobalAllocator::dealloc_pages_in(PagePoolLock& pool, uintptr_t pos, size_t num_pages,
                                       UsageKind kind) {
  // ByteHeap pages were not counted when taken (the byte heap counts its blocks).
  if (kind != UsageKind::ByteHeap) usages_.lock()->dealloc(kind, num_pages * PAGE_SIZE);
  pool.lock()->deallocate_pages(pos, num_pages);
}

AllocResult<uintptr_t> GlobalAllocator::alloc_pages(size_t num_pages, size_t align,
                                                    UsageKind kind) {
  return alloc_pages_in(palloc_, num_pages, align, kind);
}

void GlobalAllocator::dealloc_pages(uintptr_t pos, size_t num_pages, UsageKind kind) {
  dealloc_pages_in(palloc_, pos, num_pages, kind);
}

AllocResult<uintptr_t> GlobalAllocator::alloc_dma_pages(size_t num_pages, size_t align,
                                                        UsageKind kind) {
  return alloc_pages_in(dma_palloc_, num_pages, align, kind);
}

void GlobalAllocator::dealloc_dma_pages(uintptr_t pos, size_t num_pages, UsageKind kind) {
  dealloc_pages_in(dma_palloc_, pos, num_pages, kind);
}

size_t GlobalAllocator::available_pages() {
  auto pages = palloc_.lock();
  return pages->total_pages() - pages->used_pages();
}

size_t GlobalAllocator::total_pages() { return palloc_.lock()->total_pages(); }

size_t GlobalAllocator::page_zones() { return palloc_.lock()->zone_count(); }

size_t GlobalAllocator::heap_bytes() { return balloc_.lock()->total_bytes(); }

Usages GlobalAllocator::usages() { return *usages_.lock(); }

[[noreturn]] void handle_alloc_error(size_t size) {
  panic_fmt("memory allocation of {} bytes failed", size);
}

void* GlobalAllocator::allocate(size_t size, size_t align) {
  auto layout = Layout::from_size_align(size, align);
  if (layout.is_none()) handle_alloc_error(size);
  auto r = alloc(*layout);
  if (r.is_err()) handle_alloc_error(size);
  return r.unwrap();
}

void GlobalAllocator::deallocate(void* ptr, size_t size, size_t align) {
  if (!ptr) LIB_PANIC("dealloc null ptr");
  dealloc(ptr, Layout{size, align});
}

void* GlobalAllocator::reallocate(void* ptr, size_t old_size, size_t align, size_t new_size) {
  void* fresh = allocate(new_size, align);
  kcpu::copy_bytes(fresh, ptr, old_size < new_size ? old_size : new_size);
  deallocate(ptr, old_size, align);
  return fresh;
}

void* GlobalAllocator::allocate_zeroed(size_t size, size_t align) {
  void* p = allocate(size, align);
  kcpu::fill_bytes(p, 0, size);
  return p;
}

void global_init(uintptr_t start, size_t size) {
  KLOG_DEBUG("kalloc", "initialize global allocator at: [{:#x}, {:#x})", start, start + size);
  GLOBAL_ALLOCATOR.init(start, size);
}

AllocResult<void> global_add_memory(uintptr_t start, size_t size) {
  KLOG_DEBUG("kalloc", "add a memory region to global allocator: [{:#x}, {:#x})", start,
             start + size);
  return GLOBAL_ALLOCATOR.add_memory(start, size);
}

void global_init_dma_page_allocator(uintptr_t start, size_t size) {
  KLOG_DEBUG("kalloc", "initialize global DMA page allocator at: [{:#x}, {:#x})", start,
             start + size);
  GLOBAL_ALLOCATOR.init_dma(start, size);
}

namespace cxx {

namespace {
struct Prefix {
  size_t size;
  size_t align;
};
constexpr size_t kMinAlign = 16;
static_assert(sizeof(Prefix) == kMinAlign);
}  // namespace

void* new_block(GlobalAllocator& heap, size_t size, size_t align) {
  if (!alloc_engine::is_power_of_two(align)) return nullptr;
  if (align < kMinAlign) align = kMinAlign;
  size_t prefix = align;
  size_t total;
  if (__builtin_add_overflow(size, prefix, &total)) return nullptr;
  auto layout = Layout::from_size_align(total, align);
  if (layout.is_none()) return nullptr;
  auto r = heap.alloc(*layout);
  if (r.is_err()) return nullptr;
  auto* user = static_cast<uint8_t*>(r.unwrap()) + prefix;
  *reinterpret_cast<Prefix*>(user - sizeof(Prefix)) = Prefix{size, align};
  return user;
}

void delete_block(GlobalAllocator& heap, void* ptr) {
  if (!ptr) return;
  auto* user = static_cast<uint8_t*>(ptr);
  Prefix p = *reinterpret_cast<Prefix*>(user - sizeof(Prefix));
  heap.dealloc(user - p.align, Layout{p.size + p.align, p.align});
}

}  // namespace cxx

namespace ffi {

namespace {
constexpr size_t kHeader = 8;
constexpr size_t kMaxRequest = 0x7FFFFFFF;  // 2^31 - 1
}  // namespace

void* calloc_in(GlobalAllocator& heap, size_t count, size_t size) {
  size_t bytes;
  if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
  if (bytes == 0 || bytes > kMaxRequest) return nullptr;
  auto r = heap.alloc(Layout{bytes + kHeader, 8});
  if (r.is_err()) return nullptr;
  auto* header = static_cast<uint64_t*>(r.unwrap());
  *header = bytes;
  kcpu::fill_bytes(header + 1, 0, bytes);
  return header + 1;
}

void free_in(GlobalAllocator& heap, void* ptr) {
  if (!ptr) return;
  auto* header = static_cast<uint64_t*>(ptr) - 1;
  heap.dealloc(header, Layout{static_cast<size_t>(*header) + kHeader, 8});
}

}  // namespace ffi

}  // namespace kalloc
