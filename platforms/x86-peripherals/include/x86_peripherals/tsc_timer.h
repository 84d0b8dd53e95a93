// Time from the time-stamp counter; wall-clock offset from the CMOS real-time clock.
#pragma once

#include <cstdint>

namespace x86_peripherals::tsc_timer {

// TSC ticks per microsecond (calibrated when CPUID leaf 0x16 is absent).
extern uint64_t CPU_FREQ_MHZ;
extern uint64_t INIT_TICK;
extern uint64_t RTC_EPOCHOFFSET_NANOS;

// Nanoseconds to local-APIC timer counts: num / den.
struct Ratio {
  uint64_t num;
  uint64_t den;
};
extern Ratio NANOS_TO_LAPIC_TICKS_RATIO;

void early_init();
// Turns the local-APIC timer into the one-shot timer that __GlobalTimer_arm_timer
// programs (end of the platform's final initialisation).
void init_primary();

// Pure conversions, exact for every 64-bit input (no 64-bit product overflow).
constexpr uint64_t ticks_to_ns(uint64_t ticks, uint64_t mhz) {
  return ticks / mhz * 1000 + ticks % mhz * 1000 / mhz;
}

// Division of any 64-bit number by a fixed divisor d >= 1 through one multiplication
// (Granlund and Montgomery's method for invariant divisors): with l = ceil(log2 d) and
// magic = floor(2^64 (2^l - d) / d) + 1, n / d = (t + ((n - t) >> min(l, 1))) >> max(l - 1, 0)
// where t is the high word of magic × n. Exact for every n.
struct Divider {
  uint64_t d = 1;
  uint64_t magic = 1;
  uint8_t shift1 = 0;
  uint8_t shift2 = 0;

  static constexpr Divider of(uint64_t d) {
    const unsigned l = d == 1 ? 0 : 64 - unsigned(__builtin_clzll(d - 1));
    // floor((2^l - d) × 2^64 / d), a quotient below 2^64 since 2^l - d < d, by long
    // division (2^l - d wraps to the right value for l = 64).
    uint64_t r = l == 64 ? 0 - d : (uint64_t{1} << l) - d, q = 0;
    for (int i = 0; i < 64; ++i) {
      const bool carry = (r >> 63) != 0;
      r <<= 1;
      q <<= 1;
      if (carry || r >= d) {
        r -= d;
        q |= 1;
      }
    }
    return Divider{d, q + 1, uint8_t(l < 1 ? l : 1), uint8_t(l > 1 ? l - 1 : 0)};
  }
  constexpr uint64_t div(uint64_t n) const {
    const uint64_t t = uint64_t((unsigned __int128)magic * n >> 64);
    return (t + ((n - t) >> shift1)) >> shift2;
  }
};

// ticks_to_ns with the frequency's divider: the same result without a division instruction.
constexpr uint64_t ticks_to_ns(uint64_t ticks, const Divider& mhz) {
  const uint64_t q = mhz.div(ticks);
  return q * 1000 + mhz.div((ticks - q * mhz.d) * 1000);
}
// The divider of CPU_FREQ_MHZ (kept with it by early_init).
extern Divider CPU_FREQ_DIVIDER;
constexpr uint64_t ns_to_ticks(uint64_t ns, uint64_t mhz) {
  return ns / 1000 * mhz + ns % 1000 * mhz / 1000;
}

}  // namespace x86_peripherals::tsc_timer

namespace x86_peripherals::rtc {

// Raw CMOS clock registers as read, before decoding.
struct CmosTime {
  uint8_t seconds, minutes, hours, day, month, year;
  uint8_t status_b;
};

// Seconds since the Unix epoch of a CMOS reading (BCD or binary, 12- or 24-hour per
// status register B; the year counts from 2000; the clock runs in UTC).
uint64_t decode_epoch_seconds(const CmosTime& t);
uint64_t days_from_civil(int64_t y, unsigned m, unsigned d);

}  // namespace x86_peripherals::rtc
