/* Terminals as job control sees them, over a pseudo-terminal pair (the calls suite): the
   controlling terminal taken by open, /dev/tty without one, the signal characters typed on
   the master, SIGWINCH, raw output, SIGTTIN and SIGTTOU for a background group, the old
   termio ioctls, the hang-up when the master closes, Ctrl-C ending `sleep 100` and a job of
   an interactive shell, and the descriptor links of /dev. Prints the same lines on Linux
   and on talvex (gcc -static and musl-gcc -static). Every child reports on stdout only
   while its parent waits for it, so the lines come in one order. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

/* The old System V record (the C libraries' <termio.h> differ). */
struct old_termio {
  unsigned short c_iflag, c_oflag, c_cflag, c_lflag;
  unsigned char c_line, c_cc[8];
};

static const char* err(int e) {
  switch (e) {
    case 0:
      return "ok";
    case EIO:
      return "EIO";
    case EINTR:
      return "EINTR";
    case ENXIO:
      return "ENXIO";
    case ENOENT:
      return "ENOENT";
    case ENOTTY:
      return "ENOTTY";
    case EPERM:
      return "EPERM";
    default:
      return "other";
  }
}

static void show(const char* what, const char* buf, ssize_t n) {
  printf("%s:", what);
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)buf[i];
    if (c == '\r')
      printf("\\r");
    else if (c == '\n')
      printf("\\n");
    else if (c < 0x20 || c >= 0x7f)
      printf("\\x%02x", c);
    else
      putchar(c);
  }
  printf("\n");
}

/* Reads until `want` bytes came or `ms` passed without any (signals do not end it). */
static ssize_t read_for(int fd, char* buf, size_t want, int ms) {
  ssize_t got = 0;
  struct pollfd p = {fd, POLLIN, 0};
  while ((size_t)got < want) {
    int r = poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r != 1) break;
    ssize_t n = read(fd, buf + got, want - (size_t)got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  return got;
}

static const char* signame(int s) {
  switch (s) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGKILL:
      return "SIGKILL";
    case SIGTSTP:
      return "SIGTSTP";
    case SIGTTIN:
      return "SIGTTIN";
    case SIGTTOU:
      return "SIGTTOU";
    case SIGCONT:
      return "SIGCONT";
    case SIGWINCH:
      return "SIGWINCH";
    default:
      return "other";
  }
}

static int open_pair(char* name, size_t len) {
  int m = posix_openpt(O_RDWR | O_NOCTTY);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, len) != 0) return -1;
  return m;
}

/* A child in a new session whose open of the slave makes it the controlling terminal. */
static int take_terminal(int m, const char* name) {
  close(m);
  setsid();
  return open(name, O_RDWR);
}

static const char* status_text(int st) {
  static char buf[64];
  if (WIFEXITED(st))
    snprintf(buf, sizeof buf, "exit %d", WEXITSTATUS(st));
  else if (WIFSIGNALED(st))
    snprintf(buf, sizeof buf, "killed by %s", signame(WTERMSIG(st)));
  else if (WIFSTOPPED(st))
    snprintf(buf, sizeof buf, "stopped by %s", signame(WSTOPSIG(st)));
  else
    snprintf(buf, sizeof buf, "status %#x", st);
  return buf;
}

static int note_fd = -1;
static volatile sig_atomic_t notes_sent;
static void note(int s) {
  char c = (char)s;
  (void)!write(note_fd, &c, 1);
  ++notes_sent;
}
/* The signals noted within `ms`, as names in arrival order: "" when none. */
static const char* noted(int fd, int ms) {
  static char out[128];
  char sigs[16];
  out[0] = 0;
  ssize_t n = read_for(fd, sigs, sizeof sigs, ms);
  for (ssize_t i = 0; i < n; ++i) {
    if (out[0]) strcat(out, " ");
    strcat(out, signame(sigs[i]));
  }
  return out;
}
static void on_signal(int s) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = note;
  sigaction(s, &sa, NULL);
}

