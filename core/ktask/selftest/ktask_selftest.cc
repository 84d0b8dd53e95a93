// Self-tests of tasks, the scheduler, block_on and timers. They run on the self-test task
// with interrupts on and the 10 ms tick running. Every test joins the tasks it spawns
// before it checks anything, so no task outlives the state it uses.
#include <atomic>

#include "../src/sched.h"
#include "kcpu/active_exception_context.h"
#include "kcpu/instructions.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "kspin/spin.h"
#include "ktask/api.h"
#include "ktask/event.h"
#include "ktask/time.h"
#include "unittest/unittest.h"

#define UNITTEST_MODULE "ktask::tests"

using unittest::TestResult;
using namespace ktask;

namespace {

constexpr size_t STACK = 0x10000;

Duration ms(uint64_t v) { return Duration::from_nanos(v * 1000000ull); }

std::atomic<uint64_t> TICKS{0};
// The wall-clock time of tick n is TICK_NS[n % TICK_RING] (kept for the last few ticks).
constexpr size_t TICK_RING = 64;
std::atomic<uint64_t> TICK_NS[TICK_RING];
bool tick_counter_registered = false;
// Counts timer ticks through a tick callback (registered once) and keeps their wall-clock
// times.
uint64_t ticks() {
  if (!tick_counter_registered) {
    tick_counter_registered = true;
    register_timer_callback([](Duration now) {
      const uint64_t n = TICKS.load(std::memory_order_relaxed) + 1;
      TICK_NS[n % TICK_RING].store(now.as_nanos(), std::memory_order_relaxed);
      TICKS.store(n, std::memory_order_release);
    });
  }
  return TICKS.load(std::memory_order_acquire);
}
uint64_t tick_ns(uint64_t n) { return TICK_NS[n % TICK_RING].load(std::memory_order_relaxed); }

}  // namespace

UNITTEST(test_first_tasks_are_idle_main_gc) {
  TaskRef& idle = percpu::idle_task_cell().get();
  UT_ASSERT_EQ(idle->id(), 1u);
  UT_ASSERT(idle->is_idle());
  UT_ASSERT(idle->name().as_str() == lib::StrView("idle"));
  UT_ASSERT_EQ(idle->kstack()->size(), 16384u);
  auto gc = percpu::gc_task_cell().get().upgrade();
  UT_ASSERT(gc.is_some());
  UT_ASSERT_EQ((*gc)->id(), 3u);
  UT_ASSERT(!(*gc)->is_idle());
  UT_ASSERT_EQ((*gc)->kstack()->size(), 262144u);
  // The running self-test task is not "main"; main (2) waits for it.
  UT_ASSERT(current().id() > 3);
  UT_ASSERT(!current().is_init());
  UT_ASSERT_EQ(api::active_cpu_num(), 1u);
  return TestResult::Ok;
}

UNITTEST(test_new_task_names_stacks_and_unrun_drop) {
  struct Case {
    const char* name;
    size_t stack;
    bool idle;
    size_t rounded;
  } cases[] = {{"idle", 4096, true, 4096},
               {"Idle", 5000, false, 8192},
               {"idle ", 1, false, 4096},
               {"worker", 8192, false, 8192}};
  for (const auto& c : cases) {
    bool ran = false;
    TaskRef t = TaskInner::make([&ran] { ran = true; }, c.name, c.stack);
    UT_ASSERT_EQ(t->is_idle(), c.idle);
    UT_ASSERT_EQ(t->kstack()->size(), c.rounded);
    UT_ASSERT(t->is_ready());
    UT_ASSERT(t->has_entry());
    WeakTaskRef w = t.downgrade();
    t.reset();  // never ran: the entry closure and the stack are freed here
    UT_ASSERT(w.upgrade().is_none());
    UT_ASSERT(!ran);
  }
  return TestResult::Ok;
}

