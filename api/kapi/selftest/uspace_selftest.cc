// Self-tests of user threads on real tasks: the loop, fault signals, handler frames and
// rt_sigreturn through the signal-return page, exit_group across threads, stop and
// continue; and the signal round-trip benchmark.
#include "../../kcore/selftest/test_process.h"
#include "kalloc/kalloc.h"
#include "kapi/file/fake_console.h"
#include "kapi/file/fd_table.h"
#include "kapi/mm.h"
#include "kapi/signal_trampoline.h"
#include "kapi/task.h"
#include "kcore/mm.h"
#include "kcore/task_table.h"
#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "kplat/memory.h"
#include "ktask/api.h"
#include "ktask/time.h"
#include "memspace/backend.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kapi::task::tests"

extern "C" const uint8_t uspace_programs_start[], uspace_programs_end[], up_int3[], up_ud2[],
    up_div0[], up_write_exit[], up_exit_group7[], up_count[], up_sig_roundtrip[],
    up_sig_bad_stack[], up_sig_loop[], up_futex_wait[];

using kapi::task::UserContext;
using memaddr::VirtAddr;
using page_table::PagingFlags;
using unittest::TestResult;

namespace {

constexpr uintptr_t CODE = 0x400000, DATA = 0x600000, STACK_TOP = 0x7fff0000;

uintptr_t uaddr(const uint8_t* label) { return CODE + uintptr_t(label - uspace_programs_start); }

// A process over a fresh space: the programs, a data page shared with the test (`data`),
// a 16 KiB stack and the signal-return page; stdio on the stand-in console.
struct TestProc {
  memspace::AddrSpaceRef space;
  kcore::task::ProcessDataRef pd;
  volatile uint64_t* data;
  uintptr_t data_page;
  lib::Vec<ktask::TaskRef> tasks;

  static TestProc make(uint32_t pid, const kprocess::ProcessRef* parent = nullptr) {
    TestProc p;
    p.space = osvm::testing::new_user_space();
    auto page = kalloc::global_allocator().alloc_pages(1, 0x1000, kalloc::UsageKind::VirtMem);
    if (page.is_err()) LIB_PANIC("no page for the test");
    p.data_page = *page;
    __builtin_memset(reinterpret_cast<void*>(p.data_page), 0, 0x1000);
    p.data = reinterpret_cast<volatile uint64_t*>(p.data_page);
    const PagingFlags U = PagingFlags::USER, R = PagingFlags::READ, W = PagingFlags::WRITE,
                      X = PagingFlags::EXECUTE;
    auto anon = [] {
      return memspace::Backend::new_cow(VirtAddr(0), page_table::PageSize::Size4K, lib::None);
    };
    {
      auto s = p.space->lock();
      const size_t len = size_t(uspace_programs_end - uspace_programs_start);
      bool ok =
          s->map(VirtAddr(CODE), 0x2000, U | R | X, true, anon()).is_ok() &&
          s->write(VirtAddr(CODE), lib::Slice<const uint8_t>(uspace_programs_start, len)).is_ok() &&
          s->map_linear(VirtAddr(DATA), kplat::memory::v2p(VirtAddr(p.data_page)), 0x1000,
                        U | R | W)
              .is_ok() &&
          s->map(VirtAddr(STACK_TOP - 0x4000), 0x4000, U | R | W, true, anon()).is_ok() &&
          s->map_linear(VirtAddr(kapi::signal::kSignalTrampolineAddr),
                        kplat::memory::v2p(
                            VirtAddr(reinterpret_cast<uintptr_t>(kapi::signal::signal_trampoline))),
                        0x1000, U | R | X)
              .is_ok();
      if (!ok || len > 0x2000) LIB_PANIC("cannot build the test process");
    }
    if (parent == nullptr) {
      p.pd = osvm::testing::new_test_process(pid, p.space);
    } else {
      auto pd = kcore::task::ProcessData::new_(kprocess::Process::fork(*parent, pid), "/test",
                                               lib::Arc<lib::Vec<lib::String>>::make(), p.space,
                                               ksignal::ActionsRef::make(), lib::None);
      if (pd.is_err()) LIB_PANIC("no memory for a test process");
      p.pd = std::move(pd).unwrap();
    }
    p.pd->install_slots([](lib::Scope& sc) {
      auto table = kapi::file::new_fd_table();
      {
        auto w = table->write();
        if (kapi::file::add_fake_stdio(**w).is_err()) LIB_PANIC("no stdio");
      }
      sc.set(FD_TABLE, table);
    });
    return p;
  }

