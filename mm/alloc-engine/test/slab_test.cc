#include "alloc_engine/slab.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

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

// A region that starts and ends off the 64-byte grid contributes only whole granules,
// and blocks never leave it.
TEST(SlabEngine, UnalignedRegionIsTrimmed) {
  Region r(8192);
  SlabByteAllocator a;
  a.init_region(r.start() + 3, 4096);
  EXPECT_EQ(a.total_bytes(), 4096u - 64);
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

// The sort of a sweep: free class blocks scattered over address ranges from 64 KiB to
// 5 GiB (radix sorts of one pass to several), half of them next to the one
// before, come out in address order with every pair of neighbours joined, also where the
// last pass dealt them into different buckets.
TEST(SlabEngine, SortBlocksOrdersAndJoinsNeighbours) {
  struct Case {
    size_t range, count;
  };
  const Case cases[] = {{4096, 1},
                        {64 << 10, 40},
                        {1 << 20, 3000},
                        {64 << 20, 50000},
                        {size_t(3) << 30, 10000},
                        {size_t(5) << 30, 3000},
                        {size_t(5) << 30, 20000}};
  static SlabHeap::SortScratch scratch;
  std::mt19937_64 rng(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.range << " bytes, " << c.count << " blocks");
    void* mem = mmap(nullptr, c.range, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mem, MAP_FAILED);
    const uintptr_t base = reinterpret_cast<uintptr_t>(mem);
    const size_t mean_gap = c.range / c.count / SlabHeap::kGranule;
    std::vector<std::pair<uintptr_t, size_t>> blocks;  // address, class
    for (uintptr_t pos = base; blocks.size() < c.count;) {
      const size_t cls = rng() % SlabHeap::kNumClasses, size = SlabHeap::kMinClass << cls;
      if (!blocks.empty() && rng() % 2 == 0) pos += (1 + rng() % (2 * mean_gap)) * 64;
      pos = (pos + size - 1) & ~(size - 1);
      if (pos + size > base + c.range) break;
      blocks.push_back({pos, cls});
      pos += size;
    }
    std::vector<std::pair<uintptr_t, size_t>> want;
    for (auto [at, cls] : blocks) {
      const size_t size = SlabHeap::kMinClass << cls;
      if (!want.empty() && want.back().first + want.back().second == at)
        want.back().second += size;
      else
        want.push_back({at, size});
    }
    std::shuffle(blocks.begin(), blocks.end(), rng);
    SlabHeap::ClassLists taken{};
    for (auto [at, cls] : blocks) {
      *reinterpret_cast<void**>(at) = taken.heads[cls];
      taken.heads[cls] = reinterpret_cast<void*>(at);
    }
    std::vector<std::pair<uintptr_t, size_t>> got;
    for (SlabHeap::Span* s = SlabHeap::sort_blocks(taken, scratch); s != nullptr; s = s->next) {
      got.push_back({reinterpret_cast<uintptr_t>(s), s->size});
      if (got.size() > want.size()) break;
    }
    EXPECT_EQ(got, want);
    munmap(mem, c.range);
  }
}

// Sweeps the classes and releases every page it can while `keep` bytes stay free; the
// released pieces are page-aligned, inside `r` and disjoint.
std::vector<SlabHeap::PageRun> trim(SlabByteAllocator& a, size_t keep) {
  static SlabHeap::SortScratch scratch;
  SlabHeap::Span* spans = SlabHeap::sort_blocks(a.take_class_blocks(), scratch);
  while (spans != nullptr) EXPECT_LE(a.return_spans(&spans, 100), 100u);
  std::vector<SlabHeap::PageRun> got;
  uintptr_t cursor = 0;
  for (bool more = true; more;) {
    SlabHeap::PageRun out[3];
    auto r = a.release_pages(&cursor, keep, out, 3);
    EXPECT_LE(r.count, 3u);
    for (size_t i = 0; i < r.count; ++i) {
      EXPECT_EQ(out[i].start % 4096, 0u);
      EXPECT_EQ(out[i].size % 4096, 0u);
      EXPECT_GT(out[i].size, 0u);
      got.push_back(out[i]);
    }
    more = r.more;
  }
  a.note_trimmed();
  return got;
}

