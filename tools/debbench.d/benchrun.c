// Runs a command several times and prints "BENCH NAME MEDIAN us min MIN first FIRST" for the wall
// time of each spawn-to-exit: the median and the least of the timed runs, and the first run's
// (a warm-up, not among the timed runs: its files may not be cached yet).
//
//   benchrun NAME RUNS [-o FILE] [-c DIR] -- PROGRAM ARG...
//
// -o FILE: the command's standard output (default /dev/null); -c DIR: the directory the
// command runs in. An argument "@FILE" stands for the lines of FILE, one argument each. A run
// that does not exit with status 0 is reported ("BENCH NAME failed STATUS") and ends the
// series.
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static long long now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static int cmp_ll(const void* a, const void* b) {
  long long x = *(const long long*)a, y = *(const long long*)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: benchrun NAME RUNS [-o FILE] [-c DIR] -- PROGRAM ARG...\n");
    return 2;
  }
  const char* name = argv[1];
  int runs = atoi(argv[2]);
  const char* out = "/dev/null";
  int i = 3;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) {
    if (strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      out = argv[++i];
    } else if (strcmp(argv[i], "-c") == 0 && i + 1 < argc) {
      if (chdir(argv[++i]) != 0) {
        perror("chdir");
        return 2;
      }
    }
  }
  if (i + 1 >= argc) return 2;
  i++;
  size_t cap = 64, n = 0;
  char** args = malloc(cap * sizeof *args);
  for (; i < argc; i++) {
    if (argv[i][0] == '@') {
      FILE* f = fopen(argv[i] + 1, "r");
      if (!f) {
        perror(argv[i] + 1);
        return 2;
      }
      char* line = NULL;
      size_t len = 0;
      ssize_t got;
      while ((got = getline(&line, &len, f)) > 0) {
        if (line[got - 1] == '\n') line[got - 1] = 0;
        if (n + 2 > cap) args = realloc(args, (cap *= 2) * sizeof *args);
        args[n++] = strdup(line);
      }
      fclose(f);
      continue;
    }
    if (n + 2 > cap) args = realloc(args, (cap *= 2) * sizeof *args);
    args[n++] = argv[i];
  }
  args[n] = NULL;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  long long* t = calloc(runs + 1, sizeof *t);
  for (int r = 0; r <= runs; r++) {
    long long t0 = now_ns();
    pid_t pid;
    int err = posix_spawn(&pid, args[0], &fa, NULL, args, environ);
    if (err) {
      printf("BENCH %s failed spawn-%d\n", name, err);
      return 1;
    }
    int st;
    waitpid(pid, &st, 0);
    t[r] = now_ns() - t0;
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      printf("BENCH %s failed status-%d\n", name, st);
      return 1;
    }
  }
  qsort(t + 1, runs, sizeof *t, cmp_ll);
  printf("BENCH %s %lld us min %lld first %lld\n", name, t[1 + runs / 2] / 1000, t[1] / 1000,
         t[0] / 1000);
  fflush(stdout);
  return 0;
}
