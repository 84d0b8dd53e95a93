/*
 * Checks Event on the host with wakers that count clones and wakes. A listener registers when
 * created and leaves when destroyed; in between, a notification marks it and wakes its stored
 * waker, if any, so the next poll is ready. The cases cover order, counting, cleanup and working
 * without allocation.
 */
#include "ktask/event.h"

#include <gtest/gtest.h>

#include <deque>

#include "counting_waker.h"
#include "host_hooks.h"
#include "lib/alloc.h"

namespace {

using ktask::Context;

TEST(Event, ListenerCreatedBeforeANotificationSeesIt) {
  ktask::Event ev;
  EXPECT_EQ(ev.notify(1), 0u);  // nobody listens: not remembered
  auto l = ev.listen();
  CountingWaker cw;
  ktask::Waker w = cw.make();
  Context cx(w);
  EXPECT_EQ(ev.notify(1), 1u);  // before its first poll
  EXPECT_TRUE(l.poll(cx).is_ready());
  auto late = ev.listen();
  EXPECT_TRUE(late.poll(cx).is_pending());
  // l was notified before it stored a waker and late never was, so no wake happened.
  EXPECT_EQ(cw.wakes, 0);
}

TEST(Event, NotifyWakesOldestFirstAndCountsOnlyUnnotified) {
  ktask::Event ev;
  CountingWaker cw[3];
  ktask::Waker w[3] = {cw[0].make(), cw[1].make(), cw[2].make()};
  auto l0 = ev.listen();
  auto l1 = ev.listen();
  auto l2 = ev.listen();
  ktask::Listener* ls[3] = {&l0, &l1, &l2};
  for (int i = 0; i < 3; ++i) {
    Context cx(w[i]);
    EXPECT_TRUE(ls[i]->poll(cx).is_pending());
    EXPECT_TRUE(ls[i]->poll(cx).is_pending());  // same waker: stored once
    // w itself and the single copy the listener stored.
    EXPECT_EQ(cw[i].live(), 2);
  }
  EXPECT_EQ(ev.notify(2), 2u);
  EXPECT_EQ(cw[0].wakes, 1);
  EXPECT_EQ(cw[1].wakes, 1);
  EXPECT_EQ(cw[2].wakes, 0);
  // Notified listeners no longer count: three less two leaves one.
  EXPECT_EQ(ev.len(), 1u);
  EXPECT_EQ(ev.notify_all(), 1u);
  EXPECT_EQ(cw[2].wakes, 1);
  for (int i = 0; i < 3; ++i) {
    Context cx(w[i]);
    EXPECT_TRUE(ls[i]->poll(cx).is_ready());
  }
  EXPECT_EQ(g_preempt_depth, 0);
}

TEST(Event, DroppedListenerIsUnregisteredAndItsWakerReleased) {
  ktask::Event ev;
  CountingWaker cw;
  {
    ktask::Waker w = cw.make();
    Context cx(w);
    auto l = ev.listen();
    EXPECT_TRUE(l.poll(cx).is_pending());
    EXPECT_EQ(ev.len(), 1u);
  }
  EXPECT_EQ(ev.len(), 0u);
  // l is destroyed before w: its copy goes first, then w's own reference, from 2 to 0.
  EXPECT_EQ(cw.live(), 0);
  EXPECT_EQ(ev.notify_all(), 0u);
  EXPECT_EQ(cw.wakes, 0);
}

TEST(Event, NotifyAllOverManyListeners) {
  ktask::Event ev;
  CountingWaker cw;
  ktask::Waker w = cw.make();
  Context cx(w);
  // A deque grows at its end without moving its elements, so registered listeners keep their
  // addresses.
  std::deque<ktask::Listener> ls;
  for (int i = 0; i < 40; ++i) {
    ls.emplace_back(ev);
    EXPECT_TRUE(ls.back().poll(cx).is_pending());
  }
  EXPECT_EQ(ev.notify_all(), 40u);
  EXPECT_EQ(cw.wakes, 40);
  for (auto& l : ls) EXPECT_TRUE(l.poll(cx).is_ready());
}

TEST(Event, ListenNotifyAndDropNeverAllocate) {
  ktask::Event ev;
  CountingWaker cw;
  ktask::Waker w = cw.make();
  Context cx(w);
  lib::testing::alloc_fail_after = 0;  // every allocation fails from here on
  {
    auto l0 = ev.listen();
    auto l1 = ev.listen();
    EXPECT_TRUE(l0.poll(cx).is_pending());
    EXPECT_EQ(ev.notify(1), 1u);
    EXPECT_TRUE(l0.poll(cx).is_ready());
    EXPECT_EQ(ev.len(), 1u);
  }  // l1 unregisters without a notification
  lib::testing::alloc_fail_after = -1;
  EXPECT_EQ(ev.len(), 0u);
  EXPECT_EQ(ev.notify_all(), 0u);
  EXPECT_EQ(cw.wakes, 1);
  // Only w is left: l0's copy is gone, and l1 was never polled, so it stored none.
  EXPECT_EQ(cw.live(), 1);
}

}  // namespace
