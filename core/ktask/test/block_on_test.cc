// block_on against a fake scheduler: the fake records yields, blocks and unblocks, and
// runs "the other tasks" (a test hook) whenever the task under test gives up the processor.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host_hooks.h"
#include "ktask/block_on_core.h"
#include "lib/arc.h"

namespace {

enum class State { Running, Ready, Blocked };

struct FakeTask {
  State state = State::Running;
};

struct Fake {
  using TaskRef = lib::Arc<FakeTask>;
  using WeakRef = lib::Weak<FakeTask>;

  static inline TaskRef current;
  static inline std::vector<std::string> events;
  // Runs while the task under test is switched away.
  static inline std::function<void()> others;
  static inline int depth_at_block = -1;

  static TaskRef current_ref() { return current; }
  static void unblock(TaskRef t) {
    if (t->state != State::Blocked) return;  // still running, or already ready
    t->state = State::Ready;
    events.push_back("unblock");
  }
  static void run_others() {
    if (others) others();
  }

  struct Rq {
    kspin::ScopeGuard<kspin::NoPreemptIrqSave> guard;
    void yield_current() {
      events.push_back("yield");
      current->state = State::Ready;
      run_others();
      current->state = State::Running;
    }
    void blocked_resched(ktask::WokeGuard woke) {
      depth_at_block = g_preempt_depth;
      current->state = State::Blocked;
      *woke = false;
      { ktask::WokeGuard released = std::move(woke); }
      events.push_back("block");
      run_others();
      // Nothing woke the task: in the kernel it would sleep for good.
      ASSERT_EQ(current->state, State::Ready) << "lost wake-up";
      current->state = State::Running;
    }
  };
  static Rq lock_current() { return Rq{}; }
};

template <class F>
auto run(F&& f) {
  return ktask::block_on_with<Fake>(std::forward<F>(f));
}

using ktask::Context;
using ktask::Pending;
using ktask::Poll;
using ktask::Ready;
using ktask::Waker;
using Events = std::vector<std::string>;

class BlockOn : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake::current = lib::Arc<FakeTask>::make();
    Fake::events.clear();
    Fake::others = nullptr;
    Fake::depth_at_block = -1;
    kspin::arch::host_flags = 0x200;
    g_preempt_depth = 0;
  }
  void TearDown() override {
    // The caller's interrupt flag and preemption count survive every call.
    EXPECT_EQ(kspin::arch::host_flags & 0x200, 0x200u);
    EXPECT_EQ(g_preempt_depth, 0);
    Fake::others = nullptr;
    Fake::current.reset();
  }
};

TEST_F(BlockOn, ReadyAtOnceNeitherYieldsNorBlocks) {
  int polls = 0;
  int v = run(ktask::poll_fn([&](Context&) -> Poll<int> {
    ++polls;
    return Ready(42);
  }));
  EXPECT_EQ(v, 42);
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(Fake::events, Events{});
}

TEST_F(BlockOn, FutureThatWakesItselfYieldsInsteadOfSleeping) {
  int polls = 0;
  int v = run(ktask::poll_fn([&](Context& cx) -> Poll<int> {
    if (++polls < 3) {
      cx.waker().wake_by_ref();
      return Pending;
    }
    return Ready(polls);
  }));
  EXPECT_EQ(v, 3);
  EXPECT_EQ(Fake::events, (Events{"yield", "yield"}));
}

TEST_F(BlockOn, WakeWhileBlockedThenOneYieldThenSleep) {
  lib::Option<Waker> stored;
  int polls = 0;
  int wakes_by_others = 0;
  // The other tasks wake the stored waker on their first two turns.
  Fake::others = [&] {
    if (wakes_by_others < 2 && stored.is_some()) {
      ++wakes_by_others;
      stored->wake_by_ref();
    }
  };
  run(ktask::poll_fn([&](Context& cx) -> Poll<ktask::Unit> {
    ++polls;
    stored = cx.waker();
    if (polls == 4) return Ready();
    return Pending;
  }));
  // poll 1 pending: sleep; woken. poll 2 pending: `woke` is still set by that wake, so one
  // yield (during which the others wake it again). poll 3 pending: yield again for that
  // wake. poll 4 ready.
  EXPECT_EQ(Fake::events, (Events{"block", "unblock", "yield", "yield"}));
  EXPECT_EQ(Fake::depth_at_block, 2);
  EXPECT_EQ(polls, 4);
}

