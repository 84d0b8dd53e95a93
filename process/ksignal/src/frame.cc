#include "ksignal/frame.h"

#include "kcpu/bulk.h"

namespace ksignal {

namespace {
// The flags a program may change through its frame: CF, PF, AF, ZF, SF, TF, DF, OF, RF, AC.
constexpr uint64_t FRAME_FLAGS = 0x50dd5;
}  // namespace

uint64_t frame_address(uint64_t top, bool skip_red_zone) {
  if (skip_red_zone) top -= RED_ZONE;
  const uint64_t fx = (top - FXSAVE_SIZE) & ~uint64_t(63);
  return fx - FRAME_FX;
}

void build_frame(RtSigFrame& out, uint64_t f, const UserContext& ctx, const SignalInfo& info,
                 SignalSet mask, uint64_t retaddr, const uint8_t* fx) {
  kcpu::fill_bytes(&out, 0, sizeof(out));
  out.retaddr = retaddr;
  out.uc.stack.flags = int32_t(abi::SS_DISABLE);
  MContext& m = out.uc.mcontext;
  const auto& tf = ctx.tf;
  m.r8 = tf.r8;
  m.r9 = tf.r9;
  m.r10 = tf.r10;
  m.r11 = tf.r11;
  m.r12 = tf.r12;
  m.r13 = tf.r13;
  m.r14 = tf.r14;
  m.r15 = tf.r15;
  m.rdi = tf.rdi;
  m.rsi = tf.rsi;
  m.rbp = tf.rbp;
  m.rbx = tf.rbx;
  m.rdx = tf.rdx;
  m.rax = tf.rax;
  m.rcx = tf.rcx;
  m.rsp = tf.rsp;
  m.rip = tf.rip;
  m.eflags = tf.rflags;
  m.cs = uint16_t(tf.cs);
  m.ss = uint16_t(tf.ss);
  m.err = tf.error_code;
  m.trapno = tf.vector;
  if (fx != nullptr) {
    kcpu::copy_bytes(out.fxsave, fx, FXSAVE_SIZE);
    m.fpstate = f + FRAME_FX;
  }
  out.uc.sigmask = mask.bits();
  kcpu::copy_bytes(out.info, info.bytes(), sizeof(out.info));
  static_assert(sizeof(out.kctx) == sizeof(UserContext));
  kcpu::copy_bytes(out.kctx, &ctx, sizeof(UserContext));
}

SignalSet restore_frame(const RtSigFrame& frame, UserContext& cur) {
  UserContext c;
  kcpu::copy_bytes(&c, frame.kctx, sizeof(UserContext));
  const MContext& m = frame.uc.mcontext;
  auto& tf = c.tf;
  tf.r8 = m.r8;
  tf.r9 = m.r9;
  tf.r10 = m.r10;
  tf.r11 = m.r11;
  tf.r12 = m.r12;
  tf.r13 = m.r13;
  tf.r14 = m.r14;
  tf.r15 = m.r15;
  tf.rdi = m.rdi;
  tf.rsi = m.rsi;
  tf.rbp = m.rbp;
  tf.rbx = m.rbx;
  tf.rdx = m.rdx;
  tf.rax = m.rax;
  tf.rcx = m.rcx;
  tf.rsp = m.rsp;
  tf.rip = m.rip;
  tf.error_code = m.err;
  tf.vector = m.trapno;
  tf.cs = kcpu::x86_64::userspace::USER_CS;
  tf.ss = kcpu::x86_64::userspace::USER_SS;
  tf.rflags = (cur.tf.rflags & ~FRAME_FLAGS) | (m.eflags & FRAME_FLAGS);
  kcpu::copy_bytes(&cur, &c, sizeof(UserContext));
  SignalSet mask(frame.uc.sigmask);
  mask.remove(Signo::SIGKILL);
  mask.remove(Signo::SIGSTOP);
  return mask;
}

void sanitize_fxsave(uint8_t* fx, uint32_t mxcsr_mask) {
  if (mxcsr_mask == 0) mxcsr_mask = MXCSR_DEFAULT_MASK;
  uint32_t mxcsr;
  __builtin_memcpy(&mxcsr, fx + FXSAVE_MXCSR, 4);
  mxcsr &= mxcsr_mask;
  __builtin_memcpy(fx + FXSAVE_MXCSR, &mxcsr, 4);
}

int64_t interrupted_result(uint64_t sysno) {
  switch (sysno) {
    // signal(7): these fail with EINTR even when no handler runs (a stop and a continue).
    case 65:   // semop
    case 128:  // rt_sigtimedwait
    case 220:  // semtimedop
    case 232:  // epoll_wait
    case 281:  // epoll_pwait
    case 441:  // epoll_pwait2
      return -EINTR_ERRNO;
    case 7:    // poll
    case 23:   // select
    case 34:   // pause
    case 35:   // nanosleep
    case 68:   // msgsnd
    case 69:   // msgrcv
    case 130:  // rt_sigsuspend
    case 208:  // io_getevents
    case 230:  // clock_nanosleep
    case 270:  // pselect6
    case 271:  // ppoll
      return -ERESTARTNOHAND;
    default:
      return -ERESTARTSYS;
  }
}

void apply_restart_code(SyscallRestart& r, UserContext& ctx, bool handler, bool restart_flag) {
  const int64_t rax = int64_t(ctx.tf.rax);
  bool restart;
  switch (rax) {
    case -ERESTARTNOINTR:
      restart = true;
      break;
    case -ERESTARTSYS:
      restart = !handler || restart_flag;
      break;
    case -ERESTARTNOHAND:
    case -ERESTART_RESTARTBLOCK:
      restart = !handler;
      break;
    default:
      return;
  }
  if (restart) {
    // SYSCALL and INT 0x80 are both two bytes long. A call that left a restart block goes
    // on through restart_syscall.
    ctx.tf.rax = rax == -ERESTART_RESTARTBLOCK ? RESTART_SYSCALL_NR : r.sysno;
    ctx.tf.rip -= 2;
  } else {
    ctx.tf.rax = uint64_t(-EINTR_ERRNO);
  }
}

}  // namespace ksignal
