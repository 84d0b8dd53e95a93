/* Tasks that wait beside busy ones: a woken task must get the processor within a tick
   whatever else is ready. Standard output gets the checks' verdicts (compared), standard
   error the figures as "BENCH name value unit" lines.
     sched               all cases (or one: sleep, sync, mutex, robust)
     sched spin|getppid|yield  a neighbour: spins in user space, on getppid(), or on
                         sched_yield() */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static uint64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000u + (uint64_t)ts.tv_nsec;
}

static int cmp_u64(const void* a, const void* b) {
  uint64_t x = *(const uint64_t*)a, y = *(const uint64_t*)b;
  return x < y ? -1 : x > y;
}

/* how: 0 spins in user space, 1 on getppid(), 2 on sched_yield() (a neighbour that gives
   the processor to anyone ready, and keeps it busy otherwise). */
static void spin_forever(int how) {
  volatile uint64_t n = 0;
  for (;;) {
    if (how == 1) (void)getppid();
    if (how == 2) sched_yield();
    ++n;
  }
}

enum neighbour { NONE, SPIN, GETPPID, EXEC_GETPPID, SHELL_PROC, YIELDER };
static const char* const NEIGHBOUR_NAME[] = {"alone",        "spinner",    "getppid-child",
                                             "getppid-exec", "proc-shell", "yielder"};
static char self_path[4096];

/* Starts a neighbour in its own process group; returns its pid. */
static pid_t start(enum neighbour kind) {
  pid_t pid = fork();
  if (pid < 0) {
    perror("fork");
    exit(2);
  }
  if (pid == 0) {
    setpgid(0, 0);
    if (kind == SPIN) spin_forever(0);
    if (kind == GETPPID) spin_forever(1);
    if (kind == YIELDER) spin_forever(2);
    if (kind == EXEC_GETPPID) execl(self_path, "sched", "getppid", (char*)0);
    if (kind == SHELL_PROC)
      execl("/bin/sh", "sh", "-c", "while :; do cat /proc/meminfo >/dev/null; done", (char*)0);
    _exit(127);
  }
  setpgid(pid, pid);
  return pid;
}

static void stop(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  waitpid(pid, NULL, 0);
}

/* Starts the neighbours, lets them settle into their turns. */
static void start_all(enum neighbour kind, int count, pid_t* pids) {
  for (int i = 0; i < count; ++i) pids[i] = start(kind);
  struct timespec settle = {0, 100 * 1000000};
  nanosleep(&settle, NULL);
}
static void stop_all(int count, pid_t* pids) {
  for (int i = 0; i < count; ++i) stop(pids[i]);
}

/* ---- 1 ms sleeps ---- */

#define SLEEPS 21
/* Median of SLEEPS 1 ms sleeps, in microseconds. */
static uint64_t sleep_median_us(void) {
  uint64_t d[SLEEPS];
  for (int i = 0; i < SLEEPS; ++i) {
    struct timespec ms = {0, 1000000};
    uint64_t t0 = now_ns();
    nanosleep(&ms, NULL);
    d[i] = (now_ns() - t0) / 1000;
  }
  qsort(d, SLEEPS, sizeof d[0], cmp_u64);
  return d[SLEEPS / 2];
}

static void sleeps(void) {
  uint64_t alone = sleep_median_us();
  fprintf(stderr, "BENCH sched_sleep1ms_alone %.2f ms\n", alone / 1000.0);
  for (int n = 1; n <= 2; ++n) {
    pid_t pids[2];
    start_all(SPIN, n, pids);
    uint64_t beside = sleep_median_us();
    stop_all(n, pids);
    fprintf(stderr, "BENCH sched_sleep1ms_%dspin %.2f ms\n", n, beside / 1000.0);
    /* The tick grid is 10 ms: alone plus a tick and 5 ms; a sleeper that waits for its
       neighbour's turn takes 50 ms or more. */
    printf("1 ms sleep beside %d spinner%s within a tick of alone: %s\n", n, n > 1 ? "s" : "",
           beside <= alone + 15000 ? "yes" : "no");
  }
}

/* ---- write 2000 bytes and fdatasync, in a loop ---- */

