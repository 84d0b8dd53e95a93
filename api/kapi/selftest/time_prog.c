/* The time self-tests' user program: raw system calls only, linked flat at 0x400000
   (time_prog.ld) and run by time_selftest.cc with rdi = the part to run. Results go to the
   page at DATA that the test shares: word 0 counts failed checks, word 1 holds the number
   of the first failed check, the rest are figures the test reads. The exit status is 0. */
typedef unsigned long u64;
typedef long i64;
typedef unsigned int u32;
typedef unsigned char u8;

#define DATA ((volatile u64*)0x600000)
#define BIG 0x10000000UL /* a 1 MiB + 4 KiB scratch area the test maps */

#include "raw_syscall.h"

enum {
  NR_rt_sigaction = 13,
  NR_nanosleep = 35,
  NR_getitimer = 36,
  NR_alarm = 37,
  NR_setitimer = 38,
  NR_exit = 60,
  NR_uname = 63,
  NR_gettimeofday = 96,
  NR_getrusage = 98,
  NR_sysinfo = 99,
  NR_times = 100,
  NR_getuid = 102,
  NR_setuid = 105,
  NR_getgroups = 115,
  NR_getpriority = 140,
  NR_time = 201,
  NR_sched_setaffinity = 203,
  NR_sched_getaffinity = 204,
  NR_clock_gettime = 228,
  NR_clock_getres = 229,
  NR_clock_nanosleep = 230,
  NR_prlimit64 = 302,
  NR_seccomp = 317,
  NR_getrandom = 318,
  NR_restart_syscall = 219,
  NR_mount = 165,
  NR_umount2 = 166,
};

struct ts {
  i64 s, ns;
};
struct tv {
  i64 s, us;
};
struct itv {
  struct tv interval, value;
};
struct sigact {
  u64 handler, flags, restorer, mask;
};

static u32 check_no;
static void check(int ok) {
  ++check_no;
  if (!ok) {
    if (DATA[0] == 0) DATA[1] = check_no;
    DATA[0]++;
  }
}
#define EQ(expr, want) check((i64)(expr) == (i64)(want))

static u64 mono_ns(void) {
  struct ts t;
  S2(NR_clock_gettime, 1, &t);
  return (u64)t.s * 1000000000UL + (u64)t.ns;
}

static inline u64 rdtsc(void) {
  u32 lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return ((u64)hi << 32) | lo;
}

static volatile u64 handled;
static void on_signal(int s) {
  (void)s;
  handled++;
}

static void set_handler(int sig, u64 flags) {
  struct sigact a = {(u64)on_signal, flags, 0, 0};
  EQ(S4(NR_rt_sigaction, sig, &a, 0, 8), 0);
}

static void memfill(void* p, u8 v, u64 n) {
  volatile u8* b = p;
  for (u64 i = 0; i < n; ++i) b[i] = v;
}

