/*
 * Runs a nanosecond clock on the TSC and arms the local-APIC timer from it. early_init settles the
 * frequency, from CPUID or by timing the TSC against the PIT, then records the starting tick and
 * the wall-clock offset. The __GlobalTimer functions read those globals without a lock, so
 * early_init has to finish before their results mean anything. Deadlines are nanoseconds on this
 * same clock, counted from INIT_TICK.
 */
#include "x86_peripherals/tsc_timer.h"

#include "kcpu/instructions.h"
#include "kplat/kplat.h"
#include "kplat/tsc_clock.h"
#include "x86_peripherals/apic.h"
#include "x86_peripherals/tsc_calibrate.h"

namespace x86_peripherals::tsc_timer {

// Must describe the same frequency as CPU_FREQ_DIVIDER; 4000 stays in force when neither CPUID nor
// the PIT yields a figure.
uint64_t CPU_FREQ_MHZ = 4000;
constinit Divider CPU_FREQ_DIVIDER = Divider::of(4000);
uint64_t INIT_TICK = 0;
uint64_t RTC_EPOCHOFFSET_NANOS = 0;
Ratio NANOS_TO_LAPIC_TICKS_RATIO = {1, 1};

namespace {

// PIT channel 2, gated through port 0x61 with the speaker off, as the calibration's
// counter.
class PortProbe final : public tsc_calibrate::Probe {
 public:
  uint64_t tsc() override { return kcpu::rdtsc(); }
  void pit_start() override {
    gate_ = kcpu::inb(0x61);
    kcpu::outb(0x61, uint8_t((gate_ & ~0x02) | 0x01));  // speaker off, gate on
    kcpu::outb(0x43, 0xB0);                             // channel 2, lo/hi, mode 0, binary
    // Low byte, then high: counting down from 0xFFFF matches the last count the calibration's
    // reader starts with.
    kcpu::outb(0x42, 0xFF);
    kcpu::outb(0x42, 0xFF);
  }
  uint16_t pit_count() override {
    // The latch freezes the count, so both bytes come from one value while the counter runs on.
    kcpu::outb(0x43, 0x80);  // latch channel 2
    const uint8_t lo = kcpu::inb(0x42);
    const uint8_t hi = kcpu::inb(0x42);
    return uint16_t(lo | hi << 8);
  }
  void pit_stop() override { kcpu::outb(0x61, uint8_t(gate_ & ~0x03)); }

