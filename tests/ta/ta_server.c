/* A trusted application's server for tests: listens on the Unix-domain stream socket given
   as the first argument, and for each line of the script file (the second argument) accepts
   one connection, reads one request frame (u32 length, then the record), prints it as
   "frame" and the bytes in hex, and answers with the line's hex bytes ("-": no answer).
   Prints "ready" once it listens and "done" when the script is over. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int read_all(int fd, unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return -1;
    p += r;
    n -= (size_t)r;
  }
  return 0;
}

static int hexval(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: ta_server SOCKET SCRIPT\n");
    return 2;
  }
  FILE* script = fopen(argv[2], "r");
  if (!script) {
    perror("script");
    return 1;
  }
  int ls = socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un a;
  memset(&a, 0, sizeof(a));
  a.sun_family = AF_UNIX;
  if (strlen(argv[1]) >= sizeof(a.sun_path)) return 1;
  strcpy(a.sun_path, argv[1]);
  unlink(argv[1]);
  if (ls < 0 || bind(ls, (struct sockaddr*)&a, sizeof(a)) != 0 || listen(ls, 4) != 0) {
    perror("listen");
    return 1;
  }
  printf("ready\n");
  fflush(stdout);
  char line[4096];
  while (fgets(line, sizeof(line), script)) {
    int c = accept(ls, NULL, NULL);
    if (c < 0) {
      perror("accept");
      return 1;
    }
    unsigned char len[4];
    if (read_all(c, len, 4) != 0) {
      printf("short frame\n");
      close(c);
      continue;
    }
    size_t n = (size_t)len[0] | (size_t)len[1] << 8 | (size_t)len[2] << 16 | (size_t)len[3] << 24;
    unsigned char* rec = malloc(n + 1);
    if (!rec || read_all(c, rec, n) != 0) {
      printf("short frame\n");
      close(c);
      free(rec);
      continue;
    }
    printf("frame");
    for (int i = 0; i < 4; i++) printf(" %02x", len[i]);
    for (size_t i = 0; i < n; i++) printf(" %02x", rec[i]);
    printf("\n");
    fflush(stdout);
    free(rec);
    unsigned char reply[2048];
    size_t m = 0;
    for (char* p = line; *p && m < sizeof(reply);) {
      int h = hexval(p[0]), l = h >= 0 ? hexval(p[1]) : -1;
      if (h >= 0 && l >= 0) {
        reply[m++] = (unsigned char)(h << 4 | l);
        p += 2;
      } else {
        p++;
      }
    }
    if (m > 0 && write(c, reply, m) != (ssize_t)m) perror("write");
    close(c);
  }
  close(ls);
  unlink(argv[1]);
  printf("done\n");
  return 0;
}
