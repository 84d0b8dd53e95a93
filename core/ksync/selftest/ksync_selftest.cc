// Self-tests of the sleeping locks, the semaphore, the wait queue and the interruptible
// waits, with real tasks. Every test joins the tasks it spawns before it checks anything.
#include <atomic>

#include "kplat/kplat.h"
#include "kspin/spin.h"
#include "ksync/mutex.h"
#include "ksync/rwlock.h"
#include "ksync/semaphore.h"
#include "ksync/wait_queue.h"
#include "ktask/api.h"
#include "ktask/interruptible.h"
#include "ktask/time.h"
#include "ktask/timeout.h"
#include "lib/vec.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "ksync::tests"

using unittest::TestResult;
using namespace ktask;

namespace {

constexpr size_t STACK = 0x10000;

Duration ms(uint64_t v) { return Duration::from_nanos(v * 1000000ull); }

// Lets every Ready task run until it blocks or finishes (a few rounds of the ready list).
// The caller goes behind every Ready task, those that used their turn too (a plain yield
// keeps the caller ahead of them).
void let_others_run() {
  for (int i = 0; i < 8; ++i) {
    api::yield_soon();
    kspin::ScopeGuard<kspin::NoPreempt> point;  // its release is the switch
  }
}

// Busy work that keeps a critical section open long enough for ticks to land in it.
void busy(uint32_t n) {
  for (volatile uint32_t i = 0; i < n; i = i + 1) {
  }
}

}  // namespace

// ---- Mutex ----

UNITTEST(test_mutex_concurrent_modification) {
  // N tasks add 1000 each through a read, a delay and a write under the mutex. Every 16th
  // increment yields inside the critical section and the delays let the 10 ms tick preempt
  // holders, so the others find the mutex taken; without exclusion increments would be lost.
  constexpr int N = 4;
  constexpr int PER_TASK = 1000;
  ksync::Mutex<uint64_t> m(0);
  std::atomic<int> contended{0};
  TaskRef t[N];
  for (auto& x : t) {
    x = api::spawn_task(TaskInner::make(
        [&] {
          for (int i = 0; i < PER_TASK; ++i) {
            auto g = m.try_lock();
            if (g.is_none()) {
              contended.fetch_add(1);
              g.emplace(m.lock());
            }
            const uint64_t v = **g;
            busy(2000);
            if (i % 16 == 0) api::yield_now();
            **g = v + 1;
          }
        },
        "mutex-add", STACK));
  }
  for (auto& x : t) UT_ASSERT_EQ(x->join(), 0);
  UT_ASSERT_EQ(*m.lock(), uint64_t(N * PER_TASK));
  UT_ASSERT(contended.load() > 0);
  UT_ASSERT(!m.is_locked());
  return TestResult::Ok;
}

UNITTEST(test_mutex_with_custom_spin_config) {
  ksync::Mutex<int> m(ksync::raw_init, ksync::SpinConfig{20, 5}, 42);
  for (int i = 0; i < 3; ++i) UT_ASSERT_EQ(*m.lock(), 42);
  // Contended with the long back-off: the holder sleeps while the other task waits.
  auto g = m.lock();
  std::atomic<bool> got{false};
  TaskRef t = api::spawn_task(TaskInner::make(
      [&] {
        auto g2 = m.lock();
        got = (*g2 == 43);
      },
      "mutex-cfg", STACK));
  block_on(sleep(ms(30)));
  UT_ASSERT(!got.load());
  *g = 43;
  { auto released = std::move(g); }
  UT_ASSERT_EQ(t->join(), 0);
  UT_ASSERT(got.load());
  return TestResult::Ok;
}

UNITTEST(test_mutex_boundary_zero_and_overflow) {
  ksync::Mutex<uint64_t> m(0);
  for (int i = 0; i < 100; ++i) *m.lock() += 1;
  UT_ASSERT_EQ(*m.lock(), 100u);
  *m.lock() = UINT64_MAX - 1;
  *m.lock() += 2;
  UT_ASSERT_EQ(*m.lock(), 0u);
  return TestResult::Ok;
}

UNITTEST(test_mutex_try_lock_success_and_failure) {
  ksync::Mutex<lib::Vec<int>> m;
  {
    auto g = m.try_lock();
    UT_ASSERT(g.is_some());
    (*g)->push(1);
    (*g)->push(2);
    (*g)->push(3);
    UT_ASSERT(m.try_lock().is_none());  // the owner's try_lock fails, no panic
  }
  {
    auto g = m.lock();
    UT_ASSERT_EQ(g->len(), 3u);
    g->push(4);
  }
  auto g = m.lock();
  UT_ASSERT_EQ(g->len(), 4u);
  UT_ASSERT_EQ((*g)[3], 4);
  return TestResult::Ok;
}

