// The C heap (calloc/free) and the blocks behind the C++ allocation operators, on a heap
// of host memory.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>

#include "../../alloc-engine/test/shadow.h"
#include "kalloc/kalloc.h"

namespace kalloc {
namespace {

using alloc_engine::Layout;

class CHeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_ = static_cast<uint8_t*>(std::aligned_alloc(4096, kPages * PAGE_SIZE));
    heap_ = std::make_unique<GlobalAllocator>();
    heap_->init(reinterpret_cast<uintptr_t>(mem_), kPages * PAGE_SIZE);
  }
  void TearDown() override { std::free(mem_); }
  size_t byte_heap() { return heap_->usages().get(UsageKind::ByteHeap); }

  static constexpr size_t kPages = 256;  // 1 MiB
  uint8_t* mem_ = nullptr;
  std::unique_ptr<GlobalAllocator> heap_;
};

TEST_F(CHeapTest, CallocThreeByFive) {
  // Dirty memory first, so that zeroing is visible.
  void* dirty = ffi::calloc_in(*heap_, 1, 15);
  std::memset(dirty, 0x5A, 15);
  ffi::free_in(*heap_, dirty);
  ASSERT_EQ(byte_heap(), 0u);

  auto* p = static_cast<uint8_t*>(ffi::calloc_in(*heap_, 3, 5));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p, dirty);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(byte_heap(), 23u);
  ffi::free_in(*heap_, p);
  EXPECT_EQ(byte_heap(), 0u);
  ffi::free_in(*heap_, nullptr);
  EXPECT_EQ(byte_heap(), 0u);
}

// Requests that are empty, overflow, or do not fit in 31 bits give null at once: nothing
// is allocated and the heap does not grow.
TEST_F(CHeapTest, CallocRefusals) {
  struct Case {
    size_t count, size;
  } cases[] = {
      {0, 16},
      {16, 0},
      {SIZE_MAX, 4},  // a count of -1 from C code
      {4, SIZE_MAX},
      {65536, 65536},                      // 2^32: saturated to 2^31 - 1 by 32-bit arithmetic
      {(size_t{1} << 32) + 1, 1},          // truncated to 1 by 32-bit parameters
      {size_t{1} << 33, size_t{1} << 33},  // overflows 64 bits
      {(size_t{1} << 63) + 8, 2},          // overflows to 16: small, but not what was asked
      {1, size_t{1} << 31},
      {2, size_t{1} << 30},
  };
  const size_t pages = heap_->available_pages();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " x " << c.size);
    EXPECT_EQ(ffi::calloc_in(*heap_, c.count, c.size), nullptr);
    EXPECT_EQ(byte_heap(), 0u);
    EXPECT_EQ(heap_->available_pages(), pages);
  }
}

// The largest request that fits in 31 bits goes to the heap; this one cannot grow that far
// and the failure is a null result, not a panic.
TEST_F(CHeapTest, CallocHeapExhaustedIsNull) {
  EXPECT_EQ(ffi::calloc_in(*heap_, 1, 0x7FFFFFFF), nullptr);
  EXPECT_EQ(byte_heap(), 0u);
  // Large but servable requests grow the heap.
  auto* p = static_cast<uint8_t*>(ffi::calloc_in(*heap_, 1000, 500));
  ASSERT_NE(p, nullptr);
  for (size_t i = 0; i < 500000; i += 4999) ASSERT_EQ(p[i], 0);
  EXPECT_EQ(byte_heap(), 500008u);
  ffi::free_in(*heap_, p);
  EXPECT_EQ(byte_heap(), 0u);
}

