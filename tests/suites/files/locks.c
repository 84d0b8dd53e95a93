// Advisory locks between processes: POSIX record locks (conflicts, F_GETLK, split and merged
// ranges, waits, interruption, deadlock detection, release on close and exit), open file
// description locks and flock(2); then two processes inserting rows into one file under a
// database's locking pattern (shared lock to read, upgrade to write, retry when busy).
//
//   locks DIR    runs in the new directory DIR
//   locks db DIR N   only the two-writer database check, N rows per process
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static const char* en(int e) {
  switch (e) {
    case 0: return "ok";
    case EAGAIN: return "EAGAIN";
    case EACCES: return "EACCES";
    case EBADF: return "EBADF";
    case EDEADLK: return "EDEADLK";
    case EINTR: return "EINTR";
    case EINVAL: return "EINVAL";
    default: return "other";
  }
}

static void say(const char* name, int r) { printf("%s: %s\n", name, en(r < 0 ? errno : 0)); }

static int lk(int fd, int cmd, short type, off_t start, off_t len) {
  struct flock l = {.l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = len};
  return fcntl(fd, cmd, &l);
}

static const char* tname(short t) {
  return t == F_RDLCK ? "rd" : t == F_WRLCK ? "wr" : t == F_UNLCK ? "un" : "?";
}

// F_GETLK (or F_OFD_GETLK) of a write request over [start, start+len): the type and the
// range of the first conflicting lock, and whether its owner is `owner` (-1 for OFD).
static void getlk(const char* name, int fd, int cmd, off_t start, off_t len, pid_t owner) {
  struct flock l = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = start, .l_len = len};
  if (fcntl(fd, cmd, &l) < 0) {
    printf("%s: %s\n", name, en(errno));
    return;
  }
  if (l.l_type == F_UNLCK) {
    printf("%s: un\n", name);
    return;
  }
  printf("%s: %s start=%ld len=%ld owner=%s\n", name, tname(l.l_type), (long)l.l_start,
         (long)l.l_len, l.l_pid == owner ? "expected" : "other");
}

// The parent and child step in turn over two pipes.
static int to_child[2], to_parent[2];
static void tell(int* p) { write(p[1], "x", 1); }
static void await(int* p) {
  char c;
  if (read(p[0], &c, 1) != 1) exit(3);
}

