// A test scenario that panics in main: the test of the panic report and the power-off after it.
#include "lib/panic.h"

namespace {
[[gnu::noinline]] void fail_deep(int n) {
  if (n == 0) LIB_PANIC("deliberate panic for the panic-path test");
  fail_deep(n - 1);
  asm volatile("" ::: "memory");
}
}  // namespace

namespace scenario {

int panic() {
  fail_deep(2);
  return 0;
}

}  // namespace scenario
