// The ready list: scheduler entries linked through their own list node, each with a signed
// time slice (its turn: MAX_TIME_SLICE ticks). Three bands, taken in this order:
//   woken   tasks that woke from a wait or yielded with turn left, in that order;
//   active  tasks with turn left that did not give it up (new tasks, preempted tasks);
//   expired tasks that used their turn, each with a fresh one, in the order they used it.
// When woken and active are empty the expired band becomes the active one, so CPU-bound
// tasks take their whole turns in round-robin order among themselves, while a task that
// waits goes ahead of those that used their time. A waking task keeps the slice it had
// (it is refilled only when used up), so the credit a task gains by waiting is bounded by
// one turn per round: one that blocks briefly over and over and gets charged its ticks
// goes to the back of the expired band like any other. Never allocates; an entry already
// queued is never inserted twice.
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
  // True while the task has not been charged a tick of its current turn.
  bool fresh_turn() const { return time_slice() >= MAX_TIME_SLICE; }

 private:
  std::atomic<intptr_t> time_slice_{MAX_TIME_SLICE};
};

template <class E>
class RoundRobin {
 public:
  constexpr RoundRobin() = default;

  // A new task: back of the active band, or of the expired band (slice refilled) when it
  // was given none. False (nothing changes) when already queued.
  bool add(E& e) {
    if (queued(e)) return false;
    if (e.time_slice() <= 0) {
      expire(e);
    } else {
      active().push_back(e);
    }
    return true;
  }
  E* pick_next() {
    if (E* e = woken_.pop_front()) return e;
    if (active().is_empty()) cur_ ^= 1;  // every task with turn left has had it
    return active().pop_front();
  }
  // A preempted task with slice left goes to the front of the active band, so it goes on
  // with its turn after the woken tasks; anything else with slice left (a yield) to the back
  // of the woken band, as a task that waited and woke; a task whose slice is used up to the
  // back of the expired band with a fresh one. False when the entry is already queued.
  bool put_back(E& e, bool preempted) {
    if (queued(e)) return false;
    if (e.time_slice() <= 0) {
      expire(e);
    } else if (preempted) {
      active().push_front(e);
    } else {
      woken_.push_back(e);
    }
    return true;
  }
  // A task that woke from a wait: back of the woken band with the slice it has left, or the
  // expired band when it has none. False when the entry is already queued.
  bool wake(E& e) {
    if (queued(e)) return false;
    if (e.time_slice() <= 0) {
      expire(e);
    } else {
      woken_.push_back(e);
    }
    return true;
  }
  bool has_woken() const { return !woken_.is_empty(); }
  bool contains(const E& e) const {
    return woken_.contains(e) || bands_[0].contains(e) || bands_[1].contains(e);
  }
  size_t len() const { return woken_.len() + bands_[0].len() + bands_[1].len(); }
  bool is_empty() const { return len() == 0; }

 private:
  using List = lib::IntrusiveList<E, ReadyTag>;
  static bool queued(const E& e) {
    return static_cast<const lib::ListNode<ReadyTag>&>(e).is_linked();
  }
  List& active() { return bands_[cur_]; }
  void expire(E& e) {
    e.set_time_slice(SchedEntry::MAX_TIME_SLICE);
    bands_[cur_ ^ 1].push_back(e);
  }
  List woken_;
  List bands_[2];
  unsigned cur_ = 0;
};

}  // namespace ktask
