// The test scenario whose task recurses until its kernel stack runs into the unmapped page below
// it: the page fault cannot push its frame, and the double fault, which runs on its own stack,
// reports it instead of the stack silently overwriting a neighbouring heap object.
#include <cstdint>

#include "klogger/klogger.h"
#include "ktask/api.h"

namespace {

#pragma clang diagnostic ignored "-Winfinite-recursion"
__attribute__((noinline)) uint64_t overflow_recurse(volatile uint64_t* prev, uint64_t depth) {
  volatile uint64_t frame[32];
  frame[0] = depth;
  frame[1] = prev != nullptr ? prev[0] : 0;
  const uint64_t below = overflow_recurse(frame, depth + 1);
  asm volatile("" ::: "memory");  // no tail call
  return below + frame[1];
}

}  // namespace

namespace scenario {

int task_stack_overflow() {
  (void)klogger::print_fmt("overflowing the stack of a task\n");
  ktask::TaskRef t = ktask::api::spawn_task(
      ktask::TaskInner::make([] { (void)overflow_recurse(nullptr, 0); }, "overflow", 0x4000));
  (void)t->join();
  (void)klogger::print_fmt("the task's stack overflowed without a fault\n");
  return 0;
}

}  // namespace scenario
