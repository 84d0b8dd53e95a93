// The first connections of a boot: N TCP connections over 127.0.0.1 (default 800), each held
// open until the last is made, the client in one process and the server in another; then,
// once all are closed, the same burst again. Prints
// "BENCH tcp_connect_first800 first400 A us last400 B us max C us" (the mean time of one
// connect, from the call to its return, over the first and second halves, and the longest)
// and "BENCH tcp_connect_again800 ..." for the second burst on standard output and, on
// standard error, only whether every connection was made and carried its byte.
// Run before any other network program of the boot, so the first connections are the
// boot's.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

int main(int argc, char** argv) {
  const int n = argc > 1 ? atoi(argv[1]) : 800;
  struct rlimit rl = {(rlim_t)n + 64, (rlim_t)n + 64};
  setrlimit(RLIMIT_NOFILE, &rl);
  int l = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a;
  memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t al = sizeof a;
  if (bind(l, (struct sockaddr*)&a, sizeof a) < 0 || listen(l, 128) < 0 ||
      getsockname(l, (struct sockaddr*)&a, &al) < 0) {
    perror("listener");
    return 1;
  }
  int sync[2];
  if (pipe(sync) < 0) return 1;
  pid_t p = fork();
  if (p == 0) {
    // The server: accepts them all, holds them, answers each one's byte, then waits for the
    // client's word before closing; twice.
    close(sync[1]);
    int* fds = calloc((size_t)n, sizeof(int));
    int ok = 1;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < n; ++i) {
        fds[i] = accept(l, 0, 0);
        char c;
        if (fds[i] < 0 || read(fds[i], &c, 1) != 1 || write(fds[i], &c, 1) != 1) ok = 0;
      }
      char c;
      (void)read(sync[0], &c, 1);
      for (int i = 0; i < n; ++i) close(fds[i]);
    }
    _exit(ok ? 0 : 3);
  }
  close(sync[0]);
  close(l);
  int* fds = calloc((size_t)n, sizeof(int));
  int made_all = 1;
  for (int round = 0; round < 2; ++round) {
    double first = 0, last = 0, max = 0;
    int made = 0;
    for (int i = 0; i < n; ++i) {
      fds[i] = socket(AF_INET, SOCK_STREAM, 0);
      const uint64_t t0 = now_ns();
      if (connect(fds[i], (struct sockaddr*)&a, sizeof a) < 0) {
        fprintf(stderr, "connect %d failed\n", i);
        break;
      }
      const double us = (double)(now_ns() - t0) / 1e3;
      char c = 'c';
      if (write(fds[i], &c, 1) != 1 || read(fds[i], &c, 1) != 1) {
        fprintf(stderr, "exchange %d failed\n", i);
        break;
      }
      ++made;
      if (i < n / 2)
        first += us;
      else
        last += us;
      if (us > max) max = us;
    }
    (void)write(sync[1], "x", 1);
    for (int i = 0; i < made; ++i) close(fds[i]);
    if (made == n)
      printf("BENCH tcp_connect_%s%d first%d %.0f us last%d %.0f us max %.0f us\n",
             round ? "again" : "first", n, n / 2, first / (n / 2), n - n / 2, last / (n - n / 2),
             max);
    made_all &= made == n;
    if (made != n) break;
  }
  int st = 0;
  if (!made_all) kill(p, SIGKILL);  // it would wait for connections that never come
  waitpid(p, &st, 0);
  const int made = made_all ? n : 0;
  fprintf(stderr, "%d connections held open: %s\n", n,
          made == n && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? "all made" : "not all");
  return made == n ? 0 : 1;
}
