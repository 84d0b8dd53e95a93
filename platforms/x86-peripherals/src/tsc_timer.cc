#include "x86_peripherals/tsc_timer.h"

#include "kcpu/instructions.h"
#include "kplat/kplat.h"
#include "x86_peripherals/apic.h"

namespace x86_peripherals::tsc_timer {

uint64_t CPU_FREQ_MHZ = 4000;
uint64_t INIT_TICK = 0;
uint64_t RTC_EPOCHOFFSET_NANOS = 0;
Ratio NANOS_TO_LAPIC_TICKS_RATIO = {1, 1};

namespace {

// Measures the TSC against PIT channel 2 (1.193182 MHz) over about 10 ms. Returns 0
// when the PIT does not count.
uint64_t calibrate_with_pit() {
  constexpr uint32_t PIT_HZ = 1193182;
  constexpr uint32_t COUNT = PIT_HZ / 100;  // 10 ms
  uint8_t gate = kcpu::inb(0x61);
  kcpu::outb(0x61, uint8_t((gate & ~0x02) | 0x01));  // speaker off, gate on
  kcpu::outb(0x43, 0xB0);                            // channel 2, lo/hi, mode 0, binary
  kcpu::outb(0x42, COUNT & 0xFF);
  kcpu::outb(0x42, COUNT >> 8);
  // Restart the count by toggling the gate.
  gate = kcpu::inb(0x61);
  kcpu::outb(0x61, uint8_t(gate & ~0x01));
  kcpu::outb(0x61, uint8_t(gate | 0x01));
  const uint64_t start = kcpu::rdtsc();
  uint64_t spins = 0;
  while ((kcpu::inb(0x61) & 0x20) == 0) {
    if (++spins > 100000000) return 0;
  }
  const uint64_t delta = kcpu::rdtsc() - start;
  kcpu::outb(0x61, uint8_t(gate & ~0x03));
  // delta ticks in COUNT / PIT_HZ seconds.
  return delta * PIT_HZ / COUNT / 1000000;
}

uint64_t median_of_five(uint64_t v[5]) {
  for (int i = 1; i < 5; i++)
    for (int j = i; j > 0 && v[j - 1] > v[j]; j--) {
      const uint64_t t = v[j];
      v[j] = v[j - 1];
      v[j - 1] = t;
    }
  return v[2];
}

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
  if (kcpu::cpuid(0).eax >= 0x16) mhz = kcpu::cpuid(0x16).eax & 0xFFFF;
  // No frequency leaf (QEMU, most hypervisors): measure it.
  // One 10 ms window can be stretched when the host deschedules the virtual machine, so
  // the median of five windows is taken.
  if (mhz == 0) {
    uint64_t samples[5];
    for (auto& v : samples) v = calibrate_with_pit();
    mhz = median_of_five(samples);
  }
  if (mhz != 0) CPU_FREQ_MHZ = mhz;
  kplat::io::_sys_log("TSC frequency: {} MHz\n", CPU_FREQ_MHZ);
  INIT_TICK = kcpu::rdtsc();
  const uint64_t secs = read_rtc_seconds();
  const uint64_t mono = ticks_to_ns(kcpu::rdtsc() - INIT_TICK, CPU_FREQ_MHZ);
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
  return x86_peripherals::tsc_timer::ticks_to_ns(ticks, x86_peripherals::tsc_timer::CPU_FREQ_MHZ);
}
uint64_t __GlobalTimer_ns2t(uint64_t ns) {
  return x86_peripherals::tsc_timer::ns_to_ticks(ns, x86_peripherals::tsc_timer::CPU_FREQ_MHZ);
}
uint64_t __GlobalTimer_offset_ns() { return x86_peripherals::tsc_timer::RTC_EPOCHOFFSET_NANOS; }
size_t __GlobalTimer_interrupt_id() { return 0xF0; }
}

extern "C" void __GlobalTimer_arm_timer(uint64_t deadline_ns) {
  using namespace x86_peripherals;
  const uint64_t now = __GlobalTimer_t2ns(kcpu::rdtsc() - tsc_timer::INIT_TICK);
  const tsc_timer::Ratio r = tsc_timer::NANOS_TO_LAPIC_TICKS_RATIO;
  apic::lapic_timer_set_initial_count(apic::lapic_timer_count(deadline_ns, now, r.num, r.den));
}
