#include "kcore/time.h"

#include <gtest/gtest.h>

#include <vector>

#include "host_hooks.h"
#include "ksignal/undef_libc_signals.h"

using namespace kcore::time;
using kcore::testing::arm_fails;
using kcore::testing::arms;
using kcore::testing::fake_now;
using ksignal::Signo;

namespace {

constexpr uint64_t MS = 1000000;

struct Fixture : ::testing::Test {
  void SetUp() override {
    fake_now = 1000 * MS;
    arms.clear();
  }
  std::vector<Signo> poll(TimeManager& tm) {
    std::vector<Signo> got;
    tm.poll([&](Signo s) { got.push_back(s); });
    return got;
  }
};

}  // namespace

TEST(ITimer, Update) {
  struct Case {
    uint64_t interval, remained, elapsed;
    bool fires;
    uint64_t after;
  };
  const Case cases[] = {
      {0, 0, 100, false, 0}, {0, 10, 3, false, 7}, {0, 5, 5, true, 0},
      {4, 5, 6, true, 4},  // overrun by more than a period fires once and reloads
      {4, 5, 100, true, 4},
  };
  for (const Case& c : cases) {
    ITimer t{c.interval, c.remained};
    EXPECT_EQ(t.update(c.elapsed), c.fires);
    EXPECT_EQ(t.remained_ns, c.after);
  }
}

TEST(TimeValue, FromNanos) {
  EXPECT_EQ(time_value_from_nanos(1500000000), (TimeValue{1, 500000000}));
  EXPECT_EQ(time_value_from_nanos(999), (TimeValue{0, 999}));
  EXPECT_EQ(time_value_from_nanos(3000000000), (TimeValue{3, 0}));
  EXPECT_EQ(itimer_signal(ITimerType::Prof), Signo::SIGPROF);
  EXPECT_TRUE(itimer_from_repr(3).is_none());
}

TEST_F(Fixture, FirstPollChargesNothing) {
  TimeManager tm;
  EXPECT_TRUE(poll(tm).empty());
  EXPECT_EQ(tm.utime_ns() + tm.stime_ns(), 0u);
  EXPECT_EQ(tm.get_itimer(ITimerType::Real).second, TimeValue{});
  auto old = tm.set_itimer(ITimerType::Real, 0, 2000 * MS).unwrap();
  EXPECT_EQ(old.second, TimeValue{});
  EXPECT_EQ(tm.get_itimer(ITimerType::Real).second, (TimeValue{2, 0}));
  ASSERT_EQ(arms.size(), 1u);
  EXPECT_EQ(arms[0].ns, 2000 * MS);
}

// setitimer and alarm with no memory for the deadline: NoMemory, the timer as it was.
TEST_F(Fixture, ArmingWithoutMemoryChangesNothing) {
  TimeManager tm;
  (void)tm.set_itimer(ITimerType::Real, 0, 2000 * MS).unwrap();
  arm_fails = true;
  EXPECT_TRUE(tm.set_itimer(ITimerType::Real, 1000 * MS, 500 * MS).is_err());
  EXPECT_TRUE(tm.set_itimer(ITimerType::Real, 0, 0).is_err());
  arm_fails = false;
  EXPECT_EQ(tm.get_itimer(ITimerType::Real).first, TimeValue{});
  EXPECT_EQ(tm.get_itimer(ITimerType::Real).second, (TimeValue{2, 0}));
  EXPECT_EQ(arms.size(), 1u);
}

