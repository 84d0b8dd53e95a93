// Thread exit: clear-child-tid, the robust list, the thread group and the parent.
#include "kapi/file/fd_table.h"
#include "kapi/task.h"
#include "kapi/vfs/dev/tty.h"
#include "kcore/futex.h"
#include "kcore/mm.h"
#include "kcore/robust_list.h"
#include "kcore/task_table.h"
#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "ktask/context.h"
#include "ktask/task.h"
#include "ktask/time.h"
#include "lib/stage_profile.h"
#include "osvm/osvm.h"
#include "page_table/x86_64.h"

namespace kapi::task {

using kcore::task::ProcessData;
using kcore::task::Thread;

namespace {

// Whether a waiter was woken.
bool wake_one(uintptr_t uaddr, bool owner_dead) {
  const auto key = kcore::futex::FutexKey::new_current(uaddr);
  auto table = kcore::task::as_thread(ktask::current()).proc_data()->try_futex_table_for(key);
  if (table.is_none()) return false;  // no table: nobody waits there
  auto entry = (*table)->get(key);
  if (entry.is_none()) return false;
  if (owner_dead) (*entry)->owner_dead.store(true, std::memory_order_release);
  return (*entry)->wq.wake(1, 0xffffffff) != 0;
}

// The dying owner's mark on one futex word: compare and exchange with interrupts off, so
// no other thread of this processor runs in between; a page that is not present is
// faulted in with interrupts on and the exchange is tried again.
bool mark_owner_died(uintptr_t uaddr, uint32_t tid) {
  if (uaddr % 4 != 0) return false;
  for (int attempt = 0; attempt < 4; ++attempt) {
    bool faulted = false;
    bool marked = false;
    {
      const bool irqs = kcpu::irqs_enabled();
      kcpu::cli();
      uint32_t word;
      if (kcore::mm::copy_in(uaddr, &word, 4, false).is_err()) {
        faulted = true;
      } else if (auto died = kcore::futex::owner_died_word(word, tid); died.is_some()) {
        if (kcore::mm::copy_out(uaddr, &*died, 4, false).is_err())
          faulted = true;
        else
          marked = true;
      }
      if (irqs) kcpu::sti();
    }
    if (!faulted) return marked;
    auto space = kcore::task::as_thread(ktask::current()).proc_data()->aspace()->lock();
    if (!space->handle_page_fault(memaddr::VirtAddr(uaddr), page_table::PagingFlags::READ |
                                                                page_table::PagingFlags::WRITE |
                                                                page_table::PagingFlags::USER))
      return false;
  }
  return false;
}

// While profiling is on: the stage counters since the last process exit, then cleared.
void print_stage_profile(ktask::TaskInner& task) {
  if (!lib::prof::g_enabled.load(std::memory_order_relaxed)) return;
  (void)klogger::print_fmt("PROFILE {} cycles/us={}\n", task.id_name(), kplat::timer::ns2t(1000));
  for (size_t i = 0; i < size_t(lib::prof::Stage::Count); ++i) {
    lib::prof::Counter& c = lib::prof::g_counters[i];
    const uint64_t calls = c.calls.exchange(0, std::memory_order_relaxed);
    const uint64_t cycles = c.cycles.exchange(0, std::memory_order_relaxed);
    if (calls != 0)
      (void)klogger::print_fmt("PROFILE   {} calls={} cycles={}\n", lib::prof::kStageNames[i],
                               calls, cycles);
  }
}

// The parent hears of the end: its exit signal with the child's pid, CLD_* code, status and
// CPU times; a parent that ignores SIGCHLD or set SA_NOCLDWAIT has the child reaped here.
void notify_parent_of_exit(ProcessData& pd, const kprocess::ProcessRef& parent) {
  const kprocess::ProcessRef& proc = pd.proc();
  auto ppd = kcore::task::get_process_data(parent->pid());
  const int32_t status = proc->exit_code();
  auto es = pd.exit_signal();
  bool autoreap = false;
  if (es.is_some() && *es == ksignal::Signo::SIGCHLD && ppd.is_ok()) {
    const ksignal::SignalAction a = (*(*ppd)->signal()->actions()->lock())[ksignal::Signo::SIGCHLD];
    autoreap = a.disposition.kind == ksignal::SignalDisposition::Kind::Ignore ||
               a.flags.contains(ksignal::SignalActionFlags::NOCLDWAIT);
  }
  // Reaped before the parent hears of it: a wait the signal ends finds no child left.
  if (autoreap) kcore::task::reap_zombie(proc);
  if (es.is_some()) {
    namespace abi = ksignal::abi;
    const int32_t sig = status & 0x7f;
    const int32_t code = sig == 0          ? abi::CLD_EXITED
                         : (status & 0x80) ? abi::CLD_DUMPED
                                           : abi::CLD_KILLED;
    const kprocess::CpuTimes t = proc->cpu();
    // Clock ticks of 10 ms.
    auto info = ksignal::SignalInfo::new_child(
        *es, code, proc->pid(), sig == 0 ? (status >> 8) & 0xff : sig, int64_t(t.user / 10000000),
        int64_t(t.system / 10000000));
    (void)kcore::task::send_signal_to_process(parent->pid(), info);
  }
  if (ppd.is_ok()) (void)(*ppd)->child_exit_event()->wake();
}

// The process's descriptors close as it ends, not when it is reaped: its file locks go and
// the other ends of its pipes and sockets see it gone. A table another process shares
// stays with that process; a process that never had one has nothing to close.
void close_descriptors(ProcessData& pd) {
  auto* slot = static_cast<kapi::file::FdTableRef*>(pd.scope().peek_raw(FD_TABLE));
  if (slot == nullptr) return;
  kapi::file::FdTableRef& table = *slot;
  if (table.strong_count() != 1) return;
  kapi::file::close_matching(table,
                             [](int32_t, const kapi::file::FileDescriptor&) { return true; });
}

// A space that only this process holds goes as the process ends, before its parent hears
// of the end, so a reaped child's memory is free when wait returns. A space shared with
// another process (vfork, CLONE_VM) stays; the page tables go with the record.
void release_memory(ProcessData& pd) {
  const memspace::AddrSpaceRef& space = pd.aspace();
  if (pd.shares_space() || space.strong_count() != 1) return;
  lib::prof::StageTimer prof(lib::prof::Stage::ExitMemory);
  auto g = space->lock();
  // The thread never returns to user mode: it leaves the space for the kernel's tables
  // first, so the unmapping needs no TLB invalidations.
  ktask::current().ctx().set_page_table_root(0);
  ktask::TaskContext::leave_root(g->page_table_root().raw() | page_table::get_sev_cbit_mask());
  if (g->unmap(g->base(), g->size()).is_err())
    KLOG_DEBUG("kapi::task", "exit: the address space could not be cleared");
}

// What procfs shows of the process once it is a zombie and its tasks are gone.
kcore::task::Zombie zombie_record(ProcessData& pd, const ktask::TaskInner& last) {
  kcore::task::Zombie z{pd.proc()};
  last.with_name([&](lib::StrView name) { z.set_name(name); });
  auto es = pd.exit_signal();
  z.exit_signal = es.is_some() ? ksignal::to_num(*es) : 0;
  z.oom_score_adj = kcore::task::as_thread(last).oom_score_adj();
  auto actions = pd.signal()->actions()->lock();
  if (actions->all_default()) return z;
  for (uint8_t n = 1; n <= 64; ++n) {
    const ksignal::SignalDisposition& d = (*actions)[ksignal::Signo(n)].disposition;
    if (d.kind == ksignal::SignalDisposition::Kind::Ignore) z.sig_ign |= uint64_t(1) << (n - 1);
    if (d.kind == ksignal::SignalDisposition::Kind::Handler) z.sig_cgt |= uint64_t(1) << (n - 1);
  }
  return z;
}

// A thread that ends before its process: the children it made go to the process's first
// thread still running, and those that asked for a parent-death signal get it now (prctl(2):
// the parent is the thread that made the child). In a group exit the process's own exit
// hands them on, once. Allocates nothing.
void hand_thread_children(kprocess::Process& proc, uint32_t tid) {
  if (proc.is_group_exited() || !proc.has_children()) return;
  const lib::Option<uint32_t> heir = proc.thread_after(0);
  if (heir.is_none()) return;
  kprocess::Pid after = 0;
  size_t due = proc.hand_thread_children(tid, *heir, &after);
  for (auto c = proc.child_after(after); due != 0 && c.is_some();
       c = proc.child_after((*c)->pid())) {
    const uint8_t sig = (*c)->take_death_signal();
    if (sig == 0) continue;
    --due;
    (void)kcore::task::send_signal_to_process(
        (*c)->pid(),
        ksignal::SignalInfo::new_user(ksignal::Signo(sig), ksignal::abi::SI_USER, proc.pid()));
  }
}

}  // namespace

kerrno::KResult<void> exit_robust_list(uintptr_t head) {
  const uint32_t tid = uint32_t(ktask::current().id());
  return kcore::futex::walk_robust_list(
      head,
      [&](uint64_t futex) {
        if (mark_owner_died(futex, tid)) wake_one(futex, true);
      },
      [] { ktask::current_check_preempt_pending(); });
}

kerrno::KResult<void> end_other_threads() {
  ktask::TaskInner& task = ktask::current();
  Thread& th = kcore::task::as_thread(task);
  const kprocess::ProcessRef& proc = th.proc_data()->proc();
  const uint32_t tid = uint32_t(task.id());
  if (proc->is_group_exited()) return lib::Err(kerrno::KErrorKind::Interrupted);
  // Marked as a group exit, so the threads killed here do not end the caller in turn.
  proc->group_exit();
  for (auto other = proc->thread_after(0); other.is_some(); other = proc->thread_after(*other)) {
    if (*other == tid) continue;
    (void)kcore::task::send_signal_to_thread(
        lib::None, *other, ksignal::SignalInfo::new_kernel(ksignal::Signo::SIGKILL));
  }
  while (proc->thread_count() > 1)
    (void)ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(1000000)));
  proc->cancel_group_exit();
  return lib::Ok();
}

