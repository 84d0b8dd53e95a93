// The guest side of 55-net-serve.sh, one check per mode:
//   net_serve burst HOST CTLPORT PORT N
//     listens on PORT with backlog 512, says "ready" to HOST:CTLPORT (the host peer then
//     opens N connections at once), accepts N connections (waiting at most 30 s for each) and
//     prints "burst: K accepted".
//   net_serve keepalive-pair SECS
//     a connection over 127.0.0.1 with keep-alive after 1 s idle, every 1 s, 5 probes; both
//     ends sleep SECS seconds (nobody calls into the network meanwhile), then it prints
//     "keepalive answered: P probes in SECS s, error E" (P: segments the prober sent).
//   net_serve keepalive-vanish HOST PORT
//     connects to HOST:PORT with keep-alive after 1 s idle, every 1 s, 3 probes, prints
//     "keepalive connected" (the host peer then goes silent) and reads until the connection
//     fails: "keepalive vanished: ETIMEDOUT after T s".
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_s(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static struct sockaddr_in addr_of(const char* host, int port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

static void keep_alive(int fd, int idle, int intvl, int cnt) {
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof intvl);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &cnt, sizeof cnt);
}

static int burst(const char* host, int ctl_port, int port, int n) {
  struct rlimit rl = {(rlim_t)n + 64, (rlim_t)n + 64};
  setrlimit(RLIMIT_NOFILE, &rl);
  int l = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = addr_of("0.0.0.0", port);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(l, (struct sockaddr*)&a, sizeof a) < 0 || listen(l, 512) < 0) {
    perror("burst: listen");
    return 1;
  }
  int c = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in h = addr_of(host, ctl_port);
  if (connect(c, (struct sockaddr*)&h, sizeof h) < 0 || write(c, "ready\n", 6) != 6) {
    perror("burst: control");
    return 1;
  }
  int* fds = calloc((size_t)n, sizeof(int));
  int got = 0;
  while (got < n) {
    // A connection that never comes ends the wait after 30 s.
    struct pollfd pf = {l, POLLIN, 0};
    if (poll(&pf, 1, 30000) != 1) break;
    int fd = accept(l, 0, 0);
    if (fd < 0) {
      perror("burst: accept");
      break;
    }
    fds[got++] = fd;
  }
  printf("burst: %d accepted\n", got);
  fflush(stdout);
  // The host closes its ends only after this word (over QEMU's user network its connections
  // are made long before the guest's), and answers once it has counted.
  char b[8];
  if (write(c, "accepted\n", 9) != 9 || read(c, b, sizeof b) <= 0) perror("burst: control");
  for (int i = 0; i < got; ++i) close(fds[i]);
  close(c);
  close(l);
  return got == n ? 0 : 1;
}

// tcpi_segs_out of Linux's struct tcp_info (at byte 136; the C library's struct ends before).
static uint32_t segs_out(int fd) {
  uint8_t info[232];
  memset(info, 0, sizeof info);
  socklen_t len = sizeof info;
  getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len);
  uint32_t v;
  memcpy(&v, info + 136, sizeof v);
  return v;
}

static int keepalive_pair(int secs) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = addr_of("127.0.0.1", 0);
  socklen_t al = sizeof a;
  if (bind(l, (struct sockaddr*)&a, sizeof a) < 0 || listen(l, 1) < 0 ||
      getsockname(l, (struct sockaddr*)&a, &al) < 0) {
    perror("keepalive: listen");
    return 1;
  }
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(c, (struct sockaddr*)&a, sizeof a) < 0) {
    perror("keepalive: connect");
    return 1;
  }
  int s = accept(l, 0, 0);
  keep_alive(c, 1, 1, 5);
  const uint32_t before = segs_out(c);
  pid_t p = fork();
  if (p == 0) {
    // The answering end sleeps too: only the kernel runs the connection.
    sleep((unsigned)secs + 1);
    _exit(0);
  }
  close(s);  // the child holds the accepted end
  sleep((unsigned)secs);
  const uint32_t after = segs_out(c);
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(c, SOL_SOCKET, SO_ERROR, &err, &len);
  printf("keepalive answered: %u probes in %d s, error %d\n", after - before, secs, err);
  waitpid(p, 0, 0);
  return 0;
}

static int keepalive_vanish(const char* host, int port) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in h = addr_of(host, port);
  if (connect(c, (struct sockaddr*)&h, sizeof h) < 0) {
    perror("keepalive: connect");
    return 1;
  }
  keep_alive(c, 1, 1, 3);
  printf("keepalive connected\n");
  fflush(stdout);
  const double t0 = now_s();
  char b[64];
  ssize_t r;
  while ((r = read(c, b, sizeof b)) > 0) {
  }
  const int e = errno;
  printf("keepalive vanished: %s after %.0f s\n",
         r == 0           ? "end of stream"
         : e == ETIMEDOUT ? "ETIMEDOUT"
                          : strerror(e),
         now_s() - t0);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 6 && !strcmp(argv[1], "burst"))
    return burst(argv[2], atoi(argv[3]), atoi(argv[4]), atoi(argv[5]));
  if (argc == 3 && !strcmp(argv[1], "keepalive-pair")) return keepalive_pair(atoi(argv[2]));
  if (argc == 4 && !strcmp(argv[1], "keepalive-vanish"))
    return keepalive_vanish(argv[2], atoi(argv[3]));
  fprintf(stderr,
          "usage: net_serve burst HOST CTLPORT PORT N | keepalive-pair SECS | "
          "keepalive-vanish HOST PORT\n");
  return 2;
}
