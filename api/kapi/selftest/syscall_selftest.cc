// Self-tests of the system-call dispatcher from user mode: its answers as a program sees them,
// and the cost of a call.
#include "../../kcore/selftest/test_process.h"
#include "kalloc/kalloc.h"
#include "kapi/file/fake_console.h"
#include "kapi/file/fd_table.h"
#include "kapi/task.h"
#include "kcore/task_table.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "kplat/memory.h"
#include "ktask/api.h"
#include "memspace/backend.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kapi::syscall::tests"

extern "C" const uint8_t syscall_programs_start[], syscall_programs_end[], sp_probe[], sp_bench[];

using kapi::task::UserContext;
using memaddr::VirtAddr;
using page_table::PagingFlags;
using unittest::TestResult;

namespace {

constexpr uintptr_t CODE = 0x400000, DATA = 0x600000, STACK_TOP = 0x7fff0000;

struct Run {
  int32_t status;  // the wait-status word
  uint64_t task_id;
  uint32_t pid;
  uint64_t data[8];
};

// Runs `prog` (rdi = arg) as the one thread of a new process over a fresh space with the
// programs at CODE, a data page shared with the test at DATA and a stack.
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
    const size_t len = size_t(syscall_programs_end - syscall_programs_start);
    bool ok =
        len <= 0x1000 && s->map(VirtAddr(CODE), 0x1000, U | R | X, true, anon()).is_ok() &&
        s->write(VirtAddr(CODE), lib::Slice<const uint8_t>(syscall_programs_start, len)).is_ok() &&
        s->map_linear(VirtAddr(DATA), kplat::memory::v2p(VirtAddr(*page)), 0x1000, U | R | W)
            .is_ok() &&
        s->map(VirtAddr(STACK_TOP - 0x4000), 0x4000, U | R | W, true, anon()).is_ok();
    if (!ok) LIB_PANIC("cannot build the test process");
  }
  auto pd = osvm::testing::new_test_process(pid, space);
  pd->install_slots([](lib::Scope& sc) {
    auto table = kapi::file::new_fd_table();
    {
      auto w = table->write();
      if (kapi::file::add_fake_stdio(**w).is_err()) LIB_PANIC("no stdio");
    }
    sc.set(FD_TABLE, table);
  });
  const uintptr_t entry = CODE + uintptr_t(prog - syscall_programs_start);
  Run r{};
  r.pid = pid;
  {
    auto t = kapi::task::new_user_task("syscall-test", UserContext::make(entry, STACK_TOP, arg), 0);
    if (t.is_err()) LIB_PANIC("no user task");
    ktask::TaskRef task = std::move(*t);
    osvm::testing::attach_thread(task, pd);
    kcore::task::add_task_to_table(task);
    r.task_id = task->id();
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
