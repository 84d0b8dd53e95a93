// Waits with a deadline: `timeout(d, f)` and `timeout_at(deadline, f)` complete with the
// output of `f`, or with `Elapsed` once the deadline has passed. At every poll `f` is polled
// before the sleep, so `f` wins when both are ready at the same poll. No deadline (none)
// means no limit and no timer.
//
//   auto r = ktask::block_on(ktask::timeout(lib::Option<Duration>(d), listener));
//   bool timed_out = r.is_err();
#pragma once

#include <utility>

#include "kplat/kplat.h"
#include "ktask/future.h"
#include "ktask/time.h"
#include "ktask/timer_list.h"
#include "lib/option.h"
#include "lib/result.h"

namespace ktask {

// The error of a wait whose deadline passed.
struct Elapsed {
  constexpr bool operator==(const Elapsed&) const = default;
};

// The clock of the deadlines: `Clock::now()` and `Clock::sleep_until(deadline)`, a future
// that completes at the deadline (at its first poll when the deadline is not later than
// the current time) and removes its timer when dropped. The kernel's is the wall clock
// with the timer list; tests use fakes.
struct WallClock {
  using Sleep = SleepUntil;
  static Duration now() { return kplat::timer::wall(); }
  static SleepUntil sleep_until(Duration deadline) { return ktask::sleep_until(deadline); }
};

template <Future F, class Clock = WallClock>
class TimeoutAt {
 public:
  using Output = lib::Result<typename F::Output, Elapsed>;

  TimeoutAt(lib::Option<Duration> deadline, F f) : f_(std::move(f)) {
    if (deadline.is_some()) sleep_.emplace(Clock::sleep_until(*deadline));
  }

  Poll<Output> poll(Context& cx) {
    if (sleep_.is_none()) {
      Poll<typename F::Output> p = f_.poll(cx);
      if (p.is_pending()) return Pending;
      return Ready(Output(std::move(p).take()));
    }
    if (!f_.is_terminated()) {
      Poll<typename F::Output> p = f_.poll(cx);
      if (p.is_ready()) {
        sleep_ = lib::None;  // removes a pending timer at once
        return Ready(Output(std::move(p).take()));
      }
    }
    if (!sleep_->is_terminated() && sleep_->poll(cx).is_ready())
      return Ready(Output(lib::Err(Elapsed{})));
    return Pending;
  }

 private:
  Fuse<F> f_;
  lib::Option<Fuse<typename Clock::Sleep>> sleep_;
};

// Completes with `f`'s output, or `Elapsed` at `deadline` (a wall-clock time; none: no
// limit).
template <class Clock = WallClock, class F>
TimeoutAt<std::decay_t<F>, Clock> timeout_at(lib::Option<Duration> deadline, F&& f) {
  return TimeoutAt<std::decay_t<F>, Clock>(deadline, std::forward<F>(f));
}

// The deadline is the clock's time at the first poll plus `duration`; a sum beyond the
// clock's range gives no limit.
template <Future F, class Clock = WallClock>
class Timeout {
 public:
  using Output = lib::Result<typename F::Output, Elapsed>;

  Timeout(lib::Option<Duration> duration, F f) : duration_(duration), f_(std::move(f)) {}

  Poll<Output> poll(Context& cx) {
    if (at_.is_none()) {
      lib::Option<Duration> deadline;
      if (duration_.is_some()) deadline = checked_add(Clock::now(), *duration_);
      at_.emplace(deadline, f_.take().unwrap());
    }
    return at_->poll(cx);
  }

 private:
  lib::Option<Duration> duration_;
  lib::Option<F> f_;
  lib::Option<TimeoutAt<F, Clock>> at_;
};

template <class Clock = WallClock, class F>
Timeout<std::decay_t<F>, Clock> timeout(lib::Option<Duration> duration, F&& f) {
  return Timeout<std::decay_t<F>, Clock>(duration, std::forward<F>(f));
}

}  // namespace ktask
