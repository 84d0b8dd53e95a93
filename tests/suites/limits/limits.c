// What a program at a limit cannot do to the system, one mode per argument:
//   emfile     open(O_CREAT) refused with EMFILE at RLIMIT_NOFILE creates nothing and an
//              O_TRUNC open so refused truncates nothing (both machines)
//   initsig    an orphan, whose parent is then the first process, sends it signals it has
//              no handler for (SIGALRM, SIGTERM, SIGKILL, SIGSTOP): the first process
//              lives on (guest only: on the host the first process is not the test's)
//   forklimit  forks sleeping children until fork fails, calls sysinfo with all of them
//              alive, reaps them, twice (guest only: the host's memory is not the test's)
//   memfill    fills tmpfs with data until it is full, then the kernel's memory with socket
//              pairs until that fails; at the limit makes files (locked with flock and
//              fcntl), directories, pipes, sockets (one bound to a path), signalfds, pidfds,
//              pseudo-terminals, children and procfs reads and sets its group's priority,
//              each answering or failing; frees it all and makes the same set again, which
//              must all succeed (guest only)
//   linkfill   long symbolic links in /tmp until refused (ENOSPC); a fork still works;
//              all removed, a file is written again (guest only)
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif

static const char* errname(int e) {
  switch (e) {
    case 0:
      return "0";
    case ENOENT:
      return "ENOENT";
    case EMFILE:
      return "EMFILE";
    case ENOMEM:
      return "ENOMEM";
    case EAGAIN:
      return "EAGAIN";
    case ESRCH:
      return "ESRCH";
    case EPERM:
      return "EPERM";
    case ENOSPC:
      return "ENOSPC";
    default:
      return strerror(e);
  }
}

static int emfile(void) {
  const char* fresh = "/tmp/limits-emfile-new";
  const char* old = "/tmp/limits-emfile-old";
  unlink(fresh);
  int fd = open(old, O_CREAT | O_WRONLY | O_TRUNC, 0644);
  if (fd < 0 || write(fd, "kept", 4) != 4) return 1;
  close(fd);
  struct rlimit rl = {16, 16};
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 1;
  int n = 0;
  while (open("/dev/null", O_RDONLY) >= 0) ++n;
  printf("filled: %s\n", errname(errno));
  errno = 0;
  int r = open(fresh, O_CREAT | O_WRONLY, 0644);
  printf("open O_CREAT at the limit: %d %s\n", r, errname(r < 0 ? errno : 0));
  r = access(fresh, F_OK);
  printf("new name exists: %s\n", r == 0 ? "yes" : errname(errno));
  r = open(fresh, O_CREAT | O_EXCL | O_WRONLY, 0644);
  printf("open O_CREAT|O_EXCL at the limit: %d %s\n", r, errname(r < 0 ? errno : 0));
  r = open(old, O_WRONLY | O_TRUNC);
  printf("open O_TRUNC at the limit: %d %s\n", r, errname(r < 0 ? errno : 0));
  struct stat st;
  printf("old file's size: %lld\n", stat(old, &st) == 0 ? (long long)st.st_size : -1LL);
  // One descriptor given back: the create works.
  close(3);
  r = open(fresh, O_CREAT | O_WRONLY, 0644);
  printf("open O_CREAT below the limit: %s\n", r == 3 ? "3" : errname(errno));
  unlink(fresh);
  unlink(old);
  return n > 0 ? 0 : 1;
}