/* Clocks, resolution, the wall clock three ways, and the record pointer rules. */
static void part_clocks(void) {
  struct ts a, b;
  for (int i = 0; i < 100; ++i) {
    EQ(S2(NR_clock_gettime, 1, &a), 0);
    EQ(S2(NR_clock_gettime, 1, &b), 0);
    check(b.s > a.s || (b.s == a.s && b.ns >= a.ns));
    check(a.ns >= 0 && a.ns < 1000000000);
  }
  static const int known[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 11};
  for (unsigned i = 0; i < sizeof(known) / sizeof(known[0]); ++i) {
    EQ(S2(NR_clock_gettime, known[i], &a), 0);
    b.s = b.ns = -1;
    EQ(S2(NR_clock_getres, known[i], &b), 0);
    check(b.s == 0 && b.ns == 1000);
  }
  /* -1: a CPU clock of type 3; 0x80000000: the CPU clock of a process that does not exist. */
  static const int unknown[] = {99, 10, 12, -1, (int)0x80000000};
  for (unsigned i = 0; i < sizeof(unknown) / sizeof(unknown[0]); ++i) {
    EQ(S2(NR_clock_gettime, unknown[i], &a), -22);
    EQ(S2(NR_clock_getres, unknown[i], &a), -22);
  }
  /* The CPU clocks of id 0: -2 the calling thread's, -6 its process's (pthread_getcpuclockid
   * and clock_getcpuclockid make such ids). */
  static const int cpu[] = {-2, -6};
  for (unsigned i = 0; i < 2; ++i) {
    EQ(S2(NR_clock_gettime, cpu[i], &a), 0);
    EQ(S2(NR_clock_getres, cpu[i], &b), 0);
  }
  EQ(S2(NR_clock_getres, 1, 0), 0);
  EQ(S2(NR_clock_gettime, 1, (u64)&DATA[40] + 4), -14); /* misaligned */
  EQ(S2(NR_clock_gettime, 1, 0), -14);
  EQ(S2(NR_clock_gettime, 1, 0x3000), -14); /* unmapped */
  /* The wall clock: clock_gettime, gettimeofday and time agree. */
  struct tv t;
  i64 secs = 0;
  EQ(S2(NR_clock_gettime, 0, &a), 0);
  EQ(S2(NR_gettimeofday, &t, 0), 0);
  EQ(S1(NR_time, &secs), secs);
  check(t.s - a.s <= 1 && t.s >= a.s && secs >= t.s && secs - t.s <= 1);
  check(t.us >= 0 && t.us < 1000000);
  check(a.s > 1600000000); /* after 2020 */
  EQ(S2(NR_gettimeofday, 0, 0), 0);
  EQ(S2(NR_gettimeofday, 0x3000, 0), -14);
  /* The thread's CPU clock moves while it computes. */
  EQ(S2(NR_clock_gettime, 3, &a), 0);
  u64 t0 = mono_ns();
  while (mono_ns() - t0 < 30000000) {
  }
  EQ(S2(NR_clock_gettime, 2, &b), 0);
  i64 d = (b.s - a.s) * 1000000000 + (b.ns - a.ns);
  check(d >= 15000000 && d <= 1000000000);
}

/* Sleeping: argument checks, absolute sleeps in the past, short sleeps, an interrupted
   sleep's remaining time. */
