/* Calls that CPython's test suite and the Linux Test Project's system-call tests reach:
 * Unix-socket names, socket options that rebuild a socket from a bare descriptor, listing
 * /proc/self/fd while closing, large epoll batches, CPU-time clocks, the scheduling calls,
 * signal stacks across fork, prctl's dumpable flag, System V attachments and process-private
 * futexes. Built static with gcc and musl-gcc; the output on Linux is the reference. Each
 * line is one fact. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <time.h>
#include <unistd.h>

/* futex(2)'s operations (linux/futex.h is not in every C library's headers). */
#define FUTEX_WAIT 0
#define FUTEX_WAKE 1
#define FUTEX_PRIVATE_FLAG 128
#define FUTEX_WAIT_PRIVATE (FUTEX_WAIT | FUTEX_PRIVATE_FLAG)
#define FUTEX_WAKE_PRIVATE (FUTEX_WAKE | FUTEX_PRIVATE_FLAG)

/* Errors print by name because errno numbers differ between architectures while the names do not.
   A code missing from the switch is formatted into one static buffer, so that text lasts until the
   next unlisted code overwrites it. */
static const char *ename(int e) {
  switch (e) {
    case 0: return "ok";
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case ESRCH: return "ESRCH";
    case EINTR: return "EINTR";
    case EBADF: return "EBADF";
    case EAGAIN: return "EAGAIN";
    case EACCES: return "EACCES";
    case EFAULT: return "EFAULT";
    case EINVAL: return "EINVAL";
    case ENOSYS: return "ENOSYS";
    case ENOTSOCK: return "ENOTSOCK";
    case ENOPROTOOPT: return "ENOPROTOOPT";
    case EADDRINUSE: return "EADDRINUSE";
    case ECONNREFUSED: return "ECONNREFUSED";
    case EISCONN: return "EISCONN";
    case EPIPE: return "EPIPE";
    case ESPIPE: return "ESPIPE";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case ETIMEDOUT: return "ETIMEDOUT";
    case EEXIST: return "EEXIST";
    default: {
      static char b[32];
      snprintf(b, sizeof b, "errno %d", e);
      return b;
    }
  }
}
/* Reads errno at the moment it runs, so the call being reported has to be the last one that could
   have set errno. Wrapping the call itself, as in res(bind(...)), guarantees that order. Results
   of 0 and above, descriptors included, print as ok. */
static const char *res(long r) { return r < 0 ? ename(errno) : "ok"; }

/* ---- Unix-domain names ---- */

static socklen_t unix_addr(struct sockaddr_un *a, const char *path) {
  /* Zeroing first leaves no stray bytes after the path. The path with its terminator must fit in
     sun_path, since strcpy does not check. */
  memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  strcpy(a->sun_path, path);
  /* The length covers the family, the path and its terminating NUL: for "/tmp/lc.srv" that is 2 +
     11 + 1 = 14. */
  return (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(path) + 1);
}

static void unix_names(void) {
  const char *srv = "/tmp/lc.srv", *cli = "/tmp/lc.cli", *file = "/tmp/lc.file";
  /* A socket file outlives the process that bound it, so one left by an interrupted run would turn
     the binds below into EADDRINUSE. */
  unlink(srv);
  unlink(cli);
  struct sockaddr_un a, got;
  socklen_t len;
  int l = socket(AF_UNIX, SOCK_STREAM, 0);
  len = unix_addr(&a, srv);
  printf("unix: server bind %s\n", res(bind(l, (struct sockaddr *)&a, len)));
  printf("unix: server listen %s\n", res(listen(l, 5)));
  /* A client bound to its own path connects (CPython's tests bind their clients). */
  int c = socket(AF_UNIX, SOCK_STREAM, 0);
  len = unix_addr(&a, cli);
  printf("unix: client bind %s\n", res(bind(c, (struct sockaddr *)&a, len)));
  len = unix_addr(&a, srv);
  printf("unix: bound client connect %s\n", res(connect(c, (struct sockaddr *)&a, len)));
  /* One thread can play both sides: connect finishes as soon as the connection is queued at the
     listener, and accept then picks it up. */
  int s = accept(l, NULL, NULL);
  printf("unix: accept %s\n", res(s));
  len = sizeof got;
  /* A zeroed buffer makes the name print as an empty string if the call fails. */
  memset(&got, 0, sizeof got);
  getpeername(s, (struct sockaddr *)&got, &len);
  printf("unix: accepted side's peer %s\n", got.sun_path);
  len = sizeof got;
  memset(&got, 0, sizeof got);
  getsockname(c, (struct sockaddr *)&got, &len);
  printf("unix: client's own name %s\n", got.sun_path);
  char b = 0;
  printf("unix: send %zd\n", send(c, "x", 1, 0));
  ssize_t got_n = recv(s, &b, 1, 0);
  printf("unix: recv %zd %c\n", got_n, b);
  /* The address is still the server's, but len was last written by getsockname for the client's
     name. Both paths are 11 characters long, so 14 fits either; renaming one of them to another
     length would break this call. */
  printf("unix: connect again %s\n", res(connect(c, (struct sockaddr *)&a, len)));
  /* The client's path is taken but nobody listens there. */
  int d = socket(AF_UNIX, SOCK_STREAM, 0);
  len = unix_addr(&a, cli);
  printf("unix: connect to a bound client %s\n", res(connect(d, (struct sockaddr *)&a, len)));
  close(d);
  d = socket(AF_UNIX, SOCK_STREAM, 0);
  /* The address and length still name the client's path. A fresh socket is used so that the
     outcome depends on the path and not on the refused connect before it. */
  printf("unix: bind to a bound client's path %s\n", res(bind(d, (struct sockaddr *)&a, len)));
  close(d);
  /* A listening socket cannot connect. */
  len = unix_addr(&a, srv);
  printf("unix: listener connect %s\n", res(connect(l, (struct sockaddr *)&a, len)));
  close(s);
  close(c);
  close(l);
  unlink(srv);
  unlink(cli);

  /* Autobind: an address of the family alone gives an abstract name of five hex digits. */
  int types[2] = {SOCK_STREAM, SOCK_DGRAM};
  for (int i = 0; i < 2; i++) {
    int u = socket(AF_UNIX, types[i], 0);
    struct sockaddr_un fam = {.sun_family = AF_UNIX};
    /* The length passed is that of the family field alone, which is what asks the kernel to choose
       a name. */
    int r = bind(u, (struct sockaddr *)&fam, sizeof(sa_family_t));
    len = sizeof got;
    /* Filled with 0xff so that a NUL in the first byte of the name can only have come from the
       kernel, not from the buffer's starting contents. */
    memset(&got, 0xff, sizeof got);
    getsockname(u, (struct sockaddr *)&got, &len);
    int hex = 1;
    /* Byte 0 is the NUL that marks an abstract name, so the digits sit at 1 to 5 and the whole
       address is 2 + 1 + 5 = 8 bytes. strchr also finds the terminator of its string, hence the
       separate test for 0. */
    for (int k = 1; k < 6; k++)
      if (!strchr("0123456789abcdef", got.sun_path[k]) || got.sun_path[k] == 0) hex = 0;
    printf("unix %s: autobind %s, name length %u, abstract %d, five hex digits %d\n",
           i ? "dgram" : "stream", res(r), (unsigned)len, got.sun_path[0] == 0, hex);
    printf("unix %s: bind again %s\n", i ? "dgram" : "stream",
           res(bind(u, (struct sockaddr *)&fam, sizeof(sa_family_t))));
    if (i == 0) {
      /* Someone can connect to it by that name once it listens. */
      listen(u, 1);
      /* The connect passes the length getsockname returned: an abstract name is delimited by its
         length, not by a NUL, so sizeof would name a different socket. */
      int k = socket(AF_UNIX, SOCK_STREAM, 0);
      printf("unix stream: connect to the automatic name %s\n",
             res(connect(k, (struct sockaddr *)&got, len)));
      close(k);
    }
    close(u);
  }

  /* bind onto a name that is already a file or a directory. */
  int f = open(file, O_CREAT | O_WRONLY | O_TRUNC, 0644);
  /* The file just has to exist; its descriptor is not needed. */
  close(f);
  mkdir("/tmp/lc.dir", 0755);
  const char *taken[2] = {file, "/tmp/lc.dir"};
  for (int i = 0; i < 2; i++) {
    int u = socket(AF_UNIX, SOCK_STREAM, 0);
    len = unix_addr(&a, taken[i]);
    printf("unix: bind onto an existing %s %s\n", i ? "directory" : "file",
           res(bind(u, (struct sockaddr *)&a, len)));
    close(u);
  }
  unlink(file);
  rmdir("/tmp/lc.dir");

  /* A path that is not UTF-8 is a name like any other: bind, connect, and the name back. */
  const char *odd = "/tmp/lc.\xff\xfe";
  unlink(odd);
  int u = socket(AF_UNIX, SOCK_STREAM, 0);
  len = unix_addr(&a, odd);
  printf("unix: bind to a non-UTF-8 path %s\n", res(bind(u, (struct sockaddr *)&a, len)));
  listen(u, 1);
  int k = socket(AF_UNIX, SOCK_STREAM, 0);
  printf("unix: connect to it %s\n", res(connect(k, (struct sockaddr *)&a, len)));
  len = sizeof got;
  memset(&got, 0, sizeof got);
  getsockname(u, (struct sockaddr *)&got, &len);
  printf("unix: its name back %s, length %u\n", strcmp(got.sun_path, odd) ? "differs" : "same",
         (unsigned)len);
  struct stat st;
  printf("unix: the file is a socket %d\n", stat(odd, &st) == 0 && S_ISSOCK(st.st_mode));
  close(k);
  close(u);
  unlink(odd);
}

