// Poll sets: the wakers waiting on one waitable object (or one direction of it), at most
// 64, all woken at once when the object's state changes. A registration into a full set
// evicts (wakes) the waker in the slot it overwrites: a spurious wake-up is allowed, a lost
// one is not. Usable from interrupt handlers.
//
//   set.register_waker(cx.waker());   // in a Pollable's register_waker
//   set.wake();                       // when the object became ready
#pragma once

#include <cstddef>
#include <utility>

#include "kspin/spin.h"
#include "ktask/future.h"
#include "lib/box.h"
#include "lib/vec.h"

namespace kpoll {

using ktask::Waker;

namespace detail {

inline constexpr size_t POLL_SET_CAPACITY = 64;

struct PollSetInner {
  Waker entries[POLL_SET_CAPACITY];
  // Below 64: the number stored (the next free slot). From the 65th registration on it
  // stays in 64..127 and its low 6 bits name the slot the next registration overwrites.
  size_t cursor = 0;

  constexpr PollSetInner() = default;
  PollSetInner(const PollSetInner&) = delete;
  PollSetInner& operator=(const PollSetInner&) = delete;
  PollSetInner& operator=(PollSetInner&& o) noexcept {
    if (this != &o) {
      (void)wake_all();
      for (size_t i = 0; i < POLL_SET_CAPACITY; ++i) entries[i] = std::move(o.entries[i]);
      cursor = o.cursor;
      o.cursor = 0;
    }
    return *this;
  }
  ~PollSetInner() { (void)wake_all(); }

  size_t len() const { return cursor < POLL_SET_CAPACITY ? cursor : POLL_SET_CAPACITY; }
  void add(const Waker& w) {
    const size_t c = cursor;
    const size_t slot = c % POLL_SET_CAPACITY;
    if (c < POLL_SET_CAPACITY) {
      entries[slot] = w;
      cursor = c + 1;
      return;
    }
    Waker old = std::move(entries[slot]);
    if (!old.will_wake(w)) std::move(old).wake();
    entries[slot] = w;
    cursor = ((c + 1) % POLL_SET_CAPACITY) + POLL_SET_CAPACITY;
  }
  size_t wake_all() {
    const size_t n = len();
    cursor = 0;
    for (size_t i = 0; i < n; ++i) std::move(entries[i]).wake();
    return n;
  }
};

}  // namespace detail

class PollSet {
 public:
  static constexpr size_t CAPACITY = detail::POLL_SET_CAPACITY;

  constexpr PollSet() = default;
  PollSet(const PollSet&) = delete;
  PollSet& operator=(const PollSet&) = delete;
  // No waiter stays asleep on an object that is gone.
  ~PollSet() { (void)wake(); }

  // Stores a copy of `w`; when the set is full the slot it overwrites is evicted: its
  // waker is woken (inside the critical section), unless it already wakes the same thing.
  void register_waker(const Waker& w) {
    auto g = inner_.lock();
    g->add(w);
  }

  // Wakes every stored waker (after the lock is released), empties the set and returns
  // how many were woken.
  size_t wake() {
    detail::PollSetInner taken;
    {
      auto g = inner_.lock();
      if (g->cursor == 0) return 0;
      taken = std::move(*g);
    }
    return taken.wake_all();
  }

  // Stored wakers.
  size_t len() {
    auto g = inner_.lock();
    return g->len();
  }
  bool is_empty() {
    auto g = inner_.lock();
    return g->cursor == 0;
  }

 private:
  kspin::SpinLock<kspin::NoPreemptIrqSave, detail::PollSetInner> inner_;
};

// Several poll sets woken together (used by the self-tests).
class PollSetGroup {
 public:
  PollSetGroup() = default;
  void add(lib::Box<PollSet> set) { sets_.push(std::move(set)); }
  void register_all(const Waker& w) {
    for (auto& s : sets_) s->register_waker(w);
  }
  size_t wake_all() {
    size_t n = 0;
    for (auto& s : sets_) n += s->wake();
    return n;
  }
  PollSet& operator[](size_t i) { return *sets_[i]; }

 private:
  lib::Vec<lib::Box<PollSet>> sets_;
};

}  // namespace kpoll
