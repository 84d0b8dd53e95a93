// User context and user-mode entry. A user thread is a kernel task that owns a
// UserContext: the user registers saved as a trap frame plus the FS and GS bases.
// `run` enters user mode from it and comes back, with the context updated, at the next
// trap, interrupt or system call, telling why.
//
//   auto ctx = UserContext::make(entry, stack_top, 0);
//   for (;;) {
//     ReturnReason r = ctx.run();
//     if (r.tag() == ReturnReason::Tag::Syscall) ctx.tf.set_retval(dispatch(ctx.tf));
//     ...
//   }
//
// The system-call entry and the user-trap path write the user registers straight into
// the context (the TSS's rsp0 points at the end of its trap frame while it is live).
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcpu/ctx.h"
#include "kcpu/gdt.h"
#include "lib/fmt.h"
#include "lib/option.h"
#include "memaddr/addr.h"
#include "page_table/defs.h"

namespace kcpu::x86_64::userspace {

inline constexpr uint64_t USER_CS = gdt::USER_CODE_SELECTOR;
inline constexpr uint64_t USER_SS = gdt::USER_DATA_SELECTOR;

inline constexpr uint64_t RFLAGS_TF = 0x100;
inline constexpr uint64_t RFLAGS_IF = 0x200;
inline constexpr uint64_t RFLAGS_IOPL = 0x3000;
inline constexpr uint64_t RFLAGS_RF = 0x10000;
// The flags a user program changes itself: CF, PF, AF, ZF, SF, TF, DF, OF, RF, AC, ID.
// Everything else (IOPL, NT, VM, VIF, VIP, IF) is the kernel's.
inline constexpr uint64_t RFLAGS_USER_MASK = 0x250dd5;
// Bit 1 always reads as one.
inline constexpr uint64_t RFLAGS_FIXED = 0x2;

// The vector a context records for a system call (SYSCALL and INT 0x80 alike).
inline constexpr uint64_t SYSCALL_VECTOR = 0x80;
inline constexpr uint64_t GP_VECTOR = 13;

// Bits 63..47 all equal.
constexpr bool is_canonical(uint64_t addr) { return uint64_t(int64_t(addr << 16) >> 16) == addr; }

// The user-changeable bits of `rflags`, with interrupts enabled and IOPL 0.
constexpr uint64_t sanitize_rflags(uint64_t rflags) {
  return (rflags & RFLAGS_USER_MASK) | RFLAGS_IF | RFLAGS_FIXED;
}

enum class ExceptionKind : uint8_t {
  Breakpoint = 0,
  IllegalInstruction = 1,
  Misaligned = 2,  // never reported on x86-64
  Other = 3,
};
lib::fmt::Result fmt_debug(const ExceptionKind& k, lib::fmt::Formatter& f);

// A processor exception taken in user mode.
struct ExceptionInfo {
  uint64_t error_code;
  uintptr_t cr2;  // CR2 at the trap
  uint8_t vector;

  // Breakpoint for vector 3, IllegalInstruction for 6, Other for the rest.
  ExceptionKind kind() const;
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;
  friend bool operator==(const ExceptionInfo&, const ExceptionInfo&) = default;
};

}  // namespace kcpu::x86_64::userspace

namespace kcpu::userspace_common {

// Why `run` came back: a tagged value, tag first.
class ReturnReason {
 public:
  enum class Tag : uint64_t {
    Interrupt = 0,
    Syscall = 1,
    PageFault = 2,
    Exception = 3,
    Unknown = 4
  };

  struct PageFaultInfo {
    memaddr::VirtAddr addr;
    page_table::PagingFlags access_flags;
  };
  using ExceptionInfo = x86_64::userspace::ExceptionInfo;

  static ReturnReason interrupt() { return ReturnReason(Tag::Interrupt); }
  static ReturnReason syscall() { return ReturnReason(Tag::Syscall); }
  static ReturnReason page_fault(memaddr::VirtAddr addr, page_table::PagingFlags access) {
    ReturnReason r(Tag::PageFault);
    r.page_fault_ = PageFaultInfo{addr, access};
    return r;
  }
  static ReturnReason exception(ExceptionInfo info) {
    ReturnReason r(Tag::Exception);
    r.exception_ = info;
    return r;
  }
  static ReturnReason unknown() { return ReturnReason(Tag::Unknown); }