/* ---- Socket options ---- */

static int int_opt(int fd, int level, int name, int *v) {
  socklen_t l = sizeof *v;
  *v = -1;
  /* The caller's value was set to -1 beforehand, so a failed read prints as -1 and not as
     something left over. */
  return getsockopt(fd, level, name, v, &l);
}

static void socket_options(void) {
  const struct {
    const char *name;
    int domain, type;
  } kinds[] = {{"tcp", AF_INET, SOCK_STREAM},
               {"udp", AF_INET, SOCK_DGRAM},
               {"unix stream", AF_UNIX, SOCK_STREAM},
               {"unix dgram", AF_UNIX, SOCK_DGRAM}};
  for (unsigned i = 0; i < sizeof kinds / sizeof kinds[0]; i++) {
    int fd = socket(kinds[i].domain, kinds[i].type, 0);
    int dom, proto, type, rp;
    int r1 = int_opt(fd, SOL_SOCKET, SO_DOMAIN, &dom);
    int r2 = int_opt(fd, SOL_SOCKET, SO_PROTOCOL, &proto);
    int r3 = int_opt(fd, SOL_SOCKET, SO_TYPE, &type);
    int r4 = int_opt(fd, SOL_SOCKET, SO_REUSEPORT, &rp);
    printf("sockopt %s: domain %d (%s) protocol %d (%s) type %d (%s) reuseport %d (%s)\n",
           kinds[i].name, dom, res(r1), proto, r2 < 0 ? ename(errno) : "ok", type,
           res(r3), rp, res(r4));
    int one = 1, v;
    /* The line is printed in pieces so that each option is set, its errno named and its value read
       back in that order; arguments of a single printf have no fixed order of evaluation. */
    printf("sockopt %s: set reuseport %s", kinds[i].name,
           res(setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one)));
    int_opt(fd, SOL_SOCKET, SO_REUSEPORT, &v);
    printf(", reads %d", v);
    printf("; set broadcast %s",
           res(setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one)));
    int_opt(fd, SOL_SOCKET, SO_BROADCAST, &v);
    printf(", reads %d", v);
    /* SO_PROTOCOL can be read but not set, so this asks for the refusal. */
    printf("; set protocol %s\n", res(setsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &one, sizeof one)));
    close(fd);
  }
  int fd = socket(AF_INET, SOCK_DGRAM, 0), zero = 0, v;
  setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &zero, 2);
  /* An integer option needs a full int, so a length of 2 has to be rejected before the value is
     looked at. */
  printf("sockopt udp: broadcast with a short value %s\n",
         res(setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &zero, 2)));
  /* The kernel copies as many bytes as fit and writes the count back to l. Starting v at 0 keeps
     its other two bytes known, so on a little-endian machine AF_INET still reads as 2. */
  socklen_t l = 2;
  v = 0;
  int r = getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &v, &l);
  printf("sockopt udp: read domain into 2 bytes %s, length %u, value %d\n", res(r), (unsigned)l, v);
  close(fd);

  /* listen() on an unbound TCP socket takes an ephemeral port of every address. */
  int t = socket(AF_INET, SOCK_STREAM, 0);
  printf("tcp: listen unbound %s\n", res(listen(t, 4)));
  struct sockaddr_in a;
  l = sizeof a;
  getsockname(t, (struct sockaddr *)&a, &l);
  /* The port number changes from run to run, so the output says just whether one was chosen. */
  printf("tcp: port chosen %d, address any %d\n", ntohs(a.sin_port) != 0,
         a.sin_addr.s_addr == htonl(INADDR_ANY));
  int c = socket(AF_INET, SOCK_STREAM, 0);
  /* The wildcard address is swapped for loopback while the port stays as getsockname gave it,
     already in network byte order. */
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  printf("tcp: connect to it %s\n", res(connect(c, (struct sockaddr *)&a, sizeof a)));
  int s = accept(t, NULL, NULL);
  printf("tcp: accept %s\n", res(s));
  close(s);
  close(c);
  close(t);
}

/* ---- /proc/self/fd while closing ---- */

