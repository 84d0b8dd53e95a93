// Thread and process records. Every user thread is a kernel task carrying a Thread as its
// task extension; the threads of one process share a ProcessData: address space,
// per-process slots (a scope of lib/scope_local.h), limits, signal state and futex table.
//
// The per-process scope is made active by the task-switch hooks while a thread of the
// process is on the processor: on_enter counts the thread as running in the scope and
// activates it, on_leave restores the global scope and drops the count. The hooks never
// wait. Slots are written (install_slots) only before the process's first thread has run.
#pragma once

#include <atomic>
#include <cstdint>

#include "kcore/futex.h"
#include "kcore/resources.h"
#include "kcore/time.h"
#include "kerrno/kerror.h"
#include "kpoll/poll_set.h"
#include "kprocess/process.h"
#include "ksignal/manager.h"
#include "ksync/mutex.h"
#include "ksync/rwlock.h"
#include "ktask/event.h"
#include "ktask/task.h"
#include "lib/arc.h"
#include "lib/box.h"
#include "lib/ordered_map.h"
#include "lib/scope_local.h"
#include "lib/string.h"
#include "lib/vec.h"
#include "memspace/aspace.h"
#include "memspace/backend.h"

namespace kcore::task {

inline constexpr uintptr_t USER_HEAP_BASE = 0x40000000;
inline constexpr uintptr_t SIGNAL_TRAMPOLINE = 0x60001000;

// The TEE core's per-thread session context; the TEE core reaches its own type through
// as_any / as_any_mut.
class TeeSessionCtxTrait {
 public:
  virtual ~TeeSessionCtxTrait() = default;
  virtual const void* as_any() const = 0;
  virtual void* as_any_mut() = 0;
};

// The thread's time record in a cell that is borrowed, never waited for: a borrow that
// finds it in use gives up.
class TimeCell {
 public:
  class Borrow {
   public:
    explicit Borrow(TimeCell* c) : c_(c) {}
    Borrow(Borrow&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
    Borrow& operator=(Borrow&&) = delete;
    ~Borrow() {
      if (c_ != nullptr) c_->busy_.store(false, std::memory_order_release);
    }
    time::TimeManager& operator*() const { return c_->tm_; }
    time::TimeManager* operator->() const { return &c_->tm_; }

   private:
    TimeCell* c_;
  };
  lib::Option<Borrow> try_borrow_mut() {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true, std::memory_order_acquire)) return lib::None;
    return Borrow(this);
  }
  // The switch hooks' part, which needs no borrow.
  time::TimeManager& unsync() { return tm_; }

 private:
  std::atomic<bool> busy_{false};
  time::TimeManager tm_;
};

// A per-process value that belongs to a subsystem this layer does not know (the TEE's
// trusted-application context, its storage directory handles and storage descriptor
// table). Every process starts with the slot empty.
class OpaqueSlotValue {
 public:
  virtual ~OpaqueSlotValue() = default;
};
struct OpaqueSlot {
  lib::Option<lib::Arc<OpaqueSlotValue>> value;
};

// The bytes of a name kept as a task's name (comm): 15 at most, never splitting a UTF-8
// character.
size_t comm_len(lib::StrView name);

// A process whose last thread ended stays known by its id (kill finds it, sending nothing;
// procfs lists it) until it is reaped; reap_zombie takes it out of its parent's children
// and of that table. The record keeps what procfs shows of a zombie once its tasks are gone.
struct Zombie {
  kprocess::ProcessRef proc;
  char comm[16] = {};                 // its last thread's name (comm_len bytes)
  uint8_t exit_signal = 0;            // 0: none
  uint64_t sig_ign = 0, sig_cgt = 0;  // ignored and caught signals (bit n - 1 for signal n)
  int32_t oom_score_adj = 0;          // its last thread's
  lib::StrView name() const { return lib::StrView(comm); }
  void set_name(lib::StrView name);
};
using ZombieTable = lib::OrderedMap<uint32_t, Zombie>;

class ProcessData;
using ProcessDataRef = lib::Arc<ProcessData>;
using CmdLine = lib::Arc<lib::Vec<lib::String>>;

