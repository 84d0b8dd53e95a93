/*
 * Finds the kernel file and places its image in physical memory. load_kernel returns the bytes of
 * the first path that opens; load_kernel_image then picks load_elf or load_bin by the magic
 * number. Both reserve pages through the PageAllocator before writing through PhysMemory, and both
 * return the entry point with the virtual range of the image. In load_elf the list of owned ranges
 * carries over from segment to segment, so that pages they share are requested once.
 */
#include "bootloader/loader.h"

#include "bootloader/log.h"

namespace bootloader {

namespace {

constexpr lib::StrView TARGET = "bootloader::loader";
constexpr uint64_t PAGE = 4096;
constexpr size_t EHDR_SIZE = 64;
constexpr size_t PHDR_SIZE = 56;
constexpr uint32_t PT_LOAD = 1;

// Copies the bytes out, so the field may lie at any alignment. It checks no bounds: the caller
// must have done so.
template <class T>
T load(lib::Slice<const uint8_t> b, size_t off) {
  T v;
  __builtin_memcpy(&v, b.data() + off, sizeof v);
  return v;
}

bool is_elf(lib::Slice<const uint8_t> c) {
  return c.len() >= 4 && c[0] == 0x7F && c[1] == 'E' && c[2] == 'L' && c[3] == 'F';
}

// A half-open physical range taken from the allocator.
struct Range {
  uint64_t start, end;
};

// The first part of [from, e) that no listed range covers, or none.
lib::Option<Range> first_gap(const lib::Vec<Range>& owned, uint64_t from, uint64_t e) {
  // Moving to the end of one range can land inside another that the scan has already passed, so it
  // repeats until nothing moves. With [0x3000, 0x4000) listed before [0x1000, 0x3000) and from =
  // 0x1000, the first pass reaches 0x3000 and the second 0x4000.
  bool moved = true;
  while (moved && from < e) {
    moved = false;
    for (const Range& r : owned) {
      if (r.start <= from && from < r.end) {
        from = r.end;
        moved = true;
      }
    }
  }
  if (from >= e) return lib::None;
  // The gap runs to the nearest owned start above `from`, or to e if there is none.
  uint64_t to = e;
  for (const Range& r : owned) {
    if (r.start > from && r.start < to) to = r.start;
  }
  return Range{from, to};
}

// Takes every part of [a, e) not already owned, recording each allocation.
efi::Result<void> allocate_segment(lib::Vec<Range>& owned, uint64_t a, uint64_t e,
                                   PageAllocator& alloc) {
  // Happens for a segment of no size that starts on a page boundary. Nothing is allocated; the two
  // branches differ only in the log text.
  if (e <= a) {
    bool covered = false;
    for (const Range& r : owned) covered |= r.start <= a && r.end >= e;
    if (covered) {
      BL_LOG_INFO(TARGET, "load_elf: allocation already covered");
    } else {
      BL_LOG_INFO(TARGET, "load_elf: allocation fully overlapped, no new pages");
    }
    return lib::Ok();
  }
  auto gap = first_gap(owned, a, e);
  if (gap.is_none()) {
    BL_LOG_INFO(TARGET, "load_elf: allocation already covered");
    return lib::Ok();
  }
  // One segment can need several allocations. With [0x2000, 0x3000) owned, a request for [0x1000,
  // 0x5000) takes one page at 0x1000 and then two at 0x3000.
  while (gap.is_some()) {
    // load_elf passes page-aligned bounds and the owned ranges are whole pages, so the division
    // leaves no remainder.
    uint64_t s = gap->start, t = (gap->end - gap->start) / PAGE;
    BL_LOG_INFO(TARGET, "load_elf: allocating tail {:#x}..{:#x} pages={}", s, s + t * PAGE, t);
    auto r = alloc.allocate_at(s, t);
    if (r.is_err()) {
      BL_LOG_ERROR(TARGET,
                   "load_elf: allocate_pages failed at address {:#x}, pages={}, size={:#x}, "
                   "error={:?}",
                   s, t, gap->end - s, r.error());
      return lib::Err(r.error());
    }
    BL_LOG_INFO(TARGET, "load_elf: allocate_pages ok");
    owned.push(Range{s, s + t * PAGE});
    gap = first_gap(owned, s + t * PAGE, e);
  }
  return lib::Ok();
}

efi::Result<LoadedImage> load_elf(lib::Slice<const uint8_t> c, uint64_t offset,
                                  PageAllocator& alloc, PhysMemory& mem) {
  // Byte 4 is 2 for a 64-bit ELF. The length test covers the header reads below, the last of which
  // ends at 0x3A.
  if (c.len() < EHDR_SIZE || c[4] != 2) return lib::Err(efi::LOAD_ERROR);
  const uint64_t entry = load<uint64_t>(c, 0x18);
  const uint64_t phoff = load<uint64_t>(c, 0x20);
  const uint32_t flags = load<uint32_t>(c, 0x30);
  const uint16_t phentsize = load<uint16_t>(c, 0x36);
  const uint16_t phnum = load<uint16_t>(c, 0x38);
  BL_LOG_INFO(TARGET, "elf header: entry={:#x} phoff={:#x} phentsize={} phnum={} flags={:#x}",
              entry, phoff, phentsize, phnum, flags);
  // The loop steps by PHDR_SIZE, so entries of another size would be misread.
  if (phentsize != PHDR_SIZE) return lib::Err(efi::LOAD_ERROR);

  // The start is at its maximum and the end at 0, so the first loaded segment sets both.
  LoadedImage img{entry, ~uint64_t(0), 0};
  bool entry_inside = false;
  lib::Vec<Range> owned;
  for (size_t i = 0; i < phnum; ++i) {
    uint64_t at, at_end;
    // phoff comes from the file. A sum that wrapped around could pass the length test and lead to
    // a read out of bounds.
    if (__builtin_add_overflow(phoff, i * PHDR_SIZE, &at) ||
        __builtin_add_overflow(at, PHDR_SIZE, &at_end) || at_end > c.len())
      return lib::Err(efi::LOAD_ERROR);
    const uint32_t type = load<uint32_t>(c, at);
    const uint32_t pflags = load<uint32_t>(c, at + 4);
    const uint64_t off = load<uint64_t>(c, at + 8);
    const uint64_t vaddr = load<uint64_t>(c, at + 0x10);
    const uint64_t paddr = load<uint64_t>(c, at + 0x18);
    const uint64_t filesz = load<uint64_t>(c, at + 0x20);
    const uint64_t memsz = load<uint64_t>(c, at + 0x28);
    BL_LOG_INFO(TARGET,
                "phdr[{}]: type={} flags={:#x} off={:#x} vaddr={:#x} paddr={:#x} filesz={:#x} "
                "memsz={:#x}",
                i, type, pflags, off, vaddr, paddr, filesz, memsz);
    if (type != PT_LOAD) continue;

    // A zero virtual address falls back to the physical one; otherwise the physical field is only
    // logged.
    const uint64_t v = vaddr != 0 ? vaddr : paddr;
    BL_LOG_INFO(TARGET, "phdr_to_phys: vaddr={:#x} paddr={:#x}", v, paddr);
    // With offset 0xffff800000000000, v = 0xffff800000200000 loads at 0x200000. An address below
    // the offset is taken as physical already.
    const uint64_t p = v >= offset ? v - offset : v;
    const uint64_t a = p & ~(PAGE - 1);
    const uint64_t o = p - a;
    // p = 0x200800 with memsz 0x1000 gives a = 0x200000, o = 0x800 and span 0x1800, which rounds
    // up to 0x2000, so e = 0x202000: two pages, although the size alone would fit in one.
    uint64_t span, e, v_end;
    if (__builtin_add_overflow(o, memsz, &span) || span > ~uint64_t(0) - (PAGE - 1) ||
        __builtin_add_overflow(a, (span + PAGE - 1) & ~(PAGE - 1), &e) ||
        __builtin_add_overflow(v, memsz, &v_end))
      return lib::Err(efi::LOAD_ERROR);
    const uint64_t n = (e - a) / PAGE;
    BL_LOG_INFO(TARGET,
                "load_elf: segment vaddr={:#x} -> paddr={:#x} memsz={:#x} filesz={:#x} pages={} "
                "(aligned paddr={:#x} offset={:#x})",
                v, p, memsz, filesz, n, a, o);
    uint64_t file_end;
    // filesz above memsz is refused because the copy below could run past the pages reserved for
    // memsz.
    if (__builtin_add_overflow(off, filesz, &file_end) || file_end > c.len() || filesz > memsz)
      return lib::Err(efi::LOAD_ERROR);

    TRY(allocate_segment(owned, a, e, alloc));
    // Zeroing comes first, so the part of memsz beyond filesz stays zero; the other order would
    // wipe the copied bytes. The fill starts at p and not at a, which spares an earlier segment's
    // data on a shared first page.
    mem.fill(p, 0, memsz);
    mem.copy(p, c.data() + off, filesz);

    if ((v & ~(PAGE - 1)) < img.start) img.start = v & ~(PAGE - 1);
    if (v_end > img.end) img.end = v_end;
    // Compared by virtual address, with v_end itself outside the segment.
    entry_inside |= v <= entry && entry < v_end;
  }
  // Also catches a file with no loadable segment, where the start would still be at its maximum.
  if (!entry_inside) {
    BL_LOG_ERROR(TARGET, "load_elf: entry {:#x} lies outside every loadable segment", entry);
    return lib::Err(efi::LOAD_ERROR);
  }
  return img;
}

efi::Result<LoadedImage> load_bin(lib::Slice<const uint8_t> c, uint64_t base, uint64_t offset,
                                  PageAllocator& alloc, PhysMemory& mem) {
  // A flat binary has no header: its first byte is the entry point, and its range is simply its
  // length from there.
  const uint64_t vaddr = base + offset;
  // Rounds up: 4097 bytes take 2 pages.
  const uint64_t pages = (c.len() + PAGE - 1) / PAGE;
  BL_LOG_INFO(TARGET, "load_bin: paddr={:#x} vaddr={:#x} size={} pages={}", base, vaddr, c.len(),
              pages);
  auto r = alloc.allocate_at(base, pages);
  if (r.is_err()) {
    BL_LOG_ERROR(TARGET, "load_bin: allocate_pages failed: {:?}", r.error());
    return lib::Err(r.error());
  }
  BL_LOG_INFO(TARGET, "load_bin: allocate_pages ok!");
  mem.copy(base, c.data(), c.len());
  return LoadedImage{vaddr, vaddr, vaddr + c.len()};
}

}  // namespace

efi::Result<LoadedImage> load_kernel_image(lib::Slice<const uint8_t> content,
                                           uint64_t kernel_base_paddr, uint64_t phys_virt_offset,
                                           PageAllocator& alloc, PhysMemory& mem) {
  BL_LOG_INFO(TARGET, "kernel image size = {} bytes", content.len());
  const bool elf = is_elf(content);
  BL_LOG_INFO(TARGET, "kernel image is_elf = {}", elf);
  if (elf) return load_elf(content, phys_virt_offset, alloc, mem);
  return load_bin(content, kernel_base_paddr, phys_virt_offset, alloc, mem);
}

efi::Result<lib::Vec<uint8_t>> load_kernel(VolumeSource& source,
                                           const lib::Vec<lib::String>& paths) {
  auto fs = TRY(source.open_file_system());
  auto root = TRY(fs->open_root());
  for (const lib::String& path : paths) {
    auto name = to_ucs2(path.as_str());
    if (name.is_none()) return lib::Err(efi::INVALID_PARAMETER);
    BL_LOG_INFO(TARGET, "trying kernel path: {}", path.as_str());
    auto file = root->open(name->as_slice().data());
    // Only a failed open moves on to the next path. A name that can't be converted, a directory,
    // or a failed size or read ends the search with an error.
    if (file.is_err()) {
      BL_LOG_INFO(TARGET, "open failed for {}: {:?}", path.as_str(), file.error());
      continue;
    }
    if (TRY((*file)->is_directory())) return lib::Err(efi::UNSUPPORTED);
    BL_LOG_INFO(TARGET, "kernel opened: {}", path.as_str());
    uint64_t size = TRY((*file)->size());
    BL_LOG_INFO(TARGET, "kernel file size = {} bytes", size);
    auto content = TRY(read_whole(**file, size));
    BL_LOG_INFO(TARGET, "kernel file read = {} bytes", content.len());
    return content;
  }
  BL_LOG_ERROR(TARGET, "kernel file not found in EFI root");
  return lib::Err(efi::NOT_FOUND);
}

}  // namespace bootloader