static void controlling_terminal(void) {
  char name[64];
  int m = open_pair(name, sizeof name);
  pid_t c = fork();
  if (c == 0) {
    close(m);
    setsid();
    errno = 0;
    int t = open("/dev/tty", O_RDWR);
    printf("ctty: /dev/tty without a terminal: %s\n", t < 0 ? err(errno) : "opened");
    int s = open(name, O_RDWR | O_NOCTTY);
    printf("ctty: O_NOCTTY leaves it: %s\n", open("/dev/tty", O_RDWR) < 0 ? err(errno) : "taken");
    close(s);
    s = open(name, O_RDWR);
    printf("ctty: open takes it: foreground is me %d, sid %d\n", tcgetpgrp(s) == getpid(),
           tcgetsid(s) == getpid());
    printf("ctty: /dev/tty now %s\n", open("/dev/tty", O_RDWR) >= 0 ? "opens" : err(errno));
    _exit(0);
  }
  int st;
  waitpid(c, &st, 0);
  close(m);
}

/* VINTR, VQUIT and VSUSP typed on the master signal the slave's foreground group; the
   interrupted line is discarded. Each echo is read before the next byte goes (Linux drops
   unread output when a signal character comes). */
static void signal_characters(void) {
  char name[64], buf[256];
  int m = open_pair(name, sizeof name);
  int notes[2], ready[2];
  pipe(notes);
  pipe(ready);
  pid_t c = fork();
  if (c == 0) {
    int s = take_terminal(m, name);
    note_fd = notes[1];
    on_signal(SIGINT);
    on_signal(SIGQUIT);
    on_signal(SIGTSTP);
    (void)!write(ready[1], "r", 1);
    ssize_t n;
    do {
      n = read(s, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    (void)!write(ready[1], buf, n > 0 ? (size_t)n : 0);
    _exit(0);
  }
  read(ready[0], buf, 1);
  const char* steps[] = {"ab", "\003", "\034", "\032", "cd\r"};
  for (size_t i = 0; i < sizeof steps / sizeof *steps; ++i) {
    write(m, steps[i], strlen(steps[i]));
    ssize_t k = read_for(m, buf, i == 4 ? 4 : 2, 2000);
    show("isig: echo", buf, k);
    if (i >= 1 && i <= 3) printf("isig: signal %s\n", noted(notes[0], 2000));
  }
  show("isig: child read", buf, read_for(ready[0], buf, 3, 2000));
  int st;
  waitpid(c, &st, 0);
  printf("isig: child %s\n", status_text(st));
  close(m);
}

static void window_size(void) {
  char name[64], buf[8];
  int m = open_pair(name, sizeof name);
  int notes[2], ready[2];
  pipe(notes);
  pipe(ready);
  pid_t c = fork();
  if (c == 0) {
    take_terminal(m, name);
    note_fd = notes[1];
    on_signal(SIGWINCH);
    (void)!write(ready[1], "r", 1);
    for (;;) pause();
  }
  read(ready[0], buf, 1);
  struct winsize w = {40, 132, 0, 0};
  ioctl(m, TIOCSWINSZ, &w);
  printf("winsize: new size: [%s]\n", noted(notes[0], 2000));
  ioctl(m, TIOCSWINSZ, &w);
  printf("winsize: same size: [%s]\n", noted(notes[0], 300));
  w.ws_col = 80;
  ioctl(m, TIOCSWINSZ, &w);
  printf("winsize: another size: [%s]\n", noted(notes[0], 2000));
  kill(c, SIGKILL);
  waitpid(c, NULL, 0);
  close(m);
}

/* cfmakeraw: no output processing, input as typed, no echo; then the old termio ioctls. */
static void modes(void) {
  char name[64], buf[64];
  int m = open_pair(name, sizeof name);
  int s = open(name, O_RDWR | O_NOCTTY);
  struct termios t0, t;
  tcgetattr(s, &t0);
  t = t0;
  cfmakeraw(&t);
  tcsetattr(s, TCSANOW, &t);
  write(s, "r\n", 2);
  show("raw: master reads", buf, read_for(m, buf, 2, 2000));
  write(m, "q\r", 2);
  show("raw: slave reads", buf, read_for(s, buf, 2, 2000));
  show("raw: echo", buf, read_for(m, buf, sizeof buf, 200));
  tcsetattr(s, TCSANOW, &t0);
  write(s, "c\n", 2);
  show("cooked: master reads", buf, read_for(m, buf, 3, 2000));

  struct old_termio o;
  printf("termio: TCGETA %s\n", ioctl(s, TCGETA, &o) == 0 ? "ok" : err(errno));
  printf("termio: iflag %#x oflag %#x cflag %#x lflag %#x cc %d %d %d %d %d %d %d\n", o.c_iflag,
         o.c_oflag, o.c_cflag, o.c_lflag, o.c_cc[VINTR], o.c_cc[VQUIT], o.c_cc[VERASE],
         o.c_cc[VKILL], o.c_cc[VEOF], o.c_cc[VTIME], o.c_cc[VMIN]);
  t = t0;
  t.c_iflag |= 0x10000;
  t.c_cc[VSUSP] = 5;
  tcsetattr(s, TCSANOW, &t);
  o.c_iflag = 0;
  o.c_lflag &= ~ECHO;
  o.c_cc[VINTR] = 7;
  int r1 = ioctl(s, TCSETA, &o), r2 = ioctl(s, TCSETAW, &o), r3 = ioctl(m, TCSETAF, &o);
  printf("termio: TCSETA %d TCSETAW %d TCSETAF on the master %d\n", r1, r2, r3);
  tcgetattr(s, &t);
  printf("termio: after iflag %#x lflag %#x intr %d susp %d\n", (unsigned)t.c_iflag,
         (unsigned)t.c_lflag, t.c_cc[VINTR], t.c_cc[VSUSP]);
  close(s);
  close(m);
}

/* A background group reading its controlling terminal: SIGTTIN (a handler: EINTR; the
   default: stopped), EIO when SIGTTIN is ignored or blocked or the group is orphaned;
   writes go unless TOSTOP, which makes them (and mode changes) SIGTTOU. */
enum { CATCH, IGNORE, BLOCK, DEFAULT };
static void background_read(int s, int how) {
  setpgid(0, 0);
  if (how == CATCH) on_signal(SIGTTIN);
  if (how == IGNORE) signal(SIGTTIN, SIG_IGN);
  if (how == BLOCK) {
    sigset_t b;
    sigemptyset(&b);
    sigaddset(&b, SIGTTIN);
    sigprocmask(SIG_BLOCK, &b, NULL);
  }
  char buf[8];
  errno = 0;
  ssize_t n = read(s, buf, sizeof buf);
  printf("ttin: read %zd %s\n", n, err(errno));
}

static void job_control(void) {
  char name[64];
  int m = open_pair(name, sizeof name);
  pid_t c = fork();
  if (c == 0) {
    int s = take_terminal(m, name);
    int notes[2];
    pipe(notes);
    for (int how = CATCH; how <= DEFAULT; ++how) {
      pid_t g = fork();
      if (g == 0) {
        note_fd = notes[1];
        background_read(s, how);
        _exit(0);
      }
      setpgid(g, g);
      int st;
      waitpid(g, &st, WUNTRACED);
      if (how == CATCH) printf("ttin: handler saw %s\n", noted(notes[0], 1000));
      printf("ttin: case %d: %s\n", how, status_text(st));
      if (WIFSTOPPED(st)) {
        kill(g, SIGKILL);
        waitpid(g, &st, 0);
      }
    }
    /* An orphaned group: its only member's parent left the session's other groups. */
    int done[2];
    pipe(done);
    pid_t g = fork();
    if (g == 0) {
      setpgid(0, 0);
      if (fork() == 0) {
        close(done[0]);
        usleep(200000);
        char buf[8];
        errno = 0;
        ssize_t n = read(s, buf, sizeof buf);
        printf("ttin: orphaned group read %zd %s\n", n, err(errno));
        _exit(0);
      }
      _exit(0);
    }
    close(done[1]);
    waitpid(g, NULL, 0);
    char x;
    read(done[0], &x, 1); /* the grandchild's end of the pipe closes when it exits */
    /* Writes from the background: allowed, until TOSTOP; tcsetattr needs the foreground. */
    g = fork();
    if (g == 0) {
      setpgid(0, 0);
      note_fd = notes[1];
      on_signal(SIGTTOU);
      errno = 0;
      ssize_t n = write(s, "w", 1);
      printf("ttou: write %zd %s\n", n, err(errno));
      struct termios t;
      tcgetattr(s, &t);
      errno = 0;
      int r = tcsetattr(s, TCSANOW, &t);
      printf("ttou: tcsetattr %d %s\n", r, err(errno));
      _exit(0);
    }
    setpgid(g, g);
    waitpid(g, NULL, 0);
    printf("ttou: noted %s\n", noted(notes[0], 1000));
    struct termios t;
    tcgetattr(s, &t);
    t.c_lflag |= TOSTOP;
    tcsetattr(s, TCSANOW, &t);
    g = fork();
    if (g == 0) {
      setpgid(0, 0);
      note_fd = notes[1];
      on_signal(SIGTTOU);
      errno = 0;
      ssize_t n = write(s, "w", 1);
      printf("ttou: TOSTOP write %zd %s\n", n, err(errno));
      signal(SIGTTOU, SIG_IGN);
      errno = 0;
      n = write(s, "i", 1);
      printf("ttou: TOSTOP write, SIGTTOU ignored %zd %s\n", n, err(errno));
      _exit(0);
    }
    setpgid(g, g);
    waitpid(g, NULL, 0);
    printf("ttou: noted %s\n", noted(notes[0], 1000));
    _exit(0);
  }
  char buf[64];
  int st;
  waitpid(c, &st, 0);
  show("ttou: master reads", buf, read_for(m, buf, sizeof buf, 200));
  close(m);
}

/* Closing the master hangs the slave up: reads 0, writes and ioctls EIO, poll every event,
   /dev/tty and the slave's name gone; the session leader gets SIGHUP and SIGCONT and, when
   it dies of the SIGHUP, the group that was in the foreground gets both too. */
static void hang_up(void) {
  char name[64], buf[16];
  int m = open_pair(name, sizeof name);
  int notes[2], ready[2], report[2];
  pipe(notes);
  pipe(ready);
  pipe(report);
  pid_t c = fork();
  if (c == 0) {
    int s = take_terminal(m, name);
    note_fd = notes[1];
    pid_t g = fork();
    if (g == 0) {
      setpgid(0, 0);
      on_signal(SIGHUP);
      on_signal(SIGCONT);
      (void)!write(ready[1], "g", 1);
      while (notes_sent < 2) pause();
      _exit(0);
    }
    setpgid(g, g);
    tcsetpgrp(s, g);
    on_signal(SIGHUP);
    on_signal(SIGCONT);
    (void)!write(ready[1], "r", 1);
    /* The leader's signals, then what the slave does now. */
    char sigs[4];
    ssize_t k = read_for(notes[0], sigs, 2, 5000);
    int hup = 0, cont = 0;
    for (ssize_t i = 0; i < k; ++i) {
      hup += sigs[i] == SIGHUP;
      cont += sigs[i] == SIGCONT;
    }
    printf("hangup: leader got SIGHUP %d SIGCONT %d\n", hup, cont);
    errno = 0;
    ssize_t n = read(s, buf, sizeof buf);
    printf("hangup: slave read %zd %s\n", n, err(errno));
    errno = 0;
    n = write(s, "x", 1);
    printf("hangup: slave write %zd %s\n", n, err(errno));
    struct termios t;
    errno = 0;
    int r = tcgetattr(s, &t);
    printf("hangup: tcgetattr %d %s\n", r, err(errno));
    struct pollfd p = {s, POLLIN | POLLOUT, 0};
    r = poll(&p, 1, 0);
    printf("hangup: poll %d in %d out %d err %d hup %d\n", r, !!(p.revents & POLLIN),
           !!(p.revents & POLLOUT), !!(p.revents & POLLERR), !!(p.revents & POLLHUP));
    errno = 0;
    printf("hangup: /dev/tty %s\n", open("/dev/tty", O_RDWR) < 0 ? err(errno) : "opened");
    errno = 0;
    printf("hangup: reopen %s\n", open(name, O_RDWR) < 0 ? err(errno) : "opened");
    /* Now the leader dies of SIGHUP: the former foreground group hears of it. */
    signal(SIGHUP, SIG_DFL);
    raise(SIGHUP);
    _exit(0);
  }
  read_for(ready[0], buf, 2, 5000); /* the leader and its foreground group are ready */
  close(m);
  int st;
  waitpid(c, &st, 0);
  printf("hangup: leader %s\n", status_text(st));
  close(notes[1]);
  char sigs[4];
  ssize_t k = read_for(notes[0], sigs, 2, 5000);
  int hup = 0, cont = 0;
  for (ssize_t i = 0; i < k; ++i) {
    hup += sigs[i] == SIGHUP;
    cont += sigs[i] == SIGCONT;
  }
  printf("hangup: former foreground group got SIGHUP %d SIGCONT %d\n", hup, cont);
}

/* Ctrl-C typed on the master ends `sleep 100` running on the slave, alone or as the job of
   an interactive shell (which puts it in the foreground). */
static void ctrl_c(void) {
  char name[64], buf[4096];
  int m = open_pair(name, sizeof name);
  pid_t c = fork();
  if (c == 0) {
    int s = take_terminal(m, name);
    dup2(s, 0);
    dup2(s, 1);
    dup2(s, 2);
    execl("/bin/busybox", "sleep", "100", (char*)NULL);
    _exit(127);
  }
  usleep(300000);
  write(m, "\003", 1);
  int st;
  waitpid(c, &st, 0);
  printf("ctrl-c: sleep %s\n", status_text(st));
  close(m);

  m = open_pair(name, sizeof name);
  c = fork();
  if (c == 0) {
    int s = take_terminal(m, name);
    dup2(s, 0);
    dup2(s, 1);
    dup2(s, 2);
    execl("/bin/busybox", "sh", "-i", (char*)NULL);
    _exit(127);
  }
  write(m, "sleep 100\n", 10);
  /* Wait for the shell to give the terminal to the job. */
  for (int i = 0; i < 200; ++i) {
    pid_t fg = tcgetpgrp(m);
    if (fg > 0 && fg != c) break;
    read_for(m, buf, sizeof buf, 50);
  }
  write(m, "\003", 1);
  write(m, "echo rc=$?\n", 11);
  write(m, "exit\n", 5);
  ssize_t got = 0, n;
  while ((n = read_for(m, buf + got, sizeof buf - 1 - (size_t)got, 5000)) > 0) got += n;
  buf[got] = 0;
  waitpid(c, &st, 0);
  printf("ctrl-c: shell job %s, shell %s\n", strstr(buf, "rc=130") ? "rc=130" : "not ended",
         status_text(st));
  close(m);
}

/* /dev/fd/N of a pipe opens a new end of that pipe, of the side the access mode asks. */
static void fd_links(void) {
  char link[64];
  ssize_t n = readlink("/dev/stdin", link, sizeof link - 1);
  link[n < 0 ? 0 : n] = 0;
  printf("links: /dev/stdin -> %s\n", link);
  n = readlink("/dev/fd", link, sizeof link - 1);
  link[n < 0 ? 0 : n] = 0;
  printf("links: /dev/fd -> %s\n", link);
  int p[2];
  pipe(p);
  char path[32], buf[8];
  snprintf(path, sizeof path, "/dev/fd/%d", p[1]);
  int r = open(path, O_RDONLY);
  write(p[1], "hi", 2);
  n = r < 0 ? -1 : read(r, buf, sizeof buf);
  printf("links: write end opened for reading reads %zd\n", n);
  snprintf(path, sizeof path, "/proc/self/fd/%d", p[0]);
  int w = open(path, O_WRONLY);
  close(p[1]);
  write(w, "yo", 2);
  n = read(p[0], buf, sizeof buf);
  printf("links: read end opened for writing, original writer closed: %zd\n", n);
  close(w);
  close(r);
  n = read(p[0], buf, sizeof buf);
  printf("links: every writer gone: %zd\n", n);
}

int main(void) {
  setvbuf(stdout, NULL, _IONBF, 0);
  controlling_terminal();
  signal_characters();
  window_size();
  modes();
  job_control();
  hang_up();
  ctrl_c();
  fd_links();
  printf("ttyjob: done\n");
  return 0;
}
