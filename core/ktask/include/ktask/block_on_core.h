// `block_on` and the task waker, written against a small scheduler interface `S` so that the
// protocol can be driven by tests as well as by the kernel's run queue:
//
//   S::Task                    the task record; it embeds the task's wake counter
//   S::TaskRef                 counted task reference
//   S::current()               the running task (no reference counted)
//   S::current_ref()           a counted reference to it (a sleeping task must be held by
//                              something besides the current-task pointer)
//   S::wakes(Task&)            the record's WokeLock: wakes counted since the task was made
//   S::weak_acquire(Task*)     one more weak reference (keeps the record's memory)
//   S::weak_release(Task*)     gives one back
//   S::upgrade(Task*)          a counted reference, none once the task is gone
//   S::unblock(TaskRef)        Blocked -> Ready, to the back of the ready list, no preemption
//   S::lock_current()          run-queue handle holding a NoPreemptIrqSave guard, with
//     .yield_current()           Running -> Ready, behind the others; returns when chosen
//     .blocked_resched(guard)    Running -> Blocked under the held wake-counter guard,
//                                releases it and switches away; returns when woken and
//                                chosen again
//
// The waker of a task is the task record itself: a Waker holds a weak reference, so making,
// copying and dropping one never allocates. Every wait of the task shares it; a stale copy
// from an earlier wait only causes one extra poll.
//
// No wake is lost: a wake counts itself before it touches the run queue, and block_on
// compares the count, with interrupts off, against the one it read before the poll; a wake
// that came while the task was still running makes it yield and poll again instead of
// sleeping. A nested block_on never hides a wake from the outer one (it only reads the
// count).
#pragma once

#include <cstdint>
#include <utility>

#include "kspin/spin.h"
#include "ktask/future.h"

namespace ktask {

using WokeLock = kspin::SpinLock<kspin::NoPreemptIrqSave, uint64_t>;
using WokeGuard = kspin::SpinLockGuard<kspin::NoPreemptIrqSave, uint64_t>;

// The waker of a task: data word = the task record.
template <class S>
class BasicTaskWaker {
 public:
  using Task = typename S::Task;

  // A new waker for `t` (one more weak reference to it).
  static Waker make(Task* t) {
    S::weak_acquire(t);
    return Waker::from_raw(t, &VTABLE);
  }
  // Whether `w` is the waker of `t`.
  static bool is_of(const Waker& w, const Task* t) {
    return w.vtable() == &VTABLE && w.data() == t;
  }
  // Counts the wake and makes the task runnable if it still exists. Never sleeps;
  // callable from interrupt handlers.
  static void wake_task(Task* t) {
    auto task = S::upgrade(t);
    if (task.is_none()) return;
    {
      auto g = S::wakes(*t).lock();
      *g += 1;
    }
    S::unblock(std::move(*task));
  }

 private:
  static Task* self(const void* d) { return const_cast<Task*>(static_cast<const Task*>(d)); }
  static const void* op_clone(const void* d) {
    S::weak_acquire(self(d));
    return d;
  }
  static void op_wake(const void* d) {
    wake_task(self(d));
    S::weak_release(self(d));
  }
  static void op_wake_by_ref(const void* d) { wake_task(self(d)); }
  static void op_drop(const void* d) { S::weak_release(self(d)); }
  static constexpr RawWakerVTable VTABLE{&op_clone, &op_wake, &op_wake_by_ref, &op_drop};
};

// Runs `f` to completion on the calling task and returns its output.
template <class S, class F>
OutputOf<F> block_on_with(F&& f) {
  const typename S::TaskRef hold = S::current_ref();
  typename S::Task* task = S::current();
  WokeLock& wakes = S::wakes(*task);
  const Waker waker = BasicTaskWaker<S>::make(task);
  Context cx(waker);
  for (;;) {
    uint64_t seen;
    {
      auto g = wakes.lock();
      seen = *g;
    }
    auto p = f.poll(cx);
    if (p.is_ready()) return std::move(p).take();
    auto rq = S::lock_current();
    WokeGuard woke = wakes.lock();
    if (*woke != seen) {
      { WokeGuard released = std::move(woke); }
      rq.yield_current();
    } else {
      rq.blocked_resched(std::move(woke));
    }
  }
}

}  // namespace ktask
