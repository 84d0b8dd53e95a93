/*
 * Collects the self-test records from their linker section, runs them and reports the results
 * through the log. test_run filters the records by module, sorts them so that each module's
 * records are adjacent, and hands them to a TestRunner, which calls TestDescriptor::run for each
 * and adds up the results. While a test runs, RunningTest publishes it with its deadline in
 * atomics that watchdog_tick reads from the timer interrupt. TEST_FAILED_FLAG carries the outcome
 * beyond the runner's lifetime. The module filter and a custom executor have to be set before the
 * run that needs them.
 */
#include "klogger/klogger.h"
#include "kplat/hooks.h"
#include "kplat/kplat.h"
#include "lib/sort.h"
#include "unittest/unittest.h"

extern "C" {
// The bounds of the section: the records lie in [start, end), so the end symbol serves only as an
// address and must not be read through.
extern const unittest::TestDescriptor __unittest_start[], __unittest_end[];
}

namespace unittest {

namespace {
constexpr const char* TARGET = "unittest::test_framework";
constexpr const char* RUNNER_TARGET = "unittest::runner";
constexpr const char* EQ_RULE = "================================";
constexpr const char* DASH_RULE = "--------------------------------";

// The grouping works on pointers into the section; the section is never larger than this.
constexpr size_t MAX_TESTS = 16384;
// Static because 16384 pointers take 128 KiB, too much for a typical kernel stack. A second
// test_run started during a run would rewrite the array that the first is still walking.
constinit const TestDescriptor* SORTED[MAX_TESTS];

// The module prefixes a run is limited to (empty: all).
constinit lib::StrView MODULE_FILTER;

// Prefixes are compared as plain text, so "kspin" also selects a module called "kspinlock".
bool module_selected(lib::StrView module) {
  if (MODULE_FILTER.empty()) return true;
  // Empty pieces, as in "a,,b", are skipped because every path starts with the empty string and
  // would be selected.
  for (lib::StrView prefix : MODULE_FILTER.split(','))
    if (!prefix.empty() && module.starts_with(prefix)) return true;
  return false;
}

// The test running now and when its time is up (monotonic nanoseconds); read by the
// watchdog on every timer tick.
std::atomic<const TestDescriptor*> RUNNING{nullptr};
// Has a meaning only while RUNNING is not null.
std::atomic<uint64_t> RUNNING_DEADLINE{0};
// Once set it stays set: later ticks then watch the shut-down instead of the tests.
std::atomic<bool> WATCHDOG_FIRED{false};
std::atomic<uint64_t> FIRED_AT{0};

// Marks a test as running for the watchdog; a nested runner's test (the framework's own
// self-tests) hands the outer test back its deadline when it ends.
class RunningTest {
 public:
  // RUNNING is null while the deadline changes, so a tick that interrupts this sees no test rather
  // than one with another's deadline. The test must outlive this object, as only its address is
  // kept.
  explicit RunningTest(const TestDescriptor& t)
      : outer_(RUNNING.load(std::memory_order_acquire)),
        outer_deadline_(RUNNING_DEADLINE.load(std::memory_order_relaxed)) {
    RUNNING.store(nullptr, std::memory_order_release);
    RUNNING_DEADLINE.store(kplat::timer::now_ns() + time_limit_secs(t) * 1000000000ull,
                           std::memory_order_relaxed);
    RUNNING.store(&t, std::memory_order_release);
  }
  // The outer test gets back its original absolute deadline, so time spent in nested tests counts
  // against its own limit.
  ~RunningTest() {
    RUNNING.store(nullptr, std::memory_order_release);
    RUNNING_DEADLINE.store(outer_deadline_, std::memory_order_relaxed);
    RUNNING.store(outer_, std::memory_order_release);
  }

