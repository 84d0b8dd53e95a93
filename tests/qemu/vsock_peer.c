/* The guest side of tests/qemu/51-vhost-vsock.sh: vsock streams to the host (context id 2)
   through the system calls. Runs as the first process and prints one "vsock:" line per
   check, then "vsock: done, N failed".
   - port 5000, first connection: 1 MiB to the host, shutdown(SHUT_WR); the host answers
     with the FNV-1a sum of what it read and 1 MiB of its own, then closes (read gives 0);
   - port 5001 (nobody listens): ECONNREFUSED;
   - port 5000, second connection, non-blocking: EINPROGRESS, poll for POLLOUT, SO_ERROR 0,
     poll for POLLIN, "ready", then end of stream with POLLRDHUP;
   - guest port 6000: listen, accept the host's connection, "hello guest" / "hello host". */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#ifndef AF_VSOCK
#define AF_VSOCK 40
#endif
#ifndef POLLRDHUP
#define POLLRDHUP 0x2000
#endif

struct vm_addr {
  unsigned short family, reserved;
  unsigned int port, cid;
  unsigned char zero[4];
};

static int failed;

static void check(int ok, const char* what) {
  printf("vsock: %s: %s\n", what, ok ? "ok" : "FAILED");
  if (!ok) {
    printf("vsock:   errno %d (%s)\n", errno, strerror(errno));
    ++failed;
  }
  fflush(stdout);
}

static struct vm_addr addr(unsigned cid, unsigned port) {
  struct vm_addr a;
  memset(&a, 0, sizeof a);
  a.family = AF_VSOCK;
  a.cid = cid;
  a.port = port;
  return a;
}

static uint64_t lcg(uint64_t* x) {
  *x = *x * 6364136223846793005ull + 1442695040888963407ull;
  return *x >> 56;
}

static uint64_t fnv(uint64_t h, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

static int read_full(int fd, unsigned char* p, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, n - got);
    if (r <= 0) return -1;
    got += (size_t)r;
  }
  return 0;
}

#define MIB (1024 * 1024)
static unsigned char buf[MIB];

static void bulk(void) {
  int s = socket(AF_VSOCK, SOCK_STREAM, 0);
  struct vm_addr a = addr(2, 5000);
  check(s >= 0 && connect(s, (struct sockaddr*)&a, sizeof a) == 0, "connect to host port 5000");
  uint64_t x = 1, sum = 14695981039346656037ull;
  for (size_t i = 0; i < MIB; ++i) buf[i] = (unsigned char)lcg(&x);
  sum = fnv(sum, buf, MIB);
  size_t sent = 0;
  while (sent < MIB) {
    ssize_t w = write(s, buf + sent, MIB - sent);
    if (w <= 0) break;
    sent += (size_t)w;
  }
  check(sent == MIB, "1 MiB sent");
  check(shutdown(s, SHUT_WR) == 0, "shutdown(SHUT_WR)");
  uint64_t theirs = 0;
  check(read_full(s, (unsigned char*)&theirs, 8) == 0 && theirs == sum, "host's sum of 1 MiB");
  check(read_full(s, buf, MIB) == 0, "1 MiB received after SHUT_WR");
  x = 2;
  int same = 1;
  for (size_t i = 0; i < MIB; ++i) same &= buf[i] == (unsigned char)lcg(&x);
  check(same, "received bytes match");
  check(read(s, buf, 16) == 0, "end of stream");
  close(s);
}

static void refused(void) {
  int s = socket(AF_VSOCK, SOCK_STREAM, 0);
  struct vm_addr a = addr(2, 5001);
  errno = 0;
  check(connect(s, (struct sockaddr*)&a, sizeof a) < 0 && errno == ECONNREFUSED,
        "connect to a closed port: ECONNREFUSED");
  close(s);
}

static void nonblocking(void) {
  int s = socket(AF_VSOCK, SOCK_STREAM | SOCK_NONBLOCK, 0);
  struct vm_addr a = addr(2, 5000);
  errno = 0;
  int r = connect(s, (struct sockaddr*)&a, sizeof a);
  check(r == 0 || errno == EINPROGRESS, "non-blocking connect: EINPROGRESS");
  struct pollfd p = {s, POLLOUT, 0};
  check(poll(&p, 1, 10000) == 1 && (p.revents & POLLOUT), "poll: POLLOUT once connected");
  int err = -1;
  socklen_t len = sizeof err;
  check(getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0, "SO_ERROR 0");
  p.events = POLLIN;
  check(poll(&p, 1, 10000) == 1 && (p.revents & POLLIN), "poll: POLLIN with data");
  char got[8] = {0};
  check(read(s, got, 5) == 5 && memcmp(got, "ready", 5) == 0, "read \"ready\"");
  p.events = POLLIN | POLLRDHUP;
  check(poll(&p, 1, 10000) == 1 && (p.revents & POLLRDHUP), "poll: POLLRDHUP after the close");
  check(read(s, got, 8) == 0, "end of stream");
  errno = 0;
  check(read(s, got, 8) == 0 || errno == ECONNRESET, "read after the end: 0");
  close(s);
}

static void listening(void) {
  int l = socket(AF_VSOCK, SOCK_STREAM, 0);
  struct vm_addr a = addr(-1U, 6000);
  check(bind(l, (struct sockaddr*)&a, sizeof a) == 0 && listen(l, 4) == 0, "listen on port 6000");
  struct vm_addr peer;
  socklen_t len = sizeof peer;
  int c = accept(l, (struct sockaddr*)&peer, &len);
  check(c >= 0 && peer.cid == 2, "accept the host's connection");
  char got[16] = {0};
  check(read_full(c, (unsigned char*)got, 11) == 0 && memcmp(got, "hello guest", 11) == 0,
        "read \"hello guest\"");
  check(write(c, "hello host", 10) == 10, "write \"hello host\"");
  close(c);
  close(l);
}

int main(void) {
  bulk();
  refused();
  nonblocking();
  listening();
  printf("vsock: done, %d failed\n", failed);
  fflush(stdout);
  return 0;
}