struct linux_dirent64 {
  /* Layout of one record as getdents64 writes it. The fixed part takes 8 + 8 + 2 + 1 = 19 bytes,
     then comes the NUL-terminated name, and d_reclen includes the padding up to the next record,
     so a reader must step by d_reclen and not by the name's length. */
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

static void proc_fd_listing(void) {
  /* subprocess's close_fds: read a small batch, close what it names, read on. */
  int first = -1;
  /* open returns the lowest free number, so with no gaps above it the 20 descriptors run from
     first to first + 19. The checks and closes below rely on that run. */
  for (int i = 0; i < 20; i++) {
    int fd = open("/dev/null", O_RDONLY);
    if (first < 0) first = fd;
  }
  int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
  /* Small on purpose: a record with a one- or two-digit name takes 24 bytes, so 280 bytes hold 11
     of them. The 20 descriptors, the two dot entries and the standard streams therefore need
     several reads, with closes in between. */
  char buf[280];
  int calls = 0;
  for (;;) {
    /* The raw call is used because readdir would fetch a large batch into its own buffer and hide
       how the listing behaves between reads. */
    long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    calls++;
    for (long off = 0; off < n;) {
      struct linux_dirent64 *e = (struct linux_dirent64 *)(buf + off);
      off += e->d_reclen;
      /* Skips "." and "..", which atoi would turn into descriptor 0. */
      if (e->d_name[0] == '.') continue;
      int fd = atoi(e->d_name);
      /* Spares the standard streams below first and the directory being read; closing the latter
         would end the loop early with EBADF. */
      if (fd >= first && fd != dir) close(fd);
    }
  }
  close(dir);
  /* Expected to be 0. A listing that resumed by counting entries would skip some, because the
     closed ones move the rest forward. */
  int left = 0;
  for (int fd = first; fd < first + 20; fd++)
    if (fcntl(fd, F_GETFD) >= 0) left++;
  printf("proc fd: %d of 20 still open after closing as listed (%s)\n", left,
         calls > 1 ? "several reads" : "one read");
  /* Clears what may be left over, so that the next opens begin at first again. */
  for (int fd = first; fd < first + 20; fd++) close(fd);

  /* A read after a seek back to 0 lists every descriptor again. */
  for (int i = 0; i < 6; i++) open("/dev/null", O_RDONLY);
  dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY);
  /* 80 bytes hold three 24-byte records, so this read stops partway through. Its result is not
     used; it just moves the position so that the seek has something to undo. */
  long n = syscall(SYS_getdents64, dir, buf, 80);
  lseek(dir, 0, SEEK_SET);
  int names = 0;
  while ((n = syscall(SYS_getdents64, dir, buf, sizeof buf)) > 0)
    for (long off = 0; off < n;) {
      struct linux_dirent64 *e = (struct linux_dirent64 *)(buf + off);
      off += e->d_reclen;
      /* The dot entries are counted too. With just descriptors 0 to 2 open beforehand, the total
         is 2 + 3 + 6 + 1 for the directory itself = 12. */
      names++;
    }
  printf("proc fd: listed again from the start: %d names\n", names);
  close(dir);
  for (int fd = first; fd < first + 6; fd++) close(fd);
}

/* ---- epoll batches ---- */

static void epoll_batches(void) {
  /* The pipes keep 400 descriptors open at once, plus the epoll ones, so a low descriptor limit
     shows up as the pipe error below. */
  enum { N = 200 };
  int ep = epoll_create1(0), rd[N], wr[N];
  for (int i = 0; i < N; i++) {
    int p[2];
    if (pipe(p) != 0) {
      printf("epoll: pipe %s\n", ename(errno));
      return;
    }
    rd[i] = p[0];
    wr[i] = p[1];
    /* The byte is not read back anywhere here, so each pipe stays readable for every wait that
       follows. */
    write(p[1], "x", 1);
    /* The index travels in the event's data and comes back from epoll_wait, where it serves as the
       subscript into seen. */
    struct epoll_event ev = {.events = EPOLLIN, .data.u32 = (uint32_t)i};
    epoll_ctl(ep, EPOLL_CTL_ADD, p[0], &ev);
  }
  static struct epoll_event out[N + 50];
  /* The batch limit is exactly the number ready, then more, then fewer, so the expected counts are
     200, 200 and 100. */
  const int max[3] = {N, N + 50, 100};
  for (int k = 0; k < 3; k++) {
    memset(out, 0, sizeof out);
    int n = epoll_wait(ep, out, max[k], 0);
    char seen[N] = {0};
    /* Counts pipes reported twice within one call. seen is declared inside the loop, so a pipe
       that comes back in a later call is not a repeat. */
    int dup = 0;
    for (int i = 0; i < n; i++) {
      if (seen[out[i].data.u32]) dup++;
      seen[out[i].data.u32] = 1;
    }
    printf("epoll: %d ready, maxevents %d: %d events, %d repeated\n", N, max[k], n, dup);
  }
  /* Edge-triggered: every one reported once, then none. */
  int ep2 = epoll_create1(0);
  for (int i = 0; i < N; i++) {
    struct epoll_event ev = {.events = EPOLLIN | EPOLLET, .data.u32 = (uint32_t)i};
    epoll_ctl(ep2, EPOLL_CTL_ADD, rd[i], &ev);
  }
  /* The pipes were already readable when added, so the first wait gets all 200. No new data
     arrives in between, so the second gets 0. */
  int a = epoll_wait(ep2, out, N, 0);
  int b = epoll_wait(ep2, out, N, 0);
  printf("epoll: edge-triggered %d then %d\n", a, b);
  for (int i = 0; i < N; i++) {
    close(rd[i]);
    close(wr[i]);
  }
  close(ep);
  close(ep2);
}

/* ---- splice and epoll refusals ---- */

static volatile int pipes_broken;
static void on_sigpipe(int s) {
  (void)s;
  pipes_broken++;
}

