#include "kalloc/kalloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "../../alloc-engine/test/shadow.h"
#include "host_hooks.h"
#include "klogger/klogger.h"

namespace kalloc {
namespace {

constexpr size_t KiB = 1024;

// Host memory aligned to 1 MiB, so page runs and their addresses are predictable.
struct HostRegion {
  explicit HostRegion(size_t size)
      : size(size),
        mem(static_cast<uint8_t*>(
            std::aligned_alloc(1 << 20, (size + 0xFFFFF) & ~size_t{0xFFFFF}))) {}
  ~HostRegion() { std::free(mem); }
  uintptr_t start() const { return reinterpret_cast<uintptr_t>(mem); }
  size_t size;
  uint8_t* mem;
};

struct Expansion {
  uintptr_t start, end;
};

// The "expand heap memory" lines of the log, in order.
std::vector<Expansion> expansions() {
  std::vector<Expansion> out;
  static const std::regex re("expand heap memory: \\[0x([0-9a-f]+), 0x([0-9a-f]+)\\)");
  const std::string& log = kalloc_test::log_text();
  for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
       ++it)
    out.push_back({std::stoull((*it)[1], nullptr, 16), std::stoull((*it)[2], nullptr, 16)});
  return out;
}

class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    klogger::set_log_level("debug");
    kalloc_test::clear_log();
  }
  void TearDown() override {
    // Every lock taken by the heap was released with interrupts back on.
    EXPECT_EQ(kalloc_test::preempt_depth(), 0);
    EXPECT_EQ(kspin::arch::host_flags & 0x200, 0x200u);
  }
  // A heap over `pages` pages of fresh host memory.
  GlobalAllocator& make_heap(size_t pages) {
    region_ = std::make_unique<HostRegion>(pages * PAGE_SIZE);
    heap_ = std::make_unique<GlobalAllocator>();
    heap_->init(region_->start(), pages * PAGE_SIZE);
    kalloc_test::clear_log();
    return *heap_;
  }
  uintptr_t base() const { return region_->start(); }
  // Takes every free page with single-page allocations of kind VirtMem; their addresses
  // ascend.
  std::vector<uintptr_t> take_all_pages() {
    std::vector<uintptr_t> pages;
    while (heap_->available_pages() > 0)
      pages.push_back(heap_->alloc_pages(1, PAGE_SIZE, UsageKind::VirtMem).unwrap());
    return pages;
  }
  // Fills the byte heap with 40-byte blocks until it fails (it cannot grow: no pages).
  std::vector<void*> fill_heap() {
    std::vector<void*> blocks;
    for (;;) {
      auto r = heap_->alloc(Layout{40, 8});
      if (r.is_err()) {
        EXPECT_EQ(r.unwrap_err(), AllocError::NoMemory);
        return blocks;
      }
      blocks.push_back(r.unwrap());
    }
  }

  std::unique_ptr<HostRegion> region_;
  std::unique_ptr<GlobalAllocator> heap_;
};

TEST(Usages, CountersByKind) {
  Usages u;
  EXPECT_EQ(USAGE_KIND_COUNT, 6u);
  EXPECT_EQ(static_cast<int>(UsageKind::Global), 5);
  u.alloc(UsageKind::PageCache, 4096);
  u.alloc(UsageKind::PageCache, 100);
  for (size_t i = 0; i < USAGE_KIND_COUNT; ++i) {
    auto k = static_cast<UsageKind>(i);
    EXPECT_EQ(u.get(k), k == UsageKind::PageCache ? 4196u : 0u) << usage_kind_name(k);
  }
  u.dealloc(UsageKind::PageCache, 4196);
  EXPECT_EQ(u.get(UsageKind::PageCache), 0u);
}

TEST(Usages, DebugForm) {
  Usages u;
  u.alloc(UsageKind::ByteHeap, 81920);
  u.alloc(UsageKind::PageTable, 16384);
  EXPECT_EQ(lib::format("{:?}", u).as_str(),
            "UsageStats { ByteHeap: 81920, VirtMem: 0, PageCache: 0, PageTable: 16384, Dma: 0, "
            "Global: 0 }");
  EXPECT_EQ(
      lib::format("{:?}", Usages{}).as_str(),
      "UsageStats { ByteHeap: 0, VirtMem: 0, PageCache: 0, PageTable: 0, Dma: 0, Global: 0 }");
}

TEST(AllocErrorForm, DebugIsTheName) {
  EXPECT_EQ(lib::format("{:?} {:?} {:?} {:?}", AllocError::InvalidInput, AllocError::MemoryOverlap,
                        AllocError::NoMemory, AllocError::NotAllocated)
                .as_str(),
            "InvalidInput MemoryOverlap NoMemory NotAllocated");
}

