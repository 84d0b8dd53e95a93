#include "khal/mem.h"

#include "lib/small_vec.h"
#include "lib/sort.h"

namespace khal::mem {

namespace {

using kplat::memory::check_overlap;
using kplat::memory::sub_ranges;

constexpr MemFlags kRW = MemFlags::READ | MemFlags::WRITE;

RegionError too_many() { return RegionError{RegionError::Kind::TooManyRegions, {}, {}}; }

}  // namespace

void RegionList::sort_by_start() {
  lib::stable_sort(items_, len_,
                   [](const MemoryRegion& a, const MemoryRegion& b) { return a.paddr < b.paddr; });
}

lib::fmt::Result RegionError::fmt_display(lib::fmt::Formatter& f) const {
  switch (kind) {
    case Kind::TooManyRegions:
      return f.write_str("too many memory regions");
    case Kind::ReservedOverlap:
      return f.write_fmt("Reserved memory region {} overlaps with {}", first, second);
    case Kind::RegionOverlap:
      return f.write_fmt("Physical memory region {} overlaps with {}", first, second);
  }
  return lib::Ok();
}

lib::Result<void, RegionError> build_region_list(const RegionSources& src, RegionList& out) {
  out.clear();
  const KernelImage& k = src.kernel;

  // 1. The kernel image's sections, each only when not empty.
  struct Section {
    PhysAddr start, end;
    MemFlags flags;
    const char* name;
  } sections[] = {
      {k.stext, k.etext, MemFlags::READ | MemFlags::EXECUTE | MemFlags::RESERVED, ".text"},
      {k.srodata, k.erodata, MemFlags::READ | MemFlags::RESERVED, ".rodata"},
      {k.sdata, k.boot_stack, kRW | MemFlags::RESERVED, ".data .tdata .tbss .percpu"},
      {k.boot_stack, k.boot_stack_top, kRW | MemFlags::RESERVED, "boot stack"},
      {k.boot_stack_top, k.ekernel, kRW | MemFlags::RESERVED, ".bss"},
  };
  for (const Section& s : sections) {
    if (s.end <= s.start) continue;
    if (!out.push(MemoryRegion{s.start, s.end - s.start, s.flags, s.name}))
      return lib::Err(too_many());
  }

  // 2.-4. The platform's device, reserved and DMA ranges with a size.
  struct Table {
    lib::Slice<const MemRange> ranges;
    MemoryRegion (*make)(size_t, size_t, const char*);
    const char* name;
  } tables[] = {
      {src.mmio, MemoryRegion::new_mmio, "mmio"},
      {src.rsvd, MemoryRegion::new_rsvd, "reserved"},
      {src.dma, MemoryRegion::new_dma, "dma"},
  };
  for (const Table& t : tables) {
    for (const MemRange& r : t.ranges) {
      if (r.size == 0) continue;
      if (!out.push(t.make(r.start, r.size, t.name))) return lib::Err(too_many());
    }
  }

  // 5. Occupied ranges: reserved, the whole kernel image, DMA; they must not overlap.
  lib::ArrayVec<MemRange, MAX_OCCUPIED> occupied;
  for (const MemRange& r : src.rsvd)
    if (occupied.try_push(r).is_err()) return lib::Err(too_many());
  if (occupied.try_push(MemRange{k.stext.raw(), k.ekernel - k.stext}).is_err())
    return lib::Err(too_many());
  for (const MemRange& r : src.dma)
    if (occupied.try_push(r).is_err()) return lib::Err(too_many());
  lib::stable_sort(occupied.data(), occupied.len(),
                   [](const MemRange& a, const MemRange& b) { return a.start < b.start; });
  if (auto pair = check_overlap(occupied.as_slice()))
    return lib::Err(RegionError{RegionError::Kind::ReservedOverlap, pair->first, pair->second});

  // 6. Free memory: what the occupied ranges leave of each RAM range.
  bool full = false;
  for (const MemRange& ram : src.ram) {
    sub_ranges(ram, occupied.as_slice(), [&](MemRange piece) {
      if (!out.push(MemoryRegion::new_ram(piece.start, piece.size, "free memory"))) full = true;
    });
    if (full) return lib::Err(too_many());
  }

  // 7. Sorted, with no two neighbours overlapping.
  out.sort_by_start();
  auto regions = out.regions();
  for (size_t i = 1; i < regions.size(); ++i) {
    MemRange a = regions[i - 1].range(), b = regions[i].range();
    if (a.end() > b.start) return lib::Err(RegionError{RegionError::Kind::RegionOverlap, a, b});
  }
  return lib::Ok();
}

RegionSources platform_sources(const KernelImage& kernel) {
  namespace m = kplat::memory;
  return RegionSources{kernel, m::rsvd_regions(), m::mmio_regions(), m::dma_regions(),
                       m::ram_regions()};
}

}  // namespace khal::mem
