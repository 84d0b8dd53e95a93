// TCP and UDP sockets over 127.0.0.1: names, connection set-up and refusal, transfers,
// shutdown and end of stream, errors, non-blocking calls and readiness. Prints facts only
// (ports as "non-zero"/"equal"), so the output is the same on Linux and in the guest.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char* en(int e) {
  switch (e) {
    case 0: return "OK";
    case EAGAIN: return "EAGAIN";
    case EINPROGRESS: return "EINPROGRESS";
    case EALREADY: return "EALREADY";
    case EISCONN: return "EISCONN";
    case ECONNREFUSED: return "ECONNREFUSED";
    case ECONNRESET: return "ECONNRESET";
    case EPIPE: return "EPIPE";
    case EADDRINUSE: return "EADDRINUSE";
    case EINVAL: return "EINVAL";
    case ENOTCONN: return "ENOTCONN";
    case EMSGSIZE: return "EMSGSIZE";
    case EAFNOSUPPORT: return "EAFNOSUPPORT";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case EDESTADDRREQ: return "EDESTADDRREQ";
    case ENOPROTOOPT: return "ENOPROTOOPT";
    case EINTR: return "EINTR";
    case EFAULT: return "EFAULT";
    case ECONNABORTED: return "ECONNABORTED";
    default: {
      static char b[32];
      snprintf(b, sizeof b, "errno %d", e);
      return b;
    }
  }
}
// Evaluates expr exactly once, after clearing errno, and prints any negative result as -1 followed
// by the errno name. A result of 5 prints "5 OK" and a failed call prints, for instance, "-1
// EAGAIN". Commas inside expr must sit within parentheses, which is why statement expressions are
// passed as ({ ... }).
#define CHECK(what, expr)                                   \
  do {                                                      \
    errno = 0;                                              \
    long r_ = (long)(expr);                                 \
    printf("%s: %ld %s\n", what, r_ < 0 ? -1L : r_, en(r_ < 0 ? errno : 0)); \
  } while (0)

// Takes the port in host byte order. Port 0 makes a later bind pick a free ephemeral port, which
// port_of then reads back.
static struct sockaddr_in lo(uint16_t port) {
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
// A non-zero peer asks for the remote end, zero for the local one. The port comes back in host
// order, and 0 stands both for a failed call and for a socket that has no port yet.
static uint16_t port_of(int fd, int peer) {
  struct sockaddr_in a;
  socklen_t l = sizeof a;
  if ((peer ? getpeername(fd, (struct sockaddr*)&a, &l) : getsockname(fd, (struct sockaddr*)&a, &l)) < 0)
    return 0;
  return ntohs(a.sin_port);
}
// Returns a static buffer that the next call overwrites, so one printf can use it only once. A
// failure yields the errno name in place of an address, and the printed length is the one the
// kernel stored in l.
static const char* addr_of(int fd, int peer) {
  struct sockaddr_in a;
  socklen_t l = sizeof a;
  static char b[64];
  if ((peer ? getpeername(fd, (struct sockaddr*)&a, &l) : getsockname(fd, (struct sockaddr*)&a, &l)) < 0)
    snprintf(b, sizeof b, "%s", en(errno));
  else
    snprintf(b, sizeof b, "%s len %u", inet_ntoa(a.sin_addr), (unsigned)l);
  return b;
}
// Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
// ns. A handled signal ends the sleep early, since the remainder is not slept again.
static void msleep(int ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, 0);
}
// A listener on 127.0.0.1 with an ephemeral port.
static int listener(uint16_t* port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = lo(0);
  // Without a listener no scenario can go on, so a failure here ends the whole program rather than
  // one section.
  if (bind(s, (struct sockaddr*)&a, sizeof a) < 0 || listen(s, 16) < 0) {
    printf("listener: %s\n", en(errno));
    exit(1);
  }
  *port = port_of(s, 0);
  return s;
}
// The blocking connect returns once the kernel has completed the handshake into the listener's
// queue, with no accept needed. The descriptor is returned even when connect fails, so the caller
// closes it in both cases.
static int dial(uint16_t port) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = lo(port);
  if (connect(c, (struct sockaddr*)&a, sizeof a) < 0) printf("dial: %s\n", en(errno));
  return c;
}
// Connects first and accepts second in the same thread, relying on the listen queue to hold the
// connection in between. The queue of l must be empty beforehand, or accept would hand back an
// older connection than the one just dialled.
static int pair(int l, uint16_t port, int* server) {
  int c = dial(port);
  *server = accept(l, 0, 0);
  return c;
}

// Reading SO_ERROR also clears it, so each call consumes the pending error and a second call shows
// whether it was reported once. If getsockopt itself fails the result is a negated errno, which en
// prints as a negative number.
static int so_error(int fd) {
  int v = -1;
  socklen_t vl = sizeof v;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &v, &vl) < 0) return -errno;
  return v;
}

static void names(void) {
  puts("== names");
  uint16_t port;
  int l = listener(&port);
  printf("listener port %s, %s\n", port ? "non-zero" : "zero", addr_of(l, 0));
  // A listener has a local name but no peer, so this line carries an errno name instead of an
  // address.
  printf("listener peer: %s\n", addr_of(l, 1));
  int fresh = socket(AF_INET, SOCK_STREAM, 0);
  printf("fresh socket: %s port %u\n", addr_of(fresh, 0), port_of(fresh, 0));
  CHECK("accept on a socket not listening", accept(fresh, 0, 0));
  close(fresh);
  int c = dial(port);
  struct sockaddr_in from;
  socklen_t fl = sizeof from;
  int s = accept(l, (struct sockaddr*)&from, &fl);
  // Only the word "fd" is printed for success, since descriptor numbers may differ between
  // systems. The port check ties the address accept filled in to the client's own local port.
  printf("accept: %s, from port %s\n", s >= 0 ? "fd" : en(errno),
         ntohs(from.sin_port) == port_of(c, 0) ? "equal" : "differs");
  printf("client local %s, port %s\n", addr_of(c, 0), port_of(c, 0) ? "non-zero" : "zero");
  printf("client peer port %s\n", port_of(c, 1) == port ? "equal" : "differs");
  printf("accepted local %s, port %s\n", addr_of(s, 0), port_of(s, 0) == port ? "equal" : "differs");
  printf("accepted peer port %s\n", port_of(s, 1) == port_of(c, 0) ? "equal" : "differs");
  // The next calls misuse a live connection: connecting it again, then listening on either end.
  // The exchange after them shows that the refused calls left the stream intact.
  CHECK("connect again", ({ struct sockaddr_in a = lo(port); connect(c, (struct sockaddr*)&a, sizeof a); }));
  CHECK("listen connected", listen(c, 4));
  CHECK("listen accepted", listen(s, 4));
  CHECK("still connected", send(c, "x", 1, 0) + recv(s, (char[4]){0}, 4, 0));
  CHECK("bind connected", ({ struct sockaddr_in a = lo(0); bind(c, (struct sockaddr*)&a, sizeof a); }));
  struct sockaddr_in6 six;
  memset(&six, 0, sizeof six);
  six.sin6_family = AF_INET6;
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  CHECK("udp listen", listen(u, 1));
  close(u);
  close(s);
  close(c);
  close(l);
}

