// A 1 MiB response to a reader that keeps its window shut: the server writes without
// blocking and, after a short write, waits for writability at most 5 s before giving up
// (as nginx's send_timeout does, after 60 s there); the reader, with a 4 KiB receive
// buffer, reads nothing for 8 s. The send buffer must take the response, so it all arrives.
#define _GNU_SOURCE
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

int main(void) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  struct sockaddr_in at = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
  socklen_t len = sizeof at;
  int l = socket(AF_INET, SOCK_STREAM, 0);
  if (l < 0 || bind(l, (struct sockaddr*)&at, len) || listen(l, 4) ||
      getsockname(l, (struct sockaddr*)&at, &len))
    return 1;
  pid_t r = fork();
  if (r == 0) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (connect(c, (struct sockaddr*)&at, sizeof at)) _exit(1);
    sleep(8);
    static char b[65536];
    long got = 0;
    ssize_t k;
    while ((k = read(c, b, sizeof b)) > 0) got += k;
    printf("reader: %ld bytes\n", got);
    _exit(0);
  }
  int s = accept(l, NULL, NULL);
  fcntl(s, F_SETFL, O_NONBLOCK);
  static char body[1 << 20];
  memset(body, 'b', sizeof body);
  size_t done = 0;
  while (done < sizeof body) {
    ssize_t w = write(s, body + done, sizeof body - done);
    if (w > 0) done += (size_t)w;
    if (done == sizeof body) break;
    struct pollfd p = {.fd = s, .events = POLLOUT};
    if (poll(&p, 1, 5000) != 1) break;
  }
  close(s);
  int st;
  waitpid(r, &st, 0);
  printf("writer: %s\n", done == sizeof body ? "all taken" : "gave up");
  return 0;
}