static int initsig(void) {
  int pipefd[2];
  if (pipe(pipefd) != 0) return 1;
  pid_t mid = fork();
  if (mid < 0) return 1;
  if (mid == 0) {
    const pid_t was = getpid();
    pid_t orphan = fork();
    if (orphan < 0) _exit(1);
    if (orphan > 0) _exit(0);
    // The orphan: its parent becomes the first process once mid has exited.
    close(pipefd[0]);
    pid_t first = getppid();
    for (int i = 0; i < 500 && first == was; ++i) {
      usleep(10000);
      first = getppid();
    }
    char line[512];
    int len = snprintf(line, sizeof line, "reparented: %s\n", first != was ? "yes" : "no");
    if (first == was) _exit(1);
    static const int sigs[] = {SIGALRM, SIGTERM, SIGUSR1, SIGKILL, SIGSTOP};
    static const char* names[] = {"SIGALRM", "SIGTERM", "SIGUSR1", "SIGKILL", "SIGSTOP"};
    for (int i = 0; i < 5; ++i) {
      int r = kill(first, sigs[i]);
      len += snprintf(line + len, sizeof line - len, "kill(first, %s): %s\n", names[i],
                      errname(r < 0 ? errno : 0));
    }
    usleep(200000);
    int alive = kill(first, 0) == 0;
    len +=
        snprintf(line + len, sizeof line - len, "first process alive: %s\n", alive ? "yes" : "no");
    if (write(pipefd[1], line, len) != len) _exit(1);
    _exit(0);
  }
  close(pipefd[1]);
  int st;
  waitpid(mid, &st, 0);
  char buf[1024];
  ssize_t got, total = 0;
  while ((got = read(pipefd[0], buf + total, sizeof buf - 1 - total)) > 0) total += got;
  buf[total] = 0;
  fputs(buf, stdout);
  return total > 0 ? 0 : 1;
}

enum { MOST = 60000 };

static int fork_round(int round) {
  static pid_t kids[MOST];
  int n = 0, err = 0;
  while (n < MOST) {
    pid_t c = fork();
    if (c < 0) {
      err = errno;
      break;
    }
    if (c == 0) {
      for (;;) pause();
    }
    kids[n++] = c;
  }
  // At the limit: sysinfo counts every one of them.
  struct sysinfo si;
  int r = sysinfo(&si);
  int counted = r == 0 && si.procs >= (unsigned short)(n > 65535 ? 65535 : n);
  printf("round %d: fork failed with %s after more than 100: %s; sysinfo %s, counts them: %s\n",
         round, errname(err), n > 100 ? "yes" : "no", errname(r < 0 ? errno : 0),
         counted ? "yes" : "no");
  fflush(stdout);
  // The count is this machine's own: on the console, not in the compared output.
  fprintf(stderr, "BENCH limits: round %d forked %d children, sysinfo procs %u\n", round, n,
          (unsigned)si.procs);
  for (int i = 0; i < n; ++i) kill(kids[i], SIGKILL);
  int reaped = 0, st;
  while (wait(&st) > 0) ++reaped;
  printf("round %d: reaped all: %s\n", round, reaped == n ? "yes" : "no");
  return n > 100 && r == 0 ? 0 : 1;
}

