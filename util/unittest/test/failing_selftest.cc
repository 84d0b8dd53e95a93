// A self-test that fails on purpose: built only into the image that tests the runner's
// failure path.
#include "unittest/unittest.h"

#define UNITTEST_MODULE "unittest::deliberate_failure"

UNITTEST(always_fails) {
  UT_ASSERT_EQ(7u, 17u);
  return unittest::TestResult::Ok;
}
