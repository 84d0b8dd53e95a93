// The timer-tick handler.
#include "kruntime/tick.h"

#include <atomic>

#include "kcpu/percpu.h"
#include "kplat/kplat.h"
#include "ktask/api.h"
#include "ktask/time.h"

namespace kruntime {

namespace {
constinit std::atomic<uint64_t> TICKS{0};
// The monotonic time of the pending precise wake-up (0: none): armed at once when it comes
// before the armed tick, else by the last tick before it. Touched with interrupts off only.
constinit std::atomic<uint64_t> EARLY_NS{0};

// The precise-wake hook: records the deadline (unless an earlier one is pending) and arms
// the timer for it when it comes before the armed tick.
void precise_wake(kplat::Duration deadline) {
  const uint64_t now = kplat::timer::now_ns();
  const uint64_t wall = kplat::timer::wall_ns();
  const uint64_t at = deadline.as_nanos();
  if (at <= wall) return;
  const uint64_t mono = now + (at - wall);
  const uint64_t early = EARLY_NS.load(std::memory_order_relaxed);
  if (early > now && early <= mono) return;  // an earlier wake-up is pending
  EARLY_NS.store(mono, std::memory_order_relaxed);
  const uint64_t stored = kcpu::percpu::read_u64<PERCPU_NEXT_DEADLINE>();
  // The armed tick is the stored deadline less a period (none before the first tick).
  if (stored != 0 && mono < stored - TICK_PERIOD_NS) kplat::timer::arm_timer(mono);
}

void timer_tick() {
  const uint64_t now = kplat::timer::now_ns();
  const uint64_t stored = kcpu::percpu::read_u64<PERCPU_NEXT_DEADLINE>();
  const uint64_t early = EARLY_NS.load(std::memory_order_relaxed);
  if (stored != 0 && now + TICK_PERIOD_NS < stored) {
    // Before the armed tick: a precise wake-up. It fires the timers that are due and
    // arms the tick again; the grid, the tick count and the scheduler stay as they were.
    const uint64_t tick = stored - TICK_PERIOD_NS;
    if (early > now && early < tick) {
      kplat::timer::arm_timer(early);  // came a little soon
      return;
    }
    if (early <= now) EARLY_NS.store(0, std::memory_order_relaxed);
    kplat::timer::arm_timer(tick);
    ktask::check_timer_events();
    return;
  }
  const TickPlan plan = plan_tick(now, stored);
  kcpu::percpu::write_u64<PERCPU_NEXT_DEADLINE>(plan.next);
  if (early <= now) EARLY_NS.store(0, std::memory_order_relaxed);
  // A pending wake-up before the next tick is armed instead (that wake-up re-arms the tick).
  kplat::timer::arm_timer(early > now && early < plan.arm ? early : plan.arm);
  TICKS.fetch_add(1, std::memory_order_relaxed);
  ktask::api::on_timer_tick();
}
}  // namespace

void init_interrupt() {
  (void)kplat::interrupts::reg_handler(kplat::timer::interrupt_id(), timer_tick);
  // The timer's first count, set with the interrupt controllers, may already have expired
  // and been acknowledged without a handler (tasks started before this step run with
  // interrupts on); a one-shot timer would then never fire again and no sleep would end.
  // Arming it here starts the tick either way; a pending first expiry re-arms it alike.
  kplat::timer::arm_timer(kplat::timer::now_ns() + TICK_PERIOD_NS);
  ktask::set_precise_wake_hook(precise_wake);
}

uint64_t timer_ticks() { return TICKS.load(std::memory_order_relaxed); }

}  // namespace kruntime
