// Kernel memory comes back after work of the kinds stress tools do: signals across
// processes (with /proc/sys/kernel/pid_max read before them), files in /dev/shm, fcntl
// record locks, threads, Unix socket pairs passing descriptors, and many loopback TCP
// connections. One round of each warms the caches; free memory is then noted, four more
// rounds run, and once everything is reaped free memory must be back within 1 MiB of that
// note (polled for at most 15 s: closed connections wait out TIME-WAIT, 10 s here). Then
// directory churn as a shell loop and stress-ng's chdir stressor make it: 8,192 directories
// made and removed, then rounds that make 8,192, enter each in a random order and remove
// them; free memory must end within 2 MiB of where the churn started (polled for at most
// 65 s: caches may give their memory back once idle).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <unistd.h>

static unsigned long free_kib(void) {
  struct sysinfo si;
  sysinfo(&si);
  return (unsigned long)(si.freeram * si.mem_unit >> 10);
}

static volatile sig_atomic_t got;
static void on_signal(int s) {
  (void)s;
  ++got;
}

// Children that take signals from the parent and send some back, then end by SIGKILL.
static int signals(void) {
  enum { KIDS = 4, SENDS = 500 };
  pid_t kids[KIDS];
  signal(SIGUSR1, on_signal);
  const pid_t parent = getpid();
  for (int i = 0; i < KIDS; ++i) {
    kids[i] = fork();
    if (kids[i] < 0) return 0;
    if (kids[i] == 0) {
      for (int n = 0;; ++n) {
        pause();
        if (n % 8 == 0) kill(parent, SIGUSR1);
      }
    }
  }
  for (int n = 0; n < SENDS; ++n) {
    if (n % 2 == 0) {  // as a stress tool checks the pid range before each kill
      char b[32];
      int fd = open("/proc/sys/kernel/pid_max", O_RDONLY);
      if (fd < 0 || read(fd, b, sizeof b) <= 0) return 0;
      close(fd);
    }
    union sigval v = {.sival_int = n};
    sigqueue(kids[n % KIDS], SIGUSR1, v);
    kill(kids[(n + 1) % KIDS], SIGUSR1);
    if (n % 50 == 0) kill(0, 0);
  }
  for (int i = 0; i < KIDS; ++i) kill(kids[i], SIGKILL);
  int st, ok = 1;
  for (int i = 0; i < KIDS; ++i)
    if (waitpid(kids[i], &st, 0) != kids[i] || !WIFSIGNALED(st)) ok = 0;
  return ok;
}

// Files in /dev/shm made, sized, mapped, written, unmapped and removed.
static int shm_files(void) {
  for (int i = 0; i < 40; ++i) {
    char name[64];
    snprintf(name, sizeof name, "/dev/shm/leak-%d-%d", (int)getpid(), i);
    int fd = open(name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0) return 0;
    if (ftruncate(fd, 256 << 10) != 0) return 0;
    char* p = mmap(NULL, 256 << 10, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) return 0;
    for (int off = 0; off < (256 << 10); off += 4096) p[off] = (char)i;
    munmap(p, 256 << 10);
    close(fd);
    if (unlink(name) != 0) return 0;
  }
  return 1;
}

static int set_lock(int fd, int cmd, short type, off_t start, off_t len) {
  struct flock fl = {.l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = len};
  return fcntl(fd, cmd, &fl);
}

