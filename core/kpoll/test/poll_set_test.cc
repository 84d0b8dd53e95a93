#include "kpoll/poll_set.h"

#include <gtest/gtest.h>

#include "../../ktask/test/counting_waker.h"
#include "kpoll/io_events.h"
#include "lib/fmt.h"
#include "lib/string.h"

using kpoll::IoEvents;
using kpoll::PollSet;

TEST(PollSet, SameWakerTwiceWakesTwice) {
  CountingWaker c;
  PollSet s;
  {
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

TEST(PollSet, FullSetEvictsTheOverwrittenSlot) {
  CountingWaker first, second, third;
  PollSet s;
  {
    auto w = first.make();
    for (int i = 0; i < 64; ++i) s.register_waker(w);
  }
  EXPECT_EQ(first.wakes, 0);
  EXPECT_EQ(s.len(), 64u);
  // The 65th registration overwrites slot 0 and wakes the waker it held, exactly once.
  { s.register_waker(second.make()); }
  EXPECT_EQ(first.wakes, 1);
  EXPECT_EQ(second.wakes, 0);
  EXPECT_EQ(s.len(), 64u);
  // The next one overwrites slot 1.
  { s.register_waker(third.make()); }
  EXPECT_EQ(first.wakes, 2);
  EXPECT_EQ(s.wake(), 64u);
  EXPECT_EQ(first.wakes, 64);  // 2 evicted + 62 left in the set
  EXPECT_EQ(second.wakes, 1);
  EXPECT_EQ(third.wakes, 1);
  EXPECT_EQ(first.live() + second.live() + third.live(), 0);
}

TEST(PollSet, EvictionWrapsAroundAfter64More) {
  CountingWaker a, b;
  PollSet s;
  {
    auto wa = a.make();
    auto wb = b.make();
    for (int i = 0; i < 64; ++i) s.register_waker(wa);
    for (int i = 0; i < 64; ++i) s.register_waker(wb);  // replaces every slot of a
    EXPECT_EQ(a.wakes, 64);
    s.register_waker(wa);  // back at slot 0, which holds b: b is evicted
  }
  EXPECT_EQ(b.wakes, 1);
  EXPECT_EQ(s.wake(), 64u);
  EXPECT_EQ(a.wakes, 65);
  EXPECT_EQ(b.wakes, 64);
}

TEST(PollSet, SameWakerOnFullSetWakesNobody) {
  CountingWaker c;
  PollSet s;
  {
    auto w = c.make();
    for (int i = 0; i < 65; ++i) s.register_waker(w);
  }
  EXPECT_EQ(c.wakes, 0);
  EXPECT_EQ(c.live(), 64);  // the replaced copy was dropped
  EXPECT_EQ(s.wake(), 64u);
  EXPECT_EQ(c.wakes, 64);
  EXPECT_EQ(c.live(), 0);
}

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
    EXPECT_EQ(std::string(s.as_str().data(), s.as_str().size()), c.text);
  }
  IoEvents e = IoEvents::IN;
  e.insert(IoEvents::PRI);
  e.remove(IoEvents::IN);
  EXPECT_EQ(e, IoEvents::PRI);
  EXPECT_TRUE((IoEvents::IN | IoEvents::OUT).contains(IoEvents::OUT));
  EXPECT_EQ((IoEvents::IN | IoEvents::OUT) - IoEvents::IN, IoEvents::OUT);
}
