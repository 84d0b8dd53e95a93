// Unix-domain sockets as a static program sees them: every line on standard output is what
// Linux prints too (errno names, byte counts, checksums, poll bits; pids and uids only as
// "same"/"other"). Path names live in a private directory made by mkdtemp under /tmp.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Exercises AF_UNIX sockets through socketpairs, filesystem and abstract names, forked peers,
// passed descriptors and readiness polling, and prints the outcomes as text for comparison. main
// fills dir once, runs the groups one after another and removes the directory at the end;
// path_addr builds the filesystem names under dir. A group makes its own sockets, turns call
// results into text with res and prints them with out. Since res reads errno, it has to wrap the
// call directly. The devlog and bench arguments select separate modes that return before dir is
// set up.
static char dir[64];

// Flushing after each line keeps the lines already printed if a later call hangs or kills the
// process, and leaves nothing buffered when a group forks.
static void out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vprintf(fmt, ap);
  va_end(ap);
  putchar('\n');
  fflush(stdout);
}

// Errors outside this list collapse to "E?", so a newly expected errno needs its own case before
// it can be told apart in the output.
static const char* en(int e) {
  switch (e) {
    case 0: return "OK";
    case EAGAIN: return "EAGAIN";
    case EPIPE: return "EPIPE";
    case EINVAL: return "EINVAL";
    case EADDRINUSE: return "EADDRINUSE";
    case ECONNREFUSED: return "ECONNREFUSED";
    case ENOENT: return "ENOENT";
    case ENOTCONN: return "ENOTCONN";
    case EISCONN: return "EISCONN";
    case EMSGSIZE: return "EMSGSIZE";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case EINTR: return "EINTR";
    case EBADF: return "EBADF";
    case ENOTSOCK: return "ENOTSOCK";
    case EFAULT: return "EFAULT";
    default: return "E?";
  }
}
// A call's result: the count, or the errno's name.
static const char* res(long r) {
  // Eight buffers are used in rotation, so a result stays valid until eight further calls of res.
  // That lets callers keep the pointer in r across other calls, and the & 7 wraps the index from 7
  // back to 0.
  static char buf[8][32];
  static int i;
  char* b = buf[i++ & 7];
  // errno is read here, so no other library call may come between the tested call and res. Zero
  // counts as success and prints as "0", not "OK".
  if (r < 0) snprintf(b, 32, "%s", en(errno));
  else snprintf(b, 32, "%ld", r);
  return b;
}

// The returned length counts the terminating null, as Linux does when it reports a path name back.
// For "s1" under the 20-character directory the path has 23 characters, giving 2 + 23 + 1 = 26.
static socklen_t path_addr(struct sockaddr_un* a, const char* name) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  snprintf(a->sun_path, sizeof a->sun_path, "%s/%s", dir, name);
  return offsetof(struct sockaddr_un, sun_path) + strlen(a->sun_path) + 1;
}
// The first byte of sun_path stays zero from the memset, which marks the name as abstract. Every
// byte within the length belongs to such a name, so no terminator is counted: a 20-character name
// gives 2 + 1 + 20 = 23. The copy is not bounded here, so name must fit in sun_path after that
// first byte.
static socklen_t abstract_addr(struct sockaddr_un* a, const char* name) {
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  size_t n = strlen(name);
  memcpy(a->sun_path + 1, name, n);
  return offsetof(struct sockaddr_un, sun_path) + 1 + n;
}

// Takes the running value h and returns the new one, so data can be fed in pieces: the result
// depends on the bytes and their order, not on how reads split them. Both sides of a comparison
// must begin with the same h. The multiplication wraps modulo 2^32.
static uint32_t checksum(const uint8_t* p, size_t n, uint32_t h) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

static long ms_since(const struct timespec* t0) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // The nanosecond part may be negative and then corrects the seconds: from 1.9 s to 2.1 s gives 1
  // * 1000 + (-800) = 200 ms.
  return (t.tv_sec - t0->tv_sec) * 1000 + (t.tv_nsec - t0->tv_nsec) / 1000000;
}

// Volatile because the handler changes it behind the main flow. Tests set it to zero before a call
// and read it afterwards.
static volatile int sigpipes;
static void on_pipe(int s) {
  (void)s;
  ++sigpipes;
}

