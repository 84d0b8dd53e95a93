// Process calls: creating threads and processes (clone, fork, vfork), running a new program
// (execve), waiting for children (wait4), and the identity, job-control and task-control
// calls.
#include "kapi/syscall/process.h"

#include "kalloc/kalloc.h"
#include "kapi/file/fd_table.h"
#include "kapi/file/pidfd.h"
#include "kapi/syscall/handlers.h"
#include "kapi/task.h"
#include "kapi/user_buf.h"
#include "kapi/user_path.h"
#include "kcore/loader.h"
#include "kcore/shm.h"
#include "kcore/task.h"
#include "kcore/task_table.h"
#include "kcpu/instructions.h"
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "ktask/interruptible.h"
#include "lib/stage_profile.h"
#include "page_table/x86_64.h"

namespace kapi::syscall {

using namespace kapi::syscall::process;
using kcore::task::ProcessData;
using kcore::task::ProcessDataRef;
using kcore::task::Thread;
using kerrno::KError;

namespace {

Thread& current_thread() { return kcore::task::as_thread(ktask::current()); }

uint64_t cr3_of(const memspace::AddrSpaceRef& space) {
  return space->lock()->page_table_root().raw() | page_table::get_sev_cbit_mask();
}

// ---- clone ----

// Pages a new task leaves free above the user frames' reserve (1/64 of RAM, at most
// 4 MiB): room for the first faults of the children made just before it. A fork or thread
// that would go below is ENOMEM, so a program making children until it fails hears of it
// from clone, not from the out-of-memory killer ending one of them.
constexpr size_t TASK_ROOM_PAGES = 1024;

KResult<void> check_room_for_task() {
  kalloc::GlobalAllocator& heap = kalloc::global_allocator();
  const size_t total = heap.total_pages();
  const size_t room = total / 64 < TASK_ROOM_PAGES ? total / 64 : TASK_ROOM_PAGES;
  if (heap.available_pages() < kalloc::user_reserve_pages(total) + room)
    return lib::Err(KErrorKind::NoMemory);
  return lib::Ok();
}

// The pidfd object of a process (CLONE_PIDFD).
KResult<kapi::file::FileLikeRef> make_pidfd(const ProcessDataRef& pd) {
  return kapi::file::FileLikeRef(TRY(kapi::file::PidFd::new_(pd)));
}

// A node created under a parent that the process never got: it leaves the tree again.
void discard_node(const kprocess::ProcessRef& node) {
  node->exit();
  node->free();
}

// A new process's System V attachments, dropped again unless its creation completes.
struct InheritedAttachments {
  uint32_t pid = 0;
  bool armed = false;
  ~InheritedAttachments() {
    if (armed) __SysvIpc_drop_process(pid);
  }
};

// The records of a new process; every step that can fail runs before the process node
// exists, so a failure leaves nothing behind.
KResult<ProcessDataRef> new_process(ProcessData& pd, const CloneRequest& req, uint32_t pid) {
  const CloneFlags fl = req.flags;
  kprocess::ProcessRef parent = pd.proc();
  if (fl.has(CloneFlags::PARENT)) {
    auto pp = pd.proc()->parent();
    if (pp.is_none()) return lib::Err(KErrorKind::InvalidInput);
    parent = std::move(*pp);
  }

  // A process on its way out (another thread ended it) makes no children: they would
  // join a parent that already handed its children to init.
  if (pd.proc()->is_group_exited() || parent->is_zombie()) return lib::Err(KErrorKind::Interrupted);

  memspace::AddrSpaceRef space = pd.aspace();
  InheritedAttachments attachments{pid};
  if (!fl.has(CloneFlags::VM)) {
    lib::prof::StageTimer prof(lib::prof::Stage::ForkSpace);
    // The copy holds the parent's System V attachments, so the child holds them as well
    // (each counted in its segment); the registry is held across the copy, so no shmat or
    // shmdt of another thread comes between the two.
    ksync::MutexLock<kcore::shm::ShmManager> reg(kcore::shm::shm_manager());
    space = TRY(pd.aspace()->lock()->try_clone());
    TRY(kcore::mm::copy_from_kernel(*space->lock()));
    TRY(reg->inherit_process(pd.proc()->pid(), pid, int64_t(kplat::timer::wall_ns() / 1000000000)));
    attachments.armed = true;
  }

  ksignal::ActionsRef actions = pd.signal()->actions();
  if (!fl.has(CloneFlags::SIGHAND)) {
    kerrno::KResult<ksignal::SignalActions> copy = lib::Err(KErrorKind::NoMemory);
    {
      auto g = pd.signal()->actions()->lock();
      copy = g->try_clone();
    }
    if (copy.is_err()) return lib::Err(KErrorKind::NoMemory);
    auto a = ksignal::ActionsRef::try_make(std::move(*copy));
    if (a.is_err()) return lib::Err(KErrorKind::NoMemory);
    actions = std::move(*a);
  }

  kapi::file::FdTableRef fds = FD_TABLE.get();
  if (!fl.has(CloneFlags::FILES)) {
    lib::Box<kapi::file::FdTable> copy = TRY((*fds->read())->try_clone());
    auto t = kapi::file::FdTableRef::try_make(std::move(copy));
    if (t.is_err()) return lib::Err(KErrorKind::NoMemory);
    fds = std::move(*t);
  }

  // Without a root file system (some self-test runs) the slot keeps its initialiser.
  lib::Option<kfs::SharedFsContext> fs;
  if (kfs::ROOT_FS_CONTEXT.is_completed()) {
    fs = kfs::FS_CONTEXT.get();
    if (!fl.has(CloneFlags::FS)) {
      kfs::FsContext copy = *(*fs)->lock();
      auto c = kfs::SharedFsContext::try_make(std::move(copy));
      if (c.is_err()) return lib::Err(KErrorKind::NoMemory);
      fs = std::move(*c);
    }
  }

  auto exe = lib::String::try_from(pd.exe_path().read()->as_str());
  if (exe.is_err()) return lib::Err(KErrorKind::NoMemory);
  kcore::task::CmdLine cmdline = *pd.cmdline().read();
  lib::Option<ksignal::Signo> exit_signal;
  if (req.exit_signal != 0) exit_signal = ksignal::Signo(req.exit_signal);

  auto forked = kprocess::Process::try_fork(parent, pid);
  if (forked.is_none()) return lib::Err(KErrorKind::NoMemory);
  kprocess::ProcessRef node = std::move(*forked);
  // The parent thread (PR_SET_PDEATHSIG): the caller, or with CLONE_PARENT the caller's own.
  node->set_parent_tid(parent.get() == pd.proc().get() ? uint32_t(ktask::current().id())
                                                       : pd.proc()->parent_tid());
  auto made = ProcessData::try_new(node, std::move(*exe), std::move(cmdline), space,
                                   std::move(actions), exit_signal);
  if (made.is_err()) {
    discard_node(node);
    return lib::Err(KErrorKind::NoMemory);
  }
  ProcessDataRef child = std::move(*made);
  child->set_shares_space(fl.has(CloneFlags::VM));
  if (req.vfork) child->set_vfork_pending();
  child->set_umask(pd.umask());
  child->set_heap_top(pd.get_heap_top());
  *child->rlim().write() = *pd.rlim().read();
  child->signal()->set_rt_limit((*child->rlim().read())[kcore::task::RLIMIT_SIGPENDING].current);
  child->set_fsize_limit(pd.fsize_limit());
  // SCHED_RESET_ON_FORK: the child gets no real-time policy, no negative nice value and
  // not the flag itself.
  uint32_t policy = pd.sched_policy();
  int32_t nice = pd.nice();
  if ((policy & ProcessData::kSchedResetOnFork) != 0) {
    constexpr uint32_t SCHED_FIFO = 1, SCHED_RR = 2;
    const uint32_t base = policy & 0xff;
    policy = base == SCHED_FIFO || base == SCHED_RR ? 0 : base;
    if (nice < 0) nice = 0;
  }
  child->set_nice(nice);
  child->set_sched_policy(policy);
  const bool installed = child->install_slots([&](lib::Scope& sc) {
    return sc.try_set(FD_TABLE, std::move(fds)) &&
           (fs.is_none() || sc.try_set(kfs::FS_CONTEXT, std::move(*fs)));
  });
  if (!installed) {
    child = ProcessDataRef();
    discard_node(node);
    return lib::Err(KErrorKind::NoMemory);
  }
  attachments.armed = false;
  return child;
}

// ---- execve ----

// A user array of string addresses ended by a null address (a null array is empty). A
// list past the loader's limits is E2BIG, as Linux.
KResult<lib::Vec<lib::String>> load_str_array(uint64_t addr) {
  lib::Vec<lib::String> out;
  if (addr == 0) return out;
  auto ptrs = kapi::mm::UserConstPtr<uint64_t>(addr).get_as_null_terminated();
  if (ptrs.is_err()) {
    if (ptrs.unwrap_err() == KError(KErrorKind::NameTooLong))
      return lib::Err(KError(linux_sysno::Errno(7)));
    return lib::Err(ptrs.unwrap_err());
  }
  if (out.try_reserve_exact(ptrs->len()).is_err()) return lib::Err(KErrorKind::NoMemory);
  for (uint64_t p : *ptrs) {
    auto s = kapi::mm::vm_load_string(p);
    if (s.is_err()) {
      if (s.unwrap_err() == KError(KErrorKind::NameTooLong))
        return lib::Err(KError(linux_sysno::Errno(7)));
      return lib::Err(s.unwrap_err());
    }
    out.push(std::move(*s));
  }
  return out;
}

// Closes the descriptors marked close-on-exec.
void close_on_exec() {
  kapi::file::close_matching(
      FD_TABLE.get(), [](int32_t, const kapi::file::FileDescriptor& d) { return d.cloexec; });
}

// ---- wait4 ----

struct Reported {
  uint32_t pid;
  int32_t status;
  kprocess::CpuTimes cpu;  // a reaped child's own and its reaped children's
};

// One look through the caller's children: a child to report, none yet (nothing), or
// NoChild when no child matches at all.
// A zombie child's report; reaped unless NOWAIT.
Reported report_zombie(const kprocess::ProcessRef& proc, const kprocess::ProcessRef& child,
                       WaitOptions opts) {
  const int32_t status = child->exit_code();
  const kprocess::CpuTimes own = child->cpu(), theirs = child->children_cpu();
  const kprocess::CpuTimes all{own.user + theirs.user, own.system + theirs.system};
  if (!opts.has(WaitOptions::NOWAIT)) {
    proc->add_children_cpu(all);
    kcore::task::reap_zombie(child);
  }
  return Reported{child->pid(), status, all};
}

KResult<lib::Option<Reported>> find_reportable(const kprocess::ProcessRef& proc, WaitPid wp,
                                               WaitOptions opts) {
  // A wait for any child that wants no stopped or continued ones takes the first zombie
  // (the lowest id, as the walk below) from the zombies listed apart: its cost does not
  // grow with the number of children.
  if (wp.kind == WaitPid::Kind::Any && !opts.has(WaitOptions::UNTRACED | WaitOptions::CONTINUED)) {
    if (auto z = proc->first_zombie_child(); z.is_some())
      return lib::Option<Reported>(report_zombie(proc, *z, opts));
    if (!proc->has_children()) return lib::Err(KError(linux_sysno::Errno(10)));
    return lib::Option<Reported>();
  }
  bool any = false;
  // A wait for one pid looks at that child alone, not at every child after it.
  const bool one = wp.kind == WaitPid::Kind::Pid;
  kprocess::Pid cursor = one ? wp.id - 1 : 0;
  for (;;) {
    if (one && cursor >= wp.id) break;
    lib::Option<kprocess::ProcessRef> c = proc->child_after(cursor);
    if (c.is_none()) break;
    const kprocess::ProcessRef& child = *c;
    cursor = child->pid();
    if (!wp.matches(child->pid(), child->pgid())) continue;
    any = true;
    if (child->is_zombie()) return lib::Option<Reported>(report_zombie(proc, child, opts));
    if (!opts.has(WaitOptions::UNTRACED | WaitOptions::CONTINUED)) continue;
    auto cpd = kcore::task::get_process_data(cursor);
    if (cpd.is_err()) continue;
    const int32_t st = (*cpd)->job_status();
    const bool wanted = is_stopped_status(st)
                            ? opts.has(WaitOptions::UNTRACED)
                            : st == CONTINUED_STATUS && opts.has(WaitOptions::CONTINUED);
    if (!wanted) continue;
    if (opts.has(WaitOptions::NOWAIT) || (*cpd)->take_job_status_if(st))
      return lib::Option<Reported>(Reported{cursor, st, {}});
  }
  if (!any) return lib::Err(KError(linux_sysno::Errno(10)));
  return lib::Option<Reported>();
}

// ---- identity ----

// The number of data records the header's version has (1 or 2; Linux still takes the old
// versions); an unknown version is rewritten to the current one and refused.
KResult<size_t> check_cap_header(uint64_t header) {
  if (header % 4 != 0) return lib::Err(KErrorKind::BadAddress);
  kapi::mm::UserPtr<CapHeader> h(header);
  CapHeader v = TRY(h.get_as_ref());
  if (const size_t records = cap_records(v.version); records != 0) {
    if (v.pid < 0) return lib::Err(KErrorKind::InvalidInput);
    TRY(kcore::task::get_process_data(uint32_t(v.pid)));
    return records;
  }
  v.version = CAP_VERSION_3;
  TRY(h.write(v));
  return lib::Err(KErrorKind::InvalidInput);
}

}  // namespace

// ---- creation ----

Outcome KernelHandlers::sys_clone(UserContext& frame, uint32_t raw, uint64_t stack, uint64_t ptid,
                                  uint64_t ctid, uint64_t tls) {
  lib::prof::StageTimer prof(lib::prof::Stage::CloneCall);
  const CloneRequest req = TRY(check_clone_flags(raw));
  KAPI_SYSCALL_ARGS("sys_clone",
                    "flags: {:?}, exit_signal: {}, stack: {:#x}, ptid: {:#x}, ctid: {:#x}, "
                    "tls: {:#x}",
                    req.flags, req.exit_byte, stack, ptid, ctid, tls);
  const CloneFlags fl = req.flags;
  // A base the processor would refuse at the next entry to user mode.
  if (fl.has(CloneFlags::SETTLS) && tls >= USER_ADDR_END)
    return lib::Err(KErrorKind::OperationNotPermitted);

  TRY(check_room_for_task());
  ktask::TaskInner& cur = ktask::current();
  Thread& th = kcore::task::as_thread(cur);
  const ProcessDataRef& pd = th.proc_data();

  UserContext child = frame;
  child.tf.rax = 0;
  if (stack != 0) child.tf.rsp = stack;
  if (fl.has(CloneFlags::SETTLS)) child.fs_base = tls;
  const lib::String name = cur.name();
  ktask::TaskRef task = TRY(
      kapi::task::new_user_task(name.as_str(), child, fl.has(CloneFlags::CHILD_SETTID) ? ctid : 0));
  const uint32_t tid = uint32_t(task->id());

  const bool same_process = fl.has(CloneFlags::THREAD);
  ProcessDataRef target = same_process ? pd : TRY(new_process(*pd, req, tid));
  // When a later step fails, a new process's node leaves the tree again, a new thread
  // leaves its process's thread group, and a pidfd made for it is closed.
  bool thread_added = false;
  lib::Option<int32_t> pidfd;
  auto undo = [&] {
    if (pidfd.is_some()) (void)kapi::file::close_file_like(*pidfd);
    if (!same_process) __SysvIpc_drop_process(tid);
    if (!same_process)
      discard_node(target->proc());
    else if (thread_added)
      (void)target->proc()->exit_thread(tid, 0);
  };
  auto made_thread = Thread::new_(tid, target);
  if (made_thread.is_err()) {
    undo();
    return lib::Err(made_thread.unwrap_err());
  }
  lib::Box<Thread> thread = std::move(*made_thread);
  if (!target->proc()->try_add_thread(tid)) {
    undo();
    return lib::Err(KErrorKind::NoMemory);
  }
  thread_added = true;
  if (fl.has(CloneFlags::PIDFD)) {
    auto obj = make_pidfd(target);
    if (obj.is_err()) {
      undo();
      return lib::Err(obj.unwrap_err());
    }
    auto fd = kapi::file::add_file_like(std::move(*obj), true);
    if (fd.is_err()) {
      undo();
      return lib::Err(fd.unwrap_err());
    }
    pidfd = *fd;
    if (kapi::mm::UserPtr<int32_t>(ptid).write(*fd).is_err()) {
      undo();
      return lib::Err(KErrorKind::BadAddress);
    }
  }

  // The new thread starts with a copy of the caller's signal mask (clone(2), fork(2)).
  (void)thread->signal()->set_blocked(th.signal()->blocked());
  // A child keeps the caller's alternate signal stack (sigaltstack(2)), unless it shares
  // the memory without vfork's wait: a new thread needs a stack of its own.
  if (!fl.has(CloneFlags::VM) || req.vfork) thread->signal()->set_stack(th.signal()->stack());
  if (fl.has(CloneFlags::CHILD_CLEARTID)) thread->set_clear_child_tid(ctid);
  task->set_task_ext(kcore::task::reflect(std::move(thread)));
  task->ctx().set_page_table_root(cr3_of(target->aspace()));
  if (kcore::task::try_add_task_to_table(task).is_err()) {
    undo();
    return lib::Err(KErrorKind::NoMemory);
  }
  if (fl.has(CloneFlags::PARENT_SETTID) && ptid % 4 == 0)
    (void)kapi::mm::UserPtr<uint32_t>(ptid).write(tid);
  (void)ktask::api::spawn_task(std::move(task));
  // vfork: the caller sleeps until the child has a space of its own or is gone, or until a
  // SIGKILL ends the caller (the child keeps the space). Other signals wait for the child.
  if (req.vfork && !same_process) {
    while (target->vfork_pending() && !th.signal()->pending().has(ksignal::Signo::SIGKILL)) {
      ktask::Listener l(target->vfork_event());
      if (!target->vfork_pending()) break;
      (void)ktask::block_on(ktask::interruptible(ktask::by_ref(l)));
    }
  }
  return int64_t{tid};
}

// ---- execution ----

Outcome KernelHandlers::sys_execve(UserContext& frame, uint64_t path, uint64_t argv,
                                   uint64_t envp) {
  lib::prof::StageTimer prof(lib::prof::Stage::ExecCall);
  kapi::mm::UserPath path_buf;
  const lib::StrView p = TRY(path_buf.load(path));
  lib::Vec<lib::String> args = TRY(load_str_array(argv));
  // An empty argument list starts the program with one empty argument, so that argv[0]
  // is never the terminating null (Linux since 5.18).
  if (args.is_empty()) {
    if (args.try_push(lib::String()).is_err()) return lib::Err(KErrorKind::NoMemory);
  }
  const lib::Vec<lib::String> envs = TRY(load_str_array(envp));
  KAPI_SYSCALL_ARGS("sys_execve", "path: {:?}, args: {:?}, envs: {:?}", p, args, envs);

  ktask::TaskInner& cur = ktask::current();
  Thread& th = kcore::task::as_thread(cur);
  ProcessData& pd = *th.proc_data();

  // The path is resolved once: the file found here is the file loaded.
  fs_ng_vfs::Location at = TRY([&]() -> KResult<fs_ng_vfs::Location> {
    const kfs::SharedFsContext& ctx = kfs::FS_CONTEXT.get();
    auto g = ctx->lock();
    return g->resolve(fs_ng_vfs::Path(p));
  }());
  // Everything the new image's records need is made before the old image goes.
  auto exe = TRY(at.try_absolute_path()).into_string();
  // The task is named after the path as given ("sh" for /bin/sh, a link to busybox).
  lib::StrView base = p;
  if (auto slash = base.rfind('/'); slash.is_some()) base = base.slice_from(*slash + 1);
  lib::String task_name = TRY(lib::String::try_from(base));
  auto cmdline = kcore::task::CmdLine::try_make(std::move(args));
  if (cmdline.is_err()) return lib::Err(KErrorKind::NoMemory);
  const lib::Vec<lib::String>& argl = **cmdline;

  // The other threads end before the old image goes (the caller keeps its thread id).
  if (pd.proc()->thread_count() > 1) TRY(kapi::task::end_other_threads());
  // A space shared with the parent (vfork) stays the parent's: the program gets a new one.
  lib::Option<memspace::AddrSpaceRef> fresh;
  if (pd.shares_space()) {
    memspace::AddrSpace made = TRY(kcore::mm::new_user_aspace_empty());
    TRY(kcore::mm::copy_from_kernel(made));
    auto ref = memspace::AddrSpaceRef::try_make(std::move(made));
    if (ref.is_err()) return lib::Err(KErrorKind::NoMemory);
    fresh = std::move(*ref);
  }
  const memspace::AddrSpaceRef& target_space = fresh.is_some() ? *fresh : pd.aspace();
  kcore::mm::UserEntry entry = TRY(
      kcore::mm::load_user_app_at(*target_space->lock(), at, p, argl.as_slice(), envs.as_slice()));
  if (fresh.is_some()) {
    const uint64_t root = cr3_of(*fresh);
    pd.replace_aspace(std::move(*fresh));
    cur.ctx().set_page_table_root(root);
    kcpu::write_cr3(root);
  }
  // /proc/self/exe names the program file: a script's interpreter, not the script.
  if (entry.exe.is_some()) {
    auto real = entry.exe->try_absolute_path();
    if (real.is_ok()) exe = std::move(*real).into_string();
  }
  // The old image's System V attachments went with it.
  __SysvIpc_drop_process(pd.proc()->pid());

  cur.set_name(std::move(task_name));
  *pd.exe_path().write() = std::move(exe);
  *pd.cmdline().write() = std::move(*cmdline);
  pd.set_heap_top(kcore::task::USER_HEAP_BASE);
  pd.signal()->actions()->lock()->reset_handlers();
  pd.proc()->set_dumpable(true);
  pd.set_execed();
  th.signal()->set_stack(ksignal::SignalStack{});
  th.set_clear_child_tid(0);
  // The old image's robust list means nothing in the new one (a walk at exit would write
  // into it), as Linux drops it.
  th.set_robust_list_head(0);
  close_on_exec();
  // The new program starts as Linux starts it: every general register and the FS base 0
  // (glibc's start-up takes a non-zero rdx for a function to run at exit).
  frame = UserContext::make(entry.entry, entry.sp, 0);
  pd.release_vfork();
  return int64_t{0};
}

// ---- waiting ----

Outcome KernelHandlers::sys_waitpid(int32_t pid, uint64_t status, uint32_t options,
                                    uint64_t rusage) {
  lib::prof::StageTimer prof(lib::prof::Stage::WaitCall);
  const WaitOptions opts = TRY(check_wait_options(options));
  KAPI_SYSCALL_ARGS("sys_waitpid", "pid: {}, options: {:?}", pid, opts);
  ProcessData& pd = *current_thread().proc_data();
  const kprocess::ProcessRef& proc = pd.proc();
  const WaitPid wp = TRY(WaitPid::from(pid, proc->pgid()));

  lib::Option<Reported> got = TRY(find_reportable(proc, wp, opts));
  if (got.is_none()) {
    if (opts.has(WaitOptions::NOHANG)) return int64_t{0};
    const lib::Arc<kpoll::SmallPollSet>& event = pd.child_exit_event();
    auto waited = ktask::block_on(ktask::interruptible(
        ktask::poll_fn([&](ktask::Context& cx) -> ktask::Poll<KResult<Reported>> {
          // Registered before the look, so an exit in between wakes this wait.
          event->register_waker(cx.waker());
          auto r = find_reportable(proc, wp, opts);
          if (r.is_err()) return ktask::Ready(KResult<Reported>(lib::Err(r.unwrap_err())));
          if (r->is_none()) return ktask::Pending;
          return ktask::Ready(KResult<Reported>(**r));
        })));
    if (waited.is_ok()) {
      got = TRY(std::move(waited).unwrap());
    } else {
      // A signal ends the wait only while children that may yet be reported remain: a
      // child to report, or none left at all (the last one reaped by itself), comes first.
      got = TRY(find_reportable(proc, wp, opts));
      if (got.is_none()) return lib::Err(KErrorKind::Interrupted);
    }
  }
  if (status != 0) TRY(kapi::mm::UserPtr<int32_t>(status).write(got->status));
  if (rusage != 0) {
    Rusage r{};
    r.utime_sec = int64_t(got->cpu.user / 1000000000);
    r.utime_usec = int64_t(got->cpu.user % 1000000000 / 1000);
    r.stime_sec = int64_t(got->cpu.system / 1000000000);
    r.stime_usec = int64_t(got->cpu.system % 1000000000 / 1000);
    TRY(kapi::mm::UserPtr<Rusage>(rusage).write(r));
  }
  return int64_t{got->pid};
}

// ---- identity ----

Outcome KernelHandlers::sys_getppid() {
  return int64_t{current_thread().proc_data()->proc()->ppid()};
}

Outcome KernelHandlers::sys_getpgid(int32_t pid) {
  if (pid < 0) return lib::Err(KErrorKind::NoSuchProcess);
  ProcessDataRef pd = TRY(kcore::task::get_process_data(uint32_t(pid)));
  return int64_t{pd->proc()->pgid()};
}

Outcome KernelHandlers::sys_getsid(int32_t pid) {
  if (pid < 0) return lib::Err(KErrorKind::NoSuchProcess);
  ProcessDataRef pd = TRY(kcore::task::get_process_data(uint32_t(pid)));
  return int64_t{pd->proc()->sid()};
}

Outcome KernelHandlers::sys_setpgid(int32_t pid, int32_t pgid) {
  KAPI_SYSCALL_ARGS("sys_setpgid", "pid: {}, pgid: {}", pid, pgid);
  const kprocess::ProcessRef& caller = current_thread().proc_data()->proc();
  // A child of the caller's session that ran execve is out of its parent's reach (EACCES).
  if (pid > 0 && pgid >= 0 && uint32_t(pid) != caller->pid()) {
    if (auto t = kcore::task::get_process_data(uint32_t(pid)); t.is_ok()) {
      const kprocess::ProcessRef& p = (*t)->proc();
      if (p->ppid() == caller->pid() && p->sid() == caller->sid() && (*t)->has_execed())
        return lib::Err(KErrorKind::PermissionDenied);
    }
  }
  TRY(set_process_group(
      caller, pid, pgid,
      [](uint32_t id) -> lib::Option<kprocess::ProcessRef> {
        auto p = kcore::task::get_process_data(id);
        if (p.is_err()) return lib::None;
        return (*p)->proc();
      },
      [](uint32_t id) -> lib::Option<kprocess::ProcessGroupRef> {
        auto g = kcore::task::get_process_group(id);
        if (g.is_err()) return lib::None;
        return std::move(*g);
      },
      [](const kprocess::ProcessRef& p) -> KResult<void> {
        TRY(kcore::task::create_process_group(p));
        return lib::Ok();
      }));
  return int64_t{0};
}

Outcome KernelHandlers::sys_setsid() {
  const kprocess::ProcessRef& proc = current_thread().proc_data()->proc();
  // A group leader cannot start a session (and no group may already carry its id).
  if (proc->pgid() == proc->pid() || kcore::task::get_process_group(proc->pid()).is_ok())
    return lib::Err(KErrorKind::OperationNotPermitted);
  auto made = TRY(kcore::task::create_session(proc));
  if (made.is_none()) return lib::Err(KErrorKind::OperationNotPermitted);
  return int64_t{made->first->sid()};
}

// ---- task control ----

Outcome KernelHandlers::sys_set_tid_address(uint64_t clear_child_tid) {
  KAPI_SYSCALL_ARGS("sys_set_tid_address", "clear_child_tid: {:#x}", clear_child_tid);
  current_thread().set_clear_child_tid(clear_child_tid);
  return int64_t(ktask::current().id());
}

Outcome KernelHandlers::sys_arch_prctl(UserContext& frame, int32_t code, uint64_t addr) {
  lib::Option<ArchPrctlCode> c = arch_prctl_code(code);
  if (c.is_none()) return lib::Err(KErrorKind::InvalidInput);
  KLOG_DEBUG(LOG_TARGET, "sys_arch_prctl: code = {}, addr = {:#x}", arch_prctl_name(*c), addr);
  switch (*c) {
    case ArchPrctlCode::SetFs:
    case ArchPrctlCode::SetGs:
      if (addr >= USER_ADDR_END) return lib::Err(KErrorKind::OperationNotPermitted);
      (*c == ArchPrctlCode::SetFs ? frame.fs_base : frame.gs_base) = addr;
      return int64_t{0};
    case ArchPrctlCode::GetFs:
    case ArchPrctlCode::GetGs:
      TRY(kapi::mm::UserPtr<uint64_t>(addr).write(*c == ArchPrctlCode::GetFs ? frame.fs_base
                                                                             : frame.gs_base));
      return int64_t{0};
    case ArchPrctlCode::GetCpuid:
      return int64_t{0};
    case ArchPrctlCode::SetCpuid:
      return lib::Err(KErrorKind::NoSuchDevice);
  }
  return lib::Err(KErrorKind::InvalidInput);
}

Outcome KernelHandlers::sys_umask(uint32_t mask) {
  return int64_t{current_thread().proc_data()->exchange_umask(mask)};
}

Outcome KernelHandlers::sys_prctl(uint32_t option, uint64_t arg2, uint64_t arg3, uint64_t arg4,
                                  uint64_t arg5) {
  KLOG_DEBUG(LOG_TARGET, "sys_prctl <= option: {}, args: {}, {}, {}, {}", option, arg2, arg3, arg4,
             arg5);
  switch (option) {
    case PRCTL_SET_NAME: {
      lib::String name = TRY(kapi::mm::vm_load_string(arg2));
      ktask::current().set_name(std::move(name));
      return int64_t{0};
    }
    case PRCTL_GET_NAME: {
      uint8_t buf[TASK_COMM_LEN] = {};
      const lib::String name = ktask::current().name();
      const size_t n = name.len() < TASK_COMM_LEN - 1 ? name.len() : TASK_COMM_LEN - 1;
      for (size_t i = 0; i < n; ++i) buf[i] = uint8_t(name.as_str()[i]);
      TRY(kapi::mm::UserPtr<uint8_t>(arg2).write_slice(buf, TASK_COMM_LEN));
      return int64_t{0};
    }
    case PRCTL_MCE_KILL:
      return int64_t{0};
    case PRCTL_SET_DUMPABLE:
      // 0 or 1; 2 (dumps readable by root only) is refused, as Linux refuses it here.
      if (arg2 > 1) return lib::Err(KErrorKind::InvalidInput);
      current_thread().proc_data()->proc()->set_dumpable(arg2 == 1);
      return int64_t{0};
    case PRCTL_GET_DUMPABLE:
      return int64_t{current_thread().proc_data()->proc()->is_dumpable() ? 1 : 0};
    case PRCTL_SET_CHILD_SUBREAPER:
      current_thread().proc_data()->proc()->set_child_subreaper(arg2 != 0);
      return int64_t{0};
    case PRCTL_GET_CHILD_SUBREAPER:
      TRY(kapi::mm::UserPtr<int32_t>(arg2).write(
          current_thread().proc_data()->proc()->is_child_subreaper() ? 1 : 0));
      return int64_t{0};
    case PRCTL_SET_PDEATHSIG:
      if (arg2 > 64) return lib::Err(KErrorKind::InvalidInput);
      current_thread().proc_data()->proc()->set_pdeath_signal(uint8_t(arg2));
      return int64_t{0};
    case PRCTL_GET_PDEATHSIG:
      TRY(kapi::mm::UserPtr<int32_t>(arg2).write(
          int32_t(current_thread().proc_data()->proc()->pdeath_signal())));
      return int64_t{0};
    case PRCTL_SET_MM:
    case PRCTL_SET_SECCOMP:  // no seccomp filters here
      return lib::Err(KErrorKind::InvalidInput);
    default:
      KLOG_DEBUG_RATELIMITED(LOG_TARGET, "sys_prctl: unsupported option {}", option);
      return lib::Err(KErrorKind::InvalidInput);
  }
}

Outcome KernelHandlers::sys_capget(uint64_t header, uint64_t data) {
  // A null data pointer is a version probe: the header is checked (and a wrong version
  // rewritten), and the answer is 0 when only the version was wrong, as Linux.
  auto checked = check_cap_header(header);
  if (data == 0) {
    if (checked.is_err() && checked.unwrap_err() != KError(KErrorKind::InvalidInput))
      return lib::Err(checked.unwrap_err());
    return int64_t{0};
  }
  const size_t records = TRY(std::move(checked));
  if (data % 4 != 0) return lib::Err(KErrorKind::BadAddress);
  const CapData all[CAP_RECORDS] = {{~0u, ~0u, ~0u}, {~0u, ~0u, ~0u}};
  TRY(kapi::mm::UserPtr<CapData>(data).write_slice(all, records));
  return int64_t{0};
}

Outcome KernelHandlers::validate_cap_header(uint64_t header) {
  TRY(check_cap_header(header));
  // capset sets only the caller's own capabilities: another thread's are EPERM, as Linux.
  const CapHeader h = TRY(kapi::mm::UserPtr<CapHeader>(header).get_as_ref());
  if (h.pid != 0 && uint64_t(h.pid) != current_tid())
    return lib::Err(KErrorKind::OperationNotPermitted);
  return int64_t{0};
}

Outcome KernelHandlers::sys_get_mempolicy(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t) {
  KLOG_DEBUG_RATELIMITED(LOG_TARGET, "Dummy get_mempolicy called");
  return int64_t{0};
}

}  // namespace kapi::syscall