// The owner's try_lock is the point of this test; the analysis rightly flags it.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"
UNITTEST(test_mutex_nested_lock_deadlock_detection) {
  // The owner's second lock stops the kernel; here only the detection is checked: the
  // owner id is the task's and a plain unlock frees it again.
  ksync::RawMutex m;
  m.lock();
  const uint64_t owner = m.owner_id();
  const bool relocked = m.try_lock();
  m.unlock();
  UT_ASSERT(!relocked);
  UT_ASSERT_EQ(owner, current().id());
  UT_ASSERT_EQ(m.owner_id(), 0u);
  return TestResult::Ok;
}
#pragma clang diagnostic pop

// A hand-over unlock that gives the mutex to a sleeping waiter switches nowhere itself; at
// the unlocking task's next preemption point the new owner runs before that task goes on.
// An unlock with nobody waiting asks for no switch.
UNITTEST(test_hand_over_unlock_runs_the_new_owner_first) {
  ksync::RawMutex m(ksync::MutexOrder::HandOver);
  std::atomic<int> step{0};
  m.lock();
  TaskRef w = api::spawn_task(TaskInner::make(
      [&] {
        step = 1;
        m.lock();
        step = 2;
        m.unlock();
      },
      "hand-over", STACK));
  while (step.load() == 0) api::yield_now();
  let_others_run();  // the waiter sleeps; the last switch gives this task a fresh slice
  UT_ASSERT_EQ(m.queued(), 2u);
  {
    // Held across the checks: a timer tick's end is a preemption point too, and one that
    // came between the unlock and the checks would run the waiter early. The guard's
    // release is the preemption point looked at.
    kspin::ScopeGuard<kspin::NoPreempt> point;
    m.unlock();
    UT_ASSERT_EQ(step.load(), 1);
    UT_ASSERT(current().need_resched());
  }
  UT_ASSERT_EQ(step.load(), 2);
  UT_ASSERT_EQ(w->join(), 0);
  m.lock();
  m.unlock();
  UT_ASSERT(!current().need_resched());
  return TestResult::Ok;
}

// ---- RwLock ----

UNITTEST(test_rwlock_multiple_readers) {
  ksync::RwLock<int> l(42);
  auto a = l.read();
  auto b = l.read();
  UT_ASSERT_EQ(*a, 42);
  UT_ASSERT_EQ(*b, 42);
  return TestResult::Ok;
}

UNITTEST(test_rwlock_upgradeable_read) {
  ksync::RwLock<int> l(0);
  { UT_ASSERT_EQ(*l.read(), 0); }
  { *l.write() = 100; }
  UT_ASSERT_EQ(*l.read(), 100);
  return TestResult::Ok;
}

UNITTEST(test_rwlock_try_read_and_write) {
  ksync::RwLock<int> l(0);
  {
    auto r = l.read();
    UT_ASSERT(l.try_read().is_some());
    UT_ASSERT(l.try_write().is_none());
  }
  {
    auto w = l.try_write();
    UT_ASSERT(w.is_some());
    **w = 99;
  }
  UT_ASSERT_EQ(*l.read(), 99);
  return TestResult::Ok;
}

UNITTEST(test_rwlock_writer_exclusivity) {
  // Writers mark the value odd while they work (yielding and being preempted inside);
  // readers must never see an odd value, nor two writers overlap.
  ksync::RwLock<uint64_t> l(0);
  std::atomic<int> writers_in{0};
  std::atomic<int> bad{0};
  std::atomic<bool> stop{false};
  TaskRef w[2], r[3];
  for (auto& x : w) {
    x = api::spawn_task(TaskInner::make(
        [&] {
          for (int i = 0; i < 200; ++i) {
            auto g = l.write();
            if (writers_in.fetch_add(1) != 0) bad.fetch_add(1);
            *g += 1;
            busy(1000);
            api::yield_now();
            *g += 1;
            writers_in.fetch_sub(1);
          }
        },
        "rw-writer", STACK));
  }
  for (auto& x : r) {
    x = api::spawn_task(TaskInner::make(
        [&] {
          while (!stop.load()) {
            {
              auto g = l.read();
              if (*g % 2 != 0 || writers_in.load() != 0) bad.fetch_add(1);
            }
            // Yields without the lock: readers that kept it across yields would overlap
            // for good, and readers are admitted even while writers wait.
            api::yield_now();
          }
        },
        "rw-reader", STACK));
  }
  for (auto& x : w) UT_ASSERT_EQ(x->join(), 0);
  stop = true;
  for (auto& x : r) UT_ASSERT_EQ(x->join(), 0);
  UT_ASSERT_EQ(bad.load(), 0);
  UT_ASSERT_EQ(*l.read(), 800u);
  return TestResult::Ok;
}

