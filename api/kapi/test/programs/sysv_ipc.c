// System V message queues and shared memory as a static program sees them: every line
// "LIBC: ..." on standard output is what Linux prints too (ids, keys, pids and times are
// printed as facts about them, never as values); on standard error, lines "LIBC# ..." are
// facts of the run that may differ (the first id, where this kernel knowingly differs from
// Linux) and "BENCH name value unit" the benchmarks. Everything uses IPC_NOWAIT so that
// Linux never blocks.
//
//   sysv_ipc            the checks, then the benchmarks
//   sysv_ipc -c ...     started as the first process (/bin/sh -c): the checks, the
//                       benchmarks, then the musl build at /opt/sysv/sysv-musl, then exit 0
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __GLIBC__
static const char* libc = "glibc";
#else
static const char* libc = "musl";
#endif

static void vline(int fd, char mark, const char* fmt, va_list ap) {
  char buf[512];
  int n = snprintf(buf, sizeof buf, "%s%c ", libc, mark);
  n += vsnprintf(buf + n, sizeof buf - n - 1, fmt, ap);
  if (n > (int)sizeof buf - 2) n = sizeof buf - 2;
  buf[n++] = '\n';
  (void)!write(fd, buf, n);
}
static void out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vline(1, ':', fmt, ap);
  va_end(ap);
}
static void bench(const char* name, uint64_t cycles_per_op) {
  char buf[128];
  int n = snprintf(buf, sizeof buf, "BENCH sysv_%s_%s %lu cycles\n", name, libc,
                   (unsigned long)cycles_per_op);
  (void)!write(2, buf, n);
}
static void fact(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vline(2, '#', fmt, ap);
  va_end(ap);
}

static const char* ename(int e) {
  switch (e) {
    case EEXIST:
      return "EEXIST";
    case ENOENT:
      return "ENOENT";
    case EINVAL:
      return "EINVAL";
    case EAGAIN:
      return "EAGAIN";
    case ENOMSG:
      return "ENOMSG";
    case E2BIG:
      return "E2BIG";
    case EIDRM:
      return "EIDRM";
    case EFAULT:
      return "EFAULT";
    case ENOSPC:
      return "ENOSPC";
    case EACCES:
      return "EACCES";
    case EPERM:
      return "EPERM";
    case ENOMEM:
      return "ENOMEM";
    case ENOSYS:
      return "ENOSYS";
    default:
      return "E?";
  }
}

// A call's result: its value, or -1 and the error's name.
static void res(const char* what, long r) {
  if (r < 0)
    out("%s: -1 %s", what, ename(errno));
  else
    out("%s: %ld", what, r);
}
// A call that gives an id: "id" for any id.
static long idres(const char* what, long r) {
  if (r < 0)
    out("%s: -1 %s", what, ename(errno));
  else
    out("%s: id", what);
  return r;
}

struct msgbuf8k {
  long mtype;
  char mtext[8200];
};

static int key_base;
static char* self_path;
static int key_of(int n) { return key_base + n; }

static long snd(int q, long type, const char* text, size_t len) {
  static struct msgbuf8k m;
  m.mtype = type;
  memcpy(m.mtext, text, len);
  return msgsnd(q, &m, len, IPC_NOWAIT);
}

// Receives one message and prints its type and text.
static void rcv(const char* what, int q, size_t sz, long type, int flags) {
  static struct msgbuf8k m;
  memset(&m, 0, sizeof m);
  long n = msgrcv(q, &m, sz, type, flags | IPC_NOWAIT);
  if (n < 0) {
    out("%s: -1 %s", what, ename(errno));
    return;
  }
  out("%s: %ld type %ld text \"%.*s\"", what, n, m.mtype, (int)(n < 40 ? n : 40), m.mtext);
}

// Waits (without blocking in the kernel) for a message of the given type.
static void await_msg(int q, long type) {
  struct {
    long mtype;
    char t[16];
  } m;
  while (msgrcv(q, &m, sizeof m.t, type, IPC_NOWAIT) < 0) {
    if (errno != ENOMSG) {
      out("await: -1 %s", ename(errno));
      _exit(9);
    }
    sched_yield();
  }
}

