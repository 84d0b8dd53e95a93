/* procfs as programs read it: /proc/self/status fields against what the program knows (its
   ids, parent, threads, signal sets), comm after PR_SET_NAME, cmdline after execve, the
   state letters of a zombie and of a stopped child, a zombie's and a reaped child's
   directory, the thread directories under task/, and /proc/meminfo against sysinfo. Every
   line is a fact the program checked itself. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* Reads procfs text into buffers with slurp(), picks values out with small line parsers, and
   prints each comparison as a line on stdout. main() runs four groups in turn: status(),
   comm_and_cmdline(), children() and memory(). The program is also its own exec target: children()
   starts it again with "exec-check" as first argument, and main() then checks the new image and
   returns before the groups. The groups work on the live state of one process, so order counts:
   status() joins its extra thread before anything forks, and comm_and_cmdline() reads comm before
   changing it. */
static const char* yes(int c) { return c ? "yes" : "no"; }

/* The whole file (at most 64 KiB) into buf; its length, or -1 with errno. */
static long slurp(const char* path, char* buf, size_t size) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) return -1;
  size_t len = 0;
  /* A full buffer makes the requested count zero, so read returns 0 and the loop ends: longer
     files are cut to size - 1 bytes. A failing read ends it too, so -1 means only that open
     failed, and 0 covers an empty or unreadable body. */
  for (ssize_t r; (r = read(fd, buf + len, size - 1 - len)) > 0;) len += (size_t)r;
  close(fd);
  buf[len] = 0;
  return (long)len;
}

/* The value after "Name:\t" on its line, or NULL. */
static const char* field(const char* text, const char* name, char* out, size_t size) {
  size_t n = strlen(name);
  for (const char* l = text; l && *l; l = strchr(l, '\n') ? strchr(l, '\n') + 1 : 0) {
    /* Matching from the line start keeps "Pid" from hitting "PPid:", and the colon test keeps a
       name from matching a longer one that begins with it. A value too long for out is cut, still
       terminated. */
    if (!strncmp(l, name, n) && l[n] == ':' && l[n + 1] == '\t') {
      const char* v = l + n + 2;
      size_t len = strcspn(v, "\n");
      if (len >= size) len = size - 1;
      memcpy(out, v, len);
      out[len] = 0;
      return out;
    }
  }
  return 0;
}

/* Signal masks are hex without a prefix. A missing field gives all ones, so an absent SigPnd
   cannot pass for an empty one. */
static unsigned long long hex_field(const char* text, const char* name) {
  char v[64];
  return field(text, name, v, sizeof v) ? strtoull(v, 0, 16) : ~0ull;
}
/* strtol stops at the first non-digit, so "1234 kB" gives 1234. The -1 for a missing field matches
   no pid, count or size the callers expect. */
static long num_field(const char* text, const char* name) {
  char v[64];
  return field(text, name, v, sizeof v) ? strtol(v, 0, 10) : -1;
}

/* The state letter in /proc/<pid>/stat, '?' when it cannot be read. */
static char stat_state(pid_t pid) {
  char path[64], buf[1024];
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  if (slurp(path, buf, sizeof buf) < 0) return '?';
  /* The name in parentheses may itself hold spaces or ')', so the search is for the last one: in
     "12 (a) b) S 1" it lands just before " S". */
  char* p = strrchr(buf, ')');
  return p && p[1] == ' ' ? p[2] : '?';
}

/* The names in a directory, sorted, each followed by a space; "" when it cannot be read. */
static int by_name(const void* a, const void* b) {
  return strcmp(*(char* const*)a, *(char* const*)b);
}
static void dir_names(const char* path, char* out, size_t size) {
  /* Static, so the 64 KiB stay off the stack, but each call overwrites the last one's names;
     callers keep only the joined text in out. Entries past 256 are left out. */
  static char names[256][256];
  char* sorted[256];
  size_t n = 0;
  out[0] = 0;
  DIR* d = opendir(path);
  if (!d) return;
  for (struct dirent* e; (e = readdir(d)) && n < 256;) {
    if (e->d_name[0] == '.') continue;
    snprintf(names[n], sizeof names[n], "%s", e->d_name);
    sorted[n] = names[n];
    ++n;
  }
  closedir(d);
  qsort(sorted, n, sizeof sorted[0], by_name);
  /* The 2 covers the space and the terminating zero, so the list stops at the last whole name that
     fits. */
  for (size_t i = 0, len = 0; i < n && len + strlen(sorted[i]) + 2 < size; ++i)
    len += (size_t)sprintf(out + len, "%s ", sorted[i]);
}

