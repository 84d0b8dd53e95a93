// Poll sets: the wakers waiting on one waitable object (or one direction of it), at most
// 64, all woken at once when the object's state changes. A registration into a full set
// evicts (wakes) the waker in the slot it overwrites: a spurious wake-up is allowed, a lost
// one is not. Usable from interrupt handlers. `SmallPollSet` holds 8, for the sets every
// process and thread has (signals, child exits), which rarely have more waiters at once.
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

template <size_t N>
struct PollSetInner {
  Waker entries[N];
  // Below N: the number stored (the next free slot). From the (N + 1)th registration on it
  // stays in N..2N-1 and, less N, names the slot the next registration overwrites.
  size_t cursor = 0;

  constexpr PollSetInner() = default;
  PollSetInner(const PollSetInner&) = delete;
  PollSetInner& operator=(const PollSetInner&) = delete;
  PollSetInner& operator=(PollSetInner&& o) noexcept {
    if (this != &o) {
      (void)wake_all();
      for (size_t i = 0; i < N; ++i) entries[i] = std::move(o.entries[i]);
      cursor = o.cursor;
      o.cursor = 0;
    }
    return *this;
  }
  ~PollSetInner() { (void)wake_all(); }

  size_t len() const { return cursor < N ? cursor : N; }
  void add(const Waker& w) {
    const size_t c = cursor;
    const size_t slot = c % N;
    if (c < N) {
      entries[slot] = w;
      cursor = c + 1;
      return;
    }
    Waker old = std::move(entries[slot]);
    if (!old.will_wake(w)) std::move(old).wake();
    entries[slot] = w;
    cursor = ((c + 1) % N) + N;
  }
  size_t wake_all() {
    const size_t n = len();
    cursor = 0;
    for (size_t i = 0; i < n; ++i) std::move(entries[i]).wake();
    return n;
  }
};

}  // namespace detail

template <size_t N>
class BasicPollSet {
 public:
  static constexpr size_t CAPACITY = N;

  constexpr BasicPollSet() = default;
  BasicPollSet(const BasicPollSet&) = delete;
  BasicPollSet& operator=(const BasicPollSet&) = delete;
  // No waiter stays asleep on an object that is gone.
  ~BasicPollSet() { (void)wake(); }

  // Stores a copy of `w`; when the set is full the slot it overwrites is evicted: its
  // waker is woken (inside the critical section), unless it already wakes the same thing.
  void register_waker(const Waker& w) {
    auto g = inner_.lock();
    g->add(w);
  }

  // Wakes every stored waker (after the lock is released), empties the set and returns
  // how many were woken.
  size_t wake() {
    detail::PollSetInner<N> taken;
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
  kspin::SpinLock<kspin::NoPreemptIrqSave, detail::PollSetInner<N>> inner_;
};

using PollSet = BasicPollSet<64>;
using SmallPollSet = BasicPollSet<8>;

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
