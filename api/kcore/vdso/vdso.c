/* The vDSO: clock_gettime, gettimeofday, time and getcpu answered in user mode from the
   time page the kernel maps one page below this image. Built freestanding as a shared
   object (vdso.lds, vdso.map) and embedded in the kernel. Clocks it cannot serve, and any
   call before the kernel filled the page, go to the system call. */
#include <stddef.h>
#include <stdint.h>

#include "kcore/vdso_data.h"

struct vdso_timespec {
  int64_t tv_sec;
  int64_t tv_nsec;
};
struct vdso_timeval {
  int64_t tv_sec;
  int64_t tv_usec;
};

extern const char __ehdr_start[] __attribute__((visibility("hidden")));

static const volatile struct talvex_vdso_data* data(void) {
  /* The time page lies one page below the image's first byte, its ELF header. */
  uintptr_t base = (uintptr_t)__ehdr_start;
  __asm__("" : "+r"(base)); /* the address is not a pointer into the image */
  return (const volatile struct talvex_vdso_data*)(base - 4096);
}

static long sys2(long nr, long a, long b) {
  long ret;
  __asm__ volatile("syscall" : "=a"(ret) : "a"(nr), "D"(a), "S"(b) : "rcx", "r11", "memory");
  return ret;
}

/* Nanoseconds since start-up, as the kernel computes them. */
static uint64_t mono_ns(const volatile struct talvex_vdso_data* d) {
  uint32_t lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return talvex_vdso_mono_ns(d, ((uint64_t)hi << 32) | lo);
}

enum { SYS_gettimeofday = 96, SYS_time = 201, SYS_clock_gettime = 228, SYS_getcpu = 309 };

int __vdso_clock_gettime(int clock, struct vdso_timespec* ts) {
  const volatile struct talvex_vdso_data* d = data();
  uint64_t ns;
  if (!d->ready) return (int)sys2(SYS_clock_gettime, clock, (long)ts);
  switch (clock) {
    case 0:  /* CLOCK_REALTIME */
    case 5:  /* CLOCK_REALTIME_COARSE */
    case 11: /* CLOCK_TAI */
      ns = mono_ns(d) + d->epoch_offset_ns;
      break;
    case 1: /* CLOCK_MONOTONIC */
    case 4: /* CLOCK_MONOTONIC_RAW */
    case 6: /* CLOCK_MONOTONIC_COARSE */
    case 7: /* CLOCK_BOOTTIME */
      ns = mono_ns(d);
      break;
    default:
      return (int)sys2(SYS_clock_gettime, clock, (long)ts);
  }
  ts->tv_sec = (int64_t)(ns / 1000000000u);
  ts->tv_nsec = (int64_t)(ns % 1000000000u);
  return 0;
}

int __vdso_gettimeofday(struct vdso_timeval* tv, void* tz) {
  const volatile struct talvex_vdso_data* d = data();
  if (!d->ready) return (int)sys2(SYS_gettimeofday, (long)tv, (long)tz);
  /* As the system call: the time zone is not kept, only tv is written. */
  if (tv) {
    const uint64_t ns = mono_ns(d) + d->epoch_offset_ns;
    tv->tv_sec = (int64_t)(ns / 1000000000u);
    tv->tv_usec = (int64_t)(ns % 1000000000u / 1000);
  }
  return 0;
}

long __vdso_time(long* t) {
  const volatile struct talvex_vdso_data* d = data();
  if (!d->ready) return sys2(SYS_time, (long)t, 0);
  const long secs = (long)((mono_ns(d) + d->epoch_offset_ns) / 1000000000u);
  if (t) *t = secs;
  return secs;
}

/* One processor, one node. */
int __vdso_getcpu(unsigned* cpu, unsigned* node, void* cache) {
  (void)cache;
  if (cpu) *cpu = 0;
  if (node) *node = 0;
  return 0;
}

int clock_gettime(int, struct vdso_timespec*) __attribute__((weak, alias("__vdso_clock_gettime")));
int gettimeofday(struct vdso_timeval*, void*) __attribute__((weak, alias("__vdso_gettimeofday")));
long time(long*) __attribute__((weak, alias("__vdso_time")));
int getcpu(unsigned*, unsigned*, void*) __attribute__((weak, alias("__vdso_getcpu")));
