#include "ktask/future.h"

#include <gtest/gtest.h>

#include "counting_waker.h"
#include "host_hooks.h"
#include "ktask/waker_cell.h"

namespace {

using ktask::Context;
using ktask::Pending;
using ktask::Poll;
using ktask::Ready;
using ktask::Waker;

TEST(Waker, CloneWakeAndDropBalance) {
  CountingWaker cw;
  {
    Waker a = cw.make();
    Waker b = a;             // clone
    Waker c = std::move(b);  // move: no clone, b becomes the no-op waker
    EXPECT_TRUE(b.is_noop());
    EXPECT_EQ(cw.clones, 1);
    EXPECT_EQ(cw.live(), 2);
    c.wake_by_ref();
    std::move(c).wake();  // consumes the reference
    EXPECT_TRUE(c.is_noop());
    EXPECT_EQ(cw.wakes, 2);
    EXPECT_EQ(cw.live(), 1);
    Waker d = cw.make();
    d = a;  // drops d's reference, clones a's
    EXPECT_EQ(cw.live(), 2);
    d = std::move(a);  // drops d's reference, takes a's
    EXPECT_EQ(cw.live(), 1);
  }
  EXPECT_EQ(cw.live(), 0);
}

TEST(Waker, WillWakeComparesDataAndOperations) {
  CountingWaker x, y;
  Waker a = x.make(), a2 = x.make(), b = y.make();
  EXPECT_TRUE(a.will_wake(a2));
  EXPECT_FALSE(a.will_wake(b));
  EXPECT_FALSE(a.will_wake(Waker::noop()));
  EXPECT_TRUE(Waker::noop().will_wake(Waker()));
}

// A future that is pending `n` times, then ready with `v`; it wakes its waker each time.
struct CountDown {
  using Output = int;
  int n;
  int v;
  int polls = 0;
  Poll<int> poll(Context& cx) {
    ++polls;
    if (n-- > 0) {
      cx.waker().wake_by_ref();
      return Pending;
    }
    return Ready(v);
  }
};
static_assert(ktask::Future<CountDown>);

TEST(Future, PollFnAndMap) {
  CountingWaker cw;
  Waker w = cw.make();
  Context cx(w);
  int calls = 0;
  auto f = ktask::poll_fn([&](Context&) -> Poll<int> {
    if (++calls < 2) return Pending;
    return Ready(7);
  });
  static_assert(ktask::Future<decltype(f)>);
  EXPECT_TRUE(f.poll(cx).is_pending());
  auto p = f.poll(cx).map([](int v) { return v * 2; });
  ASSERT_TRUE(p.is_ready());
  EXPECT_EQ(std::move(p).take(), 14);
}

TEST(Future, FuseEmptiesAfterCompletion) {
  CountingWaker cw;
  Waker w = cw.make();
  Context cx(w);
  auto f = ktask::fuse(CountDown{1, 5});
  EXPECT_TRUE(f.poll(cx).is_pending());
  EXPECT_FALSE(f.is_terminated());
  auto p = f.poll(cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_EQ(p.value(), 5);
  EXPECT_TRUE(f.is_terminated());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(f.poll(cx).is_pending());
}

TEST(Future, SelectPollsFirstThenSecondAndFirstWinsATie) {
  CountingWaker cw;
  Waker w = cw.make();
  Context cx(w);
  struct Case {
    int a_pending, b_pending;
    bool left;
    int value;
    int b_polls;
  } cases[] = {
      {0, 0, true, 1, 0},   // both ready at once: the first wins, the second is not polled
      {2, 0, false, 2, 1},  // second ready at the first poll
      {1, 3, true, 1, 1},   // first ready at the second poll
      {3, 3, true, 1, 3},   // both ready at the fourth poll: first wins
  };
  for (const auto& c : cases) {
    auto s = ktask::select(CountDown{c.a_pending, 1}, CountDown{c.b_pending, 2});
    Poll<decltype(s)::Output> p = Pending;
    int polls = 0;
    while ((p = s.poll(cx)).is_pending()) ASSERT_LT(++polls, 10);
    EXPECT_EQ(p.value().is_left(), c.left);
    EXPECT_EQ(c.left ? p.value().left_value() : p.value().right_value(), c.value);
    EXPECT_EQ(s.second().polls, c.b_polls);
  }
}

TEST(AtomicWaker, KeepsOneWakerAndReturnsTheDisplacedOne) {
  CountingWaker x, y;
  ktask::AtomicWaker cell;
  {
    Waker wx = x.make(), wy = y.make();
    EXPECT_TRUE(cell.register_waker(wx).is_none());
    // The same waker again: nothing stored twice, nothing displaced.
    EXPECT_TRUE(cell.register_waker(wx).is_none());
    EXPECT_EQ(x.live(), 2);
    auto displaced = cell.register_waker(wy);
    ASSERT_TRUE(displaced.is_some());
    EXPECT_TRUE(displaced->will_wake(wx));
    std::move(*displaced).wake();
    EXPECT_EQ(x.wakes, 1);
    EXPECT_EQ(g_preempt_depth, 0);
  }
  EXPECT_TRUE(cell.wake());
  EXPECT_EQ(y.wakes, 1);
  EXPECT_FALSE(cell.wake());  // emptied by the first wake
  EXPECT_EQ(y.wakes, 1);
  EXPECT_EQ(x.live(), 0);
  EXPECT_EQ(y.live(), 0);
}

}  // namespace
