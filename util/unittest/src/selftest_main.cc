// The self-test image's main: brings the Linux-facing layer up as the production image
// does (kapi::init), removes a coverage profile an earlier boot left, then runs every
// self-test (or the modules the boot option "tests" names) in place of the first process,
// on a task of its own (empty name, 256 KiB stack), which prints the status line. Meanwhile main
// only yields; once the tests are done (or the watchdog gave up on one) it saves the run's coverage
// profile, flushes the root file system and returns, which powers the machine off. The kernel's
// self-test-only checks are on from the start.
#include <atomic>

#include "coverage/profile.h"
#include "coverage/steps.h"
#include "kapi/init.h"
#include "kapi/unittest_support.h"
#include "kfs/fs_context.h"
#include "kfs/root_fs.h"
#include "klogger/klogger.h"
#include "kspin/checks.h"
#include "ksync/mutex.h"
#include "ktask/api.h"
#include "ktask/time.h"
#include "unittest/unittest.h"
#include "x86_csv/multiboot.h"

namespace {

// The coverage steps' file operations: the kernel's file API under the lock of the
// file-system context, on a copy of it whose root and current directory are both its root.
class RootProfileFiles final : public coverage::ProfileFiles {
 public:
  void locked(lib::FnRef<void()> group) override {
    kfs::SharedFsContext shared = kfs::FS_CONTEXT.get();
    ksync::MutexLock<kfs::FsContext> ctx(*shared);
    kfs::FsContext at_root(ctx->root_dir());
    ctx_ = &at_root;
    group();
    ctx_ = nullptr;
  }
  kerrno::KResult<void> remove_file(lib::StrView path) override {
    return ctx_->operations().remove_file(kfs::Path(path));
  }
  kerrno::KResult<void> create_dir(lib::StrView path) override {
    // The mode mkdir gives under the usual umask.
    TRY(ctx_->operations().create_dir(kfs::Path(path), fs_ng_vfs::NodePermission{0755}));
    return lib::Ok();
  }
  kerrno::KResult<void> write_file(lib::StrView path, lib::Bytes bytes) override {
    return ctx_->operations().write(kfs::Path(path), bytes);
  }
  kerrno::KResult<void> flush() override { return ctx_->root_dir().filesystem().flush(); }

 private:
  const kfs::FsContext* ctx_ = nullptr;
};

constinit std::atomic<bool> TESTS_DONE{false};

}  // namespace

int main() {
  kspin::checks::enable();
  kapi::init();
  kapi::unittest_support::register_unittest_runtime();
  RootProfileFiles files;
  coverage::remove_stale_profile(files);
  // "tests=kdriver::blk,knet" runs only those modules (checks of one device or feature).
  if (auto filter = x86_csv::mem::boot_option("tests"); filter.is_some())
    unittest::set_module_filter(*filter);
  ktask::register_timer_callback([](kplat::Duration) { unittest::watchdog_tick(); });
  ktask::TaskRef runner = ktask::api::spawn_task(ktask::TaskInner::make(
      [] {
        if (unittest::test_run_ok())
          KLOG_WARN("entry", "=== UNITTEST_STATUS: ALL_TESTS_PASSED ===");
        else
          KLOG_WARN("entry", "=== UNITTEST_STATUS: TESTS_FAILED ===");
        TESTS_DONE.store(true);
      },
      "", 256 * 1024));
  // A test the watchdog gave up on never returns; its report is printed already.
  // Looked at once a tick: a yield loop would take half the processor from a runner that
  // used its turn (a yield keeps the yielder's own turn).
  while (!TESTS_DONE.load() && !unittest::watchdog_fired())
    ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(10000000)));
  coverage::write_profile(files, coverage::capture);
  // What the tests wrote on the root disk (and the removal of a stale profile when there
  // was nothing to write) reaches it before power-off.
  kfs::shutdown_filesystems();
  KLOG_INFO("entry", "Unit tests completed, shutting down...");
  return 0;
}
