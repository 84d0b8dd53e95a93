/*
 * Exercises shared ownership through Arc and Weak, and sole ownership through Box. Single-threaded
 * tests check exact counts, base conversions and allocation failure, then threaded ones check that
 * counts balance and that upgrades respect the last drop. Tracked::live is compared with the
 * number saved in a LiveCheck to see when objects die.
 */
#include "lib/arc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "lib/box.h"
#include "tracked.h"

namespace {

using lib::Arc;
using lib::Box;
using lib::Weak;
using lib_test::LiveCheck;
using lib_test::Tracked;

struct Shape {
  virtual ~Shape() = default;
  virtual int sides() const = 0;
};
struct Other {
  virtual ~Other() = default;
  long pad = 1;
};
// Multiple inheritance puts the Shape sub-object at an offset.
struct Square : Other, Shape {
  explicit Square(int v) : t(v) {}
  int sides() const override { return 4; }
  Tracked t;
};

TEST(Arc, CountsAndLifetime) {
  LiveCheck live;
  Weak<Tracked> w;
  {
    auto a = Arc<Tracked>::make(5);
    EXPECT_EQ(a.strong_count(), 1u);
    Arc<Tracked> b = a;
    EXPECT_EQ(a.strong_count(), 2u);
    EXPECT_TRUE(Arc<Tracked>::ptr_eq(a, b));
    // Exclusive access is refused while b shares the object.
    EXPECT_TRUE(a.get_mut().is_none());
    w = a.downgrade();
    // Just the explicit weak handle is counted, although strong handles exist too.
    EXPECT_EQ(a.weak_count(), 1u);
    auto up = w.upgrade();
    ASSERT_TRUE(up);
    EXPECT_EQ((*up)->value(), 5);
    EXPECT_EQ(a.strong_count(), 3u);
    b.reset();
    // The upgraded handle is a strong reference as well: 3 falls to 2 with b and to 1 here.
    up = lib::None;
    EXPECT_EQ(a.strong_count(), 1u);
    EXPECT_EQ(Tracked::live - live.before, 1);
  }
  // The object is gone though the weak handle keeps the block.
  EXPECT_EQ(Tracked::live, live.before);
  EXPECT_TRUE(w.upgrade().is_none());
  EXPECT_EQ(w.strong_count(), 0u);
}

TEST(Arc, DerivedToBaseKeepsOwnership) {
  LiveCheck live;
  auto sq = Arc<Square>::make(3);
  Arc<Shape> s = sq;
  EXPECT_EQ(s->sides(), 4);
  EXPECT_TRUE(Arc<Shape>::ptr_eq(s, sq));
  Weak<Shape> ws = sq.downgrade();
  // With sq gone, s alone keeps the Square alive, through a pointer to a sub-object that does not
  // start the allocation.
  sq.reset();
  EXPECT_EQ(s.strong_count(), 1u);
  auto again = ws.upgrade();
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->sides(), 4);
  EXPECT_EQ((*again).get(), s.get());
}

TEST(Arc, TryMakeReportsFailure) {
  LiveCheck live;
  // Zero makes the next library allocation fail, and -1 turns the injection off again.
  lib::testing::alloc_fail_after = 0;
  auto r = Arc<Tracked>::try_new(1);
  lib::testing::alloc_fail_after = -1;
  EXPECT_TRUE(r.is_err());
  auto ok = Arc<Tracked>::try_make(2);
  ASSERT_TRUE(ok.is_ok());
  EXPECT_TRUE(ok->get_mut().is_some());
}

TEST(Arc, CountsStayExactUnderContention) {
  LiveCheck live;
  auto a = Arc<Tracked>::make(1);
  Weak<Tracked> w = a.downgrade();
  std::atomic<int> upgrades{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        Arc<Tracked> c = a;
        Weak<Tracked> cw = c.downgrade();
        // An upgrade cannot fail here, because a and c both hold the object, so the total must be
        // exactly 8 * 20000 = 160000.
        if (auto u = cw.upgrade()) upgrades.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(upgrades.load(), 8 * 20000);
  EXPECT_EQ(a.strong_count(), 1u);
  EXPECT_EQ(a.weak_count(), 1u);
}

// The last strong reference and concurrent upgrades race: the object is destroyed
// exactly once and an upgrade never resurrects it.
TEST(Arc, UpgradeRacesWithLastDrop) {
  LiveCheck live;
  for (int round = 0; round < 300; ++round) {
    auto a = Arc<Tracked>::make(round);
    Weak<Tracked> w = a.downgrade();
    std::atomic<bool> go{false};
    std::thread t([&] {
      // Spinning until go is set makes the upgrades likely to overlap the reset in the main
      // thread.
      while (!go.load()) {
      }
      for (int i = 0; i < 50; ++i)
        if (auto u = w.upgrade()) EXPECT_EQ((*u)->value(), round);
    });
    go = true;
    a.reset();
    t.join();
    // After the join no upgraded handle is left, so the object must be gone whichever side dropped
    // it last.
    EXPECT_TRUE(w.upgrade().is_none());
  }
}

TEST(Box, OwnsAndConvertsToBase) {
  LiveCheck live;
  {
    Box<Shape> s = Box<Square>::make(1);
    EXPECT_EQ(s->sides(), 4);
    auto b = Box<Tracked>::try_make(3);
    ASSERT_TRUE(b.is_ok());
    Box<Tracked> c = std::move(*b);
    EXPECT_EQ(c->value(), 3);
    EXPECT_FALSE(static_cast<bool>(*b));
    // into_raw gives up ownership, so the pointer has to go back into a Box or the object would
    // leak.
    Tracked* raw = c.into_raw();
    Box<Tracked> d = Box<Tracked>::from_raw(raw);
    EXPECT_EQ(d->value(), 3);
  }
}

}  // namespace
