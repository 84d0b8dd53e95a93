// Out of memory and the bounds on what a program can make the kernel hold.
//   oom hog        touches memory until it is killed (run only where that is safe)
//   oom sibling    a hog beside a sleeping sibling: the hog's end, then the sibling's
//   oom children   1000 forked children alive at once
//   oom bounds     huge shmget/shmat, F_SETPIPE_SZ, sendmsg control lengths, RLIMIT_NOFILE,
//                  descriptors in flight
//   oom epoll      children add epoll watches until refused (ENOSPC), not until memory ends
//   oom pipes      children fill every pipe they can make, until refused (EMFILE/ENFILE)
//   oom holder     a child holds socket pairs until kernel memory runs out; the parent's
//                  touches then make the killer choose the holder, not the toucher
//   oom tcpfill    a child opens 15 loopback listeners that never accept, connects 4000
//                  times and writes 64 KiB into each connection: it ends (refused, killed or
//                  done) with kernel memory grown by less than 512 MiB, never taking the
//                  machine down; a connection that polls writable takes a byte (exit 4
//                  when one says EAGAIN instead)
// A line starting "raw:" carries a figure of this machine (free memory, the kernel heap).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef SHM_NORESERVE
#define SHM_NORESERVE 010000
#endif

static const char* err_name(int e) {
  switch (e) {
    case 0:
      return "ok";
    case EINVAL:
      return "EINVAL";
    case ENOMEM:
      return "ENOMEM";
    case ENOSPC:
      return "ENOSPC";
    case EPERM:
      return "EPERM";
    case ENOBUFS:
      return "ENOBUFS";
    case EBADF:
      return "EBADF";
    case EMFILE:
      return "EMFILE";
    case EFAULT:
      return "EFAULT";
    case EAGAIN:
      return "EAGAIN";
    case ENFILE:
      return "ENFILE";
    case ETOOMANYREFS:
      return "ETOOMANYREFS";
    default:
      return strerror(e);
  }
}

static void status_line(const char* what, int st) {
  if (WIFSIGNALED(st))
    printf("%s: killed by signal %d\n", what, WTERMSIG(st));
  else
    printf("%s: exit %d\n", what, WEXITSTATUS(st));
}

static int hog(void) {
  for (unsigned long mib = 1;; ++mib) {
    char* p = malloc(1 << 20);
    if (p == NULL) return 3;  // refused instead of killed
    for (size_t i = 0; i < (1 << 20); i += 4096) p[i] = 1;
    if (mib % 256 == 0) fprintf(stderr, "hog: %lu MiB\n", mib);  // the console's progress
  }
}

static int sibling(void) {
  pid_t s = fork();
  if (s == 0) {
    for (;;) pause();
  }
  pid_t h = fork();
  if (h == 0) _exit(hog());
  int st;
  waitpid(h, &st, 0);
  status_line("hog", st);
  printf("sibling alive: %s\n", waitpid(s, &st, WNOHANG) == 0 && kill(s, 0) == 0 ? "yes" : "no");
  kill(s, SIGTERM);
  waitpid(s, &st, 0);
  status_line("sibling", st);
  return 0;
}

static int children(void) {
  enum { N = 1000 };
  int p[2];
  if (pipe(p) != 0) return 1;
  // Pages the parent wrote are shared copy-on-write by every child.
  static char data[64 * 4096];
  memset(data, 7, sizeof data);
  int forked = 0;
  for (int i = 0; i < N; ++i) {
    pid_t c = fork();
    if (c < 0) {
      printf("fork %d: %s\n", i, err_name(errno));
      break;
    }
    if (c == 0) {
      close(p[1]);
      char b;
      ssize_t n = read(p[0], &b, 1);  // end of file once the parent closes
      _exit(n == 0 && data[4096 * 10] == 7 ? 0 : 1);
    }
    ++forked;
  }
  close(p[1]);
  int reaped = 0, clean = 0, st;
  while (wait(&st) > 0) {
    ++reaped;
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) ++clean;
  }
  printf("children: forked %d, reaped %d, clean %d\n", forked, reaped, clean);
  return 0;
}

