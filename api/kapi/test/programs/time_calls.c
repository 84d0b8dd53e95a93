/* Time, timer, sleeping, system-information and resource calls as a libc program sees them.
   Built static with gcc and musl-gcc; prints only machine-independent facts (results, errno
   names, whether a figure lies in its range), so its output on Linux (time_calls.expected)
   and on talvex compare byte for byte. With the argument "guest" it prints instead the
   facts where talvex differs from Linux on purpose (uname texts, the one-byte affinity mask,
   misaligned records) or that only the guest fixes (sysinfo). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/times.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char* ename(int e) {
  switch (e) {
    case 0:
      return "0";
    case EPERM:
      return "EPERM";
    case ESRCH:
      return "ESRCH";
    case EINTR:
      return "EINTR";
    case EFAULT:
      return "EFAULT";
    case EINVAL:
      return "EINVAL";
    case EMFILE:
      return "EMFILE";
    case ENOSYS:
      return "ENOSYS";
    default:
      return "other";
  }
}
static const char* yes(int c) { return c ? "yes" : "no"; }

static int64_t ns_of(struct timespec t) { return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec; }
static int64_t mono(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return ns_of(t);
}
/* Computes until the process has used `ns` of CPU time (a loaded machine stretches the
   wall-clock time, not this). */
static void busy_cpu(int64_t ns) {
  struct timespec t;
  do {
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  } while (ns_of(t) < ns);
}

static int64_t cpu_ns(clockid_t id) {
  struct timespec t;
  clock_gettime(id, &t);
  return ns_of(t);
}
/* Uses 0.1 s of its own thread's CPU time. */
static void* burn_thread_cpu(void* arg) {
  const int64_t end = cpu_ns(CLOCK_THREAD_CPUTIME_ID) + 100000000;
  while (cpu_ns(CLOCK_THREAD_CPUTIME_ID) < end) {
  }
  return arg;
}

static volatile int alarms;
static void on_alarm(int s) {
  (void)s;
  alarms++;
}

static int guest(void);

/* Every clock id through the system call, and the record written to each kind of
   destination: a page not touched yet, one record across two untouched pages, a page shared
   copy-on-write with a forked child (the child's result must not reach the parent),
   read-only, inaccessible and unmapped pages. */
