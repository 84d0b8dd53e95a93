// Self-tests of the system-call dispatcher from user mode: its answers as a program sees them,
// and the cost of a call.
#include "../../kcore/selftest/test_process.h"
#include "kapi/file/fake_console.h"
#include "kapi/file/fd_table.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kapi::syscall::tests"

extern "C" const uint8_t syscall_programs_start[], syscall_programs_end[], sp_probe[], sp_bench[];

using unittest::TestResult;

namespace {

using Run = osvm::testing::UserRun;

// Runs `prog` (rdi = arg) with the console's descriptors as stdio.
Run run_program(const uint8_t* prog, uint64_t arg, uint32_t pid) {
  return osvm::testing::run_user_program(
      syscall_programs_start, syscall_programs_end, prog, arg, pid, "syscall-test",
      [](const kcore::task::ProcessDataRef& pd) {
        pd->install_slots([](lib::Scope& sc) {
          auto table = kapi::file::new_fd_table();
          {
            auto w = table->write();
            if (kapi::file::add_fake_stdio(**w).is_err()) LIB_PANIC("no stdio");
          }
          sc.set(FD_TABLE, table);
        });
      });
}

}  // namespace

UNITTEST(test_dispatcher_answers_from_user_mode) {
  const uint64_t before = kplat::timer::wall_ns() / 1000000000;
  Run r = run_program(sp_probe, 0, 0x7800);
  const uint64_t after = kplat::timer::wall_ns() / 1000000000;
  UT_ASSERT_EQ(r.data[4], uint64_t{0});  // failed checks
  UT_ASSERT_EQ(r.status, 0);             // exit(0x100): the low byte only
  UT_ASSERT_EQ(r.data[0], r.task_id);    // gettid
  UT_ASSERT_EQ(r.data[1], uint64_t{r.pid});
  UT_ASSERT_EQ(r.data[2], r.data[3]);  // time stored what it returned
  UT_ASSERT(r.data[3] >= before && r.data[3] <= after);
  return TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "kapi::syscall::bench"

UNITTEST(bench_syscall_from_user_mode) {
  constexpr uint64_t N = 20000;
  Run r = run_program(sp_bench, N, 0x7801);
  UT_ASSERT_EQ(r.status, 0);
  (void)klogger::print_fmt(
      "kapi bench: system call from user mode: getuid {} cycles ({} ns), ENOSYS row {} cycles "
      "({} ns)\n",
      r.data[0] / N, kplat::timer::t2ns(r.data[0]) / N, r.data[1] / N,
      kplat::timer::t2ns(r.data[1]) / N);
  return TestResult::Ok;
}
