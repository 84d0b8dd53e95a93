// interruptible, timeout and timeout_at polled by hand, on a fake task's signal state and a
// fake clock whose sleeps are entries of a fake timer list.
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "counting_waker.h"
#include "fake_signal_task.h"
#include "host_hooks.h"
#include "ktask/event.h"
#include "ktask/interruptible.h"
#include "ktask/timeout.h"

using ktask::Context;
using ktask::Duration;
using ktask::Elapsed;
using ktask::Interrupted;
using ktask::Pending;
using ktask::Poll;
using ktask::Ready;
using ktask::Unit;

namespace {

struct FakeCurrent {
  using Handle = FakeSignalTask*;
  static inline FakeSignalTask* task = nullptr;
  static inline int taken = 0;
  static FakeSignalTask* current() {
    ++taken;
    return task;
  }
};

// The clock and its timer list: a sleep adds an entry at its first poll (none when the
// deadline is not later than now) and removes it when dropped.
struct FakeClock {
  static inline Duration t{};
  static inline std::map<int, Duration> timers;
  static inline int next_id = 0;
  static inline int now_reads = 0;

  class Sleep {
   public:
    using Output = Unit;
    explicit Sleep(Duration d) : deadline_(d) {}
    Sleep(Sleep&& o) noexcept : deadline_(o.deadline_), id_(o.id_), started_(o.started_) {
      o.id_ = -1;
    }
    ~Sleep() {
      if (id_ >= 0) timers.erase(id_);
    }
    Poll<Unit> poll(Context&) {
      if (!started_) {
        started_ = true;
        if (deadline_ > t) {
          id_ = next_id++;
          timers[id_] = deadline_;
        }
      }
      if (t >= deadline_) {
        if (id_ >= 0) timers.erase(id_);
        id_ = -1;
        return Ready();
      }
      return Pending;
    }

   private:
    Duration deadline_;
    int id_ = -1;
    bool started_ = false;
  };
  static Duration now() {
    ++now_reads;
    return t;
  }
  static Sleep sleep_until(Duration d) { return Sleep(d); }
};

Duration secs(uint64_t s) { return Duration{s, 0}; }

// A future completing with 5 once `ready` is set; counts its polls.
struct Gate {
  using Output = int;
  bool* ready;
  int* polls;
  Poll<int> poll(Context&) {
    ++*polls;
    if (*ready) return Ready(5);
    return Pending;
  }
};

class Wrappers : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeCurrent::task = &task;
    FakeCurrent::taken = 0;
    FakeClock::t = secs(100);
    FakeClock::timers.clear();
    FakeClock::now_reads = 0;
  }
  FakeSignalTask task;
  CountingWaker cw;
  bool ready = false;
  int polls = 0;
  Gate gate() { return Gate{&ready, &polls}; }
};

// ---- interruptible ----

