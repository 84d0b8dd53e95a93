/* Argument checks of built calls that the Linux Test Project's system-call tests reach, by
 * family: sleeping on a clock, the scheduling calls' bad pointers, masks and priorities, a
 * socket's forced buffer sizes, and capset's target. Built static with gcc and musl-gcc;
 * the output on Linux is the reference. Raw system calls throughout, so both C libraries
 * print the kernel's own answers. Each line is one fact. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#ifndef SCHED_RESET_ON_FORK
#define SCHED_RESET_ON_FORK 0x40000000
#endif
#include <time.h>
#include <unistd.h>

static const char* ename(int e) {
  switch (e) {
    case EFAULT:
      return "EFAULT";
    case EINVAL:
      return "EINVAL";
    case EPERM:
      return "EPERM";
    case ENOPROTOOPT:
      return "ENOPROTOOPT";
    case EAGAIN:
      return "EAGAIN";
    case EBADF:
      return "EBADF";
    case ENOTSOCK:
      return "ENOTSOCK";
    case EOPNOTSUPP:
      return "EOPNOTSUPP";
    case EAFNOSUPPORT:
      return "EAFNOSUPPORT";
    case EPROTONOSUPPORT:
      return "EPROTONOSUPPORT";
    case ESOCKTNOSUPPORT:
      return "ESOCKTNOSUPPORT";
    case EMSGSIZE:
      return "EMSGSIZE";
    case EPIPE:
      return "EPIPE";
    case EACCES:
      return "EACCES";
    case ENOTDIR:
      return "ENOTDIR";
    case ENOENT:
      return "ENOENT";
    case EINTR:
      return "EINTR";
    case EISDIR:
      return "EISDIR";
    case EXDEV:
      return "EXDEV";
    case ENOTTY:
      return "ENOTTY";
    case ENOSYS:
      return "ENOSYS";
    default: {
      static char b[32];
      snprintf(b, sizeof b, "errno %d", e);
      return b;
    }
  }
}
static const char* res(long r) { return r < 0 ? ename(errno) : "ok"; }

/* An address no mapping covers (a page mapped and unmapped again). */
static void* unmapped(void) {
  void* p = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(p, 4096);
  return p;
}

/* ---- time ---- */

static void sleeping(void) {
  const struct {
    const char* name;
    int clock, flags;
    long sec, nsec;
    int null_req;
  } cases[] = {
      {"realtime 1 ns", CLOCK_REALTIME, 0, 0, 1, 0},
      {"monotonic 1 ns", CLOCK_MONOTONIC, 0, 0, 1, 0},
      {"monotonic absolute, past", CLOCK_MONOTONIC, TIMER_ABSTIME, 0, 0, 0},
      {"monotonic, unknown flag 2", CLOCK_MONOTONIC, 2, 0, 1, 0},
      {"clock -1", -1, 0, 0, 1, 0},
      {"clock 16", 16, 0, 0, 1, 0},
      {"nsec 1000000000", CLOCK_MONOTONIC, 0, 0, 1000000000, 0},
      {"nsec -1", CLOCK_MONOTONIC, 0, 0, -1, 0},
      {"sec -1", CLOCK_MONOTONIC, 0, -1, 0, 0},
      {"absolute, sec -1", CLOCK_MONOTONIC, TIMER_ABSTIME, -1, 0, 0},
      {"null request", CLOCK_MONOTONIC, 0, 0, 0, 1},
      {"clock 16, null request", 16, 0, 0, 0, 1},
      {"nsec -1, unmapped remainder", CLOCK_MONOTONIC, 0, 0, -1, 2},
  };
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    struct timespec req = {cases[i].sec, cases[i].nsec};
    struct timespec* rq = cases[i].null_req == 1 ? NULL : &req;
    void* rem = cases[i].null_req == 2 ? unmapped() : NULL;
    printf("clock_nanosleep: %s %s\n", cases[i].name,
           res(syscall(SYS_clock_nanosleep, cases[i].clock, cases[i].flags, rq, rem)));
  }
  struct timespec bad = {-1, 0};
  printf("nanosleep: sec -1 %s\n", res(syscall(SYS_nanosleep, &bad, NULL)));
  printf("nanosleep: unmapped request %s\n", res(syscall(SYS_nanosleep, unmapped(), NULL)));
}

/* ---- scheduling ---- */

