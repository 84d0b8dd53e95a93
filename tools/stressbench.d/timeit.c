// Runs a command and prints "BENCH NAME S s (exit E), N processes left": its wall time, its
// exit status and the processes named like the command (by the start of their comm) still
// listed in /proc 2 s after it ended (a stressor's children that outlived their end).
//
//   timeit NAME COMMAND [ARG...]
//   timeit -k SECONDS -r ROUNDS NAME COMMAND [ARG...]
//
// With -k, each of ROUNDS rounds kills the command with SIGKILL after SECONDS (as `timeout
// -s KILL` would: its children, a stressor, live on) and times how long the processes named
// like it stay listed after that (up to 30 s); the line gives the longest and the free
// memory 5 s after the last round against before the first ("BENCH NAME killed after S s:
// gone in W s (worst of R), MemFree -M MiB 5 s after").
#define _GNU_SOURCE
#include <dirent.h>
#include <signal.h>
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

static long mem_free_kib(void) {
  FILE* f = fopen("/proc/meminfo", "r");
  char line[128];
  long kib = -1;
  while (f && fgets(line, sizeof line, f))
    if (sscanf(line, "MemFree: %ld kB", &kib) == 1) break;
  if (f) fclose(f);
  return kib;
}

static pid_t start(char** argv) {
  pid_t p = fork();
  if (p == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  return p;
}

static void sleep_s(double s) {
  struct timespec ts = {(time_t)s, (long)((s - (time_t)s) * 1e9)};
  nanosleep(&ts, NULL);
}

int main(int argc, char** argv) {
  double kill_after = 0;
  int rounds = 1;
  int a = 1;
  for (; a + 1 < argc && argv[a][0] == '-'; a += 2) {
    if (strcmp(argv[a], "-k") == 0) kill_after = atof(argv[a + 1]);
    if (strcmp(argv[a], "-r") == 0) rounds = atoi(argv[a + 1]);
  }
  if (argc - a < 2) return 2;
  const char* row = argv[a];
  char** cmd = argv + a + 1;
  const char* base = strrchr(cmd[0], '/');
  base = base ? base + 1 : cmd[0];
  if (kill_after <= 0) {
    double t0 = now_s();
    pid_t p = start(cmd);
    int st = 0;
    waitpid(p, &st, 0);
    double t1 = now_s();
    sleep(2);
    printf("BENCH %s %.2f s (exit %d), %d processes left\n", row, t1 - t0,
           WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), count_named(base));
    return 0;
  }
  const long free0 = mem_free_kib();
  double worst = 0;
  for (int r = 0; r < rounds; ++r) {
    pid_t p = start(cmd);
    sleep_s(kill_after);
    kill(p, SIGKILL);
    waitpid(p, NULL, 0);
    const double t0 = now_s();
    double gone;
    while ((gone = now_s() - t0) < 30 && count_named(base) > 0) sleep_s(0.02);
    if (gone > worst) worst = gone;
  }
  sleep(5);
  printf(
      "BENCH %s killed after %.0f s: gone in %.2f s (worst of %d), MemFree %+.1f MiB 5 s after\n",
      row, kill_after, worst, rounds, (mem_free_kib() - free0) / 1024.0);
  return 0;
}
