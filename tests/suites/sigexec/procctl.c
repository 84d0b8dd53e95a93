/* Process groups and waits, a zombie's state, file-size limits, priorities, clock setting,
   stack overflow onto the alternate stack and signals to processes spinning in user space, as
   a Linux program sees them. Each group runs in a child of its own and prints facts only, one
   line per case of its table.

   procctl               every group
   procctl args A...     prints its arguments but the first (a "#!" script's interpreter) */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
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
    case EINVAL:
      return "EINVAL";
    case EFAULT:
      return "EFAULT";
    case EFBIG:
      return "EFBIG";
    case ECHILD:
      return "ECHILD";
    case EACCES:
      return "EACCES";
    case ENOEXEC:
      return "ENOEXEC";
    case ENOSPC:
      return "ENOSPC";
    default: {
      static char b[16];
      snprintf(b, sizeof b, "errno%d", e);
      return b;
    }
  }
}
/* A call's result: its value, or the errno's name. */
static const char* R(long r) {
  static char b[4][32];
  static int i;
  i = (i + 1) % 4;
  if (r < 0)
    snprintf(b[i], sizeof b[i], "%s", ename(errno));
  else
    snprintf(b[i], sizeof b[i], "%ld", r);
  return b[i];
}

static void status_line(const char* name, int st) {
  if (WIFEXITED(st))
    printf("%s: exit %d\n", name, WEXITSTATUS(st));
  else
    printf("%s: signal %d\n", name, WTERMSIG(st));
}

/* ---- process groups and waits ---- */

/* setpgid(child, child) from the parent and setpgid(0, 0) in the child, in either order
   (the pipes order them); both succeed, the group is found by id at once from both sides,
   and waitpid(0) in the parent no longer sees the child, which is in another group. */
static void pgrp_case(const char* name, int parent_first) {
  int go[2], done[2];
  pipe(go);
  pipe(done);
  pid_t c = fork();
  if (c == 0) {
    char b;
    if (parent_first) read(go[0], &b, 1);
    int r = setpgid(0, 0);
    int e = errno;
    int k = kill(-getpid(), 0);
    printf("%s child: setpgid=%s kill-group=%s pgid-is-self=%d\n", name, r < 0 ? ename(e) : "0",
           R(k), getpgid(0) == getpid());
    fflush(stdout);
    write(done[1], "x", 1);
    read(go[0], &b, 1);
    _exit(7);
  }
  char b;
  if (!parent_first) read(done[0], &b, 1);
  int r = setpgid(c, c);
  int e = errno;
  if (parent_first) write(go[1], "x", 1);
  if (parent_first) read(done[0], &b, 1);
  printf("%s parent: setpgid=%s getpgid-is-child=%d kill-group=%s\n", name, r < 0 ? ename(e) : "0",
         getpgid(c) == c, R(kill(-c, 0)));
  int st;
  printf("%s waitpid(0)=%s\n", name, R(waitpid(0, &st, WNOHANG)));
  write(go[1], "x", 1);
  pid_t w = waitpid(-c, &st, 0);
  printf("%s waitpid(-group) is-child=%d\n", name, w == c);
  status_line(name, st);
  close(go[0]), close(go[1]), close(done[0]), close(done[1]);
}

static void groups(void) {
  pgrp_case("pgrp-parent-first", 1);
  pgrp_case("pgrp-child-first", 0);
  /* A child in its own group is not seen by waitpid(0); a wait() loop over 60 children of
     the caller's group then reaps exactly those 60. */
  pid_t own = fork();
  if (own == 0) {
    setpgid(0, 0);
    _exit(0);
  }
  setpgid(own, own);
  usleep(20000);
  int st;
  printf("own-group waitpid(0)=%s\n", R(waitpid(0, &st, 0)));
  printf("own-group reaped=%d\n", waitpid(own, &st, 0) == own);
  for (int i = 0; i < 60; i++)
    if (fork() == 0) _exit(i % 7);
  int n = 0;
  while (wait(&st) > 0) n++;
  printf("wait-loop reaped=%d then=%s\n", n, ename(errno));
}

