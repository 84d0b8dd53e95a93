/* File status, path and directory calls, poll, select and epoll as a libc program sees
   them. Built static with gcc and musl-gcc; prints only machine-independent facts (results,
   errno names, relations between fields), so its output on Linux (stat_calls.expected) and
   on talvex compare byte for byte.

     stat_calls paths DIR   checks that need no descriptor calls, in a new directory DIR
     stat_calls fds DIR     checks over open files, pipes and directory descriptors
     stat_calls guest       facts where talvex differs from Linux on purpose, or that only
                            the guest fixes (its root file system, /proc)
     stat_calls bench DIR   cycles and microseconds per stat, mkdir+rmdir, create+unlink
     sh                     (run as the first process) paths on /tmp and on the ext4 root,
                            the guest facts and the stat benchmark, then exit 0 */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>
#include <utime.h>

#ifndef AT_EMPTY_PATH
#define AT_EMPTY_PATH 0x1000
#endif
/* Linux's flag bits under local names, so the raw system calls below do not depend on what the C
   library's headers declare. */
#define X_RENAME_NOREPLACE 1
#define X_RENAME_EXCHANGE 2
#define X_STATX_BASIC 0x7ffu

/* struct statx as Linux lays it out (not every C library declares it). */
struct xstatx_ts {
  int64_t sec;
  uint32_t nsec;
  int32_t pad;
};
/* The kernel fills 256 bytes: 64 up to attributes_mask, 64 for the four 16-byte timestamps, 16 for
   the device numbers and 112 for rest. Dropping rest or the padding would let the call write past
   the object or shift the fields. */
struct xstatx {
  uint32_t mask, blksize;
  uint64_t attributes;
  uint32_t nlink, uid, gid;
  uint16_t mode, pad0;
  uint64_t ino, size, blocks, attributes_mask;
  struct xstatx_ts atime, btime, ctime, mtime;
  uint32_t rdev_major, rdev_minor, dev_major, dev_minor;
  uint64_t rest[14];
};

#include <stdarg.h>
/* Lines go out with one write each (musl's stdio would use writev). */
static int xprintf(const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  /* vsnprintf returns the length it wanted, not what it stored, so a longer line is cut to 1023
     bytes. The cast keeps the comparison signed: as a size_t, an error result of -1 would look
     huge and send an unfilled buffer. */
  if (n > (int)sizeof line - 1) n = sizeof line - 1;
  if (n > 0) (void)!write(1, line, (size_t)n);
  return n;
}
/* Has to follow xprintf and precede the checks, so that their printf calls, also those inside SHOW
   and BENCH, become single writes. fprintf is not affected. */
#define printf xprintf

/* Reads the global errno, so call it before anything else can change it. errno counts only when r
   is negative; an error that is not listed prints as "other", which keeps the output free of
   numbers but does not tell such errors apart. */
static const char* ename(long r) {
  if (r >= 0) return "0";
  switch (errno) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EINTR: return "EINTR";
    case EBADF: return "EBADF";
    case EACCES: return "EACCES";
    case EFAULT: return "EFAULT";
    case EEXIST: return "EEXIST";
    case EXDEV: return "EXDEV";
    case ENOTDIR: return "ENOTDIR";
    case EISDIR: return "EISDIR";
    case EINVAL: return "EINVAL";
    case ENOTEMPTY: return "ENOTEMPTY";
    case ERANGE: return "ERANGE";
    case ENAMETOOLONG: return "ENAMETOOLONG";
    case ELOOP: return "ELOOP";
    case EPIPE: return "EPIPE";
    case ENOSYS: return "ENOSYS";
    case ESPIPE: return "ESPIPE";
    default: return "other";
  }
}
/* Runs expr once with errno cleared and prints one line, for example "mkdir d again: -1 EEXIST".
   ename(r_) is evaluated as an argument, before the write inside printf can touch errno. expr must
   yield something that converts to long, with negative values meaning failure. */
#define SHOW(label, expr)                                 \
  do {                                                    \
    errno = 0;                                            \
    long r_ = (long)(expr);                               \
    printf("%s: %ld %s\n", label, r_ < 0 ? -1 : r_, ename(r_)); \
  } while (0)
static const char* yes(int c) { return c ? "yes" : "no"; }

/* The monotonic clock is not moved by someone setting the time, so differences between two calls
   are usable as durations. */
static int64_t mono_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* Changed by the signal handler between any two instructions, hence volatile. Each check sets it
   to 0 before arming the timer, so the value read later is the number of signals delivered since
   then. */
static volatile int alarms;
static void on_alarm(int s) {
  (void)s;
  alarms++;
}
static void arm_ms(int ms) {
  /* A zero interval makes the timer fire once. The milliseconds go in as microseconds, which must
     stay below 1000000, so ms has to be under 1000; 20 becomes 20000. */
  struct itimerval it = {{0, 0}, {0, ms * 1000}};
  setitimer(ITIMER_REAL, &it, NULL);
}

/* ---- path checks ---- */

