// Filling and loading this processor's GDT and TSS.
#include "kcpu/gdt.h"

#include "kcpu/percpu.h"
#include "klogger/klogger.h"
#include "lib/panic.h"

namespace kcpu::x86_64::gdt {

namespace {

// The double fault's own stack (IST1): a fault that cannot push its frame on the
// current kernel stack (an overflow) is still reported instead of becoming a triple
// fault. The report (formatting, back trace) runs on it, hence its size.
constexpr size_t DOUBLE_FAULT_STACK_SIZE = 64 * 1024;
alignas(16) constinit uint8_t DOUBLE_FAULT_STACK[DOUBLE_FAULT_STACK_SIZE];

struct [[gnu::packed]] DescriptorTablePointer {
  uint16_t limit;
  uint64_t base;
};

void expect_selector(uint16_t got, uint16_t want) {
  if (got != want) {
    lib::ArrayString<96> msg;
    (void)lib::fmt::write(msg, "assertion `left == right` failed\n  left: {:#x}\n right: {:#x}",
                          got, want);
    msg.write_str(lib::StrView("\0", 1));
    LIB_PANIC(msg.data());
  }
}

}  // namespace

void init() {
  percpu::PerCpuBlock* block = percpu::this_block();
  Gdt& gdt = block->gdt;
  TaskStateSegment& tss = block->tss;
  tss.interrupt_stack_table[DOUBLE_FAULT_IST_INDEX - 1] =
      reinterpret_cast<uint64_t>(DOUBLE_FAULT_STACK + DOUBLE_FAULT_STACK_SIZE);

  expect_selector(gdt.append(KERNEL_CODE64), KERNEL_CODE_SELECTOR);
  expect_selector(gdt.append(KERNEL_DATA), KERNEL_DATA_SELECTOR);
  expect_selector(gdt.append(USER_DATA), USER_DATA_SELECTOR);
  expect_selector(gdt.append(USER_CODE64), USER_CODE_SELECTOR);
  const uint16_t tss_sel =
      gdt.append_system(tss_descriptor(reinterpret_cast<uint64_t>(&tss), sizeof(tss) - 1));

  const uint64_t base = reinterpret_cast<uint64_t>(gdt.table);
  if (!is_canonical(base)) LIB_PANIC("virtual address must be sign extended in bits 48 to 64");
  const DescriptorTablePointer ptr{uint16_t(8 * gdt.len - 1), base};
  asm volatile("lgdt %0" ::"m"(ptr) : "memory");
  // Reload CS with the kernel code selector through a far return.
  asm volatile(
      "pushq %0\n\t"
      "leaq 1f(%%rip), %%rax\n\t"
      "pushq %%rax\n\t"
      "lretq\n"
      "1:"
      :
      : "i"(uint64_t(KERNEL_CODE_SELECTOR))
      : "rax", "memory");
  asm volatile("ltr %0" ::"r"(tss_sel) : "memory");
}

}  // namespace kcpu::x86_64::gdt
