// The edges of the file and memory calls, each row as Linux answers it: names that are byte
// strings (not UTF-8) through the file system, exec, the environment and procfs; sparse
// files and SEEK_DATA/SEEK_HOLE; posix_fadvise, ftruncate, pwrite with O_APPEND and
// O_NOATIME; the path calls' errors (unlink, symlink, readlinkat, statx, getdents64,
// fstatfs); a directory's link count; a tmpfs mount without a source, read-only and
// nosymfollow mounts and remounts; fallocate's modes; and the mapping calls' checks
// (mprotect of a shared read-only mapping, msync, madvise, MAP_GROWSDOWN, the limit on the
// number of mappings).
//
//   fs_edges names DIR | io DIR | paths DIR | mount DIR | mm
//                                                    each check runs in the new directory DIR
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#ifndef MS_NOSYMFOLLOW
#define MS_NOSYMFOLLOW 256
#endif
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

static const char* en(int e) {
  switch (e) {
    case 0: return "ok";
    case EACCES: return "EACCES";
    case EBADF: return "EBADF";
    case EBUSY: return "EBUSY";
    case EEXIST: return "EEXIST";
    case EFAULT: return "EFAULT";
    case EILSEQ: return "EILSEQ";
    case EINVAL: return "EINVAL";
    case EISDIR: return "EISDIR";
    case ELOOP: return "ELOOP";
    case ENAMETOOLONG: return "ENAMETOOLONG";
    case ENOENT: return "ENOENT";
    case ENOMEM: return "ENOMEM";
    case ENOSPC: return "ENOSPC";
    case ENOSYS: return "ENOSYS";
    case ENOTDIR: return "ENOTDIR";
    case ENXIO: return "ENXIO";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    case EPERM: return "EPERM";
    case EROFS: return "EROFS";
    case ESPIPE: return "ESPIPE";
    default: return "other";
  }
}

// "name: ok N" (the call's result) or "name: ERRNO" for a call that returns -1 on failure.
static void row(const char* name, long r) {
  if (r < 0)
    printf("%s: %s\n", name, en(errno));
  else
    printf("%s: ok %ld\n", name, r);
}

// A byte string as text: printable ASCII as is, other bytes as \xNN.
static void hex(const char* label, const char* s, size_t n) {
  printf("%s: ", label);
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = (unsigned char)s[i];
    if (c >= 0x21 && c < 0x7f && c != '\\')
      putchar(c);
    else
      printf("\\x%02x", c);
  }
  putchar('\n');
}

static void put(const char* path, const char* text) {
  int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0 || write(fd, text, strlen(text)) != (ssize_t)strlen(text)) perror(path);
  close(fd);
}

static int cmp_str(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}

// ---- Names as byte strings ----

static int child_exec(int argc, char** argv) {
  // Run by names(): the argument and the variable came through execve as bytes.
  hex("exec-arg", argv[2], strlen(argv[2]));
  const char* x = getenv("X");
  if (x) hex("exec-env", x, strlen(x));
  else printf("exec-env: missing\n");
  char buf[256];
  int fd = open("/proc/self/cmdline", O_RDONLY);
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  // The last argument, after the second NUL.
  ssize_t at = 0;
  for (int k = 0; k < 2 && at < n; ++at)
    if (buf[at] == 0) ++k;
  if (n > at) hex("proc-cmdline-arg", buf + at, (size_t)(n - at - 1));
  (void)argc;
  return 0;
}

