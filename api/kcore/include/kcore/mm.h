// The user-memory accessor `Vm` (the kernel's VirtMemIo) and the range and flag helpers.
// A copy checks the range, marks the thread as accessing user memory (so that a kernel-mode
// page fault is resolved through the process's address space) and runs the fault-tolerant
// copy; interrupts stay off while an accessor is open.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcore/task.h"
#include "lib/panic.h"
#include "osvm/osvm.h"

namespace kcore::mm {

using osvm::MemError;
using osvm::MemResult;

// Success when [start, start + len) lies in [0x1000, 0x800000000000), else NoAccess.
constexpr MemResult<void> check_access(uintptr_t start, size_t len) {
  return osvm::check_access(start, len);
}

// Runs f() with the current thread's accessing-user-memory flag set.
template <class F>
decltype(auto) access_user_memory(F&& f) {
  task::Thread* t = task::current_thread();
  if (t == nullptr) LIB_PANIC("access_user_memory called outside of thread context");
  struct Clear {
    task::Thread* t;
    ~Clear() { t->set_accessing_user_memory(false); }
  } clear{t};
  t->set_accessing_user_memory(true);
  return f();
}

class Vm {
 public:
  // Saves the interrupt flag and disables interrupts.
  Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;
  // Enables interrupts again if they were enabled at construction.
  ~Vm();
  MemResult<void> read_mem(uintptr_t start, void* dst, size_t len);
  MemResult<void> write_mem(uintptr_t start, const void* src, size_t len);

  // The accessor's state inside osvm's MemImplState.
  static void open(osvm::MemImplState* s);
  static void close(osvm::MemImplState* s);

 private:
  osvm::MemImplState state_;
};

// The copies of an open accessor (user to kernel, kernel to user).
// `irqs_on_at_open`: whether the accessor's opener had interrupts on; `at`: the code
// address of the copy, for the lock validator's report.
MemResult<void> copy_in(uintptr_t start, void* dst, size_t len, bool irqs_on_at_open,
                        uintptr_t at = 0);
MemResult<void> copy_out(uintptr_t start, const void* src, size_t len, bool irqs_on_at_open,
                         uintptr_t at = 0);

// Reads user memory without resolving faults: a page that is not present fails the copy
// (NoAccess) instead of being brought in. For reads under a spin lock; the caller faults
// the page in through Vm and retries.
MemResult<void> read_user_nofault(uintptr_t start, void* dst, size_t len);

}  // namespace kcore::mm
