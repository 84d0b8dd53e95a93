/* System-call benchmarks from a user program: each prints "BENCH name value unit", the
   median of 5 rounds of about 0.1 s (the children at scale: one round each). Files go to the
   current directory (the root disk in the guest) and to /tmp (tmpfs in the guest). */
#define _GNU_SOURCE
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static int cmp(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return x < y ? -1 : x > y;
}

/* Runs `op` in batches until a round of ~0.1 s is over; the figure of a round is ns per op. */
static double median_ns_per_op(void (*op)(void)) {
  double rounds[5];
  for (int r = 0; r < 5; ++r) {
    uint64_t n = 0, t0 = now_ns(), t;
    do {
      for (int i = 0; i < 16; ++i) op();
      n += 16;
      t = now_ns();
    } while (t - t0 < 100000000u);
    rounds[r] = (double)(t - t0) / (double)n;
  }
  qsort(rounds, 5, sizeof rounds[0], cmp);
  return rounds[2];
}

static void op_getuid(void) { syscall(SYS_getuid); }
static void op_getppid(void) { syscall(SYS_getppid); }
static void op_unknown(void) { syscall(1000); }
static void op_open_close(void) { close(open("/etc/passwd", O_RDONLY)); }
static void op_stat(void) {
  struct stat st;
  stat("/etc/passwd", &st);
}
static const char* create_path;
static void op_create_unlink(void) {
  close(open(create_path, O_CREAT | O_WRONLY | O_TRUNC, 0644));
  unlink(create_path);
}
static int lock_fd;
static void op_lock_unlock(void) {
  struct flock l = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
  fcntl(lock_fd, F_SETLK, &l);
  l.l_type = F_UNLCK;
  fcntl(lock_fd, F_SETLK, &l);
}
static int ping[2], pong[2];
static void op_pipe_round_trip(void) {
  char c = 'x';
  if (write(ping[1], &c, 1) != 1 || read(pong[0], &c, 1) != 1) exit(3);
}
static void op_fork_exit_wait(void) {
  pid_t p = fork();
  if (p == 0) _exit(0);
  waitpid(p, 0, 0);
}

/* A program start and end: this program run again with "exit" (posix_spawn, which the C
   libraries build on vfork-style clone, and vfork + execve). */
extern char** environ;
static char self_path[PATH_MAX];
static void op_posix_spawn_wait(void) {
  char* args[] = {self_path, "exit", 0};
  pid_t p;
  if (posix_spawn(&p, self_path, 0, 0, args, environ) != 0) exit(4);
  waitpid(p, 0, 0);
}
static void op_vfork_exec_wait(void) {
  char* args[] = {self_path, "exit", 0};
  pid_t p = vfork();
  if (p == 0) {
    execve(self_path, args, environ);
    _exit(127);
  }
  waitpid(p, 0, 0);
}

static void op_fork_exec_wait(void) {
  char* args[] = {self_path, "exit", 0};
  pid_t p = fork();
  if (p == 0) {
    execve(self_path, args, environ);
    _exit(127);
  }
  waitpid(p, 0, 0);
}
static void op_clock_syscall(void) {
  struct timespec ts;
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC, &ts);
}
static void op_clock_vdso(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
}

/* MemFree of /proc/meminfo in KiB. */
static long mem_free_kib(void) {
  FILE* f = fopen("/proc/meminfo", "r");
  if (f == NULL) return -1;
  char line[128];
  long v = -1;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "MemFree: %ld kB", &v) == 1) break;
  fclose(f);
  return v;
}

/* Up to n children of this static program into kids, asleep until the parent's SIGKILL:
   how many were made. */
static int fork_sleepers(pid_t* kids, int n) {
  int made = 0;
  for (; made < n; ++made) {
    pid_t c = fork();
    if (c < 0) break;
    if (c == 0) {
      for (;;) pause();
    }
    kids[made] = c;
  }
  return made;
}

/* Kills the children and waits for each by its id. */
static void reap_sleepers(const pid_t* kids, int made) {
  for (int i = 0; i < made; ++i) kill(kids[i], SIGKILL);
  for (int i = 0; i < made; ++i) waitpid(kids[i], 0, 0);
}

/* N children of this static program asleep at once (pause until the parent's SIGKILL):
   microseconds per fork, KiB of free memory each child takes, microseconds per child to
   kill them all and wait for each, then free memory (MiB short of the start) right after
   the last wait returned and 1 s later. */
