/* The time page that the kernel shares read-only with every process, just below the vDSO
   image: what the vDSO needs to turn the time-stamp counter into the kernel's clocks
   exactly as the kernel does (ticks since start-up divided by the TSC's MHz through the
   invariant-divisor multiplication, wall clock = monotonic + the epoch offset). C and C++. */
#ifndef KCORE_VDSO_DATA_H
#define KCORE_VDSO_DATA_H

#include <stdint.h>

struct talvex_vdso_data {
  uint32_t ready; /* 0 until the kernel filled the page: the vDSO asks the kernel */
  uint32_t reserved;
  uint64_t init_tick; /* the time-stamp counter at monotonic time 0 */
  uint64_t divisor;   /* ticks per microsecond */
  uint64_t magic;     /* the divisor's multiplier and shifts */
  uint8_t shift1;
  uint8_t shift2;
  uint8_t pad[6];
  uint64_t epoch_offset_ns; /* wall clock minus monotonic clock */
};

/* n / divisor by the page's multiplier and shifts (exact for every n). */
static inline uint64_t talvex_vdso_div(const volatile struct talvex_vdso_data* d, uint64_t n) {
  const uint64_t t = (uint64_t)(((unsigned __int128)d->magic * n) >> 64);
  return (t + ((n - t) >> d->shift1)) >> d->shift2;
}

/* Nanoseconds since start-up at time-stamp counter `tsc`: ticks / MHz * 1000 without a
   division instruction, the kernel's own arithmetic, so that the vDSO and the system call
   read the same clock to the nanosecond. */
static inline uint64_t talvex_vdso_mono_ns(const volatile struct talvex_vdso_data* d,
                                           uint64_t tsc) {
  const uint64_t ticks = tsc - d->init_tick;
  const uint64_t q = talvex_vdso_div(d, ticks);
  return q * 1000 + talvex_vdso_div(d, (ticks - q * d->divisor) * 1000);
}

#endif
