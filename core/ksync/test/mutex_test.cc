// The mutex and its back-off against the fake task of src/host_sys.h: "other tasks" run
// from the yield and sleep hooks, switching the current id while they do.
#include "ksync/mutex.h"

#include <gtest/gtest.h>

#include <vector>

#include "../src/host_sys.h"
#include "kspin/checks.h"
#include "kspin/lock_rank.h"
#include "ksync/rwlock.h"
#include "ksync/sys.h"
#include "lib/alloc.h"

using ksync::host::fake;

namespace {

// The sleeping locks never allocate: every allocation through the kernel's allocator fails
// while a test runs (the fake's own bookkeeping uses the C++ runtime's).
class Host : public ::testing::Test {
 protected:
  void SetUp() override {
    ksync::host::reset();
    lib::testing::alloc_fail_after = 0;
  }
  void TearDown() override {
    lib::testing::alloc_fail_after = -1;
    ksync::host::reset();
  }
};

// Runs `f` as task `id`.
template <class F>
void as_task(uint64_t id, F&& f) {
  const uint64_t saved = fake().id;
  fake().id = id;
  f();
  fake().id = saved;
}

using SpinSteps = Host;

TEST_F(SpinSteps, PausesThenYieldsThenStops) {
  struct Case {
    ksync::SpinConfig config;
    std::vector<int> pauses_per_step;  // -1: the step yields
  } cases[] = {
      {{10, 3}, {2, 4, 8, -1, -1, -1, -1, -1, -1, -1}},
      {{0, 3}, {}},
      {{3, 0}, {-1, -1, -1}},
      {{4, 5}, {2, 4, 8, 16}},
  };
  for (const auto& c : cases) {
    ksync::host::reset();
    ksync::Spin s(c.config);
    for (size_t i = 0; i < c.pauses_per_step.size(); ++i) {
      const int p0 = fake().pauses, y0 = fake().yields;
      ASSERT_TRUE(s.spin()) << "step " << i;
      if (c.pauses_per_step[i] < 0) {
        EXPECT_EQ(fake().yields - y0, 1);
        EXPECT_EQ(fake().pauses - p0, 0);
      } else {
        EXPECT_EQ(fake().pauses - p0, c.pauses_per_step[i]);
        EXPECT_EQ(fake().yields - y0, 0);
      }
    }
    const int p0 = fake().pauses, y0 = fake().yields;
    EXPECT_FALSE(s.spin());
    EXPECT_FALSE(s.spin());
    EXPECT_EQ(fake().pauses, p0);
    EXPECT_EQ(fake().yields, y0);
  }
}

TEST_F(SpinSteps, ExponentThirtyOnePausesNotAtAll) {
  // Step 30 has the exponent 31: no pause.
  ksync::Spin s(ksync::SpinConfig{40, 40});
  for (int i = 0; i < 30; ++i) {
    // Skip the long steps' pauses by counting only step 30's.
    ASSERT_TRUE(s.spin());
  }
  const int p0 = fake().pauses;
  ASSERT_TRUE(s.spin());
  EXPECT_EQ(fake().pauses, p0);
  // Step 31: exponent 0 (32 mod 32), one pause.
  ASSERT_TRUE(s.spin());
  EXPECT_EQ(fake().pauses, p0 + 1);
}

using MutexHost = Host;

TEST_F(MutexHost, UncontendedLockUnlockAndValues) {
  ksync::Mutex<uint64_t> m(0);
  for (int i = 0; i < 100; ++i) {
    auto g = m.lock();
    *g += 1;
  }
  EXPECT_EQ(*m.lock(), 100u);
  {
    auto g = m.lock();
    *g = UINT64_MAX - 1;
  }
  {
    auto g = m.lock();
    *g += 2;
  }
  EXPECT_EQ(*m.lock(), 0u);
  EXPECT_EQ(fake().pauses + fake().yields + fake().sleeps, 0);
  EXPECT_FALSE(m.is_locked());
}

TEST_F(MutexHost, TryLockByOwnerFailsWithoutPanic) {
  ksync::Mutex<int> m(1);
  {
    auto g = m.try_lock();
    ASSERT_TRUE(g.is_some());
    **g = 7;
    EXPECT_TRUE(m.try_lock().is_none());
    EXPECT_EQ(m.raw().owner_id(), 1u);
  }
  EXPECT_EQ(*m.lock(), 7);
}

TEST_F(MutexHost, CustomConfigTakesAFreeMutexAtOnce) {
  ksync::Mutex<int> m(ksync::raw_init, ksync::SpinConfig{20, 5}, 42);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*m.lock(), 42);
  EXPECT_EQ(fake().pauses + fake().yields, 0);
}

// These tests play several tasks in one function (raw locks taken as one task and released
// as another), which the thread-safety analysis cannot model.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wthread-safety-analysis"

