// Self-tests of the self-test framework itself.
#include "klogger/klogger.h"
#include "unittest/unittest.h"

// UNITTEST puts this text into each record as its module path, so it must be defined before the
// first use below.
#define UNITTEST_MODULE "unittest::test_framework::tests"

using unittest::TestDescriptor;
using unittest::TestExecutionMode;
using unittest::TestResult;

namespace {

TestResult ok_test() { return TestResult::Ok; }
TestResult assert_ok_test() {
  UT_ASSERT(1 + 1 == 2);
  return TestResult::Ok;
}
TestResult fail_test() { return TestResult::Failed; }
// Shared by several tests, so each one that checks it sets it to zero first.
int g_called = 0;
TestResult counting_test() {
  g_called++;
  return TestResult::Ok;
}
int g_executor_runs = 0;
TestResult fake_executor(const TestDescriptor&) {
  g_executor_runs++;
  return TestResult::Ok;
}

// Built with make() rather than UNITTEST, so these records are not in the `.unittest` section and
// run only when a test hands them to a runner.
constexpr TestDescriptor FRAMEWORK_SUITE[] = {
    TestDescriptor::make("ok_test", "framework", ok_test, false, false,
                         TestExecutionMode::Standard),
    TestDescriptor::make("assert_ok_test", "framework", assert_ok_test, false, false,
                         TestExecutionMode::Standard),
};

}  // namespace

UNITTEST(string_writer_appends_and_clears) {
  unittest::StringWriter w;
  (void)w.write_str("hello");
  (void)w.write_str(" world");
  UT_ASSERT_EQ(w.as_str(), lib::StrView("hello world"));
  w.clear();
  (void)w.write_str("reset");
  UT_ASSERT_EQ(w.as_str(), lib::StrView("reset"));
  return TestResult::Ok;
}

UNITTEST(string_writer_keeps_256_bytes) {
  unittest::StringWriter w;
  // Of the 300 single-byte writes the last 44 find the buffer full and are dropped.
  for (int i = 0; i < 300; i++) (void)w.write_str("x");
  UT_ASSERT_EQ(w.as_str().size(), size_t(256));
  w.clear();
  UT_ASSERT(w.as_str().empty());
  return TestResult::Ok;
}

UNITTEST(flat_report_of_a_static_list) {
  // The inner runner shares this flag with the run that contains this test. It is put back before
  // the assertions, because a failing assertion returns at once and would skip the restore.
  const bool saved = unittest::TEST_FAILED_FLAG.load();
  unittest::TEST_FAILED_FLAG.store(false);
  unittest::TestRunner runner;
  runner.run_tests_descriptors("FRAMEWORK_SUITE", FRAMEWORK_SUITE, 2);
  const auto s = runner.get_stats();
  const bool flag = unittest::tests_failed();
  unittest::TEST_FAILED_FLAG.store(saved);
  UT_ASSERT_EQ(s.total, 2u);
  UT_ASSERT_EQ(s.passed, 2u);
  UT_ASSERT_EQ(s.failed, 0u);
  UT_ASSERT(!flag);
  return TestResult::Ok;
}

UNITTEST(ignored_and_failed_records_are_counted) {
  const bool saved = unittest::TEST_FAILED_FLAG.load();
  g_called = 0;
  const TestDescriptor records[] = {
      TestDescriptor::make("ignored", "m", counting_test, false, true, TestExecutionMode::Standard),
      TestDescriptor::make("fails", "m", fail_test, false, false, TestExecutionMode::Standard),
  };
  unittest::TestRunner runner;
  runner.run_tests_descriptors("ignore_and_fail", records, 2);
  const auto s = runner.get_stats();
  const bool flag = unittest::tests_failed();
  // Without this restore the deliberate failure above would mark the enclosing run as failed.
  unittest::TEST_FAILED_FLAG.store(saved);
  // The ignored record is counted but its function must not be called.
  UT_ASSERT_EQ(g_called, 0);
  UT_ASSERT_EQ(s.ignored, 1u);
  UT_ASSERT_EQ(s.failed, 1u);
  UT_ASSERT_EQ(s.total, 2u);
  UT_ASSERT(flag);
  return TestResult::Ok;
}

UNITTEST(benchmarks_are_not_run_at_debug_log_level) {
  // The log level is global, so it is saved here and restored before an assertion can return.
  const uint8_t saved = klogger::MAX_LEVEL.load();
  const TestDescriptor bench = TestDescriptor::make("bench_counting", "m", counting_test, false,
                                                    false, TestExecutionMode::Standard);
  g_called = 0;
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Debug));
  const TestResult at_debug = bench.run();
  klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Info));
  const TestResult at_info = bench.run();
  klogger::MAX_LEVEL.store(saved);
  UT_ASSERT_EQ(at_debug, TestResult::Ignored);
  UT_ASSERT_EQ(at_info, TestResult::Ok);
  // One call from two runs: the one at debug level never reached the function.
  UT_ASSERT_EQ(g_called, 1);
  return TestResult::Ok;
}

UNITTEST(custom_records_go_to_the_executor) {
  const uintptr_t saved = unittest::CUSTOM_TEST_EXECUTOR.load();
  const TestDescriptor custom =
      TestDescriptor::make("custom", "m", ok_test, false, false, TestExecutionMode::Custom);
  // Zero means that no executor is registered, which makes a Custom record fail.
  unittest::CUSTOM_TEST_EXECUTOR.store(0);
  const TestResult without = custom.run();
  unittest::register_custom_test_executor(fake_executor);
  g_executor_runs = 0;
  const TestResult with = custom.run();
  unittest::CUSTOM_TEST_EXECUTOR.store(saved);
  UT_ASSERT_EQ(without, TestResult::Failed);
  UT_ASSERT_EQ(with, TestResult::Ok);
  // ok_test would return Ok as well, so only this counter shows that the executor ran in its
  // place.
  UT_ASSERT_EQ(g_executor_runs, 1);
  return TestResult::Ok;
}
