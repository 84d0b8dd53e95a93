// The trap frame as the trap stubs push it, with the system-call accessors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/fmt.h"

namespace kcpu::x86_64::ctx {

struct ExceptionContext;

// A frame's back trace, started from its rbp and rip; printable with "{}". Prints
// "Backtracing is not initialized." while back traces are not set up yet. Capturing
// happens when it is printed.
struct TrapBacktrace {
  const ExceptionContext* frame;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
};

struct ExceptionContext {
  uint64_t rax, rcx, rdx, rbx, rbp, rsi, rdi;
  uint64_t r8, r9, r10, r11, r12, r13, r14, r15;
  uint64_t vector;
  uint64_t error_code;
  // The processor's interrupt frame.
  uint64_t rip, cs, rflags, rsp, ss;

  // Linux x86-64 system-call convention.
  uint64_t sysno() const { return rax; }
  uint64_t arg0() const { return rdi; }
  uint64_t arg1() const { return rsi; }
  uint64_t arg2() const { return rdx; }
  uint64_t arg3() const { return r10; }
  uint64_t arg4() const { return r8; }
  uint64_t arg5() const { return r9; }
  uint64_t retval() const { return rax; }
  void set_retval(uint64_t v) { rax = v; }
  void set_sysno(uint64_t v) { rax = v; }
  void set_arg0(uint64_t v) { rdi = v; }
  void set_arg1(uint64_t v) { rsi = v; }
  void set_arg2(uint64_t v) { rdx = v; }
  uint64_t ip() const { return rip; }
  void set_ip(uint64_t v) { rip = v; }
  uint64_t sp() const { return rsp; }
  void set_sp(uint64_t v) { rsp = v; }

  // True when the trap came from user mode (non-zero requested privilege level).
  bool is_user() const { return (cs & 3) != 0; }

  // Looks the frame's rip up in the exception table; on a match moves rip to the
  // entry's fix-up address and returns true.
  bool fixup_exception();

  TrapBacktrace backtrace() const { return TrapBacktrace{this}; }

  // "ExceptionContext { rax: .., .., ss: .. }", every field in frame order.
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
};

static_assert(sizeof(ExceptionContext) == 176);
static_assert(offsetof(ExceptionContext, r15) == 112);
static_assert(offsetof(ExceptionContext, vector) == 120);
static_assert(offsetof(ExceptionContext, error_code) == 128);
static_assert(offsetof(ExceptionContext, rip) == 136);
static_assert(offsetof(ExceptionContext, cs) == 144);
static_assert(offsetof(ExceptionContext, rflags) == 152);
static_assert(offsetof(ExceptionContext, rsp) == 160);
static_assert(offsetof(ExceptionContext, ss) == 168);

}  // namespace kcpu::x86_64::ctx
