// Signal delivery: the check before a return to user mode, handler frames, rt_sigreturn.
#include "kcpu/bulk.h"
#include "klogger/klogger.h"
#include "ksignal/manager.h"
#include "osvm/osvm.h"

namespace ksignal {

namespace {
constexpr uint64_t RFLAGS_TF = 0x100, RFLAGS_DF = 0x400, RFLAGS_RF = 0x10000;
}

lib::Option<std::pair<SignalInfo, SignalOSAction>> ThreadSignalManager::check_signals(
    UserContext& ctx, lib::Option<SignalSet> restore_mask, SyscallRestart* restart) {
  lib::Option<SignalSet> saved = lib::None;
  if (restore_mask.is_none() && has_saved_mask_.exchange(false, std::memory_order_acq_rel))
    saved = std::exchange(*saved_mask_.lock(), lib::None);
  auto put_back = [&] {
    if (saved.is_some()) (void)set_blocked(*saved);
  };
  if (!possibly_has_signal() && !proc_->has_pending()) {
    put_back();
    return lib::None;
  }
  const SignalSet blocked_now = blocked();
  const SignalSet mask = restore_mask.is_some() ? *restore_mask
                         : saved.is_some()      ? *saved
                                                : blocked_now;
  for (;;) {
    // Cleared before the queue is read: a signal sent meanwhile sets it again.
    possibly_has_signal_.store(false, std::memory_order_release);
    auto info = dequeue_signal(~blocked_now);
    if (info.is_none()) {
      put_back();
      return lib::None;
    }
    const SignalAction action = (*proc_->actions()->lock())[info->signo()];
    // Queued for the first process while blocked, its action still the default.
    if (proc_->spared(*info, action)) continue;
    auto r = handle_signal(ctx, mask, *info, action, restart);
    if (r.is_none()) continue;
    if (*r != SignalOSAction::Handler) put_back();
    if (*r == SignalOSAction::CoreDump &&
        action.disposition.kind == SignalDisposition::Kind::Handler) {
      // The frame could not be written: the thread dies of SIGSEGV, as on Linux.
      return std::pair(SignalInfo::new_kernel(Signo::SIGSEGV), *r);
    }
    return std::pair(*info, *r);
  }
}

lib::Option<SignalOSAction> ThreadSignalManager::handle_signal(UserContext& ctx, SignalSet mask,
                                                               const SignalInfo& info,
                                                               const SignalAction& action,
                                                               SyscallRestart* restart) {
  const Signo s = info.signo();
  KLOG_DEBUG("ksignal", "Handle signal: {:?}", s);
  switch (action.disposition.kind) {
    case SignalDisposition::Kind::Ignore:
      return lib::None;
    case SignalDisposition::Kind::Default:
      return os_action(default_action(s));
    case SignalDisposition::Kind::Handler:
      break;
  }
  if (restart != nullptr)
    apply_restart(*restart, ctx, true, action.flags.contains(SignalActionFlags::RESTART));

  // The stack: the alternate one when the action asks for it and the thread is not on it
  // already (a nested delivery then builds below the interrupted frame).
  uint64_t top = ctx.tf.rsp;
  bool skip_red_zone = true;
  {
    const SignalStack st = *stack_.lock();
    const bool on_alt = !st.disabled() && ctx.tf.rsp - st.sp < st.size;
    if (action.flags.contains(SignalActionFlags::ONSTACK) && !st.disabled() && !on_alt) {
      top = st.sp + st.size;
      skip_red_zone = false;
    }
  }
  const uint64_t f = frame_address(top, skip_red_zone);
  const uint64_t retaddr = action.restorer.is_some() ? *action.restorer : proc_->default_restorer();

  alignas(64) uint8_t fx[FXSAVE_SIZE];
  __SignalFpu_save(fx);
  // About 1.2 KiB: the kernel stack of a user thread is 256 KiB.
  RtSigFrame frame;
  build_frame(frame, f, ctx, info, mask, retaddr, fx);
  {
    osvm::MemImpl vm;
    if (vm.write_mem(f, &frame, sizeof(frame)).is_err()) return SignalOSAction::CoreDump;
  }

  ctx.tf.rip = action.disposition.handler;
  ctx.tf.rsp = f;
  ctx.tf.rdi = to_num(s);
  ctx.tf.rsi = f + FRAME_INFO;
  ctx.tf.rdx = f + FRAME_UC;
  ctx.tf.rax = 0;
  ctx.tf.rflags &= ~(RFLAGS_TF | RFLAGS_DF | RFLAGS_RF);
  __SignalFpu_reset();

  SignalSet add = action.mask;
  if (!action.flags.contains(SignalActionFlags::NODEFER)) add.add(s);
  add.remove(Signo::SIGKILL);
  add.remove(Signo::SIGSTOP);
  if (action.flags.contains(SignalActionFlags::RESETHAND))
    proc_->actions()->lock()->reset_handler(s);
  {
    auto g = blocked_.lock();
    *g = *g | add;
  }
  return SignalOSAction::Handler;
}

kerrno::KResult<void> ThreadSignalManager::restore(UserContext& ctx) {
  // The handler's ret consumed the return address: the frame starts 8 below rsp.
  const uint64_t f = ctx.tf.rsp - 8;
  RtSigFrame frame;
  {
    osvm::MemImpl vm;
    if (vm.read_mem(f, &frame, FRAME_HEAD).is_err())
      return lib::Err(kerrno::KErrorKind::BadAddress);
    const uint64_t fp = frame.uc.mcontext.fpstate;
    if (fp != 0) {
      if (fp % 16 != 0 || vm.read_mem(fp, frame.fxsave, FXSAVE_SIZE).is_err())
        return lib::Err(kerrno::KErrorKind::BadAddress);
    }
  }
  const uint64_t fp = frame.uc.mcontext.fpstate;
  const SignalSet mask = restore_frame(frame, ctx);
  if (fp != 0) {
    alignas(64) uint8_t fx[FXSAVE_SIZE];
    kcpu::copy_bytes(fx, frame.fxsave, FXSAVE_SIZE);
    __SignalFpu_restore(fx);
  } else {
    __SignalFpu_reset();
  }
  *blocked_.lock() = mask;
  possibly_has_signal_.store(true, std::memory_order_release);
  return lib::Ok();
}

}  // namespace ksignal