static void splice_and_epoll_errnos(void) {
  const char *path = "/tmp/lc.splice";
  int f = open(path, O_CREAT | O_RDWR | O_TRUNC, 0644);
  write(f, "0123456789", 10);
  /* The write left the offset at 10; without the rewind, splice would find end of file and return
     0. */
  lseek(f, 0, SEEK_SET);
  int p[2];
  pipe(p);
  loff_t off = 0;
  /* A pipe has no position, so passing an offset for that side is refused with ESPIPE, and f's own
     offset stays at 0. */
  printf("splice: offset on a pipe's side %s\n",
         res(splice(f, NULL, p[1], &off, 4, 0)));
  /* Moves "0123" into the pipe and advances the file to offset 4. */
  printf("splice: file to pipe %ld\n", (long)splice(f, NULL, p[1], NULL, 4, 0));
  printf("splice: length 0 %ld\n", (long)splice(f, NULL, p[1], NULL, 0, 0));
  printf("splice: a closed descriptor %s\n", res(splice(f, NULL, 1000, NULL, 4, 0)));
  int wo = open(path, O_WRONLY);
  /* The descriptor is valid but not open for reading, which is EBADF just as for a closed one. */
  printf("splice: from a write-only file %s\n", res(splice(wo, NULL, p[1], NULL, 4, 0)));
  close(wo);
  printf("splice: flags 0x100 %s\n", res(splice(f, NULL, p[1], NULL, 4, 0x100)));
  /* Into a pipe nobody reads: EPIPE and SIGPIPE, as write(2). */
  signal(SIGPIPE, on_sigpipe);
  close(p[0]);
  pipes_broken = 0;
  /* The file offset is still 4, as the refused calls moved nothing, so "456789" is left to
     transfer. At end of file the call would have nothing to move and would not show the broken
     pipe. */
  long r = splice(f, NULL, p[1], NULL, 4, 0);
  printf("splice: into a pipe without readers %s, SIGPIPE %d\n", res(r), pipes_broken);
  signal(SIGPIPE, SIG_DFL);
  close(p[1]);
  close(f);

  /* epoll refuses O_PATH descriptors (EBADF) and watches no regular file (EPERM). */
  int ep = epoll_create1(0);
  int po = open(path, O_PATH), pd = open("/tmp", O_PATH | O_DIRECTORY), rf = open(path, O_RDONLY);
  struct epoll_event ev = {.events = EPOLLIN};
  printf("epoll: add an O_PATH file %s\n", res(epoll_ctl(ep, EPOLL_CTL_ADD, po, &ev)));
  printf("epoll: add an O_PATH directory %s\n", res(epoll_ctl(ep, EPOLL_CTL_ADD, pd, &ev)));
  printf("epoll: delete an O_PATH file %s\n", res(epoll_ctl(ep, EPOLL_CTL_DEL, po, &ev)));
  printf("epoll: add a regular file %s\n", res(epoll_ctl(ep, EPOLL_CTL_ADD, rf, &ev)));
  printf("epoll: add itself %s\n", res(epoll_ctl(ep, EPOLL_CTL_ADD, ep, &ev)));
  /* Devices without readiness of their own cannot be watched either (/dev/random can). */
  static const char *const unpolled[] = {"/dev/null", "/dev/zero", "/dev/full", "/dev/urandom",
                                          "/dev/random"};
  for (size_t i = 0; i < sizeof unpolled / sizeof unpolled[0]; ++i) {
    int d = open(unpolled[i], O_RDWR);
    printf("epoll: add %s %s\n", unpolled[i], res(epoll_ctl(ep, EPOLL_CTL_ADD, d, &ev)));
    close(d);
  }
  close(po);
  close(pd);
  close(rf);
  close(ep);
  unlink(path);
}

/* ---- CPU-time clocks ---- */

static volatile int spin_stop;
/* Keeps the second thread running, and so its CPU clock alive, until cpu_clocks sets spin_stop;
   the flag is volatile so that the loop reads it afresh each time. */
static void *spinner(void *arg) {
  (void)arg;
  while (!spin_stop) {
  }
  return NULL;
}

/* Spins for the given wall-clock time instead of sleeping, so that CPU time is used up. The
   nanosecond difference may be negative: from 1.90 s to 2.05 s gives 1000 - 850 = 150 ms. */
static void burn(long ms) {
  struct timespec a, b;
  clock_gettime(CLOCK_MONOTONIC, &a);
  do {
    clock_gettime(CLOCK_MONOTONIC, &b);
  } while ((b.tv_sec - a.tv_sec) * 1000 + (b.tv_nsec - a.tv_nsec) / 1000000 < ms);
}

static void cpu_clocks(void) {
  clockid_t mine, other, proc;
  struct timespec ts, resol;
  /* Gives the thread some CPU time, so that a reading of zero below would mean a clock that does
     not count. */
  burn(30);
  pthread_getcpuclockid(pthread_self(), &mine);
  int r = clock_gettime(mine, &ts);
  printf("clock: own thread's clock %s, running %d\n", res(r), ts.tv_sec > 0 || ts.tv_nsec > 0);
  printf("clock: own thread's resolution %s\n", res(clock_getres(mine, &resol)));
  pthread_t t;
  pthread_create(&t, NULL, spinner, NULL);
  pthread_getcpuclockid(t, &other);
  r = clock_gettime(other, &ts);
  printf("clock: another thread's clock %s\n", res(r));
  spin_stop = 1;
  pthread_join(t, NULL);
  clock_getcpuclockid(0, &proc);
  printf("clock: process clock of pid 0 %s\n", res(clock_gettime(proc, &ts)));
  clock_getcpuclockid(getpid(), &proc);
  printf("clock: process clock of own pid %s\n", res(clock_gettime(proc, &ts)));
  /* A thread clock names a thread of the caller's process; type 3 is no clock. */
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  /* A CPU clock id holds the inverted pid above three low bits that select the kind: 6 for a
     thread's clock, 2 for a process's. For a child with pid 100, ~100 is -101, times 8 is -808,
     giving -802 and -806. The raw system call passes these ids on without the C library judging
     them first. */
  clockid_t foreign_thread = (clockid_t)((~(unsigned)child) << 3) | 6;
  clockid_t foreign_proc = (clockid_t)((~(unsigned)child) << 3) | 2;
  printf("clock: thread clock of another process %s\n",
         res(syscall(SYS_clock_gettime, foreign_thread, &ts)));
  printf("clock: process clock of a child %s\n",
         res(syscall(SYS_clock_gettime, foreign_proc, &ts)));
  kill(child, SIGKILL);
  /* The child must be reaped before its pid counts as gone; until then a zombie still holds it. */
  waitpid(child, NULL, 0);
  printf("clock: type 3 %s\n",
         res(syscall(SYS_clock_gettime, (clockid_t)((~0u) << 3) | 3, &ts)));
  printf("clock: a pid that is gone %s\n",
         res(syscall(SYS_clock_gettime, (clockid_t)((~(unsigned)child) << 3) | 2, &ts)));

  /* /proc/self/stat's utime + stime count the CPU time used. */
  burn(120);
  FILE *f = fopen("/proc/self/stat", "r");
  char line[1024] = "";
  fgets(line, sizeof line, f);
  fclose(f);
  /* The second field is the program's name in parentheses and may itself contain spaces or a
     parenthesis, so counting starts after the last ')'. */
  char *p = strrchr(line, ')');
  unsigned long ut = 0, st = 0;
  /* The name was field 2, so the first token after it becomes field 3 and the loop reaches utime
     at 14 and stime at 15. Both are in clock ticks, commonly 10 ms each, so 150 ms of spinning is
     enough to show. */
  int field = 2;
  for (char *tok = strtok(p + 1, " "); tok; tok = strtok(NULL, " ")) {
    field++;
    if (field == 14) ut = strtoul(tok, NULL, 10);
    if (field == 15) st = strtoul(tok, NULL, 10);
  }
  printf("proc stat: utime + stime after 150 ms of work above 0: %d\n", ut + st > 0);
}

