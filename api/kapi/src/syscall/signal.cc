// Signal calls: sending, actions, the blocked mask, the alternate stack and the return from a
// handler.
#include "kapi/syscall/handlers.h"
#include "kapi/syscall/signal_info.h"
#include "kapi/syscall/wait_calc.h"
#include "kapi/task.h"
#include "kapi/time.h"
#include "kapi/user_buf.h"
#include "kcore/task.h"
#include "kcore/task_table.h"
#include "kplat/kplat.h"
#include "ksignal/frame.h"
#include "ktask/api.h"
#include "ktask/interruptible.h"
#include "ktask/timeout.h"
#include "osvm/osvm.h"

namespace kapi::syscall {
namespace {

using kcore::task::Thread;
using kerrno::KErrorKind;
using kerrno::KResult;
using ksignal::SignalInfo;
using ksignal::Signo;

// A signal number 1 to 64.
KResult<Signo> signo_arg(int32_t n) {
  if (n < 0) return lib::Err(KErrorKind::InvalidInput);
  auto s = ksignal::signo_from_repr(static_cast<uint64_t>(n));
  if (s.is_none()) return lib::Err(KErrorKind::InvalidInput);
  return *s;
}

// The information of a user-sent signal; none for signal 0 (only checks the target).
lib::Option<SignalInfo> info_arg(int32_t sig, int32_t code) {
  if (sig == 0) return lib::None;
  return SignalInfo::new_user(Signo(uint8_t(sig)), code,
                              kcore::task::as_thread(ktask::current()).proc_data()->pid());
}

}  // namespace

// kill(2)'s targets: a process, the caller's group, every process but init and the caller
// (-1), or the group -pid. INT_MIN names no group (its negation overflows): ESRCH.
Outcome KernelHandlers::sys_kill(int32_t pid, int32_t sig) {
  KAPI_SYSCALL_ARGS("sys_kill", "pid: {}, sig: {}", pid, sig);
  if (sig < 0 || sig > 64) return lib::Err(KErrorKind::InvalidInput);
  auto info = info_arg(sig, ksignal::abi::SI_USER);
  Thread& th = kcore::task::as_thread(ktask::current());
  if (pid > 0) {
    TRY(kcore::task::send_signal_to_process(uint32_t(pid), info));
  } else if (pid == 0) {
    TRY(kcore::task::send_signal_to_process_group(th.proc_data()->proc()->pgid(), info));
  } else if (pid == -1) {
    if (sig == 0) return int64_t{0};
    const uint32_t self = th.proc_data()->pid();
    lib::Vec<kcore::task::ProcessDataRef> all = TRY(kcore::task::processes());
    for (size_t i = 0; i < all.len(); ++i) {
      const auto& p = all[i];
      if (p->pid() == self || p->proc()->is_init()) continue;
      (void)kcore::task::send_signal_to_process(p->pid(), info);
    }
  } else if (pid == INT32_MIN) {
    return lib::Err(KErrorKind::NoSuchProcess);
  } else {
    TRY(kcore::task::send_signal_to_process_group(uint32_t(-pid), info));
  }
  return int64_t{0};
}

Outcome KernelHandlers::sys_tkill(int32_t tid, int32_t sig) {
  KAPI_SYSCALL_ARGS("sys_tkill", "tid: {}, sig: {}", tid, sig);
  if (tid < 0 || sig < 0 || sig > 64) return lib::Err(KErrorKind::InvalidInput);
  TRY(kcore::task::send_signal_to_thread(lib::None, uint32_t(tid),
                                         info_arg(sig, ksignal::abi::SI_TKILL)));
  return int64_t{0};
}

Outcome KernelHandlers::sys_tgkill(int32_t tgid, int32_t tid, int32_t sig) {
  KAPI_SYSCALL_ARGS("sys_tgkill", "tgid: {}, tid: {}, sig: {}", tgid, tid, sig);
  if (tgid <= 0 || tid <= 0 || sig < 0 || sig > 64) return lib::Err(KErrorKind::InvalidInput);
  TRY(kcore::task::send_signal_to_thread(uint32_t(tgid), uint32_t(tid),
                                         info_arg(sig, ksignal::abi::SI_TKILL)));
  return int64_t{0};
}

KResult<lib::Option<SignalInfo>> make_queue_signal_info(int32_t tgid, int32_t sig, uint64_t info) {
  if (sig == 0) return lib::Option<SignalInfo>();
  if (sig < 0 || sig > 64) return lib::Err(KErrorKind::InvalidInput);
  if (info % 8 != 0) return lib::Err(KErrorKind::BadAddress);
  uint8_t raw[ksignal::abi::SIGINFO_SIZE];
  {
    osvm::MemImpl vm;
    if (vm.read_mem(info, raw, sizeof(raw)).is_err()) return lib::Err(KErrorKind::BadAddress);
  }
  int32_t code;
  __builtin_memcpy(&code, raw + ksignal::abi::SI_CODE, 4);
  // Another process may receive only queued records (codes below 0 other than SI_TKILL),
  // never ones posing as the kernel's or kill's.
  const uint32_t self = kcore::task::as_thread(ktask::current()).proc_data()->pid();
  if (uint32_t(tgid) != self && (code >= 0 || code == ksignal::abi::SI_TKILL))
    return lib::Err(KErrorKind::OperationNotPermitted);
  const int32_t s32 = sig;
  __builtin_memcpy(raw + ksignal::abi::SI_SIGNO, &s32, 4);
  return lib::Option<SignalInfo>(TRY(SignalInfo::from_user(raw)));
}

Outcome KernelHandlers::sys_rt_sigqueueinfo(int32_t tgid, int32_t sig, uint64_t info) {
  KAPI_SYSCALL_ARGS("sys_rt_sigqueueinfo", "tgid: {}, sig: {}, info: {:#x}", tgid, sig, info);
  if (tgid <= 0) return lib::Err(KErrorKind::NoSuchProcess);
  // Any thread's id names its process, as kill(2)'s pid does on Linux.
  int32_t pid = tgid;
  if (kcore::task::get_process_data(uint32_t(tgid)).is_err()) {
    if (auto t = kcore::task::get_task(uint32_t(tgid)); t.is_ok()) {
      if (kcore::task::Thread* th = kcore::task::thread_of(**t); th != nullptr)
        pid = int32_t(th->proc_data()->pid());
    }
  }
  auto si = TRY(make_queue_signal_info(pid, sig, info));
  TRY(kcore::task::send_signal_to_process(uint32_t(pid), si));
  return int64_t{0};
}

Outcome KernelHandlers::sys_rt_tgsigqueueinfo(int32_t tgid, int32_t tid, int32_t sig,
                                              uint64_t info) {
  KAPI_SYSCALL_ARGS("sys_rt_tgsigqueueinfo", "tgid: {}, tid: {}, sig: {}, info: {:#x}", tgid, tid,
                    sig, info);
  if (tgid <= 0 || tid <= 0) return lib::Err(KErrorKind::InvalidInput);
  auto si = TRY(make_queue_signal_info(tgid, sig, info));
  TRY(kcore::task::send_signal_to_thread(uint32_t(tgid), uint32_t(tid), si));
  return int64_t{0};
}

// sigsetsize 0 is taken as 8, as the callers that pass it expect.
Outcome KernelHandlers::sys_rt_sigaction(int32_t sig, uint64_t act, uint64_t oact, uint64_t size) {
  KAPI_SYSCALL_ARGS("sys_rt_sigaction", "sig: {}, act: {:#x}, oact: {:#x}, size: {}", sig, act,
                    oact, size);
  if (size != 0 && size != 8) return lib::Err(KErrorKind::InvalidInput);
  const Signo s = TRY(signo_arg(sig));
  // SIGKILL's and SIGSTOP's actions can be read, never changed.
  if ((s == Signo::SIGKILL || s == Signo::SIGSTOP) && act != 0)
    return lib::Err(KErrorKind::InvalidInput);
  const auto& psm = kcore::task::as_thread(ktask::current()).proc_data()->signal();
  auto& actions = *psm->actions();
  lib::Option<ksignal::KernelSigaction> fresh;
  // The new action is read first (the copy may fault, which the spin lock forbids); the old
  // one is written before the new one is stored, so act and oact may be one record.
  if (act != 0) fresh = TRY(kapi::mm::UserConstPtr<ksignal::KernelSigaction>(act).get_as_ref());
  const ksignal::SignalAction old = (*actions.lock())[s];
  if (oact != 0) {
    ksignal::KernelSigaction k{};
    k.handler = old.disposition.kind == ksignal::SignalDisposition::Kind::Handler
                    ? old.disposition.handler
                : old.disposition.kind == ksignal::SignalDisposition::Kind::Ignore ? 1
                                                                                   : 0;
    k.flags = old.flags.bits();
    k.restorer = old.restorer.is_some() ? *old.restorer : 0;
    k.mask = old.mask.bits();
    TRY(kapi::mm::UserPtr<ksignal::KernelSigaction>(oact).write(k));
  }
  if (fresh.is_some()) {
    const ksignal::SignalAction a = ksignal::SignalAction::from(*fresh);
    KLOG_DEBUG(LOG_TARGET, "sys_rt_sigaction <= signo: {}, act: {:?}", sig, a.disposition);
    kerrno::KResult<void> stored = lib::Ok();
    {
      auto g = actions.lock();
      stored = g->set(s, a);
    }
    TRY(std::move(stored));
    // A signal pending while its action becomes "ignore" is discarded (blocked or not).
    if (psm->signal_ignored(s)) psm->discard(s);
  }
  return int64_t{0};
}

// oset receives the old mask before set is read and how checked, as Linux does.
Outcome KernelHandlers::sys_rt_sigprocmask(int32_t how, uint64_t set, uint64_t oset,
                                           uint64_t size) {
  if (size != 0 && size != 8) return lib::Err(KErrorKind::InvalidInput);
  const auto& tsm = kcore::task::as_thread(ktask::current()).signal();
  const ksignal::SignalSet old = tsm->blocked();
  if (oset != 0) TRY(kapi::mm::UserPtr<uint64_t>(oset).write(old.bits()));
  if (set == 0) return int64_t{0};
  const ksignal::SignalSet s(TRY(kapi::mm::UserConstPtr<uint64_t>(set).get_as_ref()));
  ksignal::SignalSet next;
  switch (how) {
    case 0:  // SIG_BLOCK
      next = old | s;
      break;
    case 1:  // SIG_UNBLOCK
      next = old & ~s;
      break;
    case 2:  // SIG_SETMASK
      next = s;
      break;
    default:
      return lib::Err(KErrorKind::InvalidInput);
  }
  KAPI_SYSCALL_ARGS("sys_rt_sigprocmask", "{:?}", next);
  (void)tsm->set_blocked(next);
  return int64_t{0};
}

Outcome KernelHandlers::sys_rt_sigpending(uint64_t set, uint64_t size) {
  if (size != 0 && size != 8) return lib::Err(KErrorKind::InvalidInput);
  const auto& tsm = kcore::task::as_thread(ktask::current()).signal();
  TRY(kapi::mm::UserPtr<uint64_t>(set).write(tsm->pending().bits()));
  return int64_t{0};
}

namespace {

// A signal that the thread would take now (pending and not blocked), `except` aside.
bool deliverable(ksignal::ThreadSignalManager& tsm,
                 ksignal::SignalSet except = ksignal::SignalSet()) {
  return !(tsm.pending() & ~tsm.blocked() & ~except).is_empty();
}

// Waits under `mask` until a signal is deliverable; the previous mask comes back through
// the handler's frame (or at once when no handler runs), and the call ends with EINTR
// (the dispatcher's no-restart code, which a handler frame turns into EINTR).
Outcome suspend_with(ksignal::SignalSet mask) {
  ktask::TaskInner& task = ktask::current();
  const auto& tsm = kcore::task::as_thread(task).signal();
  const ksignal::SignalSet old = tsm->set_blocked(mask);
  while (!deliverable(*tsm)) {
    auto never = ktask::poll_fn([](ktask::Context&) -> ktask::Poll<int> { return ktask::Pending; });
    (void)ktask::block_on(ktask::interruptible(std::move(never)));
    task.interrupted().store(false, std::memory_order_release);
    if (kcore::task::as_thread(task).pending_exit()) break;
  }
  tsm->set_saved_mask(old);
  return lib::Err(KErrorKind::Interrupted);
}

}  // namespace

Outcome KernelHandlers::sys_rt_sigsuspend(UserContext&, uint64_t mask, uint64_t size) {
  if (size != 0 && size != 8) return lib::Err(KErrorKind::InvalidInput);
  const ksignal::SignalSet m(TRY(kapi::mm::UserConstPtr<uint64_t>(mask).get_as_ref()));
  return suspend_with(m);
}

// pause(2): sigsuspend with the mask in force.
Outcome KernelHandlers::sys_pause(UserContext&) {
  return suspend_with(kcore::task::as_thread(ktask::current()).signal()->blocked());
}

// Waits for a signal of `set` (unblocked meanwhile) and takes it without running a
// handler; a deliverable signal outside set ends the wait with EINTR instead.
Outcome KernelHandlers::sys_rt_sigtimedwait(UserContext&, uint64_t set, uint64_t info,
                                            uint64_t timeout, uint64_t size) {
  if (size != 0 && size != 8) return lib::Err(KErrorKind::InvalidInput);
  ksignal::SignalSet want(TRY(kapi::mm::UserConstPtr<uint64_t>(set).get_as_ref()));
  // SIGKILL and SIGSTOP are never waited for.
  want.remove(Signo::SIGKILL);
  want.remove(Signo::SIGSTOP);
  lib::Option<uint64_t> limit;
  if (timeout != 0) {
    const auto ts = TRY(kapi::mm::UserConstPtr<kapi::time::Timespec>(timeout).get_as_ref());
    limit = TRY(waitcalc::timespec_ns(ts.tv_sec, ts.tv_nsec));
  }
  KLOG_DEBUG(LOG_TARGET, "sys_rt_sigtimedwait => set = {:?}, timeout = {:?}", want, limit);
  if (info != 0 && info % 8 != 0) return lib::Err(KErrorKind::BadAddress);
  ktask::TaskInner& task = ktask::current();
  Thread& th = kcore::task::as_thread(task);
  const auto& tsm = th.signal();
  // Waited-for signals queue even when their action ignores them (SIGCHLD by default).
  tsm->set_waiting(want);
  struct EndWait {
    ksignal::ThreadSignalManager& t;
    ~EndWait() { t.set_waiting(ksignal::SignalSet()); }
  } end_wait{*tsm};
  const ksignal::SignalSet old = tsm->set_blocked(tsm->blocked() & ~want);
  lib::Option<kplat::Duration> deadline;
  if (limit)
    if (auto d = waitcalc::add_ns(kplat::timer::wall_ns(), *limit))
      deadline = kplat::Duration::from_nanos(*d);
  for (;;) {
    lib::Option<SignalInfo> got = tsm->dequeue_signal(want);
    if (got) {
      (void)tsm->set_blocked(old);
      if (info != 0) {
        osvm::MemImpl vm;
        if (vm.write_mem(info, got->bytes(), ksignal::abi::SIGINFO_SIZE).is_err())
          return lib::Err(KErrorKind::BadAddress);
      }
      return static_cast<int64_t>(ksignal::to_num(got->signo()));
    }
    if (deliverable(*tsm, want) || th.pending_exit()) {
      tsm->set_saved_mask(old);
      return lib::Err(KErrorKind::Interrupted);
    }
    auto never = ktask::poll_fn([](ktask::Context&) -> ktask::Poll<int> { return ktask::Pending; });
    auto r = ktask::block_on(ktask::timeout_at(deadline, ktask::interruptible(std::move(never))));
    task.interrupted().store(false, std::memory_order_release);
    if (r.is_err()) {  // the time-out: a signal that came with it still counts
      got = tsm->dequeue_signal(want);
      if (got) {
        (void)tsm->set_blocked(old);
        if (info != 0) {
          osvm::MemImpl vm;
          if (vm.write_mem(info, got->bytes(), ksignal::abi::SIGINFO_SIZE).is_err())
            return lib::Err(KErrorKind::BadAddress);
        }
        return static_cast<int64_t>(ksignal::to_num(got->signo()));
      }
      (void)tsm->set_blocked(old);
      return lib::Err(KErrorKind::WouldBlock);
    }
  }
}

// Restores the frame saved at delivery; the result is the restored rax, so the dispatcher's
// store leaves it as it was. A signal the restored mask lets through is delivered before
// the program goes on, as Linux.
Outcome KernelHandlers::sys_rt_sigreturn(UserContext& frame) {
  Thread& th = kcore::task::as_thread(ktask::current());
  if (th.signal()->restore(frame).is_err()) {
    kapi::task::raise_signal_fatal(SignalInfo::new_kernel(Signo::SIGSEGV));
    return lib::Err(KErrorKind::BadAddress);
  }
  return static_cast<int64_t>(frame.tf.rax);
}

// The frame tells whether the thread runs on its alternate stack now (its user rsp).
Outcome KernelHandlers::sys_sigaltstack(UserContext& frame, uint64_t ss, uint64_t old_ss) {
  KAPI_SYSCALL_ARGS("sys_sigaltstack", "ss: {:#x}, old_ss: {:#x}", ss, old_ss);
  const auto& tsm = kcore::task::as_thread(ktask::current()).signal();
  const ksignal::SignalStack cur = tsm->stack();
  const bool on = !cur.disabled() && frame.tf.rsp - cur.sp < cur.size;
  if (ss != 0) {
    auto n = TRY(kapi::mm::UserConstPtr<ksignal::SignalStack>(ss).get_as_ref());
    if (on) return lib::Err(KErrorKind::OperationNotPermitted);
    if (n.flags != 0 && n.flags != ksignal::abi::SS_DISABLE)
      return lib::Err(KErrorKind::InvalidInput);
    n.pad = 0;
    if (n.flags == ksignal::abi::SS_DISABLE)
      n = ksignal::SignalStack{};
    else if (n.size < 2048)
      return lib::Err(KErrorKind::NoMemory);  // ENOMEM, as Linux
    tsm->set_stack(n);
  }
  if (old_ss != 0) {
    ksignal::SignalStack o = cur;
    if (on) o.flags = 1;  // SS_ONSTACK
    TRY(kapi::mm::UserPtr<ksignal::SignalStack>(old_ss).write(o));
  }
  return int64_t{0};
}

int64_t KernelHandlers::interrupted_result(uint64_t number) {
  return ksignal::interrupted_result(number);
}

}  // namespace kapi::syscall
