#include "ktask/context.h"

#include "kcpu/active_exception_context.h"
#include "kcpu/instructions.h"

namespace ktask {

namespace {
constexpr uint32_t MSR_FS_BASE = 0xC0000100;
// The kernel's own page-table root, recorded when the scheduler starts; 0 before.
constinit uint64_t KERNEL_ROOT = 0;
}  // namespace

void TaskContext::set_kernel_root(uint64_t root) { KERNEL_ROOT = root; }
uint64_t TaskContext::kernel_root() { return KERNEL_ROOT; }

void TaskContext::leave_root(uint64_t root) {
  if (KERNEL_ROOT == 0) return;
  const uint64_t mask = ~uint64_t(0xfff);
  if ((kcpu::read_cr3() & mask) == (root & mask)) kcpu::write_cr3(KERNEL_ROOT);
}

TaskContext TaskContext::make() {
  TaskContext c{};
  // FXSAVE layout: FCW at byte 0, MXCSR at byte 24.
  c.ext_state[0] = 0x7f;
  c.ext_state[1] = 0x03;
  c.ext_state[24] = 0x80;
  c.ext_state[25] = 0x1f;
  // A kernel task runs on whatever tables are loaded (their kernel half is everyone's),
  // so switching to and from it costs no address-space load; tables are never freed while
  // loaded (`leave_root`). A user thread's creator sets its process's root.
  c.cr3 = 0;
  return c;
}

void TaskContext::init(uintptr_t entry, uintptr_t top, uint64_t tls) {
  // Eight words below the top: r15, r14, r13, r12, rbx, rbp (all 0, so back traces end
  // here), the return address, and one free word.
  auto* frame = reinterpret_cast<uint64_t*>(top - 64);
  for (int i = 0; i < 6; ++i) frame[i] = 0;
  frame[6] = entry;
  frame[7] = 0;
  rsp = reinterpret_cast<uint64_t>(frame);
  kstack_top = top;
  fs_base = tls;
}

void TaskContext::switch_to(TaskContext* cur, TaskContext* next) {
  asm volatile("fxsave64 (%0)" ::"r"(cur->ext_state) : "memory");
  asm volatile("fxrstor64 (%0)" ::"r"(next->ext_state) : "memory");
  // The thread-local base: a user thread's own FS base is loaded only while it runs in
  // user mode, so this is the kernel-side one.
  cur->fs_base = kcpu::rdmsr(MSR_FS_BASE);
  if (next->fs_base != cur->fs_base) kcpu::wrmsr(MSR_FS_BASE, next->fs_base);
  if (next->cr3 != 0 && next->cr3 != (kcpu::read_cr3() & ~uint64_t(0xfff)))
    kcpu::write_cr3(next->cr3);
  kcpu::active_exception_context::TaskSwitchScope trap;
  ktask_context_switch(&cur->rsp, &next->rsp);
}

}  // namespace ktask