static void part_sleep(void) {
  struct ts req = {0, 0}, rem = {-5, -5};
  EQ(S2(NR_nanosleep, &req, &rem), 0);
  req.ns = 1000000000;
  EQ(S2(NR_nanosleep, &req, 0), -22);
  req.s = -1, req.ns = 0;
  EQ(S2(NR_nanosleep, &req, 0), -22);
  req.s = 0, req.ns = -1;
  EQ(S2(NR_nanosleep, &req, 0), -22);
  EQ(S2(NR_nanosleep, 0, 0), -14);
  EQ(S2(NR_nanosleep, (u64)&DATA[40] + 4, 0), -14);
  req.s = 0, req.ns = 0;
  EQ(S4(NR_clock_nanosleep, 2, 0, &req, 0), -22);
  EQ(S4(NR_clock_nanosleep, 3, 0, &req, 0), -95); /* the thread's CPU clock has no sleep */
  req.ns = 1000000000;
  EQ(S4(NR_clock_nanosleep, 1, 0, &req, 0), -22);
  /* Absolute times in the past return at once, on both clocks. */
  u64 t0 = mono_ns();
  req.s = 1, req.ns = 0;
  EQ(S4(NR_clock_nanosleep, 1, 1, &req, 0), 0);
  EQ(S4(NR_clock_nanosleep, 0, 1, &req, 0), 0);
  /* Below the 1 s a relative sleep would take (each): a loaded host that stalls the
     machine a few hundred ms must not fail the check (it did at 200 ms). */
  check(mono_ns() - t0 < 1000000000);
  rem.s = rem.ns = -5;
  check(rem.s == -5 && rem.ns == -5);
  /* 20 ms relative and absolute. */
  t0 = mono_ns();
  req.s = 0, req.ns = 20000000;
  EQ(S2(NR_nanosleep, &req, &rem), 0);
  u64 t1 = mono_ns();
  check(t1 - t0 >= 20000000 && t1 - t0 < 200000000);
  check(rem.s == -5); /* untouched */
  struct ts dl;
  S2(NR_clock_gettime, 1, &dl);
  dl.ns += 20000000;
  if (dl.ns >= 1000000000) dl.s++, dl.ns -= 1000000000;
  EQ(S4(NR_clock_nanosleep, 1, 1, &dl, 0), 0);
  struct ts now;
  S2(NR_clock_gettime, 1, &now);
  check(now.s > dl.s || (now.s == dl.s && now.ns >= dl.ns));
  S2(NR_clock_gettime, 0, &dl);
  dl.ns += 20000000;
  if (dl.ns >= 1000000000) dl.s++, dl.ns -= 1000000000;
  EQ(S4(NR_clock_nanosleep, 0, 1, &dl, 0), 0);
  S2(NR_clock_gettime, 0, &now);
  check(now.s > dl.s || (now.s == dl.s && now.ns >= dl.ns));

  /* A 1 s sleep cut by SIGALRM from ITIMER_REAL after 0.3 s: EINTR, about 0.7 s left. */
  set_handler(14, 0);
  struct itv it = {{0, 0}, {0, 300000}};
  EQ(S3(NR_setitimer, 0, &it, 0), 0);
  req.s = 1, req.ns = 0;
  rem.s = rem.ns = -5;
  t0 = mono_ns();
  i64 ret = S2(NR_nanosleep, &req, &rem);
  t1 = mono_ns();
  DATA[8] = (u64)ret;
  DATA[9] = t1 - t0;
  EQ(ret, -4);
  EQ(handled, 1);
  /* The bounds leave room for a busy host that delivers the alarm late. */
  check(t1 - t0 >= 290000000 && t1 - t0 < 1000000000);
  i64 left = rem.s * 1000000000 + rem.ns;
  DATA[2] = (u64)left;
  check(left > 0 && left <= 710000000);
  /* The timer fired and is disarmed now. */
  struct itv got = {{9, 9}, {9, 9}};
  EQ(S2(NR_getitimer, 0, &got), 0);
  check(got.value.s == 0 && got.value.us == 0 && got.interval.s == 0 && got.interval.us == 0);
  /* An absolute sleep cut short leaves rem alone. */
  S2(NR_clock_gettime, 1, &dl);
  dl.s += 1;
  it.value.us = 100000;
  EQ(S3(NR_setitimer, 0, &it, 0), 0);
  rem.s = rem.ns = -5;
  EQ(S4(NR_clock_nanosleep, 1, 1, &dl, &rem), -4);
  EQ(handled, 2);
  check(rem.s == -5 && rem.ns == -5);
  /* A relative clock_nanosleep writes it. */
  it.value.us = 100000;
  EQ(S3(NR_setitimer, 0, &it, 0), 0);
  req.s = 1, req.ns = 0;
  EQ(S4(NR_clock_nanosleep, 0, 0, &req, &rem), -4);
  EQ(handled, 3);
  left = rem.s * 1000000000 + rem.ns;
  check(left > 0 && left <= 910000000);
}

