// The self-test image's main: runs every self-test in place of the first process, prints
// the status line and powers off.
#include "klogger/klogger.h"
#include "kruntime/kruntime.h"
#include "unittest/unittest.h"

int main() {
  const bool ok = unittest::test_run_ok();
  if (ok)
    KLOG_WARN("entry", "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===");
  else
    KLOG_WARN("entry", "=== UNITTEST_STATUS: TESTS_FAILED ===");
  KLOG_WARN("entry", "Unit tests completed, shutting down...");
  return 0;
}
