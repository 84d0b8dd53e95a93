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

static const long GENERIC = 0xFFFF0000L;        /* 4294901760 */
static const long ITEM_NOT_FOUND = 0xFFFF0008L; /* 4294901768 */
static const long SHORT_BUFFER = 0xFFFF0010L;   /* 4294901776 */
static const long TIME_NOT_SET = 0xFFFF5000L;   /* 4294922240 */

struct tee_time {
  unsigned seconds, millis;
};

/* The kernel prints the logged text; tests/qemu looks for it. */
static void log_checks(void) {
  check("log_hello", sys(501, (long)"hello", 5, 0), 0);
  check("log_not_utf8", sys(501, (long)"\xc3\x28", 2, 0), BAD_PARAMETERS);
  check("log_escape", sys(501, (long)"\x1b[2J", 4, 0), 0);
  check("log_bad_address", sys(501, 8, 4, 0), BAD_PARAMETERS);
  check("log_empty", sys(501, (long)"", 0, 0), 0);
}

static long tee_ms(const struct tee_time* t) { return (long)t->seconds * 1000 + t->millis; }

static void time_checks(void) {
  struct tee_time a, b, p;
  long r0 = sys(513, 0, (long)&a, 0);
  long r2 = sys(513, 2, (long)&b, 0);
  check("time_system", r0, 0);
  check("time_ree", r2, 0);
  /* Read one after the other: the same clock, at most a second apart. */
  check("time_system_ree_agree", tee_ms(&b) - tee_ms(&a) >= 0 && tee_ms(&b) - tee_ms(&a) < 1000, 1);
  check("time_millis_below_1000", a.millis < 1000 && b.millis < 1000, 1);
  check("time_category_3", sys(513, 3, (long)&a, 0), BAD_PARAMETERS);
  check("time_persistent_not_set", sys(513, 1, (long)&p, 0), TIME_NOT_SET);
  {
    struct tee_time bad = {1, 1000};
    check("set_ta_time_millis_1000", raw_syscall(514, 0, (long)&bad, 0, 0, 0, 0, 0, 0),
          BAD_PARAMETERS);
    check("time_persistent_still_not_set", sys(513, 1, (long)&p, 0), TIME_NOT_SET);
  }
  sys(513, 0, (long)&a, 0);
  struct tee_time ahead = {a.seconds + 100, a.millis};
  check("set_ta_time_ahead", raw_syscall(514, 0, (long)&ahead, 0, 0, 0, 0, 0, 0), 0);
  check("time_persistent", sys(513, 1, (long)&p, 0), 0);
  sys(513, 0, (long)&b, 0);
  long d = tee_ms(&p) - tee_ms(&b);
  check("time_persistent_100s_ahead", d > 99000 && d < 101000, 1);
}

static void wait_checks(void) {
  long t0 = now_ns();
  check("wait_0", sys(512, 0, 0, 0), 0);
  long t1 = now_ns();
  check("wait_0_at_once", t1 - t0 < 20000000L, 1);
  t0 = now_ns();
  check("wait_50", sys(512, 50 | (1L << 32), 0, 0), 0); /* only the low 32 bits count */
  t1 = now_ns();
  check("wait_50_lasted_50_to_150ms", t1 - t0 >= 50000000L && t1 - t0 < 150000000L, 1);
}

static volatile int alarm_seen;
static void on_alarm(int sig) {
  (void)sig;
  alarm_seen = 1;
}
__asm__(".text\nrestore_rt:\n  movq $15, %rax\n  syscall\n");
void restore_rt(void);

/* A signal ends a wait early; the handler runs on the way back. */
static void wait_signal_check(void) {
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)(void);
    unsigned long mask;
  } act = {on_alarm, 0x04000000 /* SA_RESTORER */, restore_rt, 0};
  if (raw_syscall(13, 14 /* SIGALRM */, (long)&act, 0, 8, 0, 0, 0, 0) != 0) {
    check("wait_ended_by_signal", 0, 1);
    return;
  }
  long t0 = now_ns();
  sys(37, 1, 0, 0); /* alarm(1) */
  long r = sys(512, 10000, 0, 0);
  long t1 = now_ns();
  check("wait_signal_status", r, 0);
  check("wait_ended_by_signal", alarm_seen && t1 - t0 > 500000000L && t1 - t0 < 5000000000L, 1);
}

