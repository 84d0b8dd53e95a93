// The process tree: processes with their thread groups, process groups and sessions with
// an optional controlling terminal, and the init process that adopts orphans. The tree
// knows numbers only as numbers; finding a process by number and sending signals belong to
// the id tables. Upward links (parent, group and session membership) are weak, downward
// links strong, so a node lives while something above it or a caller holds it.
//
// Lock order: a process's `group` before the group's `processes`; a process's `children`
// before the init process's `children` and before a child's `parent`. Every lock disables
// preemption and interrupts; nothing here sleeps.
#pragma once

#include <atomic>
#include <cstdint>

#include "kspin/spin.h"
#include "lib/arc.h"
#include "lib/fmt.h"
#include "lib/intrusive_list.h"
#include "lib/option.h"
#include "lib/ordered_map.h"
#include "lib/vec.h"

namespace kprocess {

using Pid = uint32_t;

class Process;
class ProcessGroup;
class Session;
using ProcessRef = lib::Arc<Process>;
using ProcessGroupRef = lib::Arc<ProcessGroup>;
using SessionRef = lib::Arc<Session>;

// The controlling terminal as a session holds it: the session does not know its type.
class TerminalObject {
 public:
  virtual ~TerminalObject() = default;
};
using TerminalRef = lib::Arc<TerminalObject>;

// User and system CPU time in nanoseconds.
struct CpuTimes {
  uint64_t user = 0;
  uint64_t system = 0;
};

// What an exit did with the children: the process that adopted them, and how many of them
// are due a signal because their parent ended (prctl's PR_SET_PDEATHSIG; marked on each
// child, taken with take_death_signal in a walk of the new parent's children from the id
// after `death_signals_after`). An exit allocates nothing, so none is lost at the memory
// limit.
struct Orphans {
  Pid new_parent = 0;
  size_t count = 0;
  size_t death_signals = 0;
  Pid death_signals_after = 0;
};

struct ThreadGroup {
  struct Empty {};
  lib::OrderedMap<uint32_t, Empty> threads;
  int32_t exit_code = 0;
  bool group_exited = false;
};

class Session {
 public:
  explicit Session(Pid sid) : sid_(sid) {}
  LIB_INFALLIBLE static SessionRef new_(Pid sid) { return SessionRef::make(sid); }
  static lib::Result<SessionRef, lib::AllocError> try_new(Pid sid) {
    return SessionRef::try_make(sid);
  }

  Pid sid() const { return sid_; }
  // The groups of the session that still exist, in pgid order.
  lib::Vec<ProcessGroupRef> process_groups();

  // Binds a terminal unless one is bound: false (and `f` not called) when the session
  // already has one; otherwise stores f()'s handle and answers true.
  template <class F>
  bool set_terminal_with(F&& f) {
    auto g = terminal_.lock();
    if (g->is_some()) return false;
    *g = TerminalRef(f());
    return true;
  }
  // Removes the terminal if it is `term` (compared by address).
  bool unset_terminal(const TerminalObject* term);
  lib::Option<TerminalRef> terminal();
  // The foreground group of a controlling terminal that hung up, kept for the session
  // leader's exit (which sends it SIGHUP and SIGCONT).
  void set_hangup_group(const ProcessGroupRef& group);
  lib::Option<ProcessGroupRef> take_hangup_group();

 private:
  friend class ProcessGroup;
  Pid sid_;
  kspin::SpinNoIrq<lib::OrderedMap<Pid, lib::Weak<ProcessGroup>>> process_groups_;
  kspin::SpinNoIrq<lib::Option<TerminalRef>> terminal_;
  kspin::SpinNoIrq<lib::Weak<ProcessGroup>> hangup_group_;
};

class ProcessGroup {
 public:
  ProcessGroup(Pid pgid, SessionRef session) : pgid_(pgid), session_(std::move(session)) {}
  // A new group in `session`, entered in the session's map.
  LIB_INFALLIBLE static ProcessGroupRef new_(Pid pgid, const SessionRef& session);
  // As new_; AllocError (nothing made) when the group or its session's entry cannot be had.
  static lib::Result<ProcessGroupRef, lib::AllocError> try_new(Pid pgid, const SessionRef& session);
  ~ProcessGroup();