static void sleep_ms(long ms) {
  /* 1500 ms becomes 1 s and 500000000 ns, which keeps the nanoseconds below one full second as
     nanosleep requires. */
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
  nanosleep(&ts, 0);
}

/* Set once by status() and never cleared, so an idle_thread started after that would return at
   once. */
static volatile int thread_go;
static void* idle_thread(void* arg) {
  (void)arg;
  while (!thread_go) sleep_ms(1);
  return 0;
}
/* Does nothing on purpose: merely being installed puts SIGTERM among the caught signals that
   SigCgt reports. */
static void on_term(int s) { (void)s; }

static void status(void) {
  static char text[8192];
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  /* One signal is blocked, one ignored and one caught before the file is read, so that a single
     snapshot shows all three masks. */
  sigprocmask(SIG_BLOCK, &set, 0);
  signal(SIGUSR2, SIG_IGN);
  signal(SIGTERM, on_term);
  slurp("/proc/self/status", text, sizeof text);
  char v[256], comm[64];
  slurp("/proc/self/comm", comm, sizeof comm);
  /* field() returns values without the line feed, so it must go from comm before the two are
     compared. */
  comm[strcspn(comm, "\n")] = 0;
  printf("status Name is my comm: %s\n", yes(field(text, "Name", v, sizeof v) && !strcmp(v, comm)));
  printf("status State: %s\n", field(text, "State", v, sizeof v) ? v : "missing");
  printf("status Tgid is my pid: %s\n", yes(num_field(text, "Tgid") == getpid()));
  printf("status Pid is my thread id: %s\n", yes(num_field(text, "Pid") == syscall(SYS_gettid)));
  printf("status PPid is my parent: %s\n", yes(num_field(text, "PPid") == getppid()));
  printf("status Uid: %s\n", field(text, "Uid", v, sizeof v) ? v : "missing");
  printf("status Threads: %ld\n", num_field(text, "Threads"));
  long size = num_field(text, "VmSize"), rss = num_field(text, "VmRSS");
  printf("status VmRSS within VmSize, both set: %s\n", yes(rss > 0 && size >= rss));
  /* Signal s is bit s - 1: where SIGUSR1 is 10 the mask is 0x200. yes() takes an int, which is
     enough for these low signals but would drop bits of signals above 32. */
  printf("status SigBlk has SIGUSR1: %s\n",
         yes(hex_field(text, "SigBlk") & (1ull << (SIGUSR1 - 1))));
  printf("status SigIgn has SIGUSR2: %s\n",
         yes(hex_field(text, "SigIgn") & (1ull << (SIGUSR2 - 1))));
  printf("status SigCgt has SIGTERM: %s\n",
         yes(hex_field(text, "SigCgt") & (1ull << (SIGTERM - 1))));
  printf("status SigPnd empty: %s\n", yes(hex_field(text, "SigPnd") == 0));
  /* The signal stays pending because it is blocked. It may be queued for the thread or for the
     whole process, so the check accepts either mask. */
  raise(SIGUSR1);
  slurp("/proc/self/status", text, sizeof text);
  printf("status ShdPnd has a raised blocked SIGUSR1: %s\n",
         yes((hex_field(text, "ShdPnd") | hex_field(text, "SigPnd")) & (1ull << (SIGUSR1 - 1))));
  /* Ignoring the signal discards the pending one. Unblocking first would deliver it with its
     default action and end the program. */
  signal(SIGUSR1, SIG_IGN);
  sigprocmask(SIG_UNBLOCK, &set, 0);
  /* Linux's order of the fields programs read. */
  const char* order[] = {
      "\nState:", "\nTgid:",    "\nPid:",  "\nPPid:",   "\nUid:",    "\nGid:",    "\nVmSize:",
      "\nVmRSS:", "\nThreads:", "\nSigQ:", "\nSigPnd:", "\nSigBlk:", "\nSigIgn:", "\nSigCgt:"};
  /* Each search starts at the previous match, so a field that appears only earlier is not found.
     Other fields may stand in between. The leading line feed keeps "Pid:" from matching inside
     "PPid:"; Name opens the file without one and is tested apart. */
  const char* at = text;
  int in_order = !strncmp(text, "Name:\t", 6);
  for (size_t i = 0; i < sizeof order / sizeof *order && in_order; ++i) {
    const char* next = strstr(at, order[i]);
    in_order = next != 0;
    at = next ? next : at;
  }
  printf("status fields in Linux's order: %s\n", yes(in_order));
  pthread_t t;
  /* The thread waits for thread_go, so it is alive for both the Threads count and the task/ walk
     below. */
  pthread_create(&t, 0, idle_thread, 0);
  slurp("/proc/self/status", text, sizeof text);
  printf("status Threads with a second thread: %ld\n", num_field(text, "Threads"));
  /* task/ holds both threads; a thread's directory has no task/ of its own. */
  DIR* d = opendir("/proc/self/task");
  int tids = 0, nested = 0, bad = 0;
  struct dirent* e;
  while (d && (e = readdir(d))) {
    if (e->d_name[0] == '.') continue;
    ++tids;
    char path[300];
    snprintf(path, sizeof path, "/proc/self/task/%s/task", e->d_name);
    struct stat st;
    /* Looking the name up and listing the directory are tested separately, as an entry could
       resolve without being listed or the reverse. Only ENOENT counts as proper absence. */
    if (stat(path, &st) == 0)
      nested = 1;
    else if (errno != ENOENT)
      bad = 1;
    snprintf(path, sizeof path, "/proc/self/task/%s", e->d_name);
    DIR* td = opendir(path);
    struct dirent* te;
    while (td && (te = readdir(td)))
      if (!strcmp(te->d_name, "task")) nested = 1;
    if (td) closedir(td);
  }
  if (d) closedir(d);
  printf("task/ lists my two threads: %s\n", yes(tids == 2));
  printf("task/<tid> has no task entry: %s\n", yes(!nested && !bad));
  thread_go = 1;
  pthread_join(t, 0);
}

