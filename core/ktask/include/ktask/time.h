// Timers and sleeping: futures that complete at a wall-clock deadline, on this processor's
// timer list, woken by the timer tick (10 ms resolution). Tick callbacks run on every tick.
#pragma once

#include <utility>

#include "kspin/spin.h"
#include "ktask/future.h"
#include "ktask/timer_list.h"
#include "lib/box.h"
#include "lib/option.h"

namespace ktask {

// This processor's timer list (set up by the scheduler start).
TimerRuntime& timer_runtime();

// Runs `op` on this processor's timer list with preemption and interrupts off.
template <class F>
decltype(auto) with_current(F&& op) {
  kspin::ScopeGuard<kspin::NoPreemptIrqSave> g;
  return op(timer_runtime());
}

// Completes at `deadline`: at once when the deadline is not later than the first poll.
// Its timer lives inside it: a sleep can move only before its first poll, and dropping it
// removes the timer.
class SleepUntil {
 public:
  using Output = Unit;
  // `precise`: the timer interrupt is asked to come at the deadline itself when that lies
  // before the next tick (the precise-wake hook), instead of the tick after it.
  explicit SleepUntil(Duration deadline, bool precise = false)
      : deadline_(deadline), precise_(precise) {}
  SleepUntil(SleepUntil&& o) noexcept
      : deadline_(o.deadline_), precise_(o.precise_), state_(o.state_) {
    if (state_ == State::Waiting) LIB_PANIC("a pending sleep moved");
  }
  SleepUntil& operator=(SleepUntil&&) = delete;
  ~SleepUntil();
  Poll<Unit> poll(Context& cx);
  Duration deadline() const { return deadline_; }

 private:
  enum class State : uint8_t { Init, Waiting, Done };
  Duration deadline_;
  bool precise_;
  State state_ = State::Init;
  TimerNode timer_;
};

inline SleepUntil sleep_until(Duration deadline) { return SleepUntil(deadline); }
// A sleep that ends at its deadline rather than on the tick grid (interval timers).
inline SleepUntil precise_sleep_until(Duration deadline) { return SleepUntil(deadline, true); }

// The precise-wake hook: asked, with interrupts off, to bring the timer interrupt forward to
// a wall-clock deadline that comes before the next tick (installed by the tick's owner).
using PreciseWakeHook = void (*)(Duration deadline);
void set_precise_wake_hook(PreciseWakeHook hook);
// Sleeps for `d` from now; a deadline beyond the clock's range means forever.
SleepUntil sleep(Duration d);

// Fires the timers whose deadlines have passed (timer interrupt only).
void check_timer_events();

// A tick callback: called with the wall-clock time on every timer tick, in interrupt
// context; must not sleep.
class TimerCallback {
 public:
  virtual ~TimerCallback() = default;
  virtual void call(Duration now) = 0;
};
template <class F>
class TimerCallbackFn final : public TimerCallback {
 public:
  explicit TimerCallbackFn(F f) : f_(std::move(f)) {}
  void call(Duration now) override { f_(now); }

 private:
  F f_;
};
void register_timer_callback_boxed(lib::Box<TimerCallback> cb);
template <class F>
void register_timer_callback(F&& f) {
  register_timer_callback_boxed(lib::Box<TimerCallback>(
      lib::Box<TimerCallbackFn<std::decay_t<F>>>::make(std::forward<F>(f))));
}

namespace timers {
// Runs every tick callback (the clock read anew before each) in registration order, then
// fires the expired timers.
void check_events();
}  // namespace timers

}  // namespace ktask