static void clock_ids_and_destinations(void) {
  static const struct {
    clockid_t id;
    const char* name;
  } ids[] = {{CLOCK_REALTIME, "REALTIME"},
             {CLOCK_MONOTONIC, "MONOTONIC"},
             {CLOCK_PROCESS_CPUTIME_ID, "PROCESS_CPUTIME_ID"},
             {CLOCK_THREAD_CPUTIME_ID, "THREAD_CPUTIME_ID"},
             {CLOCK_MONOTONIC_RAW, "MONOTONIC_RAW"},
             {CLOCK_REALTIME_COARSE, "REALTIME_COARSE"},
             {CLOCK_MONOTONIC_COARSE, "MONOTONIC_COARSE"},
             {CLOCK_BOOTTIME, "BOOTTIME"},
             {CLOCK_TAI, "TAI"},
             {10, "10"},
             {12, "12"},
             {99, "99"}};
  struct timespec real, t;
  syscall(SYS_clock_gettime, CLOCK_REALTIME, &real);
  for (size_t i = 0; i < sizeof ids / sizeof ids[0]; ++i) {
    t.tv_sec = -1, t.tv_nsec = -1;
    errno = 0;
    const int r = (int)syscall(SYS_clock_gettime, ids[i].id, &t);
    printf("clock_gettime %s: %d %s, in range: %s\n", ids[i].name, r, ename(errno),
           yes(r != 0 || (t.tv_sec >= 0 && t.tv_nsec >= 0 && t.tv_nsec < 1000000000)));
  }
  /* The wall clocks agree with each other, the boot clock does not trail the monotonic one. */
  struct timespec coarse, m, b;
  syscall(SYS_clock_gettime, CLOCK_REALTIME_COARSE, &coarse);
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &m);
  syscall(SYS_clock_gettime, CLOCK_BOOTTIME, &b);
  printf("REALTIME_COARSE within 0.1 s of REALTIME: %s, BOOTTIME >= MONOTONIC: %s\n",
         yes(ns_of(coarse) - ns_of(real) > -100000000 && ns_of(coarse) - ns_of(real) < 100000000),
         yes(ns_of(b) >= ns_of(m)));

  const long page = sysconf(_SC_PAGESIZE);
  char* fresh = mmap(NULL, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  char* ro = mmap(NULL, page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  char* none = mmap(NULL, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  char* gone = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(gone, page);
  const struct {
    const char* name;
    char* at;
  } dests[] = {{"untouched page", fresh},
               {"across two untouched pages", fresh + page - 8},
               {"read-only page", ro},
               {"PROT_NONE page", none},
               {"unmapped page", gone}};
  for (size_t i = 0; i < sizeof dests / sizeof dests[0]; ++i) {
    /* Re-map the pair so the second record again meets two untouched pages. */
    if (i == 1) {
      munmap(fresh, 2 * page);
      mmap(fresh, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    }
    errno = 0;
    int r = (int)syscall(SYS_clock_gettime, CLOCK_MONOTONIC, dests[i].at);
    printf("clock_gettime to %s: %d %s", dests[i].name, r, ename(errno));
    if (r == 0) {
      struct timespec got;
      memcpy(&got, dests[i].at, sizeof got);
      printf(", in range: %s",
             yes(got.tv_sec >= 0 && got.tv_nsec >= 0 && got.tv_nsec < 1000000000));
    }
    errno = 0;
    r = (int)syscall(SYS_gettimeofday, dests[i].at, NULL);
    printf("; gettimeofday: %d %s\n", r, ename(errno));
  }

  static struct timespec shared = {-1, -1};
  static struct timeval shared_tv = {-1, -1};
  const pid_t pid = fork();
  if (pid == 0) {
    const int ok = syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &shared) == 0 &&
                   shared.tv_sec >= 0 && syscall(SYS_gettimeofday, &shared_tv, NULL) == 0 &&
                   shared_tv.tv_sec > 0;
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  printf("copy-on-write page after fork: child %s, parent's records unchanged: %s\n",
         yes(WIFEXITED(status) && WEXITSTATUS(status) == 0),
         yes(shared.tv_sec == -1 && shared.tv_nsec == -1 && shared_tv.tv_sec == -1 &&
             shared_tv.tv_usec == -1));
  munmap(fresh, 2 * page);
  munmap(ro, page);
  munmap(none, page);
}

/* A thread unmaps and maps again the page a clock_gettime writes to while the caller goes
   on: every call returns 0 or fails with EFAULT, never anything else (nor ends the
   process). */
static char* volatile racing_page;
static volatile int racing_done;
static void* unmap_loop(void* arg) {
  (void)arg;
  const long page = sysconf(_SC_PAGESIZE);
  while (!racing_done) {
    munmap(racing_page, page);
    sched_yield();
    mmap(racing_page, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    sched_yield();
  }
  return 0;
}
static void clock_racing_unmap(void) {
  const long page = sysconf(_SC_PAGESIZE);
  racing_page = mmap(NULL, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  pthread_t th;
  if (pthread_create(&th, NULL, unmap_loop, NULL) != 0) {
    printf("clock_gettime racing munmap: no thread\n");
    return;
  }
  int other = 0;
  for (int i = 0; i < 20000; ++i) {
    errno = 0;
    const long r = syscall(SYS_clock_gettime, CLOCK_MONOTONIC, racing_page);
    if (r != 0 && errno != EFAULT) ++other;
    if (i % 64 == 0) sched_yield();
  }
  racing_done = 1;
  pthread_join(th, NULL);
  munmap(racing_page, page);
  printf("clock_gettime racing munmap: only 0 and EFAULT: %s\n", yes(other == 0));
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc > 1 && strcmp(argv[1], "guest") == 0) return guest();
  struct timespec a, b, c;
  int back = 0;
  /* libc's call (the vDSO where there is one) and the system call read one clock: neither
     runs behind the other, in either order. */
  static const clockid_t shared_clocks[] = {CLOCK_MONOTONIC, CLOCK_REALTIME, CLOCK_BOOTTIME};
  for (int i = 0; i < 1000; ++i) {
    const clockid_t id = shared_clocks[i % 3];
    clock_gettime(id, &a);
    syscall(SYS_clock_gettime, id, &b);
    clock_gettime(id, &c);
    back |= ns_of(b) < ns_of(a) || ns_of(c) < ns_of(b);
  }
  printf("monotonic never goes back: %s\n", yes(!back));
  errno = 0;
  int r = clock_gettime(99, &a);
  printf("clock_gettime(99): %d %s\n", r, ename(errno));
  r = clock_getres(CLOCK_MONOTONIC, &a);
  printf("clock_getres: %d, at most 1 us: %s\n", r, yes(a.tv_sec == 0 && a.tv_nsec <= 1000));
  printf("clock_getres(NULL): %d\n", clock_getres(CLOCK_REALTIME, NULL));
  struct timeval tv;
  gettimeofday(&tv, NULL);
  time_t t = time(NULL);
  // Linux's time() reads the coarse clock, which may trail gettimeofday by a tick across a
  // second boundary.
  printf("time and gettimeofday agree: %s\n", yes(t - tv.tv_sec >= -1 && t - tv.tv_sec <= 1));
  errno = 0;
  r = (int)syscall(SYS_gettimeofday, (void*)8, NULL);
  printf("gettimeofday into an unmapped buffer: %d %s\n", r, ename(errno));
  errno = 0;
  r = (int)syscall(SYS_gettimeofday, NULL, (void*)8);
  printf("gettimeofday zone into an unmapped buffer: %d %s\n", r, ename(errno));

  /* The vDSO: AT_SYSINFO_EHDR names an ELF image, and what the C library reads through it
     lies between two readings of the system call. */
  const unsigned char* ehdr = (const unsigned char*)getauxval(AT_SYSINFO_EHDR);
  printf("AT_SYSINFO_EHDR names an ELF image: %s\n",
         yes(ehdr != NULL && memcmp(ehdr, "\177ELF", 4) == 0));
  const clockid_t vclocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_MONOTONIC_RAW, CLOCK_BOOTTIME,
                               CLOCK_TAI};
  for (size_t i = 0; i < sizeof vclocks / sizeof vclocks[0]; ++i) {
    struct timespec s0, v, s1;
    int ordered = 1;
    for (int k = 0; k < 100; ++k) {
      syscall(SYS_clock_gettime, vclocks[i], &s0);
      r = clock_gettime(vclocks[i], &v);
      syscall(SYS_clock_gettime, vclocks[i], &s1);
      ordered &= r == 0 && ns_of(s0) <= ns_of(v) && ns_of(v) <= ns_of(s1);
    }
    printf("clock %d through the C library between two system calls: %s\n", (int)vclocks[i],
           yes(ordered));
  }
  {
    struct timeval s0, v, s1;
    syscall(SYS_gettimeofday, &s0, NULL);
    r = gettimeofday(&v, NULL);
    syscall(SYS_gettimeofday, &s1, NULL);
    const int64_t u0 = (int64_t)s0.tv_sec * 1000000 + s0.tv_usec,
                  uv = (int64_t)v.tv_sec * 1000000 + v.tv_usec,
                  u1 = (int64_t)s1.tv_sec * 1000000 + s1.tv_usec;
    printf("gettimeofday between two system calls: %d %s\n", r, yes(u0 <= uv && uv <= u1));
    // Linux's time call reads the seconds of the last tick, while musl's time() reads the
    // precise clock: in the last tick of a second it is a second ahead. A few tries, a tick
    // or two apart.
    int time_ordered = 0;
    for (int k = 0; k < 5 && !time_ordered; k++) {
      time_t t0 = (time_t)syscall(SYS_time, NULL), tv = 0, t1;
      time_t tr = time(&tv);
      t1 = (time_t)syscall(SYS_time, NULL);
      time_ordered = t0 <= tr && tr <= t1 && tv == tr;
      if (!time_ordered) usleep(20000);
    }
    printf("time between two system calls, stored: %s\n", yes(time_ordered));
    printf("CLOCK_PROCESS_CPUTIME_ID through the C library: %d\n",
           clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a));
    printf("sched_getcpu: %s\n", yes(sched_getcpu() >= 0));
  }
  clock_ids_and_destinations();
  clock_racing_unmap();

  struct timespec req = {0, 0}, rem = {0, 0};
  printf("nanosleep {0, 0}: %d\n", nanosleep(&req, NULL));
  req.tv_nsec = 1000000000;
  errno = 0;
  r = nanosleep(&req, NULL);
  printf("nanosleep tv_nsec 1e9: %d %s\n", r, ename(errno));
  req.tv_sec = 1, req.tv_nsec = 0;
  printf("clock_nanosleep absolute in the past: %d\n",
         clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &req, NULL));
  printf("clock_nanosleep CLOCK_THREAD_CPUTIME_ID: %s\n",
         ename(clock_nanosleep(CLOCK_THREAD_CPUTIME_ID, 0, &req, NULL)));

  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, NULL);
  struct itimerval it = {{0, 0}, {0, 300000}}, got;
  setitimer(ITIMER_REAL, &it, NULL);
  req.tv_sec = 1, req.tv_nsec = 0;
  errno = 0;
  int64_t t0 = mono();
  r = nanosleep(&req, &rem);
  int64_t slept = mono() - t0;
  printf("1 s nanosleep cut by SIGALRM at 0.3 s: %d %s, alarms %d\n", r, ename(errno), alarms);
  /* The alarm may come late on a loaded host, but never early; whenever the sleep ended,
     what it slept and rem add up to the second asked (rem is what was left at the wake;
     only the few instructions around the call lie outside the sleep). */
  printf("  cut after 0.3 s: %s, slept plus rem about 1 s: %s\n",
         yes(slept > 250000000 && slept < 1000000000 && ns_of(rem) > 0),
         yes(slept + ns_of(rem) > 950000000 && slept + ns_of(rem) < 1250000000));
  it.it_value.tv_usec = 500000;
  setitimer(ITIMER_REAL, &it, NULL);
  getitimer(ITIMER_REAL, &got);
  printf("getitimer after setitimer 0.5 s: %s\n",
         yes(got.it_value.tv_sec == 0 && got.it_value.tv_usec > 400000 &&
             got.it_value.tv_usec <= 500000));
  it.it_value.tv_usec = 0;
  setitimer(ITIMER_REAL, &it, &got);
  printf("setitimer disarm returns the old value: %s\n", yes(got.it_value.tv_usec > 400000));
  errno = 0;
  r = setitimer(3, &it, NULL);
  printf("setitimer which 3: %d %s\n", r, ename(errno));
  const unsigned first = alarm(5);
  printf("alarm: %u then %u\n", first, alarm(0));

  /* 0.2 s more of CPU, measured from what the process has used so far (under a loaded host
     the calls above may have used more than that already). */
  struct tms tm0, tm;
  times(&tm0);
  busy_cpu(cpu_ns(CLOCK_PROCESS_CPUTIME_ID) + 200000000);
  clock_t ticks = times(&tm);
  const long used = (long)(tm.tms_utime + tm.tms_stime - tm0.tms_utime - tm0.tms_stime);
  printf("CLK_TCK: %ld\n", sysconf(_SC_CLK_TCK));
  printf("times: 0.2 s of CPU in ticks: %s, result moves: %s\n", yes(used >= 15 && used <= 60),
         yes(ticks != (clock_t)-1));
  /* The process's CPU clock and times() count every thread's time, an ended thread's too. */
  const int64_t proc0 = cpu_ns(CLOCK_PROCESS_CPUTIME_ID);
  times(&tm0);
  pthread_t burner;
  if (pthread_create(&burner, NULL, burn_thread_cpu, NULL) == 0) {
    pthread_join(burner, NULL);
    times(&tm);
    printf("an ended thread's 0.1 s of CPU in the process clock: %s, in times: %s\n",
           yes(cpu_ns(CLOCK_PROCESS_CPUTIME_ID) - proc0 >= 100000000),
           yes(tm.tms_utime + tm.tms_stime - tm0.tms_utime - tm0.tms_stime >= 8));
  }
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  printf("getrusage: at least 0.15 s: %s\n",
         yes(ru.ru_utime.tv_sec * 1000000 + ru.ru_utime.tv_usec + ru.ru_stime.tv_sec * 1000000 +
                 ru.ru_stime.tv_usec >=
             150000));
  errno = 0;
  r = getrusage(2, &ru);
  printf("getrusage who 2: %d %s\n", r, ename(errno));
  errno = 0;
  r = getpriority(PRIO_PROCESS, 0);
  printf("getpriority: %d %s\n", r, ename(errno));

  static unsigned char big[1 << 20];
  printf("getrandom 0, 1, 4096, 1 MiB: %ld %ld %ld %ld\n", (long)getrandom(big, 0, 0),
         (long)getrandom(big, 1, 0), (long)getrandom(big, 4096, 0),
         (long)getrandom(big, sizeof(big), 0));
  errno = 0;
  r = (int)syscall(SYS_getrandom, big, 8, GRND_RANDOM | 0x4);
  printf("getrandom RANDOM|INSECURE: %d %s\n", r, ename(errno));

  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = 64;
  printf("setrlimit NOFILE 64: %d\n", setrlimit(RLIMIT_NOFILE, &rl));
  int last = -1, n = 0;
  for (;;) {
    int fd = open("/dev/null", O_RDONLY);
    if (fd < 0) break;
    last = fd;
    ++n;
  }
  printf("opened until %s: highest descriptor %d\n", ename(errno), last);
  for (int fd = 3; fd <= last; ++fd) close(fd);
  struct rlimit as;
  getrlimit(RLIMIT_AS, &as);
  printf("RLIMIT_AS unlimited: %s\n", yes(as.rlim_cur == RLIM_INFINITY));

  return 0;
}

