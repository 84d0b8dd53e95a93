#include <gtest/gtest.h>

#include <vector>

#include "kcore/vdso_data.h"
#include "x86_peripherals/apic.h"
#include "x86_peripherals/tsc_timer.h"

namespace {

namespace apic = x86_peripherals::apic;

TEST(IoApic, RedirectionWordsAsProgrammed) {
  for (unsigned i = 0; i < 32; ++i) {
    const uint32_t w = apic::ioapic_redirection_low(i);
    EXPECT_EQ(w & 0xFF, 0x20 + i) << i;  // vector
    EXPECT_TRUE(w & (1u << 16)) << i;    // masked
    EXPECT_EQ(w & 0x700, 0u) << i;       // fixed delivery
    EXPECT_EQ(w & 0x800, 0u) << i;       // physical destination
    // ISA inputs below 10 edge-triggered active-high; 10 and above level, active-low.
    EXPECT_EQ(w & 0xA000, i >= 10 ? 0xA000u : 0u) << i;
  }
  EXPECT_EQ(apic::ioapic_redirection_low(4), 0x10024u);
  EXPECT_EQ(apic::ioapic_redirection_low(16), 0x1a030u);
}

TEST(IoApic, MaskingKeepsTheOtherBits) {
  const uint32_t w = apic::ioapic_redirection_low(16);
  EXPECT_EQ(apic::ioapic_set_masked(w, false), 0xa030u);
  EXPECT_EQ(apic::ioapic_set_masked(apic::ioapic_set_masked(w, false), true), w);
  EXPECT_EQ(apic::ioapic_set_masked(0x24, false), 0x24u);
}

TEST(IoApic, VersionRegisterAndEntryRegisters) {
  EXPECT_EQ(apic::ioapic_max_entry(0x00170020), 23u);  // QEMU's 24-input IO-APIC
  EXPECT_EQ(apic::ioapic_max_entry(0xFFFF0011), 0xFFu);
  EXPECT_EQ(apic::ioapic_redirection_reg(0), 0x10u);
  EXPECT_EQ(apic::ioapic_redirection_reg(4), 0x18u);
  EXPECT_EQ(apic::ioapic_redirection_reg(23), 0x3Eu);
}

TEST(Dispatch, PlanPerVectorRange) {
  using K = apic::DispatchPlan::Kind;
  struct Case {
    size_t vector;
    apic::DispatchPlan want;
  } cases[] = {
      {0x20, {K::Legacy, 0, 0, true, true}},
      {0x24, {K::Legacy, 4, 4, true, true}},  // console
      {0x25, {K::Legacy, 5, 5, true, true}},  // masked when unhandled, still reported
      {0x3F, {K::Legacy, 31, 31, true, true}},
      {0x40, {K::Msi, 0x40, 0x40, false, true}},
      {0xEF, {K::Msi, 0xEF, 0xEF, false, true}},
      {0xF0, {K::Local, 0xF0, 0xF0, false, true}},   // timer
      {0xF1, {K::Local, 0xF1, 0xF1, false, false}},  // spurious: no end of interrupt
      {0xF2, {K::Local, 0xF2, 0xF2, false, true}},   // error
      {0xFF, {K::Local, 0xFF, 0xFF, false, true}},
  };
  for (const Case& c : cases) {
    auto p = apic::plan_dispatch(c.vector);
    ASSERT_TRUE(p.is_some()) << std::hex << c.vector;
    EXPECT_EQ(*p, c.want) << std::hex << c.vector;
  }
  for (size_t v : {0x0, 0x3, 0xE, 0x1F}) EXPECT_TRUE(apic::plan_dispatch(v).is_none()) << v;
}

TEST(Dispatch, RegistrableNumbers) {
  EXPECT_TRUE(apic::may_register(4));
  EXPECT_TRUE(apic::may_register(0x40));
  EXPECT_TRUE(apic::may_register(0x7F));
  EXPECT_FALSE(apic::may_register(0x80));  // the system-call vector
  EXPECT_TRUE(apic::may_register(0x81));
  EXPECT_TRUE(apic::may_register(0xFF));
  EXPECT_FALSE(apic::may_register(0x100));
}

TEST(LapicTimer, CountsForADeadline) {
  // 1:1 ratio (1 GHz counting at divide-by-1).
  EXPECT_EQ(apic::lapic_timer_count(5000, 5000, 1, 1), 1u);  // due now: fire at once
  EXPECT_EQ(apic::lapic_timer_count(4000, 5000, 1, 1), 1u);  // already passed
  EXPECT_EQ(apic::lapic_timer_count(20000000 + 5, 5, 1, 1), 20000000u);
  EXPECT_EQ(apic::lapic_timer_count(0xFFFFFFFFull + 7, 7, 1, 1), 0xFFFFFFFFu);
  // A ratio that rounds a tiny wait down to nothing still counts 1.
  EXPECT_EQ(apic::lapic_timer_count(10, 9, 1, 4), 1u);
  EXPECT_EQ(apic::lapic_timer_count(1000, 0, 3, 2), 1500u);
}

TEST(LapicTimerDeathTest, BeyondThirtyTwoBitsPanics) {
  EXPECT_DEATH(apic::lapic_timer_count(0x100000000ull, 0, 1, 1),
               "assertion failed: apic_ticks <= u32::MAX as u64");
}

TEST(TscConversions, PartExamplesAndBeyondThe64BitProduct) {
  using x86_peripherals::tsc_timer::Divider;
  using x86_peripherals::tsc_timer::ns_to_ticks;
  using x86_peripherals::tsc_timer::ticks_to_ns;
  EXPECT_EQ(ticks_to_ns(4000, 4000), 1000u);
  EXPECT_EQ(ns_to_ticks(1000, 4000), 4000u);
  // ticks × 1000 overflows 64 bits after about 53 days at 4 GHz; the result stays exact
  // (the floor of the true quotient) for every input.
  for (uint64_t mhz : {1u, 999u, 2117u, 2994u, 4000u, 65535u}) {
    for (uint64_t t : {0ull, 1ull, 18446744073709551ull, 18446744073709552ull,
                       4000ull * 1000 * 1000 * 86400 * 60, ~0ull}) {
      EXPECT_EQ(ticks_to_ns(t, mhz), uint64_t((unsigned __int128)t * 1000 / mhz))
          << t << " @ " << mhz;
      EXPECT_EQ(ticks_to_ns(t, Divider::of(mhz)), ticks_to_ns(t, mhz)) << t << " @ " << mhz;
      // The time page's arithmetic (the vDSO's and the clock calls') reads the same clock,
      // whatever the counter's value at start-up.
      const Divider div = Divider::of(mhz);
      for (uint64_t init : {0ull, 0x123456789ull, ~0ull}) {
        talvex_vdso_data page{};
        page.init_tick = init;
        page.divisor = div.d;
        page.magic = div.magic;
        page.shift1 = div.shift1;
        page.shift2 = div.shift2;
        EXPECT_EQ(talvex_vdso_mono_ns(&page, t + init), ticks_to_ns(t, mhz))
            << t << " @ " << mhz << " from " << init;
      }
      const uint64_t ns = t / 70000;  // keeps ns × MHz / 1000 within 64 bits
      EXPECT_EQ(ns_to_ticks(ns, mhz), uint64_t((unsigned __int128)ns * mhz / 1000))
          << ns << " @ " << mhz;
    }
  }
}

// The divider against the division instruction: every kind of divisor (one, powers of two
// and their neighbours, the top bit set) over numerators around the multiples of d, the
// powers of two and the extremes.
TEST(TscConversions, DividerMatchesDivision) {
  using x86_peripherals::tsc_timer::Divider;
  std::vector<uint64_t> ds = {1,
                              3,
                              7,
                              10,
                              641,
                              1000,
                              2117,
                              2994,
                              4000,
                              65535,
                              1000000007,
                              0x7FFFFFFFFFFFFFFFull,
                              0x8000000000000001ull,
                              ~0ull};
  for (unsigned k = 1; k < 64; ++k)
    for (int64_t e : {-1, 0, 1}) ds.push_back((uint64_t{1} << k) + uint64_t(e));
  for (uint64_t d : ds) {
    const Divider div = Divider::of(d);
    std::vector<uint64_t> ns = {
        0, 1, d - 1, d, d + 1, ~0ull, ~0ull - 1, ~0ull / d * d, ~0ull / d * d - 1};
    for (unsigned k = 0; k < 64; ++k)
      for (int64_t e : {-1, 0, 1}) ns.push_back((uint64_t{1} << k) + uint64_t(e));
    uint64_t x = d * 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 200; ++i)
      ns.push_back(x = x * 6364136223846793005ull + 1442695040888963407ull);
    for (uint64_t n : ns) ASSERT_EQ(div.div(n), n / d) << n << " / " << d;
  }
}

