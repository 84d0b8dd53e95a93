/* The test trusted application: raw TEE system calls through talvex/tee_ta.h (numbers 500
   and up; arguments 7 and 8 in r12 and r13), one line per check, "name status value", to the console and to
   /root/out when that file can be made. Built with musl-gcc -static without the C library's
   start-up (it needs nothing but write, openat and exit_group), so it runs on any kernel
   that has those. Lines beginning with "bench" carry measurements; the others are compared
   with expected.txt. An argument sets the benchmark's count of calls (default 10^6; a
   kernel that logs every call wants few). Exits with the number of failed checks. */
#include "talvex/tee_ta.h"

typedef unsigned long u64;

static long raw_syscall(long n, long a0, long a1, long a2, long a3, long a4, long a5, long a6,
                        long a7) {
  return (long)tee_raw_syscall(n, (uint64_t)a0, (uint64_t)a1, (uint64_t)a2, (uint64_t)a3,
                               (uint64_t)a4, (uint64_t)a5, (uint64_t)a6, (uint64_t)a7);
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

static char line_buf[512];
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
  /* Upper bounds leave room for a busy host; they still tell a wait from a lost wake-up. */
  check("wait_0_at_once", t1 - t0 < 500000000L, 1);
  t0 = now_ns();
  check("wait_50", sys(512, 50 | (1L << 32), 0, 0), 0); /* only the low 32 bits count */
  t1 = now_ns();
  check("wait_50_lasted_50ms_to_1s", t1 - t0 >= 50000000L && t1 - t0 < 1000000000L, 1);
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

/* ---- objects and operations ---- */
static const long BAD_STATE = 0xFFFF0007L;
static const long MAC_INVALID = 0xFFFF3071L, SIGNATURE_INVALID = 0xFFFF3072L;

struct obj_info {
  unsigned type, size, max, usage, data_size, data_pos, flags;
};


static int same(const unsigned char* a, const unsigned char* b, u64 n) {
  for (u64 i = 0; i < n; i++)
    if (a[i] != b[i]) return 0;
  return 1;
}
static long call5(long n, long a0, long a1, long a2, long a3, long a4) {
  return raw_syscall(n, a0, a1, a2, a3, a4, 0, 0, 0);
}

/* A secret-key object of `type` holding `key`; 0 when that fails. */
static unsigned secret_obj(unsigned type, const unsigned char* key, u64 len) {
  unsigned h = 0;
  if (call5(527, type, (long)len * 8, (long)&h, 0, 0) != 0) return 0;
  struct utee_attribute at = {(u64)key, len, 0xC0000000u, 0};
  if (call5(530, h, (long)&at, 1, 0, 0) != 0) return 0;
  return h;
}
static unsigned state_of(unsigned algo, long mode, unsigned k1, unsigned k2, long* status) {
  unsigned s = 0;
  *status = call5(515, algo, mode, k1, k2, (long)&s);
  return s;
}

static const unsigned char KEY16[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

static void object_checks(void) {
  unsigned h = 0;
  check("obj_alloc_aes_256", call5(527, 0xA0000010, 256, (long)&h, 0, 0), 0);
  struct {
    unsigned type, size, max, usage, data_size, data_pos, flags;
  } info = {0};
  check("obj_get_info", call5(524, h, (long)&info, 0, 0, 0), 0);
  check("obj_info_fields", info.type == 0xA0000010 && info.size == 0 && info.max == 256 &&
                               info.usage == 0xFFFFFFFFu && info.flags == 0, 1);
  unsigned h2 = 0;
  check("obj_alloc_aes_100", call5(527, 0xA0000010, 100, (long)&h2, 0, 0), NOT_SUPPORTED);
  unsigned char buf[32];
  u64 size = sizeof(buf);
  check("obj_get_attr_unpopulated", call5(526, h, 0xC0000000, (long)buf, (long)&size, 0),
        BAD_PARAMETERS);
  struct utee_attribute at = {(u64)KEY16, 16, 0xC0000000u, 0};
  check("obj_populate", call5(530, h, (long)&at, 1, 0, 0), 0);
  check("obj_populate_twice", call5(530, h, (long)&at, 1, 0, 0), BAD_PARAMETERS);
  check("obj_get_attr", call5(526, h, 0xC0000000, (long)buf, (long)&size, 0), 0);
  check("obj_get_attr_bytes", size == 16 && same(buf, KEY16, 16), 1);
  check("obj_get_attr_other_type", call5(526, h, 0xD0000130, (long)buf, (long)&size, 0),
        ITEM_NOT_FOUND);
  check("obj_restrict_usage", call5(525, h, 0xFFFFFFFE, 0, 0, 0), 0);
  check("obj_get_attr_not_extractable", call5(526, h, 0xC0000000, (long)buf, (long)&size, 0),
        BAD_PARAMETERS);
  unsigned h3 = 0;
  call5(527, 0xA0000010, 256, (long)&h3, 0, 0);
  check("obj_copy_same_handle", call5(531, h3, h3, 0, 0, 0), BAD_PARAMETERS);
  check("obj_copy", call5(531, h3, h, 0, 0, 0), 0);
  check("obj_reset", call5(529, h3, 0, 0, 0, 0), 0);
  long st;
  unsigned s = state_of(0x10000010, 0, h, 0, &st);
  check("state_alloc_aes_ecb", st, 0);
  check("obj_close_busy", call5(528, h, 0, 0, 0, 0), ITEM_NOT_FOUND);
  unsigned s2 = state_of(0x10000010, 0, h, 0, &st);
  (void)s2;
  check("state_alloc_busy_key", st, 0xFFFF000DL);
  check("state_alloc_mode_7", (state_of(0x50000004, 7, 0, 0, &st), st), BAD_PARAMETERS);
  check("state_alloc_class_2", (state_of(0x20000000, 0, 0, 0, &st), st), NOT_SUPPORTED);
  check("state_alloc_digest_wrong_key", (state_of(0x50000007, 5, h3, 0, &st), st), BAD_PARAMETERS);
  unsigned hk = secret_obj(0xA0000007, KEY16, 16);
  check("state_alloc_digest_hmac_key", (state_of(0x50000007, 5, hk, 0, &st), st), BAD_PARAMETERS);
  check("obj_close_after_failed_alloc", call5(528, hk, 0, 0, 0, 0), 0);
  unsigned s3 = state_of(0x10000010, 0, h3, 0, &st);
  check("cipher_init_reset_key", call5(521, s3, 0, 0, 0, 0), BAD_STATE);
  call5(517, s3, 0, 0, 0, 0);
  check("state_free", call5(517, s, 0, 0, 0, 0), 0);
  check("state_free_again", call5(517, s, 0, 0, 0, 0), ITEM_NOT_FOUND);
  check("obj_close", call5(528, h, 0, 0, 0, 0), 0);
  check("obj_close_again", call5(528, h, 0, 0, 0, 0), ITEM_NOT_FOUND);
}

static const unsigned char SM3_ABC[32] = {
    0x66, 0xc7, 0xf0, 0xf4, 0x62, 0xee, 0xed, 0xd9, 0xd1, 0xf2, 0xd4, 0x6b, 0xdc, 0x10, 0xe4, 0xe2,
    0x41, 0x67, 0xc4, 0x87, 0x5c, 0xf2, 0xf7, 0xa2, 0x29, 0x7d, 0xa0, 0x2b, 0x8f, 0x4b, 0xa8, 0xe0};
/* HMAC-SM3 under KEY16 of "what do ya want for nothing?" (openssl mac). */
static const unsigned char HMAC_SM3[32] = {
    0x10, 0x07, 0x74, 0x7e, 0x01, 0x0a, 0xe9, 0x94, 0x79, 0x66, 0x0a, 0xe6, 0x89, 0x95, 0x53, 0xd4,
    0x47, 0x47, 0xdc, 0x94, 0x85, 0xc2, 0x1b, 0xc7, 0xba, 0x93, 0xdf, 0x05, 0x82, 0x76, 0x3e, 0x3a};
/* SM4-CBC under KEY16, IV 16..31, of the bytes 0..31. */
static const unsigned char SM4_CBC[32] = {
    0x8f, 0xb9, 0xee, 0x17, 0xca, 0x76, 0x47, 0x45, 0x27, 0x63, 0xdb, 0x7b, 0xdf, 0xc4, 0xf9, 0x60,
    0x9d, 0x7d, 0x18, 0xc4, 0x22, 0x4b, 0x9d, 0x26, 0x9a, 0x0d, 0xa2, 0xd3, 0xd6, 0x99, 0x79, 0x4e};

/* RFC 8998 A.1 (SM4-GCM). */
static const unsigned char GCM_KEY[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                                          0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};
static const unsigned char GCM_IV[12] = {0x00, 0x00, 0x12, 0x34, 0x56, 0x78,
                                         0x00, 0x00, 0x00, 0x00, 0xAB, 0xCD};
static const unsigned char GCM_AAD[20] = {0xFE, 0xED, 0xFA, 0xCE, 0xDE, 0xAD, 0xBE,
                                          0xEF, 0xFE, 0xED, 0xFA, 0xCE, 0xDE, 0xAD,
                                          0xBE, 0xEF, 0xAB, 0xAD, 0xDA, 0xD2};
static const unsigned char GCM_CT[64] = {
    0x17, 0xF3, 0x99, 0xF0, 0x8C, 0x67, 0xD5, 0xEE, 0x19, 0xD0, 0xDC, 0x99, 0x69, 0xC4, 0xBB, 0x7D,
    0x5F, 0xD4, 0x6F, 0xD3, 0x75, 0x64, 0x89, 0x06, 0x91, 0x57, 0xB2, 0x82, 0xBB, 0x20, 0x07, 0x35,
    0xD8, 0x27, 0x10, 0xCA, 0x5C, 0x22, 0xF0, 0xCC, 0xFA, 0x7C, 0xBF, 0x93, 0xD4, 0x96, 0xAC, 0x15,
    0xA5, 0x68, 0x34, 0xCB, 0xCF, 0x98, 0xC3, 0x97, 0xB4, 0x02, 0x4A, 0x26, 0x91, 0x23, 0x3B, 0x8D};
static const unsigned char GCM_TAG[16] = {0x83, 0xDE, 0x35, 0x41, 0xE4, 0xC2, 0xB5, 0x81,
                                          0x77, 0xE0, 0x65, 0xA9, 0xBF, 0x7B, 0x62, 0xEC};

static void gcm_plaintext(unsigned char* p) {
  static const unsigned char row[8] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0xEE, 0xAA};
  for (int i = 0; i < 64; i++) p[i] = row[i / 8];
}

static void operation_checks(void) {
  long st;
  unsigned char out[96];
  u64 size;
  /* SM3("abc"): 515, 518-520. */
  unsigned s = state_of(0x50000007, 5, 0, 0, &st);
  check("sm3_state", st, 0);
  check("sm3_update_before_init", call5(519, s, (long)"abc", 3, 0, 0), BAD_STATE);
  check("sm3_init", call5(518, s, 0, 0, 0, 0), 0);
  check("sm3_update", call5(519, s, (long)"ab", 2, 0, 0), 0);
  size = 32;
  check("sm3_final", call5(520, s, (long)"c", 1, (long)out, (long)&size), 0);
  check("sm3_abc", size == 32 && same(out, SM3_ABC, 32), 1);
  call5(517, s, 0, 0, 0, 0);
  /* HMAC-SM3. */
  unsigned k = secret_obj(0xA0000007, KEY16, 16);
  s = state_of(0x30000007, 4, k, 0, &st);
  check("hmac_sm3_state", st, 0);
  check("hmac_sm3_init", call5(518, s, 0, 0, 0, 0), 0);
  const char* msg = "what do ya want for nothing?";
  check("hmac_sm3_update", call5(519, s, (long)msg, 28, 0, 0), 0);
  size = 16;
  check("hmac_sm3_short", call5(520, s, 0, 0, (long)out, (long)&size), 0xFFFF0010L);
  size = 32;
  check("hmac_sm3_final", call5(520, s, 0, 0, (long)out, (long)&size), 0);
  check("hmac_sm3_value", size == 32 && same(out, HMAC_SM3, 32), 1);
  call5(517, s, 0, 0, 0, 0);
  call5(528, k, 0, 0, 0, 0);
  /* SM4-CBC: 521-523. */
  unsigned char iv[16], pt[32];
  for (int i = 0; i < 16; i++) iv[i] = (unsigned char)(16 + i);
  for (int i = 0; i < 32; i++) pt[i] = (unsigned char)i;
  k = secret_obj(0xA0000014, KEY16, 16);
  s = state_of(0x10000114, 0, k, 0, &st);
  check("sm4_cbc_state", st, 0);
  check("sm4_cbc_init_no_iv", call5(521, s, 0, 0, 0, 0), BAD_PARAMETERS);
  check("sm4_cbc_init", call5(521, s, (long)iv, 16, 0, 0), 0);
  size = 15;
  check("sm4_cbc_short", call5(522, s, (long)pt, 16, (long)out, (long)&size), 0xFFFF0010L);
  size = 48;
  check("sm4_cbc_update", call5(522, s, (long)pt, 20, (long)out, (long)&size), 0);
  u64 n = size;
  size = 48;
  check("sm4_cbc_final", call5(523, s, (long)pt + 20, 12, (long)out + n, (long)&size), 0);
  check("sm4_cbc_value", n + size == 32 && same(out, SM4_CBC, 32), 1);
  call5(517, s, 0, 0, 0, 0);
  call5(528, k, 0, 0, 0, 0);
  /* SM4-GCM, RFC 8998 A.1: 534-538, AAD in two calls, payload split at 17. */
  unsigned char p[64], tag[16];
  gcm_plaintext(p);
  k = secret_obj(0xA0000014, GCM_KEY, 16);
  s = state_of(0x40000814, 0, k, 0, &st);
  check("sm4_gcm_state", st, 0);
  check("sm4_gcm_init", call5(534, s, (long)GCM_IV, 12, 128, 20), 0);
  check("sm4_gcm_aad", call5(535, s, (long)GCM_AAD, 7, 0, 0) | call5(535, s, (long)GCM_AAD + 7, 13, 0, 0), 0);
  size = 48;
  check("sm4_gcm_update", call5(536, s, (long)p, 17, (long)out, (long)&size), 0);
  n = size;
  check("sm4_gcm_aad_after_payload", call5(535, s, (long)GCM_AAD, 1, 0, 0), BAD_STATE);
  size = 96 - n;
  u64 tag_size = 16;
  check("sm4_gcm_enc_final", raw_syscall(537, s, (long)p + 17, 47, (long)out + n, (long)&size,
                                         (long)tag, (long)&tag_size, 0), 0);
  check("sm4_gcm_ciphertext", n + size == 64 && same(out, GCM_CT, 64), 1);
  check("sm4_gcm_tag", same(tag, GCM_TAG, 16), 1);
  call5(517, s, 0, 0, 0, 0);
  s = state_of(0x40000814, 1, k, 0, &st);
  call5(534, s, (long)GCM_IV, 12, 128, 0);
  call5(535, s, (long)GCM_AAD, 20, 0, 0);
  unsigned char bad[16];
  for (int i = 0; i < 16; i++) bad[i] = GCM_TAG[i];
  bad[3] ^= 1;
  for (int i = 0; i < 96; i++) out[i] = 0xEE;
  size = 96;
  check("sm4_gcm_bad_tag", raw_syscall(538, s, (long)GCM_CT, 64, (long)out, (long)&size,
                                       (long)bad, 16, 0), MAC_INVALID);
  check("sm4_gcm_bad_tag_untouched", size == 96 && out[0] == 0xEE && out[63] == 0xEE, 1);
  call5(534, s, (long)GCM_IV, 12, 128, 0);
  call5(535, s, (long)GCM_AAD, 20, 0, 0);
  check("sm4_gcm_dec_final", raw_syscall(538, s, (long)GCM_CT, 64, (long)out, (long)&size,
                                         (long)GCM_TAG, 16, 0), 0);
  check("sm4_gcm_plaintext", size == 64 && same(out, p, 64), 1);
  call5(517, s, 0, 0, 0, 0);
  call5(528, k, 0, 0, 0, 0);
}

static unsigned char bench_buf[65536 + 32];
static unsigned char bench_out[65536 + 32];

/* MiB/s of GCM encryption through 536 in pieces of `piece` bytes, `total` bytes in all. */
static void bench_gcm(const char* name, unsigned algo, unsigned type, u64 piece, u64 total) {
  long st;
  unsigned k = secret_obj(type, KEY16, 16);
  unsigned s = state_of(algo, 0, k, 0, &st);
  call5(534, s, (long)GCM_IV, 12, 128, 0);
  long t0 = now_ns();
  u64 c0 = rdtsc();
  for (u64 done = 0; done < total; done += piece) {
    u64 size = sizeof(bench_out);
    call5(536, s, (long)bench_buf, (long)piece, (long)bench_out, (long)&size);
  }
  u64 c1 = rdtsc();
  long t1 = now_ns();
  put(name);
  put(" cycles_per_byte ");
  put_dec((c1 - c0) / total);
  if (t0 >= 0 && t1 > t0) {
    put(" kib_per_s ");
    put_dec(total * 1000000000ull / (u64)(t1 - t0) / 1024);
  }
  end_line();
  call5(517, s, 0, 0, 0, 0);
  call5(528, k, 0, 0, 0, 0);
}

/* ns per 518 + 519 + 520 on 64 bytes of SM3. */
static void bench_sm3(u64 n) {
  long st;
  unsigned s = state_of(0x50000007, 5, 0, 0, &st);
  long t0 = now_ns();
  u64 c0 = rdtsc();
  for (u64 i = 0; i < n; i++) {
    u64 size = 32;
    call5(518, s, 0, 0, 0, 0);
    call5(519, s, (long)bench_buf, 64, 0, 0);
    call5(520, s, 0, 0, (long)bench_out, (long)&size);
  }
  u64 c1 = rdtsc();
  long t1 = now_ns();
  put("bench_sm3_64 cycles ");
  put_dec((c1 - c0) / n);
  if (t0 >= 0 && t1 > t0) {
    put(" ns ");
    put_dec((u64)(t1 - t0) / n);
  }
  end_line();
  call5(517, s, 0, 0, 0, 0);
}

/* Asymmetric calls, key generation and random numbers. */
static long call7(long n, long a0, long a1, long a2, long a3, long a4, long a5, long a6) {
  return raw_syscall(n, a0, a1, a2, a3, a4, a5, a6, 0);
}
static long operate(unsigned s, const unsigned char* in, u64 len, unsigned char* out, u64* size) {
  return call7(539, s, 0, 0, (long)in, (long)len, (long)out, (long)size);
}
static long verify(unsigned s, const unsigned char* dg, u64 len, const unsigned char* sig,
                   u64 sig_len) {
  return call7(540, s, 0, 0, (long)dg, (long)len, (long)sig, (long)sig_len);
}
static unsigned generated(unsigned type, long bits, long* status) {
  unsigned h = 0;
  call5(527, type, bits, (long)&h, 0, 0);
  *status = call5(554, h, bits, 0, 0, 0);
  return h;
}
static unsigned public_copy(unsigned type, long bits, unsigned kp) {
  unsigned h = 0;
  call5(527, type, bits, (long)&h, 0, 0);
  return call5(531, h, kp, 0, 0, 0) == 0 ? h : 0;
}
static void put_ms_line(const char* name, const char* unit, u64 count, long t0, long t1) {
  put(name);
  put(unit);
  put_dec(t1 > t0 && count ? (u64)(t1 - t0) / count / 1000 : 0);
  end_line();
}

static void asym_checks(int with_bench) {
  unsigned char r1[32] = {0}, r2[32] = {0};
  check("random_len_0", call5(533, (long)r1, 0, 0, 0, 0), BAD_PARAMETERS);
  check("random_address_0", call5(533, 0, 32, 0, 0, 0), BAD_PARAMETERS);
  check("random_32", call5(533, (long)r1, 32, 0, 0, 0), 0);
  check("random_32_again", call5(533, (long)r2, 32, 0, 0, 0), 0);
  check("random_different", !same(r1, r2, 32) && !all_bytes(r1, 32, 0), 1);

  long st;
  unsigned kp = generated(0xA1000045, 256, &st);
  check("sm2_generate", st, 0);
  check("sm2_generate_again", call5(554, kp, 256, 0, 0, 0), BAD_STATE);
  unsigned pub = public_copy(0xA0000045, 256, kp);
  check("sm2_public_copy", pub != 0, 1);
  unsigned signer = state_of(0x70006045, 2, kp, 0, &st);
  unsigned verifier = state_of(0x70006045, 3, pub, 0, &st);
  unsigned char dg[32], sig[160];
  call5(533, (long)dg, 32, 0, 0, 0);
  u64 size = sizeof(sig);
  check("sm2_sign", operate(signer, dg, 32, sig, &size), 0);
  check("sm2_sign_der", size <= 72 && sig[0] == 0x30, 1);
  check("sm2_verify", verify(verifier, dg, 32, sig, size), 0);
  dg[3] ^= 1;
  check("sm2_verify_changed_digest", verify(verifier, dg, 32, sig, size), SIGNATURE_INVALID);
  check("sm2_verify_in_sign_mode", verify(signer, dg, 32, sig, size), BAD_STATE);
  u64 short_size = sizeof(sig);
  check("sm2_sign_20_bytes", operate(signer, dg, 20, sig, &short_size), BAD_PARAMETERS);
  check("sm2_failed_size_kept", short_size == sizeof(sig), 1);
  unsigned pke = generated(0xA1000047, 256, &st);
  check("sm2_pke_generate", st, 0);
  unsigned pke_pub = public_copy(0xA0000047, 256, pke);
  unsigned enc = state_of(0x80000046, 0, pke_pub, 0, &st);
  unsigned dec = state_of(0x80000046, 1, pke, 0, &st);
  unsigned char ct[160], pt[32];
  size = sizeof(ct);
  check("sm2_encrypt", operate(enc, KEY16, 16, ct, &size), 0);
  check("sm2_encrypt_113_04", size == 113 && ct[0] == 0x04, 1);
  u64 pt_size = sizeof(pt);
  check("sm2_decrypt", operate(dec, ct, size, pt, &pt_size), 0);
  check("sm2_decrypt_plaintext", pt_size == 16 && same(pt, KEY16, 16), 1);
  ct[110] ^= 1;
  pt_size = sizeof(pt);
  check("sm2_decrypt_changed_c2", operate(dec, ct, size, pt, &pt_size), BAD_PARAMETERS);
  unsigned pke2 = public_copy(0xA1000047, 256, pke);
  check("sm2_encrypt_in_sign_mode", (state_of(0x80000046, 2, pke2, 0, &st), st), NOT_SUPPORTED);

  unsigned aes = generated(0xA0000010, 128, &st);
  check("aes_generate", st, 0);
  unsigned char key[32];
  size = sizeof(key);
  check("aes_generated_key", call5(526, aes, 0xC0000000, (long)key, (long)&size, 0), 0);
  check("aes_generated_16", size == 16, 1);
  check("generate_public_key", (generated(0xA0000030, 1024, &st), st), 0xFFFF0005L);

  long t0 = now_ns();
  unsigned rsa = generated(0xA1000030, 1024, &st);
  long t1 = now_ns();
  check("rsa_1024_generate", st, 0);
  if (with_bench) put_ms_line("bench_rsa1024_generate", " us ", 1, t0, t1);
  unsigned rsa_sign = state_of(0x70414930, 2, rsa, 0, &st);
  unsigned char rsig[128];
  size = sizeof(rsig);
  check("rsa_pss_sign", operate(rsa_sign, dg, 32, rsig, &size), 0);
  check("rsa_pss_sign_128", size == 128, 1);
  unsigned rsa2 = public_copy(0xA1000030, 1024, rsa);
  unsigned rsa_verify = state_of(0x70414930, 3, rsa2, 0, &st);
  check("rsa_pss_verify", verify(rsa_verify, dg, 32, rsig, 128), 0);
  /* A public-key object verifies and encrypts; the key pair decrypts. A key object serves
     one state at a time (another state is refused with TEE_ERROR_BUSY), so the verifying
     states are freed before their keys serve the encryption states. */
  unsigned rsa_pub = public_copy(0xA0000030, 1024, rsa);
  check("rsa_public_copy", rsa_pub != 0, 1);
  unsigned pub_verify = state_of(0x70414930, 3, rsa_pub, 0, &st);
  check("rsa_pss_verify_public_key", verify(pub_verify, dg, 32, rsig, 128), 0);
  call5(517, pub_verify, 0, 0, 0, 0);
  call5(517, rsa_verify, 0, 0, 0, 0);
  unsigned char rct[128], rpt[128];
  u64 rct_size = sizeof(rct), rpt_size = sizeof(rpt);
  unsigned rsa_enc = state_of(0x60000130, 0, rsa_pub, 0, &st);
  check("rsaes_encrypt_public_key", st ? st : operate(rsa_enc, KEY16, 16, rct, &rct_size), 0);
  unsigned rsa_dec = state_of(0x60000130, 1, rsa2, 0, &st);
  check("rsaes_decrypt_key_pair",
        st == 0 && operate(rsa_dec, rct, rct_size, rpt, &rpt_size) == 0 && rpt_size == 16 &&
            same(rpt, KEY16, 16),
        1);
  if (with_bench) {
    const u64 n = 10;
    long t2 = now_ns();
    for (u64 i = 0; i < n; i++) {
      size = sizeof(rsig);
      operate(rsa_sign, dg, 32, rsig, &size);
    }
    put_ms_line("bench_rsa1024_sign", " us ", n, t2, now_ns());
  }
}

/* What a TA writer meets: a signature in read-only memory, cipher output buffers of exactly
   the bytes produced, a long GCM nonce, a closed key handle, an empty digest update. */
static unsigned char ro_sig[4096] __attribute__((aligned(4096)));
/* AES-128-GCM with a 60-byte nonce (values checked with OpenSSL). */
static const unsigned char GCM60_KEY[16] = {0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c,
                                            0x6d, 0x6a, 0x8f, 0x94, 0x67, 0x30, 0x83, 0x08};
static const unsigned char GCM60_IV[60] = {
    0x93, 0x13, 0x22, 0x5d, 0xf8, 0x84, 0x06, 0xe5, 0xa5, 0x59, 0x09, 0xc5, 0xaf, 0xf5, 0x26,
    0x9a, 0x86, 0xa7, 0xa9, 0x53, 0x15, 0x34, 0xf7, 0xda, 0x2e, 0x4c, 0x30, 0x3d, 0x8a, 0x31,
    0x8a, 0x72, 0x1c, 0x3c, 0x0c, 0x95, 0x95, 0x68, 0x09, 0x53, 0x2f, 0xcf, 0x0e, 0x24, 0x49,
    0xa6, 0xb5, 0x25, 0xb1, 0x6a, 0xed, 0xf5, 0xaa, 0x0d, 0xe6, 0x57, 0xba, 0x63, 0x7b, 0x39};
static const unsigned char GCM60_PT[60] = {
    0xd9, 0x31, 0x32, 0x25, 0xf8, 0x84, 0x06, 0xe5, 0xa5, 0x59, 0x09, 0xc5, 0xaf, 0xf5, 0x26,
    0x9a, 0x86, 0xa7, 0xa9, 0x53, 0x15, 0x34, 0xf7, 0xda, 0x2e, 0x4c, 0x30, 0x3d, 0x8a, 0x31,
    0x8a, 0x72, 0x1c, 0x3c, 0x0c, 0x95, 0x95, 0x68, 0x09, 0x53, 0x2f, 0xcf, 0x0e, 0x24, 0x49,
    0xa6, 0xb5, 0x25, 0xb1, 0x6a, 0xed, 0xf5, 0xaa, 0x0d, 0xe6, 0x57, 0xba, 0x63, 0x7b, 0x39};
static const unsigned char GCM60_AAD[20] = {0xfe, 0xed, 0xfa, 0xce, 0xde, 0xad, 0xbe,
                                            0xef, 0xfe, 0xed, 0xfa, 0xce, 0xde, 0xad,
                                            0xbe, 0xef, 0xab, 0xad, 0xda, 0xd2};
static const unsigned char GCM60_CT[60] = {
    0x2b, 0x4b, 0x26, 0xfb, 0x49, 0xf4, 0x00, 0x29, 0x64, 0x28, 0xf0, 0x90, 0xcd, 0xb8, 0x67,
    0x1a, 0x60, 0xf2, 0xf6, 0x74, 0xc7, 0xd2, 0x63, 0x5c, 0x67, 0xc5, 0x27, 0x63, 0xca, 0xcc,
    0xfb, 0x7a, 0xfb, 0xde, 0x37, 0xc4, 0x7c, 0xea, 0xea, 0xf1, 0x02, 0xe3, 0x82, 0x24, 0xd7,
    0x1d, 0x8e, 0x8c, 0x6a, 0x6e, 0xd0, 0x55, 0xa2, 0x8d, 0xce, 0xf3, 0x5e, 0xe9, 0x2c, 0xd9};
static const unsigned char GCM60_TAG[16] = {0x9a, 0x58, 0xd4, 0xb7, 0xc0, 0x03, 0x04, 0x13,
                                            0xd4, 0xcc, 0x72, 0xa5, 0xb6, 0x7c, 0x11, 0xdf};

/* One line per case: the name, a number, then the status (or value) as check() prints it. */
static void check_n(const char* name, u64 n, long got, long want) {
  put(name);
  put_dec(n);
  put(got == want ? " ok " : " FAIL ");
  put_dec((u64)got);
  end_line();
  if (got != want) failures++;
}
/* name = prefix then suffix. */
static const char* named(char* name, const char* prefix, const char* suffix) {
  u64 at = 0;
  while (*prefix) name[at++] = *prefix++;
  while (*suffix) name[at++] = *suffix++;
  name[at] = 0;
  return name;
}

/* The GCM tag length is fixed at init: GlobalPlatform's lengths (96 to 128 bits in steps of
   8) and nothing else, the whole 64-bit argument counted; an encryption final with less tag
   room answers SHORT_BUFFER with the length needed, feeding nothing; a decryption final takes
   a tag of exactly that length (a prefix or a longer tag is MAC_INVALID, no plaintext). */
static void gcm_tag_checks(void) {
  static const struct {
    const char* name;
    unsigned algo, type;
    const unsigned char *key, *iv, *aad, *ct, *tag;
    u64 iv_len, len;
  } algos[] = {
      {"aes_gcm", 0x40000810, 0xA0000010, GCM60_KEY, GCM60_IV, GCM60_AAD, GCM60_CT, GCM60_TAG,
       60, 60},
      {"sm4_gcm", 0x40000814, 0xA0000014, GCM_KEY, GCM_IV, GCM_AAD, GCM_CT, GCM_TAG, 12, 64},
  };
  static const u64 bits[] = {0,   8,   32,  64,  95,  96,  104,         112,
                             120, 127, 128, 129, 136, 256, (1ull << 32) + 128, (1ull << 32) + 96};
  static const u64 rooms[] = {0, 1, 4, 8, 12, 15};
  static const struct {
    u64 init_bits, tag_len;
    int change;
    long want;
  } decs[] = {{128, 4, 0, MAC_INVALID},  {128, 8, 0, MAC_INVALID},  {128, 12, 0, MAC_INVALID},
              {128, 15, 0, MAC_INVALID}, {128, 16, 1, MAC_INVALID}, {128, 17, 0, MAC_INVALID},
              {128, 16, 0, 0},           {96, 16, 0, MAC_INVALID},  {96, 11, 0, MAC_INVALID},
              {96, 12, 1, MAC_INVALID},  {96, 12, 0, 0}};
  static unsigned char pt[64], out[96], tag[32], given[17];
  char name[64];
  long st;
  gcm_plaintext(pt);
  for (int a = 0; a < 2; a++) {
    const char* alg = algos[a].name;
    const unsigned char* msg = a == 0 ? GCM60_PT : pt;
    const u64 n = algos[a].len;
    const long iv = (long)algos[a].iv, iv_len = (long)algos[a].iv_len;
    unsigned key = secret_obj(algos[a].type, algos[a].key, 16);
    /* Init: the lengths allowed and a table of others. */
    for (u64 i = 0; i < sizeof(bits) / sizeof(bits[0]); i++) {
      unsigned s = state_of(algos[a].algo, 0, key, 0, &st);
      long want = bits[i] >= 96 && bits[i] <= 128 && bits[i] % 8 == 0 ? 0 : BAD_PARAMETERS;
      check_n(named(name, alg, "_init_tag_bits_"), bits[i],
              raw_syscall(534, s, iv, iv_len, (long)bits[i], 0, 0, 0, 0), want);
      call5(517, s, 0, 0, 0, 0);
    }
    /* Encryption, 128 bits: rooms below 16 bytes (0 with no buffer) answer SHORT_BUFFER with
       16 in the tag's size word, and nothing written or fed ... */
    unsigned s = state_of(algos[a].algo, 0, key, 0, &st);
    raw_syscall(534, s, iv, iv_len, 128, 0, 0, 0, 0);
    call5(535, s, (long)algos[a].aad, 20, 0, 0);
    u64 size, tag_size;
    for (u64 i = 0; i < sizeof(rooms) / sizeof(rooms[0]); i++) {
      for (int j = 0; j < 96; j++) out[j] = 0xEE;
      for (int j = 0; j < 32; j++) tag[j] = 0xEE;
      size = sizeof(out);
      tag_size = rooms[i];
      long r = raw_syscall(537, s, (long)msg, (long)n, (long)out, (long)&size,
                           rooms[i] ? (long)tag : 0, (long)&tag_size, 0);
      check_n(named(name, alg, "_enc_tag_room_"), rooms[i], r, SHORT_BUFFER);
      check_n(named(name, alg, "_enc_tag_room_needed_"), rooms[i],
              tag_size == 16 && size == sizeof(out) && out[0] == 0xEE && tag[0] == 0xEE, 1);
    }
    /* ... so a room of 32 then finishes the operation: 16 tag bytes, the size word 16. */
    size = sizeof(out);
    tag_size = 32;
    check(named(name, alg, "_enc_tag_room_32"),
          raw_syscall(537, s, (long)msg, (long)n, (long)out, (long)&size, (long)tag,
                      (long)&tag_size, 0),
          0);
    check(named(name, alg, "_enc_tag_room_32_value"),
          size == n && same(out, algos[a].ct, n) && tag_size == 16 && same(tag, algos[a].tag, 16) &&
              tag[16] == 0xEE,
          1);
    call5(517, s, 0, 0, 0, 0);
    /* 96 bits: the first 12 bytes of the 128-bit tag. */
    s = state_of(algos[a].algo, 0, key, 0, &st);
    raw_syscall(534, s, iv, iv_len, 96, 0, 0, 0, 0);
    call5(535, s, (long)algos[a].aad, 20, 0, 0);
    for (int j = 0; j < 32; j++) tag[j] = 0xEE;
    size = sizeof(out);
    tag_size = 16;
    long r = raw_syscall(537, s, (long)msg, (long)n, (long)out, (long)&size, (long)tag,
                         (long)&tag_size, 0);
    check(named(name, alg, "_enc_tag_96"),
          r == 0 && tag_size == 12 && same(tag, algos[a].tag, 12) && tag[12] == 0xEE, 1);
    call5(517, s, 0, 0, 0, 0);
    /* Decryption, 128 bits: prefixes of the right tag, the tag with its last byte changed, a
       longer tag, then the right one; 96 bits: the full tag and 11 bytes refused, 12 taken. */
    for (u64 i = 0; i < sizeof(decs) / sizeof(decs[0]); i++) {
      const char* what = decs[i].init_bits == 128
                             ? (decs[i].change ? "_dec_tag_128_changed_" : "_dec_tag_128_len_")
                             : (decs[i].change ? "_dec_tag_96_changed_" : "_dec_tag_96_len_");
      for (int j = 0; j < 16; j++) given[j] = algos[a].tag[j];
      given[16] = 0;
      if (decs[i].change) given[decs[i].tag_len - 1] ^= 1;
      s = state_of(algos[a].algo, 1, key, 0, &st);
      raw_syscall(534, s, iv, iv_len, (long)decs[i].init_bits, 0, 0, 0, 0);
      call5(535, s, (long)algos[a].aad, 20, 0, 0);
      for (int j = 0; j < 96; j++) out[j] = 0xEE;
      size = sizeof(out);
      r = raw_syscall(538, s, (long)algos[a].ct, (long)n, (long)out, (long)&size, (long)given,
                      (long)decs[i].tag_len, 0);
      check_n(named(name, alg, what), decs[i].tag_len, r, decs[i].want);
      /* Refused: no plaintext, the size word as it was; taken: the plaintext. */
      int good = decs[i].want ? size == sizeof(out) && out[0] == 0xEE && out[n - 1] == 0xEE
                              : size == n && same(out, msg, n);
      check_n(named(name, alg,
                    decs[i].init_bits == 128
                        ? (decs[i].change ? "_dec_output_128_changed_" : "_dec_output_128_len_")
                        : (decs[i].change ? "_dec_output_96_changed_" : "_dec_output_96_len_")),
              decs[i].tag_len, good, 1);
      call5(517, s, 0, 0, 0, 0);
    }
    call5(528, key, 0, 0, 0, 0);
  }
}

static void writer_checks(void) {
  long st;
  unsigned kp = generated(0xA1000045, 256, &st);
  unsigned pub = public_copy(0xA0000045, 256, kp);
  unsigned signer = state_of(0x70006045, 2, kp, 0, &st);
  unsigned verifier = state_of(0x70006045, 3, pub, 0, &st);
  unsigned char dg[32];
  call5(533, (long)dg, 32, 0, 0, 0);
  u64 size = 160;
  check("ro_sig_sign", operate(signer, dg, 32, ro_sig, &size), 0);
  check("ro_sig_mprotect", sys(10, (long)ro_sig, sizeof(ro_sig), 1 /* PROT_READ */), 0);
  check("ro_sig_verify", verify(verifier, dg, 32, ro_sig, size), 0);
  call5(517, signer, 0, 0, 0, 0);
  call5(517, verifier, 0, 0, 0, 0);
  call5(528, kp, 0, 0, 0, 0);
  call5(528, pub, 0, 0, 0, 0);

  /* AES-CBC without padding: 32 bytes into a 32-byte buffer. */
  unsigned k = secret_obj(0xA0000010, KEY16, 16);
  unsigned s = state_of(0x10000110, 0, k, 0, &st);
  unsigned char iv[16] = {0}, in[32], out[64];
  for (int i = 0; i < 32; i++) in[i] = (unsigned char)i;
  call5(521, s, (long)iv, 16, 0, 0);
  size = 32;
  check("aes_cbc_32_into_32", call5(522, s, (long)in, 32, (long)out, (long)&size), 0);
  check("aes_cbc_32_produced", size == 32, 1);
  call5(517, s, 0, 0, 0, 0);
  call5(528, k, 0, 0, 0, 0);

  /* AES-GCM with a 60-byte nonce. */
  k = secret_obj(0xA0000010, GCM60_KEY, 16);
  s = state_of(0x40000810, 0, k, 0, &st);
  check("gcm_iv60_init", call5(534, s, (long)GCM60_IV, 60, 128, 0), 0);
  call5(535, s, (long)GCM60_AAD, 20, 0, 0);
  unsigned char tag[16];
  u64 tag_size = 16;
  size = sizeof(out);
  check("gcm_iv60_enc_final", raw_syscall(537, s, (long)GCM60_PT, 60, (long)out, (long)&size,
                                          (long)tag, (long)&tag_size, 0),
        0);
  check("gcm_iv60_value", size == 60 && same(out, GCM60_CT, 60) && same(tag, GCM60_TAG, 16), 1);
  call5(517, s, 0, 0, 0, 0);

  /* A closed key handle names no key: the caller's mistake. */
  call5(528, k, 0, 0, 0, 0);
  state_of(0x40000810, 0, k, 0, &st);
  check("state_alloc_closed_key", st, BAD_PARAMETERS);

  /* An empty digest update changes nothing and succeeds. */
  s = state_of(0x50000004, 5, 0, 0, &st);
  call5(518, s, 0, 0, 0, 0);
  check("digest_update_empty", call5(519, s, 0, 0, 0, 0), 0);
  call5(517, s, 0, 0, 0, 0);
}

/* ---- bad calls: a status, nothing written, the operation state as it was ---- */
/* Three pages of a guard pattern; the output of a call under test runs from 16 bytes before
   `edge` across it, into a page that is unmapped or read-only. */
#define PAGE 4096L
static unsigned char* arena;
static int arena_read_only;
static unsigned char* arena_edge(int read_only) {
  arena_read_only = read_only;
  arena = (unsigned char*)raw_syscall(9, 0, 3 * PAGE, 3 /* RW */, 0x22 /* PRIVATE|ANON */, -1,
                                      0, 0, 0);
  for (long i = 0; i < 3 * PAGE; i++) arena[i] = 0xA5;
  if (read_only) {
    sys(10, (long)arena + PAGE, 2 * PAGE, 1 /* PROT_READ */);
    return arena + PAGE;
  }
  sys(11, (long)arena + 2 * PAGE, PAGE, 0);
  return arena + 2 * PAGE;
}
/* Whether every page still readable holds the pattern; the arena goes. */
static int arena_untouched(void) {
  long n = arena_read_only ? 3 * PAGE : 2 * PAGE, ok = 1;
  for (long i = 0; i < n; i++)
    if (arena[i] != 0xA5) ok = 0;
  sys(11, (long)arena, 3 * PAGE, 0);
  return (int)ok;
}

static const unsigned char SHA256_ABC[32] = {
    0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40, 0xde, 0x5d, 0xae, 0x22, 0x23,
    0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17, 0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};

/* Each call writes its output (or its size word) at `at`; `kept` tells whether the state or
   object the call worked on is as it was (a later good call gives the right answer). */
static long bad_random(unsigned char* at, int* kept) {
  *kept = 1;
  return call5(533, (long)at, 32, 0, 0, 0);
}
static long bad_random_2_40(unsigned char* at, int* kept) {
  *kept = 1;
  return call5(533, (long)at, 1L << 40, 0, 0, 0);
}
/* SHA-256 of "abc", the last chunk given to final: a refused final feeds nothing. */
static long bad_hash_final(unsigned char* at, int* kept) {
  long st;
  unsigned s = state_of(0x50000004, 5, 0, 0, &st);
  call5(518, s, 0, 0, 0, 0);
  u64 size = 32;
  long r = call5(520, s, (long)"abc", 3, (long)at, (long)&size);
  unsigned char out[32];
  u64 good = 32;
  *kept = size == 32 && call5(520, s, (long)"abc", 3, (long)out, (long)&good) == 0 &&
          same(out, SHA256_ABC, 32);
  call5(517, s, 0, 0, 0, 0);
  return r;
}
/* The size word itself in the page that cannot be written (or read). */
static long bad_hash_size_word(unsigned char* at, int* kept) {
  long st;
  unsigned s = state_of(0x50000004, 5, 0, 0, &st);
  call5(518, s, 0, 0, 0, 0);
  unsigned char out[32];
  long r = call5(520, s, (long)"abc", 3, (long)out, (long)at + 16);
  u64 good = 32;
  *kept = call5(520, s, (long)"abc", 3, (long)out, (long)&good) == 0 && same(out, SHA256_ABC, 32);
  call5(517, s, 0, 0, 0, 0);
  return r;
}
static long bad_mac_final(unsigned char* at, int* kept) {
  long st;
  unsigned k = secret_obj(0xA0000007, KEY16, 16);
  unsigned s = state_of(0x30000007, 4, k, 0, &st);
  call5(518, s, 0, 0, 0, 0);
  const char* msg = "what do ya want for nothing?";
  u64 size = 32;
  long r = call5(520, s, (long)msg, 28, (long)at, (long)&size);
  unsigned char out[32];
  u64 good = 32;
  *kept = call5(520, s, (long)msg, 28, (long)out, (long)&good) == 0 && same(out, HMAC_SM3, 32);
  call5(517, s, 0, 0, 0, 0);
  call5(528, k, 0, 0, 0, 0);
  return r;
}
/* SM4-CBC of the bytes 0..31: a refused update or final does not move the chain on. */
static long bad_cipher(unsigned char* at, int* kept, long call) {
  long st;
  unsigned char iv[16], pt[32], out[32];
  for (int i = 0; i < 16; i++) iv[i] = (unsigned char)(16 + i);
  for (int i = 0; i < 32; i++) pt[i] = (unsigned char)i;
  unsigned k = secret_obj(0xA0000014, KEY16, 16);
  unsigned s = state_of(0x10000114, 0, k, 0, &st);
  call5(521, s, (long)iv, 16, 0, 0);
  u64 size = 32;
  long r = call5(call, s, (long)pt, 16, (long)at, (long)&size);
  u64 n = 32, m = 16;
  *kept = size == 32 && call5(522, s, (long)pt, 16, (long)out, (long)&n) == 0 &&
          call5(523, s, (long)pt + 16, 16, (long)out + 16, (long)&m) == 0 && n == 16 &&
          m == 16 && same(out, SM4_CBC, 32);
  call5(517, s, 0, 0, 0, 0);
  call5(528, k, 0, 0, 0, 0);
  return r;
}
static long bad_cipher_update(unsigned char* at, int* kept) { return bad_cipher(at, kept, 522); }
static long bad_cipher_final(unsigned char* at, int* kept) { return bad_cipher(at, kept, 523); }
/* AES-GCM with the 60-byte nonce: the tag runs into the page; the final then works. */
static long bad_gcm_tag(unsigned char* at, int* kept) {
  long st;
  unsigned k = secret_obj(0xA0000010, GCM60_KEY, 16);
  unsigned s = state_of(0x40000810, 0, k, 0, &st);
  call5(534, s, (long)GCM60_IV, 60, 128, 0);
  call5(535, s, (long)GCM60_AAD, 20, 0, 0);
  unsigned char out[64], tag[16];
  u64 size = sizeof(out), tag_size = 16;
  long r = raw_syscall(537, s, (long)GCM60_PT, 60, (long)out, (long)&size, (long)at + 8,
                       (long)&tag_size, 0);
  *kept = size == sizeof(out) &&
          raw_syscall(537, s, (long)GCM60_PT, 60, (long)out, (long)&size, (long)tag,
                      (long)&tag_size, 0) == 0 &&
          same(out, GCM60_CT, 60) && same(tag, GCM60_TAG, 16);
  call5(517, s, 0, 0, 0, 0);
  call5(528, k, 0, 0, 0, 0);
  return r;
}
static long bad_get_attr(unsigned char* at, int* kept) {
  unsigned k = secret_obj(0xA0000010, KEY16, 16);
  u64 size = 32;
  long r = call5(526, k, 0xC0000000, (long)at, (long)&size, 0);
  *kept = size == 32;
  call5(528, k, 0, 0, 0, 0);
  return r;
}
/* An SM2 signature into 160 bytes of room of which 16 can be written. */
static long bad_sign(unsigned char* at, int* kept) {
  long st;
  unsigned kp = generated(0xA1000045, 256, &st);
  unsigned s = state_of(0x70006045, 2, kp, 0, &st);
  unsigned char dg[32] = {1}, sig[160];
  u64 size = 160;
  long r = operate(s, dg, 32, at, &size);
  u64 good = sizeof(sig);
  *kept = size == 160 && operate(s, dg, 32, sig, &good) == 0;
  call5(517, s, 0, 0, 0, 0);
  call5(528, kp, 0, 0, 0, 0);
  return r;
}

struct bad_call {
  const char* name;
  long (*call)(unsigned char* edge, int* kept);
};
static const struct bad_call BAD_CALLS[] = {
    {"random", bad_random},           {"random_2_40", bad_random_2_40},
    {"hash_final", bad_hash_final},   {"hash_final_size_word", bad_hash_size_word},
    {"mac_final", bad_mac_final},     {"cipher_update", bad_cipher_update},
    {"cipher_final", bad_cipher_final}, {"gcm_enc_final_tag", bad_gcm_tag},
    {"get_attr", bad_get_attr},       {"sign", bad_sign},
};

/* One line per call and placement: its status, then "guard" or "state" when the pattern
   around the buffer changed or the state did not stay as it was. */
static void bad_call_check(const char* name, const char* where, long got, long want, int guard,
                           int kept) {
  put("bad_");
  put(name);
  put(where);
  put(got == want && guard && kept ? " ok " : " FAIL ");
  put_dec((u64)got);
  if (!guard) put(" guard");
  if (!kept) put(" state");
  end_line();
  if (got != want || !guard || !kept) failures++;
}

static void bad_call_checks(void) {
  {
    /* 2^40 bytes from a stack buffer: refused before the stack above it is written. */
    unsigned char b[64];
    for (int i = 0; i < 64; i++) b[i] = 0xA5;
    long r = call5(533, (long)b, 1L << 40, 0, 0, 0);
    bad_call_check("random_2_40", "_stack", r, BAD_PARAMETERS, all_bytes(b, 64, 0xA5), 1);
  }
  for (int ro = 0; ro < 2; ro++)
    for (u64 i = 0; i < sizeof(BAD_CALLS) / sizeof(BAD_CALLS[0]); i++) {
      unsigned char* edge = arena_edge(ro);
      int kept = 0;
      long r = BAD_CALLS[i].call(edge - 16, &kept);
      int guard = arena_untouched();
      bad_call_check(BAD_CALLS[i].name, ro ? "_read_only" : "_unmapped", r, BAD_PARAMETERS,
                     guard, kept);
    }
}

/* Too little room for an asymmetric encryption or decryption: SHORT_BUFFER with the size
   needed in the size word, and nothing written (the buffer ends at the guard page's edge).
   Then the same state gives the right answer with room enough. */
static const unsigned char RSA_MSG[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
static void short_buffer_checks(void) {
  long st;
  static const struct {
    const char* name;
    unsigned pair, pub, algo, bits;
    int decrypt;
    u64 room, needed;
  } rows[] = {
      {"short_rsa_512_encrypt", 0xA1000030, 0xA0000030, 0x60000130, 512, 0, 63, 64},
      {"short_rsa_512_decrypt", 0xA1000030, 0xA0000030, 0x60000130, 512, 1, 31, 32},
      {"short_rsa_512_decrypt_room_0", 0xA1000030, 0xA0000030, 0x60000130, 512, 1, 0, 32},
      {"short_sm2_encrypt", 0xA1000047, 0xA0000047, 0x80000046, 256, 0, 128, 129},
      {"short_sm2_decrypt", 0xA1000047, 0xA0000047, 0x80000046, 256, 1, 31, 32},
  };
  const u64 n_rows = sizeof(rows) / sizeof(rows[0]);
  unsigned kp = 0;
  for (u64 i = 0; i < n_rows; i++) {
    /* One key pair per type (an RSA key takes a while to make: 512 bits keep it short). */
    if (i == 0 || rows[i].pair != rows[i - 1].pair) kp = generated(rows[i].pair, rows[i].bits, &st);
    /* Encryption through a public copy: the pair serves one state at a time. */
    unsigned enc_key = public_copy(rows[i].pub, rows[i].bits, kp);
    unsigned enc = state_of(rows[i].algo, 0, enc_key, 0, &st);
    unsigned char ct[256], pt[256];
    u64 ct_len = sizeof(ct);
    operate(enc, RSA_MSG, 32, ct, &ct_len);
    unsigned s = enc;
    const unsigned char* in = RSA_MSG;
    u64 in_len = 32;
    if (rows[i].decrypt) {
      s = state_of(rows[i].algo, 1, kp, 0, &st);
      in = ct;
      in_len = ct_len;
    }
    unsigned char* edge = arena_edge(1);
    u64 size = rows[i].room;
    long r = operate(s, in, in_len, edge - rows[i].room, &size);
    int guard = arena_untouched();
    u64 good = sizeof(pt);
    int kept = size == rows[i].needed && operate(s, in, in_len, pt, &good) == 0 &&
               good == rows[i].needed && (!rows[i].decrypt || same(pt, RSA_MSG, 32));
    bad_call_check(rows[i].name, "", r, SHORT_BUFFER, guard, kept);
    if (s != enc) call5(517, s, 0, 0, 0, 0);
    call5(517, enc, 0, 0, 0, 0);
    call5(528, enc_key, 0, 0, 0, 0);
    if (i + 1 == n_rows || rows[i + 1].pair != rows[i].pair) call5(528, kp, 0, 0, 0, 0);
  }
  /* A session handle slot whose last two bytes are unmapped: refused before any server is
     asked (none listens: one asked would answer GENERIC). */
  unsigned char uuid[16] = {0};
  unsigned char* edge = arena_edge(0);
  long r = raw_syscall(505, (long)uuid, 0, 0, (long)(edge - 2), 0, 0, 0, 0);
  bad_call_check("open_session_slot_half_unmapped", "", r, BAD_PARAMETERS, arena_untouched(), 1);
}

/* A key pair verifies as its public key does (ECDSA P-256 and SM2). */
static void keypair_verify_checks(void) {
  static const struct {
    const char *name, *changed;
    unsigned type, algo, curve;
  } rows[] = {
      {"ecdsa_keypair_verify", "ecdsa_keypair_verify_changed", 0xA1000041, 0x70003042, 3},
      {"sm2_keypair_verify", "sm2_keypair_verify_changed", 0xA1000045, 0x70006045, 0},
  };
  for (int i = 0; i < 2; i++) {
    long st;
    unsigned kp = 0;
    call5(527, rows[i].type, 256, (long)&kp, 0, 0);
    struct utee_attribute curve = {rows[i].curve, 0, 0xF0000441u, 0};
    call5(554, kp, 256, rows[i].curve ? (long)&curve : 0, rows[i].curve ? 1 : 0, 0);
    unsigned s = state_of(rows[i].algo, 2, kp, 0, &st);
    unsigned char dg[32], sig[160];
    call5(533, (long)dg, 32, 0, 0, 0);
    u64 size = sizeof(sig);
    operate(s, dg, 32, sig, &size);
    call5(517, s, 0, 0, 0, 0);
    s = state_of(rows[i].algo, 3, kp, 0, &st);
    check(rows[i].name, st ? st : verify(s, dg, 32, sig, size), 0);
    dg[0] ^= 1;
    check(rows[i].changed, verify(s, dg, 32, sig, size), SIGNATURE_INVALID);
    call5(517, s, 0, 0, 0, 0);
    call5(528, kp, 0, 0, 0, 0);
  }
}

/* No key larger than the object was made for; the object stays empty. */
static const unsigned char BIG_MODULUS[128] = {0xC5, [1 ... 126] = 0x5A, 0x01};
static void oversized_key_checks(void) {
  static const struct {
    const char* name;
    unsigned type, max, bits, curve;
    long want;
  } gens[] = {
      {"generate_rsa_1024_object_2048", 0xA1000030, 1024, 2048, 0, NOT_SUPPORTED},
      {"generate_aes_128_object_256", 0xA0000010, 128, 256, 0, NOT_SUPPORTED},
      {"generate_ecdsa_256_object_384", 0xA1000041, 256, 384, 4, NOT_SUPPORTED},
      {"generate_hmac_sm3_256_object_264", 0xA0000007, 256, 264, 0, NOT_SUPPORTED},
  };
  for (u64 i = 0; i < sizeof(gens) / sizeof(gens[0]); i++) {
    unsigned h = 0;
    call5(527, gens[i].type, gens[i].max, (long)&h, 0, 0);
    struct utee_attribute curve = {gens[i].curve, 0, 0xF0000441u, 0};
    long r = call5(554, h, gens[i].bits, gens[i].curve ? (long)&curve : 0, gens[i].curve ? 1 : 0, 0);
    struct obj_info info = {0};
    call5(524, h, (long)&info, 0, 0, 0);
    check(gens[i].name, r == gens[i].want && (info.flags & 0x20000) == 0 ? r : 1, gens[i].want);
    call5(528, h, 0, 0, 0, 0);
  }
  /* Populate keeps its answer for a key above the maximum: BAD_STATE. */
  static const struct {
    const char* name;
    unsigned type, max, id;
    const unsigned char* value;
    u64 len;
  } pops[] = {
      {"populate_aes_128_object_32_bytes", 0xA0000010, 128, 0xC0000000, BIG_MODULUS, 32},
      {"populate_rsa_512_object_1024_modulus", 0xA0000030, 512, 0xD0000130, BIG_MODULUS, 128},
  };
  for (u64 i = 0; i < sizeof(pops) / sizeof(pops[0]); i++) {
    unsigned h = 0;
    call5(527, pops[i].type, pops[i].max, (long)&h, 0, 0);
    struct utee_attribute at[2] = {{(u64)pops[i].value, pops[i].len, pops[i].id, 0},
                                   {(u64)"\x01\x00\x01", 3, 0xD0000230u, 0}};
    check(pops[i].name, call5(530, h, (long)at, pops[i].type == 0xA0000030 ? 2 : 1, 0, 0),
          BAD_STATE);
    call5(528, h, 0, 0, 0, 0);
  }
}

/* State allocation refuses what no call can serve, before any key is bound. */
static void bad_allocation_checks(void) {
  unsigned aes = secret_obj(0xA0000010, KEY16, 16);
  long st;
  unsigned rsa = generated(0xA1000030, 512, &st);
  static const struct {
    const char* name;
    unsigned algo, mode;
    int key; /* 0 none, 1 AES, 2 RSA key pair */
    long want;
  } rows[] = {
      {"alloc_unknown_digest", 0x50000099, 5, 0, NOT_SUPPORTED},
      {"alloc_unknown_cipher_no_key", 0x10000099, 0, 0, NOT_SUPPORTED},
      {"alloc_sha3_256", 0x50000009, 5, 0, NOT_SUPPORTED},
      {"alloc_aes_cmac", 0x30000610, 4, 1, NOT_SUPPORTED},
      {"alloc_sm4_xts", 0xF0000414, 0, 1, NOT_SUPPORTED},
      {"alloc_sha256_encrypt", 0x50000004, 0, 0, NOT_SUPPORTED},
      {"alloc_aes_cbc_sign", 0x10000110, 2, 1, NOT_SUPPORTED},
      {"alloc_rsaes_sign", 0x60000130, 2, 2, NOT_SUPPORTED},
      {"alloc_rsa_pss_encrypt", 0x70414930, 0, 2, NOT_SUPPORTED},
      {"alloc_sm2_pke_sign", 0x80000046, 2, 2, NOT_SUPPORTED},
      {"alloc_ecdsa_aes_key", 0x70003042, 2, 1, BAD_PARAMETERS},
      {"alloc_rsa_pss_aes_key", 0x70414930, 2, 1, BAD_PARAMETERS},
      {"alloc_aes_cbc_no_key", 0x10000110, 0, 0, 0x80000001L},
  };
  for (u64 i = 0; i < sizeof(rows) / sizeof(rows[0]); i++) {
    unsigned key = rows[i].key == 1 ? aes : rows[i].key == 2 ? rsa : 0;
    unsigned s = 0x5A5A;
    long r = call5(515, rows[i].algo, rows[i].mode, key, 0, (long)&s);
    check(rows[i].name, r == rows[i].want && s == 0x5A5A ? r : 1, rows[i].want);
  }
  /* The keys were never bound: each serves a state now. */
  unsigned s1 = state_of(0x10000110, 0, aes, 0, &st);
  long st2;
  unsigned s2 = state_of(0x70414930, 2, rsa, 0, &st2);
  check("alloc_refused_keys_free", st | st2, 0);
  /* A handle slot that cannot be written: no state is made. */
  unsigned char* edge = arena_edge(1);
  check("alloc_read_only_slot", call5(515, 0x50000004, 5, 0, 0, (long)edge), BAD_PARAMETERS);
  check("alloc_read_only_slot_guard", arena_untouched(), 1);
  call5(517, s1, 0, 0, 0, 0);
  call5(517, s2, 0, 0, 0, 0);
  call5(528, aes, 0, 0, 0, 0);
  call5(528, rsa, 0, 0, 0, 0);
}

static void bench_calls(u64 bench_n) {
  bench("bench_500", 500, 0, 0, bench_n);
  bench("bench_513", 513, 0, 0, bench_n);
  const u64 total = bench_n >= 1000000 ? (1u << 20) : 65536;
  bench_gcm("bench_sm4_gcm_4k", 0x40000814, 0xA0000014, 4096, total);
  bench_gcm("bench_sm4_gcm_64k", 0x40000814, 0xA0000014, 65536, total);
  bench_gcm("bench_aes_gcm_4k", 0x40000810, 0xA0000010, 4096, total);
  bench_gcm("bench_aes_gcm_64k", 0x40000810, 0xA0000010, 65536, total);
  bench_sm3(bench_n >= 1000000 ? 10000 : 10);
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
  object_checks();
  operation_checks();
  asym_checks(bench_n >= 1000000);
  writer_checks();
  gcm_tag_checks();
  bad_call_checks();
  short_buffer_checks();
  keypair_verify_checks();
  oversized_key_checks();
  bad_allocation_checks();
  bench_calls(bench_n);
  put("done failures ");
  put_dec((u64)failures);
  end_line();
}

/* With the argument "bench": the asymmetric checks and the benchmarks alone, which a
   second run in one boot may repeat (the other checks expect a fresh boot's state). */
static void run_bench(u64 bench_n) {
  asym_checks(bench_n >= 1000000);
  bench_calls(bench_n);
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

/* ---- persistent objects (storage) ---- */
static const long ACCESS_CONFLICT = 0xFFFF0003L; /* 4294901763 */
static const long OVERFLOW = 0xFFFF300FL;        /* 4294914063 */
static const long STORAGE_PRIVATE = 1;

enum {
  F_READ = 0x1,
  F_WRITE = 0x2,
  F_META = 0x4,
  F_SREAD = 0x10,
  F_SWRITE = 0x20,
  F_OVERWRITE = 0x400,
};


static u64 str_len(const char* s) {
  u64 n = 0;
  while (s[n]) n++;
  return n;
}
static long st_open(const char* id, u64 len, long flags, unsigned* h) {
  return raw_syscall(541, STORAGE_PRIVATE, (long)id, (long)len, flags, (long)h, 0, 0, 0);
}
static long st_create(const char* id, u64 len, long flags, unsigned attr, const void* data,
                      u64 dlen, unsigned* h) {
  return raw_syscall(542, STORAGE_PRIVATE, (long)id, (long)len, flags, attr, (long)data,
                     (long)dlen, (long)h);
}
static long st_read(unsigned h, void* buf, u64 len, u64* count) {
  return raw_syscall(550, h, (long)buf, (long)len, (long)count, 0, 0, 0, 0);
}
static long st_write(unsigned h, const void* buf, u64 len) { return sys(551, h, (long)buf, (long)len); }
static long st_seek(unsigned h, long off, long whence) { return sys(553, h, off, whence); }
static long st_close(unsigned h) { return sys(528, h, 0, 0); }
static long st_info(unsigned h, struct obj_info* i) { return sys(524, h, (long)i, 0); }
/* The current data position, or 0xEEEEEEEE when the info cannot be had. */
static long st_pos(unsigned h) {
  struct obj_info i;
  return st_info(h, &i) == 0 ? i.data_pos : 0xEEEEEEEEL;
}
static long st_size(unsigned h) {
  struct obj_info i;
  return st_info(h, &i) == 0 ? i.data_size : 0xEEEEEEEEL;
}
/* Opens `id` for reading and tells whether its data is exactly `want` (n bytes). */
static int st_holds(const char* id, u64 id_len, const void* want, u64 n) {
  static unsigned char buf[256];
  unsigned h = 0;
  if (st_open(id, id_len, F_READ | F_SREAD, &h) != 0) return 0;
  u64 count = 0;
  long r = st_read(h, buf, sizeof(buf), &count);
  st_close(h);
  return r == 0 && count == n && same(buf, want, n);
}

/* SHA-256 through the digest calls; 0 on success. */
static long sha256(const unsigned char* p, u64 n, unsigned char out[32]) {
  long st;
  unsigned s = state_of(0x50000004, 5, 0, 0, &st);
  if (st != 0) return st;
  u64 size = 32;
  long r = call5(518, s, 0, 0, 0, 0);
  if (r == 0 && n > 0) r = call5(519, s, (long)p, (long)n, 0, 0);
  if (r == 0) r = call5(520, s, 0, 0, (long)out, (long)&size);
  call5(517, s, 0, 0, 0, 0);
  return r;
}
static void put_hex(const unsigned char* p, u64 n) {
  static const char digits[] = "0123456789abcdef";
  for (u64 i = 0; i < n && line_len + 2 <= sizeof(line_buf); i++) {
    line_buf[line_len++] = digits[p[i] >> 4];
    line_buf[line_len++] = digits[p[i] & 15];
  }
}

/* Ids of 64 and 65 bytes. */
static char ID65[65];
static void fill_ids(void) {
  for (int i = 0; i < 65; i++) ID65[i] = (char)(0x40 + i % 60);
}

/* One row of the sharing rule: a first handle with f1 open, a second with f2. */
struct share_row {
  const char* name;
  long f1, f2, want;
};
static const struct share_row SHARE_ROWS[] = {
    {"st_share_read_read", F_READ | F_SREAD, F_READ | F_SREAD, 0},
    {"st_share_read_unshared_first", F_READ, F_READ | F_SREAD, 0xFFFF0003L},
    {"st_share_read_unshared_second", F_READ | F_SREAD, F_READ, 0xFFFF0003L},
    {"st_share_write_write", F_WRITE | F_SWRITE, F_WRITE | F_SWRITE, 0},
    {"st_share_write_unshared", F_WRITE | F_SWRITE, F_WRITE, 0xFFFF0003L},
    {"st_share_read_then_write", F_READ | F_SREAD | F_SWRITE, F_WRITE | F_SREAD | F_SWRITE, 0},
    {"st_share_write_needs_share_write", F_READ | F_SREAD, F_WRITE | F_SREAD | F_SWRITE,
     0xFFFF0003L},
    {"st_share_no_access_beside_read", F_READ | F_SREAD, F_SREAD, 0},
    {"st_share_meta_first", F_META | F_SREAD | F_SWRITE, F_READ | F_SREAD | F_SWRITE, 0xFFFF0003L},
    {"st_share_meta_second", F_READ | F_SREAD | F_SWRITE, F_META | F_SREAD | F_SWRITE,
     0xFFFF0003L},
    {"st_share_meta_meta", F_META, F_META, 0xFFFF0003L},
};

static const char SH_DATA[] = "shared object data";

static void storage_sharing_checks(void) {
  unsigned h = 0, h2 = 0;
  check("st_share_create", st_create("st-sh", 5, F_READ, 0, SH_DATA, sizeof(SH_DATA), &h), 0);
  st_close(h);
  for (u64 i = 0; i < sizeof(SHARE_ROWS) / sizeof(SHARE_ROWS[0]); i++) {
    const struct share_row* r = &SHARE_ROWS[i];
    long first = st_open("st-sh", 5, r->f1, &h);
    h2 = 0;
    long second = first == 0 ? st_open("st-sh", 5, r->f2, &h2) : first;
    check(r->name, second, r->want);
    if (second == 0) st_close(h2);
    if (first == 0) st_close(h);
  }
  /* A create over an open object conflicts even with OVERWRITE, and changes nothing. */
  check("st_share_open_for_create", st_open("st-sh", 5, F_READ | F_SREAD | F_SWRITE, &h), 0);
  check("st_share_create_overwrite", st_create("st-sh", 5, F_READ | F_WRITE | F_OVERWRITE, 0,
                                               "x", 1, &h2), ACCESS_CONFLICT);
  check("st_share_create_no_overwrite", st_create("st-sh", 5, F_READ, 0, "x", 1, &h2),
        ACCESS_CONFLICT);
  st_close(h);
  check("st_share_data_unchanged", st_holds("st-sh", 5, SH_DATA, sizeof(SH_DATA)), 1);
  /* Two writers through two handles: each has its own position and size. */
  unsigned w1 = 0, w2 = 0;
  long f = F_READ | F_WRITE | F_SREAD | F_SWRITE;
  check("st_share_two_writers", st_open("st-sh", 5, f, &w1) | st_open("st-sh", 5, f, &w2), 0);
  st_seek(w2, 0, 2);
  check("st_share_write_first", st_write(w1, "AB", 2), 0);
  check("st_share_write_second", st_write(w2, "CD", 2), 0);
  /* Each handle's info is current: the second handle's append shows through the first. */
  check("st_share_first_size", st_size(w1), sizeof(SH_DATA) + 2);
  check("st_share_second_size", st_size(w2), sizeof(SH_DATA) + 2);
  st_close(w1);
  st_close(w2);
  /* Both writes are kept: the stream ends "CD" and begins "AB". */
  unsigned char got[64];
  u64 count = 0;
  st_open("st-sh", 5, F_READ, &h);
  st_read(h, got, sizeof(got), &count);
  st_close(h);
  check("st_share_both_writes_size", count, sizeof(SH_DATA) + 2);
  check("st_share_second_write_kept", same(got + sizeof(SH_DATA), (const unsigned char*)"CD", 2), 1);
  check("st_share_first_write_kept", same(got, (const unsigned char*)"AB", 2), 1);
  check("st_share_open_meta", st_open("st-sh", 5, F_META, &h), 0);
  check("st_share_delete", sys(543, h, 0, 0), 0);
  /* A reader beside a writer that cuts the stream and writes again: the reader's next reads
     see the committed stream, and the object survives them. */
  static unsigned char big[20000];
  for (u64 k = 0; k < sizeof(big); k++) big[k] = (unsigned char)k;
  st_create("st-tr", 5, F_READ | F_WRITE, 0, big, sizeof(big), &h);
  st_close(h);
  unsigned r = 0;
  check("st_share_reader_writer", st_open("st-tr", 5, F_READ | F_SREAD | F_SWRITE, &r) |
                                      st_open("st-tr", 5, F_WRITE | F_SREAD | F_SWRITE, &w1), 0);
  check("st_share_writer_cuts", sys(552, w1, 0, 0) | st_write(w1, "hello", 5), 0);
  count = 99;
  check("st_share_reader_past_end", st_seek(r, 12000, 0) | st_read(r, got, 16, &count), 0);
  check("st_share_reader_past_end_count", count, 0);
  count = 0;
  check("st_share_reader_sees_write", st_seek(r, 0, 0) == 0 && st_read(r, got, 16, &count) == 0 &&
                                          count == 5 && same(got, (const unsigned char*)"hello", 5), 1);
  st_close(r);
  st_close(w1);
  check("st_share_cut_object_kept", st_holds("st-tr", 5, "hello", 5), 1);
  if (st_open("st-tr", 5, F_META, &h) == 0) sys(543, h, 0, 0);
}

/* The key object's usage lives in the shared record: narrowing it through one handle shows
   through the other, stays in the stored head, and a create from the persistent key takes it. */
static void storage_usage_checks(void) {
  unsigned key = secret_obj(0xA0000010, KEY16, 16);
  unsigned h = 0, h1 = 0, h2 = 0;
  check("st_key_create", st_create("st-key", 6, F_READ | F_META, key, "key data", 8, &h), 0);
  struct obj_info i = {0};
  st_info(h, &i);
  check("st_key_info", i.type == 0xA0000010 && i.size == 128 && i.max == 128 &&
                           i.usage == 0xFFFFFFFFu && i.data_size == 8 && i.flags == 0x30005, 1);
  st_close(h);
  call5(528, key, 0, 0, 0, 0);
  check("st_key_open_twice", st_open("st-key", 6, F_READ | F_SREAD, &h1) |
                                 st_open("st-key", 6, F_READ | F_SREAD, &h2), 0);
  /* Without TEE_USAGE_EXTRACTABLE the key can no longer be read, through either handle. */
  check("st_key_restrict", call5(525, h1, 0x0000F00E, 0, 0, 0), 0);
  st_info(h2, &i);
  check("st_key_usage_second_handle", i.usage, 0x0000F00E);
  unsigned char buf[32];
  u64 size = sizeof(buf);
  check("st_key_attr", call5(526, h2, 0xC0000000, (long)buf, (long)&size, 0), BAD_PARAMETERS);
  /* A new object from the persistent key takes its narrowed usage. */
  unsigned h3 = 0;
  check("st_key_copy_create", st_create("st-key2", 7, F_READ | F_META, h1, 0, 0, &h3), 0);
  st_info(h3, &i);
  check("st_key_copy_usage", i.usage, 0x0000F00E);
  sys(543, h3, 0, 0);
  st_close(h1);
  st_close(h2);
  st_open("st-key", 6, F_READ | F_META, &h);
  st_info(h, &i);
  check("st_key_usage_stored", i.usage, 0x0000F00E);
  u64 count = 0;
  check("st_key_data", st_read(h, buf, sizeof(buf), &count) == 0 && count == 8 &&
                           same(buf, (const unsigned char*)"key data", 8), 1);
  check("st_key_delete", sys(543, h, 0, 0), 0);
}

static void storage_enum_checks(void) {
  unsigned e = 77, e2 = 77;
  struct obj_info i;
  char id[64];
  u64 len = 0;
  check("st_enum_alloc", call5(545, (long)&e, 0, 0, 0, 0), 0);
  check("st_enum_alloc_second", call5(545, (long)&e2, 0, 0, 0, 0), 0);
  check("st_enum_handles", e == 0 && e2 == 1, 1);
  check("st_enum_free_unstarted", sys(546, e2, 0, 0), 0);
  check("st_enum_free_again", sys(546, e2, 0, 0), ITEM_NOT_FOUND);
  check("st_enum_alloc_bad_address", call5(545, 8, 0, 0, 0, 0), BAD_PARAMETERS);
  len = 64;
  check("st_enum_next_unstarted", call5(549, e, (long)&i, (long)id, (long)&len, 0), ITEM_NOT_FOUND);
  check("st_enum_start_bad_storage", sys(548, e, 0x80000100, 0), ITEM_NOT_FOUND);
  /* No objects yet: the start fails and leaves the enumerator half-started. */
  check("st_enum_start_empty", sys(548, e, STORAGE_PRIVATE, 0), ITEM_NOT_FOUND);
  check("st_enum_next_half_started", call5(549, e, (long)&i, (long)id, (long)&len, 0), BAD_STATE);
  check("st_enum_reset_half_started", sys(547, e, 0, 0), BAD_STATE);
  /* Three objects; the second open elsewhere. */
  unsigned h = 0, hb = 0;
  st_create("st-e1", 5, F_READ, 0, "one", 3, &h);
  st_close(h);
  st_create("st3", 3, F_READ | F_SREAD, 0, "three!", 6, &hb);
  st_create("st-e2", 5, F_READ, 0, "two", 3, &h);
  st_close(h);
  check("st_enum_start", sys(548, e, 0x80000000, 0), 0);
  int seen = 0, n = 0, st3_ok = 0;
  long r;
  char first[64];
  u64 first_len = 0;
  while ((len = 64, r = call5(549, e, (long)&i, (long)id, (long)&len, 0)) == 0 && n < 100) {
    if (n == 0) {
      for (u64 k = 0; k < len && k < 64; k++) first[k] = id[k];
      first_len = len;
    }
    n++;
    if (len == 5 && same((const unsigned char*)id, (const unsigned char*)"st-e1", 5)) seen |= 1;
    if (len == 5 && same((const unsigned char*)id, (const unsigned char*)"st-e2", 5)) seen |= 2;
    if (len == 3 && same((const unsigned char*)id, (const unsigned char*)"st3", 3)) {
      seen |= 4;
      st3_ok = i.type == 0xA00000BF && i.data_size == 6 && i.data_pos == 0 &&
               i.flags == (0x30000 | F_READ | F_SREAD);
    }
  }
  check("st_enum_end", r, ITEM_NOT_FOUND);
  check("st_enum_count", n, 3);
  check("st_enum_all_seen", seen, 7);
  check("st_enum_info", st3_ok, 1);
  check("st_enum_restart", sys(548, e, STORAGE_PRIVATE, 0), 0);
  len = 64;
  r = call5(549, e, (long)&i, (long)id, (long)&len, 0);
  check("st_enum_restart_first", r == 0 && len == first_len &&
                                     same((const unsigned char*)id, (const unsigned char*)first, len), 1);
  check("st_enum_next_bad_info", call5(549, e, 8, (long)id, (long)&len, 0), BAD_PARAMETERS);
  check("st_enum_reset", sys(547, e, 0, 0), 0);
  check("st_enum_next_after_reset", call5(549, e, (long)&i, (long)id, (long)&len, 0),
        ITEM_NOT_FOUND);
  check("st_enum_start_again", sys(548, e, STORAGE_PRIVATE, 0), 0);
  check("st_enum_free", sys(546, e, 0, 0), 0);
  check("st_enum_free_gone", sys(546, e, 0, 0), ITEM_NOT_FOUND);
  /* The listed objects stay as they were, open handle included. */
  u64 count = 0;
  char buf[8];
  check("st_enum_open_handle_reads", st_read(hb, buf, 8, &count) == 0 && count == 6, 1);
  st_close(hb);
  unsigned d = 0;
  const char* ids[3] = {"st-e1", "st3", "st-e2"};
  for (int k = 0; k < 3; k++) {
    st_open(ids[k], str_len(ids[k]), F_META, &d);
    sys(543, d, 0, 0);
  }
  check("st_enum_deleted", st_open("st3", 3, F_READ, &d), ITEM_NOT_FOUND);
}

/* The room for the id is the size word's value: too little is SHORT_BUFFER with the length
   needed, nothing written; a refused call (too little room, an id buffer that runs into an
   unmapped page or is NULL, an unmapped size word) leaves the listing where it was, so the
   next good call lists the same object. */
static void storage_enum_room_checks(void) {
  unsigned h = 0, e = 0;
  static const char* ids[3] = {"st-room-object-with-a-30-byte", "st-room-2", "st-room-3"};
  for (int k = 0; k < 3; k++) {
    st_create(ids[k], str_len(ids[k]), F_READ | F_META | F_OVERWRITE, 0, "x", 1, &h);
    st_close(h);
  }
  call5(545, (long)&e, 0, 0, 0, 0);
  struct obj_info i;
  static const struct {
    const char* name;
    u64 room; /* the size word */
    int mapped; /* bytes of the id buffer before the unmapped page; -1: NULL buffer */
    long want;
  } rows[] = {
      {"enum_room_0", 0, 64, SHORT_BUFFER},
      {"enum_room_4", 4, 64, SHORT_BUFFER},
      {"enum_room_4_mapped_4", 4, 4, SHORT_BUFFER},
      {"enum_room_64_mapped_16", 64, 16, BAD_PARAMETERS},
      {"enum_room_64_null_id", 64, -1, BAD_PARAMETERS},
  };
  for (u64 k = 0; k < sizeof(rows) / sizeof(rows[0]); k++) {
    sys(548, e, STORAGE_PRIVATE, 0);
    /* The first object's id: its length, to tell what a refused call should report. */
    char first[64];
    u64 first_len = 64;
    call5(549, e, (long)&i, (long)first, (long)&first_len, 0);
    sys(548, e, STORAGE_PRIVATE, 0);
    unsigned char* edge = arena_edge(0);
    unsigned char* id = rows[k].mapped < 0 ? 0 : edge - rows[k].mapped;
    u64 len = rows[k].room;
    long r = call5(549, e, (long)&i, (long)id, (long)&len, 0);
    int guard = arena_untouched();
    int len_ok = rows[k].want == SHORT_BUFFER ? len == first_len : len == rows[k].room;
    char again[64];
    u64 again_len = 64;
    int kept = len_ok && call5(549, e, (long)&i, (long)again, (long)&again_len, 0) == 0 &&
               again_len == first_len && same((const unsigned char*)again, (const unsigned char*)first, first_len);
    bad_call_check(rows[k].name, "", r, rows[k].want, guard, kept);
  }
  /* The size word itself unmapped: nothing moves either. */
  sys(548, e, STORAGE_PRIVATE, 0);
  {
    char first[64];
    u64 first_len = 64;
    unsigned char* edge = arena_edge(0);
    long r = call5(549, e, (long)&i, (long)first, (long)(edge - 4), 0);
    int guard = arena_untouched();
    int seen = 0, n = 0;
    long q;
    while ((first_len = 64, q = call5(549, e, (long)&i, (long)first, (long)&first_len, 0)) == 0 && n < 10)
      n++, seen++;
    bad_call_check("enum_size_word_half_unmapped", "", r, BAD_PARAMETERS, guard, q == ITEM_NOT_FOUND && seen == 3);
  }
  /* Each object asked for its length, then listed into exactly that much room at the edge
     of the mapping. */
  sys(548, e, STORAGE_PRIVATE, 0);
  int exact = 1;
  for (int k = 0; k < 3; k++) {
    unsigned char* edge = arena_edge(0);
    u64 len = 4;
    call5(549, e, (long)&i, (long)edge - 64, (long)&len, 0); /* SHORT_BUFFER: len = needed */
    u64 need = len;
    long r = call5(549, e, (long)&i, (long)(edge - need), (long)&len, 0);
    exact = exact && r == 0 && len == need;
    arena_untouched();
  }
  check("enum_room_exact", exact, 1);
  call5(546, e, 0, 0, 0, 0);
  for (int k = 0; k < 3; k++) {
    st_open(ids[k], str_len(ids[k]), F_META, &h);
    sys(543, h, 0, 0);
  }
}

static void storage_stream_checks(void) {
  unsigned h = 0, h2 = 0;
  unsigned char buf[64];
  u64 count = 0;
  check("st_open_missing", st_open("st-a", 4, F_READ, &h), ITEM_NOT_FOUND);
  check("st_create_bad_storage",
        raw_syscall(542, 0x80000100, (long)"st-a", 4, F_READ, 0, 0, 0, (long)&h), ITEM_NOT_FOUND);
  check("st_create_flag_bit_32", st_create("st-a", 4, F_READ | (1L << 32), 0, 0, 0, &h),
        BAD_PARAMETERS);
  check("st_create_data_0_len_4", st_create("st-a", 4, F_READ, 0, 0, 4, &h), BAD_PARAMETERS);
  check("st_create_id_65", st_create(ID65, 65, F_READ, 0, 0, 0, &h), BAD_PARAMETERS);
  h = 0;
  check("st_create", st_create("st-a", 4, F_READ | F_WRITE | F_META, 0, "hello world", 11, &h), 0);
  check("st_create_handle", h != 0, 1);
  struct obj_info i = {0};
  check("st_info", st_info(h, &i), 0);
  check("st_info_fields", i.type == 0xA00000BF && i.size == 0 && i.max == 0 && i.data_size == 11 &&
                              i.data_pos == 0 && i.flags == 0x30007, 1);
  check("st_read", st_read(h, buf, sizeof(buf), &count), 0);
  check("st_read_count", count == 11 && same(buf, (const unsigned char*)"hello world", 11), 1);
  count = 99;
  check("st_read_at_end", st_read(h, buf, 4, &count), 0);
  check("st_read_at_end_count", count, 0);
  check("st_seek_set", st_seek(h, 2, 0), 0);
  check("st_write", st_write(h, "XY", 2), 0);
  check("st_write_position", st_pos(h), 4);
  check("st_write_len_0", st_write(h, 0, 0), 0);
  check("st_seek_cur_back", st_seek(h, -4, 1), 0);
  count = 0;
  check("st_read_10_of_4", st_seek(h, 7, 0) | st_read(h, buf, 10, &count), 0);
  check("st_read_10_of_4_count", count == 4 && st_pos(h) == 11 && same(buf, (const unsigned char*)"orld", 4), 1);
  check("st_seek_end_plus_5", st_seek(h, 5, 2), 0);
  check("st_write_beyond_end", st_write(h, "!", 1), 0);
  check("st_size_after_gap", st_size(h), 17);
  check("st_seek_set_negative", st_seek(h, -5, 0), 0);
  check("st_seek_set_negative_pos", st_pos(h), 0);
  check("st_seek_origin_3", st_seek(h, 0, 3), BAD_PARAMETERS);
  /* The whole origin counts: 2^40 and 2^40 + 2 are no origins. */
  check("st_seek_origin_2_40", st_seek(h, 1, 1L << 40), BAD_PARAMETERS);
  check("st_seek_origin_2_40_plus_2", st_seek(h, 1, (1L << 40) + 2), BAD_PARAMETERS);
  check("st_seek_bad_origin_pos", st_pos(h), 0);
  check("st_seek_cur_0", st_seek(h, 3, 0) | st_seek(h, 0, 1), 0);
  check("st_seek_cur_0_pos", st_pos(h), 3);
  count = 0;
  check("st_read_back", st_seek(h, 0, 0) | st_read(h, buf, 11, &count), 0);
  check("st_read_back_data", count == 11 && same(buf, (const unsigned char*)"heXYo world", 11), 1);
  /* Positions stop at 0xFFFFFFFF. */
  check("st_seek_high", st_seek(h, 0x7FFFFFFF, 0) | st_seek(h, 0x7FFFFFFF, 1), 0);
  check("st_seek_high_pos", st_pos(h), 0xFFFFFFFEL);
  check("st_seek_past_4g", st_seek(h, 2, 1), OVERFLOW);
  check("st_seek_past_4g_pos", st_pos(h), 0xFFFFFFFEL);
  check("st_write_past_4g", st_write(h, "0123456789abcdef", 16), OVERFLOW);
  check("st_write_past_4g_size", st_size(h), 17);
  check("st_trunc_past_4g", sys(552, h, 0x100000000L, 0), OVERFLOW);
  check("st_trunc", sys(552, h, 4, 0), 0);
  check("st_trunc_keeps_position", st_pos(h) == 0xFFFFFFFEL && st_size(h) == 4, 1);
  /* The count is written before the position moves: a bad count address moves nothing. */
  st_seek(h, 1, 0);
  check("st_read_bad_count", st_read(h, buf, 2, (u64*)8), BAD_PARAMETERS);
  check("st_read_bad_count_pos", st_pos(h), 1);
  check("st_read_bad_buffer", st_read(h, (void*)8, 2, &count), BAD_PARAMETERS);
  check("st_write_bad_buffer", st_write(h, (void*)8, 2), BAD_PARAMETERS);
  check("st_trunc_0", sys(552, h, 0, 0), 0);
  count = 99;
  check("st_read_after_trunc_0", st_read(h, buf, 4, &count) == 0 && count == 0, 1);
  check("st_close", st_close(h), 0);
  check("st_close_again", st_close(h), ITEM_NOT_FOUND);
  /* Stored: "he" only, after the truncations. */
  check("st_reopen_upper_storage_half",
        raw_syscall(541, 0x100000001L, (long)"st-a", 4, F_READ | F_WRITE | F_META, (long)&h, 0, 0, 0), 0);
  check("st_reopen_size", st_size(h), 0);
  st_close(h);
  check("st_open_ree_storage",
        raw_syscall(541, 0x80000000L, (long)"st-a", 4, F_READ, (long)&h, 0, 0, 0), 0);
  check("st_write_no_write_access", st_write(h, "z", 1), ACCESS_CONFLICT);
  check("st_trunc_no_write_access", sys(552, h, 0, 0), ACCESS_CONFLICT);
  check("st_delete_no_meta", sys(543, h, 0, 0), ACCESS_CONFLICT);
  check("st_delete_no_meta_still_open", st_pos(h), 0);
  check("st_rename_no_meta", sys(544, h, (long)"st-b", 4), ACCESS_CONFLICT);
  st_close(h);
  check("st_open_bad_storage",
        raw_syscall(541, 0x80000100L, (long)"st-a", 4, F_READ, (long)&h, 0, 0, 0), ITEM_NOT_FOUND);
  check("st_open_overwrite_flag", st_open("st-a", 4, F_READ | F_OVERWRITE, &h), BAD_PARAMETERS);
  check("st_open_flag_bit_32", st_open("st-a", 4, F_READ | (1L << 32), &h), BAD_PARAMETERS);
  check("st_open_id_65", st_open(ID65, 65, F_READ, &h), BAD_PARAMETERS);
  check("st_open_bad_handle_address", st_open("st-a", 4, F_READ, (unsigned*)8), BAD_PARAMETERS);
  check("st_create_exists", st_create("st-a", 4, F_READ, 0, "new", 3, &h), ACCESS_CONFLICT);
  check("st_create_exists_kept", st_holds("st-a", 4, "", 0), 1);
  check("st_create_overwrite", st_create("st-a", 4, F_READ | F_WRITE | F_META | F_OVERWRITE, 0,
                                         "new", 3, &h), 0);
  check("st_create_overwrite_data", st_read(h, buf, 8, &count) == 0 && count == 3, 1);
  /* Rename. */
  check("st_rename_same_id", sys(544, h, (long)"st-a", 4), ACCESS_CONFLICT);
  check("st_rename_id_65", sys(544, h, (long)ID65, 65), BAD_PARAMETERS);
  unsigned other = 0;
  st_create("st-o", 4, F_READ, 0, "other", 5, &other);
  st_close(other);
  check("st_rename_onto_existing", sys(544, h, (long)"st-o", 4), ACCESS_CONFLICT);
  check("st_rename_existing_kept", st_holds("st-o", 4, "other", 5), 1);
  check("st_rename", sys(544, h, (long)"st-b", 4), 0);
  check("st_rename_old_gone", st_open("st-a", 4, F_READ, &h2), ITEM_NOT_FOUND);
  check("st_rename_handle_reads", st_seek(h, 0, 0) | st_read(h, buf, 8, &count), 0);
  check("st_rename_data", count == 3 && same(buf, (const unsigned char*)"new", 3), 1);
  check("st_delete", sys(543, h, 0, 0), 0);
  check("st_delete_closed", st_close(h), ITEM_NOT_FOUND);
  check("st_delete_gone", st_open("st-b", 4, F_READ, &h2), ITEM_NOT_FOUND);
  st_open("st-o", 4, F_META, &other);
  sys(543, other, 0, 0);
  /* Ids of 64 bytes and the empty id. */
  check("st_create_id_64", st_create(ID65, 64, F_READ | F_META, 0, "64", 2, &h), 0);
  check("st_open_id_64_while_meta", st_open(ID65, 64, F_READ, &h2), ACCESS_CONFLICT);
  check("st_delete_id_64", sys(543, h, 0, 0), 0);
  /* The empty id is an id like any other: deleted and renamed (to and from), each time with
     its handle gone, so the id can be created and opened again at once. */
  check("st_create_empty_id", st_create("", 0, F_READ | F_META | F_OVERWRITE, 0, "empty", 5, &h), 0);
  check("st_delete_empty_id", sys(543, h, 0, 0), 0);
  check("st_delete_empty_id_closed", st_close(h), ITEM_NOT_FOUND);
  check("st_delete_empty_id_gone", st_open("", 0, F_READ, &h2), ITEM_NOT_FOUND);
  check("st_create_empty_id_again", st_create("", 0, F_READ | F_META, 0, "again", 5, &h), 0);
  check("st_rename_empty_id", sys(544, h, (long)"st-c", 4), 0);
  st_close(h);
  check("st_rename_empty_id_gone", st_open("", 0, F_READ, &h2), ITEM_NOT_FOUND);
  check("st_rename_empty_id_data", st_holds("st-c", 4, "again", 5), 1);
  st_open("st-c", 4, F_META, &h);
  check("st_rename_to_empty_id", sys(544, h, (long)"", 0), 0);
  st_close(h);
  check("st_rename_to_empty_id_old_gone", st_open("st-c", 4, F_READ, &h2), ITEM_NOT_FOUND);
  check("st_open_empty_id", st_holds("", 0, "again", 5), 1);
  check("st_create_empty_id_overwrite",
        st_create("", 0, F_READ | F_META | F_OVERWRITE, 0, "empty", 5, &h), 0);
  st_close(h);
  check("st_open_empty_id_overwritten", st_holds("", 0, "empty", 5), 1);
}

static unsigned char big_buf[65536];

/* µs per call, from ns over n calls. */
static void put_us(const char* name, u64 ns, u64 n) {
  put(name);
  put(" us ");
  put_dec(n ? ns / n / 1000 : 0);
  put(".");
  u64 frac = n ? ns / n % 1000 / 100 : 0;
  put_dec(frac);
  end_line();
}

static void bench_write(const char* name, unsigned h, u64 size, u64 n) {
  u64 ns = 0;
  for (u64 k = 0; k < n; k++) {
    big_buf[k % size] ^= 1; /* the data changes every time */
    st_seek(h, 0, 0);
    long t0 = now_ns();
    st_write(h, big_buf, size);
    ns += (u64)(now_ns() - t0);
  }
  put_us(name, ns, n);
}

/* Opens (and closes) of one object, n times: the µs an open took. */
static void bench_open_newest(const char* name, const char* id, u64 len, u64 n) {
  unsigned h = 0;
  u64 ns = 0;
  for (u64 k = 0; k < n; k++) {
    long t0 = now_ns();
    st_open(id, len, F_READ, &h);
    ns += (u64)(now_ns() - t0);
    st_close(h);
  }
  put_us(name, ns, n);
}

static void storage_bench(u64 n) {
  unsigned h = 0;
  for (u64 k = 0; k < sizeof(big_buf); k++) big_buf[k] = (unsigned char)(k * 13);
  st_create("bench-w", 7, F_READ | F_WRITE | F_META, 0, 0, 0, &h);
  bench_write("bench_st_write_16", h, 16, n);
  bench_write("bench_st_write_4k", h, 4096, n);
  bench_write("bench_st_write_64k", h, 65536, n);
  st_seek(h, 0, 0);
  for (int k = 0; k < 16; k++) st_write(h, big_buf, sizeof(big_buf));
  long size = st_size(h);
  st_close(h);
  u64 ns = 0;
  for (u64 k = 0; k < n; k++) {
    long t0 = now_ns();
    st_open("bench-w", 7, F_READ, &h);
    ns += (u64)(now_ns() - t0);
    st_close(h);
  }
  put_us(size == 1 << 20 ? "bench_st_open_1m" : "bench_st_open_not_1m", ns, n);
  st_open("bench-w", 7, F_META, &h);
  sys(543, h, 0, 0);
  /* 100 objects: made and listed once; after the first 50 (the catalogue holds only
     these), opens of the newest. */
  char id[8] = "bench00";
  u64 made = 0;
  for (int k = 0; k < 100; k++) {
    id[5] = (char)('0' + k / 10), id[6] = (char)('0' + k % 10);
    long t0 = now_ns();
    st_create(id, 7, F_READ | F_META, 0, id, 7, &h);
    st_close(h);
    made += (u64)(now_ns() - t0);
    if (k == 49) bench_open_newest("bench_st_open_of_50", id, 7, n);
  }
  put_us("bench_st_create_7", made, 100);
  long t0;
  unsigned e = 0;
  struct obj_info i;
  char oid[64];
  u64 len, steps = 0;
  call5(545, (long)&e, 0, 0, 0, 0);
  sys(548, e, STORAGE_PRIVATE, 0);
  ns = 0;
  for (;;) {
    t0 = now_ns();
    len = sizeof(oid);
    long r = call5(549, e, (long)&i, (long)oid, (long)&len, 0);
    if (r != 0) break;
    ns += (u64)(now_ns() - t0);
    steps++;
  }
  call5(546, e, 0, 0, 0, 0);
  put_us(steps == 100 ? "bench_st_enum_step_100" : "bench_st_enum_step_not_100", ns, steps);
  /* Then 500 more, and an open of the newest in a catalogue of 600 entries. The objects
     stay, as above. */
  char cid[12] = "bench-c-000";
  for (int k = 0; k < 500; k++) {
    cid[8] = (char)('0' + k / 100), cid[9] = (char)('0' + k / 10 % 10);
    cid[10] = (char)('0' + k % 10);
    st_create(cid, 11, F_READ | F_META, 0, cid, 11, &h);
    st_close(h);
  }
  bench_open_newest("bench_st_open_of_600", cid, 11, n);
}

/* With the argument "storage [N]": the persistent-object calls, then the benchmark with N
   calls per figure (default 10, none with 0); lines compared with
   tests/ta/storage-expected.txt. */
/* A read into 64 bytes of which 16 can be written: BAD_PARAMETERS, nothing written, the
   position and the count as they were. */
static void storage_bad_read_checks(void) {
  unsigned h = 0;
  static unsigned char data[100];
  for (int i = 0; i < 100; i++) data[i] = (unsigned char)i;
  st_create("st-bad-read", 11, F_READ | F_META | F_OVERWRITE, 0, data, sizeof(data), &h);
  st_seek(h, 10, 0);
  for (int ro = 0; ro < 2; ro++) {
    unsigned char* edge = arena_edge(ro);
    u64 count = 77;
    long r = st_read(h, edge - 16, 64, &count);
    int guard = arena_untouched();
    bad_call_check("storage_read", ro ? "_read_only" : "_unmapped", r, BAD_PARAMETERS, guard,
                   count == 77 && st_pos(h) == 10);
  }
  unsigned char got[4];
  u64 count = 0;
  check("st_bad_read_then_reads", st_read(h, got, 4, &count) == 0 && count == 4 && got[0] == 10, 1);
  sys(543, h, 0, 0);
}

static void run_storage(u64 bench_n) {
  long fd = sys(257, -100 /* AT_FDCWD */, (long)"/root/storage", 01 | 0100 | 01000);
  if (fd >= 0) out_fd = (int)fd;
  fill_ids();
  storage_enum_checks();
  storage_enum_room_checks();
  storage_stream_checks();
  storage_bad_read_checks();
  {
    /* A create that cannot hand its handle back stores nothing. */
    unsigned h = 0;
    check("st_create_bad_handle_address",
          st_create("st-badout", 9, F_READ, 0, "x", 1, (unsigned*)8), BAD_PARAMETERS);
    check("st_create_bad_handle_nothing_stored", st_open("st-badout", 9, F_READ, &h),
          ITEM_NOT_FOUND);
  }
  storage_sharing_checks();
  storage_usage_checks();
  if (bench_n > 0) storage_bench(bench_n);
  put("done failures ");
  put_dec((u64)failures);
  end_line();
}

/* ---- objects kept across boots ---- */
static const char MARKER[] = "tAlVeX-pLaInTeXt-MaRkEr-";
static const unsigned char PERSIST_KEY[16] = {0x5a, 0x17, 0xc3, 0x9e, 0x21, 0x84, 0xd6, 0x4b,
                                              0x0f, 0xe2, 0x73, 0xa8, 0x3d, 0x91, 0x6c, 0xb5};
/* Data of the kept objects: the marker and a counter, repeated. */
static void persist_data(unsigned char* p, u64 n, unsigned seed) {
  for (u64 k = 0; k < n; k++)
    p[k] = k % 32 < 24 ? (unsigned char)MARKER[k % 32] : (unsigned char)(seed + k / 32);
}

static void report_object(const char* id, u64 id_len, unsigned h) {
  static unsigned char data[1 << 17];
  u64 count = 0, total = 0;
  unsigned char digest[32];
  st_seek(h, 0, 0);
  while (total < sizeof(data) && st_read(h, data + total, 4096, &count) == 0 && count > 0)
    total += count;
  long r = sha256(data, total, digest);
  put("object id=");
  if (id_len)
    put_hex((const unsigned char*)id, id_len);
  else
    put("-");
  put(" length=");
  put_dec(total);
  put(" sha256=");
  if (r == 0)
    put_hex(digest, 32);
  else
    put("error");
  end_line();
}

/* "persist": makes the objects that later boots read, prints each as the reader shows it. */
static void run_persist(void) {
  long fd = sys(257, -100, (long)"/root/persist", 01 | 0100 | 01000);
  if (fd >= 0) out_fd = (int)fd;
  fill_ids();
  static unsigned char d[70000];
  unsigned h = 0;
  long f = F_READ | F_WRITE | F_META | F_OVERWRITE;
  persist_data(d, 16, 1);
  check("persist_small", st_create("persist-small", 13, f, 0, d, 16, &h), 0);
  report_object("persist-small", 13, h);
  st_close(h);
  persist_data(d, 100, 2);
  check("persist_empty_id", st_create("", 0, f, 0, d, 100, &h), 0);
  report_object("", 0, h);
  st_close(h);
  persist_data(d, 5000, 3);
  check("persist_id_64", st_create(ID65, 64, f, 0, d, 5000, &h), 0);
  report_object(ID65, 64, h);
  st_close(h);
  unsigned key = secret_obj(0xA0000010, PERSIST_KEY, 16);
  persist_data(d, 32, 4);
  check("persist_key", st_create("persist-key", 11, f, key, d, 32, &h), 0);
  report_object("persist-key", 11, h);
  st_close(h);
  call5(528, key, 0, 0, 0, 0);
  /* Written in pieces, overwritten, cut and renamed. */
  persist_data(d, 70000, 5);
  check("persist_big_create", st_create("persist-old", 11, f, 0, 0, 0, &h), 0);
  for (u64 k = 0; k < 70000; k += 7000) st_write(h, d + k, 7000);
  st_seek(h, 4096, 0);
  persist_data(d + 4096, 100, 9);
  st_write(h, d + 4096, 100);
  sys(552, h, 69000, 0);
  check("persist_big_rename", sys(544, h, (long)"persist-big", 11), 0);
  report_object("persist-big", 11, h);
  st_close(h);
  check("persist_no_data", st_create("persist-nodata", 14, f, 0, 0, 0, &h), 0);
  report_object("persist-nodata", 14, h);
  st_close(h);
  check("persist_deleted", st_create("persist-gone", 12, f, 0, d, 10, &h) | sys(543, h, 0, 0), 0);
  put("done failures ");
  put_dec((u64)failures);
  end_line();
}

/* "verify": the first storage call's status, then every object of the TA as "persist"
   printed them. */
static void run_verify(void) {
  long fd = sys(257, -100, (long)"/root/verify", 01 | 0100 | 01000);
  if (fd >= 0) out_fd = (int)fd;
  unsigned h = 0, e = 0;
  long r = st_open("persist-small", 13, F_READ, &h);
  put("first_call ");
  put_dec((u64)r);
  end_line();
  if (r == 0) st_close(h);
  call5(545, (long)&e, 0, 0, 0, 0);
  r = sys(548, e, STORAGE_PRIVATE, 0);
  struct obj_info i;
  char id[64];
  u64 len = 0;
  while (r == 0 && (len = sizeof(id), r = call5(549, e, (long)&i, (long)id, (long)&len, 0)) == 0) {
    long o = st_open(id, len, F_READ | F_SREAD, &h);
    if (o != 0) {
      put("open_failed ");
      put_dec((u64)o);
      end_line();
      continue;
    }
    report_object(id, len, h);
    st_close(h);
  }
  put("end ");
  put_dec((u64)r);
  end_line();
  /* Listings leave out the empty id: it is opened by name. */
  if (st_open("", 0, F_READ | F_SREAD, &h) == 0) {
    report_object("", 0, h);
    st_close(h);
  }
}

/* "churn N": N objects, each created as "churn-tmp" and renamed to "churn-K", and every
   third one deleted again two rounds later; each step that returned success is printed
   ("acked", then the object as "verify" prints it, or "deleted ID") on standard output. */
static void run_churn(u64 n) {
  static unsigned char d[20000];
  long f = F_READ | F_WRITE | F_META | F_OVERWRITE;
  char id[16] = "churn-";
  for (u64 k = 1; k <= n; k++) {
    unsigned h = 0;
    u64 len = 1000 + (k * 2711) % 19000;
    persist_data(d, len, (unsigned)k);
    if (st_create("churn-tmp", 9, f, 0, d, len, &h) != 0) {
      put("create_failed");
      end_line();
      break;
    }
    u64 l = 6;
    if (k >= 100) id[l++] = (char)('0' + k / 100 % 10);
    if (k >= 10) id[l++] = (char)('0' + k / 10 % 10);
    id[l++] = (char)('0' + k % 10);
    if (sys(544, h, (long)id, (long)l) != 0) {
      put("rename_failed");
      end_line();
      break;
    }
    put("acked ");
    report_object(id, l, h);
    st_close(h);
    if (k > 2 && (k - 2) % 3 == 0) {
      u64 j = k - 2, m = 6;
      if (j >= 100) id[m++] = (char)('0' + j / 100 % 10);
      if (j >= 10) id[m++] = (char)('0' + j / 10 % 10);
      id[m++] = (char)('0' + j % 10);
      if (st_open(id, m, F_READ | F_WRITE | F_META, &h) == 0 && sys(543, h, 0, 0) == 0) {
        put("deleted id=");
        put_hex((const unsigned char*)id, m);
        end_line();
      }
    }
  }
  put("churn done");
  end_line();
}

/* ---- storage shared by two TAs, and a full disk ---- */
static int is_word(const char* s, const char* w);
static const long STORAGE_NO_SPACE = 0xFFFF3041L; /* 4294914113 */

static void put_ms(u64 ns) {
  put_dec(ns / 1000000);
  put(".");
  put_dec(ns / 100000 % 10);
}

/* The storing TA's creates counted per FAIR_BUCKET_MS of the monotonic clock, so the host
   can compare its rate while an opener ran (the opener prints its own start and end) with
   its rate alone before and after, in one run. */
enum { FAIR_BUCKET_MS = 250, FAIR_BUCKETS = 96 };

/* The times of one run's calls (µs, the first FAIR_TIMES of them), for its percentiles. */
enum { FAIR_TIMES = 16384 };
static unsigned fair_times[FAIR_TIMES];

/* The p-th percentile (0-100) of the first n times, in ns; sorts them. */
static u64 fair_percentile(u64 n, unsigned p) {
  if (n > FAIR_TIMES) n = FAIR_TIMES;
  if (n == 0) return 0;
  for (u64 gap = n / 2; gap > 0; gap /= 2)
    for (u64 i = gap; i < n; i++)
      for (u64 j = i; j >= gap && fair_times[j - gap] > fair_times[j]; j -= gap) {
        unsigned t = fair_times[j];
        fair_times[j] = fair_times[j - gap];
        fair_times[j - gap] = t;
      }
  return (u64)fair_times[(n - 1) * p / 100] * 1000;
}

static void fair_time(u64 k, u64 ns) {
  if (k < FAIR_TIMES) fair_times[k] = (unsigned)(ns / 1000);
}

/* "fair-store SECONDS TAG": creates 2000-byte objects (100 ids of its own, overwritten) for
   SECONDS; prints how many, the longest, mean, median and 99th-percentile time one create
   took, and the creates of each FAIR_BUCKET_MS from start_ms (the clock's milliseconds)
   on. */
static void run_fair_store(u64 seconds, const char* tag) {
  static unsigned char d[2000];
  static unsigned counts[FAIR_BUCKETS];
  char id[16] = "fair-?-00";
  id[5] = tag[0];
  const long start = now_ns();
  const long end = start + (long)seconds * 1000000000L;
  u64 n = 0, max = 0, total = 0, last = 0;
  long r = 0;
  for (long t = start; t < end; t = now_ns()) {
    id[7] = (char)('0' + n / 10 % 10);
    id[8] = (char)('0' + n % 10);
    persist_data(d, sizeof(d), (unsigned)n);
    unsigned h = 0;
    long t0 = now_ns();
    r = st_create(id, 9, F_READ | F_WRITE | F_META | F_OVERWRITE, 0, d, sizeof(d), &h);
    long t1 = now_ns();
    u64 dt = (u64)(t1 - t0);
    if (r != 0) break;
    st_close(h);
    fair_time(n, dt);
    n++;
    total += dt;
    if (dt > max) max = dt;
    /* Counted in the bucket where the create ended. */
    u64 b = (u64)(t1 - start) / (FAIR_BUCKET_MS * 1000000UL);
    if (b < FAIR_BUCKETS) {
      counts[b]++;
      if (b + 1 > last) last = b + 1;
    }
  }
  put("fair_store ");
  put(tag);
  put(" status ");
  put_dec((u64)r);
  put(" creates ");
  put_dec(n);
  put(" max_ms ");
  put_ms(max);
  put(" mean_ms ");
  put_ms(n ? total / n : 0);
  put(" median_ms ");
  put_ms(fair_percentile(n, 50));
  put(" p99_ms ");
  put_ms(fair_percentile(n, 99));
  put(" start_ms ");
  put_dec((u64)start / 1000000);
  put(" buckets");
  for (u64 b = 0; b < last; b++) {
    put(b ? "," : " ");
    put_dec(counts[b]);
  }
  end_line();
}

/* "fair-fill TAGS": stores the 100 objects of "fair-store" for each tag letter once, so the
   timed runs only overwrite (a new object costs more than an overwrite: its catalogue entry
   is made). */
static void run_fair_fill(const char* tags) {
  static unsigned char d[2000];
  long r = 0;
  for (; *tags && r == 0; tags++) {
    char id[16] = "fair-?-00";
    id[5] = *tags;
    for (unsigned n = 0; n < 100 && r == 0; n++) {
      id[7] = (char)('0' + n / 10);
      id[8] = (char)('0' + n % 10);
      persist_data(d, sizeof(d), n);
      unsigned h = 0;
      r = st_create(id, 9, F_READ | F_WRITE | F_META | F_OVERWRITE, 0, d, sizeof(d), &h);
      if (r == 0) st_close(h);
    }
  }
  put("fair_fill status ");
  put_dec((u64)r);
  end_line();
}

/* The program's own path (argv[0]), for a child that runs it again. */
static const char* self_path = "/opt/ta/tee_test_ta";

/* "fair-open SECONDS LABEL": opens and closes one object for SECONDS; prints the label,
   how often, the longest, mean and second longest time an open and close took, and when
   it started and ended (the clock's milliseconds). With the label "fork" it first forks a child that
   stores as "fair-store SECONDS+4 f" does; with "exec" the child runs "SELF fair-store
   SECONDS+4 x" instead; with "child" the roles are swapped: the forked child opens and the
   process itself stores as "fair-store SECONDS+4 p". The opener starts two seconds after
   the storing TA, which thus stores alone before and after it; the parent waits for the
   child at the end. */
static void run_fair_open(u64 seconds, const char* how) {
  long child = 0;
  const int exec = is_word(how, "exec"), swapped = is_word(how, "child");
  if (exec || swapped || is_word(how, "fork")) {
    child = sys(57 /* fork */, 0, 0, 0);
    if (child > 0 && swapped) {
      run_fair_store(seconds + 4, "p");
      sys(61 /* wait4 */, child, 0, 0);
      return;
    }
    if (child == 0 && !swapped) {
      char secs[24] = {0}, *p = secs + sizeof(secs) - 1;
      u64 v = seconds + 4;
      do *--p = (char)('0' + v % 10);
      while ((v /= 10) != 0);
      if (exec) {
        const char* argv[] = {self_path, "fair-store", p, "x", 0};
        const char* envp[] = {0};
        sys(59 /* execve */, (long)self_path, (long)argv, (long)envp);
        put("fair_store x exec failed");
        end_line();
      } else {
        run_fair_store(seconds + 4, "f");
      }
      for (;;) sys(231, 0, 0, 0);
    }
    struct timespec64 pause = {2, 0};
    sys(35 /* nanosleep */, (long)&pause, 0, 0);
  }
  unsigned h = 0;
  long r = child < 0 ? child : st_create("fair-probe", 10, F_READ | F_META | F_OVERWRITE, 0,
                                         "probe", 5, &h);
  if (r == 0) st_close(h);
  const long start = now_ns();
  const long end = start + (long)seconds * 1000000000L;
  u64 n = 0, max = 0, next = 0, total = 0;
  while (r == 0 && now_ns() < end) {
    long t0 = now_ns();
    r = st_open("fair-probe", 10, F_READ | F_SREAD, &h);
    if (r == 0) r = st_close(h);
    u64 dt = (u64)(now_ns() - t0);
    fair_time(n, dt);
    n++;
    total += dt;
    if (dt > max) {
      next = max;
      max = dt;
    } else if (dt > next) {
      next = dt;
    }
  }
  const long stop = now_ns();
  put("fair_open ");
  put(how);
  put(" status ");
  put_dec((u64)r);
  put(" opens ");
  put_dec(n);
  put(" max_ms ");
  put_ms(max);
  put(" mean_ms ");
  put_ms(n ? total / n : 0);
  put(" next_ms ");
  put_ms(next);
  put(" median_ms ");
  put_ms(fair_percentile(n, 50));
  put(" p90_ms ");
  put_ms(fair_percentile(n, 90));
  put(" p99_ms ");
  put_ms(fair_percentile(n, 99));
  put(" start_ms ");
  put_dec((u64)start / 1000000);
  put(" end_ms ");
  put_dec((u64)stop / 1000000);
  end_line();
  if (swapped && child == 0) for (;;) sys(231, r != 0, 0, 0);
  if (child > 0) sys(61 /* wait4 */, child, 0, 0);
}

/* Whether object `id` holds exactly the n bytes at `want`. */
static int st_holds_big(const char* id, const unsigned char* want, u64 n) {
  static unsigned char buf[70000];
  unsigned h = 0;
  if (n > sizeof(buf) || st_open(id, str_len(id), F_READ | F_SREAD, &h) != 0) return 0;
  u64 count = 0;
  long r = st_read(h, buf, sizeof(buf), &count);
  st_close(h);
  return r == 0 && count == n && same(buf, want, n);
}

/* "full": objects stored, the disk then filled through an ordinary file until ENOSPC, and
   every storage call that needs room answers STORAGE_NO_SPACE (a rename may still fit);
   the stored objects stay as they were and nothing of a refused create is left; with the
   file gone the calls work again. Lines go to standard output only (no file can be
   written). */
static void run_full(void) {
  static unsigned char d[65536], z[65536];
  persist_data(d, sizeof(d), 11);
  const long f = F_READ | F_WRITE | F_META | F_OVERWRITE;
  unsigned keep = 0, w = 0, rn = 0, h = 0;
  check("full_setup", st_create("full-keep", 9, f, 0, d, 3000, &keep) |
                          st_create("full-w", 6, f, 0, d, 100, &w) |
                          st_create("full-r", 6, f, 0, d, 100, &rn), 0);
  st_close(keep);
  long fd = sys(257, -100, (long)"/root/fill", 01 | 0100 | 01000);
  long last = 0;
  for (u64 chunk = sizeof(z); chunk >= 1 && fd >= 0; chunk /= 16) {
    for (;;) {
      last = sys(1, fd, (long)z, (long)chunk);
      if (last <= 0) break;
    }
  }
  check("full_disk_enospc", last, -28);
  check("full_create", st_create("full-new", 8, f, 0, d, 20000, &h), STORAGE_NO_SPACE);
  check("full_create_nothing_left", st_open("full-new", 8, F_READ, &h), ITEM_NOT_FOUND);
  check("full_create_empty", st_create("full-new", 8, f, 0, 0, 0, &h), STORAGE_NO_SPACE);
  st_seek(w, 0, 2);
  check("full_write", st_write(w, d, sizeof(d)), STORAGE_NO_SPACE);
  check("full_write_size", st_size(w), 100);
  check("full_trunc_grow", sys(552, w, 1L << 20, 0), STORAGE_NO_SPACE);
  check("full_trunc_size", st_size(w), 100);
  long r = sys(544, rn, (long)"full-renamed", 12);
  check("full_rename_no_space_or_done", r == 0 || r == STORAGE_NO_SPACE, 1);
  st_close(w);
  st_close(rn);
  check("full_keep_intact", st_holds_big("full-keep", d, 3000), 1);
  check("full_w_intact", st_holds_big("full-w", d, 100), 1);
  check("full_r_intact", st_holds_big(r == 0 ? "full-renamed" : "full-r", d, 100), 1);
  /* Room again. */
  sys(3, fd, 0, 0);
  check("full_unlink", sys(87, (long)"/root/fill", 0, 0), 0);
  check("full_create_after", st_create("full-new", 8, f, 0, d, 20000, &h), 0);
  check("full_write_after", st_seek(h, 0, 2) | st_write(h, d, sizeof(d)), 0);
  st_close(h);
  unsigned nh = 0;
  check("full_new_size_after", st_open("full-new", 8, F_READ, &nh) == 0 ? st_size(nh) : -1,
        20000 + (long)sizeof(d));
  st_close(nh);
  static const char* ids[4] = {"full-keep", "full-w", "full-new", "full-r"};
  for (int k = 0; k < 4; k++) {
    const char* id = k == 3 && r == 0 ? "full-renamed" : ids[k];
    if (st_open(id, str_len(id), F_META, &h) == 0) sys(543, h, 0, 0);
  }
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
  } else if (sp[0] > 1 && is_word((const char*)sp[2], "storage")) {
    run_storage(sp[0] > 2 ? parse_count((const char*)sp[3]) : 10);
  } else if (sp[0] > 1 && is_word((const char*)sp[2], "persist")) {
    run_persist();
  } else if (sp[0] > 1 && is_word((const char*)sp[2], "verify")) {
    run_verify();
  } else if (sp[0] > 1 && is_word((const char*)sp[2], "bench")) {
    run_bench(sp[0] > 2 ? parse_count((const char*)sp[3]) : 1000000);
  } else if (sp[0] > 2 && is_word((const char*)sp[2], "fair-store")) {
    run_fair_store(parse_count((const char*)sp[3]), sp[0] > 3 ? (const char*)sp[4] : "a");
  } else if (sp[0] > 2 && is_word((const char*)sp[2], "fair-fill")) {
    run_fair_fill((const char*)sp[3]);
  } else if (sp[0] > 2 && is_word((const char*)sp[2], "fair-open")) {
    self_path = (const char*)sp[1];
    run_fair_open(parse_count((const char*)sp[3]), sp[0] > 3 ? (const char*)sp[4] : "-");
  } else if (sp[0] > 1 && is_word((const char*)sp[2], "full")) {
    run_full();
  } else if (sp[0] > 1 && is_word((const char*)sp[2], "churn")) {
    run_churn(sp[0] > 2 ? parse_count((const char*)sp[3]) : 10);
  } else {
    u64 n = sp[0] > 1 ? parse_count((const char*)sp[2]) : 0;
    run(n > 0 ? n : 1000000);
  }
  for (;;) sys(231, failures, 0, 0);
}

__asm__(".text\n.globl _start\n_start:\n  xorl %ebp, %ebp\n  movq %rsp, %rdi\n  andq $-16, %rsp\n  call start_c\n");
