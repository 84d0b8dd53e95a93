// The TEE dispatcher from user mode: a program's view of the TEE numbers' answers, and the
// cost of a TEE call.
#include "../../../api/kcore/selftest/test_process.h"
#include "kalloc/kalloc.h"
#include "kapi/task.h"
#include "kcore/task_table.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "kplat/memory.h"
#include "ktask/api.h"
#include "memspace/backend.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "tee_kernel::tee::tests_tee_syscall"

extern "C" const uint8_t tee_programs_start[], tee_programs_end[], tp_probe[], tp_bench[];

using memaddr::VirtAddr;
using page_table::PagingFlags;
using unittest::TestResult;

namespace {

constexpr uintptr_t CODE = 0x400000, DATA = 0x600000, STACK_TOP = 0x7fff0000;

struct Run {
  int32_t status;
  uint64_t data[8];
};

// Runs `prog` (rdi = arg) as the one thread of a new process: the programs at CODE, a page
// shared with the test at DATA, a stack.
Run run_program(const uint8_t* prog, uint64_t arg, uint32_t pid) {
  auto space = osvm::testing::new_user_space();
  auto page = kalloc::global_allocator().alloc_pages(1, 0x1000, kalloc::UsageKind::VirtMem);
  if (page.is_err()) LIB_PANIC("no page for the test");
  __builtin_memset(reinterpret_cast<void*>(*page), 0, 0x1000);
  const PagingFlags U = PagingFlags::USER, R = PagingFlags::READ, W = PagingFlags::WRITE,
                    X = PagingFlags::EXECUTE;
  auto anon = [] {
    return memspace::Backend::new_cow(VirtAddr(0), page_table::PageSize::Size4K, lib::None);
  };
  {
    auto s = space->lock();
    const size_t len = size_t(tee_programs_end - tee_programs_start);
    bool ok =
        len <= 0x1000 && s->map(VirtAddr(CODE), 0x1000, U | R | X, true, anon()).is_ok() &&
        s->write(VirtAddr(CODE), lib::Slice<const uint8_t>(tee_programs_start, len)).is_ok() &&
        s->map_linear(VirtAddr(DATA), kplat::memory::v2p(VirtAddr(*page)), 0x1000, U | R | W)
            .is_ok() &&
        s->map(VirtAddr(STACK_TOP - 0x4000), 0x4000, U | R | W, true, anon()).is_ok();
    if (!ok) LIB_PANIC("cannot build the test process");
  }
  auto pd = osvm::testing::new_test_process(pid, space);
  const uintptr_t entry = CODE + uintptr_t(prog - tee_programs_start);
  Run r{};
  {
    auto t = kapi::task::new_user_task("tee-test",
                                       kapi::task::UserContext::make(entry, STACK_TOP, arg), 0);
    if (t.is_err()) LIB_PANIC("no user task");
    ktask::TaskRef task = std::move(*t);
    osvm::testing::attach_thread(task, pd);
    kcore::task::add_task_to_table(task);
    task = ktask::api::spawn_task(std::move(task));
    (void)task->join();
  }
  r.status = pd->proc()->exit_code();
  const volatile uint64_t* data = reinterpret_cast<const volatile uint64_t*>(*page);
  for (size_t i = 0; i < 8; ++i) r.data[i] = data[i];
  pd->proc()->free();
  kalloc::global_allocator().dealloc_pages(*page, 1, kalloc::UsageKind::VirtMem);
  return r;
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
