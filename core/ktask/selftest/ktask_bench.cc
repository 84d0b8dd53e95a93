// Benchmarks printed by the self-test image: a task switch (yield between two tasks), a
// block/wake round trip between two tasks and the set-up of a timed wait, in TSC cycles.
#include <atomic>

#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "kspin/checks.h"
#include "ktask/api.h"
#include "ktask/event.h"
#include "ktask/timeout.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "ktask::bench"

using unittest::TestResult;
using namespace ktask;

namespace {
constexpr size_t STACK = 0x10000;
constexpr uint64_t N = 20000;
}  // namespace

UNITTEST(bench_task_switch_and_block_wake) {
  const kspin::checks::Suspended no_checks;
  // Yield ping-pong: every yield of A switches to B and B's yield switches back.
  std::atomic<bool> stop{false};
  uint64_t yield_cycles = 0;
  TaskRef b = api::spawn_task(TaskInner::make(
      [&stop] {
        while (!stop.load(std::memory_order_relaxed)) api::yield_now();
      },
      "bench-b", STACK));
  TaskRef a = api::spawn_task(TaskInner::make(
      [&stop, &yield_cycles] {
        api::yield_now();  // B is running its loop from here on
        const uint64_t t0 = kcpu::rdtsc();
        for (uint64_t i = 0; i < N; ++i) api::yield_now();
        yield_cycles = kcpu::rdtsc() - t0;
        stop = true;
      },
      "bench-a", STACK));
  UT_ASSERT_EQ(a->join(), 0);
  UT_ASSERT_EQ(b->join(), 0);

  // Block/wake ping-pong: A sleeps until B hands the turn back, and the other way round.
  std::atomic<int> turn{0};
  AtomicWaker wake_a, wake_b;
  uint64_t rt_cycles = 0;
  auto wait_turn = [&turn](AtomicWaker& cell, int want) {
    block_on(poll_fn([&](Context& cx) -> Poll<Unit> {
      if (turn.load() == want) return Ready();
      (void)cell.register_waker(cx.waker());
      if (turn.load() == want) return Ready();
      return Pending;
    }));
  };
  TaskRef pb = api::spawn_task(TaskInner::make(
      [&] {
        for (uint64_t i = 0; i <= N; ++i) {
          wait_turn(wake_b, 1);
          turn = 0;
          wake_a.wake();
        }
      },
      "bench-wb", STACK));
  TaskRef pa = api::spawn_task(TaskInner::make(
      [&] {
        for (uint64_t i = 0; i <= N; ++i) {
          if (i == 1) rt_cycles = kcpu::rdtsc();  // the first trip warms up
          turn = 1;
          wake_b.wake();
          wait_turn(wake_a, 0);
        }
        rt_cycles = kcpu::rdtsc() - rt_cycles;
      },
      "bench-wa", STACK));
  UT_ASSERT_EQ(pa->join(), 0);
  UT_ASSERT_EQ(pb->join(), 0);

  (void)klogger::print_fmt("ktask bench: task switch (yield between two tasks): {} cycles\n",
                           yield_cycles / (2 * N));
  (void)klogger::print_fmt(
      "ktask bench: block/wake round trip (A wakes B and sleeps, B wakes A and sleeps): {} "
      "cycles\n",
      rt_cycles / N);
  return TestResult::Ok;
}

UNITTEST(bench_timed_wait_setup) {
  const kspin::checks::Suspended no_checks;
  // One poll of a listener under a time limit, then the drop: the listener and the timer are
  // registered and removed again, as in every timed wait that ends before its deadline.
  Event ev;
  const Duration far = saturating_add(kplat::timer::wall(), Duration{3600, 0});
  uint64_t cycles = 0;
  block_on(poll_fn([&](Context& cx) -> Poll<Unit> {
    const uint64_t t0 = kcpu::rdtsc();
    for (uint64_t i = 0; i < N; ++i) {
      Listener l = ev.listen();
      auto f = timeout_at(far, by_ref(l));
      if (f.poll(cx).is_ready()) LIB_PANIC("timed wait completed early");
    }
    cycles = kcpu::rdtsc() - t0;
    return Ready();
  }));
  UT_ASSERT_EQ(ev.len(), 0u);
  (void)klogger::print_fmt(
      "ktask bench: timed wait set-up and cancel (listener + timer): {} cycles\n", cycles / N);
  return TestResult::Ok;
}
