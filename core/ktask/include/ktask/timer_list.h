// The per-processor timer list: pending timers keyed by (deadline, sequence number), each
// holding the waker of the task that waits for it. Deadlines are wall-clock durations since
// the epoch. The clock is passed in, so the list is independent of the hardware.
//
// Timers are intrusive: the node lives inside the waiting future, so arming a timer never
// allocates. The list is kept sorted; an insertion scans from the latest deadline, since a
// new timer usually expires after the pending ones.
#pragma once

#include <compare>
#include <cstdint>
#include <utility>

#include "kplat/kplat.h"
#include "ktask/future.h"
#include "lib/intrusive_list.h"
#include "lib/option.h"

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

struct TimerTag {};

// One timer: its key and the waker to wake when it fires. Cannot move while it is on a
// timer list.
class TimerNode : lib::ListNode<TimerTag> {
 public:
  TimerNode() = default;
  TimerNode(const TimerNode&) = delete;
  TimerNode& operator=(const TimerNode&) = delete;
  // The key of its last addition.
  const TimerKey& key() const { return key_; }

 private:
  friend class TimerRuntime;
  friend class lib::IntrusiveList<TimerNode, TimerTag>;
  TimerKey key_;
  Waker waker_;
};

class TimerRuntime {
 public:
  TimerRuntime() = default;
  TimerRuntime(const TimerRuntime&) = delete;
  TimerRuntime& operator=(const TimerRuntime&) = delete;

  // Adds `n` for `deadline` with the no-op waker and gives it the next key; false (nothing
  // added, no key used) when the deadline is not later than `now`.
  bool add(TimerNode& n, Duration deadline, Duration now) {
    if (list_.contains(n)) LIB_PANIC("timer added twice");
    if (deadline <= now) return false;
    n.key_ = TimerKey{key_, deadline};
    n.waker_ = Waker::noop();
    ++key_;
    TimerNode* pos = list_.back();
    while (pos != nullptr && n.key_ < pos->key_) pos = list_.prev_of(*pos);
    if (pos == nullptr) {
      list_.push_front(n);
    } else {
      list_.insert_after(*pos, n);
    }
    return true;
  }
  // Replaces the waker of a pending timer with a copy of `w` (the old one is dropped);
  // false when the timer has fired or was removed.
  bool set_waker(TimerNode& n, const Waker& w) {
    if (!list_.contains(n)) return false;
    if (!n.waker_.will_wake(w)) n.waker_ = w;
    return true;
  }
  // Removes a pending timer; its waker is dropped without waking. False when absent.
  bool remove(TimerNode& n) {
    if (!list_.remove_if_linked(n)) return false;
    n.waker_ = Waker::noop();
    return true;
  }
  bool contains(const TimerNode& n) const { return list_.contains(n); }

  // Fires the expired timers: reads the clock once (not at all when no timer is pending),
  // then takes out and wakes every timer whose deadline is not later than that time,
  // earliest first. Returns how many fired.
  template <class Clock>
  size_t fire_expired(Clock&& now) {
    if (list_.is_empty()) return 0;
    const Duration t = now();
    size_t n = 0;
    while (TimerNode* f = list_.front()) {
      if (f->key_.deadline > t) break;
      list_.pop_front();
      Waker w = std::move(f->waker_);
      std::move(w).wake();
      ++n;
    }
    return n;
  }

  uint64_t next_key() const { return key_; }
  size_t len() const { return list_.len(); }
  bool is_empty() const { return list_.is_empty(); }

 private:
  uint64_t key_ = 0;
  lib::IntrusiveList<TimerNode, TimerTag> list_;
};

}  // namespace ktask
