/* The socket calls' refusals and the eventfd, signalfd, memfd and pidfd calls as a program
   sees them (the calls suite). Built with gcc -static and musl-gcc -static it prints the
   same lines on Linux and on talvex; lines starting with "raw:" carry what the two systems
   answer differently on purpose and are checked on their own.

   Without an argument it uses only write, mmap, fork, wait4 and signals besides the calls
   under test; "full" adds the checks that need read, close, poll and fcntl. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef AF_VSOCK
/* Linux's number for the family, used when the C library's headers leave it out. */
#define AF_VSOCK 40
#endif

/* The attribute lets the compiler check each call's arguments against its format; it sits on a
   separate declaration because gcc does not accept it after the parameter list of a definition. */
static void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
/* Each line goes out in one direct write with no stdio buffer, so fork has no pending text to
   duplicate and the lines keep their order with the raw write in pidfd_calls. */
static void say(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf - 1, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  /* vsnprintf returns the untruncated length. A 300-character line gives n = 300, is cut to 254,
     takes its newline at index 254 and goes out as 255 bytes. */
  if (n > (int)sizeof buf - 2) n = (int)sizeof buf - 2;
  buf[n++] = '\n';
  (void)!syscall(SYS_write, 1, buf, (size_t)n);
}

static const char* ename(int e) {
  switch (e) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case ESRCH: return "ESRCH";
    case EINTR: return "EINTR";
    case EBADF: return "EBADF";
    case EAGAIN: return "EAGAIN";
    case EFAULT: return "EFAULT";
    case EINVAL: return "EINVAL";
    case EMFILE: return "EMFILE";
    case ENOSYS: return "ENOSYS";
    case ENOTSOCK: return "ENOTSOCK";
    case EPROTONOSUPPORT: return "EPROTONOSUPPORT";
    case ESOCKTNOSUPPORT: return "ESOCKTNOSUPPORT";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case EAFNOSUPPORT: return "EAFNOSUPPORT";
    case ENOPROTOOPT: return "ENOPROTOOPT";
    case ENOTCONN: return "ENOTCONN";
    case EMSGSIZE: return "EMSGSIZE";
    default: {
      /* One static buffer serves every number outside the list, so the text holds only until the
         next such call. */
      static char num[16];
      snprintf(num, sizeof num, "E%d", e);
      return num;
    }
  }
}

/* The result of a raw call: "ok" for success (the value is system-dependent), else errno. */
static const char* res(long r) { return r >= 0 ? "ok" : ename(errno); }
/* On success buf must have room for 32 bytes and stay alive until the line is printed, since the
   returned pointer is buf itself. On failure buf is left untouched. */
static const char* res_value(long r, char* buf) {
  if (r < 0) return ename(errno);
  snprintf(buf, 32, "%ld", r);
  return buf;
}