/* Interval timers and alarm. */
static void part_timers(void) {
  struct itv it = {{0, 0}, {0, 500000}}, got, old;
  EQ(S3(NR_setitimer, 0, &it, 0), 0);
  EQ(S2(NR_getitimer, 0, &got), 0);
  check(got.value.s == 0 && got.value.us > 300000 && got.value.us <= 500000);
  check(got.interval.s == 0 && got.interval.us == 0);
  EQ(S3(NR_setitimer, 3, &it, 0), -22);
  EQ(S3(NR_setitimer, -1, &it, 0), -22);
  EQ(S2(NR_getitimer, 3, &got), -22);
  it.value.us = 1000000;
  EQ(S3(NR_setitimer, 0, &it, 0), -22);
  it.value.us = 0;
  it.interval.us = -1;
  EQ(S3(NR_setitimer, 0, &it, 0), -22);
  EQ(S2(NR_getitimer, 0, (u64)&DATA[40] + 4), -14);
  /* A null new disarms and hands back the old setting. */
  EQ(S3(NR_setitimer, 0, 0, &old), 0);
  check(old.value.s == 0 && old.value.us > 300000 && old.value.us <= 500000);
  EQ(S2(NR_getitimer, 0, &got), 0);
  check(got.value.s == 0 && got.value.us == 0);
  /* Virtual and Prof with an interval. */
  struct itv v = {{2, 0}, {3, 0}};
  EQ(S3(NR_setitimer, 1, &v, 0), 0);
  EQ(S2(NR_getitimer, 1, &got), 0);
  check(got.interval.s == 2 && got.interval.us == 0 && got.value.s <= 3 &&
        (got.value.s == 2 || got.value.s == 3));
  v.value.s = 0;
  EQ(S3(NR_setitimer, 1, &v, &old), 0);
  check(old.interval.s == 2);
  EQ(S2(NR_getitimer, 1, &got), 0);
  check(got.interval.s == 0 && got.value.s == 0 && got.value.us == 0);
  /* alarm: the previous remaining seconds, rounded; 0 disarms. */
  EQ(S1(NR_alarm, 5), 0);
  EQ(S1(NR_alarm, 10), 5);
  EQ(S2(NR_getitimer, 0, &got), 0);
  check(got.value.s == 9 || got.value.s == 10);
  EQ(S1(NR_alarm, 0), 10);
  EQ(S1(NR_alarm, 0), 0);
  it.value.us = 200000;
  it.interval.us = 0;
  EQ(S3(NR_setitimer, 0, &it, 0), 0);
  EQ(S1(NR_alarm, 0), 1); /* under a second pending: 1 */
  /* An interval timer fires repeatedly. */
  handled = 0;
  set_handler(14, 0x10000000); /* SA_RESTART */
  struct itv rep = {{0, 50000}, {0, 50000}};
  EQ(S3(NR_setitimer, 0, &rep, 0), 0);
  struct ts req = {0, 400000000};
  for (int i = 0; i < 20 && handled < 3; ++i) S2(NR_nanosleep, &req, 0);
  check(handled >= 3);
  EQ(S3(NR_setitimer, 0, 0, 0), 0);
}

