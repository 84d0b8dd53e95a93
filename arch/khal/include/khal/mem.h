// The physical memory-region list: the kernel image's sections, the platform's
// reserved, device and DMA ranges, and the free RAM that remains of the boot loader's
// RAM ranges once every occupied range is cut out. Built once at start-up.
//
// build_region_list is pure: the start-up code passes the linker symbols and the
// platform tables, stores the list, logs the lines and panics on an error:
//
//   khal::mem::RegionList list;
//   auto r = khal::mem::build_region_list(sources, list);
//   if (r.is_err()) { log error (target "khal::mem") "{}", r.error(); panic }
//   log "Found physcial memory regions:" (kRegionListHeader), then for each region
//   log "{}" with RegionLine{region}.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kplat/memory.h"
#include "lib/fmt.h"
#include "lib/result.h"
#include "lib/slice.h"
#include "memaddr/addr.h"

namespace khal::mem {

using kplat::memory::MemFlags;
using kplat::memory::MemoryRegion;
using kplat::memory::MemRange;
using memaddr::PhysAddr;

inline constexpr size_t MAX_REGIONS = 128;
inline constexpr size_t MAX_OCCUPIED = 128;

// At most MAX_REGIONS regions, stored inline (no heap exists when it is built).
class RegionList {
 public:
  constexpr RegionList() = default;
  bool push(const MemoryRegion& r) {
    if (len_ == MAX_REGIONS) return false;
    items_[len_++] = r;
    return true;
  }
  void clear() { len_ = 0; }
  // Stable sort by start address.
  void sort_by_start();
  lib::Slice<const MemoryRegion> regions() const { return {items_, len_}; }
  const MemoryRegion* begin() const { return items_; }
  const MemoryRegion* end() const { return items_ + len_; }
  size_t len() const { return len_; }

 private:
  MemoryRegion items_[MAX_REGIONS] = {};
  size_t len_ = 0;
};

// Physical addresses of the kernel image's linker symbols.
struct KernelImage {
  PhysAddr stext, etext;
  PhysAddr srodata, erodata;
  PhysAddr sdata;
  PhysAddr boot_stack, boot_stack_top;
  PhysAddr ekernel;
};

struct RegionSources {
  KernelImage kernel;
  lib::Slice<const MemRange> rsvd;  // __HwMemory_rsvd_regions
  lib::Slice<const MemRange> mmio;  // __HwMemory_mmio_regions
  lib::Slice<const MemRange> dma;   // __HwMemory_dma_regions
  lib::Slice<const MemRange> ram;   // __HwMemory_ram_regions
};

// Why the list could not be built. Its display form is the error line to log before
// stopping start-up.
struct RegionError {
  enum class Kind : uint8_t {
    TooManyRegions,   // "too many memory regions" (more than MAX_REGIONS / MAX_OCCUPIED)
    ReservedOverlap,  // two occupied ranges (reserved, kernel image, DMA) overlap
    RegionOverlap,    // two regions of the finished list overlap
  };
  Kind kind;
  MemRange first;
  MemRange second;

  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const;
};

// Builds the sorted region list into `out` (cleared first).
lib::Result<void, RegionError> build_region_list(const RegionSources& src, RegionList& out);

// The same sources from the platform's HwMemory interface, with the kernel image given.
RegionSources platform_sources(const KernelImage& kernel);

// The line printed before the regions (the text is kept as the system prints it).
inline constexpr const char kRegionListHeader[] = "Found physcial memory regions:";

// One region's line: "  [PA:0x100000, PA:0x300000) dma (READ | WRITE | UNCACHED | RESERVED)".
struct RegionLine {
  const MemoryRegion& region;
  lib::fmt::Result fmt_display(lib::fmt::Formatter& f) const {
    return f.write_fmt("  [{:?}, {:?}) {} ({})", region.paddr, region.paddr + region.size,
                       region.name, region.flags);
  }
};

// Builds the list once at start-up (a second call is a panic "Already initialized").
void init();
// The built list, sorted by start; a panic before init.
const RegionList& memory_regions();

}  // namespace khal::mem
