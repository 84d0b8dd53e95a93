/* Real-program benchmarks on the root disk: busybox's cat, cmp, md5sum, cp and dd over a
   10 MiB file just written (so cached), a 16 MiB write with fsync and a cold read of it,
   program start-up, 10000 creates and unlinks in one
   directory against 100 in another, and clock_gettime through the C library. Each prints
   "BENCH name value unit" (the median of a few runs where a run is short); what the compared
   file gets is only that every command succeeded. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static int cmp_u64(const void* a, const void* b) {
  uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return x < y ? -1 : x > y;
}

static const char* busybox = "/bin/busybox";

/* Runs busybox with the arguments, stdout to `out` (a path, or 0 for /dev/null) and stderr
   to /dev/null; its exit status. */
static int run(const char* out, char* const argv[]) {
  pid_t p = fork();
  if (p < 0) return -1;
  if (p == 0) {
    int fd = open(out ? out : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) _exit(126);
    dup2(fd, 1);
    close(fd);
    fd = open("/dev/null", O_WRONLY);
    if (fd >= 0) dup2(fd, 2);
    execv(busybox, argv);
    _exit(127);
  }
  int st;
  if (waitpid(p, &st, 0) != p) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128;
}

static int failures;

/* The median time in ms of `rounds` runs of a command. */
static void bench_cmd(const char* name, const char* out, int rounds, char* const argv[]) {
  uint64_t t[9];
  for (int r = 0; r < rounds; ++r) {
    uint64_t t0 = now_ns();
    int rc = run(out, argv);
    t[r] = now_ns() - t0;
    /* cmp of two equal files exits 0; anything else is a failure. */
    if (rc != 0) {
      printf("%s: exit %d\n", name, rc);
      ++failures;
    }
  }
  qsort(t, rounds, sizeof t[0], cmp_u64);
  fprintf(stderr, "BENCH %s %.1f ms\n", name, t[rounds / 2] / 1e6);
}

static void write_file(const char* path, size_t mib) {
  static char buf[65536];
  for (size_t i = 0; i < sizeof buf; ++i) buf[i] = (char)(i * 7 + 3);
  int fd = open(path, O_CREAT | O_WRONLY | O_TRUNC, 0644);
  for (size_t i = 0; i < mib * 16; ++i)
    if (write(fd, buf, sizeof buf) != (ssize_t)sizeof buf) ++failures;
  close(fd);
}

static void files(void) {
  write_file("big.dat", 10);
  bench_cmd("cat_10MiB", 0, 5, (char* const[]){"cat", "big.dat", 0});
  bench_cmd("cat_pipe_cat_10MiB", 0, 5, (char* const[]){"sh", "-c", "cat big.dat | cat", 0});
  bench_cmd("cp_10MiB", 0, 3, (char* const[]){"cp", "big.dat", "copy.dat", 0});
  bench_cmd("cmp_10MiB", 0, 5, (char* const[]){"cmp", "big.dat", "copy.dat", 0});
  bench_cmd("md5sum_10MiB", "md5.txt", 5, (char* const[]){"md5sum", "big.dat", 0});
  bench_cmd("dd_bs1M_10MiB", 0, 5,
            (char* const[]){"dd", "if=big.dat", "of=/dev/null", "bs=1M", 0});
  bench_cmd("dd_bs4k_fsync_10MiB", 0, 3,
            (char* const[]){"dd", "if=big.dat", "of=dd.dat", "bs=4096", "conv=fsync", 0});
  if (run(0, (char* const[]){"cmp", "big.dat", "dd.dat", 0}) != 0) {
    printf("dd copy differs\n");
    ++failures;
  }
  unlink("big.dat");
  unlink("copy.dat");
  unlink("dd.dat");
}

/* 16 MiB written in 64 KiB calls and fsync'd, then read back cold in 64 KiB calls (MiB/s,
   median of 3). The read is cold here because an O_DIRECT open drops the pages this kernel
   keeps for a closed file; Linux keeps its own cache, so on Linux the read is warm. */
