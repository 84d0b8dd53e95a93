// ArrayVec, SmallVec, HashMap/HashSet and OrderedMap against the standard containers.
#include <gtest/gtest.h>

#include <list>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/fmt.h"
#include "lib/fn_ref.h"
#include "lib/hash_map.h"
#include "lib/lru_map.h"
#include "lib/ordered_map.h"
#include "lib/range.h"
#include "lib/slot_table.h"
#include "lib/small_vec.h"
#include "tracked.h"

namespace {

using lib::String;
using lib::StrView;
using lib_test::LiveCheck;
using lib_test::Tracked;

// A failed ASSERT here returns from this helper only, and the calling test goes on with its next
// step.
template <class V>
void expect_elements(const V& v, const std::vector<int>& model) {
  ASSERT_EQ(v.size(), model.size());
  for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(v[i].value(), model[i]) << "at " << i;
}

// The same random operations on ArrayVec/SmallVec and std::vector.
template <class V>
void run_vec_model(unsigned seed, size_t limit) {
  LiveCheck live;
  // The fixed seed repeats the same sequence on each run, so a failure can be reproduced. Adding
  // or removing a draw changes all the steps after it.
  std::mt19937 rng(seed);
  for (int round = 0; round < 30; ++round) {
    V v;
    std::vector<int> model;
    for (int step = 0; step < 300; ++step) {
      int val = static_cast<int>(rng() % 1000);
      // About one step in eight runs with allocation failing. The model changes only when the
      // operation reports success, so the comparison at the end of the step also proves that a
      // failed operation left the elements alone.
      bool fail = rng() % 8 == 0;
      lib::testing::alloc_fail_after = fail ? 0 : -1;
      switch (rng() % 8) {
        case 0:
        case 1:
          // A push may be refused for two reasons: the container holds limit elements, or this
          // step injects a failure. ArrayVec passes its capacity of 24 as limit, while SmallVec
          // passes SIZE_MAX and so can only fail for lack of memory.
          if (v.try_push(Tracked(val)).is_ok())
            model.push_back(val);
          else
            EXPECT_TRUE(model.size() == limit || fail);
          break;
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
          // The position may equal the size, which makes the insertion an append.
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
        case 5: {
          size_t n = rng() % (model.size() + 1);
          v.truncate(n);
          model.resize(n);
          break;
        }
        case 6:  // extend from part of itself
          if (!model.empty()) {
            size_t from = rng() % model.size();
            // The source slice points into v's own storage. If growing moves the elements, they
            // must still be read correctly, so the old block cannot be released before the copy is
            // made.
            if (v.try_extend_from_slice(v.as_slice().slice_from(from)).is_ok()) {
              // The model copies its tail first, because std::vector::insert does not allow a
              // range taken from the vector itself.
              std::vector<int> tail(model.begin() + from, model.end());
              model.insert(model.end(), tail.begin(), tail.end());
            }
          }
          break;
        case 7:
          if (!model.empty()) {
            size_t at = rng() % model.size();
            // Passes a reference to an element of v, which must stay readable while a full vector
            // moves to a larger block.
            if (v.try_push(v[at]).is_ok()) model.push_back(model[at]);
          }
          break;
      }
      lib::testing::alloc_fail_after = -1;
      expect_elements(v, model);
    }
  }
}

TEST(ArrayVec, MatchesStdVector) { run_vec_model<lib::ArrayVec<Tracked, 24>>(1, 24); }
TEST(SmallVec, MatchesStdVector) { run_vec_model<lib::SmallVec<Tracked, 4>>(2, SIZE_MAX); }

TEST(ArrayVec, FullIsAnErrorNotAnOverflow) {
  lib::ArrayVec<int, 2> a{1, 2};
  EXPECT_TRUE(a.try_push(3).is_err());
  EXPECT_TRUE(a.try_insert(0, 3).is_err());
  int more[] = {1};
  // The array already holds two of two elements, so even a slice of one does not fit. The size
  // check after it shows that none of the three refused calls added anything.
  EXPECT_TRUE(a.try_extend_from_slice(more).is_err());
  EXPECT_EQ(a.size(), 2u);
  EXPECT_DEATH(a.push(3), "capacity exceeded");
  lib::ArrayVec<int, 2> b = a;
  EXPECT_TRUE(a == b);
}

TEST(SmallVec, StaysInlineUntilFull) {
  LiveCheck live;
  lib::SmallVec<Tracked, 3> s;
  for (int i = 0; i < 3; ++i) s.emplace_back(i);
  EXPECT_FALSE(s.spilled());
  lib::testing::alloc_fail_after = 0;
  // Three elements fill the inline room, so a fourth needs the heap. When that allocation fails,
  // the vector must stay inline with its three values.
  EXPECT_TRUE(s.try_push(Tracked(9)).is_err());  // spilling needs memory
  lib::testing::alloc_fail_after = -1;
  EXPECT_FALSE(s.spilled());
  // The pushed value lives in the inline storage that this same call moves out of, so the result
  // ends in a copy of 0 only if it is taken in time.
  s.push(s[0]);
  EXPECT_TRUE(s.spilled());
  expect_elements(s, {0, 1, 2, 0});
  lib::SmallVec<Tracked, 3> moved = std::move(s);
  expect_elements(moved, {0, 1, 2, 0});
  EXPECT_TRUE(s.empty());
}

// SlotTable against a model: numbers reused last-vacated first, new ones at the end, values
// where they were put; a failed reservation changes nothing, and vacating never allocates.
TEST(SlotTable, MatchesAModelOnRandomOperations) {
  LiveCheck live;
  std::mt19937 rng(5);
  lib::SlotTable<Tracked> t;
  // The index in model is the slot number, and an empty optional marks a vacated slot. The vacant
  // vector is a stack of those numbers, so its back is the one expected next.
  std::vector<std::optional<int>> model;
  std::vector<size_t> vacant;
  for (int step = 0; step < 4000; ++step) {
    // Two steps in three fill a slot and the rest vacate one, so the table grows over the run
    // while vacancies keep being reused.
    if (rng() % 3 != 0) {
      const size_t want = vacant.empty() ? model.size() : vacant.back();
      if (rng() % 20 == 0) {
        // Without memory: a vacant slot is still given, a new one only where room is left.
        lib::testing::alloc_fail_after = 0;
        // This reservation is never filled, and the one after it must return the same number: a
        // slot is not taken until fill() stores a value in it.
        auto r = t.reserve();
        lib::testing::alloc_fail_after = -1;
        if (r.is_err()) {
          // Running out of memory is acceptable only when a new slot is needed, because a vacated
          // one already has its storage.
          EXPECT_TRUE(vacant.empty());
          EXPECT_EQ(r.unwrap_err(), lib::SlotTable<Tracked>::Error::NoMemory);
        } else {
          EXPECT_EQ(*r, want);
        }
      }
      auto r = t.reserve();
      ASSERT_TRUE(r.is_ok());
      ASSERT_EQ(*r, want);
      const int v = int(rng() % 1000);
      t.fill(want, Tracked(v));
      // A number equal to the model's size is a new slot at the end. Any other came from the top
      // of the vacant stack, which is popped to match.
      if (want == model.size()) {
        model.emplace_back(v);
      } else {
        vacant.pop_back();
        model[want] = v;
      }
    } else if (!model.empty()) {
      // The index can be one past the last slot, and it can name a slot already vacated. Both must
      // give none and leave the count unchanged.
      const size_t i = rng() % (model.size() + 1);
      lib::testing::alloc_fail_after = 0;  // vacating needs no memory
      auto old = t.vacate(i);
      lib::testing::alloc_fail_after = -1;
      const bool held = i < model.size() && model[i];
      ASSERT_EQ(old.is_some(), held);
      if (held) {
        EXPECT_EQ(old->value(), *model[i]);
        model[i].reset();
        vacant.push_back(i);
      }
    }
    const size_t i = rng() % (model.size() + 1);
    Tracked* got = t.get(i);
    ASSERT_EQ(got != nullptr, i < model.size() && model[i].has_value());
    if (got) EXPECT_EQ(got->value(), *model[i]);
    // Slots in use are all slots ever made less the vacant ones: with 10 made and 3 vacated, the
    // count is 7.
    EXPECT_EQ(t.count(), model.size() - vacant.size());
  }
}

// A key type with a weak hash, so that probe runs collide and wrap.
struct Collide {
  // The remainder keeps the sign of v, so negative keys wrap to very large hashes: -3 becomes
  // SIZE_MAX - 2. Keys of both signs thus share just 13 hash values, from -6 to 6 before the
  // conversion.
  int v;
  size_t hash() const { return static_cast<size_t>(v % 7); }
  bool operator==(const Collide& o) const { return v == o.v; }
};

TEST(HashMap, MatchesUnorderedMapOnRandomOperations) {
  LiveCheck live;
  std::mt19937 rng(3);
  for (int round = 0; round < 20; ++round) {
    // Both maps get the same operations, m with the library's hash for int and c with the
    // colliding one, and the model stands for both.
    lib::HashMap<int, Tracked> m;
    lib::HashMap<Collide, int> c;
    std::unordered_map<int, int> model;
    int range = round % 2 ? 40 : 400;
    for (int step = 0; step < 2000; ++step) {
      // Keys run from -10 to 29 in odd rounds and from -100 to 299 in even ones. The narrow range
      // gives many hits and replacements, and the wide one makes the tables grow.
      int k = static_cast<int>(rng() % range) - range / 4;
      int val = static_cast<int>(rng() % 1000);
      bool fail = rng() % 10 == 0;
      lib::testing::alloc_fail_after = fail ? 0 : -1;
      switch (rng() % 6) {
        case 0:
        case 1: {
          auto r = m.try_insert(k, Tracked(val));
          // Injection ends before c is touched, so that c and the model can follow whatever m did.
          // A failure in c alone would leave the three out of step.
          lib::testing::alloc_fail_after = -1;
          if (r.is_ok()) {
            ASSERT_TRUE(c.try_insert(Collide{k}, val).is_ok());
            auto it = model.find(k);
            ASSERT_EQ(r->is_some(), it != model.end());
            if (it != model.end()) EXPECT_EQ((*r)->value(), it->second);
            model[k] = val;
          } else {
            ASSERT_TRUE(fail);
            ASSERT_EQ(model.count(k), 0u);  // replacing never allocates
          }
          break;
        }
        case 2: {
          // Injected failure is still on here, yet the result must match the model regardless:
          // removing an entry may not depend on memory.
          auto r = m.remove(k);
          auto rc = c.remove(Collide{k});
          // A shrink that cannot allocate keeps the table as it was.
          lib::testing::alloc_fail_after = fail ? 0 : -1;
          m.shrink_if_sparse();
          c.shrink_if_sparse();
          lib::testing::alloc_fail_after = -1;
          ASSERT_EQ(r.is_some(), model.count(k) == 1);
          ASSERT_EQ(rc.is_some(), model.count(k) == 1);
          if (r) {
            EXPECT_EQ(r->value(), model[k]);
            model.erase(k);
          }
          break;
        }
        case 3: {
          auto g = m.get(k);
          ASSERT_EQ(g.is_some(), model.count(k) == 1);
          if (g) ASSERT_EQ(g->value(), model[k]);
          ASSERT_EQ(c.contains_key(Collide{k}), model.count(k) == 1);
          break;
        }
        case 4:
          if (rng() % 20 == 0) {
            // Drops the multiples of 2, 3 or 4, which empties many places in the tables at once.
            // The predicate says what to keep, while std::erase_if is told what to erase, so its
            // test is the opposite.
            int mod = 2 + rng() % 3;
            m.retain([&](int key, Tracked&) { return key % mod != 0; });
            c.retain([&](const Collide& key, int&) { return key.v % mod != 0; });
            std::erase_if(model, [&](auto& e) { return e.first % mod == 0; });
          }
          break;
        case 5: {
          auto p = m.try_get_or_insert_with(k, [&] { return Tracked(val); });
          lib::testing::alloc_fail_after = -1;
          // On failure neither c nor the model is changed. On success a key already present keeps
          // its old value, and val is used only for a new key.
          if (p.is_ok()) {
            EXPECT_EQ(c.get_or_insert_with(Collide{k}, [&] { return val; }),
                      model.count(k) ? model[k] : val);
            if (!model.count(k)) model[k] = val;
            EXPECT_EQ((*p)->value(), model[k]);
          }
          break;
        }
      }
      lib::testing::alloc_fail_after = -1;
      ASSERT_EQ(m.size(), model.size());
      ASSERT_EQ(c.size(), model.size());
    }
    // Iteration visits every entry once.
    std::unordered_map<int, int> seen;
    // Assigning into seen would hide a key visited twice, so the loop over c also counts its
    // visits.
    for (auto [k, v] : m) seen[k] = v.value();
    EXPECT_EQ(seen, model);
    size_t n = 0;
    for (auto [k, v] : c) {
      ++n;
      // at() throws for a key that the model lacks, so a stale entry left in the table would be
      // noticed.
      EXPECT_EQ(model.at(k.v), v);
    }
    EXPECT_EQ(n, model.size());
  }
}

TEST(HashMap, ShrinksOnceABurstIsRemoved) {
  lib::HashMap<String, int> m;
  for (int i = 0; i < 10000; ++i)
    ASSERT_TRUE(m.try_insert(String::from(std::to_string(i).c_str()), i).is_ok());
  const size_t full = m.capacity();
  // Keys 0 to 2 stay while the other 9997 go. Shrinking is tried after each removal, so the
  // capacity comes down in steps, and the survivors must be found again after being moved between
  // tables.
  for (int i = 3; i < 10000; ++i) {
    ASSERT_TRUE(m.remove(std::to_string(i).c_str()).is_some());
    m.shrink_if_sparse();
  }
  EXPECT_LT(m.capacity(), 64u);
  EXPECT_GT(full, 10000u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*m.get(std::to_string(i).c_str()), i);
  // No shrink while at least an eighth is in use: a table at its growth point stays.
  lib::HashMap<int, int> half;
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(half.try_insert(i, i).is_ok());
  const size_t cap = half.capacity();
  half.shrink_if_sparse();
  EXPECT_EQ(half.capacity(), cap);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(m.remove(std::to_string(i).c_str()).is_some());
  m.shrink_if_sparse();
  // A small table may keep a few places when it becomes empty, hence a bound of 12 and not zero.
  EXPECT_LE(m.capacity(), 12u);
  // A larger table emptied at once frees its block.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(half.remove(i).is_some());
  for (int i = 100; i < 1000; ++i) ASSERT_TRUE(half.remove(i).is_some());
  // No shrink was tried during the removals, so this single call has to go from the full capacity
  // to none.
  half.shrink_if_sparse();
  EXPECT_EQ(half.capacity(), 0u);
  // A map that has been emptied and shrunk must still accept entries.
  ASSERT_TRUE(m.try_insert(String::from("again"), 1).is_ok());
  EXPECT_EQ(*m.get("again"), 1);
}

TEST(HashMap, TextKeysAreFoundByAnyTextForm) {
  lib::HashMap<String, int> m;
  m.insert(String::from("alpha"), 1);
  m.insert(String::from("beta"), 2);
  // Literals, StrView and String must hash and compare alike for the same text, or a key stored as
  // a String would not be found through the other forms.
  EXPECT_EQ(*m.get("alpha"), 1);
  EXPECT_EQ(*m.get(StrView("beta")), 2);
  EXPECT_EQ(*m.get(String::from("beta")), 2);
  EXPECT_TRUE(m.get("gamma").is_none());
  // Insertion returns the value it replaced, so this gives 1 and the removal below gives 3.
  EXPECT_EQ(*m.insert(String::from("alpha"), 3), 1);
  EXPECT_EQ(*m.remove("alpha"), 3);
  // One entry is left, so the expected text does not depend on the order of iteration.
  EXPECT_EQ(lib::format("{:?}", m), "{\"beta\": 2}");
  lib::HashSet<uint64_t> s;
  EXPECT_TRUE(s.insert(5));
  EXPECT_FALSE(s.insert(5));
  EXPECT_TRUE(s.contains(5));
  EXPECT_EQ(lib::format("{:?}", s), "{5}");
  // Sizes that cannot be represented are errors, not crashes.
  EXPECT_TRUE(m.try_reserve(SIZE_MAX / 2).is_err());
  EXPECT_EQ(m.size(), 1u);
}

// Both overloads list the entries in iteration order, so comparing two results checks the sorting
// as well as keys and values.
std::vector<std::pair<int, int>> contents(const lib::OrderedMap<int, Tracked>& m) {
  std::vector<std::pair<int, int>> out;
  for (auto [k, v] : m) out.emplace_back(k, v.value());
  return out;
}
std::vector<std::pair<int, int>> contents(const std::map<int, int>& m) {
  return {m.begin(), m.end()};
}

TEST(OrderedMap, MatchesStdMapOnRandomOperations) {
  LiveCheck live;
  std::mt19937 rng(4);
  for (int round = 0; round < 30; ++round) {
    lib::OrderedMap<int, Tracked> m;
    std::map<int, int> model;
    // Every third round uses 30 keys, which makes replacements and removals hit often. The others
    // use 1000, which lets the tree grow larger.
    int range = round % 3 == 0 ? 30 : 1000;
    for (int step = 0; step < 1500; ++step) {
      int k = static_cast<int>(rng() % range);
      int k2 = static_cast<int>(rng() % range);
      int val = static_cast<int>(rng() % 1000);
      bool fail = rng() % 10 == 0;
      lib::testing::alloc_fail_after = fail ? 0 : -1;
      switch (rng() % 10) {
        case 0:
        case 1:
        case 2: {
          auto r = m.try_insert(k, Tracked(val));
          if (r.is_ok()) {
            auto it = model.find(k);
            ASSERT_EQ(r->is_some(), it != model.end());
            if (it != model.end()) EXPECT_EQ((*r)->value(), it->second);
            model[k] = val;
          } else {
            // Failure is allowed only when it was injected and the key is new, since replacing a
            // value needs no new entry.
            ASSERT_TRUE(fail && !model.count(k));
          }
          break;
        }
        case 3: {
          auto r = m.remove(k);
          ASSERT_EQ(r.is_some(), model.count(k) == 1);
          if (r) EXPECT_EQ(r->value(), model[k]);
          model.erase(k);
          break;
        }
        case 4: {  // bounds and floor
          auto lb = m.lower_bound(k);
          auto mlb = model.lower_bound(k);
          ASSERT_EQ(lb.is_end(), mlb == model.end());
          if (mlb != model.end()) ASSERT_EQ(lb.key(), mlb->first);
          auto ub = m.upper_bound(k);
          auto mub = model.upper_bound(k);
          ASSERT_EQ(ub.is_end(), mub == model.end());
          if (mub != model.end()) ASSERT_EQ(ub.key(), mub->first);
          auto fl = m.floor(k);
          // The floor is the last key not above k, which is the entry before the upper bound. With
          // keys 2, 5 and 9, k = 5 has upper bound 9 and floor 5, while k = 1 has upper bound 2,
          // the first entry, and so no floor.
          bool has_floor = mub != model.begin();
          ASSERT_EQ(!fl.is_end(), has_floor);
          if (has_floor) ASSERT_EQ(fl.key(), std::prev(mub)->first);
          break;
        }
        case 5: {  // range [lo, hi) forwards, then backwards from the end
          // Equal draws give lo == hi, for which the half-open range must be empty.
          int lo = std::min(k, k2), hi = std::max(k, k2);
          std::vector<int> got, want;
          for (auto [key, v] : m.range(lo, hi)) got.push_back(key);
          for (auto it = model.lower_bound(lo); it != model.end() && it->first < hi; ++it)
            want.push_back(it->first);
          ASSERT_EQ(got, want);
          std::vector<int> back, model_back;
          if (!m.empty())
            for (auto it = m.end();;) {
              // The end position holds no entry, so the step back comes before the read. The test
              // against begin() comes after it, so that the first entry is collected too. An empty
              // map has nothing to step back to and is skipped.
              --it;
              back.push_back(it.key());
              if (it == m.begin()) break;
            }
          for (auto it = model.rbegin(); it != model.rend(); ++it) model_back.push_back(it->first);
          ASSERT_EQ(back, model_back);
          break;
        }
        case 6:
          // split_off and insert have no way to report failure to this test, so injection is
          // turned off first.
          lib::testing::alloc_fail_after = -1;
          if (rng() % 8 == 0) {  // split_off and put back
            // Keys from k upwards move to upper and the rest stay. Either part may be empty, and
            // both must be valid trees by themselves.
            auto upper = m.split_off(k);
            std::map<int, int> mupper(model.lower_bound(k), model.end());
            model.erase(model.lower_bound(k), model.end());
            ASSERT_TRUE(m.check_invariants());
            ASSERT_TRUE(upper.check_invariants());
            ASSERT_EQ(contents(m), contents(model));
            ASSERT_EQ(contents(upper), contents(mupper));
            // Half of the time the upper part is put back in ascending order. Otherwise it is
            // destroyed with its entries, which the model has already lost.
            if (rng() % 2) {
              while (auto e = upper.pop_first()) m.insert(e->first, std::move(e->second));
              model.insert(mupper.begin(), mupper.end());
            }
          }
          break;
        case 7: {
          auto p = rng() % 2 ? m.pop_first() : m.pop_last();
          ASSERT_EQ(p.is_some(), !model.empty());
          if (p) {
            auto it = model.find(p->first);
            // The draw that chose the end is not kept, so the popped key may be either the model's
            // first or its last.
            ASSERT_TRUE(it == model.begin() || it == std::prev(model.end()));
            EXPECT_EQ(p->second.value(), it->second);
            model.erase(it);
          }
          break;
        }
        case 8: {  // erase through iterators
          auto it = m.lower_bound(k);
          for (int i = 0; i < 3 && !it.is_end(); ++i) {
            // The key is read before the erase, which leaves the old iterator unusable. The
            // returned one stands at the following entry, so up to three neighbours from k upwards
            // are removed.
            model.erase(it.key());
            it = m.erase(it);
          }
          break;
        }
        case 9:
          if (rng() % 10 == 0) {
            auto c = m.try_clone();
            if (c.is_ok()) {
              ASSERT_TRUE(c->check_invariants());
              // Later steps work on the clone, so a fault in the copied structure would show up in
              // them. If cloning fails, m has to remain as it was.
              m = std::move(*c);
            }
          }
          break;
      }
      lib::testing::alloc_fail_after = -1;
      ASSERT_EQ(m.size(), model.size());
      // Walking the whole tree costs time in proportion to its size, so it is done every 50 steps,
      // while the size is compared after each one.
      if (step % 50 == 0) {
        ASSERT_TRUE(m.check_invariants());
        ASSERT_EQ(contents(m), contents(model));
      }
    }
    ASSERT_TRUE(m.check_invariants());
    ASSERT_EQ(contents(m), contents(model));
  }
}

TEST(OrderedMap, StaysBalancedOnSortedInput) {
  lib::OrderedMap<uint64_t, uint64_t> m;
  // Ascending keys are the case in which a search tree without rebalancing degenerates into a
  // list.
  for (uint64_t i = 0; i < 100000; ++i) m.insert(i, i);
  EXPECT_TRUE(m.check_invariants());
  auto upper = m.split_off(uint64_t{50000});
  EXPECT_EQ(m.size(), 50000u);
  EXPECT_EQ(upper.size(), 50000u);
  EXPECT_TRUE(m.check_invariants());
  EXPECT_TRUE(upper.check_invariants());
  EXPECT_EQ(lib::format("{:?}", upper.split_off(uint64_t{99998})), "{99998: 99998, 99999: 99999}");
}

// Absorbing moves the nodes themselves: it works with every allocation failing (an exit
// hands its children to the reaper this way), and an equal key takes the moved value.
TEST(OrderedMap, AbsorbMovesEntriesWithoutAllocating) {
  lib::OrderedMap<uint64_t, std::string> dst, src;
  for (uint64_t i = 0; i < 200; i += 2) ASSERT_TRUE(dst.try_insert(i, "d").is_ok());
  for (uint64_t i = 1; i < 400; i += 3) ASSERT_TRUE(src.try_insert(i, "s").is_ok());
  lib::testing::alloc_fail_after = 0;
  dst.absorb(src);
  lib::testing::alloc_fail_after = -1;
  EXPECT_TRUE(src.is_empty());
  EXPECT_TRUE(dst.check_invariants());
  // dst has the 100 even keys from 0 to 198 and src has 133 keys from 1 to 397. They share 33,
  // namely 4, 10 and so on up to 196, so 100 + 133 - 33 = 200 remain.
  EXPECT_EQ(dst.size(), 200u);
  EXPECT_EQ(*dst.get(uint64_t{4}), "s");  // 4 = 1 + 3: both had it
  EXPECT_EQ(*dst.get(uint64_t{2}), "d");
  EXPECT_EQ(*dst.get(uint64_t{397}), "s");
}

// An entry made in room reserved ahead allocates nothing; a spare that replaces or goes
// unused is freed (the leak check sees it); without a spare the insertion may fail.
TEST(OrderedMap, SpareRoomInsertsWithoutAllocating) {
  using M = lib::OrderedMap<uint32_t, std::string>;
  M m;
  for (uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(m.try_insert(i * 2, "a").is_ok());
  M::Spare a = M::try_spare().unwrap(), b = M::try_spare().unwrap(),
           unused = M::try_spare().unwrap();
  lib::testing::alloc_fail_after = 0;
  // Key 7 is new, since the map holds the even numbers from 0 to 98, so no old value comes back.
  // Key 8 exists and returns its "a", which is why the size ends at 51 and not 52.
  EXPECT_TRUE(m.insert_spare(std::move(a), uint32_t(7), "new").unwrap().is_none());
  EXPECT_EQ(*m.insert_spare(std::move(b), uint32_t(8), "again").unwrap(), "a");
  EXPECT_TRUE(m.insert_spare(M::Spare(), uint32_t(9), "none").is_err());
  lib::testing::alloc_fail_after = -1;
  // The insertion took the room out of a, while unused was never passed on and still owns its own.
  EXPECT_FALSE(a.is_some());
  EXPECT_TRUE(unused.is_some());
  EXPECT_TRUE(m.check_invariants());
  EXPECT_EQ(m.size(), 51u);
  EXPECT_EQ(*m.get(uint32_t{7}), "new");
  EXPECT_EQ(*m.get(uint32_t{8}), "again");
  EXPECT_TRUE(m.get(uint32_t{9}).is_none());
  lib::testing::alloc_fail_after = 0;
  EXPECT_TRUE(M::try_spare().is_err());
  lib::testing::alloc_fail_after = -1;
}

TEST(Range, ContainsAndOverlaps) {
  using R = lib::Range<uint64_t>;
  // Ranges include their start and exclude their end, so 0 to 10 and 10 to 20 touch without
  // overlapping. An empty range overlaps nothing, even when it lies inside the other, and the
  // answer may not depend on the order of the two.
  struct Case {
    R a, b;
    bool overlap;
  } cases[] = {
      {{0, 10}, {10, 20}, false}, {{0, 10}, {9, 20}, true}, {{5, 6}, {0, 100}, true},
      {{0, 10}, {3, 3}, false},   {{3, 3}, {3, 3}, false},  {{20, 30}, {0, 21}, true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.a.overlaps(c.b), c.overlap);
    EXPECT_EQ(c.b.overlaps(c.a), c.overlap);
  }
  R r{4, 8};
  EXPECT_TRUE(r.contains(4));
  EXPECT_FALSE(r.contains(8));
  // A start above the end counts as empty.
  EXPECT_TRUE((R{8, 4}).is_empty());
}

// LruMap against a list-ordered model: recency order, eviction of the oldest entry,
// replacement handing back the old value.
TEST(LruMap, EvictsLeastRecentlyUsed) {
  LiveCheck live;
  std::mt19937 rng(6);
  // Keys come from 24 values, more than the largest capacity of 16, so entries are evicted at
  // every size. With a capacity of 1, each new key pushes out the previous one.
  for (size_t cap : {1u, 3u, 16u}) {
    lib::LruMap<int, Tracked> m(cap);
    std::list<std::pair<int, int>> model;  // front: most recent
    auto find = [&](int k) {
      return std::find_if(model.begin(), model.end(), [&](auto& e) { return e.first == k; });
    };
    for (int step = 0; step < 4000; ++step) {
      int k = static_cast<int>(rng() % 24);
      int val = static_cast<int>(rng() % 1000);
      bool fail = rng() % 10 == 0;
      lib::testing::alloc_fail_after = fail ? 0 : -1;
      switch (rng() % 4) {
        case 0:
        case 1: {
          auto r = m.try_insert(k, Tracked(val));
          if (r.is_err()) {
            ASSERT_TRUE(fail);
            break;
          }
          auto it = find(k);
          // Replacement is tested before fullness, because giving an existing key a new value in a
          // full map returns that key's old entry and evicts nothing.
          if (it != model.end()) {
            ASSERT_TRUE(r->is_some());
            EXPECT_EQ((*r)->first, k);
            EXPECT_EQ((*r)->second.value(), it->second);
            model.erase(it);
          } else if (model.size() == cap) {
            ASSERT_TRUE(r->is_some());
            EXPECT_EQ((*r)->first, model.back().first);
            EXPECT_EQ((*r)->second.value(), model.back().second);
            model.pop_back();
          } else {
            ASSERT_TRUE(r->is_none());
          }
          model.emplace_front(k, val);
          break;
        }
        case 2: {
          // Half of the time get is skipped, so that peek is also tried on entries that were not
          // just moved to the front.
          auto g = rng() % 2 ? m.get(k) : lib::Option<Tracked&>();
          auto it = find(k);
          if (g) {
            ASSERT_NE(it, model.end());
            EXPECT_EQ(g->value(), it->second);
            // splice relinks the node without invalidating it, so the iterator can still be used
            // below.
            model.splice(model.begin(), model, it);
          }
          auto p = m.peek(k);
          ASSERT_EQ(p.is_some(), it != model.end());
          break;
        }
        case 3: {
          auto r = m.remove(k);
          auto it = find(k);
          ASSERT_EQ(r.is_some(), it != model.end());
          if (r) {
            EXPECT_EQ(r->value(), it->second);
            model.erase(it);
          }
          break;
        }
      }
      lib::testing::alloc_fail_after = -1;
      std::vector<std::pair<int, int>> got;
      for (auto [key, v] : m) got.emplace_back(key, v.value());
      // The map iterates from the most recent entry to the oldest, so this comparison also shows
      // that peek changed no order and that get moved its entry to the front.
      ASSERT_EQ(got, (std::vector<std::pair<int, int>>(model.begin(), model.end())));
    }
    lib::LruMap<int, Tracked> moved = std::move(m);
    EXPECT_EQ(moved.size(), model.size());
  }
}

TEST(FnRef, CallsTheBorrowedCallableInPlace) {
  int calls = 0;
  auto add = [&calls](int a, int b) {
    ++calls;
    return a + b;
  };
  // The reference does not own the lambda, so add has to outlive both r and its copy.
  lib::FnRef<int(int, int)> r(add);
  lib::FnRef<int(int, int)> copy = r;  // copies share the callable
  EXPECT_EQ(r(2, 3), 5);
  EXPECT_EQ(copy(4, 5), 9);
  EXPECT_EQ(calls, 2);
  struct Move {
    std::string operator()(std::string s) const { return s + "!"; }
  } m;
  lib::FnRef<std::string(std::string)> rm(m);
  // The argument and the result are passed by value through the reference, so types that manage
  // memory must survive the indirect call intact.
  EXPECT_EQ(rm("hi"), "hi!");
}

}  // namespace
