/* The first check of the system-call rig, run as /bin/sh: no C library, raw system calls.
 * Prints one line per check ("ok NAME" or "FAIL NAME: got VALUE") and exits with the number
 * of failed checks. */
typedef unsigned long u64;

/* The kernel returns a failure as a negative errno in rax, so callers compare with values such as
   -38 directly. The syscall instruction itself overwrites rcx and r11, hence the clobbers. */
static long sc(long n, long a, long b) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b) : "rcx", "r11", "memory");
  return r;
}
static u64 len(const char *s) {
  u64 n = 0;
  while (s[n]) n++;
  return n;
}
static void out(const char *s) {
  long r;
  __asm__ volatile("syscall"
                   : "=a"(r)
                   : "a"(1L), "D"(1L), "S"(s), "d"(len(s))
                   : "rcx", "r11", "memory");
}
/* Fills the buffer backwards from its terminator: -38 puts '8' at b[22], '3' at b[21] and '-' at
   b[20], then prints from there. */
static void outnum(long v) {
  char b[24];
  int i = 23, neg = v < 0;
  u64 u = neg ? (u64)(-v) : (u64)v;
  b[i] = 0;
  /* The body runs before the test, so zero still yields one digit. */
  do {
    b[--i] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (neg) b[--i] = '-';
  out(b + i);
}

static int failed;
static void check(const char *name, long got, int ok) {
  if (ok) {
    out("ok ");
    out(name);
    out("\n");
    return;
  }
  failed++;
  out("FAIL ");
  out(name);
  out(": got ");
  outnum(got);
  out("\n");
}

static long stored_time;

void __attribute__((noreturn)) probe_main(void) {
  long r;
  r = sc(336, 0, 0);
  check("336 is not a call: ENOSYS", r, r == -38);
  r = sc(435, 0, 0);
  check("clone3 has no row: ENOSYS", r, r == -38);
  r = sc(453, 0, 0);
  check("453 is past the table: ENOSYS", r, r == -38);
  r = sc(560, 0, 0);
  /* As a 64-bit long this constant is positive, 4294901770; a sign-extended 32-bit result would
     not match. */
  check("TEE 560 answers 0xFFFF000A", r, r == 0xFFFF000AL);
  r = sc(102, 0, 0);
  check("getuid is 0", r, r == 0);
  r = sc(186, 0, 0);
  long pid = sc(39, 0, 0);
  check("gettid of the only thread is the pid", r, r > 0 && r == pid);
  r = sc(24, 0, 0);
  check("sched_yield", r, r == 0);
  r = sc(324, 0, 0);
  check("membarrier(query, 0) is 0x7F", r, r == 0x7F);
  r = sc(324, 0, 1);
  check("membarrier(query, 1) is EINVAL", r, r == -22);
  r = sc(324, 1, 0);
  check("membarrier(global, 0)", r, r == 0);
  r = sc(201, (long)&stored_time, 0);
  /* The "memory" clobber in sc makes the compiler reload stored_time after the call. */
  check("time is after 2023 and stored", r, r > 1700000000L && stored_time == r);
  r = sc(201, 0, 0);
  check("time(NULL)", r, r > 1700000000L);
  out(failed ? "probe: failures\n" : "probe: all passed\n");
  sc(231, failed, 0);
  for (;;) {
  }
}

/* The call pushes 8 bytes, so rsp must be 16-byte aligned before it to meet the x86-64 calling
   convention. */
__asm__(".globl _start\n_start:\n  and $-16, %rsp\n  call probe_main\n");
