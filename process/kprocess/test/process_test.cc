#include "kprocess/process.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/string.h"

using namespace kprocess;

namespace {

// One init process (pid 1) for the whole test program: it is set once.
ProcessRef init() {
  static ProcessRef p = Process::new_init(1);
  return p;
}

bool has(const lib::Vec<ProcessRef>& v, const ProcessRef& p) {
  for (const auto& x : v)
    if (ProcessRef::ptr_eq(x, p)) return true;
  return false;
}

struct FakeTerm : TerminalObject {};

}  // namespace

TEST(ProcessTree, InitProcessAndFork) {
  ProcessRef i = init();
  EXPECT_TRUE(i->is_init());
  EXPECT_TRUE(i->parent().is_none());
  EXPECT_EQ(i->pgid(), 1u);
  EXPECT_EQ(i->sid(), 1u);
  // A second parentless process does not replace init.
  ProcessRef other = Process::new_init(900);
  EXPECT_FALSE(other->is_init());
  EXPECT_TRUE(ProcessRef::ptr_eq(*init_proc(), i));

  ProcessRef c = Process::fork(i, 10);
  c->add_thread(10);
  EXPECT_TRUE(has(i->children(), c));
  EXPECT_FALSE(c->is_init());
  ASSERT_EQ(c->threads().len(), 1u);
  EXPECT_EQ(c->threads()[0], 10u);
  EXPECT_TRUE(ProcessGroupRef::ptr_eq(c->group(), i->group()));
  EXPECT_TRUE(has(i->group()->processes(), c));
  EXPECT_FALSE(c->is_zombie());
  EXPECT_FALSE(c->is_group_exited());
  EXPECT_TRUE(ProcessRef::ptr_eq(*c->parent(), i));
}

// The walks over a group's members and a process's threads allocate nothing and skip a
// member that is gone.
TEST(ProcessTree, MemberAndThreadWalksAllocateNothing) {
  ProcessRef leader = Process::fork(init(), 30);
  ProcessGroupRef g = *leader->create_group().unwrap();
  ProcessRef a = Process::fork(leader, 31), b = Process::fork(leader, 33);
  lib::Option<ProcessRef> gone = Process::fork(leader, 32);
  for (const ProcessRef& p : {a, *gone, b}) ASSERT_TRUE(p->move_to_group(g).unwrap());
  for (uint32_t tid : {34u, 30u, 36u}) leader->add_thread(tid);
  (*gone)->exit();
  (*gone)->free();
  gone = lib::None;

  // The counter moves with every allocation tried.
  lib::testing::alloc_fail_after = 1000;
  std::string seen;
  for (auto p = g->member_after(0); p.is_some(); p = g->member_after((*p)->pid()))
    seen += std::to_string((*p)->pid()) + " ";
  for (auto t = leader->thread_after(0); t.is_some(); t = leader->thread_after(*t))
    seen += "t" + std::to_string(*t) + " ";
  const size_t count = leader->thread_count();
  EXPECT_EQ(lib::testing::alloc_fail_after, 1000);
  lib::testing::alloc_fail_after = -1;
  EXPECT_EQ(seen, "30 31 33 t30 t34 t36 ");
  EXPECT_EQ(count, 3u);
  EXPECT_TRUE(g->member_after(33).is_none());
  EXPECT_TRUE(leader->thread_after(36).is_none());
}

TEST(ProcessTree, ThreadGroupExit) {
  ProcessRef c = Process::fork(init(), 20);
  c->add_thread(21);
  c->add_thread(20);
  EXPECT_EQ(c->threads()[0], 20u);  // ascending
  EXPECT_FALSE(c->exit_thread(20, 0x100));
  EXPECT_EQ(c->exit_code(), 0x100);
  c->group_exit();
  EXPECT_TRUE(c->is_group_exited());
  EXPECT_TRUE(c->exit_thread(21, 9));
  EXPECT_EQ(c->exit_code(), 0x100);

  // The first group exit's code holds, whichever thread ends last.
  ProcessRef d = Process::fork(init(), 22);
  d->add_thread(22);
  d->add_thread(23);
  EXPECT_TRUE(d->claim_group_exit(0x2a00));
  EXPECT_FALSE(d->claim_group_exit(0x200));
  EXPECT_FALSE(d->exit_thread(22, 0x200));
  EXPECT_TRUE(d->exit_thread(23, 0x2a00));
  EXPECT_EQ(d->exit_code(), 0x2a00);
}