/* ---- a zombie's state ---- */

/* The field after the name in /proc/PID/stat, and the State line of status. */
static void proc_state(pid_t p, char* stat_state, char* status_state, size_t n) {
  char path[64], buf[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", p);
  stat_state[0] = status_state[0] = 0;
  int fd = open(path, O_RDONLY);
  if (fd >= 0) {
    ssize_t k = read(fd, buf, sizeof buf - 1);
    close(fd);
    buf[k < 0 ? 0 : k] = 0;
    char* rp = strrchr(buf, ')');
    if (rp) snprintf(stat_state, n, "%c", rp[2]);
  }
  snprintf(path, sizeof path, "/proc/%d/status", p);
  fd = open(path, O_RDONLY);
  if (fd >= 0) {
    ssize_t k = read(fd, buf, sizeof buf - 1);
    close(fd);
    buf[k < 0 ? 0 : k] = 0;
    char* s = strstr(buf, "State:");
    if (s) {
      s += 6;
      while (*s == ' ' || *s == '\t') s++;
      size_t l = strcspn(s, "\n");
      snprintf(status_state, n, "%.*s", (int)l, s);
    }
  }
}

static void zombie(void) {
  int p[2];
  pipe(p);
  pid_t c = fork();
  if (c == 0) {
    close(p[0]);
    usleep(10000);
    _exit(3);
  }
  close(p[1]);
  char b;
  read(p[0], &b, 1); /* end of file: the child is ending */
  char st1[8], st2[32];
  for (int i = 0; i < 200; i++) {
    proc_state(c, st1, st2, sizeof st2);
    if (st1[0] == 'Z' && st2[0] == 'Z') break;
    usleep(10000);
  }
  printf("zombie stat=%s status=%s\n", st1, st2);
  int st;
  waitpid(c, &st, 0);
  status_line("zombie", st);
  proc_state(c, st1, st2, sizeof st2);
  printf("reaped stat=%s\n", st1[0] ? st1 : "gone");
}

/* ---- RLIMIT_FSIZE ---- */

/* While the limit holds, lines are kept here (standard output may be a regular file, which
   the limit holds too) and printed once it is lifted. */
static char kept[8192];
static size_t kept_len;
#define KEEP(...) (kept_len += snprintf(kept + kept_len, sizeof kept - kept_len, __VA_ARGS__))

static volatile int xfsz;
static void on_xfsz(int s) {
  (void)s;
  xfsz++;
}

enum { W_WRITE, W_PWRITE, W_WRITEV, W_APPEND, W_TRUNC, W_ALLOC };
struct fsize_case {
  const char* name;
  int op;
  off_t at; /* offset, or the new length */
  size_t len;
};
/* The limit is 1000 bytes; each case starts from a file of `pre` bytes. */
static const struct fsize_case fsize_cases[] = {
    {"write-within", W_WRITE, 0, 600},        {"write-across", W_WRITE, 600, 600},
    {"write-at-limit", W_WRITE, 1000, 1},     {"write-empty-past", W_WRITE, 2000, 0},
    {"pwrite-across", W_PWRITE, 995, 10},     {"pwrite-past", W_PWRITE, 4000, 10},
    {"writev-across", W_WRITEV, 900, 300},    {"append-at-limit", W_APPEND, 0, 10},
    {"ftruncate-grow", W_TRUNC, 2000, 0},     {"ftruncate-shrink", W_TRUNC, 500, 0},
    {"ftruncate-to-limit", W_TRUNC, 1000, 0}, {"fallocate-past", W_ALLOC, 0, 3000},
    {"fallocate-within", W_ALLOC, 0, 800},
};

static void fsize_in(const char* dir) {
  static char data[4096];
  memset(data, 'f', sizeof data);
  char path[128];
  snprintf(path, sizeof path, "%s/procctl-fsize", dir);
  for (size_t i = 0; i < sizeof fsize_cases / sizeof fsize_cases[0]; i++) {
    const struct fsize_case* c = &fsize_cases[i];
    unlink(path);
    int fd = open(path, O_RDWR | O_CREAT | (c->op == W_APPEND ? O_APPEND : 0), 0644);
    if (c->op == W_APPEND) write(fd, data, 1000); /* at the limit */
    xfsz = 0;
    long r = 0;
    errno = 0;
    switch (c->op) {
      case W_WRITE:
        lseek(fd, c->at, SEEK_SET);
        r = write(fd, data, c->len);
        break;
      case W_PWRITE:
        r = pwrite(fd, data, c->len, c->at);
        break;
      case W_WRITEV: {
        struct iovec v[2] = {{data, c->len / 2}, {data, c->len - c->len / 2}};
        lseek(fd, c->at, SEEK_SET);
        r = writev(fd, v, 2);
        break;
      }
      case W_APPEND:
        r = write(fd, data, c->len);
        break;
      case W_TRUNC:
        r = ftruncate(fd, c->at);
        break;
      case W_ALLOC:
        r = fallocate(fd, 0, c->at, c->len);
        break;
    }
    struct stat sb;
    fstat(fd, &sb);
    KEEP("fsize %s: %s sigxfsz=%d size=%lld\n", c->name, R(r), xfsz, (long long)sb.st_size);
    close(fd);
  }
  unlink(path);
}

static void fsize(void) {
  struct sigaction sa = {0};
  sa.sa_handler = on_xfsz;
  sigaction(SIGXFSZ, &sa, 0);
  struct rlimit lim = {1000, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &lim);
  KEEP("-- disk\n");
  fsize_in(".");
  KEEP("-- tmpfs\n");
  fsize_in("/tmp");
  /* Ignored: EFBIG and no signal; default action: the writer dies of SIGXFSZ. */
  signal(SIGXFSZ, SIG_IGN);
  int fd = open("procctl-fsize", O_RDWR | O_CREAT | O_TRUNC, 0644);
  KEEP("ignored: %s\n", R(pwrite(fd, "x", 1, 1000)));
  signal(SIGXFSZ, SIG_DFL);
  pid_t c = fork();
  if (c == 0) {
    pwrite(fd, "x", 1, 1000);
    _exit(0);
  }
  int st;
  waitpid(c, &st, 0);
  KEEP("default-action: %s %d\n", WIFEXITED(st) ? "exit" : "signal",
       WIFEXITED(st) ? WEXITSTATUS(st) : WTERMSIG(st));
  /* The limit is inherited, and a raised one lets the write through (the child's lines come
     back through a pipe). */
  int p[2];
  pipe(p);
  c = fork();
  if (c == 0) {
    kept_len = 0;
    signal(SIGXFSZ, SIG_IGN);
    KEEP("child: %s\n", R(pwrite(fd, "x", 1, 1000)));
    struct rlimit more = {2000, RLIM_INFINITY};
    setrlimit(RLIMIT_FSIZE, &more);
    KEEP("child raised: %s\n", R(pwrite(fd, "x", 1, 1500)));
    write(p[1], kept, kept_len);
    _exit(0);
  }
  close(p[1]);
  ssize_t n;
  while ((n = read(p[0], kept + kept_len, sizeof kept - kept_len - 1)) > 0) kept_len += n;
  waitpid(c, &st, 0);
  close(fd);
  unlink("procctl-fsize");
  lim.rlim_cur = RLIM_INFINITY;
  setrlimit(RLIMIT_FSIZE, &lim);
  fwrite(kept, 1, kept_len, stdout);
  /* Without a limit, a write past the largest file the disk's file system holds (16 TiB
     with 4 KiB blocks) is EFBIG alone: SIGXFSZ belongs to RLIMIT_FSIZE. */
  sigaction(SIGXFSZ, &sa, 0);
  xfsz = 0;
  fd = open("procctl-fsize", O_RDWR | O_CREAT | O_TRUNC, 0644);
  long big = pwrite(fd, "x", 1, (off_t)1 << 44);
  printf("past-fs-max: %s sigxfsz=%d\n", R(big), xfsz);
  close(fd);
  unlink("procctl-fsize");
  signal(SIGXFSZ, SIG_DFL);
}

/* ---- priorities and clock setting ---- */

static void priority(void) {
  errno = 0;
  printf("getpriority start=%d errno=%s\n", getpriority(PRIO_PROCESS, 0), ename(errno));
  pid_t c = fork();
  if (c == 0) {
    setpgid(0, 0); /* the group case changes only this process's own group */
    struct {
      const char* name;
      int which, who, nice;
    } cases[] = {
        {"self+5", PRIO_PROCESS, 0, 5},
        {"self-3", PRIO_PROCESS, 0, -3},
        {"self+40(clamped)", PRIO_PROCESS, 0, 40},
        {"group+2", PRIO_PGRP, 0, 2},
        {"bad-which", 7, 0, 1},
        {"no-process", PRIO_PROCESS, 999999, 1},
        {"negative-who", PRIO_PROCESS, -5, 1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
      long r = setpriority(cases[i].which, cases[i].who, cases[i].nice);
      const char* rs = R(r);
      errno = 0;
      int now = getpriority(PRIO_PROCESS, 0);
      printf("setpriority %s: %s now=%d\n", cases[i].name, rs, now);
    }
    setpriority(PRIO_PROCESS, 0, 4);
    pid_t g = fork();
    if (g == 0) {
      printf("inherited=%d\n", getpriority(PRIO_PROCESS, 0));
      _exit(0);
    }
    waitpid(g, 0, 0);
    errno = 0;
    printf("parent's seen from child=%d\n", getpriority(PRIO_PROCESS, getppid()));
    _exit(0);
  }
  waitpid(c, 0, 0);
  printf("getpriority after=%d\n", getpriority(PRIO_PROCESS, 0));

  struct timespec ok = {1, 0}, bad = {1, 1000000000};
  printf("clock_settime monotonic=%s\n", R(clock_settime(CLOCK_MONOTONIC, &ok)));
  printf("clock_settime boottime=%s\n", R(clock_settime(CLOCK_BOOTTIME, &ok)));
  printf("clock_settime unknown=%s\n", R(syscall(SYS_clock_settime, 99, &ok)));
  printf("clock_settime realtime-bad-nsec=%s\n", R(clock_settime(CLOCK_REALTIME, &bad)));
  printf("clock_settime monotonic-bad-address=%s\n",
         R(syscall(SYS_clock_settime, CLOCK_MONOTONIC, 8)));
  printf("clock_settime realtime-bad-address=%s\n",
         R(syscall(SYS_clock_settime, CLOCK_REALTIME, 8)));
}

/* ---- stack overflow onto the alternate stack ---- */

static char* alt;
static void on_overflow(int sig, siginfo_t* si, void* uc) {
  (void)si, (void)uc;
  char here;
  _exit(&here >= alt && &here < alt + 65536 && sig == SIGSEGV ? 42 : 1);
}
#pragma GCC diagnostic ignored "-Winfinite-recursion"
static int recurse(volatile char* p) {
  volatile char pad[256];
  pad[0] = *p;
  return recurse(pad) + pad[1];
}
static void* recurse_thread(void* a) {
  (void)a;
  char c = 0;
  recurse(&c);
  return 0;
}

static void overflow_case(const char* name, int in_thread) {
  pid_t c = fork();
  if (c == 0) {
    alt = malloc(65536);
    stack_t ss = {.ss_sp = alt, .ss_size = 65536, .ss_flags = 0};
    sigaltstack(&ss, 0);
    struct sigaction sa = {0};
    sa.sa_sigaction = on_overflow;
    sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
    sigaction(SIGSEGV, &sa, 0);
    if (in_thread) {
      pthread_attr_t at;
      pthread_attr_init(&at);
      pthread_attr_setstacksize(&at, 256 * 1024);
      pthread_t t;
      pthread_create(&t, &at, recurse_thread, 0);
      pthread_join(t, 0);
    } else {
      char ch = 0;
      recurse(&ch);
    }
    _exit(2);
  }
  int st;
  waitpid(c, &st, 0);
  status_line(name, st);
}

/* A thread's alternate stack is its own: the faulting thread sets one up. */
static void* thread_with_alt(void* a) {
  (void)a;
  stack_t ss = {.ss_sp = alt, .ss_size = 65536, .ss_flags = 0};
  sigaltstack(&ss, 0);
  char c = 0;
  recurse(&c);
  return 0;
}

static void overflow(void) {
  overflow_case("overflow-main", 0);
  pid_t c = fork();
  if (c == 0) {
    alt = malloc(65536);
    struct sigaction sa = {0};
    sa.sa_sigaction = on_overflow;
    sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
    sigaction(SIGSEGV, &sa, 0);
    pthread_attr_t at;
    pthread_attr_init(&at);
    pthread_attr_setstacksize(&at, 256 * 1024);
    pthread_t t;
    pthread_create(&t, &at, thread_with_alt, 0);
    pthread_join(t, 0);
    _exit(2);
  }
  int st;
  waitpid(c, &st, 0);
  status_line("overflow-thread", st);
  /* Without an alternate stack the handler cannot run: the process dies of SIGSEGV. */
  c = fork();
  if (c == 0) {
    struct sigaction sa = {0};
    sa.sa_sigaction = on_overflow;
    sa.sa_flags = SA_ONSTACK | SA_SIGINFO;
    sigaction(SIGSEGV, &sa, 0);
    char ch = 0;
    recurse(&ch);
    _exit(2);
  }
  waitpid(c, &st, 0);
  status_line("overflow-no-alt-stack", st);
  /* A process that unmaps all of its memory (from address 0) dies of SIGSEGV at once, its
     handler gone with the rest. */
  c = fork();
  if (c == 0) {
    struct sigaction sa = {0};
    sa.sa_sigaction = on_overflow;
    sa.sa_flags = SA_SIGINFO;
    sigaction(SIGSEGV, &sa, 0);
    syscall(SYS_munmap, 0, 0x7ffffffff000UL);
    _exit(2);
  }
  waitpid(c, &st, 0);
  status_line("unmap-everything", st);
}

/* ---- signals that reach a process spinning in user space ---- */

/* A child that never enters the kernel, or only to yield or to make a call that has no
   number (ENOSYS), as a program retrying a missing call does: a signal sent to it, or its
   own interval timer, is delivered on the way back to user space (after the timer's
   interrupt or the call) and ends it or runs its handler, whose flag ends the loop. */
static volatile sig_atomic_t spin_got;
static void on_spin(int s) { spin_got = s; }

enum spin_loop { SPIN_PURE, SPIN_YIELD, SPIN_NOSYS_YIELD, SPIN_GETPID };
enum spin_how { SPIN_DEFAULT, SPIN_HANDLER, SPIN_IGNORED, SPIN_TIMER };
static const struct spin_case {
  const char* name;
  enum spin_loop loop;
  enum spin_how how;
  int sig;
} spin_cases[] = {
    {"pure-term", SPIN_PURE, SPIN_DEFAULT, SIGTERM},
    {"pure-term-handler", SPIN_PURE, SPIN_HANDLER, SIGTERM},
    {"pure-kill", SPIN_PURE, SPIN_DEFAULT, SIGKILL},
    {"pure-term-ignored", SPIN_PURE, SPIN_IGNORED, SIGTERM},
    {"pure-itimer", SPIN_PURE, SPIN_TIMER, SIGALRM},
    {"yield-term", SPIN_YIELD, SPIN_DEFAULT, SIGTERM},
    {"yield-itimer", SPIN_YIELD, SPIN_TIMER, SIGALRM},
    {"nosys-yield-term", SPIN_NOSYS_YIELD, SPIN_DEFAULT, SIGTERM},
    {"nosys-yield-term-handler", SPIN_NOSYS_YIELD, SPIN_HANDLER, SIGTERM},
    {"getpid-usr1-handler", SPIN_GETPID, SPIN_HANDLER, SIGUSR1},
};

static void spin_loop(enum spin_loop l) {
  while (!spin_got) {
    if (l == SPIN_YIELD) sched_yield();
    if (l == SPIN_NOSYS_YIELD) {
      syscall(400); /* no call has this number */
      sched_yield();
    }
    if (l == SPIN_GETPID) syscall(SYS_getpid);
  }
}

static void spin_case(const struct spin_case* c) {
  int ready[2];
  pipe(ready);
  pid_t p = fork();
  if (p == 0) {
    if (c->how == SPIN_HANDLER || c->how == SPIN_TIMER) signal(c->sig, on_spin);
    if (c->how == SPIN_IGNORED) signal(c->sig, SIG_IGN);
    if (c->how == SPIN_TIMER) {
      struct itimerval it = {{0, 0}, {0, 50000}};
      setitimer(ITIMER_REAL, &it, 0);
    }
    write(ready[1], "x", 1);
    spin_loop(c->loop);
    _exit(spin_got == c->sig ? 7 : 8);
  }
  char x;
  read(ready[0], &x, 1);
  close(ready[0]);
  close(ready[1]);
  struct timespec ms50 = {0, 50000000}, ms10 = {0, 10000000};
  nanosleep(&ms50, 0);
  int st = 0;
  if (c->how != SPIN_TIMER) kill(p, c->sig);
  if (c->how == SPIN_IGNORED) {
    nanosleep(&ms50, 0);
    printf("%s: ignored, %s\n", c->name, waitpid(p, &st, WNOHANG) == 0 ? "running" : "ended");
    kill(p, SIGKILL);
  }
  pid_t r = 0;
  for (int i = 0; i < 1000 && r == 0; i++) {
    r = waitpid(p, &st, WNOHANG);
    if (r == 0) nanosleep(&ms10, 0);
  }
  if (r == 0) {
    printf("%s: still running after 10 s\n", c->name);
    kill(p, SIGKILL);
    waitpid(p, &st, 0);
    return;
  }
  status_line(c->name, st);
}

static void spin(void) {
  for (size_t i = 0; i < sizeof spin_cases / sizeof spin_cases[0]; i++) spin_case(&spin_cases[i]);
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
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) status_line(name, st);
}

int main(int argc, char** argv) {
  setvbuf(stdout, 0, _IOLBF, 0);
  if (argc > 1 && strcmp(argv[1], "args") == 0) {
    /* The script's path (argv[2]) is printed by name only: it differs between the runs. */
    printf("interpreter argc=%d", argc);
    for (int i = 2; i < argc; i++) {
      const char* s = argv[i];
      const char* slash = strrchr(s, '/');
      printf(" [%s]", i == 2 && slash ? slash + 1 : s);
    }
    char exe[256];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n < 0 ? 0 : n] = 0;
    printf(" exe-is-interpreter=%d\n", strstr(exe, "procctl-") != 0);
    return 0;
  }
  run("groups", groups);
  run("zombie", zombie);
  run("fsize", fsize);
  run("priority", priority);
  run("overflow", overflow);
  run("spin", spin);
  return 0;
}
