// Self-tests of the time, timer, sleeping, system-information and resource calls from user
// mode: time_prog.c (built flat by the host's gcc) runs as the one thread of a test process
// over the real dispatcher and reports its failed checks in a shared page; and the
// benchmark of clock_gettime, nanosleep and getrandom.
#include "../../kcore/selftest/test_process.h"
#include "fs_ng_vfs/mem_fs.h"
#include "fs_ng_vfs/mount.h"
#include "kalloc/kalloc.h"
#include "kapi/file/fake_console.h"
#include "kapi/file/fd_table.h"
#include "kapi/signal_trampoline.h"
#include "kapi/task.h"
#include "kcore/alarm.h"
#include "kcore/task_table.h"
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "kplat/memory.h"
#include "ktask/api.h"
#include "ktask/time.h"
#include "memspace/backend.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kapi::syscall::time::tests"

extern "C" const uint8_t time_prog_start[], time_prog_end[];

using kapi::task::UserContext;
using memaddr::VirtAddr;
using page_table::PagingFlags;
using unittest::TestResult;

namespace {

constexpr uintptr_t CODE = 0x400000, DATA = 0x600000, STACK_TOP = 0x7fff0000;
constexpr uintptr_t BIG = 0x10000000;
constexpr size_t CODE_LEN = 0x8000, BIG_LEN = (1 << 20) + 0x1000;

enum Part : uint64_t {
  Clocks,
  Sleep,
  Timers,
  Info,
  Sys,
  Bench,
  Mount,
  Burner,
  Reader,
  StoppedSleep
};
// Runs beside the program (pid, shared page) once its threads are started.
using During = void (*)(uint32_t pid, volatile uint64_t* data);

struct Result {
  int32_t status;
  uint64_t data[32];
};

uint32_t next_pid = 0x7400;

// Runs the parts of the program as the threads of a new process (each with its own 32 KiB
// stack); `arg` goes to the program in DATA[7]. With `root` the process resolves paths from
// there.
Result run_parts(lib::Slice<const Part> parts, uint64_t arg = 0,
                 const fs_ng_vfs::Location* root = nullptr, During during = nullptr) {
  kcore::time::spawn_alarm_task();  // start-up's work in the production kernel
  auto space = osvm::testing::new_user_space();
  auto page = kalloc::global_allocator().alloc_pages(1, 0x1000, kalloc::UsageKind::VirtMem);
  if (page.is_err()) LIB_PANIC("no page for the test");
  __builtin_memset(reinterpret_cast<void*>(*page), 0, 0x1000);
  volatile uint64_t* data = reinterpret_cast<volatile uint64_t*>(*page);
  const uint32_t pid = next_pid++;
  data[4] = pid;
  data[7] = arg;
  const PagingFlags U = PagingFlags::USER, R = PagingFlags::READ, W = PagingFlags::WRITE,
                    X = PagingFlags::EXECUTE;
  auto anon = [] {
    return memspace::Backend::new_cow(VirtAddr(0), page_table::PageSize::Size4K, lib::None);
  };
  {
    auto s = space->lock();
    const size_t len = size_t(time_prog_end - time_prog_start);
    bool ok =
        len <= CODE_LEN && s->map(VirtAddr(CODE), CODE_LEN, U | R | W | X, true, anon()).is_ok() &&
        s->write(VirtAddr(CODE), lib::Slice<const uint8_t>(time_prog_start, len)).is_ok() &&
        s->map_linear(VirtAddr(DATA), kplat::memory::v2p(VirtAddr(*page)), 0x1000, U | R | W)
            .is_ok() &&
        s->map(VirtAddr(STACK_TOP - 0x8000 * parts.size()), 0x8000 * parts.size(), U | R | W, true,
               anon())
            .is_ok() &&
        s->map(VirtAddr(BIG), BIG_LEN, U | R | W, true, anon()).is_ok() &&
        s->map_linear(VirtAddr(kapi::signal::kSignalTrampolineAddr),
                      kplat::memory::v2p(
                          VirtAddr(reinterpret_cast<uintptr_t>(kapi::signal::signal_trampoline))),
                      0x1000, U | R | X)
            .is_ok();
    if (!ok) LIB_PANIC("cannot build the test process");
  }
  auto pd = osvm::testing::new_test_process(pid, space);
  pd->install_slots([&](lib::Scope& sc) {
    if (root != nullptr) sc.set(kfs::FS_CONTEXT, kfs::SharedFsContext::make(kfs::FsContext(*root)));
    auto table = kapi::file::new_fd_table();
    {
      auto w = table->write();
      if (kapi::file::add_fake_stdio(**w).is_err()) LIB_PANIC("no stdio");
    }
    sc.set(FD_TABLE, table);
  });
  Result r{};
  {
    lib::Vec<ktask::TaskRef> tasks;
    for (size_t i = 0; i < parts.size(); ++i) {
      auto t = kapi::task::new_user_task(
          "time-test", UserContext::make(CODE, STACK_TOP - 0x8000 * i, parts[i]), 0);
      if (t.is_err()) LIB_PANIC("no user task");
      ktask::TaskRef task = std::move(*t);
      osvm::testing::attach_thread(task, pd);
      kcore::task::add_task_to_table(task);
      tasks.push(std::move(task));
    }
    for (auto& t : tasks) t = ktask::api::spawn_task(std::move(t));
    if (during != nullptr) during(pid, data);
    for (auto& t : tasks) (void)t->join();
  }
  r.status = pd->proc()->exit_code();
  for (size_t i = 0; i < 32; ++i) r.data[i] = data[i];
  pd->proc()->free();
  kalloc::global_allocator().dealloc_pages(*page, 1, kalloc::UsageKind::VirtMem);
  return r;
}

Result run_part(Part part, uint64_t arg = 0, const fs_ng_vfs::Location* root = nullptr,
                During during = nullptr) {
  const Part one[] = {part};
  return run_parts(lib::Slice<const Part>(one, 1), arg, root, during);
}

void sleep_ms(uint64_t ms) {
  ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(ms * 1000000)));
}

