/* A user program without a C library for the process calls' self-tests (installed as
   /opt/proc/ptest by tools/mkrootfs). argv[1] names a scenario; every failed check writes
   "FAIL <line> <value>" to descriptor 1, and the program ends with exit_group(failures).
   "BENCH name cycles" lines carry the benchmarks' figures. With a second argument "linux"
   the program runs on Linux itself (api/kapi/test/proc_fixture_linux.sh) and skips the
   checks where this kernel differs on purpose (`TALVEX_ONLY`). */
typedef unsigned long u64;
typedef long i64;
typedef unsigned int u32;

#define SYS_read 0
#define SYS_write 1
#define SYS_close 3
#define SYS_rt_sigaction 13
#define SYS_sigaltstack 131
#define SYS_sched_yield 24
#define SYS_getpid 39
#define SYS_clone 56
#define SYS_fork 57
#define SYS_vfork 58
#define SYS_execve 59
#define SYS_exit 60
#define SYS_wait4 61
#define SYS_kill 62
#define SYS_umask 95
#define SYS_setpgid 109
#define SYS_getppid 110
#define SYS_getpgrp 111
#define SYS_setsid 112
#define SYS_getpgid 121
#define SYS_getsid 124
#define SYS_capget 125
#define SYS_capset 126
#define SYS_prctl 157
#define SYS_arch_prctl 158
#define SYS_gettid 186
#define SYS_futex 202
#define SYS_set_tid_address 218
#define SYS_exit_group 231
#define SYS_get_mempolicy 239
#define SYS_pipe2 293

#define EPERM 1
#define ENOENT 2
#define ESRCH 3
#define EINTR 4
#define EBADF 9
#define ECHILD 10
#define EAGAIN 11
#define EFAULT 14
#define EINVAL 22
#define E2BIG 7
#define ENODEV 19
#define EILSEQ 84

#define SIGINT 2
#define SIGKILL 9
#define SIGUSR1 10
#define SIGCHLD 17
#define SIGCONT 18
#define SIGSTOP 19

#define WNOHANG 1
#define WUNTRACED 2
#define WCONTINUED 8
#define WNOWAIT 0x1000000

#include "raw_syscall.h"

static int failures;
static int on_linux;
/* Checks of this kernel's own choices, where Linux answers otherwise. */
#define TALVEX_ONLY if (!on_linux)
static char** g_envp;
static u64 entry_rdx;