TEST_F(HeapTest, InitTakesEightSeedPages) {
  GlobalAllocator& heap = make_heap(9);
  EXPECT_EQ(heap.available_pages(), 1u);
  // No counter moves for the seed.
  EXPECT_EQ(
      lib::format("{:?}", heap.usages()).as_str(),
      "UsageStats { ByteHeap: 0, VirtMem: 0, PageCache: 0, PageTable: 0, Dma: 0, Global: 0 }");
  // The seed serves small blocks without growing.
  void* p = heap.alloc(Layout{100, 8}).unwrap();
  auto a = reinterpret_cast<uintptr_t>(p);
  EXPECT_GE(a, base());
  EXPECT_LT(a, base() + MIN_HEAP_SIZE);
  EXPECT_EQ(heap.available_pages(), 1u);
  EXPECT_TRUE(expansions().empty());
  heap.dealloc(p, Layout{100, 8});
}

TEST(HeapDeathTest, InitRefusesSmallOrUnusableRegions) {
  HostRegion r(0x10000);
  auto heap = std::make_unique<GlobalAllocator>();
  EXPECT_DEATH(heap->init(r.start(), MIN_HEAP_SIZE), "assertion failed: size > MIN_HEAP_SIZE");
  // Larger than MIN_HEAP_SIZE, but only seven whole pages.
  EXPECT_DEATH(heap->init(r.start() + 0x800, 0x8100),
               "called `Result::unwrap\\(\\)` on an `Err` value: NoMemory");
}

// A 100 KiB request on a 32 KiB heap asks for one 128 KiB run; half of that is below the
// request, so without such a run the request fails.
TEST_F(HeapTest, LargeRequestGrowsByItsPowerOfTwo) {
  for (size_t extra : {32, 31}) {
    SCOPED_TRACE(extra);
    GlobalAllocator& heap = make_heap(8 + extra);
    auto r = heap.alloc(Layout{100 * KiB, 8});
    if (extra == 32) {
      ASSERT_TRUE(r.is_ok());
      ASSERT_EQ(expansions().size(), 1u);
      EXPECT_EQ(expansions()[0].start, base() + MIN_HEAP_SIZE);
      EXPECT_EQ(expansions()[0].end - expansions()[0].start, 128 * KiB);
      EXPECT_EQ(heap.available_pages(), 0u);
      EXPECT_EQ(heap.usages().get(UsageKind::ByteHeap), 100 * KiB);
      heap.dealloc(r.unwrap(), Layout{100 * KiB, 8});
    } else {
      EXPECT_EQ(r.unwrap_err(), AllocError::NoMemory);
      EXPECT_TRUE(expansions().empty());
      EXPECT_EQ(heap.available_pages(), extra);
    }
    EXPECT_EQ(heap.usages().get(UsageKind::ByteHeap), 0u);
  }
}

// A small request on a full 32 KiB heap asks for 32 KiB, then 16, 8 and 4 KiB, and fails
// only when not even one page is free.
TEST_F(HeapTest, SmallRequestOnFullHeapHalvesTheGrowth) {
  struct Case {
    size_t free_run;  // contiguous free pages when the request comes
    size_t growth;    // expected growth in bytes, 0 for failure
  } cases[] = {{0, 0},        {1, 4 * KiB},  {2, 8 * KiB},  {3, 8 * KiB},
               {5, 16 * KiB}, {7, 16 * KiB}, {8, 32 * KiB}, {12, 32 * KiB}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.free_run);
    GlobalAllocator& heap = make_heap(8 + 12);
    std::vector<uintptr_t> pages = take_all_pages();
    std::vector<void*> blocks = fill_heap();
    ASSERT_GT(blocks.size(), 32 * KiB / 64 / 2);
    kalloc_test::clear_log();
    for (size_t i = 0; i < c.free_run; ++i) heap.dealloc_pages(pages[i], 1, UsageKind::VirtMem);
    auto r = heap.alloc(Layout{40, 8});
    if (c.growth == 0) {
      EXPECT_EQ(r.unwrap_err(), AllocError::NoMemory);
      EXPECT_TRUE(expansions().empty());
      continue;
    }
    ASSERT_TRUE(r.is_ok());
    ASSERT_EQ(expansions().size(), 1u);
    EXPECT_EQ(expansions()[0].start, pages[0]);
    EXPECT_EQ(expansions()[0].end - expansions()[0].start, c.growth);
    EXPECT_EQ(heap.available_pages(), c.free_run - c.growth / PAGE_SIZE);
    auto a = reinterpret_cast<uintptr_t>(r.unwrap());
    EXPECT_TRUE(a >= pages[0] && a < pages[0] + c.growth);
  }
}

