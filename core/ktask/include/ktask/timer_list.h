// The per-processor timer list: pending timers keyed by (deadline, sequence number), each
// holding the waker of the task that waits for it. Deadlines are wall-clock durations since
// the epoch. The clock is passed in, so the list is independent of the hardware.
#pragma once

#include <compare>
#include <cstdint>
#include <utility>

#include "kplat/kplat.h"
#include "ktask/future.h"
#include "lib/option.h"
#include "lib/ordered_map.h"

namespace ktask {

using kplat::Duration;

// The latest representable point in time: a deadline that never comes.
inline constexpr Duration DURATION_MAX{UINT64_MAX, 999999999u};

// a + b, or none when the sum does not fit.
constexpr lib::Option<Duration> checked_add(Duration a, Duration b) {
  uint64_t secs;
  if (__builtin_add_overflow(a.secs, b.secs, &secs)) return lib::None;
  uint32_t nanos = a.nanos + b.nanos;
  if (nanos >= 1000000000u) {
    nanos -= 1000000000u;
    if (__builtin_add_overflow(secs, uint64_t(1), &secs)) return lib::None;
  }
  return Duration{secs, nanos};
}
// a + b, or DURATION_MAX when the sum does not fit.
constexpr Duration saturating_add(Duration a, Duration b) {
  return checked_add(a, b).unwrap_or(DURATION_MAX);
}

struct TimerKey {
  uint64_t key = 0;
  Duration deadline;
  // Deadline first, then the sequence number.
  constexpr std::strong_ordering operator<=>(const TimerKey& o) const {
    if (auto c = deadline <=> o.deadline; c != 0) return c;
    return key <=> o.key;
  }
  constexpr bool operator==(const TimerKey& o) const = default;
};

class TimerRuntime {
 public:
  TimerRuntime() = default;
  TimerRuntime(const TimerRuntime&) = delete;
  TimerRuntime& operator=(const TimerRuntime&) = delete;

  // Adds a timer for `deadline` with the no-op waker and returns its key; none (nothing
  // added, no key used) when the deadline is not later than `now`.
  lib::Option<TimerKey> add(Duration deadline, Duration now) {
    if (deadline <= now) return lib::None;
    TimerKey k{key_, deadline};
    wheel_.insert(k, Waker::noop());
    ++key_;
    return k;
  }
  // Replaces the waker of a pending timer with a copy of `w` (the old one is dropped);
  // false when the timer has fired or was removed.
  bool set_waker(const TimerKey& k, const Waker& w) {
    auto slot = wheel_.get(k);
    if (slot.is_none()) return false;
    if (!slot->will_wake(w)) *slot = w;
    return true;
  }
  // Removes a pending timer; its waker is dropped without waking. False when absent.
  bool remove(const TimerKey& k) { return wheel_.remove(k).is_some(); }
  bool contains(const TimerKey& k) const { return wheel_.contains_key(k); }

  // Takes out every timer whose deadline is not later than `now`, in key order.
  lib::OrderedMap<TimerKey, Waker> take_expired(Duration now) {
    lib::OrderedMap<TimerKey, Waker> later = wheel_.split_off(TimerKey{UINT64_MAX, now});
    lib::OrderedMap<TimerKey, Waker> expired = std::move(wheel_);
    wheel_ = std::move(later);
    return expired;
  }
  // Fires the expired timers: reads the clock once (not at all when no timer is pending),
  // takes the expired entries out, then wakes them earliest first. Returns how many fired.
  template <class Clock>
  size_t fire_expired(Clock&& now) {
    if (wheel_.is_empty()) return 0;
    lib::OrderedMap<TimerKey, Waker> expired = take_expired(now());
    size_t n = 0;
    while (auto e = expired.pop_first()) {
      std::move(e->second).wake();
      ++n;
    }
    return n;
  }

  uint64_t next_key() const { return key_; }
  size_t len() const { return wheel_.len(); }
  bool is_empty() const { return wheel_.is_empty(); }

 private:
  uint64_t key_ = 0;
  lib::OrderedMap<TimerKey, Waker> wheel_;
};

}  // namespace ktask
