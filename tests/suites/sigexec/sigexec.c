/* Signals, waits and program execution as a Linux program sees them: fault and child
   siginfo, real-time queues and signalfd records, the alternate stack, wait4 and rusage,
   process groups, vfork, execve's checks and "#!" scripts, /proc/self/exe and AT_EXECFN,
   prctl's subreaper and parent-death signal, limits, root's access rights and robust
   mutexes. Each group runs in a child of its own and prints facts only.

   sigexec                 every group
   sigexec show-exe        prints /proc/self/exe and AT_EXECFN (started by execve tests)
   sigexec exit N          exits with N
   sigexec pid N           "same-pid" when getpid() is N
   sigexec creds           the identity and filter calls of a system whose one user is root
                           (run in the guest only: Linux's root may change its ids)
   sigexec cores           the wait status of children killed by core-dumping signals
                           (run in the guest only: whether Linux writes a core depends on
                           the host's core_pattern) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define FUTEX_WAIT_BITSET 9

extern char** environ;
static const char* self; /* this program's absolute path */
static char dir[64];     /* a scratch directory under /tmp */

static const char* ename(int e) {
  switch (e) {
    case 0:
      return "0";
    case EACCES:
      return "EACCES";
    case ENOEXEC:
      return "ENOEXEC";
    case ELOOP:
      return "ELOOP";
    case EINVAL:
      return "EINVAL";
    case ECHILD:
      return "ECHILD";
    case EINTR:
      return "EINTR";
    case ESRCH:
      return "ESRCH";
    case EAGAIN:
      return "EAGAIN";
    case EPERM:
      return "EPERM";
    case EISDIR:
      return "EISDIR";
    case ENOSYS:
      return "ENOSYS";
    case ENOENT:
      return "ENOENT";
    case EOWNERDEAD:
      return "EOWNERDEAD";
    default:
      return "other";
  }
}
#define R(x) ((x) < 0 ? ename(errno) : "0")

static void wr(const char* s) { write(1, s, strlen(s)); }

/* ---- fault siginfo ---- */

static volatile uintptr_t want_addr;
static void on_fault(int sig, siginfo_t* si, void* uc) {
  (void)uc;
  char b[160];
  const char* code = "?";
  if (sig == SIGSEGV)
    code = si->si_code == SEGV_MAPERR   ? "SEGV_MAPERR"
           : si->si_code == SEGV_ACCERR ? "SEGV_ACCERR"
                                        : "other";
  if (sig == SIGILL) code = si->si_code == ILL_ILLOPN ? "ILL_ILLOPN" : "other";
  if (sig == SIGFPE) code = si->si_code == FPE_INTDIV ? "FPE_INTDIV" : "other";
  if (sig == SIGBUS) code = si->si_code == BUS_ADRERR ? "BUS_ADRERR" : "other";
  snprintf(b, sizeof b, "%s %s addr-%s\n",
           strsignal(sig) ? (sig == SIGSEGV  ? "SIGSEGV"
                             : sig == SIGILL ? "SIGILL"
                             : sig == SIGFPE ? "SIGFPE"
                                             : "SIGBUS")
                          : "?",
           code, (uintptr_t)si->si_addr == want_addr ? "ok" : "wrong");
  wr(b);
  _exit(0);
}

static void fault_case(const char* name, int which) {
  fflush(stdout);
  pid_t p = fork();
  if (p == 0) {
    struct sigaction sa = {0};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, 0);
    sigaction(SIGILL, &sa, 0);
    sigaction(SIGFPE, &sa, 0);
    sigaction(SIGBUS, &sa, 0);
    wr(name);
    wr(": ");
    char* page = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(page + 4096, 4096);
    switch (which) {
      case 0:
        want_addr = 0;
        (void)*(volatile int*)0;
        break;
      case 1:
        mprotect(page, 4096, PROT_READ);
        want_addr = (uintptr_t)page + 8;
        *(volatile int*)(page + 8) = 1;
        break;
      case 2:
        mprotect(page, 4096, PROT_NONE);
        want_addr = (uintptr_t)page + 16;
        (void)*(volatile int*)(page + 16);
        break;
      case 3:
        page[0] = (char)0xc3;
        want_addr = (uintptr_t)page;
        ((void (*)(void))page)();
        break;
      case 4: {
        want_addr = (uintptr_t)page + 4096 + 24;
        (void)*(volatile int*)want_addr;
        break;
      }
      case 5: {
        uintptr_t at;
        __asm__ volatile("lea 1f(%%rip), %0\n\tmov %0, want_addr(%%rip)\n1: ud2" : "=r"(at));
        break;
      }
      case 6: {
        volatile int z = 0;
        uintptr_t at;
        int r;
        __asm__ volatile(
            "lea 1f(%%rip), %0\n\tmov %0, want_addr(%%rip)\n\t"
            "mov $1, %%eax\n\tcltd\n1: idivl %2"
            : "=&r"(at), "=&a"(r)
            : "m"(z)
            : "rdx");
        break;
      }
    }
    wr("no signal\n");
    _exit(1);
  }
  int st;
  waitpid(p, &st, 0);
}

static void faults(void) {
  fault_case("null-read", 0);
  fault_case("write-readonly", 1);
  fault_case("read-prot-none", 2);
  fault_case("jump-no-exec", 3);
  fault_case("read-unmapped", 4);
  fault_case("ud2", 5);
  fault_case("divide-by-zero", 6);
}

/* ---- SIGCHLD and waits ---- */

static const char* cld_code(int c) {
  switch (c) {
    case CLD_EXITED:
      return "CLD_EXITED";
    case CLD_KILLED:
      return "CLD_KILLED";
    case CLD_DUMPED:
      return "CLD_DUMPED";
    case CLD_STOPPED:
      return "CLD_STOPPED";
    case CLD_CONTINUED:
      return "CLD_CONTINUED";
    default:
      return "other";
  }
}

