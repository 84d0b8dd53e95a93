// Thread exit: clear-child-tid, the robust list, the thread group and the parent.
#include "kapi/task.h"
#include "kcore/futex.h"
#include "kcore/mm.h"
#include "kcore/robust_list.h"
#include "kcore/task_table.h"
#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "lib/stage_profile.h"
#include "osvm/osvm.h"

namespace kapi::task {

using kcore::task::ProcessData;
using kcore::task::Thread;

namespace {

void wake_one(uintptr_t uaddr, bool owner_dead) {
  const auto key = kcore::futex::FutexKey::new_current(uaddr);
  auto table = kcore::task::as_thread(ktask::current()).proc_data()->futex_table_for(key);
  auto entry = table->get(key);
  if (entry.is_none()) return;
  if (owner_dead) (*entry)->owner_dead.store(true, std::memory_order_release);
  (void)(*entry)->wq.wake(1, 0xffffffff);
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

}  // namespace

kerrno::KResult<void> exit_robust_list(uintptr_t head) {
  const uint32_t tid = uint32_t(ktask::current().id());
  return kcore::futex::walk_robust_list(
      head,
      [&](uint64_t futex) {
        if (mark_owner_died(futex, tid)) wake_one(futex, true);
      },
      [] { ktask::api::yield_now(); });
}

void do_exit(int32_t exit_code, bool group_exit) {
  ktask::TaskInner& task = ktask::current();
  Thread& th = kcore::task::as_thread(task);
  if (!th.begin_exit()) return;
  th.set_exit_status(exit_code);
  KLOG_INFO("kapi::task", "{} exit with code: {}", task.id_name(), exit_code);
  ProcessData& pd = *th.proc_data();
  const kprocess::ProcessRef& proc = pd.proc();

  const uintptr_t ctid = th.clear_child_tid();
  if (ctid % 4 == 0 && osvm::VirtMutPtr<uint32_t>(ctid).write_vm(0).is_ok()) {
    wake_one(ctid, false);
    ktask::api::yield_now();
  }
  if (th.robust_list_head() != 0) {
    auto r = exit_robust_list(th.robust_list_head());
    if (r.is_err()) KLOG_WARN("kapi::task", "exit robust list failed: {:?}", r.error());
  }

  const uint32_t tid = uint32_t(task.id());
  if (proc->exit_thread(tid, exit_code)) {
    print_stage_profile(task);
    proc->exit();
    // The status the parent's wait sees is the group's.
    const int32_t status = proc->exit_code();
    if (proc->parent().is_some()) {
      auto es = pd.exit_signal();
      if (es.is_some()) {
        auto info = ksignal::SignalInfo::new_kernel(*es);
        (void)kcore::task::send_signal_to_process((*proc->parent())->pid(), info);
      }
      auto ppd = kcore::task::get_process_data((*proc->parent())->pid());
      if (ppd.is_ok()) (void)(*ppd)->child_exit_event()->wake();
    }
    (void)status;
    (void)pd.exit_event()->wake();
    __SysvIpc_drop_process(proc->pid());
  }
  if (group_exit && !proc->is_group_exited()) {
    proc->group_exit();
    for (uint32_t other : proc->threads()) {
      if (other == tid) continue;
      (void)kcore::task::send_signal_to_thread(
          lib::None, other, ksignal::SignalInfo::new_kernel(ksignal::Signo::SIGKILL));
    }
  }
  th.set_exit();
}

}  // namespace kapi::task