  Tag tag() const { return tag_; }
  // The payload of a PageFault or an Exception (inside this value); nothing for the
  // other tags.
  lib::Option<const PageFaultInfo&> as_page_fault() const {
    if (tag_ != Tag::PageFault) return lib::None;
    return page_fault_;
  }
  lib::Option<const ExceptionInfo&> as_exception() const {
    if (tag_ != Tag::Exception) return lib::None;
    return exception_;
  }

  // "Interrupt", "Syscall", "PageFault { addr: .., access_flags: .. }",
  // "Exception(ExceptionInfo { .. })", "Unknown".
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;

 private:
  explicit ReturnReason(Tag t) : tag_(t), exception_{} {}
  Tag tag_;
  union {
    PageFaultInfo page_fault_;
    ExceptionInfo exception_;
  };
};
static_assert(sizeof(ReturnReason) == 32);

}  // namespace kcpu::userspace_common

namespace kcpu::x86_64::userspace {

using userspace_common::ReturnReason;

// 192 bytes shared with the assembly: the trap frame, then the FS and GS bases. While
// the context is live (user code running) the word at 176 holds the kernel stack
// pointer of the `run` call; `run` puts the user's FS base back there on return. The user's
// FS base stays loaded after `run` (the kernel never addresses through %fs).
struct alignas(16) UserContext {
  ctx::ExceptionContext tf;
  uint64_t fs_base;
  uint64_t gs_base;

  // rip = entry, rsp = stack top, the user selectors, RFLAGS 0x200 (interrupts on), FS
  // and GS bases 0, every general register 0 except rdi = arg.
  static UserContext make(uintptr_t entry, uintptr_t ustack_top, uint64_t arg);

  uint64_t tls() const { return fs_base; }
  void set_tls(uint64_t v) { fs_base = v; }

  // Enters user mode and returns at the next interrupt, exception or system call, with
  // interrupts enabled. The saved context is not trusted: the user selectors are forced,
  // only the user-changeable flags are kept (IF on, IOPL 0), and a non-canonical rip, FS
  // base or GS base is reported as a general-protection exception of the program (vector
  // 13, error code 0) without entering user mode. Kernel only.
  ReturnReason run();
};
static_assert(sizeof(UserContext) == 192);
static_assert(offsetof(UserContext, fs_base) == 176);
static_assert(offsetof(UserContext, gs_base) == 184);

// How often `enter_user` left by SYSRETQ and by IRETQ (diagnostics and tests).
struct UserExitCounts {
  uint64_t sysret;
  uint64_t iret;
};
UserExitCounts user_exit_counts();

}  // namespace kcpu::x86_64::userspace

extern "C" {
// Loads the context and returns to user mode; "returns" when the thread traps back.
void enter_user(kcpu::x86_64::userspace::UserContext* ctx);
// The SYSCALL target (LSTAR).
void syscall_entry();
// Copies len bytes with a byte-string move that may fault on a user address; a fault
// that the page-fault handlers do not resolve ends the copy. Returns the bytes not
// copied (0 on success).
size_t user_copy(void* dst, const void* src, size_t len);
}

#if defined(TALVEX_KERNEL)
namespace kcpu::x86_64::userspace {
// Stores two words at user address `dst` (a timespec, a timeval) with two moves listed in the
// exception table, so a fault is not resolved: false when a store faulted (the page missing or
// write-protected), and the caller writes the record through an accessor instead. The stores
// go to the loaded address space: for the calling thread's own system call only. Rewriting
// the same words is harmless, so a half-done write needs no undo.
inline bool user_store_2words(uintptr_t dst, uint64_t a, uint64_t b) {
  asm goto(
      "1: movq %1, (%0)\n"
      "2: movq %2, 8(%0)\n"
      ".pushsection .ex_table, \"a\"\n"
      ".p2align 3\n"
      ".quad 1b, %l[fault]\n"
      ".quad 2b, %l[fault]\n"
      ".popsection"
      :
      : "r"(dst), "r"(a), "r"(b)
      : "memory"
      : fault);
  return true;
fault:
  return false;
}
}  // namespace kcpu::x86_64::userspace
#endif
