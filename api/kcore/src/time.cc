/*
 * Charges a task's time to user or kernel mode and runs its three interval timers, all in
 * nanoseconds. TimeManager::advance is the poll: it takes the time since the last poll, subtracts
 * the part spent off the CPU, books the rest according to state_ and steps the timers. A timer
 * that expires is reloaded and its next deadline armed through alarm_arm. set_itimer uses the same
 * hook when a timer is changed.
 */
#include "kcore/time.h"

namespace kcore::time {

using ksignal::Signo;

ksignal::Signo itimer_signal(ITimerType t) {
  switch (t) {
    case ITimerType::Real:
      return Signo::SIGALRM;
    case ITimerType::Virtual:
      return Signo::SIGVTALRM;
    case ITimerType::Prof:
      break;
  }
  return Signo::SIGPROF;
}

lib::fmt::Result fmt_debug(const ITimerType& t, lib::fmt::Formatter& f) {
  constexpr const char* N[] = {"Real", "Virtual", "Prof"};
  return f.write_str(lib::StrView(N[uint8_t(t)]));
}

uint64_t TimeValue::as_nanos_saturating() const {
  // Dividing first keeps the check itself from wrapping, and past it neither the product nor the
  // sum can overflow.
  if (secs > (UINT64_MAX - nanos) / 1000000000) return UINT64_MAX;
  return secs * 1000000000 + nanos;
}

bool ITimer::update(uint64_t elapsed) {
  // Zero means disarmed, even when an interval is set.
  if (remained_ns == 0) return false;
  if (remained_ns > elapsed) {
    remained_ns -= elapsed;
    return false;
  }
  // One expiry is reported however many intervals passed, and the overshoot is dropped: remained
  // 5, interval 10, elapsed 27 leaves 10. A zero interval makes the timer one-shot.
  remained_ns = interval_ns;
  return true;
}

uint64_t TimeManager::off_cpu_until(uint64_t now) const {
  uint64_t off = off_cpu_ns_.load(std::memory_order_relaxed);
  const uint64_t left = left_at_.load(std::memory_order_relaxed);
  // A nonzero left_at_ marks an absence still running, so its part up to now is added: 100 stored,
  // left at 50, now 80 gives 130.
  if (left != 0 && now > left) off += now - left;
  return off;
}

size_t TimeManager::advance(uint64_t now, Signo* fired) {
  const uint64_t wall = now > last_wall_ns_ ? now - last_wall_ns_ : 0;
  const uint64_t off_now = off_cpu_until(now);
  const uint64_t off = off_now - off_cpu_at_poll_;
  const uint64_t cpu = wall > off ? wall - off : 0;
  size_t n = 0;
  // Up to three timers can expire in one call, so fired needs room for three signals.
  auto step = [&](ITimerType t, uint64_t d) {
    ITimer& it = itimers_[uint8_t(t)];
    if (!it.update(d)) return;
    // No memory for the next deadline: the timer still counts and fires at the next poll.
    (void)alarm_arm(*this, t, it.remained_ns);
    fired[n++] = itimer_signal(t);
  };
  switch (state_) {
    case TimerState::User:
      utime_ns_ += cpu;
      step(ITimerType::Virtual, cpu);
      step(ITimerType::Prof, cpu);
      break;
    case TimerState::Kernel:
      stime_ns_ += cpu;
      step(ITimerType::Prof, cpu);
      break;
    case TimerState::None:
      break;
  }
  // The real timer follows wall time in each state, None included.
  step(ITimerType::Real, wall);
  last_wall_ns_ = now;
  off_cpu_at_poll_ = off_now;
  return n;
}

std::pair<TimeValue, TimeValue> TimeManager::get_itimer(ITimerType t) const {
  const ITimer& it = itimers_[uint8_t(t)];
  return {time_value_from_nanos(it.interval_ns), time_value_from_nanos(it.remained_ns)};
}

kerrno::KResult<std::pair<TimeValue, TimeValue>> TimeManager::set_itimer(ITimerType t,
                                                                         uint64_t interval_ns,
                                                                         uint64_t remained_ns) {
  // Arming comes first so that a failure returns with the old timer settings intact.
  TRY(alarm_arm(*this, t, remained_ns));
  ITimer& it = itimers_[uint8_t(t)];
  auto old =
      std::pair(time_value_from_nanos(it.interval_ns), time_value_from_nanos(it.remained_ns));
  it.interval_ns = interval_ns;
  it.remained_ns = remained_ns;
  return old;
}

}  // namespace kcore::time