static void transfer(void) {
  puts("== transfer");
  uint16_t port;
  int l = listener(&port);
  int s, c = pair(l, port, &s);
  CHECK("send hello", send(c, "hello", 5, 0));
  char buf[64];
  // MSG_PEEK copies bytes without removing them, so this reports 3 and the following recv still
  // gets all 5 bytes of "hello".
  CHECK("peek", recv(s, buf, 3, MSG_PEEK));
  CHECK("recv", recv(s, buf, sizeof buf, 0));
  printf("data %.5s\n", buf);
  CHECK("recv dontwait empty", recv(s, buf, sizeof buf, MSG_DONTWAIT));
  CHECK("recv MSG_OOB without urgent data", recv(s, buf, sizeof buf, MSG_OOB | MSG_DONTWAIT));
  CHECK("write back", write(s, "world!", 6));
  CHECK("read", read(c, buf, sizeof buf));
  // MSG_WAITALL across two writes 100 ms apart.
  pid_t p = fork();
  // The child shares the connection through its inherited descriptors. Its exit drops only its own
  // copies, so the parent's ends stay connected.
  if (p == 0) {
    send(s, "abc", 3, 0);
    msleep(100);
    send(s, "def", 3, 0);
    _exit(0);
  }
  // Clearing the buffer first guarantees a terminating zero after the 6 bytes, because the next
  // printf uses %s.
  memset(buf, 0, sizeof buf);
  // Without MSG_WAITALL this would return 3 as soon as "abc" arrived; with it the call waits out
  // the 100 ms gap and returns 6.
  CHECK("recv waitall", recv(c, buf, 6, MSG_WAITALL));
  printf("data %s\n", buf);
  waitpid(p, 0, 0);
  // SO_RCVTIMEO 200 ms.
  struct timeval tv = {0, 200000};
  // The time-out stays on c until it is closed, so it also bounds the later receives on this
  // connection.
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  CHECK("recv with time-out", recv(c, buf, sizeof buf, 0));
  clock_gettime(CLOCK_MONOTONIC, &t1);
  // The nanosecond difference may be negative and is made up for by the seconds. From 1.950 s to
  // 2.151 s gives 1000 + (-799) = 201 ms. The test below asks for only 150 of the 200 ms, leaving
  // room for coarse timers.
  long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
  printf("waited at least 150 ms: %s\n", ms >= 150 ? "yes" : "no");
  int one = 1, v = -1;
  socklen_t vl = sizeof v;
  CHECK("nodelay on", setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one));
  getsockopt(c, IPPROTO_TCP, TCP_NODELAY, &v, &vl);
  printf("nodelay %s\n", v ? "on" : "off");
  CHECK("keepalive on", setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one));
  getsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &v, &vl);
  printf("keepalive %s\n", v ? "on" : "off");
  getsockopt(c, SOL_SOCKET, SO_ERROR, &v, &vl);
  printf("so_error %s\n", en(v));
  // Half close: the peer sees the end, the other direction still works.
  CHECK("shutdown wr", shutdown(c, SHUT_WR));
  CHECK("server sees eof", recv(s, buf, sizeof buf, 0));
  // c has shut down its sending side, so this fails with EPIPE, and MSG_NOSIGNAL keeps the signal
  // from being raised. Only this direction is closed, so the server can still send "late".
  CHECK("send after shutdown", send(c, "x", 1, MSG_NOSIGNAL));
  CHECK("server still sends", send(s, "late", 4, 0));
  CHECK("client receives", recv(c, buf, sizeof buf, 0));
  // End of stream counts as readable, so POLLIN is set together with POLLRDHUP. POLLHUP needs both
  // directions closed, and s has not yet closed its own.
  struct pollfd pf = {s, POLLIN | POLLOUT | POLLRDHUP, 0};
  poll(&pf, 1, 0);
  printf("server after peer's FIN: in %d out %d rdhup %d hup %d\n", !!(pf.revents & POLLIN),
         !!(pf.revents & POLLOUT), !!(pf.revents & POLLRDHUP), !!(pf.revents & POLLHUP));
  close(s);
  CHECK("client eof", recv(c, buf, sizeof buf, 0));
  close(c);
  // Send after the peer closed: the first is taken, the reset makes the next EPIPE.
  c = pair(l, port, &s);
  // Nothing is unread on s, so its close sends a FIN rather than a reset and the client first sees
  // an ordinary end of stream.
  close(s);
  msleep(50);
  CHECK("recv after peer close", recv(c, buf, sizeof buf, 0));
  CHECK("send after peer close", send(c, "x", 1, MSG_NOSIGNAL));
  // Gives the reset provoked by the first send time to come back; without the pause the second
  // send could be taken as well.
  msleep(50);
  CHECK("send again", send(c, "x", 1, MSG_NOSIGNAL));
  CHECK("recv at the end", recv(c, buf, sizeof buf, 0));
  close(c);
  close(l);
}

// Checks ordering and integrity of a 4 MiB stream while writer and reader run at once. They need
// separate processes, because one blocking thread would fill the socket buffers and stall before
// it read anything.
static void bulk(void) {
  puts("== bulk");
  uint16_t port;
  int l = listener(&port);
  int s, c = pair(l, port, &s);
  const size_t total = 4u << 20;
  pid_t p = fork();
  if (p == 0) {
    static unsigned char b[65536];
    size_t off = 0;
    while (off < total) {
      // Each byte depends on its stream offset k = off + i, so lost, repeated or reordered data
      // shows up. The shifted term stops the pattern from repeating every 256 bytes: k = 0 gives
      // 0, while k = 2048 gives 14336 + 1, which is 1 modulo 256.
      for (size_t i = 0; i < sizeof b; ++i) b[i] = (unsigned char)((off + i) * 7 + ((off + i) >> 11));
      ssize_t n = write(c, b, sizeof b);
      // The total is 64 blocks of 65536 bytes. A blocking write is expected to take a whole block,
      // and a short one ends the child with status 2, printed later as "writer 2".
      if (n != (ssize_t)sizeof b) _exit(2);
      off += sizeof b;
    }
    close(c);
    _exit(0);
  }
  // The parent has to drop its copy of c. Otherwise the child's close would not end the stream,
  // and the loop below would stop only when poll timed out.
  close(c);
  uint64_t sum = 0, got = 0, bad = 0;
  // 30000 does not divide 65536, so full reads straddle the boundaries of the writer's blocks.
  static unsigned char b[30000];
  for (;;) {
    struct pollfd pf = {s, POLLIN, 0};
    // A stalled stream ends the loop after 10 s with a short byte count instead of hanging here.
    if (poll(&pf, 1, 10000) != 1) break;
    ssize_t n = read(s, b, sizeof b);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      // got is the offset of the first byte of this read and must stay unchanged until the loop is
      // done; it is advanced only afterwards.
      size_t k = got + i;
      if (b[i] != (unsigned char)(k * 7 + (k >> 11))) ++bad;
      // Multiplying before adding makes the checksum depend on the order of the bytes; it wraps
      // modulo 2^64.
      sum = sum * 31 + b[i];
    }
    got += n;
  }
  int st;
  waitpid(p, &st, 0);
  printf("received %llu bytes, %llu wrong, checksum %016llx, writer %d\n",
         (unsigned long long)got, (unsigned long long)bad, (unsigned long long)sum,
         WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  close(s);
  close(l);
}