// Record locks over many ranges, tested by a child, contended and let go.
static int fcntl_locks(void) {
  char name[64];
  snprintf(name, sizeof name, "/dev/shm/leak-lock-%d", (int)getpid());
  int fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return 0;
  unlink(name);
  for (int i = 0; i < 200; ++i)
    if (set_lock(fd, F_SETLK, F_WRLCK, i * 2, 1) != 0) return 0;
  // The child says when it has tested every range: the parent holds them until then,
  // however long the child takes to get there.
  int tested[2];
  if (pipe(tested) != 0) return 0;
  pid_t c = fork();
  if (c == 0) {
    int busy = 0;
    for (int i = 0; i < 200; ++i) {
      struct flock fl = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = i * 2, .l_len = 1};
      if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) ++busy;
      if (set_lock(fd, F_SETLK, F_WRLCK, i * 2 + 1, 1) != 0) _exit(1);
    }
    if (write(tested[1], "t", 1) != 1) _exit(1);
    // Waits until the parent lets the whole file go.
    if (set_lock(fd, F_SETLKW, F_RDLCK, 0, 0) != 0) _exit(1);
    if (set_lock(fd, F_OFD_SETLK, F_RDLCK, 0, 10) != 0) _exit(1);
    _exit(busy == 200 ? 0 : 1);
  }
  char t;
  const int told = read(tested[0], &t, 1) == 1;
  close(tested[0]);
  close(tested[1]);
  usleep(20 * 1000);  // the child waits for the whole file meanwhile
  set_lock(fd, F_SETLK, F_UNLCK, 0, 0);
  int st;
  waitpid(c, &st, 0);
  close(fd);
  if (!told) return 0;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

static void* thread_body(void* arg) {
  got += (long)arg & 1;
  return arg;
}

// Threads made and joined, some detached.
static int threads(void) {
  for (int i = 0; i < 100; ++i) {
    pthread_t t;
    if (pthread_create(&t, NULL, thread_body, (void*)(long)i) != 0) return 0;
    if (i % 4 == 3) {
      pthread_detach(t);
      continue;
    }
    void* r;
    if (pthread_join(t, &r) != 0 || r != (void*)(long)i) return 0;
  }
  usleep(20 * 1000);  // the detached ones end
  return 1;
}

// Socket pairs of both kinds: bytes through them and a descriptor passed over them.
static int socket_pairs(void) {
  for (int i = 0; i < 100; ++i) {
    int sv[2];
    if (socketpair(AF_UNIX, i % 2 ? SOCK_DGRAM : SOCK_STREAM, 0, sv) != 0) return 0;
    char byte = 'x', cbuf[CMSG_SPACE(sizeof(int))];
    struct iovec iov = {&byte, 1};
    struct msghdr m = {.msg_iov = &iov, .msg_iovlen = 1};
    memset(cbuf, 0, sizeof cbuf);
    m.msg_control = cbuf;
    m.msg_controllen = sizeof cbuf;
    struct cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &sv[i % 2], sizeof(int));
    if (sendmsg(sv[0], &m, 0) != 1) return 0;
    if (i % 3 != 0) {  // every third message is left queued, its descriptor in flight
      if (recvmsg(sv[1], &m, 0) != 1) return 0;
      c = CMSG_FIRSTHDR(&m);
      if (c != NULL && c->cmsg_type == SCM_RIGHTS) {
        int got_fd;
        memcpy(&got_fd, CMSG_DATA(c), sizeof(int));
        close(got_fd);
      }
    }
    close(sv[0]);
    close(sv[1]);
  }
  return 1;
}