static void scheduling(void) {
  void* bad = unmapped();
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  printf("sched: setaffinity unmapped mask %s\n",
         res(syscall(SYS_sched_setaffinity, 0, sizeof set, bad)));
  printf("sched: getaffinity unmapped mask %s\n",
         res(syscall(SYS_sched_getaffinity, 0, sizeof set, bad)));
  printf("sched: setaffinity 0 bytes %s\n", res(syscall(SYS_sched_setaffinity, 0, 0, &set)));
  CPU_ZERO(&set);
  CPU_SET(100, &set);
  printf("sched: setaffinity only cpu 100 %s\n",
         res(syscall(SYS_sched_setaffinity, 0, sizeof set, &set)));
  printf("sched: getscheduler after %ld\n", syscall(SYS_sched_getscheduler, 0));

  printf("sched: setscheduler unmapped param %s\n",
         res(syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, bad)));
  printf("sched: getparam unmapped param %s\n", res(syscall(SYS_sched_getparam, 0, bad)));
  const struct {
    const char* name;
    int policy, prio;
  } sets[] = {{"other -1", SCHED_OTHER, -1}, {"batch 1", SCHED_BATCH, 1},
              {"idle 0", SCHED_IDLE, 0},     {"rr 0", SCHED_RR, 0},
              {"rr 100", SCHED_RR, 100},     {"fifo -1", SCHED_FIFO, -1},
              {"policy -1", -1, 0},          {"reset-on-fork other", SCHED_OTHER | 0x40000000, 0}};
  for (unsigned i = 0; i < sizeof sets / sizeof sets[0]; i++) {
    struct sched_param sp = {.sched_priority = sets[i].prio};
    printf("sched: setscheduler %s %s\n", sets[i].name,
           res(syscall(SYS_sched_setscheduler, 0, sets[i].policy, &sp)));
  }
  struct sched_param sp = {.sched_priority = 0};
  syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, &sp);
  printf("sched: getscheduler at the end %ld\n", syscall(SYS_sched_getscheduler, 0));

  /* SCHED_RESET_ON_FORK: shown by getscheduler; a child gets no real-time policy, no
   * negative nice value and not the flag. */
  const struct {
    const char* name;
    int policy, prio;
  } resets[] = {{"fifo 10", SCHED_FIFO, 10}, {"batch", SCHED_BATCH, 0}};
  for (unsigned i = 0; i < sizeof resets / sizeof resets[0]; i++) {
    sp.sched_priority = resets[i].prio;
    setpriority(PRIO_PROCESS, 0, -5);
    long r = syscall(SYS_sched_setscheduler, 0, resets[i].policy | SCHED_RESET_ON_FORK, &sp);
    printf("sched: reset-on-fork %s %s, getscheduler %#lx\n", resets[i].name, res(r),
           syscall(SYS_sched_getscheduler, 0));
    pid_t c = fork();
    if (c == 0) {
      struct sched_param q;
      sched_getparam(0, &q);
      printf("sched: reset-on-fork %s, child getscheduler %#lx priority %d nice %d\n",
             resets[i].name, syscall(SYS_sched_getscheduler, 0), q.sched_priority,
             getpriority(PRIO_PROCESS, 0));
      _exit(0);
    }
    waitpid(c, NULL, 0);
    sp.sched_priority = 0;
    syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, &sp);
    setpriority(PRIO_PROCESS, 0, 0);
  }
}

/* ---- sockets ---- */

static void sockets(void) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  const struct {
    const char* name;
    int opt, value;
  } sizes[] = {{"SO_SNDBUFFORCE", SO_SNDBUFFORCE, 65536},
               {"SO_RCVBUFFORCE", SO_RCVBUFFORCE, 65536}};
  for (unsigned i = 0; i < sizeof sizes / sizeof sizes[0]; i++) {
    int v = sizes[i].value;
    printf("setsockopt %s %s\n", sizes[i].name,
           res(setsockopt(s, SOL_SOCKET, sizes[i].opt, &v, sizeof v)));
    socklen_t l = sizeof v;
    v = 0;
    long r =
        getsockopt(s, SOL_SOCKET, sizes[i].opt == SO_SNDBUFFORCE ? SO_SNDBUF : SO_RCVBUF, &v, &l);
    printf("getsockopt after %s %s %d\n", sizes[i].name, res(r), v);
    printf("getsockopt %s %s\n", sizes[i].name,
           res(getsockopt(s, SOL_SOCKET, sizes[i].opt, &v, &l)));
  }
  int neg = -1;
  printf("setsockopt SO_SNDBUFFORCE -1 %s\n",
         res(setsockopt(s, SOL_SOCKET, SO_SNDBUFFORCE, &neg, sizeof neg)));
  close(s);
}

/* ---- capabilities: capset sets the caller's own, never another process's ---- */

static void capabilities(void) {
  uint32_t hdr[2] = {0x20080522, 0}, data[6];
  syscall(SYS_capget, hdr, data);
  printf("capset: own, the current sets %s\n", res(syscall(SYS_capset, hdr, data)));
  hdr[1] = (uint32_t)getpid();
  printf("capset: own id, the current sets %s\n", res(syscall(SYS_capset, hdr, data)));
  hdr[1] = (uint32_t)getppid();
  printf("capset: the parent %s\n", res(syscall(SYS_capset, hdr, data)));
}

/* The socket calls' argument checks over each kind of descriptor: a connected TCP stream
 * with data waiting, an unconnected one, a connected UDP socket, a Unix datagram socket,
 * a file that is no socket and a closed descriptor. */
enum { TCP, TCP_UNCONNECTED, UDP, UNIX_DGRAM, NOT_SOCKET, CLOSED, KINDS };
static const char* const kind_names[KINDS] = {"tcp",        "tcp unconnected", "udp",
                                              "unix dgram", "/dev/null",       "closed fd"};

