// Self-tests of the time, timer, sleeping, system-information and resource calls from user
// mode: time_prog.c (built flat by the host's gcc) runs as the one thread of a test process
// over the real dispatcher and reports its failed checks in a shared page; and the
// benchmark of clock_gettime, nanosleep and getrandom.
#include "../../kcore/selftest/test_process.h"
#include "fs_ng_vfs/mem_fs.h"
#include "fs_ng_vfs/mount.h"
#include "kapi/file/fake_console.h"
#include "kapi/file/fd_table.h"
#include "kcore/alarm.h"
#include "kcore/task_table.h"
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "ktask/time.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kapi::syscall::time::tests"

extern "C" const uint8_t time_prog_start[], time_prog_end[];

using unittest::TestResult;

namespace {

constexpr uintptr_t BIG = 0x10000000;
constexpr size_t BIG_LEN = (1 << 20) + 0x1000;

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

using Result = osvm::testing::UserRun;

uint32_t next_pid = 0x7400;

// Runs the parts of the program as the threads of a new process (each with its own 32 KiB
// stack); `arg` goes to the program in DATA[7]. With `root` the process resolves paths from
// there.
Result run_parts(lib::Slice<const Part> parts, uint64_t arg = 0,
                 const fs_ng_vfs::Location* root = nullptr, During during = nullptr) {
  kcore::time::spawn_alarm_task();  // start-up's work in the production kernel
  const uint32_t pid = next_pid++;
  osvm::testing::UserThread threads[4];
  if (parts.size() > 4) LIB_PANIC("too many parts");
  for (size_t i = 0; i < parts.size(); ++i) threads[i] = {time_prog_start, parts[i]};
  osvm::testing::UserLayout layout;
  layout.code_len = 0x8000;
  layout.writable_code = true;
  layout.stack_len = 0x8000;
  layout.extra_at = BIG;
  layout.extra_len = BIG_LEN;
  layout.signal_trampoline = true;
  auto setup = [&](const kcore::task::ProcessDataRef& pd, volatile uint64_t* data) {
    data[4] = pid;
    data[7] = arg;
    pd->install_slots([&](lib::Scope& sc) {
      if (root != nullptr) {
        sc.set(kfs::FS_CONTEXT, kfs::SharedFsContext::make(kfs::FsContext(*root)));
      }
      auto table = kapi::file::new_fd_table();
      {
        auto w = table->write();
        if (kapi::file::add_fake_stdio(**w).is_err()) LIB_PANIC("no stdio");
      }
      sc.set(FD_TABLE, table);
    });
  };
  auto beside = [&](volatile uint64_t* data) {
    if (during != nullptr) during(pid, data);
  };
  return osvm::testing::run_user_threads(
      time_prog_start, time_prog_end, layout,
      lib::Slice<const osvm::testing::UserThread>(threads, parts.size()), pid, "time-test", setup,
      beside);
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
// its first deadline through restart_syscall, or at the continue when that came later (not
// another 300 ms on), and rem holds what was left at the stop. Both are judged against the
// times the stop and the continue were sent (DATA[30], DATA[31]; the program's monotonic
// clock is the kernel's): a loaded host may send them late. A stop sent too late to find
// the sleep running proves nothing and is tried again. The stop lasts 170 ms, so a sleep
// begun again from the continue (with its whole length or with rem) would end at least
// 170 ms past its deadline: the end may come 150 ms late on a loaded host and still tell
// the two apart.
UNITTEST(test_stopped_sleep_goes_on_to_its_deadline) {
  constexpr uint64_t MS = 1000000;
  for (int attempt = 0; attempt < 3; attempt++) {
    const Result r = run_part(StoppedSleep, 0, nullptr, [](uint32_t pid, volatile uint64_t* data) {
      while (data[25] == 0) sleep_ms(5);
      sleep_ms(80);
      data[30] = kplat::timer::now_ns();
      (void)kcore::task::send_signal_to_process(
          pid, ksignal::SignalInfo::new_kernel(ksignal::Signo::SIGSTOP));
      sleep_ms(170);
      (void)kcore::task::send_signal_to_process(
          pid, ksignal::SignalInfo::new_kernel(ksignal::Signo::SIGCONT));
      data[31] = kplat::timer::now_ns();
    });
    const uint64_t t0 = r.data[28], t1 = t0 + r.data[27], deadline = t0 + 300 * MS;
    const uint64_t stop = r.data[30], cont = r.data[31];
    const int64_t rem = int64_t(r.data[29]);
    (void)klogger::print_fmt(
        "time: stopped 300 ms sleep: result {}, after {} ns (stopped at {} ms, continued at {} "
        "ms, rem {} ns)\n",
        int64_t(r.data[26]), r.data[27], (stop - t0) / MS, (cont - t0) / MS, rem);
    if (stop + 20 * MS >= deadline && attempt < 2) continue;
    const TestResult v = verdict("stopped sleep", r);
    if (v != TestResult::Ok) return v;
    UT_ASSERT(t1 < (deadline > cont ? deadline : cont) + 150 * MS);
    // The kernel's deadline runs from the call's entry, which a loaded host can put a few
    // ms after t0: rem may exceed the program's reckoning by that much.
    UT_ASSERT(rem > 0 && uint64_t(rem) <= deadline - stop + 20 * MS);
    UT_ASSERT(uint64_t(rem) + 100 * MS >= deadline - stop);
    return TestResult::Ok;
  }
  UT_ASSERT(false);
  return TestResult::Ok;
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
