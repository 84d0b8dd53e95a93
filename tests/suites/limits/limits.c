// What a program at a limit cannot do to the system, one mode per argument:
//   emfile     open(O_CREAT) refused with EMFILE at RLIMIT_NOFILE creates nothing and an
//              O_TRUNC open so refused truncates nothing (both machines)
//   initsig    an orphan, whose parent is then the first process, sends it signals it has
//              no handler for (SIGALRM, SIGTERM, SIGKILL, SIGSTOP): the first process
//              lives on (guest only: on the host the first process is not the test's)
//   forklimit  forks sleeping children until fork fails, calls sysinfo with all of them
//              alive, reaps them, twice (guest only: the host's memory is not the test's)
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 2) return 2;
  if (strcmp(argv[1], "emfile") == 0) return emfile();
  if (strcmp(argv[1], "initsig") == 0) return initsig();
  if (strcmp(argv[1], "forklimit") == 0) {
    int bad = fork_round(1);
    bad |= fork_round(2);
    return bad;
  }
  return 2;
}
