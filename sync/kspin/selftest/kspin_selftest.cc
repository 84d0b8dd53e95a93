/*
 * Exercises the spin lock on the running kernel: access through guards, restoring of the interrupt
 * flag, leaking, nesting, formatting and moving the value out. A counting guard kind shows acquire
 * and release balancing by number, without touching preemption or interrupts. Each test builds its
 * own locks and returns its result to the harness.
 */
#include "kcpu/instructions.h"
#include "kspin/spin.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "kspin::tests"

using unittest::TestResult;

namespace {

int g_acquired = 0;
struct CountingGuard {
  struct State {
    int token;
  };
  static State acquire() {
    g_acquired++;
    return {7};
  }
  // The count falls only if the token from acquire() arrives unchanged, so a lost state leaves it
  // at 1.
  static void release(State s) {
    if (s.token == 7) g_acquired--;
  }
};

}  // namespace

UNITTEST(smoke) {
  kspin::SpinLock<kspin::NoPreemptIrqSave, int> l{1};
  {
    auto g = l.lock();
    *g = 41;
  }
  *l.lock() += 1;
  UT_ASSERT_EQ(*l.lock(), 42);
  UT_ASSERT(l.try_lock().is_some());
  return TestResult::Ok;
}

UNITTEST(guard_state_restored) {
  kspin::SpinLock<CountingGuard, int> l{0};
  {
    auto g = l.lock();
    UT_ASSERT_EQ(g_acquired, 1);
  }
  UT_ASSERT_EQ(g_acquired, 0);
  // The interrupt flag comes back as it was found, through nesting.
  const bool before = kcpu::irqs_enabled();
  {
    kspin::SpinLock<kspin::NoPreemptIrqSave, int> a{0}, b{0};
    auto ga = a.lock();
    { auto gb = b.lock(); }
    // Releasing b restored the flag saved while a was held, which was off.
    UT_ASSERT(!kcpu::irqs_enabled());
  }
  UT_ASSERT_EQ(kcpu::irqs_enabled(), before);
  return TestResult::Ok;
}

UNITTEST(force_unlock_works) {
  kspin::SpinLock<kspin::NoOp, int> l{3};
  l.lock().leak();
  // The leak left the lock in the validator's record, so with checks on the next lock() would stop
  // as a re-entry.
  l.force_unlock();
  UT_ASSERT_EQ(*l.lock(), 3);
  return TestResult::Ok;
}

UNITTEST(nested_locks) {
  kspin::SpinLock<kspin::NoPreemptIrqSave, int> inner{1};
  kspin::SpinLock<kspin::NoPreemptIrqSave, kspin::SpinLock<kspin::NoPreemptIrqSave, int>*> outer{
      &inner};
  auto go = outer.lock();
  auto gi = (*go)->lock();
  *gi = 2;
  UT_ASSERT_EQ(*gi, 2);
  return TestResult::Ok;
}

UNITTEST(debug_output) {
  kspin::SpinLock<kspin::NoPreemptIrqSave, int> l{42};
  lib::ArrayString<64> s;
  UT_ASSERT(lib::fmt::write(s, "{:?}", l).is_ok());
  // Formatting takes the lock itself, so no guard of l may be held here.
  UT_ASSERT_EQ(s.as_str(), lib::StrView("SpinLock { data: 42 }"));
  return TestResult::Ok;
}

namespace {
struct DropCounter {
  int* drops;
  explicit DropCounter(int* d) : drops(d) {}
  // Clearing the source makes its destructor count nothing, so a moved value is counted once.
  DropCounter(DropCounter&& o) noexcept : drops(o.drops) { o.drops = nullptr; }
  ~DropCounter() {
    if (drops) (*drops)++;
  }
};
}  // namespace

UNITTEST(into_inner_works) {
  kspin::SpinLock<kspin::NoPreemptIrqSave, int> l{17};
  UT_ASSERT_EQ(std::move(l).into_inner(), 17);
  return TestResult::Ok;
}

UNITTEST(into_inner_drops) {
  int drops = 0;
  {
    kspin::SpinLock<kspin::NoOp, DropCounter> l{DropCounter(&drops)};
    DropCounter v = std::move(l).into_inner();
    UT_ASSERT_EQ(drops, 0);
  }
  UT_ASSERT_EQ(drops, 1);
  return TestResult::Ok;
}

UNITTEST(unsized_types) {
  struct Ints {
    int v[4];
  };
  kspin::SpinLock<kspin::NoPreemptIrqSave, Ints> l{Ints{{1, 2, 3, 4}}};
  auto g = l.lock();
  g->v[2] = 30;
  UT_ASSERT_EQ(g->v[2] + g->v[3], 34);
  return TestResult::Ok;
}
