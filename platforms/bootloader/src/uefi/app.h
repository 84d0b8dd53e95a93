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

// Ends boot services (bootloader::exit_boot_services over the firmware) and switches the
// console logger off.
efi::Result<MemoryMap> exit_boot_services();

// Stops the processor with interrupts off.
[[noreturn]] void halt();

}  // namespace bootloader::uefi