static void disk_throughput(void) {
  static char buf[65536];
  for (size_t i = 0; i < sizeof buf; ++i) buf[i] = (char)(i * 13 + 1);
  uint64_t wr[3], rd[3];
  for (int r = 0; r < 3; ++r) {
    int fd = open("disk.dat", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    uint64_t t0 = now_ns();
    for (int i = 0; i < 256; ++i)
      if (write(fd, buf, sizeof buf) != (ssize_t)sizeof buf) ++failures;
    if (fsync(fd) != 0) ++failures;
    wr[r] = now_ns() - t0;
    close(fd);
    fd = open("disk.dat", O_RDONLY | O_DIRECT);
    if (fd >= 0) close(fd);
    fd = open("disk.dat", O_RDONLY);
    t0 = now_ns();
    for (int i = 0; i < 256; ++i)
      if (read(fd, buf, sizeof buf) != (ssize_t)sizeof buf) ++failures;
    rd[r] = now_ns() - t0;
    close(fd);
  }
  unlink("disk.dat");
  qsort(wr, 3, sizeof wr[0], cmp_u64);
  qsort(rd, 3, sizeof rd[0], cmp_u64);
  fprintf(stderr, "BENCH write_fsync_16MiB %.1f MiB/s\n", 16.0 * 1e9 / (double)wr[1]);
  fprintf(stderr, "BENCH cold_read_16MiB %.1f MiB/s\n", 16.0 * 1e9 / (double)rd[1]);
}

static void startup(void) {
  uint64_t t[5];
  char* const argv[] = {"true", 0};
  for (int r = 0; r < 5; ++r) {
    uint64_t t0 = now_ns();
    for (int i = 0; i < 20; ++i)
      if (run(0, argv) != 0) ++failures;
    t[r] = (now_ns() - t0) / 20;
  }
  qsort(t, 5, sizeof t[0], cmp_u64);
  fprintf(stderr, "BENCH fork_exec_true %.0f us\n", t[2] / 1e3);
  for (int r = 0; r < 5; ++r) {
    uint64_t t0 = now_ns();
    for (int i = 0; i < 20; ++i) {
      pid_t p;
      int st;
      if (posix_spawn(&p, busybox, 0, 0, argv, environ) != 0 || waitpid(p, &st, 0) != p ||
          st != 0)
        ++failures;
    }
    t[r] = (now_ns() - t0) / 20;
  }
  qsort(t, 5, sizeof t[0], cmp_u64);
  fprintf(stderr, "BENCH posix_spawn_true %.0f us\n", t[2] / 1e3);
}

/* n creates then n unlinks in a fresh directory: us per create and per unlink. */
static void dir_ops(const char* dir, int n) {
  char path[64];
  mkdir(dir, 0755);
  uint64_t t0 = now_ns();
  for (int i = 0; i < n; ++i) {
    snprintf(path, sizeof path, "%s/file-%05d", dir, i);
    int fd = open(path, O_CREAT | O_WRONLY | O_EXCL, 0644);
    if (fd < 0) ++failures;
    close(fd);
  }
  uint64_t t1 = now_ns();
  struct stat st;
  for (int i = 0; i < n; ++i) {
    snprintf(path, sizeof path, "%s/file-%05d", dir, (i * 7919) % n);
    if (stat(path, &st) != 0) ++failures;
  }
  uint64_t t2 = now_ns();
  for (int i = 0; i < n; ++i) {
    snprintf(path, sizeof path, "%s/file-%05d", dir, i);
    if (unlink(path) != 0) ++failures;
  }
  uint64_t t3 = now_ns();
  if (rmdir(dir) != 0) ++failures;
  fprintf(stderr, "BENCH create_in_%d_dir %.1f us\n", n, (t1 - t0) / 1e3 / n);
  fprintf(stderr, "BENCH stat_in_%d_dir %.1f us\n", n, (t2 - t1) / 1e3 / n);
  fprintf(stderr, "BENCH unlink_in_%d_dir %.1f us\n", n, (t3 - t2) / 1e3 / n);
  if (n >= 10000) {
    fprintf(stderr, "BENCH create_%d_total %.2f s\n", n, (t1 - t0) / 1e9);
    fprintf(stderr, "BENCH unlink_%d_total %.2f s\n", n, (t3 - t2) / 1e9);
  }
}

/* ns per call of clock_gettime and gettimeofday through the C library, median of 5. */
static void clocks(const char* libc) {
  const int n = 20000;
  uint64_t t[5];
  struct timespec ts;
  struct timeval tv;
  for (int r = 0; r < 5; ++r) {
    uint64_t t0 = now_ns();
    for (int i = 0; i < n; ++i) clock_gettime(CLOCK_MONOTONIC, &ts);
    t[r] = (now_ns() - t0) / n;
  }
  qsort(t, 5, sizeof t[0], cmp_u64);
  fprintf(stderr, "BENCH clock_gettime_monotonic_%s %llu ns\n", libc, (unsigned long long)t[2]);
  for (int r = 0; r < 5; ++r) {
    uint64_t t0 = now_ns();
    for (int i = 0; i < n; ++i) clock_gettime(CLOCK_REALTIME, &ts);
    t[r] = (now_ns() - t0) / n;
  }
  qsort(t, 5, sizeof t[0], cmp_u64);
  fprintf(stderr, "BENCH clock_gettime_realtime_%s %llu ns\n", libc, (unsigned long long)t[2]);
  for (int r = 0; r < 5; ++r) {
    uint64_t t0 = now_ns();
    for (int i = 0; i < n; ++i) gettimeofday(&tv, 0);
    t[r] = (now_ns() - t0) / n;
  }
  qsort(t, 5, sizeof t[0], cmp_u64);
  fprintf(stderr, "BENCH gettimeofday_%s %llu ns\n", libc, (unsigned long long)t[2]);
}

int main(int argc, char** argv) {
  setvbuf(stdout, 0, _IONBF, 0);
  const char* what = argc > 1 ? argv[1] : "all";
  if (!strcmp(what, "clock-gcc") || !strcmp(what, "clock-musl")) {
    clocks(what + 6);
    return 0;
  }
  files();
  disk_throughput();
  startup();
  dir_ops("few", 100);
  dir_ops("many", 10000);
  printf("failures %d\n", failures);
  return failures != 0;
}