static void socket_calls(void) {
  /* 17 is UDP and 6 is TCP, so these two calls ask for a protocol that does not fit the socket
     type. */
  say("sock: inet stream proto 17: %s", res(syscall(SYS_socket, AF_INET, SOCK_STREAM, 17)));
  say("sock: inet dgram proto 6: %s", res(syscall(SYS_socket, AF_INET, SOCK_DGRAM, 6)));
  /* Bit 0x100 is neither part of the type number nor one of SOCK_NONBLOCK and SOCK_CLOEXEC, the
     only flags allowed beside it. */
  say("sock: bad type bits: %s", res(syscall(SYS_socket, AF_INET, SOCK_STREAM | 0x100, 0)));
  say("sock: type 11: %s", res(syscall(SYS_socket, AF_UNIX, 11, 0)));
  say("sock: family 4000: %s", res(syscall(SYS_socket, 4000, SOCK_STREAM, 0)));
  say("raw: sock inet6 stream: %s", res(syscall(SYS_socket, AF_INET6, SOCK_STREAM, 0)));
  say("raw: sock vsock dgram: %s", res(syscall(SYS_socket, AF_VSOCK, SOCK_DGRAM, 0)));
  {
    /* A vsock stream without a vsock device: the socket exists, its connect fails. */
    const long v = syscall(SYS_socket, AF_VSOCK, SOCK_STREAM, 0);
    say("raw: sock vsock stream: %s", res(v));
    /* The address is laid out by hand: family at byte 0, port at byte 4, context id at byte 8, 16
       bytes in all. Context id 2 is the host. Storing only the low byte of the family works on a
       little-endian machine because 40 fits in it. */
    unsigned char vm[16] = {0};
    const unsigned port = 5000, cid = 2;
    vm[0] = AF_VSOCK;
    memcpy(vm + 4, &port, 4);
    memcpy(vm + 8, &cid, 4);
    /* If the socket call above failed, v is -1 and this line reports the bad descriptor instead of
       the missing device. */
    say("raw: connect vsock without device: %s", res(syscall(SYS_connect, v, vm, sizeof vm)));
    if (v >= 0) (void)syscall(SYS_close, v);
  }
  int sv[2];
  say("sock: socketpair inet: %s", res(syscall(SYS_socketpair, AF_INET, SOCK_STREAM, 0, sv)));
  say("sock: socketpair family 4000: %s", res(syscall(SYS_socketpair, 4000, SOCK_STREAM, 0, sv)));
  /* Calls on a descriptor that is no socket, and on one that is not open. */
  char buf[64];
  socklen_t len = sizeof buf;
  struct sockaddr_storage ss;
  socklen_t slen = sizeof ss;
  struct msghdr mh;
  /* All zero means no address, no vectors and no control data, which leaves the descriptor as the
     thing to refuse. */
  memset(&mh, 0, sizeof mh);
  for (int round = 0; round < 2; ++round) {
    /* Descriptor 1 stands for an open file that is no socket, so stdout must be a file, pipe or
       terminal; with a socket there, round 0 would print other answers. 900 must stay unused. */
    const int fd = round == 0 ? 1 : 900;
    const char* what = round == 0 ? "not a socket" : "not open";
    say("sock: shutdown %s: %s", what, res(syscall(SYS_shutdown, fd, SHUT_RD)));
    /* Both the descriptor and the how value are wrong; Linux looks the descriptor up first, so its
       error is the one reported. */
    say("sock: shutdown how 7 %s: %s", what, res(syscall(SYS_shutdown, fd, 7)));
    say("sock: listen %s: %s", what, res(syscall(SYS_listen, fd, 1)));
    say("sock: getsockopt %s: %s", what,
        res(syscall(SYS_getsockopt, fd, SOL_SOCKET, SO_TYPE, buf, &len)));
    say("sock: getsockname %s: %s", what, res(syscall(SYS_getsockname, fd, &ss, &slen)));
    say("sock: getpeername %s: %s", what, res(syscall(SYS_getpeername, fd, &ss, &slen)));
    say("sock: sendto %s: %s", what, res(syscall(SYS_sendto, fd, "x", 1, 0, NULL, 0)));
    say("sock: recvfrom %s: %s", what, res(syscall(SYS_recvfrom, fd, buf, 1, 0, NULL, NULL)));
    say("sock: sendmsg %s: %s", what, res(syscall(SYS_sendmsg, fd, &mh, 0)));
    say("sock: recvmsg %s: %s", what, res(syscall(SYS_recvmsg, fd, &mh, 0)));
    say("sock: accept %s: %s", what, res(syscall(SYS_accept, fd, NULL, NULL)));
  }
  /* Flag 1 and descriptor 900 are both bad, so the name printed shows which of the two is checked
     first. */
  say("sock: accept4 flags 1: %s", res(syscall(SYS_accept4, 900, NULL, NULL, 1)));
  /* Unix sockets take protocol 0 or PF_UNIX, which is 1; 5 is neither. */
  say("sock: unix stream proto 5: %s", res(syscall(SYS_socket, AF_UNIX, SOCK_STREAM, 5)));
  say("sock: inet dgram proto 99: %s", res(syscall(SYS_socket, AF_INET, SOCK_DGRAM, 99)));
  say("sock: socketpair unix proto 5: %s",
      res(syscall(SYS_socketpair, AF_UNIX, SOCK_STREAM, 5, sv)));
  /* Arguments refused on real sockets (two datagram sockets on loopback connected to each
     other): negative lengths, unmapped buffers, too many vectors, an unconnected peer. */
  const long u = syscall(SYS_socket, AF_INET, SOCK_DGRAM, 0);
  const long v = syscall(SYS_socket, AF_INET, SOCK_DGRAM, 0);
  /* The port stays 0, so each bind below picks a free one, and getsockname then reads the chosen
     ports into ua and va for the connects. */
  struct sockaddr_in lo = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  struct sockaddr_in ua = lo, va = lo;
  socklen_t alen = sizeof ua;
  slen = sizeof ss;
  /* This has to run before the connects below, while u still has no peer. */
  say("sock: getpeername unconnected: %s", res(syscall(SYS_getpeername, u, &ss, &slen)));
  (void)syscall(SYS_bind, u, &lo, sizeof lo);
  (void)syscall(SYS_bind, v, &lo, sizeof lo);
  (void)syscall(SYS_getsockname, u, &ua, &alen);
  /* The length is both input and output, so it is set again before the second getsockname. */
  alen = sizeof va;
  (void)syscall(SYS_getsockname, v, &va, &alen);
  say("sock: connect each to the other: %s %s", res(syscall(SYS_connect, u, &va, sizeof va)),
      res(syscall(SYS_connect, v, &ua, sizeof ua)));
  /* The kernel reads the length as a signed int, so 0xffffffff arrives as -1. It is refilled
     before each use because a call may write to it. */
  socklen_t neg = (socklen_t)-1;
  say("sock: getsockname length -1: %s", res(syscall(SYS_getsockname, u, &ss, &neg)));
  neg = (socklen_t)-1;
  say("sock: getpeername length -1: %s", res(syscall(SYS_getpeername, u, &ss, &neg)));
  len = sizeof(int);
  /* Address 8 lies in the first page, which is not mapped, so the copy out fails while every other
     argument is good. */
  say("sock: getsockopt into an unmapped buffer: %s",
      res(syscall(SYS_getsockopt, u, SOL_SOCKET, SO_TYPE, (void*)8, &len)));
  say("sock: getsockopt length unmapped: %s",
      res(syscall(SYS_getsockopt, u, SOL_SOCKET, SO_TYPE, buf, (void*)8)));
  (void)syscall(SYS_sendto, v, "d", 1, 0, NULL, 0);
  neg = (socklen_t)-1;
  /* The datagram sent from v just above must be waiting: with an empty queue MSG_DONTWAIT would
     answer EAGAIN before the address length is looked at. */
  say("sock: recvfrom address length -1: %s",
      res(syscall(SYS_recvfrom, u, buf, 1, MSG_DONTWAIT, &ss, &neg)));
  /* Linux takes at most 1024 vectors per message, so 1025 is one too many. At 16 bytes each on a
     64-bit system they fill 16400 bytes, kept off the stack by static. */
  static struct iovec many[1025];
  for (int i = 0; i < 1025; ++i) many[i] = (struct iovec){buf, 1};
  mh.msg_iov = many;
  mh.msg_iovlen = 1025;
  say("sock: recvmsg 1025 vectors: %s", res(syscall(SYS_recvmsg, u, &mh, MSG_DONTWAIT)));
  say("sock: sendmsg 1025 vectors: %s", res(syscall(SYS_sendmsg, u, &mh, MSG_DONTWAIT)));
  mh.msg_iov = NULL;
  mh.msg_iovlen = 0;
  (void)syscall(SYS_close, u);
  (void)syscall(SYS_close, v);
  /* A descriptor opened with O_PATH names a file and nothing else. */
  const long path_fd = syscall(SYS_open, "/", O_PATH);
  /* Linux treats an O_PATH descriptor as not open for these calls, so the answer is EBADF and not
     ENOTSOCK. */
  say("sock: accept on an O_PATH descriptor: %s", res(syscall(SYS_accept, path_fd, NULL, NULL)));
  say("sock: getsockname on an O_PATH descriptor: %s",
      res(syscall(SYS_getsockname, path_fd, &ss, &slen)));
  (void)syscall(SYS_close, path_fd);
}

