// Waits that a signal can end: `interruptible(f)` completes with the output of `f`, or with
// `Interrupted` once a signal has been sent to the waiting task. Signal delivery sets the
// task's `interrupted` flag and then wakes its `interrupt_waker`; the wait that observes the
// flag clears it, so one signal ends one wait.
//
//   auto r = ktask::block_on(ktask::interruptible(ktask::sleep(d)));
//   if (r.is_err()) return lib::Err(kerrno::KErrorKind::Interrupted);
#pragma once

#include <atomic>
#include <utility>

#include "ktask/future.h"
#include "ktask/task.h"
#include "ktask/waker_cell.h"
#include "lib/option.h"
#include "lib/result.h"

namespace ktask {

// The error of an interrupted wait.
struct Interrupted {
  constexpr bool operator==(const Interrupted&) const = default;
};

// The source of the waiting task's signal state: `Src::current()` returns a handle `h` with
// `h->interrupted()` (std::atomic<bool>&) and `h->interrupt_waker()` (AtomicWaker&). The
// kernel's is the running task; tests use fakes.
struct CurrentTask {
  using Handle = TaskRef;
  static TaskRef current() { return current_ref(); }
};

namespace detail {

// One interruption check of a poll: the poll's waker goes into the task's cell first, and
// only then is the flag read and cleared. A signal that sets the flag after the read
// therefore finds this waker and polls the wait again; one that set it before is seen by
// the read. Returns whether the wait is interrupted.
template <class Handle>
bool take_interrupt(Handle& task, Context& cx) {
  // A displaced waker belongs to an earlier wait of this task; it is dropped unwoken.
  lib::Option<Waker> old = task->interrupt_waker().register_waker(cx.waker());
  return task->interrupted().exchange(false, std::memory_order_acq_rel);
}

}  // namespace detail

template <class Src, Future F>
class InterruptibleWith {
 public:
  using Output = lib::Result<typename F::Output, Interrupted>;
  explicit InterruptibleWith(F f) : f_(std::move(f)) {}

  Poll<Output> poll(Context& cx) {
    if (task_.is_none()) task_ = Src::current();
    if (detail::take_interrupt(*task_, cx)) return Ready(Output(lib::Err(Interrupted{})));
    Poll<typename F::Output> p = f_.poll(cx);
    if (p.is_pending()) return Pending;
    return Ready(Output(std::move(p).take()));
  }

 private:
  lib::Option<typename Src::Handle> task_;
  F f_;
};

template <class Src, class F>
InterruptibleWith<Src, std::decay_t<F>> interruptible_with(F&& f) {
  return InterruptibleWith<Src, std::decay_t<F>>(std::forward<F>(f));
}

// The kernel's form: the running task's signal state, taken at the first poll.
template <class F>
InterruptibleWith<CurrentTask, std::decay_t<F>> interruptible(F&& f) {
  return interruptible_with<CurrentTask>(std::forward<F>(f));
}

}  // namespace ktask
