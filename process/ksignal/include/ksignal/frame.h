// The Linux x86-64 signal frame (rt_sigframe) as a handler finds it on its stack:
//
//   F        return address (the action's restorer or the signal-return page)
//   F + 8    ucontext (304 bytes: flags, link, stack {0, 2, 0}, mcontext at +40,
//            sigmask at +296)
//   F + 312  siginfo (128 bytes)
//   F + 440  the kernel's own copy of the saved user context (192 bytes: FS and GS bases)
//   F + 648  the FXSAVE image (512 bytes, 64-aligned), which mcontext.fpstate points at
//
// F + 8 is a multiple of 16, so the handler starts as if called. Kernel code builds the
// whole frame in kernel memory and writes it with one copy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcpu/userspace.h"
#include "kerrno/kerror.h"
#include "ksignal/types.h"

namespace ksignal {

using kcpu::x86_64::userspace::UserContext;

// The sigcontext of Linux x86-64 (256 bytes).
struct MContext {
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t rdi, rsi, rbp, rbx, rdx, rax, rcx, rsp, rip, eflags;
  uint16_t cs, gs, fs, ss;
  uint64_t err, trapno, oldmask, cr2;
  uint64_t fpstate;
  uint64_t reserved1[8];
};
static_assert(sizeof(MContext) == 256);
static_assert(offsetof(MContext, rip) == 128);
static_assert(offsetof(MContext, fpstate) == 184);

struct UStack {
  uint64_t sp;
  int32_t flags;
  int32_t pad;
  uint64_t size;
};

struct UContext {
  uint64_t flags;
  uint64_t link;
  UStack stack;
  MContext mcontext;
  uint64_t sigmask;
};
static_assert(sizeof(UContext) == 304);
static_assert(offsetof(UContext, mcontext) == 40);
static_assert(offsetof(UContext, sigmask) == 296);

inline constexpr size_t FXSAVE_SIZE = 512;
inline constexpr size_t FXSAVE_MXCSR = 24;
inline constexpr size_t FXSAVE_MXCSR_MASK = 28;
// MXCSR_MASK 0 in an FXSAVE image means this default.
inline constexpr uint32_t MXCSR_DEFAULT_MASK = 0xffbf;
// A handler starts with these.
inline constexpr uint32_t MXCSR_INIT = 0x1f80;
inline constexpr uint16_t FCW_INIT = 0x37f;
// The ABI's red zone below a stack pointer, which delivery leaves alone.
inline constexpr size_t RED_ZONE = 128;

struct RtSigFrame {
  uint64_t retaddr;
  UContext uc;
  uint8_t info[128];
  uint64_t kctx[24];
  uint8_t pad[16];
  uint8_t fxsave[FXSAVE_SIZE];
};
inline constexpr size_t FRAME_UC = 8;
inline constexpr size_t FRAME_INFO = 312;
inline constexpr size_t FRAME_KCTX = 440;
inline constexpr size_t FRAME_FX = 648;
static_assert(offsetof(RtSigFrame, uc) == FRAME_UC);
static_assert(offsetof(RtSigFrame, info) == FRAME_INFO);
static_assert(offsetof(RtSigFrame, kctx) == FRAME_KCTX);
static_assert(offsetof(RtSigFrame, fxsave) == FRAME_FX);
static_assert(sizeof(RtSigFrame) == FRAME_FX + FXSAVE_SIZE);
// The part rt_sigreturn reads before the FXSAVE image.
inline constexpr size_t FRAME_HEAD = FRAME_KCTX + 192;

// Where the frame goes for a stack top: skip the red zone (unless on the alternate stack),
// the FXSAVE image 64-aligned below that, F at 648 below the image.
uint64_t frame_address(uint64_t top, bool skip_red_zone);

// The frame image for the interrupted context `ctx`: return address, the ucontext with
// `mask` as the mask to restore, the record, the context copy and `fx` (null: the
// interrupted state has no FXSAVE image, fpstate stays 0). F is the frame's user address.
void build_frame(RtSigFrame& out, uint64_t f, const UserContext& ctx, const SignalInfo& info,
                 SignalSet mask, uint64_t retaddr, const uint8_t* fx);

// The context rt_sigreturn resumes: the frame's registers over its context copy, the
// selectors forced to the user ones, of the flags only those a program may change
// (0x50DD5) over `cur`'s others. The mask to restore is returned (SIGKILL and SIGSTOP
// removed).
SignalSet restore_frame(const RtSigFrame& frame, UserContext& cur);

// An FXSAVE image fit for FXRSTOR: MXCSR bits outside the processor's mask cleared (an
// FXRSTOR with reserved bits set faults).
void sanitize_fxsave(uint8_t* fx, uint32_t mxcsr_mask);

// Results a system call leaves in rax when a signal interrupted it before it moved
// anything: the signal decides between restarting and EINTR.
inline constexpr int64_t ERESTARTSYS = 512;            // restart with SA_RESTART or no handler
inline constexpr int64_t ERESTARTNOINTR = 513;         // always restart
inline constexpr int64_t ERESTARTNOHAND = 514;         // restart only when no handler runs
inline constexpr int64_t ERESTART_RESTARTBLOCK = 516;  // restart through restart_syscall
inline constexpr uint64_t RESTART_SYSCALL_NR = 219;
inline constexpr int64_t EINTR_ERRNO = 4;
// The interrupted-call result a system call returns: -EINTR for the calls signal(7) lists
// as failing so even without a handler (after a stop: epoll waits, sigtimedwait, semop),
// -ERESTARTNOHAND for the others it lists as never restarted after a handler (sleeps,
// timed and multiplexed waits), -ERESTARTSYS otherwise.
int64_t interrupted_result(uint64_t sysno);

// The system call the context comes back from, while its restart is undecided.
struct SyscallRestart {
  bool pending = false;
  uint64_t sysno = 0;
};
// Applies the restart rule to ctx once: with a handler about to run (`restart_flag`:
// whether it has SA_RESTART) or without one.
void apply_restart_code(SyscallRestart& r, UserContext& ctx, bool handler, bool restart_flag);
inline void apply_restart(SyscallRestart& r, UserContext& ctx, bool handler, bool restart_flag) {
  if (!r.pending) return;
  r.pending = false;
  // Only the restart codes (-ERESTARTSYS to -ERESTART_RESTARTBLOCK) have work; every other
  // result stands.
  if (ctx.tf.rax + uint64_t(ERESTART_RESTARTBLOCK) <= uint64_t(ERESTART_RESTARTBLOCK - ERESTARTSYS))
    apply_restart_code(r, ctx, handler, restart_flag);
}

}  // namespace ksignal

// The interrupted thread's FPU and vector state, bound at link time (the kernel keeps no
// such state of its own, so the live registers are the thread's): save writes its FXSAVE
// image (64-aligned buffer), restore loads a frame's image after masking MXCSR with the
// processor's mask, reset gives a handler the initial state (FCW 0x37F, MXCSR 0x1F80).
extern "C" {
void __SignalFpu_save(uint8_t* fx);
void __SignalFpu_restore(uint8_t* fx);
void __SignalFpu_reset();
}
