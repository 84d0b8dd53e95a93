// Event notification: one Event per lock or queue; a waiter creates a Listener (registered
// from that moment), re-tests its condition, and awaits the listener with block_on. A
// notification wakes listeners that exist at that moment and is not stored for later ones.
//
//   auto l = ev.listen();
//   if (!condition()) ktask::block_on(l);
//   ...
//   ev.notify(1);   // or ev.notify_all()
//
// The event must outlive its listeners (they live inside the waits on its owner).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "kspin/spin.h"
#include "ktask/future.h"
#include "lib/box.h"
#include "lib/intrusive_list.h"
#include "lib/option.h"

namespace ktask {

class Event;

namespace detail {
struct ListenerTag {};
struct ListenerNode : lib::ListNode<ListenerTag> {
  bool notified = false;
  lib::Option<Waker> waker;
};
}  // namespace detail

// A registration on an event; a future that completes once the listener is notified.
class Listener {
 public:
  using Output = Unit;
  Listener(Listener&& o) noexcept : ev_(o.ev_), node_(std::move(o.node_)) { o.ev_ = nullptr; }
  Listener& operator=(Listener&&) = delete;
  ~Listener();
  Poll<Unit> poll(Context& cx);
  bool is_notified() const;

 private:
  friend class Event;
  Listener(Event* ev, lib::Box<detail::ListenerNode> node) : ev_(ev), node_(std::move(node)) {}
  Event* ev_;
  lib::Box<detail::ListenerNode> node_;
};

class Event {
 public:
  constexpr Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // A new listener, registered at once.
  Listener listen() {
    auto node = lib::Box<detail::ListenerNode>::make();
    {
      auto g = list_.lock();
      g->push_back(*node);
    }
    return Listener(this, std::move(node));
  }
  // Notifies up to `n` listeners that have not been notified yet, oldest first; returns
  // how many it notified. Their wakers are woken after the event is released.
  size_t notify(size_t n) {
    constexpr size_t BATCH = 16;
    size_t done = 0;
    while (done < n) {
      Waker wakers[BATCH];
      size_t k = 0;
      bool more;
      {
        auto g = list_.lock();
        while (k < BATCH && done < n) {
          detail::ListenerNode* l = g->pop_front();
          if (l == nullptr) break;
          l->notified = true;
          if (l->waker.is_some()) wakers[k++] = l->waker.take().unwrap();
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
  kspin::SpinLock<kspin::NoPreemptIrqSave,
                  lib::IntrusiveList<detail::ListenerNode, detail::ListenerTag>>
      list_;
};

inline Listener::~Listener() {
  if (ev_ == nullptr || !node_) return;
  lib::Option<Waker> w;
  {
    auto g = ev_->list_.lock();
    g->remove_if_linked(*node_);
    w = node_->waker.take();
  }
  // The waker is dropped here, outside the event's lock.
}

inline Poll<Unit> Listener::poll(Context& cx) {
  if (ev_ == nullptr) LIB_PANIC("listener polled after being moved from");
  lib::Option<Waker> old;
  {
    auto g = ev_->list_.lock();
    if (node_->notified) return Ready();
    if (node_->waker.is_none() || !node_->waker->will_wake(cx.waker())) {
      old = node_->waker.take();
      node_->waker = cx.waker();
    }
  }
  return Pending;
}

inline bool Listener::is_notified() const {
  auto g = ev_->list_.lock();
  return node_->notified;
}

}  // namespace ktask
