// Self-tests of the memory-mapping, signal and futex calls: a static glibc program (built at
// build time by the host's gcc) loaded and run as a user thread on the kernel's handlers,
// file mappings through the descriptor table, and futex waits between two threads.
#include "../../kcore/selftest/test_process.h"
#include "fs_ng_vfs/mem_fs.h"
#include "kalloc/kalloc.h"
#include "kapi/file/fake_console.h"
#include "kapi/file/fd_table.h"
#include "kapi/file/file.h"
#include "kapi/syscall/handlers.h"
#include "kapi/task.h"
#include "kapi/time.h"
#include "kcore/alarm.h"
#include "kcore/futex.h"
#include "kcore/loader.h"
#include "kcore/robust_list.h"
#include "kcore/task_table.h"
#include "kfs/file.h"
#include "kfs/fs_context.h"
#include "klogger/klogger.h"
#include "ksignal/frame.h"
#include "ktask/api.h"
#include "osvm/heap.h"
#include "osvm/osvm.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kapi::syscall::mmsig::tests"

using fs_ng_vfs::Location;
using fs_ng_vfs::Mountpoint;
using fs_ng_vfs::NodePermission;
using fs_ng_vfs::NodeType;
using kapi::syscall::KernelHandlers;
using kapi::syscall::Outcome;
using kcpu::userspace_common::ReturnReason;
using kcpu::x86_64::userspace::UserContext;
using kerrno::KResult;
using memaddr::VirtAddr;
using memspace::AddrSpaceRef;
using page_table::PagingFlags;
using unittest::TestResult;
using Tag = ReturnReason::Tag;

namespace {

// A call's result as a program sees it: the value, or -errno.
int64_t rc(const Outcome& o) {
  if (o.is_ok()) return o.unwrap();
  return -int64_t(linux_sysno::Errno::from(o.unwrap_err()).value());
}

constexpr int64_t EBADF_ = -9, ENOMEM_ = -12, EACCES_ = -13, EFAULT_ = -14, EEXIST_ = -17,
                  ENODEV_ = -19, EINVAL_ = -22, EAGAIN_ = -11, ETIMEDOUT_ = -110;

// An in-memory tree (not "tmpfs": its files write back to their nodes).
struct Files final : kcore::mm::PathResolve {
  fs_ng_vfs::Filesystem fs;
  lib::Arc<Mountpoint> mp;
  Location root;
  kfs::FsContext ctx;

  Files()
      : fs(fs_ng_vfs::testing::MemFs::make(true, "memfs")),
        mp(Mountpoint::new_root(fs)),
        root(Mountpoint::root_location(mp)),
        ctx(root) {}
  ~Files() { (void)root.unmount_all(); }
  KResult<Location> resolve(lib::StrView path) override { return ctx.resolve(path); }