static void print_chld(const siginfo_t* si, pid_t want) {
  printf("sigchld pid-%s %s status=%d uid-%s\n", si->si_pid == want ? "ok" : "wrong",
         cld_code(si->si_code), si->si_status, si->si_uid == getuid() ? "ok" : "wrong");
}

static volatile sig_atomic_t got_chld;
static void on_chld(int s) {
  (void)s;
  got_chld = 1;
}

static void child_signals(void) {
  /* The child of a plain fork system call (no C library's mask juggling around it) starts
     with its parent's signal mask. */
  sigset_t usr2, cur;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  sigprocmask(SIG_BLOCK, &usr2, 0);
  long raw = syscall(SYS_fork);
  if (raw == 0) {
    sigprocmask(SIG_BLOCK, 0, &cur);
    syscall(SYS_exit_group, sigismember(&cur, SIGUSR2) ? 1 : 2);
  }
  int rst = 0;
  waitpid((pid_t)raw, &rst, 0);
  printf("raw fork child blocks SIGUSR2: %s\n", WEXITSTATUS(rst) == 1 ? "yes" : "no");
  sigprocmask(SIG_UNBLOCK, &usr2, 0);

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGCHLD);
  sigprocmask(SIG_BLOCK, &set, 0);
  siginfo_t si;
  pid_t p = fork();
  if (p == 0) _exit(7);
  sigwaitinfo(&set, &si);
  print_chld(&si, p);
  waitpid(p, 0, 0);

  p = fork();
  if (p == 0) {
    for (;;) pause();
  }
  kill(p, SIGSTOP);
  sigwaitinfo(&set, &si);
  print_chld(&si, p);
  int st;
  waitpid(p, &st, WUNTRACED);
  kill(p, SIGCONT);
  sigwaitinfo(&set, &si);
  print_chld(&si, p);
  waitpid(p, &st, WCONTINUED);
  kill(p, SIGTERM);
  sigwaitinfo(&set, &si);
  print_chld(&si, p);
  waitpid(p, &st, 0);
  printf("killed signaled=%d sig=%d\n", WIFSIGNALED(st), WTERMSIG(st));

  /* A zombie is still found by kill(pid, 0) until it is reaped. */
  p = fork();
  if (p == 0) _exit(0);
  sigwaitinfo(&set, &si);
  printf("zombie kill0=%s\n", R(kill(p, 0)));
  waitpid(p, 0, 0);
  printf("reaped kill0=%s\n", R(kill(p, 0)));
  sigprocmask(SIG_UNBLOCK, &set, 0);

  /* SIGCHLD ignored, then SA_NOCLDWAIT: children are reaped by themselves. */
  for (int k = 0; k < 2; ++k) {
    struct sigaction sa = {0};
    sa.sa_handler = k == 0 ? SIG_IGN : SIG_DFL;
    sa.sa_flags = k == 0 ? 0 : SA_NOCLDWAIT;
    sigaction(SIGCHLD, &sa, 0);
    p = fork();
    if (p == 0) _exit(3);
    errno = 0;
    pid_t r = waitpid(p, &st, 0);
    printf("%s wait=%s\n", k == 0 ? "sig-ign" : "nocldwait", r < 0 ? ename(errno) : "reaped");
    usleep(20000);
    printf("%s kill0=%s\n", k == 0 ? "sig-ign" : "nocldwait", R(kill(p, 0)));
  }
  /* A parent that waits for any child before its children end waits for them all, then
     hears ECHILD: SIGCHLD ignored, SA_NOCLDWAIT under the default action and under a
     handler (which still runs; without SA_RESTART the wait for the last child is ECHILD,
     not EINTR). */
  static const struct {
    const char* name;
    int handler; /* 0 SIG_IGN, 1 SIG_DFL, 2 on_chld */
    int flags, kids;
  } nw[] = {{"sig-ign", 0, 0, 3},
            {"nocldwait", 1, SA_NOCLDWAIT, 3},
            {"nocldwait-handler", 2, SA_NOCLDWAIT | SA_RESTART, 3},
            {"nocldwait-handler-one", 2, SA_NOCLDWAIT, 1}};
  for (size_t k = 0; k < sizeof nw / sizeof nw[0]; ++k) {
    struct sigaction sa = {0};
    sa.sa_handler = nw[k].handler == 0 ? SIG_IGN : nw[k].handler == 1 ? SIG_DFL : on_chld;
    sa.sa_flags = nw[k].flags;
    sigaction(SIGCHLD, &sa, 0);
    got_chld = 0;
    pid_t kids[3];
    for (int i = 0; i < nw[k].kids; ++i) {
      kids[i] = fork();
      if (kids[i] == 0) {
        usleep(30000 * (i + 1));
        _exit(i);
      }
    }
    errno = 0;
    pid_t r = wait(&st);
    const int e = errno;
    int left = 0;
    for (int i = 0; i < nw[k].kids; ++i) left += kill(kids[i], 0) == 0;
    printf("%s wait-any=%s left=%d sigchld=%s\n", nw[k].name, r < 0 ? ename(e) : "reaped", left,
           got_chld ? "yes" : "no");
  }
  signal(SIGCHLD, SIG_DFL);
}

static long cpu_ms(const struct rusage* ru) {
  return (ru->ru_utime.tv_sec + ru->ru_stime.tv_sec) * 1000 +
         (ru->ru_utime.tv_usec + ru->ru_stime.tv_usec) / 1000;
}

static void spin_ms(long ms) {
  struct timespec a, b;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &a);
  do clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &b);
  while ((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000 < ms);
}