  // A thread starting at `prog` with rdi = arg.
  ktask::TaskRef add_thread(const uint8_t* prog, uint64_t arg = 0) {
    UserContext c = UserContext::make(uaddr(prog), STACK_TOP - 0x1000 * tasks.len(), arg);
    auto t = kapi::task::new_user_task("uspace-test", c, 0);
    if (t.is_err()) LIB_PANIC("no user task");
    ktask::TaskRef task = std::move(*t);
    osvm::testing::attach_thread(task, pd);
    kcore::task::add_task_to_table(task);
    tasks.push(task);
    return task;
  }
  void start() {
    for (auto& t : tasks) t = ktask::api::spawn_task(std::move(t));
  }
  // Stopped with every thread parked: the stop has been reported by then (the stopping
  // thread records the status and tells the parent before it parks).
  bool parked() const {
    if (!pd->is_stopped()) return false;
    for (const auto& t : tasks)
      if (!t->is_blocked()) return false;
    return true;
  }
  // The first thread's task exit code once all have ended.
  int32_t join() {
    int32_t first = 0;
    for (size_t i = 0; i < tasks.len(); ++i) {
      const int32_t c = tasks[i]->join();
      if (i == 0) first = c;
    }
    return first;
  }
  void end() {
    tasks.clear();
    pd->proc()->free();
    kalloc::global_allocator().dealloc_pages(data_page, 1, kalloc::UsageKind::VirtMem);
  }
};

uint32_t next_pid = 0x7000;

// Runs one program as a one-thread process: (task exit code, wait status).
struct Outcome {
  int32_t code;
  int32_t status;
  uint64_t data64;
};
Outcome run_program(const uint8_t* prog, uint64_t arg = 0) {
  TestProc p = TestProc::make(next_pid++);
  p.add_thread(prog, arg);
  p.start();
  Outcome o{p.join(), p.pd->proc()->exit_code(), uint64_t(p.data[8])};
  p.end();
  return o;
}

void sleep_ms(uint64_t ms) {
  ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(ms * 1000000)));
}

// Waits until `done()` holds, at most 3 s: a loaded host can stall the machine far longer
// than the few milliseconds the other threads need.
template <class F>
bool wait_until(F done) {
  for (int i = 0; i < 600 && !done(); ++i) sleep_ms(5);
  return done();
}

}  // namespace

UNITTEST(test_exceptions_end_the_process_with_their_signal) {
  struct Case {
    const uint8_t* prog;
    int32_t sig;
  } cases[] = {{up_int3, 5}, {up_ud2, 4}, {up_div0, 8}};
  for (const Case& c : cases) {
    Outcome o = run_program(c.prog);
    UT_ASSERT_EQ(o.status, c.sig);  // no core is written: no core-dump bit
    UT_ASSERT_EQ(o.code, 128 + c.sig);
  }
  return TestResult::Ok;
}

UNITTEST(test_write_and_exit_status) {
  Outcome o = run_program(up_write_exit);
  UT_ASSERT_EQ(o.status, 11 << 8);
  UT_ASSERT_EQ(o.code, 11);
  return TestResult::Ok;
}

UNITTEST(test_handler_round_trip_through_the_return_page) {
  Outcome o = run_program(up_sig_roundtrip);
  if (o.code != 0)
    (void)klogger::print_fmt("round trip: check {} failed, handler {}\n", o.code, o.data64);
  UT_ASSERT_EQ(o.code, 0);
  UT_ASSERT_EQ(o.data64, uint64_t(0));
  return TestResult::Ok;
}