// CMOS clock decoding: status register B bit 2 set = binary (else BCD), bit 1 set =
// 24-hour (else 12-hour with bit 7 of the hour meaning afternoon); years from 2000.
TEST(Rtc, DecodeEpochSeconds) {
  using x86_peripherals::rtc::CmosTime;
  using x86_peripherals::rtc::decode_epoch_seconds;
  struct Case {
    const char* what;
    CmosTime t;  // seconds, minutes, hours, day, month, year, status B
    uint64_t want;
  } cases[] = {
      {"BCD 24h leap day", {0x00, 0x00, 0x12, 0x29, 0x02, 0x24, 0x02}, 1709208000},
      {"binary 24h leap day", {0, 0, 12, 29, 2, 24, 0x06}, 1709208000},
      {"BCD 24h first second of 2000", {0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x02}, 946684800},
      {"BCD 24h last second of 2099", {0x59, 0x59, 0x23, 0x31, 0x12, 0x99, 0x02}, 4102444799},
      {"BCD 12h: 12 AM is midnight", {0x15, 0x30, 0x12, 0x04, 0x07, 0x23, 0x00}, 1688430615},
      {"BCD 12h: 12 PM is noon", {0x15, 0x30, 0x92, 0x04, 0x07, 0x23, 0x00}, 1688473815},
      {"BCD 12h: 1 PM", {0x09, 0x05, 0x81, 0x04, 0x07, 0x23, 0x00}, 1688475909},
      {"binary 12h: 11 PM", {58, 59, 0x80 | 11, 4, 7, 23, 0x04}, 1688515198},
      {"binary 12h: 12 AM", {15, 30, 12, 4, 7, 23, 0x04}, 1688430615},
      {"binary 24h: bit 7 of the hour is not PM", {15, 30, 0, 4, 7, 23, 0x06}, 1688430615},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_epoch_seconds(c.t), c.want) << c.what;
}

TEST(Rtc, ImpossibleDatesDecodeToZero) {
  using x86_peripherals::rtc::CmosTime;
  using x86_peripherals::rtc::decode_epoch_seconds;
  EXPECT_EQ(decode_epoch_seconds(CmosTime{0, 0, 0, 0x01, 0x00, 0x24, 0x02}), 0u);  // month 0
  EXPECT_EQ(decode_epoch_seconds(CmosTime{0, 0, 0, 0x01, 0x13, 0x24, 0x02}), 0u);  // month 13
  EXPECT_EQ(decode_epoch_seconds(CmosTime{0, 0, 0, 0x00, 0x01, 0x24, 0x02}), 0u);  // day 0
}

}  // namespace
