#include "ktask/round_robin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr intptr_t MAX = ktask::SchedEntry::MAX_TIME_SLICE;

struct Entry : ktask::SchedEntry {
  int id = 0;
};

// The ready list's rules written the simple way, over ids: woken, then active, then (once
// both are empty) the expired band becomes the active one; a new task's first turn paid by
// its creator's turn (down to its last tick), then by its next turn (one turn at most).
struct Model {
  std::deque<int> woken, active, expired;
  std::vector<intptr_t> slice, owed;
  std::vector<uint64_t> owed_round;
  std::vector<bool> stopped;
  std::vector<int> payer;  // -1: not on credit
  uint64_t round = 0;
  explicit Model(int n)
      : slice(n, MAX), owed(n, 0), owed_round(n, 0), stopped(n, false), payer(n, -1) {}
  intptr_t debt(int id) const { return owed_round[id] == round ? owed[id] : 0; }
  void set_debt(int id, intptr_t d) {
    owed[id] = d;
    owed_round[id] = round;
  }
  bool queued(int id) const {
    for (auto* q : {&woken, &active, &expired})
      if (std::find(q->begin(), q->end(), id) != q->end()) return true;
    return false;
  }
  size_t len() const { return woken.size() + active.size() + expired.size(); }
  bool can_pay(int p) const { return !stopped[p] && (slice[p] > 1 || debt(p) < MAX); }
  bool turn_left(int id) const { return slice[id] > 0 && (payer[id] < 0 || can_pay(payer[id])); }
  void expire(int id) {
    payer[id] = -1;
    const intptr_t pay = std::min(debt(id), MAX - 1);
    set_debt(id, debt(id) - pay);
    slice[id] = MAX - pay;
    expired.push_back(id);
  }
  bool tick(int id) {
    const bool used = --slice[id] <= 0;
    if (int p = payer[id]; p >= 0) {
      if (!stopped[p] && slice[p] > 1) {
        --slice[p];
      } else if (!stopped[p] && debt(p) < MAX) {
        set_debt(p, debt(p) + 1);
      } else {
        slice[id] = 0;
        return true;
      }
    }
    return used;
  }
  void stop_paying(int id) {
    slice[id] = 0;
    stopped[id] = true;
  }
  int start_on_credit(int id, int creator) {
    const int p = payer[creator] >= 0 ? payer[creator] : creator;
    if (!can_pay(p)) {
      slice[id] = 0;
      return -1;
    }
    slice[id] = MAX;
    payer[id] = p;
    return p;
  }
  bool add(int id) {
    if (queued(id)) return false;
    if (!turn_left(id))
      expire(id);
    else if (payer[id] >= 0)
      woken.push_back(id);
    else
      active.push_back(id);
    return true;
  }
  int pick() {
    std::deque<int>* q = &woken;
    if (q->empty()) {
      if (active.empty()) {
        std::swap(active, expired);
        ++round;
      }
      q = &active;
    }
    if (q->empty()) return -1;
    int id = q->front();
    q->pop_front();
    return id;
  }
  bool put_back(int id, bool preempted) {
    if (queued(id)) return false;
    if (!turn_left(id))
      expire(id);
    else if (preempted)
      active.push_front(id);
    else
      woken.push_back(id);
    return true;
  }
  bool wake(int id) {
    if (queued(id)) return false;
    payer[id] = -1;
    if (!turn_left(id))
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

// A new task's first turn on its creator's credit: it starts as a woken task whatever the
// creator has left, its ticks come out of the creator's turn down to its last tick and then
// out of the next turn, one turn at most; the refill pays the debt.
TEST(RoundRobin, NewTaskRunsOnItsCreatorsCredit) {
  Entry creator, spin, child, grandchild, late;
  ktask::RoundRobin<Entry> rr;
  // A CPU-bound neighbour preempted with most of its turn left.
  spin.set_time_slice(4);
  ASSERT_TRUE(rr.put_back(spin, true));
  // The creator has one tick left: the new task still goes ahead of the neighbour's turn.
  creator.set_time_slice(1);
  ASSERT_EQ(child.start_on_credit(creator), &creator);
  ASSERT_TRUE(rr.add(child));
  EXPECT_TRUE(rr.has_woken());
  EXPECT_EQ(rr.pick_next(), &child);
  // A task made by a task on credit is paid by the same payer.
  ASSERT_EQ(grandchild.start_on_credit(child), &creator);
  // The child's ticks: the creator's last tick stays its own, so they go to its next turn.
  for (int i = 0; i < 4; ++i) {
    EXPECT_FALSE(child.tick()) << i;
    EXPECT_EQ(creator.debt(), i + 1);
  }
  EXPECT_EQ(creator.time_slice(), 1);
  EXPECT_TRUE(child.tick());  // its own first turn (5 ticks) is used
  EXPECT_EQ(creator.debt(), 5);
  ASSERT_TRUE(rr.put_back(child, true));  // expired, on a turn of its own now
  EXPECT_FALSE(child.on_credit());
  EXPECT_EQ(child.time_slice(), 5);
  // The creator owes a whole turn: the grandchild's credit is over before its first tick,
  // and a task made now starts in the expired band.
  EXPECT_FALSE(grandchild.turn_left());
  EXPECT_TRUE(grandchild.tick());
  EXPECT_EQ(creator.debt(), 5);
  EXPECT_EQ(late.start_on_credit(creator), nullptr);
  ASSERT_TRUE(rr.add(late));
  EXPECT_FALSE(rr.has_woken());
  EXPECT_EQ(rr.pick_next(), &spin);
  // The creator's next turns pay the debt back, leaving it a tick of each.
  creator.set_time_slice(0);
  creator.refill();
  EXPECT_EQ(creator.time_slice(), 1);
  EXPECT_EQ(creator.debt(), 1);
  creator.set_time_slice(0);
  creator.refill();
  EXPECT_EQ(creator.time_slice(), 4);
  EXPECT_EQ(creator.debt(), 0);
  // A creator with turn left pays from it first; the new task's first wait ends its credit,
  // and it goes on with what is left of its first turn as its own.
  Entry other;
  ASSERT_EQ(other.start_on_credit(creator), &creator);
  EXPECT_FALSE(other.tick());
  EXPECT_EQ(creator.time_slice(), 3);
  EXPECT_EQ(creator.debt(), 0);
  ASSERT_TRUE(rr.wake(other));
  EXPECT_FALSE(other.on_credit());
  EXPECT_EQ(other.time_slice(), 4);
  EXPECT_FALSE(other.tick());
  EXPECT_EQ(creator.time_slice(), 3);
  // What is owed is let go once a round has passed.
  ASSERT_EQ(late.start_on_credit(creator), &creator);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(late.tick());
  EXPECT_EQ(creator.debt(), 1);
  while (rr.pick_next() != nullptr) {
  }
  EXPECT_EQ(creator.debt(), 0);
}

// One processor, tick by tick, as the run queue drives the ready list: the task running at
// a tick is charged it and goes on until its turn is used or a woken task waits; what
// happens between ticks (forks, exits, short runs, yields) costs no tick. A spinner runs
// beside a neighbour that behaves as the row says.
enum class Does {
  Spin,
  Sleep,        // wakes before every tick, runs into it, blocks again
  Yield,        // yields many times within every tick it runs
  ForkLoop,     // forks a child that runs `work` ticks and exits, waits for it, again
  ForkChain,    // runs `work` ticks, forks the next of its kind and exits
  MakeThreads,  // CPU-bound; makes a thread at every tick it runs
  Child,        // runs `work` ticks and exits, waking its parent
  Thread,       // exits as soon as it runs
};

struct SimTask : ktask::SchedEntry {
  Does does;
  int each;  // a child's or a generation's ticks
  int work;  // ticks left to run
  SimTask* parent = nullptr;
  bool waiting = false;  // blocked (a sleeper between ticks, a shell waiting for its child)
  int made_at = -1;
};

struct Sim {
  ktask::RoundRobin<SimTask> rr;
  std::vector<std::unique_ptr<SimTask>> tasks;
  SimTask* cur = nullptr;
  long spin_ticks = 0, other_ticks = 0;
  int latest_first_run = 0;  // the most ticks a thread waited from its making to its first run

  ~Sim() {
    while (rr.pick_next() != nullptr) {
    }
  }

  SimTask* make(Does does, int each, SimTask* creator) {
    tasks.push_back(std::make_unique<SimTask>());
    SimTask* t = tasks.back().get();
    t->does = does;
    t->each = each;
    t->work = each;
    t->parent = creator;
    if (creator != nullptr) (void)t->start_on_credit(*creator);
    EXPECT_TRUE(rr.add(*t));
    return t;
  }
  // Runs what `t` does between ticks; false when it gave the processor up (blocked, exited).
  bool step(SimTask* t, int now) {
    switch (t->does) {
      case Does::ForkLoop:
        make(Does::Child, t->each, t);
        t->waiting = true;
        return false;
      case Does::Thread:
        latest_first_run = std::max(latest_first_run, now - t->made_at);
        t->stop_paying();
        return false;
      default:
        return true;
    }
  }
  void run(int ticks) {
    for (int now = 0; now < ticks; ++now) {
      for (auto& t : tasks)
        if (t->does == Does::Sleep && t->waiting) {
          t->waiting = false;
          ASSERT_TRUE(rr.wake(*t));
        }
      while (cur == nullptr) {
        SimTask* next = rr.pick_next();
        if (next == nullptr) break;
        if (step(next, now)) cur = next;
      }
      ASSERT_NE(cur, nullptr) << "the spinner is always ready";
      ++(cur->does == Does::Spin ? spin_ticks : other_ticks);
      SimTask* const t = cur;
      const bool used = t->tick();
      bool gone = false;
      switch (t->does) {
        case Does::Sleep:
          t->waiting = true;
          gone = true;
          break;
        case Does::Yield:
          if (!used) {
            ASSERT_TRUE(rr.put_back(*t, false));
            gone = true;
          }
          break;
        case Does::Child:
        case Does::ForkChain:
          if (--t->work > 0) break;
          if (t->does == Does::ForkChain) make(Does::ForkChain, t->each, t);
          if (t->does == Does::Child && t->parent->waiting) {
            t->parent->waiting = false;
            ASSERT_TRUE(rr.wake(*t->parent));
          }
          t->stop_paying();
          gone = true;
          break;
        case Does::MakeThreads:
          make(Does::Thread, 0, t)->made_at = now;
          break;
        default:
          break;
      }
      if (gone) {
        cur = nullptr;
      } else if (used || rr.has_woken()) {
        ASSERT_TRUE(rr.put_back(*t, true));
        cur = nullptr;
      }
    }
  }
};

struct NeighbourCase {
  const char* name;
  Does does;
  int work;
  double spin_share_min, spin_share_max;
  int first_run_max;  // ticks from a thread's making to its first run (-1: no threads)
};

// Over 2,000 ticks: a neighbour that waits or yields gets its turn a round, no more and no
// less; one that makes tasks no more than about two (a creator's debt is let go each round),
// the spinner's share bounded below; and a thread made beside the spinner runs within a tick.
TEST(RoundRobin, NeighboursOfASpinnerTakeTurnsAsTheRulesSay) {
  const NeighbourCase cases[] = {
      {"wakes before every tick", Does::Sleep, 0, 0.49, 0.51, -1},
      {"yields within every tick", Does::Yield, 0, 0.49, 0.51, -1},
      {"forks 1-tick children in a loop", Does::ForkLoop, 1, 0.33, 1.0, -1},
      {"forks 3-tick children in a loop", Does::ForkLoop, 3, 0.33, 1.0, -1},
      {"forks 12-tick children in a loop", Does::ForkLoop, 12, 0.33, 1.0, -1},
      {"a chain of 1-tick processes, each forking the next", Does::ForkChain, 1, 0.45, 1.0, -1},
      {"a chain of 4-tick processes, each forking the next", Does::ForkChain, 4, 0.45, 1.0, -1},
      {"makes a short thread at every tick", Does::MakeThreads, 0, 0.45, 0.55, 1},
  };
  for (const NeighbourCase& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    sim.make(Does::Spin, 0, nullptr);
    sim.make(c.does, c.work, nullptr);
    sim.run(2000);
    const double share = double(sim.spin_ticks) / double(sim.spin_ticks + sim.other_ticks);
    EXPECT_GE(share, c.spin_share_min);
    EXPECT_LE(share, c.spin_share_max);
    if (c.first_run_max >= 0) EXPECT_LE(sim.latest_first_run, c.first_run_max);
  }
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
    Model m(N);
    for (int i = 0; i < N; ++i) e[i].id = i;
    ktask::RoundRobin<Entry> rr;
    for (int step = 0; step < 400; ++step) {
      int id = int(rng() % N);
      switch (rng() % 8) {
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
          ASSERT_EQ(e[id].tick(), m.tick(id));
          break;
        case 6: {  // a task made anew (an entry not queued) by another
          const int creator = int(rng() % N);
          if (creator == id || m.queued(id) || m.payer[creator] == id) break;
          ktask::SchedEntry* p = e[id].start_on_credit(e[creator]);
          const int want = m.start_on_credit(id, creator);
          ASSERT_EQ(p, want < 0 ? nullptr : static_cast<ktask::SchedEntry*>(&e[want]));
          break;
        }
        case 7:  // an exit
          if (m.queued(id)) break;
          e[id].stop_paying();
          m.stop_paying(id);
          break;
      }
      ASSERT_EQ(rr.len(), m.len());
      ASSERT_EQ(rr.has_woken(), !m.woken.empty());
      for (int i = 0; i < N; ++i) {
        ASSERT_EQ(e[i].time_slice(), m.slice[i]);
        ASSERT_EQ(e[i].debt(), m.debt(i));
      }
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