TEST_F(Wrappers, InterruptibleIsLazy) {
  auto f = ktask::interruptible_with<FakeCurrent>(gate());
  EXPECT_EQ(FakeCurrent::taken, 0);
  task.flag = true;  // a signal before the first poll still ends the wait
  auto w = cw.make();
  Context cx(w);
  auto p = f.poll(cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_TRUE(std::move(p).take().is_err());
  EXPECT_EQ(polls, 0);  // the inner future is not polled
  EXPECT_FALSE(task.flag.load());
}

TEST_F(Wrappers, OneSignalEndsExactlyOneWait) {
  task.flag = true;
  auto w = cw.make();
  Context cx(w);
  auto first = ktask::interruptible_with<FakeCurrent>(gate());
  auto p1 = first.poll(cx);
  ASSERT_TRUE(p1.is_ready());
  EXPECT_EQ(std::move(p1).take().error(), Interrupted{});
  ready = true;
  auto second = ktask::interruptible_with<FakeCurrent>(gate());
  auto p2 = second.poll(cx);
  ASSERT_TRUE(p2.is_ready());
  auto r = std::move(p2).take();
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(*r, 5);
}

TEST_F(Wrappers, SignalWhileWaitingWakesTheWait) {
  auto f = ktask::interruptible_with<FakeCurrent>(gate());
  auto w = cw.make();
  Context cx(w);
  ASSERT_TRUE(f.poll(cx).is_pending());
  task.signal();
  EXPECT_EQ(cw.wakes, 1);
  auto p = f.poll(cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_TRUE(std::move(p).take().is_err());
  EXPECT_EQ(FakeCurrent::taken, 1);  // the task's handle is taken once
}

TEST_F(Wrappers, SignalAtRegistrationIsNotLost) {
  // A signal lands on the first poll just as the wait registers its waker, while the cell
  // still holds the waker of an earlier wait. The wait must end now or be woken; it must
  // not sleep with the signal unseen.
  CountingWaker stale;
  { (void)task.waker.register_waker(stale.make()); }
  task.signal_at_cell = true;
  auto f = ktask::interruptible_with<FakeCurrent>(gate());
  auto w = cw.make();
  Context cx(w);
  auto p = f.poll(cx);
  if (p.is_pending()) {
    ASSERT_GE(cw.wakes, 1) << "the signal was lost";
    p = f.poll(cx);
  }
  ASSERT_TRUE(p.is_ready());
  EXPECT_TRUE(std::move(p).take().is_err());
  EXPECT_FALSE(task.flag.load());
}

// ---- timeout_at / timeout ----

TEST_F(Wrappers, TimeoutAtInnerWinsATie) {
  auto f = ktask::timeout_at<FakeClock>(secs(105), gate());
  auto w = cw.make();
  Context cx(w);
  ASSERT_TRUE(f.poll(cx).is_pending());
  EXPECT_EQ(FakeClock::timers.size(), 1u);
  ready = true;
  FakeClock::t = secs(106);
  auto p = f.poll(cx);
  ASSERT_TRUE(p.is_ready());
  auto r = std::move(p).take();
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(*r, 5);
}

TEST_F(Wrappers, TimeoutAtOutcomes) {
  struct Case {
    const char* what;
    lib::Option<Duration> deadline;
    bool inner_ready_first_poll;
    bool expect_pending;  // after the first poll
    bool expect_elapsed;
    size_t timers_after_first_poll;
  } cases[] = {
      {"deadline passed, inner pending", secs(100), false, false, true, 0},
      {"deadline passed, inner ready", secs(99), true, false, false, 0},
      {"future deadline, inner ready", secs(200), true, false, false, 0},
      {"future deadline, inner pending", secs(200), false, true, false, 1},
      {"no deadline, inner pending", lib::None, false, true, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    ready = c.inner_ready_first_poll;
    polls = 0;
    {
      auto f = ktask::timeout_at<FakeClock>(c.deadline, gate());
      auto w = cw.make();
      Context cx(w);
      auto p = f.poll(cx);
      EXPECT_EQ(polls, 1);
      EXPECT_EQ(FakeClock::timers.size(), c.timers_after_first_poll);
      ASSERT_EQ(p.is_pending(), c.expect_pending);
      if (!c.expect_pending) EXPECT_EQ(std::move(p).take().is_err(), c.expect_elapsed);
    }
    EXPECT_TRUE(FakeClock::timers.empty());  // dropping the wait removes its timer
  }
}

TEST_F(Wrappers, TimeoutAtElapsesAndRemovesTimerOnInnerValue) {
  {
    auto f = ktask::timeout_at<FakeClock>(secs(110), gate());
    auto w = cw.make();
    Context cx(w);
    ASSERT_TRUE(f.poll(cx).is_pending());
    FakeClock::t = secs(110);
    auto p = f.poll(cx);
    ASSERT_TRUE(p.is_ready());
    EXPECT_EQ(std::move(p).take().error(), Elapsed{});
  }
  {
    auto f = ktask::timeout_at<FakeClock>(secs(120), gate());
    auto w = cw.make();
    Context cx(w);
    ASSERT_TRUE(f.poll(cx).is_pending());
    ready = true;
    ASSERT_TRUE(f.poll(cx).is_ready());
    // Completed with the inner value: the timer is gone before the wrapper is dropped.
    EXPECT_TRUE(FakeClock::timers.empty());
  }
}

TEST_F(Wrappers, TimeoutDeadlineFromFirstPollAndOverflow) {
  struct Case {
    const char* what;
    lib::Option<Duration> duration;
    size_t timers;
  } cases[] = {
      {"no duration: no limit", lib::None, 0},
      {"overflowing seconds: no limit", Duration{UINT64_MAX, 0}, 0},
      {"nanosecond carry into full seconds: no limit", Duration{UINT64_MAX - 100, 999999999}, 0},
      {"ordinary", Duration{3, 500}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    FakeClock::t = Duration{100, 1};
    auto f = ktask::timeout<FakeClock>(c.duration, gate());
    EXPECT_EQ(FakeClock::now_reads, 0);  // lazy
    auto w = cw.make();
    Context cx(w);
    FakeClock::t = Duration{101, 1};
    ASSERT_TRUE(f.poll(cx).is_pending());
    EXPECT_EQ(FakeClock::timers.size(), c.timers);
    if (c.timers == 1) {
      EXPECT_EQ(FakeClock::timers.begin()->second, (Duration{104, 501}));
    }
    // Far in the future: only a limited wait elapses.
    FakeClock::t = Duration{UINT64_MAX - 1, 0};
    auto p = f.poll(cx);
    EXPECT_EQ(p.is_ready(), c.timers == 1);
  }
}

TEST_F(Wrappers, TimeoutZeroPollsInnerOnce) {
  for (bool inner_ready : {false, true}) {
    SCOPED_TRACE(inner_ready);
    ready = inner_ready;
    polls = 0;
    auto f = ktask::timeout<FakeClock>(Duration{0, 0}, gate());
    auto w = cw.make();
    Context cx(w);
    auto p = f.poll(cx);
    ASSERT_TRUE(p.is_ready());
    EXPECT_EQ(polls, 1);
    EXPECT_EQ(std::move(p).take().is_ok(), inner_ready);
  }
}

TEST_F(Wrappers, TimeoutAtOfAListenerCountsATieAsNotification) {
  ktask::Event ev;
  ktask::Listener l = ev.listen();
  auto f = ktask::timeout_at<FakeClock>(secs(101), ktask::by_ref(l));
  auto w = cw.make();
  Context cx(w);
  ASSERT_TRUE(f.poll(cx).is_pending());
  EXPECT_EQ(ev.len(), 1u);
  FakeClock::t = secs(102);
  EXPECT_EQ(ev.notify_all(), 1u);
  EXPECT_EQ(cw.wakes, 1);
  auto p = f.poll(cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_TRUE(std::move(p).take().is_ok());
}

TEST_F(Wrappers, InterruptibleTimeoutOrder) {
  // interruptible(timeout(f)): the flag is checked before the deadline is computed.
  task.flag = true;
  auto f = ktask::interruptible_with<FakeCurrent>(ktask::timeout<FakeClock>(secs(1), gate()));
  auto w = cw.make();
  Context cx(w);
  auto p = f.poll(cx);
  ASSERT_TRUE(p.is_ready());
  EXPECT_TRUE(std::move(p).take().is_err());
  EXPECT_EQ(FakeClock::now_reads, 0);
  EXPECT_EQ(polls, 0);
}

}  // namespace