static void pairs(void) {
  int sv[2];
  out("socketpair stream: %s", res(socketpair(AF_UNIX, SOCK_STREAM, 0, sv)));
  out("write: %s", res(write(sv[0], "hello", 5)));
  char buf[64];
  out("read: %s", res(read(sv[1], buf, sizeof buf)));
  struct ucred cr;
  socklen_t len = sizeof cr;
  // The result is stored before out is called because C does not fix the order in which arguments
  // are evaluated. Inside one call, len could be read before getsockopt had updated it. The same
  // pattern recurs below wherever a call fills variables that are printed with its result.
  const char* r = res(getsockopt(sv[1], SOL_SOCKET, SO_PEERCRED, &cr, &len));
  out("SO_PEERCRED: %s len %u", r, len);
  out("peer pid %s uid %s gid %s", cr.pid == getpid() ? "same" : "other",
      cr.uid == getuid() ? "same" : "other", cr.gid == getgid() ? "same" : "other");
  struct sockaddr_un a;
  // len is both input and output, so it must be set to the buffer size again before reuse. The
  // ends of a socketpair have no name, so Linux returns just the address family, 2 bytes.
  len = sizeof a;
  r = res(getsockname(sv[0], (struct sockaddr*)&a, &len));
  out("getsockname: %s len %u", r, len);
  close(sv[0]);
  close(sv[1]);

  out("socketpair dgram: %s", res(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv)));
  // Three different sizes make message boundaries visible: a receive that merged or split
  // datagrams would give a count other than 10, 20 or 100.
  static const char ten[] = "0123456789", twenty[] = "abcdefghijklmnopqrst";
  char hundred[100];
  memset(hundred, 'h', sizeof hundred);
  out("send 10: %s", res(send(sv[0], ten, 10, 0)));
  out("send 20: %s", res(send(sv[0], twenty, 20, 0)));
  out("send 100: %s", res(send(sv[0], hundred, 100, 0)));
  // Peeking returns 10 and leaves the datagram queued, so the next recv returns 10 again and the
  // one after it 20, although buf has room for both.
  out("peek: %s", res(recv(sv[1], buf, sizeof buf, MSG_PEEK)));
  out("recv: %s", res(recv(sv[1], buf, sizeof buf, 0)));
  out("recv: %s", res(recv(sv[1], buf, sizeof buf, 0)));
  struct iovec iov = {buf, 10};
  struct msghdr m = {0};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  // With MSG_TRUNC as an input flag the return value is the datagram's real length, 100, though 10
  // bytes are stored. The second round omits it and gets 10. In both rounds msg_flags reports the
  // cut, and the remaining 90 bytes are discarded.
  r = res(recvmsg(sv[1], &m, MSG_TRUNC));
  out("recvmsg 100 into 10 with MSG_TRUNC: %s flags %#x", r, m.msg_flags);
  iov.iov_len = 10;
  send(sv[0], hundred, 100, 0);
  r = res(recvmsg(sv[1], &m, 0));
  out("recvmsg 100 into 10: %s flags %#x", r, m.msg_flags);
  // Both 100-byte datagrams are consumed by now, so the queue is empty and a plain recv would
  // block.
  out("recv empty MSG_DONTWAIT: %s", res(recv(sv[1], buf, sizeof buf, MSG_DONTWAIT)));
  len = sizeof cr;
  r = res(getsockopt(sv[1], SOL_SOCKET, SO_PEERCRED, &cr, &len));
  out("SO_PEERCRED dgram: %s", r);
  out("peer pid %s", cr.pid == getpid() ? "same" : "other");
  close(sv[0]);
  close(sv[1]);
}

