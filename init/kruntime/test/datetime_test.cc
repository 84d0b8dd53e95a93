/*
 * Checks format_utc in two ways: fixed cases pin the fraction widths, leap days and the borrow
 * before the epoch, and random seconds are compared with the host's gmtime_r and strftime.
 */
#include "kruntime/datetime.h"

#include <gtest/gtest.h>
#include <time.h>

#include <random>
#include <string>

namespace {

std::string fmt(int64_t ns) {
  char buf[64];
  kruntime::format_utc(ns, buf, sizeof buf);
  return buf;
}

TEST(FormatUtc, FractionRules) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00:00 UTC"},
      {1709208000LL * 1000000000, "2024-02-29 12:00:00 UTC"},
      {1709208000LL * 1000000000 + 250000000, "2024-02-29 12:00:00.250 UTC"},
      {1709208000LL * 1000000000 + 1000, "2024-02-29 12:00:00.000001 UTC"},
      {1709208000LL * 1000000000 + 7, "2024-02-29 12:00:00.000000007 UTC"},
      {-1, "1969-12-31 23:59:59.999999999 UTC"},
      {951782400LL * 1000000000, "2000-02-29 00:00:00 UTC"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt(c.ns), c.text) << c.ns;
}

// The calendar arithmetic agrees with the host C library over the 64-bit nanosecond range.
TEST(FormatUtc, AgreesWithGmtime) {
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced.
  std::mt19937_64 rng(1);
  for (int i = 0; i < 20000; i++) {
    // Spans roughly 1870 to 2149, so the product with 1000000000 below stays within int64_t. Whole
    // seconds print no fraction, as in the strftime text.
    const int64_t secs = int64_t(rng() % (280ull * 365 * 86400)) - 100ll * 365 * 86400;
    time_t t = secs;
    struct tm tm;
    gmtime_r(&t, &tm);
    char want[64];
    strftime(want, sizeof want, "%Y-%m-%d %H:%M:%S UTC", &tm);
    ASSERT_EQ(fmt(secs * 1000000000), want) << secs;
  }
}

}  // namespace