// The heap roughly doubles at each growth: 32 KiB seed, then +32, +64, +128 KiB.
TEST_F(HeapTest, GrowthDoublesTheHeap) {
  GlobalAllocator& heap = make_heap(8 + 256);
  std::vector<void*> blocks;
  while (expansions().size() < 3) blocks.push_back(heap.alloc(Layout{1000, 8}).unwrap());
  auto e = expansions();
  EXPECT_EQ(e[0].end - e[0].start, 32 * KiB);
  EXPECT_EQ(e[1].end - e[1].start, 64 * KiB);
  EXPECT_EQ(e[2].end - e[2].start, 128 * KiB);
  EXPECT_EQ(e[1].start, e[0].end);
  EXPECT_EQ(heap.usages().get(UsageKind::ByteHeap), blocks.size() * 1000);
  // Growth pages are counted under no kind.
  EXPECT_EQ(heap.usages().get(UsageKind::VirtMem), 0u);
  for (void* p : blocks) heap.dealloc(p, Layout{1000, 8});
  EXPECT_EQ(heap.usages().get(UsageKind::ByteHeap), 0u);
}

// Past MAX_HEAP_STEP the heap grows by that step, not by its whole size.
TEST_F(HeapTest, GrowthStopsDoublingAtTheStep) {
  GlobalAllocator& heap = make_heap(8 + 16384);
  std::vector<void*> blocks;
  while (expansions().size() < 11) blocks.push_back(heap.alloc(Layout{4000, 8}).unwrap());
  auto e = expansions();
  EXPECT_EQ(e[9].end - e[9].start, MAX_HEAP_STEP);
  EXPECT_EQ(e[10].end - e[10].start, MAX_HEAP_STEP);
  // The seed and its doublings make 2 steps, then one step more.
  EXPECT_EQ(heap.heap_bytes(), 3 * MAX_HEAP_STEP);
  for (void* p : blocks) heap.dealloc(p, Layout{4000, 8});
}

// Freed records go back to the page allocator as they are freed, a trim each time the
// free bytes grew by a step, and all but the reserve the heap keeps after a trim; nothing goes
// while the blocks live, nothing is given back with interrupts off, and the heap serves after.
TEST_F(HeapTest, TrimGivesFreedPagesBack) {
  GlobalAllocator& heap = make_heap(8 + 16384);
  const size_t before = heap.available_pages();
  std::vector<void*> blocks;
  for (int i = 0; i < 40000; ++i) blocks.push_back(heap.alloc(Layout{1000, 8}).unwrap());
  EXPECT_LT(heap.available_pages() + 9000, before);
  EXPECT_EQ(heap.trim_if_due(), 0u);
  std::mt19937_64 rng(3);
  std::shuffle(blocks.begin(), blocks.end(), rng);
  // Half of them freed with interrupts off: the heap keeps the pages.
  const size_t half = blocks.size() / 2;
  const size_t taken = heap.available_pages();
  kspin::arch::host_flags &= ~uint64_t(0x200);
  for (size_t i = 0; i < half; ++i) heap.dealloc(blocks[i], Layout{1000, 8});
  kspin::arch::host_flags |= 0x200;
  EXPECT_EQ(heap.available_pages(), taken);
  for (size_t i = half; i < blocks.size(); ++i) heap.dealloc(blocks[i], Layout{1000, 8});
  // Most pages went back while the blocks were freed; the blocks freed since the last
  // trim leave theirs with the heap until the next, or an explicit one.
  EXPECT_GT(heap.available_pages(), taken + 5000);
  heap.trim();
  EXPECT_GE(heap.available_pages() + GlobalAllocator::TRIM_KEEP / PAGE_SIZE, before);
  EXPECT_EQ(heap.trim_if_due(), 0u);
  EXPECT_EQ(heap.usages().get(UsageKind::ByteHeap), 0u);
  void* p = heap.alloc(Layout{1000, 8}).unwrap();
  heap.dealloc(p, Layout{1000, 8});
}