static void comm_and_cmdline(int argc, char** argv) {
  char buf[4096];
  long n = slurp("/proc/self/comm", buf, sizeof buf);
  /* The name is the program file's, cut to 15 bytes, and one line feed. */
  const char* base = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
  char want[32];
  snprintf(want, sizeof want, "%.15s\n", base);
  printf("comm is my name and a line feed: %s\n",
         yes(n == (long)strlen(want) && !strcmp(buf, want)));
  /* This is 16 characters, and the kernel keeps 15 plus a zero, so the later check expects
     "renamed-by-prct". */
  prctl(PR_SET_NAME, "renamed-by-prctl");
  n = slurp("/proc/self/comm", buf, sizeof buf);
  printf("comm after PR_SET_NAME: %s", n > 0 ? buf : "unreadable\n");
  char stat[1024];
  slurp("/proc/self/stat", stat, sizeof stat);
  printf("stat names me the same: %s\n", yes(strstr(stat, " (renamed-by-prct) ") != 0));
  /* cmdline: the arguments, each ended by a zero byte. */
  n = slurp("/proc/self/cmdline", buf, sizeof buf);
  long want_len = 0;
  int same = 1;
  for (int i = 0; i < argc; ++i) {
    size_t l = strlen(argv[i]) + 1;
    /* The length test comes first so memcmp stays within the bytes read, and l includes the zero
       byte. For {"./t", "a b"} the offsets run 0, 4, 8, and n must then be exactly 8, which
       rejects trailing bytes. */
    if (want_len + (long)l > n || memcmp(buf + want_len, argv[i], l)) same = 0;
    want_len += (long)l;
  }
  printf("cmdline is my argv: %s\n", yes(same && n == want_len));
}

/* Whether /proc lists pid. */
static int listed(pid_t pid) {
  DIR* d = opendir("/proc");
  if (!d) return 0;
  char want[16];
  snprintf(want, sizeof want, "%d", pid);
  int found = 0;
  /* Whole names are compared, so pid 12 is not found in an entry 123. */
  for (struct dirent* e; (e = readdir(d));)
    if (!strcmp(e->d_name, want)) found = 1;
  closedir(d);
  return found;
}