UNITTEST(test_unmapped_stack_at_delivery_is_sigsegv) {
  Outcome o = run_program(up_sig_bad_stack);
  UT_ASSERT_EQ(o.status, 11);
  return TestResult::Ok;
}

UNITTEST(test_exit_group_keeps_the_callers_status) {
  TestProc p = TestProc::make(next_pid++);
  p.add_thread(up_count);
  p.add_thread(up_count);
  p.add_thread(up_exit_group7);
  p.start();
  (void)p.join();
  UT_ASSERT_EQ(p.pd->proc()->exit_code(), 7 << 8);
  UT_ASSERT(p.pd->proc()->is_zombie());
  UT_ASSERT_EQ(p.tasks[0]->exit_code(), 128 + 9);
  UT_ASSERT_EQ(p.tasks[2]->exit_code(), 7);
  p.end();
  return TestResult::Ok;
}

UNITTEST(test_stop_parks_and_continue_resumes) {
  TestProc p = TestProc::make(next_pid++);
  p.add_thread(up_count);
  p.add_thread(up_count);
  p.start();
  const uint32_t pid = p.pd->pid();
  auto send = [&](ksignal::Signo s) {
    return kcore::task::send_signal_to_process(pid, ksignal::SignalInfo::new_kernel(s));
  };
  UT_ASSERT(wait_until([&] { return p.data[0] > 0; }));
  UT_ASSERT(send(ksignal::Signo::SIGSTOP).is_ok());
  UT_ASSERT(wait_until([&] { return p.parked(); }));
  UT_ASSERT_EQ(p.pd->take_job_status(), (19 << 8) | 0x7f);
  const uint64_t parked = p.data[0];
  sleep_ms(50);
  const uint64_t still = p.data[0];
  UT_ASSERT_EQ(still, parked);
  UT_ASSERT(send(ksignal::Signo::SIGCONT).is_ok());
  UT_ASSERT(wait_until([&] { return !p.pd->is_stopped() && p.data[0] > parked; }));
  UT_ASSERT_EQ(p.pd->take_job_status(), 0xffff);
  // A stopped process still dies of SIGKILL.
  UT_ASSERT(send(ksignal::Signo::SIGSTOP).is_ok());
  sleep_ms(20);
  UT_ASSERT(send(ksignal::Signo::SIGKILL).is_ok());
  (void)p.join();
  UT_ASSERT_EQ(p.pd->proc()->exit_code(), 9);
  p.end();
  return TestResult::Ok;
}

