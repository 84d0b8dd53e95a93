#include "ktask/timer_list.h"

#include <gtest/gtest.h>

#include <vector>

#include "counting_waker.h"
#include "lib/alloc.h"

namespace {

using ktask::Duration;
using ktask::TimerKey;
using ktask::TimerNode;
using ktask::TimerRuntime;

constexpr Duration ms(uint64_t v) { return Duration::from_nanos(v * 1000000); }

// A waker that appends its tag to a log when woken.
struct Tagged {
  std::vector<int>* log;
  int tag;
  ktask::Waker make() { return ktask::Waker::from_raw(this, &VTABLE); }
  static Tagged* self(const void* d) { return const_cast<Tagged*>(static_cast<const Tagged*>(d)); }
  static const void* clone(const void* d) { return d; }
  static void wake(const void* d) { self(d)->log->push_back(self(d)->tag); }
  static void drop(const void*) {}
  static constexpr ktask::RawWakerVTable VTABLE{&clone, &wake, &wake, &drop};
};

TEST(Duration, CheckedAndSaturatingAdd) {
  struct Case {
    Duration a, b;
    bool fits;
    Duration sum;
  } cases[] = {
      {{1, 500000000}, {2, 600000000}, true, {4, 100000000}},
      {{UINT64_MAX - 1, 999999999}, {0, 1}, true, {UINT64_MAX, 0}},
      {{UINT64_MAX, 999999999}, {0, 1}, false, ktask::DURATION_MAX},
      {{UINT64_MAX, 0}, {1, 0}, false, ktask::DURATION_MAX},
      {{10, 0}, {UINT64_MAX, 0}, false, ktask::DURATION_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ktask::checked_add(c.a, c.b).is_some(), c.fits);
    EXPECT_EQ(ktask::saturating_add(c.a, c.b), c.sum);
  }
}

TEST(TimerKey, OrdersByDeadlineThenSequence) {
  EXPECT_LT((TimerKey{9, ms(10)}), (TimerKey{0, ms(20)}));
  EXPECT_LT((TimerKey{1, ms(10)}), (TimerKey{2, ms(10)}));
  EXPECT_LT((TimerKey{1, {0, 5}}), (TimerKey{0, {0, 6}}));
}

TEST(TimerRuntime, PastOrPresentDeadlineAddsNothing) {
  TimerRuntime rt;
  TimerNode n;
  EXPECT_FALSE(rt.add(n, ms(100), ms(100)));
  EXPECT_FALSE(rt.add(n, ms(50), ms(100)));
  EXPECT_EQ(rt.next_key(), 0u);
  EXPECT_TRUE(rt.is_empty());
  ASSERT_TRUE(rt.add(n, ms(101), ms(100)));
  EXPECT_EQ(n.key().key, 0u);
  EXPECT_EQ(rt.next_key(), 1u);
  EXPECT_TRUE(rt.remove(n));
}

TEST(TimerRuntime, FiresExpiredInDeadlineThenAdditionOrder) {
  std::vector<int> log;
  Tagged t[5] = {{&log, 0}, {&log, 1}, {&log, 2}, {&log, 3}, {&log, 4}};
  TimerRuntime rt;
  const Duration now = ms(0);
  // Added out of deadline order; 1 and 3 share a deadline.
  Duration deadlines[5] = {ms(30), ms(20), ms(10), ms(20), ms(40)};
  TimerNode nodes[5];
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(rt.add(nodes[i], deadlines[i], now));
    EXPECT_TRUE(rt.set_waker(nodes[i], t[i].make()));
  }
  int clock_reads = 0;
  auto clock = [&](Duration d) {
    return [&clock_reads, d] {
      ++clock_reads;
      return d;
    };
  };
  // A deadline equal to the tick's reading fires on that tick.
  EXPECT_EQ(rt.fire_expired(clock(ms(20))), 3u);
  EXPECT_EQ(log, (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(clock_reads, 1);
  EXPECT_FALSE(rt.contains(nodes[1]));
  EXPECT_TRUE(rt.contains(nodes[0]));
  EXPECT_FALSE(rt.set_waker(nodes[1], t[1].make()));  // fired: the future completes
  EXPECT_EQ(rt.fire_expired(clock(ms(29))), 0u);
  EXPECT_EQ(rt.fire_expired(clock(ms(45))), 2u);
  EXPECT_EQ(log, (std::vector<int>{2, 1, 3, 0, 4}));
  // No pending timer: the clock is not read.
  clock_reads = 0;
  EXPECT_EQ(rt.fire_expired(clock(ms(100))), 0u);
  EXPECT_EQ(clock_reads, 0);
}

TEST(TimerRuntime, SortedInsertionFromEitherEnd) {
  // Deadlines given in an order that inserts at the back, the front and in between; the
  // timers fire sorted by deadline, ties in addition order.
  std::vector<int> log;
  constexpr int N = 8;
  const int order[N] = {50, 10, 70, 10, 30, 80, 0, 50};
  std::vector<Tagged> t;
  for (int i = 0; i < N; ++i) t.push_back({&log, i});
  TimerRuntime rt;
  TimerNode nodes[N];
  for (int i = 0; i < N; ++i) {
    ASSERT_TRUE(rt.add(nodes[i], ms(order[i] + 1), ms(0)));
    EXPECT_TRUE(rt.set_waker(nodes[i], t[i].make()));
  }
  EXPECT_EQ(rt.len(), size_t(N));
  EXPECT_EQ(rt.fire_expired([] { return ms(1000); }), size_t(N));
  EXPECT_EQ(log, (std::vector<int>{6, 1, 3, 4, 0, 7, 2, 5}));
}

TEST(TimerRuntime, RemovedTimerDropsItsWakerUnwokenAndAddingNeverAllocates) {
  CountingWaker cw;
  TimerRuntime rt;
  TimerNode n;
  lib::testing::alloc_fail_after = 0;  // every allocation fails from here on
  ASSERT_TRUE(rt.add(n, ms(10), ms(0)));
  EXPECT_TRUE(rt.set_waker(n, cw.make()));
  lib::testing::alloc_fail_after = -1;
  EXPECT_EQ(cw.live(), 1);
  EXPECT_TRUE(rt.remove(n));
  EXPECT_FALSE(rt.remove(n));
  EXPECT_EQ(cw.live(), 0);
  EXPECT_EQ(rt.fire_expired([] { return ms(20); }), 0u);
  EXPECT_EQ(cw.wakes, 0);
  // A removed node can be added again.
  ASSERT_TRUE(rt.add(n, ms(30), ms(20)));
  EXPECT_EQ(rt.fire_expired([] { return ms(30); }), 1u);
}

TEST(TimerRuntime, AddedButNeverPolledTimerFiresTheNoopWaker) {
  TimerRuntime rt;
  TimerNode n;
  ASSERT_TRUE(rt.add(n, ms(10), ms(0)));
  EXPECT_EQ(rt.fire_expired([] { return ms(10); }), 1u);
  EXPECT_FALSE(rt.contains(n));
}

// A sleep of 25 ms that starts just after a tick on a 10 ms grid is woken by the third
// tick after its start.
TEST(TimerRuntime, TwentyFiveMillisecondsWakeOnTheThirdTick) {
  CountingWaker cw;
  TimerRuntime rt;
  TimerNode n;
  const Duration start = Duration::from_nanos(1000 * 1000000ull + 100000);  // 0.1 ms past a tick
  ASSERT_TRUE(rt.add(n, ktask::saturating_add(start, ms(25)), start));
  EXPECT_TRUE(rt.set_waker(n, cw.make()));
  int tick = 0;
  while (cw.wakes == 0) {
    ++tick;
    Duration at = Duration::from_nanos(1000 * 1000000ull + tick * 10000000ull);
    rt.fire_expired([at] { return at; });
    ASSERT_LT(tick, 10);
  }
  EXPECT_EQ(tick, 3);
}

TEST(TimerRuntime, ForeverNeverFires) {
  TimerRuntime rt;
  TimerNode n;
  const Duration now = ms(5);
  ASSERT_TRUE(rt.add(n, ktask::saturating_add(now, Duration{UINT64_MAX, 999999999}), now));
  EXPECT_EQ(n.key().deadline, ktask::DURATION_MAX);
  EXPECT_EQ(rt.fire_expired([] { return Duration{UINT64_MAX, 999999998}; }), 0u);
  EXPECT_TRUE(rt.contains(n));
  EXPECT_TRUE(rt.remove(n));
}

}  // namespace