TEST_F(BlockOn, SleepAfterAConsumedWakeNeedsANewWake) {
  lib::Option<Waker> stored;
  int polls = 0;
  Fake::others = [&] {
    if (Fake::current->state == State::Blocked) stored->wake_by_ref();
  };
  run(ktask::poll_fn([&](Context& cx) -> Poll<ktask::Unit> {
    stored = cx.waker();
    if (++polls == 4) return Ready();
    return Pending;
  }));
  // poll 1: sleep, woken; poll 2: the wake's flag makes it yield; poll 3: no new wake, so
  // it sleeps again; poll 4 ready.
  EXPECT_EQ(Fake::events, (Events{"block", "unblock", "yield", "block", "unblock"}));
}

TEST_F(BlockOn, ManyWakesWhileAsleepCountAsOne) {
  lib::Option<Waker> stored;
  int polls = 0;
  bool woken = false;
  Fake::others = [&] {
    if (!woken) {
      woken = true;
      for (int i = 0; i < 5; ++i) stored->wake_by_ref();
    }
  };
  run(ktask::poll_fn([&](Context& cx) -> Poll<ktask::Unit> {
    stored = cx.waker();
    if (++polls == 3) return Ready();
    return Pending;
  }));
  EXPECT_EQ(Fake::events, (Events{"block", "unblock", "yield"}));
}

TEST_F(BlockOn, WakerCountsAndCopiesOutlivingTheCall) {
  using KW = ktask::BasicKWaker<Fake>;
  lib::Option<Waker> kept;
  size_t refs_during_poll = 0, refs_with_copy = 0;
  run(ktask::poll_fn([&](Context& cx) -> Poll<int> {
    auto* kw = static_cast<const KW*>(cx.waker().data());
    refs_during_poll = kw->ref_count();  // block_on's own and the context's waker
    kept = cx.waker();
    refs_with_copy = kw->ref_count();
    return Ready(0);
  }));
  EXPECT_EQ(refs_during_poll, 2u);
  EXPECT_EQ(refs_with_copy, 3u);
  auto* kw = static_cast<const KW*>(kept->data());
  EXPECT_EQ(kw->ref_count(), 1u);  // only the kept copy
  Waker second = *kept;
  EXPECT_EQ(kw->ref_count(), 2u);
  // The task still exists and runs: the stale wake changes nothing visible.
  second.wake_by_ref();
  EXPECT_EQ(Fake::events, Events{});
  std::move(second).wake();
  EXPECT_EQ(kw->ref_count(), 1u);
  // After the task is gone, a wake does nothing at all.
  Fake::current.reset();
  kept->wake_by_ref();
  EXPECT_EQ(Fake::events, Events{});
  kept = lib::None;  // frees the KWaker (ASan checks the leak and the use)
  Fake::current = lib::Arc<FakeTask>::make();
}

TEST_F(BlockOn, StaleWakerMakesALiveSleepingTaskRunnableOnce) {
  lib::Option<Waker> stale;
  run(ktask::poll_fn([&](Context& cx) -> Poll<int> {
    stale = cx.waker();
    return Ready(1);
  }));
  Fake::current->state = State::Blocked;  // the task sleeps in some later wait
  stale->wake_by_ref();
  stale->wake_by_ref();
  EXPECT_EQ(Fake::current->state, State::Ready);
  EXPECT_EQ(Fake::events, Events{"unblock"});
}

TEST_F(BlockOn, PollsAnLvalueFutureInPlace) {
  // The future hands its waker to an "interrupt" that fires right after the poll returned
  // pending (here: inside the next poll of a helper), i.e. while the task still runs.
  lib::Option<Waker> irq;
  int polls = 0;
  auto fut = ktask::poll_fn([&](Context& cx) -> Poll<int> {
    ++polls;
    if (polls == 1) {
      irq = cx.waker();
      irq->wake_by_ref();  // arrives before block_on looks at `woke`
      return Pending;
    }
    return Ready(polls);
  });
  EXPECT_EQ(run(fut), 2);  // polled in place (an lvalue future)
  EXPECT_EQ(Fake::events, Events{"yield"});
}

}  // namespace
