/*
 * Turns deadlines on this processor's timer runtime into awaitable sleeps. A sleep's first poll
 * enters its timer and stores the waker; check_timer_events fires expired timers, after which a
 * poll completes. check_events runs the registered callbacks before that pass.
 */
#include "ktask/time.h"

#include <atomic>

#include "kplat/kplat.h"
#include "sched.h"

namespace ktask {

TimerRuntime& timer_runtime() { return percpu::timer_runtime_cell().get(); }

SleepUntil::~SleepUntil() {
  // A sleep dropped while Waiting withdraws its timer; in Init none was added yet.
  if (state_ == State::Waiting) with_current([&](TimerRuntime& rt) { return rt.remove(timer_); });
}

namespace {
constinit std::atomic<PreciseWakeHook> PRECISE_WAKE{nullptr};
}  // namespace

void set_precise_wake_hook(PreciseWakeHook hook) {
  PRECISE_WAKE.store(hook, std::memory_order_release);
}

Poll<Unit> SleepUntil::poll(Context& cx) {
  switch (state_) {
    case State::Done:
      LIB_PANIC("sleep polled after completion");
    case State::Init: {
      const bool added = with_current([&](TimerRuntime& rt) {
        const bool in = rt.add(timer_, deadline_, kplat::timer::wall());
        // Only a deadline really entered reaches the hook; a refused one completes at once below.
        if (in && precise_) {
          if (PreciseWakeHook h = PRECISE_WAKE.load(std::memory_order_acquire)) h(deadline_);
        }
        return in;
      });
      if (!added) {
        state_ = State::Done;
        return Ready();
      }
      state_ = State::Waiting;
      [[fallthrough]];
    }
    case State::Waiting: {
      // Each poll hands over the current waker; false means there is nothing left to wait for.
      const bool pending =
          with_current([&](TimerRuntime& rt) { return rt.set_waker(timer_, cx.waker()); });
      if (pending) return Pending;
      state_ = State::Done;
      return Ready();
    }
  }
  return Pending;
}

SleepUntil sleep(Duration d) { return SleepUntil(saturating_add(kplat::timer::wall(), d)); }

void check_timer_events() {
  timer_runtime().fire_expired([] { return kplat::timer::wall(); });
}

void register_timer_callback_boxed(lib::Box<TimerCallback> cb) {
  // Keeps an interrupt on this processor from meeting the vector half grown.
  kspin::ScopeGuard<kspin::NoPreemptIrqSave> g;
  percpu::timer_callbacks_cell().get().push(std::move(cb));
}

namespace timers {
void check_events() {
  for (auto& cb : percpu::timer_callbacks_cell().get()) cb->call(kplat::timer::wall());
  check_timer_events();
}
}  // namespace timers

}  // namespace ktask