// The 31-bit limit holds even when the heap could serve the request: a byte heap with
// over 2 GiB of (reserved, untouched) host memory serves a raw 2^31 + 8 byte block, yet
// calloc refuses 2^31 bytes.
TEST_F(CHeapTest, CallocRefusesBeyond31BitsOnABigHeap) {
  const size_t big = (size_t{1} << 31) + (1 << 20);
  void* mem = mmap(nullptr, big, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_TRUE(heap_->add_byte_memory(reinterpret_cast<uintptr_t>(mem), big).is_ok());
  const Layout raw{(size_t{1} << 31) + 8, 8};
  void* p = heap_->alloc(raw).unwrap();
  heap_->dealloc(p, raw);
  EXPECT_EQ(ffi::calloc_in(*heap_, 1, size_t{1} << 31), nullptr);
  EXPECT_EQ(ffi::calloc_in(*heap_, 2, size_t{1} << 30), nullptr);
  EXPECT_EQ(ffi::calloc_in(*heap_, 65536, 65536), nullptr);
  EXPECT_EQ(byte_heap(), 0u);
  munmap(mem, big);
}

TEST_F(CHeapTest, CallocRandomAgainstShadow) {
  std::mt19937_64 rng(23);
  alloc_test::ShadowHeap shadow;
  size_t expect = 0;
  for (int step = 0; step < 20000; ++step) {
    if (shadow.empty() || rng() % 100 < 55) {
      size_t count = 1 + rng() % 64, size = 1 + rng() % (rng() % 8 ? 64 : 2048);
      void* p = ffi::calloc_in(*heap_, count, size);
      if (!p) continue;
      for (size_t i = 0; i < count * size; ++i)
        ASSERT_EQ(static_cast<uint8_t*>(p)[i], 0) << "calloc block not zeroed";
      ASSERT_TRUE(shadow.add(p, alloc_engine::Layout{count * size, 8}));
      expect += count * size + 8;
    } else {
      uintptr_t at = shadow.pick(rng);
      expect -= shadow.take(at).layout.size + 8;
      ffi::free_in(*heap_, reinterpret_cast<void*>(at));
    }
    ASSERT_EQ(byte_heap(), expect);
  }
  while (!shadow.empty()) {
    uintptr_t at = shadow.pick(rng);
    shadow.take(at);
    ffi::free_in(*heap_, reinterpret_cast<void*>(at));
  }
  EXPECT_EQ(byte_heap(), 0u);
}

// Blocks for operator new: aligned as asked, counted with their prefix, and returned
// by address alone.
TEST_F(CHeapTest, NewBlocks) {
  struct Case {
    size_t size, align, counted;
  } cases[] = {
      {0, 1, 16},       {1, 8, 17},       {24, 16, 40},     {100, 32, 132},
      {5000, 16, 5016}, {64, 4096, 4160}, {10, 8192, 8202},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " align " << c.align);
    void* p = cxx::new_block(*heap_, c.size, c.align);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % std::max<size_t>(c.align, 16), 0u);
    EXPECT_EQ(byte_heap(), c.counted);
    std::memset(p, 0xC3, c.size);
    cxx::delete_block(*heap_, p);
    EXPECT_EQ(byte_heap(), 0u);
  }
  cxx::delete_block(*heap_, nullptr);
  EXPECT_EQ(cxx::new_block(*heap_, 16, 24), nullptr);               // not a power of two
  EXPECT_EQ(cxx::new_block(*heap_, SIZE_MAX - 8, 16), nullptr);     // overflows with the prefix
  EXPECT_EQ(cxx::new_block(*heap_, size_t{1} << 40, 16), nullptr);  // heap cannot grow so far
  EXPECT_EQ(byte_heap(), 0u);
}

TEST_F(CHeapTest, NewBlocksRandomAgainstShadow) {
  std::mt19937_64 rng(29);
  alloc_test::ShadowHeap shadow;
  for (int step = 0; step < 20000; ++step) {
    if (shadow.empty() || rng() % 100 < 55) {
      alloc_engine::Layout l = alloc_test::random_layout(rng, 32 * 1024);
      void* p = cxx::new_block(*heap_, l.size, l.align);
      if (!p) continue;
      ASSERT_TRUE(shadow.add(p, l));
    } else {
      uintptr_t at = shadow.pick(rng);
      shadow.take(at);
      cxx::delete_block(*heap_, reinterpret_cast<void*>(at));
    }
  }
  while (!shadow.empty()) {
    uintptr_t at = shadow.pick(rng);
    shadow.take(at);
    cxx::delete_block(*heap_, reinterpret_cast<void*>(at));
  }
  EXPECT_EQ(byte_heap(), 0u);
}

}  // namespace
}  // namespace kalloc
