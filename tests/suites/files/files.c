// Files as coreutils, tar and shells use them: explicit and write-made file times, symbolic
// link modes, O_PATH descriptors, the extended-attribute answers of a file system without
// attributes, open flags, fsync, rename of "." and "..", sparse writes, statfs, getcwd in a
// removed directory, dup2 past the descriptor limit, flock's operation check and sendfile
// into /dev/null (what busybox's cat does).
//
//   files DIR    runs every check in the new directory DIR (removed again)
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <limits.h>
#include <time.h>
#include <unistd.h>

static const char* en(int e) {
  switch (e) {
    case 0: return "ok";
    case EBADF: return "EBADF";
    case EBUSY: return "EBUSY";
    case EEXIST: return "EEXIST";
    case EINVAL: return "EINVAL";
    case EISDIR: return "EISDIR";
    case ELOOP: return "ELOOP";
    case ENODATA: return "ENODATA";
    case ENOENT: return "ENOENT";
    case ENOSYS: return "ENOSYS";
    case ENOTDIR: return "ENOTDIR";
    case ENOTEMPTY: return "ENOTEMPTY";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case EPERM: return "EPERM";
    case ERANGE: return "ERANGE";
    default: return "other";
  }
}

// "name: ok" or "name: ERRNO" for a call that returns -1 on failure.
static void say(const char* name, long r) { printf("%s: %s\n", name, en(r < 0 ? errno : 0)); }

static void put(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text)) perror(path);
  close(fd);
}