// A trim that finds its free blocks in pages that still hold live ones leaves them; the
// next trim at a free (trim_if_freed) then waits until half of that is freed again, but the
// end of a burst (trim_after_burst) gives back the pages freed since: whatever was freed
// when a trim ran during the burst (its pages still held the burst's later frees), else
// from `bytes` on. Frees after the burst's end (trim_late_frees) are given back once.
TEST_F(HeapTest, TrimAfterBurstTakesWhatTheBoundedTrimWaitsFor) {
  GlobalAllocator& heap = make_heap(8 + 16384);
  constexpr size_t KEEP = GlobalAllocator::TRIM_KEEP;
  EXPECT_EQ(heap.trim_late_frees(), lib::Option<size_t>(0));  // no burst ended yet
  std::vector<void*> blocks;
  for (int i = 0; i < 40000; ++i) blocks.push_back(heap.alloc(Layout{1000, 8}).unwrap());
  std::sort(blocks.begin(), blocks.end());
  // The end of a burst that did not trim leaves later frees to the next trim.
  EXPECT_EQ(heap.trim_after_burst(4 * KEEP), lib::Option<size_t>(0));
  // Four blocks a page, every other one freed: 2 MiB freed per 4096 blocks, whose 1024
  // pages the second half makes free.
  auto free_odd = [&](size_t from, size_t to) {
    kspin::arch::host_flags &= ~uint64_t(0x200);
    for (size_t i = from + 1; i < to; i += 2) heap.dealloc(blocks[i], Layout{1000, 8});
    kspin::arch::host_flags |= 0x200;
  };
  kspin::arch::host_flags &= ~uint64_t(0x200);
  for (size_t i = 0; i < blocks.size(); i += 2) heap.dealloc(blocks[i], Layout{1000, 8});
  kspin::arch::host_flags |= 0x200;
  EXPECT_EQ(heap.trim_late_frees(), lib::Option<size_t>(0));
  heap.trim();  // midway: no page is free yet
  size_t kept = heap.available_pages();
  free_odd(0, 4096);
  EXPECT_EQ(heap.trim_if_freed(KEEP), 0u);
  EXPECT_EQ(heap.trim_after_burst(4 * KEEP), lib::Option<size_t>(1024));
  EXPECT_EQ(heap.available_pages(), kept + 1024);
  EXPECT_EQ(heap.trim_after_burst(KEEP), lib::Option<size_t>(0));
  // A burst with no trim midway.
  kept = heap.available_pages();
  free_odd(4096, 8192);
  EXPECT_EQ(heap.trim_after_burst(4 * KEEP), lib::Option<size_t>(0));
  EXPECT_EQ(heap.trim_after_burst(KEEP), lib::Option<size_t>(1024));
  EXPECT_EQ(heap.available_pages(), kept + 1024);
  // Frees after the end of a burst that trimmed: given back at the first call, not again.
  free_odd(8192, 8200);
  EXPECT_EQ(heap.trim_late_frees(), lib::Option<size_t>(2));
  free_odd(8200, 8208);
  EXPECT_EQ(heap.trim_late_frees(), lib::Option<size_t>(0));
  free_odd(8208, blocks.size());
}

// What the trim-end hook saw at each call.
struct TrimEndSeen {
  GlobalAllocator* heap = nullptr;
  int calls = 0;
  size_t free_pages = 0;   // the page allocator's free pages then
  bool running = true;     // trim_running() then
  bool burst_end = false;  // a burst's end could trim then (it answered a value, not None)
};
TrimEndSeen trim_end_seen;

// The hook runs once per trim, after it: the trim's pages are back and a burst's end that
// found the trim running and waited for this call can trim. No trim, no call.
TEST_F(HeapTest, TrimEndHookRunsOnceTheTrimIsOver) {
  GlobalAllocator& heap = make_heap(8 + 16384);
  trim_end_seen = TrimEndSeen{&heap};
  heap.set_trim_end_hook([] {
    TrimEndSeen& s = trim_end_seen;
    ++s.calls;
    s.free_pages = s.heap->available_pages();
    s.running = s.heap->trim_running();
    s.burst_end = s.heap->trim_after_burst(GlobalAllocator::TRIM_KEEP).is_some();
  });
  std::vector<void*> blocks;
  for (int i = 0; i < 40000; ++i) blocks.push_back(heap.alloc(Layout{1000, 8}).unwrap());
  kspin::arch::host_flags &= ~uint64_t(0x200);
  for (void* p : blocks) heap.dealloc(p, Layout{1000, 8});
  kspin::arch::host_flags |= 0x200;
  EXPECT_EQ(trim_end_seen.calls, 0);
  EXPECT_GT(heap.trim(), 5000u);
  EXPECT_EQ(trim_end_seen.calls, 1);
  EXPECT_EQ(trim_end_seen.free_pages, heap.available_pages());
  EXPECT_FALSE(trim_end_seen.running);
  EXPECT_TRUE(trim_end_seen.burst_end);
  EXPECT_EQ(heap.trim_if_due(), 0u);
  EXPECT_EQ(heap.trim_after_burst(GlobalAllocator::TRIM_KEEP), lib::Option<size_t>(0));
  EXPECT_EQ(trim_end_seen.calls, 1);
}

