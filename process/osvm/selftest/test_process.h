// The self-test image's stand-in for the process layer: the least it must provide for
// user mode and user-memory access to be tested. A thread record (TestThread) hung on a
// task as its TaskExt, the VirtMemIo accessor over the running task's address space, and
// the page-fault list member that resolves faults taken inside a user copy. The
// production image has none of this.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "ktask/api.h"
#include "lib/panic.h"
#include "memspace/aspace.h"
#include "memspace/backend.h"

namespace osvm::testing {

struct TestThread {
  memspace::AddrSpaceRef space;
  bool accessing_user_memory = false;
  // Whether the accessor's opener had interrupts on (the copy itself runs with them off).
  bool irqs_on_at_open = false;
  std::atomic<size_t> enters{0};
  std::atomic<size_t> leaves{0};
};

// A user address space [0x1000, 0x800000000000) that borrows the kernel half.
memspace::AddrSpaceRef new_user_space();
// The value to load into CR3 for space.
uint64_t cr3_of(const memspace::AddrSpaceRef& space);

// The running task's thread record, or null on a task without one.
TestThread* current_thread();

// Starts `task` (made but not spawned) as a thread of space: the thread record becomes
// its extension and the space's page table its root. Returns the task's counts of
// TaskExt on_enter / on_leave calls after it has ended.
struct ThreadStats {
  size_t enters, leaves;
};
ThreadStats run_thread(ktask::TaskRef task, const memspace::AddrSpaceRef& space);

// Runs f() as a thread of space and waits for it.
template <class F>
ThreadStats run_in_space(const memspace::AddrSpaceRef& space, F&& f) {
  return run_thread(ktask::TaskInner::make([&f] { f(); }, "user-test", 0x10000), space);
}

}  // namespace osvm::testing
