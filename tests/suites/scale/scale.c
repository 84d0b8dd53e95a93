// Processes at scale: 5000 sleeping children of this static program exist at once and are
// all reaped; free memory then comes back to within 5 % of what it was before (polled for
// at most 5 s), the kernel's record heap included. Then 10000 children (in a 2 GiB
// machine) are made and reaped, and free memory is back to within 1 MiB of the start as
// the last wait returns (as on Linux: nothing the children used stays, not even the room
// of a table they filled). Then thousands of children block on one pipe and on one
// listening socket: every byte written and every connection made reaches one of them (no
// wake-up lost while one wakes at a time), and the pipe's close ends all of them.
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

enum { MOST = 10000 };

static unsigned long free_kib(void) {
  struct sysinfo si;
  sysinfo(&si);
  return (unsigned long)(si.freeram * si.mem_unit >> 10);
}
static unsigned long free_mib(void) { return free_kib() >> 10; }

// One round of n children: they pause until the parent's SIGKILL; whether every fork
// worked and every wait reported the SIGKILL.
static int round_of_children(int n) {
  static pid_t kids[MOST];
  int forked = 0;
  for (; forked < n; ++forked) {
    pid_t c = fork();
    if (c < 0) {
      printf("fork %d: %s\n", forked, strerror(errno));
      break;
    }
    if (c == 0) {
      for (;;) pause();
    }
    kids[forked] = c;
  }
  for (int i = 0; i < forked; ++i) kill(kids[i], SIGKILL);
  int reaped = 0, killed = 0, st;
  while (wait(&st) > 0) {
    ++reaped;
    if (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL) ++killed;
  }
  printf("children: forked %d, reaped %d, killed %d\n", forked, reaped, killed);
  return forked == n && reaped == n && killed == n;
}

// Reaps n children within 120 s; how many ended with status 0.
static int reap_all(int n, int* left) {
  int ok = 0, reaped = 0, st;
  for (int tick = 0; tick < 12000 && reaped < n; ++tick) {
    pid_t r;
    while ((r = waitpid(-1, &st, WNOHANG)) > 0) {
      ++reaped;
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) ++ok;
    }
    if (reaped < n) usleep(10000);
  }
  *left = n - reaped;
  return ok;
}

// n children blocked in read() on one pipe: n one-byte writes each end one child; then n
// more, blocked, all end when the last write end closes.
static int readers_on_one_pipe(int n) {
  int p[2];
  if (pipe(p) != 0) return 0;
  int good = 1;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < n; ++i) {
      pid_t c = fork();
      if (c < 0) return 0;
      if (c == 0) {
        char b;
        close(p[1]);
        _exit(read(p[0], &b, 1) == (round == 0 ? 1 : 0) ? 0 : 1);
      }
    }
    if (round == 0)
      for (int i = 0; i < n; ++i) write(p[1], "x", 1);
    else
      close(p[1]);
    int left, queued = 0;
    int ok = reap_all(n, &left);
    ioctl(p[0], FIONREAD, &queued);
    printf("pipe readers, %s: %d of %d ended, %d still blocked, %d bytes unread\n",
           round == 0 ? "one byte each" : "the close", ok, n, left, queued);
    good &= ok == n && left == 0 && queued == 0;
    if (left != 0) {
      kill(0, SIGKILL);  // this suite's children only: the program runs in its own group
      return 0;
    }
  }
  close(p[0]);
  return good;
}

// n children blocked in accept() on one listening Unix socket: n connections each end one.
static int acceptors_on_one_socket(int n) {
  struct sockaddr_un a = {.sun_family = AF_UNIX};
  strcpy(a.sun_path + 1, "scale-acceptors");
  int l = socket(AF_UNIX, SOCK_STREAM, 0);
  if (l < 0 || bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 64) != 0) return 0;
  for (int i = 0; i < n; ++i) {
    pid_t c = fork();
    if (c < 0) return 0;
    if (c == 0) _exit(accept(l, NULL, NULL) >= 0 ? 0 : 1);
  }
  int* conns = calloc((size_t)n, sizeof(int));
  for (int i = 0; i < n; ++i) {
    conns[i] = socket(AF_UNIX, SOCK_STREAM, 0);
    while (connect(conns[i], (struct sockaddr*)&a, sizeof a) != 0 && errno == EAGAIN)
      usleep(1000);  // the backlog is full until the acceptors take some
  }
  int left;
  int ok = reap_all(n, &left);
  printf("socket acceptors: %d of %d accepted, %d still blocked\n", ok, n, left);
  for (int i = 0; i < n; ++i) close(conns[i]);
  free(conns);
  close(l);
  return ok == n && left == 0;
}

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  const unsigned long start_kib = free_kib();
  const unsigned long before = free_mib();
  if (!round_of_children(5000)) return 1;
  unsigned long after = free_mib();
  for (int i = 0; i < 50 && after + before / 20 < before; ++i) {
    usleep(100 * 1000);
    after = free_mib();
  }
  printf("memory back: %s\n", after + before / 20 >= before ? "yes" : "no");
  if (after + before / 20 < before) printf("free: %lu MiB before, %lu MiB after\n", before, after);
  if (!round_of_children(MOST)) return 1;
  const unsigned long end_kib = free_kib();
  printf("memory back at the last wait: %s\n", end_kib + 1024 >= start_kib ? "yes" : "no");
  if (end_kib + 1024 < start_kib)
    printf("free: %lu KiB before, %lu KiB after\n", start_kib, end_kib);
  setpgid(0, 0);
  if (!readers_on_one_pipe(3000)) return 1;
  if (!acceptors_on_one_socket(1000)) return 1;
  return 0;
}