/* times, getrusage, getpriority, affinity, identity and filter calls. */
static void part_info(void) {
  u64 t0 = mono_ns();
  while (mono_ns() - t0 < 50000000) {
  }
  struct {
    i64 u, s, cu, cs;
  } tm = {-1, -1, -1, -1};
  /* The ticks since boot lie between the monotonic clock's before and after the call
     (however long the host keeps the machine from running in between; a tick of slack
     below, where the two round apart). */
  struct ts up0;
  S2(NR_clock_gettime, 1, &up0);
  i64 ticks = S1(NR_times, &tm);
  check(ticks > 0);
  check(tm.u >= 0 && tm.s >= 0 && tm.cu == 0 && tm.cs == 0); /* no child reaped */
  check(tm.u + tm.s >= 2 && tm.u + tm.s <= 100); /* at least 50 ms: 5 ticks, less slack */
  DATA[3] = (u64)(tm.u + tm.s);
  struct ts up;
  S2(NR_clock_gettime, 1, &up);
  check(up0.s * 100 + up0.ns / 10000000 <= ticks + 1 && ticks <= up.s * 100 + up.ns / 10000000);
  EQ(S1(NR_times, 0) > 0, 1);
  EQ(S1(NR_times, 0x3000), -14);

  struct {
    struct tv u, s;
    i64 c[14];
  } ru;
  memfill(&ru, 0xff, sizeof(ru));
  EQ(S2(NR_getrusage, 1, &ru), 0);
  i64 ru_us = ru.u.s * 1000000 + ru.u.us + ru.s.s * 1000000 + ru.s.us;
  check(ru_us >= 20000 && ru.u.us < 1000000 && ru.s.us < 1000000);
  int zero = 1;
  for (int i = 0; i < 14; ++i) zero &= ru.c[i] == 0;
  check(zero);
  EQ(S2(NR_getrusage, 0, &ru), 0);
  check(ru.u.s * 1000000 + ru.u.us + ru.s.s * 1000000 + ru.s.us >= ru_us);
  EQ(S2(NR_getrusage, -1, &ru), 0); /* no child reaped */
  check(ru.u.s == 0 && ru.u.us == 0 && ru.s.s == 0 && ru.s.us == 0);
  EQ(S2(NR_getrusage, 2, 0x3000), -22);
  EQ(S2(NR_getrusage, -2, &ru), -22);
  EQ(S2(NR_getrusage, 0, (u64)&ru + 4), -14);
  EQ(S2(NR_getrusage, 0, 0x3000), -14);

  EQ(S2(NR_getpriority, 0, 0), 20);
  EQ(S2(NR_getpriority, 1, 0), 20);
  EQ(S2(NR_getpriority, 2, 0), 20);
  EQ(S2(NR_getpriority, 2, 1000), -3);
  EQ(S2(NR_getpriority, 0, 999999), -3);
  EQ(S2(NR_getpriority, 1, 999999), -3);
  EQ(S2(NR_getpriority, 3, 0), -22);
  EQ(S2(NR_getpriority, 0, DATA[4]), 20); /* the test's pid */

  u8 mask[8];
  memfill(mask, 0xee, 8);
  EQ(S3(NR_sched_getaffinity, 0, 8, mask), 8);
  check(mask[0] == 1 && mask[1] == 0 && mask[7] == 0);
  EQ(S3(NR_sched_getaffinity, 99999, 8, mask), -3);
  EQ(S3(NR_sched_getaffinity, -1, 8, mask), -3);
  EQ(S3(NR_sched_getaffinity, 0, 4, mask), -22);
  EQ(S3(NR_sched_getaffinity, 0, 0, mask), -22);
  EQ(S3(NR_sched_getaffinity, 0, 8, 0x3000), -14);
  mask[0] = 0;
  EQ(S3(NR_sched_setaffinity, 0, 8, mask), -22);
  mask[0] = 2;
  EQ(S3(NR_sched_setaffinity, 0, 8, mask), -22);
  EQ(S3(NR_sched_setaffinity, 0, 0, mask), -22);
  EQ(S3(NR_sched_setaffinity, 0, 8, 0x3000), -14);
  mask[0] = 0xff;
  EQ(S3(NR_sched_setaffinity, 0, 8, mask), 0);
  EQ(S3(NR_sched_setaffinity, -1, 8, mask), -3);
  EQ(S3(NR_sched_getaffinity, 0, 8, mask), 8);
  EQ(mask[0], 1);

  u32 groups[2] = {7, 7};
  EQ(S2(NR_getgroups, 0, 0), 1);
  EQ(S2(NR_getgroups, 0, groups), 1);
  check(groups[0] == 7);
  EQ(S2(NR_getgroups, 2, groups), 1);
  check(groups[0] == 0 && groups[1] == 7);
  EQ(S2(NR_getgroups, 1, (u64)groups + 2), -14);
  EQ(S2(NR_getgroups, -1, groups), -22);
  EQ(S1(NR_setuid, 1000), -22);
  EQ(S1(NR_setuid, 0), 0);
  EQ(S0(NR_getuid), 0);
  EQ(S3(NR_seccomp, 1, 0, 0), -22);
}

