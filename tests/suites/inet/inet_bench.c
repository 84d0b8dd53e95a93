// TCP over 127.0.0.1 between two processes: "BENCH tcp_stream W nagle|nodelay N MiB/s"
// (writes of W KiB one way, 1, 16, 64 and 256 KiB, with the default options and with
// TCP_NODELAY), "BENCH tcp_rr N us" (1-byte request and response, TCP_NODELAY) and
// "BENCH tcp_connect N us" (connect, accept, one byte each way and close, per connection); the
// same two as "tcp_rr_tw" and "tcp_connect_tw" with 2 * rounds closed connections in TIME-WAIT
// (a server taking short connections leaves them by the thousand), "tcp_rr_ka400" beside 400
// idle connections with keep-alive on; UDP: "BENCH udp_flood N %"
// (20000 datagrams of 1400 bytes as fast as the sender can, the share the reader got).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

// A loopback listener on a port of the system's choosing, its address in *sa; -1 (after
// perror(what)) on failure.
static int loopback_listener(struct sockaddr_in* sa, int backlog, const char* what) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  memset(sa, 0, sizeof *sa);
  sa->sin_family = AF_INET;
  sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *sa;
  if (l < 0 || bind(l, (struct sockaddr*)sa, sizeof *sa) < 0 || listen(l, backlog) < 0 ||
      getsockname(l, (struct sockaddr*)sa, &len) < 0) {
    perror(what);
    return -1;
  }
  return l;
}