static void waits(void) {
  /* A child spinning 150 ms: wait4 and RUSAGE_CHILDREN see its CPU time. */
  pid_t p = fork();
  if (p == 0) {
    spin_ms(150);
    _exit(0);
  }
  struct rusage ru, rc;
  int st;
  wait4(p, &st, 0, &ru);
  getrusage(RUSAGE_CHILDREN, &rc);
  printf("wait4-cpu>=100ms %s children-cpu>=100ms %s\n", cpu_ms(&ru) >= 100 ? "yes" : "no",
         cpu_ms(&rc) >= 100 ? "yes" : "no");

  /* waitpid(0) waits for the caller's group only, waitpid(-pgid) for that group. */
  int go[2];
  pipe(go);
  pid_t other = fork();
  if (other == 0) {
    char c;
    setpgid(0, 0);
    read(go[0], &c, 1);
    _exit(1);
  }
  setpgid(other, other);
  pid_t same = fork();
  if (same == 0) {
    usleep(50000);
    _exit(2);
  }
  write(go[1], "x", 1);
  usleep(20000);
  pid_t r = waitpid(0, &st, 0);
  printf("waitpid0 got=%s status=%d\n",
         r == same    ? "same-group"
         : r == other ? "other"
                      : "?",
         WEXITSTATUS(st));
  r = waitpid(0, &st, WNOHANG);
  printf("waitpid0-again=%s\n", r < 0 ? ename(errno) : r == 0 ? "none" : "some");
  r = waitpid(-other, &st, 0);
  printf("waitpid-pgid got=%s status=%d\n", r == other ? "other" : "?", WEXITSTATUS(st));

  /* 61 children reaped one by one, each with its own status. */
  pid_t kids[61];
  for (int i = 0; i < 61; ++i) {
    kids[i] = fork();
    if (kids[i] == 0) _exit(i + 1);
  }
  int bad = 0;
  for (int n = 0; n < 61; ++n) {
    r = waitpid(-1, &st, 0);
    int i = 0;
    while (i < 61 && kids[i] != r) ++i;
    if (i == 61 || !WIFEXITED(st) || WEXITSTATUS(st) != i + 1) ++bad;
  }
  printf("reaped-61 wrong=%d then=%s\n", bad, R(waitpid(-1, &st, WNOHANG)));

  /* SIGKILL ends a child in pause() and one killed before it first ran (every other child
     is killed straight after its fork); each is reaped by pid with the signal as status. */
  pid_t sleepers[100];
  for (int i = 0; i < 100; ++i) {
    sleepers[i] = fork();
    if (sleepers[i] == 0)
      for (;;) pause();
    if (i % 2 == 0) kill(sleepers[i], SIGKILL);
  }
  for (int i = 1; i < 100; i += 2) kill(sleepers[i], SIGKILL);
  bad = 0;
  for (int i = 0; i < 100; ++i)
    if (waitpid(sleepers[i], &st, 0) != sleepers[i] || !WIFSIGNALED(st) || WTERMSIG(st) != SIGKILL)
      ++bad;
  printf("killed-100 wrong=%d then=%s\n", bad, R(waitpid(-1, &st, WNOHANG)));
}

/* ---- real-time signals, signalfd, ignoring, SA_NODEFER ---- */

static volatile int got_sig[128], got_val[128], ngot;
static void on_rt(int sig, siginfo_t* si, void* uc) {
  (void)uc;
  if (ngot < 128) {
    got_sig[ngot] = sig - SIGRTMIN;
    got_val[ngot] = si->si_value.sival_int;
    ++ngot;
  }
}

static volatile int depth, max_depth, runs;
static void on_usr1(int sig) {
  ++runs;
  if (++depth > max_depth) max_depth = depth;
  if (runs == 1) raise(sig);
  --depth;
}

static void realtime(void) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGRTMIN);
  sigaddset(&set, SIGRTMIN + 1);
  sigaddset(&set, SIGRTMIN + 2);
  sigprocmask(SIG_BLOCK, &set, 0);
  /* Queued while the action is still the default (blocked signals are never discarded). */
  for (int i = 0; i < 3; ++i) sigqueue(getpid(), SIGRTMIN + 1, (union sigval){.sival_int = 10 + i});
  for (int i = 0; i < 5; ++i) sigqueue(getpid(), SIGRTMIN, (union sigval){.sival_int = i});
  sigqueue(getpid(), SIGRTMIN + 1, (union sigval){.sival_int = 13});
  struct sigaction sa = {0};
  sa.sa_sigaction = on_rt;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGRTMIN, &sa, 0);
  sigaction(SIGRTMIN + 1, &sa, 0);
  sigprocmask(SIG_UNBLOCK, &set, 0);
  printf("rt delivered=%d:", ngot);
  for (int i = 0; i < ngot; ++i) printf(" %d/%d", got_sig[i], got_val[i]);
  printf("\n");

  /* A hundred records of one number queue and arrive in order. */
  sigprocmask(SIG_BLOCK, &set, 0);
  int n = 0;
  while (n < 100 && sigqueue(getpid(), SIGRTMIN, (union sigval){.sival_int = n}) == 0) ++n;
  ngot = 0;
  sigprocmask(SIG_UNBLOCK, &set, 0);
  int inorder = 1;
  for (int i = 0; i < ngot; ++i) inorder &= got_val[i] == i;
  printf("rt-100 queued=%d delivered=%d in-order=%d\n", n, ngot, inorder);

  /* signalfd records carry the sender, the code and the value. */
  sigprocmask(SIG_BLOCK, &set, 0);
  int fd = signalfd(-1, &set, 0);
  sigqueue(getpid(), SIGRTMIN + 2, (union sigval){.sival_int = 42});
  sigqueue(getpid(), SIGRTMIN + 2, (union sigval){.sival_int = 43});
  kill(getpid(), SIGRTMIN + 2);
  struct signalfd_siginfo rec[4];
  ssize_t got = read(fd, rec, sizeof rec);
  for (ssize_t i = 0; i < got / (ssize_t)sizeof rec[0]; ++i)
    printf("signalfd rt+%d pid-%s code=%s int=%d uid-%s\n", (int)rec[i].ssi_signo - SIGRTMIN,
           rec[i].ssi_pid == (uint32_t)getpid() ? "ok" : "wrong",
           rec[i].ssi_code == SI_QUEUE  ? "SI_QUEUE"
           : rec[i].ssi_code == SI_USER ? "SI_USER"
                                        : "other",
           rec[i].ssi_int, rec[i].ssi_uid == getuid() ? "ok" : "wrong");
  close(fd);

  /* Setting SIG_IGN discards what is pending, standard and real-time alike. */
  sigset_t u, pend;
  sigemptyset(&u);
  sigaddset(&u, SIGUSR1);
  sigprocmask(SIG_BLOCK, &u, 0);
  raise(SIGUSR1);
  sigqueue(getpid(), SIGRTMIN, (union sigval){.sival_int = 1});
  signal(SIGUSR1, SIG_IGN);
  signal(SIGRTMIN, SIG_IGN);
  sigpending(&pend);
  printf("ignored-pending usr1=%d rtmin=%d\n", sigismember(&pend, SIGUSR1),
         sigismember(&pend, SIGRTMIN));
  sigprocmask(SIG_UNBLOCK, &u, 0);
  sigprocmask(SIG_UNBLOCK, &set, 0);

  /* SA_NODEFER lets the handler interrupt itself; without it the signal waits. */
  for (int k = 0; k < 2; ++k) {
    struct sigaction a = {0};
    a.sa_handler = on_usr1;
    a.sa_flags = k ? SA_NODEFER : 0;
    sigaction(SIGUSR1, &a, 0);
    depth = max_depth = runs = 0;
    raise(SIGUSR1);
    printf("%s runs=%d max-depth=%d\n", k ? "nodefer" : "defer", runs, max_depth);
  }

  /* SIGKILL's action can be read, not changed. */
  struct sigaction old;
  printf("sigaction-query-kill=%s", R(sigaction(SIGKILL, 0, &old)));
  printf(" set-kill=%s\n", R(sigaction(SIGKILL, &sa, 0)));
}

