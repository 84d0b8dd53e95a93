#include "kcore/id_count.h"

#include <gtest/gtest.h>

#include "lib/alloc.h"

namespace {

// sysinfo's count of processes with every allocation failing: the table's live entries (a
// process whose record is gone does not count), with nothing allocated on the way, so the
// count works at the limit of processes where a copy of the table would not.
TEST(IdCount, CountsLiveEntriesWithoutAllocating) {
  lib::OrderedMap<uint32_t, lib::Weak<int>> table;
  lib::Vec<lib::Arc<int>> alive;
  for (uint32_t pid = 1; pid <= 3000; ++pid) {
    auto rec = lib::Arc<int>::make(int(pid));
    ASSERT_TRUE(table.try_insert(pid, rec.downgrade()).is_ok());
    if (pid % 3 != 0) ASSERT_TRUE(alive.try_push(std::move(rec)).is_ok());
  }
  lib::testing::alloc_fail_after = 0;
  const size_t n = kcore::task::count_live(table);
  lib::testing::alloc_fail_after = -1;
  EXPECT_EQ(n, 2000u);
  EXPECT_EQ(kcore::task::count_live(lib::OrderedMap<uint32_t, lib::Weak<int>>()), 0u);
}

}  // namespace
