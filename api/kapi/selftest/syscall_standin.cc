// The self-test image's system calls until the system-call layer exists: the few calls
// the user-mode self-tests make (write, exit, exit_group, getpid, gettid, kill, tgkill,
// rt_sigaction, rt_sigprocmask, rt_sigreturn, sigaltstack, futex).
#include "kapi/file/fd_table.h"
#include "kapi/task.h"
#include "kapi/user_buf.h"
#include "kcore/futex_user.h"
#include "kcore/task_table.h"
#include "ksignal/frame.h"
#include "ktask/api.h"
#include "ktask/interruptible.h"
#include "osvm/osvm.h"

namespace {

using kcore::task::Thread;
using kerrno::KErrorKind;
using kerrno::KResult;
using ksignal::SignalInfo;
using ksignal::Signo;
using UserContext = kcpu::x86_64::userspace::UserContext;

// The errno is negated because the caller finds failure in the sign of rax: an errno of 22 comes
// back as -22.
int64_t err(kerrno::KError e) { return -int64_t(e.to_errno().value()); }

KResult<Signo> signo_arg(uint64_t n) {
  auto s = ksignal::signo_from_repr(n);
  if (s.is_none()) return lib::Err(KErrorKind::InvalidInput);
  return *s;
}

// Signal 0 gives None, so the senders are still called and their errors still count, but with no
// signal to deliver. Callers must refuse numbers above 64 first, because the cast keeps only the
// low byte: 265 would become 9.
lib::Option<SignalInfo> info_arg(uint64_t sig, int32_t code) {
  if (sig == 0) return lib::None;
  return SignalInfo::new_user(Signo(uint8_t(sig)), code,
                              kcore::task::as_thread(ktask::current()).proc_data()->pid());
}

KResult<int64_t> sys_write(int32_t fd, uintptr_t buf, size_t len) {
  // The descriptor is resolved first, so a bad one fails before the buffer is used.
  auto f = TRY(kapi::file::get_file_like(fd));
  kapi::mm::VmBytes src(buf, len);
  return int64_t(TRY(f->write(src)));
}

KResult<int64_t> sys_kill(int64_t pid, uint64_t sig) {
  if (sig > 64) return lib::Err(KErrorKind::InvalidInput);
  auto info = info_arg(sig, ksignal::abi::SI_USER);
  Thread& th = kcore::task::as_thread(ktask::current());
  // A positive pid names one process, 0 the caller's own group, and anything below -1 the group
  // with the negated number: -5 signals group 5. -1 is refused.
  if (pid > 0)
    TRY(kcore::task::send_signal_to_process(uint32_t(pid), info));
  else if (pid == 0)
    TRY(kcore::task::send_signal_to_process_group(th.proc_data()->proc()->pgid(), info));
  else if (pid < -1)
    TRY(kcore::task::send_signal_to_process_group(uint32_t(-pid), info));
  else
    return lib::Err(KErrorKind::InvalidInput);
  return 0;
}

KResult<int64_t> sys_tgkill(int64_t tgid, int64_t tid, uint64_t sig) {
  if (tgid <= 0 || tid <= 0 || sig > 64) return lib::Err(KErrorKind::InvalidInput);
  TRY(kcore::task::send_signal_to_thread(uint32_t(tgid), uint32_t(tid),
                                         info_arg(sig, ksignal::abi::SI_TKILL)));
  return 0;
}

KResult<int64_t> sys_rt_sigaction(uint64_t sig, uintptr_t act, uintptr_t oact, size_t size) {
  // The size is that of the signal mask in bytes; 8 covers 64 signals.
  if (size != 8) return lib::Err(KErrorKind::InvalidInput);
  // Checking the number here keeps the index into the action table valid.
  const Signo s = TRY(signo_arg(sig));
  auto& actions = *kcore::task::as_thread(ktask::current()).proc_data()->signal()->actions();
  lib::Option<ksignal::KernelSigaction> fresh;
  // SIGKILL and SIGSTOP are refused only when a new action is given; reading their current one is
  // allowed. The user record is copied in before the table is locked.
  if (act != 0) {
    if (s == Signo::SIGKILL || s == Signo::SIGSTOP) return lib::Err(KErrorKind::InvalidInput);
    fresh = TRY(kapi::mm::UserConstPtr<ksignal::KernelSigaction>(act).get_as_ref());
  }
  // This is a copy, and the lock lasts only for the statement, so the old action can be written to
  // user memory later without holding it.
  ksignal::SignalAction old = (*actions.lock())[s];
  if (fresh.is_some()) (*actions.lock())[s] = ksignal::SignalAction::from(*fresh);
  if (oact != 0) {
    ksignal::KernelSigaction k{};
    // User space sees a single word here: the handler's address, 1 for ignore, or 0 for the
    // remaining case, the default.
    k.handler = old.disposition.kind == ksignal::SignalDisposition::Kind::Handler
                    ? old.disposition.handler
                : old.disposition.kind == ksignal::SignalDisposition::Kind::Ignore ? 1
                                                                                   : 0;
    k.flags = old.flags.bits();
    k.restorer = old.restorer.is_some() ? *old.restorer : 0;
    k.mask = old.mask.bits();
    TRY(kapi::mm::UserPtr<ksignal::KernelSigaction>(oact).write(k));
  }
  return 0;
}

KResult<int64_t> sys_rt_sigprocmask(uint64_t how, uintptr_t set, uintptr_t oset, size_t size) {
  if (size != 8) return lib::Err(KErrorKind::InvalidInput);
  const auto& tsm = kcore::task::as_thread(ktask::current()).signal();
  // Read before any change, since oset must receive the mask from before the call.
  const ksignal::SignalSet old = tsm->blocked();
  if (set != 0) {
    const ksignal::SignalSet s(TRY(kapi::mm::UserConstPtr<uint64_t>(set).get_as_ref()));
    // With 0b0110 blocked and 0b0011 passed, 0 adds to give 0b0111, 1 removes to give 0b0100, and
    // 2 replaces to give 0b0011. A null set skips this switch, so how is then not checked.
    switch (how) {
      case 0:
        (void)tsm->set_blocked(old | s);
        break;
      case 1:
        (void)tsm->set_blocked(old & ~s);
        break;
      case 2:
        (void)tsm->set_blocked(s);
        break;
      default:
        return lib::Err(KErrorKind::InvalidInput);
    }
  }
  if (oset != 0) TRY(kapi::mm::UserPtr<uint64_t>(oset).write(old.bits()));
  return 0;
}

KResult<int64_t> sys_sigaltstack(const UserContext& u, uintptr_t ss, uintptr_t old_ss) {
  const auto& tsm = kcore::task::as_thread(ktask::current()).signal();
  const ksignal::SignalStack cur = tsm->stack();
  // One unsigned comparison tests both ends: for a stack at 0x1000 of size 0x800, rsp 0x1400 gives
  // 0x400 and is inside, while rsp 0xfff wraps to a huge value and is outside.
  const bool on = !cur.disabled() && u.tf.rsp - cur.sp < cur.size;
  if (ss != 0) {
    auto n = TRY(kapi::mm::UserConstPtr<ksignal::SignalStack>(ss).get_as_ref());
    // The stack can't be replaced while the caller is running on it. Asking for the old one with a
    // null ss still works.
    if (on) return lib::Err(KErrorKind::OperationNotPermitted);
    if (n.flags != 0 && n.flags != ksignal::abi::SS_DISABLE)
      return lib::Err(KErrorKind::InvalidInput);
    // Disabling stores an empty record, so the passed address and size are dropped and the minimum
    // size doesn't apply.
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
  return 0;
}

KResult<int64_t> sys_futex(uintptr_t uaddr, uint64_t op, uint32_t val) {
  // For example, op 129 (private wake) becomes 1.
  const uint64_t cmd = op & 0x7f;  // without FUTEX_PRIVATE_FLAG and FUTEX_CLOCK_REALTIME
  if (uaddr % 4 != 0) return lib::Err(KErrorKind::InvalidInput);
  const auto key = kcore::futex::FutexKey::new_current(uaddr);
  auto table = kcore::task::as_thread(ktask::current()).proc_data()->futex_table_for(key);
  if (cmd == 0) {  // FUTEX_WAIT
    // The guard must outlive the wait below, which uses the queue it refers to.
    kcore::futex::FutexGuard g = table->get_or_insert(key);
    // The result has two layers: an outer error means a signal cut the wait short, and an inner
    // false is reported as WouldBlock.
    auto r = ktask::block_on(ktask::interruptible(kcore::futex::wait_word(g->wq, ~0u, uaddr, val)));
    if (r.is_err()) return lib::Err(KErrorKind::Interrupted);
    if (!*r) return lib::Err(KErrorKind::WouldBlock);
    return 0;
  }
  if (cmd == 1) {  // FUTEX_WAKE
    // Unlike the wait, this doesn't create an entry; without one there is nobody to wake, and the
    // count is 0.
    auto g = table->get(key);
    if (g.is_none()) return 0;
    return int64_t((*g)->wq.wake(val, ~0u));
  }
  return lib::Err(KErrorKind::Unsupported);
}

}  // namespace

extern "C" void handle_syscall(UserContext* u) {
  auto& tf = u->tf;
  // Kept in a local because rax later carries the result, while the number is still needed to
  // translate an interrupted call.
  const uint64_t nr = tf.rax;
  Thread& th = kcore::task::as_thread(ktask::current());
  KResult<int64_t> r = int64_t(0);
  switch (nr) {
    case 1:
      r = sys_write(int32_t(tf.arg0()), tf.arg1(), tf.arg2());
      break;
    case 13:
      r = sys_rt_sigaction(tf.arg0(), tf.arg1(), tf.arg2(), tf.arg3());
      break;
    case 14:
      r = sys_rt_sigprocmask(tf.arg0(), tf.arg1(), tf.arg2(), tf.arg3());
      break;
    case 15:
      th.signal()->set_block_next_check();
      // Restoring rewrites the whole user context, so this case returns without reaching
      // set_retval, which would overwrite the restored rax. On failure it sets rax itself.
      if (th.signal()->restore(*u).is_err()) {
        kapi::task::raise_signal_fatal(SignalInfo::new_kernel(Signo::SIGSEGV));
        tf.rax = uint64_t(-14);
      }
      return;  // rax is the restored one
    case 39:
      r = int64_t(th.proc_data()->pid());
      break;
    case 60:
      // The low byte of the status moves to bits 8 to 15, the wait status layout: exit(3) passes
      // 0x300. Case 231 differs only in the flag, which extends the exit to the whole thread
      // group.
      kapi::task::do_exit(int32_t((tf.arg0() & 0xff) << 8), false);
      break;
    case 62:
      r = sys_kill(int64_t(tf.arg0()), tf.arg1());
      break;
    case 131:
      r = sys_sigaltstack(*u, tf.arg0(), tf.arg1());
      break;
    case 186:
      r = int64_t(ktask::current().id());
      break;
    case 202:
      r = sys_futex(tf.arg0(), tf.arg1(), uint32_t(tf.arg2()));
      break;
    case 231:
      kapi::task::do_exit(int32_t((tf.arg0() & 0xff) << 8), true);
      break;
    case 234:
      r = sys_tgkill(int64_t(tf.arg0()), int64_t(tf.arg1()), tf.arg2());
      break;
    default:
      r = lib::Err(KErrorKind::Unsupported);
      break;
  }
  if (r.is_ok()) {
    tf.set_retval(uint64_t(*r));
  } else {
    auto k = r.error().to_kind();
    // An interrupted call gets a result chosen by its number instead of a plain errno. The kind is
    // tested with is_ok first, as an error may have none; such errors go through err.
    tf.set_retval(k.is_ok() && *k == KErrorKind::Interrupted
                      ? uint64_t(ksignal::interrupted_result(nr))
                      : uint64_t(err(r.error())));
  }
}