static void paths(const char* dir) {
  struct stat st, st2;
  char buf[4096];
  /* Fixes the permission bits that new names get, whatever mask the caller had: 0750 and 0755 pass
     through unchanged. */
  umask(022);
  /* dir must be an absolute path that does not exist yet: its last slash is looked up below, and
     the final rmdir(dir) runs after the working directory has become "/". */
  SHOW("mkdir base", mkdir(dir, 0755));
  SHOW("chdir base", chdir(dir));
  /* The raw call returns the length including the NUL, where the library function returns a
     pointer. For "/tmp/x" that is 7, one more than strlen. */
  long n = syscall(SYS_getcwd, buf, sizeof buf);
  printf("getcwd: length with NUL %s, ends with base %s\n", yes(n == (long)strlen(buf) + 1),
         yes(strlen(buf) >= strlen(strrchr(dir, '/')) &&
             strcmp(buf + strlen(buf) - strlen(strrchr(dir, '/')), strrchr(dir, '/')) == 0));
  /* One byte too few for the path and its NUL, so ERANGE. Of the two null buffers below, size 0
     also fails the length test first and gives ERANGE; size 4096 is long enough and fails at the
     copy with EFAULT. */
  SHOW("getcwd size=len", syscall(SYS_getcwd, buf, (size_t)n - 1));
  SHOW("getcwd null size 0", syscall(SYS_getcwd, NULL, 0));
  SHOW("getcwd null size 4096", syscall(SYS_getcwd, NULL, 4096));
  /* glibc's getcwd(NULL, 0) allocates by the returned length. */
  char* dup = getcwd(NULL, 0);
  printf("getcwd(NULL, 0): %s\n", yes(dup != NULL && strcmp(dup, buf) == 0));
  free(dup);

  SHOW("mkdir d", mkdir("d", 0750));
  SHOW("mkdir d again", mkdir("d", 0755));
  SHOW("mkdir missing/x", mkdir("missing/x", 0755));
  SHOW("mkdir /", mkdir("/", 0755));
  SHOW("mkdir .", mkdir(".", 0755));
  /* A last component of ".." or "." names something that exists, so mkdir reports EEXIST. rmdir
     tells them apart: ENOTEMPTY for "..", EINVAL for "." (checked further down). */
  SHOW("mkdir d/..", mkdir("d/..", 0755));
  SHOW("rmdir d/..", rmdir("d/.."));
  SHOW("stat d", stat("d", &st));
  printf("d: dir %s mode %o\n", yes(S_ISDIR(st.st_mode)), st.st_mode & 07777);
  SHOW("stat empty path", stat("", &st));
  /* With AT_EMPTY_PATH an empty name means the descriptor itself, here the current directory; the
     plain stat above gets ENOENT for the same name. */
  SHOW("fstatat AT_FDCWD empty path", fstatat(AT_FDCWD, "", &st, AT_EMPTY_PATH));
  printf("is the current directory: %s\n", yes(S_ISDIR(st.st_mode)));
  SHOW("newfstatat flags 0x1", syscall(SYS_newfstatat, AT_FDCWD, "d", &st, 1));
  SHOW("stat d/ trailing", stat("d/", &st));
  SHOW("stat missing", stat("nothing", &st));
  SHOW("stat through file", stat("d/nothing/x", &st));

  /* Symbolic links stand in for files here (no descriptor calls needed). */
  SHOW("symlink abcdef", symlink("abcdef", "l"));
  SHOW("symlink again", symlink("x", "l"));
  /* readlink does not add a NUL and cuts the target to the size given. The dots make that visible:
     three bytes over them print as "abc.", and any extra byte written would replace the last dot. */
  memset(buf, '.', 8);
  n = readlink("l", buf, 3);
  printf("readlink size 3: %ld %.4s\n", n, buf);
  n = readlink("l", buf, sizeof buf);
  printf("readlink full: %ld %.*s\n", n, (int)(n > 0 ? n : 0), buf);
  SHOW("readlink of dir", readlink("d", buf, sizeof buf));
  SHOW("lstat l", lstat("l", &st));
  /* The size of a symbolic link is the length of its target, 6 for "abcdef". */
  printf("l: link %s size %lld\n", yes(S_ISLNK(st.st_mode)), (long long)st.st_size);
  SHOW("stat l (dangling)", stat("l", &st));
  SHOW("symlink ld -> d", symlink("d", "ld"));
  struct stat st3;
  /* stat follows the link and lstat does not, so st and st3 should share an inode number while st2
     describes the link itself. */
  stat("ld", &st);
  lstat("ld", &st2);
  stat("d", &st3);
  printf("ld: stat dir %s, lstat link %s, same as d %s\n", yes(S_ISDIR(st.st_mode)),
         yes(S_ISLNK(st2.st_mode)), yes(st.st_ino == st3.st_ino));
  /* A trailing slash makes lstat follow the link: the name must be a directory. */
  SHOW("lstat ld/", lstat("ld/", &st2));
  printf("ld/: dir %s, same as d %s\n", yes(S_ISDIR(st2.st_mode)), yes(st2.st_ino == st3.st_ino));
  SHOW("lstat l/ (dangling)", lstat("l/", &st2));
  SHOW("readlinkat size 0", syscall(SYS_readlinkat, AT_FDCWD, "l", buf, 0));
  /* Two links that name each other, so following either one cannot end and stat has to give up
     with ELOOP. */
  SHOW("symlink loop a->b", symlink("lb", "la"));
  SHOW("symlink loop b->a", symlink("la", "lb"));
  SHOW("stat loop", stat("la", &st));

  /* statx against stat. */
  struct xstatx sx;
  /* Filling the structure with ones first means a field the kernel skips shows up as wrong. A zero
     in attributes, for instance, can come only from the call. */
  memset(&sx, 0xff, sizeof sx);
  SHOW("statx d", syscall(SYS_statx, AT_FDCWD, "d", 0, X_STATX_BASIC, &sx));
  stat("d", &st);
  /* The mask is tested for containing the basic bits, not for equality, since a kernel may report
     more than was asked. statx has a 16-bit mode, so the one from stat is cut to 16 bits before
     comparing. */
  printf("statx: mask basic %s, mode %s, ino %s, dev %s, mtime %s, attributes 0 %s\n",
         yes((sx.mask & X_STATX_BASIC) == X_STATX_BASIC), yes(sx.mode == (st.st_mode & 0xffff)),
         yes(sx.ino == st.st_ino), yes(makedev(sx.dev_major, sx.dev_minor) == st.st_dev),
         yes(sx.mtime.sec == st.st_mtim.tv_sec && sx.mtime.nsec == st.st_mtim.tv_nsec),
         yes(sx.attributes == 0));
  SHOW("statx nofollow l", syscall(SYS_statx, AT_FDCWD, "l", AT_SYMLINK_NOFOLLOW, 0x7ff, &sx));
  printf("statx l: link %s\n", yes(S_ISLNK(sx.mode)));
  SHOW("statx flags 0x1", syscall(SYS_statx, AT_FDCWD, "d", 1, 0x7ff, &sx));
  /* 0x6000 joins the two opposite requests, force a sync (0x2000) and do not sync (0x4000), which
     Linux refuses together with EINVAL. */
  SHOW("statx sync both", syscall(SYS_statx, AT_FDCWD, "d", 0x6000, 0x7ff, &sx));

  /* access */
  SHOW("access d F_OK", access("d", F_OK));
  SHOW("access d R_OK|X_OK", access("d", R_OK | X_OK));
  SHOW("access missing", access("nothing", F_OK));
  /* Valid access modes are combinations of 4, 2 and 1, so 8 is the lowest value outside them and
     gives EINVAL. */
  SHOW("faccessat2 mode 8", syscall(SYS_faccessat2, AT_FDCWD, "d", 8, 0));
  SHOW("faccessat2 flags 0x1", syscall(SYS_faccessat2, AT_FDCWD, "d", 0, 1));
  /* The link dangles, so this succeeds only if the check is made on the link itself. */
  SHOW("faccessat2 nofollow", syscall(SYS_faccessat2, AT_FDCWD, "l", 0, AT_SYMLINK_NOFOLLOW));

  /* rename */
  SHOW("mkdir a", mkdir("a", 0755));
  SHOW("mkdir b", mkdir("b", 0755));
  /* b exists, so the call must fail with EEXIST and leave a in place, which the next line
     confirms. The plain rename further down may replace b because it is an empty directory. */
  SHOW("renameat2 noreplace a b", syscall(SYS_renameat2, AT_FDCWD, "a", AT_FDCWD, "b",
                                          X_RENAME_NOREPLACE));
  printf("a still there: %s\n", yes(stat("a", &st) == 0));
  SHOW("renameat2 flags 8", syscall(SYS_renameat2, AT_FDCWD, "a", AT_FDCWD, "c", 8));
  SHOW("rename a b (empty dir)", rename("a", "b"));
  SHOW("stat a", stat("a", &st));
  SHOW("rename l l2", rename("l", "l2"));
  /* ld is a link to a directory, but its name alone counts as taken: EEXIST. The same call with
     the free name l3 succeeds and is then undone, since later checks use l2. */
  SHOW("renameat2 noreplace l2 ld", syscall(SYS_renameat2, AT_FDCWD, "l2", AT_FDCWD, "ld",
                                            X_RENAME_NOREPLACE));
  SHOW("renameat2 noreplace l2 l3", syscall(SYS_renameat2, AT_FDCWD, "l2", AT_FDCWD, "l3",
                                            X_RENAME_NOREPLACE));
  SHOW("rename l3 l2 back", rename("l3", "l2"));
  /* x makes b non-empty, which sets up the refusals that follow: ENOTEMPTY for d over b, EINVAL
     for moving b below itself, EISDIR for a link over a directory and ENOTDIR for the reverse. It
     stays until the cleanup. */
  SHOW("mkdir b/x", mkdir("b/x", 0755));
  SHOW("rename d b (not empty)", rename("d", "b"));
  SHOW("rename b b/x/y (into itself)", rename("b", "b/x/y"));
  SHOW("rename l2 b (link over dir)", rename("l2", "b"));
  SHOW("rename b l2 (dir over link)", rename("b", "l2"));
  SHOW("rename missing", rename("nothing", "z"));

  /* link */
  SHOW("link l2 hl", link("l2", "hl"));
  /* Linux's link does not follow a symbolic link, so hl is a second name for l2 itself: still a
     link, same inode, and a link count of 2. */
  SHOW("lstat hl", lstat("hl", &st));
  lstat("l2", &st2);
  printf("hl: link %s, nlink %ld, same inode %s\n", yes(S_ISLNK(st.st_mode)), (long)st.st_nlink,
         yes(st.st_ino == st2.st_ino));
  SHOW("link d dl", link("d", "dl"));
  SHOW("linkat flags 0x1", syscall(SYS_linkat, AT_FDCWD, "l2", AT_FDCWD, "hl2", 1));
  /* 0x400 is AT_SYMLINK_FOLLOW. Following l2 leads to a target that does not exist, so this gives
     ENOENT and creates no hl2. */
  SHOW("linkat follow dangling", syscall(SYS_linkat, AT_FDCWD, "l2", AT_FDCWD, "hl2", 0x400));
  SHOW("link onto existing", link("l2", "ld"));
  SHOW("link to an empty name", link("l2", ""));
  SHOW("link from an empty name", link("", "hl3"));

  /* unlink and rmdir */
  SHOW("unlink d", unlink("d"));
  SHOW("unlinkat 0x300", syscall(SYS_unlinkat, AT_FDCWD, "d", 0x300));
  /* The undefined flag must be refused before anything is removed, because hl is still needed: the
     plain unlink below has to succeed and bring the count of l2 back to 1. */
  SHOW("unlinkat 0x1", syscall(SYS_unlinkat, AT_FDCWD, "hl", 1));
  SHOW("rmdir b (not empty)", rmdir("b"));
  SHOW("rmdir l2 (not dir)", rmdir("l2"));
  /* rmdir does not follow the link, so it sees something that is not a directory and gives
     ENOTDIR; d behind it stays. */
  SHOW("rmdir ld (link to dir)", rmdir("ld"));
  SHOW("unlink hl", unlink("hl"));
  lstat("l2", &st);
  printf("l2 nlink after: %ld\n", (long)st.st_nlink);
  SHOW("unlink missing", unlink("nothing"));
  SHOW("rmdir .", rmdir("."));

  /* chmod, chown */
  SHOW("chmod d 02755", chmod("d", 02755));
  stat("d", &st);
  printf("d mode: %o\n", st.st_mode & 07777);
  /* An id of -1 means leave it alone. On Linux a directory keeps its set-group-ID bit through
     chown, so 2755 is expected again; fds() shows the different rule for regular files. */
  SHOW("chown d -1 -1", chown("d", -1, -1));
  stat("d", &st);
  printf("d mode after chown: %o\n", st.st_mode & 07777);
  /* chmod follows links, so the mode of d changes to 0700 although ld was named. */
  SHOW("chmod through link", chmod("ld", 0700));
  stat("d", &st);
  printf("d mode via link: %o\n", st.st_mode & 07777);
  SHOW("fchmodat flags 0x1", syscall(452, AT_FDCWD, "d", 0755, 1));
  SHOW("fchownat flags 0x1", syscall(SYS_fchownat, AT_FDCWD, "d", -1, -1, 1));
  SHOW("lchown l2", lchown("l2", -1, -1));
  chmod("d", 0755);

  /* times */
  struct timespec ts[2] = {{1000, 500}, {2000, 600}};
  /* The printed fraction is a plain nanosecond count without leading zeros: "1000.500 2000.600"
     means 500 and 600 nanoseconds, not half a second. */
  SHOW("utimensat d", utimensat(AT_FDCWD, "d", ts, 0));
  stat("d", &st);
  printf("d times: %lld.%ld %lld.%ld\n", (long long)st.st_atim.tv_sec, st.st_atim.tv_nsec,
         (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  /* UTIME_OMIT in the nanosecond field leaves that time unchanged and the seconds beside it are
     ignored, so 5 and 6 must not appear anywhere. */
  struct timespec omit[2] = {{5, UTIME_OMIT}, {6, UTIME_OMIT}};
  SHOW("utimensat both omit", utimensat(AT_FDCWD, "d", omit, 0));
  /* Only the modification time changes, so the line printed after this call reads "1000.500
     4000.7". */
  struct timespec one[2] = {{3000, UTIME_OMIT}, {4000, 7}};
  SHOW("utimensat omit atime", utimensat(AT_FDCWD, "d", one, 0));
  stat("d", &st);
  printf("d times: %lld.%ld %lld.%ld\n", (long long)st.st_atim.tv_sec, st.st_atim.tv_nsec,
         (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  /* Nanoseconds run to 999999999, so one more than that is EINVAL. utimes has the same edge at
     1000000 microseconds below. */
  struct timespec bad[2] = {{1, 1000000000}, {1, 0}};
  SHOW("utimensat nsec 1e9", utimensat(AT_FDCWD, "d", bad, 0));
  SHOW("utimensat flags 0x1", syscall(SYS_utimensat, AT_FDCWD, "d", ts, 1));
  /* l2 dangles, so a call that followed it would fail with ENOENT. Success and an mtime of 2000
     show that the link's own times were set. */
  SHOW("utimensat nofollow l2", utimensat(AT_FDCWD, "l2", ts, AT_SYMLINK_NOFOLLOW));
  lstat("l2", &st);
  printf("l2 mtime: %lld\n", (long long)st.st_mtim.tv_sec);
  /* Microseconds here, nanoseconds in the output: 20 and 40 print as "10.20000 30.40000". */
  struct timeval tv[2] = {{10, 20}, {30, 40}};
  SHOW("utimes d", utimes("d", tv));
  stat("d", &st);
  printf("d times: %lld.%ld %lld.%ld\n", (long long)st.st_atim.tv_sec, st.st_atim.tv_nsec,
         (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  struct timeval tvbad[2] = {{10, 1000000}, {30, 40}};
  SHOW("utimes usec 1e6", utimes("d", tvbad));
  struct utimbuf ub = {50, 60};
  SHOW("utime d", utime("d", &ub));
  stat("d", &st);
  printf("d times: %lld %lld\n", (long long)st.st_atim.tv_sec, (long long)st.st_mtim.tv_sec);
  /* Taken before the call so that the new time cannot be older, apart from the one second of slack
     below: file times on Linux come from a coarser clock that can lag behind. */
  time_t before = time(NULL);
  SHOW("utime now", utime("d", NULL));
  stat("d", &st);
  printf("utime now recent: %s\n", yes(st.st_mtim.tv_sec >= before - 1));

  /* chdir, chroot refusals, statfs */
  SHOW("chdir d", chdir("d"));
  SHOW("chdir ..", chdir(".."));
  SHOW("chdir l2 (dangling)", chdir("l2"));
  SHOW("chdir missing", chdir("nothing"));
  struct statfs sf;
  SHOW("statfs .", statfs(".", &sf));
  printf("statfs: namelen %s, bsize %s\n", yes(sf.f_namelen == 255), yes(sf.f_bsize > 0));
  SHOW("statfs missing", statfs("nothing", &sf));
  /* Address 8 lies in the unmapped first page, so the kernel must answer EFAULT. The raw call
     hands the pointer straight over, with no library code that might touch it first. */
  SHOW("statfs bad buffer", syscall(SYS_statfs, ".", 8));
  SHOW("stat bad path", syscall(SYS_newfstatat, AT_FDCWD, 8, &st, 0));
  /* 4095 bytes and the NUL just fit Linux's 4096-byte path limit. The path is one single
     component, though, far above the 255 bytes a name may have, so ENAMETOOLONG comes from the
     name. */
  memset(buf, 'p', 4096);
  buf[4095] = 0;
  SHOW("stat 4095-byte path", stat(buf, &st));
  /* sync returns nothing; the comma expression gives SHOW a 0 to print. */
  SHOW("sync", (sync(), 0));

  /* poll and select without files: standard output and unopened descriptors */
  SHOW("poll none", poll(NULL, 0, 0));
  int64_t t0 = mono_ns();
  SHOW("poll none 50 ms", poll(NULL, 0, 50));
  /* The bounds are wide on purpose in both directions: a little rounding below 50 ms passes and so
     does a slow machine, but a call that returns at once or hangs for a second does not. */
  int64_t el = (mono_ns() - t0) / 1000000;
  printf("poll slept 40-1000 ms: %s\n", yes(el >= 40 && el < 1000));
  /* The odd start value shows whether revents is written for each entry. A negative descriptor is
     skipped with revents 0; the unopened 900 gets POLLNVAL and counts as ready, so Linux returns
     2. */
  struct pollfd p3[3] = {{1, POLLOUT, 0x7777}, {-1, POLLIN, 0x7777}, {900, POLLIN, 0x7777}};
  SHOW("poll out/neg/unopened", poll(p3, 3, 0));
  printf("revents: %#x %#x %#x\n", p3[0].revents, p3[1].revents, p3[2].revents);
  SHOW("poll nfds 1<<20", syscall(SYS_poll, p3, 1 << 20, 0));
  SHOW("poll bad array", syscall(SYS_poll, 8, 1, 0));

  SHOW("select -1", select(-1, NULL, NULL, NULL, NULL));
  struct {
    uint64_t set, guard;
  } w = {0, 0x5555555555555555ull};
  /* For nfds 2 the kernel works on one 64-bit word, not on a whole 1024-bit fd_set. If it wrote
     back more than that word, the guard behind it would change. */
  w.set = 1u << 1;
  struct timeval z = {0, 0};
  SHOW("select stdout writable", select(2, NULL, (fd_set*)&w, NULL, &z));
  printf("set %#llx guard intact %s\n", (unsigned long long)w.set,
         yes(w.guard == 0x5555555555555555ull));
  uint64_t r60[16] = {0};
  /* Bit 60 is a descriptor nobody opened, which needs nfds 61. The expected EBADF must leave the
     caller's set as it was. */
  r60[0] = 1ull << 60;
  SHOW("select unopened", select(61, (fd_set*)r60, NULL, NULL, &z));
  printf("set unchanged %s\n", yes(r60[0] == 1ull << 60));
  struct timeval t50 = {0, 50000};
  t0 = mono_ns();
  /* Linux writes the time left into the timeout. The raw call is used because a library wrapper
     may keep that value to itself. */
  SHOW("select none 50 ms", syscall(SYS_select, 0, NULL, NULL, NULL, &t50));
  el = (mono_ns() - t0) / 1000000;
  printf("select slept 40-1000 ms: %s, time left written %s\n", yes(el >= 40 && el < 1000),
         yes(t50.tv_sec == 0 && t50.tv_usec < 50000));
  SHOW("select bad timeout", syscall(SYS_select, 0, NULL, NULL, NULL, 8));

  /* ppoll, pselect6 with a mask */
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_alarm;
  sigaction(SIGALRM, &sa, NULL);
  sigset_t blk;
  sigemptyset(&blk);
  sigaddset(&blk, SIGALRM);
  struct timespec t80 = {0, 80000000};
  /* The kernel's signal set is 8 bytes on 64-bit Linux and any other size is EINVAL. The library's
     sigset_t is larger, so its sizeof would be wrong here. */
  SHOW("ppoll sigsetsize 16", syscall(SYS_ppoll, NULL, 0, &t80, &blk, 16));
  struct timespec tbad = {0, 1000000000};
  SHOW("ppoll nsec 1e9", syscall(SYS_ppoll, NULL, 0, &tbad, NULL, 8));
  alarms = 0;
  arm_ms(20);
  /* SIGALRM comes after 20 ms but is blocked for the whole 80 ms wait, so the call ends by timeout
     with 0. The pending signal is delivered once the old mask is back, which is why alarms reads 1
     afterwards. */
  SHOW("ppoll alarm blocked", syscall(SYS_ppoll, NULL, 0, &t80, &blk, 8));
  printf("alarm after ppoll: %d, time left %s\n", alarms, yes(t80.tv_sec == 0 && t80.tv_nsec < 80000000));
  alarms = 0;
  arm_ms(20);
  /* The previous call overwrote t80 with the time left, so it needs a new value. With an empty
     mask the alarm now cuts the 500 ms wait short, giving EINTR and one alarm. */
  t80.tv_nsec = 500000000;
  sigset_t none;
  sigemptyset(&none);
  SHOW("ppoll alarm open", syscall(SYS_ppoll, NULL, 0, &t80, &none, 8));
  printf("alarm during ppoll: %d\n", alarms);
  /* pselect6 already uses its other arguments, so the mask and its size travel together behind one
     pointer. A length of 4 is refused before any waiting, which leaves t60 whole for the real
     check. */
  struct {
    const sigset_t* ss;
    size_t len;
  } sig4 = {&blk, 4}, sig8 = {&blk, 8};
  struct timespec t60 = {0, 60000000};
  SHOW("pselect6 sig size 4", syscall(SYS_pselect6, 0, NULL, NULL, NULL, &t60, &sig4));
  alarms = 0;
  arm_ms(20);
  SHOW("pselect6 alarm blocked", syscall(SYS_pselect6, 0, NULL, NULL, NULL, &t60, &sig8));
  printf("alarm after pselect6: %d, time left %s\n", alarms,
         yes(t60.tv_sec == 0 && t60.tv_nsec < 60000000));

  /* epoll over standard output */
  SHOW("epoll_create1 1", epoll_create1(1));
  int ep = epoll_create1(EPOLL_CLOEXEC);
  printf("epoll_create1 cloexec: %s\n", yes(ep >= 0 && (fcntl(ep, F_GETFD) & FD_CLOEXEC)));
  struct epoll_event ev = {EPOLLOUT, {.u64 = 77}}, out[4];
  SHOW("epoll_ctl op 4", epoll_ctl(ep, 4, 1, &ev));
  /* Standard output has to be something epoll can watch, such as a pipe or a terminal. With output
     sent to a regular file this is EPERM, as refusals() shows for one, and the results after it
     change too. */
  SHOW("epoll_ctl add stdout", epoll_ctl(ep, EPOLL_CTL_ADD, 1, &ev));
  SHOW("epoll_ctl add again", epoll_ctl(ep, EPOLL_CTL_ADD, 1, &ev));
  SHOW("epoll_ctl epfd not epoll", epoll_ctl(1, EPOLL_CTL_ADD, 1, &ev));
  SHOW("epoll_ctl self", epoll_ctl(ep, EPOLL_CTL_ADD, ep, &ev));
  SHOW("epoll_ctl unopened", epoll_ctl(ep, EPOLL_CTL_ADD, 900, &ev));
  SHOW("epoll_wait maxevents 0", epoll_wait(ep, out, 0, 0));
  /* An epoll_event takes 12 bytes on x86-64, so this is the first count whose total size no longer
     fits in a signed 32-bit integer; Linux answers EINVAL. */
  SHOW("epoll_wait maxevents huge", syscall(SYS_epoll_wait, ep, out, 0x7fffffff / 12 + 1, 0));
  SHOW("epoll_pwait sigsetsize 4", syscall(SYS_epoll_pwait, ep, out, 4, 0, &blk, 4));
  memset(out, 0, sizeof out);
  SHOW("epoll_wait level", epoll_wait(ep, out, 4, 0));
  printf("event %#x data %llu\n", out[0].events, (unsigned long long)out[0].data.u64);
  /* Level-triggered: standard output is still writable, so the same event is reported a second
     time. After the switch to one-shot below, the second wait gives 0. */
  SHOW("epoll_wait level again", epoll_wait(ep, out, 4, 0));
  struct timespec tz = {0, 0};
  SHOW("epoll_pwait2 zero", syscall(SYS_epoll_pwait2, ep, out, 4, &tz, NULL, 8));
  SHOW("epoll_pwait2 nsec 1e9", syscall(SYS_epoll_pwait2, ep, out, 4, &tbad, NULL, 8));
  ev.events = EPOLLOUT | EPOLLONESHOT;
  SHOW("epoll_ctl mod oneshot", epoll_ctl(ep, EPOLL_CTL_MOD, 1, &ev));
  SHOW("epoll_wait oneshot", epoll_wait(ep, out, 4, 0));
  SHOW("epoll_wait oneshot again", epoll_wait(ep, out, 4, 0));
  /* A delete needs no event, so the null pointer is accepted. The second delete finds nothing
     registered and gives ENOENT. */
  SHOW("epoll_ctl del null event", epoll_ctl(ep, EPOLL_CTL_DEL, 1, NULL));
  SHOW("epoll_ctl del again", epoll_ctl(ep, EPOLL_CTL_DEL, 1, NULL));
  t0 = mono_ns();
  /* The set is empty after the delete, so only the timeout can end this wait. */
  SHOW("epoll_wait empty 30 ms", epoll_wait(ep, out, 4, 30));
  el = (mono_ns() - t0) / 1000000;
  printf("epoll slept 20-1000 ms: %s\n", yes(el >= 20 && el < 1000));
  close(ep);

  /* Trailing slashes, as shells and tools leave them on directory names. */
  SHOW("mkdir t/", mkdir("t/", 0755));
  SHOW("mkdir t/u//", mkdir("t/u//", 0755));
  SHOW("rename t/u/ t/v/", rename("t/u/", "t/v/"));
  SHOW("rmdir t/v/", rmdir("t/v/"));
  /* close(open(...)) prints 0 when the file was created; a failed open passes -1 to close and
     shows up as EBADF. */
  SHOW("creat t/f", close(open("t/f", O_CREAT | O_WRONLY, 0644)));
  /* From here a trailing slash stands on names that are not directories, and Linux refuses each
     such call without creating anything. A stray t/g, t/h, t/s or t/k would make the rmdir of t/
     fail with ENOTEMPTY. */
  SHOW("open t/f/", open("t/f/", O_RDONLY));
  SHOW("open t/g/ O_CREAT", open("t/g/", O_CREAT | O_WRONLY, 0644));
  SHOW("unlink t/f/", unlink("t/f/"));
  SHOW("rename t/f t/h/", rename("t/f", "t/h/"));
  SHOW("symlink t/s/", symlink("f", "t/s/"));
  SHOW("link t/f t/k/", link("t/f", "t/k/"));
  SHOW("unlink t/f", unlink("t/f"));
  SHOW("rmdir t/", rmdir("t/"));

  /* Clean up: the tree goes, the base with it. */
  SHOW("rmdir b/x", rmdir("b/x"));
  SHOW("rmdir b", rmdir("b"));
  SHOW("unlink l2", unlink("l2"));
  SHOW("unlink ld", unlink("ld"));
  SHOW("unlink la", unlink("la"));
  SHOW("unlink lb", unlink("lb"));
  SHOW("rmdir d", rmdir("d"));
  /* Leaves the base before removing it. That rmdir(dir) then gives 0 also shows that none of the
     refused calls above left a name behind. */
  SHOW("chdir /", chdir("/"));
  SHOW("rmdir base", rmdir(dir));
}

/* Arguments the descriptor calls refuse, each with Linux's errno, after a scratch file is
   opened twice and cut to length 0 (as a program's work file is). */
static void refusals(void) {
  char buf[16];
  int rw = open("r-data", O_CREAT | O_RDWR | O_TRUNC, 0600);
  int wr = open("r-data", O_WRONLY);
  SHOW("ftruncate 0 of a file opened twice", ftruncate(rw, 0));
  SHOW("write r-data", write(rw, "0123456789", 10));
  /* Both descriptors refer to one file, so the cut made through wr is seen through rw: the read
     asks for 16 bytes and gets 4. */
  SHOW("ftruncate 4 through the other descriptor", ftruncate(wr, 4));
  SHOW("pread after the cut", pread(rw, buf, sizeof buf, 0));
  int ro = open("r-data", O_RDONLY);
  int p[2];
  (void)!pipe(p);
  int dev_full = open("/dev/full", O_WRONLY);
  int ep = epoll_create1(0);
  struct epoll_event ev = {EPOLLIN, {0}};
  /* A readable page of zeros that cannot be written. sendfile can read offset 0 from it, but
     storing the advanced offset fails, so EFAULT is expected. */
  off_t* ro_page = mmap(NULL, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  struct iovec iov = {buf, 4};
  /* ro was opened without write access, so both this call and the sendfile into it give EBADF. */
  SHOW("fallocate on a read-only descriptor", fallocate(ro, 0, 0, 100));
  SHOW("sendfile to a read-only descriptor", sendfile(ro, rw, NULL, 1));
  SHOW("sendfile offset in a read-only page", sendfile(wr, rw, ro_page, 1));
  SHOW("preadv offset -1", preadv(rw, &iov, 1, -1));
  SHOW("pwritev offset -1", pwritev(rw, &iov, 1, -1));
  /* A pipe has no file position to give advice about, so Linux answers ESPIPE. */
  SHOW("fadvise64 on a pipe", syscall(SYS_fadvise64, p[0], 0, 0, 0));
  /* On Linux a seek on /dev/full returns 0 whatever the offset, even a negative one. The regular
     file below gives EINVAL for the same -5. */
  SHOW("lseek /dev/full to 123", lseek(dev_full, 123, SEEK_SET));
  SHOW("lseek /dev/full from the end", lseek(dev_full, -5, SEEK_END));
  SHOW("lseek /dev/full to -5", lseek(dev_full, -5, SEEK_SET));
  SHOW("lseek /dev/full to INT64_MIN", lseek(dev_full, INT64_MIN, SEEK_SET));
  SHOW("lseek a file to -5", lseek(rw, -5, SEEK_SET));
  SHOW("fadvise64 length -1", syscall(SYS_fadvise64, rw, 0, -1L, 4));
  SHOW("fadvise64 offset -1", syscall(SYS_fadvise64, rw, -1L, 1, 4));
  /* A regular file cannot be waited for, so epoll refuses it with EPERM. */
  SHOW("epoll_ctl add a regular file", epoll_ctl(ep, EPOLL_CTL_ADD, rw, &ev));
  munmap(ro_page, 4096);
  close(ep);
  close(dev_full);
  close(p[0]);
  close(p[1]);
  close(ro);
  close(wr);
  close(rw);
  unlink("r-data");
}

/* ---- checks over descriptors ---- */

static int cmp_str(const void* a, const void* b) {
  /* qsort passes pointers to the array elements, which are themselves char pointers, hence the
     extra dereference. */
  return strcmp(*(char* const*)a, *(char* const*)b);
}

/* dir must be absolute and not exist yet, for the same reason as in paths(). The pipe pfd stays
   open through most of the function and also serves as a descriptor that is not a directory; 900
   stands for one that is not open. */
static void fds(const char* dir) {
  struct stat st, st2;
  char buf[512];
  umask(022);
  SHOW("mkdir base", mkdir(dir, 0755));
  SHOW("chdir base", chdir(dir));
  int f = open("f", O_CREAT | O_WRONLY, 0644);
  printf("create f: %s\n", yes(f >= 0));
  SHOW("write", write(f, "hello", 5));
  SHOW("fstat f", fstat(f, &st));
  stat("f", &st2);
  printf("f: reg %s size %lld mode %o nlink %ld same as stat %s\n", yes(S_ISREG(st.st_mode)),
         (long long)st.st_size, st.st_mode & 07777, (long)st.st_nlink,
         yes(st.st_ino == st2.st_ino && st.st_dev == st2.st_dev));
  /* The flag makes the empty name mean f itself; without it the same call is ENOENT. A real
     relative name needs a directory to start from, so "x" below f gives ENOTDIR. */
  SHOW("fstatat empty path", fstatat(f, "", &st2, AT_EMPTY_PATH));
  SHOW("fstatat empty path no flag", fstatat(f, "", &st2, 0));
  SHOW("fstatat bad fd", fstatat(900, "x", &st2, 0));
  SHOW("fstatat relative to file", fstatat(f, "x", &st2, 0));
  int pfd[2];
  SHOW("pipe", pipe(pfd));
  SHOW("fstat pipe", fstat(pfd[0], &st));
  printf("pipe: fifo %s\n", yes(S_ISFIFO(st.st_mode)));
  int d = open(".", O_RDONLY | O_DIRECTORY);
  SHOW("fstat dir fd", fstat(d, &st));
  printf("dir fd: dir %s\n", yes(S_ISDIR(st.st_mode)));
  SHOW("fstatat dir fd f", fstatat(d, "f", &st2, 0));
  printf("via dirfd same: %s\n", yes(st2.st_size == 5));
  struct statfs sf;
  SHOW("fstatfs f", fstatfs(f, &sf));
  SHOW("fstatfs bad fd", fstatfs(900, &sf));
  /* A directory descriptor, open for listing or O_PATH, names its file system too. */
  struct statfs sfile, sdir, spath;
  int dpath = open(".", O_PATH | O_DIRECTORY);
  fstatfs(f, &sfile);
  SHOW("fstatfs dir fd", fstatfs(d, &sdir));
  SHOW("fstatfs O_PATH dir fd", fstatfs(dpath, &spath));
  printf("dir fd statfs as the file's: %s\n",
         yes(sdir.f_type == sfile.f_type && spath.f_type == sfile.f_type &&
             sdir.f_bsize == sfile.f_bsize && sdir.f_namelen == sfile.f_namelen));
  close(dpath);

  /* set-id bits through fchown */
  SHOW("fchmod 06755", fchmod(f, 06755));
  SHOW("fchown -1 -1", fchown(f, -1, -1));
  fstat(f, &st);
  printf("after fchown: %o\n", st.st_mode & 07777);
  SHOW("fchmod 02644", fchmod(f, 02644));
  SHOW("fchown -1 -1", fchown(f, -1, -1));
  fstat(f, &st);
  printf("after fchown: %o\n", st.st_mode & 07777);

  /* futimens: a null path names the descriptor */
  struct timespec ts[2] = {{111, 1}, {222, 2}};
  SHOW("futimens", futimens(f, ts));
  fstat(f, &st);
  printf("f times: %lld.%ld %lld.%ld\n", (long long)st.st_atim.tv_sec, st.st_atim.tv_nsec,
         (long long)st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  /* Flags describe how a path is resolved, so with a null path they are EINVAL. In the next call
     AT_FDCWD is no open file to fall back on, and the null path is a bad address. */
  SHOW("utimensat null path flags", syscall(SYS_utimensat, f, NULL, ts, AT_SYMLINK_NOFOLLOW));
  SHOW("utimensat null path AT_FDCWD", syscall(SYS_utimensat, AT_FDCWD, NULL, ts, 0));
  close(f);
  /* What du and tar read once the writer is done: allocated blocks and the I/O size. */
  stat("f", &st);
  printf("f: blocks %s blksize %s\n", yes(st.st_blocks > 0), yes(st.st_blksize >= 512));

  /* getdents64 in runs of three */
  SHOW("mkdir ls", mkdir("ls", 0755));
  for (int i = 0; i < 10; i++) {
    snprintf(buf, sizeof buf, "ls/entry-%02d", i);
    close(open(buf, O_CREAT | O_WRONLY, 0644));
  }
  int ld = open("ls", O_RDONLY | O_DIRECTORY);
  char* names[32];
  int count = 0, calls = 0;
  for (;;) {
    /* A record has 19 bytes of header, the name and a NUL, rounded up to 8: 19 + 8 + 1 = 28
       becomes 32. With "." and ".." there are twelve entries, at most three a call, so at least
       four calls are needed. */
    char dbuf[3 * 32];  /* three records of 8-byte names */
    long n = syscall(SYS_getdents64, ld, dbuf, sizeof dbuf);
    if (n <= 0) {
      printf("getdents64 end: %ld %s\n", n, ename(n));
      break;
    }
    calls++;
    int in_call = 0;
    for (long off = 0; off < n;) {
      struct dirent64* e = (struct dirent64*)(dbuf + off);
      /* The name is copied because the next call reuses dbuf. */
      if (count < 32) names[count++] = strdup(e->d_name);
      in_call++;
      /* Records differ in length ("." takes 24 bytes, "entry-00" takes 32), so d_reclen is the
         only correct step to the next one. */
      off += e->d_reclen;
    }
    if (in_call > 3) printf("more than three in one call\n");
  }
  /* File systems list entries in different orders; sorting makes the printed line the same on
     each. */
  qsort(names, count, sizeof names[0], cmp_str);
  printf("getdents64: %d names in %s calls:", count, calls >= 4 ? ">=4" : "<4");
  for (int i = 0; i < count; i++) printf(" %s", names[i]);
  printf("\n");
  /* A directory's position goes back to its start (rewinddir is lseek to 0). */
  SHOW("lseek dir 0", lseek(ld, 0, SEEK_SET));
  char dbuf2[4096];
  long again = syscall(SYS_getdents64, ld, dbuf2, sizeof dbuf2), seen = 0;
  /* An error gives again = -1, so the loop does not run and 0 names are printed. Otherwise one
     call is enough, since the twelve entries take 368 bytes. */
  for (long off = 0; off < again; off += ((struct dirent64*)(dbuf2 + off))->d_reclen) seen++;
  printf("getdents64 after rewind: %ld names\n", seen);
  close(ld);
  DIR* dp = opendir("ls");
  int before = 0, after = 0;
  while (readdir(dp)) before++;
  rewinddir(dp);
  while (readdir(dp)) after++;
  closedir(dp);
  printf("readdir %d, after rewinddir %d\n", before, after);
  char longname[51];
  /* Fifty characters make a record of 19 + 50 + 1 = 70 bytes, rounded up to 72: just too long for
     the 64-byte reads below and an exact fit for the 72-byte retry. */
  memset(longname, 'n', 50);
  longname[50] = 0;
  SHOW("mkdir one", mkdir("one", 0755));
  snprintf(buf, sizeof buf, "one/%s", longname);
  close(open(buf, O_CREAT | O_WRONLY, 0644));
  int od = open("one", O_RDONLY | O_DIRECTORY);
  /* "." and ".." come first on most file systems; skip them with a big read first, then
     rewind and read with exact sizes is not portable, so read everything with 64 bytes. */
  char small[72];
  long n64, total = 0;
  int einval = 0, found = 0;
  for (;;) {
    n64 = syscall(SYS_getdents64, od, small, 64);
    /* EINVAL means the next record does not fit; the directory position has not moved, so the
       retry with 72 bytes gets that same entry. Shorter entries such as "." fit in 64 bytes and
       pass without a retry. */
    if (n64 < 0 && errno == EINVAL) {
      einval = 1;
      n64 = syscall(SYS_getdents64, od, small, 72);
      if (n64 > 0 && strcmp(((struct dirent64*)small)->d_name, longname) == 0)
        found = ((struct dirent64*)small)->d_reclen == 72;
    }
    if (n64 <= 0) break;
    total += n64;
  }
  printf("getdents64 long name: 64 bytes EINVAL %s, 72 bytes one record %s, end %ld\n",
         yes(einval), yes(found), n64);
  close(od);
  SHOW("getdents64 on file", syscall(SYS_getdents64, pfd[0], small, 72));
  SHOW("getdents64 bad fd", syscall(SYS_getdents64, 900, small, 72));

  /* fchdir */
  d = open("ls", O_RDONLY | O_DIRECTORY);
  SHOW("fchdir ls", fchdir(d));
  SHOW("stat entry-00 here", stat("entry-00", &st));
  SHOW("fchdir pipe", fchdir(pfd[0]));
  /* Back to the base, because the names used from here on, such as "ls/entry-00", are relative to
     it. */
  SHOW("chdir ..", chdir(".."));
  close(d);

  /* poll and select on pipes */
  struct pollfd pp[2] = {{pfd[0], POLLIN, 0}, {pfd[1], POLLOUT, 0}};
  /* The pipe is empty, so only the write end is ready: result 1, revents 0 and POLLOUT. */
  SHOW("poll pipe", poll(pp, 2, 0));
  printf("revents %#x %#x\n", pp[0].revents, pp[1].revents);
  write(pfd[1], "x", 1);
  /* poll reports back only what was asked for, apart from error and hang-up bits. The same waiting
     byte gives 0x41 here and 0x1 when POLLIN alone is requested below. */
  pp[0].events = POLLIN | POLLRDNORM;
  SHOW("poll pipe readable", poll(pp, 1, 0));
  printf("revents %#x\n", pp[0].revents);
  pp[0].events = POLLIN;
  poll(pp, 1, 0);
  printf("revents IN only %#x\n", pp[0].revents);
  struct pollfd pn[2] = {{pfd[0], POLLIN, 0}, {900, POLLIN, 0}};
  SHOW("poll ready + unopened", poll(pn, 2, 0));
  printf("revents %#x %#x\n", pn[0].revents, pn[1].revents);
  fd_set rs, ws;
  FD_ZERO(&rs);
  FD_ZERO(&ws);
  FD_SET(pfd[0], &rs);
  FD_SET(pfd[1], &ws);
  struct timeval z = {0, 0};
  /* select counts set bits over all sets, so one readable and one writable end make 2. The first
     argument is the highest descriptor plus one; pipe takes the lowest free numbers, read end
     first, so that is pfd[1]. */
  SHOW("select pipe both", select(pfd[1] + 1, &rs, &ws, NULL, &z));
  printf("read set %s write set %s\n", yes(FD_ISSET(pfd[0], &rs)), yes(FD_ISSET(pfd[1], &ws)));
  /* Takes the one byte out again so that the pipe is empty for the next select and for the epoll
     checks. */
  read(pfd[0], buf, 1);
  /* select overwrote the sets with its results, so they have to be built again before each call. */
  FD_ZERO(&rs);
  FD_SET(pfd[0], &rs);
  SHOW("select empty pipe", select(pfd[0] + 1, &rs, NULL, NULL, &z));
  printf("read set cleared %s\n", yes(!FD_ISSET(pfd[0], &rs)));

  /* epoll on a pipe: level, edge, one-shot, end of file */
  int ep = epoll_create1(0);
  struct epoll_event ev = {EPOLLIN, {.u64 = 5}}, out[4];
  epoll_ctl(ep, EPOLL_CTL_ADD, pfd[0], &ev);
  SHOW("epoll empty", epoll_wait(ep, out, 4, 0));
  write(pfd[1], "ab", 2);
  SHOW("epoll level", epoll_wait(ep, out, 4, 0));
  SHOW("epoll level again", epoll_wait(ep, out, 4, 0));
  ev.events = EPOLLIN | EPOLLET;
  /* Changing the registration looks at the pipe anew, so the two bytes already waiting are
     reported once more as an edge. After that only the write of "c" produces another event. */
  epoll_ctl(ep, EPOLL_CTL_MOD, pfd[0], &ev);
  SHOW("epoll edge", epoll_wait(ep, out, 4, 0));
  SHOW("epoll edge again", epoll_wait(ep, out, 4, 0));
  write(pfd[1], "c", 1);
  SHOW("epoll edge new data", epoll_wait(ep, out, 4, 0));
  ev.events = EPOLLIN | EPOLLONESHOT;
  epoll_ctl(ep, EPOLL_CTL_MOD, pfd[0], &ev);
  SHOW("epoll oneshot", epoll_wait(ep, out, 4, 0));
  SHOW("epoll oneshot again", epoll_wait(ep, out, 4, 0));
  /* The one-shot event has fired and is disarmed, and would not report the end of file either.
     This arms it again as level-triggered. */
  ev.events = EPOLLIN;
  epoll_ctl(ep, EPOLL_CTL_MOD, pfd[0], &ev);
  /* Drains the pipe before its only writer closes, so the event shows EPOLLHUP alone, which is
     reported without being asked for. With data left, EPOLLIN would be set too. */
  read(pfd[0], buf, sizeof buf);
  close(pfd[1]);
  memset(out, 0, sizeof out);
  SHOW("epoll eof", epoll_wait(ep, out, 4, 0));
  printf("eof events %#x\n", out[0].events);
  struct timespec tz = {0, 0};
  SHOW("epoll_pwait2 eof", syscall(SYS_epoll_pwait2, ep, out, 4, &tz, NULL, 8));
  pp[0].events = POLLIN;
  SHOW("poll eof", poll(pp, 1, 0));
  printf("revents %#x\n", pp[0].revents);
  FD_ZERO(&rs);
  FD_SET(pfd[0], &rs);
  /* select has no bit for a hang-up: end of file counts as readable, although the poll above
     reports no POLLIN. */
  SHOW("select eof readable", select(pfd[0] + 1, &rs, NULL, NULL, &z));
  close(ep);
  close(pfd[0]);

  SHOW("syncfs bad fd", syncfs(900));
  int fd2 = open("ls/entry-00", O_RDONLY);
  SHOW("syncfs file", syncfs(fd2));
  close(fd2);

  /* Runs while the base is still the current directory, because it creates its file under a
     relative name; it removes that file itself, so the last rmdir is not blocked. */
  refusals();

  /* clean up */
  for (int i = 0; i < 10; i++) {
    snprintf(buf, sizeof buf, "ls/entry-%02d", i);
    unlink(buf);
  }
  snprintf(buf, sizeof buf, "one/%s", longname);
  unlink(buf);
  SHOW("rmdir one", rmdir("one"));
  SHOW("rmdir ls", rmdir("ls"));
  SHOW("unlink f", unlink("f"));
  SHOW("chdir /", chdir("/"));
  SHOW("rmdir base", rmdir(dir));
}

/* ---- facts of the guest ---- */

static void guest(void) {
  struct statfs sf;
  struct stat st;
  SHOW("statfs /", statfs("/", &sf));
  printf("/: type %#lx namelen %ld\n", (unsigned long)sf.f_type, (long)sf.f_namelen);
  SHOW("statfs /proc", statfs("/proc", &sf));
  printf("/proc: type %#lx\n", (unsigned long)sf.f_type);
  SHOW("statfs /tmp", statfs("/tmp", &sf));
  printf("/tmp: type %#lx\n", (unsigned long)sf.f_type);
  /* The one user is root: reading is allowed whatever the mode bits say. */
  mkdir("/tmp/acc", 0755);
  /* The owner class has no permission at all here, so R_OK succeeds only through root's privilege;
     F_OK asks merely whether the name exists. */
  chmod("/tmp/acc", 0044);
  SHOW("access R_OK on 0044", access("/tmp/acc", R_OK));
  SHOW("access F_OK on 0044", access("/tmp/acc", F_OK));
  rmdir("/tmp/acc");
  SHOW("renameat2 exchange", syscall(SYS_renameat2, AT_FDCWD, "/tmp", AT_FDCWD, "/proc",
                                     X_RENAME_EXCHANGE));
  SHOW("stat /dev/null", stat("/dev/null", &st));
  struct xstatx sx;
  /* For a device node two pairs of numbers exist: rdev names the device and dev the file system
     that holds the node. Both have to agree with what stat returned. */
  syscall(SYS_statx, AT_FDCWD, "/dev/null", 0, 0x7ff, &sx);
  printf("/dev/null: chr %s rdev %u:%u statx same %s\n", yes(S_ISCHR(st.st_mode)),
         major(st.st_rdev), minor(st.st_rdev),
         yes(sx.rdev_major == major(st.st_rdev) && sx.rdev_minor == minor(st.st_rdev) &&
             makedev(sx.dev_major, sx.dev_minor) == st.st_dev));
  SHOW("chroot file", chroot("/dev/null"));
  SHOW("stat null path", syscall(SYS_newfstatat, AT_FDCWD, NULL, &st, 0));
  /* Refused where Linux ignores: poll's events 0x800, select's nfds above 1024. */
  struct pollfd p1 = {1, 0x800, 0};
  SHOW("poll events 0x800", poll(&p1, 1, 0));
  /* No sets and a null timeout mean waiting without limit, so a kernel that accepts 1025 stops
     here until a signal arrives. */
  SHOW("select 1025", select(1025, NULL, NULL, NULL, NULL));
  int pfd[2];
  if (pipe(pfd) == 0) {
    SHOW("fchmod pipe", fchmod(pfd[0], 0600));
    struct statfs psf;
    SHOW("fstatfs pipe", fstatfs(pfd[0], &psf));
    close(pfd[0]);
    close(pfd[1]);
  }
  /* Linux carries the 1000000 microseconds over into the seconds and sleeps for one second, so a
     refusal here is a difference from it. */
  struct timeval tneg = {0, 1000000};
  SHOW("select usec 1e6", syscall(SYS_select, 0, NULL, NULL, NULL, &tneg));
  int ep = epoll_create1(0);
  struct epoll_event ev = {EPOLLOUT | EPOLLEXCLUSIVE, {0}}, out[1];
  SHOW("epoll_ctl exclusive", epoll_ctl(ep, EPOLL_CTL_ADD, 1, &ev));
  /* Linux takes a negative timeout as no limit. The call then returns only because standard output
     is ready, which requires the registration above to have succeeded. */
  SHOW("epoll_wait timeout -2", epoll_wait(ep, out, 1, -2));
  close(ep);
}

/* ---- benchmarks ---- */

static inline uint64_t rdtsc(void) {
  uint32_t lo, hi;
  /* The counter arrives in two 32-bit halves. volatile keeps the compiler from merging the two
     reads around a loop into one; the instruction does not wait for earlier ones to finish, so
     only averages over many calls mean much. */
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return ((uint64_t)hi << 32) | lo;
}

/* Prints averages that include the loop itself: 600000 ns over 2000 rounds is 0.3 us. The line is
   written after both clocks are read, so its cost is not counted. A body of two calls must be
   wrapped in parentheses, or the comma between them would split the macro arguments. */
#define BENCH(label, iters, body)                                                        \
  do {                                                                                   \
    int64_t t0_ = mono_ns();                                                             \
    uint64_t c0_ = rdtsc();                                                              \
    for (int i_ = 0; i_ < (iters); i_++) { body; }                                       \
    uint64_t c_ = rdtsc() - c0_;                                                         \
    int64_t t_ = mono_ns() - t0_;                                                        \
    printf("BENCH %s: %llu cycles, %.1f us per call (%d calls)\n", label,                \
           (unsigned long long)(c_ / (iters)), (double)t_ / 1000.0 / (iters), (iters));  \
  } while (0)

static void bench_stat(void) {
  struct stat st;
  /* getppid does almost no work in the kernel, so its figure is the cost of entering and leaving
     it, to be subtracted from the others when comparing. */
  BENCH("getppid (call overhead)", 2000, getppid());
  BENCH("stat /", 2000, stat("/", &st));
  BENCH("stat /tmp", 2000, stat("/tmp", &st));
  BENCH("stat /bin", 2000, stat("/bin", &st));
  BENCH("stat /bin/busybox", 2000, stat("/bin/busybox", &st));
  BENCH("stat missing /bin/nothing", 2000, stat("/bin/nothing", &st));
  mkdir("/tmp/bench", 0755);
  /* One round is both calls, so the figure is for the pair. Removing the directory each time also
     lets the next mkdir succeed. */
  BENCH("mkdir+rmdir on tmpfs", 300, (mkdir("/tmp/bench/d", 0755), rmdir("/tmp/bench/d")));
  rmdir("/tmp/bench");
  mkdir("/bench", 0755);
  BENCH("mkdir+rmdir on ext4", 100, (mkdir("/bench/d", 0755), rmdir("/bench/d")));
  rmdir("/bench");
  BENCH("stat /etc/passwd", 2000, stat("/etc/passwd", &st));
}

/* Works with full names and does not change directory, so unlike paths() it accepts a relative
   dir. The results of the calls are not checked: if dir cannot be created, the loops time failing
   calls. */
static void bench(const char* dir) {
  char path[256];
  struct stat st;
  mkdir(dir, 0755);
  snprintf(path, sizeof path, "%s/f", dir);
  close(open(path, O_CREAT | O_WRONLY, 0644));
  BENCH("stat existing", 2000, stat(path, &st));
  /* The file goes before the other loops so that the directory is empty between rounds and
     rmdir(dir) can succeed at the end. */
  unlink(path);
  snprintf(path, sizeof path, "%s/d", dir);
  BENCH("mkdir+rmdir", 500, (mkdir(path, 0755), rmdir(path)));
  snprintf(path, sizeof path, "%s/c", dir);
  BENCH("create+unlink", 500, (close(open(path, O_CREAT | O_WRONLY, 0644)), unlink(path)));
  rmdir(dir);
}

int main(int argc, char** argv) {
  /* The program chooses by the name it was started under: "/bin/sh" is cut to "sh" and selects the
     first-process run, while a name without a slash is used whole. */
  const char* base = strrchr(argv[0], '/');
  base = base ? base + 1 : argv[0];
  if (strcmp(base, "sh") == 0) {
    /* The first process of a test disk: no descriptor calls are needed here. */
    printf("== paths tmpfs\n");
    paths("/tmp/sc-paths");
    printf("== paths ext4\n");
    /* The same checks a second time on another file system. This works because paths() ends in "/"
       with its directory removed, and resets the alarm count before each use. */
    paths("/sc-paths");
    printf("== guest\n");
    guest();
    printf("== bench\n");
    bench_stat();
    printf("== done\n");
    return 0;
  }
  /* argc is tested first in each branch, so argv[2] is read only when it was given. A known word
     without its DIR falls through to the usage text and status 2. */
  if (argc >= 3 && strcmp(argv[1], "paths") == 0) paths(argv[2]);
  else if (argc >= 3 && strcmp(argv[1], "fds") == 0) fds(argv[2]);
  else if (argc >= 2 && strcmp(argv[1], "guest") == 0) guest();
  else if (argc >= 3 && strcmp(argv[1], "bench") == 0) bench(argv[2]);
  else {
    fprintf(stderr, "usage: %s paths|fds DIR | guest | bench DIR\n", argv[0]);
    return 2;
  }
  return 0;
}
