// Event notification: one Event per lock or queue; a waiter creates a Listener (registered
// from that moment), re-tests its condition, and awaits the listener with block_on. A
// notification wakes listeners that exist at that moment and is not stored for later ones.
//
//   auto l = ev.listen();
//   if (!condition()) ktask::block_on(l);
//   ...
//   ev.notify(1);   // or ev.notify_all()
//
// The event must outlive its listeners (they live inside the waits on its owner). Neither
// listening nor notifying allocates.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "kspin/spin.h"
#include "ktask/future.h"
#include "lib/intrusive_list.h"
#include "lib/option.h"

namespace ktask {

class Event;

namespace detail {
struct ListenerTag {};
}  // namespace detail

// A registration on an event; a future that completes once the listener is notified. The
// listener is its own list node, so listening never allocates; it cannot move while
// registered (wrap it with `by_ref` to use it inside another future).
class Listener : lib::ListNode<detail::ListenerTag> {
 public:
  using Output = Unit;
  // Registers on `ev` at once.
  explicit Listener(Event& ev);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();
  Poll<Unit> poll(Context& cx);
  bool is_notified() const;

 private:
  friend class Event;
  friend class lib::IntrusiveList<Listener, detail::ListenerTag>;
  Event* ev_;
  bool notified_ = false;
  lib::Option<Waker> waker_;
};

class Event {
 public:
  constexpr Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // A new listener, registered at once (`auto l = ev.listen();`).
  Listener listen() { return Listener(*this); }
  // Notifies up to `n` listeners that have not been notified yet, oldest first; returns
  // how many it notified. Their wakers are woken after the event is released. With no
  // listener registered it returns at once without taking the event's lock: a waiter
  // registers before it tests its condition again, and the notifier changed the condition
  // before it calls this (both sides ordered by sequentially consistent operations).
  size_t notify(size_t n) {
    if (listeners_.load(std::memory_order_seq_cst) == 0) return 0;
    constexpr size_t BATCH = 16;
    size_t done = 0;
    while (done < n) {
      Waker wakers[BATCH];
      size_t k = 0;
      bool more;
      {
        auto g = list_.lock();
        while (k < BATCH && done < n) {
          Listener* l = g->pop_front();
          if (l == nullptr) break;
          listeners_.fetch_sub(1, std::memory_order_relaxed);
          l->notified_ = true;
          if (l->waker_.is_some()) wakers[k++] = l->waker_.take().unwrap();
          ++done;
        }
        more = !g->is_empty();
      }
      for (size_t i = 0; i < k; ++i) std::move(wakers[i]).wake();
      if (!more) break;
    }
    return done;
  }
  size_t notify_all() { return notify(SIZE_MAX); }
  // Registered listeners not yet notified.
  size_t len() {
    auto g = list_.lock();
    return g->len();
  }

 private:
  friend class Listener;
  // Listeners on the list; changed under the lock, read without it by notify.
  std::atomic<size_t> listeners_{0};
  kspin::SpinLock<kspin::NoPreemptIrqSave, lib::IntrusiveList<Listener, detail::ListenerTag>> list_;
};

inline Listener::Listener(Event& ev) : ev_(&ev) {
  auto g = ev.list_.lock();
  g->push_back(*this);
  ev.listeners_.fetch_add(1, std::memory_order_seq_cst);
}

inline Listener::~Listener() {
  lib::Option<Waker> w;
  {
    auto g = ev_->list_.lock();
    if (g->remove_if_linked(*this)) ev_->listeners_.fetch_sub(1, std::memory_order_relaxed);
    w = waker_.take();
  }
  // The waker is dropped here, outside the event's lock.
}

inline Poll<Unit> Listener::poll(Context& cx) {
  lib::Option<Waker> old;
  {
    auto g = ev_->list_.lock();
    if (notified_) return Ready();
    if (waker_.is_none() || !waker_->will_wake(cx.waker())) {
      old = waker_.take();
      waker_ = cx.waker();
    }
  }
  return Pending;
}

inline bool Listener::is_notified() const {
  auto g = ev_->list_.lock();
  return notified_;
}

}  // namespace ktask
