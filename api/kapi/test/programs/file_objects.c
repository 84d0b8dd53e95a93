/* Pipes, epoll and eventfd as a program sees them. Built static with gcc and musl-gcc; the
 * output on Linux is the reference the kernel's output is compared with. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

/* The zero timeout makes this a snapshot that does not block. Each event prints as the tag stored
   at registration and the event mask; on failure n is -1 and the loop prints nothing. */
static int wait_once(int ep, const char *what) {
  struct epoll_event ev[4];
  int n = epoll_wait(ep, ev, 4, 0);
  printf("%s: %d", what, n);
  for (int i = 0; i < n; i++) printf(" [%llu %#x]", (unsigned long long)ev[i].data.u64, ev[i].events);
  printf("\n");
  return n;
}

/* Each mode gets a new pipe and epoll set. On Linux "first, again, after write, after modify"
   count 1 1 1 1 for level, 1 0 1 1 for edge and 1 0 0 1 for one-shot, which stays disarmed until
   EPOLL_CTL_MOD. */
static void modes(void) {
  const struct {
    const char *name;
    uint32_t flags;
  } m[] = {{"level", 0}, {"edge", EPOLLET}, {"oneshot", EPOLLONESHOT}, {"oneshot+edge", EPOLLONESHOT | EPOLLET}};
  for (unsigned i = 0; i < sizeof(m) / sizeof(m[0]); i++) {
    int p[2], ep = epoll_create1(EPOLL_CLOEXEC);
    char buf[8];
    pipe2(p, O_NONBLOCK);
    struct epoll_event ev = {.events = EPOLLIN | m[i].flags, .data.u64 = 10 + i};
    epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev);
    write(p[1], "ab", 2);
    printf("%s\n", m[i].name);
    wait_once(ep, "  first");
    wait_once(ep, "  again");
    write(p[1], "c", 1);
    wait_once(ep, "  after write");
    /* A new tag shows that the modify replaced the stored data: one-shot (i = 2) reports 12 before
       and 22 after. */
    ev.data.u64 = 20 + i;
    epoll_ctl(ep, EPOLL_CTL_MOD, p[0], &ev);
    wait_once(ep, "  after modify");
    printf("  read %zd\n", read(p[0], buf, sizeof(buf)));
    wait_once(ep, "  drained");
    close(p[1]);
    wait_once(ep, "  writer gone");
    close(p[0]);
    close(ep);
  }
}

static void pipe_edges(void) {
  int p[2], ep = epoll_create1(0), n;
  static char big[65536];
  pipe2(p, O_NONBLOCK);
  struct epoll_event ev = {.events = EPOLLOUT, .data.u64 = 1};
  epoll_ctl(ep, EPOLL_CTL_ADD, p[1], &ev);
  /* Leaves 100 bytes free in a default 65536-byte pipe. The 4096-byte write below is within
     PIPE_BUF, so it may not be split and fails with EAGAIN, while 60 bytes still fit. */
  printf("fill %zd\n", write(p[1], big, 65536 - 100));
  ioctl(p[0], FIONREAD, &n);
  printf("FIONREAD %d\n", n);
  errno = 0;
  ssize_t r = write(p[1], big, 4096);
  printf("atomic 4096: %zd errno %d\n", r, errno);
  printf("small: %zd\n", write(p[1], big, 60));
  struct stat st;
  fstat(p[0], &st);
  printf("fifo %d\n", S_ISFIFO(st.st_mode));
  close(p[0]);
  wait_once(ep, "write end, reader gone");
  /* Without this the write to a pipe with no reader would kill the process instead of returning
     EPIPE. */
  signal(SIGPIPE, SIG_IGN);
  errno = 0;
  r = write(p[1], big, 1);
  printf("write: %zd errno %d\n", r, errno);
  printf("empty write: %zd\n", write(p[1], big, 0));
  close(p[1]);
  close(ep);
}

static void eventfds(void) {
  uint64_t v;
  /* In semaphore mode each read takes 1, so a count of 3 gives three reads of value 1 and then
     EAGAIN. */
  int e = eventfd(3, EFD_SEMAPHORE | EFD_NONBLOCK);
  for (int i = 0; i < 4; i++) {
    errno = 0;
    ssize_t r = read(e, &v, 8);
    printf("semaphore read: %zd value %llu errno %d\n", r, r == 8 ? (unsigned long long)v : 0ull, errno);
  }
  close(e);
  e = eventfd(0, EFD_NONBLOCK);
  v = UINT64_MAX;
  errno = 0;
  ssize_t r = write(e, &v, 8);
  printf("write max: %zd errno %d\n", r, errno);
  /* The largest count an eventfd holds; UINT64_MAX itself is refused with EINVAL. Adding 1 to the
     full counter then gives EAGAIN, and the read returns the whole count and resets it to 0. */
  v = UINT64_MAX - 1;
  printf("write max-1: %zd\n", write(e, &v, 8));
  v = 1;
  errno = 0;
  r = write(e, &v, 8);
  printf("write 1: %zd errno %d\n", r, errno);
  r = read(e, &v, 8);
  printf("read: %zd value %llu\n", r, (unsigned long long)v);
  uint32_t small;
  errno = 0;
  r = read(e, &small, 4);
  printf("read 4 bytes: %zd errno %d\n", r, errno);
  errno = 0;
  r = write(e, &small, 4);
  printf("write 4 bytes: %zd errno %d\n", r, errno);
  /* Seeks are taken and change nothing. */
  int ep = epoll_create1(0);
  printf("lseek eventfd: %lld epoll: %lld\n", (long long)lseek(e, 5, SEEK_SET),
         (long long)lseek(ep, 7, SEEK_CUR));
  close(ep);
  close(e);
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  modes();
  pipe_edges();
  eventfds();
  printf("done\n");
  return 0;
}
