// Benchmarks printed by the self-test image: uncontended mutex lock/unlock, and a mutex
// handed between two tasks, in TSC cycles.
#include <atomic>

#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "kspin/checks.h"
#include "ksync/mutex.h"
#include "ktask/api.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "ksync::bench"

using unittest::TestResult;
using namespace ktask;

namespace {

constexpr size_t STACK = 0x10000;

// Two tasks hand the mutex to each other: the holder waits until the other task has
// announced that it is about to lock, then unlocks and waits until the other task owns the
// mutex (so it cannot take it back first); the other task meanwhile backs off or sleeps in
// lock(). Returns the cycles per hand-over.
uint64_t hand_off(ksync::SpinConfig config, uint64_t rounds) {
  ksync::Mutex<uint64_t> m(ksync::raw_init, config, 0);
  std::atomic<int> holder{0};
  std::atomic<bool> waiting[2] = {false, false};
  std::atomic<uint64_t> handovers{0};
  uint64_t t0 = 0, t1 = 0;
  auto body = [&](int me) {
    const int other = 1 - me;
    for (uint64_t i = 0; i < rounds; ++i) {
      if (me == 0 && i == 0) {
        t0 = kcpu::rdtsc();
      } else {
        waiting[me] = true;
      }
      auto g = m.lock();
      waiting[me] = false;
      holder = me;
      handovers.fetch_add(1);
      *g += 1;
      if (i + 1 == rounds && me == 1) break;  // the last hand-over
      while (!waiting[other].load()) api::yield_now();
      { auto released = std::move(g); }
      while (holder.load() != other) api::yield_now();
    }
    if (me == 1) t1 = kcpu::rdtsc();
  };
  TaskRef a = api::spawn_task(TaskInner::make([&] { body(0); }, "bench-mutex-a", STACK));
  TaskRef b = api::spawn_task(TaskInner::make([&] { body(1); }, "bench-mutex-b", STACK));
  (void)a->join();
  (void)b->join();
  return (t1 - t0) / handovers.load();
}

}  // namespace

UNITTEST(bench_mutex_lock_unlock) {
  const kspin::checks::Suspended no_checks;
  constexpr uint64_t N = 100000;
  ksync::Mutex<uint64_t> m(0);
  const uint64_t t0 = kcpu::rdtsc();
  for (uint64_t i = 0; i < N; ++i) *m.lock() += 1;
  const uint64_t uncontended = (kcpu::rdtsc() - t0) / N;
  UT_ASSERT_EQ(*m.lock(), N);

  const uint64_t spinning = hand_off(ksync::SpinConfig{}, 5000);
  const uint64_t sleeping = hand_off(ksync::SpinConfig{0, 0}, 5000);
  (void)klogger::print_fmt("ksync bench: uncontended mutex lock+unlock: {} cycles\n", uncontended);
  (void)klogger::print_fmt(
      "ksync bench: contended mutex hand-off between two tasks (default back-off): {} "
      "cycles\n",
      spinning);
  (void)klogger::print_fmt(
      "ksync bench: contended mutex hand-off between two tasks (sleep at once): {} cycles\n",
      sleeping);
  return TestResult::Ok;
}