UNITTEST(test_set_name_and_id_name) {
  TaskRef t = TaskInner::make([] {}, "a", 4096);
  t->set_name("say \"hi\"");
  UT_ASSERT(t->name().as_str() == lib::StrView("say \"hi\""));
  lib::ArrayString<64> want, got;
  (void)lib::fmt::write(want, "Task({}, \"say \\\"hi\\\"\")", t->id());
  (void)lib::fmt::write(got, "{}", t->id_name());
  UT_ASSERT(got.as_str() == want.as_str());
  return TestResult::Ok;
}

UNITTEST(test_set_current_affinity) {
  const CpuMask before = current().cpumask();
  UT_ASSERT(!api::set_current_affinity(0));
  UT_ASSERT_EQ(current().cpumask(), before);
  UT_ASSERT(api::set_current_affinity(1));
  UT_ASSERT_EQ(current().cpumask(), CpuMask(1));
  return TestResult::Ok;
}

UNITTEST(test_three_yielding_tasks_rotate_strictly) {
  constexpr int ROUNDS = 20;
  static char log[3 * ROUNDS];
  static std::atomic<int> pos{0};
  static std::atomic<bool> go{false};
  pos = 0;
  go = false;
  TaskRef t[3];
  for (int i = 0; i < 3; ++i) {
    t[i] = api::spawn_task(TaskInner::make(
        [i] {
          // Nobody notes before all three exist: a tick between two spawns would otherwise
          // let the first ones rotate as a pair.
          while (!go.load()) api::yield_now();
          // Preemption off from the note to the yield: a tick that ends the slice of a
          // task stalled by the host would otherwise move it to the back out of turn.
          for (int r = 0; r < ROUNDS; ++r) {
            auto g = kspin::NoPreempt::acquire();
            log[pos.fetch_add(1)] = char('a' + i);
            api::yield_now();
            kspin::NoPreempt::release(g);
          }
        },
        "rotate", STACK));
  }
  go = true;
  for (auto& x : t) UT_ASSERT_EQ(x->join(), 0);
  UT_ASSERT_EQ(pos.load(), 3 * ROUNDS);
  // The first round may start with any of the three; from then on the order repeats.
  UT_ASSERT(log[0] != log[1] && log[1] != log[2] && log[0] != log[2]);
  for (int k = 3; k < 3 * ROUNDS; ++k) UT_ASSERT_EQ(log[k], log[k - 3]);
  return TestResult::Ok;
}

// yield_soon switches nowhere itself: the tasks ready then run at the next preemption point
// (here a guard's release), before the caller goes on; inside a guard the switch waits for
// the outer release.
UNITTEST(test_yield_soon_lets_ready_tasks_run_first) {
  static std::atomic<int> ran{0};
  ran = 0;
  // A fresh slice, so that no tick ends it during the test: a yield keeps what is left of
  // the turn, a preemption with none left refills it.
  api::yield_soon();
  { kspin::ScopeGuard<kspin::NoPreempt> point; }
  TaskRef t[2];
  for (auto& x : t) x = api::spawn_task(TaskInner::make([] { ran.fetch_add(1); }, "soon", STACK));
  {
    kspin::ScopeGuard<kspin::NoPreempt> outer;
    api::yield_soon();
    UT_ASSERT(current().need_resched());
    { kspin::ScopeGuard<kspin::NoPreempt> inner; }
    UT_ASSERT_EQ(ran.load(), 0);
  }
  UT_ASSERT_EQ(ran.load(), 2);
  UT_ASSERT(!current().need_resched());
  for (auto& x : t) UT_ASSERT_EQ(x->join(), 0);
  return TestResult::Ok;
}