static void errors(void) {
  puts("== errors");
  // A port nobody listens on: take one, then let it go.
  int t = socket(AF_INET, SOCK_STREAM, 0);
  // Binding to port 0 and reading the port back yields a number that was free a moment ago. Once t
  // is closed nothing listens there, so both connects below are refused.
  struct sockaddr_in a = lo(0);
  bind(t, (struct sockaddr*)&a, sizeof a);
  uint16_t dead = port_of(t, 0);
  close(t);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  a = lo(dead);
  CHECK("connect refused", connect(c, (struct sockaddr*)&a, sizeof a));
  close(c);
  // Non-blocking connect, refused.
  c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  // The call can only start the handshake, so the refusal surfaces through poll and SO_ERROR
  // rather than as this return value.
  CHECK("nonblocking connect refused", connect(c, (struct sockaddr*)&a, sizeof a));
  struct pollfd pf = {c, POLLOUT, 0};
  CHECK("poll", poll(&pf, 1, 2000));
  printf("revents out %d err %d hup %d\n", !!(pf.revents & POLLOUT), !!(pf.revents & POLLERR),
         !!(pf.revents & POLLHUP));
  int v = -1;
  socklen_t vl = sizeof v;
  getsockopt(c, SOL_SOCKET, SO_ERROR, &v, &vl);
  printf("so_error %s\n", en(v));
  // The previous read took the error away, so this one finds none.
  getsockopt(c, SOL_SOCKET, SO_ERROR, &v, &vl);
  printf("so_error again %s\n", en(v));
  close(c);
  // Non-blocking connect to a listener.
  uint16_t port;
  int l = listener(&port);
  c = socket(AF_INET, SOCK_STREAM, 0);
  // F_SETFL replaces all the status flags, which is harmless on a new socket with none set. The
  // first connect used SOCK_NONBLOCK, so both ways of getting a non-blocking socket are exercised.
  fcntl(c, F_SETFL, O_NONBLOCK);
  a = lo(port);
  CHECK("nonblocking connect", connect(c, (struct sockaddr*)&a, sizeof a));
  pf.fd = c;
  pf.events = POLLOUT;
  CHECK("poll", poll(&pf, 1, 2000));
  printf("revents out %d err %d\n", !!(pf.revents & POLLOUT), !!(pf.revents & POLLERR));
  getsockopt(c, SOL_SOCKET, SO_ERROR, &v, &vl);
  printf("so_error %s\n", en(v));
  // On Linux the first connect after a finished non-blocking handshake reports its success with 0,
  // and only the one after that gives EISCONN.
  CHECK("connect once more", connect(c, (struct sockaddr*)&a, sizeof a));
  CHECK("and again", connect(c, (struct sockaddr*)&a, sizeof a));
  int s = accept(l, 0, 0);
  char buf[16];
  CHECK("nonblocking recv", recv(c, buf, sizeof buf, 0));
  // epoll on a listener and a connection.
  int ep = epoll_create1(0);
  // Both descriptors are watched for input by level, so accepting the pending connection further
  // down is what silences the listener. After that the "q" makes s the only ready descriptor.
  struct epoll_event ev = {EPOLLIN, {.fd = l}}, out[4];
  epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  ev.data.fd = s;
  epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
  CHECK("epoll idle", epoll_wait(ep, out, 4, 0));
  int c2 = dial(port);
  CHECK("epoll pending connection", epoll_wait(ep, out, 4, 1000));
  printf("ready is listener %d\n", out[0].data.fd == l);
  int s2 = accept(l, 0, 0);
  send(c, "q", 1, 0);
  CHECK("epoll data", epoll_wait(ep, out, 4, 1000));
  printf("ready is connection %d\n", out[0].data.fd == s);
  close(ep);
  close(s2);
  close(c2);
  close(s);
  close(c);
  // EADDRINUSE: a bound port, a listener's port, TIME-WAIT with and without SO_REUSEADDR.
  int b = socket(AF_INET, SOCK_STREAM, 0);
  a = lo(port);
  // l is still open on this port, so the bind conflicts with it.
  CHECK("bind a listened port", bind(b, (struct sockaddr*)&a, sizeof a));
  close(b);
  close(l);
  // A listener with SO_REUSEADDR (its connections inherit it, as the TIME-WAIT rule needs).
  int one = 1;
  l = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  a = lo(0);
  bind(l, (struct sockaddr*)&a, sizeof a);
  listen(l, 4);
  port = port_of(l, 0);
  a = lo(port);
  c = pair(l, port, &s);
  // Closing the listener first leaves only the connection's own state holding the port, so the
  // binds below test TIME-WAIT and not a live listener.
  close(l);
  close(s);  // the server closes first: its side ends in TIME-WAIT
  // Lets the server's FIN arrive before the client closes. That keeps the server the side that
  // closed first, and TIME-WAIT stays with the side that closes first.
  msleep(50);
  close(c);
  msleep(50);
  b = socket(AF_INET, SOCK_STREAM, 0);
  CHECK("bind over TIME-WAIT", bind(b, (struct sockaddr*)&a, sizeof a));
  close(b);
  b = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(b, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Here the new socket has SO_REUSEADDR and so had the old connection, through its listener. Both
  // are needed, and the listen and echo that follow show the port is fully usable.
  CHECK("bind over TIME-WAIT with SO_REUSEADDR", bind(b, (struct sockaddr*)&a, sizeof a));
  CHECK("listen there", listen(b, 4));
  c = dial(port);
  s = accept(b, 0, 0);
  CHECK("echo there", send(c, "z", 1, 0) + recv(s, buf, 1, 0));
  close(s);
  close(c);
  close(b);
  // TCP and UDP share a port number; two UDP sockets do not.
  int u1 = socket(AF_INET, SOCK_DGRAM, 0), u2 = socket(AF_INET, SOCK_DGRAM, 0);
  int tc = socket(AF_INET, SOCK_STREAM, 0);
  a = lo(0);
  bind(tc, (struct sockaddr*)&a, sizeof a);
  a = lo(port_of(tc, 0));
  CHECK("udp on the tcp port", bind(u1, (struct sockaddr*)&a, sizeof a));
  CHECK("second udp on the port", bind(u2, (struct sockaddr*)&a, sizeof a));
  struct sockaddr_in any = a;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  CHECK("udp wildcard on the port", bind(u2, (struct sockaddr*)&any, sizeof any));
  close(u1);
  close(u2);
  close(tc);
}

static void udp(void) {
  puts("== udp");
  // Before any bind: writable (a send binds it), nothing to read.
  int fresh = socket(AF_INET, SOCK_DGRAM, 0);
  struct pollfd fp = {fresh, POLLIN | POLLOUT, 0};
  CHECK("poll unbound", poll(&fp, 1, 0));
  printf("poll in %d out %d\n", !!(fp.revents & POLLIN), !!(fp.revents & POLLOUT));
  close(fresh);
  int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in sa = lo(0);
  // bind does not change sa, whose port is 0, so every socket bound with it gets an ephemeral port
  // of its own.
  bind(a, (struct sockaddr*)&sa, sizeof sa);
  bind(b, (struct sockaddr*)&sa, sizeof sa);
  struct sockaddr_in to = lo(port_of(b, 0));
  char buf[256];
  CHECK("sendto", sendto(a, "ping", 4, 0, (struct sockaddr*)&to, sizeof to));
  struct sockaddr_in from;
  socklen_t fl = sizeof from;
  CHECK("recvfrom", recvfrom(b, buf, sizeof buf, 0, (struct sockaddr*)&from, &fl));
  printf("sender port %s, addr %s, len %u\n", ntohs(from.sin_port) == port_of(a, 0) ? "equal" : "differs",
         inet_ntoa(from.sin_addr), (unsigned)fl);
  // An empty datagram is a real message. The matching receive returns 0, which for UDP does not
  // mean the end of a stream.
  CHECK("empty datagram", sendto(a, "", 0, 0, (struct sockaddr*)&to, sizeof to));
  CHECK("receive it", recv(b, buf, sizeof buf, 0));
  CHECK("long datagram", sendto(a, "0123456789", 10, 0, (struct sockaddr*)&to, sizeof to));
  // Only 4 of the 10 bytes fit. The rest of the datagram is dropped, not kept for the next call,
  // and the loss is shown by MSG_TRUNC in msg_flags.
  struct iovec iov = {buf, 4};
  struct msghdr m;
  memset(&m, 0, sizeof m);
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  CHECK("recvmsg into 4", recvmsg(b, &m, 0));
  printf("msg_flags trunc %d\n", !!(m.msg_flags & MSG_TRUNC));
  sendto(a, "0123456789", 10, 0, (struct sockaddr*)&to, sizeof to);
  // Passed as an input flag, MSG_TRUNC makes recv return the datagram's full length, 10, although
  // only 4 bytes are stored.
  CHECK("recv MSG_TRUNC into 4", recv(b, buf, 4, MSG_TRUNC));
  sendto(a, "peeked", 6, 0, (struct sockaddr*)&to, sizeof to);
  CHECK("peek", recv(b, buf, sizeof buf, MSG_PEEK));
  CHECK("read", read(b, buf, sizeof buf));
  CHECK("dontwait empty", recv(b, buf, sizeof buf, MSG_DONTWAIT));
  // One byte over the limit for IPv4: 65535 less a 20-byte IP header and an 8-byte UDP header
  // leaves 65507. The send fails with EMSGSIZE and nothing reaches b.
  static char big[65508];
  CHECK("65508 bytes", sendto(a, big, sizeof big, 0, (struct sockaddr*)&to, sizeof to));
  // A connected socket takes its peer's datagrams only.
  int c = socket(AF_INET, SOCK_DGRAM, 0);
  bind(c, (struct sockaddr*)&sa, sizeof sa);
  struct sockaddr_in pa = lo(port_of(a, 0));
  CHECK("connect", connect(b, (struct sockaddr*)&pa, sizeof pa));
  printf("peer port %s\n", port_of(b, 1) == port_of(a, 0) ? "equal" : "differs");
  // Sent before "friend", so if the peer filter did not drop it, the receive below would return
  // its 8 bytes first.
  sendto(c, "stranger", 8, 0, (struct sockaddr*)&to, sizeof to);
  sendto(a, "friend", 6, 0, (struct sockaddr*)&to, sizeof to);
  memset(buf, 0, sizeof buf);
  CHECK("recv connected", recv(b, buf, sizeof buf, 0));
  printf("data %s\n", buf);
  CHECK("send connected", send(b, "back", 4, 0));
  CHECK("recv on a", recv(a, buf, sizeof buf, 0));
  struct pollfd pf = {a, POLLIN | POLLOUT, 0};
  poll(&pf, 1, 0);
  printf("poll in %d out %d\n", !!(pf.revents & POLLIN), !!(pf.revents & POLLOUT));
  sendto(b, "x", 1, 0, (struct sockaddr*)&pa, sizeof pa);
  CHECK("poll with a datagram", poll(&pf, 1, 1000));
  printf("poll in %d out %d\n", !!(pf.revents & POLLIN), !!(pf.revents & POLLOUT));
  close(a);
  close(b);
  close(c);
  // A peer port where no socket listens: loopback answers port-unreachable, and the next
  // call on the connected socket reports it once.
  int gone = socket(AF_INET, SOCK_DGRAM, 0);
  bind(gone, (struct sockaddr*)&sa, sizeof sa);
  struct sockaddr_in closed = lo(port_of(gone, 0));
  close(gone);
  int d = socket(AF_INET, SOCK_DGRAM, 0);
  CHECK("connect to a closed port", connect(d, (struct sockaddr*)&closed, sizeof closed));
  // The send itself succeeds, since the refusal only comes back afterwards; the sleep gives it
  // time to arrive.
  CHECK("send to a closed port", send(d, "x", 1, 0));
  msleep(20);
  CHECK("recv after it", recv(d, buf, sizeof buf, MSG_DONTWAIT));
  CHECK("recv again", recv(d, buf, sizeof buf, MSG_DONTWAIT));
  CHECK("send again", send(d, "x", 1, 0));
  msleep(20);
  // This call reports the error left by the previous send and transmits nothing, which is why
  // another send follows to raise a new error for the poll.
  CHECK("send after that", send(d, "x", 1, 0));
  // The error is pending (POLLERR) until SO_ERROR takes it; the next send then goes.
  CHECK("send once more", send(d, "x", 1, 0));
  msleep(20);
  struct pollfd ep = {d, POLLIN | POLLOUT, 0};
  CHECK("poll with the error", poll(&ep, 1, 0));
  printf("poll in %d out %d err %d\n", !!(ep.revents & POLLIN), !!(ep.revents & POLLOUT),
         !!(ep.revents & POLLERR));
  printf("so_error %s\n", en(so_error(d)));
  printf("so_error again %s\n", en(so_error(d)));
  // The two reads of SO_ERROR have emptied the pending error, so a fresh poll should no longer
  // show POLLERR.
  ep.revents = 0;
  poll(&ep, 1, 0);
  printf("poll err %d\n", !!(ep.revents & POLLERR));
  CHECK("send after SO_ERROR", send(d, "x", 1, 0));
  close(d);
}


// Datagrams above the old 1500-byte MTU, up to the largest, arrive whole over loopback.
static void big_datagrams(void) {
  puts("== big datagrams");
  int a = socket(AF_INET, SOCK_DGRAM, 0), b = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in sa = lo(0);
  bind(b, (struct sockaddr*)&sa, sizeof sa);
  // Asks for more than four times the largest datagram, to make room for 65507 bytes plus the
  // kernel's own accounting.
  int big = 300000;
  setsockopt(b, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  struct sockaddr_in to = lo(port_of(b, 0));
  static char out[65507], in[65536];
  for (size_t i = 0; i < sizeof out; ++i) out[i] = (char)(i * 13 + 5);
  // With a 1500-byte MTU, 1472 bytes is the most that fits one packet (1500 - 20 - 8) and 1473 the
  // first size that must be split. 65507 is the largest UDP payload over IPv4.
  const size_t sizes[] = {1472, 1473, 8000, 30000, 65507};
  for (size_t k = 0; k < sizeof sizes / sizeof sizes[0]; ++k) {
    char what[64];
    snprintf(what, sizeof what, "sendto %zu", sizes[k]);
    CHECK(what, sendto(a, out, sizes[k], 0, (struct sockaddr*)&to, sizeof to));
    struct pollfd pf = {b, POLLIN, 0};
    // The wait is bounded and the receive does not block, so a lost datagram prints -1 and the
    // loop carries on. The buffer is larger than any size sent, so a datagram that came out too
    // long would show as well.
    poll(&pf, 1, 2000);
    ssize_t n = recv(b, in, sizeof in, MSG_DONTWAIT);
    printf("received %zd same %d\n", n, n == (ssize_t)sizes[k] && memcmp(in, out, sizes[k]) == 0);
  }
  // 0.0.0.0 is this host: sendto and connect reach 127.0.0.1.
  struct sockaddr_in any = to;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  CHECK("sendto 0.0.0.0", sendto(a, "any", 3, 0, (struct sockaddr*)&any, sizeof any));
  CHECK("recv", recv(b, in, sizeof in, 0));
  CHECK("udp connect 0.0.0.0", connect(a, (struct sockaddr*)&any, sizeof any));
  printf("udp peer %s\n", addr_of(a, 1));
  close(a);
  close(b);
}

// What getsockopt answers: the socket type, the buffer sizes Linux keeps, the segment
// size and the connection's tcp_info.
static void answers(void) {
  puts("== socket answers");
  int t = socket(AF_INET, SOCK_STREAM, 0), u = socket(AF_INET, SOCK_DGRAM, 0);
  int v = 0;
  socklen_t vl = sizeof v;
  CHECK("SO_TYPE tcp", getsockopt(t, SOL_SOCKET, SO_TYPE, &v, &vl));
  printf("type %d len %u\n", v, (unsigned)vl);
  CHECK("SO_TYPE udp", getsockopt(u, SOL_SOCKET, SO_TYPE, &v, &vl));
  printf("type %d\n", v);
  v = 1;
  CHECK("set SO_TYPE", setsockopt(t, SOL_SOCKET, SO_TYPE, &v, sizeof v));
  // The values run from a request below any minimum to a large one. Linux doubles what it is asked
  // for and applies a floor and a ceiling, so 5000 normally reads back as 10000.
  const int asks[] = {1, 5000, 100000};
  for (int k = 0; k < 3; ++k) {
    for (int sock = 0; sock < 2; ++sock) {
      const int fd = sock ? u : t;
      v = asks[k];
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
      int snd = 0, rcv = 0;
      vl = sizeof v;
      getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &vl);
      getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &vl);
      printf("%s asked %d: sndbuf %d rcvbuf %d\n", sock ? "udp" : "tcp", asks[k], snd, rcv);
    }
  }
  close(t);
  t = socket(AF_INET, SOCK_STREAM, 0);
  CHECK("TCP_MAXSEG unconnected", getsockopt(t, IPPROTO_TCP, TCP_MAXSEG, &v, &vl));
  printf("maxseg %d\n", v);
  close(t);
  // A small receive buffer set before the connection is what the peer may send at once.
  uint16_t port;
  int l = listener(&port);
  struct tcp_info ti;
  socklen_t tl = sizeof ti;
  memset(&ti, 0, sizeof ti);
  CHECK("TCP_INFO listener", getsockopt(l, IPPROTO_TCP, TCP_INFO, &ti, &tl));
  printf("state %u\n", ti.tcpi_state);
  int s, c = pair(l, port, &s);
  vl = sizeof v;
  CHECK("TCP_MAXSEG connected", getsockopt(c, IPPROTO_TCP, TCP_MAXSEG, &v, &vl));
  // Loopback's MTU is far above Ethernet's 1500 bytes, so the segment size should exceed the 1460
  // that Ethernet allows. Only the comparison is printed, not the exact size.
  printf("maxseg above 1460: %d\n", v > 1460);
  // The kernel copies at most this many bytes and stores the count back in tl, so the printed
  // length does not grow with newer versions of the structure.
  tl = 104;  // the fields every tcp_info has had
  memset(&ti, 0, sizeof ti);
  CHECK("TCP_INFO", getsockopt(c, IPPROTO_TCP, TCP_INFO, &ti, &tl));
  // v still holds the TCP_MAXSEG answer from above, and the two sources must agree on the segment
  // size; keep v untouched between the two calls.
  printf("len %u state %u rto>0 %d snd_mss %d cwnd>0 %d\n", (unsigned)tl, ti.tcpi_state,
         ti.tcpi_rto > 0, ti.tcpi_snd_mss == (unsigned)v, ti.tcpi_snd_cwnd > 0);
  CHECK("set TCP_INFO", setsockopt(c, IPPROTO_TCP, TCP_INFO, &ti, sizeof ti));
  // connect to 0.0.0.0 reaches the listener on 127.0.0.1.
  int z = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in any = lo(port);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  CHECK("connect 0.0.0.0", connect(z, (struct sockaddr*)&any, sizeof any));
  printf("peer %s\n", addr_of(z, 1));
  int zs = accept(l, 0, 0);
  close(zs);
  close(z);
  close(s);
  close(c);
  close(l);
  close(u);
}

