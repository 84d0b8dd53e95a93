// Self-tests of the allocator engines, run by the self-test image.
#include <new>

#include "alloc_engine/bitmap.h"
#include "alloc_engine/slab.h"
#include "alloc_engine/tlsf.h"
#include "unittest/unittest.h"

// Drives the slab, TLSF and bitmap engines directly, without the heap or its locks. The byte
// engines keep their links and headers inside the memory they manage, so they run over a real
// static buffer; the bitmap engine only computes with addresses, so its tests pass made-up ones.
// Both buffers are shared, so each test sets its engine up anew and the tests must not overlap in
// time.
#define UNITTEST_MODULE "alloc_engine::tests"

using alloc_engine::AllocError;
using alloc_engine::Layout;
using unittest::TestResult;

namespace {

using Pages = alloc_engine::BitmapPageAllocator<4096>;

alignas(4096) uint8_t g_region[64 * 1024];

// Clears what an earlier test left in the shared buffer. `size` must not exceed sizeof g_region,
// as nothing checks it.
uintptr_t zeroed_region(size_t size) {
  for (size_t i = 0; i < size; ++i) g_region[i] = 0;
  return reinterpret_cast<uintptr_t>(g_region);
}

// Page allocators are large (the bitmap alone is 128 KiB): each test builds a fresh one
// in this static storage, so the tests need no heap.
alignas(Pages) uint8_t g_pages[sizeof(Pages)];

// Construction zeroes the bitmap, which init_region relies on because it only sets bits. The
// result is valid until the next call, which builds over the same storage.
Pages* new_pages(uintptr_t start, size_t size) {
  auto* p = new (g_pages) Pages();
  p->init_region(start, size);
  return p;
}

}  // namespace

UNITTEST(test_slab_allocate_deallocate) {
  alloc_engine::SlabByteAllocator a;
  a.init_region(zeroed_region(sizeof g_region), sizeof g_region);
  auto p = a.allocate(Layout{32, 8});
  UT_ASSERT(p.is_ok());
  UT_ASSERT(reinterpret_cast<uintptr_t>(p.unwrap()) % 8 == 0);
  // A lower bound, since a block occupies its whole class: 32 bytes take at least the 64-byte
  // class.
  UT_ASSERT(a.used_bytes() >= 32);
  UT_ASSERT(a.used_bytes() <= a.total_bytes());
  a.deallocate(p.unwrap(), Layout{32, 8});
  // The freed block may stay in its class list, but it counts as free there, so use returns to
  // zero.
  UT_ASSERT_EQ(a.used_bytes(), size_t{0});
  return TestResult::Ok;
}

UNITTEST(test_slab_available_bytes) {
  alloc_engine::SlabByteAllocator a;
  a.init_region(zeroed_region(sizeof g_region), sizeof g_region);
  UT_ASSERT_EQ(a.available_bytes(), a.total_bytes());
  return TestResult::Ok;
}

UNITTEST(test_tlsf_allocate_deallocate) {
  alloc_engine::TlsfByteAllocator a;
  a.init_region(zeroed_region(4096), 4096);
  size_t before = a.used_bytes();
  auto p = a.allocate(Layout{64, 8});
  UT_ASSERT(p.is_ok());
  UT_ASSERT(a.used_bytes() >= 64);
  UT_ASSERT(a.used_bytes() <= a.total_bytes());
  a.deallocate(p.unwrap(), Layout{64, 8});
  UT_ASSERT_EQ(a.used_bytes(), before);
  return TestResult::Ok;
}

UNITTEST(test_tlsf_available_bytes) {
  alloc_engine::TlsfByteAllocator a;
  a.init_region(zeroed_region(4096), 4096);
  UT_ASSERT_EQ(a.total_bytes(), size_t{4096});
  UT_ASSERT_EQ(a.available_bytes(), a.total_bytes());
  return TestResult::Ok;
}

UNITTEST(test_bitmap_allocate_pages_at) {
  // The base rounds down to 0, so the four pages are bits 1 to 4 and 0x2000 is bit 2.
  Pages* p = new_pages(0x1000, 0x4000);
  UT_ASSERT_EQ(p->total_pages(), size_t{4});
  auto r = p->allocate_pages_at(0x2000, 1, 4096);
  UT_ASSERT(r.is_ok());
  UT_ASSERT_EQ(r.unwrap(), uintptr_t{0x2000});
  UT_ASSERT_EQ(p->used_pages(), size_t{1});
  p->deallocate_pages(0x2000, 1);
  UT_ASSERT_EQ(p->used_pages(), size_t{0});
  return TestResult::Ok;
}

UNITTEST(test_bitmap_allocate_invalid_align) {
  Pages* p = new_pages(0x40000000, 0x100000);
  // In turn: zero pages, less than a page, three pages (not a power of two), and above the 1 GiB
  // limit.
  const size_t refused[] = {0, 2048, 12288, size_t{2} << 30};
  for (size_t align : refused) {
    auto r = p->allocate_pages(1, align);
    UT_ASSERT(r.is_err() && r.unwrap_err() == AllocError::InvalidInput);
  }
  const size_t accepted[] = {4096, 8192, size_t{1} << 30};
  for (size_t align : accepted) {
    auto r = p->allocate_pages(1, align);
    UT_ASSERT(r.is_ok());
    UT_ASSERT(r.unwrap() % align == 0);
    // The 1 GiB case fits only at bit 0, the region's start, so each round must give its page
    // back.
    p->deallocate_pages(r.unwrap(), 1);
  }
  return TestResult::Ok;
}

UNITTEST(test_bitmap_allocate_deallocate_one) {
  Pages* p = new_pages(0x100000, 0x10000);
  size_t before = p->used_pages();
  auto r = p->allocate_pages(1, 4096);
  UT_ASSERT(r.is_ok());
  UT_ASSERT_EQ(p->used_pages(), before + 1);
  p->deallocate_pages(r.unwrap(), 1);
  UT_ASSERT_EQ(p->used_pages(), before);
  return TestResult::Ok;
}

UNITTEST(test_bitmap_page_allocator_one_page) {
  Pages* p = new_pages(0x1000, 0x1000);
  UT_ASSERT_EQ(p->total_pages(), size_t{1});
  UT_ASSERT_EQ(p->available_pages(), size_t{1});
  auto r = p->allocate_pages(1, 4096);
  UT_ASSERT(r.is_ok() && r.unwrap() == 0x1000);
  UT_ASSERT_EQ(p->available_pages(), size_t{0});
  auto again = p->allocate_pages(1, 4096);
  // Refused by the page count, 1 > 1 - 1, before the bitmap is searched.
  UT_ASSERT(again.is_err() && again.unwrap_err() == AllocError::NoMemory);
  p->deallocate_pages(0x1000, 1);
  auto r2 = p->allocate_pages(1, 4096);
  UT_ASSERT(r2.is_ok() && r2.unwrap() == 0x1000);
  return TestResult::Ok;
}