/* ---- stack overflow on the alternate stack ---- */

static char* alt;
static void on_overflow(int sig) {
  char here;
  printf("overflow sig=%d on-alt-stack=%d\n", sig, &here >= alt && &here < alt + 65536);
  fflush(stdout);
  _exit(0);
}
#pragma GCC diagnostic ignored "-Winfinite-recursion"
static int recurse(volatile char* p) {
  volatile char pad[512];
  pad[0] = *p;
  return recurse(pad) + pad[1];
}

static void overflow(void) {
  alt = malloc(65536);
  stack_t ss = {.ss_sp = alt, .ss_size = 65536, .ss_flags = 0};
  sigaltstack(&ss, 0);
  struct sigaction sa = {0};
  sa.sa_handler = on_overflow;
  sa.sa_flags = SA_ONSTACK;
  sigaction(SIGSEGV, &sa, 0);
  struct rlimit lim = {1 << 20, 1 << 20};
  setrlimit(RLIMIT_STACK, &lim);
  char c = 0;
  recurse(&c);
}

/* ---- vfork and posix_spawn ---- */

static void vforks(void) {
  volatile int shared = 0;
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  pid_t p = vfork();
  if (p == 0) {
    struct timespec t = {0, 100000000};
    nanosleep(&t, 0);
    shared = 42;
    _exit(5);
  }
  clock_gettime(CLOCK_MONOTONIC, &b);
  long ms = (b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000;
  int st;
  waitpid(p, &st, 0);
  printf("vfork shared=%d parent-waited=%d status=%d\n", shared, ms >= 90, WEXITSTATUS(st));

  char* args[] = {(char*)self, "exit", "9", 0};
  pid_t sp;
  int e = posix_spawn(&sp, self, 0, 0, args, environ);
  waitpid(sp, &st, 0);
  printf("posix_spawn=%d status=%d\n", e, WEXITSTATUS(st));
  args[0] = "/nonexistent";
  e = posix_spawn(&sp, "/nonexistent", 0, 0, args, environ);
  if (e == 0) waitpid(sp, &st, 0);
  printf("posix_spawn-missing=%s\n", e == 0 ? "started" : ename(e));
}

/* ---- execve ---- */

static void put_file(const char* name, const void* data, size_t n, mode_t mode) {
  char path[128];
  snprintf(path, sizeof path, "%s/%s", dir, name);
  int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0600);
  write(fd, data, n);
  close(fd);
  chmod(path, mode);
}

/* execve in a child: "ran" when the program started, else the errno. */
static void try_exec(const char* label, const char* path, char* arg1) {
  fflush(stdout);
  int pfd[2];
  pipe2(pfd, O_CLOEXEC);
  pid_t p = fork();
  if (p == 0) {
    char* args[] = {(char*)path, arg1, 0};
    execve(path, args, environ);
    int e = errno;
    write(pfd[1], &e, sizeof e);
    _exit(127);
  }
  close(pfd[1]);
  int e = 0;
  int n = read(pfd[0], &e, sizeof e);
  close(pfd[0]);
  int st;
  waitpid(p, &st, 0);
  if (n == sizeof e)
    printf("%s: %s\n", label, ename(e));
  else
    printf("%s: ran status=%d\n", label, WIFEXITED(st) ? WEXITSTATUS(st) : -1);
}

static void* exec_thread(void* arg) {
  char pid[16];
  snprintf(pid, sizeof pid, "%d", getpid());
  char* args[] = {(char*)self, "pid", pid, 0};
  (void)arg;
  execve(self, args, environ);
  return 0;
}