static void socket_args(void) {
  int fd[KINDS];
  struct sockaddr_in lo = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof lo;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  bind(l, (struct sockaddr*)&lo, sizeof lo);
  listen(l, 1);
  getsockname(l, (struct sockaddr*)&lo, &len);
  fd[TCP] = socket(AF_INET, SOCK_STREAM, 0);
  connect(fd[TCP], (struct sockaddr*)&lo, sizeof lo);
  int peer = accept(l, NULL, NULL);
  fd[TCP_UNCONNECTED] = socket(AF_INET, SOCK_STREAM, 0);
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  lo.sin_port = 0;
  bind(u, (struct sockaddr*)&lo, sizeof lo);
  len = sizeof lo;
  getsockname(u, (struct sockaddr*)&lo, &len);
  fd[UDP] = socket(AF_INET, SOCK_DGRAM, 0);
  connect(fd[UDP], (struct sockaddr*)&lo, sizeof lo);
  int pair[2];
  socketpair(AF_UNIX, SOCK_DGRAM, 0, pair);
  fd[UNIX_DGRAM] = pair[0];
  fd[NOT_SOCKET] = open("/dev/null", O_WRONLY);
  fd[CLOSED] = 400;
  void* bad = unmapped();
  char buf[64];
  struct sockaddr_in from, zero = {0};
  socklen_t fromlen;
  struct iovec iov = {buf, sizeof buf};

  /* One byte waits on the socket under test before each receive (nothing else), so that
   * no call waits and each finds the same. */
  struct sockaddr_in udp_name;
  len = sizeof udp_name;
  getsockname(fd[UDP], (struct sockaddr*)&udp_name, &len);
#define FEED(k)                                                                 \
  do {                                                                          \
    while (recv(fd[k], buf, sizeof buf, MSG_DONTWAIT) > 0) {                    \
    }                                                                           \
    if (k == TCP) write(peer, "x", 1);                                          \
    if (k == UDP) sendto(u, "x", 1, 0, (struct sockaddr*)&udp_name, sizeof lo); \
    if (k == UNIX_DGRAM) write(pair[1], "x", 1);                                \
    struct pollfd p = {fd[k], POLLIN, 0};                                       \
    if (k == TCP || k == UDP || k == UNIX_DGRAM) poll(&p, 1, 5000);             \
  } while (0)
  const struct {
    const char* name;
    int flags;
  } recv_flags[] = {{"MSG_ERRQUEUE", MSG_ERRQUEUE}, {"MSG_OOB", MSG_OOB}};
  for (int k = 0; k < KINDS; k++) {
    for (unsigned i = 0; i < sizeof recv_flags / sizeof recv_flags[0]; i++) {
      const int f = recv_flags[i].flags | MSG_DONTWAIT;
      FEED(k);
      printf("recv %s %s: %s\n", kind_names[k], recv_flags[i].name,
             res(recv(fd[k], buf, sizeof buf, f)));
      struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1};
      FEED(k);
      printf("recvmsg %s %s: %s\n", kind_names[k], recv_flags[i].name, res(recvmsg(fd[k], &m, f)));
    }
    FEED(k);
    fromlen = (socklen_t)-1;
    printf("recvfrom %s length -1: %s\n", kind_names[k],
           res(recvfrom(fd[k], buf, sizeof buf, MSG_DONTWAIT, (struct sockaddr*)&from, &fromlen)));
    FEED(k);
    fromlen = sizeof from;
    printf("recvfrom %s unmapped address: %s\n", kind_names[k],
           res(recvfrom(fd[k], buf, sizeof buf, MSG_DONTWAIT, bad, &fromlen)));
    printf("send %s MSG_OOB: %s\n", kind_names[k],
           res(send(fd[k], "x", 1, MSG_OOB | MSG_DONTWAIT | MSG_NOSIGNAL)));
    printf("sendto %s family 0: %s\n", kind_names[k],
           res(sendto(fd[k], "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL, (struct sockaddr*)&zero,
                      sizeof zero)));
    printf("sendto %s length -1: %s\n", kind_names[k],
           res(sendto(fd[k], "x", 1, MSG_NOSIGNAL, (struct sockaddr*)&lo, (socklen_t)-1)));
    printf("sendto %s unmapped address: %s\n", kind_names[k],
           res(sendto(fd[k], "x", 1, MSG_NOSIGNAL, bad, sizeof lo)));
  }
#undef FEED

  /* The options: SO_OOBINLINE is an int flag of every socket; a level no protocol of the
   * socket knows differs between the two calls. */
  const struct {
    const char* name;
    int level, opt, null_val, null_len, len;
  } opts[] = {
      {"SO_OOBINLINE", SOL_SOCKET, SO_OOBINLINE, 0, 0, 4},
      {"SO_OOBINLINE null value", SOL_SOCKET, SO_OOBINLINE, 1, 0, 4},
      {"SO_OOBINLINE null length", SOL_SOCKET, SO_OOBINLINE, 0, 1, 4},
      {"SO_OOBINLINE length -1", SOL_SOCKET, SO_OOBINLINE, 0, 0, -1},
      {"SO_OOBINLINE length 0", SOL_SOCKET, SO_OOBINLINE, 0, 0, 0},
      {"level 500", 500, SO_OOBINLINE, 0, 0, 4},
      {"udp level", IPPROTO_UDP, SO_OOBINLINE, 0, 0, 4},
      {"tcp level", IPPROTO_TCP, -1, 0, 0, 4},
      {"ip level -1", IPPROTO_IP, -1, 0, 0, 4},
  };
  for (int k = 0; k < KINDS; k++) {
    for (unsigned i = 0; i < sizeof opts / sizeof opts[0]; i++) {
      /* UDP has an option 10 of its own (not built here). */
      if (k == UDP && opts[i].level == IPPROTO_UDP) continue;
      int v = 1;
      socklen_t vl = (socklen_t)opts[i].len;
      printf("getsockopt %s %s: %s", kind_names[k], opts[i].name,
             res(getsockopt(fd[k], opts[i].level, opts[i].opt, opts[i].null_val ? NULL : &v,
                            opts[i].null_len ? NULL : &vl)));
      if (i == 0) printf(" %d", v);
      printf("\n");
      /* Linux 6.1 checks a negative length before the descriptor, later ones after it. */
      if (opts[i].null_len || (opts[i].len < 0 && (k == NOT_SOCKET || k == CLOSED))) continue;
      printf("setsockopt %s %s: %s\n", kind_names[k], opts[i].name,
             res(setsockopt(fd[k], opts[i].level, opts[i].opt, opts[i].null_val ? NULL : &v,
                            (socklen_t)opts[i].len)));
    }
  }
  for (int k = 0; k < KINDS; k++)
    if (k != CLOSED) close(fd[k]);
  close(l);
  close(peer);
  close(u);
  close(pair[1]);

  /* The families, types and protocols of new sockets and pairs. */
  const struct {
    const char* name;
    int domain, type, proto;
  } news[] = {
      {"domain 0", 0, SOCK_STREAM, 0},
      {"inet type 75", AF_INET, 75, 0},
      {"inet raw 0", AF_INET, SOCK_RAW, 0},
      {"inet dgram udp", AF_INET, SOCK_DGRAM, IPPROTO_UDP},
      {"inet stream udp", AF_INET, SOCK_STREAM, IPPROTO_UDP},
      {"inet dgram tcp", AF_INET, SOCK_DGRAM, IPPROTO_TCP},
      {"inet stream tcp", AF_INET, SOCK_STREAM, IPPROTO_TCP},
      {"inet stream icmp", AF_INET, SOCK_STREAM, IPPROTO_ICMP},
      {"inet seqpacket", AF_INET, SOCK_SEQPACKET, 0},
      {"unix dgram", AF_UNIX, SOCK_DGRAM, 0},
      {"unix stream 7", AF_UNIX, SOCK_STREAM, 7},
  };
  for (unsigned i = 0; i < sizeof news / sizeof news[0]; i++) {
    long r = socket(news[i].domain, news[i].type, news[i].proto);
    printf("socket %s: %s\n", news[i].name, res(r));
    if (r >= 0) close((int)r);
    r = socketpair(news[i].domain, news[i].type, news[i].proto, pair);
    printf("socketpair %s: %s\n", news[i].name, res(r));
    if (r >= 0) {
      close(pair[0]);
      close(pair[1]);
    }
  }
  printf("socketpair unix, null vector: %s\n", res(socketpair(AF_UNIX, SOCK_STREAM, 0, NULL)));
  printf("socketpair unix, vector at 7: %s\n",
         res(syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM, 0, (int*)7)));
}

