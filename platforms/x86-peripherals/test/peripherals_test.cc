/*
 * Checks the console's byte expansion and the TSC conversions on plain values, against literal
 * results and 128-bit arithmetic.
 */
#include <gtest/gtest.h>

#include <string>

#include "x86_peripherals/ns16550.h"
#include "x86_peripherals/tsc_timer.h"

namespace {

std::string on_line(const std::string& written) {
  std::string out;
  for (unsigned char c : written) {
    uint8_t b[3];
    // Only the first n bytes of b belong to the output, hence the explicit length below.
    const size_t n = x86_peripherals::ns16550::line_bytes(c, b);
    out.append(reinterpret_cast<const char*>(b), n);
  }
  return out;
}

TEST(Ns16550, LineBytes) {
  EXPECT_EQ(on_line("a\nb"), "a\r\nb");
  // Delete and backspace both step back, blank the character and step back again.
  EXPECT_EQ(on_line("\x7f"), "\b \b");
  EXPECT_EQ(on_line("\b"), "\b \b");
  EXPECT_EQ(on_line("\r"), "\r");
}

TEST(TscTimer, ConversionsAreExactWithoutOverflow) {
  using x86_peripherals::tsc_timer::ns_to_ticks;
  using x86_peripherals::tsc_timer::ticks_to_ns;
  EXPECT_EQ(ticks_to_ns(4000, 4000), 1000u);
  EXPECT_EQ(ns_to_ticks(1000, 4000), 4000u);
  // Past the 64-bit product limit (about 53 days at 4 GHz) the result stays exact.
  const uint64_t ticks = 4000ull * 1000 * 1000 * 86400 * 60;  // 60 days at 4 GHz
  EXPECT_EQ(ticks_to_ns(ticks, 4000), 1000ull * 1000 * 1000 * 86400 * 60);
  const unsigned __int128 big = 0xFFFFFFFFFFFFFFFFull;
  EXPECT_EQ(ticks_to_ns(UINT64_MAX, 2117), uint64_t(big * 1000 / 2117));
  // Dividing by 4000 keeps ns * 3999 below 2^64, while the 128-bit expression supplies the
  // expected floor.
  EXPECT_EQ(ns_to_ticks(UINT64_MAX / 4000, 3999),
            uint64_t((unsigned __int128)(UINT64_MAX / 4000) * 3999 / 1000));
}

}  // namespace
