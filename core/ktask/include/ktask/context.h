// A kernel task's saved context and the switch between two of them. The layout is shared
// with the assembly: FXSAVE area at 0, kernel stack top at 512, saved stack pointer at 520,
// thread-local (FS) base at 528, page-table root at 536.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ktask {

struct alignas(16) TaskContext {
  uint8_t ext_state[512];  // FXSAVE64 image of the x87/SSE state
  uint64_t kstack_top;
  uint64_t rsp;
  uint64_t fs_base;
  uint64_t cr3;  // the page-table root; 0: whichever is loaded (kernel tasks)

  // Zeroed FPU/SSE state with the default control words (FCW 0x037F, MXCSR 0x1F80), stack
  // and thread-local fields 0, and no page-table root of its own.
  static TaskContext make();
  // The kernel's root (with the encryption bit as loaded into CR3), recorded once when the
  // scheduler starts, on the kernel's tables; 0 before.
  static void set_kernel_root(uint64_t root);
  static uint64_t kernel_root();
  // Loads the kernel's root when `root` (with or without the encryption bit) is the loaded
  // one: called before a space's tables are freed, since a kernel task may be running on
  // them.
  static void leave_root(uint64_t root);
  // Prepares the first switch to this context: it returns into `entry` on a stack just
  // below `kstack_top`, aligned as at a function entry.
  void init(uintptr_t entry, uintptr_t kstack_top, uint64_t tls);
  void set_page_table_root(uint64_t root) { cr3 = root; }

  // Saves the FPU/SSE state and the FS base into `cur`, loads `next`'s, loads `next`'s
  // page-table root when it has one and another is loaded, then switches stacks. Returns when `cur`
  // is switched to again.
  static void switch_to(TaskContext* cur, TaskContext* next);
};
static_assert(sizeof(TaskContext) == 544);
static_assert(offsetof(TaskContext, kstack_top) == 512);
static_assert(offsetof(TaskContext, rsp) == 520);
static_assert(offsetof(TaskContext, fs_base) == 528);
static_assert(offsetof(TaskContext, cr3) == 536);

}  // namespace ktask

// Pushes the callee-saved registers, stores the stack pointer through `cur_rsp`, loads it
// from `next_rsp`, pops and returns on the new stack.
extern "C" void ktask_context_switch(uint64_t* cur_rsp, const uint64_t* next_rsp);
