// Processes at scale: 5000 sleeping children of this static program exist at once and are
// all reaped; free memory then comes back to within 5 % of what it was before (polled for
// at most 5 s), the kernel's record heap included. Then 10000 children (in a 2 GiB
// machine) are made and reaped, and free memory is back to within 1 MiB of the start as
// the last wait returns (as on Linux: nothing the children used stays, not even the room
// of a table they filled).
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/sysinfo.h>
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
  return 0;
}
