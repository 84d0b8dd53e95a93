/*
 * Compares lib::sort with std::sort over several sizes and input shapes, checks that
 * lib::stable_sort keeps equal keys in order, and checks lib::partition_point against hand-worked
 * bounds.
 */
#include "lib/sort.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

TEST(Sort, MatchesTheStandardSortOnManyShapes) {
  std::mt19937 rng(7);
  for (size_t n : {0u, 1u, 2u, 3u, 7u, 64u, 1000u}) {
    for (int shape = 0; shape < 4; ++shape) {
      std::vector<int> v(n);
      for (size_t i = 0; i < n; ++i) {
        switch (shape) {
          case 0:
            v[i] = int(rng() % 50);
            break;  // many duplicates
          case 1:
            v[i] = int(i);
            break;  // sorted
          case 2:
            v[i] = int(n - i);
            break;  // reversed
          default:
            v[i] = int(rng());
            break;
        }
      }
      std::vector<int> want = v;
      std::sort(want.begin(), want.end());
      // Equal ints cannot be told apart, so the result must match exactly even if the sort is not
      // stable.
      lib::sort(v.data(), v.size(), [](int a, int b) { return a < b; });
      EXPECT_EQ(v, want) << "n=" << n << " shape=" << shape;
    }
  }
}

TEST(Sort, StableSortKeepsTheOrderOfEqualKeys) {
  struct R {
    int key;
    std::string tag;
  };
  std::vector<R> v = {{3, "a"}, {1, "b"}, {3, "c"}, {2, "d"}, {1, "e"}, {3, "f"}};
  lib::stable_sort(v.data(), v.size(), [](const R& a, const R& b) { return a.key < b.key; });
  std::string order;
  for (const R& r : v) order += r.tag;
  // Key 1 gives b, e, key 2 gives d, and key 3 gives a, c, f, each in input order.
  EXPECT_EQ(order, "bedacf");
}

TEST(Sort, PartitionPoint) {
  const int a[] = {1, 3, 3, 5, 9};
  struct Case {
    int key;
    size_t lower, upper;
  } cases[] = {{0, 0, 0}, {1, 0, 1}, {3, 1, 3}, {4, 3, 3}, {9, 4, 5}, {10, 5, 5}};
  for (const auto& c : cases) {
    // The result is the count of leading indices for which the predicate holds: for key 3, one
    // element is smaller and three are not greater.
    EXPECT_EQ(lib::partition_point(5, [&](size_t i) { return a[i] < c.key; }), c.lower);
    EXPECT_EQ(lib::partition_point(5, [&](size_t i) { return a[i] <= c.key; }), c.upper);
  }
  EXPECT_EQ(lib::partition_point(0, [](size_t) { return true; }), 0u);
}

}  // namespace