// The program's verdict: no failed check, and it ran to its end.
TestResult verdict(const char* part, const Result& r) {
  if (r.data[0] != 0 || r.status != 0 || r.data[6] == 0) {
    (void)klogger::print_fmt(
        "time program part {}: {} failed checks, the first is check {} of {}, "
        "status {}\n",
        part, r.data[0], r.data[1], r.data[6], r.status);
    return TestResult::Failed;
  }
  return TestResult::Ok;
}

}  // namespace

// Clocks: monotonic never goes back, every known id and resolution, unknown ids EINVAL,
// misaligned and unmapped records EFAULT, the wall clock three ways, the CPU clock moves.
UNITTEST(test_clocks_from_user_mode) { return verdict("clocks", run_part(Clocks)); }

// Sleeping: checks, absolute times in the past, 20 ms sleeps on both clocks, a 1 s sleep cut
// by SIGALRM after 0.3 s (EINTR, rem about 0.7 s), absolute sleeps leave rem alone.
UNITTEST(test_sleep_from_user_mode) {
  const Result r = run_part(Sleep);
  (void)klogger::print_fmt("time: interrupted 1 s sleep: result {}, after {} ns, {} ns left\n",
                           int64_t(r.data[8]), r.data[9], r.data[2]);
  return verdict("sleep", r);
}

// Interval timers (Real, Virtual with its interval), alarm's rounding, a repeating timer.
UNITTEST(test_interval_timers_from_user_mode) { return verdict("timers", run_part(Timers)); }

// times in clock ticks, getrusage by who, getpriority, affinity, groups and identity.
UNITTEST(test_cpu_times_and_scheduling_from_user_mode) { return verdict("info", run_part(Info)); }

