// Self-tests of the thread and process records on real tasks: per-process slots across
// task switches, futex queues between threads, interval timers through the alarm task,
// shared futex keys; and the benchmarks of a futex wake and of a signal to a sleeper.
#include <atomic>

#include "kcore/alarm.h"
#include "kcore/futex_user.h"
#include "kcore/task.h"
#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "kruntime/tick.h"
#include "kspin/spin.h"
#include "ktask/api.h"
#include "ktask/interruptible.h"
#include "ktask/time.h"
#include "ktypes/once.h"
#include "lib/scope_local.h"
#include "memspace/backend.h"
#include "osvm/osvm.h"
#include "user_test_space.h"

#define UNITTEST_MODULE "kcore::tests"

using kcore::futex::FutexKey;
using kcore::task::ProcessDataRef;
using memaddr::VirtAddr;
using memspace::AddrSpaceRef;
using page_table::PagingFlags;
using unittest::TestResult;
using namespace osvm::testing;

namespace {

struct TestSlot {
  uint64_t value = 0;
};

}  // namespace

LIB_SCOPE_LOCAL(TestSlot, TEST_SLOT, TestSlot);

namespace {

// A thread of pd running f, started.
template <class F>
ktask::TaskRef start_thread(const ProcessDataRef& pd, F* f, lib::StrView name) {
  ktask::TaskRef t = ktask::TaskInner::make([f] { (*f)(); }, name, 0x10000);
  attach_thread(t, pd);
  return ktask::api::spawn_task(std::move(t));
}

ProcessDataRef new_process(const AddrSpaceRef& space) {
  static uint32_t next_pid = 5000;
  return new_test_process(next_pid++, space);
}

void ensure_alarm_task() {
  static constinit ktypes::Once<bool> started;
  started.call_once([] {
    kcore::time::spawn_alarm_task();
    return true;
  });
}

template <class T>
T& slot_in(lib::Scope& s, lib::ScopeLocalBase& slot) {
  return *static_cast<T*>(s.get_raw(slot));
}

bool page_present(const AddrSpaceRef& space, uintptr_t va) {
  return space->lock()->page_table().query(VirtAddr(va)).is_ok();
}

}  // namespace

namespace {
struct FakeTeeCtx : kcore::task::TeeSessionCtxTrait {
  explicit FakeTeeCtx(int v) : v(v) {}
  const void* as_any() const override { return this; }
  void* as_any_mut() override { return this; }
  int v;
};
}  // namespace

// The initial values of the two records, and a TEE context offered twice.
UNITTEST(test_records_start_values) {
  bool ok = false;
  ProcessDataRef seen;
  run_in_space(make_test_space(), [&] {
    kcore::task::Thread& t = kcore::task::as_thread(ktask::current());
    seen = t.proc_data();
    ok = t.oom_score_adj() == 200 && t.clear_child_tid() == 0 && t.robust_list_head() == 0 &&
         !t.pending_exit() && !t.is_accessing_user_memory() && t.signal()->blocked().is_empty();
    t.set_tee_session_ctx(lib::Box<FakeTeeCtx>::make(1));
    t.set_tee_session_ctx(lib::Box<FakeTeeCtx>::make(2));
    auto g = t.tee_session_ctx().lock();
    ok = ok && g->is_some() && static_cast<const FakeTeeCtx*>((**g)->as_any())->v == 1;
  });
  UT_ASSERT(ok);
  UT_ASSERT_EQ(seen->umask(), uint32_t(0022));
  UT_ASSERT_EQ(seen->get_heap_top(), uintptr_t(0x40000000));
  UT_ASSERT_EQ(seen->signal()->default_restorer(), uint64_t(0x60001000));
  UT_ASSERT_EQ(seen->rlim().read()->operator[](7).max, uint64_t(1024));
  UT_ASSERT(seen->exit_signal().is_none());
  UT_ASSERT(kcore::task::thread_of(ktask::current()) == nullptr);  // a kernel task
  return TestResult::Ok;
}