static void msg_stat(const char* what, int q, int key, int pids) {
  struct msqid_ds ds;
  memset(&ds, 0x5a, sizeof ds);
  if (msgctl(q, IPC_STAT, &ds) < 0) {
    out("%s: -1 %s", what, ename(errno));
    return;
  }
  out("%s: key %s uid %s mode %o qnum %lu cbytes %lu qbytes %lu lspid %s stime %s rtime %s "
      "ctime %s",
      what, ds.msg_perm.__key == key ? "ok" : "other",
      ds.msg_perm.uid == getuid() && ds.msg_perm.cuid == getuid() ? "ok" : "other",
      ds.msg_perm.mode & 0777, (unsigned long)ds.msg_qnum, (unsigned long)ds.__msg_cbytes,
      (unsigned long)ds.msg_qbytes,
      !pids                      ? "-"
      : ds.msg_lspid == 0        ? "0"
      : ds.msg_lspid == getpid() ? "self"
                                 : "other",
      ds.msg_stime ? "set" : "0", ds.msg_rtime ? "set" : "0", ds.msg_ctime ? "set" : "0");
}

static void messages(void) {
  static char big[8193];
  memset(big, 'x', sizeof big);
  int k1 = key_of(1);

  int q = idres("msgget create excl", msgget(k1, IPC_CREAT | IPC_EXCL | 0600));
  res("msgget create excl again", msgget(k1, IPC_CREAT | IPC_EXCL | 0600));
  long again = msgget(k1, 0);
  out("msgget existing: %s", again == q ? "same id" : "other");
  res("msgget unknown key", msgget(key_of(9), 0));

  res("msgsnd 8193 bytes", snd(q, 1, big, 8193));
  res("msgsnd 8192 bytes", snd(q, 1, big, 8192));
  res("msgsnd mtype 0", snd(q, 0, "a", 1));
  res("msgsnd mtype -1", snd(q, -1, "a", 1));
  res("msgsnd second 8192", snd(q, 2, big, 8192));
  res("msgsnd to a full queue", snd(q, 3, "a", 1));
  msg_stat("stat after send", q, k1, 1);
  rcv("msgrcv type 2", q, 8192, 2, 0);
  rcv("msgrcv any", q, 8192, 0, 0);
  rcv("msgrcv empty", q, 8192, 0, 0);
  msg_stat("stat after receive", q, k1, 1);
  {
    struct msqid_ds ds;
    msgctl(q, IPC_STAT, &ds);
    out("lrpid after receive: %s", ds.msg_lrpid == getpid() ? "self" : "other");
  }

  // Type order where Linux and the type-ordered lists agree.
  snd(q, 5, "a", 1);
  snd(q, 3, "b", 1);
  snd(q, 5, "c", 1);
  rcv("msgrcv 5", q, 100, 5, 0);
  rcv("msgrcv -4", q, 100, -4, 0);
  rcv("msgrcv 0", q, 100, 0, 0);
  snd(q, 5, "a", 1);
  snd(q, 3, "b", 1);
  snd(q, 5, "c", 1);
  rcv("msgrcv 3 except", q, 100, 3, MSG_EXCEPT);
  rcv("msgrcv -100", q, 100, -100, 0);
  rcv("msgrcv 4", q, 100, 4, 0);
  rcv("msgrcv -2", q, 100, -2, 0);
  rcv("msgrcv last", q, 100, 0, 0);
  snd(q, 7, "m", 1);
  rcv("msgrcv LONG_MIN", q, 100, LONG_MIN, 0);
  // Where they differ: msgtyp 0 after types 5 then 3 (Linux: 5, the oldest).
  snd(q, 5, "old", 3);
  snd(q, 3, "new", 3);
  {
    struct msgbuf8k m;
    long n = msgrcv(q, &m, 100, 0, IPC_NOWAIT);
    fact("msgtyp 0 after 5 then 3: %ld type %ld", n, m.mtype);
    msgrcv(q, &m, 100, 0, IPC_NOWAIT);
  }

  snd(q, 9, "0123456789", 10);
  rcv("msgrcv short", q, 4, 0, 0);
  rcv("msgrcv short noerror", q, 4, 0, MSG_NOERROR);
  rcv("msgrcv after noerror", q, 100, 0, 0);

  // A lower byte limit: a longer text does not fit.
  {
    struct msqid_ds ds;
    msgctl(q, IPC_STAT, &ds);
    ds.msg_qbytes = 100;
    ds.msg_perm.mode = 0640;
    res("msgctl IPC_SET", msgctl(q, IPC_SET, &ds));
    msg_stat("stat after set", q, k1, 1);
    res("msgsnd 101 bytes", snd(q, 1, big, 101));
    res("msgsnd 100 bytes", snd(q, 1, big, 100));
  }
  {
    struct msginfo info;
    memset(&info, 0, sizeof info);
    long r = msgctl(0, IPC_INFO, (struct msqid_ds*)&info);
    out("IPC_INFO: %s msgmax %d msgmnb %d msgmni %d", r >= 0 ? "ok" : ename(errno), info.msgmax,
        info.msgmnb, info.msgmni);
  }
  res("msgctl cmd 99", msgctl(q, 99, NULL));
  // Records are copied only to aligned addresses here (Linux takes any address).
  {
    long r = msgctl(q, IPC_STAT, (struct msqid_ds*)(big + 1));
    fact("msgctl stat misaligned: %s", r < 0 ? ename(errno) : "0");
  }

  // Removal of a queue that still holds a message.
  res("msgctl IPC_RMID", msgctl(q, IPC_RMID, NULL));
  res("msgsnd after rmid", snd(q, 1, "a", 1));
  rcv("msgrcv after rmid", q, 100, 0, 0);
  res("msgctl stat after rmid", msgctl(q, IPC_STAT, &(struct msqid_ds){0}));
  res("msgget after rmid", msgget(k1, 0));
  q = idres("msgget create after rmid", msgget(k1, IPC_CREAT | 0600));
  // A new queue's pids are 0 until a message is sent and received.
  msg_stat("stat of the new queue", q, k1, 1);

  // Between processes.
  snd(q, 2, "to child", 8);
  pid_t child = fork();
  if (child == 0) {
    struct msgbuf8k m;
    long n = msgrcv(q, &m, 100, 2, IPC_NOWAIT);
    char text[64];
    int len = snprintf(text, sizeof text, "child got %.*s", (int)(n > 0 ? n : 0), m.mtext);
    snd(q, 1, text, len);
    _exit(0);
  }
  int st;
  waitpid(child, &st, 0);
  out("child exit: %d", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  rcv("msgrcv from child", q, 100, 1, 0);
  {
    struct msqid_ds ds;
    msgctl(q, IPC_STAT, &ds);
    out("lspid is the child: %s", ds.msg_lspid == child ? "yes" : "no");
  }
  res("msgctl IPC_RMID empty", msgctl(q, IPC_RMID, NULL));
  res("msgsnd after rmid empty", snd(q, 1, "a", 1));
}

// The last child forked, to name it in the last attacher's pid.
static pid_t shm_child;
static const char* who(pid_t pid) {
  if (pid == 0) return "none";
  if (pid == getpid()) return "self";
  return pid == shm_child ? "child" : "other";
}

// With both processes attached the last attacher is either: its pid is left out then.
static void shm_stat(const char* what, int id) {
  struct shmid_ds ds;
  memset(&ds, 0x5a, sizeof ds);
  if (shmctl(id, IPC_STAT, &ds) < 0) {
    out("%s: -1 %s", what, ename(errno));
    return;
  }
  out("%s: segsz %lu nattch %lu mode %o cpid %s lpid %s uid %s", what,
      (unsigned long)ds.shm_segsz, (unsigned long)ds.shm_nattch, (unsigned)ds.shm_perm.mode,
      who(ds.shm_cpid), ds.shm_nattch == 2 ? "-" : who(ds.shm_lpid), ds.shm_perm.uid == getuid() ? "ok" : "other");
}

static volatile int fault_exit;
static void on_segv(int sig) {
  (void)sig;
  _exit(fault_exit);
}

// shmat's address: page-aligned or rounded down with SHM_RND, else EINVAL.
static void shm_addresses(void) {
  int id = shmget(IPC_PRIVATE, 4096, 0640);
  char* hole = mmap(NULL, 3 * 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  munmap(hole, 3 * 4096);
  char* want = hole + 4096;
  void* r = shmat(id, want + 100, 0);
  out("shmat inside a page: %s", r == (void*)-1 ? ename(errno) : "ok");
  if (r != (void*)-1) shmdt(r);
  r = shmat(id, want + 100, SHM_RND);
  out("shmat inside a page with SHM_RND: %s",
      r == (void*)-1 ? ename(errno) : r == want ? "rounded down" : "elsewhere");
  if (r != (void*)-1) shmdt(r);
  shm_stat("stat of a 0640 segment", id);
  shmctl(id, IPC_RMID, NULL);
  // The one user is root, whom a segment's permission bits do not stop: a segment made
  // with mode 0 is read through a read-only attachment and written through a plain one.
  id = shmget(IPC_PRIVATE, 4096, 0);
  volatile char* w = shmat(id, NULL, 0);
  if (w != (void*)-1) w[0] = 'r';
  pid_t child = fork();
  if (child == 0) {
    volatile char* ro = shmat(id, NULL, SHM_RDONLY);
    if (ro == (void*)-1) _exit(2);
    fault_exit = 6;
    signal(SIGSEGV, on_segv);
    _exit(ro[0] == 'r' ? 0 : 3);
  }
  int st;
  waitpid(child, &st, 0);
  out("mode 0 segment: written %s, read-only child exit %d", w != (void*)-1 ? "yes" : ename(errno),
      WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  if (w != (void*)-1) shmdt((void*)w);
  shmctl(id, IPC_RMID, NULL);
}

static void shared_memory(int sync) {
  int ks = key_of(2);
  res("shmget private size 0", shmget(IPC_PRIVATE, 0, 0600));
  int id = idres("shmget create", shmget(ks, 8192, IPC_CREAT | 0600));
  long r = shmget(ks, 0, 0);
  out("shmget key size 0: %s", r == id ? "same id" : ename(errno));
  r = shmget(ks, 4096, 0);
  out("shmget key smaller: %s", r == id ? "same id" : ename(errno));
  res("shmget key larger", shmget(ks, 8193, 0));
  res("shmget create excl", shmget(ks, 8192, IPC_CREAT | IPC_EXCL | 0600));
  res("shmget unknown key", shmget(key_of(8), 4096, 0));
  shm_stat("stat new", id);

  // Parent and child attach after the fork; the child writes, the parent reads.
  pid_t child = shm_child = fork();
  if (child == 0) {
    char* p = shmat(id, NULL, 0);
    if (p == (char*)-1) _exit(2);
    strcpy(p, "written by the child");
    snd(sync, 1, "attached", 8);
    await_msg(sync, 2);
    _exit(strcmp(p + 100, "written by the parent") == 0 ? 0 : 3);
  }
  char* p = shmat(id, NULL, 0);
  out("shmat parent: %s", p == (char*)-1 ? ename(errno) : "ok");
  if (p == (char*)-1) return;
  await_msg(sync, 1);
  shm_stat("stat both attached", id);
  out("parent reads: %s", p);
  strcpy(p + 100, "written by the parent");
  snd(sync, 2, "go", 2);
  int st;
  waitpid(child, &st, 0);
  out("child exit: %d", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  shm_stat("stat after the child exited attached", id);
  // A second attachment by one process, a separate mapping of the same pages.
  {
    char* twice = shmat(id, NULL, 0);
    out("shmat twice: %s", twice == (char*)-1 ? ename(errno) : "ok");
    if (twice != (char*)-1) shmdt(twice);
  }

  // A read-only attachment reads (exit 6 if the read faults) and faults on a write (exit 7).
  child = shm_child = fork();
  if (child == 0) {
    volatile char* ro = shmat(id, NULL, SHM_RDONLY);
    if (ro == (char*)-1) _exit(2);
    fault_exit = 6;
    signal(SIGSEGV, on_segv);
    if (ro[0] != 'w') _exit(3);
    fault_exit = 7;
    ro[0] = 'X';
    _exit(4);
  }
  waitpid(child, &st, 0);
  out("read-only attachment: %s %d", WIFSIGNALED(st) ? "signal" : "exit",
      WIFSIGNALED(st) ? WTERMSIG(st) : WEXITSTATUS(st));
  shm_stat("stat after the read-only child", id);

  res("shmdt inner page", shmdt(p + 4096));
  res("shmdt inner byte", shmdt(p + 8));
  res("shmdt unattached", shmdt((char*)&st));
  res("shmctl cmd 99", shmctl(id, 99, NULL));
  {
    // IPC_SET changes the owner and permissions only.
    struct shmid_ds ds;
    shmctl(id, IPC_STAT, &ds);
    ds.shm_segsz = 1;
    ds.shm_nattch = 77;
    ds.shm_cpid = 1;
    res("shmctl IPC_SET", shmctl(id, IPC_SET, &ds));
    shm_stat("stat after set", id);
  }

  // Removed while attached: usable until the last detach, then gone.
  res("shmctl IPC_RMID attached", shmctl(id, IPC_RMID, NULL));
  strcpy(p + 200, "after rmid");
  out("usable after rmid: %s", strcmp(p + 200, "after rmid") == 0 ? "yes" : "no");
  res("shmdt", shmdt(p));
  res("shmdt again", shmdt(p));
  res("shmctl stat after the last detach", shmctl(id, IPC_STAT, &(struct shmid_ds){0}));
  int id2 = idres("shmget key again", shmget(ks, 4096, IPC_CREAT | 0600));
  out("a new segment: %s", id2 != id ? "yes" : "no");
  shm_stat("stat of the new segment", id2);
  char* p2 = shmat(id2, NULL, 0);
  out("new segment reads zero: %s", p2 != (char*)-1 && p2[0] == 0 ? "yes" : "no");

  // Marked for removal while a child is attached: it goes when the child exits. (The
  // parent detaches first: Linux counts the child's inherited mapping, this kernel not.)
  res("shmdt parent", shmdt(p2));
  child = shm_child = fork();
  if (child == 0) {
    char* c = shmat(id2, NULL, 0);
    if (c == (char*)-1) _exit(2);
    snd(sync, 3, "attached", 8);
    await_msg(sync, 4);
    _exit(0);
  }
  await_msg(sync, 3);
  res("shmctl IPC_RMID with the child attached", shmctl(id2, IPC_RMID, NULL));
  {
    struct shmid_ds ds;
    long sr = shmctl(id2, IPC_STAT, &ds);
    out("stat while the child holds it: %s nattch %lu", sr < 0 ? ename(errno) : "ok",
        sr < 0 ? 0ul : (unsigned long)ds.shm_nattch);
  }
  snd(sync, 4, "go", 2);
  waitpid(child, &st, 0);
  res("shmctl stat after the child exited", shmctl(id2, IPC_STAT, &(struct shmid_ds){0}));

  // execve drops the old image's attachments: the new image sees none.
  int id3 = shmget(IPC_PRIVATE, 4096, 0600);
  child = shm_child = fork();
  if (child == 0) {
    if (shmat(id3, NULL, 0) == (void*)-1) _exit(2);
    char ids[16];
    snprintf(ids, sizeof ids, "%d", id3);
    char* args[] = {self_path, "nattch", ids, NULL};
    char* env[] = {NULL};
    execve(self_path, args, env);
    _exit(127);
  }
  waitpid(child, &st, 0);
  out("exec child exit: %d", WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  shmctl(id3, IPC_RMID, NULL);
  shm_addresses();
}

static inline uint64_t cycles(void) { return __builtin_ia32_rdtsc(); }

static void benchmarks(void) {
  int q = msgget(IPC_PRIVATE, 0600);
  struct {
    long mtype;
    char t[64];
  } m = {1, {0}};
  const int n = 2000;
  uint64_t t0 = cycles();
  for (int i = 0; i < n; ++i) {
    if (msgsnd(q, &m, 64, IPC_NOWAIT) < 0 || msgrcv(q, &m, 64, 0, IPC_NOWAIT) != 64) {
      fact("bench msgsnd+msgrcv failed: %s", ename(errno));
      break;
    }
  }
  uint64_t t1 = cycles();
  bench("msgsnd_msgrcv_64B", (t1 - t0) / n);
  // With one message of the type left queued (its list stays).
  msgsnd(q, &m, 64, IPC_NOWAIT);
  t0 = cycles();
  for (int i = 0; i < n; ++i) {
    msgsnd(q, &m, 64, IPC_NOWAIT);
    msgrcv(q, &m, 64, 0, IPC_NOWAIT);
  }
  t1 = cycles();
  bench("msgsnd_msgrcv_64B_one_queued", (t1 - t0) / n);
  t0 = cycles();
  for (int i = 0; i < n; ++i) getppid();
  t1 = cycles();
  bench("getppid_baseline", (t1 - t0) / n);
  t0 = cycles();
  for (int i = 0; i < n; ++i) msgrcv(q, &m, 64, 5, IPC_NOWAIT);
  t1 = cycles();
  bench("msgrcv_enomsg", (t1 - t0) / n);
  msgctl(q, IPC_RMID, NULL);
  int id = shmget(IPC_PRIVATE, 4096, 0600);
  t0 = cycles();
  for (int i = 0; i < n; ++i) {
    volatile char* p = shmat(id, NULL, 0);
    if (p == (char*)-1) {
      fact("bench shmat failed: %s", ename(errno));
      break;
    }
    p[0] = (char)i;
    shmdt((char*)p);
  }
  t1 = cycles();
  bench("shmat_touch_shmdt", (t1 - t0) / n);
  shmctl(id, IPC_RMID, NULL);
}

int main(int argc, char** argv) {
  self_path = argv[0];
  if (argc == 3 && strcmp(argv[1], "nattch") == 0) {
    struct shmid_ds ds;
    long r = shmctl(atoi(argv[2]), IPC_STAT, &ds);
    if (r < 0)
      out("nattch after exec: -1 %s", ename(errno));
    else
      out("nattch after exec: %lu", (unsigned long)ds.shm_nattch);
    return 0;
  }
  const int as_init = argc > 1 && strcmp(argv[1], "-c") == 0;
  // Keys of this run only, so runs side by side on one host do not meet.
  key_base = 0x5e000000 | ((getpid() & 0xffff) << 8);
  int first = msgget(IPC_PRIVATE, 0600);
  fact("first id: %d", first);
  out("BEGIN");
  int sync = msgget(IPC_PRIVATE, 0600);
  messages();
  shared_memory(sync);
  msgctl(sync, IPC_RMID, NULL);
  msgctl(first, IPC_RMID, NULL);
  out("END");
  benchmarks();
  if (as_init) {
    pid_t c = fork();
    if (c == 0) {
      char* args[] = {"/opt/sysv/sysv-musl", NULL};
      char* env[] = {NULL};
      execve(args[0], args, env);
      fact("execve: %s", ename(errno));
      _exit(127);
    }
    int st;
    waitpid(c, &st, 0);
    fact("DONE");
  }
  return 0;
}
