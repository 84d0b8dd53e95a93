// The pseudo file systems as start-up mounted them (kapi::init runs before the self-tests):
// the mount points, the link under /sys, the random devices, the tick counter and the
// attestation ioctl without a CSV firmware, all through the file-system tree.
#include <utility>

#include "../../kcore/selftest/user_test_space.h"
#include "kapi/file/fd_table.h"
#include "kapi/file/file.h"
#include "kapi/vfs/dev/csv_guest.h"
#include "kapi/vfs/dev/devfs.h"
#include "kapi/vfs/dev/loop.h"
#include "kapi/vfs/proc.h"
#include "kfs/file.h"
#include "kfs/fs_context.h"
#include "kplat/kplat.h"
#include "kruntime/tick.h"
#include "kspin/spin.h"
#include "ktask/api.h"
#include "ktask/time.h"
#include "osvm/osvm.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kapi::vfs::tests"

using kerrno::KError;
using kerrno::KErrorKind;
using unittest::TestResult;

namespace {

kerrno::KResult<fs_ng_vfs::Location> resolve(lib::StrView path) {
  kfs::SharedFsContext shared = kfs::FS_CONTEXT.get();
  ksync::MutexLock<kfs::FsContext> ctx(*shared);
  return ctx->resolve(path);
}

kerrno::KResult<size_t> read_node(lib::StrView path, lib::Slice<uint8_t> buf) {
  fs_ng_vfs::Location l = TRY(resolve(path));
  auto node = TRY(l.entry().as_file());
  return node->ops->read_at(buf, 0);
}

}  // namespace

UNITTEST(test_pseudo_fs_mounts) {
  struct Mount {
    const char* path;
    const char* name;
  };
  const Mount mounts[] = {{"/dev", "devfs"},
                          {"/dev/shm", "tmpfs"},
                          {"/tmp", "tmpfs"},
                          {"/proc", "proc"},
                          {"/sys", "tmpfs"}};
  for (const Mount& m : mounts) {
    auto l = resolve(m.path);
    UT_ASSERT(l.is_ok());
    UT_ASSERT(l->is_root_of_mount());
    UT_ASSERT(l->filesystem().name() == lib::StrView(m.name));
  }
  UT_ASSERT_EQ(resolve("/dev")->filesystem().stat()->fs_type, kapi::vfs::dev::DEVFS_MAGIC);
  UT_ASSERT_EQ(resolve("/proc")->filesystem().stat()->fs_type, 0x9fa0u);
  // /sys/class/graphics/fb0/device/subsystem, with or without a display.
  auto link = [] {
    kfs::SharedFsContext shared = kfs::FS_CONTEXT.get();
    ksync::MutexLock<kfs::FsContext> ctx(*shared);
    return ctx->resolve_no_follow("/sys/class/graphics/fb0/device/subsystem");
  }();
  UT_ASSERT(link.is_ok());
  auto target = link->read_link();
  UT_ASSERT(target.is_ok());
  UT_ASSERT(target->as_str() == "whatever");
  return TestResult::Ok;
}

UNITTEST(test_dev_nodes) {
  // No display in the self-test machine: no fb0; every other node of the table is there.
  UT_ASSERT_EQ(resolve("/dev/fb0").unwrap_err(), KError(KErrorKind::NotFound));
  for (const char* p : {"/dev/null", "/dev/zero", "/dev/full", "/dev/random", "/dev/urandom",
                        "/dev/rtc0", "/dev/tty", "/dev/console", "/dev/log", "/dev/cpu_dma_latency",
                        "/dev/shm", "/dev/loop0", "/dev/loop15", "/dev/input", "/dev/csv-guest"})
    UT_ASSERT(resolve(p).is_ok());
  auto m = resolve("/dev/loop15")->metadata();
  UT_ASSERT(m.is_ok());
  UT_ASSERT_EQ(m->rdev.value, 0x700u);
  UT_ASSERT(m->node_type == fs_ng_vfs::NodeType::BlockDevice);
  // Two reads of /dev/urandom differ, and random and urandom are separate generators.
  uint8_t a[32], b[32], c[32];
  UT_ASSERT_EQ(*read_node("/dev/urandom", lib::Slice<uint8_t>(a, 32)), 32u);
  UT_ASSERT_EQ(*read_node("/dev/urandom", lib::Slice<uint8_t>(b, 32)), 32u);
  UT_ASSERT_EQ(*read_node("/dev/random", lib::Slice<uint8_t>(c, 32)), 32u);
  bool ab = false, ac = false;
  for (int i = 0; i < 32; ++i) {
    ab |= a[i] != b[i];
    ac |= a[i] != c[i];
  }
  UT_ASSERT(ab && ac);
  UT_ASSERT_EQ(*read_node("/dev/null", lib::Slice<uint8_t>(a, 32)), 0u);
  return TestResult::Ok;
}

