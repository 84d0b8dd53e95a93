// The platform's memory tables: RAM from the Multiboot-1 memory map, and the fixed
// reserved, device (MMIO) and DMA ranges of this machine.
//
// read_multiboot_ram is pure apart from reading memory through kplat::memory::p2v;
// start-up stores its result as the RAM list and prints its report unfiltered:
//
//   auto scan = x86_csv::mem::read_multiboot_ram(PhysAddr(arg), kernel_image);
//   if (scan.is_err()) panic("{}", scan.error());
//   print "{}" with x86_csv::mem::RamReport{*scan};   // "multiboot memory regions: 2\n"
#pragma once

#include <cstddef>
#include <cstdint>

#include "kplat/memory.h"
#include "lib/fmt.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "lib/str.h"
#include "memaddr/addr.h"
#include "memaddr/range.h"

namespace x86_csv::mem {

using kplat::memory::MemRange;
using memaddr::PhysAddr;
using memaddr::PhysAddrRange;

// ---- Fixed tables of this platform ----

inline constexpr MemRange RSVD_REGIONS[] = {{0, 0x100000}};
// The local-APIC page (0xFEE00000) is listed so that the kernel address space maps it:
// the APIC is reached through that page when x2APIC is not available. q35's firmware
// places PCI BARs at 0xFE000000..0xFEBFFFFF, so that window is listed too.
inline constexpr MemRange MMIO_REGIONS[] = {
    {0x80000000, 0x30000000},  {0xB0000000, 0x10000000}, {0xC0000000, 0x3E000000},
    {0x800000000, 0x10000000}, {0xFE000000, 0xC00000},   {0xFEC00000, 0x3000},
    {0xFEE00000, 0x1000},
};
// PCI configuration space: the PCI Express layout (4 KiB per function) at 0xB0000000.
inline constexpr uint64_t PCI_ECAM_BASE = 0xB0000000;
inline constexpr bool PCI_ECAM_LAYOUT = true;
inline constexpr MemRange DMA_REGIONS[] = {{0x100000, 0x200000}};

// ---- Multiboot-1 information (little-endian, as the boot loader leaves it) ----

inline constexpr uint32_t MB_INFO_FLAG_CMDLINE = 1u << 2;  // cmdline valid
inline constexpr uint32_t MB_INFO_FLAG_MMAP = 1u << 6;     // mmap_length / mmap_addr valid
inline constexpr size_t MB_INFO_FLAGS = 0;
inline constexpr size_t MB_INFO_CMDLINE = 16;  // physical address of a NUL-terminated string
inline constexpr size_t MB_INFO_MMAP_LENGTH = 44;
inline constexpr size_t MB_INFO_MMAP_ADDR = 48;
// Memory-map entry: size u32 (of the rest of the entry), base_addr u64, length u64,
// type u32; the next entry starts size + 4 bytes further on.
inline constexpr size_t MB_MMAP_SIZE = 0;
inline constexpr size_t MB_MMAP_BASE = 4;
inline constexpr size_t MB_MMAP_LENGTH = 12;
inline constexpr size_t MB_MMAP_TYPE = 20;
inline constexpr uint32_t MB_MMAP_AVAILABLE = 1;

inline constexpr size_t MAX_RAM_REGIONS = 16;
// Used when the map lists no available RAM: 1 GiB at address 0.
inline constexpr MemRange FALLBACK_RAM = {0, 0x40000000};

// At most MAX_RAM_REGIONS RAM ranges, inline.
class RamRanges {
 public:
  constexpr RamRanges() = default;
  lib::Slice<const MemRange> ranges() const { return {items_, len_}; }
  size_t len() const { return len_; }

 private:
  friend class RamCollector;
  MemRange items_[MAX_RAM_REGIONS] = {};
  size_t len_ = 0;
};

// What reading the memory map gave.
struct RamScan {
  RamRanges ram;
  bool fallback = false;  // no available entry: FALLBACK_RAM is used
  size_t available = 0;   // available entries in the map
  // Only when the available entries did not fit: touching ranges were merged, then the
  // smallest left out (never one holding part of the kernel image).
  bool overflowed = false;
  size_t dropped = 0;          // ranges left out
  uint64_t dropped_bytes = 0;  // their total size
};

// The report printed after reading: the fallback line or the count of ranges kept,
// preceded by a note when ranges had to be left out. Lines end with "\n".
struct RamReport {
  const RamScan& scan;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
};

struct MultibootError {
  enum class Kind : uint8_t { NoMemoryMap };
  Kind kind = Kind::NoMemoryMap;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_str("multiboot information has no memory map (flags bit 6 clear)");
  }
};

// Reads the available RAM ranges of the Multiboot information block at `info`, in map
// order. `kernel` is the kernel image's physical range, which is never left out.
lib::Result<RamScan, MultibootError> read_multiboot_ram(PhysAddr info, PhysAddrRange kernel);

// Copies the boot command line of the Multiboot information block at `info` into out
// (at most cap - 1 bytes, then a NUL; cap > 0) and returns its length: 0 without one.
size_t read_multiboot_cmdline(PhysAddr info, char* out, size_t cap);

// The boot command line as start-up found it (at most 255 bytes); empty without one.
lib::StrView boot_command_line();
// The value of the first "key=value" word of the boot command line, if there is one.
lib::Option<lib::StrView> boot_option(lib::StrView key);

// Start-up: reads the map at the information block's physical address, prints the report
// and stores the RAM list (a second call is a panic "Already initialized").
void init(size_t info_paddr);

// Collects RAM ranges into a RamRanges; exposed for testing the overflow rules.
class RamCollector {
 public:
  RamCollector(RamScan& scan, PhysAddrRange kernel) : scan_(scan), kernel_(kernel) {}
  void add(MemRange r);
  // Leaves the list sorted by start when anything had to be merged or dropped.
  void finish();

 private:
  bool holds_kernel(const MemRange& r) const;
  void coalesce();
  RamScan& scan_;
  PhysAddrRange kernel_;
};

}  // namespace x86_csv::mem