size_t bytes_of(const std::vector<SlabHeap::PageRun>& runs) {
  size_t n = 0;
  for (const auto& r : runs) n += r.size;
  return n;
}

// Blocks of every class and large ones, freed in random order: once the classes are
// swept, every page of the region goes back except the pages that still hold a live
// block, whose contents stay intact; with a reserve, that much stays free.
TEST(SlabEngine, FreedPagesGoBack) {
  for (int kept_live : {0, 1}) {
    SCOPED_TRACE(kept_live);
    Region r(1 << 20);
    SlabByteAllocator a;
    a.init_region(r.start(), r.size);
    ShadowHeap shadow;
    std::mt19937_64 rng(11);
    std::vector<std::pair<void*, Layout>> blocks;
    for (;;) {
      Layout l = alloc_test::random_layout(rng, 12 * 1024);
      auto p = a.allocate(l);
      if (p.is_err()) break;
      ASSERT_TRUE(shadow.add(p.unwrap(), l));
      blocks.push_back({p.unwrap(), l});
    }
    std::shuffle(blocks.begin(), blocks.end(), rng);
    // One small block stays (in the second round): its page stays with the heap.
    const size_t live = kept_live ? 1 : 0;
    for (size_t i = live; i < blocks.size(); ++i) {
      shadow.take(reinterpret_cast<uintptr_t>(blocks[i].first));
      a.deallocate(blocks[i].first, blocks[i].second);
    }
    auto runs = trim(a, 0);
    const size_t live_bytes = live ? SlabHeap::block_size(blocks[0].second) : 0;
    EXPECT_EQ(a.used_bytes(), live_bytes);
    // What stays is the live block's pages at most (a block may straddle two).
    EXPECT_LE(a.total_bytes(), live ? align_up(live_bytes, 4096) + 4096 : 0);
    EXPECT_EQ(bytes_of(runs) + a.total_bytes(), r.size);
    for (const auto& run : runs) {
      EXPECT_GE(run.start, r.start());
      EXPECT_LE(run.start + run.size, r.start() + r.size);
      if (live) {
        const auto b = reinterpret_cast<uintptr_t>(blocks[0].first);
        EXPECT_TRUE(b + blocks[0].second.size <= run.start || b >= run.start + run.size);
      }
    }
    if (live) shadow.take(reinterpret_cast<uintptr_t>(blocks[0].first));  // checks the fill
  }
  // A reserve: the release stops once no more than `keep` bytes would stay free.
  Region r(256 * 1024);
  SlabByteAllocator a;
  a.init_region(r.start(), r.size);
  std::vector<void*> small;
  for (int i = 0; i < 1000; ++i) small.push_back(a.allocate(Layout{200, 8}).unwrap());
  for (void* p : small) a.deallocate(p, Layout{200, 8});
  auto runs = trim(a, 100 * 1024);
  EXPECT_GE(a.available_bytes(), 100u * 1024);
  EXPECT_LT(a.available_bytes(), 100u * 1024 + 4096);
  EXPECT_EQ(bytes_of(runs) + a.total_bytes(), r.size);
}

// Small blocks of two regions 8 MiB apart, freed in random order: every page of both goes
// back (the sort orders blocks across the whole distance, in several passes).
TEST(SlabEngine, TrimJoinsBlocksAcrossDistantRegions) {
  Region r(8 << 20);
  const size_t piece = 64 * 1024;
  SlabByteAllocator a;
  a.init_region(r.start(), piece);
  ASSERT_TRUE(a.add_region(r.start() + r.size - piece, piece).is_ok());
  std::mt19937_64 rng(7);
  std::vector<std::pair<void*, Layout>> blocks;
  for (int failures = 0; failures < 50;) {
    Layout l{size_t(64) << (rng() % 7), 8};
    auto p = a.allocate(l);
    if (p.is_err()) {
      ++failures;
      continue;
    }
    blocks.push_back({p.unwrap(), l});
  }
  std::shuffle(blocks.begin(), blocks.end(), rng);
  for (const auto& [p, l] : blocks) a.deallocate(p, l);
  auto runs = trim(a, 0);
  EXPECT_EQ(bytes_of(runs), 2 * piece);
  EXPECT_EQ(a.total_bytes(), 0u);
}