 private:
  uint8_t gate_ = 0;
};

uint8_t cmos_read(uint8_t index) {
  kcpu::outb(0x70, uint8_t(index | 0x80));  // bit 7 keeps NMI disabled
  return kcpu::inb(0x71);
}

rtc::CmosTime cmos_read_once() {
  while (cmos_read(0x0A) & 0x80) kcpu::pause();  // update in progress
  rtc::CmosTime t{};
  t.seconds = cmos_read(0x00);
  t.minutes = cmos_read(0x02);
  t.hours = cmos_read(0x04);
  t.day = cmos_read(0x07);
  t.month = cmos_read(0x08);
  t.year = cmos_read(0x09);
  return t;
}

// Repeats until two passes agree, since the clock may tick between registers: 10:59:59 turning
// 11:00:00 after the seconds are read would give 11:00:59.
uint64_t read_rtc_seconds() {
  const uint8_t status_b = cmos_read(0x0B);
  rtc::CmosTime a = cmos_read_once();
  for (;;) {
    rtc::CmosTime b = cmos_read_once();
    if (a.seconds == b.seconds && a.minutes == b.minutes && a.hours == b.hours && a.day == b.day &&
        a.month == b.month && a.year == b.year)
      break;
    a = b;
  }
  a.status_b = status_b;
  return rtc::decode_epoch_seconds(a);
}

}  // namespace

void early_init() {
  uint64_t mhz = 0;
  // Leaf 0 reports the highest leaf; asking beyond it would not return a frequency.
  if (kcpu::cpuid(0).eax >= 0x16) mhz = kcpu::cpuid(0x16).eax & 0xFFFF;
  // No frequency leaf (QEMU, most hypervisors): measure it against the PIT.
  if (mhz == 0) {
    PortProbe probe;
    const tsc_calibrate::Calibration c = tsc_calibrate::calibrate(probe);
    if (!c.agreed)
      kplat::io::_sys_log(
          "TSC calibration: 10 ms windows gave {} MHz, a 50 ms window {} MHz; using {} MHz\n",
          c.short_mhz, c.long_mhz, c.mhz);
    mhz = c.mhz;
  }
  if (mhz != 0) {
    CPU_FREQ_MHZ = mhz;
    CPU_FREQ_DIVIDER = Divider::of(mhz);
  }
  kplat::io::_sys_log("TSC frequency: {} MHz\n", CPU_FREQ_MHZ);
  INIT_TICK = kcpu::rdtsc();
  const uint64_t secs = read_rtc_seconds();
  const uint64_t mono = ticks_to_ns(kcpu::rdtsc() - INIT_TICK, CPU_FREQ_MHZ);
  // Takes off the time spent since INIT_TICK, so that offset plus clock gives wall time: 1000 s
  // read 2 ms after the start stores 999.998 s.
  RTC_EPOCHOFFSET_NANOS = secs * 1000000000ull - mono;
}

void init_primary() {
  apic::lapic_timer_set_oneshot(apic::APIC_TIMER_VECTOR);
  // The local-APIC timer is taken to count at 1 GHz with divide-by-1.
  NANOS_TO_LAPIC_TICKS_RATIO = Ratio{1, 1};
}

}  // namespace x86_peripherals::tsc_timer

extern "C" {
uint64_t __GlobalTimer_now_ticks() { return kcpu::rdtsc() - x86_peripherals::tsc_timer::INIT_TICK; }
uint64_t __GlobalTimer_t2ns(uint64_t ticks) {
  return x86_peripherals::tsc_timer::ticks_to_ns(ticks,
                                                 x86_peripherals::tsc_timer::CPU_FREQ_DIVIDER);
}
uint64_t __GlobalTimer_now_ns() {
  using namespace x86_peripherals::tsc_timer;
  return ticks_to_ns(kcpu::rdtsc() - INIT_TICK, CPU_FREQ_DIVIDER);
}
uint64_t __GlobalTimer_ns2t(uint64_t ns) {
  return x86_peripherals::tsc_timer::ns_to_ticks(ns, x86_peripherals::tsc_timer::CPU_FREQ_MHZ);
}
uint64_t __GlobalTimer_offset_ns() { return x86_peripherals::tsc_timer::RTC_EPOCHOFFSET_NANOS; }
bool __GlobalTimer_tsc_params(uint64_t out[6]) {
  using namespace x86_peripherals::tsc_timer;
  out[0] = INIT_TICK;
  out[1] = CPU_FREQ_DIVIDER.d;
  out[2] = CPU_FREQ_DIVIDER.magic;
  out[3] = CPU_FREQ_DIVIDER.shift1;
  out[4] = CPU_FREQ_DIVIDER.shift2;
  out[5] = RTC_EPOCHOFFSET_NANOS;
  return true;
}
size_t __GlobalTimer_interrupt_id() { return 0xF0; }
}

// A deadline already passed gives a count of 1, so the timer still fires; with the 1:1 ratio, one
// more than 0xFFFFFFFF ns ahead, about 4.29 s, panics in lapic_timer_count.
extern "C" void __GlobalTimer_arm_timer(uint64_t deadline_ns) {
  using namespace x86_peripherals;
  const uint64_t now = __GlobalTimer_now_ns();
  const tsc_timer::Ratio r = tsc_timer::NANOS_TO_LAPIC_TICKS_RATIO;
  apic::lapic_timer_set_initial_count(apic::lapic_timer_count(deadline_ns, now, r.num, r.den));
}