static void execs(void) {
  int fd = open(self, O_RDONLY);
  static char img[1 << 16];
  int n = read(fd, img, sizeof img);
  close(fd);
  (void)n;
  char path[128], text[256];
  put_file("noexec", img, 4096, 0644);
  snprintf(path, sizeof path, "%s/noexec", dir);
  try_exec("mode-0644", path, "exit");
  try_exec("directory", dir, "exit");
  put_file("short", img, 64, 0755);
  snprintf(path, sizeof path, "%s/short", dir);
  try_exec("elf-header-only", path, "exit");
  put_file("text", "echo hi\n", 8, 0755);
  snprintf(path, sizeof path, "%s/text", dir);
  try_exec("text-no-shebang", path, "exit");
  /* An empty argument list: the program starts with argc 1 and an empty argv[0]. */
  fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    char* none[] = {0};
    execve(self, none, environ);
    _exit(127);
  }
  int st;
  waitpid(child, &st, 0);
  printf("empty-argv: status=%d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);

  /* "#!" chains: s1 names the program, s(k+1) names s(k). */
  for (int k = 1; k <= 6; ++k) {
    char name[8];
    if (k == 1)
      snprintf(text, sizeof text, "#!%s show-exe\n", self);
    else
      snprintf(text, sizeof text, "#!%s/s%d\n", dir, k - 1);
    snprintf(name, sizeof name, "s%d", k);
    put_file(name, text, strlen(text), 0755);
  }
  for (int k = 1; k <= 6; ++k) {
    char label[32];
    snprintf(path, sizeof path, "%s/s%d", dir, k);
    snprintf(label, sizeof label, "shebang-depth-%d", k);
    try_exec(label, path, 0);
  }
  snprintf(text, sizeof text, "#!%s/noexec\n", dir);
  put_file("badinterp", text, strlen(text), 0755);
  snprintf(path, sizeof path, "%s/badinterp", dir);
  try_exec("shebang-interp-0644", path, 0);

  /* AT_EXECFN is the path as given, /proc/self/exe the file it resolved to. */
  if (symlink(self, "sigexec-link") == 0) {
    char* args[] = {"link", "show-exe", 0};
    fflush(stdout);
    pid_t p = fork();
    if (p == 0) {
      execve("./sigexec-link", args, environ);
      _exit(127);
    }
    waitpid(p, 0, 0);
    unlink("sigexec-link");
  }

  /* execve from a second thread: the process keeps its pid, the other thread goes. */
  fflush(stdout);
  pid_t p = fork();
  if (p == 0) {
    pthread_t t;
    pthread_create(&t, 0, exec_thread, 0);
    for (;;) pause();
  }
  waitpid(p, &st, 0);
  printf("exec-from-thread status=%d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
}

static void creds(void) {
  gid_t five = 5, zero = 0;
  printf("setuid-1000=%s setuid-0=%s", R(setuid(1000)), R(setuid(0)));
  printf(" setgid-5=%s setgid-0=%s\n", R(setgid(5)), R(setgid(0)));
  printf("setresuid-keep-0=%s setresuid-1=%s", R(setresuid(-1, 0, -1)), R(setresuid(1, 1, 1)));
  printf(" setreuid-0-2=%s setregid-0-0=%s\n", R(setreuid(0, 2)), R(setregid(0, 0)));
  printf("setgroups-5=%s setgroups-0=%s setgroups-none=%s\n", R(setgroups(1, &five)),
         R(setgroups(1, &zero)), R(setgroups(0, 0)));
  printf("uid=%d euid=%d gid=%d\n", (int)getuid(), (int)geteuid(), (int)getgid());
  printf("seccomp=%s prctl-seccomp=%s\n", R(syscall(SYS_seccomp, 0, 0, 0)),
         R(prctl(PR_SET_SECCOMP, 1, 0, 0, 0)));
}

/* No core file is ever written, so a child killed by a signal whose default action dumps
   core reports the signal without the core-dump bit, as Linux does when it writes none
   (busybox's shell would print "(core dumped)"). */
static void cores(void) {
  static const struct {
    const char* name;
    int how; /* 0: kill from the parent, 1: a fault, 2: abort() */
    int sig;
  } cases[] = {{"sigquit", 0, SIGQUIT},
               {"sigterm", 0, SIGTERM},
               {"segv-fault", 1, SIGSEGV},
               {"abort", 2, SIGABRT}};
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    int ready[2];
    pipe(ready);
    fflush(stdout);
    pid_t p = fork();
    if (p == 0) {
      if (cases[i].how == 1) *(volatile int*)16 = 1;
      if (cases[i].how == 2) abort();
      write(ready[1], "x", 1);
      for (;;) pause();
    }
    char c;
    if (cases[i].how == 0) {
      read(ready[0], &c, 1);
      kill(p, cases[i].sig);
    }
    int st = 0;
    waitpid(p, &st, 0);
    close(ready[0]);
    close(ready[1]);
    printf("%s signaled=%d sig=%d core=%d\n", cases[i].name, WIFSIGNALED(st),
           WIFSIGNALED(st) ? WTERMSIG(st) : 0, WCOREDUMP(st) ? 1 : 0);
  }
}

static void show_exe(void) {
  char buf[256];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  buf[n < 0 ? 0 : n] = 0;
  const char* fn = (const char*)getauxval(AT_EXECFN);
  printf("exe-%s execfn=%s\n", strcmp(buf, self) == 0 ? "is-program" : buf,
         fn == 0                              ? "none"
         : strncmp(fn, dir, strlen(dir)) == 0 ? fn + strlen(dir) + 1
                                              : fn);
}

/* ---- stop and continue across blocking calls ---- */

/* Each case's child blocks in one call; the parent stops and continues it (at once, or
   after seeing it stopped), then lets the call finish. The call goes on waiting and ends as
   it would have without the stop ("ok", else what it returned), except those signal(7)
   lists as failing with EINTR after a stop (epoll_wait, sigtimedwait). */
enum {
  SC_NANOSLEEP,
  SC_CLOCK_REL,
  SC_CLOCK_ABS,
  SC_READ,
  SC_WRITE,
  SC_POLL,
  SC_SELECT,
  SC_EPOLL,
  SC_FUTEX,
  SC_WAIT4,
  SC_ACCEPT,
  SC_SIGSUSPEND,
  SC_SIGTIMEDWAIT,
  SC_COUNT
};
static const char* const sc_names[SC_COUNT] = {
    "nanosleep", "clock_nanosleep", "clock_nanosleep-abs", "read",  "write",
    "poll",      "select",          "epoll_wait",          "futex", "wait4",
    "accept",    "sigsuspend",      "sigtimedwait"};
