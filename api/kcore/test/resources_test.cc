/*
 * Checks the limits a default Rlimits gives at each index, and that writing one index leaves the
 * limit at another as it was.
 */
#include "kcore/resources.h"

#include <gtest/gtest.h>

using kcore::task::Rlimit;
using kcore::task::Rlimits;

TEST(Rlimits, Defaults) {
  Rlimits r;
  for (size_t i = 0; i < kcore::task::RLIM_NLIMITS; ++i) {
    Rlimit want = i == 3              ? Rlimit(0x800000, ~0ull)
                  : i == 7 || i == 11 ? Rlimit(1024, 1024)
                                      : Rlimit(~0ull, ~0ull);
    EXPECT_EQ(r[i], want) << i;
  }
  r[7] = Rlimit(10, 20);
  EXPECT_EQ(r[7], Rlimit(10, 20));
  EXPECT_EQ(r[3], Rlimit(0x800000, ~0ull));
}
