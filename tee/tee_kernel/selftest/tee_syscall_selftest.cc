// The TEE dispatcher from user mode: a program's view of the TEE numbers' answers, and the
// cost of a TEE call.
#include "../../../api/kcore/selftest/test_process.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "tee_kernel::tee::tests_tee_syscall"

extern "C" const uint8_t tee_programs_start[], tee_programs_end[], tp_probe[], tp_bench[];

using unittest::TestResult;

namespace {

using Run = osvm::testing::UserRun;

Run run_program(const uint8_t* prog, uint64_t arg, uint32_t pid) {
  return osvm::testing::run_user_program(tee_programs_start, tee_programs_end, prog, arg, pid,
                                         "tee-test");
}

}  // namespace

UNITTEST(test_tee_numbers_from_user_mode) {
  Run r = run_program(tp_probe, 0, 0x7a00);
  UT_ASSERT_EQ(r.status, 0);
  UT_ASSERT_EQ(r.data[0], uint64_t{0});  // 500
  // 508, 516, 532, 555, 571: TEE_ERROR_NOT_SUPPORTED zero-extended (4294901770).
  for (size_t i = 1; i <= 5; i++) UT_ASSERT_EQ(r.data[i], uint64_t{4294901770});
  UT_ASSERT_EQ(r.data[6], uint64_t{0});  // argument registers untouched
  return TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "tee_kernel::tee::bench"

UNITTEST(bench_tee_syscall_from_user_mode) {
  // Every call is a log line at debug level: then only a few rounds.
  const uint64_t N = klogger::enabled(klogger::Level::Debug) ? 100 : 20000;
  Run r = run_program(tp_bench, N, 0x7a01);
  UT_ASSERT_EQ(r.status, 0);
  (void)klogger::print_fmt(
      "tee bench: TEE call from user mode: 500 {} cycles ({} ns), 513 {} cycles ({} ns)\n",
      r.data[0] / N, kplat::timer::t2ns(r.data[0]) / N, r.data[1] / N,
      kplat::timer::t2ns(r.data[1]) / N);
  return TestResult::Ok;
}