static void names(const char* self) {
  row("mkdir d\\xff", mkdir("d\xff", 0755));
  row("create d\\xff/f\\xfe", open("d\xff/f\xfe", O_WRONLY | O_CREAT | O_TRUNC, 0644) >= 0 ? 0 : -1);
  row("symlink to t\\xfd", symlink("t\xfd", "d\xff/l\xfc"));
  char buf[300];
  ssize_t n = readlink("d\xff/l\xfc", buf, sizeof buf);
  if (n >= 0) hex("readlink", buf, (size_t)n);
  else row("readlink", -1);
  row("rename to g\\x80", rename("d\xff/f\xfe", "d\xff/g\x80"));
  struct stat st;
  row("stat g\\x80", stat("d\xff/g\x80", &st));
  // The listing, sorted, skipping "." and "..".
  DIR* d = opendir("d\xff");
  char* seen[8];
  int k = 0;
  struct dirent* e;
  while (d && (e = readdir(d)) && k < 8)
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) seen[k++] = strdup(e->d_name);
  if (d) closedir(d);
  qsort(seen, (size_t)k, sizeof seen[0], cmp_str);
  for (int i = 0; i < k; ++i) hex("listed", seen[i], strlen(seen[i]));
  // getcwd inside a directory whose name is not UTF-8.
  int back = open(".", O_RDONLY | O_DIRECTORY);
  row("chdir d\\xff", chdir("d\xff"));
  if (getcwd(buf, sizeof buf)) {
    const char* last = strrchr(buf, '/');
    hex("getcwd-last", last + 1, strlen(last + 1));
  } else {
    row("getcwd", -1);
  }
  fchdir(back);
  close(back);
  // The longest name the file system takes (255 bytes) and one byte more.
  char longname[300];
  memset(longname, '\xee', 255);
  longname[255] = 0;
  row("create 255 bytes", open(longname, O_WRONLY | O_CREAT, 0644) >= 0 ? 0 : -1);
  row("unlink 255 bytes", unlink(longname));
  longname[255] = '\xee';
  longname[256] = 0;
  row("create 256 bytes", open(longname, O_WRONLY | O_CREAT, 0644));
  // execve with an argument and an environment string that are not UTF-8.
  pid_t pid = fork();
  if (pid == 0) {
    char* argv[] = {(char*)self, "child", "a\xff\xfe", NULL};
    char* envp[] = {"X=\xff", NULL};
    execve(self, argv, envp);
    printf("execve: %s\n", en(errno));
    fflush(stdout);
    _exit(1);
  }
  int status;
  waitpid(pid, &status, 0);
  printf("exec-status: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  // A process name with such bytes, read back from procfs.
  prctl(PR_SET_NAME, "n\xff\xfe", 0, 0, 0);
  int fd = open("/proc/self/comm", O_RDONLY);
  n = read(fd, buf, sizeof buf);
  close(fd);
  if (n > 0) hex("comm", buf, (size_t)n - 1);
  row("unlink l\\xfc", unlink("d\xff/l\xfc"));
  row("unlink g\\x80", unlink("d\xff/g\x80"));
  row("rmdir d\\xff", rmdir("d\xff"));
}

// ---- Sparse files and the file I/O calls ----

static void sparse_at(const char* name, off_t at) {
  int fd = open(name, O_RDWR | O_CREAT | O_TRUNC, 0644);
  char label[64];
  snprintf(label, sizeof label, "pwrite 3 at %lld", (long long)at);
  row(label, pwrite(fd, "abc", 3, at));
  struct stat st;
  fstat(fd, &st);
  printf("%s: size %lld, blocks at most 64: %s\n", name, (long long)st.st_size,
         st.st_blocks <= 64 ? "yes" : "no");
  char b[4] = {1, 1, 1, 1};
  row("pread in the hole", pread(fd, b, 4, at / 2));
  printf("hole bytes: %d %d %d %d\n", b[0], b[1], b[2], b[3]);
  row("pread the data", pread(fd, b, 3, at));
  printf("data: %.3s\n", b);
  close(fd);
  unlink(name);
}

