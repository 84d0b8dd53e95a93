// Self-tests of the shared-memory bookkeeping: the two-way map and a segment's record.
// Each builds its own map or segment; the global registry is not touched.
#include "kcore/shm.h"
#include "unittest/unittest.h"

// Checks that the map's lookups by key and by value stay in step through insertion, replacement
// and removal from either side. It then checks that a segment's attach count, last pid, page count
// and size follow attach, detach and repeated lookup calls. SHM_CHECK leaves the test at the first
// false condition.
#define UNITTEST_MODULE "kcore::shm::tests_shm"

using kcore::shm::BiBTreeMap;
using kcore::shm::ShmInner;
using memaddr::VirtAddr;
using memaddr::VirtAddrRange;
using unittest::TestResult;

// A failing check reports the test as Failed with the given text.
#define SHM_CHECK(cond, text)                                     \
  do {                                                            \
    if (!(cond)) {                                                \
      ::unittest::__log_assert_failure(__FILE__, __LINE__, text); \
      return TestResult::Failed;                                  \
    }                                                             \
  } while (0)

UNITTEST(test_bibtree_insert_lookup) {
  BiBTreeMap<int32_t, int32_t> map;
  UT_ASSERT(map.insert(1, 10).is_ok());
  UT_ASSERT(map.insert(2, 20).is_ok());
  UT_ASSERT(map.get_by_key(1) == lib::Some(10));
  UT_ASSERT(map.get_by_value(20) == lib::Some(2));
  return TestResult::Ok;
}

// Values are unique as well as keys. Inserting (2, 10) over (1, 10) must evict key 1, or the two
// directions would disagree about who owns 10; so the length ends at 1, not 2.
UNITTEST(test_bibtree_replace_value) {
  BiBTreeMap<int32_t, int32_t> map;
  UT_ASSERT(map.insert(1, 10).is_ok());
  UT_ASSERT(map.insert(2, 10).is_ok());
  SHM_CHECK(map.get_by_key(1).is_none(), "map.get_by_key(&1).is_none()");
  UT_ASSERT(map.get_by_key(2) == lib::Some(10));
  UT_ASSERT(map.get_by_value(10) == lib::Some(2));
  UT_ASSERT_EQ(map.len(), size_t{1});
  return TestResult::Ok;
}

UNITTEST(test_bibtree_remove_by_key_and_value) {
  BiBTreeMap<int32_t, int32_t> map;
  UT_ASSERT(map.insert(1, 10).is_ok());
  UT_ASSERT(map.insert(2, 20).is_ok());
  UT_ASSERT(map.remove_by_key(1) == lib::Some(10));
  UT_ASSERT(map.get_by_key(1).is_none());
  // Removing through one direction must also clear the other, so both lookups are tried after each
  // removal.
  UT_ASSERT(map.get_by_value(10).is_none());
  UT_ASSERT(map.remove_by_value(20) == lib::Some(2));
  UT_ASSERT(map.get_by_key(2).is_none());
  UT_ASSERT(map.get_by_value(20).is_none());
  UT_ASSERT(map.insert(3, 30).is_ok());
  // Removing an absent key returns none and leaves the remaining pair (3, 30) in place.
  UT_ASSERT(map.remove_by_key(99).is_none());
  UT_ASSERT_EQ(map.len(), size_t{1});
  UT_ASSERT(map.get_by_key(3) == lib::Some(30));
  return TestResult::Ok;
}

UNITTEST(test_shminner_attach_detach_and_update) {
  ShmInner inner(0, 1, 4096, 0400, 1);
  const VirtAddrRange range(VirtAddr(4096), VirtAddr(8192));
  UT_ASSERT(inner.attach_process(1, range, 0).is_ok());
  SHM_CHECK(inner.get_addr_range(1, range.start).is_some(), "get_addr_range(1, start) found");
  UT_ASSERT_EQ(inner.shmid_ds().shm_nattch, uint64_t{1});
  UT_ASSERT_EQ(inner.shmid_ds().shm_lpid, 1);
  SHM_CHECK(inner.try_update(4096).is_ok(), "inner.try_update(4096).is_ok()");
  // Finding a segment is no attachment: lpid stays the last attacher's.
  UT_ASSERT_EQ(inner.shmid_ds().shm_lpid, 1);
  // Detach names the attachment by pid and start address, the same pair get_addr_range looks up.
  // Afterwards the range is gone and the count falls from 1 to 0.
  inner.detach_process(1, range.start, 0);
  UT_ASSERT(inner.get_addr_range(1, range.start).is_none());
  UT_ASSERT_EQ(inner.shmid_ds().shm_nattch, uint64_t{0});
  return TestResult::Ok;
}

UNITTEST(test_shminner_map_to_phys_and_mode_mismatch) {
  // The size is not a multiple of 4096: 5000 bytes need two pages, while shm_segsz keeps the exact
  // 5000. That is why 5000 is accepted below and 5001 is refused, though both would fit in two
  // pages.
  ShmInner inner(7, 8, 5000, 0600, 9);
  UT_ASSERT_EQ(inner.page_num(), size_t{2});
  UT_ASSERT_EQ(inner.shmid_ds().shm_perm.key, 7);
  UT_ASSERT_EQ(inner.shmid_ds().shm_perm.mode, uint32_t{0600});
  UT_ASSERT(inner.try_update(5000).is_ok());
  // A larger size than the segment's fails and changes nothing.
  UT_ASSERT(inner.try_update(5001).is_err());
  UT_ASSERT_EQ(inner.shmid_ds().shm_segsz, uint64_t{5000});
  return TestResult::Ok;
}