TEST(ProcessTree, ExitReparentsAndFree) {
  ProcessRef p = Process::fork(init(), 30);
  ProcessRef c1 = Process::fork(p, 31);
  ProcessRef c2 = Process::fork(p, 32);
  EXPECT_EQ(c1->ppid(), 30u);
  // The lock-free walk over the children, in id order.
  EXPECT_TRUE(ProcessRef::ptr_eq(*p->child_after(0), c1));
  EXPECT_TRUE(ProcessRef::ptr_eq(*p->child_after(31), c2));
  EXPECT_TRUE(p->child_after(32).is_none());
  (void)p->exit();
  EXPECT_TRUE(p->is_zombie());
  EXPECT_EQ(p->children().len(), 0u);
  EXPECT_EQ(c1->ppid(), init()->pid());
  for (auto& c : {c1, c2}) {
    EXPECT_TRUE(has(init()->children(), c));
    EXPECT_TRUE(ProcessRef::ptr_eq(*c->parent(), init()));
  }
  p->free();
  EXPECT_FALSE(has(init()->children(), p));
  // init itself never becomes a zombie.
  (void)init()->exit();
  EXPECT_FALSE(init()->is_zombie());
}

// The children due a parent-death signal, taken (once each) in a walk of `p`'s children
// from the id after `after`, as "pid:signal ".
static std::string take_death_signals(const ProcessRef& p, Pid after) {
  std::string s;
  for (auto c = p->child_after(after); c.is_some(); c = p->child_after((*c)->pid()))
    if (uint8_t sig = (*c)->take_death_signal())
      s += std::to_string((*c)->pid()) + ":" + std::to_string(sig) + " ";
  return s;
}

// Orphans go to the nearest subreaper above them (the children of an exited one go on up),
// and those that asked for a parent-death signal are marked due and found in a walk of the
// new parent's children, with every allocation failing (an exit at the memory limit loses
// none).
TEST(ProcessTree, SubreaperAdoptsAndDeathSignalsAreReported) {
  ProcessRef top = Process::fork(init(), 50);
  ProcessRef dead = Process::fork(top, 51);
  ProcessRef mid = Process::fork(dead, 52);
  ProcessRef c1 = Process::fork(mid, 53);
  ProcessRef c2 = Process::fork(mid, 54);
  ProcessRef c3 = Process::fork(mid, 55);
  top->set_child_subreaper(true);
  dead->set_child_subreaper(true);
  (void)dead->exit();
  EXPECT_TRUE(ProcessRef::ptr_eq(*mid->parent(), top));
  c2->set_pdeath_signal(15);
  c3->set_pdeath_signal(9);
  lib::testing::alloc_fail_after = 0;
  Orphans o = mid->exit();
  const std::string taken = take_death_signals(top, o.death_signals_after);
  lib::testing::alloc_fail_after = -1;
  EXPECT_EQ(o.new_parent, 50u);
  EXPECT_EQ(o.count, 3u);
  EXPECT_EQ(o.death_signals, 2u);
  EXPECT_EQ(o.death_signals_after, 53u);
  EXPECT_EQ(taken, "54:15 55:9 ");
  EXPECT_EQ(take_death_signals(top, 0), "");
  EXPECT_TRUE(ProcessRef::ptr_eq(*c1->parent(), top));
  EXPECT_EQ(c2->ppid(), 50u);
  // Reaped: the id names nothing any more.
  EXPECT_FALSE(mid->is_reaped());
  mid->free();
  EXPECT_TRUE(mid->is_reaped());
  // CPU time of ended threads and of reaped children add up.
  c1->add_cpu(CpuTimes{3, 4});
  c1->add_cpu(CpuTimes{1, 1});
  top->add_children_cpu(c1->cpu());
  EXPECT_EQ(top->children_cpu().user, 4u);
  EXPECT_EQ(top->children_cpu().system, 5u);
}