static void cancel_checks(void) {
  unsigned v = 7;
  check("cancel_flag", sys(509, (long)&v, 0, 0) == 0 ? v : 99, 0);
  check("mask_old", sys(511, (long)&v, 0, 0) == 0 ? v : 99, 0);
  check("mask_again_old", sys(511, (long)&v, 0, 0) == 0 ? v : 99, 1);
  check("cancel_flag_masked", sys(509, (long)&v, 0, 0) == 0 ? v : 99, 0);
  check("unmask_old", sys(510, (long)&v, 0, 0) == 0 ? v : 99, 1);
  check("cancel_flag_unmasked", sys(509, (long)&v, 0, 0) == 0 ? v : 99, 0);
  check("cancel_flag_bad_address", sys(509, 8, 0, 0), BAD_PARAMETERS);
}

static int all_bytes(const unsigned char* p, int n, unsigned char b) {
  for (int i = 0; i < n; i++)
    if (p[i] != b) return 0;
  return 1;
}

static void property_checks(void) {
  static const char id[] = "gpd.client.identity";
  unsigned idx = 77;
  check("prop_index_identity", raw_syscall(504, 0xFFFFFFFE, (long)id, 20, (long)&idx, 0, 0, 0, 0), 0);
  check("prop_index_identity_value", idx, 0);
  check("prop_index_endian", raw_syscall(504, 0, (long)"gpd.client.endian", 18, (long)&idx, 0, 0, 0, 0), 0);
  check("prop_index_endian_value", idx, 1);
  check("prop_index_appid", raw_syscall(504, 0, (long)"gpd.ta.appID", 13, (long)&idx, 0, 0, 0, 0), 0);
  check("prop_index_appid_value", idx, 0);
  check("prop_index_no_terminator", raw_syscall(504, 0, (long)id, 19, (long)&idx, 0, 0, 0, 0),
        ITEM_NOT_FOUND);
  check("prop_index_len_0", raw_syscall(504, 0, (long)id, 0, (long)&idx, 0, 0, 0, 0), BAD_PARAMETERS);
  check("prop_index_not_utf8", raw_syscall(504, 0, (long)"gpd.\xff", 6, (long)&idx, 0, 0, 0, 0),
        BAD_PARAMETERS);

  unsigned char val[32], name[64];
  unsigned blen = 32, nlen = 64;
  for (int i = 0; i < 32; i++) val[i] = 0xEE;
  for (int i = 0; i < 64; i++) name[i] = 0xEE;
  check("prop_client_identity",
        raw_syscall(503, 0xFFFFFFFE, 0, (long)name, (long)&nlen, (long)val, (long)&blen, 0, 0), 0);
  check("prop_client_identity_value", all_bytes(val, 20, 0) && val[20] == 0xEE && blen == 20, 1);
  int name_ok = nlen == 20 && name[19] == 0 && name[20] == 0xEE;
  for (int i = 0; i < 19; i++) name_ok = name_ok && name[i] == (unsigned char)id[i];
  check("prop_client_identity_name", name_ok, 1);
  blen = 16;
  for (int i = 0; i < 32; i++) val[i] = 0xEE;
  check("prop_short_buffer", raw_syscall(503, 0xFFFFFFFE, 0, 0, 0, (long)val, (long)&blen, 0, 0),
        SHORT_BUFFER);
  check("prop_short_buffer_len", blen == 20 && all_bytes(val, 32, 0xEE), 1);
  check("prop_index_1", raw_syscall(503, 0xFFFFFFFE, 1, 0, 0, 0, 0, 0, 0), ITEM_NOT_FOUND);
  check("prop_set_ta", raw_syscall(503, 0xFFFFFFFD, 0, 0, 0, 0, 0, 0, 0), ITEM_NOT_FOUND);
  check("prop_set_5", raw_syscall(503, 5, 0, 0, 0, 0, 0, 0, 0), BAD_PARAMETERS);
  check("prop_set_sign_extended", raw_syscall(503, -2L, 0, 0, 0, 0, 0, 0, 0), BAD_PARAMETERS);
}