static double fdatasync_rate(void) {
  int fd = open("sched-sync.tmp", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    perror("open");
    exit(2);
  }
  char buf[2000];
  memset(buf, 'x', sizeof buf);
  uint64_t t0 = now_ns(), t;
  long n = 0;
  do {
    if (write(fd, buf, sizeof buf) != (ssize_t)sizeof buf || fdatasync(fd) != 0) {
      perror("write/fdatasync");
      exit(2);
    }
    ++n;
    t = now_ns();
  } while (t - t0 < 1000000000u);
  close(fd);
  unlink("sched-sync.tmp");
  return n * 1e9 / (double)(t - t0);
}

/* The disk lives in the host's memory (disk-in-memory), but under -icount the guest's clock
   runs with the host's clock while the guest idles and counts instructions while it runs:
   alone, every disk wait is host time (however loaded the host is), beside a neighbour it
   is the neighbour's instructions. The row beside a neighbour that yields to anyone ready
   (the best a scheduler can do for the writer with the processor kept busy) is the one the
   spinners' rows compare with. */
static void syncs(void) {
  fprintf(stderr, "BENCH sched_fdatasync_alone %.0f writes/s\n", fdatasync_rate());
  enum neighbour kinds[] = {YIELDER, GETPPID, EXEC_GETPPID};
  for (int k = 0; k < 3; ++k) {
    pid_t pid;
    start_all(kinds[k], 1, &pid);
    double r = fdatasync_rate();
    stop_all(1, &pid);
    fprintf(stderr, "BENCH sched_fdatasync_%s %.0f writes/s\n", NEIGHBOUR_NAME[kinds[k]], r);
  }
}

/* ---- the mutex round: lock, a timed wait whose deadline has passed, yield, unlock ---- */

#define ROUNDS 4
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
static uint64_t give_up_ns; /* a case that runs past this ends its rounds early */
static volatile int gave_up;

static void* round_thread(void* arg) {
  (void)arg;
  const struct timespec past = {1, 0};
  for (int r = 0; r < ROUNDS; ++r) {
    if (now_ns() > give_up_ns) {
      gave_up = 1;
      break;
    }
    pthread_mutex_lock(&mu);
    pthread_cond_timedwait(&cv, &mu, &past);
    sched_yield();
    pthread_mutex_unlock(&mu);
  }
  return NULL;
}

/* Seconds for `threads` threads to make their rounds; past `cap_s` the threads skip the
   rounds they have left (the figure is then marked cut short). */
static double mutex_rounds(int threads, double cap_s) {
  pthread_t* t = calloc(threads, sizeof *t);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  gave_up = 0;
  uint64_t t0 = now_ns();
  give_up_ns = t0 + (uint64_t)(cap_s * 1e9);
  for (int i = 0; i < threads; ++i)
    if (pthread_create(&t[i], &attr, round_thread, NULL) != 0) {
      fprintf(stderr, "pthread_create failed at %d\n", i);
      exit(2);
    }
  for (int i = 0; i < threads; ++i) pthread_join(t[i], NULL);
  double s = (now_ns() - t0) / 1e9;
  free(t);
  pthread_attr_destroy(&attr);
  return s;
}

static void mutexes(void) {
  const int sizes[] = {128, 1024};
  const enum neighbour kinds[] = {SPIN, SHELL_PROC};
  for (int z = 0; z < 2; ++z) {
    double alone = mutex_rounds(sizes[z], 120);
    fprintf(stderr, "BENCH sched_mutex%d_alone %.3f s\n", sizes[z], alone);
    for (int k = 0; k < 2; ++k) {
      pid_t pid;
      start_all(kinds[k], 1, &pid);
      double beside = mutex_rounds(sizes[z], 4 * alone + 1);
      stop_all(1, &pid);
      fprintf(stderr, "BENCH sched_mutex%d_%s %.3f%s s\n", sizes[z], NEIGHBOUR_NAME[kinds[k]],
              beside, gave_up ? "+ (cut short)" : "");
      /* Threads that wait behind every turn of their neighbour take 20 to 300 times as long
         as alone; threads made late in their creator's turn that wait out a spinner's turn
         once take 3 to 4 times (beside a spinner the bound is 2x alone and a tick). */
      const int spin = kinds[k] == SPIN;
      const double bound = spin ? 2 * alone + 0.01 : 3 * alone + 0.3;
      printf("%d-thread mutex round beside a %s within %dx alone: %s\n", sizes[z],
             spin ? "spinner" : "proc-reading shell loop", spin ? 2 : 3,
             !gave_up && beside <= bound ? "yes" : "no");
    }
  }
}