// Threads of two processes take turns 1000 times: each sees its process's slot value and
// only its own process's scope is counted as running (so the old task's on_leave ran
// before the new one's on_enter); a kernel task in between sees the global value.
UNITTEST(test_scope_follows_the_running_thread) {
  ProcessDataRef p1 = new_process(make_test_space());
  ProcessDataRef p2 = new_process(make_test_space());
  p1->install_slots([](lib::Scope& s) { s.set(TEST_SLOT, TestSlot{1}); });
  p2->install_slots([](lib::Scope& s) { s.set(TEST_SLOT, TestSlot{2}); });
  TEST_SLOT.get().value = 0;
  uint64_t bad = 0, kernel_bad = 0;
  bool done = false;
  auto body = [&](uint64_t mine, const ProcessDataRef& me, const ProcessDataRef& other) {
    for (int i = 0; i < 1000; ++i) {
      if (TEST_SLOT.get().value != mine || me->scope_running() != 1 || other->scope_running() != 0)
        ++bad;
      ktask::api::yield_now();
    }
  };
  auto f1 = [&] { body(1, p1, p2); };
  auto f2 = [&] { body(2, p2, p1); };
  ktask::TaskRef k = ktask::api::spawn_task(ktask::TaskInner::make(
      [&] {
        while (!done) {
          if (TEST_SLOT.get().value != 0 || lib::active_scope() != nullptr) ++kernel_bad;
          ktask::api::yield_now();
        }
      },
      "scope-kernel", 0x10000));
  ktask::TaskRef t1 = start_thread(p1, &f1, "scope-1");
  ktask::TaskRef t2 = start_thread(p2, &f2, "scope-2");
  (void)t1->join();
  (void)t2->join();
  done = true;
  (void)k->join();
  UT_ASSERT_EQ(bad, uint64_t(0));
  UT_ASSERT_EQ(kernel_bad, uint64_t(0));
  UT_ASSERT_EQ(p1->scope_running() + p2->scope_running(), size_t(0));
  UT_ASSERT_EQ(slot_in<TestSlot>(p1->scope(), TEST_SLOT).value, uint64_t(1));
  UT_ASSERT_EQ(TEST_SLOT.get().value, uint64_t(0));
  UT_ASSERT(slot_in<kcore::task::OpaqueSlot>(p1->scope(), TEE_TA_CTX).value.is_none());
  UT_ASSERT(&slot_in<kcore::task::OpaqueSlot>(p1->scope(), TEE_FD_TABLE) !=
            &slot_in<kcore::task::OpaqueSlot>(p2->scope(), TEE_FD_TABLE));
  end_test_process(p1);
  end_test_process(p2);
  return TestResult::Ok;
}

// Two threads meet on a futex: the waiter sleeps while the word holds 0, the other
// changes the word and wakes it. The second round waits on a page never touched before:
// the word is faulted in outside the queue's lock and the wait completes.
UNITTEST(test_futex_threads_meet) {
  AddrSpaceRef space = make_test_space();
  ProcessDataRef pd = new_process(space);
  for (uintptr_t word : {uintptr_t(DATA + 0x40), uintptr_t(LAZY + 0x2000)}) {
    const bool lazy = word >= LAZY;
    UT_ASSERT_EQ(page_present(space, word), !lazy);
    bool woken = false, queued_seen = false;
    size_t wake_count = 0;
    auto waiter = [&] {
      FutexKey key = FutexKey::new_current(word);
      auto table = pd->futex_table_for(key);
      kcore::futex::FutexGuard g = table->get_or_insert(key);
      woken = ktask::block_on(kcore::futex::wait_word(g->wq, ~0u, word, 0));
    };
    auto waker = [&] {
      FutexKey key = FutexKey::new_current(word);
      auto table = pd->futex_table_for(key);
      for (int i = 0; i < 1000; ++i) {
        auto g = table->get(key);
        if (g.is_some() && !(*g)->wq.is_empty()) {
          queued_seen = true;
          (void)osvm::VirtMutPtr<uint32_t>(word).write_vm(1);
          wake_count = (*g)->wq.wake(1, ~0u);
          break;
        }
        ktask::api::yield_now();
      }
    };
    ktask::TaskRef a = start_thread(pd, &waiter, "futex-waiter");
    ktask::TaskRef b = start_thread(pd, &waker, "futex-waker");
    (void)a->join();
    (void)b->join();
    UT_ASSERT(queued_seen);
    UT_ASSERT_EQ(wake_count, size_t(1));
    UT_ASSERT(woken);
    UT_ASSERT(page_present(space, word));
    UT_ASSERT(pd->futex_table()->is_empty());
  }
  end_test_process(pd);
  return TestResult::Ok;
}