 private:
  const TestDescriptor* outer_;
  uint64_t outer_deadline_;
};
}  // namespace

uint64_t time_limit_secs(const TestDescriptor& t) {
  return t.name().starts_with("bench") ? BENCH_TIME_LIMIT_SECS : TEST_TIME_LIMIT_SECS;
}

// Works in two phases: until a test overruns, it compares the clock with that test's deadline;
// afterwards it only measures the grace period for the shut-down.
void watchdog_tick() {
  const uint64_t now = kplat::timer::now_ns();
  if (WATCHDOG_FIRED.load(std::memory_order_acquire)) {
    // The self-test main saves the coverage profile and powers off; a test stuck with
    // preemption off (or on a lock main needs) never lets it, so the watchdog ends the run.
    if (now >= FIRED_AT.load(std::memory_order_relaxed) + SHUTDOWN_GRACE_SECS * 1000000000ull) {
      kplat::io::_sys_log("  >>> Shut-down did not finish within {} s, powering off\n",
                          SHUTDOWN_GRACE_SECS);
      __SysCtrl_shutdown();
    }
    return;
  }
  // The acquire load pairs with the release store in RunningTest, so the deadline stored before
  // the pointer is visible too.
  const TestDescriptor* t = RUNNING.load(std::memory_order_acquire);
  if (t == nullptr || now < RUNNING_DEADLINE.load(std::memory_order_relaxed)) return;
  // Interrupt context, with the test stuck somewhere: the unfiltered console path takes no
  // lock the test might hold.
  kplat::io::_sys_log("  >>> Test {}::{} did not finish within {} s\n      => FAILED\n",
                      t->module(), t->name(), time_limit_secs(*t));
  kplat::io::_sys_log("=== UNITTEST_STATUS: TESTS_FAILED ===\n");
  // The time is stored before the flag is released. A tick that saw the flag with FIRED_AT still 0
  // could take the grace period as over and power off at once.
  FIRED_AT.store(now, std::memory_order_relaxed);
  WATCHDOG_FIRED.store(true, std::memory_order_release);
}

bool watchdog_fired() { return WATCHDOG_FIRED.load(std::memory_order_acquire); }

std::atomic<bool> TEST_FAILED_FLAG{false};
std::atomic<uintptr_t> CUSTOM_TEST_EXECUTOR{0};

lib::fmt::Result fmt_debug(const TestResult& r, lib::fmt::Formatter& f) {
  switch (r) {
    case TestResult::Ok:
      return f.write_str("Ok");
    case TestResult::Failed:
      return f.write_str("Failed");
    case TestResult::Ignored:
      break;
  }
  // Stands after the switch so that a value outside the enumerators also gets a text.
  return f.write_str("Ignored");
}

void TestStats::add_result(TestResult r) {
  // Counted for each result, so total equals passed + failed + ignored.
  total++;
  switch (r) {
    case TestResult::Ok:
      passed++;
      break;
    case TestResult::Failed:
      failed++;
      break;
    case TestResult::Ignored:
      ignored++;
      break;
  }
}

// Returns true even when text is cut: with 250 bytes held, a 10-byte write keeps 6 and still
// reports success.
bool StringWriter::write_str(lib::StrView s) {
  size_t n = CAPACITY - pos_;
  if (s.size() < n) n = s.size();
  for (size_t i = 0; i < n; i++) buffer_[pos_ + i] = uint8_t(s.data()[i]);
  pos_ += n;
  return true;
}

// One incomplete character at the cut makes the whole text come back empty, not just its tail.
lib::StrView StringWriter::as_str() const {
  auto s = lib::StrView::from_utf8(lib::Bytes(buffer_, pos_));
  return s.is_some() ? *s : lib::StrView();
}

TestResult TestDescriptor::run() const {
  if (ignore) return TestResult::Ignored;
  // At debug or trace log level every system call is logged: a benchmark would time the
  // log (and outrun its time limit on a busy host), so it is not run there.
  if (name().starts_with("bench") && klogger::enabled(klogger::Level::Debug))
    return TestResult::Ignored;
  if (execution_mode == TestExecutionMode::Standard) return test_fn();
  const uintptr_t exec = CUSTOM_TEST_EXECUTOR.load();
  // A missing executor counts as a failure rather than as ignored, so a forgotten registration
  // shows in the totals.
  if (exec == 0) {
    KLOG_ERROR(TARGET, "custom test executor is not registered for {}:{}", module(), name());
    return TestResult::Failed;
  }
  // The integer was made from an Executor pointer in register_custom_test_executor; storing
  // another function type there would make this call undefined.
  return reinterpret_cast<TestRunner::Executor>(exec)(*this);
}

void TestRunner::print_message(lib::StrView s) { KLOG_WARN(TARGET, "{}", s); }
void TestRunner::print_error(lib::StrView s) { KLOG_ERROR(TARGET, "{}", s); }

// Needs records of one module to be adjacent. Sorted modules a, a, b give two groups of 2 and 1;
// the order a, b, a would be counted and printed as three.
void TestRunner::run_tests_grouped(lib::StrView suite, const TestDescriptor* const* sorted,
                                   size_t count) {
  stats_ = TestStats{};
  size_t modules = 0;
  for (size_t i = 0; i < count; i++)
    if (i == 0 || sorted[i - 1]->module() != sorted[i]->module()) modules++;
  print_message(EQ_RULE);
  KLOG_WARN(TARGET, "Starting unit tests [{}]...", suite);
  KLOG_WARN(TARGET, "  {} module(s) found", modules);
  print_message(EQ_RULE);
  for (size_t i = 0; i < count;) {
    // [i, j) is the run of records that share a module; j then becomes the next i.
    size_t j = i;
    while (j < count && sorted[j]->module() == sorted[i]->module()) j++;
    print_message("");
    KLOG_WARN(TARGET, "  [{}] ({} tests)", sorted[i]->module(), j - i);
    print_message("  --------------------------------");
    for (size_t k = i; k < j; k++) run_test_simple(*sorted[k]);
    i = j;
  }
  print_message("");
  print_final_stats();
  // Only set here, never cleared, so a later run without failures cannot hide an earlier failure;
  // test_run clears it at its start.
  if (stats_.failed != 0) TEST_FAILED_FLAG.store(true);
}

TestResult TestRunner::run_test_simple(const TestDescriptor& t) {
  output_.clear();
  (void)lib::fmt::write(output_, "    {}", t.name());
  // as_str points into output_, so the line has to be logged before the buffer is cleared for the
  // result.
  print_message(output_.as_str());
  TestResult r;
  {
    // The inner scope ends the watchdog's hold on the test before its result is logged.
    RunningTest running(t);
    r = t.run();
  }
  output_.clear();
  (void)lib::fmt::write(output_, "{}",
                        r == TestResult::Ok       ? "      => OK"
                        : r == TestResult::Failed ? "      => FAILED"
                                                  : "      => IGNORED");
  print_message(output_.as_str());
  stats_.add_result(r);
  return r;
}

// Keeps the given order and does no grouping; the statistics start anew, so one runner can serve
// several lists.
void TestRunner::run_tests_descriptors(lib::StrView suite, const TestDescriptor* records,
                                       size_t count) {
  stats_ = TestStats{};
  print_message(DASH_RULE);
  KLOG_WARN(TARGET, "Starting unit tests [{}]...", suite);
  for (size_t i = 0; i < count; i++) run_test(records[i]);
  print_final_stats();
  if (stats_.failed != 0) TEST_FAILED_FLAG.store(true);
}

TestResult TestRunner::run_test(const TestDescriptor& t) {
  output_.clear();
  (void)lib::fmt::write(output_, "  Running test: {}:{}", t.module(), t.name());
  print_message(output_.as_str());
  TestResult r;
  {
    RunningTest running(t);
    r = t.run();
  }
  output_.clear();
  (void)lib::fmt::write(output_, "    Test {} ... {}", t.name(),
                        r == TestResult::Ok       ? "OK"
                        : r == TestResult::Failed ? "FAILED"
                                                  : "IGNORED");
  print_message(output_.as_str());
  stats_.add_result(r);
  return r;
}

void TestRunner::print_final_stats() {
  output_.clear();
  (void)lib::fmt::write(output_, "  >>> Test results: {} passed, {} failed, {} ignored, {} total",
                        stats_.passed, stats_.failed, stats_.ignored, stats_.total);
  print_message(output_.as_str());
  // Ignored tests do not count against the run, and a run of no tests passes.
  if (stats_.failed != 0)
    print_error("  >>> This tests FAILED!");
  else
    print_message("  >>> This tests PASSED!");
}

const TestDescriptor* get_tests(size_t* count) {
  *count = size_t(__unittest_end - __unittest_start);
  return __unittest_start;
}

TestStats test_run() {
  TEST_FAILED_FLAG.store(false);
  TestRunner runner;
  size_t count;
  const TestDescriptor* tests = get_tests(&count);
  if (count == 0) {
    KLOG_WARN(RUNNER_TARGET, "{}", EQ_RULE);
    KLOG_WARN(RUNNER_TARGET, "No tests found!");
    KLOG_WARN(RUNNER_TARGET, "{}", EQ_RULE);
    return TestStats{};
  }
  // Checks the unfiltered count, which also bounds the number selected, so the loop below cannot
  // write past SORTED.
  if (count > MAX_TESTS) LIB_PANIC("too many self-tests");
  // Stable by module path: records of one module keep section order.
  size_t selected = 0;
  for (size_t i = 0; i < count; i++)
    if (module_selected(tests[i].module())) SORTED[selected++] = &tests[i];
  if (!MODULE_FILTER.empty())
    KLOG_WARN(RUNNER_TARGET, "Only the modules {}: {} of {} tests", MODULE_FILTER, selected, count);
  // Brings the records of each module together, as run_tests_grouped needs.
  lib::stable_sort(SORTED, selected, [](const TestDescriptor* a, const TestDescriptor* b) {
    return a->module() < b->module();
  });
  runner.run_tests_grouped("unittest", SORTED, selected);
  return runner.get_stats();
}

void set_module_filter(lib::StrView prefixes) { MODULE_FILTER = prefixes; }
// Runs all selected tests again on each call; tests_failed only reads the flag left by earlier
// runs.
bool test_run_ok() { return test_run().failed == 0; }
bool tests_failed() { return TEST_FAILED_FLAG.load(); }
void register_custom_test_executor(TestRunner::Executor f) {
  CUSTOM_TEST_EXECUTOR.store(reinterpret_cast<uintptr_t>(f));
}

// Like the two functions below, this only logs; the test fails because the assertion macro returns
// Failed right after the call.
void __log_assert_failure(lib::StrView file, uint32_t line, lib::StrView expr) {
  KLOG_ERROR(TARGET, "assert! failed at {}:{}: {}", file, line, expr);
}

void __log_assert_eq_args(lib::StrView file, uint32_t line, lib::StrView lexpr,
                          const lib::fmt::Arguments& lval, lib::StrView rexpr,
                          const lib::fmt::Arguments& rval) {
  KLOG_ERROR(TARGET, "assert_eq! failed at {}:{}: {} ({}) == {} ({})", file, line, lexpr, lval,
             rexpr, rval);
}

void __log_assert_ne_args(lib::StrView file, uint32_t line, lib::StrView lexpr,
                          const lib::fmt::Arguments& lval, lib::StrView rexpr,
                          const lib::fmt::Arguments& rval) {
  KLOG_ERROR(TARGET, "assert_ne! failed at {}:{}: {} ({}) != {} ({})", file, line, lexpr, lval,
             rexpr, rval);
}

}  // namespace unittest