/* ---- thread exit with a robust list that loops, beside a spinner ---- */

/* The kernel walks a thread's robust list at its exit, up to its limit of entries; a list
   that loops (stress-ng's pthread stressor leaves one) makes it walk the whole limit. That
   walk must not give the processor away at every entry: beside a spinner each entry cost
   the spinner's whole turn. */
#define LOOP_EXITS 16
struct robust_entry {
  struct robust_entry* next;
  uint32_t word; /* the futex word, owned by nobody */
};
static struct robust_loop {
  struct {
    struct robust_entry* next;
    long offset;
    struct robust_entry* pending;
  } head;
  struct robust_entry a, b;
} loops[LOOP_EXITS];

static void* plain_exit(void* arg) {
  (void)arg;
  return NULL;
}

static void* looping_exit(void* arg) {
  struct robust_loop* l = arg;
  l->a.next = &l->b;
  l->b.next = &l->a;
  l->head.next = &l->a;
  l->head.offset = offsetof(struct robust_entry, word);
  l->head.pending = NULL;
  syscall(SYS_set_robust_list, &l->head, sizeof l->head);
  return NULL;
}

/* Milliseconds per thread made and joined; past 3 s the spinner is stopped (a negative
   figure: cut short). */
static double thread_exits(void* (*body)(void*)) {
  pid_t spinner;
  start_all(SPIN, 1, &spinner);
  int stopped = 0;
  uint64_t t0 = now_ns();
  struct timespec limit;
  clock_gettime(CLOCK_REALTIME, &limit);
  limit.tv_sec += 3;
  for (int i = 0; i < LOOP_EXITS; ++i) {
    pthread_t t;
    if (pthread_create(&t, NULL, body, &loops[i]) != 0) {
      fprintf(stderr, "pthread_create failed\n");
      exit(2);
    }
    if (!stopped && pthread_timedjoin_np(t, NULL, &limit) == 0) continue;
    if (!stopped) stop(spinner);
    stopped = 1;
    pthread_join(t, NULL);
  }
  double ms = (now_ns() - t0) / 1e6 / LOOP_EXITS;
  if (!stopped) stop(spinner);
  return stopped ? -ms : ms;
}

static void robust_exits(void) {
  double plain = thread_exits(plain_exit), looping = thread_exits(looping_exit);
  fprintf(stderr,
          "BENCH sched_thread_exit_spinner %.2f%s ms, with a looping robust list %.2f%s ms\n",
          plain < 0 ? -plain : plain, plain < 0 ? "+ (cut short)" : "",
          looping < 0 ? -looping : looping, looping < 0 ? "+ (cut short)" : "");
  /* A thread made beside a spinner runs at once: one that waits out the spinner's turn
     takes about 50 ms (Linux: under 2 ms). */
  printf("thread made and joined beside a spinner within a tick: %s\n",
         plain >= 0 && plain <= 10 ? "yes" : "no");
  const int ok = plain >= 0 && looping >= 0 && looping <= 2 * plain + 10;
  printf(
      "thread exit with a looping robust list beside a spinner within 2x a plain one's (plus "
      "10 ms): %s\n",
      ok ? "yes" : "no");
}

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "spin") == 0) spin_forever(0);
  if (argc > 1 && strcmp(argv[1], "getppid") == 0) spin_forever(1);
  if (argc > 1 && strcmp(argv[1], "yield") == 0) spin_forever(2);
  ssize_t n = readlink("/proc/self/exe", self_path, sizeof self_path - 1);
  if (n <= 0) {
    perror("readlink");
    return 2;
  }
  self_path[n] = 0;
  setvbuf(stdout, NULL, _IOLBF, 0);
  const char* only = argc > 1 ? argv[1] : "";
  if (!*only || !strcmp(only, "sleep")) sleeps();
  if (!*only || !strcmp(only, "sync")) syncs();
  if (!*only || !strcmp(only, "mutex")) mutexes();
  if (!*only || !strcmp(only, "robust")) robust_exits();
  return 0;
}