// close() with unread data resets the connection at once; the backlog bounds the queue;
// POLLOUT after EAGAIN waits for real room.
static void limits(void) {
  puts("== limits");
  uint16_t port;
  int l = listener(&port);
  int s, c = pair(l, port, &s);
  send(c, "unread", 6, 0);
  msleep(50);
  struct timespec t0, t1;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  // s still holds 6 unread bytes, so this close sends a reset instead of a FIN. The clock starts
  // just before it, and the poll on c ends when the reset arrives.
  close(s);
  struct pollfd pf = {c, POLLIN, 0};
  poll(&pf, 1, 2000);
  clock_gettime(CLOCK_MONOTONIC, &t1);
  long ms = (t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_nsec - t0.tv_nsec) / 1000000;
  char buf[16];
  CHECK("recv after the peer closed with unread data", recv(c, buf, sizeof buf, 0));
  printf("reset within 200 ms: %d\n", ms < 200);
  close(c);
  close(l);

  // listen(fd, 1): two connections complete, later ones wait.
  int l1 = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = lo(0);
  bind(l1, (struct sockaddr*)&a, sizeof a);
  listen(l1, 1);
  a = lo(port_of(l1, 0));
  int cs[5], done = 0;
  for (int i = 0; i < 5; ++i) {
    cs[i] = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(cs[i], (struct sockaddr*)&a, sizeof a);
  }
  // Long enough for loopback handshakes, yet shorter than the 1 s after which a dropped SYN is
  // sent again, so the connections beyond the backlog are still waiting when they are counted.
  msleep(300);
  for (int i = 0; i < 5; ++i) {
    struct pollfd p = {cs[i], POLLOUT, 0};
    int e = -1;
    socklen_t el = sizeof e;
    poll(&p, 1, 0);
    getsockopt(cs[i], SOL_SOCKET, SO_ERROR, &e, &el);
    // Both tests are needed: a connect still in progress has no error but is not writable, while a
    // failed one is writable but has an error.
    done += (p.revents & POLLOUT) && e == 0;
  }
  printf("listen(fd, 1): %d of 5 connected\n", done);
  int took = 0;
  // With the listener non-blocking, the accept loop ends with a failure once the queue is empty
  // instead of waiting for another connection.
  fcntl(l1, F_SETFL, O_NONBLOCK);
  for (int i = 0; i < 5; ++i) {
    int fd = accept(l1, 0, 0);
    if (fd < 0) break;
    ++took;
    close(fd);
  }
  printf("accepted %d at once\n", took);
  for (int i = 0; i < 5; ++i) close(cs[i]);
  close(l1);

  // A reader that does not read: EAGAIN, then no POLLOUT until it reads.
  l = listener(&port);
  c = pair(l, port, &s);
  fcntl(c, F_SETFL, O_NONBLOCK);
  // Every write leaves at once (no segment held back for an acknowledgement).
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  static char chunk[16384];
  long sent = 0;
  int eagain = 0;
  // The bound stops the loop at about 164 MB (10000 times 16384) should EAGAIN never come. A send
  // may take part of a chunk, so the returned counts are added up.
  for (int i = 0; i < 10000; ++i) {
    ssize_t n = send(c, chunk, sizeof chunk, 0);
    if (n < 0) {
      eagain = errno == EAGAIN;
      break;
    }
    sent += n;
  }
  printf("filled: EAGAIN %d\n", eagain);
  pf.fd = c;
  pf.events = POLLOUT;
  pf.revents = 0;
  CHECK("poll POLLOUT at once", poll(&pf, 1, 0));
  CHECK("poll POLLOUT for 100 ms", poll(&pf, 1, 100));
  // The reader drains everything: room again.
  static char sink[65536];
  long got = 0;
  // The loop stops by count, because c stays open and no end of stream would come; one more recv
  // would block for good.
  while (got < sent) {
    ssize_t n = recv(s, sink, sizeof sink, 0);
    if (n <= 0) break;
    got += n;
  }
  printf("drained all %d\n", got == sent);
  CHECK("poll POLLOUT after the reader read", poll(&pf, 1, 2000));
  close(c);
  close(s);
  close(l);
}