UNITTEST(test_cpu_bound_tasks_interleave_under_preemption) {
  // Two tasks that never yield: each notes when the other ran since its last look. Only the
  // tick can hand the processor over, so both see the other several times. Bounded in
  // ticks, not wall time (a loaded host runs the machine less and delivers fewer ticks):
  // three turns each take 30, the limit allows forty turns.
  static std::atomic<int> last{-1};
  static std::atomic<int> switches[2];
  last = -1;
  switches[0] = switches[1] = 0;
  const uint64_t limit = ticks() + 200;
  TaskRef t[2];
  for (int i = 0; i < 2; ++i) {
    t[i] = api::spawn_task(TaskInner::make(
        [i, limit] {
          while ((switches[0] < 3 || switches[1] < 3) && ticks() < limit) {
            if (last.exchange(i) != i) switches[i]++;
          }
        },
        "spin", STACK));
  }
  for (auto& x : t) UT_ASSERT_EQ(x->join(), 0);
  UT_ASSERT(switches[0] >= 3);
  UT_ASSERT(switches[1] >= 3);
  return TestResult::Ok;
}

UNITTEST(test_preemption_waits_for_the_outer_guard) {
  static std::atomic<bool> ran{false};
  ran = false;
  TaskRef other;
  {
    kspin::ScopeGuard<kspin::NoPreempt> outer;
    other = api::spawn_task(TaskInner::make([] { ran = true; }, "other", STACK));
    {
      kspin::ScopeGuard<kspin::NoPreempt> inner;
      // Spin past the end of the 5-tick slice (a woken task may ask for the processor
      // sooner; the slice's end puts this task behind the other).
      const Duration limit = saturating_add(kplat::timer::wall(), ms(5000));
      while (current().time_slice() > 0 && kplat::timer::wall() < limit) kcpu::pause();
      UT_ASSERT(current().need_resched());
    }
    UT_ASSERT(!ran);  // the inner release did not switch
    UT_ASSERT(current().need_resched());
  }
  // The outer release did: the other task ran before this one continued.
  UT_ASSERT(ran);
  UT_ASSERT_EQ(other->join(), 0);
  return TestResult::Ok;
}

// A task switched out inside a trap takes the trap along: the task switched to sees none,
// and the first finds its own again when it runs.
UNITTEST(test_switch_inside_a_trap_keeps_the_trap_with_its_task) {
  namespace aec = kcpu::active_exception_context;
  static std::atomic<int> seen{-1};
  seen = -1;
  kcpu::x86_64::ctx::ExceptionContext frame{};
  TaskRef other;
  {
    aec::ExceptionContextGuard guard(&frame);
    other = api::spawn_task(TaskInner::make(
        [] { seen = aec::active_exception_context().is_none() ? 0 : 1; }, "other", STACK));
    UT_ASSERT_EQ(other->join(), 0);
    UT_ASSERT_EQ(&*aec::active_exception_context(), &frame);
  }
  UT_ASSERT_EQ(seen.load(), 0);
  UT_ASSERT(aec::active_exception_context().is_none());
  return TestResult::Ok;
}

UNITTEST(test_join_returns_the_exit_code) {
  TaskRef exits7 = api::spawn_task(TaskInner::make([] { api::exit(7); }, "exit7", STACK));
  TaskRef returns = api::spawn_task(TaskInner::make([] {}, "returns", STACK));
  UT_ASSERT_EQ(exits7->join(), 7);
  UT_ASSERT_EQ(returns->join(), 0);
  UT_ASSERT(exits7->is_exited());
  // Already exited: at once, the same code.
  UT_ASSERT_EQ(exits7->join(), 7);
  return TestResult::Ok;
}

UNITTEST(test_two_joiners_both_return) {
  static std::atomic<int> results[2];
  results[0] = results[1] = -1;
  TaskRef target = api::spawn_task(TaskInner::make(
      [] {
        for (int i = 0; i < 10; ++i) api::yield_now();
        api::exit(5);
      },
      "target", STACK));
  TaskRef joiners[2];
  for (int i = 0; i < 2; ++i) {
    joiners[i] = api::spawn_task(
        TaskInner::make([i, target] { results[i] = target->join(); }, "joiner", STACK));
  }
  for (auto& j : joiners) UT_ASSERT_EQ(j->join(), 0);
  UT_ASSERT_EQ(results[0].load(), 5);
  UT_ASSERT_EQ(results[1].load(), 5);
  return TestResult::Ok;
}