// uname, sysinfo, prlimit64's rules and defaults, getrandom (flags, sizes, a partial copy).
UNITTEST(test_system_information_from_user_mode) { return verdict("sys", run_part(Sys)); }

// A relative sleep stopped (SIGSTOP) and continued (SIGCONT), no handler involved: it ends at
// its first deadline through restart_syscall.
UNITTEST(test_stopped_sleep_goes_on_to_its_deadline) {
  const Result r = run_part(StoppedSleep, 0, nullptr, [](uint32_t pid, volatile uint64_t* data) {
    while (data[25] == 0) sleep_ms(5);
    sleep_ms(80);
    (void)kcore::task::send_signal_to_process(
        pid, ksignal::SignalInfo::new_kernel(ksignal::Signo::SIGSTOP));
    sleep_ms(60);
    (void)kcore::task::send_signal_to_process(
        pid, ksignal::SignalInfo::new_kernel(ksignal::Signo::SIGCONT));
  });
  (void)klogger::print_fmt("time: stopped 300 ms sleep: result {}, after {} ns\n",
                           int64_t(r.data[26]), r.data[27]);
  return verdict("stopped sleep", r);
}

// getrusage in a two-threaded process: RUSAGE_SELF holds the other thread's time,
// RUSAGE_CHILDREN nothing (no child was reaped).
UNITTEST(test_rusage_of_the_other_threads) {
  const Part parts[] = {Burner, Reader};
  const Result r = run_parts(lib::Slice<const Part>(parts, 2));
  (void)klogger::print_fmt("time: getrusage children {} us, thread {} us, process {} us\n",
                           r.data[22], r.data[23], r.data[24]);
  return verdict("rusage", r);
}

// mount and umount2 over an in-memory tree: tmpfs only (ENODEV first), EBUSY on a second
// mount and on "/", ENOTDIR, ENOENT, EINVAL for a directory that is no mount root, flags
// never examined, relative targets.
UNITTEST(test_mount_and_umount_from_user_mode) {
  fs_ng_vfs::Filesystem fs = fs_ng_vfs::testing::MemFs::make(true, "memfs");
  auto mp = fs_ng_vfs::Mountpoint::new_root(fs);
  fs_ng_vfs::Location root = fs_ng_vfs::Mountpoint::root_location(mp);
  const fs_ng_vfs::NodePermission perm{0755};
  UT_ASSERT(root.create("mnt", fs_ng_vfs::NodeType::Directory, perm).is_ok());
  UT_ASSERT(root.create("dir", fs_ng_vfs::NodeType::Directory, perm).is_ok());
  UT_ASSERT(root.create("file", fs_ng_vfs::NodeType::RegularFile, perm).is_ok());
  const Result r = run_part(Mount, 0, &root);
  const bool left = root.lookup_no_follow("mnt").unwrap().is_mountpoint();
  (void)root.unmount_all();
  UT_ASSERT(!left);
  return verdict("mount", r);
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "kapi::syscall::time::bench"

UNITTEST(bench_clock_gettime_and_nanosleep) {
  constexpr uint64_t N = 20000;
  const Result r = run_part(Bench, N);
  UT_ASSERT_EQ(r.status, 0);
  (void)klogger::print_fmt(
      "time bench: clock_gettime(CLOCK_MONOTONIC) {} cycles ({} ns), nanosleep(0) {} cycles "
      "({} ns), getrandom 4 KiB {} ns, nanosleep 1 ms takes {} ns; for comparison time(NULL) "
      "{} ns, getuid {} ns\n",
      r.data[10] / N, kplat::timer::t2ns(r.data[10]) / N, r.data[11] / N,
      kplat::timer::t2ns(r.data[11]) / N, kplat::timer::t2ns(r.data[12]) / (N / 10), r.data[13],
      kplat::timer::t2ns(r.data[14]) / N, kplat::timer::t2ns(r.data[15]) / N);
  return TestResult::Ok;
}
