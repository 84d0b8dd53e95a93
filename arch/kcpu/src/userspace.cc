// UserContext::run: the kernel side of a trip to user mode and back.
#include "kcpu/userspace.h"

#include "kcpu/excp.h"
#include "kcpu/instructions.h"

extern "C" {
// Counted by enter_user on each of its two exits.
extern uint64_t kcpu_user_sysret_exits;
extern uint64_t kcpu_user_iret_exits;
}

namespace kcpu::x86_64::userspace {

namespace {
constexpr uint32_t MSR_FS_BASE = 0xC0000100;
constexpr uint32_t MSR_KERNEL_GS_BASE = 0xC0000102;
constexpr const char* TARGET = "kcpu::x86_64::userspace";
}  // namespace

UserExitCounts user_exit_counts() {
  return {__atomic_load_n(&kcpu_user_sysret_exits, __ATOMIC_RELAXED),
          __atomic_load_n(&kcpu_user_iret_exits, __ATOMIC_RELAXED)};
}

ReturnReason UserContext::run() {
  // The context may have come back from user memory (a signal frame): nothing in it that
  // the processor would check in kernel mode is taken on trust.
  tf.cs = USER_CS;
  tf.ss = USER_SS;
  tf.rflags = sanitize_rflags(tf.rflags);
  if (!is_canonical(tf.rip) || !is_canonical(fs_base) || !is_canonical(gs_base)) {
    // IRETQ to such a rip, or WRMSR of such a base, would fault in kernel mode; to the
    // program it is the general-protection fault it would have taken itself.
    tf.vector = GP_VECTOR;
    tf.error_code = 0;
    sti();
    return ReturnReason::exception(ExceptionInfo{0, 0, uint8_t(GP_VECTOR)});
  }

  cli();
  // The bases are written only when they change: CR4.FSGSBASE is off, so user mode cannot
  // change them itself, the kernel never addresses through %fs (a task switch saves and
  // restores FS base with the task), and SWAPGS on the way out makes KERNEL_GS_BASE the
  // user's GS base. A trip to user mode and back then costs no MSR write.
  const uint64_t user_fs = fs_base;
  if (rdmsr(MSR_FS_BASE) != user_fs) wrmsr(MSR_FS_BASE, user_fs);
  if (rdmsr(MSR_KERNEL_GS_BASE) != gs_base) wrmsr(MSR_KERNEL_GS_BASE, gs_base);

  enter_user(this);
  // The word held the kernel stack pointer while the context was live.
  fs_base = user_fs;

  ReturnReason reason = ReturnReason::unknown();
  const uint64_t vector = tf.vector & 0xFF;
  // Interrupts are still off: nothing has faulted since the trap, so CR2 is the trap's. It
  // is read only for an exception (a system call needs none).
  const uint64_t cr2 = vector != SYSCALL_VECTOR && vector < 32 ? read_cr2() : 0;
  if (vector == 14) {
    auto flags = excp::err_code_to_flags(tf.error_code);
    if (flags.is_ok())
      reason = ReturnReason::page_fault(memaddr::VirtAddr(cr2), *flags);
    else
      reason = ReturnReason::exception(ExceptionInfo{tf.error_code, cr2, uint8_t(vector)});
  } else if (vector == SYSCALL_VECTOR) {
    reason = ReturnReason::syscall();
  } else if (vector < 32) {
    reason = ReturnReason::exception(ExceptionInfo{tf.error_code, cr2, uint8_t(vector)});
  } else {
    (void)kcpu::excp::IRQ().call(TARGET, size_t(vector));
    reason = ReturnReason::interrupt();
  }
  sti();
  return reason;
}

}  // namespace kcpu::x86_64::userspace