static void names(void) {
  struct sockaddr_un a, b;
  socklen_t la = path_addr(&a, "s1");
  int l = socket(AF_UNIX, SOCK_STREAM, 0);
  out("bind path: %s", res(bind(l, (struct sockaddr*)&a, la)));
  struct stat st;
  const char* r = res(stat(a.sun_path, &st));
  out("stat: %s sock %d", r, S_ISSOCK(st.st_mode));
  out("bind again: %s", res(bind(l, (struct sockaddr*)&a, la)));
  int l2 = socket(AF_UNIX, SOCK_STREAM, 0);
  // The path already exists as a socket node, so this fails and l2 stays unbound. That is why l2
  // can still take the abstract name below.
  out("second bind: %s", res(bind(l2, (struct sockaddr*)&a, la)));
  // An abstract name with the path's bytes is another name.
  memset(&b, 0, sizeof b);
  b.sun_family = AF_UNIX;
  memcpy(b.sun_path + 1, a.sun_path, strlen(a.sun_path));
  out("abstract with the path's bytes: %s",
      res(bind(l2, (struct sockaddr*)&b, offsetof(struct sockaddr_un, sun_path) + 1 + strlen(a.sun_path))));
  struct sockaddr_un got;
  socklen_t lg = sizeof got;
  r = res(getsockname(l, (struct sockaddr*)&got, &lg));
  out("getsockname: %s len-ok %d same %d", r, lg == la, strcmp(got.sun_path, a.sun_path) == 0);
  lg = sizeof got;
  r = res(getsockname(l2, (struct sockaddr*)&got, &lg));
  // Just the length is checked, because an abstract name starts with a null byte and strcmp would
  // see an empty string.
  out("getsockname abstract: %s len-ok %d", r,
      lg == offsetof(struct sockaddr_un, sun_path) + 1 + strlen(a.sun_path));
  // Bound, not listening: accept fails at once (blocking or not) rather than waiting.
  out("accept before listen: %s", res(accept(l, 0, 0)));
  out("accept4 before listen: %s", res(accept4(l, 0, 0, SOCK_NONBLOCK)));
  out("listen: %s", res(listen(l, 8)));
  // Connect before accept; bytes sent then arrive after the accept.
  int c = socket(AF_UNIX, SOCK_STREAM, 0);
  // A stream connect completes once the request is in the listener's queue, so client and server
  // can run in one thread without an accept in between.
  out("connect: %s", res(connect(c, (struct sockaddr*)&a, la)));
  out("connect again: %s", res(connect(c, (struct sockaddr*)&a, la)));
  char data[1000], buf[2000];
  // The values repeat after 256 bytes, not sooner, because 3 is odd; i = 86 gives 258, stored as
  // 2. Lost or shifted bytes therefore show up in the memcmp.
  for (int i = 0; i < 1000; ++i) data[i] = (char)(i * 3);
  out("send before accept: %s", res(send(c, data, sizeof data, 0)));
  struct sockaddr_un peer;
  socklen_t lp = sizeof peer;
  int s = accept(l, (struct sockaddr*)&peer, &lp);
  // The client never bound a name, so the reported peer length covers the address family alone.
  out("accept: %s peer len %u", s < 0 ? en(errno) : "OK", lp);
  size_t got_n = 0;
  // A stream read may return fewer bytes than asked for, so the loop collects until all 1000 are
  // there. It must stop at that count: the client is still open, and one more read would block.
  while (got_n < sizeof data) {
    ssize_t n = read(s, buf + got_n, sizeof buf - got_n);
    if (n <= 0) break;
    got_n += n;
  }
  out("received %zu same %d", got_n, memcmp(buf, data, sizeof data) == 0);
  lp = sizeof peer;
  r = res(getpeername(c, (struct sockaddr*)&peer, &lp));
  // The client sees the listener's path as its peer, since the accepted socket carries the name
  // that l was bound to.
  out("getpeername client: %s same %d", r, strcmp(peer.sun_path, a.sun_path) == 0);
  lp = sizeof peer;
  r = res(getpeername(s, (struct sockaddr*)&peer, &lp));
  out("getpeername accepted: %s len %u", r, lp);
  struct ucred cr;
  socklen_t len = sizeof cr;
  r = res(getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cr, &len));
  out("SO_PEERCRED accepted: %s pid %s", r, cr.pid == getpid() ? "same" : "other");
  r = res(getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &len));
  out("SO_PEERCRED connected: %s pid %s", r, cr.pid == getpid() ? "same" : "other");
  close(s);
  close(c);
  // The listener goes: connects are refused; after unlink the name binds again.
  close(l);
  c = socket(AF_UNIX, SOCK_STREAM, 0);
  // Closing a socket does not remove its path. The node is still found but nobody listens on it,
  // hence a refusal rather than ENOENT, and a new bind needs the unlink first.
  out("connect to closed listener: %s", res(connect(c, (struct sockaddr*)&a, la)));
  close(c);
  out("unlink: %s", res(unlink(a.sun_path)));
  l = socket(AF_UNIX, SOCK_STREAM, 0);
  out("bind after unlink: %s", res(bind(l, (struct sockaddr*)&a, la)));
  close(l);
  unlink(a.sun_path);
  close(l2);
  // An abstract name is free again once its socket closed.
  struct sockaddr_un ab;
  // Abstract names do not live under dir: this fixed string is visible to the whole network
  // namespace, and it needs no unlink.
  socklen_t lab = abstract_addr(&ab, "talvex-unixsock-test");
  l = socket(AF_UNIX, SOCK_STREAM, 0);
  out("bind abstract: %s", res(bind(l, (struct sockaddr*)&ab, lab)));
  out("listen: %s", res(listen(l, 8)));
  c = socket(AF_UNIX, SOCK_STREAM, 0);
  out("connect abstract: %s", res(connect(c, (struct sockaddr*)&ab, lab)));
  close(c);
  close(l);
  c = socket(AF_UNIX, SOCK_STREAM, 0);
  out("connect to closed abstract: %s", res(connect(c, (struct sockaddr*)&ab, lab)));
  close(c);
  l = socket(AF_UNIX, SOCK_STREAM, 0);
  out("bind abstract again: %s", res(bind(l, (struct sockaddr*)&ab, lab)));
  close(l);
  // Missing paths.
  c = socket(AF_UNIX, SOCK_STREAM, 0);
  la = path_addr(&a, "missing");
  out("connect missing path: %s", res(connect(c, (struct sockaddr*)&a, la)));
  close(c);

  // Datagrams by name: sender names, a receiver that goes.
  la = path_addr(&a, "d1");
  int rcv = socket(AF_UNIX, SOCK_DGRAM, 0);
  out("bind dgram: %s", res(bind(rcv, (struct sockaddr*)&a, la)));
  int snd = socket(AF_UNIX, SOCK_DGRAM, 0);
  socklen_t lb = path_addr(&b, "d2");
  out("bind sender: %s", res(bind(snd, (struct sockaddr*)&b, lb)));
  out("sendto: %s", res(sendto(snd, "ping", 4, 0, (struct sockaddr*)&a, la)));
  lg = sizeof got;
  const char* rr = res(recvfrom(rcv, buf, sizeof buf, 0, (struct sockaddr*)&got, &lg));
  // from-sender compares both length and text with b, the name that snd was bound to.
  out("recvfrom: %s from-sender %d", rr, lg == lb && strcmp(got.sun_path, b.sun_path) == 0);
  int anon = socket(AF_UNIX, SOCK_DGRAM, 0);
  out("sendto unnamed: %s", res(sendto(anon, "pong", 4, 0, (struct sockaddr*)&a, la)));
  // The sender has no name this time, so got can still hold the bytes of the earlier one. The
  // length is what tells the two cases apart.
  lg = sizeof got;
  rr = res(recvfrom(rcv, buf, sizeof buf, 0, (struct sockaddr*)&got, &lg));
  out("recvfrom: %s fromlen %u", rr, lg);
  // Connecting a datagram socket sets its default destination, which lets the send calls below
  // omit the address.
  out("connect dgram: %s", res(connect(anon, (struct sockaddr*)&a, la)));
  out("send connected: %s", res(send(anon, "x", 1, 0)));
  out("recv: %s", res(recv(rcv, buf, sizeof buf, 0)));
  // A datagram is sent whole or not at all, so an oversized one is rejected instead of being
  // split. Static storage keeps the large array off the stack.
  static char huge[212993];
  out("send 212993: %s", res(send(anon, huge, sizeof huge, 0)));
  close(rcv);
  // snd was never connected and looks the path up anew: the node d1 is still there, but its socket
  // has been closed.
  out("sendto gone receiver: %s", res(sendto(snd, "x", 1, 0, (struct sockaddr*)&a, la)));
  close(snd);
  close(anon);
  unlink(a.sun_path);
  unlink(b.sun_path);
}

