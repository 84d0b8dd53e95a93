/* Shared futexes between two processes that map one object at different addresses, and
   splice out of a pipe into destinations that take less than the pipe holds: nothing is lost,
   and a copy between the caller's own pipes ends. Facts only, one line per case. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#define FUTEX_WAIT 0
#define FUTEX_WAKE 1

static const char* ename(int e) {
  switch (e) {
    case 0:
      return "0";
    case EAGAIN:
      return "EAGAIN";
    case ETIMEDOUT:
      return "ETIMEDOUT";
    case EFBIG:
      return "EFBIG";
    case EINVAL:
      return "EINVAL";
    default: {
      static char b[16];
      snprintf(b, sizeof b, "errno%d", e);
      return b;
    }
  }
}

static long futex(volatile uint32_t* w, int op, uint32_t val, const struct timespec* t) {
  return syscall(SYS_futex, w, op, val, t, 0, 0);
}

/* ---- futexes ---- */

enum { F_DISK, F_TMPFS, F_SHM_OPEN, F_ANON };
struct futex_case {
  const char* name;
  int kind;
  off_t offset; /* of the word in the object */
};
static const struct futex_case futex_cases[] = {
    {"disk-file", F_DISK, 8},        {"disk-file-second-page", F_DISK, 4096 + 8},
    {"tmpfs-file", F_TMPFS, 64},     {"dev-shm", F_SHM_OPEN, 4096 + 128},
    {"anonymous-shared", F_ANON, 8},
};

/* The child waits on the word (mapped one page further on in its space, and through a
   window that starts at the word's page when the word is past the first page); the parent
   wakes it and reports how many it woke and what the child's wait returned. */