// Children that each raise RLIMIT_NOFILE and run `work`; how each ended, as counts of
// the results `work` returns (0..3) and of children killed.
static void in_children(int n, int (*work)(void), const char* const names[4]) {
  int counts[4] = {0}, killed = 0;
  for (int i = 0; i < n; ++i) {
    if (fork() == 0) {
      struct rlimit rl = {65536, 65536};
      setrlimit(RLIMIT_NOFILE, &rl);
      _exit(work());
    }
  }
  int st;
  while (wait(&st) > 0) {
    if (WIFEXITED(st) && WEXITSTATUS(st) < 4)
      ++counts[WEXITSTATUS(st)];
    else
      ++killed;
  }
  for (int i = 0; i < 4; ++i)
    if (counts[i] > 0) printf("%s: %d\n", names[i], counts[i]);
  if (killed > 0) printf("killed: %d\n", killed);
}

// Epoll instances each watching the same 400 descriptors, made until a call fails: 0 when
// epoll_ctl said ENOSPC, 1 on another epoll_ctl error, 2 when epoll_create1 failed first.
static int epoll_watches(void) {
  int base = eventfd(0, 0);
  if (base < 0) return 3;
  int fds[400];
  for (int i = 0; i < 400; ++i) fds[i] = i == 0 ? base : dup(base);
  for (;;) {
    int ep = epoll_create1(0);
    if (ep < 0) return 2;
    for (int i = 0; i < 400; ++i) {
      struct epoll_event ev = {.events = EPOLLIN, .data.fd = fds[i]};
      if (epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &ev) != 0) return errno == ENOSPC ? 0 : 1;
    }
  }
}

// Pipes made until pipe() fails, 64 KiB written into each without blocking: 0 when
// pipe() said EMFILE or ENFILE, 1 otherwise.
static int fill_pipes(void) {
  static char block[65536];
  for (;;) {
    int p[2];
    if (pipe2(p, O_NONBLOCK) != 0) return errno == EMFILE || errno == ENFILE ? 0 : 1;
    write(p[1], block, sizeof block);
  }
}

// A child holds socket pairs until one cannot be made, then waits; the parent touches
// memory until that child is gone (it was the one to kill: its buffers are kernel memory),
// or until it has touched all of RAM (then the killer spared the holder).
static int holder(void) {
  struct sysinfo si;
  sysinfo(&si);
  const size_t ram = (size_t)si.totalram * si.mem_unit;
  // Mapped now: once kernel memory has run out, even a mapping's record cannot be made.
  char* area =
      mmap(NULL, ram, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  int ready[2];
  if (area == MAP_FAILED || pipe(ready) != 0) return 1;
  pid_t c = fork();
  if (c == 0) {
    struct rlimit rl = {1 << 20, 1 << 20};
    setrlimit(RLIMIT_NOFILE, &rl);
    for (;;) {
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) break;
    }
    write(ready[1], "r", 1);
    for (;;) pause();
  }
  char b;
  read(ready[0], &b, 1);
  int st = 0;
  pid_t gone = 0;
  for (size_t off = 0; off < ram && gone == 0; off += 4096) {
    area[off] = 1;
    if (off % (1 << 20) == 0) gone = waitpid(c, &st, WNOHANG);
  }
  if (gone == 0) {
    kill(c, SIGKILL);
    waitpid(c, &st, 0);
    printf("holder: still alive after the parent touched all of RAM\n");
    return 0;
  }
  status_line("holder", st);
  printf("toucher: alive\n");
  return 0;
}

