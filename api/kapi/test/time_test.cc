/*
 * Checks the conversions between the time records of system calls and the kernel's TimeValue, in
 * both directions, after comparing the record layouts with the host's.
 */
#include "kapi/time.h"

#include <gtest/gtest.h>
#include <sys/time.h>
#include <time.h>

using namespace kapi::time;

static_assert(sizeof(Timespec) == sizeof(timespec) && sizeof(Timeval) == sizeof(timeval));
static_assert(offsetof(Timespec, tv_nsec) == offsetof(timespec, tv_nsec));
static_assert(offsetof(Timeval, tv_usec) == offsetof(timeval, tv_usec));

TEST(TimeValueLike, Conversions) {
  struct SpecCase {
    Timespec in;
    bool ok;
    TimeValue out;
  };
  // The fraction must lie in 0 to 999999999. A full second there is refused, not carried into
  // tv_sec, and so are negative seconds.
  const SpecCase specs[] = {
      {{0, 999999999}, true, {0, 999999999}},
      {{0, 1000000000}, false, {}},
      {{0, -1}, false, {}},
      {{-1, 0}, false, {}},
      {{10, 500000000}, true, {10, 500000000}},
  };
  for (const auto& c : specs) {
    auto r = try_into_time_value(c.in);
    ASSERT_EQ(r.is_ok(), c.ok) << c.in.tv_sec << " " << c.in.tv_nsec;
    if (c.ok)
      EXPECT_EQ(*r, c.out);
    else
      EXPECT_EQ(r.error(), kerrno::KError(kerrno::KErrorKind::InvalidInput));
  }
  struct ValCase {
    Timeval in;
    bool ok;
    TimeValue out;
  };
  // Microseconds are scaled by 1000, so 999999 becomes 999999000 ns, and 1000000 is already out of
  // range.
  const ValCase vals[] = {
      {{7, 999999}, true, {7, 999999000}},
      {{0, 1000000}, false, {}},
      {{0, -1}, false, {}},
      {{-5, 0}, false, {}},
  };
  for (const auto& c : vals) {
    auto r = try_into_time_value(c.in);
    ASSERT_EQ(r.is_ok(), c.ok);
    if (c.ok) EXPECT_EQ(*r, c.out);
  }
  // Towards timeval the 999 ns remainder is dropped; timespec below keeps all 1999.
  Timeval tv = timeval_from_time_value(TimeValue{3, 1999});
  EXPECT_EQ(tv.tv_sec, 3);
  EXPECT_EQ(tv.tv_usec, 1);
  Timespec ts = timespec_from_time_value(TimeValue{3, 1999});
  EXPECT_EQ(ts.tv_nsec, 1999);
}