static void connected_pair(int* a, int* b, int nodelay) {
  struct sockaddr_in sa;
  int l = loopback_listener(&sa, 1, "listener");
  if (l < 0) exit(1);
  *a = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(*a, (struct sockaddr*)&sa, sizeof sa) < 0) {
    perror("connect");
    exit(1);
  }
  *b = accept(l, 0, 0);
  close(l);
  if (nodelay) {
    int one = 1;
    setsockopt(*a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(*b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

// One stream of `mib` MiB in writes of `kib` KiB; false when bytes went missing.
static int stream(size_t mib, size_t kib, int nodelay) {
  int a, b;
  connected_pair(&a, &b, nodelay);
  static char buf[256 << 10];
  const size_t w = kib << 10;
  pid_t p = fork();
  if (p == 0) {
    close(b);
    for (size_t sent = 0; sent < mib << 20; sent += w)
      if (write(a, buf, w) != (ssize_t)w) _exit(1);
    _exit(0);
  }
  close(a);
  uint64_t t0 = now_ns(), got = 0;
  for (;;) {
    ssize_t n = read(b, buf, sizeof buf);
    if (n <= 0) break;
    got += (uint64_t)n;
  }
  uint64_t t1 = now_ns();
  waitpid(p, 0, 0);
  close(b);
  if (got != mib << 20) {
    printf("tcp_stream %zuk: received %llu bytes\n", kib, (unsigned long long)got);
    return 0;
  }
  printf("BENCH tcp_stream %zuk %s %.1f MiB/s\n", kib, nodelay ? "nodelay" : "nagle",
         (double)mib / ((double)(t1 - t0) / 1e9));
  return 1;
}

// `rounds` 1-byte requests and responses over one TCP_NODELAY connection; prints
// "BENCH name N us" per round.
static int rr(const char* name, int rounds) {
  int a, b;
  connected_pair(&a, &b, 1);
  pid_t p = fork();
  if (p == 0) {
    close(b);
    char c;
    while (read(a, &c, 1) == 1)
      if (write(a, &c, 1) != 1) break;
    _exit(0);
  }
  close(a);
  char c = 'x';
  uint64_t t0 = now_ns();
  for (int i = 0; i < rounds; ++i)
    if (write(b, &c, 1) != 1 || read(b, &c, 1) != 1) {
      printf("%s: failed at %d\n", name, i);
      return -1;
    }
  uint64_t t1 = now_ns();
  close(b);
  waitpid(p, 0, 0);
  printf("BENCH %s %.1f us\n", name, (double)(t1 - t0) / 1e3 / rounds);
  return 0;
}

// Connection set-up and tear-down: one listener, `conns` connections in turn (connect, accept,
// a byte each way, the client's close, then the server's); prints "BENCH name N us" per
// connection when `name` is set.
static int connects(const char* name, int conns) {
  struct sockaddr_in la;
  int l = loopback_listener(&la, 8, "tcp_connect listener");
  if (l < 0) return -1;
  char c = 'x';
  uint64_t t0 = now_ns();
  for (int i = 0; i < conns; ++i) {
    int x = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(x, (struct sockaddr*)&la, sizeof la) < 0) {
      printf("tcp_connect: connect failed at %d\n", i);
      return -1;
    }
    int y = accept(l, 0, 0);
    if (y < 0 || write(x, &c, 1) != 1 || read(y, &c, 1) != 1 || write(y, &c, 1) != 1 ||
        read(x, &c, 1) != 1) {
      printf("tcp_connect: exchange failed at %d\n", i);
      return -1;
    }
    close(x);
    close(y);
  }
  uint64_t t1 = now_ns();
  close(l);
  if (name) printf("BENCH %s %.1f us\n", name, (double)(t1 - t0) / 1e3 / conns);
  return 0;
}

// `conns` idle connections held open over one listener, keep-alive on at both ends (a timer
// each, as a server's clients have), their descriptors in fds[2 * conns]; closes the
// listener. -1 on failure.
static int held(int conns, int* fds) {
  struct sockaddr_in la;
  int l = loopback_listener(&la, 8, "held listener");
  if (l < 0) return -1;
  int one = 1;
  for (int i = 0; i < conns; ++i) {
    int x = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(x, (struct sockaddr*)&la, sizeof la) < 0) {
      printf("held: connect failed at %d\n", i);
      return -1;
    }
    int y = accept(l, 0, 0);
    if (y < 0) {
      printf("held: accept failed at %d\n", i);
      return -1;
    }
    setsockopt(x, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(y, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    fds[2 * i] = x;
    fds[2 * i + 1] = y;
  }
  close(l);
  return 0;
}

int main(int argc, char** argv) {
  const size_t mib = argc > 1 ? (size_t)atoi(argv[1]) : 64;
  const int rounds = argc > 2 ? atoi(argv[2]) : 2000;
  static const size_t kibs[] = {1, 16, 64, 256};
  for (int nodelay = 0; nodelay < 2; ++nodelay)
    for (size_t k = 0; k < sizeof kibs / sizeof kibs[0]; ++k)
      if (!stream(mib, kibs[k], nodelay)) return 1;
  if (rr("tcp_rr", rounds) < 0 || connects("tcp_connect", rounds / 10 ? rounds / 10 : 1) < 0)
    return 1;
  // The client closes first, so each of these connections waits in TIME-WAIT (for longer
  // than the two rows after it take).
  if (connects(0, 2 * rounds) < 0 || rr("tcp_rr_tw", rounds) < 0 ||
      connects("tcp_connect_tw", rounds / 10 ? rounds / 10 : 1) < 0)
    return 1;
  // The same beside 400 idle connections with keep-alive on: waiting connections must not
  // cost every pass of the stack.
  static int fds[800];
  if (held(400, fds) < 0 || rr("tcp_rr_ka400", rounds) < 0) return 1;
  for (int i = 0; i < 800; ++i) close(fds[i]);

  static char buf[65536];
  pid_t p;
  int r = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in ra;
  memset(&ra, 0, sizeof ra);
  ra.sin_family = AF_INET;
  ra.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t rl = sizeof ra;
  bind(r, (struct sockaddr*)&ra, sizeof ra);
  getsockname(r, (struct sockaddr*)&ra, &rl);
  const int flood = 20000;
  p = fork();
  if (p == 0) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    static char d[1400];
    for (int i = 0; i < flood; ++i) sendto(s, d, sizeof d, 0, (struct sockaddr*)&ra, sizeof ra);
    _exit(0);
  }
  int n = 0;
  for (;;) {
    struct pollfd pf = {r, POLLIN, 0};
    if (poll(&pf, 1, 500) != 1) break;
    if (recv(r, buf, sizeof buf, 0) > 0) ++n;
  }
  waitpid(p, 0, 0);
  close(r);
  printf("BENCH udp_flood %.0f %%\n", 100.0 * n / flood);
  return 0;
}