// A run that turns out too small for the block (here: for its alignment) makes the heap
// grow again, planned from the larger total.
TEST_F(HeapTest, GrowsAgainWhenTheRunIsNotEnough) {
  GlobalAllocator& heap = make_heap(8 + 64);
  // A small block puts a chunk at the heap's start, so the seed's free part begins above
  // the first 64 KiB boundary.
  void* small = heap.alloc(Layout{40, 8}).unwrap();
  void* p = heap.alloc(Layout{64 * KiB, 64 * KiB}).unwrap();
  auto e = expansions();
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].start, base() + 32 * KiB);
  EXPECT_EQ(e[0].end - e[0].start, 64 * KiB);
  EXPECT_EQ(e[1].start, base() + 96 * KiB);
  EXPECT_EQ(e[1].end - e[1].start, 128 * KiB);
  // Adjacent runs merge, so the block straddles the two growth runs.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p), base() + 64 * KiB);
  heap.dealloc(p, Layout{64 * KiB, 64 * KiB});
  heap.dealloc(small, Layout{40, 8});
}

TEST_F(HeapTest, PageCountersByKind) {
  GlobalAllocator& heap = make_heap(8 + 64);
  heap_->init_dma(0x40000000, 16 * PAGE_SIZE);
  const size_t avail = heap.available_pages();

  uintptr_t bh = heap.alloc_pages(2, PAGE_SIZE, UsageKind::ByteHeap).unwrap();
  EXPECT_EQ(
      lib::format("{:?}", heap.usages()).as_str(),
      "UsageStats { ByteHeap: 0, VirtMem: 0, PageCache: 0, PageTable: 0, Dma: 0, Global: 0 }");
  uintptr_t pt = heap.alloc_pages(3, PAGE_SIZE, UsageKind::PageTable).unwrap();
  EXPECT_EQ(heap.usages().get(UsageKind::PageTable), 12288u);
  EXPECT_EQ(heap.available_pages(), avail - 5);

  uintptr_t dma = heap.alloc_dma_pages(4, PAGE_SIZE, UsageKind::Dma).unwrap();
  EXPECT_GE(dma, 0x40000000u);
  EXPECT_EQ(heap.usages().get(UsageKind::Dma), 4 * PAGE_SIZE);
  EXPECT_EQ(heap.available_pages(), avail - 5);

  heap.dealloc_pages(pt, 3, UsageKind::PageTable);
  heap.dealloc_dma_pages(dma, 4, UsageKind::Dma);
  EXPECT_NE(bh, 0u);
  EXPECT_EQ(heap.available_pages(), avail - 2);
  Usages u = heap.usages();
  for (size_t i = 0; i < USAGE_KIND_COUNT; ++i) EXPECT_EQ(u.get(static_cast<UsageKind>(i)), 0u);
  // ByteHeap pages given back (kernel stacks) leave the counters as they were: they were not
  // counted when taken.
  heap.dealloc_pages(bh, 2, UsageKind::ByteHeap);
  EXPECT_EQ(heap.available_pages(), avail);
  u = heap.usages();
  for (size_t i = 0; i < USAGE_KIND_COUNT; ++i) EXPECT_EQ(u.get(static_cast<UsageKind>(i)), 0u);
}

TEST_F(HeapTest, RefusedPageRequestsCountNothing) {
  GlobalAllocator& heap = make_heap(8 + 16);
  // The DMA allocator was never given a region: it has no pages at all.
  struct Case {
    size_t pages, align;
    AllocError err, dma_err;
  } cases[] = {
      {1, 0, AllocError::InvalidInput, AllocError::InvalidInput},
      {1, 2048, AllocError::InvalidInput, AllocError::InvalidInput},
      {1, 12288, AllocError::InvalidInput, AllocError::InvalidInput},
      {1, size_t{2} << 30, AllocError::InvalidInput, AllocError::InvalidInput},
      {0, PAGE_SIZE, AllocError::InvalidInput, AllocError::InvalidInput},
      {17, PAGE_SIZE, AllocError::NoMemory, AllocError::NoMemory},
      {16, 32 * PAGE_SIZE, AllocError::NoMemory, AllocError::NoMemory},  // no aligned run
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.align);
    EXPECT_EQ(heap.alloc_pages(c.pages, c.align, UsageKind::PageCache).unwrap_err(), c.err);
    EXPECT_EQ(heap.alloc_dma_pages(c.pages, c.align, UsageKind::Dma).unwrap_err(), c.dma_err);
  }
  EXPECT_EQ(heap.usages().get(UsageKind::PageCache), 0u);
  EXPECT_EQ(heap.usages().get(UsageKind::Dma), 0u);
  EXPECT_EQ(heap.available_pages(), 16u);
}

