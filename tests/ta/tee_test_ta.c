/* The test trusted application: raw TEE system calls (numbers 500 and up; arguments 7 and
   8 in r12 and r13), one line per check, "name status value", to the console and to
   /root/out when that file can be made. Built with musl-gcc -static without the C library's
   start-up (it needs nothing but write, openat and exit_group), so it runs on any kernel
   that has those. Lines beginning with "bench" carry measurements; the others are compared
   with expected.txt. An argument sets the benchmark's count of calls (default 10^6; a
   kernel that logs every call wants few). Exits with the number of failed checks. */
typedef unsigned long u64;

static long raw_syscall(long n, long a0, long a1, long a2, long a3, long a4, long a5, long a6,
                        long a7) {
  register long r10 __asm__("r10") = a3;
  register long r8 __asm__("r8") = a4;
  register long r9 __asm__("r9") = a5;
  register long r12 __asm__("r12") = a6;
  register long r13 __asm__("r13") = a7;
  long r;
  __asm__ volatile("syscall"
                   : "=a"(r), "+r"(r10), "+r"(r8), "+r"(r9), "+r"(r12), "+r"(r13)
                   : "a"(n), "D"(a0), "S"(a1), "d"(a2)
                   : "rcx", "r11", "memory");
  return r;
}
static long sys(long n, long a0, long a1, long a2) { return raw_syscall(n, a0, a1, a2, 0, 0, 0, 0, 0); }

static int out_fd = -1;

static void write_all(int fd, const char* s, u64 n) {
  while (n > 0) {
    long w = sys(1, fd, (long)s, (long)n);
    if (w <= 0) return;
    s += w;
    n -= (u64)w;
  }
}
static void emit(const char* s, u64 n) {
  write_all(1, s, n);
  if (out_fd >= 0) write_all(out_fd, s, n);
}

static char line_buf[128];
static u64 line_len;
static void put(const char* s) {
  while (*s && line_len < sizeof(line_buf)) line_buf[line_len++] = *s++;
}
static void put_dec(u64 v) {
  char t[24];
  int n = 0;
  do {
    t[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  while (n > 0 && line_len < sizeof(line_buf)) line_buf[line_len++] = t[--n];
}
static void end_line(void) {
  put("\n");
  emit(line_buf, line_len);
  line_len = 0;
}

static int failures;

/* One check: the call's rax must equal want. */
static void check(const char* name, long got, long want) {
  put(name);
  put(got == want ? " ok " : " FAIL ");
  put_dec((u64)got);
  end_line();
  if (got != want) failures++;
}

static u64 rdtsc(void) {
  unsigned lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return (u64)hi << 32 | lo;
}

struct timespec64 {
  long sec, nsec;
};
static long now_ns(void) {
  struct timespec64 ts;
  if (sys(228, 1 /* CLOCK_MONOTONIC */, (long)&ts, 0) != 0) return -1;
  return ts.sec * 1000000000L + ts.nsec;
}

/* Per-call cost of `nr` over n calls: ns when the clock can be read, cycles always. */
static void bench(const char* name, long nr, long a0, long a1, u64 n) {
  long t0 = now_ns();
  u64 c0 = rdtsc();
  for (u64 i = 0; i < n; i++) raw_syscall(nr, a0, a1, 0, 0, 0, 0, 0, 0);
  u64 c1 = rdtsc();
  long t1 = now_ns();
  put(name);
  put(" cycles ");
  put_dec((c1 - c0) / n);
  if (t0 >= 0 && t1 >= t0) {
    put(" ns ");
    put_dec((u64)(t1 - t0) / n);
  }
  end_line();
}

static const long NOT_SUPPORTED = 0xFFFF000AL;  /* zero-extended: 4294901770 */
static const long BAD_PARAMETERS = 0xFFFF0006L; /* 4294901766 */

static u64 parse_count(const char* s) {
  u64 v = 0;
  for (; *s >= '0' && *s <= '9'; s++) v = v * 10 + (u64)(*s - '0');
  return v;
}

static void run(u64 bench_n) {
  long fd = sys(257, -100 /* AT_FDCWD */, (long)"/root/out", 01 | 0100 | 01000 /* WRONLY CREAT TRUNC */);
  if (fd >= 0) out_fd = (int)fd;

  check("tee_return", raw_syscall(500, 0, 0, 0, 0, 0, 0, 0, 0), 0);
  check("check_access_rights", raw_syscall(508, 1, 2, 3, 4, 5, 6, 7, 8), NOT_SUPPORTED);
  check("cryp_state_copy", raw_syscall(516, 1, 2, 0, 0, 0, 0, 0, 0), NOT_SUPPORTED);
  check("cryp_derive_key", raw_syscall(532, 1, 2, 3, 4, 0, 0, 0, 0), NOT_SUPPORTED);
  check("number_555", raw_syscall(555, 0, 0, 0, 0, 0, 0, 0, 0), NOT_SUPPORTED);
  check("number_571", raw_syscall(571, 0, 0, 0, 0, 0, 0, 0, 0), NOT_SUPPORTED);
  /* The time calls answer NOT_SUPPORTED until they are bound; then BAD_PARAMETERS. */
  {
    long r = raw_syscall(513, 0, 8, 0, 0, 0, 0, 0, 0);
    check("get_time_bad_address", r, r == NOT_SUPPORTED ? NOT_SUPPORTED : BAD_PARAMETERS);
  }
  {
    struct {
      unsigned seconds, millis;
    } t = {100, 0};
    long r = raw_syscall(514, (long)&t, 0, 0, 0, 0, 0, 0, 0);
    check("set_ta_time_from_rsi", r, r == NOT_SUPPORTED ? NOT_SUPPORTED : BAD_PARAMETERS);
  }
  /* Arguments 7 and 8 travel in r12 and r13, which the kernel leaves as they were. */
  {
    register long r12 __asm__("r12") = 0x7777;
    register long r13 __asm__("r13") = 0x8888;
    long r;
    __asm__ volatile("syscall"
                     : "=a"(r), "+r"(r12), "+r"(r13)
                     : "a"(542L), "D"(0L), "S"(0L), "d"(0L)
                     : "rcx", "r11", "r8", "r9", "r10", "memory");
    check("r12_r13_kept", (r12 == 0x7777 && r13 == 0x8888) ? 1 : 0, 1);
  }
  bench("bench_500", 500, 0, 0, bench_n);
  bench("bench_513", 513, 0, 0, bench_n);
  put("done failures ");
  put_dec((u64)failures);
  end_line();
}

/* sp: the initial stack (argc, then the argument pointers). */
__attribute__((noreturn)) void start_c(long* sp) {
  u64 n = sp[0] > 1 ? parse_count((const char*)sp[2]) : 0;
  run(n > 0 ? n : 1000000);
  for (;;) sys(231, failures, 0, 0);
}

__asm__(".text\n.globl _start\n_start:\n  xorl %ebp, %ebp\n  movq %rsp, %rdi\n  andq $-16, %rsp\n  call start_c\n");