static int sc_data[2], sc_full[2], sc_kid[2], sc_listen;
static volatile uint32_t* sc_word;
static volatile sig_atomic_t sc_usr1;
static void sc_on_usr1(int s) {
  (void)s;
  sc_usr1 = 1;
}
static const char* sc_sockpath = "/tmp/sigexec-stopcont.sock";

static long ms_since(const struct timespec* a) {
  struct timespec b;
  clock_gettime(CLOCK_MONOTONIC, &b);
  return (b.tv_sec - a->tv_sec) * 1000 + (b.tv_nsec - a->tv_nsec) / 1000000;
}

/* The call of case `c` in the child: 0 when it ended as expected, else an errno (or 255). */
static int sc_call(int c) {
  struct timespec t0, d = {0, 300000000};
  clock_gettime(CLOCK_MONOTONIC, &t0);
  char b = 0;
  switch (c) {
    case SC_NANOSLEEP:
      if (nanosleep(&d, 0) < 0) return errno;
      return ms_since(&t0) >= 300 ? 0 : 255;
    case SC_CLOCK_REL:
    case SC_CLOCK_ABS: {
      int flags = 0;
      if (c == SC_CLOCK_ABS) {
        flags = TIMER_ABSTIME;
        d.tv_sec = t0.tv_sec;
        d.tv_nsec = t0.tv_nsec + 300000000;
        if (d.tv_nsec >= 1000000000) d.tv_sec++, d.tv_nsec -= 1000000000;
      }
      int e = clock_nanosleep(CLOCK_MONOTONIC, flags, &d, 0);
      if (e != 0) return e;
      return ms_since(&t0) >= 299 ? 0 : 255;
    }
    case SC_READ:
      return read(sc_data[0], &b, 1) == 1 && b == 'x' ? 0 : errno;
    case SC_WRITE:
      return write(sc_full[1], "y", 1) == 1 ? 0 : errno;
    case SC_POLL: {
      struct pollfd p = {sc_data[0], POLLIN, 0};
      return poll(&p, 1, -1) == 1 && (p.revents & POLLIN) ? 0 : errno;
    }
    case SC_SELECT: {
      fd_set r;
      FD_ZERO(&r);
      FD_SET(sc_data[0], &r);
      return select(sc_data[0] + 1, &r, 0, 0, 0) == 1 ? 0 : errno;
    }
    case SC_EPOLL: {
      int ep = epoll_create1(0);
      struct epoll_event ev = {.events = EPOLLIN}, got;
      epoll_ctl(ep, EPOLL_CTL_ADD, sc_data[0], &ev);
      return epoll_wait(ep, &got, 1, -1) == 1 ? 0 : errno;
    }
    case SC_FUTEX: {
      long r = syscall(SYS_futex, sc_word, 0 /* FUTEX_WAIT */, 0, NULL, NULL, 0);
      return (r == 0 || errno == EAGAIN) && *sc_word == 1 ? 0 : errno;
    }
    case SC_WAIT4: {
      pid_t g = fork();
      if (g == 0) {
        read(sc_kid[0], &b, 1);
        _exit(7);
      }
      int st = 0;
      return wait4(g, &st, 0, 0) == g && WIFEXITED(st) && WEXITSTATUS(st) == 7 ? 0 : errno;
    }
    case SC_ACCEPT:
      return accept(sc_listen, 0, 0) >= 0 ? 0 : errno;
    case SC_SIGSUSPEND: {
      sigset_t none;
      sigemptyset(&none);
      sigsuspend(&none);
      return errno == EINTR && sc_usr1 ? 0 : 255;
    }
    case SC_SIGTIMEDWAIT: {
      sigset_t usr2;
      sigemptyset(&usr2);
      sigaddset(&usr2, SIGUSR2);
      return sigtimedwait(&usr2, 0, 0) == SIGUSR2 ? 0 : errno;
    }
  }
  return 255;
}

/* Lets the call of case `c` finish. */
static void sc_release(int c, pid_t kid) {
  static char buf[4096];
  switch (c) {
    case SC_READ:
    case SC_POLL:
    case SC_SELECT:
    case SC_EPOLL:
      write(sc_data[1], "x", 1);
      break;
    case SC_WRITE:
      read(sc_full[0], buf, sizeof buf);
      break;
    case SC_FUTEX:
      *sc_word = 1;
      syscall(SYS_futex, sc_word, 1 /* FUTEX_WAKE */, 1, NULL, NULL, 0);
      break;
    case SC_WAIT4:
      write(sc_kid[1], "g", 1);
      break;
    case SC_ACCEPT: {
      struct sockaddr_un a = {.sun_family = AF_UNIX};
      strcpy(a.sun_path, sc_sockpath);
      int s = socket(AF_UNIX, SOCK_STREAM, 0);
      connect(s, (struct sockaddr*)&a, sizeof a);
      close(s);
      break;
    }
    case SC_SIGSUSPEND:
      kill(kid, SIGUSR1);
      break;
    case SC_SIGTIMEDWAIT:
      kill(kid, SIGUSR2);
      break;
  }
}

static void stop_cont_case(int c, int wait_stopped) {
  int ready[2];
  pipe(ready);
  pid_t kid = fork();
  if (kid == 0) {
    write(ready[1], "r", 1);
    _exit(sc_call(c));
  }
  char b;
  read(ready[0], &b, 1);
  close(ready[0]);
  close(ready[1]);
  usleep(50000); /* the child is in its call by now */
  int st = 0;
  kill(kid, SIGSTOP);
  const char* stopped = "";
  if (wait_stopped)
    stopped = waitpid(kid, &st, WUNTRACED) == kid && WIFSTOPPED(st) ? "" : " (not seen stopped)";
  kill(kid, SIGCONT);
  usleep(100000);
  sc_release(c, kid);
  pid_t r = 0;
  for (int i = 0; i < 500 && r == 0; i++) {
    r = waitpid(kid, &st, WNOHANG);
    if (r == 0) usleep(10000);
  }
  if (r == 0) {
    kill(kid, SIGKILL);
    waitpid(kid, &st, 0);
  }
  printf("stop-cont %s %s: %s%s\n", sc_names[c], wait_stopped ? "seen-stopped" : "at-once",
         r == 0                   ? "hung"
         : !WIFEXITED(st)         ? "killed"
         : WEXITSTATUS(st) == 0   ? "ok"
         : WEXITSTATUS(st) == 255 ? "wrong"
                                  : ename(WEXITSTATUS(st)),
         stopped);
  /* Leftovers a hung or early case left behind go before the next case. */
  if (c == SC_WAIT4 && r == 0) write(sc_kid[1], "g", 1);
}