static void fork_children(int n) {
  pid_t* kids = malloc(sizeof(pid_t) * (size_t)n);
  long before = mem_free_kib();
  uint64_t t0 = now_ns();
  int made = fork_sleepers(kids, n);
  uint64_t t1 = now_ns();
  long during = mem_free_kib();
  uint64_t t2 = now_ns();
  reap_sleepers(kids, made);
  uint64_t t3 = now_ns();
  long after0 = mem_free_kib();
  sleep(1);
  long after1 = mem_free_kib();
  free(kids);
  if (made < n) printf("BENCH fork_children_%d stopped at %d\n", n, made);
  printf("BENCH fork_children_%d %.1f us/fork %ld KiB/child\n", n,
         made ? (double)(t1 - t0) / 1000.0 / made : 0.0, made ? (before - during) / made : 0);
  printf("BENCH fork_children_%d_exit %.1f us/child (kill and wait)\n", n,
         made ? (double)(t3 - t2) / 1000.0 / made : 0.0);
  printf("BENCH fork_children_%d_reaped %ld MiB short at 0 s, %ld MiB at 1 s\n", n,
         (before - after0) / 1024, (before - after1) / 1024);
}

/* Microseconds per round of a child forked that exits at once and a wait for any child
   (waitpid(-1)), while n other children sleep: what a wait costs beside many children (the
   one to report has the highest id). Median of 5 rounds of 50. */
static void wait_any_beside(int n) {
  pid_t* kids = malloc(sizeof(pid_t) * (size_t)(n ? n : 1));
  int made = fork_sleepers(kids, n);
  double rounds[5];
  for (int r = 0; r < 5; ++r) {
    uint64_t t0 = now_ns();
    for (int i = 0; i < 50; ++i) {
      pid_t c = fork();
      if (c == 0) _exit(0);
      if (c < 0 || waitpid(-1, 0, 0) != c) exit(6);
    }
    rounds[r] = (double)(now_ns() - t0) / 1000.0 / 50;
  }
  reap_sleepers(kids, made);
  free(kids);
  qsort(rounds, 5, sizeof rounds[0], cmp);
  printf("BENCH wait_any_beside_%d_children %.1f us\n", made, rounds[2]);
}

/* N children blocked in read() on one pipe, all released at once by the close of its write
   end (each then exits): microseconds per fork, and per child from the close to the last
   wait's return (the wake-up, exit and reaping of each). */
static void pipe_children(int n) {
  int p[2];
  if (pipe(p) != 0) return;
  uint64_t t0 = now_ns();
  int made = 0;
  for (; made < n; ++made) {
    pid_t c = fork();
    if (c < 0) break;
    if (c == 0) {
      char b;
      close(p[1]);
      _exit(read(p[0], &b, 1) == 0 ? 0 : 1);
    }
  }
  uint64_t t1 = now_ns();
  close(p[1]);
  int reaped = 0, ok = 0, st;
  while (wait(&st) > 0) {
    ++reaped;
    ok += WIFEXITED(st) && WEXITSTATUS(st) == 0;
  }
  uint64_t t2 = now_ns();
  close(p[0]);
  if (made < n || ok < made)
    printf("BENCH pipe_children_%d stopped at %d, %d of %d reaped ended well\n", n, made, ok,
           reaped);
  printf("BENCH pipe_children_%d_fork %.1f us/child\n", n,
         made ? (double)(t1 - t0) / 1000.0 / made : 0.0);
  printf("BENCH pipe_children_%d_reap %.1f us/child (close, exit and wait)\n", n,
         made ? (double)(t2 - t1) / 1000.0 / made : 0.0);
}

/* MiB/s of writing then reading a 16 MiB file in 64 KiB calls, median of 5. */
static void file_throughput(void) {
  static char buf[65536];
  memset(buf, 'b', sizeof buf);
  double wr[5], rd[5];
  for (int r = 0; r < 5; ++r) {
    int fd = open("bench.dat", O_CREAT | O_RDWR | O_TRUNC, 0644);
    uint64_t t0 = now_ns();
    for (int i = 0; i < 256; ++i)
      if (write(fd, buf, sizeof buf) != (ssize_t)sizeof buf) exit(4);
    uint64_t t1 = now_ns();
    lseek(fd, 0, SEEK_SET);
    for (int i = 0; i < 256; ++i)
      if (read(fd, buf, sizeof buf) != (ssize_t)sizeof buf) exit(5);
    uint64_t t2 = now_ns();
    close(fd);
    wr[r] = 16.0 * 1e9 / (double)(t1 - t0);
    rd[r] = 16.0 * 1e9 / (double)(t2 - t1);
  }
  unlink("bench.dat");
  qsort(wr, 5, sizeof wr[0], cmp);
  qsort(rd, 5, sizeof rd[0], cmp);
  printf("BENCH write_16MiB_64KiB %.1f MiB/s\n", wr[2]);
  printf("BENCH read_16MiB_64KiB %.1f MiB/s\n", rd[2]);
}