static int guest(void) {
  int r;
  struct utsname u;
  uname(&u);
  printf("uname: %s %s %s %s %s domain length %zu\n", u.sysname, u.nodename, u.release, u.version,
         u.machine, strlen(u.domainname));
  unsigned char mask[128];
  memset(mask, 0xee, sizeof(mask));
  long bytes = syscall(SYS_sched_getaffinity, 0, sizeof(mask), mask);
  printf("sched_getaffinity: %ld bytes, mask %#x\n", bytes, mask[0]);
  char raw[32];
  errno = 0;
  r = (int)syscall(SYS_clock_gettime, CLOCK_MONOTONIC, raw + 4);
  printf("clock_gettime misaligned by 4: %d %s\n", r, ename(errno));
  /* No POSIX timers: refused, so that a program falls back to alarm. */
  errno = 0;
  long tr = syscall(SYS_timer_create, CLOCK_MONOTONIC, NULL, raw + 8);
  printf("timer_create: %ld %s\n", tr, ename(errno));
  struct sysinfo si;
  sysinfo(&si);
  printf("sysinfo: procs %s, mem_unit %u, ram %s\n", yes(si.procs >= 1), si.mem_unit,
         yes(si.totalram > 0 && si.freeram > 0 && si.freeram <= si.totalram));
  return 0;
}
