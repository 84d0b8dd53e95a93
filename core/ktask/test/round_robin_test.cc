#include "ktask/round_robin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <vector>

namespace {

struct Entry : ktask::SchedEntry {
  int id = 0;
};

// The ready list's rules written the simple way, over ids: woken, then active, then (once
// both are empty) the expired band becomes the active one.
struct Model {
  std::deque<int> woken, active, expired;
  std::vector<intptr_t> slice;
  bool queued(int id) const {
    for (auto* q : {&woken, &active, &expired})
      if (std::find(q->begin(), q->end(), id) != q->end()) return true;
    return false;
  }
  size_t len() const { return woken.size() + active.size() + expired.size(); }
  void expire(int id) {
    slice[id] = 5;
    expired.push_back(id);
  }
  bool add(int id) {
    if (queued(id)) return false;
    if (slice[id] <= 0)
      expire(id);
    else
      active.push_back(id);
    return true;
  }
  int pick() {
    std::deque<int>* q = &woken;
    if (q->empty()) {
      if (active.empty()) std::swap(active, expired);
      q = &active;
    }
    if (q->empty()) return -1;
    int id = q->front();
    q->pop_front();
    return id;
  }
  bool put_back(int id, bool preempted) {
    if (queued(id)) return false;
    if (slice[id] <= 0)
      expire(id);
    else if (preempted)
      active.push_front(id);
    else
      woken.push_back(id);
    return true;
  }
  bool wake(int id) {
    if (queued(id)) return false;
    if (slice[id] <= 0)
      expire(id);
    else
      woken.push_back(id);
    return true;
  }
};

TEST(RoundRobin, BandsAndPutBackRules) {
  Entry e[4];
  for (int i = 0; i < 4; ++i) e[i].id = i;
  ktask::RoundRobin<Entry> rr;
  ASSERT_TRUE(rr.add(e[0]));
  ASSERT_TRUE(rr.add(e[1]));
  EXPECT_FALSE(rr.add(e[0]));  // already queued
  EXPECT_EQ(rr.len(), 2u);

  // Preempted with slice left: front of the active band, slice kept.
  e[2].set_time_slice(3);
  ASSERT_TRUE(rr.put_back(e[2], true));
  EXPECT_EQ(e[2].time_slice(), 3);
  // Used up its turn: expired band, fresh slice, behind every task with turn left.
  e[3].set_time_slice(0);
  ASSERT_TRUE(rr.put_back(e[3], true));
  EXPECT_EQ(e[3].time_slice(), 5);
  // A woken task goes ahead of all of them.
  EXPECT_EQ(rr.pick_next(), &e[2]);
  EXPECT_EQ(rr.pick_next(), &e[0]);
  e[0].set_time_slice(1);
  ASSERT_TRUE(rr.wake(e[0]));
  EXPECT_FALSE(rr.wake(e[0]));
  EXPECT_TRUE(rr.has_woken());
  EXPECT_EQ(e[0].time_slice(), 1);  // the credit is what was left of the turn
  // A yield with slice left: behind the woken tasks, ahead of the preempted ones and the
  // new ones, slice kept (a yielding task does not wait out a CPU-bound one's turn).
  ASSERT_TRUE(rr.put_back(e[2], true));
  ASSERT_TRUE(rr.put_back(e[2], false) == false);  // already queued
  EXPECT_EQ(rr.pick_next(), &e[0]);
  EXPECT_EQ(rr.pick_next(), &e[2]);
  ASSERT_TRUE(rr.put_back(e[2], false));
  EXPECT_EQ(e[2].time_slice(), 3);
  EXPECT_TRUE(rr.has_woken());
  EXPECT_EQ(rr.pick_next(), &e[2]);
  EXPECT_FALSE(rr.has_woken());
  EXPECT_EQ(rr.pick_next(), &e[1]);
  // The active band is empty: the expired one takes its place.
  EXPECT_EQ(rr.pick_next(), &e[3]);
  EXPECT_EQ(rr.pick_next(), nullptr);

  // A new task given no slice waits behind the tasks with turn left, refilled.
  e[2].set_time_slice(0);
  ASSERT_TRUE(rr.add(e[2]));
  EXPECT_EQ(e[2].time_slice(), 5);
  ASSERT_TRUE(rr.add(e[3]));
  EXPECT_EQ(rr.pick_next(), &e[3]);
  EXPECT_EQ(rr.pick_next(), &e[2]);

  // A task that wakes with its turn used up goes behind the turns of the others.
  e[0].set_time_slice(0);
  ASSERT_TRUE(rr.add(e[1]));
  ASSERT_TRUE(rr.wake(e[0]));
  EXPECT_FALSE(rr.has_woken());
  EXPECT_EQ(e[0].time_slice(), 5);
  EXPECT_EQ(rr.pick_next(), &e[1]);
  EXPECT_EQ(rr.pick_next(), &e[0]);
}

// A task that wakes over and over beside CPU-bound ones gets no more than its turn a round:
// once charged its ticks it waits behind them.
TEST(RoundRobin, WakingOftenEarnsNoMoreThanATurn) {
  Entry spin, sleeper;
  spin.id = 0;
  sleeper.id = 1;
  ktask::RoundRobin<Entry> rr;
  ASSERT_TRUE(rr.add(spin));
  int sleeper_ticks = 0, spin_ticks = 0;
  bool sleeper_blocked = true;
  for (int tick = 0; tick < 1000; ++tick) {
    // The sleeper wakes before every tick and takes each tick it can get.
    if (sleeper_blocked) {
      ASSERT_TRUE(rr.wake(sleeper));
      sleeper_blocked = false;
    }
    Entry* run = rr.pick_next();
    ASSERT_NE(run, nullptr);
    if (run == &sleeper) {
      ++sleeper_ticks;
      sleeper.tick();
      sleeper_blocked = true;  // blocks again before it is preempted
    } else {
      ++spin_ticks;
      const bool used = spin.tick();
      // Preempted when its turn is used or a woken task waits.
      ASSERT_TRUE(rr.put_back(spin, used || rr.has_woken()));
    }
  }
  EXPECT_NEAR(sleeper_ticks, spin_ticks, 10);
}

// A task that yields over and over (keeping its turn) beside a CPU-bound one goes ahead of
// the other's rest of turn, but once charged its ticks it waits behind that one's turn:
// the two share the ticks evenly.
TEST(RoundRobin, YieldingOftenEarnsNoMoreThanATurn) {
  Entry spin, yielder;
  spin.id = 0;
  yielder.id = 1;
  ktask::RoundRobin<Entry> rr;
  ASSERT_TRUE(rr.add(spin));
  ASSERT_TRUE(rr.add(yielder));
  int ticks[2] = {0, 0};
  for (int tick = 0; tick < 1000; ++tick) {
    Entry* run = rr.pick_next();
    ASSERT_NE(run, nullptr);
    ++ticks[run->id];
    const bool used = run->tick();
    if (run == &yielder) {
      // Yields many times within the tick; preempted by it only once its turn is used.
      ASSERT_TRUE(rr.put_back(yielder, used));
      if (!used) ASSERT_EQ(rr.pick_next(), &yielder) << "a yield goes ahead of the rest of a turn";
      if (!used) ASSERT_TRUE(rr.put_back(yielder, false));
    } else {
      ASSERT_TRUE(rr.put_back(spin, used || rr.has_woken()));
    }
  }
  EXPECT_NEAR(ticks[0], ticks[1], 10);
}

TEST(RoundRobin, TickChargesUntilTheSliceIsUsedUp) {
  Entry e;
  EXPECT_TRUE(e.fresh_turn());
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(e.tick()) << i;
  EXPECT_FALSE(e.fresh_turn());
  EXPECT_TRUE(e.tick());  // fifth tick
  EXPECT_TRUE(e.tick());  // and every tick after it
  EXPECT_EQ(e.time_slice(), -1);
}

TEST(RoundRobin, MatchesTheModelUnderRandomOperations) {
  constexpr int N = 8;
  std::mt19937 rng(12345);
  for (int round = 0; round < 50; ++round) {
    Entry e[N];
    Model m;
    m.slice.assign(N, 5);
    for (int i = 0; i < N; ++i) e[i].id = i;
    ktask::RoundRobin<Entry> rr;
    for (int step = 0; step < 400; ++step) {
      int id = int(rng() % N);
      switch (rng() % 6) {
        case 0:
          ASSERT_EQ(rr.add(e[id]), m.add(id));
          break;
        case 1: {
          Entry* got = rr.pick_next();
          ASSERT_EQ(got ? got->id : -1, m.pick());
          break;
        }
        case 2:
        case 3: {
          bool preempted = rng() % 2;
          ASSERT_EQ(rr.put_back(e[id], preempted), m.put_back(id, preempted));
          break;
        }
        case 4:
          ASSERT_EQ(rr.wake(e[id]), m.wake(id));
          break;
        case 5:  // a tick charged to an entry (queued or not)
          e[id].tick();
          m.slice[id]--;
          break;
      }
      ASSERT_EQ(rr.len(), m.len());
      ASSERT_EQ(rr.has_woken(), !m.woken.empty());
      for (int i = 0; i < N; ++i) ASSERT_EQ(e[i].time_slice(), m.slice[i]);
    }
    // Drained, the two give the same order.
    for (;;) {
      Entry* got = rr.pick_next();
      int want = m.pick();
      ASSERT_EQ(got ? got->id : -1, want);
      if (want < 0) break;
    }
  }
}

}  // namespace