// 15 listeners nobody accepts from, then 4000 connections to them (non-blocking, each
// given a second to complete) with 64 KiB written into each: 0 when every connection was
// made, 1 when one was refused or timed out, 2 when a socket could not be made, 3 when
// free memory fell by 512 MiB or more (what the connections hold is not bounded).
// Whatever of the 64 KiB goes in counts as done (a full buffer is no failure).
static int tcp_fill_loop(void);
static unsigned long free_mib(void);
static int tcp_fill(void) {
  const long before = (long)free_mib();
  const int r = tcp_fill_loop();
  return r == 2 || before - (long)free_mib() < 512 ? r : 3;
}

static int tcp_fill_loop(void) {
  static char block[65536];
  memset(block, 'x', sizeof block);
  struct rlimit rl = {65536, 65536};
  setrlimit(RLIMIT_NOFILE, &rl);
  struct sockaddr_in at[15];
  for (int i = 0; i < 15; ++i) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    memset(&at[i], 0, sizeof at[i]);
    at[i].sin_family = AF_INET;
    at[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at[i];
    if (l < 0 || bind(l, (struct sockaddr*)&at[i], len) != 0 || listen(l, 4096) != 0 ||
        getsockname(l, (struct sockaddr*)&at[i], &len) != 0)
      return 2;
  }
  int writable = 0, disagree = 0;
  for (int n = 0; n < 4000; ++n) {
    int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (c < 0) return 2;
    if (connect(c, (struct sockaddr*)&at[n % 15], sizeof at[n % 15]) != 0) {
      if (errno != EINPROGRESS) return 1;
      struct pollfd p = {.fd = c, .events = POLLOUT};
      int err = 0;
      socklen_t el = sizeof err;
      if (poll(&p, 1, 1000) != 1 || getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &el) != 0 || err)
        return 1;
    }
    size_t done = 0;
    while (done < sizeof block) {
      ssize_t w = send(c, block + done, sizeof block - done, MSG_DONTWAIT);
      if (w <= 0) break;
      done += (size_t)w;
    }
    // Writability agrees with what a send can store, past TCP's memory bound as well.
    struct pollfd p = {.fd = c, .events = POLLOUT};
    if (poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
      ++writable;
      if (send(c, block, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN) ++disagree;
    }
  }
  fprintf(stderr, "tcpfill: 4000 connections, %d writable after the fill, %d of them EAGAIN\n",
          writable, disagree);
  return disagree ? 4 : 0;
}

static unsigned long free_mib(void) {
  struct sysinfo si;
  sysinfo(&si);
  return (unsigned long)(si.freeram * si.mem_unit >> 20);
}

static long heap_bytes(void) {
  FILE* f = fopen("/proc/meminfo2", "r");
  if (f == NULL) return -1;
  long v = -1;
  if (fscanf(f, "UsageStats { ByteHeap: %ld", &v) != 1) v = -1;
  fclose(f);
  return v;
}

// The heap's figure once it holds still: a previous step's processes may still be ending
// (their records freed by the kernel after the parent has gone on), so the figure is
// sampled until two readings 100 ms apart differ by less than 64 KiB (at most 5 s).
static long settled_heap_bytes(void) {
  long v = heap_bytes();
  for (int i = 0; i < 50 && v >= 0; ++i) {
    usleep(100 * 1000);
    long w = heap_bytes();
    if (w >= 0 && labs(w - v) < (64 << 10)) return w;
    v = w;
  }
  return v;
}

static void shm_case(const char* what, size_t size, int flags) {
  errno = 0;
  int id = shmget(IPC_PRIVATE, size, 0600 | flags);
  printf("shmget %s: %s\n", what, id >= 0 ? "ok" : err_name(errno));
  if (id < 0) return;
  void* a = shmat(id, NULL, 0);
  printf("shmat %s: %s\n", what, a != (void*)-1 ? "ok" : err_name(errno));
  if (a != (void*)-1) {
    ((volatile char*)a)[0] = 1;  // one page
    printf("shmdt %s: %s\n", what, shmdt(a) == 0 ? "ok" : err_name(errno));
  }
  printf("rmid %s: %s\n", what, shmctl(id, IPC_RMID, NULL) == 0 ? "ok" : err_name(errno));
}

