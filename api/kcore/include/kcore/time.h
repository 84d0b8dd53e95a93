// CPU-time accounting and interval timers of one thread. A TimeManager charges the time
// between two polls to user or system time according to its state and runs the Real,
// Virtual and Prof timers (SIGALRM, SIGVTALRM, SIGPROF). Only time on the processor is
// charged: the task-switch hooks note when the thread leaves and re-enters the processor
// (note_leave/note_enter) and a poll leaves those gaps out; the Real timer counts elapsed
// time. Armed timers have one live deadline each in the alarm list (kcore/alarm.h), whose
// task polls threads that are not running.
#pragma once

#include <atomic>
#include <cstdint>

#include "kerrno/kerror.h"
#include "ksignal/types.h"
#include "lib/fmt.h"
#include "lib/option.h"

namespace kcore::time {

enum class TimerState : uint8_t { None = 0, User = 1, Kernel = 2 };

enum class ITimerType : uint8_t { Real = 0, Virtual = 1, Prof = 2 };
inline lib::Option<ITimerType> itimer_from_repr(uint64_t n) {
  if (n > 2) return lib::None;
  return ITimerType(uint8_t(n));
}
ksignal::Signo itimer_signal(ITimerType t);
lib::fmt::Result fmt_debug(const ITimerType& t, lib::fmt::Formatter& f);

// A duration as whole seconds and nanoseconds below one second.
struct TimeValue {
  uint64_t secs = 0;
  uint32_t nanos = 0;
  bool operator==(const TimeValue&) const = default;
  uint64_t as_nanos_saturating() const;
};
constexpr TimeValue time_value_from_nanos(uint64_t ns) {
  return TimeValue{ns / 1000000000, uint32_t(ns % 1000000000)};
}

struct ITimer {
  uint64_t interval_ns = 0;
  uint64_t remained_ns = 0;  // 0: disarmed
  // Advances by `elapsed`; true when the timer fired (it then reloads with its interval).
  bool update(uint64_t elapsed);
};

class TimeManager;

// Link-time hooks, bound by the kernel (the alarm list) and by host tests.
uint64_t clock_now_ns();
// Makes `ns` from now the one live alarm deadline of (tm's thread, kind); 0 removes it.
// NoMemory leaves the deadline as it was.
kerrno::KResult<void> alarm_arm(TimeManager& tm, ITimerType kind, uint64_t ns);
// The thread is gone: its deadlines are dropped.
void alarm_release(TimeManager& tm);

class TimeManager {
 public:
  TimeManager() = default;
  TimeManager(const TimeManager&) = delete;
  TimeManager& operator=(const TimeManager&) = delete;
  ~TimeManager() {
    if (alarm_owner != nullptr) alarm_release(*this);
  }

  // Charges the time since the last poll and advances the timers; emit(signo) once for
  // each timer that fired.
  template <class F>
  void poll(F&& emit) {
    poll_at(clock_now_ns(), emit);
  }
  template <class F>
  void poll_at(uint64_t now, F&& emit) {
    if (!advance_quiet(now)) poll_full(now, emit);
  }
  // Polls, then records the new state.
  template <class F>
  void set_state(TimerState s, F&& emit) {
    poll(emit);
    state_ = s;
  }
  TimerState state() const { return state_; }

  // User and system CPU time.
  std::pair<TimeValue, TimeValue> output() const {
    return {time_value_from_nanos(utime_ns_), time_value_from_nanos(stime_ns_)};
  }
  uint64_t utime_ns() const { return utime_ns_; }
  uint64_t stime_ns() const { return stime_ns_; }
  // (interval, remaining).
  std::pair<TimeValue, TimeValue> get_itimer(ITimerType t) const;
  // Arms (remaining 0: disarms) and returns the previous (interval, remaining); NoMemory
  // leaves the timer as it was.
  kerrno::KResult<std::pair<TimeValue, TimeValue>> set_itimer(ITimerType t, uint64_t interval_ns,
                                                              uint64_t remained_ns);

  // Task-switch hooks (interrupts off; never borrow the record).
  void note_leave(uint64_t now) { left_at_.store(now, std::memory_order_relaxed); }
  void note_enter(uint64_t now) {
    const uint64_t left = left_at_.exchange(0, std::memory_order_relaxed);
    if (left != 0 && now > left) off_cpu_ns_.fetch_add(now - left, std::memory_order_relaxed);
  }

  // The alarm list's bookkeeping: owned by the kernel's hooks.
  void* alarm_owner = nullptr;
  uint64_t alarm_seq[3] = {0, 0, 0};  // 0: no live deadline
  uint64_t alarm_deadline[3] = {0, 0, 0};
  uint64_t remained_ns(ITimerType t) const { return itimers_[uint8_t(t)].remained_ns; }

 private:
  template <class F>
  [[gnu::noinline]] void poll_full(uint64_t now, F& emit) {
    ksignal::Signo fired[3];
    const size_t n = advance(now, fired);
    for (size_t i = 0; i < n; ++i) emit(fired[i]);
  }
  // The common poll, inline (every trip through the kernel makes two): no timer armed and
  // no time off the processor since the last poll, so all the elapsed time is charged to
  // the current state, as `advance` would charge it. False when `advance` must run.
  bool advance_quiet(uint64_t now) {
    if ((itimers_[0].remained_ns | itimers_[1].remained_ns | itimers_[2].remained_ns) != 0 ||
        left_at_.load(std::memory_order_relaxed) != 0 ||
        off_cpu_ns_.load(std::memory_order_relaxed) != off_cpu_at_poll_)
      return false;
    const uint64_t wall = now > last_wall_ns_ ? now - last_wall_ns_ : 0;
    if (state_ == TimerState::User) {
      utime_ns_ += wall;
    } else if (state_ == TimerState::Kernel) {
      stime_ns_ += wall;
    }
    last_wall_ns_ = now;
    return true;
  }
  size_t advance(uint64_t now, ksignal::Signo* fired);
  // Off-processor time up to `now`, including a gap still open.
  uint64_t off_cpu_until(uint64_t now) const;

  uint64_t utime_ns_ = 0;
  uint64_t stime_ns_ = 0;
  uint64_t last_wall_ns_ = 0;
  ITimer itimers_[3];
  TimerState state_ = TimerState::None;
  uint64_t off_cpu_at_poll_ = 0;
  std::atomic<uint64_t> off_cpu_ns_{0};
  std::atomic<uint64_t> left_at_{0};
};

}  // namespace kcore::time