// The parent-death signal follows the thread that made the child: a thread's end hands its
// children to the heir and marks those due that asked for one (not a zombie, not another
// thread's child), with every allocation failing; the heir's end marks them again; an
// adopter's children count as the whole process's.
TEST(ProcessTree, DeathSignalsFollowTheMakingThread) {
  ProcessRef p = Process::fork(init(), 60);
  p->set_child_subreaper(true);
  ProcessRef c[4] = {Process::fork(p, 61), Process::fork(p, 62), Process::fork(p, 63),
                     Process::fork(p, 64)};
  const uint32_t maker[4] = {70, 70, 71, 70};
  for (int i = 0; i < 4; ++i) {
    c[i]->set_parent_tid(maker[i]);
    c[i]->set_pdeath_signal(i == 0 ? 0 : 10);
  }
  (void)c[3]->exit();  // a zombie gets nothing
  Pid after = 0;
  lib::testing::alloc_fail_after = 0;
  const size_t due = p->hand_thread_children(70, 71, &after);
  const std::string taken = take_death_signals(p, after);
  lib::testing::alloc_fail_after = -1;
  EXPECT_EQ(due, 1u);
  EXPECT_EQ(after, 61u);
  EXPECT_EQ(taken, "62:10 ");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(c[i]->parent_tid(), 71u) << i;
  EXPECT_EQ(c[1]->ppid(), 60u);
  EXPECT_EQ(p->hand_thread_children(70, 71, &after), 0u);
  EXPECT_EQ(p->hand_thread_children(71, 72, &after), 2u);
  EXPECT_EQ(take_death_signals(p, after), "62:10 63:10 ");
  // Adopted: the adopter as a whole is the parent, whichever of its threads ends.
  ProcessRef g = Process::fork(c[1], 65);
  g->set_parent_tid(62);
  g->set_pdeath_signal(10);
  (void)c[1]->exit();
  EXPECT_EQ(take_death_signals(p, 64), "65:10 ");
  EXPECT_EQ(g->parent_tid(), 0u);
  EXPECT_EQ(p->hand_thread_children(72, 73, &after), 1u);
  EXPECT_EQ(take_death_signals(p, after), "63:10 ");
  c[3]->free();
  c[1]->free();
}

// Zombie children are listed apart by id, whatever order they exit in: the lowest comes
// first without a walk (a wait for any child takes it), a reaped one leaves the list, and
// an exiting parent's zombies join its reaper's own in order.
TEST(ProcessTree, ZombieChildrenListedByIdAcrossExitsAndAdoption) {
  ProcessRef r = Process::fork(init(), 70);
  r->set_child_subreaper(true);
  ProcessRef p = Process::fork(r, 71);
  ProcessRef k72 = Process::fork(p, 72), k74 = Process::fork(p, 74), k76 = Process::fork(p, 76);
  ProcessRef k73 = Process::fork(r, 73), k75 = Process::fork(r, 75);
  auto first = [](const ProcessRef& of) -> uint32_t {
    auto z = of->first_zombie_child();
    return z.is_some() ? (*z)->pid() : 0;
  };
  EXPECT_EQ(first(p), 0u);
  (void)k76->exit();
  (void)k72->exit();
  (void)k75->exit();
  (void)k73->exit();
  EXPECT_EQ(first(p), 72u);
  EXPECT_EQ(first(r), 73u);
  (void)p->exit();
  for (uint32_t want : {71u, 72u, 73u, 75u, 76u}) {
    auto z = r->first_zombie_child();
    ASSERT_TRUE(z.is_some());
    EXPECT_EQ((*z)->pid(), want);
    (*z)->free();
  }
  EXPECT_EQ(first(r), 0u);
  EXPECT_TRUE(r->has_children());  // 74 lives
  (void)k74->exit();
  EXPECT_EQ(first(r), 74u);
  k74->free();
  EXPECT_FALSE(r->has_children());
}

TEST(ProcessTreeDeathTest, FreeOfALiveProcess) {
  ProcessRef p = Process::fork(init(), 40);
  EXPECT_DEATH(p->free(), "only zombie process can be freed");
}

