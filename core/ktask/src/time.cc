#include "ktask/time.h"

#include "kplat/kplat.h"
#include "sched.h"

namespace ktask {

TimerRuntime& timer_runtime() { return percpu::timer_runtime_cell().get(); }

TimerFuture::~TimerFuture() {
  if (key_.is_some()) {
    const TimerKey k = *key_;
    with_current([&](TimerRuntime& rt) { return rt.remove(k); });
  }
}

Poll<Unit> TimerFuture::poll(Context& cx) {
  if (key_.is_none()) LIB_PANIC("timer polled after completion");
  const TimerKey k = *key_;
  const bool pending = with_current([&](TimerRuntime& rt) { return rt.set_waker(k, cx.waker()); });
  if (pending) return Pending;
  key_ = lib::None;  // fired: the entry is gone
  return Ready();
}

Poll<Unit> SleepUntil::poll(Context& cx) {
  switch (state_) {
    case State::Done:
      LIB_PANIC("sleep polled after completion");
    case State::Init: {
      const Duration deadline = deadline_;
      auto key =
          with_current([&](TimerRuntime& rt) { return rt.add(deadline, kplat::timer::wall()); });
      if (key.is_none()) {
        state_ = State::Done;
        return Ready();
      }
      timer_.emplace(*key);
      state_ = State::Waiting;
      [[fallthrough]];
    }
    case State::Waiting:
      if (timer_->poll(cx).is_pending()) return Pending;
      timer_ = lib::None;
      state_ = State::Done;
      return Ready();
  }
  return Pending;
}

SleepUntil sleep(Duration d) { return SleepUntil(saturating_add(kplat::timer::wall(), d)); }

void check_timer_events() {
  timer_runtime().fire_expired([] { return kplat::timer::wall(); });
}

void register_timer_callback_boxed(lib::Box<TimerCallback> cb) {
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