static void eventfd_calls(int full) {
  say("eventfd: flags 2: %s", res(syscall(SYS_eventfd2, 0, 2)));
  /* The starting count is a 32-bit argument, here 4294967295. O_NONBLOCK matters below: a blocking
     write past the limit would wait for ever, as nobody reads. */
  const long fd = syscall(SYS_eventfd2, 0xffffffffu, O_NONBLOCK | O_CLOEXEC);
  say("eventfd: create: %s", fd >= 3 ? "ok" : res(fd));
  /* UINT64_MAX is the one value that can never be added; the counter's highest value is one less. */
  uint64_t v = UINT64_MAX;
  say("eventfd: write max: %s", res(syscall(SYS_write, fd, &v, 8)));
  say("eventfd: write 4 bytes: %s", res(syscall(SYS_write, fd, &v, 4)));
  /* Exactly the room left: 18446744073709551614 - 4294967295 = 18446744069414584319. The write
     succeeds and prints 8, and the counter is then full, so adding even 1 gives EAGAIN. */
  v = UINT64_MAX - 1 - 0xffffffffu;
  char b[32];
  say("eventfd: write to the limit: %s", res_value(syscall(SYS_write, fd, &v, 8), b));
  v = 1;
  say("eventfd: write past the limit: %s", res(syscall(SYS_write, fd, &v, 8)));
  /* The short run stops here with the descriptor still open, since it has to do without read and
     close. */
  if (!full) return;
  uint64_t got = 0;
  say("eventfd: read: %s %llu", res_value(syscall(SYS_read, fd, &got, 8), b),
      (unsigned long long)got);
  /* The read before this one took the whole count and reset it to 0, so a second read has nothing
     to return. */
  say("eventfd: read empty: %s", res(syscall(SYS_read, fd, &got, 8)));
  say("eventfd: fcntl flags: %#lx", (long)(fcntl((int)fd, F_GETFL) & O_NONBLOCK));
  say("eventfd: cloexec: %ld", (long)fcntl((int)fd, F_GETFD));
  /* In semaphore mode a read returns 1 and lowers the count by one, from 3 to 2 here, instead of
     handing over all 3. */
  const long sem = syscall(SYS_eventfd2, 3, 1 /* EFD_SEMAPHORE */);
  got = 0;
  (void)!syscall(SYS_read, sem, &got, 8);
  say("eventfd: semaphore read: %llu", (unsigned long long)got);
  close((int)sem);
  close((int)fd);
}

