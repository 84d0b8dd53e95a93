// Host builds: there is no kernel image to read debug sections from, and the stack
// bounds are unknown unless a test provides its own __Backtrace_current_stack_bounds.
#include "backtrace/backtrace.h"

extern "C" __attribute__((weak)) bool __Backtrace_current_stack_bounds(uintptr_t*, uintptr_t*) {
  return false;
}

namespace backtrace::detail {

dwarf::Sections kernel_debug_sections() { return {}; }

}  // namespace backtrace::detail