TEST_F(Fixture, UserTimeFiresVirtual) {
  TimeManager tm;
  tm.set_state(TimerState::User, [](Signo) {});
  (void)tm.set_itimer(ITimerType::Virtual, 0, 5 * MS).unwrap();
  (void)tm.set_itimer(ITimerType::Real, 0, 50 * MS).unwrap();
  fake_now += 10 * MS;
  EXPECT_EQ(poll(tm), std::vector<Signo>{Signo::SIGVTALRM});
  EXPECT_EQ(tm.utime_ns(), 10 * MS);
  EXPECT_EQ(tm.get_itimer(ITimerType::Real).second, (TimeValue{0, uint32_t(40 * MS)}));
  // Kernel time advances Prof, not Virtual.
  (void)tm.set_itimer(ITimerType::Prof, 3 * MS, 3 * MS).unwrap();
  (void)tm.set_itimer(ITimerType::Virtual, 0, 1 * MS).unwrap();
  tm.set_state(TimerState::Kernel, [](Signo) {});
  fake_now += 4 * MS;
  EXPECT_EQ(poll(tm), std::vector<Signo>{Signo::SIGPROF});
  EXPECT_EQ(tm.stime_ns(), 4 * MS);
  EXPECT_EQ(tm.get_itimer(ITimerType::Virtual).second.nanos, 1 * MS);
  EXPECT_EQ(tm.get_itimer(ITimerType::Prof).second.nanos, 3 * MS);  // reloaded
  EXPECT_EQ(arms.back().kind, ITimerType::Prof);                    // and re-armed
}

// A thread off the processor for a second is not charged for it; its Real timer counts
// the second.
TEST_F(Fixture, OffProcessorTimeNotCharged) {
  TimeManager tm;
  tm.set_state(TimerState::Kernel, [](Signo) {});
  (void)tm.set_itimer(ITimerType::Prof, 0, 500 * MS).unwrap();
  (void)tm.set_itimer(ITimerType::Real, 0, 900 * MS).unwrap();
  fake_now += 2 * MS;
  tm.note_leave(fake_now);
  fake_now += 1000 * MS;
  // Polled from elsewhere while still away (the alarm task): only the 2 ms count.
  EXPECT_EQ(poll(tm), std::vector<Signo>{Signo::SIGALRM});
  EXPECT_EQ(tm.stime_ns(), 2 * MS);
  tm.note_enter(fake_now);
  fake_now += 3 * MS;
  EXPECT_TRUE(poll(tm).empty());
  EXPECT_EQ(tm.stime_ns(), 5 * MS);
  EXPECT_EQ(tm.get_itimer(ITimerType::Prof).second.nanos, 495 * MS);
  auto [user, sys] = tm.output();
  EXPECT_EQ(user, TimeValue{});
  EXPECT_EQ(sys, (TimeValue{0, uint32_t(5 * MS)}));
}

// With no timer armed a poll takes the inline path; it must charge exactly what the full
// one charges (forced here by a Real timer far in the future), gaps off the processor
// included.
TEST_F(Fixture, QuietPollChargesLikeFullPoll) {
  TimeManager quiet, full;
  (void)full.set_itimer(ITimerType::Real, 0, 1000000 * MS).unwrap();
  struct Step {
    uint64_t advance_ms;
    enum { Poll, User, Kernel, Leave, Enter } op;
  };
  const Step steps[] = {{0, Step::User},  {3, Step::Kernel}, {2, Step::User},   {1, Step::Leave},
                        {7, Step::Poll},  {5, Step::Enter},  {4, Step::Kernel}, {6, Step::Leave},
                        {9, Step::Enter}, {2, Step::User},   {0, Step::Poll},   {8, Step::Kernel}};
  for (const Step& st : steps) {
    fake_now += st.advance_ms * MS;
    for (TimeManager* tm : {&quiet, &full}) {
      switch (st.op) {
        case Step::Poll:
          EXPECT_TRUE(poll(*tm).empty());
          break;
        case Step::User:
          tm->set_state(TimerState::User, [](Signo) { FAIL(); });
          break;
        case Step::Kernel:
          tm->set_state(TimerState::Kernel, [](Signo) { FAIL(); });
          break;
        case Step::Leave:
          tm->note_leave(fake_now);
          break;
        case Step::Enter:
          tm->note_enter(fake_now);
          break;
      }
    }
    EXPECT_EQ(quiet.utime_ns(), full.utime_ns());
    EXPECT_EQ(quiet.stime_ns(), full.stime_ns());
  }
  // User time 3 + 1 + 4 + 8 ms, system time 2 + 8 ms: the 12 ms and 9 ms away are not
  // charged.
  EXPECT_EQ(quiet.utime_ns(), 16 * MS);
  EXPECT_EQ(quiet.stime_ns(), 10 * MS);
}
