/* /proc's listing while processes come and go: 300 sleeping children, /proc read in small
   getdents64 calls; after the call that listed the lowest child, the 50 lowest children
   (some listed, some not yet) are killed and reaped. Every other child must still be listed exactly once: a listing that resumes
   by position instead of by process id skips as many entries as went before it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define KIDS 300
#define GONE 50

struct linux_dirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

int main(void) {
  pid_t kids[KIDS];
  int seen[KIDS] = {0};
  for (int i = 0; i < KIDS; ++i) {
    kids[i] = fork();
    if (kids[i] == 0) {
      for (;;) pause();
    }
    if (kids[i] < 0) {
      printf("fork failed at %d\n", i);
      return 1;
    }
  }
  int fd = open("/proc", O_RDONLY | O_DIRECTORY);
  char buf[512];
  int killed = 0;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      struct linux_dirent64* d = (struct linux_dirent64*)(buf + off);
      int pid = atoi(d->d_name);
      for (int i = 0; i < KIDS; ++i)
        if (kids[i] == pid) ++seen[i];
      off += d->d_reclen;
    }
    if (!killed && seen[0]) {
      killed = 1;
      /* The lowest child is listed by now (ids ascend): it and the next 49 go. */
      for (int i = 0; i < GONE; ++i) kill(kids[i], SIGKILL);
      for (int i = 0; i < GONE; ++i) waitpid(kids[i], NULL, 0);
    }
  }
  close(fd);
  int once = 0, twice = 0, missing = 0;
  for (int i = GONE; i < KIDS; ++i) {
    if (seen[i] == 1) ++once;
    else if (seen[i] == 0) ++missing;
    else ++twice;
  }
  printf("remaining children listed once: %d of %d, missing %d, more than once %d\n", once,
         KIDS - GONE, missing, twice);
  for (int i = GONE; i < KIDS; ++i) kill(kids[i], SIGKILL);
  for (int i = GONE; i < KIDS; ++i) waitpid(kids[i], NULL, 0);
  return 0;
}