static void pipe_case(int fd, long size) {
  int r = fcntl(fd, F_SETPIPE_SZ, size);
  if (r >= 0)
    printf("F_SETPIPE_SZ %ld: %d\n", size, r);
  else
    printf("F_SETPIPE_SZ %ld: %s\n", size, err_name(errno));
}

static void sendmsg_case(int fd, size_t controllen, int with_area, const char* prefix) {
  static char area[24];
  char byte = 'x';
  struct iovec iov = {&byte, 1};
  struct msghdr m = {0};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = with_area ? area : NULL;
  m.msg_controllen = controllen;
  ssize_t r = sendmsg(fd, &m, MSG_DONTWAIT);
  printf("%ssendmsg controllen %zu: %s\n", prefix, controllen, r >= 0 ? "ok" : err_name(errno));
}

static int bounds(void) {
  const unsigned long free_before = free_mib();
  const long heap_before = settled_heap_bytes();
  shm_case("0", 0, 0);
  shm_case("max", ~(size_t)0, 0);
  shm_case("shmmax", ~(size_t)0 - (1ul << 24), 0);
  shm_case("256GiB", (size_t)256 << 30, 0);
  shm_case("256GiB noreserve", (size_t)256 << 30, SHM_NORESERVE);
  shm_case("1MiB", 1 << 20, 0);

  int p[2];
  if (pipe(p) != 0) return 1;
  pipe_case(p[1], 0);
  pipe_case(p[1], 70000);
  pipe_case(p[1], 1 << 20);
  pipe_case(p[1], 1l << 30);
  pipe_case(p[1], 1l << 31);
  pipe_case(p[1], (1l << 31) + 1);
  pipe_case(p[1], -1);
  printf("F_GETPIPE_SZ: %d\n", fcntl(p[1], F_GETPIPE_SZ));
  close(p[0]);
  close(p[1]);

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM, 0, sv) != 0) return 1;
  // Linux 6.1 refuses areas past 20480 bytes (optmem_max), later ones past 131072.
  sendmsg_case(sv[0], 20481, 1, "raw: ");
  sendmsg_case(sv[0], 1 << 20, 1, "");
  sendmsg_case(sv[0], (size_t)1 << 40, 0, "");
  sendmsg_case(sv[0], 0, 1, "");
  // Datagrams each carrying a descriptor: the queue fills (EAGAIN) instead of growing.
  int sent = 0;
  for (int i = 0; i < 100000; ++i) {
    char cbuf[CMSG_SPACE(sizeof(int))];
    memset(cbuf, 0, sizeof cbuf);
    char byte = 'y';
    struct iovec iov = {&byte, 1};
    struct msghdr m = {0};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = cbuf;
    m.msg_controllen = sizeof cbuf;
    struct cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &sv[0], sizeof(int));
    if (sendmsg(sv[0], &m, MSG_DONTWAIT) < 0) {
      printf("queue of descriptors: stops with %s\n", err_name(errno));
      break;
    }
    ++sent;
  }
  printf("queue of descriptors: bounded %s\n", sent < 100000 ? "yes" : "no");
  close(sv[0]);
  close(sv[1]);

  // Descriptors in flight over many sockets, 200 a message, pass RLIMIT_NOFILE (1024):
  // refused with ETOOMANYREFS (Linux spares a privileged sender: a "raw:" line).
  {
    enum { PAIRS = 20, PER_MSG = 200 };
    int pairs[PAIRS][2], made = 0, stop = 0;
    int fds[PER_MSG];
    for (int i = 0; i < PER_MSG; ++i) fds[i] = 0;
    char cbuf[CMSG_SPACE(sizeof fds)];
    for (; made < PAIRS && stop == 0; ++made) {
      if (socketpair(AF_UNIX, SOCK_STREAM, 0, pairs[made]) != 0) break;
      for (int n = 0; n < 100 && stop == 0; ++n) {
        char byte = 'z';
        struct iovec iov = {&byte, 1};
        struct msghdr m = {0};
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = cbuf;
        m.msg_controllen = sizeof cbuf;
        struct cmsghdr* c = CMSG_FIRSTHDR(&m);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof fds);
        memcpy(CMSG_DATA(c), fds, sizeof fds);
        if (sendmsg(pairs[made][0], &m, MSG_DONTWAIT) < 0) {
          if (errno != EAGAIN) stop = errno;
          break;
        }
      }
    }
    printf("raw: descriptors in flight: stop with %s\n", stop ? err_name(stop) : "none");
    for (int i = 0; i < made; ++i) {
      close(pairs[i][0]);
      close(pairs[i][1]);
    }
  }

  // What the calls above took is back (a grown descriptor table, below, stays with the
  // process). The kernel heap gives pages back when processes are reaped or a step of
  // its memory is freed, so one growth step of it (16 MiB at most) may stay until then,
  // hence the slack; the heap's live bytes are checked on their own.
  const unsigned long free_after = free_mib();
  const long heap_after = settled_heap_bytes();
  printf("raw: free memory back: %s\n", free_after + 20 >= free_before ? "yes" : "no");
  printf("raw: kernel heap back within 1 MiB: %s\n",
         heap_after >= 0 && heap_after <= heap_before + (1 << 20) ? "yes" : "no");

  // Raising the hard limit takes a privilege the host's root may lack: "raw:" lines.
  struct rlimit rl = {1048577, 1048577};
  printf("raw: RLIMIT_NOFILE 1048577: %s\n",
         setrlimit(RLIMIT_NOFILE, &rl) == 0 ? "ok" : err_name(errno));
  rl.rlim_cur = rl.rlim_max = 1048576;
  int raised = setrlimit(RLIMIT_NOFILE, &rl) == 0;
  printf("raw: RLIMIT_NOFILE 1048576: %s\n", raised ? "ok" : err_name(errno));
  if (raised) {
    int d = dup2(0, 500000);
    printf("raw: dup2 to 500000: %d\n", d);
    int n = fcntl(0, F_DUPFD, 3000);
    printf("raw: F_DUPFD 3000: %d\n", n);
    close(d);
    close(n);
    printf("raw: dup2 to 1048576: %s\n", dup2(0, 1048576) < 0 ? err_name(errno) : "ok");
  }

  return 0;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc < 2) return 2;
  if (strcmp(argv[1], "hog") == 0) return hog();
  if (strcmp(argv[1], "sibling") == 0) return sibling();
  if (strcmp(argv[1], "children") == 0) return children();
  if (strcmp(argv[1], "epoll") == 0) {
    static const char* const names[4] = {"epoll_ctl ENOSPC", "epoll_ctl other error",
                                         "epoll_create1 failed", "no eventfd"};
    in_children(4, epoll_watches, names);
    return 0;
  }
  if (strcmp(argv[1], "pipes") == 0) {
    static const char* const names[4] = {"pipe EMFILE or ENFILE", "pipe other error", "", ""};
    in_children(4, fill_pipes, names);
    return 0;
  }
  if (strcmp(argv[1], "holder") == 0) return holder();
  if (strcmp(argv[1], "tcpfill") == 0) {
    // Made, refused or killed: each is an end; the parent (a bystander) reports it.
    pid_t c = fork();
    if (c == 0) _exit(tcp_fill());
    int st = 0;
    if (waitpid(c, &st, 0) != c) return 1;
    if ((WIFEXITED(st) && WEXITSTATUS(st) < 2) || (WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL))
      printf("tcpfill: ended\n");
    else
      status_line("tcpfill", st);
    return 0;
  }
  // Output held back until the end, so that writing it grows no kernel structure while
  // the heap is measured.
  static char held[1 << 16];
  if (strcmp(argv[1], "bounds") == 0) return setvbuf(stdout, held, _IOFBF, sizeof held), bounds();
  return 2;
}
