/*
 * Checks on constant-initialized globals that a Once keeps its first value and that a Lazy runs
 * its builder once.
 */
#include "ktypes/once.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "ktypes::once::tests"

using unittest::TestResult;

namespace {
constinit ktypes::Once<int> CELL;
int g_lazy_builds = 0;
// The increment comes first, so one build gives 1 + 99 = 100 and a second would give 101.
int build_lazy() { return ++g_lazy_builds + 99; }
constinit ktypes::Lazy<int> LAZY{build_lazy};
}  // namespace

UNITTEST(once_get_and_call_once) {
  UT_ASSERT(CELL.get().is_none());
  UT_ASSERT_EQ(CELL.call_once([] { return 5; }), 5);
  UT_ASSERT_EQ(CELL.call_once([] { return 6; }), 5);
  UT_ASSERT_EQ(*CELL.get(), 5);
  return TestResult::Ok;
}

UNITTEST(lazy_runs_constructor_once) {
  UT_ASSERT_EQ(*LAZY, 100);
  UT_ASSERT_EQ(*LAZY, 100);
  UT_ASSERT_EQ(g_lazy_builds, 1);
  return TestResult::Ok;
}
