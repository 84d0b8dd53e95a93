#include "kcore/lrucache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using kcore::LruCache;

template <class C>
std::vector<int> order(const C& c) {
  std::vector<int> v;
  for (int x : c) v.push_back(x);
  return v;
}

template <size_t N>
lib::Option<int> put(LruCache<int, N>& c, int v) {
  return c.put(v).unwrap();
}

TEST(LruCache, PartTables) {
  {  // capacity 2: the third put evicts the first, 3 is the most recent
    LruCache<int, 2> c;
    EXPECT_TRUE(put(c, 1).is_none());
    EXPECT_TRUE(put(c, 2).is_none());
    EXPECT_EQ(*put(c, 3), 1);
    EXPECT_EQ(order(c), (std::vector<int>{3, 2}));
    EXPECT_EQ(*c.front(), 3);
  }
  {  // capacity 3: access promotes; a miss changes nothing
    LruCache<int, 3> c;
    put(c, 1), put(c, 2), put(c, 3);
    EXPECT_TRUE(c.access([](int v) { return v == 1; }));
    EXPECT_EQ(order(c), (std::vector<int>{1, 3, 2}));
    EXPECT_FALSE(c.access([](int v) { return v == 99; }));
    EXPECT_EQ(order(c), (std::vector<int>{1, 3, 2}));
  }
  {  // a fresh cache: access(99) is false and the order is 3, 2, 1
    LruCache<int, 3> c;
    put(c, 1), put(c, 2), put(c, 3);
    EXPECT_FALSE(c.access([](int v) { return v == 99; }));
    EXPECT_EQ(order(c), (std::vector<int>{3, 2, 1}));
  }
  {  // capacity 2: put 1, 2, access(1), put 3 evicts 2
    LruCache<int, 2> c;
    put(c, 1), put(c, 2);
    EXPECT_TRUE(c.access([](int v) { return v == 1; }));
    EXPECT_EQ(*put(c, 3), 2);
    EXPECT_EQ(order(c), (std::vector<int>{3, 1}));
    // The slot of 2 (slot 1) was reused in place.
    EXPECT_EQ(c.node(1).payload, 3);
  }
  {  // flush empties; the next put starts at slot 0
    LruCache<int, 2> c;
    put(c, 1), put(c, 2);
    c.flush();
    EXPECT_TRUE(c.is_empty());
    EXPECT_TRUE(order(c).empty());
    put(c, 7);
    EXPECT_EQ(c.ends(), (std::pair<uint16_t, uint16_t>{0, 0}));
    EXPECT_EQ(order(c), (std::vector<int>{7}));
  }
  {  // capacity 1 replaces in place
    LruCache<int, 1> c;
    put(c, 1);
    EXPECT_EQ(*put(c, 2), 1);
    EXPECT_EQ(order(c), (std::vector<int>{2}));
  }
}

// Against a plain recency list over a long deterministic sequence of puts and accesses.
TEST(LruCache, MatchesAReferenceModel) {
  LruCache<int, 5> c;
  std::vector<int> model;  // most recent first
  uint32_t x = 12345;
  for (int step = 0; step < 5000; ++step) {
    x = x * 1103515245 + 12345;
    const int v = int(x >> 16) % 9;
    // Values are put only when absent, as the program cache does.
    if (((x >> 8) & 1) || std::find(model.begin(), model.end(), v) != model.end()) {
      bool found = c.access([&](int p) { return p == v; });
      auto it = std::find(model.begin(), model.end(), v);
      ASSERT_EQ(found, it != model.end());
      if (found) model.erase(it), model.insert(model.begin(), v);
    } else {
      auto ev = put(c, v);
      if (model.size() == 5) {
        ASSERT_TRUE(ev.is_some());
        ASSERT_EQ(*ev, model.back());
        model.pop_back();
      } else {
        ASSERT_TRUE(ev.is_none());
      }
      model.insert(model.begin(), v);
    }
    ASSERT_EQ(order(c), model);
  }
}

}  // namespace