/* uname, sysinfo, prlimit64, getrandom. */
static void part_sys(void) {
  char u[390 + 8];
  memfill(u, 0x55, sizeof(u));
  EQ(S1(NR_uname, u + 1), 0); /* no alignment demand */
  static const char* want[] = {"Linux", "velmor-x", "10.0.0", "10.0.0", "x86_64"};
  for (int f = 0; f < 5; ++f) {
    const char* w = want[f];
    int i = 0;
    for (; w[i]; ++i) check(u[1 + 65 * f + i] == w[i]);
    for (; i < 65; ++i) check(u[1 + 65 * f + i] == 0);
  }
  int dn = 0;
  while (dn < 65 && u[1 + 65 * 5 + dn]) ++dn;
  EQ(dn, 32);
  check(u[391] == 0x55);
  EQ(S1(NR_uname, 0x3000), -14);

  struct {
    i64 uptime;
    u64 loads[3], totalram, freeram, shared, buffer, totalswap, freeswap;
    unsigned short procs, pad;
    u32 pad2;
    u64 th, fh;
    u32 unit, pad3;
  } si;
  memfill(&si, 0xff, sizeof(si));
  EQ(S1(NR_sysinfo, &si), 0);
  check(si.procs >= 1 && si.unit == 1 && si.totalram >= (16UL << 20));
  check(si.freeram > 0 && si.freeram <= si.totalram && si.uptime >= 0 && si.uptime < 100000);
  check(si.loads[0] == 0 && si.totalswap == 0 && si.th == 0);
  EQ(S1(NR_sysinfo, (u64)&si + 4), -14);

  struct {
    u64 cur, max;
  } lim = {1, 1}, nl;
  EQ(S4(NR_prlimit64, 0, 16, 0, &lim), -22);
  EQ(S4(NR_prlimit64, 0, 7, 0, &lim), 0);
  check(lim.cur == 1024 && lim.max == 1024);
  EQ(S4(NR_prlimit64, 0, 3, 0, &lim), 0);
  check(lim.cur == 0x800000 && lim.max == ~0UL);
  static const int unlimited[] = {0, 1, 2, 6, 9};
  for (int i = 0; i < 5; ++i) {
    EQ(S4(NR_prlimit64, 0, unlimited[i], 0, &lim), 0);
    check(lim.cur == ~0UL && lim.max == ~0UL);
  }
  nl.cur = 100, nl.max = 200;
  EQ(S4(NR_prlimit64, 0, 7, &nl, &lim), 0);
  check(lim.cur == 1024 && lim.max == 1024);
  EQ(S4(NR_prlimit64, DATA[4], 7, 0, &lim), 0); /* by pid */
  check(lim.cur == 100 && lim.max == 200);
  /* Root raises NOFILE's hard limit (up to nr_open, 1048576). */
  nl.cur = 100, nl.max = 4096;
  EQ(S4(NR_prlimit64, 0, 7, &nl, 0), 0);
  nl.cur = 300, nl.max = 200;
  EQ(S4(NR_prlimit64, 0, 7, &nl, 0), -22);
  EQ(S4(NR_prlimit64, 0, 7, 0, &lim), 0);
  check(lim.cur == 100 && lim.max == 4096);
  EQ(S4(NR_prlimit64, 999999, 7, 0, &lim), -3);
  EQ(S4(NR_prlimit64, 0, 7, 0, (u64)&lim + 4), -14);
  EQ(S4(NR_prlimit64, 0, 7, 0x3000, 0), -14);
  EQ(S4(NR_prlimit64, 0, 7, 0, 0), 0);

  u8 r[64];
  memfill(r, 0, sizeof(r));
  EQ(S3(NR_getrandom, r, 0, 0), 0);
  EQ(S3(NR_getrandom, 0, 0, 0), 0);
  EQ(S3(NR_getrandom, r, 1, 0), 1);
  EQ(S3(NR_getrandom, r + 1, 32, 1), 32);
  EQ(S3(NR_getrandom, r + 33, 31, 2), 31);
  int nz = 0;
  for (int i = 0; i < 64; ++i) nz += r[i] != 0;
  check(nz > 48);
  EQ(S3(NR_getrandom, r, 8, 6), -22);
  EQ(S3(NR_getrandom, r, 8, 8), -22);
  EQ(S3(NR_getrandom, 0x3000, 8, 0), -14);
  EQ(S3(NR_getrandom, BIG, 4096, 4), 4096);
  EQ(S3(NR_getrandom, BIG, 1 << 20, 0), 1 << 20);
  /* Bytes up to the end of the mapping, then a fault: a partial count. */
  i64 part = S3(NR_getrandom, BIG + (1 << 20), 1 << 20, 0);
  check(part >= 4096 - 512 && part <= 4096);
  DATA[5] = (u64)part;
  /* Spread: every byte value turns up in 1 MiB. */
  volatile u8* big = (volatile u8*)BIG;
  u64 seen[4] = {0, 0, 0, 0};
  for (u64 i = 0; i < (1 << 20); ++i) seen[big[i] >> 6] |= 1UL << (big[i] & 63);
  check(seen[0] == ~0UL && seen[1] == ~0UL && seen[2] == ~0UL && seen[3] == ~0UL);
}

