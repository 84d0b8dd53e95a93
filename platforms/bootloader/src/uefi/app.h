// The UEFI application framework: the image handle and system table recorded at entry,
// the console logger, the heap over the firmware's pool, and leaving boot services.
#pragma once

#include "bootloader/efi.h"
#include "bootloader/multiboot_info.h"

namespace bootloader::uefi {

// Records the entry's arguments and starts the console logger (every level).
void init(efi::Handle image, efi::SystemTable* st);
efi::Handle image_handle();
efi::SystemTable* system_table();
efi::BootServices* boot_services();

// Ends boot services and returns the final memory map, kept in LoaderData pages reserved
// beforehand. The console logger is off from the first attempt on; a stale map key is
// answered by reading the map again into the same buffer. Nothing of the firmware may be
// used afterwards, success or not, except that a failure before the first attempt
// leaves boot services running.
efi::Result<MemoryMap> exit_boot_services();

// Stops the processor with interrupts off.
[[noreturn]] void halt();

}  // namespace bootloader::uefi
