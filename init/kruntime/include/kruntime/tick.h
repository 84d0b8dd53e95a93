// The timer tick: a 10 ms grid of deadlines kept by the local-APIC one-shot timer.
#pragma once

#include <cstdint>

namespace kruntime {

inline constexpr uint64_t TICK_PERIOD_NS = 10000000;  // 10 ms

// What one tick does with the clock: arm the timer for `arm` and store `next` as the
// following deadline.
struct TickPlan {
  uint64_t arm;
  uint64_t next;
  friend constexpr bool operator==(const TickPlan&, const TickPlan&) = default;
};

// A tick at monotonic time `now` with `stored` the deadline recorded by the previous
// tick: the stored deadline while it lies ahead (the grid holds however late the
// handler ran), else now + one period (the first tick, or a tick more than a period
// late, anchors the grid anew).
constexpr TickPlan plan_tick(uint64_t now, uint64_t stored) {
  const uint64_t arm = now < stored ? stored : now + TICK_PERIOD_NS;
  return TickPlan{arm, arm + TICK_PERIOD_NS};
}

// Registers the tick handler for the timer's interrupt (start-up step 18).
void init_interrupt();

// Ticks handled since start-up.
uint64_t timer_ticks();

}  // namespace kruntime
