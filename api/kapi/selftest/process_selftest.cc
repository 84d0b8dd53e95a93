// Self-tests of the process calls from user mode: /opt/proc/ptest (built by tools/mkrootfs
// from proc_fixture.c) runs one scenario per test as the first thread of a test process and
// reports every failed check as a "FAIL line value" line; its exit status is the count.
#include "../../kcore/selftest/test_process.h"
#include "kalloc/kalloc.h"
#include "kapi/file/capture.h"
#include "kapi/file/fd_table.h"
#include "kapi/file/file_like.h"
#include "kapi/task.h"
#include "kcore/loader.h"
#include "kcore/task_table.h"
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kapi::syscall::process::tests"

using kerrno::KResult;
using unittest::TestResult;

namespace {

struct Outcome {
  int32_t code;  // the task's exit code: the failure count, 128 + n after signal n
  lib::String out;
};

// Runs "/opt/proc/ptest <scenario>" as a new process whose id is its thread's. Descriptors:
// 0 to 2 and 4 the capture, 3 the capture marked close-on-exec.
Outcome run_ptest(const char* scenario) {
  auto made = kcore::mm::new_user_aspace_empty();
  if (made.is_err() || kcore::mm::copy_from_kernel(*made).is_err()) return {-1, {}};
  memspace::AddrSpaceRef space = memspace::AddrSpaceRef::make(std::move(*made));
  lib::Vec<lib::String> args;
  args.push(lib::String::from("ptest"));
  args.push(lib::String::from(scenario));
  lib::Vec<lib::String> envs;
  envs.push(lib::String::from("HOME=/root"));
  auto e = kcore::mm::load_user_app(*space->lock(), lib::StrView("/opt/proc/ptest"),
                                    args.as_slice(), envs.as_slice());
  if (e.is_err()) return {-2, {}};
  auto t = kapi::task::new_user_task("ptest", kapi::task::UserContext::make(e->entry, e->sp, 0), 0);
  if (t.is_err()) return {-3, {}};
  ktask::TaskRef task = std::move(*t);
  auto pd = osvm::testing::new_test_process(uint32_t(task->id()), space);
  auto cap = lib::Arc<kapi::file::CaptureFile>::make();
  pd->install_slots([&](lib::Scope& sc) {
    auto table = kapi::file::new_fd_table();
    {
      auto w = table->write();
      kapi::file::FileLikeRef o(cap);
      bool ok = kapi::file::add_stdio(**w, o, o).is_ok() &&
                (*w)->add(o, true, ~uint64_t{0}).is_ok() &&
                (*w)->add(o, false, ~uint64_t{0}).is_ok();
      if (!ok) LIB_PANIC("no descriptors for the test process");
    }
    sc.set(FD_TABLE, table);
  });
  osvm::testing::attach_thread(task, pd);
  kcore::task::add_task_to_table(task);
  task = ktask::api::spawn_task(std::move(task));
  Outcome r{task->join(), {}};
  pd->proc()->free();
  r.out = std::move(*cap->text.lock());
  return r;
}

// Below 256 MiB free (the 64 MiB run) the scenarios are left out: the pages their exited
// tasks and caches hold until the reaper's next pass are the margin of the memory
// self-tests' largest case.
constexpr size_t ROOM_PAGES = 0x10000;

#define RUN_SCENARIO(name)                                                                     \
  do {                                                                                         \
    if (!kfs::ROOT_FS_CONTEXT.is_completed()) return TestResult::Ignored;                      \
    if (kalloc::global_allocator().available_pages() < ROOM_PAGES) return TestResult::Ignored; \
    Outcome o = run_ptest(name);                                                               \
    if (o.code != 0)                                                                           \
      (void)klogger::print_fmt("ptest {} ended with {}:\n{}\n", name, o.code, o.out);          \
    UT_ASSERT_EQ(o.code, 0);                                                                   \
  } while (0)

}  // namespace

// fork, the copied memory, getppid in the child, wait4's pid forms, WNOHANG, WNOWAIT, a bad
// status address, a killed child, rusage, vfork, the refused options and pids.
UNITTEST(test_fork_and_wait) {
  RUN_SCENARIO("fork");
  return TestResult::Ok;
}

// A stopped child under WUNTRACED, a continued one under WCONTINUED, each reported once.
UNITTEST(test_wait_stopped_and_continued) {
  RUN_SCENARIO("stop");
  return TestResult::Ok;
}

// A signal ends a blocking wait with EINTR and leaves the child.
UNITTEST(test_wait_interrupted) {
  RUN_SCENARIO("eintr");
  return TestResult::Ok;
}

// Threads with glibc's flags (SETTLS, PARENT_SETTID, CHILD_CLEARTID woken at exit),
// CHILD_SETTID, the refused combinations.
UNITTEST(test_clone_threads) {
  RUN_SCENARIO("threads");
  return TestResult::Ok;
}

// execve: failures keep the caller; the new image sees its arguments, environment, zeroed
// registers, ignored signals kept, handlers reset, close-on-exec descriptors closed and its
// name from the path as given.
UNITTEST(test_execve) {
  RUN_SCENARIO("exec");
  return TestResult::Ok;
}

// Identity, process groups and sessions, umask, prctl, arch_prctl, capget and capset.
UNITTEST(test_identity_and_task_control) {
  RUN_SCENARIO("ids");
  return TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "kapi::syscall::process::bench"

// getppid, fork+exit+wait and fork+execve+wait of a static program, from user mode.
UNITTEST(bench_process_calls) {
  if (!kfs::ROOT_FS_CONTEXT.is_completed()) return TestResult::Ignored;
  if (kalloc::global_allocator().available_pages() < ROOM_PAGES) return TestResult::Ignored;
  Outcome o = run_ptest("bench");
  if (o.code != 0) (void)klogger::print_fmt("ptest bench ended with {}:\n{}\n", o.code, o.out);
  UT_ASSERT_EQ(o.code, 0);
  for (lib::StrView line : o.out.as_str().split('\n')) {
    auto rest = line.strip_prefix("BENCH ");
    if (rest.is_none()) continue;
    auto sp = rest->rfind(' ');
    if (sp.is_none()) continue;
    uint64_t cycles = 0;
    for (char c : rest->slice_from(*sp + 1)) cycles = cycles * 10 + uint64_t(c - '0');
    (void)klogger::print_fmt("process bench: {} {} cycles ({} ns)\n", rest->slice_to(*sp), cycles,
                             kplat::timer::t2ns(cycles));
  }
  return TestResult::Ok;
}
