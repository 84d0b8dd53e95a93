// Readiness waits: `poll_io` turns a non-blocking operation on a waitable object into a
// wait for the object's readiness. At every poll: the interruption check (a signal ends
// the wait with the error kind Interrupted), then the operation; if it would block, the
// waker is registered on the object and the operation is tried once more.
//
//   auto n = ktask::block_on(kpoll::poll_io(pipe, kpoll::IoEvents::IN, nonblock,
//                                           [&] { return pipe.try_read(buf); }));
#pragma once

#include <type_traits>
#include <utility>

#include "kerrno/kerror.h"
#include "kpoll/pollable.h"
#include "ktask/future.h"
#include "ktask/interruptible.h"

namespace kpoll {

namespace detail {
template <class R>
bool would_block(const R& r) {
  if (r.is_ok()) return false;
  auto k = r.error().to_kind();
  return k.is_ok() && *k == kerrno::KErrorKind::WouldBlock;
}
}  // namespace detail

// `Op` is called with no arguments and returns a kerrno::KResult<T>.
template <class Src, class Op>
class PollIo {
 public:
  using Output = std::invoke_result_t<Op&>;

  PollIo(Pollable& p, IoEvents events, bool non_blocking, Op op)
      : pollable_(&p), events_(events), non_blocking_(non_blocking), op_(std::move(op)) {}

  ktask::Poll<Output> poll(ktask::Context& cx) {
    if (task_.is_none()) task_ = Src::current();
    if (ktask::detail::take_interrupt(*task_, cx))
      return ktask::Ready(Output(lib::Err(kerrno::KError(kerrno::KErrorKind::Interrupted))));
    Output r = op_();
    if (!detail::would_block(r) || non_blocking_) return ktask::Ready(std::move(r));
    pollable_->register_waker(cx, events_);
    Output again = op_();
    if (detail::would_block(again)) return ktask::Pending;
    return ktask::Ready(std::move(again));
  }

 private:
  lib::Option<typename Src::Handle> task_;
  Pollable* pollable_;
  IoEvents events_;
  bool non_blocking_;
  Op op_;
};

template <class Src, class Op>
PollIo<Src, std::decay_t<Op>> poll_io_with(Pollable& p, IoEvents events, bool non_blocking,
                                           Op&& op) {
  return PollIo<Src, std::decay_t<Op>>(p, events, non_blocking, std::forward<Op>(op));
}

// The kernel's form, on the running task's signal state.
template <class Op>
PollIo<ktask::CurrentTask, std::decay_t<Op>> poll_io(Pollable& p, IoEvents events,
                                                     bool non_blocking, Op&& op) {
  return poll_io_with<ktask::CurrentTask>(p, events, non_blocking, std::forward<Op>(op));
}

}  // namespace kpoll