// The child writes 1 MiB of a computed pattern while the parent reads to the end of the stream.
// The parent then generates the pattern again and compares checksums.
static void bulk(void) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  const size_t total = 1 << 20;
  pid_t p = fork();
  if (p == 0) {
    close(sv[0]);
    static uint8_t chunk[30000];
    size_t sent = 0;
    while (sent < total) {
      // The last piece is shortened to what is left: after 34 full chunks, 1048576 - 1020000 =
      // 28576 bytes remain.
      size_t n = total - sent < sizeof chunk ? total - sent : sizeof chunk;
      // The pattern follows the absolute offset, not the position in the chunk, so a short write
      // simply continues with the right byte. Offset 37 gives 37 * 7 + 1 = 260, stored as 4.
      for (size_t i = 0; i < n; ++i) chunk[i] = (uint8_t)((sent + i) * 7 + 1);
      ssize_t w = write(sv[1], chunk, n);
      if (w <= 0) _exit(1);
      sent += w;
    }
    _exit(0);
  }
  // The parent has to drop its copy of the writing end. Otherwise read would never report the end
  // of the stream after the child exits, and the loop below would hang.
  close(sv[1]);
  static uint8_t buf[50000];
  size_t got = 0;
  uint32_t h = 2166136261u;
  for (;;) {
    ssize_t n = read(sv[0], buf, sizeof buf);
    if (n <= 0) break;
    h = checksum(buf, n, h);
    got += n;
  }
  int st;
  // Waiting comes after the reading on purpose: a child blocked on a full socket buffer could not
  // exit if the parent waited for it first.
  waitpid(p, &st, 0);
  uint32_t want = 2166136261u;
  for (size_t i = 0; i < total; ++i) {
    uint8_t b = (uint8_t)(i * 7 + 1);
    want = checksum(&b, 1, want);
  }
  // The child value is 0 when everything was written, 1 when a write failed and -1 when the child
  // did not exit normally.
  out("1 MiB through a pair: %zu bytes, checksum %s, child %d", got, h == want ? "same" : "differs",
      WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  close(sv[0]);
}