// The tick counter of /proc/interrupts counts every timer tick: over a second's sleep it
// grows by exactly the ticks the kernel handled (both read with interrupts off). How many
// ticks a second brings is the tick-rate self-test's concern; a loaded host delivers fewer.
UNITTEST(test_irq_counter_counts_every_tick) {
  auto counts = [] {
    kspin::ScopeGuard<kspin::IrqSave> irq_off;
    return std::pair<uint64_t, uint64_t>{kapi::vfs::proc::irq_cnt(), kruntime::timer_ticks()};
  };
  const auto before = counts();
  ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(1000000000)));
  const auto after = counts();
  const uint64_t grown = after.first - before.first, ticks = after.second - before.second;
  (void)klogger::print_fmt("/proc/interrupts: {} in a second of {} ticks\n", grown, ticks);
  UT_ASSERT(ticks > 0);
  UT_ASSERT_EQ(grown, ticks);
  return TestResult::Ok;
}

// The attestation ioctl, with whatever firmware layer the machine has: without one it
// fails with EIO and leaves the caller's buffer alone; with one (the test images' stand-in
// when the run hands it a key) the report comes back with the sealing key zeroed.
UNITTEST(test_csv_guest_report) {
  using namespace osvm::testing;
  return in_test_space([](const memspace::AddrSpaceRef&) {
    const kapi::vfs::dev::CsvReportReq req{LAZY, 4096, 0};
    lib::Vec<uint8_t> pattern;
    pattern.resize(4096);
    for (size_t i = 0; i < pattern.len(); ++i) pattern[i] = uint8_t(i % 251 + 1);
    {
      osvm::MemImpl vm;
      UT_ASSERT(vm.write_mem(DATA, &req, sizeof(req)).is_ok());
    }
    {
      osvm::MemImpl vm;
      UT_ASSERT(vm.write_mem(LAZY, pattern.data(), pattern.len()).is_ok());
    }
    auto dev = resolve("/dev/csv-guest");
    UT_ASSERT(dev.is_ok());
    auto r = dev->ioctl(kapi::vfs::dev::csv_guest::CSV_GET_REPORT, DATA);
    lib::Vec<uint8_t> after;
    after.resize(4096);
    {
      osvm::MemImpl vm;
      UT_ASSERT(vm.read_mem(LAZY, after.data(), after.len()).is_ok());
    }
    if (r.is_err()) {
      UT_ASSERT_EQ(r.unwrap_err().to_errno().value(), 5);
      for (size_t i = 0; i < after.len(); ++i) UT_ASSERT_EQ(after[i], pattern[i]);
    } else {
      for (size_t i = 2484; i < 2516; ++i) UT_ASSERT_EQ(after[i], uint8_t(0));
    }
    return TestResult::Ok;
  });
}

namespace {

// A file of /tmp opened with `write` or read-only, as a descriptor of the calling process.
kerrno::KResult<int32_t> open_fd(lib::StrView path, bool write) {
  kfs::OpenOptions opts;
  opts.read = true;
  opts.write = write;
  lib::Option<kfs::File> f;
  {
    kfs::SharedFsContext shared = kfs::FS_CONTEXT.get();
    ksync::MutexLock<kfs::FsContext> ctx(*shared);
    f.emplace(TRY(TRY(opts.open(*ctx, path)).into_file()));
  }
  auto obj = TRY(kapi::file::File::new_(std::move(*f), false));
  return kapi::file::add_file_like(kapi::file::FileLikeRef(obj), false);
}

}  // namespace