/* ---- interval timers ---- */

static volatile int alarms;
static void on_alarm(int s) {
  (void)s;
  alarms++;
}

/* ITIMER_REAL of 1 ms: the best of five runs, in microseconds from setitimer to the
 * handler (Linux: about 1.1 ms; a tick-grid timer: up to 10 ms and more). */
static void itimer_latency(void) {
  signal(SIGALRM, on_alarm);
  /* -1 means no run measured yet; a real duration cannot be negative. Taking the best of the runs
     filters out delays caused by other load. */
  long best = -1;
  for (int i = 0; i < 5; i++) {
    struct timespec a, b;
    /* The zero interval makes the timer fire once; 1000 is its first expiry in microseconds. */
    struct itimerval it = {{0, 0}, {0, 1000}};
    alarms = 0;
    clock_gettime(CLOCK_MONOTONIC, &a);
    setitimer(ITIMER_REAL, &it, NULL);
    while (alarms == 0) pause();
    clock_gettime(CLOCK_MONOTONIC, &b);
    long us = (b.tv_sec - a.tv_sec) * 1000000 + (b.tv_nsec - a.tv_nsec) / 1000;
    if (best < 0 || us < best) best = us;
  }
  printf("itimer: 1 ms fired after at least 1 ms: %d\n", best >= 1000);
  /* Lines starting with "raw:" carry results that depend on the machine or its load: this timing,
     and the CPU count further down. */
  printf("raw: itimer: 1 ms fired within 4 ms (best of 5): %d\n", best < 4000);
  signal(SIGALRM, SIG_DFL);
}

/* ---- scheduling ---- */

static void scheduling(void) {
  unsigned char mask[128];
  /* A fill pattern shows how far the kernel wrote: the byte just after the answer must still be
     0xee. */
  memset(mask, 0xee, sizeof mask);
  /* The raw call returns the number of bytes written, which the C library's wrapper hides behind a
     plain 0. */
  long r = syscall(SYS_sched_getaffinity, 0, sizeof mask, mask);
  /* The size is the kernel's mask, whole words (8 bytes on a machine of up to 64). */
  printf("sched: getaffinity size whole words %d, cpu 0 set %d, byte after the answer untouched %d\n",
         r >= 8 && r % 8 == 0, mask[0] & 1, r > 0 && mask[r] == 0xee);
  int count = 0;
  for (long i = 0; i < r; i++) count += __builtin_popcount(mask[i]);
  printf("raw: sched: getaffinity size %ld, cpus %d\n", r, count);
  /* Too short for one 8-byte word of the mask, so the call is refused instead of returning a
     cut-off answer. */
  printf("sched: getaffinity with 4 bytes %s\n", res(syscall(SYS_sched_getaffinity, 0, 4, mask)));
  printf("sched: getaffinity with 0 bytes %s\n", res(syscall(SYS_sched_getaffinity, 0, 0, mask)));
  printf("sched: getaffinity of pid -1 %s\n", res(syscall(SYS_sched_getaffinity, -1, 8, mask)));
  printf("sched: getaffinity of pid 999999 %s\n",
         res(syscall(SYS_sched_getaffinity, 999999, 8, mask)));
  printf("sched: getaffinity of own pid %s\n",
         res(syscall(SYS_sched_getaffinity, getpid(), 8, mask)));
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(0, &set);
  printf("sched: setaffinity of pid -1 %s\n", res(sched_setaffinity(-1, sizeof set, &set)));
  printf("sched: setaffinity of pid 999999 %s\n",
         res(sched_setaffinity(999999, sizeof set, &set)));
  /* The pin to CPU 0 is not undone. Affinity passes to threads and children, so whatever main runs
     after this function shares one CPU, including the waits and wakes between processes. */
  printf("sched: setaffinity cpu 0 %s\n", res(sched_setaffinity(0, sizeof set, &set)));
  CPU_ZERO(&set);
  /* A mask without any CPU is refused, and the pin to CPU 0 stays in force. */
  printf("sched: setaffinity empty %s\n", res(sched_setaffinity(0, sizeof set, &set)));

  printf("sched: getscheduler(0) %ld\n", syscall(SYS_sched_getscheduler, 0));
  printf("sched: getscheduler(-1) %s\n", res(syscall(SYS_sched_getscheduler, -1)));
  printf("sched: getscheduler(999999) %s\n", res(syscall(SYS_sched_getscheduler, 999999)));
  /* Starts at 7 so that a priority of 0 in the output must have been written by the kernel. */
  struct sched_param sp = {.sched_priority = 7};
  r = syscall(SYS_sched_getparam, 0, &sp);
  printf("sched: getparam(0) %s priority %d\n", res(r), sp.sched_priority);
  printf("sched: getparam(0, NULL) %s\n", res(syscall(SYS_sched_getparam, 0, NULL)));
  printf("sched: getparam(-1) %s\n", res(syscall(SYS_sched_getparam, -1, &sp)));
  printf("sched: getparam(999999) %s\n", res(syscall(SYS_sched_getparam, 999999, &sp)));
  /* SCHED_OTHER accepts priority 0 alone and SCHED_FIFO takes 1 to 99, so 5, 0 and 100 are out of
     range and 99 is no policy. No row asks for a valid real-time setting, so the results do not
     hinge on privileges. The batch row must stay last, because the getscheduler after the loop
     reports the policy it leaves behind. */
  const struct {
    const char *name;
    int policy, prio;
  } sets[] = {{"other 0", SCHED_OTHER, 0},  {"other 5", SCHED_OTHER, 5}, {"fifo 0", SCHED_FIFO, 0},
              {"fifo 100", SCHED_FIFO, 100}, {"policy 99", 99, 0},          {"batch 0", SCHED_BATCH, 0}};
  for (unsigned i = 0; i < sizeof sets / sizeof sets[0]; i++) {
    sp.sched_priority = sets[i].prio;
    printf("sched: setscheduler %s %s\n", sets[i].name,
           res(syscall(SYS_sched_setscheduler, 0, sets[i].policy, &sp)));
  }
  printf("sched: getscheduler after batch %ld\n", syscall(SYS_sched_getscheduler, 0));
  /* 0 is valid for SCHED_OTHER, so in the calls below just the NULL pointer or the pid can be at
     fault. */
  sp.sched_priority = 0;
  printf("sched: setscheduler NULL %s\n",
         res(syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, NULL)));
  printf("sched: setscheduler pid -1 %s\n",
         res(syscall(SYS_sched_setscheduler, -1, SCHED_OTHER, &sp)));
  printf("sched: setscheduler pid 999999 %s\n",
         res(syscall(SYS_sched_setscheduler, 999999, SCHED_OTHER, &sp)));
  printf("sched: back to other %s\n", res(syscall(SYS_sched_setscheduler, 0, SCHED_OTHER, &sp)));
  printf("sched: getscheduler at the end %ld\n", syscall(SYS_sched_getscheduler, 0));

  int nul = open("/dev/null", O_RDONLY);
  printf("pidfd_send_signal: a descriptor that is no pidfd %s\n",
         res(syscall(SYS_pidfd_send_signal, nul, 0, NULL, 0)));
  close(nul);
  /* nul still holds the number just closed, and nothing has been opened since, so it names no
     descriptor. */
  printf("pidfd_send_signal: a closed descriptor %s\n",
         res(syscall(SYS_pidfd_send_signal, nul, 0, NULL, 0)));
  /* A /proc/<pid> directory names its process; another directory of /proc names none. */
  pid_t kid = fork();
  if (kid == 0)
    for (;;) pause();
  char path[64];
  snprintf(path, sizeof path, "/proc/%d", (int)kid);
  int dir = open(path, O_RDONLY | O_DIRECTORY);
  printf("pidfd_send_signal: a /proc/<pid> directory %s\n",
         res(syscall(SYS_pidfd_send_signal, dir, SIGTERM, NULL, 0)));
  int st = 0;
  /* The child loops on pause and has no other way to end, so this returns once the SIGTERM sent
     through the directory has killed it. */
  waitpid(kid, &st, 0);
  printf("pidfd_send_signal: the child ended by signal %d\n", WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  /* Signal 0 delivers nothing and just checks whether the process is there. The directory
     descriptor was kept open past the reaping to ask this. */
  printf("pidfd_send_signal: that directory once the child is reaped %s\n",
         res(syscall(SYS_pidfd_send_signal, dir, 0, NULL, 0)));
  close(dir);
  dir = open("/proc/sys", O_RDONLY | O_DIRECTORY);
  printf("pidfd_send_signal: /proc/sys %s\n", res(syscall(SYS_pidfd_send_signal, dir, 0, NULL, 0)));
  close(dir);
  /* mkdir of a name that exists is EEXIST, mount points included (busybox's mkdir -p). */
  const char *dirs[] = {"/dev/shm", "/proc", "/dev", "/proc/self"};
  for (unsigned i = 0; i < sizeof dirs / sizeof dirs[0]; i++)
    printf("mkdir: %s %s\n", dirs[i], res(mkdir(dirs[i], 0755)));
}

