/* The memory-mapping calls as a Linux program sees them: mremap to a chosen address, the
   program break given back and taken again, SIGBUS past the end of a mapped file, /dev/zero,
   the mlock calls, MAP_FIXED inside a page, mprotect of present pages, /proc/self/maps and
   the sizes in /proc/self/stat, and glibc's view of the main thread's stack. Every line is
   a fact the program checked itself ("... yes"), or a call's answer; addresses are never
   printed. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef MREMAP_FIXED
#define MREMAP_FIXED 2
#endif

/* Set from sysconf at the top of main, before any test runs, because lengths, offsets and page
   addresses in the tests are multiples of it. */
static long pg;
/* Armed by touch and jumped to by on_fault, so an access that is expected to fault has to go
   through touch. */
static sigjmp_buf jump;
/* Written in the signal handler and read after the jump back; volatile keeps the compiler from
   reusing older values. touch clears only last_sig, so last_code and last_addr mean something only
   when the latest touch returned a signal. */
static volatile int last_sig, last_code;
static void* volatile last_addr;

/* Records the fault for touch, then leaves by jumping. A plain return would run the faulting
   instruction again and raise the same signal without end. */
static void on_fault(int sig, siginfo_t* si, void* uc) {
  (void)uc;
  last_sig = sig;
  last_code = si->si_code;
  last_addr = si->si_addr;
  siglongjmp(jump, 1);
}

/* The signal an access raises (0 for none), with its code and address kept. */
static int touch(volatile char* p, int write) {
  /* An access that succeeds never reaches the handler, so without this reset the signal of an
     earlier touch would be returned. */
  last_sig = 0;
  /* The first pass returns 0 and makes the access. After a fault, siglongjmp makes sigsetjmp
     return 1, which skips the access and goes on to the return. */
  if (sigsetjmp(jump, 1) == 0) {
    /* A write that succeeds leaves the value 1 in the byte, so callers compare a byte's contents
       before they touch it for writing, or look at a neighbouring byte afterwards. */
    if (write)
      *p = 1;
    else
      (void)*p;
  }
  return last_sig;
}

static const char* yes(int c) { return c ? "yes" : "no"; }
/* Callers pass 0 for a call that worked, since a successful call does not reset errno. Codes
   outside the list print as "other". */
static const char* err_name(int e) {
  switch (e) {
    case 0:
      return "0";
    case EINVAL:
      return "EINVAL";
    case ENOMEM:
      return "ENOMEM";
    case EFAULT:
      return "EFAULT";
    case EPERM:
      return "EPERM";
    case ENOENT:
      return "ENOENT";
    case ENODEV:
      return "ENODEV";
    case EBADF:
      return "EBADF";
    default:
      return "other";
  }
}
/* "0" for a call that returned 0, else its errno's name. */
static const char* rc(long r) { return r == 0 ? "0" : err_name(errno); }

static char* map_anon(size_t len, int prot, int flags) {
  return mmap(0, len, prot, flags | MAP_ANONYMOUS, -1, 0);
}

/* The moves build on each other: a goes to dst, its first page then goes back to a and grows, and
   its second page goes to the fourth page of dst. A changed step therefore shifts the layout that
   the later checks rely on. */
