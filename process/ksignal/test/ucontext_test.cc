// The frame layout against the C library's ucontext (a file of its own: <signal.h>'s
// macros would clash with Signo's names).
// clang-format off
#include "ksignal/frame.h"
#include <signal.h>
#include <sys/ucontext.h>
// clang-format on

#include <cstddef>

using ksignal::MContext;
using ksignal::UContext;

// With uc_mcontext at 40, this size gives 40 + 256 = 296, the uc_sigmask offset asserted below.
static_assert(sizeof(mcontext_t) == 256);
static_assert(offsetof(ucontext_t, uc_mcontext) == offsetof(UContext, mcontext));
static_assert(offsetof(ucontext_t, uc_mcontext) == 40);
static_assert(offsetof(ucontext_t, uc_sigmask) == offsetof(UContext, sigmask));
static_assert(offsetof(ucontext_t, uc_sigmask) == 296);
static_assert(offsetof(ucontext_t, uc_stack) == offsetof(UContext, stack));
static_assert(offsetof(mcontext_t, fpregs) == offsetof(MContext, fpstate));
static_assert(offsetof(mcontext_t, fpregs) == 184);
// Turns a register index into a byte offset: gregs is the first member of mcontext_t and its
// entries are 8 bytes wide, so REG_RIP, 16, must match a field at 128.
#define GREG(name, field) \
  static_assert(REG_##name * 8 == offsetof(MContext, field), "gregs[REG_" #name "]")
GREG(R8, r8);
GREG(R9, r9);
GREG(R10, r10);
GREG(R11, r11);
GREG(R12, r12);
GREG(R13, r13);
GREG(R14, r14);
GREG(R15, r15);
GREG(RDI, rdi);
GREG(RSI, rsi);
GREG(RBP, rbp);
GREG(RBX, rbx);
GREG(RDX, rdx);
GREG(RAX, rax);
GREG(RCX, rcx);
GREG(RSP, rsp);
GREG(RIP, rip);
GREG(EFL, eflags);
// This one 8-byte slot packs several 16-bit selectors; cs is the lowest, so only its offset can
// equal the slot's.
GREG(CSGSFS, cs);
GREG(ERR, err);
GREG(TRAPNO, trapno);
GREG(OLDMASK, oldmask);
GREG(CR2, cr2);
static_assert(REG_RIP == 16);
static_assert(sizeof(struct _libc_fpstate) == ksignal::FXSAVE_SIZE);
