// Disk-file checks that the host reads back after the guest powers off (tests/qemu/
// 78-disk-coherence.sh): O_DIRECT beside the page cache, symbolic links that need a block,
// and the status of files as reads, writes and removals leave it. Prints one line per fact;
// the expected text is Linux 6.1's.
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define SZ 65536

static char* buf;

static void fill(int fd, char c, int direct_ok) {
  memset(buf, c, SZ);
  ssize_t n = pwrite(fd, buf, SZ, 0);
  if (n != SZ) printf("write %c: %zd %s%s\n", c, n, strerror(errno), direct_ok ? "" : "");
}

// What the file's first SZ bytes are: one letter when all are that letter.
static char all_of(int fd) {
  memset(buf, 0, SZ);
  ssize_t n = pread(fd, buf, SZ, 0);
  if (n != SZ) return '?';
  for (int i = 1; i < SZ; i++)
    if (buf[i] != buf[0]) return '*';
  return buf[0];
}

static int open_or_die(const char* p, int flags) {
  int fd = open(p, flags, 0644);
  if (fd < 0) {
    printf("open %s: %s\n", p, strerror(errno));
    exit(1);
  }
  return fd;
}

static void odirect(const char* dir) {
  char a[256], b[256], c[256];
  snprintf(a, sizeof a, "%s/a", dir);
  snprintf(b, sizeof b, "%s/b", dir);
  snprintf(c, sizeof c, "%s/c", dir);
  // 1: a buffered write, then a direct read sees it (the disk held 'o' before).
  int f = open_or_die(a, O_RDWR | O_CREAT | O_TRUNC);
  fill(f, 'o', 0);
  fsync(f);
  fill(f, 'A', 0);
  int d = open_or_die(a, O_RDWR | O_DIRECT);
  printf("odirect-1 buffered-A direct-read=%c\n", all_of(d));
  close(d);
  close(f);
  // 2: a direct write, then a buffered read sees it (the file was cached with 'A').
  f = open_or_die(b, O_RDWR | O_CREAT | O_TRUNC);
  fill(f, 'A', 0);
  fsync(f);
  printf("odirect-2 cached=%c\n", all_of(f));
  d = open_or_die(b, O_RDWR | O_DIRECT);
  memset(buf, 'B', SZ);
  printf("odirect-2 direct-write=%zd\n", pwrite(d, buf, SZ, 0));
  printf("odirect-2 buffered-read=%c\n", all_of(f));
  close(d);
  close(f);
  // 3: buffered 'A', direct 'B', both closed, sync: the disk holds 'B' (the host reads it).
  f = open_or_die(c, O_RDWR | O_CREAT | O_TRUNC);
  fill(f, 'o', 0);
  fsync(f);
  fill(f, 'A', 0);
  d = open_or_die(c, O_RDWR | O_DIRECT);
  memset(buf, 'B', SZ);
  printf("odirect-3 direct-write=%zd\n", pwrite(d, buf, SZ, 0));
  close(d);
  close(f);
  sync();
  f = open_or_die(c, O_RDONLY);
  printf("odirect-3 after-close-sync=%c\n", all_of(f));
  close(f);
  // 4: files that live in memory refuse O_DIRECT.
  const char* mem[] = {"/tmp/odirect-t", "/dev/shm/odirect-s"};
  for (int i = 0; i < 2; i++) {
    errno = 0;
    int m = open(mem[i], O_RDWR | O_CREAT | O_DIRECT, 0644);
    printf("odirect-4 %s: %s\n", mem[i], m < 0 ? strerror(errno) : "opened");
    if (m >= 0) close(m);
    unlink(mem[i]);
  }
  int mfd = memfd_create("odirect", 0);
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", mfd);
  errno = 0;
  int m = open(path, O_RDWR | O_DIRECT);
  printf("odirect-4 memfd: %s\n", m < 0 ? strerror(errno) : "opened");
  if (m >= 0) close(m);
  close(mfd);
}