TEST(ProcessTree, GroupsAndSessions) {
  ProcessRef p = Process::fork(init(), 50);
  EXPECT_TRUE(init()->create_group().unwrap().is_none());  // already leads its group
  auto g = p->create_group().unwrap();
  ASSERT_TRUE(g.is_some());
  EXPECT_EQ((*g)->pgid(), 50u);
  EXPECT_EQ(p->pgid(), 50u);
  EXPECT_EQ(p->sid(), 1u);
  EXPECT_FALSE(has(init()->group()->processes(), p));
  EXPECT_TRUE(has((*g)->processes(), p));

  // Back into init's group of the same session.
  EXPECT_TRUE(p->move_to_group(init()->group()).unwrap());
  EXPECT_EQ(p->pgid(), 1u);
  EXPECT_TRUE(p->move_to_group(init()->group()).unwrap());  // already there
  g.reset();                                                // the empty group goes away
  for (auto& pg : init()->group()->session()->process_groups()) EXPECT_NE(pg->pgid(), 50u);

  EXPECT_TRUE(init()->create_session().unwrap().is_none());
  auto s = p->create_session().unwrap();
  ASSERT_TRUE(s.is_some());
  EXPECT_EQ(p->sid(), 50u);
  EXPECT_EQ(p->pgid(), 50u);
  // A group of another session is refused and nothing changes.
  EXPECT_FALSE(p->move_to_group(init()->group()).unwrap());
  EXPECT_EQ(p->pgid(), 50u);
}

// A new group or session that meets a failed allocation (each one in turn) is an error and
// leaves the process in its group, listed there and nowhere else; the call then succeeds.
TEST(ProcessTree, GroupsAndSessionsFailSoft) {
  struct Case {
    const char* name;
    bool session;
  };
  for (const Case c : {Case{"group", false}, Case{"session", true}}) {
    ProcessRef p = Process::fork(init(), c.session ? 61 : 60);
    long n = 0;
    for (;; ++n) {
      ASSERT_LT(n, 50) << c.name;
      lib::testing::alloc_fail_after = n;
      const bool failed = c.session ? p->create_session().is_err() : p->create_group().is_err();
      lib::testing::alloc_fail_after = -1;
      if (!failed) break;
      EXPECT_EQ(p->pgid(), 1u) << c.name << " " << n;
      EXPECT_EQ(p->sid(), 1u) << c.name << " " << n;
      EXPECT_TRUE(has(init()->group()->processes(), p)) << c.name << " " << n;
      for (auto& pg : init()->group()->session()->process_groups())
        EXPECT_NE(pg->pgid(), p->pid()) << c.name << " " << n;
    }
    EXPECT_GT(n, 0) << c.name;
    EXPECT_EQ(p->pgid(), p->pid()) << c.name;
    EXPECT_EQ(p->sid(), c.session ? p->pid() : 1u) << c.name;
    EXPECT_FALSE(has(init()->group()->processes(), p)) << c.name;
  }
}

TEST(ProcessTree, ControllingTerminal) {
  SessionRef s = Session::new_(60);
  auto t1 = lib::Arc<FakeTerm>::make();
  auto t2 = lib::Arc<FakeTerm>::make();
  EXPECT_TRUE(s->set_terminal_with([&] { return t1; }));
  bool called = false;
  EXPECT_FALSE(s->set_terminal_with([&] {
    called = true;
    return t2;
  }));
  EXPECT_FALSE(called);
  EXPECT_FALSE(s->unset_terminal(t2.get()));
  EXPECT_EQ(s->terminal()->get(), t1.get());
  EXPECT_TRUE(s->unset_terminal(t1.get()));
  EXPECT_TRUE(s->terminal().is_none());
}

TEST(ProcessTree, DebugForms) {
  ProcessRef p = Process::fork(init(), 70);
  lib::String s = lib::format("{:?}", *p);
  EXPECT_EQ(std::string(s.data(), s.len()),
            "Process { pid: 70, group_exited: false, exit_code: 0, parent: 1, group: "
            "ProcessGroup(1, session=1) }");
  ProcessRef orphan = Process::new_init(71);
  s = lib::format("{:?}", *orphan);
  EXPECT_EQ(std::string(s.data(), s.len()),
            "Process { pid: 71, group_exited: false, exit_code: 0, group: "
            "ProcessGroup(71, session=71) }");
}
