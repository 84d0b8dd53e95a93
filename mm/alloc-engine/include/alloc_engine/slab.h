// Slab byte allocator: power-of-two size classes from 64 to 4096 bytes over a general
// area that serves larger (or more strictly aligned) blocks and feeds the classes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alloc_engine/alloc_engine.h"
#include "lib/option.h"

namespace alloc_engine {

// The slab heap proper. Small requests are served from per-class free lists; an empty
// class takes a chunk of up to one page (aligned to the class size) from the general area
// and cuts it into blocks. Blocks given back to a class stay in that class. The general
// area is an address-ordered list of free runs in 16-byte granules, first fit, merging
// neighbours on free; what an allocation leaves of a run below the largest class is cut
// into class blocks rather than listed (a few granules too small or misaligned for any
// class stay counted as free but unused), so the list stays short. Nothing is stored in
// front of a block: the caller's layout says which class or how many granules it occupies.
class SlabHeap {
 public:
  static constexpr size_t kMinClass = 64;
  static constexpr size_t kMaxClass = 4096;
  static constexpr size_t kNumClasses = 7;  // 64, 128, ..., 4096
  static constexpr size_t kGranule = 16;
  static constexpr size_t kChunk = 4096;  // largest chunk a class takes at once

  constexpr SlabHeap() = default;

  // Hands [start, start + size) to the heap; the part outside whole granules is unused.
  void add_region(uintptr_t start, size_t size);
  // A block for `layout`, or null when no free memory fits it.
  void* allocate(Layout layout);
  void deallocate(void* ptr, Layout layout);

  size_t total_bytes() const { return total_; }
  size_t available_bytes() const { return available_; }
  size_t used_bytes() const { return total_ - available_; }

  // Bytes a block of `layout` occupies (its class size, or whole granules).
  static size_t block_size(Layout layout);

 private:
  struct FreeBlock {
    FreeBlock* next;
  };
  struct FreeRun {
    size_t size;
    FreeRun* next;
  };

  // Class index for `layout`, or kNumClasses when the general area serves it.
  static size_t class_of(Layout layout);
  void* general_alloc(size_t size, size_t align);
  void general_free(uintptr_t addr, size_t size);
  bool refill(size_t cls);
  // Hands [p, end) to the classes as the largest aligned blocks that fit.
  void carve(uintptr_t p, uintptr_t end);

  FreeBlock* classes_[kNumClasses] = {};
  FreeRun* runs_ = nullptr;
  // A listed run below the last freed address (where the next free's walk may start), or
  // null.
  FreeRun* hint_ = nullptr;
  size_t total_ = 0;
  size_t available_ = 0;
};

class SlabByteAllocator {
 public:
  constexpr SlabByteAllocator() = default;

  void init_region(uintptr_t start, size_t size);
  AllocResult<void> add_region(uintptr_t start, size_t size);
  AllocResult<void*> allocate(Layout layout);
  void deallocate(void* ptr, Layout layout);
  size_t total_bytes() const;
  size_t used_bytes() const;
  size_t available_bytes() const;

 private:
  lib::Option<SlabHeap> heap;
};

static_assert(ByteAllocator<SlabByteAllocator>);

}  // namespace alloc_engine
