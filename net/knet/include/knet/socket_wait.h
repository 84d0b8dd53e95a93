// The one blocking convention of the socket kinds: a non-blocking step (WouldBlock when it
// cannot complete now) run through poll_io on the socket for the operation's events, inside
// interruptible and, with a time-out set, timeout, under block_on on the caller's task. A
// non-blocking socket (or call) tries once; a signal ends the wait with Interrupted, an
// elapsed time-out with TimedOut. The step is a template, so every byte source and sink kind
// shares this one wait.
#pragma once

#include <utility>

#include "kerrno/kerror.h"
#include "knet/socket.h"
#include "kpoll/poll_io.h"
#include "ktask/api.h"
#include "ktask/timeout.h"

namespace knet {

template <class Step>
auto socket_wait(kpoll::Pollable& p, kpoll::IoEvents events, bool nonblock,
                 lib::Option<Duration> timeout, Step&& step) -> decltype(step()) {
  auto r = ktask::block_on(ktask::timeout(timeout, kpoll::poll_io(p, events, nonblock, step)));
  if (r.is_err()) return lib::Err(kerrno::KErrorKind::TimedOut);
  return std::move(r).unwrap();
}

// A receive step on a socket with `opts`: IN, the receive time-out, non-blocking when the
// socket or the call says so.
template <class Step>
auto recv_poller(kpoll::Pollable& p, const GeneralOptions& opts, uint32_t recv_flags, Step&& step)
    -> decltype(step()) {
  return socket_wait(p, kpoll::IoEvents::IN,
                     opts.nonblocking() || (recv_flags & RecvFlags::DONT_WAIT) != 0,
                     opts.recv_timeout(), std::forward<Step>(step));
}

// A send step: OUT, the send time-out.
template <class Step>
auto send_poller(kpoll::Pollable& p, const GeneralOptions& opts, uint32_t send_flags, Step&& step)
    -> decltype(step()) {
  return socket_wait(p, kpoll::IoEvents::OUT,
                     opts.nonblocking() || (send_flags & SendFlags::DONT_WAIT) != 0,
                     opts.send_timeout(), std::forward<Step>(step));
}

}  // namespace knet
