// Physical memory as the platform describes it: the region types, the HwMemory
// link-time interface (RAM, reserved, device and DMA ranges; the direct-map
// translation), and the pure range helpers the region list is built with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "lib/bitflags.h"
#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "memaddr/addr.h"

namespace kplat::memory {

using memaddr::PhysAddr;
using memaddr::VirtAddr;

// One (start, size) pair of physical memory, as the platform tables list them.
struct MemRange {
  size_t start = 0;
  size_t size = 0;

  constexpr size_t end() const { return start + size; }
  friend constexpr bool operator==(const MemRange&, const MemRange&) = default;
  // start..end in hexadecimal ("0x100000..0x300000"), as the overlap reports print it.
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_fmt("{:#x}..{:#x}", start, end());
  }
};

// Flags of a physical memory region (a 64-bit set).
class MemFlags : public lib::BitFlags<MemFlags, uint64_t> {
 public:
  static const MemFlags READ;
  static const MemFlags WRITE;
  static const MemFlags EXECUTE;
  static const MemFlags DEVICE;
  static const MemFlags UNCACHED;
  static const MemFlags RESERVED;
  static const MemFlags FREE;
  // Short names of the first six flags.
  static const MemFlags R;
  static const MemFlags W;
  static const MemFlags X;
  static const MemFlags DEV;
  static const MemFlags UC;
  static const MemFlags RSVD;

  static constexpr lib::FlagName<uint64_t> kFlagNames[] = {
      {"READ", 0x1},      {"WRITE", 0x2},     {"EXECUTE", 0x4}, {"DEVICE", 0x10},
      {"UNCACHED", 0x20}, {"RESERVED", 0x40}, {"FREE", 0x80}};

  // "0x0" when empty; else the set flags' names in bit order joined by " | ", then any
  // bits without a name as one hexadecimal value.
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    if (is_empty()) return f.write_str("0x0");
    return BitFlags::fmt_debug(f);
  }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const { return fmt_display(f); }
};

inline constexpr MemFlags MemFlags::READ = MemFlags::from_bits_retain(0x1);
inline constexpr MemFlags MemFlags::WRITE = MemFlags::from_bits_retain(0x2);
inline constexpr MemFlags MemFlags::EXECUTE = MemFlags::from_bits_retain(0x4);
inline constexpr MemFlags MemFlags::DEVICE = MemFlags::from_bits_retain(0x10);
inline constexpr MemFlags MemFlags::UNCACHED = MemFlags::from_bits_retain(0x20);
inline constexpr MemFlags MemFlags::RESERVED = MemFlags::from_bits_retain(0x40);
inline constexpr MemFlags MemFlags::FREE = MemFlags::from_bits_retain(0x80);
inline constexpr MemFlags MemFlags::R = MemFlags::READ;
inline constexpr MemFlags MemFlags::W = MemFlags::WRITE;
inline constexpr MemFlags MemFlags::X = MemFlags::EXECUTE;
inline constexpr MemFlags MemFlags::DEV = MemFlags::DEVICE;
inline constexpr MemFlags MemFlags::UC = MemFlags::UNCACHED;
inline constexpr MemFlags MemFlags::RSVD = MemFlags::RESERVED;

// One named region of physical memory.
struct MemoryRegion {
  PhysAddr paddr;
  size_t size = 0;
  MemFlags flags;
  const char* name = "";

  // READ | WRITE | FREE
  static constexpr MemoryRegion new_ram(size_t start, size_t size, const char* name) {
    return {PhysAddr(start), size, MemFlags::READ | MemFlags::WRITE | MemFlags::FREE, name};
  }
  // READ | WRITE | DEVICE | RESERVED
  static constexpr MemoryRegion new_mmio(size_t start, size_t size, const char* name) {
    return {PhysAddr(start), size,
            MemFlags::READ | MemFlags::WRITE | MemFlags::DEVICE | MemFlags::RESERVED, name};
  }
  // READ | WRITE | RESERVED
  static constexpr MemoryRegion new_rsvd(size_t start, size_t size, const char* name) {
    return {PhysAddr(start), size, MemFlags::READ | MemFlags::WRITE | MemFlags::RESERVED, name};
  }
  // READ | WRITE | UNCACHED | RESERVED
  static constexpr MemoryRegion new_dma(size_t start, size_t size, const char* name) {
    return {PhysAddr(start), size,
            MemFlags::READ | MemFlags::WRITE | MemFlags::UNCACHED | MemFlags::RESERVED, name};
  }

  constexpr MemRange range() const { return {paddr.raw(), size}; }

  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.debug_struct("MemoryRegion")
        .field("paddr", paddr)
        .field("size", size)
        .field("flags", flags)
        .field("name", name)
        .finish();
  }
};

// The first neighbours (a, b) of ranges sorted by start with a.end > b.start.
// Ranges that only touch do not overlap.
inline lib::Option<std::pair<MemRange, MemRange>> check_overlap(lib::Slice<const MemRange> sorted) {
  for (size_t i = 1; i < sorted.size(); ++i) {
    if (sorted[i - 1].start + sorted[i - 1].size > sorted[i].start)
      return std::pair{sorted[i - 1], sorted[i]};
  }
  return lib::None;
}

// Calls emit(piece) for each piece of `range` not covered by `occupied` (sorted by
// start), in address order.
template <class F>
void sub_ranges(MemRange range, lib::Slice<const MemRange> occupied, F&& emit) {
  size_t c = range.start;
  const size_t e = range.end();
  for (const MemRange& o : occupied) {
    if (o.end() <= c) continue;
    if (o.start >= e) break;
    if (o.start > c) emit(MemRange{c, o.start - c});
    c = o.end();
  }
  if (c < e) emit(MemRange{c, e - c});
}

}  // namespace kplat::memory

// The HwMemory link-time interface: one definition each in the platform (x86_csv);
// host tests link fakes. The range tables are fixed once filled and never change.
extern "C" {
// RAM from the boot loader's memory map; a panic before that map was read.
const kplat::memory::MemRange* __HwMemory_ram_regions(size_t* count);
const kplat::memory::MemRange* __HwMemory_rsvd_regions(size_t* count);
const kplat::memory::MemRange* __HwMemory_mmio_regions(size_t* count);
const kplat::memory::MemRange* __HwMemory_dma_regions(size_t* count);
// The kernel's direct map: physical + 0xffff800000000000 and back (wrapping).
size_t __HwMemory_p2v(size_t paddr);
size_t __HwMemory_v2p(size_t vaddr);
}

namespace kplat::memory {

namespace detail {
inline lib::Slice<const MemRange> slice_of(const MemRange* (*hook)(size_t*)) {
  size_t n = 0;
  const MemRange* p = hook(&n);
  return {p, n};
}
}  // namespace detail

inline lib::Slice<const MemRange> ram_regions() { return detail::slice_of(__HwMemory_ram_regions); }
inline lib::Slice<const MemRange> rsvd_regions() {
  return detail::slice_of(__HwMemory_rsvd_regions);
}
inline lib::Slice<const MemRange> mmio_regions() {
  return detail::slice_of(__HwMemory_mmio_regions);
}
inline lib::Slice<const MemRange> dma_regions() { return detail::slice_of(__HwMemory_dma_regions); }
inline VirtAddr p2v(PhysAddr pa) { return VirtAddr(__HwMemory_p2v(pa.raw())); }
inline PhysAddr v2p(VirtAddr va) { return PhysAddr(__HwMemory_v2p(va.raw())); }

}  // namespace kplat::memory