static void times_check(void) {
  // Times set on the descriptor before close stay (cp -p, tar x).
  int fd = open("t1", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  write(fd, "abc", 3);
  struct timespec ts[2] = {{1000000000, 0}, {1000000100, 500}};
  say("futimens", futimens(fd, ts));
  close(fd);
  struct stat st;
  stat("t1", &st);
  printf("after-close: atime=%ld mtime=%ld mtime-ns=%ld\n", (long)st.st_atime, (long)st.st_mtime,
         st.st_mtim.tv_nsec);
  // Reopened and closed without writing: the times stay.
  fd = open("t1", O_RDWR);
  close(fd);
  stat("t1", &st);
  printf("after-open-close: mtime=%ld\n", (long)st.st_mtime);
  // A write changes mtime and ctime at once, before close; with utimensat by path after it,
  // the set time wins even with the descriptor still open and closed after.
  fd = open("t1", O_WRONLY);
  struct stat before;
  fstat(fd, &before);
  write(fd, "x", 1);
  fstat(fd, &st);
  printf("write-moves-mtime: %s\n", st.st_mtime > 1000000100 ? "yes" : "no");
  printf("write-moves-ctime: %s\n",
         (st.st_ctim.tv_sec > before.st_ctim.tv_sec ||
          (st.st_ctim.tv_sec == before.st_ctim.tv_sec &&
           st.st_ctim.tv_nsec >= before.st_ctim.tv_nsec))
             ? "yes"
             : "no");
  struct timespec ts2[2] = {{1200000000, 0}, {1200000000, 0}};
  say("utimensat", utimensat(AT_FDCWD, "t1", ts2, 0));
  close(fd);
  stat("t1", &st);
  printf("set-while-open: mtime=%ld\n", (long)st.st_mtime);
  // A later write through a descriptor opened before the set time moves mtime again.
  fd = open("t1", O_WRONLY | O_APPEND);
  write(fd, "y", 1);
  close(fd);
  stat("t1", &st);
  printf("append-after-set: %s size=%ld\n", st.st_mtime > 1200000000 ? "moved" : "kept",
         (long)st.st_size);
}

static void symlink_check(void) {
  struct stat st;
  say("symlink", symlink("t1", "sl"));
  lstat("sl", &st);
  printf("symlink-mode: %o\n", st.st_mode & 07777);
  say("symlink-dangling", symlink("new-target", "dl"));
  lstat("dl", &st);
  printf("dangling-mode: %o\n", st.st_mode & 07777);
}

static void opath_check(void) {
  struct stat st;
  int f = open("t1", O_PATH);
  say("open-path", f);
  say("fstat-path", fstat(f, &st));
  printf("fstat-path-size: %ld\n", (long)st.st_size);
  say("fstatat-empty-path", fstatat(f, "", &st, AT_EMPTY_PATH));
  char c;
  say("read-path", read(f, &c, 1));
  printf("getfl-path: %#o\n", fcntl(f, F_GETFL) & ~O_LARGEFILE);
  // Only naming works through O_PATH: no locks, modes, attributes.
  say("flock-path", flock(f, LOCK_SH));
  say("fchmod-path", fchmod(f, 0600));
  say("fgetxattr-path", fgetxattr(f, "user.x", &c, 1));
  say("fsync-path", fsync(f));
  struct flock fl = {.l_type = F_RDLCK, .l_whence = SEEK_SET};
  say("setlk-path", fcntl(f, F_SETLK, &fl));
  close(f);
  mkdir("pd", 0755);
  put("pd/inner", "inner");
  int d = open("pd", O_PATH | O_DIRECTORY);
  say("open-path-dir", d);
  say("fstat-path-dir", fstat(d, &st));
  printf("path-dir-is-dir: %d\n", S_ISDIR(st.st_mode));
  say("fstatat-via-path-dir", fstatat(d, "inner", &st, 0));
  int g = openat(d, "inner", O_RDONLY);
  say("openat-via-path-dir", g);
  char buf[8] = {0};
  read(g, buf, 5);
  printf("openat-via-path-dir-read: %s\n", buf);
  close(g);
  int cwd = open(".", O_PATH);
  char ents[256];
  say("getdents-path-dir", syscall(SYS_getdents64, d, ents, sizeof ents));
  say("fsync-path-dir", fsync(d));
  say("flock-path-dir", flock(d, LOCK_SH));
  say("fchdir-path", fchdir(d));
  say("stat-after-fchdir", stat("inner", &st));
  fchdir(cwd);
  close(cwd);
  close(d);
  // A symbolic link opened with O_PATH|O_NOFOLLOW names the link itself.
  int l = open("sl", O_PATH | O_NOFOLLOW);
  say("open-path-nofollow-link", l);
  fstat(l, &st);
  printf("path-link-is-link: %d\n", S_ISLNK(st.st_mode));
  close(l);
}

static void xattr_check(void) {
  char buf[256];
  // Nothing listed, nothing to read: quiet for ls, cp -a and tar.
  ssize_t n = listxattr("t1", buf, sizeof buf);
  printf("listxattr: %s\n", n == 0 ? "empty" : n < 0 ? en(errno) : "attributes");
  n = llistxattr("sl", buf, sizeof buf);
  printf("llistxattr: %s\n", n == 0 ? "empty" : n < 0 ? en(errno) : "attributes");
  int fd = open("t1", O_RDONLY);
  n = flistxattr(fd, NULL, 0);
  printf("flistxattr-size: %s\n", n == 0 ? "empty" : n < 0 ? en(errno) : "attributes");
  const char* names[] = {"user.x", "system.posix_acl_access", "security.selinux"};
  for (int i = 0; i < 3; ++i) {
    n = getxattr("t1", names[i], buf, sizeof buf);
    int quiet = n < 0 && (errno == ENODATA || errno == EOPNOTSUPP);
    printf("getxattr %s: %s\n", names[i], quiet ? "none" : n < 0 ? en(errno) : "value");
    n = lgetxattr("sl", names[i], buf, sizeof buf);
    quiet = n < 0 && (errno == ENODATA || errno == EOPNOTSUPP);
    printf("lgetxattr %s: %s\n", names[i], quiet ? "none" : n < 0 ? en(errno) : "value");
    n = fgetxattr(fd, names[i], buf, sizeof buf);
    quiet = n < 0 && (errno == ENODATA || errno == EOPNOTSUPP);
    printf("fgetxattr %s: %s\n", names[i], quiet ? "none" : n < 0 ? en(errno) : "value");
  }
  close(fd);
  say("getxattr-missing", getxattr("no-such", "user.x", buf, sizeof buf));
  say("lgetxattr-missing", lgetxattr("no-such", "user.x", buf, sizeof buf));
  say("listxattr-missing", listxattr("no-such", buf, sizeof buf));
  say("fgetxattr-badfd", fgetxattr(-1, "user.x", buf, sizeof buf));
  say("flistxattr-badfd", flistxattr(-1, buf, sizeof buf));
  say("fsetxattr-badfd", fsetxattr(-1, "user.x", "v", 1, 0));
  say("setxattr-missing", setxattr("no-such", "user.x", "v", 1, 0));
  say("removexattr-missing", removexattr("no-such", "user.x"));
}

static void open_check(void) {
  put("ten", "0123456789");
  // O_APPEND: the offset starts at 0 and moves to the end with the first write.
  int fd = open("ten", O_WRONLY | O_APPEND);
  printf("append-initial-offset: %ld\n", (long)lseek(fd, 0, SEEK_CUR));
  write(fd, "a", 1);
  printf("append-after-write: %ld\n", (long)lseek(fd, 0, SEEK_CUR));
  close(fd);
  fd = open("ten", O_RDONLY | O_APPEND);
  printf("append-rdonly-offset: %ld\n", (long)lseek(fd, 0, SEEK_CUR));
  // A position past the largest offset is EINVAL, never a negative result.
  lseek(fd, 5, SEEK_SET);
  say("lseek-cur-overflow", lseek(fd, LLONG_MAX, SEEK_CUR));
  say("lseek-end-overflow", lseek(fd, LLONG_MAX, SEEK_END));
  printf("lseek-after-overflow: %ld\n", (long)lseek(fd, 0, SEEK_CUR));
  close(fd);
  // O_NOFOLLOW on a final symbolic link.
  say("nofollow-link", open("sl", O_RDONLY | O_NOFOLLOW));
  say("nofollow-link-creat", open("sl", O_WRONLY | O_CREAT | O_NOFOLLOW, 0644));
  fd = open("ten", O_RDONLY | O_NOFOLLOW);
  say("nofollow-file", fd);
  close(fd);
  // O_CREAT through a dangling link creates its target; O_EXCL refuses the link.
  say("creat-excl-dangling", open("dl", O_WRONLY | O_CREAT | O_EXCL, 0644));
  fd = open("dl", O_WRONLY | O_CREAT, 0640);
  say("creat-dangling", fd);
  write(fd, "made", 4);
  close(fd);
  struct stat st;
  say("dangling-target-made", stat("new-target", &st));
  printf("dangling-target: size=%ld mode=%o\n", (long)st.st_size, st.st_mode & 0777);
  // Through a link in another directory, relative to that directory.
  mkdir("ld", 0755);
  symlink("../ld-made", "ld/up");
  fd = open("ld/up", O_WRONLY | O_CREAT, 0644);
  say("creat-dangling-relative", fd);
  close(fd);
  say("relative-target-made", stat("ld-made", &st));
  // A dangling link whose directory does not exist.
  symlink("nodir/x", "dl2");
  say("creat-dangling-nodir", open("dl2", O_WRONLY | O_CREAT, 0644));
  // An absolute path ignores the descriptor.
  char abs[4096];
  getcwd(abs, sizeof abs - 8);
  strcat(abs, "/ten");
  fd = openat(9999, abs, O_RDONLY);
  say("openat-abs-bad-dirfd", fd);
  close(fd);
  say("openat-rel-bad-dirfd", openat(9999, "ten", O_RDONLY));
  fd = openat(-5, abs, O_RDONLY);
  say("openat-abs-negative-dirfd", fd);
  close(fd);
  say("fstatat-abs-bad-dirfd", fstatat(9999, abs, &st, 0));
  say("mkdirat-abs-bad-dirfd", mkdirat(9999, strcat(abs, "-dir"), 0755));
  rmdir(abs);
}

static void fsync_check(void) {
  int p[2];
  pipe(p);
  say("fsync-pipe", fsync(p[0]));
  say("fdatasync-pipe", fdatasync(p[1]));
  close(p[0]);
  close(p[1]);
  int d = open(".", O_RDONLY | O_DIRECTORY);
  say("fsync-dir", fsync(d));
  say("fdatasync-dir", fdatasync(d));
  close(d);
  int f = open("ten", O_RDONLY);
  say("fsync-rdonly-file", fsync(f));
  close(f);
}

static void rename_check(void) {
  mkdir("rd", 0755);
  mkdir("rd/sub", 0755);
  say("rename-dot", rename(".", "x1"));
  say("rename-dotdot", rename("..", "x2"));
  say("rename-to-dot", rename("ten", "."));
  say("rename-sub-dot", rename("rd/sub/.", "x3"));
  say("rename-sub-dotdot", rename("rd/sub/..", "x4"));
  say("rename-into-dotdot", rename("rd/sub", "rd/sub/.."));
  say("renameat-dot", renameat(AT_FDCWD, "rd/.", AT_FDCWD, "x5"));
  struct stat st;
  say("rd-still-there", stat("rd/sub", &st));
  // A name moved onto itself changes nothing: a directory with entries, an empty one, a
  // file, and the same name reached through "." and "..".
  mkdir("rd/empty", 0755);
  put("rd/file", "same");
  say("rename-self-full-dir", rename("rd", "rd"));
  say("rename-self-empty-dir", rename("rd/empty", "rd/empty"));
  say("rename-self-file", rename("rd/file", "rd/file"));
  say("rename-self-dotted", rename("rd/sub", "rd/./sub/../sub"));
  say("rd-sub-kept", stat("rd/sub", &st));
  say("rd-empty-kept", stat("rd/empty", &st));
  say("rd-file-kept", stat("rd/file", &st));
  printf("rd-file-size: %ld\n", (long)st.st_size);
}

static void sparse_check(void) {
  // One byte 4 MiB past the end: the gap stays a hole that reads as zeros.
  int fd = open("sparse", O_RDWR | O_CREAT | O_TRUNC, 0644);
  write(fd, "head", 4);
  pwrite(fd, "z", 1, 4 << 20);
  struct stat st;
  fstat(fd, &st);
  printf("sparse-open: size=%ld blocks-small=%s\n", (long)st.st_size,
         st.st_blocks <= 64 ? "yes" : "no");
  close(fd);
  sync();
  stat("sparse", &st);
  printf("sparse-closed: size=%ld blocks-small=%s\n", (long)st.st_size,
         st.st_blocks <= 64 ? "yes" : "no");
  fd = open("sparse", O_RDONLY);
  static char buf[65536];
  long nonzero = 0, total = 0;
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    for (ssize_t i = 0; i < n; ++i) nonzero += buf[i] != 0;
    total += n;
  }
  close(fd);
  printf("sparse-read: total=%ld nonzero=%ld\n", total, nonzero);
  // lseek past the end and a write: also a hole.
  fd = open("sparse2", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  lseek(fd, 4 << 20, SEEK_SET);
  write(fd, "z", 1);
  close(fd);
  stat("sparse2", &st);
  printf("sparse-seek: size=%ld blocks-small=%s\n", (long)st.st_size,
         st.st_blocks <= 64 ? "yes" : "no");
  // ftruncate up leaves a hole too; a write in the middle of it fills one block.
  fd = open("sparse3", O_RDWR | O_CREAT | O_TRUNC, 0644);
  ftruncate(fd, 8 << 20);
  pwrite(fd, "m", 1, 2 << 20);
  close(fd);
  stat("sparse3", &st);
  printf("sparse-truncate: size=%ld blocks-small=%s\n", (long)st.st_size,
         st.st_blocks <= 64 ? "yes" : "no");
  fd = open("sparse3", O_RDONLY);
  char c = 1, m = 0;
  pread(fd, &c, 1, 5 << 20);
  pread(fd, &m, 1, 2 << 20);
  printf("sparse-truncate-read: hole=%d byte=%c\n", c, m);
  close(fd);
}

static void statfs_check(void) {
  struct statfs a, b;
  statfs(".", &a);
  int fd = open("ten", O_RDONLY);
  fstatfs(fd, &b);
  close(fd);
  printf("fstatfs-type-equal: %s\n", a.f_type == b.f_type ? "yes" : "no");
  printf("fstatfs-bsize-equal: %s\n", a.f_bsize == b.f_bsize ? "yes" : "no");
  printf("statfs-free-le-total: %s\n", a.f_bfree <= a.f_blocks ? "yes" : "no");
}

static void cwd_check(void) {
  char base[4096], buf[4096];
  getcwd(base, sizeof base);
  mkdir("gone", 0755);
  chdir("gone");
  char p[4200];
  snprintf(p, sizeof p, "%s/gone", base);
  rmdir(p);
  errno = 0;
  char* r = getcwd(buf, sizeof buf);
  printf("getcwd-removed: %s\n", r ? "path" : en(errno));
  long raw = syscall(SYS_getcwd, buf, sizeof buf);
  printf("getcwd-removed-raw: %s\n", raw >= 0 ? "path" : en(errno));
  // The removed directory still opens through "."; ".." leads out of it, and nothing new is
  // made in it.
  int d = open(".", O_RDONLY | O_DIRECTORY);
  say("open-removed-dot", d);
  if (d >= 0) {
    struct stat st;
    say("fstat-removed-dot", fstat(d, &st));
    printf("removed-dot-is-dir: %s\n", S_ISDIR(st.st_mode) ? "yes" : "no");
    close(d);
  }
  d = open("..", O_RDONLY | O_DIRECTORY);
  say("open-removed-dotdot", d);
  close(d);
  say("creat-removed-dot", open(".", O_RDONLY | O_CREAT, 0644));
  say("creat-in-removed", open("new", O_RDWR | O_CREAT, 0644));
  chdir(base);
}

static void fd_limit_check(void) {
  struct rlimit rl;
  getrlimit(RLIMIT_NOFILE, &rl);
  struct rlimit small = {64, rl.rlim_max};
  setrlimit(RLIMIT_NOFILE, &small);
  int r = dup2(0, 64);
  say("dup2-at-limit", r);
  r = dup2(0, 63);
  say("dup2-below-limit", r);
  close(63);
  say("dup3-at-limit", dup3(0, 64, O_CLOEXEC));
  say("fcntl-dupfd-at-limit", fcntl(0, F_DUPFD, 64));
  setrlimit(RLIMIT_NOFILE, &rl);
  say("dup2-past-table", dup2(0, 100000));
}

static void flock_ops_check(void) {
  int fd = open("ten", O_RDONLY);
  say("flock-0", flock(fd, 0));
  say("flock-nb-only", flock(fd, LOCK_NB));
  say("flock-16", flock(fd, 16));
  say("flock-sh-ex", flock(fd, LOCK_SH | LOCK_EX));
  say("flock-badfd", flock(-1, LOCK_SH));
  say("flock-sh", flock(fd, LOCK_SH));
  say("flock-un", flock(fd, LOCK_UN));
  close(fd);
}

// sendfile into /dev/null: the count, the file position or the offset variable it moves,
// and the descriptor checks of both ends.
static void sendfile_null_check(void) {
  static char block[10000];
  for (size_t i = 0; i < sizeof block; ++i) block[i] = (char)i;
  int fd = open("sf", O_CREAT | O_RDWR | O_TRUNC, 0644);
  write(fd, block, sizeof block);
  int null = open("/dev/null", O_WRONLY);
  int null_ro = open("/dev/null", O_RDONLY);
  int wo = open("sf", O_WRONLY);
  lseek(fd, 100, SEEK_SET);
  ssize_t n = sendfile(null, fd, NULL, 1 << 24);
  printf("sendfile-pos: %zd at %ld\n", n, (long)lseek(fd, 0, SEEK_CUR));
  printf("sendfile-at-end: %zd\n", sendfile(null, fd, NULL, 4096));
  // (offset, count) pairs: inside, over the end, past the end.
  static const long offs[][2] = {{50, 100}, {9990, 100}, {20000, 100}};
  lseek(fd, 7, SEEK_SET);
  for (size_t i = 0; i < sizeof offs / sizeof offs[0]; ++i) {
    off_t off = offs[i][0];
    n = sendfile(null, fd, &off, (size_t)offs[i][1]);
    printf("sendfile-off %ld: %zd off %ld pos %ld\n", offs[i][0], n, (long)off,
           (long)lseek(fd, 0, SEEK_CUR));
  }
  say("sendfile-out-read-only", sendfile(null_ro, fd, NULL, 10));
  say("sendfile-in-write-only", sendfile(null, wo, NULL, 10));
  printf("sendfile-zero: %zd\n", sendfile(null, fd, NULL, 0));
  // Into a non-blocking pipe that fills up: the position moves by what was sent, no more.
  int p[2];
  pipe2(p, O_NONBLOCK);
  fcntl(p[1], F_SETPIPE_SZ, 4096);
  lseek(fd, 1, SEEK_SET);
  n = sendfile(p[1], fd, NULL, sizeof block);
  printf("sendfile-pipe-full: sent %s, position %s\n", n > 0 ? "some" : "none",
         lseek(fd, 0, SEEK_CUR) == 1 + n ? "moved by the count" : "wrong");
  close(p[0]);
  close(p[1]);
  close(wo);
  close(null_ro);
  close(null);
  close(fd);
  unlink("sf");
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  umask(022);
  if (mkdir(argv[1], 0755) != 0 || chdir(argv[1]) != 0) {
    perror(argv[1]);
    return 1;
  }
  setvbuf(stdout, NULL, _IOLBF, 0);
  times_check();
  symlink_check();
  opath_check();
  xattr_check();
  open_check();
  fsync_check();
  rename_check();
  sparse_check();
  statfs_check();
  cwd_check();
  fd_limit_check();
  flock_ops_check();
  sendfile_null_check();
  return 0;
}
