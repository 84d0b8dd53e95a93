// Self-tests of the page-table frame provider and the flags its callers combine.
#include "kalloc/kalloc.h"
#include "khal/paging.h"
#include "page_table/defs.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "khal::paging::tests"

using page_table::PagingFlags;
using unittest::TestResult;

UNITTEST(test_mapping_flags_combine) {
  const PagingFlags rw = PagingFlags::READ | PagingFlags::WRITE;
  UT_ASSERT_EQ(rw.bits(), uint64_t(0x3));
  UT_ASSERT(rw.contains(PagingFlags::READ));
  UT_ASSERT(!rw.contains(PagingFlags::EXECUTE));
  UT_ASSERT_EQ((rw | PagingFlags::USER | PagingFlags::EXECUTE).bits(), uint64_t(0xf));
  UT_ASSERT_EQ((rw - PagingFlags::WRITE).bits(), uint64_t(0x1));
  return TestResult::Ok;
}

UNITTEST(test_mapping_flags_empty) {
  UT_ASSERT(PagingFlags::empty().is_empty());
  UT_ASSERT(PagingFlags::empty().contains(PagingFlags::empty()));
  UT_ASSERT(!PagingFlags::empty().contains(PagingFlags::READ));
  UT_ASSERT(PagingFlags::READ.contains(PagingFlags::empty()));
  return TestResult::Ok;
}

// A table frame comes zero-filled, is counted as page-table memory and goes back.
UNITTEST(test_paging_handler_frames) {
  auto& heap = kalloc::global_allocator();
  const size_t before = heap.usages().get(kalloc::UsageKind::PageTable);
  {
    auto pt = khal::paging::PageTable::try_new();
    UT_ASSERT(pt.is_ok());
    UT_ASSERT(pt->root_paddr().aligned_4k());
    const uint8_t* root = khal::paging::PagingHandlerImpl::p2v(pt->root_paddr()).as_ptr();
    for (size_t i = 0; i < 4096; ++i) UT_ASSERT_EQ(root[i], uint8_t(0));
    UT_ASSERT_EQ(heap.usages().get(kalloc::UsageKind::PageTable), before + 4096);
  }
  UT_ASSERT_EQ(heap.usages().get(kalloc::UsageKind::PageTable), before);
  return TestResult::Ok;
}