UNITTEST(test_reaper_frees_exited_tasks_once_released) {
  constexpr size_t N = 8;
  for (int i = 0; i < 5; ++i) api::yield_now();  // the reaper frees what earlier tests left
  const size_t before = api::live_task_count();
  TaskRef held[N];
  for (auto& h : held) h = api::spawn_task(TaskInner::make([] {}, "held", STACK));
  for (auto& h : held) UT_ASSERT_EQ(h->join(), 0);
  WeakTaskRef weak = held[0].downgrade();
  for (int i = 0; i < 5; ++i) api::yield_now();
  // Exited tasks stay while held; the reaper does not spin on them.
  UT_ASSERT(weak.upgrade().is_some());
  UT_ASSERT(api::live_task_count() >= before + N);
  auto gc = percpu::gc_task_cell().get().upgrade();
  UT_ASSERT(gc.is_some());
  UT_ASSERT((*gc)->is_blocked());
  gc = lib::None;
  // Dropping the last references is enough: no later exit is needed to free them.
  for (auto& h : held) h.reset();
  for (int i = 0; i < 10 && api::live_task_count() > before; ++i) api::yield_now();
  UT_ASSERT(weak.upgrade().is_none());
  UT_ASSERT(api::live_task_count() <= before);
  return TestResult::Ok;
}

// A task's body and what it holds are freed with the task, also when the body ended the
// task from inside and never returned (as every user thread's does).
UNITTEST(test_task_body_freed_however_the_task_ends) {
  struct Counted {
    std::atomic<int>* n;
    explicit Counted(std::atomic<int>* c) : n(c) {}
    Counted(const Counted& o) : n(o.n) { n->fetch_add(1); }
    ~Counted() { n->fetch_sub(1); }
  };
  std::atomic<int> live{0};
  {
    Counted c(&live);
    live.fetch_add(1);
    TaskRef ends = api::spawn_task(TaskInner::make(
        [c] {
          (void)c;
          api::exit(7);
        },
        "ends", STACK));
    TaskRef returns = api::spawn_task(TaskInner::make([c] { (void)c; }, "returns", STACK));
    UT_ASSERT_EQ(ends->join(), 7);
    UT_ASSERT_EQ(returns->join(), 0);
  }
  for (int i = 0; i < 10 && live.load() != 0; ++i) api::yield_now();
  UT_ASSERT_EQ(live.load(), 0);
  return TestResult::Ok;
}

UNITTEST(test_block_on_ready_and_self_waking_futures) {
  const size_t count = current().preempt_count();
  int polls = 0;
  int v = block_on(poll_fn([&](Context& cx) -> Poll<int> {
    if (++polls < 3) {
      cx.waker().wake_by_ref();
      return Pending;
    }
    return Ready(polls);
  }));
  UT_ASSERT_EQ(v, 3);
  UT_ASSERT(current().is_running());
  UT_ASSERT_EQ(current().preempt_count(), count);
  return TestResult::Ok;
}

UNITTEST(test_block_on_woken_by_another_task) {
  AtomicWaker cell;
  std::atomic<bool> done{false};
  TaskRef waker_task = api::spawn_task(TaskInner::make(
      [&cell, &done] {
        for (int i = 0; i < 3; ++i) api::yield_now();
        done = true;
        cell.wake();
      },
      "waker", STACK));
  block_on(poll_fn([&](Context& cx) -> Poll<Unit> {
    if (done) return Ready();
    (void)cell.register_waker(cx.waker());
    if (done) return Ready();
    return Pending;
  }));
  UT_ASSERT_EQ(waker_task->join(), 0);
  UT_ASSERT(done);
  return TestResult::Ok;
}