  Pid pgid() const { return pgid_; }
  const SessionRef& session() const { return session_; }
  // The members that still exist, in pid order (a copy: tests).
  LIB_INFALLIBLE lib::Vec<ProcessRef> processes();
  // The living member with the lowest id above `pid` (0: the first): a walk over the members
  // that allocates nothing and holds no lock between steps.
  lib::Option<ProcessRef> member_after(Pid pid);

  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.write_fmt("ProcessGroup({}, session={})", pgid_, session_->sid());
  }

 private:
  friend class Process;
  Pid pgid_;
  SessionRef session_;
  kspin::SpinNoIrq<lib::OrderedMap<Pid, lib::Weak<Process>>> processes_;
};

// A process's place among its parent's zombie children.
struct ZombieTag {};

class Process : public lib::ListNode<ZombieTag> {
 public:
  Process(Pid pid, ProcessGroupRef group) : pid_(pid), group_(std::move(group)) {}
  // Leaves its group's member map.
  ~Process();

  // A process without a parent, alone in a new group and session numbered `pid`. The first
  // such process becomes INIT_PROC.
  static ProcessRef new_init(Pid pid);
  // A child of `parent` in the parent's current group; try_fork gives none, with nothing
  // changed, when memory runs out.
  static lib::Option<ProcessRef> try_fork(const ProcessRef& parent, Pid pid);
  LIB_INFALLIBLE static ProcessRef fork(const ProcessRef& parent, Pid pid);

  Pid pid() const { return pid_; }
  Pid pgid() { return group()->pgid(); }
  Pid sid() { return group()->session()->sid(); }
  // Whether this is the init process (by identity); the init process must exist.
  bool is_init() const;
  lib::Option<ProcessRef> parent();
  // The parent's id without a lock (0 without a parent); kept with the parent link.
  Pid ppid() const { return ppid_.load(std::memory_order_acquire); }
  lib::Vec<ProcessRef> children();
  // The child with the lowest id above `pid` (a walk over the children that allocates
  // nothing and holds no lock between steps).
  lib::Option<ProcessRef> child_after(Pid pid);
  // The zombie child with the lowest id (what a walk with child_after would meet first),
  // without a walk: zombies are listed apart, by id, from the end of their exit on.
  lib::Option<ProcessRef> first_zombie_child();
  bool has_children();
  ProcessGroupRef group();

  // Thread group. try_add_thread is false, with nothing changed, when memory runs out.
  [[nodiscard]] bool try_add_thread(uint32_t tid);
  LIB_INFALLIBLE void add_thread(uint32_t tid);
  // Records `exit_code` unless the group has exited, removes `tid`; true when it was the
  // last thread.
  bool exit_thread(uint32_t tid, int32_t exit_code);
  void group_exit();
  // The first group exit claims the process's exit code; false when one already did.
  bool claim_group_exit(int32_t exit_code);
  // Takes back group_exit (execve ended the other threads that way, and goes on).
  void cancel_group_exit();
  // The thread ids, ascending (a copy: tests).
  LIB_INFALLIBLE lib::Vec<uint32_t> threads();
  // The same, or an error when the copy cannot be made.
  lib::Result<lib::Vec<uint32_t>, lib::AllocError> try_threads();
  // The lowest thread id above `tid` (0: the first), and the number of threads: a walk that
  // allocates nothing and holds no lock between steps.
  lib::Option<uint32_t> thread_after(uint32_t tid);
  size_t thread_count();
  int32_t exit_code();
  bool is_group_exited();
  bool is_zombie() const { return is_zombie_.load(std::memory_order_acquire); }

  // CPU time of the threads that ended, and of the children reaped by a wait (their own
  // and their reaped children's), kept for the parent's wait4 and RUSAGE_CHILDREN.
  void add_cpu(CpuTimes t);
  void add_children_cpu(CpuTimes t);
  CpuTimes cpu() const;
  CpuTimes children_cpu() const;

