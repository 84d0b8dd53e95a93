// The per-CPU block: 0x180 bytes per processor at fixed offsets, reached through the GS
// base. The image carries processor 0's block (the template) in the `.percpu` section;
// the assembly entry code and every accessor use the offsets of kcpu/percpu_offsets.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "kcpu/gdt.h"
#include "kcpu/percpu_offsets.h"

namespace kcpu::percpu {

// Fields owned by other components are raw storage of the size and alignment those
// components place there (`slot<T>` gives the typed view).
struct alignas(64) PerCpuBlock {
  uint64_t next_deadline;                  // monotonic ns of the next timer tick
  uint64_t scope_ptr;                      // active per-process slot scope
  alignas(8) uint8_t idle_task[16];        // scheduler
  alignas(8) uint8_t exited_tasks[32];     // scheduler
  alignas(8) uint8_t wait_for_exit[24];    // scheduler
  alignas(8) uint8_t run_queue[24];        // scheduler
  alignas(8) uint8_t timer_runtime[32];    // timers
  alignas(8) uint8_t timer_callbacks[24];  // timers
  uint64_t current_task_ptr;               // the running task
  x86_64::gdt::Gdt gdt;                    // this processor's GDT
  x86_64::gdt::TaskStateSegment tss;       // this processor's TSS
  uint64_t active_exception_context_ptr;   // the kernel trap being handled, or 0
  uint64_t kpcb_id;                        // processor id
  bool kpcb_bsp;                           // boot processor
  uint64_t self_ptr;                       // the block's own address
};

static_assert(sizeof(PerCpuBlock) == PERCPU_BLOCK_SIZE);
static_assert(offsetof(PerCpuBlock, next_deadline) == PERCPU_NEXT_DEADLINE);
static_assert(offsetof(PerCpuBlock, scope_ptr) == PERCPU_SCOPE_PTR);
static_assert(offsetof(PerCpuBlock, idle_task) == PERCPU_IDLE_TASK);
static_assert(offsetof(PerCpuBlock, exited_tasks) == PERCPU_EXITED_TASKS);
static_assert(offsetof(PerCpuBlock, wait_for_exit) == PERCPU_WAIT_FOR_EXIT);
static_assert(offsetof(PerCpuBlock, run_queue) == PERCPU_RUN_QUEUE);
static_assert(offsetof(PerCpuBlock, timer_runtime) == PERCPU_TIMER_RUNTIME);
static_assert(offsetof(PerCpuBlock, timer_callbacks) == PERCPU_TIMER_CALLBACKS);
static_assert(offsetof(PerCpuBlock, current_task_ptr) == PERCPU_CURRENT_TASK_PTR);
static_assert(offsetof(PerCpuBlock, gdt) == PERCPU_GDT);
static_assert(offsetof(PerCpuBlock, tss) == PERCPU_TSS);
static_assert(offsetof(PerCpuBlock, tss) + 4 == PERCPU_TSS_RSP0);
static_assert(offsetof(PerCpuBlock, tss) + 12 == PERCPU_TSS_RSP1);
static_assert(offsetof(PerCpuBlock, active_exception_context_ptr) ==
              PERCPU_ACTIVE_EXCEPTION_CONTEXT_PTR);
static_assert(offsetof(PerCpuBlock, kpcb_id) == PERCPU_KPCB_ID);
static_assert(offsetof(PerCpuBlock, kpcb_bsp) == PERCPU_KPCB_BSP);
static_assert(offsetof(PerCpuBlock, self_ptr) == PERCPU_SELF_PTR);

// The initial contents of a block: everything zero except the GDT's null slot count
// and the TSS's I/O-map base.
inline constexpr PerCpuBlock new_block() {
  PerCpuBlock b{};
  b.gdt = x86_64::gdt::new_gdt();
  b.tss = x86_64::gdt::new_tss();
  return b;
}

// Typed view of a raw field: `slot<RunQueue>(&PerCpuBlock::run_queue)`.
template <class T, size_t N>
T* slot(PerCpuBlock* b, uint8_t (PerCpuBlock::*field)[N]) {
  static_assert(sizeof(T) <= N && alignof(T) <= 8);
  return reinterpret_cast<T*>(b->*field);
}

#if defined(TALVEX_KERNEL)
// One GS-relative load or store at a field's offset.
template <size_t OFFSET>
inline uint64_t read_u64() {
  uint64_t v;
  asm volatile("movq %%gs:%c1, %0" : "=r"(v) : "i"(OFFSET) : "memory");
  return v;
}
template <size_t OFFSET>
inline void write_u64(uint64_t v) {
  asm volatile("movq %0, %%gs:%c1" ::"r"(v), "i"(OFFSET) : "memory");
}

// The running processor's block.
inline PerCpuBlock* this_block() {
  return reinterpret_cast<PerCpuBlock*>(read_u64<PERCPU_SELF_PTR>());
}

// Prepares the per-CPU areas (copying the template to every further area), points the
// GS base at processor `cpu_id`'s block and records its address, id and boot flag.
void init_boot_cpu(size_t cpu_id);
#endif

}  // namespace kcpu::percpu
