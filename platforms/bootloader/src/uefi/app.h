// The UEFI application framework: the image handle and system table recorded at entry,
// the console logger, the heap over the firmware's pool, and leaving boot services.
#pragma once

#include "bootloader/efi.h"
#include "bootloader/log.h"
#include "bootloader/multiboot_info.h"

namespace bootloader::uefi {

// Records the entry's arguments and starts the console logger. Its records are held back
// until set_console_level says which levels the console shows.
void init(efi::Handle image, efi::SystemTable* st);
// The most detailed level the console shows (the configuration's `log_level`); the records
// held back until now go out if they pass.
void set_console_level(log::Level level);
efi::Handle image_handle();
efi::SystemTable* system_table();
efi::BootServices* boot_services();

// Ends boot services (bootloader::exit_boot_services over the firmware) and switches the
// console logger off.
efi::Result<MemoryMap> exit_boot_services();

// Stops the processor with interrupts off.
[[noreturn]] void halt();

}  // namespace bootloader::uefi