// One shared object mapped at different places (and from different pages) in two
// processes: the same word gets the same key, and a private area gives a private key.
UNITTEST(test_futex_shared_keys) {
  auto pages = memspace::SharedPages::create(0x2000, page_table::PageSize::Size4K);
  UT_ASSERT(pages.is_ok());
  auto shared = lib::Arc<memspace::SharedPages>::make(std::move(*pages));
  const PagingFlags RW = PagingFlags::USER | PagingFlags::READ | PagingFlags::WRITE;
  AddrSpaceRef a = make_test_space(), b = make_test_space();
  UT_ASSERT(a->lock()
                ->map(VirtAddr(0x30000000), 0x2000, RW, false,
                      memspace::Backend::new_shared(VirtAddr(0x30000000), shared))
                .is_ok());
  // B maps only the object's second page, at 0x50001000.
  UT_ASSERT(b->lock()
                ->map(VirtAddr(0x50001000), 0x1000, RW, false,
                      memspace::Backend::new_shared(VirtAddr(0x50000000), shared))
                .is_ok());
  FutexKey ka{}, kb{}, kp{};
  run_in_space(a, [&] {
    ka = FutexKey::new_current(0x30001010);
    kp = FutexKey::new_current(DATA);
  });
  run_in_space(b, [&] { kb = FutexKey::new_current(0x50001010); });
  UT_ASSERT(ka.kind == FutexKey::Kind::Shared);
  UT_ASSERT(ka == kb);
  UT_ASSERT_EQ(ka.offset, uint64_t(0x1010));
  UT_ASSERT(kp == FutexKey::private_(DATA));
  auto& reg = kcore::futex::shared_futex_tables();
  UT_ASSERT(lib::Arc<kcore::futex::FutexTable>::ptr_eq(reg.get_or_insert(ka.region),
                                                       reg.get_or_insert(kb.region)));
  return TestResult::Ok;
}

// A one-second Real timer armed by a thread that then sleeps is delivered by the alarm
// task and ends the five-second sleep after about a second (judged by the clock: a busy
// host delivers fewer ticks).
UNITTEST(test_real_timer_interrupts_sleep) {
  ensure_alarm_task();
  uint64_t ticks = 0, elapsed_ms = 0;
  bool interrupted = false, pending = false;
  run_in_space(make_test_space(), [&] {
    kcore::task::Thread& t = kcore::task::as_thread(ktask::current());
    {
      auto tm = t.time().try_borrow_mut();
      (*tm)->set_state(kcore::time::TimerState::Kernel, [](ksignal::Signo) {});
      (void)(*tm)->set_itimer(kcore::time::ITimerType::Real, 0, 1000000000).unwrap();
    }
    const uint64_t t0 = kruntime::timer_ticks();
    const uint64_t w0 = kplat::timer::wall().as_nanos();
    auto r = ktask::block_on(
        ktask::interruptible(ktask::sleep(kplat::Duration::from_nanos(5000000000))));
    ticks = kruntime::timer_ticks() - t0;
    elapsed_ms = (kplat::timer::wall().as_nanos() - w0) / 1000000;
    interrupted = r.is_err();
    pending = t.signal()->pending().has(ksignal::Signo::SIGALRM);
  });
  (void)klogger::print_fmt("real timer: sleep ended after {} ticks, {} ms\n", ticks, elapsed_ms);
  UT_ASSERT(interrupted);
  UT_ASSERT(pending);
  UT_ASSERT(elapsed_ms >= 990 && elapsed_ms < 4000);
  return TestResult::Ok;
}