/* ---- queued signals and memory files ---- */

/* A real-time signal queues only within RLIMIT_SIGPENDING (EAGAIN past it), in the process
 * that set the limit and in a child that inherits it; other signals are not held back. */
static void queued_signals(void) {
  sigset_t rt;
  sigemptyset(&rt);
  sigaddset(&rt, SIGRTMIN);
  sigaddset(&rt, SIGUSR1);
  sigprocmask(SIG_BLOCK, &rt, NULL);
  struct rlimit old, none = {0, 0};
  getrlimit(RLIMIT_SIGPENDING, &old);
  setrlimit(RLIMIT_SIGPENDING, &none);
  printf("tgkill: SIGRTMIN, limit 0 %s\n",
         res(syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGRTMIN)));
  printf("tgkill: SIGUSR1, limit 0 %s\n",
         res(syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGUSR1)));
  pid_t c = fork();
  if (c == 0) {
    printf("tgkill: SIGRTMIN in a child, limit 0 %s\n",
           res(syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGRTMIN)));
    _exit(0);
  }
  waitpid(c, NULL, 0);
  setrlimit(RLIMIT_SIGPENDING, &old);
  sigset_t pending;
  sigpending(&pending);
  printf("tgkill: pending SIGRTMIN %d SIGUSR1 %d\n", sigismember(&pending, SIGRTMIN),
         sigismember(&pending, SIGUSR1));
  /* Ignoring discards what is pending, whatever a kernel queued. */
  signal(SIGRTMIN, SIG_IGN);
  signal(SIGUSR1, SIG_IGN);
  sigprocmask(SIG_UNBLOCK, &rt, NULL);
  signal(SIGRTMIN, SIG_DFL);
  signal(SIGUSR1, SIG_DFL);
}

/* memfd_create's name: readable, and at most 249 bytes before its end. */
static void memfd_names(void) {
  static char name[300];
  const struct {
    const char* name;
    const char* arg;
    size_t len;
  } cases[] = {{"null", NULL, 0},
               {"249 bytes", name, 249},
               {"250 bytes", name, 250},
               {"unterminated", name, sizeof name}};
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    memset(name, 'a', sizeof name);
    if (cases[i].len < sizeof name) name[cases[i].len] = 0;
    long r = syscall(SYS_memfd_create, cases[i].arg, 0);
    printf("memfd_create: name %s %s\n", cases[i].name, res(r));
    if (r >= 0) close((int)r);
  }
  printf("memfd_create: unmapped name %s\n", res(syscall(SYS_memfd_create, unmapped(), 0)));
}

/* ---- mappings ---- */

/* A shared mapping keeps the access its descriptor had: write permission over a device
 * open read-only is refused, also later through mprotect; a closed descriptor is EBADF. */