static void children(const char* self) {
  /* After execve the child's cmdline, comm and stat name the new program. */
  int p[2];
  pipe(p);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    /* execl does not search PATH, so self must be usable as a path. The argument with a space and
       the empty one show that cmdline keeps argument boundaries. */
    execl(self, self, "exec-check", "two words", "", (char*)0);
    _exit(127);
  }
  /* With the parent's write end still open, the read would never see end of file if the child
     failed to exec. */
  close(p[1]);
  char out[256] = {0};
  read(p[0], out, sizeof out - 1);
  close(p[0]);
  waitpid(pid, 0, 0);
  printf("after execve: %s", out[0] ? out : "no answer\n");

  /* A child that ended and is not reaped is Z; reaped, its directory is gone. */
  pid = fork();
  if (pid == 0) _exit(3);
  /* WNOWAIT leaves the child waitable, so it stays a zombie, and its pid stays taken, for every
     check up to the waitpid that reaps it. */
  siginfo_t si;
  /* Ended, not reaped (where waitid is missing, a pause long enough for the exit). */
  if (waitid(P_PID, pid, &si, WEXITED | WNOWAIT) != 0) sleep_ms(300);
  char st = stat_state(pid);
  printf("zombie child's state: %c\n", st);
  printf("zombie child listed in /proc: %s\n", yes(listed(pid)));
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/status", pid);
  static char text[8192];
  const int got = slurp(path, text, sizeof text) > 0;
  printf("zombie child's status State: %s\n",
         got && strstr(text, "\nState:\tZ (zombie)\n") ? "Z (zombie)" : "other");
  printf("zombie child's status PPid is mine, Threads 1, no VmSize: %s\n",
         yes(got && num_field(text, "PPid") == getpid() && num_field(text, "Threads") == 1 &&
             !strstr(text, "VmSize")));
  snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
  /* Comparing with 0 demands that the file opens, since slurp() gives -1 when it does not. */
  printf("zombie child's cmdline is empty: %s\n", yes(slurp(path, text, sizeof text) == 0));
  /* Its directory lists what a living process's does; what needs its memory or descriptors
     reads empty or fails as for any zombie. */
  static char mine[4096], its[4096];
  snprintf(path, sizeof path, "/proc/%d", pid);
  dir_names("/proc/self", mine, sizeof mine);
  dir_names(path, its, sizeof its);
  printf("zombie child's directory lists what mine does: %s\n",
         yes(mine[0] && !strcmp(mine, its)));
  snprintf(path, sizeof path, "/proc/%d/maps", pid);
  printf("zombie child's maps is empty: %s\n", yes(slurp(path, text, sizeof text) == 0));
  snprintf(path, sizeof path, "/proc/%d/fd", pid);
  dir_names(path, its, sizeof its);
  /* dir_names() gives "" for an empty directory and for an unreadable one; opening it here tells
     them apart. */
  DIR* fds = opendir(path);
  printf("zombie child's fd lists nothing: %s\n", yes(fds && !its[0]));
  if (fds) closedir(fds);
  snprintf(path, sizeof path, "/proc/%d/exe", pid);
  errno = 0;
  const ssize_t link = readlink(path, text, sizeof text);
  printf("zombie child's exe: %s\n", link >= 0          ? "read"
                                      : errno == ENOENT ? "ENOENT"
                                                        : "other error");
  snprintf(path, sizeof path, "/proc/%d/mounts", pid);
  errno = 0;
  const int mounts = open(path, O_RDONLY);
  /* Either the open or the read may fail, and errno then holds the reason for whichever did. */
  const int mounts_read = mounts >= 0 && read(mounts, text, sizeof text) >= 0;
  printf("zombie child's mounts: %s\n", mounts_read       ? "read"
                                         : errno == EINVAL ? "EINVAL"
                                                           : "other error");
  if (mounts >= 0) close(mounts);
  slurp("/proc/self/oom_score_adj", mine, sizeof mine);
  snprintf(path, sizeof path, "/proc/%d/oom_score_adj", pid);
  printf("zombie child's oom_score_adj is mine: %s\n",
         yes(slurp(path, text, sizeof text) > 0 && !strcmp(mine, text)));
  int status;
  waitpid(pid, &status, 0);
  printf("reaped child listed in /proc: %s\n", yes(listed(pid)));
  snprintf(path, sizeof path, "/proc/%d", pid);
  struct stat sb;
  errno = 0;
  printf("reaped child's directory: %s\n", stat(path, &sb) == 0 ? "still there"
                                           : errno == ENOENT    ? "ENOENT"
                                                                : "other error");
  snprintf(path, sizeof path, "/proc/%d/stat", pid);
  errno = 0;
  printf("reaped child's stat: %s\n", open(path, O_RDONLY) >= 0 ? "opened"
                                      : errno == ENOENT         ? "ENOENT"
                                                                : "other error");

  /* A stopped child is T, running again S or R. */
  pid = fork();
  if (pid == 0) {
    for (;;) pause();
  }
  kill(pid, SIGSTOP);
  /* WUNTRACED makes waitpid return on the stop, so the state is read only once the child has
     stopped. */
  waitpid(pid, &status, WUNTRACED);
  printf("stopped child's state: %c\n", stat_state(pid));
  kill(pid, SIGCONT);
  /* Polls for at most 200 × 10 ms, about 2 s, since the child may not have left T when kill
     returns. */
  for (int i = 0; i < 200 && (st = stat_state(pid)) == 'T'; ++i) sleep_ms(10);
  printf("continued child's state is S or R: %s\n", yes(st == 'S' || st == 'R'));
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
}

