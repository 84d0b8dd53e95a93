// Built-in self-tests of the self-test image: 48-byte records gathered by the linker in
// the `.unittest` section, a runner with a report grouped by module, and assertion forms.
//
//   #define UNITTEST_MODULE "kspin::tests"
//   UNITTEST(smoke) {
//     UT_ASSERT_EQ(1 + 1, 2);
//     return unittest::TestResult::Ok;
//   }
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lib/fmt.h"
#include "lib/str.h"

namespace unittest {

enum class TestResult : uint8_t { Ok = 0, Failed = 1, Ignored = 2 };
enum class TestExecutionMode : uint8_t { Standard = 0, Custom = 1 };

inline bool is_ok(TestResult r) { return r == TestResult::Ok; }
inline bool is_failed(TestResult r) { return r == TestResult::Failed; }
lib::fmt::Result fmt_debug(const TestResult& r, lib::fmt::Formatter& f);

using TestFn = TestResult (*)();

// The record format of the `.unittest` section: exactly 48 bytes, 8-byte aligned.
struct TestDescriptor {
  const char* name_ptr;
  size_t name_len;
  const char* module_ptr;
  size_t module_len;
  TestFn test_fn;
  bool should_panic;
  bool ignore;
  TestExecutionMode execution_mode;
  uint8_t padding[5];

  static constexpr TestDescriptor make(lib::StrView name, lib::StrView module, TestFn fn,
                                       bool should_panic, bool ignore, TestExecutionMode mode) {
    return TestDescriptor{name.data(),  name.size(), module.data(), module.size(),  fn,
                          should_panic, ignore,      mode,          {0, 0, 0, 0, 0}};
  }
  lib::StrView name() const { return {name_ptr, name_len}; }
  lib::StrView module() const { return {module_ptr, module_len}; }
  // Runs the record: ignored records are not called; Custom records go to the executor.
  TestResult run() const;
};
static_assert(sizeof(TestDescriptor) == 48);
static_assert(alignof(TestDescriptor) == 8);

struct TestStats {
  uint64_t total = 0, passed = 0, failed = 0, ignored = 0;
  void add_result(TestResult r);
};

// A 256-byte text sink that drops what does not fit.
class StringWriter final : public lib::fmt::Sink {
 public:
  static constexpr size_t CAPACITY = 256;
  bool write_str(lib::StrView s) override;
  void clear() { pos_ = 0; }
  // The text if it is valid UTF-8, else empty (a cut can fall inside a character).
  lib::StrView as_str() const;

 private:
  uint8_t buffer_[CAPACITY] = {};
  size_t pos_ = 0;
};

class TestRunner {
 public:
  using Executor = TestResult (*)(const TestDescriptor&);

  // The grouped report over all records, keyed by module path in byte order.
  void run_tests_grouped(lib::StrView suite, const TestDescriptor* const* sorted, size_t count);
  // The flat report over an array of records, in array order.
  void run_tests_descriptors(lib::StrView suite, const TestDescriptor* records, size_t count);
  TestResult run_test_simple(const TestDescriptor& t);
  TestResult run_test(const TestDescriptor& t);
  void print_final_stats();
  void print_message(lib::StrView s);
  void print_error(lib::StrView s);
  TestStats get_stats() const { return stats_; }