/* No trusted application's server can be reached: every request fails as unreachable. */
static void session_checks(void) {
  unsigned char uuid[16] = {0};
  unsigned handle = 77;
  check("open_session_unreachable",
        raw_syscall(505, (long)uuid, 0, 0, (long)&handle, 0, 0, 0, 0), GENERIC);
  check("open_session_no_handle", handle, 77);
  check("open_session_bad_dest", raw_syscall(505, 0, 0, 0, (long)&handle, 0, 0, 0, 0),
        BAD_PARAMETERS);
  check("invoke_unknown_session", raw_syscall(507, 0, 0, 1, 0, 0, 0, 0, 0), ITEM_NOT_FOUND);
  check("close_unknown_session", sys(506, 0, 0, 0), ITEM_NOT_FOUND);
  check("panic_unreachable", sys(502, 0x1234, 0, 0), GENERIC);
}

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
  check("get_time_bad_address", raw_syscall(513, 0, 8, 0, 0, 0, 0, 0, 0), BAD_PARAMETERS);
  {
    /* 514 reads its record through rsi: rdi is not looked at. */
    struct tee_time t = {100, 0};
    check("set_ta_time_from_rsi", raw_syscall(514, (long)&t, 0, 0, 0, 0, 0, 0, 0), BAD_PARAMETERS);
  }
  log_checks();
  time_checks();
  wait_checks();
  cancel_checks();
  property_checks();
  session_checks();
  wait_signal_check();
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

/* With the argument "sessions": the inter-TA calls against tests/ta/ta_server running the
   script tests/ta/ta_server.script on the socket of the all-zero UUID; the lines are
   compared with tests/ta/sessions-expected.txt. */
static void run_sessions(void) {
  long fd = sys(257, -100 /* AT_FDCWD */, (long)"/root/sessions", 01 | 0100 | 01000);
  if (fd >= 0) out_fd = (int)fd;
  unsigned char uuid[16] = {0};
  unsigned h = 77;
  check("panic_to_server", sys(502, 0x1234, 0, 0), 0);
  check("open_first", raw_syscall(505, (long)uuid, 0, 0, (long)&h, 0, 0, 0, 0), 0);
  check("open_first_handle", h, 0);
  check("open_second", raw_syscall(505, (long)uuid, 0, 0, (long)&h, 0, 0, 0, 0), 0);
  check("open_second_handle", h, 1);
  h = 77;
  check("open_refused", raw_syscall(505, (long)uuid, 0, 0, (long)&h, 0, 0, 0, 0), 0xFFFF000CL);
  check("open_wrong_reply", raw_syscall(505, (long)uuid, 0, 0, (long)&h, 0, 0, 0, 0), GENERIC);
  check("open_failures_no_handle", h, 77);
  check("invoke_result", raw_syscall(507, 0, 0, 7, 0, 0, 0, 0, 0), SHORT_BUFFER);
  check("invoke_ok", raw_syscall(507, 1, 0, 8, 0, 0, 0, 0, 0), 0);
  check("invoke_unknown", raw_syscall(507, 5, 0, 8, 0, 0, 0, 0, 0), ITEM_NOT_FOUND);
  check("close_first", sys(506, 0, 0, 0), 0);
  check("close_first_again", sys(506, 0, 0, 0), ITEM_NOT_FOUND);
  put("done failures ");
  put_dec((u64)failures);
  end_line();
}

static int is_word(const char* s, const char* w) {
  while (*w && *s == *w) s++, w++;
  return *w == 0 && *s == 0;
}

/* sp: the initial stack (argc, then the argument pointers). */
__attribute__((noreturn)) void start_c(long* sp) {
  if (sp[0] > 1 && is_word((const char*)sp[2], "sessions")) {
    run_sessions();
  } else {
    u64 n = sp[0] > 1 ? parse_count((const char*)sp[2]) : 0;
    run(n > 0 ? n : 1000000);
  }
  for (;;) sys(231, failures, 0, 0);
}

__asm__(".text\n.globl _start\n_start:\n  xorl %ebp, %ebp\n  movq %rsp, %rdi\n  andq $-16, %rsp\n  call start_c\n");
