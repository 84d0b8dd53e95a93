// The file-descriptor calls from a program's side: opening, the descriptor table, reading
// and writing, in-kernel copies, lengths, pipes and ioctl. Prints one line per check; Linux
// prints the reference text (fd_calls.expected).
//
//   fd_calls DIR          the checks, with files made in DIR (which must exist and be empty)
//   fd_calls guest        what only this kernel answers (pseudo-terminals, /dev/tty, the
//                         placeholder descriptors, the cases kept where Linux differs)
//   fd_calls bench DIR    open+close, 16 MiB write and read in 64 KiB calls ("BENCH" lines)
//   fd_calls -c ...       as the first process (/bin/sh): the checks in /fdtest/gcc, then
//                         /opt/fd/fd_calls-musl in /fdtest/musl, the guest lines and the
//                         benchmarks, each section between BEGIN-x and END-x lines.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// Directory that at() puts before each name. checks sets it, and so does main for the benchmark;
// guest uses fixed paths instead.
static char base[256];

// The vectored positional calls with flags, as raw calls (musl has no wrappers).
static long preadv2_(int fd, const struct iovec* v, int n, long off, int flags) {
  // The kernel takes the offset as a low and a high half. On a 64-bit system the low one holds all
  // of it, so the high one is 0. An offset of -1 means the file's own position.
  return syscall(SYS_preadv2, fd, v, n, off, 0, flags);
}
static long pwritev2_(int fd, const struct iovec* v, int n, long off, int flags) {
  return syscall(SYS_pwritev2, fd, v, n, off, 0, flags);
}

// Builds base/name in one of four static buffers used in turn, so a result stays valid for the
// next three calls and is overwritten by the fourth.
static const char* at(const char* name) {
  static char buf[4][320];
  static int i;
  i = (i + 1) % 4;
  snprintf(buf[i], sizeof buf[i], "%s/%s", base, name);
  return buf[i];
}

// Names instead of numbers keep the output comparable with the reference text. An error not listed
// prints as "E?" and so shows up as a difference.
static const char* ename(int e) {
  switch (e) {
    case EPERM: return "EPERM";
    case ENOENT: return "ENOENT";
    case EBADF: return "EBADF";
    case EAGAIN: return "EAGAIN";
    case EFAULT: return "EFAULT";
    case EEXIST: return "EEXIST";
    case ENOTDIR: return "ENOTDIR";
    case EISDIR: return "EISDIR";
    case EINVAL: return "EINVAL";
    case EMFILE: return "EMFILE";
    case ENOTTY: return "ENOTTY";
    case EFBIG: return "EFBIG";
    case ESPIPE: return "ESPIPE";
    case EPIPE: return "EPIPE";
    case ENOSYS: return "ENOSYS";
    case EOPNOTSUPP: return "EOPNOTSUPP";
    default: return "E?";
  }
}

// "name: value" or "name: -1 ENAME".
static long show(const char* name, long r) {
  // r has been computed by the time show is entered, and errno is read before printf runs, so the
  // name belongs to the call being checked. Functions that return an error number instead of
  // setting errno do not fit here.
  if (r < 0)
    printf("%s: -1 %s\n", name, ename(errno));
  else
    printf("%s: %ld\n", name, r);
  return r;
}
// Opens a file left by the gcc section, so that section has to run first.
static int ro_fd(void) { return open("/fdtest/gcc/a", O_RDONLY); }
static long pos(int fd) { return lseek(fd, 0, SEEK_CUR); }
// Measures by seeking to the end and then puts the position back, so a size can be printed between
// checks without disturbing them.
static long size_of(int fd) {
  long cur = pos(fd), end = lseek(fd, 0, SEEK_END);
  lseek(fd, cur, SEEK_SET);
  return end;
}
// 7 and 26 share no factor, so any 26 bytes in a row contain each letter once; seed shifts where
// the pattern starts.
static void fill(char* b, size_t n, int seed) {
  for (size_t i = 0; i < n; ++i) b[i] = (char)('a' + (i * 7 + seed) % 26);
}

