// Bitmap page allocator over a hierarchical bitmap of 2^20 bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alloc_engine/alloc_engine.h"
#include "lib/panic.h"

namespace alloc_engine {

// 2^20 bits, a set bit meaning "free". The bits sit in 16-bit leaves under a four-level
// cascade of 16-way nodes. Each node keeps two summaries of its children: "has a set bit"
// and "all bits set", so both the next free and the next taken bit are found by walking
// up and down the cascade instead of scanning leaves.
class Bitmap1M {
 public:
  static constexpr size_t kBits = size_t{1} << 20;

  constexpr Bitmap1M() = default;

  // Sets (free = true) or clears the bits [begin, end); end <= kBits.
  void set_range(size_t begin, size_t end, bool free);
  bool test(size_t i) const { return (leaves_[i >> 4] >> (i & 15)) & 1; }
  // First set bit at or after `from`, or kBits when there is none.
  size_t next_set(size_t from) const { return next<true>(from); }
  // First clear bit at or after `from`, or kBits when there is none.
  size_t next_clear(size_t from) const { return next<false>(from); }
  // First index i >= from, a multiple of `step` (a power of two), with the bits
  // [i, i + count) all set; kBits when there is none. count > 0.
  size_t find_run(size_t from, size_t count, size_t step) const;

 private:
  static constexpr size_t kLeaves = kBits / 16;
  // Summary levels 0 (root, 1 node) to 3 (4096 nodes), stored one after the other.
  static constexpr size_t kLevelOffset[5] = {0, 1, 17, 273, 4369};

  uint16_t summary(bool any, size_t level, size_t node) const {
    return any ? any_[kLevelOffset[level] + node] : full_[kLevelOffset[level] + node];
  }
  void update_parents(size_t leaf);
  template <bool kSet>
  size_t next(size_t from) const;

  uint16_t leaves_[kLeaves] = {};
  uint16_t any_[kLevelOffset[4]] = {};   // child has a set bit
  uint16_t full_[kLevelOffset[4]] = {};  // child has every bit set
};

// Page allocator over one region of at most 4 GiB (2^20 pages of 4 KiB) counted from
// `base_addr`, the region start aligned down to 1 GiB, so that a bitmap index that is a
// multiple of align / PAGE_SIZE stands for an address with that alignment. The engine
// never touches the memory it manages.
template <size_t PAGE_SIZE>
class BitmapPageAllocator {
 public:
  static constexpr size_t kPageSize = PAGE_SIZE;
  static constexpr size_t kMaxAlign = size_t{1} << 30;

  constexpr BitmapPageAllocator() = default;

  void init_region(uintptr_t start, size_t size) {
    uintptr_t first = align_up(start, PAGE_SIZE);
    base_addr_ = align_down(first, kMaxAlign);
    uintptr_t end = start + size < start ? UINTPTR_MAX : start + size;
    // A partial last page is not managed.
    total_pages_ = (first >= start && end > first) ? (end - first) / PAGE_SIZE : 0;
    size_t index = (first - base_addr_) / PAGE_SIZE;
    if (total_pages_ > Bitmap1M::kBits - index)
      LIB_PANIC("page allocator region exceeds the bitmap's range");
    bitmap_.set_range(index, index + total_pages_, true);
  }

  // Adds a further region inside the window of 2^20 pages from `base_addr`: InvalidInput
  // when its whole pages leave the window (or there are none), MemoryOverlap when one of
  // them is free already. The caller never adds pages that are allocated.
  AllocResult<void> add_region(uintptr_t start, size_t size) {
    uintptr_t first = align_up(start, PAGE_SIZE);
    uintptr_t end = start + size < start ? UINTPTR_MAX : start + size;
    if (first < start || end <= first || first < base_addr_)
      return lib::Err(AllocError::InvalidInput);
    const size_t pages = (end - first) / PAGE_SIZE;
    const size_t index = (first - base_addr_) / PAGE_SIZE;
    if (pages == 0 || index >= Bitmap1M::kBits || pages > Bitmap1M::kBits - index)
      return lib::Err(AllocError::InvalidInput);
    if (bitmap_.next_set(index) < index + pages) return lib::Err(AllocError::MemoryOverlap);
    bitmap_.set_range(index, index + pages, true);
    total_pages_ += pages;
    return lib::Ok();
  }

  // True when `addr` lies in the window of 2^20 pages from `base_addr` of an engine that
  // manages pages.
  bool covers(uintptr_t addr) const {
    return total_pages_ != 0 && addr >= base_addr_ &&
           (addr - base_addr_) / PAGE_SIZE < Bitmap1M::kBits;
  }

  AllocResult<uintptr_t> allocate_pages(size_t num_pages, size_t align) {
    if (!valid_align(align)) return lib::Err(AllocError::InvalidInput);
    if (num_pages > total_pages_ - used_pages_) return lib::Err(AllocError::NoMemory);
    if (num_pages == 0) return lib::Err(AllocError::InvalidInput);
    size_t i = bitmap_.find_run(0, num_pages, align / PAGE_SIZE);
    if (i == Bitmap1M::kBits) return lib::Err(AllocError::NoMemory);
    bitmap_.set_range(i, i + num_pages, false);
    used_pages_ += num_pages;
    return base_addr_ + i * PAGE_SIZE;
  }

  // Takes exactly the run starting at `base`: it must be aligned to `align` and lie free
  // inside the managed region.
  AllocResult<uintptr_t> allocate_pages_at(uintptr_t base, size_t num_pages, size_t align) {
    if (!valid_align(align) || num_pages == 0 || !is_aligned(base, align))
      return lib::Err(AllocError::InvalidInput);
    if (base < base_addr_) return lib::Err(AllocError::NoMemory);
    size_t i = (base - base_addr_) / PAGE_SIZE;
    if (i >= Bitmap1M::kBits || num_pages > Bitmap1M::kBits - i)
      return lib::Err(AllocError::NoMemory);
    if (bitmap_.next_clear(i) < i + num_pages) return lib::Err(AllocError::NoMemory);
    bitmap_.set_range(i, i + num_pages, false);
    used_pages_ += num_pages;
    return base;
  }

  // Frees the run when all of it is allocated; a run that is partly free already (freed
  // twice) is left as it is and not counted.
  void deallocate_pages(uintptr_t pos, size_t num_pages) {
    if (!is_aligned(pos, PAGE_SIZE)) LIB_PANIC("base must be aligned to PAGE_SIZE");
    if (num_pages == 0) return;
    size_t i = (pos - base_addr_) / PAGE_SIZE;
    if (pos < base_addr_ || i >= Bitmap1M::kBits || num_pages > Bitmap1M::kBits - i)
      LIB_PANIC("page index out of the bitmap's range");
    if (bitmap_.next_set(i) < i + num_pages) return;
    bitmap_.set_range(i, i + num_pages, true);
    used_pages_ -= num_pages;
  }

  size_t total_pages() const { return total_pages_; }
  size_t used_pages() const { return used_pages_; }
  size_t available_pages() const { return total_pages_ - used_pages_; }
  uintptr_t base_addr() const { return base_addr_; }

 private:
  static bool valid_align(size_t align) {
    return align <= kMaxAlign && align % PAGE_SIZE == 0 && is_power_of_two(align / PAGE_SIZE);
  }

  uintptr_t base_addr_ = 0;
  size_t total_pages_ = 0;
  size_t used_pages_ = 0;
  Bitmap1M bitmap_;
};

static_assert(PageAllocator<BitmapPageAllocator<4096>, 4096>);

}  // namespace alloc_engine