// FIONREAD and TIOCOUTQ on a connection: the bytes waiting to be read, the bytes not yet
// acknowledged; a listener has neither (EINVAL); UDP stays as it was.
static void queues(void) {
  puts("== queues");
  uint16_t port;
  int l = listener(&port);
  int s, c = pair(l, port, &s);
  int n = -1;
  CHECK("FIONREAD empty", ioctl(s, FIONREAD, &n));
  printf("inq %d\n", n);
  send(c, "12345", 5, 0);
  // Leaves time for delivery and for the acknowledgement, so the receiver should have 5 bytes
  // queued and the sender none outstanding.
  msleep(50);
  CHECK("FIONREAD", ioctl(s, FIONREAD, &n));
  printf("inq %d\n", n);
  CHECK("TIOCOUTQ", ioctl(c, TIOCOUTQ, &n));
  printf("outq %d\n", n);
  char buf[8];
  // Takes 2 of the 5 bytes, so the next FIONREAD should give 3.
  recv(s, buf, 2, 0);
  CHECK("FIONREAD after a read", ioctl(s, FIONREAD, &n));
  printf("inq %d\n", n);
  CHECK("FIONREAD listener", ioctl(l, FIONREAD, &n));
  CHECK("TIOCOUTQ listener", ioctl(l, TIOCOUTQ, &n));
  // Address 8 lies in the unmapped first page, so the kernel cannot store the answer there and the
  // call fails with EFAULT.
  CHECK("FIONREAD bad address", ioctl(s, FIONREAD, (int*)8));
  close(c);
  close(s);
  close(l);
}