/* A figure of /proc/meminfo in kB, -1 when missing. */
static long meminfo(const char* text, const char* name) {
  /* Like field(), but without requiring a tab: strtol skips the padding after the colon. Matching
     at the line start keeps "Cached" from hitting "SwapCached". */
  size_t n = strlen(name);
  for (const char* l = text; l && *l; l = strchr(l, '\n') ? strchr(l, '\n') + 1 : 0)
    if (!strncmp(l, name, n) && l[n] == ':') return strtol(l + n + 1, 0, 10);
  return -1;
}

static void memory(void) {
  static char text[8192];
  slurp("/proc/meminfo", text, sizeof text);
  struct sysinfo si;
  sysinfo(&si);
  long total = meminfo(text, "MemTotal"), free_kb = meminfo(text, "MemFree");
  long avail = meminfo(text, "MemAvailable"), cached = meminfo(text, "Cached");
  /* totalram counts units of mem_unit bytes: 2097152 units of 4096 make 8388608 kB. The comparison
     below allows 1% either way, here 83886 kB. */
  long sys_total = (long)(si.totalram * si.mem_unit / 1024);
  printf("meminfo MemTotal is sysinfo's total: %s\n",
         yes(total > 0 && total >= sys_total - sys_total / 100 &&
             total <= sys_total + sys_total / 100));
  printf("meminfo MemFree and MemAvailable within MemTotal: %s\n",
         yes(free_kb > 0 && free_kb <= total && avail >= 0 && avail <= total));
  printf("meminfo Cached within MemTotal: %s\n", yes(cached >= 0 && cached < total));
}

int main(int argc, char** argv) {
  /* Line buffering holds even when stdout is a pipe or a file, so finished lines are already
     written before any fork. */
  setvbuf(stdout, 0, _IOLBF, 0);
  if (argc > 1 && !strcmp(argv[1], "exec-check")) {
    char buf[4096], comm[64];
    long n = slurp("/proc/self/cmdline", buf, sizeof buf);
    long want = 0;
    int same = 1;
    for (int i = 0; i < argc; ++i) {
      size_t l = strlen(argv[i]) + 1;
      if (want + (long)l > n || memcmp(buf + want, argv[i], l)) same = 0;
      want += (long)l;
    }
    /* The child inherited the name set by PR_SET_NAME, so a match here shows that execve replaced
       it. */
    slurp("/proc/self/comm", comm, sizeof comm);
    const char* base = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    char wantc[32];
    snprintf(wantc, sizeof wantc, "%.15s\n", base);
    printf("cmdline is the new argv %s, comm the new name %s\n", yes(same && n == want),
           yes(!strcmp(comm, wantc)));
    return 0;
  }
  status();
  comm_and_cmdline(argc, argv);
  children(argv[0]);
  memory();
  return 0;
}