// Symbolic links of 100 bytes, each in a block of its own, made after a removed file's
// blocks were freed.
static void symlinks(const char* dir) {
  char p[256], t[128];
  snprintf(p, sizeof p, "%s/junk", dir);
  int f = open_or_die(p, O_WRONLY | O_CREAT | O_TRUNC);
  memset(buf, 'X', SZ);
  for (int i = 0; i < 64; i++)
    if (write(f, buf, SZ) != SZ) printf("junk write failed\n");
  fsync(f);
  close(f);
  unlink(p);
  sync();
  int ok = 0;
  for (int i = 0; i < 20; i++) {
    memset(t, 0, sizeof t);
    snprintf(t, sizeof t, "/target-%02d-", i);
    memset(t + strlen(t), 't', 100 - strlen(t));
    snprintf(p, sizeof p, "%s/l%02d", dir, i);
    if (symlink(t, p) != 0) printf("symlink %s: %s\n", p, strerror(errno));
    char back[256];
    ssize_t n = readlink(p, back, sizeof back);
    if (n == 100 && memcmp(back, t, 100) == 0) ok++;
  }
  sync();
  printf("symlinks read-back=%d/20\n", ok);
}

static int same_ts(struct timespec a, struct timespec b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

static void times(const char* dir) {
  char p[256];
  snprintf(p, sizeof p, "%s/times", dir);
  int f = open_or_die(p, O_RDWR | O_CREAT | O_TRUNC);
  memset(buf, 'w', 10000);
  if (write(f, buf, 10000) != 10000) printf("times write failed\n");
  struct stat s;
  fstat(f, &s);
  printf("write: st_blocks=%lld ctime-equals-mtime=%s\n", (long long)s.st_blocks,
         same_ts(s.st_ctim, s.st_mtim) ? "yes" : "no");
  fsync(f);
  fstat(f, &s);
  printf("fsync: st_blocks=%lld\n", (long long)s.st_blocks);
  close(f);
  usleep(30000);
  // A read to the end changes the access time only (relatime: the access time was not
  // after the modification time), and a second read changes nothing.
  for (int round = 1; round <= 2; round++) {
    struct stat before, after;
    lstat(p, &before);
    f = open_or_die(p, O_RDONLY);
    while (read(f, buf, SZ) > 0) {
    }
    fstat(f, &after);
    close(f);
    printf("read %d: ctime=%s mtime=%s atime=%s\n", round,
           same_ts(before.st_ctim, after.st_ctim) ? "same" : "changed",
           same_ts(before.st_mtim, after.st_mtim) ? "same" : "changed",
           same_ts(before.st_atim, after.st_atim) ? "same" : "moved");
    usleep(30000);
  }
  unlink(p);
}

static void removal(const char* dir) {
  char p[256];
  snprintf(p, sizeof p, "%s/big", dir);
  int f = open_or_die(p, O_WRONLY | O_CREAT | O_TRUNC);
  memset(buf, 'b', SZ);
  for (int i = 0; i < 32 * 16; i++)
    if (write(f, buf, SZ) != SZ) printf("big write failed\n");
  close(f);
  struct statvfs a, b;
  statvfs(dir, &a);
  unlink(p);
  statvfs(dir, &b);
  const double freed = ((double)b.f_bfree - (double)a.f_bfree) * (double)b.f_frsize;
  printf("rm 32 MiB: freed at once=%s\n", freed >= 32.0 * 1048576 ? "yes" : "no");

  snprintf(p, sizeof p, "%s/gone", dir);
  mkdir(p, 0755);
  int d = open(p, O_RDONLY | O_DIRECTORY);
  rmdir(p);
  char dents[4096];
  long n = syscall(SYS_getdents64, d, dents, sizeof dents);
  int count = 0;
  for (long off = 0; off < n;) {
    unsigned short reclen = *(unsigned short*)(dents + off + 16);
    count++;
    off += reclen;
  }
  printf("getdents on a removed directory: %ld bytes, %d entries%s%s\n", n, count,
         n < 0 ? ", " : "", n < 0 ? strerror(errno) : "");
  close(d);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (posix_memalign((void**)&buf, 4096, SZ) != 0) return 3;
  const char* dir = argv[1];
  char sub[256];
  snprintf(sub, sizeof sub, "%s/od", dir);
  mkdir(sub, 0755);
  odirect(sub);
  snprintf(sub, sizeof sub, "%s/sl", dir);
  mkdir(sub, 0755);
  symlinks(sub);
  times(dir);
  removal(dir);
  fflush(stdout);
  return 0;
}
