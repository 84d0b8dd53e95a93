#include "lib/panic.h"
#include "x86_peripherals/apic.h"

namespace x86_peripherals::apic {

uint32_t lapic_timer_count(uint64_t deadline_ns, uint64_t now_ns, uint64_t ratio_num,
                           uint64_t ratio_den) {
  if (deadline_ns <= now_ns) return 1;
  const uint64_t ns = deadline_ns - now_ns;
  // ns × num / den without a 128-bit division; a product that overflows is past the
  // 32-bit limit anyway.
  uint64_t ticks;
  const bool overflow =
      __builtin_mul_overflow(ns / ratio_den, ratio_num, &ticks) ||
      __builtin_add_overflow(ticks, ns % ratio_den * ratio_num / ratio_den, &ticks);
  if (overflow || ticks > 0xFFFFFFFFu) LIB_PANIC("assertion failed: apic_ticks <= u32::MAX as u64");
  return ticks == 0 ? 1 : uint32_t(ticks);
}

}  // namespace x86_peripherals::apic