class ProcessData {
 public:
  // NoMemory when the per-process slots cannot be made.
  static kerrno::KResult<ProcessDataRef> new_(kprocess::ProcessRef proc, lib::StrView exe_path,
                                              CmdLine cmdline, memspace::AddrSpaceRef aspace,
                                              ksignal::ActionsRef actions,
                                              lib::Option<ksignal::Signo> exit_signal);
  // As new_ with the path already copied (fork).
  static kerrno::KResult<ProcessDataRef> try_new(kprocess::ProcessRef proc, lib::String exe_path,
                                                 CmdLine cmdline, memspace::AddrSpaceRef aspace,
                                                 ksignal::ActionsRef actions,
                                                 lib::Option<ksignal::Signo> exit_signal);
  // The shared records a process has from its start, made before the process record.
  struct Parts {
    lib::Arc<kpoll::SmallPollSet> child_exit_event;
    lib::Arc<kpoll::SmallPollSet> exit_event;
    lib::Arc<ksignal::ProcessSignalManager> signal;
    lib::Arc<futex::FutexTable> futex_table;
    lib::Vec<void*> scope_cells;
    // The zombie record's room: made with the process, so its exit allocates nothing.
    ZombieTable::Spare zombie_room;
    static kerrno::KResult<Parts> try_make(ksignal::ActionsRef actions);
  };
  ProcessData(kprocess::ProcessRef proc, lib::String exe_path, CmdLine cmdline,
              memspace::AddrSpaceRef aspace, Parts parts, lib::Option<ksignal::Signo> exit_signal);
  ~ProcessData();

  const kprocess::ProcessRef& proc() const { return proc_; }
  uint32_t pid() const { return proc_->pid(); }
  ksync::RwLock<lib::String>& exe_path() { return exe_path_; }
  ksync::RwLock<CmdLine>& cmdline() { return cmdline_; }
  const memspace::AddrSpaceRef& aspace() const { return aspace_; }
  // A process made with CLONE_VM (vfork) uses its parent's space until execve gives it
  // one of its own (replace_aspace, from its only thread).
  bool shares_space() const { return shares_space_.load(std::memory_order_acquire); }
  void set_shares_space(bool v) { shares_space_.store(v, std::memory_order_release); }
  void replace_aspace(memspace::AddrSpaceRef space) {
    aspace_ = std::move(space);
    set_shares_space(false);
  }
  // vfork: the parent sleeps until the child execs or ends (release_vfork).
  void set_vfork_pending() { vfork_pending_.store(true, std::memory_order_release); }
  bool vfork_pending() const { return vfork_pending_.load(std::memory_order_acquire); }
  void release_vfork() {
    if (vfork_pending_.exchange(false, std::memory_order_acq_rel)) vfork_event_.notify(SIZE_MAX);
  }
  ktask::Event& vfork_event() { return vfork_event_; }
  ksync::RwLock<Rlimits>& rlim() { return rlim_; }
  const lib::Arc<kpoll::SmallPollSet>& child_exit_event() const { return child_exit_event_; }
  const lib::Arc<kpoll::SmallPollSet>& exit_event() const { return exit_event_; }
  lib::Option<ksignal::Signo> exit_signal() const { return exit_signal_; }
  const lib::Arc<ksignal::ProcessSignalManager>& signal() const { return signal_; }
  const lib::Arc<futex::FutexTable>& futex_table() const { return futex_table_; }

  uintptr_t get_heap_top() const { return heap_top_.load(std::memory_order_acquire); }
  void set_heap_top(uintptr_t v) { heap_top_.store(v, std::memory_order_release); }
  // The nice value (-20..19) setpriority keeps; fork copies it.
  int32_t nice() const { return nice_.load(std::memory_order_relaxed); }
  void set_nice(int32_t v) { nice_.store(v, std::memory_order_relaxed); }
  // Whether the process ran execve since it was made (setpgid refuses the parent then).
  bool has_execed() const { return execed_.load(std::memory_order_relaxed); }
  void set_execed() { execed_.store(true, std::memory_order_relaxed); }
  // The scheduling policy and static priority sched_setscheduler keeps (policy in the low
  // byte, priority in the next, kSchedResetOnFork above); fork copies them, dropping a
  // real-time policy and the flag when it is set. The round-robin scheduler weighs neither.
  static constexpr uint32_t kSchedResetOnFork = 1u << 16;
  uint32_t sched_policy() const { return sched_policy_.load(std::memory_order_relaxed); }
  void set_sched_policy(uint32_t v) { sched_policy_.store(v, std::memory_order_relaxed); }
  // RLIMIT_FSIZE's soft limit, mirrored from the limits for the write paths' check.
  uint64_t fsize_limit() const { return fsize_limit_.load(std::memory_order_relaxed); }
  void set_fsize_limit(uint64_t v) { fsize_limit_.store(v, std::memory_order_relaxed); }
  uint32_t umask() const { return umask_.load(std::memory_order_relaxed); }
  void set_umask(uint32_t v) { umask_.store(v, std::memory_order_relaxed); }
  // Stores v and gives the mask before, in one step.
  uint32_t exchange_umask(uint32_t v) { return umask_.exchange(v, std::memory_order_relaxed); }