// The parent hears of a stop and a continue through SIGCHLD, unless it set SA_NOCLDSTOP.
UNITTEST(test_stop_and_continue_notify_the_parent) {
  using ksignal::Signo;
  TestProc parent = TestProc::make(next_pid++);
  ktask::TaskRef parent_thread = parent.add_thread(up_count);  // registers it; never runs
  for (bool nocldstop : {false, true}) {
    {
      ksignal::SignalAction act;
      act.disposition = {ksignal::SignalDisposition::Kind::Handler, CODE};
      act.flags = ksignal::SignalActionFlags::from_user(
          nocldstop ? ksignal::SignalActionFlags::NOCLDSTOP : 0);
      auto a = parent.pd->signal()->actions()->lock();
      UT_ASSERT(a->set(Signo::SIGCHLD, act).is_ok());
    }
    TestProc child = TestProc::make(next_pid++, &parent.pd->proc());
    child.add_thread(up_count);
    child.start();
    const uint32_t cpid = child.pd->pid();
    auto send = [&](Signo s) {
      return kcore::task::send_signal_to_process(cpid, ksignal::SignalInfo::new_kernel(s));
    };
    auto take_chld = [&]() {
      return parent.pd->signal()->dequeue_signal(ksignal::SignalSet::of(Signo::SIGCHLD));
    };
    UT_ASSERT(wait_until([&] { return child.data[0] > 0; }));
    UT_ASSERT(send(Signo::SIGTSTP).is_ok());
    UT_ASSERT(wait_until([&] { return child.parked(); }));
    auto stopped = take_chld();
    UT_ASSERT_EQ(stopped.is_some(), !nocldstop);
    if (stopped.is_some()) {
      UT_ASSERT_EQ(stopped->code(), ksignal::abi::CLD_STOPPED);
      UT_ASSERT_EQ(stopped->child_status(), 20);
      UT_ASSERT_EQ(stopped->pid(), cpid);
    }
    UT_ASSERT(send(Signo::SIGCONT).is_ok());
    auto continued = take_chld();
    UT_ASSERT_EQ(continued.is_some(), !nocldstop);
    if (continued.is_some()) UT_ASSERT_EQ(continued->code(), ksignal::abi::CLD_CONTINUED);
    UT_ASSERT(send(Signo::SIGKILL).is_ok());
    (void)child.join();
    child.end();
  }
  parent.tasks.clear();
  parent_thread = ktask::TaskRef();
  osvm::testing::end_test_process(parent.pd);
  kalloc::global_allocator().dealloc_pages(parent.data_page, 1, kalloc::UsageKind::VirtMem);
  return TestResult::Ok;
}

// At exit: the clear-child-tid word becomes 0; robust futexes the thread owns get
// FUTEX_OWNER_DIED with FUTEX_WAITERS kept, one owned by another thread is left alone.
UNITTEST(test_exit_clears_child_tid_and_marks_robust_futexes) {
  TestProc p = TestProc::make(next_pid++);
  ktask::TaskRef t = p.add_thread(up_exit_group7);
  const uint32_t tid = uint32_t(t->id());
  volatile uint64_t* d = p.data;
  // Head at DATA + 0x100: two entries at + 0x200 and + 0x240, futex words 8 past them.
  d[0x100 / 8] = DATA + 0x200;
  d[0x108 / 8] = 8;
  d[0x110 / 8] = 0;
  d[0x200 / 8] = DATA + 0x240;
  d[0x208 / 8] = uint64_t(tid) | 0x80000000u;
  d[0x240 / 8] = DATA + 0x100;
  d[0x248 / 8] = tid + 1;
  d[0x300 / 8] = 0x12345678;
  kcore::task::Thread* th = kcore::task::thread_of(*t);
  th->set_robust_list_head(DATA + 0x100);
  th->set_clear_child_tid(DATA + 0x300);
  p.start();
  (void)p.join();
  const uint32_t mine = uint32_t(d[0x208 / 8]), other = uint32_t(d[0x248 / 8]);
  const uint32_t ctid = uint32_t(d[0x300 / 8]);
  UT_ASSERT_EQ(mine, 0xc0000000u);
  UT_ASSERT_EQ(other, tid + 1);
  UT_ASSERT_EQ(ctid, 0u);
  p.end();
  return TestResult::Ok;
}

