// The self-test image's main: brings the Linux-facing layer up as the production image
// does (kapi::init), then runs every self-test in place of the first process, on a
// task of its own (empty name, 256 KiB stack), prints the status line and returns, which
// powers the machine off. The kernel's self-test-only checks are on from the start, and
// the watchdog ends the run when a test exceeds its time limit.
#include "kapi/init.h"
#include "kapi/unittest_support.h"
#include "kfs/root_fs.h"
#include "klogger/klogger.h"
#include "kspin/checks.h"
#include "ktask/api.h"
#include "ktask/time.h"
#include "unittest/unittest.h"

int main() {
  kspin::checks::enable();
  kapi::init();
  kapi::unittest_support::register_unittest_runtime();
  ktask::register_timer_callback([](kplat::Duration) { unittest::watchdog_tick(); });
  bool ok = false;
  ktask::TaskRef runner = ktask::api::spawn_task(
      ktask::TaskInner::make([&ok] { ok = unittest::test_run_ok(); }, "", 256 * 1024));
  (void)runner->join();
  if (ok)
    KLOG_WARN("entry", "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===");
  else
    KLOG_WARN("entry", "=== UNITTEST_STATUS: TESTS_FAILED ===");
  KLOG_WARN("entry", "Unit tests completed, shutting down...");
  // What the tests wrote on the root disk reaches it before power-off.
  kfs::shutdown_filesystems();
  return 0;
}