static void mappings(void) {
  const struct {
    const char* name;
    int mode, prot;
  } cases[] = {{"/dev/zero read-only", O_RDONLY, PROT_READ},
               {"/dev/zero read-write", O_RDWR, PROT_READ},
               {"/dev/zero read-only, mapped writable", O_RDONLY, PROT_READ | PROT_WRITE}};
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    int fd = open("/dev/zero", cases[i].mode);
    void* p = mmap(NULL, 4096, cases[i].prot, MAP_SHARED, fd, 0);
    printf("mmap: shared %s %s\n", cases[i].name, p == MAP_FAILED ? ename(errno) : "ok");
    close(fd);
    if (p == MAP_FAILED) continue;
    printf("mprotect: shared %s, write %s\n", cases[i].name,
           res(mprotect(p, 4096, PROT_READ | PROT_WRITE)));
    printf("mprotect: shared %s, read %s\n", cases[i].name, res(mprotect(p, 4096, PROT_READ)));
    munmap(p, 4096);
  }
  /* mincore of file pages tells whether the page cache holds them, mapped here or not: a
   * file just written is resident before this process touches its mapping. */
  int mf = open("mincore.tmp", O_CREAT | O_RDWR | O_TRUNC, 0600);
  static char page[3 * 4096];
  memset(page, 'm', sizeof page);
  write(mf, page, sizeof page);
  const struct {
    const char* name;
    int flags, fd;
  } maps[] = {{"private file", MAP_PRIVATE, mf},
              {"shared file", MAP_SHARED, mf},
              {"anonymous", MAP_PRIVATE | MAP_ANONYMOUS, -1}};
  for (unsigned i = 0; i < sizeof maps / sizeof maps[0]; i++) {
    void* m = mmap(NULL, sizeof page, PROT_READ, maps[i].flags, maps[i].fd, 0);
    unsigned char v[3] = {9, 9, 9};
    long r = mincore(m, sizeof page, v);
    printf("mincore: %s, untouched %s %d%d%d\n", maps[i].name, res(r), v[0] & 1, v[1] & 1,
           v[2] & 1);
    munmap(m, sizeof page);
  }
  close(mf);
  unlink("mincore.tmp");

  /* The order of mmap's checks: an unaligned offset, then a file mapping's descriptor
   * (a negative one too), then the length and type. */
  const struct {
    const char* name;
    size_t len;
    int flags, fd;
    long off;
  } order[] = {{"length 0, closed descriptor", 0, MAP_SHARED, 400, 0},
               {"length 0, descriptor -1", 0, MAP_SHARED, -1, 0},
               {"length 0, anonymous", 0, MAP_SHARED | MAP_ANONYMOUS, -1, 0},
               {"type 0, descriptor -1", 4096, 0, -1, 0},
               {"offset 1, closed descriptor", 4096, MAP_SHARED, 400, 1},
               {"private, descriptor -1", 4096, MAP_PRIVATE, -1, 0}};
  for (unsigned i = 0; i < sizeof order / sizeof order[0]; i++) {
    void* p = mmap(NULL, order[i].len, PROT_READ, order[i].flags, order[i].fd, order[i].off);
    printf("mmap: %s %s\n", order[i].name, p == MAP_FAILED ? ename(errno) : "ok");
  }
}

/* ---- System V shared memory ---- */

/* SHM_LOCK and SHM_UNLOCK show in the segment's mode (SHM_LOCKED), which IPC_SET keeps. */
static void shm_locking(void) {
  int id = shmget(IPC_PRIVATE, 2048, IPC_CREAT | 0600);
  struct shmid_ds ds;
  const struct {
    const char* name;
    int cmd;
  } steps[] = {{"SHM_LOCK", SHM_LOCK}, {"IPC_SET", IPC_SET}, {"SHM_UNLOCK", SHM_UNLOCK}};
  for (unsigned i = 0; i < sizeof steps / sizeof steps[0]; i++) {
    shmctl(id, IPC_STAT, &ds);
    long r = shmctl(id, steps[i].cmd, steps[i].cmd == IPC_SET ? &ds : NULL);
    shmctl(id, IPC_STAT, &ds);
    printf("shmctl: %s %s, locked %d, mode %o\n", steps[i].name, res(r),
           (ds.shm_perm.mode & SHM_LOCKED) != 0, ds.shm_perm.mode & 0777);
  }

  /* SHM_INFO answers the highest index in use; SHM_STAT and SHM_STAT_ANY take an index
   * and answer the id of the segment there. */
  struct shm_info info;
  long max = shmctl(0, SHM_INFO, (struct shmid_ds*)&info);
  printf("shmctl: SHM_INFO %s, segments counted %d\n", max >= 0 ? "ok" : ename(errno),
         info.used_ids >= 1);
  const struct {
    const char* name;
    int cmd;
  } stats[] = {{"SHM_STAT", SHM_STAT}, {"SHM_STAT_ANY", 15}};
  for (unsigned k = 0; k < sizeof stats / sizeof stats[0]; k++) {
    int found = 0;
    for (long i = 0; i <= max; i++) {
      memset(&ds, 0, sizeof ds);
      if (shmctl((int)i, stats[k].cmd, &ds) == id) found = ds.shm_segsz == 2048;
    }
    printf("shmctl: %s finds the segment %d\n", stats[k].name, found);
    printf("shmctl: %s past the highest index %s\n", stats[k].name,
           res(shmctl((int)max + 1, stats[k].cmd, &ds)));
  }
  shmctl(id, IPC_RMID, NULL);
}

/* ---- names and times ---- */

/* futimesat: utimes relative to a directory descriptor. A current directory outside the
 * root (fchdir to one opened before chroot): getcwd says so and realpath(".") fails. */