 private:
  TestStats stats_;
  StringWriter output_;
};

extern std::atomic<bool> TEST_FAILED_FLAG;
extern std::atomic<uintptr_t> CUSTOM_TEST_EXECUTOR;

// The watchdog: a test still running past its time limit is reported as failed by name,
// followed by the TESTS_FAILED status line; from then on `watchdog_fired` is true, and the
// self-test main goes on to its shut-down steps without the test. Should those not end
// within SHUTDOWN_GRACE_SECS, the watchdog powers the machine off. Benchmarks (names
// beginning with "bench") get longer, and are not run at debug or trace log level (they
// would time the log). `watchdog_tick` runs on every timer tick.
// The slowest self-test (a trusted application's whole run) takes 3-9 s on an idle host and
// up to 30 s on a loaded one; the coverage build's counters make the code several times
// slower, so its limits are 4x.
#ifdef TALVEX_COVERAGE_BUILD
inline constexpr uint64_t TIME_LIMIT_FACTOR = 4;
#else
inline constexpr uint64_t TIME_LIMIT_FACTOR = 1;
#endif
inline constexpr uint64_t TEST_TIME_LIMIT_SECS = 60 * TIME_LIMIT_FACTOR;
inline constexpr uint64_t BENCH_TIME_LIMIT_SECS = 120 * TIME_LIMIT_FACTOR;
inline constexpr uint64_t SHUTDOWN_GRACE_SECS = 60;
uint64_t time_limit_secs(const TestDescriptor& t);
void watchdog_tick();
bool watchdog_fired();

// The records of the `.unittest` section.
const TestDescriptor* get_tests(size_t* count);
// Runs every record with the grouped report under the suite name "unittest".
TestStats test_run();
// Limits later runs to the modules whose path starts with one of the comma-separated
// prefixes (empty: every module). The text must outlive the runs.
void set_module_filter(lib::StrView prefixes);
bool test_run_ok();
bool tests_failed();
void register_custom_test_executor(TestRunner::Executor f);

// Failure reports of the assertion forms.
void __log_assert_failure(lib::StrView file, uint32_t line, lib::StrView expr);
// The values arrive already bound to their "{:x?}" form, so one out-of-line function
// serves every pair of compared types.
void __log_assert_eq_args(lib::StrView file, uint32_t line, lib::StrView lexpr,
                          const lib::fmt::Arguments& lval, lib::StrView rexpr,
                          const lib::fmt::Arguments& rval);
void __log_assert_ne_args(lib::StrView file, uint32_t line, lib::StrView lexpr,
                          const lib::fmt::Arguments& lval, lib::StrView rexpr,
                          const lib::fmt::Arguments& rval);
template <class L, class R>
void __log_assert_eq_failure(lib::StrView file, uint32_t line, lib::StrView lexpr, const L& l,
                             lib::StrView rexpr, const R& r) {
  __log_assert_eq_args(file, line, lexpr, lib::fmt::format_args("{:x?}", l), rexpr,
                       lib::fmt::format_args("{:x?}", r));
}
template <class L, class R>
void __log_assert_ne_failure(lib::StrView file, uint32_t line, lib::StrView lexpr, const L& l,
                             lib::StrView rexpr, const R& r) {
  __log_assert_ne_args(file, line, lexpr, lib::fmt::format_args("{:x?}", l), rexpr,
                       lib::fmt::format_args("{:x?}", r));
}

}  // namespace unittest

#define UNITTEST_RECORD(fn, ignore, mode)                                                       \
  static ::unittest::TestResult fn();                                                           \
  [[gnu::used,                                                                                  \
    gnu::section(                                                                               \
        ".unittest")]] static constexpr ::unittest::TestDescriptor __UNITTEST_DESCRIPTOR_##fn = \
      ::unittest::TestDescriptor::make(#fn, UNITTEST_MODULE, fn, false, ignore, mode);          \
  static ::unittest::TestResult fn()

#define UNITTEST(fn) UNITTEST_RECORD(fn, false, ::unittest::TestExecutionMode::Standard)
#define UNITTEST_IGNORED(fn) UNITTEST_RECORD(fn, true, ::unittest::TestExecutionMode::Standard)
#define UNITTEST_CUSTOM(fn) UNITTEST_RECORD(fn, false, ::unittest::TestExecutionMode::Custom)

#define UT_ASSERT(cond)                                            \
  do {                                                             \
    if (!(cond)) {                                                 \
      ::unittest::__log_assert_failure(__FILE__, __LINE__, #cond); \
      return ::unittest::TestResult::Failed;                       \
    }                                                              \
  } while (0)

#define UT_ASSERT_EQ(a, b)                                                           \
  do {                                                                               \
    const auto& ut_l_ = (a);                                                         \
    const auto& ut_r_ = (b);                                                         \
    if (!(ut_l_ == ut_r_)) {                                                         \
      ::unittest::__log_assert_eq_failure(__FILE__, __LINE__, #a, ut_l_, #b, ut_r_); \
      return ::unittest::TestResult::Failed;                                         \
    }                                                                                \
  } while (0)

#define UT_ASSERT_NE(a, b)                                                           \
  do {                                                                               \
    const auto& ut_l_ = (a);                                                         \
    const auto& ut_r_ = (b);                                                         \
    if (ut_l_ == ut_r_) {                                                            \
      ::unittest::__log_assert_ne_failure(__FILE__, __LINE__, #a, ut_l_, #b, ut_r_); \
      return ::unittest::TestResult::Failed;                                         \
    }                                                                                \
  } while (0)
