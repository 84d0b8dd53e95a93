// The guest side of 58-net-idle.sh: many idle connections from the host, then a request on
// each.
//   net_idle HOST CTLPORT PORT N
//     listens on PORT (backlog 4096), reads MemFree and says "ready" to HOST:CTLPORT; the host
//     then opens N connections. Accepts them (ending the wait after 60 s without a new one),
//     lets them lie idle 2 s, reads MemFree again and prints
//       "idle: K accepted, MemFree down D KiB, P bytes a connection"
//     then says "accepted K" on the control connection. The host sends one request line on
//     every connection; each is answered with a 200-byte line ending in the request's text.
//     Prints "idle: S served" once every connection is served (or after 60 s without one).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: net_idle HOST CTLPORT PORT N\n");
    return 2;
  }
  const int n = atoi(argv[4]);
  struct rlimit rl = {(rlim_t)n + 64, (rlim_t)n + 64};
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) perror("idle: RLIMIT_NOFILE");
  int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[3]))};
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(l, (struct sockaddr*)&a, sizeof a) < 0 || listen(l, 4096) < 0) {
    perror("idle: listen");
    return 1;
  }
  int c = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in h = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(argv[2]))};
  inet_pton(AF_INET, argv[1], &h.sin_addr);
  if (connect(c, (struct sockaddr*)&h, sizeof h) < 0) {
    perror("idle: control");
    return 1;
  }
  sleep(1);
  const long before = mem_free_kib();
  if (write(c, "ready\n", 6) != 6) return 1;
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = l};
  epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  int* fds = calloc((size_t)n, sizeof(int));
  int got = 0;
  struct epoll_event evs[64];
  while (got < n) {
    if (epoll_wait(ep, evs, 64, 60000) <= 0) break;
    for (;;) {
      int fd = accept4(l, 0, 0, SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno != EAGAIN) perror("idle: accept");
        break;
      }
      if (got < n) fds[got++] = fd;
    }
  }
  sleep(2);
  const long after = mem_free_kib();
  const long drop = before - after;
  printf("idle: %d accepted, MemFree down %ld KiB, %ld bytes a connection\n", got, drop,
         got ? drop * 1024 / got : 0);
  fflush(stdout);
  char word[32];
  int len = snprintf(word, sizeof word, "accepted %d\n", got);
  if (write(c, word, (size_t)len) != len) return 1;
  epoll_ctl(ep, EPOLL_CTL_DEL, l, 0);
  for (int i = 0; i < got; ++i) {
    struct epoll_event e = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
    epoll_ctl(ep, EPOLL_CTL_ADD, fds[i], &e);
  }
  static char reply[200];
  memset(reply, 'r', sizeof reply);
  int served = 0;
  while (served < got) {
    int k = epoll_wait(ep, evs, 64, 60000);
    if (k <= 0) break;
    for (int j = 0; j < k; ++j) {
      const int fd = fds[evs[j].data.u32];
      char req[64];
      ssize_t r = read(fd, req, sizeof req);
      if (r <= 0 && !(r < 0 && errno == EAGAIN)) {
        epoll_ctl(ep, EPOLL_CTL_DEL, fd, 0);
        continue;
      }
      if (r <= 0) continue;
      // The reply ends with the request's bytes, so the host knows each came from its own.
      const size_t tail = (size_t)r < sizeof reply ? (size_t)r : sizeof reply;
      memcpy(reply + sizeof reply - tail, req, tail);
      if (write(fd, reply, sizeof reply) == (ssize_t)sizeof reply) ++served;
      epoll_ctl(ep, EPOLL_CTL_DEL, fd, 0);
    }
  }
  printf("idle: %d served\n", served);
  fflush(stdout);
  if (read(c, word, sizeof word) < 0) perror("idle: control");
  for (int i = 0; i < got; ++i) close(fds[i]);
  return got == n && served == n ? 0 : 1;
}
