// The kernel's wait for Unix socket operations.
#include "knet/socket_wait.h"
#include "knet/unix.h"
#include "ktask/interruptible.h"
#include "ktask/timeout.h"

namespace knet::unix_sock {

// Lets a task sleep between attempts at a non-blocking step, either through socket_wait or on an
// event. In the event form only WouldBlock leads to sleep; other results go straight back to the
// caller.
KResult<size_t> unix_wait(kpoll::Pollable& p, kpoll::IoEvents events, bool nonblock,
                          lib::Option<Duration> timeout, lib::FnRef<KResult<size_t>()> step) {
  return socket_wait(p, events, nonblock, timeout, [&] { return step(); });
}

KResult<size_t> unix_wait_event(ktask::Event& ev, bool nonblock, lib::Option<Duration> timeout,
                                lib::FnRef<KResult<size_t>()> step) {
  auto would_block = [](const KResult<size_t>& r) {
    return r.is_err() && r.error() == kerrno::KError(kerrno::KErrorKind::WouldBlock);
  };
  lib::Option<Duration> deadline;
  // Fixed once, so retries do not stretch the timeout.
  if (timeout.is_some())
    deadline = ktask::checked_add(ktask::WallClock::now(), *timeout).unwrap_or(ktask::DURATION_MAX);
  for (;;) {
    KResult<size_t> r = step();
    if (!would_block(r) || nonblock) return r;
    // Registered before the second step: a notification after it is not lost.
    ktask::Listener l(ev);
    r = step();
    if (!would_block(r)) return r;
    auto w = ktask::block_on(ktask::timeout_at(deadline, ktask::interruptible(ktask::by_ref(l))));
    if (w.is_ok() && w->is_ok()) continue;
    // The wait ended for another reason although a notification had arrived: pass it on, or
    // another waiter would sleep through it.
    if (l.is_notified()) (void)ev.notify(1);
    if (w.is_err()) return lib::Err(kerrno::KErrorKind::TimedOut);
    return lib::Err(kerrno::KErrorKind::Interrupted);
  }
}

}  // namespace knet::unix_sock
