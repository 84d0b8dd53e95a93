// The single-slot waker cell: holds at most one waker; `wake` takes it out and wakes it
// once. Usable from interrupt handlers: the slot is touched only with interrupts off, and
// wakers are woken or dropped after the slot is released.
#pragma once

#include <utility>

#include "kspin/spin.h"
#include "ktask/future.h"
#include "lib/option.h"

namespace ktask {

class AtomicWaker {
 public:
  constexpr AtomicWaker() = default;
  AtomicWaker(const AtomicWaker&) = delete;
  AtomicWaker& operator=(const AtomicWaker&) = delete;

  // Stores a copy of `w` unless the stored waker already wakes the same thing. Returns
  // the waker it displaced (a different one), which the caller wakes or drops.
  [[nodiscard]] lib::Option<Waker> register_waker(const Waker& w) {
    lib::Option<Waker> old;
    {
      auto g = slot_.lock();
      if (g->is_some() && (*g)->will_wake(w)) return lib::None;
      old = g->take();
      *g = w;
    }
    return old;
  }
  // Takes the stored waker out and wakes it; false when the cell was empty.
  bool wake() {
    lib::Option<Waker> w = take();
    if (w.is_none()) return false;
    std::move(*w).wake();
    return true;
  }
  lib::Option<Waker> take() {
    auto g = slot_.lock();
    return g->take();
  }
  bool is_empty() {
    auto g = slot_.lock();
    return g->is_none();
  }

 private:
  kspin::SpinLock<kspin::IrqSave, lib::Option<Waker>> slot_;
};

}  // namespace ktask