// A connection takes the listener's TCP_NODELAY, SO_KEEPALIVE, SO_LINGER and time-outs (not
// O_NONBLOCK); a non-blocking connect's socket sends once the handshake is done, with no
// poll or second connect between.
static void inherits(void) {
  puts("== inherits");
  int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0), one = 1;
  setsockopt(l, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(l, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  struct linger lg = {1, 5};
  setsockopt(l, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  struct timeval tv = {3, 0};
  setsockopt(l, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The two time-outs differ, 3 s and 4 s, so an implementation that mixed them up would show in
  // the output.
  tv.tv_sec = 4;
  setsockopt(l, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  struct sockaddr_in a = lo(0);
  bind(l, (struct sockaddr*)&a, sizeof a);
  listen(l, 8);
  uint16_t port = port_of(l, 0);
  int c = dial(port);
  struct pollfd pf = {l, POLLIN, 0};
  // The listener is non-blocking, so accept has to wait until poll reports a connection.
  poll(&pf, 1, 2000);
  int s = accept(l, 0, 0);
  int nd = -1, ka = -1;
  socklen_t vl = sizeof nd;
  getsockopt(s, IPPROTO_TCP, TCP_NODELAY, &nd, &vl);
  getsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &ka, &vl);
  socklen_t ll = sizeof lg;
  // Clears the values set earlier, so what is printed can only come from the accepted socket.
  memset(&lg, 0, sizeof lg);
  getsockopt(s, SOL_SOCKET, SO_LINGER, &lg, &ll);
  struct timeval rt, st;
  socklen_t tl = sizeof rt;
  getsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &rt, &tl);
  getsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &st, &tl);
  printf("accepted: nodelay %d keepalive %d linger %d %d rcvtimeo %ld sndtimeo %ld nonblock %d\n",
         !!nd, !!ka, lg.l_onoff, lg.l_linger, (long)rt.tv_sec, (long)st.tv_sec,
         !!(fcntl(s, F_GETFL) & O_NONBLOCK));
  close(s);
  close(c);
  int f = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  a = lo(port);
  CHECK("nonblocking connect", connect(f, (struct sockaddr*)&a, sizeof a));
  msleep(50);
  CHECK("send with no poll between", send(f, "z", 1, 0));
  // No connect has yet collected the result of the handshake, so this one returns 0 and the next
  // EISCONN, even though data has already been sent.
  CHECK("connect after it", connect(f, (struct sockaddr*)&a, sizeof a));
  CHECK("and again", connect(f, (struct sockaddr*)&a, sizeof a));
  poll(&pf, 1, 2000);
  s = accept(l, 0, 0);
  pf.fd = s;
  poll(&pf, 1, 2000);
  char buf[8];
  CHECK("server recv", recv(s, buf, sizeof buf, MSG_DONTWAIT));
  close(s);
  close(f);
  close(l);
}

// A blocking connect refused leaves the socket free for another attempt: refused again,
// then connected to a listener, over which bytes pass.
static void reconnect(void) {
  puts("== reconnect");
  int t = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = lo(0);
  bind(t, (struct sockaddr*)&a, sizeof a);
  struct sockaddr_in dead = lo(port_of(t, 0));
  close(t);
  uint16_t port;
  int l = listener(&port);
  a = lo(port);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  CHECK("connect refused", connect(c, (struct sockaddr*)&dead, sizeof dead));
  CHECK("connect refused again", connect(c, (struct sockaddr*)&dead, sizeof dead));
  CHECK("connect to the listener", connect(c, (struct sockaddr*)&a, sizeof a));
  int s = accept(l, 0, 0);
  char buf[8];
  CHECK("send", send(c, "r", 1, 0));
  CHECK("server recv", recv(s, buf, sizeof buf, 0));
  // The blocking connect already reported its success, so this repeat gives EISCONN at once,
  // unlike the first repeat after a non-blocking connect.
  CHECK("connect once more", connect(c, (struct sockaddr*)&a, sizeof a));
  close(s);
  close(c);
  close(l);
}

// Counts SIGPIPE deliveries across the whole of closes(), so the printed numbers are running
// totals. It is volatile because the handler changes it behind the main code's back.
static volatile int pipes;
static void on_pipe(int sig) { (void)sig; ++pipes; }
// Takes a snapshot with a zero time-out and consumes neither data nor errors as a receive would.
// POLLERR and POLLHUP are reported without being asked for.
static void events(const char* what, int fd) {
  struct pollfd p = {fd, POLLIN | POLLOUT | POLLRDHUP, 0};
  poll(&p, 1, 0);
  printf("%s: in %d out %d err %d hup %d rdhup %d\n", what, !!(p.revents & POLLIN),
         !!(p.revents & POLLOUT), !!(p.revents & POLLERR), !!(p.revents & POLLHUP),
         !!(p.revents & POLLRDHUP));
}

// Ends of a connection other than the orderly close: SO_LINGER with a time of 0, a listener
// closed over connections nobody accepted, shutdown(SHUT_RD), and sending on a socket that
// never connected (EPIPE with its SIGPIPE).
static void closes(void) {
  puts("== closes");
  // Replaces the SIG_IGN set by main, so that a send without MSG_NOSIGNAL can be seen to raise the
  // signal as well as return EPIPE.
  signal(SIGPIPE, on_pipe);
  char buf[64];
  int f = socket(AF_INET, SOCK_STREAM, 0);
  CHECK("send unconnected", send(f, "x", 1, 0));
  CHECK("write 0 bytes unconnected", write(f, buf, 0));
  printf("SIGPIPE %d\n", pipes);
  struct linger lg = {1, 7};
  CHECK("SO_LINGER on", setsockopt(f, SOL_SOCKET, SO_LINGER, &lg, sizeof lg));
  // Turns lingering off but passes a new time, so the read-back shows whether the time is kept
  // while the option is off.
  lg.l_onoff = 0;
  lg.l_linger = 3;
  CHECK("SO_LINGER off", setsockopt(f, SOL_SOCKET, SO_LINGER, &lg, sizeof lg));
  socklen_t ll = sizeof lg;
  CHECK("get SO_LINGER", getsockopt(f, SOL_SOCKET, SO_LINGER, &lg, &ll));
  printf("linger %d %d len %u\n", lg.l_onoff, lg.l_linger, (unsigned)ll);
  // 4 bytes are less than a struct linger, so the call is rejected with EINVAL.
  CHECK("SO_LINGER short", setsockopt(f, SOL_SOCKET, SO_LINGER, &lg, 4));
  close(f);

  // A close lingering 0 s resets: the peer reads what came before, then ECONNRESET.
  uint16_t port;
  int l = listener(&port);
  int s, c = pair(l, port, &s);
  lg.l_onoff = 1;
  lg.l_linger = 0;
  setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  send(s, "data", 4, 0);
  // Lets "data" reach the client before the reset, since a reset throws away whatever is still
  // unsent.
  msleep(50);
  close(s);
  msleep(50);
  events("after the reset", c);
  CHECK("recv what came first", recv(c, buf, sizeof buf, 0));
  CHECK("recv then", recv(c, buf, sizeof buf, 0));
  CHECK("recv at the end", recv(c, buf, sizeof buf, 0));
  CHECK("send", send(c, "x", 1, 0));
  printf("SIGPIPE %d\n", pipes);
  CHECK("shutdown after the reset", shutdown(c, SHUT_RDWR));
  close(c);
  // The same from the side with nothing to read.
  c = pair(l, port, &s);
  // lg still holds on with 0 s, so this close resets too, this time with nothing sent before it.
  setsockopt(c, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(c);
  msleep(50);
  events("server after the reset", s);
  CHECK("server recv", recv(s, buf, sizeof buf, 0));
  CHECK("server recv again", recv(s, buf, sizeof buf, 0));
  close(s);
  close(l);

  // A listener closed with a connection it never accepted resets it.
  l = listener(&port);
  c = dial(port);
  send(c, "hi", 2, 0);
  msleep(50);
  close(l);
  struct pollfd pf = {c, POLLIN, 0};
  CHECK("client poll", poll(&pf, 1, 2000));
  events("client", c);
  CHECK("client recv", recv(c, buf, sizeof buf, 0));
  close(c);

  // shutdown(SHUT_RD): what the ring holds is read, then the end, never a wait; a receive
  // waiting meanwhile ends too.
  l = listener(&port);
  c = pair(l, port, &s);
  send(s, "before", 6, 0);
  msleep(50);
  CHECK("shutdown rd", shutdown(c, SHUT_RD));
  events("after shutdown rd", c);
  CHECK("recv", recv(c, buf, sizeof buf, 0));
  CHECK("recv after", recv(c, buf, sizeof buf, 0));
  CHECK("send still", send(c, "y", 1, 0));
  CHECK("server recv", recv(s, buf, sizeof buf, 0));
  close(c);
  close(s);
  c = pair(l, port, &s);
  pid_t p = fork();
  if (p == 0) {
    msleep(100);
    // shutdown acts on the connection itself, so calling it in the child wakes the parent's recv.
    // A close here would only drop the child's descriptor and leave the parent waiting.
    shutdown(c, SHUT_RD);
    _exit(0);
  }
  CHECK("recv waiting at shutdown rd", recv(c, buf, sizeof buf, 0));
  waitpid(p, 0, 0);
  close(c);
  close(s);
  close(l);
  signal(SIGPIPE, SIG_IGN);
}

// Does nothing on purpose: merely having a handler turns SIGALRM from a signal that kills the
// process into one that interrupts a system call.
static void on_alarm(int sig) { (void)sig; }

// A signal with an SA_RESTART handler during a wait: the call goes on, except a socket wait
// bounded by SO_RCVTIMEO, which ends with EINTR (signal(7)).
static void restarts(void) {
  puts("== restarts");
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_alarm;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, 0);
  // The zero interval makes this a one-shot timer firing after 100 ms, so it has to be armed again
  // before each call under test.
  const struct itimerval soon = {{0, 0}, {0, 100000}};
  uint16_t port;
  int l = listener(&port);
  int s, c = pair(l, port, &s);
  char buf[16];
  pid_t p = fork();
  if (p == 0) {
    // The data comes 200 ms after the alarm, so the recv is interrupted first and returns 4 only
    // if it was restarted.
    msleep(300);
    send(s, "late", 4, 0);
    _exit(0);
  }
  setitimer(ITIMER_REAL, &soon, 0);
  CHECK("recv without a time-out goes on", recv(c, buf, sizeof buf, 0));
  waitpid(p, 0, 0);
  // 5 s is far beyond the 100 ms alarm, so a call ending with EINTR cannot be confused with one
  // that timed out with EAGAIN.
  const struct timeval tv = {5, 0};
  setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setitimer(ITIMER_REAL, &soon, 0);
  CHECK("recv with SO_RCVTIMEO", recv(c, buf, sizeof buf, 0));
  setitimer(ITIMER_REAL, &soon, 0);
  CHECK("read with SO_RCVTIMEO", read(c, buf, sizeof buf));
  setsockopt(l, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setitimer(ITIMER_REAL, &soon, 0);
  CHECK("accept with SO_RCVTIMEO", accept(l, 0, 0));
  int u = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = lo(0);
  bind(u, (struct sockaddr*)&a, sizeof a);
  setsockopt(u, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setitimer(ITIMER_REAL, &soon, 0);
  CHECK("udp recvfrom with SO_RCVTIMEO", recvfrom(u, buf, sizeof buf, 0, 0, 0));
  signal(SIGALRM, SIG_DFL);
  close(u);
  close(s);
  close(c);
  close(l);
}

// A reset's error is reported once, by SO_ERROR or the first receive, and the stream has
// ended after it (recv 0, send EPIPE); after the peer's FIN the reset's error is EPIPE and a
// receive only sees the end. Linux 6.1 answers so (tcp_reset, tcp_recvmsg).
static void reset_order(void) {
  puts("== reset order");
  signal(SIGPIPE, SIG_IGN);
  uint16_t port;
  int l = listener(&port);
  struct linger lg = {1, 0};
  char buf[16];
  int s, c = pair(l, port, &s);
  setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  // With lingering on and 0 s, close sends a reset and no FIN. In this first round SO_ERROR takes
  // the error, so the receive after it sees only the end; in the next round the first receive
  // takes it.
  close(s);
  msleep(50);
  printf("so_error %s\n", en(so_error(c)));
  printf("so_error again %s\n", en(so_error(c)));
  CHECK("recv after", recv(c, buf, sizeof buf, 0));
  CHECK("send after", send(c, "x", 1, 0));
  close(c);
  c = pair(l, port, &s);
  setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(s);
  msleep(50);
  CHECK("recv first", recv(c, buf, sizeof buf, 0));
  CHECK("recv then", recv(c, buf, sizeof buf, 0));
  printf("so_error then %s\n", en(so_error(c)));
  close(c);
  // The peer closes with our bytes unread: its reset, without a FIN.
  c = pair(l, port, &s);
  send(c, "unread", 6, 0);
  msleep(50);
  close(s);
  msleep(50);
  printf("unread: so_error %s\n", en(so_error(c)));
  CHECK("unread: recv", recv(c, buf, sizeof buf, 0));
  close(c);
  // The peer's FIN, then its reset.
  c = pair(l, port, &s);
  // The FIN has to arrive on its own before the reset, hence the pause; it changes which error the
  // reset then leaves on c.
  shutdown(s, SHUT_WR);
  msleep(50);
  setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  close(s);
  msleep(50);
  events("fin then reset", c);
  CHECK("fin then reset: recv", recv(c, buf, sizeof buf, 0));
  printf("fin then reset: so_error %s\n", en(so_error(c)));
  CHECK("fin then reset: recv again", recv(c, buf, sizeof buf, 0));
  CHECK("fin then reset: send", send(c, "x", 1, 0));
  close(c);
  close(l);
}

// Non-blocking connects: a send once the handshake has ended, without a poll first, goes
// out; a refused one is reported by the next connect (ECONNABORTED once SO_ERROR took the
// error), and the one after starts over.
static void nonblocking_connects(void) {
  puts("== non-blocking connects");
  uint16_t port;
  int l = listener(&port);
  struct sockaddr_in a = lo(port);
  char buf[16];
  int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  CHECK("connect", connect(c, (struct sockaddr*)&a, sizeof a));
  msleep(100);
  CHECK("send without a poll", send(c, "s", 1, 0));
  int s = accept(l, 0, 0);
  CHECK("server recv", recv(s, buf, sizeof buf, 0));
  close(s);
  close(c);
  int t = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in d = lo(0);
  bind(t, (struct sockaddr*)&d, sizeof d);
  d = lo(port_of(t, 0));
  close(t);
  c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  CHECK("refused connect", connect(c, (struct sockaddr*)&d, sizeof d));
  struct pollfd pf = {c, POLLOUT, 0};
  poll(&pf, 1, 2000);
  // Takes the refusal away, so the next connect has no error left to report and gives
  // ECONNABORTED. The connect after that starts a new attempt.
  printf("so_error %s\n", en(so_error(c)));
  CHECK("connect after SO_ERROR", connect(c, (struct sockaddr*)&d, sizeof d));
  CHECK("connect once more", connect(c, (struct sockaddr*)&d, sizeof d));
  // Waits for the second attempt to be refused. This time the error is left in place for connect
  // to report, and SO_ERROR afterwards finds nothing.
  poll(&pf, 1, 2000);
  CHECK("connect without SO_ERROR", connect(c, (struct sockaddr*)&d, sizeof d));
  printf("so_error now %s\n", en(so_error(c)));
  CHECK("and once more", connect(c, (struct sockaddr*)&d, sizeof d));
  close(c);
  close(l);
}

// FIONREAD on a UDP socket: the size of the next datagram (0 with none).
static void udp_fionread(void) {
  puts("== udp FIONREAD");
  int r = socket(AF_INET, SOCK_DGRAM, 0), w = socket(AF_INET, SOCK_DGRAM, 0);
  struct sockaddr_in a = lo(0);
  bind(r, (struct sockaddr*)&a, sizeof a);
  a = lo(port_of(r, 0));
  int n = -1;
  CHECK("FIONREAD empty", ioctl(r, FIONREAD, &n));
  printf("bytes %d\n", n);
  sendto(w, "hello", 5, 0, (struct sockaddr*)&a, sizeof a);
  sendto(w, "123456789", 9, 0, (struct sockaddr*)&a, sizeof a);
  msleep(50);
  char buf[32];
  // Three rounds for two datagrams: the sizes should be 5, then 9, then 0. The two are never added
  // together, because each recv removes one whole datagram.
  for (int i = 0; i < 3; ++i) {
    n = -1;
    CHECK("FIONREAD", ioctl(r, FIONREAD, &n));
    printf("bytes %d\n", n);
    // Skipped when nothing waits, since this recv would block for good in the third round.
    if (n > 0) CHECK("recv", recv(r, buf, sizeof buf, 0));
  }
  close(w);
  close(r);
}

// An option that cannot be read prints as its negated errno, which cannot be taken for a real
// setting because those are positive.
static void print_keepalive(const char* what, int fd) {
  int v[3] = {-1, -1, -1};
  const int names[3] = {TCP_KEEPIDLE, TCP_KEEPINTVL, TCP_KEEPCNT};
  for (int i = 0; i < 3; ++i) {
    socklen_t vl = sizeof v[i];
    if (getsockopt(fd, IPPROTO_TCP, names[i], &v[i], &vl) < 0) v[i] = -errno;
  }
  printf("%s: idle %d interval %d count %d\n", what, v[0], v[1], v[2]);
}

// TCP_KEEPIDLE, TCP_KEEPINTVL and TCP_KEEPCNT: Linux's defaults, set and read back within
// their limits, inherited by accepted connections.
static void keepalive_options(void) {
  puts("== keep-alive options");
  int t = socket(AF_INET, SOCK_STREAM, 0);
  print_keepalive("defaults", t);
  int v = 30;
  CHECK("set idle", setsockopt(t, IPPROTO_TCP, TCP_KEEPIDLE, &v, sizeof v));
  v = 5;
  CHECK("set interval", setsockopt(t, IPPROTO_TCP, TCP_KEEPINTVL, &v, sizeof v));
  v = 4;
  CHECK("set count", setsockopt(t, IPPROTO_TCP, TCP_KEEPCNT, &v, sizeof v));
  print_keepalive("set", t);
  v = 0;
  CHECK("idle 0", setsockopt(t, IPPROTO_TCP, TCP_KEEPIDLE, &v, sizeof v));
  // One past the limit of 32767 s for the idle time and the interval, as 128 is one past the limit
  // of 127 probes. The rejected values must leave the earlier ones alone, so "after" should show
  // idle 32767, interval 5 and count 4.
  v = 32768;
  CHECK("idle 32768", setsockopt(t, IPPROTO_TCP, TCP_KEEPIDLE, &v, sizeof v));
  CHECK("interval 32768", setsockopt(t, IPPROTO_TCP, TCP_KEEPINTVL, &v, sizeof v));
  v = 128;
  CHECK("count 128", setsockopt(t, IPPROTO_TCP, TCP_KEEPCNT, &v, sizeof v));
  v = 32767;
  CHECK("idle 32767", setsockopt(t, IPPROTO_TCP, TCP_KEEPIDLE, &v, sizeof v));
  print_keepalive("after", t);
  close(t);
  uint16_t port;
  int l = listener(&port);
  int one = 1;
  // Set on the listener before pair is called, so the accepted socket can inherit it. The client
  // end does not take anything from the listener and starts from the defaults.
  v = 40;
  setsockopt(l, IPPROTO_TCP, TCP_KEEPIDLE, &v, sizeof v);
  setsockopt(l, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  int s, c = pair(l, port, &s);
  print_keepalive("accepted", s);
  CHECK("keepalive on", setsockopt(c, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one));
  v = 10;
  CHECK("idle while on", setsockopt(c, IPPROTO_TCP, TCP_KEEPIDLE, &v, sizeof v));
  print_keepalive("connected", c);
  close(s);
  close(c);
  close(l);
}

// TCP_INFO's tcpi_total_retrans counts every segment sent again: a listener whose queue is
// full (backlog 1: two connections) drops a third connection's SYN, which the client sends
// again after its first time-out (1 s), once the server has taken one.
static void tcp_info_retransmissions(void) {
  puts("== tcp_info retransmissions");
  uint16_t port;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = lo(0);
  bind(l, (struct sockaddr*)&a, sizeof a);
  listen(l, 1);
  a = lo(port = port_of(l, 0));
  // These two fill the queue and are not accepted yet, so the third SYN finds no room.
  int c1 = dial(port), c2 = dial(port);
  msleep(50);
  int c3 = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  CHECK("third connect", connect(c3, (struct sockaddr*)&a, sizeof a));
  // The first SYN must already have been dropped before the accept below frees a place, and 300 ms
  // keeps well within the 1 s before it is sent again. An earlier accept could let it in with no
  // retransmission.
  msleep(300);
  int s1 = accept(l, 0, 0);
  struct pollfd pf = {c3, POLLOUT, 0};
  // 5 s covers the first retransmission after about 1 s and leaves room for one more.
  CHECK("poll", poll(&pf, 1, 5000));
  printf("so_error %s\n", en(so_error(c3)));
  struct tcp_info ti;
  socklen_t tl = sizeof ti;
  memset(&ti, 0, sizeof ti);
  CHECK("TCP_INFO", getsockopt(c3, IPPROTO_TCP, TCP_INFO, &ti, &tl));
  printf("state %u total_retrans %u\n", ti.tcpi_state, ti.tcpi_total_retrans);
  memset(&ti, 0, sizeof ti);
  // The first connection serves as the comparison: it never met a full queue, so its count should
  // be 0.
  getsockopt(c1, IPPROTO_TCP, TCP_INFO, &ti, &tl);
  printf("first: state %u total_retrans %u\n", ti.tcpi_state, ti.tcpi_total_retrans);
  close(s1);
  close(c1);
  close(c2);
  close(c3);
  close(l);
}

static int cork_of(int fd) {
  int v = -1;
  socklen_t vl = sizeof v;
  if (getsockopt(fd, IPPROTO_TCP, TCP_CORK, &v, &vl) < 0) return -errno;
  return v;
}
// Gives the bytes ready to read on fd without consuming them, or -1 if the ioctl fails before
// storing a value.
static int queued(int fd) {
  int n = -1;
  ioctl(fd, FIONREAD, &n);
  return n;
}
static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

// TCP_CORK: read back as set; while on, a short segment waits for the cork's removal, a
// FIN, TCP_NODELAY being set or 200 ms after it was first held, and whole segments leave
// at once; accepted connections take the listener's. Linux 6.1 answers so (tcp(7)).
static void cork(void) {
  puts("== cork");
  uint16_t port;
  int l = listener(&port);
  int t = socket(AF_INET, SOCK_STREAM, 0);
  printf("default %d\n", cork_of(t));
  // Any non-zero value turns the option on, and reading it back gives 1, not 5.
  int v = 5;
  CHECK("set 5", setsockopt(t, IPPROTO_TCP, TCP_CORK, &v, sizeof v));
  printf("now %d\n", cork_of(t));
  v = 0;
  CHECK("set 0", setsockopt(t, IPPROTO_TCP, TCP_CORK, &v, sizeof v));
  printf("now %d\n", cork_of(t));
  close(t);
  static char buf[70000];
  int s, c = pair(l, port, &s);
  v = 1;
  setsockopt(c, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  msleep(300);  // the time corked before a write does not count
  send(c, buf, 100, 0);
  printf("corked: the peer has %d\n", queued(s));
  // Taken after the send, so the measured time can be slightly shorter than the real hold; the
  // check accepts 150 ms of the 200.
  double t0 = now_ms();
  struct pollfd pf = {s, POLLIN, 0};
  CHECK("poll for it", poll(&pf, 1, 5000));
  printf("held 150 ms or more %d, arrived %d\n", now_ms() - t0 >= 150, queued(s));
  recv(s, buf, sizeof buf, 0);
  // Each entry is one way of letting a held segment go. An opt of -1 stands for shutdown, which
  // has to come last because c cannot send afterwards.
  struct {
    const char* how;
    int opt, val;
  } const releases[] = {
      {"uncorked", TCP_CORK, 0}, {"TCP_NODELAY set", TCP_NODELAY, 1}, {"shut down", -1, 0}};
  for (int i = 0; i < 3; ++i) {
    v = 1;
    // Corks again in every round, since the first round's release left the option off.
    setsockopt(c, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
    send(c, buf, 100, 0);
    printf("%s: before %d", releases[i].how, queued(s));
    if (releases[i].opt < 0)
      shutdown(c, SHUT_WR);
    else
      setsockopt(c, IPPROTO_TCP, releases[i].opt, &releases[i].val, sizeof releases[i].val);
    // Read with no pause after the release, so it shows that the held 100 bytes left because of
    // the release and not through the 200 ms limit.
    printf(" after %d\n", queued(s));
    recv(s, buf, sizeof buf, 0);
  }
  close(c);
  close(s);
  // More than a segment: the whole segments go, the rest waits for the cork's removal.
  c = pair(l, port, &s);
  v = 1;
  setsockopt(c, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  CHECK("send 70000 corked", send(c, buf, sizeof buf, 0));
  // Shorter than the 200 ms limit, so the partial segment at the end should still be held. 70000
  // bytes is more than one loopback segment, so some but not all of them have arrived.
  msleep(50);
  int got = queued(s);
  printf("the peer has some %d, all %d\n", got > 0, got == (int)sizeof buf);
  v = 0;
  setsockopt(c, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  size_t total = 0;
  // pf still carries the descriptor number of the first pair's server end. The new s has the same
  // number, because both old descriptors were closed and the lowest free ones are reused in the
  // same order; opening another descriptor in between would break that.
  while (total < sizeof buf && poll(&pf, 1, 5000) == 1) {
    ssize_t n = recv(s, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += (size_t)n;
  }
  printf("after uncorking: %zu\n", total);
  close(c);
  close(s);
  v = 1;
  setsockopt(l, IPPROTO_TCP, TCP_CORK, &v, sizeof v);
  c = pair(l, port, &s);
  // Only the accepted end takes the option from the listener, so the expected values are 1, 1 and
  // 0.
  printf("listener %d, accepted %d, client %d\n", cork_of(l), cork_of(s), cork_of(c));
  close(c);
  close(s);
  close(l);
}

// localhost resolves to 127.0.0.1 (the root image's /etc/hosts in the guest).
static void localhost_name(void) {
  puts("== localhost");
  struct addrinfo hints, *res = 0;
  memset(&hints, 0, sizeof hints);
  // Limits the answer to IPv4, which the cast to sockaddr_in below depends on; localhost may also
  // resolve to an IPv6 address.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  int r = getaddrinfo("localhost", "80", &hints, &res);
  printf("getaddrinfo %s", r == 0 ? "ok" : gai_strerror(r));
  if (r == 0) printf(" %s", inet_ntoa(((struct sockaddr_in*)res->ai_addr)->sin_addr));
  printf("\n");
  if (res) freeaddrinfo(res);
}

int main(void) {
  // With no buffering, every line printed before a hang or a crash is already out, and a forked
  // child never inherits half-written output.
  setvbuf(stdout, 0, _IONBF, 0);
  // Has to come before the scenarios: sending on a closed connection would otherwise kill the
  // process instead of returning EPIPE.
  signal(SIGPIPE, SIG_IGN);
  names();
  transfer();
  bulk();
  errors();
  udp();
  big_datagrams();
  answers();
  limits();
  closes();
  queues();
  inherits();
  reconnect();
  restarts();
  reset_order();
  nonblocking_connects();
  udp_fionread();
  keepalive_options();
  tcp_info_retransmissions();
  cork();
  localhost_name();
  puts("== done");
  return 0;
}