  // The table holding a futex: the process's own for a private key, the shared registry's
  // table of the backing object for a shared one.
  lib::Arc<futex::FutexTable> futex_table_for(const futex::FutexKey& key);
  // The same; none when a shared key's table cannot be made.
  lib::Option<lib::Arc<futex::FutexTable>> try_futex_table_for(const futex::FutexKey& key);

  // The process's slot values. Reading through a thread of the process needs no call here:
  // the slots resolve to this scope while one of its threads runs.
  lib::Scope& scope() { return scope_; }
  // Writes slot values: f(scope). Only before the process's first thread has run (a
  // programming error otherwise); waits while a thread of it is on the processor.
  template <class F>
  decltype(auto) install_slots(F&& f) {
    auto g = scope_writer_.lock();
    wait_scope_idle();
    return f(scope_);
  }

  // Job control: a stop signal parks every thread of the process until SIGCONT or SIGKILL.
  // The job word is the stopped bit (bit 0) under a count of continues, so a stop decided on
  // before a SIGCONT came is not carried out after it.
  bool is_stopped() const { return (job_word_.load(std::memory_order_acquire) & 1) != 0; }
  uint64_t job_word() const { return job_word_.load(std::memory_order_acquire); }
  // Stops the process unless it is stopped already or a SIGCONT came since `seen` was read.
  bool try_stop(uint64_t seen) {
    seen &= ~uint64_t(1);
    return job_word_.compare_exchange_strong(seen, seen | 1, std::memory_order_acq_rel);
  }
  // Counts a SIGCONT and ends a stop; true when the process was stopped.
  bool note_continue() {
    uint64_t w = job_word_.load(std::memory_order_relaxed);
    while (!job_word_.compare_exchange_weak(w, (w | 1) + 1, std::memory_order_acq_rel)) {
    }
    return (w & 1) != 0;
  }
  // Notified when the stop ends or a SIGKILL arrives.
  ktask::Event& job_event() { return job_event_; }
  // The wait status a WUNTRACED/WCONTINUED wait reports once: sig << 8 | 0x7f after a
  // stop, 0xffff after a continue; 0 when there is none.
  void set_job_status(int32_t st) { job_status_.store(st, std::memory_order_release); }
  int32_t take_job_status() { return job_status_.exchange(0, std::memory_order_acq_rel); }
  int32_t job_status() const { return job_status_.load(std::memory_order_acquire); }
  // Takes the status only when it is still `st` (a wait reports each change once).
  bool take_job_status_if(int32_t st) {
    return job_status_.compare_exchange_strong(st, 0, std::memory_order_acq_rel);
  }

  // The room of the zombie record, taken by the exit of the last thread.
  ZombieTable::Spare take_zombie_room() { return std::move(zombie_room_); }

  // Task-switch hooks (interrupts off, never wait).
  void scope_enter();
  void scope_leave();
  size_t scope_running() const { return scope_running_.load(std::memory_order_acquire); }

 private:
  void wait_scope_idle();

  kprocess::ProcessRef proc_;
  ksync::RwLock<lib::String> exe_path_;
  ksync::RwLock<CmdLine> cmdline_;
  memspace::AddrSpaceRef aspace_;
  lib::Scope scope_;
  ksync::Mutex<ktask::Unit> scope_writer_;
  std::atomic<size_t> scope_running_{0};
  std::atomic<bool> scope_started_{false};
  std::atomic<bool> scope_writer_waiting_{false};
  ktask::Event scope_idle_;
  std::atomic<uintptr_t> heap_top_{USER_HEAP_BASE};
  ksync::RwLock<Rlimits> rlim_;
  lib::Arc<kpoll::SmallPollSet> child_exit_event_;
  lib::Arc<kpoll::SmallPollSet> exit_event_;
  lib::Option<ksignal::Signo> exit_signal_;
  lib::Arc<ksignal::ProcessSignalManager> signal_;
  lib::Arc<futex::FutexTable> futex_table_;
  std::atomic<uint32_t> umask_{0022};
  std::atomic<int32_t> nice_{0};
  std::atomic<uint32_t> sched_policy_{0};
  std::atomic<bool> execed_{false};
  std::atomic<uint64_t> fsize_limit_{RLIM_INFINITY};
  std::atomic<uint64_t> job_word_{0};
  ktask::Event job_event_;
  std::atomic<bool> shares_space_{false};
  std::atomic<bool> vfork_pending_{false};
  ktask::Event vfork_event_;
  std::atomic<int32_t> job_status_{0};
  ZombieTable::Spare zombie_room_;
};

