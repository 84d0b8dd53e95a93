/*
 * Runs the DMA allocator over ordinary host memory, with a fake page-flag call in place of real
 * page tables. The fake records each request and returns scripted results, so a test can make a
 * chosen switch fail. Each test gets a fresh heap with a 64-page DMA region, then checks the
 * recorded calls, the bytes counted as DMA, the retired pages and the captured log. Scripted
 * results are used up in call order, so they must be set just before the operation they are meant
 * for.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "kdma/kdma.h"
#include "klogger/klogger.h"

namespace {

struct ProtectCall {
  uintptr_t va;
  size_t size;
  uint64_t flags;
};
std::vector<ProtectCall> g_calls;
std::vector<int32_t> g_results;  // results of the next calls; 0 once used up
std::string g_log;

}  // namespace

extern "C" {
// A call is recorded even when it is told to fail. With {20, 0} queued, the first call fails, the
// second succeeds, and later ones succeed by default.
int32_t __DmaPageTableIf_protect(uintptr_t vaddr, size_t size, uint64_t flags) {
  g_calls.push_back({vaddr, size, flags});
  if (g_results.empty()) return 0;
  const int32_t r = g_results.front();
  g_results.erase(g_results.begin());
  return r;
}
// A fixed offset keeps bus and CPU addresses different, so a mix-up of the two would show.
size_t __HwMemory_v2p(size_t vaddr) { return vaddr - 0x1000000; }
size_t __HwMemory_p2v(size_t paddr) { return paddr + 0x1000000; }
void __KernelGuardIf_disable_preempt() {}
void __KernelGuardIf_enable_preempt() {}
bool __LoggerAdapter_cpu_id(size_t*) { return false; }
bool __LoggerAdapter_task_id(uint64_t*) { return false; }
void __LoggerAdapter_now(uint64_t* s, uint32_t* n) {
  *s = 0;
  *n = 0;
}
void __LoggerAdapter_write_str(const char* s, size_t len) { g_log.append(s, len); }
}

namespace {

using kdma::DMAInfo;
using kdma::Layout;
constexpr size_t PAGE = 4096;

class KdmaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The "expand memory" line is logged at debug level.
    klogger::set_log_level("debug");
    g_calls.clear();
    g_results.clear();
    g_log.clear();
    heap_mem_ = std::aligned_alloc(1 << 20, 1 << 20);
    dma_mem_ = std::aligned_alloc(1 << 20, 1 << 20);
    heap_ = std::make_unique<kalloc::GlobalAllocator>();
    heap_->init(reinterpret_cast<uintptr_t>(heap_mem_), 1 << 20);
    // Only 64 pages (256 KiB) of the 1 MiB block are handed over; its 1 MiB alignment leaves room
    // for requests aligned above a page.
    heap_->init_dma(reinterpret_cast<uintptr_t>(dma_mem_), 64 * PAGE);
    dma_ = std::make_unique<kdma::DmaAllocator>(heap_.get());
  }
  void TearDown() override {
    // Users go before what they use: `dma_` holds a raw pointer to `heap_`, which manages the two
    // blocks freed last.
    dma_.reset();
    heap_.reset();
    std::free(heap_mem_);
    std::free(dma_mem_);
  }
  size_t dma_bytes() { return heap_->usages().get(kalloc::UsageKind::Dma); }
  uintptr_t dma_base() const { return reinterpret_cast<uintptr_t>(dma_mem_); }

  void* heap_mem_;
  void* dma_mem_;
  std::unique_ptr<kalloc::GlobalAllocator> heap_;
  std::unique_ptr<kdma::DmaAllocator> dma_;
};

}  // namespace

TEST_F(KdmaTest, WholePagePathsTable) {
  struct Case {
    size_t size, align, pages, aligned_to;
  };
  // Sizes round up to pages: 8193 gives (8193 + 4095) / 4096 = 3. An alignment of 16 is raised to
  // a page, while 16384 is kept.
  for (const Case c : {Case{4096, 16, 1, PAGE}, Case{8193, 16, 3, PAGE},
                       Case{4096, 16384, 1, 16384}, Case{12288, 4096, 3, PAGE}}) {
    SCOPED_TRACE(c.size);
    g_calls.clear();
    auto info = dma_->allocate(Layout{c.size, c.align});
    ASSERT_TRUE(info.is_ok());
    EXPECT_EQ(info->cpu_addr % c.aligned_to, 0u);
    EXPECT_EQ(info->bus_addr, info->cpu_addr - 0x1000000);
    // One call must cover the whole run of pages, not one call per page.
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].size, c.pages * PAGE);
    EXPECT_EQ(g_calls[0].flags, kdma::FLAGS_SHARED);
    EXPECT_EQ(dma_bytes(), c.pages * PAGE);
    // The layout must match the allocation, because the page count is worked out again from its
    // size.
    dma_->deallocate(*info, Layout{c.size, c.align});
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[1].size, c.pages * PAGE);
    EXPECT_EQ(g_calls[1].flags, kdma::FLAGS_PRIVATE);
    EXPECT_EQ(dma_bytes(), 0u);
  }
}

TEST_F(KdmaTest, SmallBuffersShareRefilledPages) {
  // One byte short of a page, so it takes the pool path; the empty pool first pulls in 4 pages,
  // 0x4000 bytes.
  auto a = dma_->allocate(Layout{4095, 8});
  ASSERT_TRUE(a.is_ok());
  EXPECT_EQ(g_calls.size(), 1u);
  EXPECT_EQ(g_calls[0].size, kdma::REFILL_PAGES * PAGE);
  size_t lines = 0;
  for (size_t p = g_log.find("expand memory @"); p != std::string::npos;
       p = g_log.find("expand memory @", p + 1))
    ++lines;
  EXPECT_EQ(lines, 1u);
  EXPECT_NE(g_log.find(", size: 0x4000 bytes"), std::string::npos);
  auto b = dma_->allocate(Layout{64, 64});
  ASSERT_TRUE(b.is_ok());
  EXPECT_EQ(g_calls.size(), 1u);  // served from the pool: no remap
  dma_->deallocate(*a, Layout{4095, 8});
  dma_->deallocate(*b, Layout{64, 64});
  EXPECT_EQ(g_calls.size(), 1u);  // pool pages stay shared
}

TEST_F(KdmaTest, FailedProtectReturnsOrRetiresPages) {
  // Any nonzero value would do, since the allocator only compares the result with 0.
  constexpr int32_t kIo = 20;
  // The switch to shared fails: the pages are made private again and freed.
  g_results = {kIo, 0};
  EXPECT_EQ(dma_->allocate(Layout{8192, PAGE}).unwrap_err(), kdma::AllocError::NoMemory);
  EXPECT_NE(g_log.find("change table flag fail"), std::string::npos);
  EXPECT_EQ(dma_bytes(), 0u);
  EXPECT_EQ(dma_->retired_pages(), 0u);
  // Neither switch works: the pages are retired, never handed out again.
  g_results = {kIo, kIo};
  EXPECT_EQ(dma_->allocate(Layout{8192, PAGE}).unwrap_err(), kdma::AllocError::NoMemory);
  EXPECT_EQ(dma_->retired_pages(), 2u);
  // Retired pages skip the free, so their two pages stay counted as DMA use.
  EXPECT_EQ(dma_bytes(), 2 * PAGE);
  // A refill whose switch fails frees its pages too.
  g_results = {kIo, 0};
  // 100 bytes goes through the pool, whose first refill fails; the four pages go back and only the
  // two retired ones remain counted.
  EXPECT_EQ(dma_->allocate(Layout{100, 8}).unwrap_err(), kdma::AllocError::NoMemory);
  EXPECT_EQ(dma_bytes(), 2 * PAGE);
  // A failed switch back on release still frees the pages... unless it failed: retired.
  auto ok = dma_->allocate(Layout{4096, PAGE});
  ASSERT_TRUE(ok.is_ok());
  // Set after the allocation, whose own switch to shared would otherwise use up the failure.
  g_results = {kIo};
  dma_->deallocate(*ok, Layout{4096, PAGE});
  // The two pages from before plus this one.
  EXPECT_EQ(dma_->retired_pages(), 3u);
}
