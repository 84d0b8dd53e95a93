// Self-tests of poll sets and of the interrupt-waker table, with wakers of real tasks.
#include <atomic>

#include "kpoll/irq_waker.h"
#include "kpoll/poll_set.h"
#include "ktask/api.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kpoll::tests"

using unittest::TestResult;
using namespace ktask;
using kpoll::PollSet;

namespace {

constexpr size_t STACK = 0x10000;

// A task that waits until `done`, registering on `set` on every poll; counts its polls.
TaskRef spawn_waiter(PollSet& set, std::atomic<bool>& done, std::atomic<int>& polls) {
  return api::spawn_task(TaskInner::make(
      [&] {
        block_on(poll_fn([&](Context& cx) -> Poll<Unit> {
          polls.fetch_add(1);
          if (done.load()) return Ready();
          set.register_waker(cx.waker());
          return Pending;
        }));
      },
      "pollset-waiter", STACK));
}

void let_others_run() {
  for (int i = 0; i < 4; ++i) api::yield_now();
}

}  // namespace

UNITTEST(test_pollset_register_and_wake) {
  PollSet set;
  std::atomic<bool> done{false};
  std::atomic<int> polls{0};
  TaskRef t = spawn_waiter(set, done, polls);
  let_others_run();
  UT_ASSERT(t->is_blocked());
  UT_ASSERT_EQ(set.len(), 1u);
  done = true;
  UT_ASSERT_EQ(set.wake(), 1u);
  UT_ASSERT_EQ(set.wake(), 0u);
  UT_ASSERT_EQ(t->join(), 0);
  UT_ASSERT_EQ(polls.load(), 2);
  return TestResult::Ok;
}

UNITTEST(test_pollset_capacity_eviction_wakes_old) {
  // The sleeping task's waker fills slot 0; 64 registrations of the no-op waker then
  // overwrite it, and the eviction wakes the task.
  PollSet set;
  std::atomic<bool> done{false};
  std::atomic<int> polls{0};
  TaskRef t = spawn_waiter(set, done, polls);
  let_others_run();
  UT_ASSERT(t->is_blocked());
  const Waker noop;
  for (int i = 0; i < 63; ++i) set.register_waker(noop);
  UT_ASSERT(t->is_blocked());
  done = true;
  set.register_waker(noop);  // the 65th: evicts slot 0
  UT_ASSERT_EQ(t->join(), 0);
  UT_ASSERT_EQ(set.wake(), 64u);
  return TestResult::Ok;
}

UNITTEST(test_pollset_group_wake_all) {
  kpoll::PollSetGroup g;
  g.add(lib::Box<PollSet>::make());
  g.add(lib::Box<PollSet>::make());
  std::atomic<bool> done{false};
  std::atomic<int> polls{0};
  TaskRef t = spawn_waiter(g[0], done, polls);
  let_others_run();
  UT_ASSERT(t->is_blocked());
  const Waker noop;
  g[1].register_waker(noop);
  done = true;
  UT_ASSERT_EQ(g.wake_all(), 2u);
  UT_ASSERT_EQ(t->join(), 0);
  return TestResult::Ok;
}

UNITTEST(test_irq_hook_wakes_registered_numbers_only) {
  // Interrupt 0x3F is never raised in the self-test machine; the hook is called directly.
  constexpr size_t IRQ = 0x3F;
  std::atomic<int> state{0};  // 0 waiting, 1 released
  std::atomic<int> polls{0};
  auto waiter = [&] {
    block_on(poll_fn([&](Context& cx) -> Poll<Unit> {
      polls.fetch_add(1);
      if (state.load() == 1) return Ready();
      kpoll::register_irq_waker(IRQ, cx.waker());
      return Pending;
    }));
  };
  TaskRef a = api::spawn_task(TaskInner::make(waiter, "irq-waiter-a", STACK));
  TaskRef b = api::spawn_task(TaskInner::make(waiter, "irq-waiter-b", STACK));
  let_others_run();
  UT_ASSERT(a->is_blocked() && b->is_blocked());
  kpoll::irq_hook(IRQ + 1);                 // another number: nobody wakes
  kpoll::irq_hook(kpoll::kIrqLines + IRQ);  // beyond the table: ignored
  let_others_run();
  UT_ASSERT(a->is_blocked() && b->is_blocked());
  UT_ASSERT_EQ(polls.load(), 2);
  // One interrupt wakes both and empties the entry: the re-registrations of the woken
  // waiters are all the set holds afterwards.
  {
    kspin::ScopeGuard<kspin::NoPreemptIrqSave> irq_context;
    kpoll::irq_hook(IRQ);
  }
  let_others_run();
  UT_ASSERT(polls.load() >= 4);
  UT_ASSERT(a->is_blocked() && b->is_blocked());
  state = 1;
  {
    kspin::ScopeGuard<kspin::NoPreemptIrqSave> irq_context;
    kpoll::irq_hook(IRQ);
  }
  UT_ASSERT_EQ(a->join(), 0);
  UT_ASSERT_EQ(b->join(), 0);
  return TestResult::Ok;
}
