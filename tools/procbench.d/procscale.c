// Processes at scale: forks sleeping children until fork fails (or MAX), timing every fork
// (the mean per thousand and the worst single fork), one readdir pass over /proc (and one
// pass reading every process's stat file, as ps does) when the count reaches 500, 2,000,
// 4,000 and 20,000 and at the limit, then kills and reaps them all (the time per child),
// the free memory short of the start right after the last wait and 1 s later; then a second
// round to the limit, which must reach the same count. Prints "BENCH name value unit".
//
//   procscale [MAX] [ROUNDS] [PASS_MAX] [MODE]
//
// PASS_MAX: no /proc pass with more children than that (default: every mark and the limit).
// MODE: where the children wait: "pause" (the default), "pipe" (read() on one pipe whose
// write end only the parent holds; the parent closes it and reaps the children as they
// end), "accept" (accept() on one listening Unix socket; killed and reaped as in pause).
// The rows of the other modes carry the mode's name first ("pipe_fork_at_1000").
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// MemFree of /proc/meminfo in KiB.
static long mem_free_kib(void) {
  int fd = open("/proc/meminfo", O_RDONLY);
  if (fd < 0) return -1;
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  buf[n] = 0;
  char* p = strstr(buf, "MemFree:");
  return p ? strtol(p + 8, NULL, 10) : -1;
}

// One readdir pass over /proc: the entries seen; *stat_ns gets the time of a second pass
// that also reads every numbered entry's stat file (what ps does).
static long proc_pass(uint64_t* list_ns, uint64_t* stat_ns) {
  uint64_t t0 = now_ns();
  DIR* d = opendir("/proc");
  if (!d) return -1;
  long n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) ++n;
  closedir(d);
  uint64_t t1 = now_ns();
  *list_ns = t1 - t0;
  d = opendir("/proc");
  if (!d) return -1;
  char path[300], buf[1024];
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = open(path, O_RDONLY);
    if (fd < 0) continue;
    (void)!read(fd, buf, sizeof buf);
    close(fd);
  }
  closedir(d);
  *stat_ns = now_ns() - t1;
  return n;
}

static void report_pass(const char* at) {
  uint64_t list_ns, stat_ns;
  long n = proc_pass(&list_ns, &stat_ns);
  printf("BENCH proc_pass_%s %.1f ms (%ld entries), with stat files %.1f ms\n", at,
         list_ns / 1e6, n, stat_ns / 1e6);
  fflush(stdout);
}

static int round_no;
static int pass_max = 1 << 30;
static const char* mode = "pause";
static const char* prefix = "";  // the rows' name prefix: "" for pause, else "MODE_"
static int waitfd[2] = {-1, -1};  // pipe: the shared pipe; accept: the listening socket in [0]

// The shared object the children of a round wait on.
static void open_wait_point(void) {
  if (strcmp(mode, "pipe") == 0) {
    if (pipe(waitfd) != 0) exit(1);
  } else if (strcmp(mode, "accept") == 0) {
    struct sockaddr_un a = {.sun_family = AF_UNIX};
    // An abstract name: nothing on disk.
    snprintf(a.sun_path + 1, sizeof a.sun_path - 1, "procscale-%d", (int)getpid());
    waitfd[0] = socket(AF_UNIX, SOCK_STREAM, 0);
    if (waitfd[0] < 0 || bind(waitfd[0], (struct sockaddr*)&a, sizeof a) != 0 ||
        listen(waitfd[0], 16) != 0)
      exit(1);
  }
}

static void child_wait(void) {
  if (strcmp(mode, "pipe") == 0) {
    char c;
    close(waitfd[1]);
    // Ends when the parent closes the write end.
    while (read(waitfd[0], &c, 1) > 0) {
    }
    _exit(0);
  }
  if (strcmp(mode, "accept") == 0)
    for (;;) (void)accept(waitfd[0], NULL, NULL);
  for (;;) pause();
}