/* 256 MiB written in 4 KiB calls, front to back and back to front, each followed by one
   fsync: the milliseconds of the writes and of the fsync (one round each; the suite's disk
   is made large enough). */
static void fsync_after_256MiB(void) {
  static char page[4096];
  const int pages = 65536;
  for (int reverse = 0; reverse < 2; ++reverse) {
    int fd = open("bench-fsync.dat", O_CREAT | O_RDWR | O_TRUNC, 0644);
    if (fd < 0) exit(6);
    uint64_t t0 = now_ns();
    for (int i = 0; i < pages; ++i) {
      const int p = reverse ? pages - 1 - i : i;
      memset(page, 'a' + p % 26, 8);
      if (pwrite(fd, page, sizeof page, (off_t)p * (off_t)sizeof page) != (ssize_t)sizeof page)
        exit(7);
    }
    uint64_t t1 = now_ns();
    if (fsync(fd) != 0) exit(8);
    uint64_t t2 = now_ns();
    close(fd);
    unlink("bench-fsync.dat");
    const char* order = reverse ? "back_to_front" : "front_to_back";
    printf("BENCH write_256MiB_4KiB_%s %.0f ms\n", order, (double)(t1 - t0) / 1e6);
    printf("BENCH fsync_256MiB_4KiB_%s %.0f ms\n", order, (double)(t2 - t1) / 1e6);
  }
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "exit") == 0) return 0;
  ssize_t n = readlink("/proc/self/exe", self_path, sizeof self_path - 1);
  self_path[n < 0 ? 0 : n] = 0;
  setvbuf(stdout, 0, _IONBF, 0);
  printf("BENCH getuid %.0f ns\n", median_ns_per_op(op_getuid));
  printf("BENCH getppid %.0f ns\n", median_ns_per_op(op_getppid));
  printf("BENCH clock_gettime_syscall %.0f ns\n", median_ns_per_op(op_clock_syscall));
  printf("BENCH clock_gettime_vdso %.0f ns\n", median_ns_per_op(op_clock_vdso));
  printf("BENCH unknown_syscall %.0f ns\n", median_ns_per_op(op_unknown));
  printf("BENCH open_close %.2f us\n", median_ns_per_op(op_open_close) / 1000);
  printf("BENCH stat %.2f us\n", median_ns_per_op(op_stat) / 1000);
  create_path = "/tmp/bench-create";
  printf("BENCH create_unlink_tmpfs %.2f us\n", median_ns_per_op(op_create_unlink) / 1000);
  create_path = "bench-create";
  printf("BENCH create_unlink_rootdisk %.2f us\n", median_ns_per_op(op_create_unlink) / 1000);
  lock_fd = open("/tmp/bench-lock", O_CREAT | O_RDWR, 0644);
  printf("BENCH fcntl_lock_unlock %.2f us\n", median_ns_per_op(op_lock_unlock) / 1000);
  close(lock_fd);
  unlink("/tmp/bench-lock");
  file_throughput();
  fsync_after_256MiB();
  if (pipe(ping) || pipe(pong)) return 2;
  pid_t echo = fork();
  if (echo == 0) {
    char c;
    close(ping[1]);
    close(pong[0]);
    while (read(ping[0], &c, 1) == 1) write(pong[1], &c, 1);
    _exit(0);
  }
  close(ping[0]);
  close(pong[1]);
  printf("BENCH pipe_round_trip %.2f us\n", median_ns_per_op(op_pipe_round_trip) / 1000);
  close(ping[1]);
  waitpid(echo, 0, 0);
  printf("BENCH fork_exit_wait %.2f us\n", median_ns_per_op(op_fork_exit_wait) / 1000);
  printf("BENCH posix_spawn_wait %.2f us\n", median_ns_per_op(op_posix_spawn_wait) / 1000);
  printf("BENCH vfork_exec_wait %.2f us\n", median_ns_per_op(op_vfork_exec_wait) / 1000);
  printf("BENCH fork_exec_wait %.2f us\n", median_ns_per_op(op_fork_exec_wait) / 1000);
  /* The same fork with 32 MiB of written memory: the cost of sharing resident pages. */
  const size_t big = (size_t)32 << 20;
  char* mem = mmap(0, big, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) return 5;
  memset(mem, 1, big);
  printf("BENCH fork_exit_wait_32MiB %.2f us\n", median_ns_per_op(op_fork_exit_wait) / 1000);
  munmap(mem, big);
  wait_any_beside(0);
  wait_any_beside(5000);
  fork_children(100);
  fork_children(1000);
  fork_children(5000);
  fork_children(10000);
  pipe_children(2000);
  pipe_children(18000);
  return 0;
}
