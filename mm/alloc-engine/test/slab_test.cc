#include "alloc_engine/slab.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "shadow.h"

namespace alloc_engine {
namespace {

using alloc_test::ShadowHeap;

// Page-aligned zeroed memory from the host, freed with the test.
struct Region {
  explicit Region(size_t size)
      : size(size), mem(static_cast<uint8_t*>(std::aligned_alloc(4096, size))) {
    std::memset(mem, 0, size);
  }
  ~Region() { std::free(mem); }
  uintptr_t start() const { return reinterpret_cast<uintptr_t>(mem); }
  size_t size;
  uint8_t* mem;
};

TEST(SlabEngine, FreshRegionThenOneSmallBlock) {
  Region r(64 * 1024);
  SlabByteAllocator a;
  a.init_region(r.start(), r.size);
  EXPECT_EQ(a.total_bytes(), r.size);
  EXPECT_EQ(a.available_bytes(), a.total_bytes());
  EXPECT_EQ(a.used_bytes(), 0u);

  void* p = a.allocate(Layout{32, 8}).unwrap();
  EXPECT_GE(a.used_bytes(), 32u);
  EXPECT_LE(a.used_bytes(), a.total_bytes());
  EXPECT_EQ(a.used_bytes() + a.available_bytes(), a.total_bytes());
  a.deallocate(p, Layout{32, 8});
  EXPECT_EQ(a.used_bytes(), 0u);
}

TEST(SlabEngineDeathTest, UseBeforeInitPanics) {
  SlabByteAllocator a;
  EXPECT_DEATH((void)a.allocate(Layout{8, 8}), "called `Option::unwrap\\(\\)` on a `None` value");
  EXPECT_DEATH((void)a.add_region(0x1000, 0x1000), "`None` value");
  EXPECT_DEATH((void)a.total_bytes(), "`None` value");
  EXPECT_DEATH((void)a.used_bytes(), "`None` value");
  EXPECT_DEATH((void)a.available_bytes(), "`None` value");
  EXPECT_DEATH(a.deallocate(reinterpret_cast<void*>(0x1000), Layout{8, 8}), "`None` value");
}

// One page holds exactly page / class blocks of each class: nothing of a page-aligned
// region is lost to bookkeeping, so a heap grown by a single page can serve any small
// request.
TEST(SlabEngine, OnePageHoldsWholeClasses) {
  for (size_t cls = 64; cls <= 4096; cls *= 2) {
    SCOPED_TRACE(cls);
    Region r(4096);
    SlabByteAllocator a;
    a.init_region(r.start(), r.size);
    ShadowHeap shadow;
    Layout l{cls / 2 + 1, 1};
    size_t n = 0;
    for (;;) {
      auto p = a.allocate(l);
      if (p.is_err()) {
        EXPECT_EQ(p.unwrap_err(), AllocError::NoMemory);
        break;
      }
      ASSERT_TRUE(shadow.add(p.unwrap(), l));
      EXPECT_GE(p.unwrap(), static_cast<void*>(r.mem));
      EXPECT_LE(reinterpret_cast<uintptr_t>(p.unwrap()) + l.size, r.start() + r.size);
      ++n;
    }
    EXPECT_EQ(n, 4096 / cls);
    EXPECT_EQ(a.available_bytes(), 0u);
    EXPECT_EQ(a.used_bytes(), 4096u);
  }
}

// A region that starts and ends off the 16-byte grid contributes only whole granules,
// and blocks never leave it.
TEST(SlabEngine, UnalignedRegionIsTrimmed) {
  Region r(8192);
  SlabByteAllocator a;
  a.init_region(r.start() + 3, 4096);
  EXPECT_EQ(a.total_bytes(), 4096u - 16);
  ShadowHeap shadow;
  for (;;) {
    auto p = a.allocate(Layout{24, 8});
    if (p.is_err()) break;
    auto at = reinterpret_cast<uintptr_t>(p.unwrap());
    EXPECT_GE(at, r.start() + 3);
    EXPECT_LE(at + 24, r.start() + 3 + 4096);
    ASSERT_TRUE(shadow.add(p.unwrap(), Layout{24, 8}));
  }
  EXPECT_GT(shadow.size(), 0u);
}

// Large blocks freed in any order (shuffled, rising, falling: the rising walk starts at
// the last free's run) merge back into one run.
TEST(SlabEngine, LargeBlocksMergeOnFree) {
  for (int order = 0; order < 3; ++order) {
    SCOPED_TRACE(order);
    Region r(64 * 1024);
    SlabByteAllocator a;
    a.init_region(r.start(), r.size);
    std::vector<void*> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(a.allocate(Layout{8192, 8}).unwrap());
    EXPECT_TRUE(a.allocate(Layout{8192, 8}).is_err());
    std::mt19937_64 rng(7);
    if (order == 0) std::shuffle(blocks.begin(), blocks.end(), rng);
    if (order == 2) std::reverse(blocks.begin(), blocks.end());
    // Every other block first, so the later frees merge on both sides.
    for (size_t i = 0; i < blocks.size(); i += 2) a.deallocate(blocks[i], Layout{8192, 8});
    for (size_t i = 1; i < blocks.size(); i += 2) a.deallocate(blocks[i], Layout{8192, 8});
    EXPECT_EQ(a.used_bytes(), 0u);
    void* all = a.allocate(Layout{64 * 1024, 4096}).unwrap();
    EXPECT_EQ(all, static_cast<void*>(r.mem));
  }
}

// What a large block leaves of a run below the largest class serves small blocks: here
// the 1 KiB after a block of 15 KiB is a 1 KiB class block, and the run list is empty.
TEST(SlabEngine, ShortRestOfARunServesClasses) {
  Region r(16 * 1024);
  SlabByteAllocator a;
  a.init_region(r.start(), r.size);
  void* big = a.allocate(Layout{15 * 1024, 16}).unwrap();
  EXPECT_EQ(big, static_cast<void*>(r.mem));
  void* small = a.allocate(Layout{1000, 8}).unwrap();
  EXPECT_EQ(small, static_cast<void*>(r.mem + 15 * 1024));
  EXPECT_TRUE(a.allocate(Layout{64, 8}).is_err());
  a.deallocate(small, Layout{1000, 8});
  a.deallocate(big, Layout{15 * 1024, 16});
  EXPECT_EQ(a.used_bytes(), 0u);
}

TEST(SlabEngine, RegionsAddUp) {
  Region r1(16384), r2(4096);
  SlabByteAllocator a;
  a.init_region(r1.start(), r1.size);
  EXPECT_TRUE(a.add_region(r2.start(), r2.size).is_ok());
  EXPECT_EQ(a.total_bytes(), r1.size + r2.size);
  // A block larger than either region cannot be made from both.
  EXPECT_EQ(a.allocate(Layout{16384 + 16, 8}).unwrap_err(), AllocError::NoMemory);
  void* p = a.allocate(Layout{16384, 16}).unwrap();
  void* q = a.allocate(Layout{4096, 16}).unwrap();
  EXPECT_EQ(p, static_cast<void*>(r1.mem));
  EXPECT_EQ(q, static_cast<void*>(r2.mem));
  EXPECT_EQ(a.available_bytes(), 0u);
}

// Long random sequences against the shadow model: blocks aligned, disjoint, untouched,
// and the engine's counters equal to the sum of the live blocks' sizes.
TEST(SlabEngine, RandomSequencesAgainstShadow) {
  for (uint64_t seed : {1, 2, 3}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    Region r1(2 << 20), r2(256 * 1024 + 4096);
    SlabByteAllocator a;
    a.init_region(r1.start(), r1.size);
    ASSERT_TRUE(a.add_region(r2.start() + 40, r2.size - 40).is_ok());
    const size_t total = a.total_bytes();
    ShadowHeap shadow;
    size_t expect_used = 0, failures = 0;
    for (int step = 0; step < 60000; ++step) {
      bool do_alloc = shadow.empty() || rng() % 100 < (step % 20000 < 12000 ? 60 : 40);
      if (do_alloc) {
        Layout l = alloc_test::random_layout(rng, 48 * 1024);
        auto p = a.allocate(l);
        if (p.is_err()) {
          ASSERT_EQ(p.unwrap_err(), AllocError::NoMemory);
          ++failures;
          continue;
        }
        ASSERT_TRUE(shadow.add(p.unwrap(), l));
        expect_used += SlabHeap::block_size(l);
      } else {
        uintptr_t at = shadow.pick(rng);
        auto b = shadow.take(at);
        a.deallocate(reinterpret_cast<void*>(at), b.layout);
        expect_used -= SlabHeap::block_size(b.layout);
      }
      ASSERT_EQ(a.used_bytes(), expect_used);
      ASSERT_EQ(a.used_bytes() + a.available_bytes(), total);
    }
    EXPECT_GT(failures, 0u) << "the sequence should reach the limit of the regions";
    while (!shadow.empty()) {
      uintptr_t at = shadow.pick(rng);
      a.deallocate(reinterpret_cast<void*>(at), shadow.take(at).layout);
    }
    EXPECT_EQ(a.used_bytes(), 0u);
    EXPECT_EQ(a.available_bytes(), total);
  }
}

}  // namespace
}  // namespace alloc_engine
