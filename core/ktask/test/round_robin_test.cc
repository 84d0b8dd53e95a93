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

// The put-back rules written the simple way, over ids.
struct Model {
  std::deque<int> q;
  std::vector<intptr_t> slice;
  bool queued(int id) const { return std::find(q.begin(), q.end(), id) != q.end(); }
  bool add(int id) {
    if (queued(id)) return false;
    q.push_back(id);
    return true;
  }
  int pick() {
    if (q.empty()) return -1;
    int id = q.front();
    q.pop_front();
    return id;
  }
  bool put_back(int id, bool preempted) {
    if (queued(id)) return false;
    if (preempted && slice[id] > 0) {
      q.push_front(id);
    } else {
      slice[id] = 5;
      q.push_back(id);
    }
    return true;
  }
};

TEST(RoundRobin, PutBackRules) {
  Entry e[3];
  for (int i = 0; i < 3; ++i) e[i].id = i;
  ktask::RoundRobin<Entry> rr;
  ASSERT_TRUE(rr.add(e[0]));
  ASSERT_TRUE(rr.add(e[1]));
  EXPECT_FALSE(rr.add(e[0]));  // already queued
  EXPECT_EQ(rr.len(), 2u);

  // Preempted with slice left: front, slice kept.
  e[2].set_time_slice(3);
  ASSERT_TRUE(rr.put_back(e[2], true));
  EXPECT_EQ(rr.front(), &e[2]);
  EXPECT_EQ(e[2].time_slice(), 3);
  EXPECT_EQ(rr.pick_next(), &e[2]);

  // Preempted with the slice used up: back, fresh slice.
  e[2].set_time_slice(0);
  ASSERT_TRUE(rr.put_back(e[2], true));
  EXPECT_EQ(e[2].time_slice(), 5);
  // Not preempted (yield, wake): back, fresh slice, even with slice left.
  EXPECT_EQ(rr.pick_next(), &e[0]);
  e[0].set_time_slice(2);
  ASSERT_TRUE(rr.put_back(e[0], false));
  EXPECT_EQ(e[0].time_slice(), 5);
  EXPECT_EQ(rr.pick_next(), &e[1]);
  EXPECT_EQ(rr.pick_next(), &e[2]);
  EXPECT_EQ(rr.pick_next(), &e[0]);
  EXPECT_EQ(rr.pick_next(), nullptr);
}

TEST(RoundRobin, TickChargesUntilTheSliceIsUsedUp) {
  Entry e;
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(e.tick()) << i;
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
      switch (rng() % 5) {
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
        case 4:  // a tick charged to an entry (queued or not)
          e[id].tick();
          m.slice[id]--;
          break;
      }
      ASSERT_EQ(rr.len(), m.q.size());
      for (int i = 0; i < N; ++i) ASSERT_EQ(e[i].time_slice(), m.slice[i]);
    }
    std::vector<int> order;
    for (auto& x : rr) order.push_back(x.id);
    ASSERT_EQ(order, std::vector<int>(m.q.begin(), m.q.end()));
    while (rr.pick_next()) {
    }
  }
}

}  // namespace