// A trim is due once the free bytes have grown by the step since the last trim or the
// lowest point since; new regions and use that goes up and down by less do not count.
TEST(SlabEngine, TrimIsDueAfterAStepOfFrees) {
  Region r(16 << 20);
  SlabByteAllocator a;
  a.init_region(r.start(), 8 << 20);
  EXPECT_FALSE(a.trim_due());
  ASSERT_TRUE(a.add_region(r.start() + (8 << 20), 8 << 20).is_ok());
  EXPECT_FALSE(a.trim_due());
  std::vector<void*> blocks;
  for (int i = 0; i < 12 * 1024; ++i) blocks.push_back(a.allocate(Layout{1024, 8}).unwrap());
  // 12 MiB taken, 3 MiB given back: less than the step.
  for (int i = 0; i < 3 * 1024; ++i) a.deallocate(blocks[i], Layout{1024, 8});
  EXPECT_FALSE(a.trim_due());
  for (int i = 3 * 1024; i < 6 * 1024; ++i) a.deallocate(blocks[i], Layout{1024, 8});
  EXPECT_TRUE(a.trim_due());
  a.note_trimmed();
  EXPECT_FALSE(a.trim_due());
  for (int i = 6 * 1024; i < 12 * 1024; ++i) a.deallocate(blocks[i], Layout{1024, 8});
  EXPECT_TRUE(a.trim_due());
  auto runs = trim(a, 0);
  EXPECT_EQ(bytes_of(runs), size_t(16) << 20);
  EXPECT_EQ(a.total_bytes(), 0u);
  EXPECT_FALSE(a.trim_due());
}

// Random sequences with trims in between: a released page is never handed out again,
// live blocks stay intact, and the counters add up.
TEST(SlabEngine, RandomSequencesWithTrims) {
  for (uint64_t seed : {4, 5}) {
    SCOPED_TRACE(seed);
    std::mt19937_64 rng(seed);
    Region r(4 << 20);
    SlabByteAllocator a;
    a.init_region(r.start(), r.size);
    ShadowHeap shadow;
    std::vector<SlabHeap::PageRun> gone;
    auto outside_gone = [&](uintptr_t p, size_t n) {
      for (const auto& g : gone)
        if (p < g.start + g.size && g.start < p + n) return false;
      return true;
    };
    size_t released = 0;
    for (int step = 0; step < 40000; ++step) {
      if (step % 4000 == 3999) {
        auto runs = trim(a, size_t(rng() % (256 * 1024)));
        for (const auto& run : runs) {
          ASSERT_TRUE(outside_gone(run.start, run.size));
          gone.push_back(run);
        }
        released += bytes_of(runs);
      }
      bool do_alloc = shadow.empty() || rng() % 100 < (step % 8000 < 5000 ? 60 : 35);
      if (do_alloc) {
        Layout l = alloc_test::random_layout(rng, 20 * 1024);
        auto p = a.allocate(l);
        if (p.is_err()) continue;
        ASSERT_TRUE(shadow.add(p.unwrap(), l));
        ASSERT_TRUE(outside_gone(reinterpret_cast<uintptr_t>(p.unwrap()), l.size));
      } else {
        uintptr_t at = shadow.pick(rng);
        a.deallocate(reinterpret_cast<void*>(at), shadow.take(at).layout);
      }
      ASSERT_EQ(a.total_bytes() + released, r.size);
    }
    EXPECT_GT(released, 0u);
    while (!shadow.empty()) {
      uintptr_t at = shadow.pick(rng);
      a.deallocate(reinterpret_cast<void*>(at), shadow.take(at).layout);
    }
    trim(a, 0);
    EXPECT_EQ(a.total_bytes(), 0u);
  }
}

}  // namespace
}  // namespace alloc_engine
