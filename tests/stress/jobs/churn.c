/* Creates and removes files in one directory, round after round (2000 files a round), until
   the file STOP exists; then removes the directory and prints whether every call succeeded.

   churn DIR STOP */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const char* dir = argv[1];
  if (mkdir(dir, 0755) != 0) return 3;
  long rounds = 0, errors = 0;
  char path[256];
  while (access(argv[2], F_OK) != 0) {
    for (int i = 0; i < 2000; i++) {
      snprintf(path, sizeof path, "%s/file-%d", dir, i);
      int fd = open(path, O_WRONLY | O_CREAT | O_EXCL, 0644);
      if (fd < 0 || write(fd, "x", 1) != 1) errors++;
      if (fd >= 0) close(fd);
    }
    for (int i = 0; i < 2000; i++) {
      snprintf(path, sizeof path, "%s/file-%d", dir, i);
      if (unlink(path) != 0) errors++;
    }
    rounds++;
  }
  if (rmdir(dir) != 0) errors++;
  printf("churn errors=%ld rounds-done=%d\n", errors, rounds > 0);
  return errors != 0;
}