static void futex_case(const struct futex_case* c) {
  const size_t len = 8192;
  int fd = -1;
  char path[64] = "";
  if (c->kind == F_DISK) snprintf(path, sizeof path, "futex-splice.map");
  if (c->kind == F_TMPFS) snprintf(path, sizeof path, "/tmp/futex-splice.map");
  if (c->kind == F_SHM_OPEN) snprintf(path, sizeof path, "/dev/shm/futex-splice.map");
  if (path[0]) {
    fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    ftruncate(fd, len);
  }
  char* parent_map;
  if (fd >= 0)
    parent_map = mmap(0, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  else
    parent_map = mmap(0, len, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  volatile uint32_t* pw = (volatile uint32_t*)(parent_map + c->offset);
  *pw = 0;
  int ready[2];
  pipe(ready);
  pid_t child = fork();
  if (child == 0) {
    /* A different address: a page in front, and for a file a window from the word's page. */
    char* pad = mmap(0, 3 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    munmap(pad, 3 * 4096);
    volatile uint32_t* cw;
    if (fd >= 0) {
      const off_t page = c->offset & ~(off_t)4095;
      char* m =
          mmap(pad + 4096, len - page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, page);
      cw = (volatile uint32_t*)(m + (c->offset - page));
    } else {
      cw = pw;
    }
    int moved = (uintptr_t)cw != (uintptr_t)pw || fd < 0;
    write(ready[1], "r", 1);
    struct timespec t = {5, 0};
    long r = futex(cw, FUTEX_WAIT, 0, &t);
    printf("futex %s: moved=%d wait=%s\n", c->name, moved, r == 0 ? "0" : ename(errno));
    fflush(stdout);
    _exit(0);
  }
  char b;
  read(ready[0], &b, 1);
  /* Until the child sleeps on the word (at most 3 s); the word stays 0, so only a wake
     ends the child's wait. */
  long woke = 0;
  for (int i = 0; i < 300 && woke == 0; i++) {
    usleep(10000);
    woke = futex(pw, FUTEX_WAKE, 1, 0);
  }
  int st;
  waitpid(child, &st, 0);
  printf("futex %s: woke=%ld\n", c->name, woke);
  munmap(parent_map, len);
  if (fd >= 0) close(fd), unlink(path);
  close(ready[0]), close(ready[1]);
}

/* ---- splice ---- */

static char pattern(size_t i) { return (char)('a' + (i * 7 + i / 251) % 26); }

/* Whether the next n bytes of fd continue the pattern from `from`. */
static int pattern_follows(int fd, size_t from, size_t n) {
  char buf[4096];
  size_t at = from;
  while (at < from + n) {
    size_t want = from + n - at < sizeof buf ? from + n - at : sizeof buf;
    ssize_t k = read(fd, buf, want);
    if (k <= 0) return 0;
    for (ssize_t i = 0; i < k; i++)
      if (buf[i] != pattern(at + i)) return 0;
    at += k;
  }
  return 1;
}

static void fill_pipe(int fd, size_t n) {
  char buf[4096];
  for (size_t at = 0; at < n;) {
    size_t k = n - at < sizeof buf ? n - at : sizeof buf;
    for (size_t i = 0; i < k; i++) buf[i] = pattern(at + i);
    at += write(fd, buf, k);
  }
}

static void splice_into_limited_file(void) {
  /* The file takes 1000 bytes (RLIMIT_FSIZE, SIGXFSZ ignored); the rest stays in the pipe. */
  int p[2];
  pipe(p);
  fill_pipe(p[1], 6000);
  int fd = open("futex-splice.out", O_RDWR | O_CREAT | O_TRUNC, 0644);
  signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = {1000, RLIM_INFINITY};
  setrlimit(RLIMIT_FSIZE, &lim);
  ssize_t a = splice(p[0], 0, fd, 0, 6000, 0);
  int ea = errno;
  ssize_t b = splice(p[0], 0, fd, 0, 6000, 0);
  int eb = errno;
  lim.rlim_cur = RLIM_INFINITY;
  setrlimit(RLIMIT_FSIZE, &lim);
  lseek(fd, 0, SEEK_SET);
  int file_ok = pattern_follows(fd, 0, 1000);
  int rest_ok = pattern_follows(p[0], 1000, 5000);
  printf(
      "splice pipe->limited-file: first=%zd(%s) second=%zd(%s) file-holds-first=%d "
      "pipe-holds-rest=%d\n",
      a, a < 0 ? ename(ea) : "0", b, b < 0 ? ename(eb) : "0", file_ok, rest_ok);
  close(fd);
  unlink("futex-splice.out");
  close(p[0]), close(p[1]);
}

static void splice_into_fuller_pipe(void) {
  /* The destination pipe has little room: splice moves what fits, the rest stays in order. */
  int src[2], dst[2];
  pipe(src);
  pipe(dst);
  fcntl(dst[1], F_SETFL, O_NONBLOCK);
  char junk[4096];
  memset(junk, 'z', sizeof junk);
  size_t held = 0;
  while (held < 65536 - 4096) held += write(dst[1], junk, sizeof junk);
  fill_pipe(src[1], 20000);
  ssize_t moved = splice(src[0], 0, dst[1], 0, 20000, SPLICE_F_NONBLOCK);
  /* Drain the destination's junk, then check both pipes hold the pattern in order. */
  for (size_t left = held; left > 0;) left -= read(dst[0], junk, left < 4096 ? left : 4096);
  int moved_ok = moved > 0 && pattern_follows(dst[0], 0, (size_t)moved);
  int rest_ok = moved > 0 && pattern_follows(src[0], (size_t)moved, 20000 - (size_t)moved);
  printf("splice pipe->fuller-pipe: progress=%d moved-in-order=%d rest-in-order=%d\n", moved > 0,
         moved_ok, rest_ok);
  close(src[0]), close(src[1]), close(dst[0]), close(dst[1]);
}

static void splice_chain(void) {
  /* /dev/zero -> pipe -> pipe -> /dev/null in one process, blocking ends, 64 KiB a step: each
     step moves what the next pipe has room for and returns. */
  int zero = open("/dev/zero", O_RDONLY), null = open("/dev/null", O_WRONLY);
  int a[2], b[2];
  pipe(a);
  pipe(b);
  alarm(20);
  long long total = 0;
  int failed = 0;
  for (int i = 0; i < 200 && !failed; i++) {
    ssize_t x = splice(zero, 0, a[1], 0, 65536, SPLICE_F_MOVE);
    ssize_t y = splice(a[0], 0, b[1], 0, 65536, SPLICE_F_MOVE);
    ssize_t z = splice(b[0], 0, null, 0, 65536, SPLICE_F_MOVE);
    if (x <= 0 || y <= 0 || z <= 0) failed = 1;
    total += z;
  }
  alarm(0);
  printf("splice chain: done=%d moved-over-1MiB=%d\n", !failed, total > (1 << 20));
}

int main(void) {
  setvbuf(stdout, 0, _IOLBF, 0);
  for (size_t i = 0; i < sizeof futex_cases / sizeof futex_cases[0]; i++)
    futex_case(&futex_cases[i]);
  splice_into_limited_file();
  splice_into_fuller_pipe();
  splice_chain();
  return 0;
}