  void put(lib::StrView path, lib::Bytes content) {
    kfs::OpenOptions o;
    o.write = true, o.create = true, o.truncate = true;
    kfs::File f = o.open(ctx, path).unwrap().into_file().unwrap();
    lib::Bytes b = content;
    (void)f.write_at(b, 0).unwrap();
    (void)f.sync(false);
  }
  kfs::File open(lib::StrView path, bool read, bool write) {
    kfs::OpenOptions o;
    o.read = read, o.write = write;
    return o.open(ctx, path).unwrap().into_file().unwrap();
  }
};

// Runs f() on `threads` kernel tasks that are the threads of one new process over a fresh
// user space with an empty descriptor table (plus the fake console), and waits for all.
template <class F>
void run_threads(size_t threads, F&& f) {
  AddrSpaceRef space = osvm::testing::new_user_space();
  ktask::TaskRef first = ktask::TaskInner::make([&f] { f(size_t(0)); }, "mmsig-0", 0x10000);
  auto pd = osvm::testing::new_test_process(uint32_t(first->id()), space);
  pd->install_slots([](lib::Scope& sc) {
    auto table = kapi::file::new_fd_table();
    sc.set(FD_TABLE, table);
  });
  lib::Vec<ktask::TaskRef> tasks;
  tasks.push(std::move(first));
  for (size_t i = 1; i < threads; ++i)
    tasks.push(ktask::TaskInner::make([&f, i] { f(i); }, "mmsig-n", 0x10000));
  for (size_t i = 0; i < tasks.len(); ++i) {
    osvm::testing::attach_thread(tasks[i], pd);
    kcore::task::add_task_to_table(tasks[i]);
  }
  for (size_t i = 0; i < tasks.len(); ++i) tasks[i] = ktask::api::spawn_task(std::move(tasks[i]));
  for (size_t i = 0; i < tasks.len(); ++i) (void)tasks[i]->join();
  osvm::testing::end_test_process(pd);
}

uint32_t read_u32(uint64_t a) {
  auto r = osvm::VirtPtr<uint32_t>(a).read_vm();
  return r.is_ok() ? *r : 0xdeadbeef;
}
void write_u32(uint64_t a, uint32_t v) { (void)osvm::VirtMutPtr<uint32_t>(a).write_vm(v); }

// The glibc program's run: its output and wait status.
struct ProgramRun {
  lib::String out;
  int32_t status = -1;
};

// Runs the program at args[0] (on the root disk) as the only thread of a new process with
// the kernel's handlers. The
// loop is the user-thread loop's (serve the trap, deliver signals); it also answers
// arch_prctl(ARCH_SET_FS) and set_tid_address while no family binds them, and keeps what
// the program writes to 1 and 2.
ProgramRun run_program(const lib::Vec<lib::String>& args) {
  auto s = kcore::mm::new_user_aspace_empty().unwrap();
  (void)kcore::mm::copy_from_kernel(s).unwrap();
  AddrSpaceRef space = AddrSpaceRef::make(std::move(s));
  lib::Vec<lib::String> envs;
  auto loaded =
      kcore::mm::load_user_app(*space->lock(), args[0].as_str(), args.as_slice(), envs.as_slice());
  if (loaded.is_err()) {
    (void)klogger::print_fmt("cannot load {}: {:?}\n", args[0], loaded.unwrap_err());
    return ProgramRun{};
  }
  const kcore::mm::UserEntry e = *loaded;
  ProgramRun run;
  ktask::TaskRef task = ktask::TaskInner::make(
      [&run, e] {
        ktask::TaskInner& me = ktask::current();
        kcore::task::Thread& th = kcore::task::as_thread(me);
        const auto& tsm = th.signal();
        UserContext c = UserContext::make(e.entry, e.sp, 0);
        while (!th.pending_exit()) {
          const ReturnReason r = c.run();
          ksignal::SyscallRestart restart;
          if (r.tag() == Tag::Syscall) {
            const uint64_t n = c.tf.rax;
            auto keep = [&run](uint64_t buf, uint64_t len) {
              auto text = osvm::heap::load_vec_unsafe(osvm::VirtPtr<uint8_t>(buf), len);
              if (text.is_ok()) {
                const lib::StrView t(reinterpret_cast<const char*>(text->data()), text->len());
                run.out.push_str(t);
                (void)klogger::print_fmt("{}", t);
              }
            };
            if (n == 1 && (c.tf.rdi == 1 || c.tf.rdi == 2)) {
              keep(c.tf.rsi, c.tf.rdx);
              c.tf.rax = c.tf.rdx;
            } else if (n == 20 && (c.tf.rdi == 1 || c.tf.rdi == 2) && c.tf.rdx <= 16) {
              // writev (musl's stdio)
              uint64_t total = 0;
              for (uint64_t i = 0; i < c.tf.rdx; ++i) {
                auto base = osvm::VirtPtr<uint64_t>(c.tf.rsi + 16 * i).read_vm();
                auto len = osvm::VirtPtr<uint64_t>(c.tf.rsi + 16 * i + 8).read_vm();
                if (base.is_err() || len.is_err()) break;
                keep(*base, *len);
                total += *len;
              }
              c.tf.rax = total;
            } else {
              kapi::syscall::dispatch<KernelHandlers>(c);
              if (c.tf.rax == uint64_t(-38) && n == 158 && c.tf.rdi == 0x1002) {
                c.fs_base = c.tf.rsi;  // ARCH_SET_FS
                c.tf.rax = 0;
              } else if (c.tf.rax == uint64_t(-38) && n == 218) {
                th.set_clear_child_tid(c.tf.rdi);
                c.tf.rax = me.id();
              }
            }
            if (n != 15) restart = {true, n};
          } else if (r.tag() == Tag::PageFault) {
            const auto& pf = *r.as_page_fault();
            if (!th.proc_data()->aspace()->lock()->handle_page_fault(pf.addr, pf.access_flags))
              kapi::task::raise_signal_fatal(
                  ksignal::SignalInfo::new_kernel(ksignal::Signo::SIGSEGV));
          } else if (r.tag() == Tag::Exception) {
            kapi::task::raise_signal_fatal(ksignal::SignalInfo::new_kernel(
                kapi::task::exception_signal(r.as_exception()->vector)));
          } else if (r.tag() != Tag::Interrupt) {
            kapi::task::do_exit(0x7f, true);
          }
          if (!tsm->take_block_next_check()) {
            while (!th.pending_exit()) {
              auto sig = tsm->check_signals(c, lib::None, &restart);
              if (sig.is_none()) break;
              const uint8_t num = ksignal::to_num(sig->first.signo());
              if (sig->second == ksignal::SignalOSAction::Terminate ||
                  sig->second == ksignal::SignalOSAction::Stop ||
                  sig->second == ksignal::SignalOSAction::CoreDump)
                kapi::task::do_exit(num, true);
            }
            if (!th.pending_exit()) ksignal::apply_restart(restart, c, false, false);
          }
          me.interrupted().store(false, std::memory_order_release);
        }
        run.status = th.exit_status();
      },
      "mmsig-glibc", kapi::task::USER_KSTACK_SIZE);
  auto pd = osvm::testing::new_test_process(uint32_t(task->id()), space);
  pd->install_slots([](lib::Scope& sc) {
    auto table = kapi::file::new_fd_table();
    {
      auto w = table->write();
      if (kapi::file::add_fake_stdio(**w).is_err()) LIB_PANIC("no stdio");
    }
    sc.set(FD_TABLE, table);
  });
  osvm::testing::attach_thread(task, pd);
  kcore::task::add_task_to_table(task);
  task = ktask::api::spawn_task(std::move(task));
  (void)task->join();
  osvm::testing::end_test_process(pd);
  // The loader's cache keeps the programs' page caches; give them back (64 MiB machines).
  (**kcore::mm::ELF_LOADER).lock()->flush();
  return run;
}

// Inside a thread body: stops the body and records the failing check.
#define STOP_UNLESS(cond)                                                   \
  do {                                                                      \
    if (!(cond)) {                                                          \
      failed_at = __LINE__;                                                 \
      (void)klogger::print_fmt("failed at line {}: {}\n", __LINE__, #cond); \
      return;                                                               \
    }                                                                       \
  } while (0)

lib::Vec<lib::String> strs(std::initializer_list<const char*> l) {
  lib::Vec<lib::String> v;
  for (const char* s : l) v.push(lib::String::from(s));
  return v;
}

}  // namespace

// glibc's and musl's static start-up (TLS, brk, mmap, mprotect of RELRO) and the program's
// checks of malloc, the mapping calls, signals, alarm and pause, and futex answers; the
// programs are on the root disk (tools/mkrootfs).
UNITTEST(test_static_c_library_programs_run_to_their_exit_code) {
  kcore::time::spawn_alarm_task();  // alarm's SIGALRM
  for (const char* path : {"/opt/mmsig/mm-glibc", "/opt/mmsig/mm-musl"}) {
    ProgramRun r = run_program(strs({path}));
    // A failing program's own lines say which of its checks failed.
    if (!r.out.as_str().contains("done 0"))
      (void)klogger::print_fmt("{}: {}\n", path, r.out.as_str());
    UT_ASSERT(r.out.as_str().contains("done 0"));
    UT_ASSERT_EQ(r.status, 0);
  }
  return TestResult::Ok;
}

// File mappings: descriptor 0 maps; the open mode decides (EACCES); msync writes a shared
// mapping's page back to the node; objects without a kernel file are ENODEV.
UNITTEST(test_file_mappings_follow_the_open_mode) {
  Files files;
  uint8_t content[8192];
  for (size_t i = 0; i < sizeof(content); ++i) content[i] = uint8_t('a' + i % 26);
  files.put("/data", lib::Bytes(content, sizeof(content)));
  uint32_t at4096;
  __builtin_memcpy(&at4096, content + 4096, 4);
  int failed_at = 0;
  run_threads(1, [&](size_t) {
    constexpr uint32_t R = 1, W = 2, SHARED = 1, PRIVATE = 2, ANON = 0x20;
    auto add = [](kapi::file::FileLikeRef f) {
      return kapi::file::add_file_like(std::move(f), false).unwrap();
    };
    const int32_t ro =
        add(kapi::file::File::new_(files.open("/data", true, false), false).unwrap());
    const int32_t rw = add(kapi::file::File::new_(files.open("/data", true, true), false).unwrap());
    const int32_t wo =
        add(kapi::file::File::new_(files.open("/data", false, true), false).unwrap());
    const int32_t con = add(lib::Arc<kapi::file::FakeConsole>::make());
    STOP_UNLESS(ro == 0);
    STOP_UNLESS(rc(KernelHandlers::sys_mmap(0, 8192, R | W, SHARED, ro, 0)) == EACCES_);
    STOP_UNLESS(rc(KernelHandlers::sys_mmap(0, 8192, R, SHARED, wo, 0)) == EACCES_);
    STOP_UNLESS(rc(KernelHandlers::sys_mmap(0, 8192, R, PRIVATE, con, 0)) == ENODEV_);
    STOP_UNLESS(rc(KernelHandlers::sys_mmap(0, 8192, R, PRIVATE, 77, 0)) == EBADF_);
    // Shared read-only of a read-only descriptor; WRITE cannot be added later.
    const int64_t a = rc(KernelHandlers::sys_mmap(0, 8192, R, SHARED, ro, 0));
    STOP_UNLESS(!(a <= 0 || read_u32(uint64_t(a) + 4096) != at4096));
    STOP_UNLESS(rc(KernelHandlers::sys_mprotect(uint64_t(a), 8192, R | W)) == EACCES_);
    // A private writable copy of the read-only file does not reach the file.
    const int64_t p = rc(KernelHandlers::sys_mmap(0, 8192, R | W, PRIVATE, ro, 4096));
    STOP_UNLESS(!(p <= 0 || read_u32(uint64_t(p)) != at4096));
    write_u32(uint64_t(p), 0x21212121);
    // A shared writable mapping at offset 4096, written and synced.
    const int64_t s = rc(KernelHandlers::sys_mmap(0, 4096, R | W, SHARED, rw, 4096));
    STOP_UNLESS(s > 0);
    write_u32(uint64_t(s), 0x59585857);  // "WXXY"
    STOP_UNLESS(rc(KernelHandlers::sys_msync(uint64_t(s), 4096, 4)) == 0);
    STOP_UNLESS(rc(KernelHandlers::sys_msync(uint64_t(s), 4096, 5)) == EINVAL_);
    STOP_UNLESS(rc(KernelHandlers::sys_msync(uint64_t(s) + 0x100000, 4096, 4)) == ENOMEM_);
    // The read-only shared mapping sees the same page cache.
    STOP_UNLESS(read_u32(uint64_t(a) + 4096) == 0x59585857);
    // Anonymous shared memory: one set of frames for two mappings is the fork case; here
    // its pages start zeroed and keep what is written.
    const int64_t sh = rc(KernelHandlers::sys_mmap(0, 8192, R | W, SHARED | ANON, -1, 0));
    STOP_UNLESS(!(sh <= 0 || read_u32(uint64_t(sh) + 4096) != 0));
    write_u32(uint64_t(sh), 5);
    STOP_UNLESS(read_u32(uint64_t(sh)) == 5);
    STOP_UNLESS(rc(KernelHandlers::sys_munmap(uint64_t(a), 8192)) == 0);
    STOP_UNLESS(rc(KernelHandlers::sys_munmap(uint64_t(s), 4096)) == 0);
  });
  UT_ASSERT_EQ(failed_at, 0);
  // The node itself (read past the page cache's handles) holds the synced bytes.
  kfs::File f = files.open("/data", true, false);
  uint8_t b[4];
  lib::MutBytes mb(b, 4);
  UT_ASSERT_EQ(f.read_at(mb, 4096).unwrap(), size_t(4));
  UT_ASSERT(b[0] == 'W' && b[1] == 'X' && b[2] == 'X' && b[3] == 'Y');
  return TestResult::Ok;
}

// FIXED_NOREPLACE, brk and mremap from the handlers' side.
UNITTEST(test_mapping_answers) {
  int failed_at = 0;
  run_threads(1, [&](size_t) {
    constexpr uint32_t RW = 3, PRIV_ANON = 0x22, FIXED = 0x10, NOREPLACE = 0x100000;
    const int64_t a = rc(KernelHandlers::sys_mmap(0x20000000, 0x3000, RW, PRIV_ANON, -1, 0));
    STOP_UNLESS(a == 0x20000000);
    STOP_UNLESS(rc(KernelHandlers::sys_mmap(0x20001000, 0x1000, RW, PRIV_ANON | NOREPLACE, -1,
                                            0)) == EEXIST_);
    write_u32(0x20001000, 9);
    STOP_UNLESS(rc(KernelHandlers::sys_mmap(0x20001000, 0x1000, RW, PRIV_ANON | FIXED, -1, 0)) ==
                0x20001000);
    STOP_UNLESS(read_u32(0x20001000) == 0);
    // A mapping never lands in the heap region while room is left elsewhere.
    const int64_t low = rc(KernelHandlers::sys_mmap(0x40010000, 0x1000, RW, PRIV_ANON, -1, 0));
    STOP_UNLESS(!(low >= 0x40000000 && low < 0x60000000));
    // brk in a fresh process (no image loaded): the top starts at 0x40000000.
    STOP_UNLESS(rc(KernelHandlers::sys_brk(0)) == 0x40000000);
    STOP_UNLESS(rc(KernelHandlers::sys_brk(0x40020001)) == 0x40020001);
    write_u32(0x40020000, 1);
    STOP_UNLESS(rc(KernelHandlers::sys_brk(0x60000001)) == 0x40020001);
    STOP_UNLESS(rc(KernelHandlers::sys_brk(0x40010000)) == 0x40010000);
    STOP_UNLESS(rc(KernelHandlers::sys_mincore(0x40010000, 4096, 0x20000000)) == ENOMEM_);
    // mremap of an unmapped address; of a page that moves, keeping its bytes.
    STOP_UNLESS(rc(KernelHandlers::sys_mremap(0x30000000, 4096, 8192, 1, 0)) == EFAULT_);
    write_u32(0x20002000, 0xabcd);
    // Without MAYMOVE the page grows in place while the next pages are free; once they are
    // taken, only a move can grow it.
    STOP_UNLESS(rc(KernelHandlers::sys_mremap(0x20002000, 4096, 8192, 0, 0)) == 0x20002000);
    STOP_UNLESS(rc(KernelHandlers::sys_mremap(0x20002000, 8192, 4096, 0, 0)) == 0x20002000);
    STOP_UNLESS(rc(KernelHandlers::sys_mmap(0x20003000, 0x1000, RW, PRIV_ANON | FIXED, -1, 0)) ==
                0x20003000);
    STOP_UNLESS(rc(KernelHandlers::sys_mremap(0x20002000, 4096, 8192, 0, 0)) == ENOMEM_);
    const int64_t m = rc(KernelHandlers::sys_mremap(0x20002000, 4096, 3 * 4096, 1, 0));
    STOP_UNLESS(!(m <= 0 || read_u32(uint64_t(m)) != 0xabcd || read_u32(uint64_t(m) + 8192) != 0));
    STOP_UNLESS(rc(KernelHandlers::sys_mincore(0x20002000, 4096, 0x20000000)) == ENOMEM_);
  });
  UT_ASSERT_EQ(failed_at, 0);
  return TestResult::Ok;
}

// Futex waits between threads of one process: WAKE wakes the earliest waiter, REQUEUE
// moves the rest to another word, WAKE_BITSET wakes only matching bitsets, a time-out and
// a changed word end a wait without a wake.
UNITTEST(test_futex_between_threads) {
  constexpr uint64_t W1 = 0x50000000, W2 = 0x50000004, OUT = 0x50000100;
  std::atomic<int> waiting{0};
  std::atomic<int> woke{0};
  int failed_at = 0;
  run_threads(5, [&](size_t i) {
    if (i == 0) {
      kcore::task::ProcessData& pd = *kcore::task::as_thread(ktask::current()).proc_data();
      auto sp = pd.aspace();
      {
        auto g = sp->lock();
        (void)g->map(
            VirtAddr(W1), 4096, PagingFlags::READ | PagingFlags::WRITE | PagingFlags::USER, true,
            memspace::Backend::new_cow(VirtAddr(W1), page_table::PageSize::Size4K, lib::None));
      }
      // Errors before anything waits.
      STOP_UNLESS(rc(KernelHandlers::sys_futex(W1, 0, 1, 0, 0, 0)) == EAGAIN_);
      kapi::time::Timespec zero{0, 0};
      (void)osvm::VirtMutPtr<kapi::time::Timespec>(OUT).write_vm(zero);
      STOP_UNLESS(rc(KernelHandlers::sys_futex(W1, 0, 0, OUT, 0, 0)) == ETIMEDOUT_);
      STOP_UNLESS(rc(KernelHandlers::sys_futex(W1, 1, 1, 0, 0, 0)) == 0);
      STOP_UNLESS(rc(KernelHandlers::sys_futex(W1, 4, 1, 1, W2, 5)) == EAGAIN_);  // word is 0
      waiting.store(1);
      // Waiters 1 to 4 queue on W1 (bitsets 1, 2, 1, 2).
      auto queued = [&] {
        auto g = pd.futex_table()->get(kcore::futex::FutexKey::private_(W1));
        return g.is_some() ? (*g)->wq.len() : size_t(0);
      };
      while (waiting.load() < 5 || queued() < 4) ktask::api::yield_now();
      STOP_UNLESS(rc(KernelHandlers::sys_futex(W1, 10, 10, 0, 0, 2)) == 2);  // WAKE_BITSET 2
      while (woke.load() < 2) ktask::api::yield_now();
      // Two left (bitset 1): REQUEUE wakes one, moves one to W2.
      STOP_UNLESS(rc(KernelHandlers::sys_futex(W1, 3, 1, 10, W2, 0)) == 2);
      while (woke.load() < 3) ktask::api::yield_now();
      STOP_UNLESS(rc(KernelHandlers::sys_futex(W1, 1, 10, 0, 0, 0)) == 0);  // W1 is empty
      STOP_UNLESS(rc(KernelHandlers::sys_futex(W2, 1, 10, 0, 0, 0)) == 1);
      while (woke.load() < 4) ktask::api::yield_now();
      return;
    }
    while (waiting.load() < int(i)) ktask::api::yield_now();
    const uint32_t bitset = (i % 2) ? 1 : 2;
    waiting.fetch_add(1);
    // The first poll queues the waiter before the next one starts (one processor).
    auto r = KernelHandlers::sys_futex(W1, 9, 0, 0, 0, bitset);
    if (rc(r) == 0) woke.fetch_add(1);
  });
  UT_ASSERT_EQ(failed_at, 0);
  UT_ASSERT_EQ(woke.load(), 4);
  return TestResult::Ok;
}

// A robust futex whose owner thread dies: the exit walk marks the word FUTEX_OWNER_DIED and
// wakes the waiter, whose FUTEX_WAIT returns EOWNERDEAD; the head set by set_robust_list is
// what get_robust_list reports.
UNITTEST(test_robust_futex_owner_dies) {
  constexpr uint64_t PAGE = 0x51000000, HEAD = PAGE, ENTRY = PAGE + 0x40, WORD = PAGE + 0x80;
  std::atomic<int> step{0};
  int64_t waited = 0;
  int failed_at = 0;
  run_threads(2, [&](size_t i) {
    kcore::task::ProcessData& pd = *kcore::task::as_thread(ktask::current()).proc_data();
    if (i == 0) {
      {
        auto g = pd.aspace()->lock();
        (void)g->map(
            VirtAddr(PAGE), 4096, PagingFlags::READ | PagingFlags::WRITE | PagingFlags::USER, true,
            memspace::Backend::new_cow(VirtAddr(PAGE), page_table::PageSize::Size4K, lib::None));
      }
      // The owner's list: head -> entry -> head, the word 0x40 past the entry.
      const uint32_t tid = uint32_t(ktask::current().id());
      (void)osvm::VirtMutPtr<uint64_t>(HEAD).write_vm(ENTRY);
      (void)osvm::VirtMutPtr<int64_t>(HEAD + 8).write_vm(int64_t(WORD - ENTRY));
      (void)osvm::VirtMutPtr<uint64_t>(HEAD + 16).write_vm(0);
      (void)osvm::VirtMutPtr<uint64_t>(ENTRY).write_vm(HEAD);
      write_u32(WORD, tid);
      STOP_UNLESS(rc(KernelHandlers::sys_set_robust_list(HEAD, 16)) == EINVAL_);
      STOP_UNLESS(rc(KernelHandlers::sys_set_robust_list(HEAD, 24)) == 0);
      STOP_UNLESS(rc(KernelHandlers::sys_get_robust_list(0, PAGE + 0x100, PAGE + 0x108)) == 0);
      STOP_UNLESS(osvm::VirtPtr<uint64_t>(PAGE + 0x100).read_vm().unwrap() == HEAD);
      STOP_UNLESS(osvm::VirtPtr<uint64_t>(PAGE + 0x108).read_vm().unwrap() == 24);
      STOP_UNLESS(rc(KernelHandlers::sys_get_robust_list(999999, PAGE + 0x100, PAGE + 0x108)) ==
                  -3);  // ESRCH
      step.store(1);
      auto queued = [&] {
        auto g = pd.futex_table()->get(kcore::futex::FutexKey::private_(WORD));
        return g.is_some() ? (*g)->wq.len() : size_t(0);
      };
      while (queued() < 1) ktask::api::yield_now();
      STOP_UNLESS(kapi::task::exit_robust_list(HEAD).is_ok());
      while (step.load() < 2) ktask::api::yield_now();
      STOP_UNLESS(read_u32(WORD) == kcore::futex::FUTEX_OWNER_DIED);
      return;
    }
    while (step.load() < 1) ktask::api::yield_now();
    waited = rc(KernelHandlers::sys_futex(WORD, 0, read_u32(WORD), 0, 0, 0));
    step.store(2);
  });
  UT_ASSERT_EQ(failed_at, 0);
  UT_ASSERT_EQ(waited, int64_t{-130});  // EOWNERDEAD
  return TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "kapi::syscall::mmsig::bench"

// The program's benchmark lines (medians of 5 rounds, TSC cycles): mmap + munmap of one
// anonymous page; a 64 MiB anonymous mapping written once per page and unmapped (per
// page); brk grown 4 KiB at a time to 16 MiB with a write per page and shrunk (per page).
UNITTEST(bench_mapping_calls_from_user_mode) {
  // The 64 MiB rounds need the room (the image runs on 64 MiB machines too).
  if (kalloc::global_allocator().available_pages() < (256u << 20) / 4096) {
    (void)klogger::print_fmt("mmsig bench: skipped (less than 256 MiB free)\n");
    return TestResult::Ok;
  }
  kcore::time::spawn_alarm_task();
  ProgramRun r = run_program(strs({"/opt/mmsig/mm-glibc", "bench"}));
  UT_ASSERT(r.out.as_str().contains("BENCH brk16m_grow_touch_shrink"));
  UT_ASSERT_EQ(r.status, 0);
  return TestResult::Ok;
}