// A kernel task made while a process's thread runs uses whatever tables are loaded, but
// never the process's once they are freed: the process ends and its tables go first, and
// the task still runs (on the kernel's, loaded before the tables went).
UNITTEST(test_kernel_task_made_by_a_process_outlives_its_tables) {
  AddrSpaceRef space = make_test_space();
  const uint64_t process_root = cr3_of(space);
  std::atomic<bool> go{false};
  std::atomic<uint64_t> root_seen{0};
  ktask::TaskRef k;
  run_in_space(space, [&] {
    k = ktask::api::spawn_task(ktask::TaskInner::make(
        [&] {
          while (!go.load()) ktask::block_on(ktask::sleep(ktask::Duration::from_nanos(1000000)));
          root_seen = kcpu::read_cr3() & ~uint64_t(0xfff);
        },
        "from-process", 0x10000));
  });
  // The process is over; once its thread is reaped only this test holds its tables.
  // Behind every Ready task each time, those that used their turn too.
  for (int i = 0; i < 100 && space.strong_count() > 1; ++i) {
    ktask::api::yield_soon();
    kspin::ScopeGuard<kspin::NoPreempt> point;  // its release is the switch
  }
  UT_ASSERT_EQ(space.strong_count(), size_t(1));
  space = AddrSpaceRef();
  go = true;
  UT_ASSERT_EQ(k->join(), 0);
  UT_ASSERT(ktask::TaskContext::kernel_root() != 0);
  UT_ASSERT(root_seen.load() != process_root);
  return TestResult::Ok;
}

#undef UNITTEST_MODULE
#define UNITTEST_MODULE "kcore::bench"

// From a futex wake to the woken waiter running (the wake, the switch, the waiter's poll).
UNITTEST(bench_futex_wake_to_waiter) {
  constexpr int N = 2000;
  ProcessDataRef pd = new_process(make_test_space());
  uint64_t t0 = 0, total = 0;
  auto waiter = [&] {
    FutexKey key = FutexKey::new_current(DATA);
    kcore::futex::FutexGuard g = pd->futex_table_for(key)->get_or_insert(key);
    for (int i = 0; i < N; ++i) {
      (void)ktask::block_on(kcore::futex::wait_word(g->wq, ~0u, DATA, 0));
      total += kcpu::rdtsc() - t0;
    }
  };
  auto waker = [&] {
    FutexKey key = FutexKey::new_current(DATA);
    auto table = pd->futex_table_for(key);
    for (int i = 0; i < N;) {
      auto g = table->get(key);
      if (g.is_none() || (*g)->wq.is_empty()) {
        ktask::api::yield_now();
        continue;
      }
      t0 = kcpu::rdtsc();
      (void)(*g)->wq.wake(1, ~0u);
      ++i;
      ktask::api::yield_now();
    }
  };
  ktask::TaskRef a = start_thread(pd, &waiter, "bench-waiter");
  ktask::TaskRef b = start_thread(pd, &waker, "bench-waker");
  (void)a->join();
  (void)b->join();
  end_test_process(pd);
  (void)klogger::print_fmt("kcore bench: futex wake until the waiter runs: {} cycles\n", total / N);
  return TestResult::Ok;
}

// From sending a signal to the thread of an interruptible sleeper to the sleeper running.
UNITTEST(bench_signal_to_sleeper) {
  constexpr int N = 2000;
  ProcessDataRef pd = new_process(make_test_space());
  uint64_t t0 = 0, total = 0;
  int interrupted = 0;
  auto sleeper = [&] {
    for (int i = 0; i < N; ++i) {
      auto r = ktask::block_on(
          ktask::interruptible(ktask::sleep(kplat::Duration::from_nanos(10000000000))));
      total += kcpu::rdtsc() - t0;
      if (r.is_err()) ++interrupted;
      (void)kcore::task::current_thread()->signal()->dequeue_signal(ksignal::SignalSet(~0ull));
    }
  };
  ktask::TaskRef s = start_thread(pd, &sleeper, "bench-sleeper");
  for (int i = 0; i < N;) {
    if (!s->is_blocked()) {
      ktask::api::yield_now();
      continue;
    }
    t0 = kcpu::rdtsc();
    kcore::task::send_kernel_signal(*s, ksignal::Signo::SIGUSR1);
    ++i;
    ktask::api::yield_now();
  }
  (void)s->join();
  end_test_process(pd);
  UT_ASSERT_EQ(interrupted, N);
  (void)klogger::print_fmt(
      "kcore bench: signal send until the interruptible sleeper runs: {} cycles\n", total / N);
  return TestResult::Ok;
}