UNITTEST(test_rwlock_writer_blocks_readers) {
  ksync::RwLock<lib::Vec<int>> l;
  {
    auto w = l.write();
    w->push(1);
    w->push(2);
    w->push(3);
    UT_ASSERT(l.try_read().is_none());
    // A reader task sleeps until the writer releases.
    std::atomic<size_t> seen{0};
    TaskRef t = api::spawn_task(
        TaskInner::make([&] { seen = l.read()->len(); }, "rw-blocked-reader", STACK));
    let_others_run();
    UT_ASSERT(t->is_blocked());
    w->push(4);
    { auto released = std::move(w); }
    UT_ASSERT_EQ(t->join(), 0);
    UT_ASSERT_EQ(seen.load(), 4u);
  }
  auto r = l.read();
  UT_ASSERT_EQ(r->len(), 4u);
  UT_ASSERT_EQ((*r)[0], 1);
  UT_ASSERT_EQ((*r)[3], 4);
  return TestResult::Ok;
}

UNITTEST(test_rwlock_waiting_writer_does_not_block_readers) {
  ksync::RwLock<int> l(0);
  auto r1 = l.read();
  std::atomic<bool> wrote{false};
  TaskRef w = api::spawn_task(TaskInner::make(
      [&] {
        *l.write() = 7;
        wrote = true;
      },
      "rw-waiting-writer", STACK));
  let_others_run();
  UT_ASSERT(w->is_blocked());
  // A new reader gets in while the writer waits, in this task and in another one.
  std::atomic<int> other_read{-1};
  TaskRef r =
      api::spawn_task(TaskInner::make([&] { other_read = *l.read(); }, "rw-late-reader", STACK));
  UT_ASSERT_EQ(r->join(), 0);
  UT_ASSERT_EQ(other_read.load(), 0);
  {
    auto r2 = l.read();
    UT_ASSERT_EQ(*r2, 0);
    { auto released = std::move(r1); }
    let_others_run();
    UT_ASSERT(!wrote.load());  // one reader still holds the lock
  }
  UT_ASSERT_EQ(w->join(), 0);
  UT_ASSERT(wrote.load());
  UT_ASSERT_EQ(*l.read(), 7);
  return TestResult::Ok;
}

// ---- Semaphore ----

UNITTEST(test_semaphore_basic_acquire_release) {
  ksync::Semaphore s(2);
  UT_ASSERT_EQ(s.available_permits(), 2u);
  s.acquire();
  UT_ASSERT_EQ(s.available_permits(), 1u);
  s.acquire();
  UT_ASSERT_EQ(s.available_permits(), 0u);
  s.release();
  UT_ASSERT_EQ(s.available_permits(), 1u);
  s.release();
  UT_ASSERT_EQ(s.available_permits(), 2u);
  return TestResult::Ok;
}

UNITTEST(test_semaphore_try_acquire_boundary) {
  ksync::Semaphore s(1);
  UT_ASSERT(s.try_acquire());
  UT_ASSERT_EQ(s.available_permits(), 0u);
  UT_ASSERT(!s.try_acquire());
  UT_ASSERT_EQ(s.available_permits(), 0u);
  return TestResult::Ok;
}

UNITTEST(test_semaphore_zero_permits) {
  ksync::Semaphore s(0);
  UT_ASSERT_EQ(s.available_permits(), 0u);
  UT_ASSERT(!s.try_acquire());
  // A task waiting for a permit sleeps until one is released.
  std::atomic<bool> got{false};
  TaskRef t = api::spawn_task(TaskInner::make(
      [&] {
        s.acquire();
        got = true;
      },
      "sem-waiter", STACK));
  let_others_run();
  UT_ASSERT(t->is_blocked());
  s.release();
  UT_ASSERT_EQ(t->join(), 0);
  UT_ASSERT(got.load());
  UT_ASSERT_EQ(s.available_permits(), 0u);
  s.release();
  UT_ASSERT(s.try_acquire());
  UT_ASSERT_EQ(s.available_permits(), 0u);
  return TestResult::Ok;
}

