// Self-tests of program loading from the root disk: the programs of /opt/loader (made by
// tools/mkrootfs) loaded with the kernel's load_user_app, which resolves through the
// file-system context, and run as real user threads on the self-test image's system calls.
#include "kapi/file/capture.h"
#include "kapi/file/fd_table.h"
#include "kapi/file/file_like.h"
#include "kapi/task.h"
#include "kcore/loader.h"
#include "kcore/task_table.h"
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "ktask/api.h"
#include "test_process.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kcore::mm::loader::rootfs_tests"

using kcore::mm::UserEntry;
using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;
using memaddr::VirtAddr;
using unittest::TestResult;

namespace {

lib::Vec<lib::String> strs(std::initializer_list<const char*> l) {
  lib::Vec<lib::String> v;
  for (const char* s : l) v.push(lib::String::from(s));
  return v;
}

bool has_line(lib::StrView out, lib::StrView line) {
  for (lib::StrView l : out.split('\n'))
    if (l == line) return true;
  return false;
}

uint32_t next_pid = 0x7800;

// One test process over a fresh space with its output captured.
struct Proc {
  memspace::AddrSpaceRef space;
  kcore::task::ProcessDataRef pd;
  lib::Arc<kapi::file::CaptureFile> out = lib::Arc<kapi::file::CaptureFile>::make();
  bool ran = false;

  Proc() {
    auto s = kcore::mm::new_user_aspace_empty().unwrap();
    (void)kcore::mm::copy_from_kernel(s).unwrap();
    space = memspace::AddrSpaceRef::make(std::move(s));
    pd = osvm::testing::new_test_process(next_pid++, space);
    kapi::file::FileLikeRef o(out);
    pd->install_slots([&](lib::Scope& sc) {
      auto table = kapi::file::new_fd_table();
      {
        auto w = table->write();
        if (kapi::file::add_stdio(**w, o, o).is_err()) LIB_PANIC("no stdio");
      }
      sc.set(FD_TABLE, table);
    });
  }
  ~Proc() {
    // A process whose thread ran has ended through exit_group.
    if (ran)
      pd->proc()->free();
    else
      osvm::testing::end_test_process(pd);
  }

  KResult<UserEntry> load(lib::StrView path, const lib::Vec<lib::String>& args) {
    auto envs = strs({"HOME=/root"});
    return kcore::mm::load_user_app(*space->lock(), path, args.as_slice(), envs.as_slice());
  }
  // Runs the image from e as the process's one thread (once); the task's exit code.
  int32_t run(UserEntry e) {
    ran = true;
    auto t = kapi::task::new_user_task("loader-test",
                                       kapi::task::UserContext::make(e.entry, e.sp, 0), 0);
    if (t.is_err()) return -1;
    ktask::TaskRef task = std::move(*t);
    osvm::testing::attach_thread(task, pd);
    kcore::task::add_task_to_table(task);
    task = ktask::api::spawn_task(std::move(task));
    return task->join();
  }
  lib::String take() {
    auto g = out->text.lock();
    lib::String s = std::move(*g);
    *g = lib::String();
    return s;
  }
};

#define UT_ASSERT_HAS(out, line)                                                     \
  do {                                                                               \
    if (!has_line((out).as_str(), line)) {                                           \
      (void)klogger::print_fmt("missing \"{}\" in:\n{}\n", lib::StrView(line), out); \
      UT_ASSERT(false);                                                              \
    }                                                                                \
  } while (0)

uint64_t hits() { return (**kcore::mm::ELF_LOADER).lock()->hits(); }

}  // namespace

// A static program from the disk, started through a chain of two "#!" scripts: the
// arguments the lines give, its auxiliary vector, zero bss; a second execution is a hit.
UNITTEST(test_rootfs_script_chain_runs_the_program) {
  if (!kfs::ROOT_FS_CONTEXT.is_completed()) return TestResult::Ignored;
  Proc p;
  auto e = p.load("/opt/loader/s1", strs({"s1", "y"}));
  UT_ASSERT(e.is_ok());
  UT_ASSERT_EQ(p.run(*e), 0);
  lib::String out = p.take();
  UT_ASSERT_HAS(out, "argc=5");
  UT_ASSERT(out.as_str().contains(
      "argv=/opt/loader/uprint\nargv=/opt/loader/s2\nargv=-a\nargv=/opt/loader/s1\nargv=y\n"));
  UT_ASSERT_HAS(out, "envp=HOME=/root");
  UT_ASSERT_HAS(out, "execfn=/opt/loader/s1");  // the path given
  UT_ASSERT_HAS(out, "auxv=3 400040");
  UT_ASSERT_HAS(out, "auxv=6 1000");
  UT_ASSERT_HAS(out, "bss=0");
  UT_ASSERT_HAS(out, "sp%16=0");

  Proc q;
  const uint64_t h = hits();
  e = q.load("/opt/loader/uprint", strs({"uprint"}));
  UT_ASSERT(e.is_ok());
  UT_ASSERT_EQ(hits(), h + 1);
  UT_ASSERT_EQ(q.run(*e), 0);
  UT_ASSERT_HAS(q.take(), "argc=1");
  return TestResult::Ok;
}

// A static PIE from the disk at bias 0x1000.
UNITTEST(test_rootfs_static_pie) {
  if (!kfs::ROOT_FS_CONTEXT.is_completed()) return TestResult::Ignored;
  Proc p;
  auto e = p.load("/opt/loader/uprint-pie", strs({"pie"}));
  UT_ASSERT(e.is_ok());
  UT_ASSERT_EQ(p.run(*e), 0);
  lib::String out = p.take();
  UT_ASSERT_HAS(out, "auxv=3 1040");
  UT_ASSERT_HAS(out, "bss=0");
  return TestResult::Ok;
}

// A program whose interpreter is missing: ENOENT, and the caller's image runs on.
UNITTEST(test_rootfs_missing_interpreter_keeps_the_caller) {
  if (!kfs::ROOT_FS_CONTEXT.is_completed()) return TestResult::Ignored;
  Proc p;
  auto e = p.load("/opt/loader/uprint", strs({"caller"}));
  UT_ASSERT(e.is_ok());
  auto r = p.load("/opt/loader/dyn-missing", strs({"dyn"}));
  UT_ASSERT(r.is_err());
  UT_ASSERT_EQ(r.unwrap_err(), KError(KErrorKind::NotFound));
  UT_ASSERT_EQ(r.unwrap_err().to_errno().value(), 2);
  UT_ASSERT_EQ(p.run(*e), 0);
  UT_ASSERT_HAS(p.take(), "argv=caller");
  return TestResult::Ok;
}
