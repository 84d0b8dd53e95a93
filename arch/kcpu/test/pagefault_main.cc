// The test scenario whose main reads an unmapped kernel address: the test of the fatal page-fault
// report (frame and back trace) and the power-off after it.
#include <cstdint>

#include "../selftest/page_walk.h"
#include "klogger/klogger.h"
#include "lib/panic.h"

namespace {
[[gnu::noinline]] uint64_t read_at(uint64_t addr) {
  const uint64_t v = *reinterpret_cast<volatile uint64_t*>(addr);
  asm volatile("" ::: "memory");
  return v;
}
}  // namespace

namespace scenario {

int page_fault() {
  auto addr = kcpu::testing::unmapped_kernel_address();
  if (addr.is_none()) LIB_PANIC("no unmapped kernel address to fault on");
  (void)klogger::print_fmt("reading unmapped address {:#x}\n", *addr + 0x10);
  return int(read_at(*addr + 0x10));
}

}  // namespace scenario
