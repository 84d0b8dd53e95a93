#include "alloc_engine/bitmap.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <vector>

namespace alloc_engine {
namespace {

constexpr size_t kPage = 4096;
constexpr uintptr_t kGiB = uintptr_t{1} << 30;
using Pages = BitmapPageAllocator<kPage>;

// The allocators are large (the bitmap alone is 128 KiB), so tests keep them on the heap.
std::unique_ptr<Pages> make_pages(uintptr_t start, size_t size) {
  auto p = std::make_unique<Pages>();
  p->init_region(start, size);
  return p;
}

// A plain array of bits as the model of Bitmap1M.
struct BitModel {
  std::vector<uint8_t> bits = std::vector<uint8_t>(Bitmap1M::kBits, 0);
  void set_range(size_t b, size_t e, bool v) { std::fill(bits.begin() + b, bits.begin() + e, v); }
  size_t next(size_t from, bool v) const {
    while (from < bits.size() && bits[from] != v) ++from;
    return from < bits.size() ? from : Bitmap1M::kBits;
  }
  size_t find_run(size_t from, size_t count, size_t step) const {
    size_t run = 0;
    for (size_t i = from; i < bits.size(); ++i) {
      if (!bits[i]) {
        run = 0;
        continue;
      }
      // A run may only start at a multiple of step.
      if (run == 0 && i % step != 0) continue;
      if (++run == count) return i + 1 - count;
    }
    return Bitmap1M::kBits;
  }
};

TEST(Bitmap1M, SearchesMatchModel) {
  auto bm = std::make_unique<Bitmap1M>();
  BitModel model;
  std::mt19937_64 rng(11);
  // Empty bitmap: nothing set, everything clear.
  EXPECT_EQ(bm->next_set(0), Bitmap1M::kBits);
  EXPECT_EQ(bm->next_clear(12345), 12345u);
  // Whole bitmap set, then the edges.
  bm->set_range(0, Bitmap1M::kBits, true);
  model.set_range(0, Bitmap1M::kBits, true);
  EXPECT_EQ(bm->next_clear(0), Bitmap1M::kBits);
  EXPECT_EQ(bm->find_run(0, Bitmap1M::kBits, 1), 0u);
  bm->set_range(Bitmap1M::kBits - 1, Bitmap1M::kBits, false);
  model.set_range(Bitmap1M::kBits - 1, Bitmap1M::kBits, false);
  EXPECT_EQ(bm->next_clear(0), Bitmap1M::kBits - 1);
  EXPECT_EQ(bm->find_run(0, Bitmap1M::kBits, 1), Bitmap1M::kBits);

  for (int round = 0; round < 300; ++round) {
    // Mostly short ranges, sometimes ranges spanning whole upper-level nodes.
    size_t len = rng() % 4 ? 1 + rng() % 300 : 1 + rng() % 200000;
    size_t b = rng() % Bitmap1M::kBits;
    size_t e = std::min(Bitmap1M::kBits, b + len);
    bool v = rng() % 2;
    bm->set_range(b, e, v);
    model.set_range(b, e, v);
    for (int q = 0; q < 3; ++q) {
      size_t from = rng() % Bitmap1M::kBits;
      ASSERT_EQ(bm->next_set(from), model.next(from, true)) << from;
      ASSERT_EQ(bm->next_clear(from), model.next(from, false)) << from;
      ASSERT_EQ(bm->test(from), model.bits[from] != 0);
    }
    size_t count = 1 + rng() % (rng() % 2 ? 8 : 3000);
    size_t step = size_t{1} << (rng() % 10);
    size_t from = rng() % 2 ? 0 : rng() % Bitmap1M::kBits;
    ASSERT_EQ(bm->find_run(from, count, step), model.find_run(from, count, step))
        << "from " << from << " count " << count << " step " << step;
  }
}

TEST(BitmapPages, FourPagesAllocateAt) {
  auto p = make_pages(0x1000, 0x4000);
  EXPECT_EQ(p->total_pages(), 4u);
  EXPECT_EQ(p->allocate_pages_at(0x2000, 1, kPage).unwrap(), 0x2000u);
  EXPECT_EQ(p->used_pages(), 1u);
  // The same page again, and a run over it, are taken.
  EXPECT_EQ(p->allocate_pages_at(0x2000, 1, kPage).unwrap_err(), AllocError::NoMemory);
  EXPECT_EQ(p->allocate_pages_at(0x1000, 2, kPage).unwrap_err(), AllocError::NoMemory);
  // Outside the region and beyond its end.
  EXPECT_EQ(p->allocate_pages_at(0x5000, 1, kPage).unwrap_err(), AllocError::NoMemory);
  EXPECT_EQ(p->allocate_pages_at(0x3000, 3, kPage).unwrap_err(), AllocError::NoMemory);
  EXPECT_EQ(p->allocate_pages_at(0x3000, 0, kPage).unwrap_err(), AllocError::InvalidInput);
  EXPECT_EQ(p->allocate_pages_at(0x3000, 1, 0x2000).unwrap_err(), AllocError::InvalidInput);
  EXPECT_EQ(p->used_pages(), 1u);
  p->deallocate_pages(0x2000, 1);
  EXPECT_EQ(p->used_pages(), 0u);
}

TEST(BitmapPages, OnePage) {
  auto p = make_pages(0x1000, 0x1000);
  EXPECT_EQ(p->total_pages(), 1u);
  EXPECT_EQ(p->available_pages(), 1u);
  EXPECT_EQ(p->allocate_pages(1, kPage).unwrap(), 0x1000u);
  EXPECT_EQ(p->available_pages(), 0u);
  EXPECT_EQ(p->allocate_pages(1, kPage).unwrap_err(), AllocError::NoMemory);
  p->deallocate_pages(0x1000, 1);
  EXPECT_EQ(p->allocate_pages(1, kPage).unwrap(), 0x1000u);
}

TEST(BitmapPages, Alignments) {
  struct Case {
    size_t align;
    bool ok;
  } cases[] = {
      {0, false}, {2048, false}, {12288, false}, {2 * kGiB, false}, {kPage * 3, false},
      {1, false}, {kPage, true}, {8192, true},   {kGiB, true},      {2 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.align);
    auto p = make_pages(kGiB + 5 * kPage, 1024 * kPage);
    auto r = p->allocate_pages(1, c.align);
    if (!c.ok) {
      EXPECT_EQ(r.unwrap_err(), AllocError::InvalidInput);
      EXPECT_EQ(p->used_pages(), 0u);
      continue;
    }
    // A 1 GiB alignment finds no page in a region starting 5 pages past the boundary.
    if (c.align == kGiB) {
      EXPECT_EQ(r.unwrap_err(), AllocError::NoMemory);
      auto q = make_pages(kGiB, 64 * kPage);
      EXPECT_EQ(q->allocate_pages(1, kGiB).unwrap(), kGiB);
      continue;
    }
    EXPECT_EQ(r.unwrap() % c.align, 0u);
    EXPECT_GE(r.unwrap(), kGiB + 5 * kPage);
    EXPECT_EQ(p->used_pages(), 1u);
  }
}

TEST(BitmapPages, CountChecks) {
  auto p = make_pages(0x10000, 8 * kPage);
  // The alignment is checked first, then the free count, then zero.
  EXPECT_EQ(p->allocate_pages(0, 3 * kPage).unwrap_err(), AllocError::InvalidInput);
  EXPECT_EQ(p->allocate_pages(9, kPage).unwrap_err(), AllocError::NoMemory);
  EXPECT_EQ(p->allocate_pages(0, kPage).unwrap_err(), AllocError::InvalidInput);
  EXPECT_EQ(p->allocate_pages(8, kPage).unwrap(), 0x10000u);
  EXPECT_EQ(p->allocate_pages(1, kPage).unwrap_err(), AllocError::NoMemory);
  // Enough pages free in total but no run long enough.
  p->deallocate_pages(0x10000 + kPage, 1);
  p->deallocate_pages(0x10000 + 5 * kPage, 1);
  EXPECT_EQ(p->available_pages(), 2u);
  EXPECT_EQ(p->allocate_pages(2, kPage).unwrap_err(), AllocError::NoMemory);
  EXPECT_EQ(p->used_pages(), 6u);
}

TEST(BitmapPages, RegionArithmetic) {
  // Start rounded up to a page, a partial last page not managed.
  auto p = make_pages(0x1234, 0x5000);
  EXPECT_EQ(p->base_addr(), 0u);
  EXPECT_EQ(p->total_pages(), 4u);
  EXPECT_EQ(p->allocate_pages(4, kPage).unwrap(), 0x2000u);
  // A region smaller than its first page boundary manages nothing.
  auto q = make_pages(0x1001, 0x800);
  EXPECT_EQ(q->total_pages(), 0u);
  EXPECT_EQ(q->allocate_pages(1, kPage).unwrap_err(), AllocError::NoMemory);
  // The base is the start aligned down to 1 GiB.
  auto r = make_pages(3 * kGiB + 0x7000, 0x10000);
  EXPECT_EQ(r->base_addr(), 3 * kGiB);
  EXPECT_EQ(r->allocate_pages(1, 0x10000).unwrap(), 3 * kGiB + 0x10000);
}

// Further regions join the window of the first: pages below it (RAM under the kernel),
// pages above it; a region leaving the window or overlapping free pages is refused.
TEST(BitmapPages, AddRegionInsideTheWindow) {
  auto p = make_pages(0x1500000, 16 * kPage);
  ASSERT_TRUE(p->add_region(0x300000 + 0x10, 4 * kPage).is_ok());  // 3 whole pages
  EXPECT_EQ(p->total_pages(), 19u);
  EXPECT_TRUE(p->covers(0x300000));
  EXPECT_TRUE(p->covers(4 * kGiB - kPage));
  EXPECT_FALSE(p->covers(4 * kGiB));
  struct Case {
    uintptr_t start;
    size_t size;
    AllocError want;
  } refused[] = {
      {0x1500000 + 4 * kPage, kPage, AllocError::MemoryOverlap},
      {0x301000, kPage, AllocError::MemoryOverlap},
      {4 * kGiB - kPage, 2 * kPage, AllocError::InvalidInput},  // leaves the window
      {4 * kGiB, kPage, AllocError::InvalidInput},
      {0x400010, kPage, AllocError::InvalidInput},  // no whole page
  };
  for (const auto& c : refused) EXPECT_EQ(p->add_region(c.start, c.size).unwrap_err(), c.want);
  EXPECT_EQ(p->total_pages(), 19u);
  // A run can come from the added pages; a run spanning both regions cannot.
  EXPECT_EQ(p->allocate_pages(3, kPage).unwrap(), 0x301000u);
  EXPECT_EQ(p->allocate_pages(17, kPage).unwrap_err(), AllocError::NoMemory);
  ASSERT_TRUE(p->add_region(4 * kGiB - kPage, kPage).is_ok());
  EXPECT_EQ(p->allocate_pages_at(4 * kGiB - kPage, 1, kPage).unwrap(), 4 * kGiB - kPage);
  p->deallocate_pages(4 * kGiB - kPage, 1);
  p->deallocate_pages(0x301000, 3);
  EXPECT_EQ(p->used_pages(), 0u);
  EXPECT_EQ(p->available_pages(), 20u);
}

TEST(BitmapPages, FullFourGiB) {
  auto p = make_pages(0, 4 * kGiB);
  EXPECT_EQ(p->total_pages(), Bitmap1M::kBits);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p->allocate_pages(1, kGiB).unwrap(), i * kGiB);
  EXPECT_EQ(p->allocate_pages(1, kGiB).unwrap_err(), AllocError::NoMemory);
  EXPECT_EQ(p->allocate_pages(1, kPage).unwrap(), kPage);
  // The largest run left: from page 2 up to the 1 GiB mark.
  size_t run = kGiB / kPage - 2;
  EXPECT_EQ(p->allocate_pages(run + 1, kPage).unwrap(), kGiB + kPage);
  EXPECT_EQ(p->allocate_pages(run, kPage).unwrap(), 2 * kPage);
  for (int i = 0; i < 4; ++i) p->deallocate_pages(i * kGiB, 1);
  p->deallocate_pages(kPage, 1);
  p->deallocate_pages(2 * kPage, run);
  p->deallocate_pages(kGiB + kPage, run + 1);
  EXPECT_EQ(p->used_pages(), 0u);
  EXPECT_EQ(p->allocate_pages(Bitmap1M::kBits, kGiB).unwrap(), 0u);
}

TEST(BitmapPages, DoubleFreeIsNotCounted) {
  auto p = make_pages(0x100000, 16 * kPage);
  uintptr_t a = p->allocate_pages(4, kPage).unwrap();
  p->deallocate_pages(a, 4);
  EXPECT_EQ(p->used_pages(), 0u);
  p->deallocate_pages(a, 4);
  EXPECT_EQ(p->used_pages(), 0u);
  // A run that is only partly allocated is left alone.
  uintptr_t b = p->allocate_pages(2, kPage).unwrap();
  p->deallocate_pages(b, 3);
  EXPECT_EQ(p->used_pages(), 2u);
  p->deallocate_pages(b, 0);
  EXPECT_EQ(p->used_pages(), 2u);
  p->deallocate_pages(b, 2);
  EXPECT_EQ(p->used_pages(), 0u);
}

TEST(BitmapPagesDeathTest, FatalMisuse) {
  auto p = make_pages(kGiB, 16 * kPage);
  EXPECT_DEATH(p->deallocate_pages(kGiB + 8, 1), "base must be aligned to PAGE_SIZE");
  EXPECT_DEATH(p->deallocate_pages(kPage, 1), "out of the bitmap's range");
  EXPECT_DEATH(p->deallocate_pages(5 * kGiB, 1), "out of the bitmap's range");
  EXPECT_DEATH(p->deallocate_pages(5 * kGiB - kPage, 2), "out of the bitmap's range");
  auto q = std::make_unique<Pages>();
  EXPECT_DEATH(q->init_region(kGiB + kPage, 4 * kGiB), "exceeds the bitmap's range");
}

// Random allocations and frees against a model of the region's pages: runs disjoint,
// aligned, inside the region, counters exact, and a refused request really has no
// aligned free run.
TEST(BitmapPages, RandomSequencesAgainstShadow) {
  const uintptr_t start = 7 * kGiB / 2 + 13 * kPage;  // base 3 GiB, first index not aligned
  const size_t pages = 3000;
  auto p = make_pages(start, pages * kPage + 100);
  ASSERT_EQ(p->total_pages(), pages);
  std::vector<uint8_t> used(pages, 0);
  std::map<uintptr_t, size_t> live;
  std::mt19937_64 rng(5);
  size_t used_count = 0, refused = 0;
  auto has_run = [&](size_t count, size_t align) {
    for (size_t i = 0; i + count <= pages; ++i) {
      if ((start + i * kPage) % align) continue;
      bool free = true;
      for (size_t j = i; j < i + count && free; ++j) free = !used[j];
      if (free) return true;
    }
    return false;
  };
  for (int step = 0; step < 20000; ++step) {
    if (live.empty() || rng() % 100 < 55) {
      size_t count = 1 + (rng() % 4 ? rng() % 8 : rng() % 200);
      size_t align = kPage << (rng() % 4 ? 0 : rng() % 7);
      auto r = p->allocate_pages(count, align);
      if (r.is_err()) {
        ASSERT_EQ(r.unwrap_err(), AllocError::NoMemory);
        ASSERT_FALSE(has_run(count, align)) << count << " pages, align " << align;
        ++refused;
        continue;
      }
      uintptr_t a = r.unwrap();
      ASSERT_EQ(a % align, 0u);
      ASSERT_GE(a, start);
      size_t first = (a - start) / kPage;
      ASSERT_LE(first + count, pages);
      for (size_t j = first; j < first + count; ++j) {
        ASSERT_FALSE(used[j]) << "page handed out twice";
        used[j] = 1;
      }
      live[a] = count;
      used_count += count;
    } else {
      auto it = live.begin();
      std::advance(it, rng() % live.size());
      p->deallocate_pages(it->first, it->second);
      size_t first = (it->first - start) / kPage;
      for (size_t j = first; j < first + it->second; ++j) used[j] = 0;
      used_count -= it->second;
      live.erase(it);
    }
    ASSERT_EQ(p->used_pages(), used_count);
    ASSERT_EQ(p->available_pages(), pages - used_count);
  }
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace alloc_engine
