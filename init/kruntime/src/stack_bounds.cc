// The bounds of the stack the caller runs on, for the back-trace unwinder: it never
// follows a frame pointer outside them.
#include <cstdint>

#include "ktask/task.h"

extern "C" {
extern char boot_stack[], boot_stack_top[];

bool __Backtrace_current_stack_bounds(uintptr_t* lo, uintptr_t* hi) {
  const uintptr_t sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  const uintptr_t boot_lo = reinterpret_cast<uintptr_t>(boot_stack);
  const uintptr_t boot_hi = reinterpret_cast<uintptr_t>(boot_stack_top);
  // Start-up and the main task run on the boot stack.
  if (sp >= boot_lo && sp < boot_hi) {
    *lo = boot_lo;
    *hi = boot_hi;
    return true;
  }
  // Every other task runs on its own kernel stack. On an exception's own stack (the double
  // fault's), the walk is one of the interrupted code, which ran on the task's stack.
  const ktask::TaskInner* t = ktask::current_ptr();
  if (t == nullptr || t->kstack().is_none()) return false;
  const auto& stack = *t->kstack();
  *lo = stack.bottom();
  *hi = stack.top();
  return true;
}
}