  // Groups and sessions. AllocError leaves the process where it was.
  lib::Result<lib::Option<ProcessGroupRef>, lib::AllocError> create_group();
  // False for a group of another session.
  lib::Result<bool, lib::AllocError> move_to_group(const ProcessGroupRef& group);
  lib::Result<lib::Option<std::pair<SessionRef, ProcessGroupRef>>, lib::AllocError>
  create_session();
  // Whether the process may start a session (it leads none), and the move into a group made
  // for the new session (the caller made both, e.g. to list them first).
  bool may_create_session();
  lib::Result<void, lib::AllocError> enter_new_session(const ProcessGroupRef& group);

  // The end of a process: becomes a zombie and hands its children to the nearest living
  // ancestor marked as a child subreaper, else to the init process. Nothing happens for
  // the init process.
  Orphans exit();
  // prctl's PR_SET_CHILD_SUBREAPER and PR_SET_PDEATHSIG (0: none).
  void set_child_subreaper(bool on);
  bool is_child_subreaper() const { return subreaper_.load(std::memory_order_acquire); }
  void set_pdeath_signal(uint8_t s) { pdeath_signal_.store(s, std::memory_order_release); }
  uint8_t pdeath_signal() const { return pdeath_signal_.load(std::memory_order_acquire); }
  // prctl's PR_SET_DUMPABLE: 1 unless the process turned it off; a child starts with its
  // parent's, a new program (execve) with 1.
  void set_dumpable(bool on) { dumpable_.store(on, std::memory_order_release); }
  bool is_dumpable() const { return dumpable_.load(std::memory_order_acquire); }
  // The thread of the parent that counts as this process's parent for PR_SET_PDEATHSIG
  // (prctl(2)): the thread that made it, then, once that one ended, the thread the process
  // was handed to (0: the parent's only thread, as for init's children).
  uint32_t parent_tid() const { return parent_tid_.load(std::memory_order_acquire); }
  void set_parent_tid(uint32_t tid) { parent_tid_.store(tid, std::memory_order_release); }
  // Thread `tid` of this process ended and `heir` (a thread still running) takes over its
  // children. Returns how many of them are due their parent-death signal (taken with
  // take_death_signal, from the id after `*first_after`); allocates nothing.
  size_t hand_thread_children(uint32_t tid, uint32_t heir, Pid* first_after);
  // The parent-death signal an exit marked due on this process (0: none), taken once.
  uint8_t take_death_signal() {
    return death_signal_due_.exchange(false, std::memory_order_acq_rel) ? pdeath_signal() : 0;
  }
  // Leaves the parent's children; only for a zombie. The id then names nothing.
  void free();
  // A zombie whose status its parent took (free): the process is gone.
  bool is_reaped() const { return reaped_.load(std::memory_order_acquire); }

  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;

 private:
  static lib::Option<ProcessRef> try_make_in(Pid pid, const ProcessGroupRef& group);
  lib::Result<void, lib::AllocError> set_group(const ProcessGroupRef& group);

  Pid pid_;
  lib::Weak<Process> self_;
  std::atomic<bool> is_zombie_{false};
  std::atomic<bool> subreaper_{false};
  std::atomic<bool> reaped_{false};
  std::atomic<uint8_t> pdeath_signal_{0};
  std::atomic<bool> dumpable_{true};
  std::atomic<bool> death_signal_due_{false};
  std::atomic<uint32_t> parent_tid_{0};
  std::atomic<Pid> ppid_{0};
  std::atomic<uint64_t> cpu_user_{0}, cpu_system_{0}, child_user_{0}, child_system_{0};
  mutable kspin::SpinNoIrq<ThreadGroup> tg_;
  struct Children {
    lib::OrderedMap<Pid, ProcessRef> map;
    // The zombies among them by rising id (the map holds them; linked by exit, unlinked
    // by free).
    lib::IntrusiveList<Process, ZombieTag> zombies;
  };
  // Lists `z` in `c`'s zombies at its place by id (from the end: exits mostly come in the
  // order of the ids).
  static void list_zombie(Children& c, Process& z);
  mutable kspin::SpinNoIrq<Children> children_;
  mutable kspin::SpinNoIrq<lib::Weak<Process>> parent_;
  mutable kspin::SpinNoIrq<ProcessGroupRef> group_;
};

// The init process, once set.
lib::Option<ProcessRef> init_proc();

}  // namespace kprocess
