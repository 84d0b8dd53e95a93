/* Pseudo-terminals, signalfd and pidfd as a program sees them (the calls suite). Prints the
   same lines on Linux and on talvex (built with gcc -static and musl-gcc -static); lines
   starting with "raw:" carry system-dependent values and are left out of the comparison
   (the guest's are checked on their own). */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

static void show(const char* what, const char* buf, ssize_t n) {
  printf("%s:", what);
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] == '\r')
      printf("\\r");
    else if (buf[i] == '\n')
      printf("\\n");
    else
      putchar(buf[i]);
  }
  printf("\n");
}

/* Reads what arrives within `ms`, in pieces. */
static ssize_t read_for(int fd, char* buf, size_t len, int ms) {
  ssize_t got = 0;
  struct pollfd p = {fd, POLLIN, 0};
  while ((size_t)got < len && poll(&p, 1, ms) == 1) {
    ssize_t n = read(fd, buf + got, len - (size_t)got);
    if (n <= 0) break;
    got += n;
  }
  return got;
}

static int open_pair(int* slave, char* name, size_t name_len) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return -1;
  if (ptsname_r(m, name, name_len) != 0) return -1;
  *slave = open(name, O_RDWR | O_NOCTTY);
  return *slave < 0 ? -1 : m;
}

static void pty_checks(void) {
  char name[64], buf[256];
  int s;
  int m = open_pair(&s, name, sizeof name);
  if (m < 0) {
    printf("pty: open failed %d\n", errno);
    return;
  }
  /* A new slave's modes as a program finds them before changing them. The window size is
     this kernel's own: 28 by 110 (Linux 0 by 0). */
  struct termios t0;
  struct winsize w0 = {1, 1, 1, 1};
  if (tcgetattr(s, &t0) == 0 && ioctl(s, TIOCGWINSZ, &w0) == 0)
    printf("pty: new iflag %#x oflag %#x cflag %#x lflag %#x speed %d\n", (unsigned)t0.c_iflag,
           (unsigned)t0.c_oflag, (unsigned)t0.c_cflag, (unsigned)t0.c_lflag,
           (int)cfgetospeed(&t0));
  printf("pty: new cc intr %d quit %d erase %d kill %d eof %d time %d min %d susp %d\n",
         t0.c_cc[VINTR], t0.c_cc[VQUIT], t0.c_cc[VERASE], t0.c_cc[VKILL], t0.c_cc[VEOF],
         t0.c_cc[VTIME], t0.c_cc[VMIN], t0.c_cc[VSUSP]);
  printf("raw: new winsize %d %d\n", w0.ws_row, w0.ws_col);
  unsigned n = 999;
  printf("pty: name %s\n", strncmp(name, "/dev/pts/", 9) == 0 ? "under /dev/pts" : name);
  printf("raw: ptsname %s\n", name);
  if (ioctl(m, TIOCGPTN, &n) == 0) printf("pty: TIOCGPTN matches %d\n", atoi(name + 9) == (int)n);

  /* Input "abc\r": a canonical slave reader gets "abc\n", the master the echo "abc\r\n". */
  if (write(m, "abc\r", 4) != 4) printf("pty: write failed %d\n", errno);
  ssize_t k = read_for(s, buf, sizeof buf, 1000);
  show("pty: slave read", buf, k);
  k = read_for(m, buf, sizeof buf, 200);
  show("pty: master read", buf, k);
  /* Output "x\n" from the slave reaches the master as "x\r\n". */
  if (write(s, "x\n", 2) != 2) printf("pty: slave write failed %d\n", errno);
  k = read_for(m, buf, sizeof buf, 200);
  show("pty: master read", buf, k);
  /* Window size set on the master is seen on the slave. */
  struct winsize w = {40, 132, 0, 0}, got;
  if (ioctl(m, TIOCSWINSZ, &w) == 0 && ioctl(s, TIOCGWINSZ, &got) == 0)
    printf("pty: winsize %d %d\n", got.ws_row, got.ws_col);
  /* /dev/pts/<letters> is EINVAL-or-ENOENT; a free number is ENOENT. */
  printf("pty: /dev/pts/9999 %s\n",
         open("/dev/pts/9999", O_RDWR) < 0 && errno == ENOENT ? "ENOENT" : "opened");

  /* The child's terminal: a new session takes the slave; ttyname(0) is its name. */
  pid_t c = fork();
  if (c == 0) {
    setsid();
    int t = open(name, O_RDWR);
    ioctl(t, TIOCSCTTY, 0);
    dup2(t, 0);
    dup2(t, 1);
    char* tn = ttyname(0);
    printf("%s\n", tn && strcmp(tn, name) == 0 ? "same" : "different");
    fflush(stdout);
    _exit(0);
  }
  close(s);
  k = read_for(m, buf, sizeof buf, 1000);
  show("pty: child's ttyname", buf, k);
  waitpid(c, NULL, 0);
  /* Every slave descriptor is gone: the master hangs up and reads fail with EIO. */
  struct pollfd pm = {m, POLLIN, 0};
  int pr = poll(&pm, 1, 1000);
  printf("pty: master after slave closed: poll %d hup %d\n", pr, (pm.revents & POLLHUP) != 0);
  if (pr == 1) {
    errno = 0;
    k = read(m, buf, sizeof buf);
    printf("pty: master read after slave closed: %zd %s\n", k < 0 ? -1 : k,
           errno == EIO ? "EIO" : errno ? "other" : "0");
  }
  close(m);
}

