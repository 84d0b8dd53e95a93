// Two-level segregated-fit byte allocator (built into the self-test image only).
#pragma once

#include <cstddef>
#include <cstdint>

#include "alloc_engine/alloc_engine.h"

namespace alloc_engine {

// The TLSF structure: free blocks in 28 first-level classes (powers of two) split into 32
// second-level classes each, found in constant time through two levels of 32-bit bitmaps.
// Every block starts with a 16-byte header (the previous physical block when that one is
// free, and the block's size with a "free" and a "previous free" flag); free blocks keep
// their list links in the payload. Neighbouring free blocks are merged on free, so no two
// free blocks are adjacent. Each pool ends in a zero-size sentinel header.
class Tlsf {
 public:
  static constexpr size_t kFlCount = 28;
  static constexpr size_t kSlLog2 = 5;
  static constexpr size_t kSlCount = size_t{1} << kSlLog2;
  static constexpr size_t kAlign = 16;     // block sizes and payloads are 16-byte aligned
  static constexpr size_t kHeader = 16;    // header bytes in front of every payload
  static constexpr size_t kMinBlock = 32;  // header + the two free-list links
  static constexpr size_t kSmallLimit = kSlCount * kAlign;  // sizes below: first level 0

  constexpr Tlsf() = default;

  // Adds [start, start + size) as a pool; false when it is too small or too large.
  bool add_pool(uintptr_t start, size_t size);
  // A payload of at least `size` bytes aligned to `align` (a power of two), or null.
  void* allocate(size_t size, size_t align);
  void deallocate(void* ptr);

 private:
  struct Block {
    Block* prev_phys;  // valid only while the previous block is free
    size_t size_flags;
    Block* next_free;  // free blocks only
    Block* prev_free;
  };
  static constexpr size_t kFree = 1;
  static constexpr size_t kPrevFree = 2;

  static size_t size_of(const Block* b) { return b->size_flags & ~size_t{15}; }
  static Block* next_phys(Block* b) {
    return reinterpret_cast<Block*>(reinterpret_cast<uintptr_t>(b) + size_of(b));
  }
  static void mapping(size_t size, size_t* fl, size_t* sl);
  void insert(Block* b);
  void remove(Block* b);
  Block* find_suitable(size_t size);
  // Frees `b` (already marked) and merges it with free neighbours, then lists it.
  void release(Block* b);
  // Splits the tail beyond `size` off a used block `b` as a free block.
  void trim(Block* b, size_t size);

  uint32_t fl_bitmap_ = 0;
  uint32_t sl_bitmap_[kFlCount] = {};
  Block* heads_[kFlCount][kSlCount] = {};
};

class TlsfByteAllocator {
 public:
  constexpr TlsfByteAllocator() = default;

  // A region the structure cannot use is a fatal error.
  void init_region(uintptr_t start, size_t size);
  AllocResult<void> add_region(uintptr_t start, size_t size);
  AllocResult<void*> allocate(Layout layout);
  void deallocate(void* ptr, Layout layout);
  size_t total_bytes() const { return pool_bytes_; }
  size_t used_bytes() const { return used_bytes_; }
  size_t available_bytes() const { return pool_bytes_ - used_bytes_; }

 private:
  Tlsf inner_;
  size_t pool_bytes_ = 0;
  size_t used_bytes_ = 0;
};

static_assert(ByteAllocator<TlsfByteAllocator>);

}  // namespace alloc_engine