static int tcp_listener(struct sockaddr_in* a) {
  socklen_t len = sizeof *a;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  *a = (struct sockaddr_in){.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  if (l < 0 || bind(l, (struct sockaddr*)a, sizeof *a) != 0 || listen(l, 16) != 0 ||
      getsockname(l, (struct sockaddr*)a, &len) != 0)
    return -1;
  return l;
}

// Many loopback TCP connections open at once, as a socket stress tool makes them, closed
// by the client first or the server first; then a listener closed with connections it
// never accepted still queued. Each round's closed connections wait out TIME-WAIT while
// the next round's are open, so the kernel's socket tables grow well past their size at
// the start.
static int tcp_connections(void) {
  enum { CONNS = 400, QUEUED = 8 };
  static int fds[2 * CONNS];
  struct rlimit rl = {4 * CONNS, 4 * CONNS};
  if (setrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  struct sockaddr_in a;
  int l = tcp_listener(&a);
  if (l < 0) return 0;
  for (int i = 0; i < CONNS; ++i) {
    fds[2 * i] = socket(AF_INET, SOCK_STREAM, 0);
    if (fds[2 * i] < 0 || connect(fds[2 * i], (struct sockaddr*)&a, sizeof a) != 0) return 0;
    fds[2 * i + 1] = accept(l, NULL, NULL);
    if (fds[2 * i + 1] < 0 || write(fds[2 * i], "x", 1) != 1) return 0;
  }
  for (int i = 0; i < CONNS; ++i) {
    char c;
    if (read(fds[2 * i + 1], &c, 1) != 1) return 0;
    close(fds[2 * i + i % 2]);  // the client first for even ones, the server for odd ones
    close(fds[2 * i + 1 - i % 2]);
  }
  close(l);
  l = tcp_listener(&a);
  if (l < 0) return 0;
  for (int i = 0; i < QUEUED; ++i) {
    fds[i] = socket(AF_INET, SOCK_STREAM, 0);
    if (fds[i] < 0 || connect(fds[i], (struct sockaddr*)&a, sizeof a) != 0) return 0;
    if (i % 2 == 0) close(fds[i]);  // half gone before anybody accepts them
  }
  close(l);
  for (int i = 1; i < QUEUED; i += 2) close(fds[i]);
  return 1;
}

// Makes `n` directories under a new one, enters them `visits` times in a random order (if
// any), and removes them all.
static int dir_churn(int n, int visits) {
  char p[64];
  if (mkdir("churn", 0755) != 0) return 0;
  for (int i = 0; i < n; ++i) {
    snprintf(p, sizeof p, "churn/d%d", i);
    if (mkdir(p, 0755) != 0) return 0;
  }
  unsigned seed = 1;
  for (int v = 0; v < visits; ++v) {
    seed = seed * 1103515245 + 12345;
    snprintf(p, sizeof p, "churn/d%u", (seed >> 8) % (unsigned)n);
    if (chdir(p) != 0 || chdir("../..") != 0) return 0;
  }
  for (int i = 0; i < n; ++i) {
    snprintf(p, sizeof p, "churn/d%d", i);
    if (rmdir(p) != 0) return 0;
  }
  return rmdir("churn") == 0;
}

static int round_of_work(void) {
  // In a child, as a stress tool's workers are: what the work leaves must go at its end.
  pid_t w = fork();
  if (w == 0)
    _exit(signals() && shm_files() && fcntl_locks() && threads() && socket_pairs() &&
                  tcp_connections()
              ? 0
              : 1);
  int st;
  if (waitpid(w, &st, 0) != w) return 0;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (!round_of_work()) {
    printf("first round failed\n");
    return 1;
  }
  const unsigned long start = free_kib();
  int ok = 1;
  for (int r = 0; r < 4; ++r) ok &= round_of_work();
  printf("rounds: %s\n", ok ? "ok" : "failed");
  unsigned long end = free_kib();
  for (int i = 0; i < 150 && end + 1024 < start; ++i) {
    usleep(100 * 1000);
    end = free_kib();
  }
  printf("memory back within 1 MiB: %s\n", end + 1024 >= start ? "yes" : "no");
  if (end + 1024 < start) printf("free: %lu KiB before, %lu KiB after\n", start, end);

  const unsigned long before_dirs = free_kib();
  ok = dir_churn(8192, 0);
  for (int r = 0; r < 4; ++r) ok &= dir_churn(8192, 16384);
  printf("directory churn: %s\n", ok ? "ok" : "failed");
  end = free_kib();
  for (int i = 0; i < 650 && end + 2048 < before_dirs; ++i) {
    usleep(100 * 1000);
    end = free_kib();
  }
  printf("memory back within 2 MiB after the directory churn: %s\n",
         end + 2048 >= before_dirs ? "yes" : "no");
  if (end + 2048 < before_dirs) printf("free: %lu KiB before, %lu KiB after\n", before_dirs, end);
  return 0;
}
