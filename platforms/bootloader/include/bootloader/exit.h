// Leaving the firmware's boot services with the final memory map.
#pragma once

#include <cstdint>

#include "bootloader/efi.h"
#include "bootloader/multiboot_info.h"

namespace bootloader {

// The firmware calls the exit needs.
class BootServicesExit {
 public:
  // GetMemoryMap into `buf` (null with *size 0 to learn the size): *size in and out.
  virtual efi::Status get_memory_map(uint64_t* size, uint8_t* buf, uint64_t* key,
                                     uint64_t* descriptor_size) = 0;
  // Pages of LoaderData anywhere; the address is usable as a pointer (identity mapping).
  virtual efi::Result<uint64_t> allocate_pages(uint64_t pages) = 0;
  virtual efi::Status exit_boot_services(uint64_t map_key) = 0;
  // Stops console output: nothing may call the firmware after the first exit attempt.
  virtual void console_off() = 0;

 protected:
  ~BootServicesExit() = default;
};

// Reserves a map buffer with room to spare, then reads the map and ends boot services,
// reading the map again into the same buffer while the firmware reports a stale key
// (INVALID_PARAMETER). The map is walked by the firmware's descriptor size. An error
// before the console was switched off leaves boot services running.
efi::Result<MemoryMap> exit_boot_services(BootServicesExit& fw);

}  // namespace bootloader