/* Written in the signal handler and read by pidfd_calls, hence volatile sig_atomic_t. */
static volatile sig_atomic_t usr1_code, usr1_pid_ok, usr1_seen;
static void on_usr1(int sig, siginfo_t* si, void* uc) {
  (void)sig;
  (void)uc;
  usr1_seen = 1;
  usr1_code = si->si_code;
  usr1_pid_ok = si->si_pid == getpid();
}

static void signalfd_calls(int full) {
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGUSR2);
  /* The kernel's signal mask is 8 bytes, while the C library's sigset_t is larger. Sizes 4 and 16
     are therefore refused, and the good calls pass 8 rather than sizeof mask. */
  say("signalfd: size 4: %s", res(syscall(SYS_signalfd4, -1, &mask, 4, 0)));
  say("signalfd: size 16: %s", res(syscall(SYS_signalfd4, -1, &mask, 16, 0)));
  say("signalfd: flags 1: %s", res(syscall(SYS_signalfd4, -1, &mask, 8, 1)));
  say("signalfd: bad mask address: %s", res(syscall(SYS_signalfd4, -1, (void*)8, 8, 0)));
  const long fd = syscall(SYS_signalfd4, -1, &mask, 8, O_NONBLOCK);
  say("signalfd: create: %s", fd >= 3 ? "ok" : res(fd));
  char b[32];
  /* Given an existing signalfd, the call replaces its mask and returns the same number, which is
     what counts as success here. */
  say("signalfd: update same fd: %s",
      syscall(SYS_signalfd4, fd, &mask, 8, O_NONBLOCK) == fd ? "ok" : ename(errno));
  const long efd = syscall(SYS_eventfd2, 0, 0);
  say("signalfd: on an eventfd: %s", res(syscall(SYS_signalfd4, efd, &mask, 8, 0)));
  if (!full) return;
  /* A mask update keeps the descriptor's own flags. */
  say("signalfd: update with flags 0: %s", res_value(syscall(SYS_signalfd4, fd, &mask, 8, 0) - fd, b));
  say("signalfd: still non-blocking: %d", (fcntl((int)fd, F_GETFL) & O_NONBLOCK) != 0);
  sigset_t old;
  /* SIGUSR2 must be blocked before it is sent: unblocked, its default action would end the process
     and nothing would stay pending for the descriptor to read. */
  sigprocmask(SIG_BLOCK, &mask, &old);
  /* Matches the start of the kernel's 128-byte record: 4 + 8 + 4 + 112 = 128. A read into a
     smaller buffer is refused, so rest must keep its size. */
  struct {
    uint32_t signo;
    int32_t err, code;
    uint32_t pid;
    uint8_t rest[112];
  } info;
  say("signalfd: read nothing: %s", res(syscall(SYS_read, fd, &info, sizeof info)));
  kill(getpid(), SIGUSR2);
  long n = syscall(SYS_read, fd, &info, sizeof info);
  say("signalfd: read: %s signo %u code %d pid-ok %d", res_value(n, b), info.signo, info.code,
      info.pid == (uint32_t)getpid());
  /* The old mask comes back only after the read has taken the signal; a SIGUSR2 still pending at
     this point would end the process. */
  sigprocmask(SIG_SETMASK, &old, NULL);
  close((int)fd);
  close((int)efd);
}