static void stop_cont(void) {
  pipe(sc_data);
  pipe(sc_kid);
  pipe(sc_full);
  fcntl(sc_full[1], F_SETFL, O_NONBLOCK);
  static char fill[4096];
  while (write(sc_full[1], fill, sizeof fill) > 0) {
  }
  fcntl(sc_full[1], F_SETFL, 0);
  sc_word = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  unlink(sc_sockpath);
  struct sockaddr_un a = {.sun_family = AF_UNIX};
  strcpy(a.sun_path, sc_sockpath);
  sc_listen = socket(AF_UNIX, SOCK_STREAM, 0);
  bind(sc_listen, (struct sockaddr*)&a, sizeof a);
  listen(sc_listen, 8);
  struct sigaction sa = {0};
  sa.sa_handler = sc_on_usr1;
  sigaction(SIGUSR1, &sa, 0);
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigaddset(&usr1, SIGUSR2);
  sigprocmask(SIG_BLOCK, &usr1, 0);
  for (int c = 0; c < SC_COUNT; c++)
    for (int w = 0; w < 2; w++) {
      char b[4096];
      *sc_word = 0;
      stop_cont_case(c, w);
      /* Drain what a case left: the data byte, the room made in the full pipe. */
      fcntl(sc_data[0], F_SETFL, O_NONBLOCK);
      while (read(sc_data[0], b, sizeof b) > 0) {
      }
      fcntl(sc_data[0], F_SETFL, 0);
      fcntl(sc_full[1], F_SETFL, O_NONBLOCK);
      while (write(sc_full[1], b, 1) > 0) {
      }
      fcntl(sc_full[1], F_SETFL, 0);
    }
  unlink(sc_sockpath);
}

/* ---- prctl, futex, limits ---- */

/* PR_SET_PDEATHSIG follows the thread that made the child (prctl(2)): another thread's end
   sends nothing, the maker's end sends the signal while the process lives on (the child's
   parent stays the process), and the process's end sends it again once the child has been
   handed to the subreaper (the caller of misc). */
static int pdt_report[2], pdt_go[2], pdt_ready[2], pdt_pid[2];
static pid_t pdt_parent, pdt_top;
static volatile sig_atomic_t pdt_count;
static void pdt_on_signal(int s) {
  (void)s;
  pid_t pp = getppid();
  char c = pp == pdt_parent ? 'P' : pp == pdt_top ? 'A' : 'O';
  write(pdt_report[1], &c, 1);
  if (++pdt_count == 2) _exit(0);
}
static void* pdt_idle(void* a) { return a; }
static void* pdt_maker(void* a) {
  pid_t c = fork();
  if (c == 0) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = pdt_on_signal;
    sigaction(SIGUSR1, &sa, NULL);
    prctl(PR_SET_PDEATHSIG, SIGUSR1);
    write(pdt_ready[1], "r", 1);
    alarm(10);
    for (;;) pause();
  }
  write(pdt_pid[1], &c, sizeof c);
  char b;
  read(pdt_go[0], &b, 1);
  return a;
}
/* The signals the child reported within `ms`: "-" for none, else one letter each (P: its
   parent was still the process, A: the subreaper, O: another). */
static const char* pdt_reports(int ms, char* out) {
  int n = 0;
  struct pollfd p = {pdt_report[0], POLLIN, 0};
  while (n < 3 && poll(&p, 1, n ? 100 : ms) == 1 && read(pdt_report[0], out + n, 1) == 1) ++n;
  if (n == 0) out[n++] = '-';
  out[n] = 0;
  return out;
}
static void pdeath_by_thread(void) {
  pipe(pdt_report);
  pipe(pdt_go);
  pipe(pdt_ready);
  pipe(pdt_pid);
  pdt_top = getpid();
  fflush(stdout);
  pid_t p = fork();
  if (p == 0) {
    pdt_parent = getpid();
    char b, r[4];
    pthread_t maker, idle;
    pthread_create(&maker, NULL, pdt_maker, NULL);
    read(pdt_ready[0], &b, 1);
    pthread_create(&idle, NULL, pdt_idle, NULL);
    pthread_join(idle, NULL);
    printf("pdeathsig at another thread's end: %s\n", pdt_reports(300, r));
    write(pdt_go[1], "g", 1);
    pthread_join(maker, NULL);
    printf("pdeathsig at the making thread's end: %s\n", pdt_reports(3000, r));
    fflush(stdout);
    exit(0);
  }
  pid_t c = 0;
  int st;
  read(pdt_pid[0], &c, sizeof c);
  waitpid(p, &st, 0);
  char r[4];
  printf("pdeathsig at the process's end: %s\n", pdt_reports(3000, r));
  pid_t w = waitpid(c, &st, 0);
  printf("pdeathsig child reaped by the subreaper=%d exited=%d\n", w == c, WIFEXITED(st));
  for (int i = 0; i < 2; ++i) {
    close(pdt_report[i]);
    close(pdt_go[i]);
    close(pdt_ready[i]);
    close(pdt_pid[i]);
  }
}

