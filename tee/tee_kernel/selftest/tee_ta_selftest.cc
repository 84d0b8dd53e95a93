// The test trusted application of the root disk (/opt/ta/tee_test_ta, tests/ta) run as a
// user thread on the kernel's system calls. The test runs its checks with a short count of
// benchmark calls and prints its lines but the benchmarks' between "tee-ta: begin" and
// "tee-ta: end" (tests/qemu compares them with tests/ta/expected.txt); the benchmark runs
// its benchmarks ("bench": a million calls each) under the longer limit of benchmarks and
// prints only the "bench" lines and failed checks.
#include "../../../api/kcore/selftest/test_process.h"
#include "kapi/file/capture.h"
#include "kapi/file/fd_table.h"
#include "kapi/file/file_like.h"
#include "kapi/task.h"
#include "kcore/loader.h"
#include "kcore/task_table.h"
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "ktask/api.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "tee_kernel::tee::tests_test_ta"

using kerrno::KResult;
using unittest::TestResult;

namespace {

// Runs the TA with the argument `arg` and hands its output to `show`; Ignored without a
// root file system.
template <class F>
TestResult run_test_ta(const char* arg, F show) {
  if (!kfs::ROOT_FS_CONTEXT.is_completed()) return TestResult::Ignored;
  auto s = kcore::mm::new_user_aspace_empty();
  UT_ASSERT(s.is_ok());
  UT_ASSERT(kcore::mm::copy_from_kernel(*s).is_ok());
  memspace::AddrSpaceRef space = memspace::AddrSpaceRef::make(std::move(*s));
  kcore::task::ProcessDataRef pd = osvm::testing::new_test_process(0x7b00, space);
  auto out = lib::Arc<kapi::file::CaptureFile>::make();
  kapi::file::FileLikeRef o(out);
  pd->install_slots([&](lib::Scope& sc) {
    auto table = kapi::file::new_fd_table();
    {
      auto w = table->write();
      if (kapi::file::add_stdio(**w, o, o).is_err()) LIB_PANIC("no stdio");
    }
    sc.set(FD_TABLE, table);
  });
  lib::Vec<lib::String> args;
  args.push(lib::String::from("tee_test_ta"));
  args.push(lib::String::from(arg));
  lib::Vec<lib::String> envs;
  auto e = kcore::mm::load_user_app(*space->lock(), "/opt/ta/tee_test_ta", args.as_slice(),
                                    envs.as_slice());
  if (e.is_err()) {
    osvm::testing::end_test_process(pd);
    UT_ASSERT(e.is_ok());
  }
  auto t = kapi::task::new_user_task("tee-test-ta",
                                     kapi::task::UserContext::make(e->entry, e->sp, 0), 0);
  UT_ASSERT(t.is_ok());
  ktask::TaskRef task = std::move(*t);
  osvm::testing::attach_thread(task, pd);
  kcore::task::add_task_to_table(task);
  // The log call's lines are info lines: shown while the TA runs, for tests/qemu to find.
  const uint8_t level = klogger::MAX_LEVEL.load();
  if (level < uint8_t(klogger::Level::Info))
    klogger::MAX_LEVEL.store(uint8_t(klogger::Level::Info));
  task = ktask::api::spawn_task(std::move(task));
  const int32_t code = task->join();
  klogger::MAX_LEVEL.store(level);
  pd->proc()->free();
  {
    auto g = out->text.lock();
    show(g->as_str());
  }
  UT_ASSERT_EQ(code, 0);
  return TestResult::Ok;
}

// Calls `f` with each line of `text` (without its line end).
template <class F>
void for_each_line(lib::StrView text, F f) {
  while (!text.empty()) {
    size_t n = 0;
    while (n < text.size() && text[n] != '\n') ++n;
    f(text.substr(0, n));
    text = text.substr(n < text.size() ? n + 1 : n);
  }
}

}  // namespace

UNITTEST(test_tee_test_ta) {
  return run_test_ta("100", [](lib::StrView text) {
    (void)klogger::print_fmt("tee-ta: begin\n");
    for_each_line(text, [](lib::StrView l) {
      if (!l.starts_with("bench")) (void)klogger::print_fmt("{}\n", l);
    });
    (void)klogger::print_fmt("tee-ta: end\n");
  });
}

UNITTEST(bench_tee_test_ta) {
  return run_test_ta("bench", [](lib::StrView text) {
    for_each_line(text, [](lib::StrView l) {
      if (l.starts_with("bench") || l.find(" FAIL ").is_some()) (void)klogger::print_fmt("{}\n", l);
    });
  });
}