static void names(void) {
  mkdir("fut", 0755);
  close(open("fut/f", O_CREAT | O_WRONLY, 0644));
  close(open("g", O_CREAT | O_WRONLY, 0644));
  int dir = open("fut", O_DIRECTORY), file = open("g", O_RDONLY);
  struct timeval tv[2] = {{1000000, 5}, {2000000, 7}};
  const struct {
    const char* name;
    int fd;
    const char* path;
  } cases[] = {{"directory", dir, "f"},  {"file descriptor", file, "f"},
               {"closed", 100, "f"},     {"AT_FDCWD", AT_FDCWD, "g"},
               {"missing", dir, "nope"}, {"null times", dir, "f"}};
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    long r = syscall(SYS_futimesat, cases[i].fd, cases[i].path, i == 5 ? NULL : tv);
    printf("futimesat: %s %s\n", cases[i].name, res(r));
  }
  struct stat st;
  stat("g", &st);
  printf("futimesat: g's times %ld %ld\n", (long)st.st_atime, (long)st.st_mtime);
  close(dir);
  close(file);
  unlink("fut/f");
  rmdir("fut");
  unlink("g");

  mkdir("jail", 0755);
  pid_t c = fork();
  if (c == 0) {
    int outside = open(".", O_DIRECTORY);
    printf("chroot: %s\n", res(chroot("jail")));
    char buf[PATH_MAX];
    printf("chroot: fchdir outside %s\n", res(fchdir(outside)));
    long r = syscall(SYS_getcwd, buf, sizeof buf);
    printf("chroot: getcwd %s, unreachable %d\n", res(r),
           r > 0 && strncmp(buf, "(unreachable)/", 14) == 0);
    errno = 0;
    printf("chroot: realpath . %s\n", realpath(".", buf) ? "ok" : ename(errno));
    chdir("/");
    printf("chroot: after chdir / getcwd %s\n", getcwd(buf, sizeof buf) ? buf : ename(errno));
    _exit(0);
  }
  waitpid(c, NULL, 0);
  rmdir("jail");

  /* statx tells of every file whether it is the root of a mount (the record read raw: musl
   * has no struct statx; stx_attributes at byte 8, stx_attributes_mask at 56). */
  const struct {
    const char* path;
    int by_fd;
  } roots[] = {{"/", 0}, {"/proc", 0}, {"/proc/self/", 0}, {".", 0}, {"/proc", 1}};
  for (unsigned i = 0; i < sizeof roots / sizeof roots[0]; i++) {
    uint64_t sx[32] = {0};
    int fd = roots[i].by_fd ? open(roots[i].path, O_DIRECTORY) : AT_FDCWD;
    long r = syscall(SYS_statx, fd, roots[i].by_fd ? "" : roots[i].path,
                     roots[i].by_fd ? AT_EMPTY_PATH : 0, 0x7ff, sx);
    printf("statx: %s%s %s, mount root known %d, set %d\n", roots[i].path,
           roots[i].by_fd ? " by descriptor" : "", res(r), (sx[7] & 0x2000) != 0,
           (sx[1] & 0x2000) != 0);
    if (roots[i].by_fd) close(fd);
  }

  /* A read through O_NOATIME leaves the access time; a plain one sets it (the file's times
   * set in the past first, so that relatime updates it too). */
  const struct {
    const char* name;
    int flags;
  } reads[] = {{"O_NOATIME", O_NOATIME}, {"plain", 0}};
  for (unsigned i = 0; i < sizeof reads / sizeof reads[0]; i++) {
    int w = open("atime", O_CREAT | O_WRONLY | O_TRUNC, 0644);
    write(w, "x", 1);
    close(w);
    struct timeval past[2] = {{1000000, 0}, {1000000, 0}};
    utimes("atime", past);
    int r = open("atime", O_RDONLY | reads[i].flags);
    char ch;
    read(r, &ch, 1);
    close(r);
    struct stat st;
    stat("atime", &st);
    printf("read: %s, access time kept %d\n", reads[i].name, st.st_atime == 1000000);
  }
  unlink("atime");

  /* No file system here shares blocks between files: FICLONE and FICLONERANGE refuse as
   * Linux does on ext4. */
  int fa = open("clone.a", O_CREAT | O_RDWR, 0644), fb = open("clone.b", O_CREAT | O_RDWR, 0644);
  write(fa, "x", 1);
  int cwd = open(".", O_DIRECTORY), null = open("/dev/null", O_RDWR);
  const struct {
    const char* name;
    int dst, src;
  } clones[] = {{"regular", fb, fa},
                {"closed source", fb, 400},
                {"into a directory", cwd, fa},
                {"from a directory", fb, cwd},
                {"into /dev/null", null, fa}};
  for (unsigned i = 0; i < sizeof clones / sizeof clones[0]; i++)
    printf("ioctl: FICLONE %s %s\n", clones[i].name,
           res(ioctl(clones[i].dst, 0x40049409, clones[i].src)));
  int64_t range[4] = {fa, 0, 0, 0};
  printf("ioctl: FICLONERANGE regular %s\n", res(ioctl(fb, 0x4020940d, range)));
  printf("ioctl: FICLONERANGE unmapped range %s\n", res(ioctl(fb, 0x4020940d, unmapped())));
  close(fa);
  close(fb);
  close(cwd);
  close(null);
  unlink("clone.a");
  unlink("clone.b");

  /* A directory removed while open lists nothing: ENOENT. */
  const char* const removed[] = {"gone", "/tmp/call_errnos.gone"};
  for (unsigned i = 0; i < sizeof removed / sizeof removed[0]; i++) {
    mkdir(removed[i], 0755);
    int d = open(removed[i], O_DIRECTORY);
    rmdir(removed[i]);
    char ents[512];
    printf("getdents64: removed directory %s %s\n", i == 0 ? "here" : "in /tmp",
           res(syscall(SYS_getdents64, d, ents, sizeof ents)));
    close(d);
  }
}

/* ---- splice ---- */

/* splice needs a pipe on one side: between two other descriptors it is EINVAL (or EBADF
 * for one open the wrong way) before either is touched. The pairs that would wait on the
 * empty pipe or succeed are left out. */
static void on_alarm(int sig) { (void)sig; }

