// Guest side of tests/qemu/56-net-timers.sh: TCP timers that must fire while this program
// sleeps without a socket call. Against tests/qemu/net_timers_host.py at HOST:PORT:
//   1. a control and a data connection; the data one is filled without blocking until the
//      peer (which does not read) closes its window, the count goes over the control one,
//      and the program sleeps: the peer reads later, and the rest must follow at once;
//   2. one byte, then 100 bytes under TCP_CORK, then sleep: they must leave after 200 ms
//      (the check times them in QEMU's capture; this connection's local port is printed);
//   3. SO_KEEPALIVE with TCP_KEEPIDLE 2 s and TCP_KEEPINTVL 1 s, then sleep: the check
//      finds the probes in QEMU's capture (this connection's local port is printed).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static struct sockaddr_in peer;

static int dial(void) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0 || connect(fd, (struct sockaddr*)&peer, sizeof(peer)) != 0) {
    printf("net_timers: connect: %s\n", strerror(errno));
    exit(1);
  }
  return fd;
}

// Sleeps without any socket call, through signals.
static void rest(double s) {
  struct timespec t = {(time_t)s, (long)((s - (time_t)s) * 1e9)};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

static void put_all(int fd, const void* p, size_t n) {
  if (write(fd, p, n) != (ssize_t)n) {
    printf("net_timers: write: %s\n", strerror(errno));
    exit(1);
  }
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: net_timers HOST PORT HOLD_SECONDS\n");
    return 2;
  }
  setvbuf(stdout, NULL, _IONBF, 0);
  peer.sin_family = AF_INET;
  peer.sin_port = htons((uint16_t)atoi(argv[2]));
  inet_pton(AF_INET, argv[1], &peer.sin_addr);
  const double hold = atof(argv[3]);

  // 1. Data behind a closed window.
  int ctl = dial();
  // A send buffer of 64 KiB (Linux doubles it), so what waits behind the window is small.
  int data = socket(AF_INET, SOCK_STREAM, 0);
  int sndbuf = 65536;
  setsockopt(data, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
  if (connect(data, (struct sockaddr*)&peer, sizeof(peer)) != 0) {
    printf("net_timers: connect: %s\n", strerror(errno));
    return 1;
  }
  fcntl(data, F_SETFL, fcntl(data, F_GETFL) | O_NONBLOCK);
  static char chunk[65536];
  for (size_t i = 0; i < sizeof(chunk); ++i) chunk[i] = (char)('a' + i % 26);
  size_t total = 0;
  int idle_rounds = 0;
  while (idle_rounds < 20) {
    ssize_t n = write(data, chunk, sizeof(chunk));
    if (n > 0) {
      total += (size_t)n;
      idle_rounds = 0;
    } else if (n < 0 && errno == EAGAIN) {
      ++idle_rounds;  // the window may still be closing
      rest(0.05);
    } else {
      printf("net_timers: write: %s\n", strerror(errno));
      return 1;
    }
  }
  char line[64];
  int len = snprintf(line, sizeof(line), "%zu\n", total);
  put_all(ctl, line, (size_t)len);
  printf("zero-window: %zu bytes written, sleeping\n", total);
  rest(hold + 4);
  close(data);
  close(ctl);

  // 2. The cork's 200 ms.
  int c = dial();
  struct sockaddr_in me;
  socklen_t ml = sizeof(me);
  getsockname(c, (struct sockaddr*)&me, &ml);
  printf("cork: local port %d\n", ntohs(me.sin_port));
  int on = 1;
  put_all(c, "A", 1);
  setsockopt(c, IPPROTO_TCP, TCP_CORK, &on, sizeof(on));
  memset(chunk, 'c', 100);
  put_all(c, chunk, 100);
  rest(3);
  close(c);

  // 3. Keep-alive.
  int k = dial();
  int idle = 2, intvl = 1;
  setsockopt(k, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  setsockopt(k, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, sizeof(intvl));
  setsockopt(k, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  ml = sizeof(me);
  getsockname(k, (struct sockaddr*)&me, &ml);
  printf("keep-alive: local port %d\n", ntohs(me.sin_port));
  rest(3.5);
  close(k);
  printf("net_timers: done\n");
  return 0;
}