// A futex wait interrupted by a handled signal: with SA_RESTART it resumes after the
// handler (and ends with the wake), without it the program sees EINTR.
UNITTEST(test_sa_restart_resumes_an_interrupted_wait) {
  for (bool restart : {true, false}) {
    TestProc p = TestProc::make(next_pid++);
    p.add_thread(up_futex_wait, restart ? ksignal::SignalActionFlags::RESTART : 0);
    p.start();
    UT_ASSERT(wait_until([&] {
      return p.pd->futex_table()->get(kcore::futex::FutexKey::private_(DATA)).is_some();
    }));
    UT_ASSERT(kcore::task::send_signal_to_process(
                  p.pd->pid(), ksignal::SignalInfo::new_user(ksignal::Signo::SIGUSR1, 0, 1))
                  .is_ok());
    UT_ASSERT(wait_until([&] {
      return p.data[1] == 1 &&
             (restart ? p.pd->futex_table()->get(kcore::futex::FutexKey::private_(DATA)).is_some()
                      : p.tasks[0]->is_exited());
    }));
    const uint64_t handled = p.data[1];
    UT_ASSERT_EQ(handled, uint64_t(1));
    UT_ASSERT_EQ(p.tasks[0]->is_exited(), !restart);
    if (restart) {
      p.data[0] = 1;
      auto g = p.pd->futex_table()->get(kcore::futex::FutexKey::private_(DATA));
      UT_ASSERT(g.is_some());
      UT_ASSERT_EQ((*g)->wq.wake(1, ~0u), size_t(1));
    }
    const int32_t code = p.join();
    UT_ASSERT_EQ(code, restart ? 0 : 252);  // -EINTR's low byte
    p.end();
  }
  return TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "kcore::task_table::tests"

UNITTEST(test_id_tables_and_senders) {
  using kerrno::KErrorKind;
  auto nsp = [](const auto& r) {
    return r.is_err() && *r.error().to_kind() == KErrorKind::NoSuchProcess;
  };
  UT_ASSERT(nsp(kcore::task::get_task(12345)));
  UT_ASSERT(nsp(kcore::task::get_process_data(12345)));
  UT_ASSERT(nsp(kcore::task::get_process_group(12345)));
  UT_ASSERT(nsp(kcore::task::get_session(12345)));
  const auto term =
      lib::Option<ksignal::SignalInfo>(ksignal::SignalInfo::new_kernel(ksignal::Signo::SIGTERM));
  UT_ASSERT(nsp(kcore::task::send_signal_to_thread(lib::None, 22222, term)));
  UT_ASSERT(nsp(kcore::task::send_signal_to_process(22222, term)));
  UT_ASSERT(nsp(kcore::task::send_signal_to_process_group(22222, term)));

  TestProc p = TestProc::make(next_pid++);
  ktask::TaskRef t1 = p.add_thread(up_count);
  ktask::TaskRef t2 = p.add_thread(up_count);
  const uint32_t pid = p.pd->pid();
  UT_ASSERT_EQ(uint32_t((*kcore::task::get_task(uint32_t(t2->id())))->id()), uint32_t(t2->id()));
  UT_ASSERT_EQ((*kcore::task::get_process_data(pid))->pid(), pid);
  // A thread-group id that is not the thread's process: nothing is sent.
  UT_ASSERT(nsp(kcore::task::send_signal_to_thread(pid + 1, uint32_t(t2->id()), term)));

  // A group made by setpgid is found at once (before any new process joins it).
  auto g = kcore::task::create_process_group(p.pd->proc());
  UT_ASSERT(g.is_ok());
  UT_ASSERT_EQ((*kcore::task::get_process_group(pid))->pgid(), pid);
  // Signal 0: checks only.
  UT_ASSERT(kcore::task::send_signal_to_process_group(pid, lib::None).is_ok());
  p.start();
  UT_ASSERT(kcore::task::send_signal_to_process_group(
                pid, ksignal::SignalInfo::new_kernel(ksignal::Signo::SIGKILL))
                .is_ok());
  (void)p.join();
  UT_ASSERT_EQ(p.pd->proc()->exit_code(), 9);
  p.end();
  return TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "kapi::task::bench"

UNITTEST(bench_signal_round_trip) {
  // Every signal logs at level info (about 20 ms a line on the polled console).
  const uint64_t N = klogger::enabled(klogger::Level::Info) ? 10 : 2000;
  const uint64_t t0 = kcpu::rdtsc();
  Outcome o = run_program(up_sig_loop, N);
  const uint64_t t1 = kcpu::rdtsc();
  UT_ASSERT_EQ(o.code, 0);
  (void)klogger::print_fmt(
      "kapi bench: signal round trip (kill self, handler, sigreturn): {} cycles\n", (t1 - t0) / N);
  return TestResult::Ok;
}

// A process's life without fork (which the system-call layer brings): a new address space
// with its mappings, one thread that calls exit_group at once, its exit, the join and the
// reaping.
UNITTEST(bench_process_create_exit_reap) {
  // Each process logs a few lines at level info (about 20 ms each on the polled console).
  const uint64_t N = klogger::enabled(klogger::Level::Info) ? 3 : 50;
  const uint64_t t0 = kcpu::rdtsc();
  for (uint64_t i = 0; i < N; ++i) {
    Outcome o = run_program(up_exit_group7);
    UT_ASSERT_EQ(o.status, 7 << 8);
  }
  const uint64_t t1 = kcpu::rdtsc();
  (void)klogger::print_fmt(
      "kapi bench: process create (space, mappings, thread) + exit_group + join + reap: {} "
      "cycles\n",
      (t1 - t0) / N);
  return TestResult::Ok;
}

#include "../../kcore/selftest/user_test_space.h"

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "kapi::mm::tests"

// The word-wise user copy stops at the exact first byte it cannot reach, whatever the
// alignment, in both directions.
UNITTEST(test_user_copy_stops_at_the_faulting_byte) {
  return osvm::testing::in_test_space([](const memspace::AddrSpaceRef&) {
    constexpr uintptr_t END = osvm::testing::DATA + 0x1000;  // unmapped from here
    uint8_t buf[200];
    for (size_t reach : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(37), size_t(64)}) {
      for (size_t len : {size_t(15), size_t(16), size_t(100), size_t(200)}) {
        const size_t left = kcore::mm::access_user_memory([&] {
          kcore::task::current_thread()->set_user_access_irqs_on(true);
          return user_copy(buf, reinterpret_cast<const void*>(END - reach), len);
        });
        const size_t want = len > reach ? len - reach : 0;
        UT_ASSERT_EQ(left, want);
        const size_t left_out = kcore::mm::access_user_memory(
            [&] { return user_copy(reinterpret_cast<void*>(END - reach), buf, len); });
        UT_ASSERT_EQ(left_out, want);
      }
    }
    // A full copy with a tail.
    const size_t left = kcore::mm::access_user_memory(
        [&] { return user_copy(buf, reinterpret_cast<const void*>(END - 123), 123); });
    UT_ASSERT_EQ(left, size_t(0));
    return TestResult::Ok;
  });
}

// check_region: alignment, mappings, and the pre-fault of a lazily filled range.
UNITTEST(test_check_region) {
  return osvm::testing::in_test_space([](const memspace::AddrSpaceRef& space) {
    using osvm::testing::LAZY;
    const PagingFlags RW = PagingFlags::READ | PagingFlags::WRITE | PagingFlags::USER;
    auto bad = [](const kerrno::KResult<void>& r) {
      return r.is_err() && *r.error().to_kind() == kerrno::KErrorKind::BadAddress;
    };
    UT_ASSERT(kapi::mm::check_region(osvm::testing::DATA, 8, 16, RW).is_ok());
    UT_ASSERT(bad(kapi::mm::check_region(osvm::testing::DATA + 4, 8, 8, RW)));
    UT_ASSERT(bad(kapi::mm::check_region(osvm::testing::UNMAPPED, 1, 1, RW)));
    UT_ASSERT(bad(kapi::mm::check_region(osvm::testing::CODE, 1, 8, RW)));  // read-only
    UT_ASSERT(bad(kapi::mm::check_region(osvm::testing::DATA + 0xff0, 1, 0x20, RW)));
    auto present = [&](uintptr_t va) {
      return space->lock()->page_table().query(VirtAddr(va)).is_ok();
    };
    UT_ASSERT(!present(LAZY + 0x1000));
    UT_ASSERT(kapi::mm::check_region(LAZY + 0xff8, 8, 0x1010, RW).is_ok());
    UT_ASSERT(present(LAZY) && present(LAZY + 0x1000) && present(LAZY + 0x2000));
    UT_ASSERT(!present(LAZY + 0x3000));
    return TestResult::Ok;
  });
}
