// The round-robin ready list: scheduler entries linked through their own list node, each
// with a signed time slice. Added at the back, taken from the front; put back at the
// front when preempted with slice left, otherwise at the back with a fresh slice. Never
// allocates; an entry already on the list is never inserted twice.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lib/intrusive_list.h"

namespace ktask {

struct ReadyTag {};

// What an entry carries for the ready list.
class SchedEntry : public lib::ListNode<ReadyTag> {
 public:
  static constexpr intptr_t MAX_TIME_SLICE = 5;

  intptr_t time_slice() const { return time_slice_.load(std::memory_order_relaxed); }
  void set_time_slice(intptr_t v) { time_slice_.store(v, std::memory_order_relaxed); }
  // Charges one tick; true when the slice is used up.
  bool tick() { return time_slice_.fetch_sub(1, std::memory_order_relaxed) - 1 <= 0; }

 private:
  std::atomic<intptr_t> time_slice_{MAX_TIME_SLICE};
};

template <class E>
class RoundRobin {
 public:
  constexpr RoundRobin() = default;

  // Appends at the back; false (nothing changes) when the entry is already queued.
  bool add(E& e) {
    if (queued(e)) return false;
    list_.push_back(e);
    return true;
  }
  E* pick_next() { return list_.pop_front(); }
  // Front while preempted with slice left; otherwise back with a fresh slice. False when
  // the entry is already queued.
  bool put_back(E& e, bool preempted) {
    if (queued(e)) return false;
    if (preempted && e.time_slice() > 0) {
      list_.push_front(e);
    } else {
      e.set_time_slice(SchedEntry::MAX_TIME_SLICE);
      list_.push_back(e);
    }
    return true;
  }
  bool contains(const E& e) const { return list_.contains(e); }
  size_t len() const { return list_.len(); }
  bool is_empty() const { return list_.is_empty(); }
  E* front() const { return list_.front(); }
  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }

 private:
  static bool queued(const E& e) {
    return static_cast<const lib::ListNode<ReadyTag>&>(e).is_linked();
  }
  lib::IntrusiveList<E, ReadyTag> list_;
};

}  // namespace ktask
