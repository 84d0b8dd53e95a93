// A self-test that never finishes when the boot command line asks for it
// ("selftest=planted-hang"): the check of the runner's watchdog. It waits the way a lost
// wake-up would leave a test waiting, on a sleep far beyond its time limit.
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "ktask/time.h"
#include "unittest/unittest.h"
#include "x86_csv/multiboot.h"

#define UNITTEST_MODULE "unittest::deliberate_hang"

UNITTEST(never_finishes) {
  if (x86_csv::mem::boot_option("selftest").unwrap_or(lib::StrView()) != "planted-hang")
    return unittest::TestResult::Ok;
  ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(3600000000000ull)));
  return unittest::TestResult::Ok;
}