static void io(void) {
  sparse_at("sparse2g", 2LL << 30);
  sparse_at("sparse4g", 4LL << 30);
  // A hole made by seeking past the end and writing (how tar extracts a sparse member).
  int fd = open("tarlike", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  write(fd, "head", 4);
  lseek(fd, 64 << 20, SEEK_CUR);
  write(fd, "tail", 4);
  struct stat st;
  fstat(fd, &st);
  printf("tarlike: size %lld, blocks at most 64: %s\n", (long long)st.st_size,
         st.st_blocks <= 64 ? "yes" : "no");
  close(fd);
  unlink("tarlike");

  // SEEK_DATA and SEEK_HOLE on a 5-byte file.
  put("five", "hello");
  fd = open("five", O_RDONLY);
  row("SEEK_DATA 0", lseek(fd, 0, SEEK_DATA));
  row("SEEK_HOLE 0", lseek(fd, 0, SEEK_HOLE));
  row("SEEK_DATA 3", lseek(fd, 3, SEEK_DATA));
  row("SEEK_HOLE 3", lseek(fd, 3, SEEK_HOLE));
  row("position after SEEK_HOLE", lseek(fd, 0, SEEK_CUR));
  row("SEEK_DATA 5", lseek(fd, 5, SEEK_DATA));
  row("SEEK_HOLE 5", lseek(fd, 5, SEEK_HOLE));
  row("SEEK_DATA -1", lseek(fd, -1, SEEK_DATA));
  row("whence 5", lseek(fd, 0, 5));
  int dfd = open(".", O_RDONLY | O_DIRECTORY);
  int p[2];
  pipe(p);
  row("SEEK_DATA on a pipe", lseek(p[0], 0, SEEK_DATA));

  // posix_fadvise returns the error number itself.
  printf("fadvise closed descriptor: %s\n", en(posix_fadvise(100, 0, 0, POSIX_FADV_NORMAL)));
  printf("fadvise -1: %s\n", en(posix_fadvise(-1, 0, 0, POSIX_FADV_NORMAL)));
  printf("fadvise pipe: %s\n", en(posix_fadvise(p[0], 0, 0, POSIX_FADV_NORMAL)));
  printf("fadvise advice 99: %s\n", en(posix_fadvise(fd, 0, 0, 99)));
  printf("fadvise file: %s\n", en(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED)));

  // ftruncate: open read-only, negative, a pipe, a directory, a socket, O_PATH, closed.
  row("ftruncate read-only", ftruncate(fd, 0));
  int rw = open("five", O_RDWR);
  row("ftruncate -1", ftruncate(rw, -1));
  row("ftruncate pipe", ftruncate(p[1], 0));
  row("ftruncate directory", ftruncate(dfd, 0));
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  row("ftruncate socket", ftruncate(s, 0));
  int pathfd = open("five", O_PATH);
  row("ftruncate O_PATH", ftruncate(pathfd, 0));
  row("ftruncate closed", ftruncate(100, 0));
  row("ftruncate 3", ftruncate(rw, 3));
  row("truncate directory", truncate(".", 0));
  row("truncate -1", truncate("five", -1));
  close(s);
  close(pathfd);
  close(rw);
  close(dfd);
  close(fd);
  close(p[0]);
  close(p[1]);

  // pwrite on a file opened with O_APPEND appends, and leaves the position.
  put("ap", "abc");
  fd = open("ap", O_WRONLY | O_APPEND);
  row("pwrite O_APPEND at 0", pwrite(fd, "XY", 2, 0));
  row("position after", lseek(fd, 0, SEEK_CUR));
  close(fd);
  char b[16] = {0};
  fd = open("ap", O_RDONLY);
  read(fd, b, sizeof b - 1);
  close(fd);
  printf("ap: %s\n", b);

  // O_NOATIME by the file's owner.
  fd = open("ap", O_RDONLY | O_NOATIME);
  row("open O_NOATIME", fd >= 0 ? 0 : -1);
  close(fd);

  // fallocate's argument checks (mode 0).
  fd = open("ap", O_RDWR);
  row("fallocate length 0", fallocate(fd, 0, 0, 0));
  row("fallocate offset -1", fallocate(fd, 0, -1, 10));
  row("fallocate closed", fallocate(100, 0, 0, 10));
  row("fallocate 0 100", fallocate(fd, 0, 0, 100));
  fstat(fd, &st);
  printf("ap size after fallocate: %lld\n", (long long)st.st_size);
  close(fd);
  fd = open("ap", O_RDONLY);
  row("fallocate read-only", fallocate(fd, 0, 0, 10));
  close(fd);
  pipe(p);
  row("fallocate pipe", fallocate(p[1], 0, 0, 10));
  close(p[0]);
  close(p[1]);

  // fallocate's modes: KEEP_SIZE leaves the length; a punched hole reads as zeros (or the
  // file system refuses the mode: never a success that leaves the data).
  static char block[16384];
  memset(block, 'x', sizeof block);
  fd = open("fa", O_RDWR | O_CREAT | O_TRUNC, 0644);
  write(fd, block, sizeof block);
  row("fallocate KEEP_SIZE past the end", fallocate(fd, FALLOC_FL_KEEP_SIZE, 16384, 8192));
  fstat(fd, &st);
  printf("fa size after: %lld\n", (long long)st.st_size);
  // tmpfs takes the pages at once (so later writes there find room).
  struct statfs fs;
  fstatfs(fd, &fs);
  if (fs.f_type == 0x01021994)
    printf("tmpfs: blocks cover the allocated range: %s\n",
           st.st_blocks * 512 >= 16384 + 8192 ? "yes" : "no");
  row("fallocate PUNCH_HOLE without KEEP_SIZE", fallocate(fd, FALLOC_FL_PUNCH_HOLE, 0, 4096));
  row("fallocate mode 0x100", fallocate(fd, 0x100, 0, 4096));
  row("fallocate KEEP_SIZE length 0", fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 0));
  long r = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096, 8192);
  const int punch_err = errno;
  char back[16384];
  pread(fd, back, sizeof back, 0);
  int zeros = 1, kept = back[0] == 'x' && back[4095] == 'x' && back[12288] == 'x';
  for (int i = 4096; i < 12288; ++i) zeros &= back[i] == 0;
  fstat(fd, &st);
  printf("punched hole reads zeros or is refused: %s\n",
         r == 0 ? (zeros && kept && st.st_size == 16384 ? "yes" : "no")
                : (punch_err == EOPNOTSUPP ? "yes" : "no"));
  close(fd);
  fd = open("fa", O_RDONLY);
  row("fallocate KEEP_SIZE read-only", fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 10));
  close(fd);
  unlink("fa");
  unlink("ap");
  unlink("five");
}