static int one_round(int max, pid_t* kids, long start_free) {
  static const int marks[] = {500, 2000, 4000, 20000};
  size_t next_mark = 0;
  uint64_t block_ns = 0, worst_ns = 0, total_ns = 0, first100_ns = 0;
  int made = 0, err = 0;
  open_wait_point();
  for (; made < max; ++made) {
    uint64_t t0 = now_ns();
    pid_t c = fork();
    if (c == 0) child_wait();
    uint64_t dt = now_ns() - t0;
    if (c < 0) {
      err = errno;
      break;
    }
    kids[made] = c;
    block_ns += dt;
    total_ns += dt;
    if (dt > worst_ns) worst_ns = dt;
    if (made + 1 == 100) first100_ns = total_ns;
    if ((made + 1) % 1000 == 0) {
      if (round_no == 1)
        printf("BENCH %sfork_at_%d %.0f us/fork (worst %.1f ms)\n", prefix, made + 1,
               block_ns / 1e3 / 1000, worst_ns / 1e6);
      fflush(stdout);
      block_ns = 0;
      worst_ns = 0;
    }
    if (round_no == 1 && next_mark < sizeof marks / sizeof marks[0] &&
        made + 1 == marks[next_mark] && made + 1 <= pass_max) {
      char at[16];
      snprintf(at, sizeof at, "%d", marks[next_mark++]);
      report_pass(at);
    }
  }
  long during = mem_free_kib();
  printf("BENCH %sround%d_children %d (fork: %s) %.0f us/fork mean, first 100 %.0f us/fork, "
         "%ld KiB/child\n",
         prefix, round_no, made, err ? strerror(err) : "not failed", made ? total_ns / 1e3 / made : 0.0,
         made >= 100 ? first100_ns / 1e3 / 100 : 0.0,
         made ? (start_free - during) / made : 0);
  if (round_no == 1 && made <= pass_max) report_pass("limit");
  fflush(stdout);
  uint64_t t0 = now_ns();
  if (strcmp(mode, "pipe") == 0)
    close(waitfd[1]);  // every child's read ends
  else
    for (int i = 0; i < made; ++i) kill(kids[i], SIGKILL);
  uint64_t t1 = now_ns();
  for (int i = 0; i < made; ++i)
    if (waitpid(kids[i], NULL, 0) != kids[i]) printf("waitpid %d: %s\n", kids[i], strerror(errno));
  uint64_t t2 = now_ns();
  for (int i = 0; i < 2; ++i)
    if (waitfd[i] >= 0) close(waitfd[i]);
  waitfd[0] = waitfd[1] = -1;
  long after0 = mem_free_kib();
  sleep(1);
  long after1 = mem_free_kib();
  printf("BENCH %sround%d_reap %.1f us/child (kill %.1f, wait %.1f), total %.2f s\n", prefix,
         round_no,
         made ? (t2 - t0) / 1e3 / made : 0.0, made ? (t1 - t0) / 1e3 / made : 0.0,
         made ? (t2 - t1) / 1e3 / made : 0.0, (t2 - t0) / 1e9);
  printf("BENCH %sround%d_reaped %ld KiB short at 0 s, %ld KiB at 1 s\n", prefix, round_no,
         start_free - after0, start_free - after1);
  fflush(stdout);
  return made;
}

int main(int argc, char** argv) {
  int max = argc > 1 ? atoi(argv[1]) : 60000;
  int rounds = argc > 2 ? atoi(argv[2]) : 2;
  if (argc > 3) pass_max = atoi(argv[3]);
  static char pre[32];
  if (argc > 4 && strcmp(argv[4], "pause") != 0) {
    mode = argv[4];
    snprintf(pre, sizeof pre, "%s_", mode);
    prefix = pre;
  }
  pid_t* kids = calloc((size_t)max, sizeof(pid_t));
  if (!kids) return 1;
  setvbuf(stdout, NULL, _IOLBF, 0);
  report_pass("idle");
  sleep(1);
  long start_free = mem_free_kib();
  int first = 0;
  for (round_no = 1; round_no <= rounds; ++round_no) {
    int n = one_round(max, kids, start_free);
    if (round_no == 1) first = n;
    else
      printf("BENCH %sround%d_vs_round1 %d of %d children\n", prefix, round_no, n, first);
  }
  return 0;
}