static void out(const char* s, u64 n) { S3(SYS_write, 1, s, n); }
static u64 slen(const char* s) {
  u64 n = 0;
  while (s[n]) n++;
  return n;
}
static void put(const char* s) { out(s, slen(s)); }
static void num(i64 v) {
  char t[24];
  int n = 0;
  u64 u = v < 0 ? (u64)-v : (u64)v;
  do {
    t[n++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) t[n++] = '-';
  char b[24];
  for (int i = 0; i < n; i++) b[i] = t[n - 1 - i];
  out(b, n);
}
static int streq(const char* a, const char* b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

static void check_at(int line, int ok, i64 v) {
  if (ok) return;
  failures++;
  put("FAIL ");
  num(line);
  put(" ");
  num(v);
  put("\n");
}
#define CHECK(cond, v) check_at(__LINE__, (cond), (i64)(v))
#define EXPECT(expr, want)          \
  do {                              \
    i64 got_ = (i64)(expr);         \
    CHECK(got_ == (i64)(want), got_); \
  } while (0)

static u64 rdtsc(void) {
  u32 lo, hi;
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return ((u64)hi << 32) | lo;
}

static void spin_yield(int n) {
  for (int i = 0; i < n; i++) S0(SYS_sched_yield);
}

static i64 fork_(void) { return S0(SYS_fork); }
static i64 wait4_(i64 pid, int* st, i64 opts, void* ru) { return S4(SYS_wait4, pid, st, opts, ru); }

/* ---- fork and wait ---- */

static int global_word = 7;

static void t_fork_wait(void) {
  const i64 me = S0(SYS_getpid);
  int st = -1;
  EXPECT(wait4_(-1, &st, 0, 0), -ECHILD);
  EXPECT(wait4_(-1, &st, 0x10, 0), -EINVAL); /* an option bit Linux refuses */
  EXPECT(wait4_((i64)(int)0x80000000, &st, 0, 0), -ESRCH);

  /* The child runs on until the parent has looked with WNOHANG: it waits for a byte on a
     pipe (a loaded host may run the child to its end before the parent looks). */
  int go[2] = {-1, -1};
  CHECK(S2(SYS_pipe2, go, 0) == 0, go[0]);
  i64 pid = fork_();
  if (pid == 0) {
    global_word = 99; /* the parent's copy stays */
    char c;
    S3(SYS_read, go[0], &c, 1);
    S1(SYS_exit_group, S0(SYS_getppid) == me ? 3 : 4);
  }
  CHECK(pid > 0, pid);
  st = -1;
  EXPECT(wait4_(pid, &st, WNOHANG, 0), 0);
  EXPECT(st, -1);
  EXPECT(wait4_(pid + 1000, &st, 0, 0), -ECHILD); /* not a child */
  EXPECT(S3(SYS_write, go[1], "g", 1), 1);
  S1(SYS_close, go[0]);
  S1(SYS_close, go[1]);
  i64 ru[18];
  for (int i = 0; i < 18; i++) ru[i] = -1;
  EXPECT(wait4_(pid, &st, 0, ru), pid);
  EXPECT(st, 0x300);
  TALVEX_ONLY for (int i = 4; i < 18; i++) EXPECT(ru[i], 0); /* only the times are kept */
  EXPECT(global_word, 7);

  /* WNOWAIT twice (Linux's wait4 refuses it), the reaping wait, then ECHILD. */
  pid = fork_();
  if (pid == 0) S1(SYS_exit, 5);
  TALVEX_ONLY {
    EXPECT(wait4_(-1, &st, WNOWAIT, 0), pid);
    EXPECT(st, 0x500);
    st = 0;
    EXPECT(wait4_(pid, &st, WNOWAIT, 0), pid);
    EXPECT(st, 0x500);
  }
  EXPECT(wait4_(pid, &st, 0, 0), pid);
  EXPECT(st, 0x500);
  EXPECT(wait4_(pid, &st, 0, 0), -ECHILD);

  /* A status address of 2: EFAULT with the child reaped. */
  pid = fork_();
  if (pid == 0) S1(SYS_exit, 0);
  EXPECT(wait4_(pid, (int*)2, 0, 0), -EFAULT);
  EXPECT(wait4_(pid, &st, 0, 0), -ECHILD);

  /* Killed: the signal in the low bits. */
  pid = fork_();
  if (pid == 0)
    for (;;) S0(SYS_sched_yield);
  EXPECT(S2(SYS_kill, pid, SIGKILL), 0);
  EXPECT(wait4_(pid, &st, 0, 0), pid);
  EXPECT(st, SIGKILL);

  /* wait4(0) and wait4(-g): the child in its own group is seen only by -g. */
  pid = fork_();
  if (pid == 0) {
    S2(SYS_setpgid, 0, 0);
    spin_yield(5);
    S1(SYS_exit, 1);
  }
  S2(SYS_setpgid, pid, pid); /* either side may win; both ask the same */
  EXPECT(wait4_(0, &st, 0, 0), -ECHILD);
  EXPECT(wait4_(-pid, &st, 0, 0), pid);
  EXPECT(st, 0x100);

  /* vfork: the child runs in the parent's memory, the parent goes on once it ended. */
  pid = S0(SYS_vfork);
  if (pid == 0) S1(SYS_exit, 6);
  EXPECT(wait4_(pid, &st, 0, 0), pid);
  EXPECT(st, 0x600);
}

/* ---- job control ---- */

static void t_stop_continue(void) {
  int st = 0;
  i64 pid = fork_();
  if (pid == 0)
    for (;;) S0(SYS_sched_yield);
  EXPECT(S2(SYS_kill, pid, SIGSTOP), 0);
  EXPECT(wait4_(pid, &st, WUNTRACED, 0), pid);
  EXPECT(st, (SIGSTOP << 8) | 0x7f);
  /* Reported once. */
  EXPECT(wait4_(pid, &st, WUNTRACED | WNOHANG, 0), 0);
  EXPECT(S2(SYS_kill, pid, SIGCONT), 0);
  EXPECT(wait4_(pid, &st, WCONTINUED, 0), pid);
  EXPECT(st, 0xffff);
  EXPECT(wait4_(pid, &st, WCONTINUED | WNOHANG, 0), 0);
  EXPECT(S2(SYS_kill, pid, SIGKILL), 0);
  EXPECT(wait4_(pid, &st, 0, 0), pid);
  EXPECT(st, SIGKILL);
}

/* A blocking wait that a signal ends: EINTR, and the child is still there. */
static volatile int usr1_seen;
static void on_usr1(int s) { usr1_seen = s; }
/* The return from a handler (SA_RESTORER, as C libraries set it). */
void restorer(void);
__asm__(
    ".globl restorer\n"
    "restorer:\n"
    "  mov $15, %eax\n"
    "  syscall\n"
    "  hlt\n");
#define SA_RESTORER 0x04000000

static void t_wait_eintr(void) {
  u64 act[4] = {(u64)on_usr1, SA_RESTORER, (u64)restorer, 0};
  EXPECT(S4(SYS_rt_sigaction, SIGUSR1, act, 0, 8), 0);
  const i64 me = S0(SYS_getpid);
  int st = 0;
  i64 pid = fork_();
  if (pid == 0) {
    /* Again and again: on a busy host the first signal may come before the wait blocks. */
    for (;;) {
      spin_yield(5);
      S2(SYS_kill, me, SIGUSR1);
    }
  }
  EXPECT(wait4_(pid, &st, 0, 0), -EINTR);
  EXPECT(usr1_seen, SIGUSR1);
  /* Ignored from here, so that the reaping wait below is not interrupted too. */
  u64 ign[4] = {1, 0, 0, 0};
  EXPECT(S4(SYS_rt_sigaction, SIGUSR1, ign, 0, 8), 0);
  EXPECT(S2(SYS_kill, pid, SIGKILL), 0);
  EXPECT(wait4_(pid, &st, 0, 0), pid);
}

/* ---- threads ---- */

#define CLONE_VM 0x100
#define CLONE_FS 0x200
#define CLONE_FILES 0x400
#define CLONE_SIGHAND 0x800
#define CLONE_PIDFD 0x1000
#define CLONE_PARENT 0x8000
#define CLONE_THREAD 0x10000
#define CLONE_SYSVSEM 0x40000
#define CLONE_SETTLS 0x80000
#define CLONE_PARENT_SETTID 0x100000
#define CLONE_CHILD_CLEARTID 0x200000
#define CLONE_CHILD_SETTID 0x1000000

/* clone with a fresh stack: the child calls fn(arg) there and ends with exit (one thread). */
static i64 clone_thread(u64 flags, void* stack_top, int* ptid, int* ctid, u64 tls,
                        void (*fn)(u64), u64 arg) {
  u64* sp = (u64*)stack_top;
  *--sp = arg;
  *--sp = (u64)fn;
  register i64 r10 __asm__("r10") = (i64)ctid;
  register i64 r8 __asm__("r8") = (i64)tls;
  i64 r;
  __asm__ volatile(
      "syscall\n"
      "test %%rax, %%rax\n"
      "jnz 1f\n"
      "pop %%rax\n"
      "pop %%rdi\n"
      "call *%%rax\n"
      "mov $60, %%eax\n"
      "xor %%edi, %%edi\n"
      "syscall\n"
      "hlt\n"
      "1:\n"
      : "=a"(r)
      : "a"(SYS_clone), "D"(flags), "S"(sp), "d"(ptid), "r"(r10), "r"(r8)
      : "rcx", "r11", "memory");
  return r;
}

static char stack1[16384] __attribute__((aligned(16)));
static volatile u64 thread_fs, thread_tid, thread_ran;
static u64 tls_block[8];

static void thread_main(u64 arg) {
  u64 fs = 0;
  S2(SYS_arch_prctl, 0x1003, &fs);
  thread_fs = fs;
  thread_tid = (u64)S0(SYS_gettid);
  thread_ran = arg;
}

static void futex_wait_zero(volatile int* word) {
  for (;;) {
    int v = *word;
    if (v == 0) return;
    S4(SYS_futex, word, 0, v, 0);
  }
}

static void t_threads(void) {
  const u64 glibc = CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD |
                    CLONE_SYSVSEM | CLONE_SETTLS | CLONE_PARENT_SETTID | CLONE_CHILD_CLEARTID;
  static volatile int tid_word = -1;
  int ptid = 0;
  i64 tid = clone_thread(glibc, stack1 + sizeof(stack1), &ptid, (int*)&tid_word,
                         (u64)tls_block, thread_main, 42);
  CHECK(tid > 0, tid);
  EXPECT(ptid, tid);
  futex_wait_zero(&tid_word); /* cleared and woken when the thread ends */
  EXPECT(tid_word, 0);
  EXPECT(thread_ran, 42);
  EXPECT(thread_fs, (u64)tls_block);
  EXPECT(thread_tid, tid);

  /* CHILD_SETTID: the thread's id written in its own memory before it runs. */
  static volatile int ctid_word = 0;
  thread_ran = 0;
  tid = clone_thread(CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_CHILD_SETTID |
                         CLONE_CHILD_CLEARTID,
                     stack1 + sizeof(stack1), 0, (int*)&ctid_word, 0, thread_main, 7);
  CHECK(tid > 0, tid);
  while (thread_ran != 7) S0(SYS_sched_yield);
  futex_wait_zero(&ctid_word);
  EXPECT(thread_tid, tid);

  /* The refused combinations. */
  EXPECT(S5(SYS_clone, CLONE_THREAD | CLONE_SIGHAND, 0, 0, 0, 0), -EINVAL);
  EXPECT(S5(SYS_clone, CLONE_THREAD | CLONE_VM, 0, 0, 0, 0), -EINVAL);
  EXPECT(S5(SYS_clone, CLONE_PIDFD | CLONE_PARENT_SETTID | SIGCHLD, 0, &ptid, 0, 0), -EINVAL);
  /* Linux's clone (not clone3) lets this through and starts a thread on the same stack. */
  TALVEX_ONLY EXPECT(S5(SYS_clone, CLONE_VM | CLONE_SIGHAND | CLONE_THREAD | CLONE_PARENT | SIGCHLD,
                        0, 0, 0, 0),
                     -EINVAL);
  EXPECT(S5(SYS_clone, CLONE_SETTLS | SIGCHLD, 0, 0, 0, 0x800000000000UL), -EPERM);

  /* CLONE_PIDFD: the parent gets a descriptor of the child at the parent-tid address. */
  {
    int pfd = -1, st = 0;
    i64 c = S5(SYS_clone, CLONE_PIDFD | SIGCHLD, 0, &pfd, 0, 0);
    if (c == 0) S1(SYS_exit, 0);
    CHECK(c > 0 && pfd > 2, c);
    EXPECT(wait4_(c, &st, 0, 0), c);
  }
}

/* ---- execve ---- */

static void t_exec(void) {
  /* Failures keep the caller. */
  char* argv[] = {"ptest", "exec-child", 0};
  EXPECT(S3(SYS_execve, "/opt/proc/missing", argv, 0), -ENOENT);
  EXPECT(S3(SYS_execve, "/opt/proc/\xff", argv, 0), -ENOENT); /* names are bytes */
  char* bad_argv[] = {"ptest", (char*)8, 0};
  EXPECT(S3(SYS_execve, "/opt/proc/ptest", bad_argv, 0), -EFAULT);
  EXPECT(S3(SYS_execve, "/opt/proc/ptest", 16, 0), -EFAULT);
  EXPECT(S3(SYS_execve, 16, argv, 0), -EFAULT);
  /* An argument longer than 128 KiB: E2BIG, as Linux. */
  static char big[140000];
  for (u64 i = 0; i < sizeof(big) - 1; i++) big[i] = 'a';
  char* big_argv[] = {"ptest", big, 0};
  EXPECT(S3(SYS_execve, "/opt/proc/ptest", big_argv, 0), -E2BIG);

  /* SIGINT ignored stays ignored, SIGUSR1's handler goes back to the default; descriptor 3
     (close-on-exec, installed by the test) is closed, 4 is not. The new image checks. */
  u64 ign[4] = {1, 0, 0, 0};
  u64 hnd[4] = {(u64)on_usr1, SA_RESTORER, (u64)restorer, 0};
  EXPECT(S4(SYS_rt_sigaction, SIGINT, ign, 0, 8), 0);
  EXPECT(S4(SYS_rt_sigaction, SIGUSR1, hnd, 0, 8), 0);
  EXPECT(S3(SYS_write, 3, "", 0), 0);
  /* An alternate signal stack, which the new image does not keep. */
  static char alt[8192];
  u64 ss[3] = {(u64)alt, 0, sizeof(alt)};
  EXPECT(S2(SYS_sigaltstack, ss, 0), 0);
  i64 pid = fork_();
  if (pid == 0) {
    char* env[] = {"K=V", 0};
    /* Through a link: the task is named after the path as given. */
    S3(SYS_execve, "/opt/proc/link", argv, env);
    S1(SYS_exit, 99);
  }
  int st = 0;
  EXPECT(wait4_(pid, &st, 0, 0), pid);
  EXPECT(st, 0);
}

static void t_exec_child(int argc, char** argv) {
  EXPECT(argc, 2);
  EXPECT(entry_rdx, 0); /* registers start at 0 */
  CHECK(g_envp[0] && streq(g_envp[0], "K=V") && !g_envp[1], 0);
  u64 old[4] = {5, 5, 5, 5};
  EXPECT(S4(SYS_rt_sigaction, SIGINT, 0, old, 8), 0);
  EXPECT(old[0], 1);
  EXPECT(S4(SYS_rt_sigaction, SIGUSR1, 0, old, 8), 0);
  EXPECT(old[0], 0);
  EXPECT(S3(SYS_write, 3, "", 0), -EBADF);
  u64 ss[3] = {1, 1, 1};
  EXPECT(S2(SYS_sigaltstack, 0, ss), 0);
  EXPECT((u32)ss[1], 2); /* SS_DISABLE (the word after it is padding) */
  EXPECT(S3(SYS_write, 4, "", 0), 0);
  char name[16];
  for (int i = 0; i < 16; i++) name[i] = 'x';
  EXPECT(S2(SYS_prctl, 16, name), 0);
  CHECK(streq(name, "link"), name[0]);
  EXPECT(name[15], 0);
}

/* ---- identity, job control and task control ---- */

static void t_ids(void) {
  const i64 me = S0(SYS_getpid);
  CHECK(S0(SYS_getppid) >= 0, 0);
  EXPECT(S1(SYS_set_tid_address, 0), S0(SYS_gettid));

  /* A group of its own, then the session rules. */
  EXPECT(S2(SYS_setpgid, 0, 0), 0); /* (on Linux, not run as a session leader) */
  EXPECT(S1(SYS_getpgid, 0), me);
  EXPECT(S0(SYS_getpgrp), me);
  EXPECT(S0(SYS_setsid), -EPERM); /* a group leader */
  EXPECT(S2(SYS_setpgid, 0, 0x7ffffff0), -EPERM);
  EXPECT(S2(SYS_setpgid, 0x7ffffff0, 0), -ESRCH);
  EXPECT(S1(SYS_getpgid, 0x7ffffff0), -ESRCH);
  EXPECT(S1(SYS_getsid, 0x7ffffff0), -ESRCH);
  const i64 sid = S1(SYS_getsid, 0);
  i64 pid = fork_();
  if (pid == 0) {
    int bad = 0;
    bad |= S1(SYS_getpgid, 0) != me;  /* the parent's group */
    bad |= S0(SYS_setsid) != S0(SYS_getpid) ? 2 : 0;
    bad |= S1(SYS_getsid, 0) != S0(SYS_getpid) ? 4 : 0;
    bad |= S0(SYS_getpgrp) != S0(SYS_getpid) ? 8 : 0;
    bad |= S0(SYS_setsid) != -EPERM ? 16 : 0;
    S1(SYS_exit, bad);
  }
  int st = -1;
  EXPECT(wait4_(pid, &st, 0, 0), pid);
  EXPECT(st, 0);
  EXPECT(S1(SYS_getsid, 0), sid);

  /* umask keeps all 32 bits. */
  const i64 m0 = S1(SYS_umask, 022);
  EXPECT(S1(SYS_umask, 07777), 022);
  TALVEX_ONLY EXPECT(S1(SYS_umask, m0), 07777);
  if (on_linux) S1(SYS_umask, m0);

  /* prctl: the name kept whole, read back cut to 15 bytes. */
  char name[16];
  EXPECT(S2(SYS_prctl, 15, "abcdef"), 0);
  for (int i = 0; i < 16; i++) name[i] = 'x';
  EXPECT(S2(SYS_prctl, 16, name), 0);
  CHECK(streq(name, "abcdef") && name[15] == 0, name[6]);
  EXPECT(S2(SYS_prctl, 15, "0123456789abcdefghij"), 0);
  EXPECT(S2(SYS_prctl, 16, name), 0);
  CHECK(streq(name, "0123456789abcde"), name[15]);
  EXPECT(S2(SYS_prctl, 16, 8), -EFAULT);
  /* The dumpable flag: 1, and only 0 or 1 may be set. */
  EXPECT(S2(SYS_prctl, 3, 0), 1);
  EXPECT(S2(SYS_prctl, 4, 2), -EINVAL);
  TALVEX_ONLY {
    EXPECT(S2(SYS_prctl, 35, 0), -EINVAL);
    EXPECT(S2(SYS_prctl, 22, 0), -EINVAL); /* no seccomp filters */
  }

  /* arch_prctl. */
  u64 fs = 0, old_fs = 0;
  EXPECT(S2(SYS_arch_prctl, 0x1003, &old_fs), 0);
  EXPECT(S2(SYS_arch_prctl, 0x1002, 0x12345000), 0);
  EXPECT(S2(SYS_arch_prctl, 0x1003, &fs), 0);
  EXPECT(fs, 0x12345000);
  EXPECT(S2(SYS_arch_prctl, 0x1002, 0x800000000000UL), -EPERM);
  EXPECT(S2(SYS_arch_prctl, 0x1001, 0x800000000000UL), -EPERM);
  TALVEX_ONLY EXPECT(S2(SYS_arch_prctl, 0x1003, (char*)&fs + 4), -EFAULT);
  EXPECT(S2(SYS_arch_prctl, 0x1005, 0), -EINVAL);
  TALVEX_ONLY EXPECT(S2(SYS_arch_prctl, 0x1012, 0), -ENODEV);
  TALVEX_ONLY EXPECT(S2(SYS_arch_prctl, 0x1011, 0), 0); /* Linux: 1, CPUID enabled */
  EXPECT(S2(SYS_arch_prctl, 0x1002, old_fs), 0);

  /* capget / capset. */
  /* A version probe (null data): 0, and the header names the version. */
  u32 hdr[2] = {1, 0};
  EXPECT(S2(SYS_capget, hdr, 0), 0);
  EXPECT(hdr[0], 0x20080522);
  u32 data[6];
  for (int i = 0; i < 6; i++) data[i] = 0;
  hdr[0] = 2;
  EXPECT(S2(SYS_capget, hdr, data), -EINVAL);
  EXPECT(hdr[0], 0x20080522);
  EXPECT(S2(SYS_capget, hdr, 0), 0);
  EXPECT(S2(SYS_capget, hdr, data), 0);
  u32 all = 0xffffffff;
  for (int i = 0; i < 6; i++) all &= data[i];
  TALVEX_ONLY EXPECT(all, 0xffffffff); /* the one user has every capability */
  hdr[1] = 0x7ffffff0;
  EXPECT(S2(SYS_capget, hdr, data), -ESRCH);
  hdr[1] = 0;
  TALVEX_ONLY {
    EXPECT(S2(SYS_capget, (char*)hdr + 2, data), -EFAULT);
    EXPECT(S2(SYS_capset, hdr, data), 0);
    EXPECT(S5(SYS_get_mempolicy, 0, 0, 0, 0, 0), 0);
  }
}

/* ---- benchmarks ---- */

static void report(const char* name, u64 total, u64 n) {
  put("BENCH ");
  put(name);
  put(" ");
  num((i64)(total / n));
  put("\n");
}

static void t_bench(void) {
  const u64 n_calls = 20000, n_fork = 100, n_exec = 30;
  u64 t0 = rdtsc();
  for (u64 i = 0; i < n_calls; i++) S0(SYS_getppid);
  report("getppid", rdtsc() - t0, n_calls);
  int st;
  t0 = rdtsc();
  for (u64 i = 0; i < n_fork; i++) {
    i64 pid = fork_();
    if (pid == 0) S1(SYS_exit, 0);
    wait4_(pid, &st, 0, 0);
  }
  report("fork+exit+wait", rdtsc() - t0, n_fork);
  char* argv[] = {"ptest", "exit0", 0};
  t0 = rdtsc();
  for (u64 i = 0; i < n_exec; i++) {
    i64 pid = fork_();
    if (pid == 0) {
      S3(SYS_execve, "/opt/proc/ptest", argv, 0);
      S1(SYS_exit, 99);
    }
    wait4_(pid, &st, 0, 0);
    CHECK(st == 0, st);
  }
  report("fork+execve+wait", rdtsc() - t0, n_exec);
}

void start_c(u64* sp, u64 rdx) {
  entry_rdx = rdx;
  int argc = (int)sp[0];
  char** argv = (char**)(sp + 1);
  g_envp = argv + argc + 1;
  const char* what = argc > 1 ? argv[1] : "";
  on_linux = argc > 2 && streq(argv[2], "linux");
  if (streq(what, "fork")) t_fork_wait();
  else if (streq(what, "stop")) t_stop_continue();
  else if (streq(what, "eintr")) t_wait_eintr();
  else if (streq(what, "threads")) t_threads();
  else if (streq(what, "exec")) t_exec();
  else if (streq(what, "exec-child")) t_exec_child(argc, argv);
  else if (streq(what, "ids")) t_ids();
  else if (streq(what, "bench")) t_bench();
  else if (streq(what, "exit0")) S1(SYS_exit_group, 0);
  else failures = 100;
  S1(SYS_exit_group, failures);
  for (;;) {
  }
}

__asm__(
    ".globl _start\n"
    "_start:\n"
    "  mov %rsp, %rdi\n"
    "  mov %rdx, %rsi\n"
    "  and $-16, %rsp\n"
    "  call start_c\n"
    "  hlt\n");
