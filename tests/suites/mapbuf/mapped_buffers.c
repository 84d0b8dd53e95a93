// Read and write calls whose user buffer is an untouched mapping: of the very file the call
// works on, of another file of the same kind, of a tmpfs file, of a System V segment; each
// as a private and a shared mapping, for a file on the current directory's file system, on
// /dev/shm and a memfd. The copies fault the buffer in while the call is under way (from
// the same file for "self"); each line gives the result and checksums of the file and of the
// buffer afterwards. "eof" lines map the file past its end: the copy stops there.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#define SIZE 65536
#define HALF 32768

static uint8_t pattern[4][SIZE];
static uint8_t scratch[2 * SIZE];

static const char *err_name(int e) {
  switch (e) {
    case EFAULT: return "EFAULT";
    case EINVAL: return "EINVAL";
    case EXDEV: return "EXDEV";
    case EBADF: return "EBADF";
    case ENOSYS: return "ENOSYS";
    case EIO: return "EIO";
    case ENOMEM: return "ENOMEM";
    default: return "other";
  }
}

static uint32_t fnv(const uint8_t *p, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
  return h;
}

// Every page starts with an offset (for the calls that take one from the buffer), then
// bytes that depend on the position and the file.
static void make_pattern(uint8_t *p, int seed) {
  for (size_t o = 0; o < SIZE; ++o) p[o] = (uint8_t)(o * 131 + seed * 17 + o / 4096);
  for (size_t k = 0; k < SIZE / 4096; ++k) {
    int64_t v = (int64_t)(512 * k + 16 * seed);
    memcpy(p + k * 4096, &v, 8);
  }
}

static void reset(int fd, int seed) {
  if (ftruncate(fd, SIZE) != 0 || pwrite(fd, pattern[seed], SIZE, 0) != SIZE) {
    perror("reset");
    exit(1);
  }
}

static int make_file(const char *kind, const char *name) {
  int fd;
  if (strcmp(kind, "memfd") == 0) {
    fd = (int)syscall(SYS_memfd_create, name, 0);
  } else {
    char path[128];
    snprintf(path, sizeof path, "%s/%s", strcmp(kind, "disk") == 0 ? "." : "/dev/shm", name);
    fd = open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    unlink(path);
  }
  if (fd < 0) {
    perror(name);
    exit(1);
  }
  return fd;
}

enum { READ, PREAD, READV, WRITE, PWRITE, WRITEV, SENDFILE, COPY_RANGE, CALLS };
static const char *call_names[CALLS] = {"read",   "pread",  "readv",    "write",
                                        "pwrite", "writev", "sendfile", "copy_file_range"};

// The call on `fd` with `buf`: data calls move HALF bytes between the file's second half
// and the buffer's first (for "eof", SIZE bytes between the file's start and the buffer's
// second half, which reaches past the end); sendfile and copy_file_range take their
// offsets from the buffer's pages 1 and 2.
static long run_call(int call, int fd, int src, uint8_t *buf, int eof) {
  uint8_t *b = eof ? buf + HALF : buf;
  size_t len = eof ? SIZE : HALF;
  off_t at = eof ? 0 : HALF;
  struct iovec iov = {b, len};
  switch (call) {
    case READ: lseek(fd, at, SEEK_SET); return read(fd, b, len);
    case PREAD: return pread(fd, b, len, at);
    case READV: lseek(fd, at, SEEK_SET); return readv(fd, &iov, 1);
    case WRITE: lseek(fd, at, SEEK_SET); return write(fd, b, len);
    case PWRITE: return pwrite(fd, b, len, at);
    case WRITEV: lseek(fd, at, SEEK_SET); return writev(fd, &iov, 1);
    case SENDFILE: lseek(fd, HALF, SEEK_SET); return sendfile(fd, src, (off_t *)(buf + 4096), 8192);
    case COPY_RANGE:
      return syscall(SYS_copy_file_range, src, (loff_t *)(buf + 4096), fd, (loff_t *)(buf + 8192),
                     8192, 0);
  }
  return -1;
}

