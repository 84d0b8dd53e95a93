// Self-tests of the memory-area set with a back end that accepts everything.
#include "memset/memory_set.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "memset::tests"

using memaddr::VirtAddr;
using memaddr::VirtAddrRange;
using page_table::PagingFlags;
using unittest::TestResult;

namespace {

// Empty because the back end ignores its table argument; the tests only need an object they can
// pass by reference.
struct DummyTable {};

// Maps, unmaps and protects nothing, and always succeeds.
struct DummyBackend {
  using PageTable = DummyTable;
  bool map(VirtAddr, size_t, PagingFlags, DummyTable&) { return true; }
  bool unmap(VirtAddr, size_t, DummyTable&) { return true; }
  bool protect(VirtAddr, size_t, PagingFlags, DummyTable&) { return true; }
  bool check_protect(VirtAddr, size_t, PagingFlags) const { return true; }
  size_t page_bytes() const { return 0x1000; }
};

using Set = mmset::MemorySet<DummyBackend>;
using Area = mmset::MemoryArea<DummyBackend>;

}  // namespace

UNITTEST(test_memory_set_new_empty) {
  Set set;
  UT_ASSERT_EQ(set.len(), size_t(0));
  UT_ASSERT(set.is_empty());
  return TestResult::Ok;
}

UNITTEST(test_memory_set_map_and_find) {
  Set set;
  DummyTable pt;
  // The braces value-initialise the back end, and false asks for no replacement of areas already
  // there.
  UT_ASSERT(set.map(Area(VirtAddr(0x1000), 0x1000, PagingFlags::READ, {}), pt, false).is_ok());
  UT_ASSERT_EQ(set.len(), size_t(1));
  UT_ASSERT(set.find(VirtAddr(0x1000)).is_some());
  UT_ASSERT_EQ(set.find(VirtAddr(0x1000))->start(), VirtAddr(0x1000));
  // The area is half-open, [0x1000, 0x2000), so its end address 0x2000 already lies outside it.
  UT_ASSERT(set.find(VirtAddr(0x2000)).is_none());
  return TestResult::Ok;
}

UNITTEST(test_memory_set_overlaps) {
  Set set;
  DummyTable pt;
  UT_ASSERT(set.map(Area(VirtAddr(0x2000), 0x1000, PagingFlags::READ, {}), pt, false).is_ok());
  UT_ASSERT(set.overlaps(VirtAddrRange(VirtAddr(0x2800), VirtAddr(0x2900))));
  // This range begins exactly where the area [0x2000, 0x3000) ends. Touching is not overlapping,
  // whereas the range before it lies wholly inside the area.
  UT_ASSERT(!set.overlaps(VirtAddrRange(VirtAddr(0x3000), VirtAddr(0x4000))));
  return TestResult::Ok;
}