TEST_F(MutexHost, ContendedLockSpinsYieldsThenSleepsUntilUnlock) {
  // Task 2 holds the mutex through all ten back-off steps; task 1 then listens and sleeps,
  // and task 2's unlock (run from the sleep hook) notifies it.
  ksync::RawMutex m;
  as_task(2, [&] { m.lock(); });
  fake().on_sleep = [&] { as_task(2, [&] { m.unlock(); }); };
  m.lock();
  EXPECT_EQ(m.owner_id(), 1u);
  EXPECT_EQ(fake().pauses, 2 + 4 + 8);
  EXPECT_EQ(fake().yields, 7);
  EXPECT_EQ(fake().sleeps, 1);
  m.unlock();
}

TEST_F(MutexHost, ReleasedDuringTheBackOffIsTakenWithoutSleeping) {
  ksync::RawMutex m;
  as_task(2, [&] { m.lock(); });
  fake().on_yield = [&] {
    if (fake().yields == 2) as_task(2, [&] { m.unlock(); });
  };
  m.lock();
  EXPECT_EQ(m.owner_id(), 1u);
  EXPECT_EQ(fake().yields, 2);
  EXPECT_EQ(fake().sleeps, 0);
  m.unlock();
}

TEST_F(MutexHost, BargerTakesTheMutexBeforeTheWokenSleeper) {
  // The unlock notifies the sleeper, but task 3 takes the mutex before the sleeper runs;
  // the sleeper listens again and sleeps until task 3 unlocks.
  ksync::RawMutex m(ksync::SpinConfig{0, 0});
  as_task(2, [&] { m.lock(); });
  fake().on_sleep = [&] {
    if (fake().sleeps == 1) {
      as_task(2, [&] { m.unlock(); });
      as_task(3, [&] { EXPECT_TRUE(m.try_lock()); });
    } else {
      as_task(3, [&] { m.unlock(); });
    }
  };
  m.lock();
  EXPECT_EQ(fake().sleeps, 2);
  EXPECT_EQ(m.owner_id(), 1u);
  m.unlock();
}

// The same race on a hand-over mutex: the unlock hands the mutex to the sleeper, so task 3
// (and the task that unlocked) cannot take it first; the sleeper owns it without sleeping
// again.
TEST_F(MutexHost, HandOverMutexHandsOverToTheWaiter) {
  ksync::RawMutex m(ksync::MutexOrder::HandOver);
  as_task(2, [&] { m.lock(); });
  bool barged = true, relocked = true;
  fake().on_sleep = [&] {
    as_task(2, [&] {
      m.unlock();
      relocked = m.try_lock();
    });
    as_task(3, [&] { barged = m.try_lock(); });
  };
  m.lock();
  EXPECT_FALSE(barged);
  EXPECT_FALSE(relocked);
  EXPECT_EQ(fake().sleeps, 1);
  EXPECT_EQ(m.owner_id(), 1u);
  EXPECT_EQ(m.queued(), 1u);
  m.unlock();
  EXPECT_FALSE(m.is_locked());
  // Free and unwaited: taken at once, and a second try fails.
  as_task(3, [&] {
    EXPECT_TRUE(m.try_lock());
    EXPECT_FALSE(m.try_lock());
    m.unlock();
  });
  EXPECT_DEATH(m.unlock(),
               "assertion `left == right` failed: Task\\(1, \"main\"\\) tried to release mutex "
               "it doesn't own\n  left: 0\n right: 1");
  as_task(4, [&] { m.lock(); });
  as_task(4, [&] { EXPECT_DEATH(m.lock(), "tried to acquire mutex it already owns"); });
  EXPECT_DEATH(m.unlock(), "tried to release mutex it doesn't own\n  left: 4\n right: 1");
  as_task(4, [&] { m.unlock(); });
}

// Only a hand-over unlock that gives the mutex to a waiter ends the unlocking task's slice
// (the waiter runs next); a free hand-over unlock, and a compete unlock with a sleeper, do
// not.
TEST_F(MutexHost, HandOverUnlockToAWaiterYieldsSoon) {
  for (auto order : {ksync::MutexOrder::HandOver, ksync::MutexOrder::Compete}) {
    ksync::host::reset();
    ksync::RawMutex m(order);
    m.lock();
    m.unlock();
    EXPECT_EQ(fake().yields_soon, 0);
    as_task(2, [&] { m.lock(); });
    int at_unlock = -1;
    fake().on_sleep = [&] {
      fake().on_sleep = nullptr;
      as_task(2, [&] { m.unlock(); });
      at_unlock = fake().yields_soon;
    };
    m.lock();
    EXPECT_EQ(fake().sleeps, 1);
    EXPECT_EQ(at_unlock, order == ksync::MutexOrder::HandOver ? 1 : 0);
    m.unlock();
    EXPECT_EQ(fake().yields_soon, at_unlock);
    EXPECT_FALSE(m.is_locked());
  }
}

TEST_F(MutexHost, RelockByOwnerPanics) {
  ksync::RawMutex m;
  fake().id = 5;
  fake().name = "worker";
  m.lock();
  EXPECT_DEATH(m.lock(),
               "assertion `left != right` failed: Task\\(5, \"worker\"\\) tried to acquire mutex "
               "it already owns.\n  left: 5\n right: 5");
  m.unlock();
}