static void splicing(void) {
  struct sigaction sa = {.sa_handler = on_alarm};
  sigaction(SIGALRM, &sa, NULL);
  enum {
    FILE_,
    PATH,
    DIR_,
    ZERO,
    MAPS,
    PIPE_R,
    PIPE_W,
    USOCK,
    ISOCK,
    EPOLL,
    EVENT,
    SIGFD,
    MEMFD,
    N
  };
  static const char* const names[N] = {"file",    "path",     "dir",  "/dev/zero", "maps",
                                       "pipe r",  "pipe w",   "unix", "inet",      "epoll",
                                       "eventfd", "signalfd", "memfd"};
  int fd[N], p[2];
  fd[FILE_] = open("splice.tmp", O_CREAT | O_RDWR | O_TRUNC, 0600);
  write(fd[FILE_], "data", 4);
  lseek(fd[FILE_], 0, SEEK_SET);
  fd[PATH] = open("splice.tmp", O_PATH);
  fd[DIR_] = open(".", O_DIRECTORY);
  fd[ZERO] = open("/dev/zero", O_RDONLY);
  fd[MAPS] = open("/proc/self/maps", O_RDONLY);
  pipe(p);
  fd[PIPE_R] = p[0];
  fd[PIPE_W] = p[1];
  fd[USOCK] = socket(AF_UNIX, SOCK_STREAM, 0);
  fd[ISOCK] = socket(AF_INET, SOCK_STREAM, 0);
  fd[EPOLL] = epoll_create1(0);
  fd[EVENT] = eventfd(0, 0);
  sigset_t none;
  sigemptyset(&none);
  fd[SIGFD] = signalfd(-1, &none, 0);
  fd[MEMFD] = (int)syscall(SYS_memfd_create, "splice", 0);
  for (int i = 0; i < N; i++) {
    for (int o = 0; o < N; o++) {
      if (i == PIPE_R && (o == FILE_ || o == PIPE_W || o == USOCK || o == ISOCK || o == MEMFD))
        continue;
      if (o == PIPE_W && (i == ZERO || i == FILE_ || i == MAPS || i == MEMFD || i == ISOCK))
        continue;
      /* A call that waited after all is cut short (EINTR) rather than hang the suite. */
      alarm(5);
      printf("splice: %s -> %s %s\n", names[i], names[o],
             res(syscall(SYS_splice, fd[i], NULL, fd[o], NULL, 1, 0)));
      alarm(0);
    }
  }
  for (int i = 0; i < N; i++) close(fd[i]);
  unlink("splice.tmp");
}

/* membarrier in order: the private expedited barriers refused until their registration. */
static void barriers(void) {
  long q = syscall(SYS_membarrier, 0, 0);
  printf("membarrier: query has commands 1-64 %s\n", q >= 0 && (q & 0x7F) == 0x7F ? "yes" : "no");
  static const struct {
    const char* name;
    int cmd, flags;
  } calls[] = {{"query, flag 1", 0, 1},
               {"command -1", -1, 0},
               {"two commands", 3, 0},
               {"command 1024", 1024, 0},
               {"global", 1, 0},
               {"private expedited", 8, 0},
               {"private expedited sync core", 32, 0},
               {"global expedited", 2, 0},
               {"register private expedited", 16, 0},
               {"private expedited, registered", 8, 0},
               {"private expedited sync core, other registered", 32, 0},
               {"register private expedited sync core", 64, 0},
               {"private expedited sync core, registered", 32, 0},
               {"register global expedited", 4, 0},
               {"global expedited, flag 1", 2, 1}};
  for (size_t i = 0; i < sizeof calls / sizeof calls[0]; i++)
    printf("membarrier: %s %s\n", calls[i].name,
           res(syscall(SYS_membarrier, calls[i].cmd, calls[i].flags)));
}

/* ---- answers the Linux Test Project's tests check, by family ---- */

static void on_usr1(int sig) { (void)sig; }

