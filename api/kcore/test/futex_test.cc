#include "kcore/futex.h"

#include <gtest/gtest.h>

#include <vector>

#include "lib/alloc.h"

using namespace kcore::futex;

namespace {

// A waker that counts its wakes.
struct CountingWaker {
  int wakes = 0;
  static const ktask::RawWakerVTable VT;
  ktask::Waker waker() { return ktask::Waker::from_raw(this, &VT); }
};
const ktask::RawWakerVTable CountingWaker::VT = {
    [](const void* d) { return d; },
    [](const void* d) {
      ++const_cast<CountingWaker*>(static_cast<const CountingWaker*>(d))->wakes;
    },
    [](const void* d) {
      ++const_cast<CountingWaker*>(static_cast<const CountingWaker*>(d))->wakes;
    },
    [](const void*) {},
};

template <class F>
ktask::Poll<bool> poll_once(F& f, CountingWaker& w) {
  ktask::Waker k = w.waker();
  ktask::Context cx(k);
  return f.poll(cx);
}

auto always() {
  return [] { return Cond::Wait; };
}

}  // namespace

TEST(FutexQueue, WaitIfWakeRequeue) {
  WaitQueue a, b;
  EXPECT_EQ(a.wake(1, ~0u), 0u);
  EXPECT_EQ(a.requeue(1, b), 0u);
  EXPECT_TRUE(b.is_empty());

  // The condition decides whether the task is queued at all.
  CountingWaker w0;
  auto no = a.wait_if(~0u, [] { return Cond::NoWait; });
  EXPECT_EQ(poll_once(no, w0).take(), false);
  EXPECT_TRUE(a.is_empty());

  CountingWaker w1, w2, w3;
  auto f1 = a.wait_if(0x1, always());
  auto f2 = a.wait_if(0x2, always());
  auto f3 = a.wait_if(0x4, always());
  EXPECT_TRUE(poll_once(f1, w1).is_pending());
  EXPECT_TRUE(poll_once(f2, w2).is_pending());
  EXPECT_TRUE(poll_once(f3, w3).is_pending());
  EXPECT_EQ(a.len(), 3u);
  EXPECT_EQ(a.wake(1, 0x8), 0u);  // no bitset in common
  EXPECT_EQ(a.wake(1, 0x6), 1u);  // the front matching one only
  EXPECT_EQ(w2.wakes, 1);
  EXPECT_EQ(poll_once(f2, w2).take(), true);
  // requeue moves the front waiter with its bitset.
  EXPECT_EQ(a.requeue(1, b), 1u);
  EXPECT_EQ(a.len(), 1u);
  EXPECT_EQ(b.len(), 1u);
  EXPECT_EQ(b.wake(1, 0x4), 0u);
  EXPECT_EQ(b.wake(5, 0x1), 1u);
  EXPECT_EQ(w1.wakes, 1);
  EXPECT_EQ(poll_once(f1, w1).take(), true);
  EXPECT_EQ(a.wake(SIZE_MAX, ~0u), 1u);
}

// A waiter that gives up (time-out) after a requeue leaves the queue holding it now.
TEST(FutexQueue, LeaveAfterRequeue) {
  WaitQueue a, b;
  CountingWaker w1, w2;
  {
    auto f1 = a.wait_if(~0u, always());
    EXPECT_TRUE(poll_once(f1, w1).is_pending());
    auto f2 = a.wait_if(~0u, always());
    EXPECT_TRUE(poll_once(f2, w2).is_pending());
    EXPECT_EQ(a.requeue(2, b), 2u);
    EXPECT_TRUE(a.is_empty());
  }  // both dropped while queued on b
  EXPECT_TRUE(b.is_empty());
  EXPECT_EQ(b.wake(10, ~0u), 0u);
  EXPECT_EQ(w1.wakes + w2.wakes, 0);
}

// A waiter woken but dropped before it saw the wake (a signal ended it at that moment)
// hands the wake to the next waiter.
TEST(FutexQueue, UnseenWakePassedOn) {
  WaitQueue q;
  CountingWaker w1, w2;
  auto f2 = q.wait_if(~0u, always());
  {
    auto f1 = q.wait_if(~0u, always());
    EXPECT_TRUE(poll_once(f1, w1).is_pending());
    EXPECT_TRUE(poll_once(f2, w2).is_pending());
    EXPECT_EQ(q.wake(1, ~0u), 1u);  // takes f1, which is then dropped unpolled
    EXPECT_EQ(w1.wakes, 1);
    EXPECT_EQ(w2.wakes, 0);
  }
  EXPECT_EQ(w2.wakes, 1);
  EXPECT_TRUE(q.is_empty());
  EXPECT_EQ(poll_once(f2, w2).take(), true);
  // A wait that ends after seeing its wake passes nothing on.
  CountingWaker w3, w4;
  auto f4 = q.wait_if(~0u, always());
  {
    auto f3 = q.wait_if(~0u, always());
    EXPECT_TRUE(poll_once(f3, w3).is_pending());
    EXPECT_TRUE(poll_once(f4, w4).is_pending());
    EXPECT_EQ(q.wake(1, ~0u), 1u);
    EXPECT_EQ(poll_once(f3, w3).take(), true);
  }
  EXPECT_EQ(w4.wakes, 0);
  EXPECT_EQ(q.wake(1, ~0u), 1u);
}

