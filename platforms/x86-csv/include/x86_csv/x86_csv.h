// The x86-64 CSV platform: entry, power-off, memory-encryption probe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace x86_csv {

inline constexpr size_t MULTIBOOT_BOOTLOADER_MAGIC = 0x2BADB002;

extern "C" void platform_entry(size_t magic, size_t arg);
extern "C" void platform_entry_secondary(size_t magic);

// The initial local-APIC id from CPUID leaf 1, or 0 without that leaf.
size_t current_cpu_id();

// The page-table mask of the memory-encryption bit: (1 << C-bit position) when the
// processor reports SEV/CSV and its status register says encryption is active, else 0.
uint64_t cbit_mask();

}  // namespace x86_csv
