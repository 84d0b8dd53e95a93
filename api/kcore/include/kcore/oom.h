// Out of memory: when a user page fault or a user-memory allocation cannot be served, one
// user process is killed to free memory and the task that needed the memory tries again
// once the victim's address space is gone.
//
// The victim is the user process holding the most pages: resident ones, and the kernel
// memory its descriptors hold (pipe and socket buffers, epoll watches, the descriptors);
// the first process only when no other process holds any; kernel tasks never (they have
// no process). While an
// earlier victim's memory has not come back, nobody else is chosen: the callers wait for
// it. The choice itself is portable (host-tested); `out_of_memory` is the kernel's.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/slice.h"

namespace kcore::oom {

struct Candidate {
  uint32_t pid = 0;
  size_t resident = 0;  // resident pages of its address space
  bool first = false;   // the first process (the init process)
  size_t held = 0;      // pages of kernel memory held through its descriptors
};

struct Choice {
  enum class Kind : uint8_t { None, Kill };
  Kind kind = Kind::None;
  uint32_t pid = 0;
};

// The process to kill among `c`: the most pages, resident and held (the lower pid on a
// tie), the first process only when every other holds none; None when nothing holds a page.
Choice choose_victim(lib::Slice<const Candidate> c);

// Called by a task whose user page fault or user-memory allocation failed for want of
// memory, holding no address-space lock. Kills the victim (SIGKILL, one log line naming
// it), or finds an earlier victim still dying, and waits until its address space is freed
// (bounded). True: the caller tries again (when it is the victim itself, its pending
// SIGKILL ends it first). False: nothing can be freed; the caller fails as before.
bool out_of_memory();

}  // namespace kcore::oom

namespace kcore::task {
class ProcessData;
}

namespace kcore::oom {

// The pages of kernel memory `pd` holds through its descriptors; the descriptor layer
// defines it (a weak stand-in gives 0 in images without one). Task context, no locks held.
size_t held_kernel_pages(task::ProcessData& pd);

}  // namespace kcore::oom