static void misc(void) {
  /* A subreaper adopts its orphaned grandchild, which its parent-death signal killed. */
  printf("subreaper=%s", R(prctl(PR_SET_CHILD_SUBREAPER, 1)));
  int v = -1;
  prctl(PR_GET_CHILD_SUBREAPER, &v);
  printf(" get=%d\n", v);
  int ready[2], gpid[2];
  pipe(ready);
  pipe(gpid);
  pid_t mid = fork();
  if (mid == 0) {
    pid_t g = fork();
    if (g == 0) {
      int r = prctl(PR_SET_PDEATHSIG, SIGTERM);
      int s = 0;
      prctl(PR_GET_PDEATHSIG, &s);
      printf("pdeathsig=%s get=%d\n", r < 0 ? ename(errno) : "0", s);
      fflush(stdout);
      write(ready[1], "x", 1);
      for (;;) pause();
    }
    char c;
    read(ready[0], &c, 1);
    write(gpid[1], &g, sizeof g);
    _exit(0);
  }
  pid_t g = 0;
  read(gpid[0], &g, sizeof g);
  int st;
  waitpid(mid, &st, 0);
  pid_t r = waitpid(g, &st, 0);
  printf("grandchild reaped=%d signaled=%d sig=%d\n", r == g, WIFSIGNALED(st),
         WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  pdeath_by_thread();

  int word = 0;
  long f = syscall(SYS_futex, &word, FUTEX_WAIT_BITSET, 0, 0, 0, 0);
  printf("futex-wait-bitset-mask0=%s\n", f < 0 ? ename(errno) : "0");

  struct rlimit lim;
  printf("getrlimit-999=%s", R(syscall(SYS_getrlimit, 999, &lim)));
  printf(" prlimit-999=%s\n", R(syscall(SYS_prlimit64, 0, 999, 0, &lim)));
  getrlimit(RLIMIT_STACK, &lim);
  printf("stack-limit=%lu KiB\n", (unsigned long)lim.rlim_cur / 1024);

  /* The main thread's stack holds 6 MiB of frames. */
  fflush(stdout);
  pid_t p = fork();
  if (p == 0) {
    volatile char big[6 << 20];
    for (size_t i = 0; i < sizeof big; i += 4096) big[i] = 1;
    _exit(big[4096] + 1);
  }
  waitpid(p, &st, 0);
  printf("stack-6MiB status=%d\n", WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st));

  /* Root reads and writes whatever the mode; executing needs one x bit. */
  char path[128];
  snprintf(path, sizeof path, "%s/mode0", dir);
  put_file("mode0", "x", 1, 0);
  printf("mode-000 r=%s w=%s x=%s", R(access(path, R_OK)), R(access(path, W_OK)),
         R(access(path, X_OK)));
  int fd = open(path, O_RDWR);
  printf(" open-rdwr=%s\n", fd < 0 ? ename(errno) : "0");
  close(fd);
  chmod(path, 0010);
  printf("mode-010 x=%s\n", R(access(path, X_OK)));
  mkdir("dir0", 0);
  printf("dir-000 x=%s r=%s\n", R(access("dir0", X_OK)), R(access("dir0", R_OK)));
  rmdir("dir0");
}

/* ---- robust mutexes of exiting threads ---- */

static pthread_mutex_t robust;
static void* hold_and_exit(void* a) {
  (void)a;
  pthread_mutex_lock(&robust);
  return 0;
}

static void robust_mutex(void) {
  pthread_mutexattr_t at;
  pthread_mutexattr_init(&at);
  pthread_mutexattr_setrobust(&at, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&robust, &at);
  int bad = 0;
  for (int i = 0; i < 20; ++i) {
    pthread_t t;
    pthread_create(&t, 0, hold_and_exit, 0);
    pthread_join(t, 0);
    int r = pthread_mutex_lock(&robust);
    if (r != EOWNERDEAD) ++bad;
    pthread_mutex_consistent(&robust);
    pthread_mutex_unlock(&robust);
  }
  printf("robust owner-died=%d of 20\n", 20 - bad);
}

static void run(const char* name, void (*fn)(void)) {
  printf("== %s\n", name);
  fflush(stdout);
  pid_t p = fork();
  if (p == 0) {
    fn();
    fflush(stdout);
    _exit(0);
  }
  int st;
  waitpid(p, &st, 0);
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
    printf("%s ended: %s %d\n", name, WIFEXITED(st) ? "exit" : "signal",
           WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st));
}

int main(int argc, char** argv) {
  static char me[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", me, sizeof me - 1);
  me[n < 0 ? 0 : n] = 0;
  self = me;
  snprintf(dir, sizeof dir, "/tmp/sigexec.%s", getenv("SIGEXEC_TAG") ? getenv("SIGEXEC_TAG") : "x");
  setvbuf(stdout, 0, _IOLBF, 0);
  if (argc < 2 && (argc == 0 || argv[0] == NULL || argv[0][0] == 0)) {
    printf("started with argc %d, argv[0] %s\n", argc,
           argc == 0 || argv[0] == NULL ? "missing" : "empty");
    return 5;
  }
  if (argc > 1 && strcmp(argv[1], "show-exe") == 0) {
    show_exe();
    return 0;
  }
  if (argc > 2 && strcmp(argv[1], "exit") == 0) return atoi(argv[2]);
  if (argc > 1 && strcmp(argv[1], "creds") == 0) {
    creds();
    return 0;
  }
  if (argc > 1 && strcmp(argv[1], "cores") == 0) {
    cores();
    return 0;
  }
  if (argc > 2 && strcmp(argv[1], "pid") == 0) {
    printf("exec-from-thread %s\n", atoi(argv[2]) == getpid() ? "same-pid" : "other-pid");
    return 4;
  }
  mkdir(dir, 0755);
  run("faults", faults);
  run("child-signals", child_signals);
  run("waits", waits);
  run("stop-cont", stop_cont);
  run("realtime", realtime);
  run("overflow", overflow);
  run("vfork", vforks);
  run("exec", execs);
  run("misc", misc);
  run("robust", robust_mutex);
  return 0;
}
