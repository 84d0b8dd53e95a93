// block_on against a fake scheduler: the fake records yields, blocks and unblocks, and
// runs "the other tasks" (a test hook) whenever the task under test gives up the processor.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "host_hooks.h"
#include "ktask/block_on_core.h"
#include "lib/alloc.h"
#include "lib/option.h"

namespace {

enum class State { Running, Ready, Blocked };

// A task record with the kernel's two counts: the strong references keep the task alive,
// the weak ones (wakers among them) the record's memory.
struct FakeTask {
  State state = State::Running;
  ktask::WokeLock wakes{0};
  int strong = 1;
  int weak = 1;  // all strong references together hold one
};

// A counted reference to a fake task.
class FakeRef {
 public:
  FakeRef() = default;
  explicit FakeRef(FakeTask* t) : t_(t) {}
  FakeRef(FakeRef&& o) noexcept : t_(std::exchange(o.t_, nullptr)) {}
  FakeRef& operator=(FakeRef&& o) noexcept {
    std::swap(t_, o.t_);
    return *this;
  }
  ~FakeRef() { reset(); }
  static FakeRef make() { return FakeRef(new FakeTask); }
  FakeTask* get() const { return t_; }
  FakeTask* operator->() const { return t_; }
  void reset() {
    if (t_ != nullptr && --t_->strong == 0) release_weak(t_);
    t_ = nullptr;
  }
  static void release_weak(FakeTask* t) {
    if (--t->weak == 0) delete t;
  }

 private:
  FakeTask* t_ = nullptr;
};

struct Fake {
  using Task = FakeTask;
  using TaskRef = FakeRef;

  static inline FakeRef current_task;
  static inline std::vector<std::string> events;
  // Runs while the task under test is switched away.
  static inline std::function<void()> others;
  static inline int depth_at_block = -1;

  static Task* current() { return current_task.get(); }
  static TaskRef current_ref() { return upgrade(current_task.get()).unwrap(); }
  static ktask::WokeLock& wakes(Task& t) { return t.wakes; }
  static void weak_acquire(Task* t) { ++t->weak; }
  static void weak_release(Task* t) { FakeRef::release_weak(t); }
  static lib::Option<TaskRef> upgrade(Task* t) {
    if (t->strong == 0) return lib::None;
    ++t->strong;
    return FakeRef(t);
  }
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
      current_task->state = State::Ready;
      run_others();
      current_task->state = State::Running;
    }
    void blocked_resched(ktask::WokeGuard woke) {
      depth_at_block = g_preempt_depth;
      current_task->state = State::Blocked;
      { ktask::WokeGuard released = std::move(woke); }
      events.push_back("block");
      run_others();
      // Nothing woke the task: in the kernel it would sleep for good.
      ASSERT_EQ(current_task->state, State::Ready) << "lost wake-up";
      current_task->state = State::Running;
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
    Fake::current_task = FakeRef::make();
    Fake::events.clear();
    lib::testing::alloc_fail_after = -1;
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
    Fake::current_task.reset();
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

TEST_F(BlockOn, EveryPendingPollAfterAConsumedWakeSleepsAgain) {
  // The others wake the task whenever it sleeps: each wake is consumed by the poll after it,
  // and a pending poll with no new wake sleeps (no yield left over from an old wake).
  lib::Option<Waker> stored;
  int polls = 0;
  Fake::others = [&] {
    if (Fake::current_task->state == State::Blocked) stored->wake_by_ref();
  };
  run(ktask::poll_fn([&](Context& cx) -> Poll<ktask::Unit> {
    stored = cx.waker();
    if (++polls == 3) return Ready();
    return Pending;
  }));
  EXPECT_EQ(Fake::events, (Events{"block", "unblock", "block", "unblock"}));
  EXPECT_EQ(Fake::depth_at_block, 2);
}

TEST_F(BlockOn, ManyWakesWhileAsleepCountAsOne) {
  lib::Option<Waker> stored;
  int polls = 0;
  Fake::others = [&] {
    for (int i = 0; i < 5; ++i) stored->wake_by_ref();
  };
  run(ktask::poll_fn([&](Context& cx) -> Poll<ktask::Unit> {
    stored = cx.waker();
    if (++polls == 2) return Ready();
    return Pending;
  }));
  EXPECT_EQ(Fake::events, (Events{"block", "unblock"}));
}

TEST_F(BlockOn, NestedWaitDoesNotHideAWakeFromTheOuterOne) {
  // The inner wait sees the wake meant for the outer one (both use the task's waker); the
  // outer wait must still poll again instead of sleeping.
  lib::Option<Waker> outer_waker;
  int outer_polls = 0;
  run(ktask::poll_fn([&](Context& cx) -> Poll<int> {
    if (++outer_polls == 2) return Ready(2);
    outer_waker = cx.waker();
    int inner_polls = 0;
    run(ktask::poll_fn([&](Context&) -> Poll<int> {
      if (++inner_polls == 1) {
        outer_waker->wake_by_ref();  // the outer wait's event fires during the inner one
        return Pending;
      }
      return Ready(0);
    }));
    return Pending;
  }));
  EXPECT_EQ(Fake::events, (Events{"yield", "yield"}));
}

TEST_F(BlockOn, WakerIsAWeakReferenceToTheTaskAndNeverAllocates) {
  FakeTask* task = Fake::current_task.get();
  lib::Option<Waker> kept;
  int weak_during_poll = 0;
  lib::testing::alloc_fail_after = 0;  // any allocation fails from here on
  run(ktask::poll_fn([&](Context& cx) -> Poll<int> {
    EXPECT_EQ(cx.waker().data(), task);
    weak_during_poll = task->weak;  // the strong ones' and block_on's own waker's
    kept = cx.waker();
    return Ready(0);
  }));
  lib::testing::alloc_fail_after = -1;
  EXPECT_EQ(weak_during_poll, 2);
  EXPECT_EQ(task->weak, 2);  // only the kept copy besides the strong ones
  Waker second = *kept;
  EXPECT_TRUE(second.will_wake(*kept));
  EXPECT_EQ(task->weak, 3);
  // The task still exists and runs: the stale wake changes nothing visible.
  second.wake_by_ref();
  EXPECT_EQ(Fake::events, Events{});
  std::move(second).wake();
  EXPECT_EQ(task->weak, 2);
  // After the task is gone, a wake does nothing at all; the record's memory stays until the
  // last copy goes (ASan checks the use and the leak).
  Fake::current_task.reset();
  kept->wake_by_ref();
  EXPECT_EQ(Fake::events, Events{});
  kept = lib::None;
  Fake::current_task = FakeRef::make();
}

TEST_F(BlockOn, StaleWakerMakesALiveSleepingTaskRunnableOnce) {
  lib::Option<Waker> stale;
  run(ktask::poll_fn([&](Context& cx) -> Poll<int> {
    stale = cx.waker();
    return Ready(1);
  }));
  Fake::current_task->state = State::Blocked;  // the task sleeps in some later wait
  stale->wake_by_ref();
  stale->wake_by_ref();
  EXPECT_EQ(Fake::current_task->state, State::Ready);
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