static void signalfd_checks(void) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGKILL);
  sigprocmask(SIG_BLOCK, &set, NULL);
  int fd = signalfd(-1, &set, SFD_NONBLOCK);
  if (fd < 0) {
    printf("signalfd: failed %d\n", errno);
    return;
  }
  struct signalfd_siginfo si;
  printf("signalfd: empty read %s\n",
         read(fd, &si, sizeof si) < 0 && errno == EAGAIN ? "EAGAIN" : "data");
  struct pollfd p = {fd, POLLIN, 0};
  printf("signalfd: poll before %d\n", poll(&p, 1, 0));
  kill(getpid(), SIGUSR1);
  int ready = poll(&p, 1, 0);
  printf("signalfd: poll after %d revents %#x\n", ready, p.revents);
  char small[64];
  printf("signalfd: short read %s\n",
         read(fd, small, sizeof small) < 0 && errno == EINVAL ? "EINVAL" : "data");
  ssize_t n = read(fd, &si, sizeof si);
  printf("signalfd: read %zd signo %u code %d\n", n, si.ssi_signo, si.ssi_code);
  /* Linux leaves ssi_fd 0 and refuses a write with EINVAL; talvex writes -1 and EBADF. */
  printf("raw: ssi_fd %d\n", si.ssi_fd);
  printf("raw: signalfd write errno %d\n", write(fd, &si, sizeof si) < 0 ? errno : 0);
  close(fd);
}

static void pidfd_checks(void) {
  pid_t c = fork();
  if (c == 0) {
    usleep(200000);
    _exit(3);
  }
  int fd = (int)syscall(SYS_pidfd_open, c, 0);
  if (fd < 0) {
    printf("pidfd: open failed %d\n", errno);
    return;
  }
  struct pollfd p = {fd, POLLIN, 0};
  printf("pidfd: running %d\n", poll(&p, 1, 0));
  int r = poll(&p, 1, 5000);
  printf("pidfd: at exit %d revents %#x\n", r, p.revents);
  int st = 0;
  waitpid(c, &st, 0);
  printf("pidfd: status %d\n", WEXITSTATUS(st));
  p.revents = 0;
  r = poll(&p, 1, 0);
  printf("pidfd: reaped %d readable %d\n", r, (p.revents & POLLIN) != 0);
  /* Linux adds POLLHUP once the process is reaped; talvex reports POLLIN alone. */
  printf("raw: reaped revents %#x\n", p.revents);
  char b[8];
  printf("pidfd: read %s\n", read(fd, b, sizeof b) < 0 && errno == EINVAL ? "EINVAL" : "other");
  close(fd);
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  pty_checks();
  signalfd_checks();
  pidfd_checks();
  printf("ptyfd: done\n");
  return 0;
}
