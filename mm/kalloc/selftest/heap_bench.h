// Benchmarks of the kernel heap's byte allocator (alloc/free pairs) and of the kernel's
// memcpy on 4 KiB blocks, in time-stamp-counter cycles per operation. The self-test image
// runs them on the kernel heap; the host program in bench/ runs the same code on a heap
// over host memory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kalloc/kalloc.h"

namespace kalloc::bench {

inline uint64_t cycles() { return __builtin_ia32_rdtsc(); }

// Cycles per alloc + free pair of `size`-byte blocks (alignment 8), freed at once
// (the block is reused every time).
inline uint64_t alloc_free_pair(GlobalAllocator& heap, size_t size, size_t rounds) {
  Layout layout{size, 8};
  // The first pair may grow the heap; it is not timed.
  heap.dealloc(heap.alloc(layout).unwrap(), layout);
  uint64_t start = cycles();
  for (size_t i = 0; i < rounds; ++i) {
    void* p = heap.alloc(layout).unwrap();
    asm volatile("" : : "r"(p) : "memory");
    heap.dealloc(p, layout);
  }
  return (cycles() - start) / rounds;
}

// Cycles per alloc + free pair when `batch` blocks are taken and then all given back.
inline uint64_t alloc_free_batch(GlobalAllocator& heap, size_t size, size_t batch, void** slots,
                                 size_t rounds) {
  Layout layout{size, 8};
  for (size_t i = 0; i < batch; ++i) slots[i] = heap.alloc(layout).unwrap();
  for (size_t i = 0; i < batch; ++i) heap.dealloc(slots[i], layout);
  uint64_t start = cycles();
  for (size_t r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < batch; ++i) slots[i] = heap.alloc(layout).unwrap();
    for (size_t i = 0; i < batch; ++i) heap.dealloc(slots[i], layout);
  }
  return (cycles() - start) / (rounds * batch);
}

using CopyFn = void* (*)(void*, const void*, size_t);

// Cycles per copy of `len` bytes from `src` to `dst` with `copy`.
inline uint64_t copy_block(CopyFn copy, void* dst, const void* src, size_t len, size_t rounds) {
  copy(dst, src, len);
  uint64_t start = cycles();
  for (size_t i = 0; i < rounds; ++i) {
    copy(dst, src, len);
    asm volatile("" : : "r"(dst) : "memory");
  }
  return (cycles() - start) / rounds;
}

struct Figure {
  const char* what;
  uint64_t cycles;
};

inline constexpr size_t kPairSizes[] = {16, 64, 256, 1024, 4096, 16384};
inline constexpr size_t kFigures = 2 * (sizeof(kPairSizes) / sizeof(kPairSizes[0])) + 1;

// Runs every benchmark; `copy` is the kernel's memcpy, `dst` and `src` 4 KiB blocks,
// `slots` room for 64 pointers. Fills `out` with kFigures figures.
inline void run_all(GlobalAllocator& heap, CopyFn copy, void* dst, const void* src, void** slots,
                    Figure* out) {
  static constexpr const char* kPairNames[] = {"alloc/free pair 16 B",  "alloc/free pair 64 B",
                                               "alloc/free pair 256 B", "alloc/free pair 1 KiB",
                                               "alloc/free pair 4 KiB", "alloc/free pair 16 KiB"};
  static constexpr const char* kBatchNames[] = {"alloc/free x64 16 B",  "alloc/free x64 64 B",
                                                "alloc/free x64 256 B", "alloc/free x64 1 KiB",
                                                "alloc/free x64 4 KiB", "alloc/free x64 16 KiB"};
  size_t n = 0;
  for (size_t i = 0; i < sizeof(kPairSizes) / sizeof(kPairSizes[0]); ++i)
    out[n++] = {kPairNames[i], alloc_free_pair(heap, kPairSizes[i], 20000)};
  for (size_t i = 0; i < sizeof(kPairSizes) / sizeof(kPairSizes[0]); ++i)
    out[n++] = {kBatchNames[i], alloc_free_batch(heap, kPairSizes[i], 64, slots, 300)};
  out[n++] = {"memcpy 4 KiB", copy_block(copy, dst, src, 4096, 2000)};
}

}  // namespace kalloc::bench