static void opening(void) {
  // Fixes the creation mask, whatever the parent process had set.
  umask(022);
  int fd = open(at("a"), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  // Successful opens print "ok" rather than the descriptor, so these lines do not depend on which
  // number was free.
  printf("open creat: %s\n", fd >= 0 ? "ok" : ename(errno));
  show("write", write(fd, "hello world", 11));
  // The file was just made, so O_EXCL has to fail; fd stays open meanwhile.
  show("open excl", open(at("a"), O_WRONLY | O_CREAT | O_EXCL, 0600));
  show("open directory on a file", open(at("a"), O_RDONLY | O_DIRECTORY));
  show("open missing", open(at("missing"), O_RDONLY));
  // O_CREAT makes only the last part of a path, never the missing directory before it.
  show("open missing/x", open(at("missing/x"), O_RDONLY | O_CREAT, 0644));
  show("open write a directory", open(base, O_WRONLY));
  show("open empty path", open("", O_RDONLY));
  show("open file with a slash", open(at("a/"), O_RDONLY));
  show("open creat a directory", open(base, O_RDONLY | O_CREAT, 0644));
  show("open creat directory flag", open(at("nd"), O_RDWR | O_CREAT | O_DIRECTORY, 0644));
  show("truncate empty path", truncate("", 0));
  int d = open(base, O_RDONLY | O_DIRECTORY);
  printf("open directory: %s\n", d >= 0 ? "ok" : ename(errno));
  printf("F_GETFL directory: %#lx\n", (long)fcntl(d, F_GETFL));
  show("read directory", read(d, (char[4]){0}, 4));
  close(d);
  int r = open(at("ro-creat"), O_RDONLY | O_CREAT, 0640);
  printf("open rdonly creat: %s\n", r >= 0 ? "ok" : ename(errno));
  // O_CREAT does not add write access: the file was made by this very open, yet the descriptor is
  // read-only.
  show("write to read-only", write(r, "x", 1));
  close(r);
  int e = open(at("excl"), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0604);
  printf("open excl new: %s, F_GETFD %d\n", e >= 0 ? "ok" : ename(errno), fcntl(e, F_GETFD));
  close(e);
  close(fd);
  // Address 8 lies in the first page, which is normally unmapped. The raw call hands the pointer
  // straight to the kernel.
  show("open bad address", syscall(SYS_openat, AT_FDCWD, (char*)8, O_RDONLY, 0));
  show("open bad dirfd", openat(999, "x", O_RDONLY));
  int rel = open(base, O_RDONLY | O_DIRECTORY);
  int viafd = openat(rel, "a", O_RDONLY);
  // Zeroed and larger than the 5 bytes read, so the text is terminated for %s.
  char b[16] = {0};
  show("openat relative read", read(viafd, b, 5));
  printf("  got %s\n", b);
  // viafd is a regular file, so a relative path cannot start from it.
  show("openat non-directory dirfd", openat(viafd, "a", O_RDONLY));
  close(viafd);
  close(rel);
}

// Continues with file "a" as opening() left it, holding the 11 bytes "hello world".
static void reading_writing(void) {
  char b[64];
  int fd = open(at("a"), O_RDWR);
  show("lseek cur", pos(fd));
  show("lseek set 6", lseek(fd, 6, SEEK_SET));
  memset(b, 0, sizeof b);
  // From position 6 only "world" remains, so 5 bytes come back for the 63 asked. The 64th byte of
  // b stays zero as the terminator.
  show("read", read(fd, b, 63));
  printf("  got %s\n", b);
  show("read at end", read(fd, b, 63));
  show("read 0", read(fd, b, 0));
  // 11 - 5 puts the position at 6. The failing seeks that follow must not move it, which the
  // position printed after pread shows.
  show("lseek end -5", lseek(fd, -5, SEEK_END));
  show("lseek whence 7", lseek(fd, 0, 7));
  show("lseek set -1", lseek(fd, -1, SEEK_SET));
  show("lseek cur -100", lseek(fd, -100, SEEK_CUR));
  show("lseek bad fd", lseek(77, 0, SEEK_SET));
  memset(b, 0, sizeof b);
  show("pread 0", pread(fd, b, 5, 0));
  printf("  got %s, position %ld\n", b, pos(fd));
  // Writing one byte at 20 makes the file 21 bytes long, with zeros from 11 to 19, and leaves the
  // position at 6.
  show("pwrite 20", pwrite(fd, "X", 1, 20));
  // C does not fix the order in which the arguments are evaluated. It does not matter here,
  // because size_of restores the position.
  printf("  size %ld, position %ld\n", size_of(fd), pos(fd));
  show("pread -1", pread(fd, b, 5, -1));
  // The offset itself is valid, but offset plus length passes the largest 64-bit signed value.
  show("pwrite overflow", pwrite(fd, "X", 1, INT64_MAX));
  show("read bad buffer", syscall(SYS_read, fd, 16, 4));
  // The lowest address of the upper half of a 48-bit x86-64 address space, which belongs to the
  // kernel.
  show("read kernel buffer", syscall(SYS_read, fd, 0xffff800000000000ul, 4));
  // The buffer starts 3 bytes below 2^64, so start plus 8 wraps round to 5. A check that only
  // compared the end address would let it through.
  show("write wrapping buffer", syscall(SYS_write, fd, ~0ul - 2, 8));
  close(fd);

  int ap = open(at("app"), O_WRONLY | O_CREAT | O_APPEND, 0644);
  write(ap, "one\n", 4);
  show("append position", pos(ap));
  lseek(ap, 0, SEEK_SET);
  // O_APPEND moves each write to the end regardless of the seek: "two" lands at 4 and the position
  // becomes 8.
  write(ap, "two\n", 4);
  show("append after seek", pos(ap));
  printf("F_GETFL append: %#x\n", fcntl(ap, F_GETFL));
  // F_SETFL replaces the changeable flags as a set, so naming only O_NONBLOCK also switches
  // O_APPEND off.
  fcntl(ap, F_SETFL, O_NONBLOCK);
  printf("F_GETFL after F_SETFL nonblock: %#x\n", fcntl(ap, F_GETFL));
  lseek(ap, 0, SEEK_SET);
  // Without append the two bytes overwrite the start and the position becomes 2. The file keeps
  // its 8 bytes, so the next append ends at 13.
  write(ap, "TH", 2);
  show("write without append", pos(ap));
  fcntl(ap, F_SETFL, O_APPEND);
  write(ap, "four\n", 5);
  show("write with append again", pos(ap));
  close(ap);

  int v = open(at("vec"), O_RDWR | O_CREAT | O_TRUNC, 0644);
  // The empty middle element must be skipped, not taken as the end of the list: 3 + 0 + 5 gives 8
  // bytes.
  struct iovec iov[3] = {{"abc", 3}, {"", 0}, {"defgh", 5}};
  show("writev", writev(v, iov, 3));
  char x1[2], x2[10];
  struct iovec in[2] = {{x1, 2}, {x2, 10}};
  lseek(v, 0, SEEK_SET);
  show("readv", readv(v, in, 2));
  // Neither buffer is terminated, so the precision bounds what printf reads: 2 bytes in x1 and the
  // other 6 in x2.
  printf("  got %.2s|%.6s\n", x1, x2);
  // One element more than Linux's limit of 1024. All of them point at the same byte, since only
  // the count matters.
  static struct iovec many[1025];
  for (int i = 0; i < 1025; ++i) many[i] = (struct iovec){x2, 1};
  show("readv 1025", readv(v, many, 1025));
  // The limit itself is accepted; 8 bytes come back because the file holds no more.
  show("readv 1024", preadv(v, many, 1024, 0));
  // A length of 2^63 turns negative when taken as a signed size.
  struct iovec huge = {x2, (size_t)1 << 63};
  show("readv length 2^63", readv(v, &huge, 1));
  struct iovec bad = {(void*)0x10, 4};
  show("preadv bad vector", preadv(v, &bad, 1, 0));
  show("readv 0 vectors", readv(v, in, 0));
  // 8 bytes written at offset 4 make the file 12 bytes long, "abcdabcdefgh", exactly what the two
  // read buffers hold together.
  show("pwritev 4", pwritev(v, iov, 3, 4));
  show("preadv2 nowait", preadv2_(v, in, 2, 0, 8 /* RWF_NOWAIT */));
  show("preadv2 unknown flag", preadv2_(v, in, 2, 0, (int)0x80000000u));
  lseek(v, 1, SEEK_SET);
  // Reads "bc" at position 1 and moves on to 3. The write after it starts there and ends at 6, so
  // both calls use and advance the file's position.
  show("preadv2 -1", preadv2_(v, in, 1, -1, 0));
  printf("  got %.2s, position %ld\n", x1, pos(v));
  show("pwritev2 -1", pwritev2_(v, iov, 1, -1, 0));
  printf("  position %ld\n", pos(v));
  close(v);
}

static void copies(void) {
  static char big[10000];
  fill(big, sizeof big, 3);
  int src = open(at("src"), O_RDWR | O_CREAT | O_TRUNC, 0644);
  write(src, big, sizeof big);
  // A position other than 0 shows which calls use it and which use an explicit offset.
  lseek(src, 100, SEEK_SET);

  int out = open(at("sendfile"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  off_t off = 2;
  // With an offset pointer, off goes from 2 to 7 and the position stays at 100. The next call
  // passes NULL and moves the position to 107 instead.
  show("sendfile offset", sendfile(out, src, &off, 5));
  printf("  offset %ld, position %ld\n", (long)off, pos(src));
  show("sendfile position", sendfile(out, src, NULL, 7));
  printf("  position %ld\n", pos(src));
  close(out);

  int cp = open(at("copy"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  loff_t in_off = 0;
  // Asks for twice what the source holds, so the copy stops at 10000. The source position stays at
  // 107 because in_off was used.
  show("copy_file_range", copy_file_range(src, &in_off, cp, NULL, 20000, 0));
  printf("  in offset %ld, out position %ld, source position %ld\n", (long)in_off, pos(cp),
         pos(src));
  in_off = 0;
  show("copy_file_range flags 1", copy_file_range(src, &in_off, cp, NULL, 10, 1));
  // Bytes 0 to 99 and 50 to 149 of one file overlap, which is refused. With the target at 9000 the
  // ranges are apart and the same call is allowed.
  loff_t a = 0, b2 = 50;
  show("copy_file_range overlap", copy_file_range(src, &a, src, &b2, 100, 0));
  a = 0, b2 = 9000;
  show("copy_file_range same file apart", copy_file_range(src, &a, src, &b2, 100, 0));
  close(cp);

  int p[2];
  pipe(p);
  in_off = 10;
  show("splice file to pipe", splice(src, &in_off, p[1], NULL, 300, 0));
  int so = open(at("spliced"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Takes the 300 bytes waiting in the pipe and returns instead of blocking for the rest of the
  // 1000.
  show("splice pipe to file", splice(p[0], NULL, so, NULL, 1000, 0));
  // splice needs a pipe on at least one side.
  show("splice file to file", splice(src, NULL, so, NULL, 10, 0));
  show("splice into read end", splice(src, NULL, p[0], NULL, 10, 0));
  show("splice bad flags", splice(src, NULL, p[1], NULL, 10, 0x10));
  int sa = open(at("spliced"), O_WRONLY | O_APPEND);
  // Puts data in the pipe first, so that the answer depends on the append flag and not on an empty
  // pipe, where the call could block.
  write(p[1], "xyz", 3);
  show("splice into append", splice(p[0], NULL, sa, NULL, 3, 0));
  close(sa);
  close(so);
  close(p[0]);
  close(p[1]);
  close(src);
}

static void lengths(void) {
  int fd = open(at("len"), O_RDWR | O_CREAT | O_TRUNC, 0644);
  static char k[1000];
  fill(k, sizeof k, 1);
  write(fd, k, sizeof k);
  // The range lies inside the 1000 bytes already there, so the size must not change. The next call
  // reaches 1000 + 1048 and grows the file to 2048.
  show("fallocate 0+100", fallocate(fd, 0, 0, 100));
  printf("  size %ld\n", size_of(fd));
  show("fallocate 1000+1048", fallocate(fd, 0, 1000, 1048));
  printf("  size %ld\n", size_of(fd));
  show("fallocate length 0", fallocate(fd, 0, 0, 0));
  show("fallocate offset -1", fallocate(fd, 0, -1, 10));
  show("fallocate overflow", fallocate(fd, 0, INT64_MAX, 10));
  show("ftruncate 300", ftruncate(fd, 300));
  printf("  size %ld\n", size_of(fd));
  show("ftruncate -1", ftruncate(fd, -1));
  // Changes the length by path while fd is open; the size read through fd must follow.
  show("truncate 5000", truncate(at("len"), 5000));
  printf("  size %ld\n", size_of(fd));
  show("truncate -1", truncate(at("len"), -1));
  show("truncate missing", truncate(at("nothing"), 1));
  show("truncate directory", truncate(base, 1));
  show("fsync", fsync(fd));
  show("fdatasync", fdatasync(fd));
  show("fsync bad fd", fsync(99));
  show("fadvise", posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL));
  // posix_fadvise returns the error number itself and leaves errno alone, so the value is printed
  // directly instead of through show.
  printf("fadvise advice 6: %d\n", posix_fadvise(fd, 0, 0, 6));
  close(fd);
}

static void descriptors(void) {
  // The numbers printed below rely on the table fresh_table emptied and on the earlier groups
  // having closed what they opened.
  int fd = open(at("a"), O_WRONLY);
  printf("F_GETFL wronly: %#x\n", fcntl(fd, F_GETFL));
  int rw = open(at("a"), O_RDWR | O_NONBLOCK);
  printf("F_GETFL rdwr nonblock: %#x\n", fcntl(rw, F_GETFL));
  show("dup2 same", dup2(fd, fd));
  // Equal numbers still require an open descriptor. dup3, unlike dup2, refuses equal numbers even
  // when the descriptor is open.
  show("dup2 closed", dup2(500, 500));
  show("dup3 same", dup3(fd, fd, 0));
  // 5000 lies beyond the limit of 1024 set by fresh_table.
  show("dup3 to 5000", dup3(0, 5000, 0));
  show("dup3 flags", syscall(SYS_dup3, fd, 40, 1));
  show("dup3 cloexec", syscall(SYS_dup3, fd, 40, O_CLOEXEC));
  show("F_GETFD 40", fcntl(40, F_GETFD));
  // dup2 replaces the open file at 40 and clears its close-on-exec mark, so F_GETFD goes from 1 to
  // 0 and F_GETFL now shows rw's flags.
  show("dup2 onto 40", dup2(rw, 40));
  show("F_GETFD 40 after dup2", fcntl(40, F_GETFD));
  printf("F_GETFL 40: %#x\n", fcntl(40, F_GETFL));
  // F_DUPFD gives the lowest free number from 10 up, so the three calls return 10, 11 and 12.
  show("F_DUPFD 10", fcntl(fd, F_DUPFD, 10));
  show("F_DUPFD 10 again", fcntl(fd, F_DUPFD, 10));
  show("F_DUPFD_CLOEXEC 10", fcntl(fd, F_DUPFD_CLOEXEC, 10));
  show("F_GETFD 12", fcntl(12, F_GETFD));
  show("F_SETFD 12", fcntl(12, F_SETFD, 0));
  show("F_GETFD 12 after", fcntl(12, F_GETFD));
  show("F_DUPFD -1", fcntl(fd, F_DUPFD, -1));
  show("F_DUPFD 5000", fcntl(fd, F_DUPFD, 5000));
  show("F_GETFD closed", fcntl(300, F_GETFD));
  show("fcntl unknown", fcntl(fd, 9999));
  // The descriptor is looked up before the command, so a closed one gives EBADF even for an
  // unknown command.
  show("fcntl unknown bad fd", fcntl(300, 9999));
  show("F_ADD_SEALS", fcntl(fd, F_ADD_SEALS, 1));
  struct flock lk = {.l_type = F_WRLCK, .l_whence = SEEK_SET};
  show("F_SETLK", fcntl(fd, F_SETLK, &lk));
  show("F_SETLK bad fd", fcntl(300, F_SETLK, &lk));
  lk.l_type = F_RDLCK;
  // A process's own record locks never conflict with its requests, so the write lock taken through
  // fd is not reported and l_type comes back as F_UNLCK.
  show("F_GETLK", fcntl(rw, F_GETLK, &lk));
  printf("  l_type %d\n", lk.l_type);
  show("flock", flock(fd, LOCK_EX));
  show("close -1", close(-1));
  // 1024 is the first number past the table.
  show("close 1024", close(1024));
  show("close empty", close(300));
  show("close_range bad flags", syscall(SYS_close_range, 3, 10, 1));
  // Flag 4 is CLOSE_RANGE_CLOEXEC: descriptors are marked, not closed, so 40 must still answer
  // afterwards.
  show("close_range 20 1000 cloexec", syscall(SYS_close_range, 20, 1000, 4));
  show("F_GETFD 40 marked", fcntl(40, F_GETFD));
  // Closes the duplicates at 10, 11, 12 and 40 together. Numbers in the range that are not open
  // are no error.
  show("close_range 10 1000", syscall(SYS_close_range, 10, 1000, 0));
  show("F_GETFD 10 closed", fcntl(10, F_GETFD));
  show("close_range 500 600", syscall(SYS_close_range, 500, 600, 0));
  // The last number ~0 means "to the end" (closefrom); so does any number past the table.
  show("close_range 500 ~0", syscall(SYS_close_range, 500, ~0u, 0));
  show("close_range 2^31 2^31+1", syscall(SYS_close_range, 0x80000000u, 0x80000001u, 0));
  show("close_range 5 4", syscall(SYS_close_range, 5, 4, 0));
  show("dup", dup(fd));
  close(fd);
  close(rw);
}

static void pipes(void) {
  int p[2];
  show("pipe2 nonblock", pipe2(p, O_NONBLOCK));
  char b[8];
  show("read empty nonblocking", read(p[0], b, 8));
  printf("F_GETFL ends: %#x %#x\n", fcntl(p[0], F_GETFL), fcntl(p[1], F_GETFL));
  show("F_GETPIPE_SZ", fcntl(p[1], F_GETPIPE_SZ));
  // Linux rounds the size up to a power of two of at least a page, so 5000 becomes 8192, and the
  // call returns the size it set.
  show("F_SETPIPE_SZ 5000", fcntl(p[1], F_SETPIPE_SZ, 5000));
  show("write", write(p[1], "abc", 3));
  int n = 0;
  // FIONREAD counts the unread bytes, here 3, without consuming them, so the read that follows
  // still gets all three.
  show("FIONREAD", ioctl(p[0], FIONREAD, &n));
  printf("  %d\n", n);
  show("read", read(p[0], b, 8));
  int off = 0;
  // A zero value clears O_NONBLOCK, on the read end alone, as each end has its own status flags.
  show("FIONBIO 0", ioctl(p[0], FIONBIO, &off));
  printf("F_GETFL read end: %#x\n", fcntl(p[0], F_GETFL));
  show("pipe2 bad flags", pipe2(p, 1));
  show("pipe2 bad address", syscall(SYS_pipe2, (int*)8, 0));
  int q[2];
  show("pipe2 cloexec", pipe2(q, O_CLOEXEC | O_DIRECT));
  printf("  F_GETFD %d %d\n", fcntl(q[0], F_GETFD), fcntl(q[1], F_GETFD));
  // Overwrites q with a new pair; the position checks below run on this one.
  show("pipe", pipe(q + 0));
  int fd = open(at("a"), O_RDONLY);
  struct winsize ws;
  show("TIOCGWINSZ on a file", ioctl(fd, TIOCGWINSZ, &ws));
  show("ioctl bad fd", ioctl(99, TIOCGWINSZ, &ws));
  // A pipe has no position.
  show("pread on a pipe", pread(q[0], b, 1, 0));
  show("pwrite on a pipe", pwrite(q[1], b, 1, 0));
  show("lseek on a pipe", lseek(q[0], 0, SEEK_SET));
  // Made as a raw call because the C wrapper returns the error number, which show would print as a
  // success.
  show("fadvise on a pipe", syscall(SYS_fadvise64, q[0], 0, 0, 0));
}

// Only this kernel: the pseudo-terminals, /dev/tty, the placeholders and the cases kept as
// the system has them where Linux answers otherwise.
static void guest(void) {
  // O_NOCTTY keeps these opens from making a terminal the controlling one. The files under
  // /fdtest/gcc used further down must already exist.
  int m0 = open("/dev/ptmx", O_RDWR | O_NOCTTY);
  int m1 = open("/dev/ptmx", O_RDWR | O_NOCTTY);
  // Preset to 99, so a number the ioctl did not fill in stands out.
  unsigned n0 = 99, n1 = 99;
  ioctl(m0, TIOCGPTN, &n0);
  ioctl(m1, TIOCGPTN, &n1);
  printf("ptmx: %s %s, numbers %u %u\n", m0 >= 0 ? "ok" : ename(errno),
         m1 >= 0 ? "ok" : ename(errno), n0, n1);
  int unlock = 0;
  // A new slave starts locked and cannot be opened on Linux until the lock is cleared with 0. The
  // path pts/0 assumes that m0 got number 0.
  ioctl(m0, TIOCSPTLCK, &unlock);
  int s0 = open("/dev/pts/0", O_RDWR | O_NOCTTY);
  printf("pts/0: %s\n", s0 >= 0 ? "ok" : ename(errno));
  // The newline completes a line, which a slave in the usual line mode needs before a read
  // returns.
  show("write master", write(m0, "ping\n", 5));
  char b[16] = {0};
  show("read slave", read(s0, b, sizeof b - 1));
  int t = open("/dev/tty", O_RDWR);
  printf("tty: %s\n", t >= 0 ? "ok" : ename(errno));
  show("write tty", write(t, "tty line\n", 9));
  printf("F_GETFL tty: %#x\n", fcntl(t, F_GETFL));
  show("lseek tty", lseek(t, 5, SEEK_SET));
  // Even with nothing to write, the descriptor is one that is not open.
  show("pwrite 0 on a closed fd", pwrite(300, "x", 0, 0));
  show("lseek whence 3", lseek(ro_fd(), 0, 3));
  int src = open("/fdtest/gcc/src", O_RDONLY);
  // Far past the end of the 10000-byte source. If the offset were cut to 32 bits it would become
  // 0, and five bytes of the file would appear on standard output.
  off_t off = (off_t)1 << 32;
  show("sendfile offset 2^32", sendfile(1, src, &off, 5));
  show("F_GETPIPE_SZ on a file", fcntl(src, F_GETPIPE_SZ));
  int ro = open("/fdtest/gcc/a", O_RDONLY);
  show("ftruncate read-only", ftruncate(ro, 1));
  int p[2];
  pipe(p);
  int d = syscall(SYS_timerfd_create, 1, 0);
  printf("timerfd_create: %s\n", d >= 0 ? "ok" : ename(errno));
  show("read placeholder", read(d, b, 8));
  show("splice placeholder", splice(d, NULL, p[1], NULL, 8, 0));
}

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}
static uint64_t rdtsc(void) {
  uint32_t lo, hi;
  // The counter arrives in two 32-bit halves, EDX high and EAX low. volatile keeps the compiler
  // from merging or dropping reads.
  __asm__ volatile("rdtsc" : "=a"(lo), "=d"(hi));
  return ((uint64_t)hi << 32) | lo;
}

static void bench(void) {
  const char* f = at("bench");
  // Makes the file beforehand, so the timed loop opens an existing one and does not measure its
  // creation.
  int fd = open(f, O_RDWR | O_CREAT | O_TRUNC, 0644);
  close(fd);
  enum { OPENS = 2000 };
  // Reads the cycle counter and then the clock, in the same order at both ends, so the two
  // intervals cover nearly the same work.
  uint64_t c0 = rdtsc(), t0 = now_ns();
  for (int i = 0; i < OPENS; ++i) close(open(f, O_RDONLY));
  uint64_t c1 = rdtsc(), t1 = now_ns();
  printf("BENCH open+close: %lu cycles, %lu ns per pair\n", (unsigned long)((c1 - c0) / OPENS),
         (unsigned long)((t1 - t0) / OPENS));
  static char buf[65536];
  fill(buf, sizeof buf, 5);
  const size_t total = 16u << 20;
  fd = open(f, O_RDWR | O_TRUNC);
  t0 = now_ns();
  // 16 MiB in 64 KiB steps makes 256 writes.
  for (size_t done = 0; done < total; done += sizeof buf) write(fd, buf, sizeof buf);
  t1 = now_ns();
  // The + 1 avoids dividing by zero on a coarse clock. At 8000000 ns, 16 * 10^9 / 8000001 gives
  // 1999 MiB/s.
  printf("BENCH write 16 MiB in 64 KiB calls: %lu MiB/s\n",
         (unsigned long)(16ull * 1000000000ull / (t1 - t0 + 1)));
  lseek(fd, 0, SEEK_SET);
  t0 = now_ns();
  size_t got = 0;
  for (;;) {
    long n = read(fd, buf, sizeof buf);
    // Ends at the end of the file or on an error; the byte count printed afterwards tells which,
    // as a full read gives 16777216.
    if (n <= 0) break;
    got += (size_t)n;
  }
  t1 = now_ns();
  printf("BENCH read 16 MiB in 64 KiB calls: %lu MiB/s (%zu bytes)\n",
         (unsigned long)(16ull * 1000000000ull / (t1 - t0 + 1)), got);
  close(fd);
}

// Descriptors from 3 on closed and at most 1024 of them, as the first process has it.
static void fresh_table(void) {
  // Errors from numbers that are not open are ignored. 0 to 2 are kept for input and output.
  for (int fd = 3; fd < 4096; ++fd) close(fd);
  // Sets soft and hard limits alike, so that checks with numbers such as 1024 and 5000 give the
  // same answer wherever the program runs.
  struct rlimit rl = {1024, 1024};
  setrlimit(RLIMIT_NOFILE, &rl);
}

static void checks(const char* dir) {
  fresh_table();
  snprintf(base, sizeof base, "%s", dir);
  setvbuf(stdout, NULL, _IOLBF, 0);
  // The order matters: opening() makes "a", which reading_writing(), descriptors() and pipes() use
  // again.
  opening();
  reading_writing();
  copies();
  lengths();
  descriptors();
  pipes();
  fflush(stdout);
}

static void section(const char* name, void (*f)(void)) {
  printf("BEGIN-%s\n", name);
  // Flushed before f runs, because the musl section's child writes to the same output itself and
  // its lines would otherwise come before the BEGIN line.
  fflush(stdout);
  f();
  fflush(stdout);
  printf("END-%s\n", name);
  fflush(stdout);
}

static void run_musl(void) {
  pid_t c = fork();
  if (c == 0) {
    // The directory as first argument makes the other build run its checks there. It gets an empty
    // environment.
    char* argv[] = {"fd_calls-musl", "/fdtest/musl", NULL};
    execve("/opt/fd/fd_calls-musl", argv, (char*[]){NULL});
    // Reached only if execve fails. _exit skips the stdio cleanup, so the child does not print
    // output buffered by the parent.
    _exit(127);
  }
  int st = 0;
  // Waits for the child, so the END line follows all of its output.
  waitpid(c, &st, 0);
}
static void run_gcc(void) { checks("/fdtest/gcc"); }
static void run_bench(void) { bench(); }

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  if (argc >= 2 && strcmp(argv[1], "-c") == 0) {
    snprintf(base, sizeof base, "/fdtest");
    section("gcc", run_gcc);
    section("musl", run_musl);
    section("guest", guest);
    // The gcc section has changed base to /fdtest/gcc through checks, so it is set back before the
    // benchmark makes its file.
    snprintf(base, sizeof base, "/fdtest");
    section("bench", run_bench);
    return 0;
  }
  if (argc >= 2 && strcmp(argv[1], "guest") == 0) {
    guest();
    return 0;
  }
  if (argc >= 3 && strcmp(argv[1], "bench") == 0) {
    snprintf(base, sizeof base, "%s", argv[2]);
    bench();
    return 0;
  }
  if (argc < 2) {
    fprintf(stderr, "usage: fd_calls DIR | guest | bench DIR\n");
    return 2;
  }
  checks(argv[1]);
  return 0;
}
