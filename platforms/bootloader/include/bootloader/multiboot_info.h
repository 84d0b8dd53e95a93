// The Multiboot-1 information block handed to the kernel: memory sizes and a memory map
// built from the firmware's final memory map, in a 16 KiB buffer below 4 GiB.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bootloader/efi.h"

namespace bootloader {

inline constexpr size_t MB_INFO_BUFFER_SIZE = 16384;
inline constexpr size_t MB_INFO_PAGES = MB_INFO_BUFFER_SIZE / 4096;
inline constexpr size_t MB_MMAP_OFFSET = 88;
inline constexpr size_t MB_MMAP_ENTRY_SIZE = 24;
inline constexpr size_t MB_MAX_ENTRIES =
    (MB_INFO_BUFFER_SIZE - MB_MMAP_OFFSET) / MB_MMAP_ENTRY_SIZE;

// The firmware's memory map: `count` descriptors, `descriptor_size` bytes apart.
struct MemoryMap {
  const uint8_t* buffer = nullptr;
  size_t count = 0;
  size_t descriptor_size = sizeof(efi::MemoryDescriptor);

  efi::MemoryDescriptor at(size_t i) const {
    efi::MemoryDescriptor d;
    __builtin_memcpy(&d, buffer + i * descriptor_size, sizeof d);
    return d;
  }
};

// Whether a UEFI memory type is RAM the kernel may use (loader, boot-services, free).
bool is_available(uint32_t type);

// Writes the block into `buffer` (MB_INFO_BUFFER_SIZE bytes at physical `buffer_paddr`).
// One entry per descriptor in the firmware's order; only when that does not fit are
// touching descriptors of the same entry type joined, and if the map still does not fit
// the result is OUT_OF_RESOURCES with nothing written past the buffer.
efi::Result<void> build_multiboot_info(uint8_t* buffer, uint32_t buffer_paddr,
                                       const MemoryMap& map);

}  // namespace bootloader
