// The timer-tick handler.
#include "kruntime/tick.h"

#include <atomic>

#include "kcpu/percpu.h"
#include "kplat/kplat.h"
#include "ktask/api.h"

namespace kruntime {

namespace {
constinit std::atomic<uint64_t> TICKS{0};

void timer_tick() {
  const TickPlan plan =
      plan_tick(kplat::timer::now_ns(), kcpu::percpu::read_u64<PERCPU_NEXT_DEADLINE>());
  kcpu::percpu::write_u64<PERCPU_NEXT_DEADLINE>(plan.next);
  kplat::timer::arm_timer(plan.arm);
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
}

uint64_t timer_ticks() { return TICKS.load(std::memory_order_relaxed); }

}  // namespace kruntime