/* Mounting over the test's tree: /mnt and /dir directories, /file a regular file. */
static void part_mount(void) {
  EQ(S4(NR_mount, "none", "/mnt", "tmpfs", 0), 0);
  EQ(S4(NR_mount, "none", "/mnt", "tmpfs", 0), -16);
  EQ(S4(NR_mount, "none", "/file", "tmpfs", 0), -20);
  EQ(S4(NR_mount, "none", "/missing", "tmpfs", 0), -2);
  EQ(S4(NR_mount, "none", "/missing", "proc", 0), -19);
  EQ(S4(NR_mount, "none", "/dir", "TMPFS", 0), -19);
  EQ(S4(NR_mount, "none", "/dir", "ext4", 0), -19);
  EQ(S4(NR_mount, "none", "/dir", "tmpfs ", 0), -19);
  EQ(S4(NR_mount, 0, "/dir", "tmpfs", 0), 0); /* tmpfs takes no source */
  EQ(S4(NR_mount, 0, "/dir", 0, 0x20), 0);     /* MS_REMOUNT of a mount's root */
  EQ(S2(NR_umount2, "/dir", 0), 0);
  EQ(S4(NR_mount, 0, "/dir", 0, 0x20), -22); /* of a plain directory */
  EQ(S4(NR_mount, "none", 0, "tmpfs", 0), -14);
  EQ(S4(NR_mount, "none", "/dir", 0x3000, 0), -14);
  EQ(S2(NR_umount2, "/dir", 0), -22);
  EQ(S2(NR_umount2, "/file", 0), -22);
  EQ(S2(NR_umount2, "/missing", 0), -2);
  EQ(S2(NR_umount2, "/", 0), -16);
  EQ(S2(NR_umount2, 0, 0), -14);
  EQ(S2(NR_umount2, "/mnt", -1), 0); /* flags are not examined */
  EQ(S2(NR_umount2, "/mnt", 0), -22);
  /* Bind and move mounts and propagation changes are not built. */
  EQ(S4(NR_mount, "/dir", "/mnt", "tmpfs", 0x1000), -22);
  EQ(S4(NR_mount, "/dir", "/mnt", "tmpfs", 0x2000), -22);
  EQ(S4(NR_mount, "none", "/mnt", "none", 1 << 18), -22);
  /* The other flags are not examined (read-only and nosymfollow are kept). */
  EQ(sys6(NR_mount, (i64) "x", (i64) "/mnt", (i64) "tmpfs", ~(i64)(0x20 | 0x3000 | (0xf << 17)),
          0x3000, 0),
     0);
  EQ(S4(NR_mount, "none", "mnt/", "tmpfs", 0), -16); /* relative, from the current dir */
  EQ(S2(NR_umount2, "mnt", 0), 0);
}

static i64 rusage_us(int who) {
  struct {
    struct tv u, s;
    i64 c[14];
  } ru;
  if (S2(NR_getrusage, who, &ru) != 0) return -1;
  return ru.u.s * 1000000 + ru.u.us + ru.s.s * 1000000 + ru.s.us;
}

/* Two threads: the burner computes 60 ms, then waits for the reader, which sleeps meanwhile
   and then asks for the children's (none reaped), its own and the process's times. */
static void part_burner(void) {
  u64 t0 = mono_ns();
  while (mono_ns() - t0 < 60000000) {
  }
  DATA[20] = 1;
  struct ts nap = {0, 5000000};
  while (DATA[21] == 0) S2(NR_nanosleep, &nap, 0);
}
static void part_reader(void) {
  struct ts nap = {0, 5000000};
  while (DATA[20] == 0) S2(NR_nanosleep, &nap, 0);
  const i64 children = rusage_us(-1), mine = rusage_us(1), all = rusage_us(0);
  DATA[22] = (u64)children;
  DATA[23] = (u64)mine;
  DATA[24] = (u64)all;
  check(children == 0); /* a thread is no child */
  check(mine >= 0 && mine < 45000);
  check(all >= 45000 + mine && all < 2000000);
  DATA[21] = 1;
}