// ---- Path and status calls ----

struct xstatx_ts {
  int64_t sec;
  uint32_t nsec;
  int32_t pad;
};
struct xstatx {
  uint32_t mask, blksize;
  uint64_t attributes;
  uint32_t nlink, uid, gid;
  uint16_t mode, pad1;
  uint64_t ino, size, blocks, attributes_mask;
  struct xstatx_ts atime, btime, ctime, mtime;
  uint32_t rdev_major, rdev_minor, dev_major, dev_minor;
  uint64_t spare[14];
};

static void paths(void) {
  mkdir("dir", 0755);
  put("file", "data");
  row("unlink empty", unlink(""));
  row("unlink directory", unlink("dir"));
  row("unlinkat directory", unlinkat(AT_FDCWD, "dir", 0));
  row("rmdir file", rmdir("file"));
  row("symlink empty target", symlink("", "emptylink"));
  row("symlink to file", symlink("file", "link"));
  char buf[64];
  row("readlinkat empty path", readlinkat(AT_FDCWD, "", buf, sizeof buf));
  int lfd = open("link", O_PATH | O_NOFOLLOW);
  long n = readlinkat(lfd, "", buf, sizeof buf);
  row("readlinkat O_PATH link, empty path", n);
  int ffd = open("file", O_RDONLY);
  row("readlinkat file, empty path", readlinkat(ffd, "", buf, sizeof buf));
  close(lfd);

  // statx: the fields it fills are named in its mask.
  struct xstatx sx;
  struct stat st;
  stat("file", &st);
  memset(&sx, 0xff, sizeof sx);
  row("statx", syscall(SYS_statx, AT_FDCWD, "file", 0, 0x7ff, &sx));
  printf("statx mask basic: %s, size %llu, nlink %u, mode matches %s, ino matches %s\n",
         (sx.mask & 0x7ff) == 0x7ff ? "yes" : "no", (unsigned long long)sx.size, sx.nlink,
         sx.mode == (st.st_mode & 0xffff) ? "yes" : "no", sx.ino == st.st_ino ? "yes" : "no");
  row("statx empty path", syscall(SYS_statx, AT_FDCWD, "", 0, 0x7ff, &sx));
  row("statx AT_EMPTY_PATH", syscall(SYS_statx, ffd, "", AT_EMPTY_PATH, 0x7ff, &sx));
  row("statx sync flags both", syscall(SYS_statx, AT_FDCWD, "file", 0x6000, 0x7ff, &sx));
  row("statx reserved mask", syscall(SYS_statx, AT_FDCWD, "file", 0, 0x80000000u, &sx));
  row("statx bad flag", syscall(SYS_statx, AT_FDCWD, "file", 0x1, 0x7ff, &sx));
  close(ffd);

  // getdents64 with a buffer too small for one entry.
  int dfd = open(".", O_RDONLY | O_DIRECTORY);
  char ents[4096];
  row("getdents64 1 byte", syscall(SYS_getdents64, dfd, ents, 1));
  row("getdents64 0 bytes", syscall(SYS_getdents64, dfd, ents, 0));
  row("getdents64 file", syscall(SYS_getdents64, open("file", O_RDONLY), ents, sizeof ents));
  close(dfd);

  // fstatfs on a pipe.
  int p[2];
  pipe(p);
  struct statfs sf;
  row("fstatfs pipe", fstatfs(p[0], &sf));
  printf("pipe f_type: %#lx\n", (unsigned long)sf.f_type);
  close(p[0]);
  close(p[1]);

  // A directory's link count: 2, one more per subdirectory, back after rmdir.
  mkdir("lc", 0755);
  stat("lc", &st);
  printf("links empty: %lu\n", (unsigned long)st.st_nlink);
  mkdir("lc/s", 0755);
  mkdir("lc/t", 0755);
  stat("lc", &st);
  printf("links with two: %lu\n", (unsigned long)st.st_nlink);
  rmdir("lc/s");
  stat("lc", &st);
  printf("links after rmdir: %lu\n", (unsigned long)st.st_nlink);
  rename("lc/t", "t2");
  stat("lc", &st);
  printf("links after rename out: %lu\n", (unsigned long)st.st_nlink);
  rmdir("t2");
  rmdir("lc");
  unlink("link");
  unlink("emptylink");
  unlink("file");
  rmdir("dir");
}