// Near the end of memory the heap grows by no more than leaves the user frames' reserve
// (32 KiB wanted, 16 KiB free above the reserve), and by what a request needs past it.
TEST_F(HeapTest, GrowthLeavesTheUserReserve) {
  GlobalAllocator& heap = make_heap(8 + 1024);
  const size_t reserve = kalloc::user_reserve_pages(heap.total_pages());
  ASSERT_GT(reserve, 0u);
  std::vector<uintptr_t> taken;
  while (heap.available_pages() > reserve + 4)
    taken.push_back(heap.alloc_pages(1, PAGE_SIZE, UsageKind::Global).unwrap());
  std::vector<void*> blocks;
  while (expansions().empty()) blocks.push_back(heap.alloc(Layout{1000, 8}).unwrap());
  EXPECT_EQ(expansions()[0].end - expansions()[0].start, 16 * KiB);
  EXPECT_EQ(heap.available_pages(), reserve);
  // A request larger than what is left above the reserve still takes its pages.
  void* big = heap.alloc(Layout{20000, 8}).unwrap();
  EXPECT_LT(heap.available_pages(), reserve);
  heap.dealloc(big, Layout{20000, 8});
  for (void* p : blocks) heap.dealloc(p, Layout{1000, 8});
  for (uintptr_t p : taken) heap.dealloc_pages(p, 1, UsageKind::Global);
}

TEST_F(HeapTest, UserFramesLeaveTheReserve) {
  GlobalAllocator& heap = make_heap(8 + 256);
  const size_t reserve = kalloc::user_reserve_pages(heap.total_pages());
  ASSERT_GT(reserve, 0u);
  const size_t user = heap.available_pages() - reserve;
  uintptr_t u = heap.alloc_pages(user, PAGE_SIZE, UsageKind::VirtMem).unwrap();
  EXPECT_EQ(heap.alloc_pages(1, PAGE_SIZE, UsageKind::VirtMem).unwrap_err(), AllocError::NoMemory);
  EXPECT_EQ(heap.usages().get(UsageKind::VirtMem), user * PAGE_SIZE);
  // The kernel's own kinds still get the reserve.
  uintptr_t k = heap.alloc_pages(reserve, PAGE_SIZE, UsageKind::PageTable).unwrap();
  heap.dealloc_pages(k, reserve, UsageKind::PageTable);
  heap.dealloc_pages(u, user, UsageKind::VirtMem);
  EXPECT_EQ(kalloc::user_reserve_pages(512 * 1024), 4096u);  // 2 GiB: 16 MiB
}

TEST_F(HeapTest, EntryPoints) {
  GlobalAllocator& heap = make_heap(8 + 16);
  auto* p = static_cast<uint8_t*>(heap.allocate(16, 8));
  for (int i = 0; i < 16; ++i) p[i] = uint8_t(i + 1);
  auto* q = static_cast<uint8_t*>(heap.reallocate(p, 16, 8, 8));
  EXPECT_NE(q, p);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(q[i], i + 1);
  EXPECT_EQ(heap.usages().get(UsageKind::ByteHeap), 8u);
  auto* g = static_cast<uint8_t*>(heap.reallocate(q, 8, 8, 3000));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(g[i], i + 1);
  heap.deallocate(g, 3000, 8);

  // A block handed out dirty comes back zeroed.
  auto* d = static_cast<uint8_t*>(heap.allocate(200, 16));
  std::memset(d, 0xAA, 200);
  heap.deallocate(d, 200, 16);
  auto* z = static_cast<uint8_t*>(heap.allocate_zeroed(200, 16));
  EXPECT_EQ(z, d);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(z[i], 0);
  heap.deallocate(z, 200, 16);
  EXPECT_EQ(heap.usages().get(UsageKind::ByteHeap), 0u);
}

TEST_F(HeapTest, FatalMisuse) {
  GlobalAllocator& heap = make_heap(8 + 16);
  EXPECT_DEATH(heap.allocate(1 << 20, 8), "memory allocation of 1048576 bytes failed");
  EXPECT_DEATH(heap.allocate(64, 3), "memory allocation of 64 bytes failed");
  EXPECT_DEATH(heap.deallocate(nullptr, 8, 8), "dealloc null ptr");
  EXPECT_DEATH(heap.dealloc_pages(base() + 0x100, 1, UsageKind::VirtMem),
               "base must be aligned to PAGE_SIZE");
}