class Thread {
 public:
  // NoMemory when the records cannot be made (nothing changed then).
  static kerrno::KResult<lib::Box<Thread>> new_(uint32_t tid, ProcessDataRef proc_data);
  Thread(ProcessDataRef proc_data, lib::Arc<ksignal::ThreadSignalManager> signal);

  const ProcessDataRef& proc_data() const { return proc_data_; }
  const lib::Arc<ksignal::ThreadSignalManager>& signal() const { return signal_; }
  TimeCell& time() { return time_; }

  bool pending_exit() const { return exit_.load(std::memory_order_acquire); }
  // do_exit runs once per thread: true for the first caller.
  bool begin_exit() { return !exiting_.exchange(true, std::memory_order_acq_rel); }
  // The wait-status word the thread ended with.
  int32_t exit_status() const { return exit_status_.load(std::memory_order_acquire); }
  void set_exit_status(int32_t v) { exit_status_.store(v, std::memory_order_release); }
  void set_exit() { exit_.store(true, std::memory_order_release); }
  uintptr_t clear_child_tid() const { return clear_child_tid_.load(std::memory_order_acquire); }
  void set_clear_child_tid(uintptr_t a) { clear_child_tid_.store(a, std::memory_order_release); }
  uintptr_t robust_list_head() const { return robust_list_head_.load(std::memory_order_acquire); }
  void set_robust_list_head(uintptr_t a) { robust_list_head_.store(a, std::memory_order_release); }
  int32_t oom_score_adj() const { return oom_score_adj_.load(std::memory_order_relaxed); }
  void set_oom_score_adj(int32_t v) { oom_score_adj_.store(v, std::memory_order_relaxed); }
  bool is_accessing_user_memory() const {
    return accessing_user_memory_.load(std::memory_order_relaxed);
  }
  void set_accessing_user_memory(bool v) {
    accessing_user_memory_.store(v, std::memory_order_relaxed);
  }
  // Whether the open accessor's opener had interrupts on (a fault in its copy may then be
  // resolved with interrupts on).
  bool user_access_irqs_on() const { return user_access_irqs_on_.load(std::memory_order_relaxed); }
  void set_user_access_irqs_on(bool v) { user_access_irqs_on_.store(v, std::memory_order_relaxed); }
  // Keeps a context already there (the offered one is dropped).
  void set_tee_session_ctx(lib::Box<TeeSessionCtxTrait> ctx);
  ksync::Mutex<lib::Option<lib::Box<TeeSessionCtxTrait>>>& tee_session_ctx() {
    return tee_session_ctx_;
  }

 private:
  ProcessDataRef proc_data_;
  std::atomic<uintptr_t> clear_child_tid_{0};
  std::atomic<uintptr_t> robust_list_head_{0};
  lib::Arc<ksignal::ThreadSignalManager> signal_;
  TimeCell time_;
  std::atomic<int32_t> oom_score_adj_{200};
  std::atomic<bool> exit_{false};
  std::atomic<bool> exiting_{false};
  std::atomic<int32_t> exit_status_{0};
  std::atomic<bool> accessing_user_memory_{false};
  std::atomic<bool> user_access_irqs_on_{false};
  ksync::Mutex<lib::Option<lib::Box<TeeSessionCtxTrait>>> tee_session_ctx_;
};

// TaskExt's fourth operation: the record as a task extension (set before the task starts).
ktask::KTaskExt reflect(lib::Box<Thread> thread);
// The task's thread record, or null for a kernel task.
Thread* thread_of(const ktask::TaskInner& task);
// The task's thread record; a kernel task stops the kernel with "kernel task".
Thread& as_thread(const ktask::TaskInner& task);
// The running task's thread record, or null.
Thread* current_thread();

// Sends a kernel-raised signal to the thread of `task` and interrupts the task when the
// thread takes it (the interval timers' emitter).
void send_kernel_signal(ktask::TaskInner& task, ksignal::Signo s);

}  // namespace kcore::task

// The TEE's per-process slots.
extern lib::ScopeLocal<kcore::task::OpaqueSlot> TEE_TA_CTX;
extern lib::ScopeLocal<kcore::task::OpaqueSlot> DIR_HANDLE_MANAGER;
extern lib::ScopeLocal<kcore::task::OpaqueSlot> TEE_FD_TABLE;