// ---- Mounts ----

// The mount's line in /proc/mounts (read-only or not, nosymfollow or not) and its statfs
// flags (ST_RDONLY, ST_NOSYMFOLLOW).
static void mount_facts(const char* dir) {
  char want[4096], line[4096];
  if (!getcwd(want, sizeof want - 64)) return;
  strcat(want, "/");
  strcat(want, dir);
  FILE* f = fopen("/proc/mounts", "r");
  const char* rw = "absent";
  int nosymfollow = 0;
  while (f && fgets(line, sizeof line, f)) {
    char src[256], at[4096], type[64], opts[1024];
    if (sscanf(line, "%255s %4095s %63s %1023s", src, at, type, opts) == 4 &&
        strcmp(at, want) == 0) {
      rw = strncmp(opts, "ro", 2) == 0 && (opts[2] == ',' || !opts[2]) ? "ro" : "rw";
      nosymfollow = strstr(opts, "nosymfollow") != NULL;
    }
  }
  if (f) fclose(f);
  struct statfs sf;
  statfs(dir, &sf);
  printf("mounts: %s%s; statfs: ST_RDONLY %d, ST_NOSYMFOLLOW %d\n", rw,
         nosymfollow ? " nosymfollow" : "", (sf.f_flags & 1) != 0,
         (sf.f_flags & 0x2000) != 0);
}

// An open's row: 0 for a descriptor (closed at once), -1 for a failure.
static long opened(int fd) {
  if (fd < 0) return -1;
  close(fd);
  return 0;
}

