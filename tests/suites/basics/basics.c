/* The calls C libraries issue directly (vfork, pause, alarm, creat, epoll_create, epoll_wait,
   getpgrp, time), a number no kernel knows, and exit statuses, as a program sees them. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Runs each check once, in sequence, and prints its result as text. Raw syscall() and the library
   wrappers both report failure as a negative result plus errno, so err() can name either. */
static const char* err(long r) {
  if (r >= 0) return "ok";
  switch (errno) {
    case ENOSYS: return "ENOSYS";
    case EINVAL: return "EINVAL";
    case EINTR: return "EINTR";
    case EFAULT: return "EFAULT";
    default: return strerror(errno);
  }
}

/* Volatile because the handler changes it behind main's back. */
static volatile int alarms;
static void on_alarm(int sig) { (void)sig; alarms++; }

int main(void) {
  printf("unknown 1000: %s\n", err(syscall(1000)));
  time_t t = 0, r = time(&t);
  printf("time: %s, stored %s\n", r > 1600000000 ? "plausible" : "wrong", t == r ? "yes" : "no");
  printf("getpgrp == getpgid(0): %s\n", getpgrp() == getpgid(0) ? "yes" : "no");

  /* Installed before the alarm is armed: SIGALRM's default action would kill the process. */
  signal(SIGALRM, on_alarm);
  alarm(1);
  long p = pause();
  printf("pause: %ld %s, alarms %d\n", p, err(p), alarms);
  /* Returns the seconds still pending, 0 once the alarm has fired. */
  printf("alarm left: %u\n", alarm(0));

  pid_t child = vfork();
  /* The child borrows the parent's memory until it exits, hence _exit, which skips stdio flushing
     and atexit handlers. */
  if (child == 0) _exit(7);
  int status = 0;
  waitpid(child, &status, 0);
  printf("vfork child: exited %d status %d\n", WIFEXITED(status), WEXITSTATUS(status));
  child = fork();
  /* Only the low byte survives: 0x1ff becomes 0xff, stored in bits 8-15, giving 0xff00. */
  if (child == 0) syscall(SYS_exit, 0x1ff);
  waitpid(child, &status, 0);
  printf("exit(0x1ff): status word 0x%x\n", status);

  int fd = creat("created", 0640);
  printf("creat: %s, write %ld\n", err(fd), (long)write(fd, "abc", 3));
  close(fd);
  struct stat st;
  stat("created", &st);
  printf("created: size %ld, mode %o\n", (long)st.st_size, st.st_mode & 0777);

  /* The size is only a hint but must be positive, so 0 yields EINVAL. */
  printf("epoll_create(0): %s\n", err(syscall(SYS_epoll_create, 0)));
  int ep = (int)syscall(SYS_epoll_create, 4);
  printf("epoll_create(4): %s\n", err(ep));
  struct epoll_event ev;
  /* Timeout 0 returns immediately; nothing is registered, so the count is 0. */
  printf("epoll_wait empty: %ld\n", (long)syscall(SYS_epoll_wait, ep, &ev, 1, 0));
  return 0;
}
