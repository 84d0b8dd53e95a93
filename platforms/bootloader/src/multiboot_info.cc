/*
 * Turns the firmware memory map into a Multiboot information block: header fields at the start of
 * the buffer, map entries from MB_MMAP_OFFSET on. One pass over the descriptors writes or joins
 * entries and sums the available memory on each side of 1 MiB. The header comes last, once the
 * totals and the entry count are known.
 */
#include "bootloader/multiboot_info.h"

#include "bootloader/log.h"

namespace bootloader {

namespace {

constexpr lib::StrView TARGET = "bootloader::multiboot";
constexpr uint64_t MIB = 0x100000;

template <class T>
void store(uint8_t* buf, size_t off, T v) {
  __builtin_memcpy(buf + off, &v, sizeof v);
}

struct Entry {
  uint64_t base, length;
  uint32_t type;
};

}  // namespace

// Memory of the loader and of boot services counts as available, which includes the LoaderData
// pages that hold the firmware map itself.
bool is_available(uint32_t type) {
  using efi::MemoryType;
  switch (MemoryType(type)) {
    case MemoryType::LoaderCode:
    case MemoryType::LoaderData:
    case MemoryType::BootServicesCode:
    case MemoryType::BootServicesData:
    case MemoryType::Conventional:
      return true;
    default:
      return false;
  }
}

efi::Result<void> build_multiboot_info(uint8_t* buffer, uint32_t buffer_paddr,
                                       const MemoryMap& map) {
  __builtin_memset(buffer, 0, MB_INFO_BUFFER_SIZE);
  BL_LOG_INFO(TARGET, "building multiboot info at {:#x}, size={}", buffer_paddr,
              MB_INFO_BUFFER_SIZE);
  // More descriptors than entries: join touching neighbours of one entry type.
  const bool merge = map.count > MB_MAX_ENTRIES;
  uint32_t mem_lower = 0, mem_upper = 0;
  size_t n = 0;
  Entry pending{};
  bool have_pending = false;
  auto emit = [&](const Entry& e) -> bool {
    if (n == MB_MAX_ENTRIES) return false;
    const size_t off = MB_MMAP_OFFSET + MB_MMAP_ENTRY_SIZE * n;
    // The size field leaves out its own four bytes, so a reader steps by size + 4.
    store<uint32_t>(buffer, off, MB_MMAP_ENTRY_SIZE - 4);
    store<uint64_t>(buffer, off + 4, e.base);
    store<uint64_t>(buffer, off + 12, e.length);
    store<uint32_t>(buffer, off + 20, e.type);
    ++n;
    return true;
  };
  for (size_t i = 0; i < map.count; ++i) {
    const efi::MemoryDescriptor d = map.at(i);
    const uint64_t start = d.physical_start;
    const uint64_t length = d.number_of_pages * 4096;
    const bool avail = is_available(d.type);
    BL_LOG_INFO(TARGET, "mmap: type={:?} avail={} start={:#x} pages={} len={:#x}",
                efi::MemoryTypeName{d.type}, avail, start, d.number_of_pages, length);
    const Entry e{start, length, avail ? 1u : 2u};
    if (!merge) {
      // Can't run out of room: without merging there are at most MB_MAX_ENTRIES descriptors.
      emit(e);
    } else if (have_pending && pending.type == e.type && pending.base + pending.length == e.base) {
      // Types are compared as 1 or 2, so LoaderData joins Conventional: 0x1000 with length 0x2000,
      // followed by 0x3000 with length 0x1000, becomes 0x1000 with length 0x3000.
      pending.length += e.length;
    } else {
      if (have_pending && !emit(pending)) return lib::Err(efi::OUT_OF_RESOURCES);
      pending = e;
      have_pending = true;
    }
    if (avail) {
      const uint64_t end = start + length;
      if (end <= MIB) {
        mem_lower += uint32_t(length / 1024);
      } else if (start >= MIB) {
        mem_upper += uint32_t(length / 1024);
      } else {
        // A range across the boundary is split: 0x90000 to 0x200000 adds 448 KiB below and 1024
        // KiB above.
        mem_lower += uint32_t((MIB - start) / 1024);
        mem_upper += uint32_t((end - MIB) / 1024);
      }
    }
  }
  // The last joined entry is still held back when the loop ends.
  if (have_pending && !emit(pending)) return lib::Err(efi::OUT_OF_RESOURCES);
  // Bit 0 declares the two memory sizes valid, bit 6 the map length and address.
  store<uint32_t>(buffer, 0, 0x41);
  store<uint32_t>(buffer, 4, mem_lower);
  store<uint32_t>(buffer, 8, mem_upper);
  store<uint32_t>(buffer, 44, uint32_t(MB_MMAP_ENTRY_SIZE * n));
  // The reader needs the physical address, which is passed in apart from the pointer used for
  // writing.
  store<uint32_t>(buffer, 48, buffer_paddr + uint32_t(MB_MMAP_OFFSET));
  return lib::Ok();
}

}  // namespace bootloader