// Each change of a read-only mount's files, and the reads that still work.
static void read_only_rows(const char* m) {
  char p[64], q[64];
#define AT(name) (snprintf(p, sizeof p, "%s/%s", m, name), p)
#define AT2(name) (snprintf(q, sizeof q, "%s/%s", m, name), q)
  row("create", opened(open(AT("new"), O_WRONLY | O_CREAT, 0644)));
  row("open O_CREAT an existing file", opened(open(AT("f"), O_RDONLY | O_CREAT, 0644)));
  row("open O_CREAT|O_EXCL an existing file",
      opened(open(AT("f"), O_RDONLY | O_CREAT | O_EXCL, 0644)));
  row("open for writing", opened(open(AT("f"), O_WRONLY)));
  row("open for reading", opened(open(AT("f"), O_RDONLY)));
  row("mkdir", mkdir(AT("x"), 0755));
  row("mkdir an existing directory", mkdir(AT("d"), 0755));
  row("rmdir", rmdir(AT("d")));
  row("unlink", unlink(AT("f")));
  row("unlink a missing name", unlink(AT("none")));
  row("link", link(AT("f"), AT2("g")));
  row("symlink", symlink("f", AT("s")));
  row("rename", rename(AT("f"), AT2("g")));
  row("truncate", truncate(AT("f"), 0));
  row("chmod", chmod(AT("f"), 0600));
  row("utimes", utimes(AT("f"), NULL));
  int s = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a = {.sun_family = AF_UNIX};
  snprintf(a.sun_path, sizeof a.sun_path, "%s/sock", m);
  row("bind a unix socket", bind(s, (struct sockaddr*)&a, sizeof a));
  close(s);
  char buf[8] = {0};
  int fd = open(AT("f"), O_RDONLY);
  row("read", read(fd, buf, sizeof buf - 1));
  close(fd);
#undef AT
#undef AT2
}

static void mounts(void) {
  mkdir("m", 0755);
  mkdir("plain", 0755);
  row("mount tmpfs, null source", mount(NULL, "m", "tmpfs", 0, NULL));
  struct statfs sf;
  statfs("m", &sf);
  printf("mounted f_type: %#lx\n", (unsigned long)sf.f_type);
  row("remount", mount(NULL, "m", NULL, MS_REMOUNT, NULL));
  row("remount a plain directory", mount(NULL, "plain", NULL, MS_REMOUNT, NULL));

  // A read-only remount waits for no writer, then refuses every change (EROFS).
  put("m/f", "data");
  mkdir("m/d", 0755);
  symlink("f", "m/l");
  int w = open("m/f", O_WRONLY);
  row("remount ro, a file open for writing", mount(NULL, "m", NULL, MS_REMOUNT | MS_RDONLY, NULL));
  close(w);
  row("remount ro", mount(NULL, "m", NULL, MS_REMOUNT | MS_RDONLY, NULL));
  mount_facts("m");
  read_only_rows("m");
  row("remount rw", mount(NULL, "m", NULL, MS_REMOUNT, NULL));
  row("create after remount rw", opened(open("m/new", O_WRONLY | O_CREAT, 0644)));
  mount_facts("m");

  // nosymfollow: links are read but not followed.
  row("remount nosymfollow", mount(NULL, "m", NULL, MS_REMOUNT | MS_NOSYMFOLLOW, NULL));
  mount_facts("m");
  row("open through a link", opened(open("m/l", O_RDONLY)));
  char buf[16];
  row("readlink", readlink("m/l", buf, sizeof buf));
  row("stat through a link", stat("m/l", &(struct stat){0}));
  row("open a file", opened(open("m/f", O_RDONLY)));
  row("umount", umount("m"));

  // A new mount made read-only.
  row("mount tmpfs read-only", mount(NULL, "m", "tmpfs", MS_RDONLY, NULL));
  mount_facts("m");
  row("mkdir in it", mkdir("m/x", 0755));
  row("umount", umount("m"));
  rmdir("m");
  rmdir("plain");
}

// ---- Mappings ----

static sigjmp_buf jump;
static void on_segv(int sig) { siglongjmp(jump, sig); }

// Whether a store at p faults.
static const char* store(char* p) {
  struct sigaction sa = {0}, old;
  sa.sa_handler = on_segv;
  sigaction(SIGSEGV, &sa, &old);
  sigaction(SIGBUS, &sa, NULL);
  const char* r = "stored";
  if (sigsetjmp(jump, 1) == 0)
    *(volatile char*)p = 1;
  else
    r = "fault";
  sigaction(SIGSEGV, &old, NULL);
  return r;
}