void do_exit(int32_t exit_code, bool group_exit) {
  ktask::TaskInner& task = ktask::current();
  Thread& th = kcore::task::as_thread(task);
  if (!th.begin_exit()) return;
  th.set_exit_status(exit_code);
  KLOG_DEBUG("kapi::task", "{} exit with code: {}", task.id_name(), exit_code);
  ProcessData& pd = *th.proc_data();
  const kprocess::ProcessRef& proc = pd.proc();
  const uint32_t tid = uint32_t(task.id());

  // A group exit claims the exit code and ends the other threads first, as Linux: a joiner
  // woken below by the clear-child-tid word must not run on and exit with a code of its own.
  if (group_exit && proc->claim_group_exit(exit_code)) {
    for (auto other = proc->thread_after(0); other.is_some(); other = proc->thread_after(*other)) {
      if (*other == tid) continue;
      (void)kcore::task::send_signal_to_thread(
          lib::None, *other, ksignal::SignalInfo::new_kernel(ksignal::Signo::SIGKILL));
    }
  }

  // The robust list first, as Linux: once the child-tid word is cleared and its waiter
  // woken, a joining thread may free or reuse the memory that holds the list.
  if (th.robust_list_head() != 0) {
    auto r = exit_robust_list(th.robust_list_head());
    if (r.is_err()) KLOG_DEBUG("kapi::task", "exit robust list failed: {:?}", r.error());
  }
  const uintptr_t ctid = th.clear_child_tid();
  // A joiner woken gets the processor first; with none, the exit goes on (a switch away
  // and back costs two address-space loads).
  if (ctid % 4 == 0 && osvm::VirtMutPtr<uint32_t>(ctid).write_vm(0).is_ok() &&
      wake_one(ctid, false))
    ktask::api::yield_keep_turn();

  // The thread's CPU time stays with the process for its parent's wait.
  for (;;) {
    auto b = th.time().try_borrow_mut();
    if (b.is_some()) {
      proc->add_cpu(kprocess::CpuTimes{(*b)->utime_ns(), (*b)->stime_ns()});
      break;
    }
    ktask::api::yield_now();
  }

  if (!proc->exit_thread(tid, exit_code)) {
    hand_thread_children(*proc, tid);
  } else {
    print_stage_profile(task);
    lib::prof::StageTimer prof(lib::prof::Stage::ExitCall);
    close_descriptors(pd);
    release_memory(pd);
    if (kcore::task::add_zombie(pd.take_zombie_room(), zombie_record(pd, task)).is_err())
      KLOG_WARN("kapi::task", "exit: no zombie record for {}", proc->pid());
    pd.release_vfork();
    // A session leader gives up its controlling terminal (and hangs up its foreground group).
    if (proc->sid() == proc->pid()) kapi::vfs::dev::Tty::session_leader_exited(proc);
    const kprocess::Orphans orphans = proc->exit();
    if (orphans.count != 0) {
      auto reaper = kcore::task::get_process_data(orphans.new_parent);
      if (reaper.is_ok()) {
        // The children due a parent-death signal are found in place among the adopter's
        // (nothing is allocated here, so none is skipped at the memory limit).
        kprocess::ProcessRef adopter = (*reaper)->proc();
        for (auto c = adopter->child_after(orphans.death_signals_after);
             orphans.death_signals != 0 && c.is_some(); c = adopter->child_after((*c)->pid())) {
          const uint8_t sig = (*c)->take_death_signal();
          if (sig != 0)
            (void)kcore::task::send_signal_to_process(
                (*c)->pid(), ksignal::SignalInfo::new_user(ksignal::Signo(sig),
                                                           ksignal::abi::SI_USER, proc->pid()));
        }
        // The adopter may already wait, and an adopted zombie is its to reap now.
        (void)(*reaper)->child_exit_event()->wake();
      }
    }
    auto parent = proc->parent();
    if (parent.is_some()) notify_parent_of_exit(pd, *parent);
    (void)pd.exit_event()->wake();
    __SysvIpc_drop_process(proc->pid());
  }
  // The leader's id names the process until it is reaped; another thread's ends now.
  if (tid != proc->pid()) kcore::task::forget_ended_thread(task);
  th.set_exit();
}

}  // namespace kapi::task
