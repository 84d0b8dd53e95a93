// Finding the kernel file on the boot volume and placing it in physical memory: an ELF64
// file segment by segment at the physical addresses its program headers imply, any other
// file as one raw block at the configured address.
#pragma once

#include <cstdint>

#include "bootloader/efi.h"
#include "bootloader/env.h"
#include "lib/slice.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace bootloader {

struct LoadedImage {
  uint64_t entry = 0;
  uint64_t start = 0;  // virtual, page aligned
  uint64_t end = 0;    // virtual, exclusive
};

// Tries the names in order; the first one that opens is read whole. NOT_FOUND when none
// opens, INVALID_PARAMETER for a name that has no UCS-2 form, UNSUPPORTED for a directory.
efi::Result<lib::Vec<uint8_t>> load_kernel(VolumeSource& source,
                                           const lib::Vec<lib::String>& paths);

// Places the file's content. ELF segment addresses are virtual: those at or above
// `phys_virt_offset` go to the address minus it. LOAD_ERROR for malformed ELF data
// (short header, class, header size, anything out of the file or wrapping, an entry
// outside every loadable segment).
efi::Result<LoadedImage> load_kernel_image(lib::Slice<const uint8_t> content,
                                           uint64_t kernel_base_paddr, uint64_t phys_virt_offset,
                                           PageAllocator& alloc, PhysMemory& mem);

}  // namespace bootloader
