// VecDeque: order across wrap-around and growth, element lifetimes, the byte-run interface.
#include "lib/vec_deque.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "tracked.h"

using lib::VecDeque;
using lib_test::Tracked;

namespace {

// The cast to int lets the same helper read queues of bytes and of ints.
template <class Q>
std::vector<int> contents(Q& q) {
  std::vector<int> v;
  for (size_t i = 0; i < q.len(); ++i) v.push_back(int(q[i]));
  return v;
}

// Random pushes and pops at both ends against std::deque, through every wrap position and
// several growths.
TEST(VecDequeTest, MatchesStdDequeAtBothEnds) {
  VecDeque<int> q;
  std::deque<int> ref;
  // A fixed seed keeps the sequence repeatable. The operation is picked from bits 16 and 17, since
  // the lowest bits of such a generator repeat after only a few steps.
  uint32_t seed = 12345;
  for (int step = 0; step < 5000; ++step) {
    seed = seed * 1103515245u + 12345u;
    switch ((seed >> 16) % 4) {
      case 0:
        q.push_back(step);
        ref.push_back(step);
        break;
      case 1:
        q.push_front(step);
        ref.push_front(step);
        break;
      case 2: {
        // Popping from an empty queue has to give none, not fail.
        auto v = q.pop_front();
        ASSERT_EQ(v.is_some(), !ref.empty());
        if (!ref.empty()) {
          EXPECT_EQ(*v, ref.front());
          ref.pop_front();
        }
        break;
      }
      default: {
        auto v = q.pop_back();
        ASSERT_EQ(v.is_some(), !ref.empty());
        if (!ref.empty()) {
          EXPECT_EQ(*v, ref.back());
          ref.pop_back();
        }
      }
    }
    ASSERT_EQ(q.len(), ref.size());
  }
  EXPECT_EQ(contents(q), std::vector<int>(ref.begin(), ref.end()));
  auto [a, b] = q.as_slices();
  EXPECT_EQ(a.size() + b.size(), ref.size());
}

TEST(VecDequeTest, ElementsLiveExactlyOnceThroughGrowthRetainAndDrop) {
  Tracked::live = 0;
  {
    VecDeque<Tracked> q;
    // Three pushes and one pop move the head off the first slot, so the pushes that follow can
    // wrap before the buffer grows.
    for (int i = 0; i < 3; ++i) q.push_back(Tracked(i));
    (void)q.pop_front();
    for (int i = 3; i < 20; ++i) q.push_back(Tracked(i));  // grows while wrapped
    q.push_front(Tracked(-5));
    // Two left after the pop, 17 more and one at the front make 20; the temporaries are already
    // gone.
    EXPECT_EQ(Tracked::live, 20);
    // Compares with != 0 because -5 % 2 is -1 in C++, so a test for 1 would drop the -5.
    q.retain([](Tracked& t) { return t.value() % 2 != 0; });
    EXPECT_EQ(q.len(), 11u);  // -5 and the ten odd numbers
    EXPECT_EQ(q[0].value(), -5);
    EXPECT_EQ(q[1].value(), 1);
    EXPECT_EQ(q.back()->value(), 19);
    EXPECT_EQ(Tracked::live, 11);
  }
  EXPECT_EQ(Tracked::live, 0);
}

TEST(VecDequeTest, FixedCapacityByteRing) {
  auto q = VecDeque<uint8_t>::with_capacity(8);
  const uint8_t in[] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(q.extend_within_capacity(lib::Bytes(in, 6)), 6u);
  uint8_t out[4];
  EXPECT_EQ(q.drain_into(lib::MutBytes(out, 4)), 4u);  // head at 4, two bytes left
  // The free room is two runs: 2 up to the end, 4 wrapped.
  auto [s1, s2] = q.spare_slices();
  EXPECT_EQ(s1.size(), 2u);
  EXPECT_EQ(s2.size(), 4u);
  // 1 and 2 fill the last two slots and 3 to 6 wrap into the first four, so the two slices below
  // hold 5, 6, 1, 2 and 3, 4, 5, 6.
  EXPECT_EQ(q.extend_within_capacity(lib::Bytes(in, 6)), 6u);
  EXPECT_TRUE(q.is_full());
  EXPECT_EQ(q.extend_within_capacity(lib::Bytes(in, 6)), 0u);
  EXPECT_EQ(q.capacity(), 8u);  // never grew
  auto [a, b] = q.as_slices();
  EXPECT_EQ(a.size(), 4u);
  EXPECT_EQ(b.size(), 4u);
  EXPECT_EQ(contents(q), (std::vector<int>{5, 6, 1, 2, 3, 4, 5, 6}));
  uint8_t all[8];
  EXPECT_EQ(q.drain_into(lib::MutBytes(all, 8)), 8u);
  EXPECT_TRUE(q.is_empty());
  // The drain copies across the wrap: the value after 5 and 6 is the first of the second batch.
  EXPECT_EQ(all[2], 1);
}

}  // namespace
