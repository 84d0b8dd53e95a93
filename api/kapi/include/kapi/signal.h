// Signal helpers of the system-call layer: waits under a temporary blocked mask.
#pragma once

#include "kcore/task.h"
#include "kerrno/kerror.h"
#include "ksignal/types.h"
#include "ktask/task.h"
#include "lib/option.h"

namespace kapi::signal {

// Runs op() (a wait returning a KResult) with the blocked mask replaced by `set` when one
// is given. On success the old mask comes back at once; on an error (an interrupting
// signal) it comes back at the thread's next signal check, after the frame of that signal
// saved it, so the caller's mask returns when the handler does (ppoll, pselect6,
// epoll_pwait).
template <class Op>
auto with_replacen_blocked(lib::Option<ksignal::SignalSet> set, Op&& op) -> decltype(op()) {
  kcore::task::Thread& th = kcore::task::as_thread(ktask::current());
  lib::Option<ksignal::SignalSet> old;
  if (set.is_some()) old = th.signal()->set_blocked(*set);
  auto r = op();
  if (old.is_some()) {
    if (r.is_ok())
      (void)th.signal()->set_blocked(*old);
    else
      th.signal()->set_saved_mask(*old);
  }
  return r;
}

}  // namespace kapi::signal