static void ms(int n) {
  struct timespec t = {n / 1000, (n % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

static void on_alarm(int s) { (void)s; }

static void posix_locks(void) {
  int fd = open("lockfile", O_RDWR | O_CREAT | O_TRUNC, 0644);
  write(fd, "0123456789", 10);
  pipe(to_child);
  pipe(to_parent);
  const pid_t parent = getpid();
  say("setlk-wr-0-10", lk(fd, F_SETLK, F_WRLCK, 0, 10));
  // The owner never conflicts with itself, and its own locks are not reported.
  say("setlk-own-overlap", lk(fd, F_SETLK, F_RDLCK, 5, 10));
  getlk("getlk-own", fd, F_GETLK, 0, 100, parent);
  say("setlk-wr-0-10-again", lk(fd, F_SETLK, F_WRLCK, 0, 10));
  pid_t c = fork();
  if (c == 0) {
    // Child: another process.
    int cfd = open("lockfile", O_RDWR);
    say("child-setlk-wr-5-15", lk(cfd, F_SETLK, F_WRLCK, 5, 10));
    say("child-setlk-rd-5-15", lk(cfd, F_SETLK, F_RDLCK, 5, 10));
    say("child-setlk-rd-15-20", lk(cfd, F_SETLK, F_RDLCK, 15, 5));
    getlk("child-getlk-5-15", cfd, F_GETLK, 5, 10, parent);
    getlk("child-getlk-10-20", cfd, F_GETLK, 10, 100, parent);
    lk(cfd, F_SETLK, F_UNLCK, 15, 5);
    tell(to_parent);
    await(to_child);  // parent: [0,100) write, [40,60) released
    getlk("child-getlk-split-low", cfd, F_GETLK, 0, 100, parent);
    getlk("child-getlk-split-hole", cfd, F_GETLK, 40, 20, parent);
    getlk("child-getlk-split-high", cfd, F_GETLK, 50, 100, parent);
    tell(to_parent);
    await(to_child);  // parent: [40,60) taken again, read
    getlk("child-getlk-merged-rd", cfd, F_GETLK, 40, 20, parent);
    struct flock l = {.l_type = F_RDLCK, .l_whence = SEEK_SET, .l_start = 40, .l_len = 20};
    fcntl(cfd, F_GETLK, &l);
    printf("child-getlk-read-over-read: %s\n", tname(l.l_type));
    tell(to_parent);
    await(to_child);  // parent: [40,60) write again, one lock [0,100)
    getlk("child-getlk-merged-wr", cfd, F_GETLK, 50, 1, parent);
    tell(to_parent);
    await(to_child);  // parent: [0,0) write to the end
    getlk("child-getlk-to-end", cfd, F_GETLK, 1000000, 1, parent);
    tell(to_parent);
    await(to_child);  // parent closed another descriptor of the file
    getlk("child-getlk-after-close", cfd, F_GETLK, 0, 0, parent);
    // The parent takes [0,10) again and releases it after a while: a wait ends then.
    tell(to_parent);
    await(to_child);
    say("child-setlkw-waits", lk(cfd, F_SETLKW, F_WRLCK, 0, 10));
    tell(to_parent);
    await(to_child);  // the parent holds [20,30) now: a wait ended by a signal
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, NULL);
    alarm(1);
    say("child-setlkw-interrupted", lk(cfd, F_SETLKW, F_WRLCK, 20, 10));
    // A wait cycle: the child holds [0,10) and waits for [20,30); the parent, holding
    // [20,30), asks for [0,10). Whichever asks second is refused (the parent, unless the
    // child was slow to ask); the child lets go of all and reports its answer.
    tell(to_parent);
    int r = lk(cfd, F_SETLKW, F_WRLCK, 20, 10);
    char answer = r == 0 ? 'o' : errno == EDEADLK ? 'd' : 'x';
    lk(cfd, F_SETLK, F_UNLCK, 0, 0);
    write(to_parent[1], &answer, 1);
    await(to_child);
    // Locks of a process end with it.
    say("child-lock-before-exit", lk(cfd, F_SETLK, F_WRLCK, 100, 10));
    _exit(0);
  }
  await(to_parent);
  say("setlk-wr-0-100", lk(fd, F_SETLK, F_WRLCK, 0, 100));
  say("unlock-40-60", lk(fd, F_SETLK, F_UNLCK, 40, 20));
  tell(to_child);
  await(to_parent);
  say("setlk-rd-40-60", lk(fd, F_SETLK, F_RDLCK, 40, 20));
  tell(to_child);
  await(to_parent);
  say("setlk-wr-40-60", lk(fd, F_SETLK, F_WRLCK, 40, 20));
  tell(to_child);
  await(to_parent);
  say("setlk-wr-to-end", lk(fd, F_SETLK, F_WRLCK, 0, 0));
  tell(to_child);
  await(to_parent);
  // Closing any descriptor of the file drops all the process's locks on it.
  int other = open("lockfile", O_RDONLY);
  close(other);
  tell(to_child);
  await(to_parent);
  say("setlk-wr-0-10-for-wait", lk(fd, F_SETLK, F_WRLCK, 0, 10));
  tell(to_child);
  ms(300);
  getlk("getlk-child-still-waiting", fd, F_GETLK, 0, 10, c);
  lk(fd, F_SETLK, F_UNLCK, 0, 10);
  await(to_parent);
  getlk("getlk-child-got-it", fd, F_GETLK, 0, 10, c);
  say("setlk-wr-20-30", lk(fd, F_SETLK, F_WRLCK, 20, 10));
  tell(to_child);
  await(to_parent);
  ms(300);  // the child waits for [20,30) now
  int r = lk(fd, F_SETLKW, F_WRLCK, 0, 10);
  char mine = r == 0 ? 'o' : errno == EDEADLK ? 'd' : 'x';
  lk(fd, F_SETLK, F_UNLCK, 0, 0);
  char child_answer;
  if (read(to_parent[0], &child_answer, 1) != 1) child_answer = '?';
  printf("setlkw-deadlock: one refused, one granted: %s\n",
         (mine == 'd' && child_answer == 'o') || (mine == 'o' && child_answer == 'd') ? "yes"
                                                                                      : "no");
  tell(to_child);
  int st;
  waitpid(c, &st, 0);
  getlk("getlk-after-child-exit", fd, F_GETLK, 100, 10, c);
  // Bad requests.
  say("setlk-bad-type", lk(fd, F_SETLK, 7, 0, 1));
  say("setlk-negative-start", lk(fd, F_SETLK, F_WRLCK, -1, 1));
  int ro = open("lockfile", O_RDONLY);
  say("setlk-wr-on-rdonly", lk(ro, F_SETLK, F_WRLCK, 0, 1));
  say("setlk-rd-on-rdonly", lk(ro, F_SETLK, F_RDLCK, 0, 1));
  close(ro);
  // A negative length covers the bytes before the start.
  say("setlk-negative-len", lk(fd, F_SETLK, F_WRLCK, 10, -5));
  c = fork();
  if (c == 0) {
    int cfd = open("lockfile", O_RDWR);
    getlk("child-getlk-negative-len", cfd, F_GETLK, 0, 0, parent);
    _exit(0);
  }
  waitpid(c, &st, 0);
  close(fd);
  close(to_child[0]);
  close(to_child[1]);
  close(to_parent[0]);
  close(to_parent[1]);
}

static int ofd(int fd, int cmd, short type, off_t start, off_t len) {
  struct flock l = {.l_type = type, .l_whence = SEEK_SET, .l_start = start, .l_len = len};
  return fcntl(fd, cmd, &l);
}

static void ofd_locks(void) {
  int a = open("ofdfile", O_RDWR | O_CREAT | O_TRUNC, 0644);
  int b = open("ofdfile", O_RDWR);
  say("ofd-setlk-a", ofd(a, F_OFD_SETLK, F_WRLCK, 0, 10));
  // Another open file description of the same process conflicts.
  say("ofd-setlk-b", ofd(b, F_OFD_SETLK, F_WRLCK, 5, 10));
  getlk("ofd-getlk-b", b, F_OFD_GETLK, 0, 10, -1);
  // A POSIX lock of the same process conflicts with an OFD lock.
  say("posix-vs-ofd", lk(b, F_SETLK, F_WRLCK, 0, 1));
  struct flock l = {.l_type = F_WRLCK, .l_whence = SEEK_SET, .l_start = 0, .l_len = 1, .l_pid = 1};
  say("ofd-setlk-pid-set", fcntl(a, F_OFD_SETLK, &l));
  // A duplicate shares the description and its locks; closing it keeps them.
  int d = dup(a);
  say("ofd-setlk-dup", ofd(d, F_OFD_SETLK, F_WRLCK, 0, 20));
  close(d);
  say("ofd-setlk-b-after-dup-close", ofd(b, F_OFD_SETLK, F_WRLCK, 5, 10));
  // The child shares the description through fork.
  pid_t c = fork();
  if (c == 0) {
    say("child-ofd-setlk-inherited", ofd(a, F_OFD_SETLK, F_RDLCK, 0, 5));
    int e = open("ofdfile", O_RDWR);
    say("child-ofd-setlk-own", ofd(e, F_OFD_SETLK, F_WRLCK, 0, 5));
    _exit(0);
  }
  int st;
  waitpid(c, &st, 0);
  close(a);
  say("ofd-setlk-b-after-close", ofd(b, F_OFD_SETLK, F_WRLCK, 5, 10));
  close(b);
}

static void flock_locks(void) {
  int a = open("flockfile", O_RDWR | O_CREAT | O_TRUNC, 0644);
  int b = open("flockfile", O_RDWR);
  say("flock-a-ex", flock(a, LOCK_EX));
  say("flock-b-ex-nb", flock(b, LOCK_EX | LOCK_NB));
  say("flock-b-sh-nb", flock(b, LOCK_SH | LOCK_NB));
  // flock and fcntl locks are independent.
  say("fcntl-vs-flock", lk(b, F_SETLK, F_WRLCK, 0, 0));
  lk(b, F_SETLK, F_UNLCK, 0, 0);
  int d = dup(a);
  close(a);
  say("flock-b-after-dup-kept", flock(b, LOCK_EX | LOCK_NB));
  close(d);
  say("flock-b-after-last-close", flock(b, LOCK_EX | LOCK_NB));
  // Conversion: two shared holders; one cannot turn exclusive while the other holds.
  say("flock-b-to-sh", flock(b, LOCK_SH));
  a = open("flockfile", O_RDWR);
  say("flock-a-sh", flock(a, LOCK_SH | LOCK_NB));
  say("flock-a-to-ex-nb", flock(a, LOCK_EX | LOCK_NB));
  say("flock-b-un", flock(b, LOCK_UN));
  say("flock-a-to-ex", flock(a, LOCK_EX | LOCK_NB));
  // Another process: a blocking request waits until the holder lets go.
  int p[2];
  pipe(p);
  pid_t c = fork();
  if (c == 0) {
    int e = open("flockfile", O_RDWR);
    say("child-flock-nb", flock(e, LOCK_EX | LOCK_NB));
    write(p[1], "w", 1);
    say("child-flock-wait", flock(e, LOCK_EX));
    write(p[1], "g", 1);
    _exit(0);
  }
  char ch;
  read(p[0], &ch, 1);
  ms(300);
  printf("child-still-waiting: %s\n", waitpid(c, NULL, WNOHANG) == 0 ? "yes" : "no");
  flock(a, LOCK_UN);
  read(p[0], &ch, 1);
  printf("child-got-it: %c\n", ch);
  int st;
  waitpid(c, &st, 0);
  // A child inherits the description, and the lock with it.
  say("flock-a-ex-again", flock(a, LOCK_EX));
  c = fork();
  if (c == 0) {
    say("child-flock-inherited", flock(a, LOCK_EX | LOCK_NB));
    int e = open("flockfile", O_RDWR);
    say("child-flock-other", flock(e, LOCK_SH | LOCK_NB));
    _exit(0);
  }
  waitpid(c, &st, 0);
  close(a);
  close(b);
  close(p[0]);
  close(p[1]);
}

// The database: a header word (row count) and rows of (writer, sequence, check). A writer
// takes a shared lock on the header to read the count, upgrades to an exclusive lock to
// add its row (EAGAIN or EDEADLK: release, pause, retry), writes the row and the new count,
// and unlocks.
struct row {
  uint32_t writer, seq, check;
};

static int db_writer(const char* path, uint32_t id, int rows) {
  int fd = open(path, O_RDWR);
  if (fd < 0) return 1;
  for (int i = 0; i < rows;) {
    if (lk(fd, F_SETLKW, F_RDLCK, 0, 4) < 0) return 2;
    uint32_t n;
    if (pread(fd, &n, 4, 0) != 4) return 3;
    if (lk(fd, F_SETLKW, F_WRLCK, 0, 4) < 0) {
      if (errno != EDEADLK && errno != EAGAIN) return 4;
      lk(fd, F_SETLK, F_UNLCK, 0, 4);
      ms(1);
      continue;
    }
    // The count read under the shared lock still holds: nobody wrote in between.
    struct row r = {id, (uint32_t)i, id * 100000u + (uint32_t)i};
    if (pwrite(fd, &r, sizeof r, 4 + (off_t)n * sizeof r) != sizeof r) return 5;
    n++;
    if (pwrite(fd, &n, 4, 0) != 4) return 6;
    lk(fd, F_SETLK, F_UNLCK, 0, 4);
    ++i;
    if (i % 50 == 0) sched_yield();
  }
  close(fd);
  return 0;
}

static void db_check(const char* path, int rows) {
  int fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0644);
  uint32_t zero = 0;
  write(fd, &zero, 4);
  close(fd);
  pid_t w[2];
  for (int k = 0; k < 2; ++k) {
    w[k] = fork();
    if (w[k] == 0) _exit(db_writer(path, (uint32_t)k + 1, rows));
  }
  int bad = 0;
  for (int k = 0; k < 2; ++k) {
    int st;
    waitpid(w[k], &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) bad = 1;
  }
  fd = open(path, O_RDONLY);
  uint32_t n = 0;
  read(fd, &n, 4);
  uint32_t next[3] = {0, 0, 0};
  int ok = 1;
  struct row r;
  for (uint32_t i = 0; i < n; ++i) {
    if (read(fd, &r, sizeof r) != sizeof r || r.writer < 1 || r.writer > 2 ||
        r.seq != next[r.writer] || r.check != r.writer * 100000u + r.seq) {
      ok = 0;
      break;
    }
    next[r.writer]++;
  }
  struct stat st;
  fstat(fd, &st);
  close(fd);
  printf("db-writers: %s\n", bad ? "failed" : "ok");
  printf("db-rows: %u\n", n);
  printf("db-integrity: %s\n",
         ok && next[1] == (uint32_t)rows && next[2] == (uint32_t)rows &&
                 st.st_size == 4 + (off_t)n * (off_t)sizeof r
             ? "ok"
             : "damaged");
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc == 4 && strcmp(argv[1], "db") == 0) {
    db_check(argv[2], atoi(argv[3]));
    return 0;
  }
  if (argc != 2) return 2;
  if (mkdir(argv[1], 0755) != 0 || chdir(argv[1]) != 0) {
    perror(argv[1]);
    return 1;
  }
  posix_locks();
  ofd_locks();
  flock_locks();
  db_check("db", 1000);
  return 0;
}
