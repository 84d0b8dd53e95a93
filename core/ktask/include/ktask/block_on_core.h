// `block_on` and its waker, written against a small scheduler interface `S` so that the
// protocol can be driven by tests as well as by the kernel's run queue:
//
//   S::TaskRef                 counted task reference, with downgrade() -> S::WeakRef
//   S::WeakRef                 weak reference, with upgrade() -> lib::Option<S::TaskRef>
//   S::current_ref()           counted reference to the running task
//   S::unblock(TaskRef)        Blocked -> Ready, to the back of the ready list, no preemption
//   S::lock_current()          run-queue handle holding a NoPreemptIrqSave guard, with
//     .yield_current()           Running -> Ready, behind the others; returns when chosen
//     .blocked_resched(guard)    Running -> Blocked; stores false through the held `woke`
//                                guard, releases it and switches away; returns when woken
//                                and chosen again
//
// No wake is lost: a wake sets `woke` before it touches the run queue, and block_on tests
// `woke` with interrupts off after a pending poll; a wake that came while the task was
// still running makes it yield and poll again instead of sleeping.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

#include "kspin/spin.h"
#include "ktask/future.h"
#include "lib/alloc.h"
#include "lib/panic.h"

namespace ktask {

using WokeLock = kspin::SpinLock<kspin::NoPreemptIrqSave, bool>;
using WokeGuard = kspin::SpinLockGuard<kspin::NoPreemptIrqSave, bool>;

// The waker of one block_on call: a weak reference to the waiting task and the `woke` flag.
// Counted: block_on holds one reference, every Waker made from it holds one more.
template <class S>
class BasicKWaker {
 public:
  using TaskRef = typename S::TaskRef;
  using WeakRef = typename S::WeakRef;

  // A new waker (one reference, owned by the caller) for `task`.
  static BasicKWaker* create(const TaskRef& task) {
    void* mem = lib::try_alloc(sizeof(BasicKWaker), alignof(BasicKWaker));
    if (mem == nullptr) lib::alloc_failed();
    return ::new (mem) BasicKWaker(task.downgrade());
  }

  // Makes the task runnable if it still exists and records the wake. Never sleeps; callable
  // from interrupt handlers.
  void wake_by_ref() {
    auto task = task_.upgrade();
    if (task.is_none()) return;
    {
      auto g = woke_.lock();
      *g = true;
    }
    S::unblock(std::move(*task));
  }

  void acquire() {
    if (refs_.fetch_add(1, std::memory_order_relaxed) > SIZE_MAX / 2)
      LIB_PANIC("waker reference count overflow");
  }
  void release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~BasicKWaker();
      lib::dealloc(this, alignof(BasicKWaker));
    }
  }
  size_t ref_count() const { return refs_.load(std::memory_order_relaxed); }

  // A Waker sharing this KWaker (one more reference).
  Waker waker() {
    acquire();
    return Waker::from_raw(this, &VTABLE);
  }

  WokeLock& woke() { return woke_; }

 private:
  explicit BasicKWaker(WeakRef t) : task_(std::move(t)) {}

  static BasicKWaker* self(const void* d) {
    return const_cast<BasicKWaker*>(static_cast<const BasicKWaker*>(d));
  }
  static const void* op_clone(const void* d) {
    self(d)->acquire();
    return d;
  }
  static void op_wake(const void* d) {
    self(d)->wake_by_ref();
    self(d)->release();
  }
  static void op_wake_by_ref(const void* d) { self(d)->wake_by_ref(); }
  static void op_drop(const void* d) { self(d)->release(); }
  static constexpr RawWakerVTable VTABLE{&op_clone, &op_wake, &op_wake_by_ref, &op_drop};

  std::atomic<size_t> refs_{1};
  WeakRef task_;
  WokeLock woke_{false};
};

// Runs `f` to completion on the calling task and returns its output.
template <class S, class F>
OutputOf<F> block_on_with(F&& f) {
  auto task = S::current_ref();
  BasicKWaker<S>* kw = BasicKWaker<S>::create(task);
  struct Release {
    BasicKWaker<S>* kw;
    ~Release() { kw->release(); }
  } release{kw};
  const Waker waker = kw->waker();
  Context cx(waker);
  for (;;) {
    auto p = f.poll(cx);
    if (p.is_ready()) return std::move(p).take();
    auto rq = S::lock_current();
    WokeGuard woke = kw->woke().lock();
    if (*woke) {
      *woke = false;
      { WokeGuard released = std::move(woke); }
      rq.yield_current();
    } else {
      rq.blocked_resched(std::move(woke));
    }
  }
}

}  // namespace ktask
