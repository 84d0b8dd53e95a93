/*
 * Checks the set arithmetic, parsing and text form of generated flag types, then runs an intrusive
 * list against std::list. The list test applies each random change to both and compares size and
 * order after every step, while a second list links the same elements independently. Death tests
 * cover misuse of the links.
 */
#include <gtest/gtest.h>

#include <list>
#include <random>
#include <vector>

#include "lib/bitflags.h"
#include "lib/fmt.h"
#include "lib/intrusive_list.h"

namespace test_flags {
LIB_BITFLAGS(Perm, uint32_t, (READ, 1u << 0), (WRITE, 1u << 1), (EXEC, 1u << 2),
             (RW, (1u << 0) | (1u << 1)));
LIB_BITFLAGS(Small, uint8_t, (A, 1), (B, 0x80));
}  // namespace test_flags

namespace {

using test_flags::Perm;
using test_flags::Small;

static_assert((Perm::READ | Perm::WRITE) == Perm::RW);
// The combined name RW adds no bit of its own: 1 | 2 | 4 = 7.
static_assert(Perm::all().bits() == 7);
// Complement stays within the defined bits, so 7 without 1 gives 6 and the upper bits remain
// clear.
static_assert((~Perm::READ).bits() == 6);

TEST(BitFlags, SetOperations) {
  Perm p = Perm::READ | Perm::EXEC;
  EXPECT_TRUE(p.contains(Perm::READ));
  // contains needs every bit and intersects needs just one: p is 5 and RW is 3, which share only
  // bit 1.
  EXPECT_FALSE(p.contains(Perm::RW));
  EXPECT_TRUE(p.intersects(Perm::RW));
  p.insert(Perm::WRITE);
  EXPECT_TRUE(p.is_all());
  p.remove(Perm::RW);
  EXPECT_EQ(p, Perm::EXEC);
  p.set(Perm::READ, true);
  p.toggle(Perm::EXEC);
  EXPECT_EQ(p, Perm::READ);
  EXPECT_EQ((Perm::all() - Perm::READ).bits(), 6u);
  EXPECT_EQ(Perm::from_bits_truncate(0xff).bits(), 7u);
  // Bit 0x8 is undefined, so the strict conversion refuses it, where truncate would drop it and
  // retain would keep it.
  EXPECT_TRUE(Perm::from_bits(0x8).is_none());
  EXPECT_EQ(Perm::from_bits(0x3)->bits(), 3u);
  EXPECT_EQ(Perm::from_bits_retain(0x48).bits(), 0x48u);
  EXPECT_EQ(Perm::from_name("EXEC")->bits(), 4u);
  EXPECT_TRUE(Perm::from_name("exec").is_none());
  EXPECT_EQ((~Small::A).bits(), 0x80);
  EXPECT_TRUE(Perm::empty().is_empty());
}

TEST(BitFlags, DebugForm) {
  struct Case {
    Perm p;
    const char* want;
  } cases[] = {
      {Perm::READ, "READ"},
      {Perm::READ | Perm::EXEC, "READ | EXEC"},
      {Perm::RW, "READ | WRITE"},
      {Perm::empty(), "(empty)"},
      {Perm::from_bits_retain(0x41), "READ | 0x40"},
      {Perm::from_bits_retain(0x40), "0x40"},
  };
  // A combined flag prints as its single parts, and undefined bits follow as one hex number: 0x41
  // is READ plus 0x40.
  for (auto& c : cases) EXPECT_EQ(lib::format("{:?}", c.p), c.want);
  EXPECT_EQ(lib::format("{}", Perm::WRITE), "WRITE");
}

struct RunTag {};
struct WaitTag {};
// The two tagged bases give each Task two separate sets of links, so it can be on a run list and a
// wait list at once.
struct Task : lib::ListNode<RunTag>, lib::ListNode<WaitTag> {
  explicit Task(int i) : id(i) {}
  int id;
};

TEST(IntrusiveList, MatchesStdList) {
  // Declared before the lists so that the tasks outlive them: destroying an element that is still
  // linked is fatal.
  std::vector<std::unique_ptr<Task>> tasks;
  for (int i = 0; i < 32; ++i) tasks.push_back(std::make_unique<Task>(i));
  lib::IntrusiveList<Task, RunTag> run;
  lib::IntrusiveList<Task, WaitTag> wait;
  std::list<int> model;
  std::mt19937 rng(5);
  for (int step = 0; step < 5000; ++step) {
    Task& t = *tasks[rng() % tasks.size()];
    // Membership is read first because pushing a linked element, or removing an unlinked one,
    // aborts the program.
    bool on = run.contains(t);
    switch (rng() % 6) {
      case 0:
        if (!on) {
          run.push_back(t);
          model.push_back(t.id);
        }
        break;
      case 1:
        if (!on) {
          run.push_front(t);
          model.push_front(t.id);
        }
        break;
      case 2:
        if (Task* f = run.pop_front()) {
          ASSERT_EQ(f->id, model.front());
          model.pop_front();
        }
        break;
      case 3:
        if (on) {
          run.remove(t);
          model.remove(t.id);
        }
        break;
      case 4:
        if (on && rng() % 2) {
          Task& u = *tasks[rng() % tasks.size()];
          // Since t is on the list, a u that is not on it cannot be t itself.
          if (!run.contains(u)) {
            run.insert_after(t, u);
            model.insert(std::next(std::find(model.begin(), model.end(), t.id)), u.id);
          }
        }
        break;
      case 5:  // the same element on a second list is independent
        if (!wait.remove_if_linked(t)) wait.push_back(t);
        break;
    }
    ASSERT_EQ(run.size(), model.size());
    std::vector<int> got;
    for (Task& x : run) got.push_back(x.id);
    ASSERT_EQ(got, std::vector<int>(model.begin(), model.end()));
  }
  // Removes elements during the walk, so the successor must be found before a node is unlinked.
  run.remove_where([](Task& x) { return x.id % 2 == 0; });
  for (Task& x : run) EXPECT_EQ(x.id % 2, 1);
  run.clear();
  wait.clear();
  // The cast picks the run links, since is_linked exists in both bases.
  for (auto& t : tasks) EXPECT_FALSE(static_cast<lib::ListNode<RunTag>&>(*t).is_linked());
}

TEST(IntrusiveList, MisuseIsCaught) {
  Task a(1), b(2);
  lib::IntrusiveList<Task, RunTag> l1, l2;
  l1.push_back(a);
  EXPECT_DEATH(l1.push_back(a), "already on a list");
  EXPECT_DEATH(l2.push_back(a), "already on a list");
  EXPECT_DEATH(l2.remove(a), "not on this list");
  EXPECT_DEATH(l1.remove(b), "not on this list");
  // The statement runs in a child process, so the parent's l2 stays empty.
  EXPECT_DEATH(
      {
        auto* t = new Task(3);
        l2.push_back(*t);
        delete t;
      },
      "destroyed while still on a list");
  l1.clear();
}

}  // namespace
