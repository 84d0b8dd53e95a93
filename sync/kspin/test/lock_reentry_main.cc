// The test scenario that plants a lock re-entry with the lock validator on: the kernel stops with
// the place of the second acquisition and of the first.
#include "klogger/klogger.h"
#include "kspin/checks.h"
#include "kspin/spin.h"

namespace {
constinit kspin::SpinLock<kspin::NoPreemptIrqSave, int> PLANTED{0};
}  // namespace

namespace scenario {

int lock_reentry() {
  kspin::checks::enable();
  (void)klogger::print_fmt("taking a spin lock twice\n");
  auto first = PLANTED.lock();
  auto second = PLANTED.lock();
  (void)klogger::print_fmt("the re-entry went unnoticed\n");
  return 0;
}

}  // namespace scenario