static void ends(void) {
  // The default action of SIGPIPE would end the process at the first failing write. The handler
  // lets the call return its errno and counts the signal.
  signal(SIGPIPE, on_pipe);
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  out("write: %s", res(write(sv[0], "abc", 3)));
  out("shutdown SHUT_WR: %s", res(shutdown(sv[0], SHUT_WR)));
  char buf[16];
  out("peer read: %s", res(read(sv[1], buf, sizeof buf)));
  // The three buffered bytes are delivered first; the shutdown then appears as a count of 0, not
  // as an error.
  out("peer read at end: %s", res(read(sv[1], buf, sizeof buf)));
  sigpipes = 0;
  const char* r = res(send(sv[0], "x", 1, 0));
  out("send after SHUT_WR: %s sigpipe %d", r, sigpipes);
  // SHUT_WR closed one direction only, so data from sv[1] to sv[0] still flows.
  out("other direction: %s", res(write(sv[1], "yz", 2)));
  out("read it: %s", res(read(sv[0], buf, sizeof buf)));
  close(sv[0]);
  sigpipes = 0;
  r = res(write(sv[1], "x", 1));
  out("write to closed peer: %s sigpipe %d", r, sigpipes);
  sigpipes = 0;
  r = res(send(sv[1], "x", 1, MSG_NOSIGNAL));
  out("MSG_NOSIGNAL: %s sigpipe %d", r, sigpipes);
  close(sv[1]);
  signal(SIGPIPE, SIG_DFL);

  // Time-outs and non-blocking.
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  struct timeval tv = {0, 200000};
  out("SO_RCVTIMEO: %s", res(setsockopt(sv[0], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv)));
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  r = res(read(sv[0], buf, sizeof buf));
  long ms = ms_since(&t0);
  // The wide window around the 200 ms time-out absorbs timer rounding and a busy machine, so the
  // line printed does not depend on exact timing.
  out("read with time-out: %s after 150-1000 ms %d", r, ms >= 150 && ms < 1000);
  fcntl(sv[1], F_SETFL, O_NONBLOCK);
  static char fill[4096];
  long sent = 0, w;
  while ((w = write(sv[1], fill, sizeof fill)) > 0) sent += w;
  // errno still belongs to the write that ended the loop, as no other call has run since.
  out("filled: %s positive %d", en(errno), sent > 0);
  out("read empty non-blocking: %s", res(recv(sv[1], buf, sizeof buf, 0)));
  // A signal with an SA_RESTART handler ends a send bounded by SO_SNDTIMEO with EINTR.
  fcntl(sv[1], F_SETFL, 0);
  // The socket is still full and is blocking again, so the send below has to wait. Five seconds is
  // the upper limit; the alarm fires after 100 ms, well before it. If the send were restarted
  // after the handler, the limit would end it with EAGAIN instead of EINTR.
  const struct timeval five = {5, 0};
  setsockopt(sv[1], SOL_SOCKET, SO_SNDTIMEO, &five, sizeof five);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_pipe;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGALRM, &sa, NULL);
  // The zero interval makes this a single alarm, so no further signal disturbs the tests that
  // follow.
  const struct itimerval soon = {{0, 0}, {0, 100000}};
  setitimer(ITIMER_REAL, &soon, NULL);
  out("full send with SO_SNDTIMEO and a signal: %s", res(send(sv[1], fill, sizeof fill, 0)));
  signal(SIGALRM, SIG_DFL);
  close(sv[0]);
  close(sv[1]);

  // MSG_WAITALL over two delayed writes; MSG_PEEK keeps the bytes.
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  pid_t p = fork();
  if (p == 0) {
    (void)!write(sv[1], "12345", 5);
    usleep(50000);
    (void)!write(sv[1], "67890", 5);
    _exit(0);
  }
  // Exactly 10 bytes are requested, the sum of the two writes. Without the flag recv could return
  // 5 as soon as the first write arrives.
  out("MSG_WAITALL: %s", res(recv(sv[0], buf, 10, MSG_WAITALL)));
  waitpid(p, NULL, 0);
  (void)!write(sv[1], "peek", 4);
  out("MSG_PEEK: %s", res(recv(sv[0], buf, sizeof buf, MSG_PEEK)));
  out("then: %s", res(recv(sv[0], buf, sizeof buf, 0)));
  close(sv[0]);
  close(sv[1]);
}

static void rights(void) {
  int sv[2], pfd[2];
  socketpair(AF_UNIX, SOCK_DGRAM, 0, sv);
  (void)!pipe(pfd);
  char cbuf[CMSG_SPACE(3 * sizeof(int))];
  struct iovec iov = {"r", 1};
  struct msghdr m = {0};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = cbuf;
  // msg_controllen must be set before CMSG_FIRSTHDR, which returns NULL when the length cannot
  // hold a header. CMSG_SPACE includes trailing padding while cmsg_len takes CMSG_LEN without it:
  // 24 and 20 bytes for one int on 64-bit Linux.
  m.msg_controllen = CMSG_SPACE(sizeof(int));
  struct cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &pfd[0], sizeof(int));
  out("sendmsg SCM_RIGHTS: %s", res(sendmsg(sv[0], &m, 0)));
  // The queued message holds its own reference to the pipe's read end. Closing the local
  // descriptor therefore does not break the pipe, and the write that follows still has a reader.
  close(pfd[0]);
  (void)!write(pfd[1], "through", 7);
  char rb[8];
  struct iovec riov = {rb, sizeof rb};
  char rc[CMSG_SPACE(3 * sizeof(int))];
  struct msghdr rm = {0};
  rm.msg_iov = &riov;
  rm.msg_iovlen = 1;
  rm.msg_control = rc;
  rm.msg_controllen = sizeof rc;
  const char* r = res(recvmsg(sv[1], &rm, 0));
  out("recvmsg: %s flags %#x", r, rm.msg_flags);
  struct cmsghdr* rc1 = CMSG_FIRSTHDR(&rm);
  if (rc1 && rc1->cmsg_type == SCM_RIGHTS) {
    int fd;
    // The received number is a new descriptor in this process for the same open pipe end, so it is
    // closed separately. memcpy avoids relying on the alignment of the control data.
    memcpy(&fd, CMSG_DATA(rc1), sizeof fd);
    char pb[16];
    ssize_t n = read(fd, pb, sizeof pb);
    // pb is not null-terminated, so the precision limits the output to the bytes read, and to none
    // when read fails.
    out("passed pipe end reads %zd: %.*s", n, (int)(n > 0 ? n : 0), pb);
    close(fd);
  } else {
    out("no descriptor received");
  }
  close(pfd[1]);
  // Three descriptors into room for one: MSG_CTRUNC.
  int three[3] = {0, 1, 2};
  m.msg_controllen = CMSG_SPACE(3 * sizeof(int));
  c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(3 * sizeof(int));
  memcpy(CMSG_DATA(c), three, sizeof three);
  out("sendmsg three: %s", res(sendmsg(sv[0], &m, 0)));
  // recvmsg replaced msg_controllen with the length it had used, so it has to be set again before
  // the header is reused.
  rm.msg_controllen = CMSG_SPACE(sizeof(int));
  rm.msg_flags = 0;
  r = res(recvmsg(sv[1], &rm, 0));
  out("recvmsg short control: %s flags %#x controllen %zu", r, rm.msg_flags,
      (size_t)rm.msg_controllen);
  rc1 = CMSG_FIRSTHDR(&rm);
  if (rc1) {
    int fd;
    memcpy(&fd, CMSG_DATA(rc1), sizeof fd);
    close(fd);
  }
  close(sv[0]);
  close(sv[1]);
}