UNITTEST(test_stale_waker_of_an_exited_task_does_nothing) {
  lib::Option<Waker> kept;
  TaskRef t = api::spawn_task(TaskInner::make(
      [&kept] {
        block_on(poll_fn([&kept](Context& cx) -> Poll<Unit> {
          kept = cx.waker();
          return Ready();
        }));
      },
      "stale", STACK));
  UT_ASSERT_EQ(t->join(), 0);
  WeakTaskRef weak = t.downgrade();
  t.reset();
  api::yield_now();  // the reaper destroys the task
  UT_ASSERT(weak.upgrade().is_none());
  UT_ASSERT(kept.is_some());
  kept->wake_by_ref();
  std::move(*kept).wake();
  kept = lib::None;
  return TestResult::Ok;
}

UNITTEST(test_preempt_count_and_irq_flag_survive_block_on) {
  const bool irq = kcpu::irqs_enabled();
  const size_t count = current().preempt_count();
  UT_ASSERT(irq);
  UT_ASSERT_EQ(count, 0u);
  block_on(sleep(ms(10)));  // sleeps
  UT_ASSERT_EQ(kcpu::irqs_enabled(), irq);
  UT_ASSERT_EQ(current().preempt_count(), count);
  (void)block_on(poll_fn([](Context&) -> Poll<int> { return Ready(1); }));
  UT_ASSERT_EQ(kcpu::irqs_enabled(), irq);
  UT_ASSERT_EQ(current().preempt_count(), count);
  // With interrupts off the flag comes back off (the other tasks run with their own).
  bool after;
  {
    IrqsOffSleepAllowed allowed;
    kcpu::cli();
    block_on(sleep(ms(10)));
    after = kcpu::irqs_enabled();
    kcpu::sti();
  }
  UT_ASSERT(!after);
  UT_ASSERT_EQ(current().preempt_count(), count);
  return TestResult::Ok;
}

namespace {

// The tick count and the time when the recording waker below was woken (in the tick
// interrupt, after the tick callbacks ran).
std::atomic<uint64_t> WOKEN_AT_TICK{0};
std::atomic<uint64_t> WOKEN_AT_NS{0};
void record_wake(const void*) {
  WOKEN_AT_NS.store(kplat::timer::wall().as_nanos(), std::memory_order_relaxed);
  WOKEN_AT_TICK.store(TICKS.load(std::memory_order_relaxed), std::memory_order_release);
}
constexpr RawWakerVTable RECORD_WAKE_VTABLE{&detail::noop_clone, &record_wake, &record_wake,
                                            &detail::noop_op};

}  // namespace

UNITTEST(test_sleep_wakes_on_the_first_tick_past_its_deadline) {
  // Sleeps are checked at ticks: a sleep ends at the first tick at or past its deadline,
  // never before it and never a tick later. Each tick's time is recorded as it happens
  // (before the timers are checked), so ticks a loaded host delivers late or irregularly
  // still give a clear answer. On regular 10 ms ticks a 25 ms sleep that starts just after
  // a tick ends at the third.
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint64_t start = ticks();
    while (ticks() < start + 2) kcpu::pause();
    start = ticks();
    auto s = sleep(ms(25));
    const uint64_t deadline = s.deadline().as_nanos();
    WOKEN_AT_TICK.store(0);
    const Waker w = Waker::from_raw(nullptr, &RECORD_WAKE_VTABLE);
    Context cx(w);
    if (s.poll(cx).is_ready()) continue;  // held past the deadline before the first poll
    while (WOKEN_AT_TICK.load(std::memory_order_acquire) == 0 && ticks() < start + 20)
      kcpu::pause();
    const uint64_t woken = WOKEN_AT_TICK.load(std::memory_order_acquire);
    UT_ASSERT(woken > start);
    UT_ASSERT(s.poll(cx).is_ready());
    UT_ASSERT(WOKEN_AT_NS.load() >= deadline);  // not early
    // Not a tick late: the tick before had not reached the deadline.
    if (woken > start + 1) UT_ASSERT(tick_ns(woken - 1) < deadline);
  }
  return TestResult::Ok;
}

