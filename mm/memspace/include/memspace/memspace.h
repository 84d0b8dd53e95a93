// The kernel's own address space: every physical memory region mapped linearly into the
// upper half (physical p at p + 0xffff800000000000), private pages with the memory-
// encryption bit. Built once at start-up; processes borrow its root entries 256..511 and
// the DMA allocator changes page flags through it.
//
//   {
//     auto kspace = memspace::kernel_layout().lock();   // interrupts and preemption off
//     TRY(kspace->protect(vaddr, size, flags));
//   }
#pragma once

#include <cstddef>

#include "kplat/memory.h"
#include "kspin/spin.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "linux_sysno/errno.h"
#include "memspace/aspace.h"

namespace memspace {

inline constexpr size_t KERNEL_ASPACE_BASE = 0xffff800000000000;
inline constexpr size_t KERNEL_ASPACE_SIZE = 0x7ffffffff000;

using KernelAddrSpace = kspin::SpinNoIrq<AddrSpace>;

// Region flags to mapping flags: READ, WRITE, EXECUTE, DEVICE and UNCACHED keep their
// bits; RESERVED and FREE go. Never USER (kernel only), never SHARED (always encrypted).
inline PagingFlags mem_to_mapping_flags(kplat::memory::MemFlags flags) {
  return PagingFlags::from_bits_retain(flags.bits() & 0x37);
}

// A new kernel address space over the given regions, or the error as a Linux error number.
lib::Result<AddrSpace, linux_sysno::Errno> new_kernel_layout_from(
    lib::Slice<const kplat::memory::MemoryRegion> regions);
// The same over every physical memory region of the machine.
lib::Result<AddrSpace, linux_sysno::Errno> new_kernel_layout();

// Builds, publishes and activates the kernel address space (start-up, once, after the
// kernel heap). A second call is a panic ("Already initialized").
void init_memory_management();
// The kernel address space; a panic before init_memory_management.
KernelAddrSpace& kernel_layout();

}  // namespace memspace
