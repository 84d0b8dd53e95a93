/*
 * Tests Vec, and at the end Option, for contents, growth failures and element lifetimes. A long
 * random run applies each operation to a Vec of Tracked and to a std::vector of ints, then
 * compares them. A global counter makes chosen allocations fail, and the model is changed only on
 * success, so a failed operation must leave the Vec untouched. LiveCheck compares the number of
 * live Tracked objects at the start and end of a test.
 */
#include "lib/vec.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tracked.h"

namespace {

using lib::Vec;
using lib_test::LiveCheck;
using lib_test::Tracked;

// Reading through value() also reports an element that was destroyed or never constructed. A
// failed ASSERT here leaves only this helper, so the caller goes on.
template <class V>
void expect_same(const V& v, const std::vector<int>& model) {
  ASSERT_EQ(v.size(), model.size());
  ASSERT_LE(v.size(), v.capacity());
  for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(v[i].value(), model[i]) << "at " << i;
}

// Random operation sequences against std::vector, with fault injection on growth.
TEST(Vec, MatchesStdVectorOnRandomOperations) {
  // Declared first so that it is destroyed last, after the containers it watches have released
  // their elements.
  LiveCheck live;
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    Vec<Tracked> v;
    std::vector<int> model;
    for (int step = 0; step < 400; ++step) {
      int val = static_cast<int>(rng() % 1000);
      bool fail = rng() % 8 == 0;  // the next allocation fails
      lib::testing::alloc_fail_after = fail ? 0 : -1;
      switch (rng() % 13) {
        case 0:
        case 1: {
          // A push can succeed with the failure armed, because spare capacity needs no allocation.
          // An error is right only when the failure was armed and the buffer was full.
          auto r = v.try_push(Tracked(val));
          if (r.is_ok())
            model.push_back(val);
          else
            EXPECT_TRUE(fail && model.size() == v.capacity());
          break;
        }
        case 2: {
          auto p = v.pop();
          ASSERT_EQ(p.is_some(), !model.empty());
          if (p) {
            EXPECT_EQ(p->value(), model.back());
            model.pop_back();
          }
          break;
        }
        case 3: {
          // The index may equal the size, which inserts at the end.
          size_t at = rng() % (model.size() + 1);
          if (v.try_insert(at, Tracked(val)).is_ok()) model.insert(model.begin() + at, val);
          break;
        }
        case 4:
          if (!model.empty()) {
            size_t at = rng() % model.size();
            EXPECT_EQ(v.remove(at).value(), model[at]);
            model.erase(model.begin() + at);
          }
          break;
        case 5:
          if (!model.empty()) {
            size_t at = rng() % model.size();
            EXPECT_EQ(v.swap_remove(at).value(), model[at]);
            // The last element fills the gap, so order is not kept.
            model[at] = model.back();
            model.pop_back();
          }
          break;
        case 6: {
          size_t n = rng() % (model.size() + 1);
          v.truncate(n);
          model.resize(n);
          break;
        }
        case 7: {
          size_t n = rng() % 40;
          if (v.try_resize(n, Tracked(val)).is_ok()) model.resize(n, val);
          break;
        }
        case 8: {  // extend from a part of itself (aliasing while the buffer moves)
          if (model.empty()) break;
          size_t from = rng() % model.size();
          // The slice points into the buffer that try_extend_from_slice may replace, so the source
          // has to be read correctly even when growth moves it.
          auto part = v.as_slice().slice(from, model.size());
          if (v.try_extend_from_slice(part).is_ok()) {
            std::vector<int> tail(model.begin() + from, model.end());
            model.insert(model.end(), tail.begin(), tail.end());
          }
          break;
        }
        case 9:  // push a copy of its own element (aliasing)
          if (!model.empty()) {
            size_t at = rng() % model.size();
            if (v.try_push(v[at]).is_ok()) model.push_back(model[at]);
          }
          break;
        case 10: {
          int m = 2 + rng() % 3;
          v.retain([&](const Tracked& t) { return t.value() % m != 0; });
          std::erase_if(model, [&](int x) { return x % m == 0; });
          break;
        }
        case 11: {
          auto c = v.try_clone();
          if (c.is_ok()) {
            lib::testing::alloc_fail_after = -1;
            expect_same(*c, model);
            // Assigning over v must also destroy its old elements, or the live count would be off
            // at the end.
            v = std::move(*c);
          }
          break;
        }
        case 12: {
          size_t extra = rng() % 50;
          // A failed reserve must leave the old capacity in place.
          size_t cap = v.capacity();
          if (v.try_reserve(extra).is_ok())
            EXPECT_GE(v.capacity(), model.size() + extra);
          else
            EXPECT_EQ(v.capacity(), cap);
          // Runs with the failure possibly still armed, so the contents must survive whether or
          // not a smaller buffer can be had.
          if (rng() % 4 == 0) {
            v.shrink_to_fit();
          }
          break;
        }
      }
      lib::testing::alloc_fail_after = -1;
      expect_same(v, model);
    }
  }
}

