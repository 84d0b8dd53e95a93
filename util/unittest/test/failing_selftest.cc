// A self-test that fails on purpose when the boot command line asks for it
// ("selftest=planted-failure"): the check of the runner's failure path.
#include "unittest/unittest.h"
#include "x86_csv/multiboot.h"

#define UNITTEST_MODULE "unittest::deliberate_failure"

UNITTEST(always_fails) {
  if (x86_csv::mem::boot_option("selftest").unwrap_or(lib::StrView()) != "planted-failure")
    return unittest::TestResult::Ok;
  UT_ASSERT_EQ(7u, 17u);
  return unittest::TestResult::Ok;
}