// One object of each kind a program makes, made and let go again; the first failure's call
// and errno in `why` (empty when all worked).
static int make_each(char* why, size_t len, int with_fork) {
  int fds[2], r;
#define STEP(name, ok)                                                \
  do {                                                                \
    errno = 0;                                                        \
    if (!(ok)) {                                                      \
      snprintf(why, len, "%s: %s", name, errname(errno ? errno : 0)); \
      return 1;                                                       \
    }                                                                 \
  } while (0)
  why[0] = 0;
  r = open("/tmp/probe-file", O_CREAT | O_WRONLY | O_TRUNC, 0644);
  STEP("create", r >= 0);
  // A new file's first locks make its lock record.
  struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
  int locked = flock(r, LOCK_EX) == 0 && fcntl(r, F_SETLK, &fl) == 0;
  close(r);
  STEP("unlink", unlink("/tmp/probe-file") == 0);
  STEP("flock and fcntl lock", locked);
  // A path bound refused leaves no name behind: the next bind finds it free.
  struct sockaddr_un sa = {.sun_family = AF_UNIX, .sun_path = "/tmp/probe-sock"};
  r = socket(AF_UNIX, SOCK_STREAM, 0);
  STEP("unix socket", r >= 0);
  int bind_err = bind(r, (struct sockaddr*)&sa, sizeof sa) == 0 ? 0 : errno;
  close(r);
  if (bind_err == 0) unlink(sa.sun_path);
  if (bind_err != 0) {
    snprintf(why, len, "bind: %s", errname(bind_err));
    return 1;
  }
  STEP("setpriority of the group", setpriority(PRIO_PGRP, 0, 0) == 0);
  STEP("mkdir", mkdir("/tmp/probe-dir", 0755) == 0);
  STEP("rmdir", rmdir("/tmp/probe-dir") == 0);
  STEP("symlink", symlink("/probe/target", "/tmp/probe-link") == 0);
  STEP("unlink link", unlink("/tmp/probe-link") == 0);
  STEP("pipe", pipe(fds) == 0);
  close(fds[0]);
  close(fds[1]);
  STEP("socketpair", socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  close(fds[0]);
  close(fds[1]);
  r = socket(AF_INET, SOCK_DGRAM, 0);
  STEP("udp socket", r >= 0);
  close(r);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  r = signalfd(-1, &set, 0);
  STEP("signalfd", r >= 0);
  close(r);
  r = (int)syscall(SYS_pidfd_open, getpid(), 0);
  STEP("pidfd_open", r >= 0);
  close(r);
  r = posix_openpt(O_RDWR | O_NOCTTY);
  STEP("posix_openpt", r >= 0);
  close(r);
  static const char* procs[] = {"/proc/self/status", "/proc/self/stat", "/proc/self/comm",
                                "/proc/self/maps",   "/proc/mounts",    "/proc/meminfo"};
  for (size_t i = 0; i < sizeof procs / sizeof *procs; ++i) {
    char buf[4096];
    r = open(procs[i], O_RDONLY);
    STEP(procs[i], r >= 0);
    ssize_t n = read(r, buf, sizeof buf);
    close(r);
    STEP(procs[i], n > 0);
  }
  if (!with_fork) return 0;
  pid_t c = fork();
  STEP("fork", c >= 0);
  if (c == 0) _exit(0);
  int st;
  STEP("wait", waitpid(c, &st, 0) == c && WIFEXITED(st));
  return 0;
#undef STEP
}

// The filler: tmpfs's data until it is full, then the kernel's memory with socket pairs
// (their rings), then rounds of make_each at the limit. Its facts go to `out` as they are
// known (the out-of-memory killer may end it at the limit, which frees its pairs).
static void fill(int out) {
  char line[256];
  // Eight MiB touched: the largest process, the out-of-memory killer's choice. One round of
  // the calls first, so that their pages (stack, C library) are there at the limit.
  char* chunk = malloc(8 << 20);
  if (!chunk) _exit(1);
  memset(chunk, 'd', 8 << 20);
  char why[128];
  if (make_each(why, sizeof why, 1) != 0) _exit(1);
  int files = 0, data_err = 0;
  for (;;) {
    char name[64];
    snprintf(name, sizeof name, "/tmp/fill/data%d", files);
    int fd = open(name, O_CREAT | O_WRONLY, 0644);
    if (fd < 0) {
      data_err = errno;
      break;
    }
    ++files;
    ssize_t n = 0;
    for (int i = 0; i < 64 && (n = write(fd, chunk, 1 << 20)) == (1 << 20); ++i) {
    }
    if (n != (1 << 20)) data_err = n < 0 ? errno : ENOSPC;
    close(fd);
    if (data_err) break;
  }
  int len =
      snprintf(line, sizeof line, "tmpfs data filled: %s\n",
               data_err == ENOSPC || data_err == ENOMEM ? "ENOSPC or ENOMEM" : errname(data_err));
  if (write(out, line, len) != len) _exit(1);
  // Then the kernel's memory with socket pairs, which go with the filler.
  struct rlimit rl = {1 << 20, 1 << 20};
  (void)setrlimit(RLIMIT_NOFILE, &rl);
  int pairs = 0, pair_err = 0;
  for (;;) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      pair_err = errno;
      break;
    }
    ++pairs;
  }
  len = snprintf(line, sizeof line, "socket pairs until the kernel's memory ran out: %s\n",
                 errname(pair_err));
  if (write(out, line, len) != len) _exit(1);
  // At the limit: every kind of object is made or refused, nothing worse; a fork last (its
  // copies may bring the out-of-memory killer).
  int refused = 0;
  for (int round = 0; round < 20; ++round) refused += make_each(why, sizeof why, 0);
  fprintf(stderr,
          "BENCH limits: memfill %d MiB of tmpfs data in %d files, then %d socket pairs; %d of "
          "20 rounds at the limit refused (last: %s)\n",
          files * 64, files, pairs, refused, why);
  (void)make_each(why, sizeof why, 1);
  _exit(0);
}