static const char *kinds[] = {"disk", "shm", "memfd"};

int main(void) {
  for (int s = 0; s < 4; ++s) make_pattern(pattern[s], s + 1);
  for (int k = 0; k < 3; ++k) {
    const char *kind = kinds[k];
    int fd = make_file(kind, "target");
    int other = make_file(kind, "other");
    int src = make_file(kind, "source");
    int tmp = make_file("shm", "tmpfs");
    // Buffers: 0/1 self private/shared, 2/3 other, 4/5 tmpfs, 6 System V; 7/8 self past
    // the end (private/shared).
    static const char *buf_names[] = {"self-private",  "self-shared",  "other-private",
                                      "other-shared",  "tmpfs-private", "tmpfs-shared",
                                      "sysv",          "eof-private",  "eof-shared"};
    for (int bk = 0; bk < 9; ++bk) {
      for (int call = 0; call < CALLS; ++call) {
        const int eof = bk >= 7;
        if (eof && call >= SENDFILE) continue;
        reset(fd, 0);
        reset(other, 1);
        reset(src, 2);
        reset(tmp, 3);
        const size_t maplen = eof ? 2 * SIZE : SIZE;
        uint8_t *buf;
        int shmid = -1;
        if (bk == 6) {
          shmid = shmget(IPC_PRIVATE, SIZE, IPC_CREAT | 0600);
          buf = shmid < 0 ? MAP_FAILED : shmat(shmid, NULL, 0);
          if (buf == (void *)-1) buf = MAP_FAILED;
        } else {
          int mfd = bk < 2 || eof ? fd : bk < 4 ? other : tmp;
          int flags = (bk < 6 ? bk % 2 : bk - 7) ? MAP_SHARED : MAP_PRIVATE;
          buf = mmap(NULL, maplen, PROT_READ | PROT_WRITE, flags, mfd, 0);
        }
        if (buf == MAP_FAILED) {
          perror("buffer");
          return 1;
        }
        errno = 0;
        long r = run_call(call, fd, src, buf, eof);
        int e = errno;
        struct stat st;
        fstat(fd, &st);
        ssize_t got = pread(fd, scratch, sizeof scratch, 0);
        printf("%s %s %s: ", kind, buf_names[bk], call_names[call]);
        if (r < 0)
          printf("-%s", err_name(e));
        else
          printf("%ld", r);
        printf(" size %ld file %08x buffer %08x", (long)st.st_size,
               fnv(scratch, got > 0 ? (size_t)got : 0), fnv(buf, SIZE));
        if (call >= SENDFILE) {
          int64_t o1, o2;
          memcpy(&o1, buf + 4096, 8);
          memcpy(&o2, buf + 8192, 8);
          printf(" offsets %lld %lld", (long long)o1, (long long)o2);
        }
        printf("\n");
        if (bk == 6) {
          shmdt(buf);
          shmctl(shmid, IPC_RMID, NULL);
        } else {
          munmap(buf, maplen);
        }
      }
    }
    // A page read and written onto itself through a shared and a private mapping.
    for (int flags = 0; flags < 2; ++flags) {
      reset(fd, 0);
      uint8_t *buf = mmap(NULL, SIZE, PROT_READ | PROT_WRITE, flags ? MAP_SHARED : MAP_PRIVATE,
                          fd, 0);
      long w = pwrite(fd, buf + 4096, 8192, 4096);
      long r = pread(fd, buf + 16384, 8192, 16384);
      ssize_t got = pread(fd, scratch, SIZE, 0);
      printf("%s onto itself %s: pwrite %ld pread %ld file %08x buffer %08x\n", kind,
             flags ? "shared" : "private", w, r, fnv(scratch, got > 0 ? (size_t)got : 0),
             fnv(buf, SIZE));
      munmap(buf, SIZE);
    }
    close(fd);
    close(other);
    close(src);
    close(tmp);
  }
  return 0;
}
