// The guest side of 57-net-hostile.sh: three servers for tests/qemu/net_hostile_host.py.
//   net_hostile HOST CTLPORT
//     port 8081: accepts, writes "bye\n" and closes first (each connection's four-tuple then
//                waits in TIME-WAIT here), for ever;
//     port 8082: listens with backlog 512 and accepts nothing until the host's "accept" on
//                the control connection; then takes every connection waiting without
//                blocking and prints "flood: A accepted, E accept errors" (the first error's
//                name after it), and says the same line back;
//     port 8083: accepts one connection, writes "hello\n", reads until it fails or ends and
//                prints "rfc5961: B bytes read, then <ECONNRESET | end of stream | error>".
//   Says "ready" to HOST:CTLPORT once all three listen; ends at the host's "done".
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static struct sockaddr_in addr_of(const char* host, int port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  inet_pton(AF_INET, host, &a.sin_addr);
  return a;
}

static int listener(int port, int backlog) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  struct sockaddr_in a = addr_of("0.0.0.0", port);
  if (l < 0 || bind(l, (struct sockaddr*)&a, sizeof a) < 0 || listen(l, backlog) < 0) {
    fprintf(stderr, "net_hostile: listen on %d: %s\n", port, strerror(errno));
    exit(1);
  }
  return l;
}

static void closing_server(int l) {
  for (;;) {
    int fd = accept(l, 0, 0);
    if (fd < 0) continue;
    if (write(fd, "bye\n", 4) != 4) perror("net_hostile: 8081 write");
    close(fd);
  }
}

static void reader(int l) {
  int fd = accept(l, 0, 0);
  if (fd < 0) {
    perror("net_hostile: 8083 accept");
    exit(1);
  }
  if (write(fd, "hello\n", 6) != 6) perror("net_hostile: 8083 write");
  long total = 0;
  char b[4096];
  for (;;) {
    ssize_t n = read(fd, b, sizeof b);
    if (n > 0) {
      total += n;
      continue;
    }
    printf("rfc5961: %ld bytes read, then %s\n", total,
           n == 0                ? "end of stream"
           : errno == ECONNRESET ? "ECONNRESET"
                                 : strerror(errno));
    fflush(stdout);
    exit(0);
  }
}

static int read_line(int fd, char* b, size_t cap) {
  size_t n = 0;
  while (n + 1 < cap) {
    ssize_t r = read(fd, b + n, 1);
    if (r <= 0) return -1;
    if (b[n] == '\n') break;
    ++n;
  }
  b[n] = 0;
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: net_hostile HOST CTLPORT\n");
    return 2;
  }
  setvbuf(stdout, 0, _IOLBF, 0);
  int closing = listener(8081, 16), flood = listener(8082, 512), rst = listener(8083, 4);
  pid_t kids[2];
  if ((kids[0] = fork()) == 0) closing_server(closing);
  if ((kids[1] = fork()) == 0) reader(rst);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in h = addr_of(argv[1], atoi(argv[2]));
  if (connect(c, (struct sockaddr*)&h, sizeof h) < 0 || write(c, "ready\n", 6) != 6) {
    perror("net_hostile: control");
    return 1;
  }
  char line[256];
  while (read_line(c, line, sizeof line) == 0) {
    if (!strcmp(line, "done")) break;
    if (strcmp(line, "accept")) continue;
    // Everything that completed its handshake, and nothing else: no error on the way.
    fcntl(flood, F_SETFL, O_NONBLOCK);
    int accepted = 0, errors = 0, first = 0;
    for (;;) {
      int fd = accept(flood, 0, 0);
      if (fd >= 0) {
        ++accepted;
        close(fd);
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      if (!errors++) first = errno;
      if (errors > 10000) break;
    }
    char out[160];
    int n = snprintf(out, sizeof out, "flood: %d accepted, %d accept errors%s%s\n", accepted,
                     errors, errors ? ", the first " : "", errors ? strerror(first) : "");
    fputs(out, stdout);
    if (write(c, out, (size_t)n) != n) perror("net_hostile: control");
  }
  kill(kids[0], SIGKILL);
  waitpid(kids[0], 0, 0);
  // The reader has ended by now where the reset was taken.
  for (int i = 0; i < 20 && waitpid(kids[1], 0, WNOHANG) == 0; ++i) usleep(100000);
  kill(kids[1], SIGKILL);
  waitpid(kids[1], 0, 0);
  printf("net_hostile: done\n");
  return 0;
}