// A connection between two processes: the socket type, a bound socket that does not listen,
// each side's peer credentials, and 1 MiB in one write.
static void processes(void) {
  struct sockaddr_un a;
  socklen_t la = path_addr(&a, "big");
  int l = socket(AF_UNIX, SOCK_STREAM, 0), d = socket(AF_UNIX, SOCK_DGRAM, 0);
  int t = -1;
  socklen_t tl = sizeof t;
  const char* r = res(getsockopt(l, SOL_SOCKET, SO_TYPE, &t, &tl));
  out("SO_TYPE stream: %s %d", r, t);
  r = res(getsockopt(d, SOL_SOCKET, SO_TYPE, &t, &tl));
  out("SO_TYPE dgram: %s %d", r, t);
  out("listen dgram: %s", res(listen(d, 1)));
  // Linux rejects listen on a stream socket without a name, so l is unchanged and can be bound
  // next.
  out("listen unbound: %s", res(listen(l, 1)));
  close(d);
  out("bind: %s", res(bind(l, (struct sockaddr*)&a, la)));
  int c = socket(AF_UNIX, SOCK_STREAM, 0);
  out("connect to a bound socket not listening: %s", res(connect(c, (struct sockaddr*)&a, la)));
  close(c);
  out("listen: %s", res(listen(l, 4)));
  // Taken before the fork, because getpid in the child would return the child's own pid.
  const pid_t me = getpid();
  pid_t p = fork();
  if (p == 0) {
    int c = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(c, (struct sockaddr*)&a, la) < 0) _exit(2);
    struct ucred cr;
    socklen_t len = sizeof cr;
    // The connecting side sees the credentials recorded when the listener called listen, which are
    // the parent's. Exit codes separate the failures: 2 for connect, 3 for credentials, 1 for a
    // short write.
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cr, &len) < 0 || cr.pid != me) _exit(3);
    static uint8_t big[1 << 20];
    for (size_t i = 0; i < sizeof big; ++i) big[i] = (uint8_t)(i * 5 + 3);
    // A blocking stream write returns after all bytes are queued, so the full count is expected
    // although the parent takes at most 70000 per read.
    ssize_t w = write(c, big, sizeof big);
    _exit(w == (ssize_t)sizeof big ? 0 : 1);
  }
  int s = accept(l, 0, 0);
  struct ucred cr;
  socklen_t len = sizeof cr;
  r = res(getsockopt(s, SOL_SOCKET, SO_PEERCRED, &cr, &len));
  out("SO_PEERCRED accepted: %s pid %s", r, cr.pid == p ? "the child" : "other");
  static uint8_t buf[70000];
  size_t got = 0;
  uint32_t h = 2166136261u, want = 2166136261u;
  // The loop ends when the child exits, since the child holds the sole client end of this
  // connection; the parent's own c was closed before the fork.
  for (;;) {
    ssize_t n = read(s, buf, sizeof buf);
    if (n <= 0) break;
    h = checksum(buf, n, h);
    got += n;
  }
  for (size_t i = 0; i < (1u << 20); ++i) {
    uint8_t b = (uint8_t)(i * 5 + 3);
    want = checksum(&b, 1, want);
  }
  int st;
  waitpid(p, &st, 0);
  out("1 MiB in one write between processes: %zu bytes, checksum %s, child %d", got,
      h == want ? "same" : "differs", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  close(s);
  close(l);
  unlink(a.sun_path);
}