static void test_project_answers(void) {
  /* System V: IPC_INFO's limits; SHM_STAT_ANY and MSG_STAT_ANY take an index that a new
   * object's id names as well. */
  struct shminfo si;
  memset(&si, 0, sizeof si);
  long r = shmctl(0, IPC_INFO, (struct shmid_ds*)&si);
  printf("shmctl: IPC_INFO %s, shmmax %lu, shmmin %lu, shmmni %lu, shmseg %lu, shmall %lu\n",
         r >= 0 ? "ok" : ename(errno), si.shmmax, si.shmmin, si.shmmni, si.shmseg, si.shmall);
  int shm = shmget(IPC_PRIVATE, 2048, IPC_CREAT | 0600);
  struct shmid_ds ds;
  printf("shmctl: SHM_STAT_ANY of the new id %s\n",
         shmctl(shm, 15, &ds) == shm ? "ok" : ename(errno));
  printf("shmctl: SHM_STAT of the new id %s\n",
         shmctl(shm, SHM_STAT, &ds) == shm ? "ok" : ename(errno));
  shmctl(shm, IPC_RMID, NULL);
  int q = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  struct msqid_ds mds;
  printf("msgctl: MSG_STAT_ANY of the new id %s\n", msgctl(q, 13, &mds) == q ? "ok" : ename(errno));
  printf("msgctl: MSG_STAT of the new id %s\n",
         msgctl(q, MSG_STAT, &mds) == q ? "ok" : ename(errno));
  msgctl(q, IPC_RMID, NULL);

  /* pidfd_send_signal through a /proc directory: /proc/self and /proc/<pid>. */
  signal(SIGUSR1, on_usr1);
  char path[64];
  snprintf(path, sizeof path, "/proc/%d", (int)getpid());
  const char* const dirs[] = {"/proc/self", path};
  for (unsigned i = 0; i < 2; i++) {
    int d = open(dirs[i], O_DIRECTORY | O_CLOEXEC);
    printf("pidfd_send_signal: %s, signal 0 %s\n", i == 0 ? "/proc/self" : "/proc/<pid>",
           res(syscall(SYS_pidfd_send_signal, d, 0, NULL, 0)));
    printf("pidfd_send_signal: %s, SIGUSR1 %s\n", i == 0 ? "/proc/self" : "/proc/<pid>",
           res(syscall(SYS_pidfd_send_signal, d, SIGUSR1, NULL, 0)));
    close(d);
  }
  signal(SIGUSR1, SIG_DFL);

  /* memfd_create: the huge-page size bits need MFD_HUGETLB. */
  const unsigned flags[] = {0x80000000u, 0x100, 0x2u | 0x80000000u};
  for (unsigned i = 0; i < sizeof flags / sizeof flags[0]; i++) {
    long fd = syscall(SYS_memfd_create, "t", flags[i]);
    printf("memfd_create: flags %#x %s\n", flags[i], res(fd));
    if (fd >= 0) close((int)fd);
  }

  /* epoll_ctl ADD: the descriptors of fsopen, fspick and open_tree cannot be watched. */
  const struct {
    const char* name;
    long nr, a0, a1, a2;
  } placeholders[] = {{"fsopen", 430, (long)"tmpfs", 0, 0},
                      {"fspick", 433, AT_FDCWD, (long)"/", 0},
                      {"open_tree", 428, AT_FDCWD, (long)"/", 0}};
  int ep = epoll_create1(0);
  for (unsigned i = 0; i < sizeof placeholders / sizeof placeholders[0]; i++) {
    long fd =
        syscall(placeholders[i].nr, placeholders[i].a0, placeholders[i].a1, placeholders[i].a2);
    struct epoll_event ev = {.events = EPOLLIN};
    printf("epoll_ctl: add %s's descriptor %s\n", placeholders[i].name,
           fd < 0 ? "not made" : res(epoll_ctl(ep, EPOLL_CTL_ADD, (int)fd, &ev)));
    if (fd >= 0) close((int)fd);
  }
  close(ep);

  /* clock_nanosleep on clocks without a sleep. */
  const int clocks[] = {CLOCK_THREAD_CPUTIME_ID, CLOCK_MONOTONIC_RAW, CLOCK_REALTIME_COARSE,
                        CLOCK_MONOTONIC_COARSE};
  for (unsigned i = 0; i < sizeof clocks / sizeof clocks[0]; i++) {
    struct timespec t = {0, 1000};
    printf("clock_nanosleep: clock %d %s\n", clocks[i],
           res(syscall(SYS_clock_nanosleep, clocks[i], 0, &t, NULL)));
  }

  /* capget and capset with each header version: version 1 has one record. */
  const uint32_t versions[] = {0x19980330, 0x20071026, 0x20080522};
  for (unsigned i = 0; i < 3; i++) {
    uint32_t hdr[2] = {versions[i], 0}, data[6];
    memset(data, 0x5a, sizeof data);
    r = syscall(SYS_capget, hdr, data);
    printf("capget: version %u %s, second record %s\n", i + 1, res(r),
           data[3] == 0x5a5a5a5au ? "untouched" : "written");
    printf("capset: version %u %s\n", i + 1, res(syscall(SYS_capset, hdr, data)));
  }

  /* The clock ticks a second in the auxiliary vector (glibc's profil divides by them). */
  printf("auxv: AT_CLKTCK %lu\n", getauxval(AT_CLKTCK));

  /* The entropy count of the random devices. */
  const char* const rnd[] = {"/dev/urandom", "/dev/random"};
  for (unsigned i = 0; i < 2; i++) {
    int fd = open(rnd[i], O_RDONLY), cnt = -1;
    r = ioctl(fd, 0x80045200, &cnt);
    printf("ioctl: RNDGETENTCNT on %s %s, count at least 0 %d\n", rnd[i], res(r), cnt >= 0);
    close(fd);
  }

  /* tcdrain (TCSBRK with 1) on both sides of a pseudo-terminal. */
  int leader = open("/dev/ptmx", O_RDWR | O_NOCTTY);
  unlockpt(leader);
  int follower = open(ptsname(leader), O_RDWR | O_NOCTTY);
  write(follower, "x", 1);
  printf("tcdrain: follower %s\n", res(tcdrain(follower)));
  printf("tcdrain: leader %s\n", res(tcdrain(leader)));
  printf("ioctl: TCSBRK 1 on the follower %s\n", res(ioctl(follower, TCSBRK, 1)));
  close(follower);
  close(leader);

  /* chroot into a directory below the working directory, which stays outside the root. */
  mkdir("below", 0755);
  pid_t c = fork();
  if (c == 0) {
    char buf[PATH_MAX];
    printf("chroot: below the working directory %s\n", res(chroot("below")));
    long n = syscall(SYS_getcwd, buf, sizeof buf);
    printf("chroot: getcwd %s, unreachable %d\n", res(n),
           n > 0 && strncmp(buf, "(unreachable)", 13) == 0);
    errno = 0;
    printf("chroot: realpath . %s\n", realpath(".", buf) ? "ok" : ename(errno));
    fflush(stdout);
    _exit(0);
  }
  int st;
  waitpid(c, &st, 0);
  rmdir("below");
}

/* syslog's argument checks (run in the guest alone: a container may refuse syslog to root). */
static void syslog_checks(void) {
  char b;
  const struct {
    const char* name;
    int type;
    char* buf;
    int len;
  } logs[] = {{"type 100", 100, &b, 0},          {"type -1", -1, &b, 0},
              {"read, null buffer", 2, NULL, 0}, {"read all, length -1", 3, &b, -1},
              {"console level -1", 8, &b, -1},   {"console level 9", 8, &b, 9},
              {"console level 0", 8, &b, 0},     {"read all, length 0", 3, &b, 0}};
  for (unsigned i = 0; i < sizeof logs / sizeof logs[0]; i++)
    printf("syslog: %s %s\n", logs[i].name,
           res(syscall(SYS_syslog, logs[i].type, logs[i].buf, logs[i].len)));
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc > 1 && strcmp(argv[1], "syslog") == 0) {
    syslog_checks();
    return 0;
  }
  sleeping();
  scheduling();
  sockets();
  capabilities();
  socket_args();
  queued_signals();
  memfd_names();
  mappings();
  shm_locking();
  names();
  splicing();
  barriers();
  test_project_answers();
  return 0;
}