/* A memory file cut and grown again reads zeros past the cut, through read and through its
   mappings, shared and private alike (a private copy of a page past the end goes with the
   cut); sealing is only reported. */
static void memfd_sizes(void) {
  enum { PG = 4096 };
  const int fd = (int)syscall(SYS_memfd_create, "sizes", 2 /* MFD_ALLOW_SEALING */);
  char b[32], page[PG];
  say("memfd: F_GET_SEALS: %s", res_value(fcntl(fd, 1034 /* F_GET_SEALS */), b));
  /* Seal 1 only forbids adding further seals, so the size changes and writes below work whether or
     not it was accepted. */
  say("raw: memfd F_ADD_SEALS seal: %s", res(fcntl(fd, 1033 /* F_ADD_SEALS */, 1)));
  (void)!ftruncate(fd, 2 * PG);
  char* sh = mmap(NULL, 2 * PG, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  char* pr = mmap(NULL, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  if (sh == MAP_FAILED || pr == MAP_FAILED) {
    say("memfd: mmap for sizes: %s", ename(errno));
    return;
  }
  memset(sh, 'a', 2 * PG);
  memset(pr, 'p', 2 * PG);
  /* Between the cut and the growth the second page lies past the end of the file, and touching it
     through a mapping would raise SIGBUS; the mappings are therefore checked only after both
     calls. */
  say("memfd: cut to one page: %s", res(ftruncate(fd, PG)));
  say("memfd: grown to two: %s", res(ftruncate(fd, 2 * PG)));
  int zero = 1;
  long n = pread(fd, page, PG, PG);
  for (int i = 0; i < PG; ++i) zero &= page[i] == 0;
  say("memfd: second page read back: %s zero %d", res_value(n, b), zero);
  say("memfd: shared map: first page kept %d, second zero %d", sh[0] == 'a' && sh[PG - 1] == 'a',
      sh[PG] == 0 && sh[2 * PG - 1] == 0);
  say("memfd: private map: first page kept %d, second zero %d",
      pr[0] == 'p' && pr[PG - 1] == 'p', pr[PG] == 0 && pr[2 * PG - 1] == 0);
  /* A hole punched in the middle page of three (where the call is known) reads zero. */
  (void)!ftruncate(fd, 3 * PG);
  memset(page, 'h', PG);
  for (int i = 0; i < 3; ++i) (void)!pwrite(fd, page, PG, (off_t)i * PG);
  const long punched = fallocate(fd, 3 /* KEEP_SIZE | PUNCH_HOLE */, PG, PG);
  say("raw: memfd punch hole: %s", res(punched));
  char back[3 * PG];
  n = pread(fd, back, sizeof back, 0);
  int hole = 1, kept = back[0] == 'h' && back[PG - 1] == 'h' && back[2 * PG] == 'h';
  /* The expected byte follows the answer to the punch: 0 if it succeeded, 'h' if it was refused.
     That keeps this line the same on both systems, while the "raw:" line shows the difference. */
  for (int i = PG; i < 2 * PG; ++i) hole &= back[i] == (punched == 0 ? 0 : 'h');
  say("memfd: after the punch: %s, outside kept %d, hole as answered %d", res_value(n, b), kept,
      hole);
  munmap(sh, 2 * PG);
  munmap(pr, 2 * PG);
  close(fd);
  /* Only a private mapping written, its pages advised out, then the file cut and grown. */
  const int f2 = (int)syscall(SYS_memfd_create, "private", 0);
  (void)!ftruncate(f2, 2 * PG);
  pr = mmap(NULL, 2 * PG, PROT_READ | PROT_WRITE, MAP_PRIVATE, f2, 0);
  if (pr == MAP_FAILED) return;
  /* These writes make private copies and leave the file itself all zeros. After the cut and the
     growth, page one must still show its copy, while page two must show the file's zeros. */
  memset(pr, 'q', 2 * PG);
  (void)madvise(pr, 2 * PG, 21 /* MADV_PAGEOUT */);
  (void)!ftruncate(f2, PG);
  (void)!ftruncate(f2, 2 * PG);
  say("memfd: private map alone: first page kept %d, second zero %d",
      pr[0] == 'q' && pr[PG - 1] == 'q', pr[PG] == 0 && pr[2 * PG - 1] == 0);
  munmap(pr, 2 * PG);
  close(f2);
}

static void memfd_calls(int full) {
  say("memfd: flags 0x100: %s", res(syscall(SYS_memfd_create, "x", 0x100)));
  const long fd = syscall(SYS_memfd_create, "talvex-test", 1 /* MFD_CLOEXEC */);
  say("memfd: create: %s", fd >= 3 ? "ok" : res(fd));
  static const char text[] = "memory file contents";
  char b[32];
  /* sizeof counts the terminating NUL, so 21 bytes are written and the mapping can be printed as a
     string. */
  say("memfd: write: %s", res_value(syscall(SYS_write, fd, text, sizeof text), b));
  char* m = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, (int)fd, 0);
  say("memfd: mmap: %s", m == MAP_FAILED ? ename(errno) : "ok");
  if (m == MAP_FAILED) return;
  say("memfd: mapped: %s", m);
  memcpy(m, "MEMORY", 6);
  if (full) {
    char back[sizeof text] = {0};
    (void)!lseek((int)fd, 0, SEEK_SET);
    /* The write left the file offset at 21; without the rewind above, this read would return 0. It
       should find "MEMORY file contents", since the change made through the shared mapping is in
       the file. */
    long n = syscall(SYS_read, fd, back, sizeof back);
    say("memfd: read back: %s %s", res_value(n, b), back);
    say("memfd: cloexec: %ld", (long)fcntl((int)fd, F_GETFD));
    /* Nothing is left behind in /tmp. */
    int left = 0;
    for (int i = 0; i < 4; ++i) {
      char name[32];
      snprintf(name, sizeof name, "/tmp/memfd-%04x", i);
      if (access(name, F_OK) == 0) ++left;
    }
    say("memfd: names left in /tmp: %d", left);
    close((int)fd);
  }
  munmap(m, 4096);
  if (full) memfd_sizes();
}

static void pidfd_calls(int full) {
  const long self = syscall(SYS_pidfd_open, getpid(), 0);
  say("pidfd: open self: %s", self >= 3 ? "ok" : res(self));
  say("pidfd: open -5: %s", res(syscall(SYS_pidfd_open, -5, 0)));
  /* Relies on no process having this id. */
  say("pidfd: open unknown: %s", res(syscall(SYS_pidfd_open, 999999, 0)));
  say("raw: pidfd open nonblock: %s", res(syscall(SYS_pidfd_open, getpid(), O_NONBLOCK)));
  /* Signal 0 delivers nothing and only checks that the target could be signalled. */
  say("pidfd: signal 0: %s", res(syscall(SYS_pidfd_send_signal, self, 0, NULL, 0)));
  say("pidfd: signal flags 0x10: %s", res(syscall(SYS_pidfd_send_signal, self, 0, NULL, 0x10)));
  /* Linux signal numbers end at 64. */
  say("pidfd: signal 65: %s", res(syscall(SYS_pidfd_send_signal, self, 65, NULL, 0)));
  say("pidfd: signal not open: %s", res(syscall(SYS_pidfd_send_signal, 900, 0, NULL, 0)));
  /* A plain signal when no record is given: SI_USER from the caller. */
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_usr1;
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGUSR1, &sa, NULL);
  say("pidfd: send SIGUSR1: %s", res(syscall(SYS_pidfd_send_signal, self, SIGUSR1, NULL, 0)));
  /* The process signals itself with SIGUSR1 unblocked, so the handler has run by the time the call
     returns and no waiting is needed. */
  say("pidfd: handler ran %d, SI_USER %d, sender pid %d", (int)usr1_seen,
      usr1_code == SI_USER, (int)usr1_pid_ok);
  /* The caller's own descriptor through its pidfd: the same object, close-on-exec. */
  const long dup = syscall(SYS_pidfd_getfd, self, 1, 0);
  say("pidfd: getfd own stdout: %s", dup >= 3 ? "ok" : res(dup));
  static const char via[] = "pidfd: written through the taken descriptor\n";
  (void)!syscall(SYS_write, dup, via, sizeof via - 1);
  say("pidfd: getfd flags 1: %s", res(syscall(SYS_pidfd_getfd, self, 1, 1)));
  say("pidfd: getfd not open: %s", res(syscall(SYS_pidfd_getfd, self, 900, 0)));
  say("pidfd: getfd -1: %s", res(syscall(SYS_pidfd_getfd, self, -1, 0)));
  /* A child that waits for ever, killed through its pidfd. */
  pid_t child = fork();
  if (child == 0) {
    /* pause returns after a handled signal, and the child inherits the SIGUSR1 handler, so it
       loops until it is killed. */
    for (;;) pause();
  }
  /* The child has not been waited for yet, so its id cannot have passed to another process. */
  const long cfd = syscall(SYS_pidfd_open, child, 0);
  say("pidfd: open child: %s", cfd >= 3 ? "ok" : res(cfd));
  if (full) {
    struct pollfd p = {(int)cfd, POLLIN, 0};
    say("pidfd: poll before exit: %d", poll(&p, 1, 0));
  }
  say("pidfd: SIGKILL child: %s", res(syscall(SYS_pidfd_send_signal, cfd, SIGKILL, NULL, 0)));
  if (full) {
    struct pollfd p = {(int)cfd, POLLIN, 0};
    /* A pidfd becomes readable when its process ends, even before it is reaped. The 5000 ms limit
       keeps a missing wake-up from hanging the run. */
    int r = poll(&p, 1, 5000);
    say("pidfd: poll at exit: %d revents-in %d", r, (p.revents & POLLIN) != 0);
  }
  int status = 0;
  pid_t w = waitpid(child, &status, 0);
  say("pidfd: child reaped %d killed-by %d", w == child,
      WIFSIGNALED(status) ? WTERMSIG(status) : -1);
  /* Must follow the waitpid: an ended but unreaped child still accepts signal 0, and only after
     reaping does the pidfd have no process left. */
  say("pidfd: signal reaped child: %s", res(syscall(SYS_pidfd_send_signal, cfd, 0, NULL, 0)));
  if (full) {
    say("pidfd: getfd cloexec: %ld", (long)fcntl((int)dup, F_GETFD));
    close((int)dup);
    close((int)cfd);
    close((int)self);
  }
}

int main(int argc, char** argv) {
  /* Any other argument counts as none and gives the short run. */
  const int full = argc > 1 && strcmp(argv[1], "full") == 0;
  socket_calls();
  eventfd_calls(full);
  signalfd_calls(full);
  memfd_calls(full);
  pidfd_calls(full);
  say("sockfd: done");
  /* The exit status is 0 whatever the calls answered; results are only in the printed lines, and
     "sockfd: done" shows that the run reached its end. */
  return 0;
}