TEST(Vec, FallibleGrowthReportsOverflowAndFailure) {
  Vec<uint64_t> v;
  // The element count fits in size_t but its size in bytes, eight times as much, does not.
  EXPECT_TRUE(v.try_reserve(SIZE_MAX / 4).is_err());  // size overflow, not a crash
  EXPECT_TRUE(Vec<uint64_t>::try_with_capacity(SIZE_MAX).is_err());
  EXPECT_EQ(v.capacity(), 0u);
  v.push(1);
  // With one element stored, the wanted count of 1 + SIZE_MAX itself wraps to 0, so the addition
  // has to be checked too.
  EXPECT_TRUE(v.try_reserve(SIZE_MAX).is_err());
  EXPECT_EQ(v.size(), 1u);
  lib::testing::alloc_fail_after = 0;
  Tracked keep(7);
  Vec<Tracked> t;
  // std::move only casts. A consumed Tracked would hold -1, so reading 7 afterwards shows that the
  // value was not taken before room was found.
  EXPECT_TRUE(t.try_push(std::move(keep)).is_err());
  lib::testing::alloc_fail_after = -1;
  EXPECT_EQ(keep.value(), 7);  // not consumed by the failed push
}

TEST(Vec, InfallibleFormsPanicOnExhaustion) {
  EXPECT_DEATH(([] {
                 Vec<int> v;
                 lib::testing::alloc_fail_after = 0;
                 v.push(1);
               }()),
               "memory allocation failed");
  EXPECT_DEATH(([] {
                 Vec<int> v{1, 2};
                 (void)v[2];
               }()),
               "index out of range");
}

TEST(Vec, SetLenTakesWrittenReservedSlotsUpToTheCapacity) {
  auto v = lib::Vec<uint8_t>::try_with_capacity(64).unwrap();
  ASSERT_GE(v.capacity(), 64u);
  // The slots are written through data() before set_len makes them part of the vector.
  for (size_t i = 0; i < 64; ++i) v.data()[i] = uint8_t(i);
  v.set_len(64);
  ASSERT_EQ(v.size(), 64u);
  EXPECT_EQ(v[63], 63);
  // A length above the capacity is cut down to the capacity.
  v.set_len(v.capacity() + 1);
  EXPECT_EQ(v.size(), v.capacity());
  v.set_len(3);
  EXPECT_EQ(v.size(), 3u);
}

TEST(Vec, MoveLeavesSourceEmptyAndEqualityCompares) {
  LiveCheck live;
  Vec<Tracked> a;
  for (int i = 0; i < 10; ++i) a.emplace_back(i);
  Vec<Tracked> b = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(b.size(), 10u);
  Vec<Tracked> c = b.clone();
  EXPECT_TRUE(b == c);
  // Changing the clone must not show in b, which proves that the elements were copied and not
  // shared.
  c[3] = Tracked(99);
  EXPECT_FALSE(b == c);
  Vec<Tracked> d;
  // Moves all the elements over and leaves c empty but usable.
  d.append(c);
  EXPECT_TRUE(c.empty());
  EXPECT_EQ(d[3].value(), 99);
  EXPECT_TRUE(d.get(10).is_none());
  EXPECT_EQ(d.get(9)->value(), 9);
}

}  // namespace

namespace {

// Option keeps trivial types trivial (usable in constant expressions) and destroys
// non-trivial values exactly once.
static_assert(std::is_trivially_copyable_v<lib::Option<int>>);
static_assert(std::is_trivially_destructible_v<lib::Option<int>>);
// Evaluated at compile time, so the constructor and unwrap both have to work in constant
// expressions.
static_assert(lib::Option<int>(3).unwrap() == 3);

TEST(Option, DestroysItsValueOnce) {
  LiveCheck live;
  lib::Option<Tracked> a(Tracked(1));
  lib::Option<Tracked> b = a;
  lib::Option<Tracked> c = std::move(a);
  EXPECT_EQ(b->value(), 1);
  // take moves the value out and leaves c as none, so its destructor has nothing more to destroy.
  EXPECT_EQ(c.take()->value(), 1);
  EXPECT_TRUE(c.is_none());
  // Assigning None destroys the held value at once.
  b = lib::None;
  // a was moved from above; emplace gives it a new value, and the live count shows whether an old
  // one was dropped properly.
  a.emplace(5);
  EXPECT_EQ(a.unwrap().value(), 5);
}

}  // namespace
