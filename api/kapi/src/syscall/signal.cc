// Signal calls: sending, actions, the blocked mask, the alternate stack and the return from a
// handler.
#include "kapi/syscall/handlers.h"
#include "kapi/task.h"
#include "kapi/user_buf.h"
#include "kcore/task.h"
#include "kcore/task_table.h"
#include "ksignal/frame.h"
#include "ktask/api.h"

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

Outcome KernelHandlers::sys_kill(int32_t pid, int32_t sig) {
  KAPI_SYSCALL_ARGS("sys_kill", "pid: {}, sig: {}", pid, sig);
  if (sig < 0 || sig > 64) return lib::Err(KErrorKind::InvalidInput);
  auto info = info_arg(sig, ksignal::abi::SI_USER);
  Thread& th = kcore::task::as_thread(ktask::current());
  if (pid > 0)
    TRY(kcore::task::send_signal_to_process(uint32_t(pid), info));
  else if (pid == 0)
    TRY(kcore::task::send_signal_to_process_group(th.proc_data()->proc()->pgid(), info));
  else if (pid < -1)
    TRY(kcore::task::send_signal_to_process_group(uint32_t(-int64_t{pid}), info));
  else
    return lib::Err(KErrorKind::InvalidInput);
  return int64_t{0};
}

Outcome KernelHandlers::sys_tgkill(int32_t tgid, int32_t tid, int32_t sig) {
  KAPI_SYSCALL_ARGS("sys_tgkill", "tgid: {}, tid: {}, sig: {}", tgid, tid, sig);
  if (tgid <= 0 || tid <= 0 || sig < 0 || sig > 64) return lib::Err(KErrorKind::InvalidInput);
  TRY(kcore::task::send_signal_to_thread(uint32_t(tgid), uint32_t(tid),
                                         info_arg(sig, ksignal::abi::SI_TKILL)));
  return int64_t{0};
}

Outcome KernelHandlers::sys_rt_sigaction(int32_t sig, uint64_t act, uint64_t oact, uint64_t size) {
  KAPI_SYSCALL_ARGS("sys_rt_sigaction", "sig: {}, act: {:#x}, oact: {:#x}, size: {}", sig, act,
                    oact, size);
  if (size != 8) return lib::Err(KErrorKind::InvalidInput);
  const Signo s = TRY(signo_arg(sig));
  auto& actions = *kcore::task::as_thread(ktask::current()).proc_data()->signal()->actions();
  lib::Option<ksignal::KernelSigaction> fresh;
  if (act != 0) {
    if (s == Signo::SIGKILL || s == Signo::SIGSTOP) return lib::Err(KErrorKind::InvalidInput);
    fresh = TRY(kapi::mm::UserConstPtr<ksignal::KernelSigaction>(act).get_as_ref());
  }
  ksignal::SignalAction old = (*actions.lock())[s];
  if (fresh.is_some()) (*actions.lock())[s] = ksignal::SignalAction::from(*fresh);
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
  return int64_t{0};
}

Outcome KernelHandlers::sys_rt_sigprocmask(int32_t how, uint64_t set, uint64_t oset,
                                           uint64_t size) {
  KAPI_SYSCALL_ARGS("sys_rt_sigprocmask", "how: {}, set: {:#x}, oset: {:#x}, size: {}", how, set,
                    oset, size);
  if (size != 8) return lib::Err(KErrorKind::InvalidInput);
  const auto& tsm = kcore::task::as_thread(ktask::current()).signal();
  const ksignal::SignalSet old = tsm->blocked();
  if (set != 0) {
    const ksignal::SignalSet s(TRY(kapi::mm::UserConstPtr<uint64_t>(set).get_as_ref()));
    switch (how) {
      case 0:  // SIG_BLOCK
        (void)tsm->set_blocked(old | s);
        break;
      case 1:  // SIG_UNBLOCK
        (void)tsm->set_blocked(old & ~s);
        break;
      case 2:  // SIG_SETMASK
        (void)tsm->set_blocked(s);
        break;
      default:
        return lib::Err(KErrorKind::InvalidInput);
    }
  }
  if (oset != 0) TRY(kapi::mm::UserPtr<uint64_t>(oset).write(old.bits()));
  return int64_t{0};
}

// Restores the frame saved at delivery; the result is the restored rax, so the dispatcher's
// store leaves it as it was.
Outcome KernelHandlers::sys_rt_sigreturn(UserContext& frame) {
  Thread& th = kcore::task::as_thread(ktask::current());
  th.signal()->set_block_next_check();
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