// Descriptors over a stream travel with the bytes of the send that carried them: a read
// that reaches those bytes takes the descriptors and ends with them.
static void stream_rights(void) {
  int sv[2], pfd[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  (void)!pipe(pfd);
  out("send plain: %s", res(send(sv[0], "ab", 2, 0)));
  char cbuf[CMSG_SPACE(sizeof(int))];
  struct iovec iov = {"cde", 3};
  struct msghdr m = {0};
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = cbuf;
  m.msg_controllen = sizeof cbuf;
  struct cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &pfd[0], sizeof(int));
  out("sendmsg stream SCM_RIGHTS: %s", res(sendmsg(sv[0], &m, 0)));
  close(pfd[0]);
  out("send after: %s", res(send(sv[0], "fg", 2, 0)));
  // The stream holds "ab", "cde" with the descriptor, and "fg". Round 0 reads "a" and gets no
  // descriptor. Round 1 has room for 16 bytes but returns "bcde": it runs on into the bytes that
  // carry the descriptor and stops after them. "fg" is left for the final recv.
  for (int round = 0; round < 2; ++round) {
    // Zero filling terminates the text for %s, as at most 7 bytes are ever queued.
    char rb[16] = {0};
    struct iovec riov = {rb, round == 0 ? 1 : sizeof rb};
    char rc[CMSG_SPACE(sizeof(int))];
    struct msghdr rm = {0};
    rm.msg_iov = &riov;
    rm.msg_iovlen = 1;
    rm.msg_control = rc;
    rm.msg_controllen = sizeof rc;
    const char* r = res(recvmsg(sv[1], &rm, 0));
    struct cmsghdr* rc1 = CMSG_FIRSTHDR(&rm);
    out("recvmsg %s: %s data %s descriptor %d", round == 0 ? "1 byte" : "16 bytes", r, rb,
        rc1 != NULL && rc1->cmsg_type == SCM_RIGHTS);
    if (rc1 && rc1->cmsg_type == SCM_RIGHTS) {
      int fd;
      memcpy(&fd, CMSG_DATA(rc1), sizeof fd);
      (void)!write(pfd[1], "via stream", 10);
      char pb[16];
      ssize_t n = read(fd, pb, sizeof pb);
      out("passed pipe end reads %zd: %.*s", n, (int)(n > 0 ? n : 0), pb);
      close(fd);
    }
  }
  char rb[16] = {0};
  // No stored result is needed here: rb is passed as a pointer, and its contents are read by
  // vprintf after recv has returned.
  out("recv the rest: %s %s", res(recv(sv[1], rb, sizeof rb, 0)), rb);
  close(pfd[1]);
  close(sv[0]);
  close(sv[1]);
}

// A zero time-out makes this a snapshot that never waits. POLLHUP and POLLERR can appear in the
// result although they are not requested.
static short pbits(int fd) {
  struct pollfd p = {fd, POLLIN | POLLOUT | POLLRDHUP, 0};
  poll(&p, 1, 0);
  return p.revents;
}
// Returns 0 when nothing is ready. The registration is level-triggered, so repeated calls keep
// reporting a state for as long as it lasts.
static unsigned ebits(int ep) {
  struct epoll_event e;
  int n = epoll_wait(ep, &e, 1, 0);
  return n == 1 ? e.events : 0;
}

// Uses sv and ep from the calling function, and samples both interfaces into locals so that they
// describe the same state of sv[0].
#define READY(what)                               \
  do {                                            \
    short pb = pbits(sv[0]);                      \
    unsigned eb = ebits(ep);                      \
    out("%s: poll %#x epoll %#x", what, pb, eb); \
  } while (0)

static void readiness(void) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  int ep = epoll_create1(0);
  struct epoll_event e = {EPOLLIN | EPOLLOUT | EPOLLRDHUP, {0}};
  epoll_ctl(ep, EPOLL_CTL_ADD, sv[0], &e);
  READY("fresh pair");
  (void)!write(sv[1], "x", 1);
  READY("with input");
  // The byte written above is still unread, so this state combines pending input with the peer's
  // half-close.
  shutdown(sv[1], SHUT_WR);
  READY("peer SHUT_WR");
  // With both directions shut down the connection counts as hung up, which is reported in addition
  // to the earlier bits.
  shutdown(sv[0], SHUT_WR);
  READY("both SHUT_WR");
  close(sv[0]);
  close(sv[1]);
  close(ep);

  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  ep = epoll_create1(0);
  epoll_ctl(ep, EPOLL_CTL_ADD, sv[0], &e);
  close(sv[1]);
  READY("peer closed");
  close(sv[0]);
  close(ep);

  // A waiter is woken by the peer's close.
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  pid_t p = fork();
  if (p == 0) {
    usleep(50000);
    _exit(0);  // closes sv[1]
  }
  // The child's exit closes the peer end just when no other copy is open, so the parent gives up
  // its own first. The 5000 ms limit turns a lost wake-up into a printed 0 instead of a hang.
  close(sv[1]);
  struct pollfd pf = {sv[0], POLLIN, 0};
  int n = poll(&pf, 1, 5000);
  out("poll woken by close: %d revents %#x", n, pf.revents);
  waitpid(p, NULL, 0);
  close(sv[0]);

  // A listener is readable with a pending connection.
  struct sockaddr_un a;
  socklen_t la = abstract_addr(&a, "talvex-unixsock-ready");
  int l = socket(AF_UNIX, SOCK_STREAM, 0);
  bind(l, (struct sockaddr*)&a, la);
  listen(l, 4);
  out("listener idle: poll %#x", pbits(l));
  int c = socket(AF_UNIX, SOCK_STREAM, 0);
  connect(c, (struct sockaddr*)&a, la);
  out("listener with request: poll %#x", pbits(l));
  // One request was queued, so the second accept finds none; without O_NONBLOCK it would wait
  // forever.
  fcntl(l, F_SETFL, O_NONBLOCK);
  int s = accept(l, NULL, NULL);
  out("accept: %s", s >= 0 ? "OK" : en(errno));
  out("accept again non-blocking: %s", res(accept(l, NULL, NULL)));
  close(s);
  close(c);
  close(l);
}