static void mremap_fixed(void) {
  /* Three pages, the middle one read-only, moved to a place that was mapped before. */
  char* a = map_anon(3 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  /* One page more than is moved: the fourth stays read-only and shows whether the move disturbed
     memory beyond its target. */
  char* dst = map_anon(4 * pg, PROT_READ, MAP_PRIVATE);
  memset(a, 'a', pg);
  memset(a + pg, 'b', pg);
  a[2 * pg] = 'c';
  /* Changing the middle page splits the range into three areas, so the move below is asked to
     carry several areas with different protections. */
  mprotect(a + pg, pg, PROT_READ);
  char* m = mremap(a, 3 * pg, 3 * pg, MREMAP_MAYMOVE | MREMAP_FIXED, dst);
  printf("mremap fixed: at the address asked: %s\n", yes(m == dst));
  printf("mremap fixed: bytes kept: %s\n",
         yes(m == dst && m[0] == 'a' && m[pg - 1] == 'a' && m[pg] == 'b' && m[2 * pg] == 'c'));
  /* The two successful writes store 1 at the start of the first and third pages, so this has to
     come after the check of the bytes. The middle page keeps its 'b' because its write is meant to
     fault. */
  printf("mremap fixed: read-only page stays read-only: %s\n",
         yes(touch(m + pg, 1) == SIGSEGV && touch(m, 1) == 0 && touch(m + 2 * pg, 1) == 0));
  printf("mremap fixed: old range gone: %s\n", yes(touch(a, 0) == SIGSEGV));
  printf("mremap fixed: page after it untouched: %s\n",
         yes(touch(dst + 3 * pg, 0) == 0 && touch(dst + 3 * pg, 1) == SIGSEGV));
  /* Grown while moved: the new pages read zero. */
  char* g = mremap(m, pg, 2 * pg, MREMAP_MAYMOVE | MREMAP_FIXED, a);
  /* Looks at g[1] rather than g[0], because the write check above replaced the first byte of this
     page with 1. */
  printf("mremap fixed growing: bytes kept, new page zero: %s\n",
         yes(g == a && g[1] == 'a' && g[pg] == 0 && g[2 * pg - 1] == 0));
  /* Shrunk while moved: the tail is gone. */
  char* s = mremap(m + pg, 2 * pg, pg, MREMAP_MAYMOVE | MREMAP_FIXED, dst + 3 * pg);
  /* The old length is two pages and the new one is one: the page at m + pg lands on the spare
     fourth page, and the page at m + 2 * pg must be gone. */
  printf("mremap fixed shrinking: first page moved, rest unmapped: %s\n",
         yes(s == dst + 3 * pg && s[0] == 'b' && touch(m + 2 * pg, 0) == SIGSEGV));
  errno = 0;
  printf("mremap fixed without maymove: %s\n",
         err_name(mremap(a, pg, pg, MREMAP_FIXED, dst) == MAP_FAILED ? errno : 0));
  errno = 0;
  /* The old range is a to a + 2 * pg and the new one a + pg to a + 3 * pg, so they share the page
     at a + pg. */
  printf("mremap fixed onto itself: %s\n",
         err_name(mremap(a, 2 * pg, 2 * pg, MREMAP_MAYMOVE | MREMAP_FIXED, a + pg) == MAP_FAILED
                      ? errno
                      : 0));
  errno = 0;
  printf("mremap fixed to an address inside a page: %s\n",
         err_name(mremap(a, pg, pg, MREMAP_MAYMOVE | MREMAP_FIXED, dst + 1) == MAP_FAILED ? errno
                                                                                          : 0));
  munmap(a, 2 * pg);
  /* By now only the fourth page is still in use here if the moves worked; munmap accepts a range
     with holes. */
  munmap(dst, 4 * pg);
}

/* A shared mapping moved (and grown) stays shared with a child that maps the same memory. */
static void mremap_shared(void) {
  /* The pipes fix the order: the parent moves and writes, then sends a byte; the child checks,
     writes its own bytes and answers; only then does the parent look. Without this, either side
     could read before the other has written. */
  int to_child[2], to_parent[2];
  char c;
  /* Anonymous shared memory, moved with FIXED, then without. */
  char* sh = map_anon(pg, PROT_READ | PROT_WRITE, MAP_SHARED);
  /* Gives the fixed move a destination the process owns, so that it cannot land on an unrelated
     mapping. */
  char* place = map_anon(pg, PROT_READ, MAP_PRIVATE);
  /* A file of two pages, mapped one page at first. */
  int fd = open("mremap-shared.bin", O_RDWR | O_CREAT | O_TRUNC, 0600);
  /* The file has both pages from the start, so growing the one-page mapping reaches real file
     bytes instead of running past the end. */
  ftruncate(fd, 2 * pg);
  char* f = mmap(0, pg, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  pipe(to_child);
  pipe(to_parent);
  /* The fork comes before the moves, so the child keeps the anonymous page at its old address
     while the parent's mapping travels. */
  pid_t pid = fork();
  if (pid == 0) {
    /* The inherited f covers one page only, so the child maps the file afresh to reach the second
       page. */
    char* whole = mmap(0, 2 * pg, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    /* Blocks until the parent has written. The byte read is only a signal, and c is then reused
       for the verdict. */
    read(to_child[0], &c, 1);
    c = sh[0] == 'P' && whole[pg] == 'Q' ? 'y' : 'n';
    sh[1] = 'C';
    whole[pg + 1] = 'D';
    write(to_parent[1], &c, 1);
    _exit(0);
  }
  char* moved = mremap(sh, pg, pg, MREMAP_MAYMOVE | MREMAP_FIXED, place);
  /* Both anonymous moves use MREMAP_FIXED: first to place, then back to the address that the first
     move left free. */
  char* moved2 = mremap(moved, pg, pg, MREMAP_MAYMOVE | MREMAP_FIXED, sh);
  char* grown = mremap(f, pg, 2 * pg, MREMAP_MAYMOVE);
  int ok = moved == place && moved2 == sh && grown != MAP_FAILED;
  /* The writes are skipped if a move failed, but the byte is still sent below, so the child does
     not wait forever and the result lines print "no". */
  if (ok) {
    moved2[0] = 'P';
    grown[pg] = 'Q';
  }
  write(to_child[1], "g", 1);
  read(to_parent[0], &c, 1);
  waitpid(pid, 0, 0);
  printf("shared memory moved: child sees parent's write: %s\n", yes(ok && c == 'y'));
  printf("shared memory moved: parent sees child's write: %s\n",
         yes(ok && moved2[1] == 'C' && grown[pg + 1] == 'D'));
  /* The file holds what went through the grown mapping. */
  char buf[2] = {0, 0};
  /* Reads through the descriptor at offset pg: the parent's 'Q' at that offset and the child's 'D'
     right after it. */
  pread(fd, buf, 2, pg);
  printf("shared file mapping grown: file holds the writes: %s\n",
         yes(buf[0] == 'Q' && buf[1] == 'D'));
  close(fd);
  unlink("mremap-shared.bin");
}

/* The program break through the system call (musl's brk() refuses to move it). */
static char* sys_brk(char* to) { return (char*)syscall(SYS_brk, to); }

/* The raw call answers with the resulting break, and with the unchanged one when it refuses, so
   success is tested by comparing the answer with the address asked for. */
static void brk_zero(void) {
  char* top = sys_brk(0);
  /* Rounds up to a page boundary, so that shrinking to base drops whole pages. With 4096-byte
     pages, 0x1234 becomes 0x2000 and 0x2000 stays as it is. */
  char* base = (char*)(((uintptr_t)top + pg - 1) & ~(uintptr_t)(pg - 1));
  int ok = sys_brk(base + 3 * pg) == base + 3 * pg;
  /* Fills the pages with a nonzero byte, so that old contents surviving the shrink would show up
     in the zero check. */
  if (ok) memset(base, 0x5a, 3 * pg);
  ok = ok && sys_brk(base) == base && sys_brk(base + 3 * pg) == base + 3 * pg;
  int zero = ok;
  /* Testing ok in the loop condition keeps it from reading pages that a refused call never
     provided. */
  for (long i = 0; ok && i < 3 * pg; ++i) zero &= base[i] == 0;
  printf("brk shrunk and grown again reads zero pages: %s\n", yes(zero));
  sys_brk(top);
}

static void sigbus_past_end(void) {
  int fd = open("sigbus.bin", O_RDWR | O_CREAT | O_TRUNC, 0600);
  char data[100];
  memset(data, 'x', sizeof data);
  /* With 4096-byte pages, the second page holds four file bytes at indexes 0 to 3, so index 3
     reads 'x' and index 4 is the first zero past the end. The third mapped page lies wholly beyond
     the file. */
  for (int i = 0; i < 41; ++i) write(fd, data, sizeof data); /* 4100 bytes: into page 1 */
  char* sh = mmap(0, 3 * pg, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  char* pr = mmap(0, 3 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  char* pw = mmap(0, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  printf("last page of the file readable, zero past the end: %s\n",
         yes(touch(sh + pg + 3, 0) == 0 && sh[pg + 3] == 'x' && sh[pg + 4] == 0 &&
             touch(pr + pg + 4, 0) == 0 && pr[2 * pg - 1] == 0));
  /* The odd offset of 5 shows whether the reported address is the exact byte and not just the
     start of the page. */
  int s = touch(sh + 2 * pg + 5, 0);
  printf("shared mapping, page past the end: %s code %s address exact %s\n",
         s == SIGBUS    ? "SIGBUS"
         : s == SIGSEGV ? "SIGSEGV"
                        : "none",
         last_code == BUS_ADRERR ? "BUS_ADRERR" : "other", yes(last_addr == sh + 2 * pg + 5));
  /* A write this time: a private mapping still needs the file's page to copy from, and there is
     none past the end. */
  s = touch(pr + 2 * pg, 1);
  printf("private mapping, page past the end: %s code %s address exact %s\n",
         s == SIGBUS    ? "SIGBUS"
         : s == SIGSEGV ? "SIGSEGV"
                        : "none",
         last_code == BUS_ADRERR ? "BUS_ADRERR" : "other", yes(last_addr == pr + 2 * pg));
  /* Truncated to 100 bytes: the second page, read before (written through pw: a private
     copy), is past the end now. */
  touch(pw + pg + 1, 1);
  ftruncate(fd, 100);
  /* Holds the address of each pointer variable, hence the double step in *after[i].map below. */
  const struct {
    const char* what;
    char** map;
  } after[] = {{"shared mapping", &sh}, {"private mapping, page read", &pr},
               {"private mapping, page written", &pw}};
  for (size_t i = 0; i < sizeof after / sizeof after[0]; ++i) {
    s = touch(*after[i].map + pg, 0);
    /* Prints "-" when nothing was raised, because last_code would still hold the code of an
       earlier fault. */
    printf("%s after truncation: %s code %s\n", after[i].what,
           s == SIGBUS    ? "SIGBUS"
           : s == SIGSEGV ? "SIGSEGV"
                          : "none",
           s == 0 ? "-" : last_code == BUS_ADRERR ? "BUS_ADRERR" : "other");
  }
  /* Index 99 is the last byte kept. Index 100 held 'x' before the truncation, so reading zero
     there shows that the rest of the page was cleared. */
  printf("first page still readable after truncation: %s\n",
         yes(touch(sh + 99, 0) == 0 && sh[99] == 'x' && sh[100] == 0 && touch(pr + 99, 0) == 0 &&
             pr[99] == 'x' && pr[100] == 0));
  munmap(pw, 2 * pg);
  munmap(sh, 3 * pg);
  munmap(pr, 3 * pg);
  close(fd);
  unlink("sigbus.bin");
}

static void dev_zero(void) {
  int fd = open("/dev/zero", O_RDWR);
  char* p = mmap(0, 2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  int ok = p != MAP_FAILED;
  printf("/dev/zero private map: %s\n", ok ? "0" : err_name(errno));
  char* s = mmap(0, pg, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  printf("/dev/zero shared map: %s\n", s != MAP_FAILED ? "0" : err_name(errno));
  /* The mappings outlive the descriptor, so closing it here does not affect the checks that
     follow. */
  close(fd);
  if (!ok || s == MAP_FAILED) return;
  printf("/dev/zero private map reads zero: %s\n", yes(p[0] == 0 && p[2 * pg - 1] == 0));
  /* Written before the fork so that both processes start from 'p'; the child's 'c' must then go to
     a copy of its own. */
  p[0] = 'p';
  pid_t pid = fork();
  if (pid == 0) {
    s[0] = 'z';
    p[0] = 'c';
    _exit(0);
  }
  /* Waiting for the child to end guarantees that its stores were made before the parent looks at
     either mapping. */
  waitpid(pid, 0, 0);
  printf("/dev/zero shared map shared across fork: %s\n", yes(s[0] == 'z'));
  printf("/dev/zero private map private across fork: %s\n", yes(p[0] == 'p'));
  munmap(p, 2 * pg);
  munmap(s, pg);
}

/* Arguments the memory calls refuse, each with Linux's errno ("0" for a call that works). */
#define ROW(label, expr)                                      \
  do {                                                        \
    errno = 0;                                                \
    const long r_ = (long)(expr);                             \
    printf("%s: %s\n", label, err_name(r_ == -1 ? errno : 0)); \
  } while (0)
/* Most rows use raw system calls, so the arguments reach the kernel without a library wrapper
   checking or changing them first. syscall turns an error into -1 with errno set, which is what
   ROW tests. */
static void refusals(void) {
  char* p = map_anon(2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  /* mincore fills one byte per page, and no row asks about more than one page. */
  unsigned char vec[2];
  int fd = open("/dev/zero", O_RDWR);
  ROW("mincore unaligned start", syscall(SYS_mincore, p + 1, pg, vec));
  ROW("mincore length 0", syscall(SYS_mincore, p, 0, vec));
  ROW("mincore length 0, null vector", syscall(SYS_mincore, p, 0, NULL));
  ROW("mincore null vector", syscall(SYS_mincore, p, pg, NULL));
  ROW("mincore null start", syscall(SYS_mincore, NULL, pg, vec));
  ROW("msync flags 0x100", syscall(SYS_msync, p, pg, 0x100));
  ROW("msync async and sync", syscall(SYS_msync, p, pg, MS_ASYNC | MS_SYNC));
  ROW("msync unaligned start", syscall(SYS_msync, p + 1, pg, MS_SYNC));
  ROW("madvise advice 999", syscall(SYS_madvise, p, pg, 999));
  ROW("madvise unaligned start", syscall(SYS_madvise, p + 1, pg, MADV_NORMAL));
  /* Opens a hole after the first page for the next two rows: one range lies wholly in the hole,
     the other starts in mapped memory and runs into it. */
  munmap(p + pg, pg);
  ROW("mprotect of an unmapped page", syscall(SYS_mprotect, p + pg, pg, PROT_READ));
  ROW("mprotect running into an unmapped page", syscall(SYS_mprotect, p, 2 * pg, PROT_READ));
  /* Relies on descriptor 900 not being open in this process. */
  ROW("mmap of a closed descriptor", syscall(SYS_mmap, 0, pg, PROT_READ, MAP_PRIVATE, 900, 0));
  char* z = mmap(0, pg, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, fd, 0);
  /* errno is looked at only on failure, so a value left by the rows above does no harm. */
  printf("/dev/zero with MAP_ANONYMOUS: %s\n", err_name(z == MAP_FAILED ? errno : 0));
  if (z != MAP_FAILED) {
    z[0] = 1;
    munmap(z, pg);
  }
  /* MAP_ANONYMOUS ignores a page-aligned offset (stress-ng maps /dev/zero at its position). */
  const struct {
    const char* label;
    /* Here fd is a yes/no choice: 1 passes the /dev/zero descriptor and 0 passes -1. */
    int flags, fd;
    /* With 4096-byte pages, 26443776 is 6456 whole pages and -4096 is aligned too, while 100 is
       not aligned. */
    long off;
  } anon_offsets[] = {
      {"/dev/zero with MAP_ANONYMOUS at offset 26443776", MAP_PRIVATE, 1, 26443776},
      {"MAP_ANONYMOUS private at offset 4096", MAP_PRIVATE, 0, 4096},
      {"MAP_ANONYMOUS shared at offset 4096", MAP_SHARED, 0, 4096},
      {"MAP_ANONYMOUS private at offset -4096", MAP_PRIVATE, 0, -4096},
      {"MAP_ANONYMOUS private at offset 100", MAP_PRIVATE, 0, 100},
  };
  for (size_t i = 0; i < sizeof anon_offsets / sizeof anon_offsets[0]; i++) {
    errno = 0;
    char* m = mmap(0, pg, PROT_READ | PROT_WRITE, anon_offsets[i].flags | MAP_ANONYMOUS,
                   anon_offsets[i].fd ? fd : -1, anon_offsets[i].off);
    printf("%s: %s", anon_offsets[i].label, err_name(m == MAP_FAILED ? errno : 0));
    if (m != MAP_FAILED) {
      printf(", reads zero %s", yes(m[0] == 0 && m[pg - 1] == 0));
      m[0] = 1;
      munmap(m, pg);
    }
    /* Ends the line for both outcomes, since the "reads zero" part is added only when the mapping
       worked. */
    printf("\n");
  }
  close(fd);
  munmap(p, pg);
}

static void mlock_calls(void) {
  char* p = map_anon(4 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  unsigned char vec[4] = {0, 0, 0, 0};
  /* Starts one byte into the first page and ends exactly at the end of the fourth; Linux rounds
     the start down, so all four pages are covered. */
  printf("mlock: %s\n", rc(mlock(p + 1, 4 * pg - 1)));
  mincore(p, 4 * pg, vec);
  /* Nothing has touched these pages before, so it is the mlock call that has to bring them in. The
     vector starts as zeros, so a failed mincore reads as "no". */
  printf("mlock makes the pages resident: %s\n", yes(vec[0] && vec[1] && vec[2] && vec[3]));
  printf("munlock: %s\n", rc(munlock(p, 4 * pg)));
  printf("mlockall current|future: %s\n", rc(mlockall(MCL_CURRENT | MCL_FUTURE)));
  printf("munlockall: %s\n", rc(munlockall()));
  printf("mlockall 0: %s\n", rc(mlockall(0)));
  printf("mlockall 64: %s\n", rc(mlockall(64)));
  /* Removes the third page, leaving two mapped pages, a hole and one more page for the next two
     calls. */
  munmap(p + 2 * pg, pg);
  printf("mlock over a hole: %s\n", rc(mlock(p, 4 * pg)));
  printf("munlock over a hole: %s\n", rc(munlock(p, 4 * pg)));
  /* A process with CAP_IPC_LOCK (root here and on the host) is not held to the limit. */
  struct rlimit old, none = {0, 0};
  getrlimit(RLIMIT_MEMLOCK, &old);
  if (geteuid() == 0 && setrlimit(RLIMIT_MEMLOCK, &none) == 0) {
    /* Locks only the two pages before the hole, so that the limit is the one thing that could
       refuse the call. */
    printf("mlock with RLIMIT_MEMLOCK 0 as root: %s\n", rc(mlock(p, 2 * pg)));
    /* The hard limit was lowered to 0 as well, and raising it again takes privilege, which is why
       this stays inside the root branch. */
    setrlimit(RLIMIT_MEMLOCK, &old);
  }
  munmap(p, 4 * pg);
}

static void fixed_unaligned(void) {
  char* a = map_anon(2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  a[0] = 'k';
  errno = 0;
  /* Asks for a read-only page over a writable one: if the address were rounded down instead of
     refused, the first page would turn into read-only zeros. */
  void* r = mmap(a + 0x123, pg, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  printf("MAP_FIXED inside a page: %s\n", r == MAP_FAILED ? err_name(errno) : "mapped");
  /* The 'k' is compared first because a successful touch overwrites it with 1. */
  printf("MAP_FIXED inside a page changed nothing: %s\n", yes(a[0] == 'k' && touch(a, 1) == 0));
  munmap(a, 2 * pg);
}

/* mprotect takes effect on pages already present: PROT_NONE makes a read fault (SEGV_ACCERR)
   and keeps the contents for when access comes back; write access given again after a
   fork does not let one process's writes reach the other's copy. */
static void protect_present(void) {
  char* a = map_anon(2 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  /* Writing to both pages makes them present, so the mprotect calls below act on existing pages
     and not on ones still to be faulted in. */
  a[0] = 'p';
  a[pg] = 'q';
  mprotect(a, pg, PROT_NONE);
  int sig = touch(a, 0);
  printf("present page set PROT_NONE, read: %s, code %s\n",
         sig == SIGSEGV ? "SIGSEGV" : sig ? "other signal" : "no signal",
         last_code == SEGV_ACCERR ? "SEGV_ACCERR" : "other");
  printf("PROT_NONE page's neighbour still readable: %s\n", yes(touch(a + pg, 0) == 0));
  mprotect(a, pg, PROT_READ);
  printf("PROT_NONE then PROT_READ keeps the contents: %s\n",
         yes(touch(a, 0) == 0 && a[0] == 'p'));
  /* This write must fault, so a[0] keeps its 'p'. */
  printf("PROT_READ page, write: %s\n", touch(a, 1) == SIGSEGV ? "SIGSEGV" : "no SIGSEGV");

  int p[2];
  pipe(p);
  pid_t pid = fork();
  if (pid == 0) {
    char c;
    read(p[0], &c, 1); /* the parent has written by now */
    _exit(a[pg] == 'q' ? 0 : 1);
  }
  /* After the fork, parent and child share the pages copy-on-write. Taking write access away and
     giving it back must not make the shared page directly writable: the store of 'w' still has to
     get a copy of its own. */
  mprotect(a, 2 * pg, PROT_READ);
  mprotect(a, 2 * pg, PROT_READ | PROT_WRITE);
  a[pg] = 'w';
  /* Sent after the store, so the child compares its byte only once a leaked write would be
     visible. The child's exit status carries the answer back. */
  write(p[1], "x", 1);
  int status = 0;
  waitpid(pid, &status, 0);
  printf("write access given again after fork stays private: %s\n",
         yes(WIFEXITED(status) && WEXITSTATUS(status) == 0 && a[pg] == 'w'));
  close(p[0]);
  close(p[1]);
  munmap(a, 2 * pg);
}

struct maps_line {
  uintptr_t start, end;
  char perms[5];
  unsigned long long offset;
  unsigned major, minor;
  unsigned long inode;
  char name[256];
  /* Counted from 0, as %n reports it, so 73 here is column 74 in the printed text. */
  int name_col; /* where the name starts, -1 without one */
};

/* Reads /proc/self/maps (without stdio, which would map a buffer of its own); the count of
   lines, or -1 when one does not parse. */
static int read_maps(struct maps_line* out, int max) {
  /* Static, so that reading the list needs neither heap nor a larger stack, either of which could
     change the areas being listed. */
  static char text[64 * 1024];
  int fd = open("/proc/self/maps", O_RDONLY);
  if (fd < 0) return -1;
  size_t len = 0;
  /* One read may return only part of the list, so this goes on until 0 or an error, keeping one
     byte free for the terminator. A full buffer makes the requested count 0, which ends the loop
     too. */
  for (ssize_t r; (r = read(fd, text + len, sizeof text - 1 - len)) > 0;) len += (size_t)r;
  close(fd);
  text[len] = 0;
  int n = 0;
  for (char* line = text; *line && n < max;) {
    char* end = strchr(line, '\n');
    /* A last line without a newline means the text was cut short, so the whole result is rejected. */
    if (!end) return -1;
    *end = 0;
    struct maps_line* l = &out[n];
    int used = 0;
    /* The conversions count to 7; %n is not counted. The space before %n skips the padding, so
       used points at the name, or at the terminator when there is none. */
    if (sscanf(line, "%lx-%lx %4s %llx %x:%x %lu %n", &l->start, &l->end, l->perms, &l->offset,
               &l->major, &l->minor, &l->inode, &used) < 7)
      return -1;
    l->name[0] = 0;
    l->name_col = -1;
    if (line[used]) {
      l->name_col = used;
      snprintf(l->name, sizeof l->name, "%s", line + used);
    }
    ++n;
    line = end + 1;
  }
  return n;
}

/* The end address is exclusive. A null result means that no listed area holds p, which is also how
   the caller tests that a range is gone. The result points into the caller's array, so refilling
   that array changes what it describes. */
static struct maps_line* line_of(struct maps_line* ls, int n, const void* p) {
  for (int i = 0; i < n; ++i)
    if ((uintptr_t)p >= ls[i].start && (uintptr_t)p < ls[i].end) return &ls[i];
  return 0;
}

static unsigned long stat_field(int index) {
  char buf[1024];
  int fd = open("/proc/self/stat", O_RDONLY);
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return 0;
  buf[n] = 0;
  /* Fields count from 1, and the second is the command name in parentheses, which may itself
     contain spaces or ')'. Starting at the last ')' avoids them: for index 3, one step finds the
     space after it, and the number is read from the next character. */
  char* p = strrchr(buf, ')');
  int field = 2;
  while (p && field < index) {
    p = strchr(p + 1, ' ');
    ++field;
  }
  return p ? strtoul(p + 1, 0, 10) : 0;
}

static void proc_maps(void) {
  static struct maps_line ls[512];
  int fd = open("maps-file.bin", O_RDWR | O_CREAT | O_TRUNC, 0600);
  /* Three pages, of which the last two are mapped below, so the offset column has to show one page
     and not 0. */
  ftruncate(fd, 3 * pg);
  struct stat st;
  fstat(fd, &st);
  char* f = mmap(0, 2 * pg, PROT_READ, MAP_PRIVATE, fd, pg);
  char* s = map_anon(pg, PROT_READ | PROT_WRITE, MAP_SHARED);
  char* r = map_anon(3 * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  mprotect(r + pg, pg, PROT_READ | PROT_EXEC);
  char* ro = map_anon(pg, PROT_READ, MAP_PRIVATE);
  /* The program break moved by a page: the heap's last page. */
  char* brk_end = sys_brk(0);
  brk_end = sys_brk(brk_end + pg);
  char* heap = brk_end - 1;
  int on_stack = 0;
  /* The snapshot is taken once the mappings above are in place; the checks up to the next
     read_maps use this one list. */
  int n = read_maps(ls, 512);
  printf("maps parses: %s\n", yes(n > 0));
  if (n <= 0) return;
  int sorted = 1, names_at_73 = 1;
  for (int i = 0; i < n; ++i) {
    /* Areas may touch, but the next must not start before the previous one ends. */
    if (i > 0 && ls[i].start < ls[i - 1].end) sorted = 0;
    if (ls[i].start >= ls[i].end || ls[i].start % pg || ls[i].end % pg) sorted = 0;
    if (ls[i].name_col != -1 && ls[i].name_col != 73) names_at_73 = 0;
  }
  printf("maps ranges ascending, page-aligned: %s\n", yes(sorted));
  printf("maps names start at column 74: %s\n", yes(names_at_73));
  struct maps_line* l = line_of(ls, n, heap);
  printf("maps lists my heap: %s\n",
         yes(l && !strcmp(l->name, "[heap]") && !strcmp(l->perms, "rw-p") &&
             l->end >= (uintptr_t)brk_end - 1));
  l = line_of(ls, n, &on_stack);
  printf("maps lists my stack: %s\n",
         yes(l && !strcmp(l->name, "[stack]") && !strcmp(l->perms, "rw-p")));
  l = line_of(ls, n, f);
  char path[512];
  /* Leaves 20 bytes free for the file name added next, which takes 15 with its slash and
     terminator. */
  char* cwd = getcwd(path, sizeof path - 20);
  if (cwd) strcat(path, "/maps-file.bin");
  printf("maps lists my file mapping: %s\n",
         yes(l && !strcmp(l->perms, "r--p") && l->offset == (unsigned long long)pg &&
             l->inode == st.st_ino && l->major == major(st.st_dev) &&
             l->minor == minor(st.st_dev) && l->start == (uintptr_t)f &&
             l->end == (uintptr_t)f + 2 * pg && cwd && !strcmp(l->name, path)));
  l = line_of(ls, n, s);
  printf("maps lists shared memory as shared: %s\n", yes(l && !strcmp(l->perms, "rw-s")));
  /* Only the middle page is held to exact bounds: the outer two may share an area with
     neighbouring memory of the same protection. */
  struct maps_line* a = line_of(ls, n, r);
  struct maps_line* b = line_of(ls, n, r + pg);
  struct maps_line* c = line_of(ls, n, r + 2 * pg);
  printf(
      "maps splits by protection: %s\n",
      yes(a && b && c && a != b && b != c && !strcmp(a->perms, "rw-p") &&
          !strcmp(b->perms, "r-xp") && !strcmp(c->perms, "rw-p") && b->start == (uintptr_t)r + pg &&
          b->end == (uintptr_t)r + 2 * pg && b->name[0] == 0 && b->inode == 0));
  l = line_of(ls, n, ro);
  printf("maps lists a read-only private page: %s\n",
         yes(l && !strcmp(l->perms, "r--p") && l->inode == 0 && l->name[0] == 0));
  munmap(ro, pg);
  munmap(r, 3 * pg);
  /* Refills the same array, so the line pointers taken from the first snapshot no longer describe
     what they did. */
  n = read_maps(ls, 512);
  printf("maps drops an unmapped range: %s\n", yes(!line_of(ls, n, r) && !line_of(ls, n, r + pg)));
  /* vsize is the sum of the areas (the [vsyscall] page is no area of the process). */
  unsigned long sum = 0;
  for (int i = 0; i < n; ++i)
    if (strcmp(ls[i].name, "[vsyscall]")) sum += ls[i].end - ls[i].start;
  /* Field 23 is a size in bytes, like the sum. Nothing is mapped between the two readings, so they
     can be compared exactly. */
  printf("stat vsize is the sum of maps: %s\n", yes(stat_field(23) == sum));
  /* rss grows by the pages touched. */
  const long touched = 512;
  char* big = map_anon(touched * pg, PROT_READ | PROT_WRITE, MAP_PRIVATE);
  unsigned long before = stat_field(24);
  /* One byte per page is enough to bring each page in; field 24 counts pages, so the growth is
     compared with touched directly. */
  for (long i = 0; i < touched; ++i) big[i * pg] = 1;
  unsigned long after = stat_field(24);
  /* Linux 6.1 folds a thread's count into the figure every 64 faults: allow that much. */
  printf("stat rss grows by the pages touched: %s\n",
         yes(after + 64 >= before + touched && after < before + touched + 128));
  munmap(big, touched * pg);
  munmap(f, 2 * pg);
  munmap(s, pg);
  /* Puts the break back where it was before the extra page was added. */
  sys_brk(brk_end - pg);
  close(fd);
  unlink("maps-file.bin");
}

/* glibc reads the main thread's stack from /proc/self/maps and RLIMIT_STACK. */
static void main_stack(const char* self) {
  /* 256 KiB: below the limit this kernel starts programs with (a raise would need privilege
     it does not give). */
  struct rlimit rl = {256 << 10, 256 << 10};
  /* Lowers the soft and the hard limit of this process too, not just of the child, which is why
     main runs this test last. */
  if (setrlimit(RLIMIT_STACK, &rl) != 0) {
    printf("setrlimit stack: %s\n", err_name(errno));
    return;
  }
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    /* The new program inherits the lowered limit and gets a fresh stack under it; the "stack"
       argument sends main to stack_child. execl does not search PATH, so self has to work as a
       path. */
    execl(self, self, "stack", (char*)0);
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
}

static void stack_child(void) {
#ifdef __GLIBC__
  pthread_attr_t attr;
  void* addr;
  size_t size;
  struct rlimit rl;
  getrlimit(RLIMIT_STACK, &rl);
  pthread_getattr_np(pthread_self(), &attr);
  pthread_attr_getstack(&attr, &addr, &size);
  /* glibc: the limit less the part above the stack's first frame, rounded to pages. */
  char* top = (char*)addr + size;
  /* With the limit of 262144 bytes set by main_stack, sizes from 196608 to 262144 pass. */
  int near = size <= rl.rlim_cur && size + 64 * 1024 >= rl.rlim_cur;
  printf("main thread stack (glibc): size within 64 KiB below RLIMIT_STACK: %s\n", yes(near));
  /* The address of a local variable stands for the current frame, which must lie below the
     reported top. */
  printf("main thread stack (glibc): top above my frame: %s\n", yes(top > (char*)&attr));
  /* The lowest page of that stack is usable. */
  printf("main thread stack (glibc): lowest page usable: %s\n",
         yes(touch((char*)addr + 64, 1) == 0));
#else
  printf("main thread stack: musl probes it with mremap (not compared)\n");
#endif
}

int main(int argc, char** argv) {
  pg = sysconf(_SC_PAGESIZE);
  /* Line buffering sends each finished line out before a later fork, so a child does not inherit
     pending output. */
  setvbuf(stdout, 0, _IOLBF, 0);
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_fault;
  /* SA_SIGINFO supplies the code and address that on_fault stores. SA_NODEFER leaves the signal
     unblocked in the handler, which is left by a jump and does not return normally. */
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigaction(SIGSEGV, &sa, 0);
  sigaction(SIGBUS, &sa, 0);
  /* Comes after the handlers are installed, because stack_child uses touch as well. */
  if (argc > 1 && !strcmp(argv[1], "stack")) {
    stack_child();
    return 0;
  }
  mremap_fixed();
  mremap_shared();
  brk_zero();
  sigbus_past_end();
  dev_zero();
  refusals();
  mlock_calls();
  fixed_unaligned();
  protect_present();
  proc_maps();
  main_stack(argv[0]);
  return 0;
}
