/*
 * Drives the TLSF byte allocator over host memory, from one small pool to long random sequences
 * across two regions. Each test sets up a region, hands it to the allocator, then allocates and
 * frees while watching the byte counters. The longer tests mirror every live block in a
 * ShadowHeap, which supplies the layout each free must repeat.
 */
#include "alloc_engine/tlsf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <random>

#include "shadow.h"

namespace alloc_engine {
namespace {

using alloc_test::ShadowHeap;

// Declare it before the allocator that uses it, so the memory is freed only after the allocator is
// destroyed. The contents start out uninitialised.
struct TlsfRegion {
  explicit TlsfRegion(size_t size)
      : size(size), mem(static_cast<uint8_t*>(std::aligned_alloc(4096, size))) {}
  ~TlsfRegion() { std::free(mem); }
  uintptr_t start() const { return reinterpret_cast<uintptr_t>(mem); }
  size_t size;
  uint8_t* mem;
};

TEST(TlsfEngine, SmallPool) {
  TlsfRegion r(4096);
  TlsfByteAllocator a;
  a.init_region(r.start(), r.size);
  EXPECT_EQ(a.total_bytes(), 4096u);
  size_t before = a.used_bytes();
  void* p = a.allocate(Layout{64, 8}).unwrap();
  EXPECT_GE(a.used_bytes(), 64u);
  EXPECT_LE(a.used_bytes(), a.total_bytes());
  a.deallocate(p, Layout{64, 8});
  EXPECT_EQ(a.used_bytes(), before);
}

TEST(TlsfEngineDeathTest, UnusableRegionPanics) {
  TlsfRegion r(4096);
  TlsfByteAllocator a;
  // Each death statement runs in a child process, so the second call also starts from an
  // uninitialised allocator.
  EXPECT_DEATH(a.init_region(r.start(), 40), "region unusable for the TLSF allocator");
  EXPECT_DEATH(a.init_region(r.start() + 1, 48), "region unusable");
}

// After everything is freed, the pool is one free block again: the largest block the
// pool can hold (its size less one header and the end sentinel) fits once more.
TEST(TlsfEngine, FreeMergesBackToOneBlock) {
  TlsfRegion r(64 * 1024);
  TlsfByteAllocator a;
  a.init_region(r.start(), r.size);
  const size_t whole = r.size - 2 * Tlsf::kHeader;
  void* all = a.allocate(Layout{whole, 16}).unwrap();
  EXPECT_TRUE(a.allocate(Layout{1, 1}).is_err());
  a.deallocate(all, Layout{whole, 16});

  std::mt19937_64 rng(3);
  ShadowHeap shadow;
  for (;;) {
    // Sizes run from 1 to 3000 and alignments from 1 to 128.
    Layout l{1 + rng() % 3000, size_t{1} << (rng() % 8)};
    auto p = a.allocate(l);
    if (p.is_err()) break;
    ASSERT_TRUE(shadow.add(p.unwrap(), l));
  }
  EXPECT_GT(shadow.size(), 10u);
  while (!shadow.empty()) {
    uintptr_t at = shadow.pick(rng);
    // take() runs while the arguments are evaluated, so the pattern is checked before the
    // allocator can write into the freed block.
    a.deallocate(reinterpret_cast<void*>(at), shadow.take(at).layout);
  }
  EXPECT_EQ(a.used_bytes(), 0u);
  all = a.allocate(Layout{whole, 16}).unwrap();
  EXPECT_EQ(all, static_cast<void*>(r.mem + Tlsf::kHeader));
}

TEST(TlsfEngine, RandomSequencesAgainstShadow) {
  for (uint64_t seed : {1, 2}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    TlsfRegion r1(1 << 20), r2(192 * 1024);
    TlsfByteAllocator a;
    a.init_region(r1.start() + 8, r1.size - 8);
    ASSERT_TRUE(a.add_region(r2.start(), r2.size).is_ok());
    EXPECT_EQ(a.total_bytes(), r1.size - 8 + r2.size);
    ShadowHeap shadow;
    size_t expect_used = 0, failures = 0;
    for (int step = 0; step < 60000; ++step) {
      // Allocations lead at 60% for the first 12000 steps of every 20000, then frees lead, so the
      // pools fill and drain three times. An empty shadow forces an allocation, since pick() needs
      // a live block.
      bool do_alloc = shadow.empty() || rng() % 100 < (step % 20000 < 12000 ? 60 : 40);
      if (do_alloc) {
        Layout l = alloc_test::random_layout(rng, 64 * 1024);
        auto p = a.allocate(l);
        if (p.is_err()) {
          ASSERT_EQ(p.unwrap_err(), AllocError::NoMemory);
          ++failures;
          continue;
        }
        ASSERT_TRUE(shadow.add(p.unwrap(), l));
        auto at = reinterpret_cast<uintptr_t>(p.unwrap());
        // A block must lie wholly in one region, even if the host placed the two side by side.
        bool in1 = at >= r1.start() && at + l.size <= r1.start() + r1.size;
        bool in2 = at >= r2.start() && at + l.size <= r2.start() + r2.size;
        ASSERT_TRUE(in1 || in2);
        // The counter must match requested sizes without rounding or headers: a 0-byte block adds
        // nothing.
        expect_used += l.size;
      } else {
        uintptr_t at = shadow.pick(rng);
        auto b = shadow.take(at);
        a.deallocate(reinterpret_cast<void*>(at), b.layout);
        expect_used -= b.layout.size;
      }
      ASSERT_EQ(a.used_bytes(), expect_used);
    }
    // Without a failed request the run would never have tested exhaustion.
    EXPECT_GT(failures, 0u);
    while (!shadow.empty()) {
      uintptr_t at = shadow.pick(rng);
      a.deallocate(reinterpret_cast<void*>(at), shadow.take(at).layout);
    }
    EXPECT_EQ(a.used_bytes(), 0u);
  }
}

}  // namespace
}  // namespace alloc_engine