/* A 300 ms sleep that the test stops at about 80 ms and continues 170 ms later: it goes on
   to its first deadline (restart_syscall), not for another 300 ms. The test judges the end
   and rem against the times it stopped and continued the process (DATA[28], DATA[29]). */
static void part_stopped_sleep(void) {
  EQ(S0(NR_restart_syscall), 0); /* nothing to restart */
  struct ts req = {0, 300000000}, rem = {-5, -5};
  DATA[25] = 1;
  u64 t0 = mono_ns();
  i64 ret = S2(NR_nanosleep, &req, &rem);
  u64 t1 = mono_ns();
  DATA[26] = (u64)ret;
  DATA[27] = t1 - t0;
  DATA[28] = t0;
  DATA[29] = (u64)(rem.s * 1000000000 + rem.ns);
  EQ(ret, 0);
  check(t1 - t0 >= 299000000);
}

/* Benchmarks: rdtsc cycles of N calls into DATA[10..]. */
static void part_bench(u64 n) {
  struct ts t, z = {0, 0};
  u64 c0 = rdtsc();
  for (u64 i = 0; i < n; ++i) S2(NR_clock_gettime, 1, &t);
  u64 c1 = rdtsc();
  for (u64 i = 0; i < n; ++i) S2(NR_nanosleep, &z, 0);
  u64 c2 = rdtsc();
  for (u64 i = 0; i < n / 10; ++i) S3(NR_getrandom, BIG, 4096, 0);
  u64 c3 = rdtsc();
  DATA[10] = c1 - c0;
  DATA[11] = c2 - c1;
  DATA[12] = c3 - c2;
  /* The parts of clock_gettime: the call with the clock read only (time(NULL)), and the
     call with nothing (getuid). */
  u64 c4 = rdtsc();
  for (u64 i = 0; i < n; ++i) S1(NR_time, 0);
  u64 c5 = rdtsc();
  for (u64 i = 0; i < n; ++i) S0(NR_getuid);
  u64 c6 = rdtsc();
  DATA[14] = c5 - c4;
  DATA[15] = c6 - c5;
  /* 1 ms sleeps: the mean nanoseconds slept. */
  struct ts ms = {0, 1000000};
  u64 m0 = mono_ns();
  for (int i = 0; i < 20; ++i) S2(NR_nanosleep, &ms, 0);
  DATA[13] = (mono_ns() - m0) / 20;
}

/* gcc may call these even in freestanding code. */
void* memset(void* d, int c, unsigned long n) {
  memfill(d, (u8)c, n);
  return d;
}
void* memcpy(void* d, const void* s, unsigned long n) {
  volatile u8* a = d;
  const volatile u8* b = s;
  for (unsigned long i = 0; i < n; ++i) a[i] = b[i];
  return d;
}

/* The entry: rdi = the part; DATA[4] holds the process id, DATA[7] the benchmark's count. */
__asm__(
    ".section .text.start,\"ax\",@progbits\n"
    ".globl _start\n"
    "_start:\n"
    "  andq $-16, %rsp\n"
    "  call cmain\n"
    "  ud2\n"
    ".previous\n");

__attribute__((used, noreturn)) void cmain(u64 part) {
  const u64 arg = DATA[7];
  switch (part) {
    case 0:
      part_clocks();
      break;
    case 1:
      part_sleep();
      break;
    case 2:
      part_timers();
      break;
    case 3:
      part_info();
      break;
    case 4:
      part_sys();
      break;
    case 5:
      part_bench(arg);
      break;
    case 6:
      part_mount();
      break;
    case 7:
      part_burner();
      break;
    case 8:
      part_reader();
      break;
    case 9:
      part_stopped_sleep();
      break;
  }
  DATA[6] = check_no;
  for (;;) S1(NR_exit, 0);
}
