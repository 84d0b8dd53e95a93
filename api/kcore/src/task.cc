/*
 * Builds the per-process and per-thread records and ties them to the scheduler's tasks. A process
 * record is made in two stages, with the parts that can fail gathered first and then moved into
 * place. A thread record holds a reference to its process record and travels as a raw pointer in
 * the task's extension words, from which the C hooks at the end recover it. Those hooks run at
 * each switch in and out, keeping CPU times and marking the process's scope active, and a counter
 * of running threads lets a writer of the scope's slots wait until none is inside.
 */
#include "kcore/task.h"

#include "kplat/kplat.h"
#include "ktask/api.h"
#include "lib/panic.h"

// Each process scope has its own value of these three slots. try_new names them one by one, so a
// slot added here belongs in that list too, or it is first created on use.
LIB_SCOPE_LOCAL(kcore::task::OpaqueSlot, TEE_TA_CTX, kcore::task::OpaqueSlot);
LIB_SCOPE_LOCAL(kcore::task::OpaqueSlot, DIR_HANDLE_MANAGER, kcore::task::OpaqueSlot);
LIB_SCOPE_LOCAL(kcore::task::OpaqueSlot, TEE_FD_TABLE, kcore::task::OpaqueSlot);

namespace kcore::task {

// ---- ProcessData ----

kerrno::KResult<ProcessDataRef> ProcessData::new_(kprocess::ProcessRef proc, lib::StrView exe_path,
                                                  CmdLine cmdline, memspace::AddrSpaceRef aspace,
                                                  ksignal::ActionsRef actions,
                                                  lib::Option<ksignal::Signo> exit_signal) {
  lib::String path = TRY(lib::String::try_from(exe_path));
  return try_new(std::move(proc), std::move(path), std::move(cmdline), std::move(aspace),
                 std::move(actions), exit_signal);
}

kerrno::KResult<ProcessDataRef> ProcessData::try_new(kprocess::ProcessRef proc,
                                                     lib::String exe_path, CmdLine cmdline,
                                                     memspace::AddrSpaceRef aspace,
                                                     ksignal::ActionsRef actions,
                                                     lib::Option<ksignal::Signo> exit_signal) {
  // Moves actions into the signal manager. A failure here returns before any process record
  // exists.
  Parts parts = TRY(Parts::try_make(std::move(actions)));
  ProcessDataRef pd =
      TRY(ProcessDataRef::try_make(std::move(proc), std::move(exe_path), std::move(cmdline),
                                   std::move(aspace), std::move(parts), exit_signal));
  // This layer's own slots start at their initial values (and the scope gets its full
  // size now, so that later first uses do not grow it under a running thread).
  for (lib::ScopeLocalBase* slot : {static_cast<lib::ScopeLocalBase*>(&TEE_TA_CTX),
                                    static_cast<lib::ScopeLocalBase*>(&DIR_HANDLE_MANAGER),
                                    static_cast<lib::ScopeLocalBase*>(&TEE_FD_TABLE)})
    if (pd->scope_.try_get_raw(*slot) == nullptr) return lib::Err(kerrno::KErrorKind::NoMemory);
  return pd;
}

// Each TRY returns on the first failure, and the parts already made are released with p.
kerrno::KResult<ProcessData::Parts> ProcessData::Parts::try_make(ksignal::ActionsRef actions) {
  Parts p;
  p.child_exit_event = TRY(lib::Arc<kpoll::SmallPollSet>::try_make());
  p.exit_event = TRY(lib::Arc<kpoll::SmallPollSet>::try_make());
  p.signal = TRY(ksignal::ProcessSignalManager::try_new(std::move(actions), SIGNAL_TRAMPOLINE));
  p.futex_table = TRY(lib::Arc<futex::FutexTable>::try_make());
  p.scope_cells = TRY(lib::Scope::try_cells());
  // Room for the zombie table entry is taken at creation, so that recording the exit need not find
  // memory for it then.
  p.zombie_room = TRY(ZombieTable::try_spare());
  return p;
}

ProcessData::ProcessData(kprocess::ProcessRef proc, lib::String exe_path, CmdLine cmdline,
                         memspace::AddrSpaceRef aspace, Parts parts,
                         lib::Option<ksignal::Signo> exit_signal)
    : proc_(std::move(proc)),
      exe_path_(std::move(exe_path)),
      cmdline_(std::move(cmdline)),
      aspace_(std::move(aspace)),
      scope_(std::move(parts.scope_cells)),
      child_exit_event_(std::move(parts.child_exit_event)),
      exit_event_(std::move(parts.exit_event)),
      exit_signal_(exit_signal),
      signal_(std::move(parts.signal)),
      futex_table_(std::move(parts.futex_table)),
      zombie_room_(std::move(parts.zombie_room)) {}

// A nonzero count means a thread still has scope_ as its active scope, and that pointer would
// dangle once the member is gone.
ProcessData::~ProcessData() {
  if (scope_running() != 0) LIB_PANIC("process record dropped while its scope is active");
}

// A private key uses the process's own table, any other the table shared by its memory region. An
// empty result is possible only on the shared path.
lib::Option<lib::Arc<futex::FutexTable>> ProcessData::try_futex_table_for(
    const futex::FutexKey& key) {
  if (key.kind == futex::FutexKey::Kind::Private) return futex_table_;
  return futex::shared_futex_tables().try_get_or_insert(key.region);
}

// Same choice of table as try_futex_table_for, for callers with no way to report a missing table.
lib::Arc<futex::FutexTable> ProcessData::futex_table_for(const futex::FutexKey& key) {
  if (key.kind == futex::FutexKey::Kind::Private) return futex_table_;
  return futex::shared_futex_tables().get_or_insert(key.region);
}

void ProcessData::wait_scope_idle() {
  // scope_enter sets this flag and nothing here clears it, so a call after the first switch in
  // panics even if no thread is running now.
  if (scope_started_.load(std::memory_order_acquire))
    LIB_PANIC("per-process slots written after the process's first thread ran");
  for (;;) {
    // The listener is made before the count is read. In the other order, a notify arriving between
    // the check and the block would find nobody listening.
    ktask::Listener l(scope_idle_);
    scope_writer_waiting_.store(true, std::memory_order_release);
    if (scope_running() == 0) break;
    ktask::block_on(ktask::poll_fn([&](ktask::Context& cx) { return l.poll(cx); }));
  }
  scope_writer_waiting_.store(false, std::memory_order_release);
}

void ProcessData::scope_enter() {
  scope_started_.store(true, std::memory_order_relaxed);
  // Counted before the scope is made active, and scope_leave undoes the two in reverse, so the
  // count covers the whole time the pointer is set.
  scope_running_.fetch_add(1, std::memory_order_acq_rel);
  lib::set_active_scope(&scope_);
}

void ProcessData::scope_leave() {
  lib::set_active_scope(nullptr);
  // fetch_sub returns the old value: with two threads inside, the first to leave gets 2 and stays
  // silent, the second gets 1 and notifies a waiting writer.
  if (scope_running_.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      scope_writer_waiting_.load(std::memory_order_acquire))
    scope_idle_.notify(1);
}

// ---- Thread ----

Thread::Thread(ProcessDataRef proc_data, lib::Arc<ksignal::ThreadSignalManager> signal)
    : proc_data_(std::move(proc_data)), signal_(std::move(signal)) {}

kerrno::KResult<lib::Box<Thread>> Thread::new_(uint32_t tid, ProcessDataRef proc_data) {
  // Made while proc_data is still valid, as the next step moves it into the thread.
  auto sig = ksignal::ThreadSignalManager::try_new(tid, proc_data->signal());
  if (sig.is_err()) return lib::Err(kerrno::KErrorKind::NoMemory);
  auto t = lib::Box<Thread>::try_make(std::move(proc_data), std::move(*sig));
  if (t.is_err()) return lib::Err(kerrno::KErrorKind::NoMemory);
  return std::move(*t);
}

// The first context stays for good; a later one is destroyed on return and the caller is not told.
void Thread::set_tee_session_ctx(lib::Box<TeeSessionCtxTrait> ctx) {
  auto g = tee_session_ctx_.lock();
  if (g->is_none()) *g = std::move(ctx);
}

// Ownership passes to words[0] as a raw pointer, and ktask_TaskExt_drop takes it back.
ktask::KTaskExt reflect(lib::Box<Thread> thread) {
  return ktask::KTaskExt{{thread.into_raw(), nullptr}};
}

// Returns null for a task without an extension, which as_thread treats as a kernel task and panics
// on.
Thread* thread_of(const ktask::TaskInner& task) {
  const auto& ext = task.task_ext();
  if (ext.is_none()) return nullptr;
  return static_cast<Thread*>(ext->words[0]);
}

Thread& as_thread(const ktask::TaskInner& task) {
  Thread* t = thread_of(task);
  if (t == nullptr) LIB_PANIC("kernel task");
  return *t;
}

Thread* current_thread() {
  ktask::TaskInner* t = ktask::current_ptr();
  return t == nullptr ? nullptr : thread_of(*t);
}

void send_kernel_signal(ktask::TaskInner& task, ksignal::Signo s) {
  Thread* t = thread_of(task);
  if (t == nullptr) return;
  auto r = t->signal()->send_signal(ksignal::SignalInfo::new_kernel(s));
  // The task is interrupted only when the send succeeded and returned true. The flag is set before
  // the wake, so the woken task finds it set.
  if (r.is_ok() && *r) {
    task.interrupted().store(true, std::memory_order_release);
    task.interrupt_waker().wake();
  }
}

}  // namespace kcore::task

// ---- TaskExt ----

using kcore::task::Thread;

extern "C" {
// The temporary box frees the thread at the end of the statement, and with it the thread's
// reference to the process record.
void ktask_TaskExt_drop(ktask::KTaskExt* ext) {
  (void)lib::Box<Thread>::from_raw(static_cast<Thread*>(ext->words[0]));
}
// The clock is read before the scope is entered and, on leave, after it is left, so the scope's
// own bookkeeping falls inside the measured time.
void ktask_TaskExt_on_enter(const ktask::KTaskExt* ext) {
  Thread* t = static_cast<Thread*>(ext->words[0]);
  t->time().unsync().note_enter(kplat::timer::now_ns());
  t->proc_data()->scope_enter();
}
void ktask_TaskExt_on_leave(const ktask::KTaskExt* ext) {
  Thread* t = static_cast<Thread*>(ext->words[0]);
  t->proc_data()->scope_leave();
  t->time().unsync().note_leave(kplat::timer::now_ns());
}
}
