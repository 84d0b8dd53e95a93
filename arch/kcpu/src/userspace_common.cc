// The portable parts of the user context: exception kinds, the return reasons' debug
// forms and the initial context.
#include "kcpu/userspace.h"

namespace kcpu::x86_64::userspace {

lib::fmt::Result fmt_debug(const ExceptionKind& k, lib::fmt::Formatter& f) {
  switch (k) {
    case ExceptionKind::Breakpoint:
      return f.write_str("Breakpoint");
    case ExceptionKind::IllegalInstruction:
      return f.write_str("IllegalInstruction");
    case ExceptionKind::Misaligned:
      return f.write_str("Misaligned");
    case ExceptionKind::Other:
      return f.write_str("Other");
  }
  // Reached only if k holds a value that is none of the enumerators.
  return f.write_str("Other");
}

// Only #BP (3) and #UD (6) have a kind of their own. The rest, the alignment check (17) included,
// is Other.
ExceptionKind ExceptionInfo::kind() const {
  switch (vector) {
    case 3:
      return ExceptionKind::Breakpoint;
    case 6:
      return ExceptionKind::IllegalInstruction;
    default:
      return ExceptionKind::Other;
  }
}

lib::fmt::Result ExceptionInfo::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("ExceptionInfo")
      .field("error_code", error_code)
      .field("cr2", cr2)
      .field("vector", vector)
      .finish();
}

// Registers not set here start as zero, FS and GS base included, so the program sees no kernel
// values in them. The argument goes in rdi, the first parameter of the System V calling
// convention.
UserContext UserContext::make(uintptr_t entry, uintptr_t ustack_top, uint64_t arg) {
  UserContext c{};
  c.tf.rip = entry;
  c.tf.rsp = ustack_top;
  c.tf.cs = USER_CS;
  c.tf.ss = USER_SS;
  // Interrupts are on in user mode from the first instruction. The fixed bit 1 is not set here;
  // run() adds it through sanitize_rflags, making 0x200 into 0x202.
  c.tf.rflags = RFLAGS_IF;
  c.tf.rdi = arg;
  return c;
}

}  // namespace kcpu::x86_64::userspace

namespace kcpu::userspace_common {

lib::fmt::Result ReturnReason::fmt_debug(lib::fmt::Formatter& f) const {
  // The tag decides which payload is read; the other payload is not touched.
  switch (tag_) {
    case Tag::Interrupt:
      return f.write_str("Interrupt");
    case Tag::Syscall:
      return f.write_str("Syscall");
    case Tag::PageFault:
      return f.debug_struct("PageFault")
          .field("addr", page_fault_.addr)
          .field("access_flags", page_fault_.access_flags)
          .finish();
    case Tag::Exception:
      return f.debug_tuple("Exception").field(exception_).finish();
    case Tag::Unknown:
      return f.write_str("Unknown");
  }
  return f.write_str("Unknown");
}

}  // namespace kcpu::userspace_common