static int memfill(void) {
  if (mkdir("/tmp/fill", 0755) != 0) return 1;
  int p[2];
  if (pipe(p) != 0) return 1;
  pid_t c = fork();
  if (c < 0) return 1;
  if (c == 0) {
    close(p[0]);
    fill(p[1]);
  }
  close(p[1]);
  char buf[1024];
  ssize_t got, total = 0;
  while ((got = read(p[0], buf + total, sizeof buf - 1 - total)) > 0) total += got;
  buf[total] = 0;
  fputs(buf, stdout);
  int st;
  waitpid(c, &st, 0);
  // Its own end, or the out-of-memory killer's choice of it.
  printf("the filler exited or was killed: %s\n",
         (WIFEXITED(st) && WEXITSTATUS(st) == 0) || (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL)
             ? "yes"
             : "no");
  if (WIFSIGNALED(st))
    fprintf(stderr, "BENCH limits: memfill's filler killed by signal %d\n", WTERMSIG(st));
  // Everything freed: the same set works again.
  char name[64];
  for (int i = 0;; ++i) {
    snprintf(name, sizeof name, "/tmp/fill/data%d", i);
    if (unlink(name) != 0) break;
  }
  int bad = rmdir("/tmp/fill") != 0;
  char why[128];
  bad |= make_each(why, sizeof why, 1);
  printf("after freeing, every kind made again: %s\n", bad ? (why[0] ? why : "rmdir") : "yes");
  return bad;
}

// Names hold kernel memory no kill frees: long symbolic links in /tmp until they are
// refused, then the system still answers (a fork, a file), and all of them go again.
static int linkfill(void) {
  if (mkdir("/tmp/links", 0755) != 0) return 1;
  static char target[4001];
  memset(target, 't', 4000);
  int made = 0, err = 0;
  char name[64];
  for (;;) {
    snprintf(name, sizeof name, "/tmp/links/l%d", made);
    if (symlink(target, name) != 0) {
      err = errno;
      break;
    }
    ++made;
  }
  printf("long links until refused: %s\n", errname(err));
  fprintf(stderr, "BENCH limits: linkfill %d links of 4000 bytes\n", made);
  pid_t c = fork();
  if (c == 0) _exit(7);
  int st = 0;
  printf(
      "a fork at the limit: %s\n",
      c > 0 && waitpid(c, &st, 0) == c && WIFEXITED(st) && WEXITSTATUS(st) == 7 ? "ok" : "failed");
  int bad = 0;
  for (int i = 0; i < made; ++i) {
    snprintf(name, sizeof name, "/tmp/links/l%d", i);
    bad |= unlink(name) != 0;
  }
  bad |= rmdir("/tmp/links") != 0;
  int fd = open("/tmp/after-links", O_CREAT | O_WRONLY, 0644);
  bad |= fd < 0 || write(fd, target, 4000) != 4000;
  if (fd >= 0) close(fd);
  bad |= unlink("/tmp/after-links") != 0;
  printf("all removed, a file written after: %s\n", bad ? "failed" : "yes");
  return bad;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 2) return 2;
  if (strcmp(argv[1], "emfile") == 0) return emfile();
  if (strcmp(argv[1], "initsig") == 0) return initsig();
  if (strcmp(argv[1], "memfill") == 0) return memfill();
  if (strcmp(argv[1], "linkfill") == 0) return linkfill();
  if (strcmp(argv[1], "forklimit") == 0) {
    int bad = fork_round(1);
    bad |= fork_round(2);
    return bad;
  }
  return 2;
}