// Byte blocks and page runs mixed over a long random sequence: nothing overlaps (byte
// blocks never land in pages handed to page users, pages never in the byte heap), the
// alignments hold, and ByteHeap and VirtMem equal what is live.
TEST_F(HeapTest, RandomSequencesAgainstShadow) {
  GlobalAllocator& heap = make_heap(2048);  // 8 MiB
  std::mt19937_64 rng(17);
  alloc_test::ShadowHeap shadow;
  std::map<uintptr_t, size_t> page_runs;
  size_t bytes = 0, page_bytes = 0, refused = 0;
  for (int step = 0; step < 40000; ++step) {
    int phase = (step / 5000) % 2;  // alternately filling up and draining
    int roll = rng() % 100;
    if (roll < (phase == 0 ? 55 : 35) || shadow.empty()) {
      Layout l = alloc_test::random_layout(rng, 256 * KiB);
      auto r = heap.alloc(l);
      if (r.is_err()) {
        ASSERT_EQ(r.unwrap_err(), AllocError::NoMemory);
        ++refused;
        continue;
      }
      ASSERT_TRUE(shadow.add(r.unwrap(), l));
      auto a = reinterpret_cast<uintptr_t>(r.unwrap());
      ASSERT_TRUE(a >= base() && a + l.size <= base() + 2048 * PAGE_SIZE);
      bytes += l.size;
    } else if (roll < 95) {
      uintptr_t at = shadow.pick(rng);
      auto b = shadow.take(at);
      if (page_runs.count(at)) {
        heap.dealloc_pages(at, page_runs[at], UsageKind::VirtMem);
        page_bytes -= page_runs[at] * PAGE_SIZE;
        page_runs.erase(at);
      } else {
        heap.dealloc(reinterpret_cast<void*>(at), b.layout);
        bytes -= b.layout.size;
      }
    } else {
      size_t n = 1 + rng() % 16;
      auto r = heap.alloc_pages(n, PAGE_SIZE, UsageKind::VirtMem);
      if (r.is_err()) continue;
      ASSERT_TRUE(
          shadow.add(reinterpret_cast<void*>(r.unwrap()), Layout{n * PAGE_SIZE, PAGE_SIZE}));
      page_runs[r.unwrap()] = n;
      page_bytes += n * PAGE_SIZE;
    }
    Usages u = heap.usages();
    ASSERT_EQ(u.get(UsageKind::ByteHeap), bytes);
    ASSERT_EQ(u.get(UsageKind::VirtMem), page_bytes);
  }
  EXPECT_GT(refused, 0u);
  EXPECT_GT(expansions().size(), 3u);
  while (!shadow.empty()) {
    uintptr_t at = shadow.pick(rng);
    auto b = shadow.take(at);
    if (page_runs.count(at))
      heap.dealloc_pages(at, page_runs[at], UsageKind::VirtMem);
    else
      heap.dealloc(reinterpret_cast<void*>(at), b.layout);
  }
  Usages u = heap.usages();
  for (size_t i = 0; i < USAGE_KIND_COUNT; ++i) EXPECT_EQ(u.get(static_cast<UsageKind>(i)), 0u);
}

// The start-up functions work on the global heap and log their regions.
TEST_F(HeapTest, StartUpFunctionsOnTheGlobalHeap) {
  HostRegion first(256 * PAGE_SIZE), second(8 * PAGE_SIZE);
  global_init(first.start(), 256 * PAGE_SIZE);
  ASSERT_TRUE(global_add_memory(second.start(), 8 * PAGE_SIZE).is_ok());
  global_init_dma_page_allocator(0x80000000, 32 * PAGE_SIZE);
  char want[256];
  std::snprintf(want, sizeof want, "initialize global allocator at: [%#lx, %#lx)\x1b[m\n",
                static_cast<unsigned long>(first.start()),
                static_cast<unsigned long>(first.start() + 256 * PAGE_SIZE));
  EXPECT_NE(kalloc_test::log_text().find(want), std::string::npos) << kalloc_test::log_text();
  std::snprintf(want, sizeof want, "add a memory region to global allocator: [%#lx, %#lx)\x1b[m\n",
                static_cast<unsigned long>(second.start()),
                static_cast<unsigned long>(second.start() + 8 * PAGE_SIZE));
  EXPECT_NE(kalloc_test::log_text().find(want), std::string::npos);
  EXPECT_NE(kalloc_test::log_text().find(
                "initialize global DMA page allocator at: [0x80000000, 0x80020000)\x1b[m\n"),
            std::string::npos);
  EXPECT_NE(kalloc_test::log_text().find(" kalloc:"), std::string::npos);

  GlobalAllocator& heap = global_allocator();
  EXPECT_EQ(&heap, &GLOBAL_ALLOCATOR);
  EXPECT_EQ(heap.alloc_dma_pages(32, PAGE_SIZE, UsageKind::Dma).unwrap(), 0x80000000u);
  heap.dealloc_dma_pages(0x80000000, 32, UsageKind::Dma);
  // The added region serves pages (and through them heap growth): every one of its pages
  // is among the free pages.
  std::vector<uintptr_t> taken;
  while (heap.available_pages() > 0)
    taken.push_back(heap.alloc_pages(1, PAGE_SIZE, UsageKind::PageTable).unwrap());
  for (size_t i = 0; i < 8; ++i)
    EXPECT_NE(std::find(taken.begin(), taken.end(), second.start() + i * PAGE_SIZE), taken.end());
  for (uintptr_t p : taken) heap.dealloc_pages(p, 1, UsageKind::PageTable);
  EXPECT_EQ(heap.usages().get(UsageKind::PageTable), 0u);
}