static void mm(void) {
  const long pg = 4096;
  put("mapped", "0123456789");
  int ro = open("mapped", O_RDONLY);
  char* sh = mmap(NULL, pg, PROT_READ, MAP_SHARED, ro, 0);
  row("mprotect write, shared read-only file", mprotect(sh, pg, PROT_READ | PROT_WRITE));
  row("mmap write, shared read-only file",
      mmap(NULL, pg, PROT_READ | PROT_WRITE, MAP_SHARED, ro, 0) == MAP_FAILED ? -1 : 0);
  char* pr = mmap(NULL, pg, PROT_READ, MAP_PRIVATE, ro, 0);
  row("mprotect write, private read-only file", mprotect(pr, pg, PROT_READ | PROT_WRITE));
  close(ro);
  unlink("mapped");

  char* a = mmap(NULL, 4 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  row("msync MS_ASYNC|MS_SYNC", msync(a, pg, MS_ASYNC | MS_SYNC));
  row("msync 0x8", msync(a, pg, 0x8));
  row("msync MS_INVALIDATE", msync(a, pg, MS_INVALIDATE));
  row("msync 0", msync(a, pg, 0));
  munmap(a + 2 * pg, pg);
  row("msync over a hole", msync(a, 4 * pg, MS_SYNC));
  row("madvise over a hole", madvise(a, 4 * pg, MADV_NORMAL));
  static const struct {
    const char* name;
    int advice;
  } advices[] = {
      {"NORMAL", 0},        {"RANDOM", 1},       {"SEQUENTIAL", 2},    {"WILLNEED", 3},
      {"DONTNEED", 4},      {"5", 5},            {"6", 6},             {"7", 7},
      {"FREE", 8},          {"REMOVE", 9},       {"DONTFORK", 10},     {"DOFORK", 11},
      {"MERGEABLE", 12},    {"UNMERGEABLE", 13}, {"HUGEPAGE", 14},     {"NOHUGEPAGE", 15},
      {"DONTDUMP", 16},     {"DODUMP", 17},      {"WIPEONFORK", 18},   {"KEEPONFORK", 19},
      {"COLD", 20},         {"PAGEOUT", 21},     {"POPULATE_READ", 22}, {"POPULATE_WRITE", 23},
      {"DONTNEED_LOCKED", 24}, {"26", 26},       {"99", 99},
  };
  for (size_t i = 0; i < sizeof advices / sizeof advices[0]; ++i) {
    char label[64];
    snprintf(label, sizeof label, "madvise %s", advices[i].name);
    row(label, madvise(a, pg, advices[i].advice));
  }

  // MAP_GROWSDOWN: the mapping grows when a store lands just below it.
  char* top = (char*)0x500000000000;
  char* g = mmap(top, 2 * pg, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_GROWSDOWN | MAP_FIXED, -1, 0);
  row("mmap MAP_GROWSDOWN", g == MAP_FAILED ? -1 : 0);
  if (g != MAP_FAILED) {
    printf("store in it: %s\n", store(g));
    printf("store one page below: %s\n", store(g - pg));
    printf("store 8 pages below: %s\n", store(g - 8 * pg));
  }

  // The number of mappings is capped (vm.max_map_count): single pages with alternating
  // protections never merge.
  pid_t pid = fork();
  if (pid == 0) {
    long made = 0;
    char* base = mmap(NULL, 70000 * pg, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                      -1, 0);
    int err = 0;
    for (long i = 0; i < 70000; i += 2) {
      if (mprotect(base + i * pg, pg, PROT_READ) != 0) {
        err = errno;
        break;
      }
      ++made;
    }
    printf("mapping limit: %s, between 32700 and 32765 splits: %s\n", en(err),
           made >= 32700 && made <= 32765 ? "yes" : "no");
    char* m = mmap(NULL, pg, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    printf("mmap past the limit: %s\n", m == MAP_FAILED ? en(errno) : "ok");
    fflush(stdout);
    _exit(0);
  }
  int status;
  waitpid(pid, &status, 0);
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc >= 3 && strcmp(argv[1], "child") == 0) return child_exec(argc, argv);
  if (argc >= 2 && strcmp(argv[1], "mm") == 0) {
    mm();
    return 0;
  }
  if (argc < 3) return 2;
  if (mkdir(argv[2], 0755) != 0 || chdir(argv[2]) != 0) {
    perror(argv[2]);
    return 1;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  if (strcmp(argv[1], "names") == 0) names(self);
  if (strcmp(argv[1], "io") == 0) io();
  if (strcmp(argv[1], "paths") == 0) paths();
  if (strcmp(argv[1], "mount") == 0) mounts();
  if (chdir("/") != 0 || rmdir(argv[2]) != 0) perror("rmdir");
  return 0;
}