// Sends one datagram to /dev/log (the guest's kernel logs it).
static int devlog(void) {
  // Passing sizeof a as the length works because the path ends at its first null byte.
  struct sockaddr_un a = {AF_UNIX, "/dev/log"};
  int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  static const char msg[] = "a b \t\r\n";
  // sizeof msg - 1 leaves out the terminating null, so 7 bytes are sent, control characters
  // included. The exit status is 0 only if all 7 were accepted.
  long r = sendto(s, msg, sizeof msg - 1, 0, (struct sockaddr*)&a, sizeof a);
  close(s);
  return r == (long)sizeof msg - 1 ? 0 : 1;
}

// Benchmarks, on standard error as "BENCH name value unit": 64 MiB in 64 KiB writes one way
// over a socketpair between two processes, and 1-byte request-response round trips.
static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}
static int bench(void) {
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  // 67108864 bytes in pieces of 65536 make 1024 writes when none is short.
  const size_t total = 64u << 20, chunk = 64u << 10;
  static char buf[64 << 10];
  double t0 = now_s();
  pid_t p = fork();
  if (p == 0) {
    close(sv[0]);
    for (size_t sent = 0; sent < total;) {
      ssize_t w = write(sv[1], buf, chunk);
      if (w <= 0) _exit(1);
      sent += w;
    }
    _exit(0);
  }
  close(sv[1]);
  size_t got = 0;
  for (;;) {
    ssize_t n = read(sv[0], buf, sizeof buf);
    if (n <= 0) break;
    got += n;
  }
  waitpid(p, NULL, 0);
  double dt = now_s() - t0;
  // The rate uses the bytes that really arrived, so a transfer cut short is not counted as 64 MiB.
  // The time includes the fork and the child's exit.
  fprintf(stderr, "BENCH unix_stream %.1f MiB/s\n", got / 1048576.0 / dt);
  close(sv[0]);

  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  const int rounds = 2000;
  p = fork();
  if (p == 0) {
    // The child's echo loop ends when read reports the end of the stream. That requires this copy
    // of sv[0] to be closed here, and the parent to close its own before it calls waitpid.
    close(sv[0]);
    char c;
    while (read(sv[1], &c, 1) == 1)
      if (write(sv[1], &c, 1) != 1) break;
    _exit(0);
  }
  close(sv[1]);
  char c = 'x';
  t0 = now_s();
  for (int i = 0; i < rounds; ++i) {
    if (write(sv[0], &c, 1) != 1 || read(sv[0], &c, 1) != 1) break;
  }
  dt = now_s() - t0;
  fprintf(stderr, "BENCH unix_rr %.1f us\n", dt * 1e6 / rounds);
  close(sv[0]);
  waitpid(p, NULL, 0);
  return 0;
}

// A listener's full queue: a non-blocking connect is EAGAIN, a blocking one waits until an
// accept makes room, and one whose SO_SNDTIMEO runs out is EAGAIN.
static void full_queue(void) {
  struct sockaddr_un a;
  socklen_t la = path_addr(&a, "full");
  int l = socket(AF_UNIX, SOCK_STREAM, 0);
  bind(l, (struct sockaddr*)&a, la);
  listen(l, 1);
  // last keeps the errno of the refused connect, saved before close can change it. With a backlog
  // of 1 Linux lets two requests wait, so the third connect is refused; 16 is merely a ceiling.
  int cs[16], n = 0, last = 0;
  while (n < 16) {
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (connect(c, (struct sockaddr*)&a, la) < 0) {
      last = errno;
      close(c);
      break;
    }
    cs[n++] = c;
  }
  out("non-blocking connect to a full queue: %s", en(last));
  pid_t p = fork();
  if (p == 0) {
    usleep(100000);
    // One accept frees one place after 100 ms, and the exit status is 1 if it fails.
    _exit(accept(l, 0, 0) < 0);
  }
  struct timespec t0;
  clock_gettime(CLOCK_MONOTONIC, &t0);
  int c = socket(AF_UNIX, SOCK_STREAM, 0);
  const char* r = res(connect(c, (struct sockaddr*)&a, la));
  // The threshold is half the child's delay, because the clock starts after the fork and the
  // child's sleep may already be running.
  out("blocking connect waits for an accept: %s waited %d", r, ms_since(&t0) >= 50);
  int st;
  waitpid(p, &st, 0);
  // The connect that just succeeded took the place freed by the accept, so the queue is full again
  // and this one can end only by its 50 ms limit.
  int d = socket(AF_UNIX, SOCK_STREAM, 0);
  struct timeval tv = {0, 50000};
  setsockopt(d, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  out("blocking connect past SO_SNDTIMEO: %s", res(connect(d, (struct sockaddr*)&a, la)));
  close(d);
  close(c);
  while (n > 0) close(cs[--n]);
  close(l);
  unlink(a.sun_path);
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "devlog") == 0) return devlog();
  if (argc > 1 && strcmp(argv[1], "bench") == 0) return bench();
  // mkdtemp replaces the X characters in place, so the template must be in writable storage.
  strcpy(dir, "/tmp/unixsock.XXXXXX");
  if (!mkdtemp(dir)) return 1;
  pairs();
  names();
  full_queue();
  bulk();
  processes();
  ends();
  rights();
  stream_rights();
  readiness();
  // rmdir removes only an empty directory, which is why the groups unlink the paths they bind.
  rmdir(dir);
  // Failed expectations do not change the exit status; they show in the printed lines.
  return 0;
}