// A word that must be faulted in: Retry runs fault_in outside the lock and tests again.
TEST(FutexQueue, RetryAfterFaultIn) {
  WaitQueue q;
  int tries = 0, faults = 0;
  CountingWaker w;
  auto f = q.wait_if(
      ~0u, [&] { return ++tries == 1 ? Cond::Retry : Cond::Wait; },
      [&] {
        ++faults;
        return true;
      });
  EXPECT_TRUE(poll_once(f, w).is_pending());
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(faults, 1);
  EXPECT_EQ(q.wake(1, ~0u), 1u);
  auto g = q.wait_if(
      ~0u, [] { return Cond::Retry; }, [] { return false; });
  EXPECT_EQ(poll_once(g, w).take(), false);  // unreadable: not queued
  EXPECT_TRUE(q.is_empty());
}

TEST(FutexTable, Guards) {
  FutexTable t;
  {
    FutexGuard g1 = t.get_or_insert(FutexKey::private_(4096));
    {
      auto g2 = t.get(FutexKey::private_(4096));
      ASSERT_TRUE(g2.is_some());
      EXPECT_EQ(g2->entry().get(), g1.entry().get());
    }
    EXPECT_FALSE(t.is_empty());
  }
  EXPECT_TRUE(t.get(FutexKey::private_(4096)).is_none());
  EXPECT_TRUE(t.is_empty());

  EXPECT_TRUE(t.get(FutexKey::private_(8192)).is_none());
  {
    FutexGuard a = t.get_or_insert(FutexKey::private_(8192));
    { FutexGuard b = t.get_or_insert(FutexKey::private_(8192)); }
    EXPECT_TRUE(t.get(FutexKey::private_(8192)).is_some());
  }
  EXPECT_TRUE(t.is_empty());
}

// A wait's entry (and a shared word's table) that cannot be made is none, each allocation
// failing in turn, and the table is left as it was; existing ones need no memory.
TEST(FutexTable, EntriesThatCannotBeMade) {
  for (long n = 0; n < 2; ++n) {
    FutexTable t;
    FutexTables reg;
    lib::testing::alloc_fail_after = n;
    EXPECT_TRUE(t.try_get_or_insert(FutexKey::private_(4096)).is_none());
    lib::testing::alloc_fail_after = n;
    EXPECT_TRUE(reg.try_get_or_insert(7).is_none());
    lib::testing::alloc_fail_after = -1;
    EXPECT_TRUE(t.is_empty());
    EXPECT_EQ(reg.len(), 0u);
  }
  FutexTable t;
  FutexGuard g = t.get_or_insert(FutexKey::private_(4096));
  lib::testing::alloc_fail_after = 0;
  auto again = t.try_get_or_insert(FutexKey::private_(4096));
  lib::testing::alloc_fail_after = -1;
  ASSERT_TRUE(again.is_some());
  EXPECT_EQ((*again)->wq.len(), 0u);
  EXPECT_EQ(t.len(), 1u);
}

// An entry with a sleeping waiter stays when the guards go.
TEST(FutexTable, EntryKeptWhileWaiting) {
  FutexTable t;
  CountingWaker w;
  FutexGuard g = t.get_or_insert(FutexKey::private_(0x5000));
  auto f = g->wq.wait_if(~0u, always());
  EXPECT_TRUE(poll_once(f, w).is_pending());
  { FutexGuard waker_side = *t.get(FutexKey::private_(0x5000)); }
  EXPECT_EQ(t.len(), 1u);
  EXPECT_EQ(g->wq.wake(1, ~0u), 1u);
  EXPECT_EQ(poll_once(f, w).take(), true);
}

TEST(FutexTables, SharedRegistryAndSweep) {
  FutexTables reg;
  auto t1 = reg.get_or_insert(1);
  EXPECT_TRUE(lib::Arc<FutexTable>::ptr_eq(t1, reg.get_or_insert(1)));
  t1.reset();
  reg.set_operations(98);
  // The 99th operation does not sweep yet.
  auto t3 = reg.get_or_insert(3);
  EXPECT_EQ(reg.len(), 2u);
  t3.reset();
  // The 100th sweeps unheld empty tables (1 and 3) before inserting key 2.
  auto t2 = reg.get_or_insert(2);
  EXPECT_EQ(reg.operations(), 0u);
  EXPECT_EQ(reg.len(), 1u);
  EXPECT_EQ(t2.strong_count(), 2u);
  // A table with an entry, or one still held, survives the sweep.
  FutexGuard g = t2->get_or_insert(FutexKey::shared(2, 0x10));
  auto t4 = reg.get_or_insert(4);
  reg.set_operations(99);
  (void)reg.get_or_insert(5);
  EXPECT_EQ(reg.len(), 3u);
}
