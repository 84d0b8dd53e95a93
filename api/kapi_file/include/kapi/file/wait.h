// The two services the file objects need from the task and process layers, kept behind
// link-time functions so that the objects are host-tested with fakes:
//
// - block_io: one blocking file operation. `attempt` is a non-blocking try (WouldBlock when
//   it cannot proceed now); it runs through poll_io (registration on `p` for `events`),
//   interruptible and block_on. A non-blocking caller gets WouldBlock back; a signal ends
//   the wait with Interrupted.
// - block_event: the same with its sleeps on an event instead of a poll set: every waiter is
//   a listener on its own stack (no bound on their number, none left behind), and a
//   notification reaches only as many as the notifier names. A waiter that a signal ends
//   after it was notified passes the notification on.
// - raise_pipe: SIGPIPE (code SI_KERNEL) to the calling thread's process; nothing for a
//   kernel task without a process.
// - file_size_limit and raise_file_size: RLIMIT_FSIZE and its SIGXFSZ.
#pragma once

#include <cstddef>

#include "kerrno/kerror.h"
#include "kpoll/pollable.h"
#include "ktask/event.h"
#include "lib/fn_ref.h"

namespace kapi::file {

using IoAttempt = lib::FnRef<kerrno::KResult<size_t>()>;

kerrno::KResult<size_t> block_io(kpoll::Pollable& p, kpoll::IoEvents events, bool nonblock,
                                 IoAttempt attempt);

kerrno::KResult<size_t> block_event(ktask::Event& ev, bool nonblock, IoAttempt attempt);

void raise_pipe();

// The calling process's RLIMIT_FSIZE (no limit for a kernel task), and SIGXFSZ (SI_KERNEL)
// to it when a write or a change of length would pass it.
uint64_t file_size_limit();
void raise_file_size();

}  // namespace kapi::file
