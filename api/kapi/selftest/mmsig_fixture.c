/* A static C-library program for the self-tests of the memory-mapping, signal and futex
   calls: glibc's start-up (TLS through arch_prctl, brk, mmap, mprotect of RELRO), malloc and
   realloc, the mapping calls' answers, signals and waits. Each failed check prints
   "FAIL <what>"; benchmark lines print "BENCH <name> <value> cycles"; the exit status is the
   number of failures. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* The futex operations (musl has no <linux/futex.h>). */
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_FD 2
#define FUTEX_CMP_REQUEUE 4
#define FUTEX_WAKE_OP 5
#define FUTEX_WAIT_BITSET 9
#define FUTEX_PRIVATE_FLAG 128
#define FUTEX_CLOCK_REALTIME 256
#define FUTEX_WAIT_PRIVATE (FUTEX_WAIT | FUTEX_PRIVATE_FLAG)

static int failures;
/* Checks where talvex's answer differs from Linux's on purpose run only there. */
static int on_talvex;

#define CHECK(cond)                                    \
  do {                                                 \
    if (!(cond)) {                                     \
      printf("FAIL %s:%d %s\n", __func__, __LINE__, #cond); \
      failures++;                                      \
    }                                                  \
  } while (0)
/* A call that must fail with errno e. */
#define CHECK_ERR(call, e)                                                      \
  do {                                                                          \
    errno = 0;                                                                  \
    long r_ = (long)(call);                                                     \
    if (r_ != -1 || errno != (e)) {                                             \
      printf("FAIL %s:%d %s = %ld errno %d (want %d)\n", __func__, __LINE__, #call, r_, \
             errno, (e));                                                       \
      failures++;                                                               \
    }                                                                           \
  } while (0)

static inline uint64_t rdtsc(void) {
  uint32_t lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return ((uint64_t)hi << 32) | lo;
}

static long futex(uint32_t* uaddr, int op, uint32_t val, const struct timespec* ts,
                  uint32_t* uaddr2, uint32_t val3) {
  return syscall(SYS_futex, uaddr, op, val, ts, uaddr2, val3);
}

static void test_malloc(void) {
  /* Sizes from 1 byte to 2 MiB (11 MiB in all, for small machines too), some through brk,
     the large ones through mmap. */
  unsigned seed = 12345;
  void* blocks[64];
  size_t sizes[64];
  for (int i = 0; i < 64; i++) {
    seed = seed * 1103515245 + 12345;
    sizes[i] = (size_t)1 << ((seed >> 16) % 22);
    blocks[i] = malloc(sizes[i]);
    CHECK(blocks[i] != NULL);
    if (blocks[i]) memset(blocks[i], i, sizes[i]);
  }
  for (int i = 0; i < 64; i++) {
    unsigned char* b = blocks[i];
    if (b) CHECK(b[0] == (unsigned char)i && b[sizes[i] - 1] == (unsigned char)i);
    free(b);
  }
  /* realloc growth keeps the bytes (large blocks move with mremap). */
  size_t n = 1000;
  unsigned char* p = malloc(n);
  for (size_t i = 0; i < n; i++) p[i] = (unsigned char)(i * 7);
  while (n < (4u << 20)) {
    size_t m = n * 3;
    p = realloc(p, m);
    CHECK(p != NULL);
    if (!p) return;
    CHECK(p[n - 1] == (unsigned char)((n - 1) * 7) && p[0] == 0);
    for (size_t i = n; i < m; i++) p[i] = (unsigned char)(i * 7);
    n = m;
  }
  free(p);
}

static sigjmp_buf fault_jmp;
static volatile int fault_signo;
static void on_fault(int s) {
  fault_signo = s;
  siglongjmp(fault_jmp, 1);
}

/* Whether writing to p faults (caught through SIGSEGV). */
static int write_faults(volatile char* p) {
  fault_signo = 0;
  if (sigsetjmp(fault_jmp, 1) == 0) {
    *p = 1;
    return 0;
  }
  return fault_signo == SIGSEGV;
}

static void test_mmap(void) {
  const long pg = 4096;
  CHECK_ERR(mmap(0, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), EINVAL);
  CHECK_ERR(mmap(0, pg, PROT_READ, MAP_SHARED_VALIDATE | MAP_ANONYMOUS | 0x400000, -1, 0),
            on_talvex ? EOPNOTSUPP : EINVAL); /* Linux validates file mappings only */
  CHECK_ERR(mmap(0, pg, PROT_READ, MAP_PRIVATE, -1, 0), EBADF);
  char* a = mmap(0, 4 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  CHECK(a != MAP_FAILED);
  /* Unknown bits with PRIVATE are dropped; ANONYMOUS ignores fd. */
  char* u = mmap(0, pg, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | 0x80, 5, 0);
  CHECK(u != MAP_FAILED);
  munmap(u, pg);
  a[0] = 'x';
  CHECK_ERR(mmap(a, pg, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0),
            EEXIST);
  /* FIXED replaces: fresh zero page; FIXED inside a page is EINVAL and changes nothing. */
  char* f = mmap(a, 100, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  CHECK(f == a);
  CHECK(a[0] == 0);
  a[0] = 'x';
  CHECK_ERR(mmap(a + 0x123, 100, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                 -1, 0),
            EINVAL);
  CHECK(a[0] == 'x');
  if (on_talvex) {
    /* HUGE with length 1: a 2 MiB-aligned area (Linux needs reserved huge pages). */
    char* h = mmap(0, 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_HUGETLB, -1, 0);
    CHECK(h != MAP_FAILED && ((uintptr_t)h & 0x1fffff) == 0);
    if (h != MAP_FAILED) {
      h[0x1fffff] = 1;
      munmap(h, 0x200000);
    }
  }
  CHECK_ERR(munmap(a + 1, pg), EINVAL);
  if (on_talvex) CHECK_ERR(mprotect(a, pg, 8), EINVAL); /* Linux takes it as PROT_SEM */
  CHECK_ERR(mprotect(a, pg, PROT_READ | PROT_GROWSDOWN | PROT_GROWSUP), EINVAL);
  /* mprotect to read-only: a write faults; back to writable: it works. */
  CHECK(mprotect(a + pg, pg, PROT_READ) == 0);
  CHECK(write_faults(a + pg));
  CHECK(mprotect(a + pg, pg, PROT_READ | PROT_WRITE) == 0);
  CHECK(!write_faults(a + pg));
  /* A null access is SIGSEGV too. */
  CHECK(write_faults((volatile char*)0));
  /* mincore: resident pages, a null vector, an address in no area. */
  unsigned char vec[4] = {9, 9, 9, 9};
  a[2 * pg] = 1;
  CHECK(mincore(a, 4 * pg, vec) == 0);
  CHECK(vec[2] == 1 && vec[3] == 0);
  CHECK_ERR(mincore(a, pg, NULL), EFAULT);
  CHECK(munmap(a, 4 * pg) == 0);
  CHECK_ERR(mincore(a, pg, vec), ENOMEM);
  /* madvise(DONTNEED): private anonymous pages read as zero again. */
  char* d = mmap(0, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  memset(d, 0x5a, 2 * pg);
  CHECK(madvise(d, 2 * pg, MADV_DONTNEED) == 0);
  CHECK(d[0] == 0 && d[2 * pg - 1] == 0);
  CHECK_ERR(madvise(d, pg, 7), EINVAL);
  CHECK_ERR(madvise(d + 1, pg, MADV_NORMAL), EINVAL);
  CHECK(msync(d, pg, MS_SYNC) == 0);
  CHECK_ERR(msync(d, pg, MS_SYNC | MS_ASYNC), EINVAL);
  munmap(d, 2 * pg);
  /* mremap: in place when the next pages are free, else a move with MAYMOVE only. */
  char* r = mmap(0, 3 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  CHECK(munmap(r + pg, 2 * pg) == 0);
  r[0] = 'r';
  CHECK(mremap(r, pg, 3 * pg, 0) == r);
  CHECK(r[0] == 'r' && r[3 * pg - 1] == 0);
  char* block = mmap(r + 3 * pg, pg, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  if (on_talvex) CHECK(block == r + 3 * pg);
  if (block == r + 3 * pg) CHECK_ERR(mremap(r, 3 * pg, 5 * pg, 0), ENOMEM);
  char* moved = mremap(r, 3 * pg, 5 * pg, MREMAP_MAYMOVE);
  CHECK(moved != MAP_FAILED && moved != r);
  if (moved != MAP_FAILED) {
    CHECK(moved[0] == 'r' && moved[5 * pg - 1] == 0);
    CHECK_ERR(mincore(r, pg, vec), ENOMEM); /* the old place is gone */
    CHECK(mremap(moved, 5 * pg, pg, 0) == moved);
    munmap(moved, pg);
  }
  /* FIXED needs MAYMOVE. */
  if (block != MAP_FAILED)
    CHECK_ERR(mremap(block, pg, 2 * pg, MREMAP_FIXED, (void*)0x10000000), EINVAL);
  if (block != MAP_FAILED) munmap(block, pg);
  /* brk: the current top, growth by 64 KiB + 1, a refused target. */
  char* top = sbrk(0);
  char* want = top + 0x10001;
  CHECK((char*)syscall(SYS_brk, want) == want);
  want[-1] = 1;
  if (on_talvex) CHECK((char*)syscall(SYS_brk, (void*)0x70000000) == want); /* the heap's end */
  CHECK((char*)syscall(SYS_brk, top) == top);
}

static volatile int handled;
static volatile int handled_code;
static volatile int handled_value;
static void on_usr(int s, siginfo_t* si, void* uc) {
  (void)uc;
  handled = s;
  handled_code = si->si_code;
  handled_value = si->si_value.sival_int;
}

/* SIGALRM for pause(): the alarm is armed again, so a pause entered after the alarm came
   (a loaded host can stall the machine longer than its second) still ends. */
static void on_alarm(int s) {
  handled = s;
  alarm(1);
}

static double monotonic_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void test_signals(void) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = on_usr;
  sa.sa_flags = SA_SIGINFO;
  CHECK(sigaction(SIGUSR1, &sa, NULL) == 0);
  CHECK(sigaction(SIGUSR2, &sa, NULL) == 0);
  CHECK(sigaction(SIGKILL, NULL, &old) == 0); /* read, never changed */
  CHECK_ERR(sigaction(SIGKILL, &sa, NULL), EINVAL);
  CHECK_ERR(syscall(SYS_rt_sigaction, SIGUSR1, NULL, &old, 16), EINVAL);
  /* SIG_BLOCK of {SIGKILL, SIGUSR1} blocks only SIGUSR1; a bad how still writes oldset. */
  sigset_t set, got;
  sigemptyset(&set);
  sigaddset(&set, SIGKILL);
  sigaddset(&set, SIGUSR1);
  CHECK(sigprocmask(SIG_BLOCK, &set, NULL) == 0);
  CHECK(sigprocmask(SIG_BLOCK, NULL, &got) == 0);
  CHECK(sigismember(&got, SIGUSR1) && !sigismember(&got, SIGKILL));
  uint64_t raw_old = 0;
  uint64_t raw_set = 0;
  CHECK_ERR(syscall(SYS_rt_sigprocmask, 3, &raw_set, &raw_old, 8), EINVAL);
  /* The old mask is written before how is checked (Linux leaves it). */
  if (on_talvex) CHECK(raw_old == (1ull << (SIGUSR1 - 1)));
  CHECK(syscall(SYS_rt_sigprocmask, 3, NULL, &raw_old, 8) == 0);
  /* A blocked signal stays pending; sigtimedwait takes it with its information. */
  raise(SIGUSR1);
  CHECK(handled == 0);
  CHECK(sigpending(&got) == 0 && sigismember(&got, SIGUSR1));
  struct timespec zero = {0, 0};
  siginfo_t si;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  CHECK(sigtimedwait(&set, &si, &zero) == SIGUSR1);
  CHECK(si.si_signo == SIGUSR1);
  /* raise is tgkill (SI_TKILL); glibc's sigtimedwait shows that as SI_USER. */
  CHECK(si.si_code == SI_TKILL || si.si_code == SI_USER);
  CHECK(si.si_pid == getpid());
  CHECK_ERR(sigtimedwait(&set, &si, &zero), EAGAIN);
  struct timespec bad = {0, 1000000000};
  CHECK_ERR(sigtimedwait(&set, &si, &bad), EINVAL);
  bad.tv_sec = -1;
  bad.tv_nsec = 0;
  CHECK_ERR(sigtimedwait(&set, &si, &bad), EINVAL);
  struct timespec short_wait = {0, 100000000};
  CHECK_ERR(sigtimedwait(&set, &si, &short_wait), EAGAIN);
  /* sigsuspend: the pending signal runs its handler, EINTR, the old mask comes back. */
  raise(SIGUSR1);
  sigset_t none;
  sigemptyset(&none);
  CHECK_ERR(sigsuspend(&none), EINTR);
  CHECK(handled == SIGUSR1);
  CHECK(sigprocmask(SIG_BLOCK, NULL, &got) == 0 && sigismember(&got, SIGUSR1));
  /* sigqueue to itself: the value arrives. */
  handled = 0;
  union sigval v = {.sival_int = 77};
  CHECK(sigqueue(getpid(), SIGUSR2, v) == 0);
  CHECK(handled == SIGUSR2 && handled_code == SI_QUEUE && handled_value == 77);
  /* kill: errors and the existence check. */
  CHECK_ERR(kill(INT_MIN, 0), ESRCH);
  CHECK_ERR(kill(999999, 0), ESRCH);
  CHECK_ERR(kill(getpid(), 65), EINVAL);
  CHECK(kill(getpid(), 0) == 0);
  CHECK(kill(-1, 0) == 0);
  CHECK_ERR(syscall(SYS_tgkill, getpid(), 999999, SIGUSR2), ESRCH);
  /* tkill(0) names the caller; tgkill of the caller. */
  handled = 0;
  CHECK(syscall(SYS_tgkill, getpid(), gettid(), SIGUSR2) == 0);
  CHECK(handled == SIGUSR2);
  /* sigaltstack: SS_DISABLE needs no size; 2047 is too small; other flags are refused. */
  stack_t ss = {.ss_sp = NULL, .ss_flags = SS_DISABLE, .ss_size = 0};
  CHECK(sigaltstack(&ss, NULL) == 0);
  static char alt[8192];
  ss.ss_sp = alt;
  ss.ss_flags = 0;
  ss.ss_size = 2047;
  CHECK_ERR(sigaltstack(&ss, NULL), ENOMEM);
  ss.ss_size = 2048;
  CHECK(sigaltstack(&ss, NULL) == 0);
  ss.ss_flags = 5;
  CHECK_ERR(sigaltstack(&ss, NULL), EINVAL);
  /* The old record: the padding after the 4-byte flags reads as zero. */
  unsigned char old_ss[sizeof(stack_t)];
  memset(old_ss, 0xa5, sizeof old_ss);
  CHECK(sigaltstack(NULL, (stack_t*)old_ss) == 0);
  CHECK(old_ss[12] == 0 && old_ss[13] == 0 && old_ss[14] == 0 && old_ss[15] == 0);
  CHECK(((stack_t*)old_ss)->ss_size == 2048 && ((stack_t*)old_ss)->ss_sp == alt);
  /* alarm and pause: SIGALRM ends the pause. The raw call (musl's alarm() is setitimer)
     answers the seconds left of the earlier alarm, rounded to the nearest (a part second
     left counts as one): 100 less what passed between the calls. */
  handled = 0;
  struct sigaction sa_alarm;
  memset(&sa_alarm, 0, sizeof(sa_alarm));
  sa_alarm.sa_handler = on_alarm;
  CHECK(sigaction(SIGALRM, &sa_alarm, NULL) == 0);
  const double before = monotonic_s();
  CHECK(syscall(SYS_alarm, 100) == 0);
  const long left = syscall(SYS_alarm, 1);
  const double passed = monotonic_s() - before;
  CHECK(left <= 100 && left >= 100 - (long)passed - 1);
  CHECK_ERR(pause(), EINTR);
  CHECK(handled == SIGALRM);
  alarm(0);
  sigprocmask(SIG_SETMASK, &none, NULL);
}

static void test_futex(void) {
  static uint32_t word = 1;
  struct timespec zero = {0, 0};
  CHECK_ERR(futex(&word, FUTEX_WAIT, 2, NULL, NULL, 0), EAGAIN);
  CHECK_ERR(futex(&word, FUTEX_WAIT_PRIVATE, 1, &zero, NULL, 0), ETIMEDOUT);
  struct timespec bad = {0, 1000000000};
  CHECK_ERR(futex(&word, FUTEX_WAIT, 1, &bad, NULL, 0), EINVAL);
  /* A misaligned word: EINVAL. */
  CHECK_ERR(futex((uint32_t*)((char*)&word + 2), FUTEX_WAIT, 1, NULL, NULL, 0), EINVAL);
  /* WAIT_BITSET takes an absolute CLOCK_MONOTONIC time: one in the past ends at once. */
  struct timespec past = {1, 0};
  CHECK_ERR(futex(&word, FUTEX_WAIT_BITSET, 1, &past, NULL, ~0u), ETIMEDOUT);
  CHECK_ERR(futex(&word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, 1, &past, NULL, ~0u),
            ETIMEDOUT);
  /* A relative 50 ms wait for WAIT. */
  struct timespec t50 = {0, 50000000};
  CHECK_ERR(futex(&word, FUTEX_WAIT, 1, &t50, NULL, 0), ETIMEDOUT);
  CHECK(futex(&word, FUTEX_WAKE, 1, NULL, NULL, 0) == 0);
  if (on_talvex) CHECK_ERR(futex(&word, FUTEX_WAKE_OP, 1, NULL, NULL, 0), ENOSYS);
  CHECK_ERR(futex(&word, FUTEX_FD, 1, NULL, NULL, 0), ENOSYS);
  CHECK_ERR(futex(&word, FUTEX_CMP_REQUEUE, 1, (void*)1, &word, 2), EAGAIN);
  CHECK_ERR(futex(&word, FUTEX_CMP_REQUEUE, -1, (void*)1, &word, 1), EINVAL);
  /* A shared futex word that is not mapped, or a requeue target that is not. */
  uint32_t* unmapped = (uint32_t*)8;
  CHECK_ERR(futex(unmapped, FUTEX_WAKE, 1, NULL, NULL, 0), EFAULT);
  CHECK_ERR(futex(unmapped, FUTEX_CMP_REQUEUE, 1, (void*)1, &word, 1), EFAULT);
  CHECK_ERR(futex(&word, FUTEX_CMP_REQUEUE, 1, (void*)1, unmapped, 1), EFAULT);
  /* The robust-list head; the C library's own comes back afterwards. */
  void* own = NULL;
  size_t own_len = 0;
  CHECK(syscall(SYS_get_robust_list, 0, &own, &own_len) == 0);
  static uint64_t head[3];
  head[0] = (uint64_t)head;
  CHECK_ERR(syscall(SYS_set_robust_list, head, 16), EINVAL);
  CHECK(syscall(SYS_set_robust_list, head, 24) == 0);
  void* h = NULL;
  size_t len = 0;
  CHECK(syscall(SYS_get_robust_list, 0, &h, &len) == 0);
  CHECK(h == head && len == 24);
  CHECK_ERR(syscall(SYS_get_robust_list, 999999, &h, &len), ESRCH);
  if (own != NULL) CHECK(syscall(SYS_set_robust_list, own, own_len) == 0);
}

static int cmp_u64(const void* a, const void* b) {
  uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return x < y ? -1 : x > y;
}

/* Medians of 5 rounds: mmap + munmap of one anonymous page, and the first touch of a page. */
static void bench(void) {
  uint64_t r[5];
  for (int k = 0; k < 5; k++) {
    const int n = 200;
    uint64_t t0 = rdtsc();
    for (int i = 0; i < n; i++) {
      void* p = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      munmap(p, 4096);
    }
    r[k] = (rdtsc() - t0) / n;
  }
  qsort(r, 5, sizeof(r[0]), cmp_u64);
  printf("BENCH mmap_munmap_4k %llu cycles/call\n", (unsigned long long)r[2]);
  /* 64 MiB anonymous: one write per page, then munmap; cycles per page. */
  for (int k = 0; k < 5; k++) {
    const long pages = 16384;
    uint64_t t0 = rdtsc();
    char* p = mmap(0, pages * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    for (long i = 0; i < pages; i++) p[i * 4096] = 1;
    munmap(p, pages * 4096);
    r[k] = (rdtsc() - t0) / pages;
  }
  qsort(r, 5, sizeof(r[0]), cmp_u64);
  printf("BENCH map64m_touch_unmap %llu cycles/page\n", (unsigned long long)r[2]);
  /* brk grown 4 KiB at a time to 16 MiB with one write per page, then shrunk. */
  for (int k = 0; k < 5; k++) {
    char* base = sbrk(0);
    const int pages = 4096;
    uint64_t t0 = rdtsc();
    for (int i = 0; i < pages; i++) {
      char* p = sbrk(4096);
      p[0] = 1;
    }
    CHECK(brk(base) == 0);
    r[k] = (rdtsc() - t0) / pages;
  }
  qsort(r, 5, sizeof(r[0]), cmp_u64);
  printf("BENCH brk16m_grow_touch_shrink %llu cycles/page\n", (unsigned long long)r[2]);
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = on_fault;
  sigaction(SIGSEGV, &sa, NULL);
  /* talvex answers the TEE number 560 with TEE_ERROR_NOT_SUPPORTED; Linux has no such call. */
  on_talvex = syscall(560) == 0xFFFF000AL;
  test_malloc();
  printf("malloc checked\n");
  test_mmap();
  printf("mappings checked\n");
  test_signals();
  printf("signals checked\n");
  test_futex();
  for (int i = 1; i < argc; i++)
    if (strcmp(argv[i], "bench") == 0) bench();

  printf("done %d\n", failures);
  fflush(stdout);
  return failures;
}