// Every free region serves pages: a region in the first engine's window joins it, one
// beyond gets an engine per 4 GiB window (allocated from the heap), one that runs into an
// existing window stops there and the rest joins that window's engine. The engines never
// touch the pages they manage, so the far regions here are bare address ranges.
TEST_F(HeapTest, PagesFromEveryRegion) {
  constexpr size_t GiB = size_t{1} << 30;
  constexpr size_t heap_pages = 8 + 2048;
  GlobalAllocator& heap = make_heap(heap_pages);
  const uintptr_t w = base() & ~(GiB - 1);
  if (w < 8 * GiB || w > UINTPTR_MAX - 64 * GiB) GTEST_SKIP() << "host heap at " << base();
  // The checks below expect the first engine to hold no 1 GiB-aligned page: a host region
  // that crosses a 1 GiB boundary (a rare placement) would hold one.
  if (((base() + heap_pages * PAGE_SIZE - 1) & ~(GiB - 1)) != w)
    GTEST_SKIP() << "host heap crosses a 1 GiB boundary at " << base();
  // Room in the byte heap for every engine, so the page counts below see no growth.
  const Layout room{3 << 20, 8};
  heap.dealloc(heap.alloc(room).unwrap(), room);
  size_t pages = heap.available_pages();
  struct Add {
    uintptr_t start;
    size_t size;
    size_t zones_after;
  } adds[] = {
      {w + 4 * GiB - (1 << 20), 1 << 20, 1},      // top of the first window
      {w + 4 * GiB + 0x5000, 6 * GiB, 3},         // two windows above it
      {w - GiB + (1 << 20), GiB - (1 << 20), 4},  // the window below the first
      {w - 2 * GiB, GiB + 0x2000, 5},             // stops at that window, rest joins it
  };
  for (const auto& a : adds) {
    SCOPED_TRACE(a.start - w);
    ASSERT_TRUE(heap.add_memory(a.start, a.size).is_ok());
    pages += a.size / PAGE_SIZE;
    EXPECT_EQ(heap.available_pages(), pages);
    EXPECT_EQ(heap.page_zones(), a.zones_after);
  }
  // Free pages already managed, and a region without a whole page, are refused.
  EXPECT_EQ(heap.add_memory(w + 5 * GiB, PAGE_SIZE).unwrap_err(), AllocError::MemoryOverlap);
  EXPECT_EQ(heap.add_memory(w - GiB, 0x2000).unwrap_err(), AllocError::MemoryOverlap);
  EXPECT_EQ(heap.add_memory(w + 40 * GiB + 8, PAGE_SIZE).unwrap_err(), AllocError::InvalidInput);
  EXPECT_EQ(heap.available_pages(), pages);

  // The first engine has no free 1 GiB-aligned page (the heap's seed sits at its region's
  // start); the next engine in order has one.
  uintptr_t p = heap.alloc_pages(1, GiB, UsageKind::VirtMem).unwrap();
  EXPECT_EQ(p, w + 5 * GiB);
  heap.dealloc_pages(p, 1, UsageKind::VirtMem);
  // A run fills one engine at most: the window above the first holds (4 GiB - 0x5000).
  const size_t run = (4 * GiB - 0x5000) / PAGE_SIZE;
  EXPECT_EQ(heap.alloc_pages(run + 1, PAGE_SIZE, UsageKind::VirtMem).unwrap_err(),
            AllocError::NoMemory);
  p = heap.alloc_pages(run, PAGE_SIZE, UsageKind::VirtMem).unwrap();
  EXPECT_EQ(p, w + 4 * GiB + 0x5000);
  EXPECT_EQ(heap.available_pages(), pages - run);
  heap.dealloc_pages(p, run, UsageKind::VirtMem);
  // Pages go back to the engine that owns them: the joined tail and the new engine below.
  p = heap.alloc_pages(2, 2 * PAGE_SIZE, UsageKind::VirtMem).unwrap();
  heap.dealloc_pages(p, 2, UsageKind::VirtMem);
  EXPECT_EQ(heap.available_pages(), pages);
  EXPECT_EQ(heap.usages().get(UsageKind::VirtMem), 0u);

  // The engine table is bounded.
  size_t k = 0;
  for (; heap.page_zones() < PageZones::MAX_ZONES; ++k)
    ASSERT_TRUE(heap.add_memory(w + (12 + 4 * k) * GiB, PAGE_SIZE).is_ok());
  EXPECT_EQ(heap.add_memory(w + (12 + 4 * k) * GiB, PAGE_SIZE).unwrap_err(), AllocError::NoMemory);
}

}  // namespace
}  // namespace kalloc
