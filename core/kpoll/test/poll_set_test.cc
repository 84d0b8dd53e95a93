/*
 * Checks which wakers a PollSet wakes, when, and how often, using counting wakers that also track
 * how many copies are alive. Registrations fill the set up to its capacity; after that each one
 * overwrites a slot in turn, and wake() or destruction wakes and releases what is left. The
 * eviction checks are templates run for both set sizes. A group of sets and the IoEvents flag type
 * are covered at the end.
 */
#include "kpoll/poll_set.h"

#include <gtest/gtest.h>

#include "../../ktask/test/counting_waker.h"
#include "kpoll/io_events.h"
#include "lib/fmt.h"
#include "lib/string.h"

using kpoll::IoEvents;
using kpoll::PollSet;
using kpoll::SmallPollSet;

TEST(PollSet, SameWakerTwiceWakesTwice) {
  CountingWaker c;
  PollSet s;
  {
    // The inner scope drops the local waker, so the later live() count sees only copies kept by
    // the set.
    auto w = c.make();
    s.register_waker(w);
    s.register_waker(w);  // not full: only the slot about to be overwritten is compared
  }
  EXPECT_EQ(s.len(), 2u);
  EXPECT_EQ(s.wake(), 2u);
  EXPECT_EQ(c.wakes, 2);
  EXPECT_EQ(s.wake(), 0u);
  EXPECT_EQ(c.live(), 0);
}

TEST(PollSet, EmptySetWakesNobody) {
  PollSet s;
  EXPECT_TRUE(s.is_empty());
  EXPECT_EQ(s.wake(), 0u);
  EXPECT_EQ(s.wake(), 0u);
}

// Eviction, for both capacities: a full set overwrites its slots in turn.
template <class Set>
void full_set_evicts_the_overwritten_slot() {
  constexpr int N = int(Set::CAPACITY);
  CountingWaker first, second, third;
  Set s;
  {
    auto w = first.make();
    for (int i = 0; i < N; ++i) s.register_waker(w);
  }
  EXPECT_EQ(first.wakes, 0);
  EXPECT_EQ(s.len(), size_t(N));
  // The (N + 1)th registration overwrites slot 0 and wakes the waker it held, exactly once.
  { s.register_waker(second.make()); }
  EXPECT_EQ(first.wakes, 1);
  EXPECT_EQ(second.wakes, 0);
  EXPECT_EQ(s.len(), size_t(N));
  // The next one overwrites slot 1.
  { s.register_waker(third.make()); }
  EXPECT_EQ(first.wakes, 2);
  EXPECT_EQ(s.wake(), size_t(N));
  // With a capacity of 64, that is 2 evicted and 62 woken by wake(), 64 in total: no registration
  // is lost or woken twice.
  EXPECT_EQ(first.wakes, N);  // 2 evicted + N - 2 left in the set
  EXPECT_EQ(second.wakes, 1);
  EXPECT_EQ(third.wakes, 1);
  EXPECT_EQ(first.live() + second.live() + third.live(), 0);
}

// After N wakers of a and N of b, every a has been evicted and the write position is back at slot
// 0. One more a evicts a single b, so wake() finds N - 1 of b and one of a, giving totals of N for
// b and N + 1 for a.
template <class Set>
void eviction_wraps_around() {
  constexpr int N = int(Set::CAPACITY);
  CountingWaker a, b;
  Set s;
  {
    auto wa = a.make();
    auto wb = b.make();
    for (int i = 0; i < N; ++i) s.register_waker(wa);
    for (int i = 0; i < N; ++i) s.register_waker(wb);  // replaces every slot of a
    EXPECT_EQ(a.wakes, N);
    s.register_waker(wa);  // back at slot 0, which holds b: b is evicted
  }
  EXPECT_EQ(b.wakes, 1);
  EXPECT_EQ(s.wake(), size_t(N));
  EXPECT_EQ(a.wakes, N + 1);
  EXPECT_EQ(b.wakes, N);
}

TEST(PollSet, FullSetEvictsTheOverwrittenSlot) {
  full_set_evicts_the_overwritten_slot<PollSet>();
  full_set_evicts_the_overwritten_slot<SmallPollSet>();
}

TEST(PollSet, EvictionWrapsAroundAfterCapacityMore) {
  eviction_wraps_around<PollSet>();
  eviction_wraps_around<SmallPollSet>();
}

TEST(PollSet, SameWakerOnFullSetWakesNobody) {
  CountingWaker c;
  PollSet s;
  {
    auto w = c.make();
    // The 65th registration meets an equal waker in slot 0 and replaces it without a wake, because
    // that waker is still registered afterwards.
    for (int i = 0; i < 65; ++i) s.register_waker(w);
  }
  EXPECT_EQ(c.wakes, 0);
  EXPECT_EQ(c.live(), 64);  // the replaced copy was dropped
  EXPECT_EQ(s.wake(), 64u);
  EXPECT_EQ(c.wakes, 64);
  EXPECT_EQ(c.live(), 0);
}

// Destroying the set must wake its waiters, or a task sleeping on an object that goes away would
// never run again.
TEST(PollSet, DropWakesEachStoredWakerOnce) {
  CountingWaker a, b;
  {
    PollSet s;
    s.register_waker(a.make());
    s.register_waker(b.make());
  }
  EXPECT_EQ(a.wakes, 1);
  EXPECT_EQ(b.wakes, 1);
  EXPECT_EQ(a.live() + b.live(), 0);
}

// Each of the two sets gets its own copy of the waker, hence a sum of 2; the second call finds
// both sets emptied.
TEST(PollSetGroup, WakeAllSumsTheSets) {
  CountingWaker c;
  kpoll::PollSetGroup g;
  g.add(lib::Box<PollSet>::make());
  g.add(lib::Box<PollSet>::make());
  { g.register_all(c.make()); }
  EXPECT_EQ(g.wake_all(), 2u);
  EXPECT_GE(c.wakes, 2);
  EXPECT_EQ(g.wake_all(), 0u);
}

TEST(IoEvents, LinuxValuesAndDebugForm) {
  EXPECT_EQ(IoEvents::ALWAYS_POLL, IoEvents::ERR | IoEvents::HUP);
  // IN is 0x1 and OUT is 0x4, as in Linux poll, so together they give 0x5.
  EXPECT_EQ((IoEvents::IN | IoEvents::OUT).bits(), 0x5u);
  struct Case {
    IoEvents ev;
    const char* text;
  } cases[] = {
      {IoEvents::IN | IoEvents::OUT, "IoEvents(IN | OUT)"},
      {IoEvents::empty(), "IoEvents(0x0)"},
      {IoEvents::ALWAYS_POLL, "IoEvents(ERR | HUP)"},
      {IoEvents::RDHUP | IoEvents::from_bits_retain(0x8000), "IoEvents(RDHUP | 0x8000)"},
  };
  for (const auto& c : cases) {
    lib::ArrayString<64> s;
    ASSERT_TRUE(lib::fmt::write(s, "{:?}", c.ev).is_ok());
    // The string is built from pointer and length, so the comparison doesn't depend on a
    // terminating zero.
    EXPECT_EQ(std::string(s.as_str().data(), s.as_str().size()), c.text);
  }
  IoEvents e = IoEvents::IN;
  e.insert(IoEvents::PRI);
  e.remove(IoEvents::IN);
  EXPECT_EQ(e, IoEvents::PRI);
  EXPECT_TRUE((IoEvents::IN | IoEvents::OUT).contains(IoEvents::OUT));
  EXPECT_EQ((IoEvents::IN | IoEvents::OUT) - IoEvents::IN, IoEvents::OUT);
}