UNITTEST(test_semaphore_guard_raii) {
  ksync::Semaphore s(3);
  {
    auto g1 = s.acquire_guard();
    UT_ASSERT_EQ(s.available_permits(), 2u);
    {
      auto g2 = s.acquire_guard();
      UT_ASSERT_EQ(s.available_permits(), 1u);
    }
    UT_ASSERT_EQ(s.available_permits(), 2u);
  }
  UT_ASSERT_EQ(s.available_permits(), 3u);
  return TestResult::Ok;
}

UNITTEST(test_semaphore_multiple_release_overflow) {
  ksync::Semaphore s(2);
  for (int i = 0; i < 3; ++i) s.release();
  UT_ASSERT_EQ(s.available_permits(), 5u);
  for (size_t left = 4;; --left) {
    UT_ASSERT(s.try_acquire());
    UT_ASSERT_EQ(s.available_permits(), left);
    if (left == 0) break;
  }
  UT_ASSERT(!s.try_acquire());
  return TestResult::Ok;
}

// ---- Wait queue ----

UNITTEST(test_wait_queue_notified_and_timed_out) {
  ksync::WaitQueue q;
  // Timed out: nobody notifies.
  const Duration t0 = kplat::timer::wall();
  UT_ASSERT(q.wait_timeout(ms(20)));
  UT_ASSERT(kplat::timer::wall() >= saturating_add(t0, ms(20)));
  UT_ASSERT_EQ(q.waiters(), 0u);
  // Zero duration with nobody notifying: timed out at once.
  UT_ASSERT(q.wait_timeout(Duration{}));
  // A notification with nobody waiting is not remembered.
  q.notify_all(false);
  UT_ASSERT(q.wait_timeout(ms(10)));
  // Notified: three waiters, one with a duration beyond the clock's range (no limit), all
  // woken by one notify_all.
  std::atomic<int> notified{0};
  const Duration durations[3] = {ms(5000), ms(10000), Duration{UINT64_MAX, 999999999}};
  TaskRef t[3];
  for (int i = 0; i < 3; ++i) {
    const Duration d = durations[i];
    t[i] = api::spawn_task(TaskInner::make(
        [&, d] {
          if (!q.wait_timeout(d)) notified.fetch_add(1);
        },
        "wq-waiter", STACK));
  }
  let_others_run();
  UT_ASSERT_EQ(q.waiters(), 3u);
  q.notify_all(true);
  for (auto& x : t) UT_ASSERT_EQ(x->join(), 0);
  UT_ASSERT_EQ(notified.load(), 3);
  UT_ASSERT_EQ(q.waiters(), 0u);
  return TestResult::Ok;
}

// ---- Interruptible waits ----

UNITTEST(test_interruptible_sleep_ended_by_signal) {
  std::atomic<int> outcome{0};  // 1 interrupted, 2 slept to the end
  std::atomic<int> second{0};
  TaskRef t = api::spawn_task(TaskInner::make(
      [&] {
        auto r = block_on(interruptible(sleep(ms(10000))));
        outcome = r.is_err() ? 1 : 2;
        // One signal ends one wait: the next one runs to its end.
        auto r2 = block_on(interruptible(sleep(ms(10))));
        second = r2.is_err() ? 1 : 2;
      },
      "sig-sleeper", STACK));
  let_others_run();
  UT_ASSERT(t->is_blocked());
  const Duration sent = kplat::timer::wall();
  // Signal delivery: the flag, then the waker.
  t->interrupted().store(true);
  (void)t->interrupt_waker().wake();
  UT_ASSERT_EQ(t->join(), 0);
  UT_ASSERT_EQ(outcome.load(), 1);
  UT_ASSERT_EQ(second.load(), 2);
  UT_ASSERT(kplat::timer::wall() < saturating_add(sent, ms(5000)));
  UT_ASSERT(!t->interrupted().load());
  return TestResult::Ok;
}

UNITTEST(test_timeout_of_sleep_and_of_listener) {
  // The inner sleep ends first: its value; the deadline first: Elapsed.
  auto a = block_on(timeout(lib::Option<Duration>(ms(2000)), sleep(ms(10))));
  UT_ASSERT(a.is_ok());
  auto b = block_on(timeout(lib::Option<Duration>(ms(10)), sleep(ms(2000))));
  UT_ASSERT(b.is_err());
  // No limit.
  auto c = block_on(timeout(lib::None, sleep(ms(10))));
  UT_ASSERT(c.is_ok());
  return TestResult::Ok;
}
