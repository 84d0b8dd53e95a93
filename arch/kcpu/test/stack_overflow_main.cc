// The test scenario whose main runs its stack into unmapped memory, as a kernel stack overflow into
// a guard page does: the page fault cannot push its frame, the processor raises a double
// fault, which runs on its own stack and is reported.
#include <cstdint>

#include "../selftest/page_walk.h"
#include "klogger/klogger.h"
#include "lib/panic.h"

namespace scenario {

int stack_overflow() {
  auto addr = kcpu::testing::unmapped_kernel_address();
  if (addr.is_none()) LIB_PANIC("no unmapped kernel address for the stack");
  (void)klogger::print_fmt("moving the stack pointer to unmapped {:#x}\n", *addr + 0x1000);
  asm volatile(
      "movq %0, %%rsp\n\t"
      "pushq $0"
      :
      : "r"(*addr + 0x1000)
      : "memory");
  return 0;
}

}  // namespace scenario
