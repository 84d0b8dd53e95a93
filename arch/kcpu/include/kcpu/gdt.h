// The per-CPU global descriptor table and task-state segment. Both live inside the
// per-CPU block (kcpu/percpu.h); `init` fills and loads them on the running processor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kcpu::x86_64::gdt {

// Descriptors of the fixed slots.
inline constexpr uint64_t KERNEL_CODE64 = 0x00af9b000000ffff;
inline constexpr uint64_t KERNEL_DATA = 0x00cf93000000ffff;
inline constexpr uint64_t USER_DATA = 0x00cff3000000ffff;
inline constexpr uint64_t USER_CODE64 = 0x00affb000000ffff;

// Selectors with their requested privilege level. User data precedes user code: SYSRET
// derives both from one base (STAR bits 48..63 = 0x13).
inline constexpr uint16_t KERNEL_CODE_SELECTOR = 0x08;
inline constexpr uint16_t KERNEL_DATA_SELECTOR = 0x10;
inline constexpr uint16_t USER_DATA_SELECTOR = 0x1b;
inline constexpr uint16_t USER_CODE_SELECTOR = 0x23;
inline constexpr uint16_t TSS_SELECTOR = 0x28;

// The 64-bit task-state segment in its hardware layout (104 bytes, no I/O bitmap).
struct [[gnu::packed]] TaskStateSegment {
  uint32_t reserved1;
  uint64_t privilege_stack_table[3];  // rsp0, rsp1, rsp2
  uint64_t reserved2;
  uint64_t interrupt_stack_table[7];  // IST1 .. IST7
  uint64_t reserved3;
  uint16_t reserved4;
  uint16_t iomap_base;
};
static_assert(sizeof(TaskStateSegment) == 104);
static_assert(__builtin_offsetof(TaskStateSegment, privilege_stack_table) == 4);
static_assert(__builtin_offsetof(TaskStateSegment, interrupt_stack_table) == 36);
static_assert(__builtin_offsetof(TaskStateSegment, iomap_base) == 102);

inline constexpr TaskStateSegment new_tss() {
  return TaskStateSegment{0, {0, 0, 0}, 0, {0, 0, 0, 0, 0, 0, 0}, 0, 0, sizeof(TaskStateSegment)};
}

// The interrupt-stack-table slot of the double-fault gate: a fault that cannot push its
// frame (a kernel stack overflow) still reaches the handler on a stack of its own.
inline constexpr uint8_t DOUBLE_FAULT_IST_INDEX = 1;

// The two 8-byte halves of a 64-bit available-TSS system descriptor.
struct SystemDescriptor {
  uint64_t low;
  uint64_t high;
};
constexpr SystemDescriptor tss_descriptor(uint64_t base, uint32_t limit) {
  uint64_t low = (limit & 0xFFFFull) | ((base & 0xFFFFFFull) << 16) | (0x9ull << 40) |
                 (1ull << 47) | (uint64_t((limit >> 16) & 0xF) << 48) |
                 (((base >> 24) & 0xFF) << 56);
  return SystemDescriptor{low, base >> 32};
}

constexpr bool is_canonical(uint64_t vaddr) {
  const uint64_t top = vaddr >> 47;
  return top == 0 || top == 0x1FFFF;
}

// Eight descriptor slots and the number in use (initially 1: the null descriptor).
struct Gdt {
  static constexpr size_t SLOTS = 8;
  uint64_t table[SLOTS];
  uint64_t len;

  // Appends a code or data descriptor and returns its selector (index × 8 plus the
  // descriptor's privilege level). A full table is a panic.
  uint16_t append(uint64_t descriptor);
  // Appends a system descriptor (two slots) and returns its selector.
  uint16_t append_system(SystemDescriptor d);
};
static_assert(sizeof(Gdt) == 72);

inline constexpr Gdt new_gdt() { return Gdt{{0, 0, 0, 0, 0, 0, 0, 0}, 1}; }

// Fills this processor's GDT (kernel code and data, user data and code, the TSS of its
// block), loads it, reloads CS and loads the task register.
void init();

}  // namespace kcpu::x86_64::gdt
