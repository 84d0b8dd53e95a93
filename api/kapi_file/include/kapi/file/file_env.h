// What the signal and process file objects need of the running kernel, kept this narrow so
// that host tests can stand in for it: the calling thread's signal manager and the blocking
// wait of a descriptor call.
#pragma once

#include <cstddef>

#include "kerrno/kerror.h"
#include "kpoll/pollable.h"
#include "ksignal/manager.h"
#include "lib/fn_ref.h"

namespace kapi::file::env {

// The calling thread's signal manager; null for a kernel task.
ksignal::ThreadSignalManager* current_signal_manager();

// SIGPIPE (SI_KERNEL) to the calling thread, for a send on a broken stream socket; nothing
// for a kernel task.
void raise_sigpipe();

// Runs `attempt` as a descriptor call does: once when `non_blocking`; otherwise until it
// stops answering WouldBlock, sleeping on `src`'s readiness for `events` in between. A
// signal ends the wait with Interrupted.
kerrno::KResult<size_t> wait_io(kpoll::Pollable& src, kpoll::IoEvents events, bool non_blocking,
                                lib::FnRef<kerrno::KResult<size_t>()> attempt);

}  // namespace kapi::file::env
