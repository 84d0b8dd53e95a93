// What the sleeping locks need of the task subsystem, bound once for the kernel (the
// running task, yield_now, block_on) and once for host tests (a scripted fake).
#pragma once

#include <cstdint>

#include "kspin/spin.h"
#include "ktask/event.h"
#include "lib/fmt.h"

namespace ksync::sys {

// The running task's id (never 0).
uint64_t current_id();
// The running task's "Task({id}, {name:?})" form.
lib::fmt::Result fmt_current(lib::fmt::Formatter& f);
void yield_now();
// One busy-wait hint.
void pause();
// Sleeps until the listener is notified (block_on on the running task).
void wait(ktask::Listener& l);
// The running task's record of ranked mutexes held (the lock validator's).
kspin::validator::HeldSet& held_locks();

// Displays as the running task.
struct CurrentTask {
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const { return fmt_current(f); }
};

}  // namespace ksync::sys
