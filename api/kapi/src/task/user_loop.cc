// The user-thread loop, fault signals and CPU-time state switches.
#include "kapi/task.h"
#include "kcore/oom.h"
#include "kcore/task_table.h"
#include "klogger/klogger.h"
#include "ksignal/frame.h"
#include "ktask/api.h"
#include "ktask/event.h"
#include "lib/stage_profile.h"
#include "osvm/osvm.h"

namespace kapi::task {

using kcore::task::ProcessData;
using kcore::task::Thread;
using ksignal::SignalOSAction;
using ksignal::Signo;
using ReturnReason = kcpu::userspace_common::ReturnReason;

ksignal::Signo exception_signal(uint8_t vector) {
  switch (vector) {
    case 0:   // #DE
    case 16:  // #MF
    case 19:  // #XM
      return Signo::SIGFPE;
    case 4:   // #OF
    case 5:   // #BR
    case 10:  // #TS
    case 13:  // #GP
      return Signo::SIGSEGV;
    case 11:  // #NP
    case 12:  // #SS
    case 17:  // #AC
      return Signo::SIGBUS;
    case 6:  // #UD
      return Signo::SIGILL;
    default:  // #DB, #BP and the rest
      return Signo::SIGTRAP;
  }
}

int32_t exception_code(uint8_t vector) {
  namespace abi = ksignal::abi;
  switch (vector) {
    case 0:  // #DE
      return abi::FPE_INTDIV;
    case 6:  // #UD
      return abi::ILL_ILLOPN;
    case 17:  // #AC
      return abi::BUS_ADRALN;
    case 1:  // #DB
      return abi::TRAP_BRKPT;
    default:  // #GP, #BP and the rest: the kernel's own code, as Linux
      return abi::SI_KERNEL;
  }
}

void raise_fault_signal(Signo s, int32_t code, uint64_t addr) {
  raise_signal_fatal(ksignal::SignalInfo::new_fault(s, code, addr));
}

void raise_signal_fatal(const ksignal::SignalInfo& info) {
  Thread& th = kcore::task::as_thread(ktask::current());
  const Signo s = info.signo();
  KLOG_DEBUG("kapi::task", "Send fatal signal {:?} to the current process", s);
  const auto& tsm = th.signal();
  {
    auto actions = tsm->proc()->actions()->lock();
    const ksignal::SignalAction& a = (*actions)[s];
    const bool ignored = a.disposition.kind == ksignal::SignalDisposition::Kind::Ignore ||
                         (a.disposition.kind == ksignal::SignalDisposition::Kind::Default &&
                          ksignal::default_action(s) == ksignal::DefaultSignalAction::Ignore);
    if (ignored || tsm->signal_blocked(s)) actions->reset(s);
    // A fault with no handler ends even the first process (it would only fault again).
    if ((*actions)[s].disposition.kind == ksignal::SignalDisposition::Kind::Default)
      tsm->proc()->set_unkillable(false);
  }
  ksignal::SignalSet b = tsm->blocked();
  b.remove(s);
  (void)tsm->set_blocked(b);
  (void)tsm->send_signal(info);
}

void set_timer_state(ktask::TaskInner& task, kcore::time::TimerState state) {
  Thread* th = kcore::task::thread_of(task);
  if (th == nullptr) return;
  auto b = th->time().try_borrow_mut();
  if (b.is_none()) return;
  (*b)->set_state(state, [&](Signo s) { kcore::task::send_kernel_signal(task, s); });
}

void poll_timer(ktask::TaskInner& task) {
  Thread* th = kcore::task::thread_of(task);
  if (th == nullptr) return;
  auto b = th->time().try_borrow_mut();
  if (b.is_none()) return;
  (*b)->poll([&](Signo s) { kcore::task::send_kernel_signal(task, s); });
}

namespace {

// The loop's own state switch: the thread is at hand, so no lookup by task. Inline, as the
// usual poll is a handful of instructions (the rest is out of line).
[[gnu::always_inline]] inline void switch_timer_state(Thread& th, ktask::TaskInner& task,
                                                      kcore::time::TimerState state) {
  auto b = th.time().try_borrow_mut();
  if (b.is_none()) return;
  (*b)->set_state(state, [&](Signo s) { kcore::task::send_kernel_signal(task, s); });
}

// Delivers what is pending until nothing needs work or the thread is ending.
[[gnu::noinline]] void deliver_signals(Thread& th, UserContext& ctx,
                                       ksignal::SyscallRestart& restart) {
  const auto& tsm = th.signal();
  while (tsm->may_need_check() && !th.pending_exit()) {
    // Read before a stop signal is taken: a SIGCONT sent after it cancels the stop.
    const uint64_t job = th.proc_data()->job_word();
    auto r = tsm->check_signals(ctx, lib::None, &restart);
    if (r.is_none()) break;
    const Signo s = r->first.signo();
    switch (r->second) {
      // No core file is written, so a core-dumping signal records the signal number alone:
      // the core-dump bit (0x80) would tell waiters a core exists, as Linux sets it only
      // when one was written.
      case SignalOSAction::Terminate:
      case SignalOSAction::CoreDump:
        do_exit(ksignal::to_num(s), true);
        break;
      case SignalOSAction::Stop:
        kcore::task::stop_process(*th.proc_data(), s, job);
        break;
      case SignalOSAction::Continue:
      case SignalOSAction::Handler:
        break;
    }
  }
  // No handler ran for the interrupted call: it resumes.
  if (!th.pending_exit()) ksignal::apply_restart(restart, ctx, false, false);
}

// The check before every return to user mode; the usual case (nothing queued) inline.
[[gnu::always_inline]] inline void check_signals(Thread& th, UserContext& ctx,
                                                 ksignal::SyscallRestart& restart) {
  const auto& tsm = th.signal();
  if (tsm->take_block_next_check()) return;
  if (tsm->may_need_check()) {
    deliver_signals(th, ctx, restart);
  } else if (!th.pending_exit()) {
    ksignal::apply_restart(restart, ctx, false, false);
  }
}

bool kill_pending(Thread& th) { return th.signal()->pending().has(Signo::SIGKILL); }

// A stopped process's thread waits here until SIGCONT or SIGKILL.
void park_while_stopped(Thread& th, ProcessData& pd) {
  while (pd.is_stopped() && !th.pending_exit() && !kill_pending(th)) {
    ktask::Listener l(pd.job_event());
    if (!pd.is_stopped() || kill_pending(th)) break;
    ktask::block_on(ktask::poll_fn([&](ktask::Context& cx) { return l.poll(cx); }));
  }
}

void serve(Thread& th, UserContext& ctx, const ReturnReason& r, ksignal::SyscallRestart& restart) {
  switch (r.tag()) {
    case ReturnReason::Tag::Interrupt:
      break;
    case ReturnReason::Tag::Syscall: {
      const uint64_t sysno = ctx.tf.rax;
      handle_syscall(&ctx);
      // rt_sigreturn puts back a finished context.
      if (sysno != 15) restart = {true, sysno};
      break;
    }
    case ReturnReason::Tag::PageFault: {
      const auto& pf = *r.as_page_fault();
      using Fault = memspace::AddrSpace::Fault;
      Fault f;
      bool mapped = false;
      bool past_end = false;
      {
        auto space = th.proc_data()->aspace()->lock();
        lib::prof::StageTimer prof(lib::prof::Stage::UserFault);
        f = space->resolve_fault(pf.addr, pf.access_flags, &th.proc_data()->aspace());
        if (f == Fault::Bad) {
          mapped = space->find_area(pf.addr).is_some();
          past_end = mapped && space->fault_past_end(pf.addr, pf.access_flags);
        }
      }
      // No memory: a victim is killed and the access runs again once memory is back.
      if (f == Fault::NoMemory && kcore::oom::out_of_memory()) break;
      if (f == Fault::Io || (f != Fault::Resolved && past_end)) {
        // A mapped page past the end of its file or region, or one its file could not give.
        raise_fault_signal(Signo::SIGBUS, ksignal::abi::BUS_ADRERR, pf.addr.as_usize());
      } else if (f != Fault::Resolved) {
        KLOG_DEBUG("kapi::task", "{:?}: segmentation fault at {:#x} {:?}", *th.proc_data()->proc(),
                   pf.addr.as_usize(), pf.access_flags);
        // An address inside an area whose protection refuses the access, or none at all.
        raise_fault_signal(Signo::SIGSEGV,
                           mapped ? ksignal::abi::SEGV_ACCERR : ksignal::abi::SEGV_MAPERR,
                           pf.addr.as_usize());
      }
      break;
    }
    case ReturnReason::Tag::Exception: {
      const uint8_t v = r.as_exception()->vector;
      const int32_t code = exception_code(v);
      raise_fault_signal(exception_signal(v), code,
                         code == ksignal::abi::SI_KERNEL ? 0 : ctx.tf.rip);
      break;
    }
    case ReturnReason::Tag::Unknown:
      KLOG_WARN("kapi::task", "Unexpected return reason: {:?}", r);
      raise_signal_fatal(ksignal::SignalInfo::new_kernel(Signo::SIGSEGV));
      break;
  }
}

void user_loop(UserContext ctx, uintptr_t set_child_tid) {
  ktask::TaskInner& task = ktask::current();
  if (set_child_tid != 0 && set_child_tid % 4 == 0) {
    const uint32_t tid = uint32_t(task.id());
    (void)osvm::VirtMutPtr<uint32_t>(set_child_tid).write_vm(tid);
  }
  // Every thread start: debug level, since a program forks at will and the console is slow.
  KLOG_DEBUG("kapi::task", "Enter user space: ip={:#x}, sp={:#x}", ctx.tf.rip, ctx.tf.rsp);
  Thread& th = kcore::task::as_thread(task);
  ProcessData& pd = *th.proc_data();
  // A thread whose process was stopped before it first ran parks before any user code,
  // as the others park at their next return.
  while (pd.is_stopped() && !th.pending_exit()) park_while_stopped(th, pd);
  while (!th.pending_exit()) {
    const ReturnReason r = ctx.run();
    switch_timer_state(th, task, kcore::time::TimerState::Kernel);
    ksignal::SyscallRestart restart;
    serve(th, ctx, r, restart);
    check_signals(th, ctx, restart);
    while (pd.is_stopped() && !th.pending_exit()) {
      park_while_stopped(th, pd);
      check_signals(th, ctx, restart);
    }
    switch_timer_state(th, task, kcore::time::TimerState::User);
    task.interrupted().store(false, std::memory_order_release);
  }
  ktask::api::exit(task_exit_code(th.exit_status()));
}

}  // namespace

kerrno::KResult<ktask::TaskRef> new_user_task(lib::StrView name, const UserContext& uctx,
                                              uintptr_t set_child_tid) {
  return ktask::TaskInner::try_make([uctx, set_child_tid] { user_loop(uctx, set_child_tid); }, name,
                                    USER_KSTACK_SIZE);
}

}  // namespace kapi::task