// LOOP_SET_FD with descriptors of a process: the loop node reads and writes the file; a
// file opened read-only attaches read-only, BLKROSET 0 notwithstanding; other objects and
// bad numbers are refused.
UNITTEST(test_loop_device_over_a_descriptor) {
  using namespace osvm::testing;
  using kapi::vfs::dev::loop::BLKROGET;
  using kapi::vfs::dev::loop::BLKROSET;
  using kapi::vfs::dev::loop::LOOP_CLR_FD;
  using kapi::vfs::dev::loop::LOOP_SET_FD;
  return in_test_space([](const memspace::AddrSpaceRef&) {
    {
      kfs::SharedFsContext shared = kfs::FS_CONTEXT.get();
      ksync::MutexLock<kfs::FsContext> ctx(*shared);
      const uint8_t content[] = "loop device content";
      UT_ASSERT(ctx->operations()
                    .write("/tmp/loop-backing", lib::Slice<const uint8_t>(content, 19))
                    .is_ok());
    }
    auto loop = resolve("/dev/loop7");
    UT_ASSERT(loop.is_ok());
    auto node = loop->entry().as_file();
    UT_ASSERT(node.is_ok());
    const int32_t rw = *open_fd("/tmp/loop-backing", true);
    const int32_t ro = *open_fd("/tmp/loop-backing", false);

    UT_ASSERT_EQ(loop->ioctl(LOOP_SET_FD, 999).unwrap_err(), KError(KErrorKind::BadFileDescriptor));
    UT_ASSERT_EQ(loop->ioctl(LOOP_SET_FD, uint32_t(rw)).unwrap(), 0u);
    uint8_t buf[8];
    UT_ASSERT_EQ(*(*node)->ops->read_at(lib::Slice<uint8_t>(buf, 6), 5), 6u);
    UT_ASSERT(lib::StrView(reinterpret_cast<const char*>(buf), 6) == "device");
    const uint8_t patch[] = "DEV";
    UT_ASSERT_EQ(*(*node)->ops->write_at(lib::Slice<const uint8_t>(patch, 3), 5), 3u);
    UT_ASSERT_EQ(loop->ioctl(LOOP_CLR_FD, 0).unwrap(), 0u);

    UT_ASSERT_EQ(loop->ioctl(LOOP_SET_FD, uint32_t(ro)).unwrap(), 0u);
    UT_ASSERT_EQ(*(*node)->ops->read_at(lib::Slice<uint8_t>(buf, 6), 5), 6u);
    UT_ASSERT(lib::StrView(reinterpret_cast<const char*>(buf), 6) == "DEVice");
    UT_ASSERT_EQ((*node)->ops->write_at(lib::Slice<const uint8_t>(patch, 3), 0).unwrap_err(),
                 KError(KErrorKind::ReadOnlyFilesystem));
    {
      osvm::MemImpl vm;
      const uint32_t zero = 0;
      UT_ASSERT(vm.write_mem(DATA, &zero, 4).is_ok());
    }
    UT_ASSERT_EQ(loop->ioctl(BLKROSET, DATA).unwrap(), 0u);
    UT_ASSERT_EQ((*node)->ops->write_at(lib::Slice<const uint8_t>(patch, 3), 0).unwrap_err(),
                 KError(KErrorKind::ReadOnlyFilesystem));
    UT_ASSERT_EQ(loop->ioctl(BLKROGET, DATA + 8).unwrap(), 0u);
    uint32_t flag = 0;
    {
      osvm::MemImpl vm;
      UT_ASSERT(vm.read_mem(DATA + 8, &flag, 4).is_ok());
    }
    UT_ASSERT_EQ(flag, 1u);
    UT_ASSERT_EQ(loop->ioctl(LOOP_CLR_FD, 0).unwrap(), 0u);
    UT_ASSERT(kapi::file::close_file_like(rw).is_ok());
    UT_ASSERT(kapi::file::close_file_like(ro).is_ok());
    kfs::SharedFsContext shared = kfs::FS_CONTEXT.get();
    ksync::MutexLock<kfs::FsContext> ctx(*shared);
    UT_ASSERT(ctx->operations().remove_file("/tmp/loop-backing").is_ok());
    return TestResult::Ok;
  });
}
