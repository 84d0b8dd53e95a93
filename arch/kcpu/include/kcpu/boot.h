// Descriptor tables and system-call registers of the running processor.
#pragma once

#include <cstdint>

namespace kcpu::x86_64::boot {
// Sorts the exception table, fills and loads the GDT and TSS, builds and loads the IDT,
// and programs the system-call registers.
void init_trap();
}  // namespace kcpu::x86_64::boot

namespace kcpu::x86_64::userspace {
// STAR: SYSCALL loads CS 0x08 / SS 0x10; SYSRET to 64-bit mode CS 0x23 / SS 0x1b.
inline constexpr uint64_t STAR_VALUE = 0x0013000800000000;
// SFMASK: TF, IF, DF, IOPL, NT and AC are cleared on SYSCALL.
inline constexpr uint64_t SFMASK_VALUE = 0x47700;
// LSTAR = syscall_entry, STAR, SFMASK, EFER.SCE.
void init_syscall();
}  // namespace kcpu::x86_64::userspace