UNITTEST(test_sleep_until_now_or_past_completes_at_once) {
  // No other task runs meanwhile (one a tick let in could start a sleep of its own).
  kspin::ScopeGuard<kspin::NoPreempt> alone;
  const uint64_t key = with_current([](TimerRuntime& rt) { return rt.next_key(); });
  block_on(sleep_until(kplat::timer::wall()));
  block_on(sleep_until(Duration{0, 0}));
  block_on(sleep(Duration{0, 0}));
  UT_ASSERT_EQ(with_current([](TimerRuntime& rt) { return rt.next_key(); }), key);
  return TestResult::Ok;
}

UNITTEST(test_overflowing_sleep_saturates_and_drop_cancels) {
  const size_t pending = with_current([](TimerRuntime& rt) { return rt.len(); });
  {
    auto s = sleep(Duration{UINT64_MAX, 999999999});
    UT_ASSERT(s.deadline() == DURATION_MAX);
    const Waker w = Waker::noop();
    Context cx(w);
    UT_ASSERT(s.poll(cx).is_pending());
    UT_ASSERT_EQ(with_current([](TimerRuntime& rt) { return rt.len(); }), pending + 1);
  }
  UT_ASSERT_EQ(with_current([](TimerRuntime& rt) { return rt.len(); }), pending);
  return TestResult::Ok;
}

UNITTEST(test_fused_sleep_stays_pending_after_completion) {
  auto f = fuse(sleep(ms(10)));
  auto s = select(std::move(f), poll_fn([](Context&) -> Poll<int> { return Pending; }));
  auto r = block_on(s);
  UT_ASSERT(r.is_left());
  const Waker w = Waker::noop();
  Context cx(w);
  UT_ASSERT(s.first().is_terminated());
  UT_ASSERT(s.first().poll(cx).is_pending());
  return TestResult::Ok;
}

UNITTEST(test_event_listener_wakes_a_sleeping_task) {
  Event ev;
  std::atomic<bool> flag{false};
  TaskRef t = api::spawn_task(TaskInner::make(
      [&ev, &flag] {
        for (int i = 0; i < 3; ++i) api::yield_now();
        flag = true;
        ev.notify(1);
      },
      "notifier", STACK));
  // The waiting pattern: listen, test again, sleep on the listener.
  while (!flag) {
    auto l = ev.listen();
    if (flag) break;
    block_on(l);
  }
  UT_ASSERT_EQ(t->join(), 0);
  UT_ASSERT(flag);
  UT_ASSERT_EQ(ev.len(), 0u);
  return TestResult::Ok;
}

UNITTEST(test_try_make_fails_cleanly) {
  struct Case {
    size_t stack;
    kerrno::KErrorKind kind;
  } cases[] = {
      {size_t(1) << 44, kerrno::KErrorKind::NoMemory},  // no stack of 16 TiB
      {SIZE_MAX - 100, kerrno::KErrorKind::InvalidInput},
      {0, kerrno::KErrorKind::InvalidInput},
  };
  for (const auto& c : cases) {
    bool ran = false;
    auto r = TaskInner::try_make([&ran] { ran = true; }, "too-big", c.stack);
    UT_ASSERT(r.is_err());
    UT_ASSERT(r.error() == kerrno::KError(c.kind));
    UT_ASSERT(!ran);
  }
  // The same call with a usable stack makes a task that runs.
  bool ran = false;
  auto r = TaskInner::try_make([&ran] { ran = true; }, "fits", STACK);
  UT_ASSERT(r.is_ok());
  TaskRef t = api::spawn_task(std::move(*r));
  UT_ASSERT_EQ(t->join(), 0);
  UT_ASSERT(ran);
  return TestResult::Ok;
}
