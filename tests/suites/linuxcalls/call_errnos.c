/* Argument checks of built calls that the Linux Test Project's system-call tests reach, by
 * family: sleeping on a clock, the scheduling calls' bad pointers, masks and priorities, a
 * socket's forced buffer sizes, and capset's target. Built static with gcc and musl-gcc;
 * the output on Linux is the reference. Raw system calls throughout, so both C libraries
 * print the kernel's own answers. Each line is one fact. */
#define _GNU_SOURCE
#include <errno.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static const char* ename(int e) {
  switch (e) {
    case EFAULT:
      return "EFAULT";
    case EINVAL:
      return "EINVAL";
    case EPERM:
      return "EPERM";
    case ENOPROTOOPT:
      return "ENOPROTOOPT";
    default: {
      static char b[32];
      snprintf(b, sizeof b, "errno %d", e);
      return b;
    }
  }
}
static const char* res(long r) { return r < 0 ? ename(errno) : "ok"; }

/* An address no mapping covers (a page mapped and unmapped again). */
static void* unmapped(void) {
  void* p = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(p, 4096);
  return p;
}

/* ---- time ---- */

static void sleeping(void) {
  const struct {
    const char* name;
    int clock, flags;
    long sec, nsec;
    int null_req;
  } cases[] = {
      {"realtime 1 ns", CLOCK_REALTIME, 0, 0, 1, 0},
      {"monotonic 1 ns", CLOCK_MONOTONIC, 0, 0, 1, 0},
      {"monotonic absolute, past", CLOCK_MONOTONIC, TIMER_ABSTIME, 0, 0, 0},
      {"monotonic, unknown flag 2", CLOCK_MONOTONIC, 2, 0, 1, 0},
      {"clock -1", -1, 0, 0, 1, 0},
      {"clock 16", 16, 0, 0, 1, 0},
      {"nsec 1000000000", CLOCK_MONOTONIC, 0, 0, 1000000000, 0},
      {"nsec -1", CLOCK_MONOTONIC, 0, 0, -1, 0},
      {"sec -1", CLOCK_MONOTONIC, 0, -1, 0, 0},
      {"absolute, sec -1", CLOCK_MONOTONIC, TIMER_ABSTIME, -1, 0, 0},
      {"null request", CLOCK_MONOTONIC, 0, 0, 0, 1},
      {"clock 16, null request", 16, 0, 0, 0, 1},
      {"nsec -1, unmapped remainder", CLOCK_MONOTONIC, 0, 0, -1, 2},
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    struct timespec req = {cases[i].sec, cases[i].nsec};
    struct timespec* rq = cases[i].null_req == 1 ? NULL : &req;
    void* rem = cases[i].null_req == 2 ? unmapped() : NULL;
    printf("clock_nanosleep: %s %s\n", cases[i].name,
           res(syscall(SYS_clock_nanosleep, cases[i].clock, cases[i].flags, rq, rem)));
  }
  struct timespec bad = {-1, 0};
  printf("nanosleep: sec -1 %s\n", res(syscall(SYS_nanosleep, &bad, NULL)));
  printf("nanosleep: unmapped request %s\n", res(syscall(SYS_nanosleep, unmapped(), NULL)));
}

/* ---- scheduling ---- */

static void scheduling(void) {
  void* bad = unmapped();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  printf("sched: setaffinity unmapped mask %s\n",
         res(syscall(SYS_sched_setaffinity, 0, sizeof set, bad)));
  printf("sched: getaffinity unmapped mask %s\n",
         res(syscall(SYS_sched_getaffinity, 0, sizeof set, bad)));
  printf("sched: setaffinity 0 bytes %s\n", res(syscall(SYS_sched_setaffinity, 0, 0, &set)));
  CPU_ZERO(&set);
  CPU_SET(100, &set);
  printf("sched: setaffinity only cpu 100 %s\n",
         res(syscall(SYS_sched_setaffinity, 0, sizeof set, &set)));
  printf("sched: getscheduler after %ld\n", syscall(SYS_sched_getscheduler, 0));

  printf("sched: setscheduler unmapped param %s\n",
         res(syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, bad)));
  printf("sched: getparam unmapped param %s\n", res(syscall(SYS_sched_getparam, 0, bad)));
  const struct {
    const char* name;
    int policy, prio;
  } sets[] = {{"other -1", SCHED_OTHER, -1}, {"batch 1", SCHED_BATCH, 1},
              {"idle 0", SCHED_IDLE, 0},     {"rr 0", SCHED_RR, 0},
              {"rr 100", SCHED_RR, 100},     {"fifo -1", SCHED_FIFO, -1},
              {"policy -1", -1, 0},          {"reset-on-fork other", SCHED_OTHER | 0x40000000, 0}};
  for (unsigned i = 0; i < sizeof sets / sizeof sets[0]; i++) {
    struct sched_param sp = {.sched_priority = sets[i].prio};
    printf("sched: setscheduler %s %s\n", sets[i].name,
           res(syscall(SYS_sched_setscheduler, 0, sets[i].policy, &sp)));
  }
  struct sched_param sp = {.sched_priority = 0};
  syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, &sp);
  printf("sched: getscheduler at the end %ld\n", syscall(SYS_sched_getscheduler, 0));
}

/* ---- sockets ---- */

static void sockets(void) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  const struct {
    const char* name;
    int opt, value;
  } sizes[] = {{"SO_SNDBUFFORCE", SO_SNDBUFFORCE, 65536},
               {"SO_RCVBUFFORCE", SO_RCVBUFFORCE, 65536}};
  for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
    int v = sizes[i].value;
    printf("setsockopt %s %s\n", sizes[i].name,
           res(setsockopt(s, SOL_SOCKET, sizes[i].opt, &v, sizeof v)));
    socklen_t l = sizeof v;
    v = 0;
    long r =
        getsockopt(s, SOL_SOCKET, sizes[i].opt == SO_SNDBUFFORCE ? SO_SNDBUF : SO_RCVBUF, &v, &l);
    printf("getsockopt after %s %s %d\n", sizes[i].name, res(r), v);
    printf("getsockopt %s %s\n", sizes[i].name,
           res(getsockopt(s, SOL_SOCKET, sizes[i].opt, &v, &l)));
  }
  int neg = -1;
  printf("setsockopt SO_SNDBUFFORCE -1 %s\n",
         res(setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &neg, sizeof neg)));
  close(s);
}

/* ---- capabilities: capset sets the caller's own, never another process's ---- */

static void capabilities(void) {
  uint32_t hdr[2] = {0x20080522, 0}, data[6];
  syscall(SYS_capget, hdr, data);
  printf("capset: own, the current sets %s\n", res(syscall(SYS_capset, hdr, data)));
  hdr[1] = (uint32_t)getpid();
  printf("capset: own id, the current sets %s\n", res(syscall(SYS_capset, hdr, data)));
  hdr[1] = (uint32_t)getppid();
  printf("capset: the parent %s\n", res(syscall(SYS_capset, hdr, data)));
}

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  sleeping();
  scheduling();
  sockets();
  capabilities();
  return 0;
}
