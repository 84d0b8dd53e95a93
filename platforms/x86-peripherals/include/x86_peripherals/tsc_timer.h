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
