// Runs a command and prints "BENCH NAME S s (exit E), N processes left": its wall time, its
// exit status and the processes named like the command (by the start of their comm) still
// listed in /proc 2 s after it ended (a stressor's children that outlived their end).
//
//   timeit NAME COMMAND [ARG...]
#define _GNU_SOURCE
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Processes listed in /proc whose comm starts with `name`, this one aside.
static int count_named(const char* name) {
  DIR* d = opendir("/proc");
  if (!d) return -1;
  int n = 0;
  struct dirent* e;
  char path[300], comm[64];
  while ((e = readdir(d)) != NULL) {
    int pid = atoi(e->d_name);
    if (pid <= 0 || pid == getpid()) continue;
    snprintf(path, sizeof path, "/proc/%d/comm", pid);
    FILE* f = fopen(path, "r");
    if (!f) continue;
    if (fgets(comm, sizeof comm, f) && strncmp(comm, name, strlen(name)) == 0) ++n;
    fclose(f);
  }
  closedir(d);
  return n;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  double t0 = now_s();
  pid_t p = fork();
  if (p == 0) {
    execv(argv[2], argv + 2);
    _exit(127);
  }
  int st = 0;
  waitpid(p, &st, 0);
  double t1 = now_s();
  sleep(2);
  const char* base = strrchr(argv[2], '/');
  printf("BENCH %s %.2f s (exit %d), %d processes left\n", argv[1], t1 - t0,
         WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st),
         count_named(base ? base + 1 : argv[2]));
  return 0;
}