/* ---- signals and processes ---- */

static char altstack[65536];
static volatile int on_alt;
/* The address of a local variable tells which stack the handler is running on: inside altstack or
   on the normal one. */
static void where_am_i(int s) {
  (void)s;
  char here;
  on_alt = &here >= altstack && &here < altstack + sizeof altstack;
}

static volatile int resethand_flags = -1;
static volatile int resethand_dfl = -1;
/* Looks up its own signal's action while still running, because SA_RESETHAND puts the default back
   before the handler is entered, not after it returns. The -1 starting values would show that it
   did not run. */
static void resethand(int s, siginfo_t *si, void *uc) {
  (void)si;
  (void)uc;
  struct sigaction now;
  sigaction(s, NULL, &now);
  resethand_flags = now.sa_flags;
  resethand_dfl = now.sa_handler == SIG_DFL;
}

static volatile int queued_code;
static void on_queued(int s, siginfo_t *si, void *uc) {
  (void)s;
  (void)uc;
  /* SI_QUEUE is not 0, so 0 in queued_code can stand for "nothing arrived yet" in the loop that
     waits for it. */
  queued_code = si->si_code;
}
static volatile int worker_stop;
/* Hands its thread id to signals through arg, which points at a local variable there; that stays
   valid because signals joins the thread before returning. It then idles so that the id names a
   live thread when the signal is sent. */
static void *worker(void *arg) {
  *(volatile pid_t *)arg = (pid_t)syscall(SYS_gettid);
  while (!worker_stop) usleep(1000);
  return NULL;
}

/* self is the path by which this program re-executes itself. execl does not search PATH, so it
   must resolve from the current directory. */
static void signals(const char *self) {
  stack_t ss = {.ss_sp = altstack, .ss_size = sizeof altstack, .ss_flags = 0};
  sigaltstack(&ss, NULL);
  struct sigaction sa = {.sa_handler = where_am_i, .sa_flags = SA_ONSTACK};
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, NULL);
  pid_t c = fork();
  if (c == 0) {
    stack_t old;
    sigaltstack(NULL, &old);
    /* raise returns after the handler has finished, so on_alt is settled when the exit status is
       built. */
    raise(SIGUSR1);
    /* Two answers are packed into the status: 1 if the stack settings came through fork unchanged,
       2 if the handler ran on that stack. A status of 3 means both. */
    _exit((old.ss_sp == altstack && old.ss_size == sizeof altstack && old.ss_flags == 0 ? 1 : 0) |
          (on_alt ? 2 : 0));
  }
  int st;
  waitpid(c, &st, 0);
  printf("fork: child keeps the alternate stack %d, its handler runs there %d\n",
         (WEXITSTATUS(st) & 1) != 0, (WEXITSTATUS(st) & 2) != 0);
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, NULL);
  signal(SIGUSR1, SIG_DFL);

  struct sigaction rh = {.sa_sigaction = resethand, .sa_flags = SA_SIGINFO | SA_RESETHAND};
  sigemptyset(&rh.sa_mask);
  sigaction(SIGUSR2, &rh, NULL);
  raise(SIGUSR2);
  struct sigaction after;
  sigaction(SIGUSR2, NULL, &after);
  printf("resethand: in the handler: default %d, siginfo %d, resethand %d\n", resethand_dfl,
         (resethand_flags & SA_SIGINFO) != 0, (resethand_flags & (int)SA_RESETHAND) != 0);
  printf("resethand: afterwards: default %d, siginfo %d\n", after.sa_handler == SIG_DFL,
         (after.sa_flags & SA_SIGINFO) != 0);

  /* rt_sigqueueinfo to a thread's id reaches its process. */
  struct sigaction q = {.sa_sigaction = on_queued, .sa_flags = SA_SIGINFO};
  sigemptyset(&q.sa_mask);
  sigaction(SIGRTMIN + 1, &q, NULL);
  volatile pid_t tid = 0;
  pthread_t t;
  pthread_create(&t, NULL, worker, (void *)&tid);
  while (tid == 0) usleep(1000);
  siginfo_t si;
  memset(&si, 0, sizeof si);
  /* For a target other than the caller, the kernel accepts only negative codes of this kind;
     SI_QUEUE is one, while a code of 0 or more would claim that the kernel or kill sent the
     signal. */
  si.si_code = SI_QUEUE;
  si.si_pid = getpid();
  long r = syscall(SYS_rt_sigqueueinfo, tid, SIGRTMIN + 1, &si);
  /* Gives delivery about 200 ms and then goes on, so a lost signal prints 0 instead of hanging the
     run. */
  for (int i = 0; i < 200 && queued_code == 0; i++) usleep(1000);
  printf("rt_sigqueueinfo: to a thread id %s, delivered with SI_QUEUE %d\n", res(r),
         queued_code == SI_QUEUE);
  worker_stop = 1;
  pthread_join(t, NULL);

  /* setpgid on a child after its execve: EACCES; before: allowed. */
  int p[2];
  pipe(p);
  c = fork();
  if (c == 0) {
    close(p[0]);
    /* The re-executed program writes its ready byte to descriptor 3, a number fixed in main's
       exec-child branch. Both places must change together. */
    dup2(p[1], 3);
    execl(self, self, "exec-child", (char *)NULL);
    _exit(127);
  }
  /* With the parent's write end closed, the read below sees end of file if the child fails to
     execute, instead of blocking for ever. */
  close(p[1]);
  char b;
  /* The byte is written by the new program image, so once it arrives the execve has certainly
     happened. */
  read(p[0], &b, 1);
  printf("setpgid: child after execve %s\n", res(setpgid(c, c)));
  kill(c, SIGKILL);
  waitpid(c, NULL, 0);
  close(p[0]);
  c = fork();
  if (c == 0) {
    pause();
    _exit(0);
  }
  printf("setpgid: child before execve %s\n", res(setpgid(c, c)));
  kill(c, SIGKILL);
  waitpid(c, NULL, 0);

  /* A core-dumping signal with no core limit: no core file, no core-dump bit. */
  const int sigs[3] = {SIGABRT, SIGQUIT, SIGSEGV};
  for (int i = 0; i < 3; i++) {
    c = fork();
    if (c == 0) {
      struct rlimit rl = {0, 0};
      /* The limit is lowered in the child alone, so the parent keeps its own. */
      setrlimit(RLIMIT_CORE, &rl);
      signal(sigs[i], SIG_DFL);
      /* An unblocked signal sent to oneself is delivered before kill returns, so the _exit(0) is
         reached just when the signal did not end the child. */
      kill(getpid(), sigs[i]);
      _exit(0);
    }
    waitpid(c, &st, 0);
    printf("core limit 0, signal %d: signalled %d, signal %d, core-dump bit %d\n", sigs[i],
           WIFSIGNALED(st), WTERMSIG(st), WCOREDUMP(st) != 0);
  }
}

