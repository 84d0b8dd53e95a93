// Process ids wrap at /proc/sys/kernel/pid_max as Linux's do: vforked children that end at
// once are made until an id lower than the one before comes (at most pid_max + 1,000 of them),
// and every id must be below pid_max; after the wrap ids start again from 300, skipping those
// in use (this process's own, a sleeping child's and its process group's, passed after the
// wrap).
#define _GNU_SOURCE
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
  FILE* f = fopen("/proc/sys/kernel/pid_max", "r");
  long pid_max = 0;
  if (!f || fscanf(f, "%ld", &pid_max) != 1) {
    printf("pid_max unreadable\n");
    return 1;
  }
  fclose(f);
  printf("pid_max: %ld\n", pid_max);
  // A sleeping child that leads a process group of its own, made once ids pass 400: its id
  // stays in use, and the ids after the wrap run past it.
  pid_t sleeper = 0;
  long made = 0, above = 0, wraps = 0, low_after_wrap = 0, reused = 0, after = 0;
  pid_t last = 0;
  for (; made < pid_max + 2000; ++made) {
    pid_t c = vfork();
    if (c == 0) _exit(0);
    if (c < 0) {
      printf("vfork failed after %ld\n", made);
      break;
    }
    waitpid(c, NULL, 0);
    if (c >= pid_max) ++above;
    if (c == getpid() || c == sleeper) ++reused;
    if (c < last) ++wraps;
    if (wraps) {
      if (c < 300) ++low_after_wrap;
      if ((sleeper > 0 && c > sleeper) || ++after > 1000) break;
    }
    if (sleeper == 0 && c >= 400) {
      sleeper = fork();
      if (sleeper == 0) {
        setpgid(0, 0);
        for (;;) pause();
      }
      setpgid(sleeper, sleeper);
    }
    last = c;
  }
  printf("ids at or above pid_max: %ld\n", above);
  printf("wrapped: %s\n", wraps == 1 ? "once" : wraps ? "more than once" : "no");
  printf("an id below 300 after the wrap: %s\n", low_after_wrap ? "yes" : "no");
  printf("an id in use handed out: %s\n", reused ? "yes" : "no");
  if (sleeper > 0) {
    kill(sleeper, SIGKILL);
    waitpid(sleeper, NULL, 0);
  }
  return 0;
}
