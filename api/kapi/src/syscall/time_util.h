// The time and resource handlers' access to a thread's time record.
#pragma once

#include <cstdint>
#include <utility>

#include "kcore/task.h"
#include "ktask/api.h"

namespace kapi::syscall {

// Runs f(TimeManager&) under the record's borrow. The borrow is never waited for by its
// holders (the switch hooks, the alarm task), so one found in use is asked again after a
// yield.
template <class F>
decltype(auto) with_time(kcore::task::Thread& th, F&& f) {
  for (;;) {
    auto b = th.time().try_borrow_mut();
    if (b.is_some()) return f(**b);
    ktask::api::yield_now();
  }
}

// (user, system) CPU time of the thread in nanoseconds.
std::pair<uint64_t, uint64_t> thread_cpu_ns(kcore::task::Thread& th);

// (user, system) CPU time of the thread's process in nanoseconds: its live threads' and
// what the ended ones used.
std::pair<uint64_t, uint64_t> process_cpu_ns(kcore::task::Thread& th);

}  // namespace kapi::syscall