TEST_F(MutexHost, UnlockByNonOwnerPanics) {
  ksync::RawMutex m;
  EXPECT_DEATH(m.unlock(),
               "assertion `left == right` failed: Task\\(1, \"main\"\\) tried to release mutex "
               "it doesn't own\n  left: 0\n right: 1");
  as_task(4, [&] { m.lock(); });
  EXPECT_DEATH(m.unlock(), "tried to release mutex it doesn't own\n  left: 4\n right: 1");
}

TEST_F(MutexHost, ValidatorChecksRankedMutexOrder) {
  kspin::checks::enable();
  ksync::RawMutex low(ksync::MutexRank{10}), low2(ksync::MutexRank{10});
  ksync::RawMutex high(ksync::MutexRank{20}), plain;
  low.lock();
  low2.lock();  // one rank nests
  high.lock();
  plain.lock();
  low.unlock();  // out of order
  plain.unlock();
  high.unlock();
  low2.unlock();
  EXPECT_EQ(fake().held_locks.len(), 0u);
  high.lock();
  EXPECT_DEATH(low.lock(),
               "lock validator: lock order inversion \\(lock 0x[0-9a-f]+\\)\n  taken at "
               ".*mutex_test.cc:[0-9]+:[0-9]+\n  held since .*mutex_test.cc");
  // A hand-over mutex is checked alike.
  ksync::RawMutex fair(ksync::MutexOrder::HandOver, ksync::MutexRank{10});
  EXPECT_DEATH(fair.lock(), "lock validator: lock order inversion");
  high.unlock();
  fair.lock();
  EXPECT_EQ(fake().held_locks.len(), 1u);
  fair.unlock();
  EXPECT_EQ(fake().held_locks.len(), 0u);
  kspin::checks::ENABLED.store(false);
}

// A user-memory copy that may resolve faults stops with both places while a lock of a rank
// faults take is held; copies under UserFaultsOff, and under other locks, pass.
TEST_F(MutexHost, ValidatorChecksUserCopiesUnderFaultLocks) {
  kspin::checks::enable();
  auto& held = fake().held_locks;
  ksync::RawMutex net(ksync::MutexRank{kspin::rank::NET_SERVICE}), plain;
  net.lock();
  plain.lock();
  held.check_user_copy(0x1234);
  plain.unlock();
  net.unlock();
  for (uint8_t rank : {kspin::rank::ADDR_SPACE, kspin::rank::PAGE_CACHE}) {
    ksync::RawMutex m(ksync::MutexRank{rank});
    m.lock();
    {
      ksync::sys::UserFaultsOff off;
      EXPECT_TRUE(ksync::sys::user_faults_off());
      held.check_user_copy(0x1234);
    }
    EXPECT_FALSE(ksync::sys::user_faults_off());
    EXPECT_DEATH(held.check_user_copy(0x1234),
                 "lock validator: user-memory copy under a lock page faults take \\(lock "
                 "0x[0-9a-f]+\\)\n  copied at 0x1234\n  held since .*mutex_test.cc:[0-9]+:[0-9]+");
    m.unlock();
  }
  held.check_user_copy(0x1234);
  kspin::checks::ENABLED.store(false);
}

#pragma clang diagnostic pop

// Code that takes a raw mutex itself is checked by -Wthread-safety: `count` may be touched
// only with `mu` held.
struct Counter {
  ksync::RawMutex mu;
  int count KSPIN_GUARDED_BY(mu) = 0;
  void add() {
    mu.lock();
    ++count;
    mu.unlock();
  }
  int get() {
    if (!mu.try_lock()) return -1;
    const int c = count;
    mu.unlock();
    return c;
  }
};

TEST_F(MutexHost, AnnotatedRawUse) {
  Counter c;
  c.add();
  c.add();
  EXPECT_EQ(c.get(), 2);
}

// The scoped guards as clang's analysis sees them: in this file a missing lock is an error,
// so these compile only because the guards are followed.
#pragma clang diagnostic push
#pragma clang diagnostic error "-Wthread-safety-analysis"
struct Table {
  ksync::Mutex<int> m{0};
  ksync::RwLock<int> rw{0};
  // Callers must hold the locks.
  int bump() KSPIN_REQUIRES(m.raw()) { return ++m.get_mut(); }
  int peek() KSYNC_REQUIRES_SHARED(rw.raw()) { return rw.get_mut(); }
};

TEST_F(MutexHost, ScopedGuardsAreFollowedByTheAnalysis) {
  Table t;
  {
    ksync::MutexLock<int> g(t.m);
    EXPECT_EQ(t.bump(), 1);
    EXPECT_EQ(*g, 1);
    EXPECT_TRUE(t.m.is_locked());
  }
  EXPECT_FALSE(t.m.is_locked());
  {
    ksync::RwLockWrite<int> w(t.rw);
    *w = 5;
  }
  {
    ksync::RwLockRead<int> r(t.rw);
    EXPECT_EQ(t.peek(), 5);
    EXPECT_EQ(*r, 5);
  }
  EXPECT_EQ(t.rw.raw().state(), 0u);
}
#pragma clang diagnostic pop

}  // namespace
