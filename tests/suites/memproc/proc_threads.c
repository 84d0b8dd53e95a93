/* /proc lists one entry per process, not per thread, and a thread's id still opens: a
   process with 10 more threads is listed once and none of the threads' ids is, while
   /proc/<tid>/status of each thread opens and names the thread (Pid) in its process (Tgid),
   and /proc/<pid>/task lists all 11. */
#define _GNU_SOURCE
#include <dirent.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#define THREADS 10

static pid_t tids[THREADS];
static pthread_barrier_t started, done;

static void* body(void* arg) {
  tids[(long)arg] = (pid_t)syscall(SYS_gettid);
  pthread_barrier_wait(&started);
  pthread_barrier_wait(&done);
  return NULL;
}

/* The count of entries of DIR named by a number, and how often `want` (if any) is among them. */
static int numbered(const char* dir, const pid_t* want, int nwant, int* hits) {
  DIR* d = opendir(dir);
  if (!d) return -1;
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    char* end;
    long id = strtol(e->d_name, &end, 10);
    if (*end != 0 || end == e->d_name) continue;
    ++n;
    for (int i = 0; i < nwant; ++i)
      if (want[i] == id) ++hits[i];
  }
  closedir(d);
  return n;
}

/* The value of a "Key:\tvalue" line of a status file, or -1. */
static long status_field(const char* path, const char* key) {
  FILE* f = fopen(path, "r");
  if (!f) return -1;
  char line[256];
  long v = -1;
  size_t k = strlen(key);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, key, k) == 0 && line[k] == ':') v = strtol(line + k + 1, NULL, 10);
  fclose(f);
  return v;
}

int main(void) {
  pthread_barrier_init(&started, NULL, THREADS + 1);
  pthread_barrier_init(&done, NULL, THREADS + 1);
  pthread_t th[THREADS];
  for (long i = 0; i < THREADS; ++i)
    if (pthread_create(&th[i], NULL, body, (void*)i) != 0) {
      printf("pthread_create failed\n");
      return 1;
    }
  pthread_barrier_wait(&started);

  const pid_t me = getpid();
  int self_hits = 0, thread_hits[THREADS] = {0};
  numbered("/proc", &me, 1, &self_hits);
  numbered("/proc", tids, THREADS, thread_hits);
  int listed = 0;
  for (int i = 0; i < THREADS; ++i) listed += thread_hits[i];
  printf("the process listed in /proc: %d time(s)\n", self_hits);
  printf("threads listed in /proc: %d of %d\n", listed, THREADS);

  int opened = 0, right = 0;
  for (int i = 0; i < THREADS; ++i) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", (int)tids[i]);
    long pid = status_field(path, "Pid"), tgid = status_field(path, "Tgid");
    if (pid >= 0) ++opened;
    if (pid == tids[i] && tgid == me) ++right;
  }
  printf("/proc/<tid>/status opened: %d of %d, naming the thread in its process: %d\n", opened,
         THREADS, right);

  char task[64];
  snprintf(task, sizeof task, "/proc/%d/task", (int)me);
  int task_hits[THREADS] = {0};
  int in_task = numbered(task, tids, THREADS, task_hits);
  int found = 0;
  for (int i = 0; i < THREADS; ++i) found += task_hits[i] == 1;
  printf("/proc/<pid>/task entries: %d, the threads among them: %d of %d\n", in_task, found,
         THREADS);

  pthread_barrier_wait(&done);
  for (int i = 0; i < THREADS; ++i) pthread_join(th[i], NULL);
  return 0;
}