/* ---- System V attachments, futexes ---- */

static void sysv_and_futex(void) {
  int id = shmget(IPC_PRIVATE, 8192, IPC_CREAT | 0600);
  struct shmid_ds ds;
  shmctl(id, IPC_STAT, &ds);
  printf("shm: new segment: lpid %d, nattch %lu, ctime set %d, cpid is me %d\n", (int)ds.shm_lpid,
         (unsigned long)ds.shm_nattch, ds.shm_ctime != 0, ds.shm_cpid == getpid());
  /* Three attachments of one segment at addresses the kernel picks. shmat reports failure as (void
     *)-1 and not NULL, which is what the checks below compare against. */
  char *a = shmat(id, NULL, 0);
  char *b = shmat(id, NULL, 0);
  char *ro = shmat(id, NULL, SHM_RDONLY);
  printf("shm: attach twice %s %s, read-only after read-write %s, addresses differ %d\n",
         a == (void *)-1 ? ename(errno) : "ok", b == (void *)-1 ? ename(errno) : "ok",
         ro == (void *)-1 ? ename(errno) : "ok", a != b && b != ro);
  if (a != (void *)-1 && b != (void *)-1 && ro != (void *)-1) {
    strcpy(a, "shared");
    printf("shm: the other attachments see %s %s\n", b, ro);
  }
  /* Three attachments are now counted; after b is detached the count printed further down should
     be 2, the failed second detach taking nothing off. */
  shmctl(id, IPC_STAT, &ds);
  printf("shm: nattch %lu, lpid is me %d\n", (unsigned long)ds.shm_nattch,
         ds.shm_lpid == getpid());
  printf("shm: detach the second %s\n", res(shmdt(b)));
  printf("shm: detach it again %s\n", res(shmdt(b)));
  printf("shm: first still holds %s\n", a);
  shmctl(id, IPC_STAT, &ds);
  printf("shm: nattch %lu\n", (unsigned long)ds.shm_nattch);
  shmdt(a);
  shmdt(ro);
  shmctl(id, IPC_RMID, NULL);

  /* FUTEX_PRIVATE_FLAG keys a word by its process: it meets no waiter of another process,
   * even in a shared mapping. */
  uint32_t *w = mmap(NULL, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  const struct {
    const char *name;
    int wait_op, wake_op;
  } pairs[2] = {{"shared wait, private wake", FUTEX_WAIT, FUTEX_WAKE_PRIVATE},
                {"private wait, shared wake", FUTEX_WAIT_PRIVATE, FUTEX_WAKE}};
  for (int i = 0; i < 2; i++) {
    w[0] = 0;
    w[1] = 0;
    pid_t c = fork();
    if (c == 0) {
      /* 400 ms leaves the waiter asleep well past the parent's wake about 100 ms after the flag,
         yet ends the test when, as expected, that wake does not reach it. */
      struct timespec to = {0, 400000000};
      w[1] = 1;
      long r = syscall(SYS_futex, w, pairs[i].wait_op, 0, &to, NULL, 0);
      /* Exit status 0 means woken, 1 timed out and 2 any other error, such as the word having
         changed. */
      _exit(r == 0 ? 0 : errno == ETIMEDOUT ? 1 : 2);
    }
    while (w[1] == 0) usleep(1000);
    /* The flag is set before the futex call, so this pause gives the child time to be really
       asleep; a wake sent earlier would find no waiter and prove nothing. */
    usleep(100000);
    long woken = syscall(SYS_futex, w, pairs[i].wake_op, 1, NULL, NULL, 0);
    int st;
    waitpid(c, &st, 0);
    printf("futex %s: woken %ld, the waiter %s\n", pairs[i].name, woken,
           WEXITSTATUS(st) == 0 ? "woke" : WEXITSTATUS(st) == 1 ? "timed out" : "failed");
  }
  /* A shared wait and a shared wake meet across processes. */
  w[0] = 0;
  w[1] = 0;
  pid_t c = fork();
  if (c == 0) {
    /* A longer limit than above, because here the wake should arrive; it merely keeps a lost one
       from hanging the run. */
    struct timespec to = {2, 0};
    w[1] = 1;
    long r = syscall(SYS_futex, w, FUTEX_WAIT, 0, &to, NULL, 0);
    _exit(r == 0 ? 0 : 1);
  }
  while (w[1] == 0) usleep(1000);
  usleep(100000);
  long woken = syscall(SYS_futex, w, FUTEX_WAKE, 1, NULL, NULL, 0);
  int st;
  waitpid(c, &st, 0);
  printf("futex shared wait, shared wake: woken %ld, the waiter %s\n", woken,
         WEXITSTATUS(st) == 0 ? "woke" : "did not wake");
  /* A futex word must be aligned to 4 bytes, so offsets 1 and 2 are both refused, for a wake as
     well as for a wait. */
  char *bytes = (char *)w;
  struct timespec to = {0, 1000000};
  printf("futex: wait on an unaligned word %s\n",
         res(syscall(SYS_futex, bytes + 1, FUTEX_WAIT, 0, &to, NULL, 0)));
  printf("futex: wake on an unaligned word %s\n",
         res(syscall(SYS_futex, bytes + 2, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0)));
  munmap(w, 4096);
}

/* An attachment inherited through fork counts once per process: the child may detach its
 * copy (once), its exit detaches what it kept, and a segment removed while both hold it goes
 * with the last attachment anywhere. */
static const char *who(pid_t lpid, pid_t parent, pid_t child) {
  return lpid == parent ? "the parent" : lpid == child ? "the child" : "another";
}

static void shm_fork(void) {
  int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  char *a = shmat(id, NULL, 0);
  if (id < 0 || a == (void *)-1) {
    printf("shm fork: setup %s\n", ename(errno));
    return;
  }
  strcpy(a, "parent's");
  struct shmid_ds ds;
  /* Taken before the fork, so the child's copy still holds the parent's pid while its own getpid
     gives the child's. */
  const pid_t me = getpid();
  pid_t c = fork();
  if (c == 0) {
    /* The inherited mapping counts as an attachment of its own, so nattch should be 2 here and 1
       after the child's detach. */
    shmctl(id, IPC_STAT, &ds);
    printf("shm fork: the child reads %s, nattch %lu, lpid %s\n", a, (unsigned long)ds.shm_nattch,
           who(ds.shm_lpid, me, getpid()));
    strcpy(a, "child's");
    printf("shm fork: the child detaches its copy %s\n", res(shmdt(a)));
    printf("shm fork: the child detaches it again %s\n", res(shmdt(a)));
    shmctl(id, IPC_STAT, &ds);
    printf("shm fork: after the child's detach nattch %lu, lpid %s\n",
           (unsigned long)ds.shm_nattch, who(ds.shm_lpid, me, getpid()));
    /* _exit does not flush stdio, so text still in the buffer would be lost without this. */
    fflush(stdout);
    _exit(0);
  }
  int st;
  waitpid(c, &st, 0);
  shmctl(id, IPC_STAT, &ds);
  /* The child's write went to the shared segment and not to a private copy, so the parent should
     now read "child's". */
  printf("shm fork: the parent reads %s, nattch %lu\n", a, (unsigned long)ds.shm_nattch);

  /* A child that keeps its copy: counted while it lives, detached by its exit. */
  int go[2];
  pipe(go);
  c = fork();
  if (c == 0) {
    char x;
    close(go[1]);
    read(go[0], &x, 1);
    printf("shm fork: the child still reads %s\n", a);
    fflush(stdout);
    _exit(0);
  }
  close(go[0]);
  shmctl(id, IPC_STAT, &ds);
  printf("shm fork: with a second child nattch %lu, lpid %s\n", (unsigned long)ds.shm_nattch,
         who(ds.shm_lpid, me, c));
  /* Removal just marks the segment while anyone is attached; the memory goes with the last detach. */
  printf("shm fork: IPC_RMID while both hold it %s\n", res(shmctl(id, IPC_RMID, NULL)));
  printf("shm fork: the parent detaches %s\n", res(shmdt(a)));
  /* Linux still answers for the id of a marked segment. The child's attachment is the one left, so
     nattch should be 1, and the mode bit tested below shows the mark. */
  long r = shmctl(id, IPC_STAT, &ds);
  printf("shm fork: removed, held by the child alone: stat %s, nattch %lu, dest %d\n", res(r),
         r == 0 ? (unsigned long)ds.shm_nattch : 0UL, r == 0 && (ds.shm_perm.mode & 01000) != 0);
  write(go[1], "x", 1);
  close(go[1]);
  /* Waiting first is what makes the next check meaningful: the child's exit drops the last
     attachment, so the id should no longer be found. */
  waitpid(c, &st, 0);
  printf("shm fork: after the child's exit stat %s\n", res(shmctl(id, IPC_STAT, &ds)));

  /* A child's exit detaches its copy of a segment nobody removed. */
  id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
  a = shmat(id, NULL, 0);
  c = fork();
  if (c == 0) _exit(0);
  waitpid(c, &st, 0);
  shmctl(id, IPC_STAT, &ds);
  /* The parent's own attachment remains, so the count should be back to 1. */
  printf("shm fork: after a child that kept its copy ended nattch %lu\n",
         (unsigned long)ds.shm_nattch);
  shmdt(a);
  shmctl(id, IPC_RMID, NULL);
}

/* ---- prctl's dumpable flag: kept by a child, set again by execve ---- */

static void dumpable(const char *self) {
  printf("prctl: dumpable at start %d\n", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
  /* 2 is a state the kernel can set for itself but does not accept through prctl, so this is
     refused and the flag stays as it was. */
  printf("prctl: set dumpable 2 %s\n", res(prctl(PR_SET_DUMPABLE, 2, 0, 0, 0)));
  printf("prctl: set dumpable 0 %s\n", res(prctl(PR_SET_DUMPABLE, 0, 0, 0, 0)));
  printf("prctl: dumpable now %d\n", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
  pid_t c = fork();
  /* The flag travels back as the exit status, which works because its values are small. */
  if (c == 0) _exit(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
  int st;
  waitpid(c, &st, 0);
  printf("prctl: dumpable in a child %d\n", WEXITSTATUS(st));
  c = fork();
  if (c == 0) {
    execl(self, self, "dumpable-child", (char *)NULL);
    /* 99 is no value of the flag, so a failed execl cannot be mistaken for an answer. */
    _exit(99);
  }
  waitpid(c, &st, 0);
  printf("prctl: dumpable after execve %d\n", WEXITSTATUS(st));
  /* Undoes the 0 set above so that the tests main runs afterwards have the normal flag. */
  prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
  printf("prctl: dumpable set back %d\n", prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
}

int main(int argc, char **argv) {
  /* The two re-executed roles are handled before anything else, so they print nothing and run no
     tests; the parent learns their result from the exit status or the pipe. */
  if (argc > 1 && strcmp(argv[1], "dumpable-child") == 0)
    return prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  if (argc > 1 && strcmp(argv[1], "exec-child") == 0) {
    write(3, "x", 1);
    /* Stays alive in the new image so that the parent can try setpgid on it; the parent then kills
       it. */
    pause();
    return 0;
  }
  /* Line buffering matters because of the forks: with stdout going to a file or pipe, a child
     would inherit the parent's unwritten text, and its fflush would print that text a second time. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  unix_names();
  socket_options();
  proc_fd_listing();
  epoll_batches();
  splice_and_epoll_errnos();
  cpu_clocks();
  itimer_latency();
  scheduling();
  signals(argv[0]);
  dumpable(argv[0]);
  sysv_and_futex();
  shm_fork();
  return 0;
}
