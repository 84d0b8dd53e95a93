/*
 * Turns the Multiboot information block into the kernel's RAM list and command line.
 * read_multiboot_ram walks the loader's map and passes each available entry to a RamCollector,
 * which stores it in the RamScan that is returned. The list has a fixed capacity, so a long map is
 * sorted and merged, and ranges are left out when merging does not make room. RamReport prints the
 * outcome. Loader memory is read through the direct map, so physical addresses go through p2v
 * first.
 */
#include "x86_csv/multiboot.h"

namespace x86_csv::mem {

namespace {

uint32_t load_u32(PhysAddr pa) {
  uint32_t v;
  __builtin_memcpy(&v, kplat::memory::p2v(pa).as_ptr(), sizeof v);
  return v;
}
// memcpy rather than a pointer load: a map entry's 64-bit fields need not be aligned, as the base
// follows a 4-byte size.
uint64_t load_u64(PhysAddr pa) {
  uint64_t v;
  __builtin_memcpy(&v, kplat::memory::p2v(pa).as_ptr(), sizeof v);
  return v;
}

// End of a range, saturating for a bogus entry that reaches past the top.
size_t end_of(const MemRange& r) {
  size_t e;
  return __builtin_add_overflow(r.start, r.size, &e) ? ~size_t(0) : e;
}

// The comparisons include equality, so [0x1000, 0x2000) and [0x2000, 0x3000) join although they
// share no byte.
bool touch_or_overlap(const MemRange& a, const MemRange& b) {
  return a.start <= end_of(b) && b.start <= end_of(a);
}

MemRange join(const MemRange& a, const MemRange& b) {
  size_t s = a.start < b.start ? a.start : b.start;
  size_t ea = end_of(a), eb = end_of(b);
  return MemRange{s, (ea > eb ? ea : eb) - s};
}

}  // namespace

bool RamCollector::holds_kernel(const MemRange& r) const {
  return r.start < kernel_.end.raw() && kernel_.start.raw() < end_of(r);
}

// Sorts by start and joins ranges that touch or overlap.
void RamCollector::coalesce() {
  MemRange* items = scan_.ram.items_;
  size_t n = scan_.ram.len_;
  for (size_t i = 1; i < n; ++i) {
    MemRange v = items[i];
    size_t j = i;
    while (j > 0 && items[j - 1].start > v.start) {
      items[j] = items[j - 1];
      --j;
    }
    items[j] = v;
  }
  // out never passes i, so joining in place overwrites no unread range.
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    if (out > 0 && touch_or_overlap(items[out - 1], items[i]))
      items[out - 1] = join(items[out - 1], items[i]);
    else
      items[out++] = items[i];
  }
  scan_.ram.len_ = out;
}

void RamCollector::add(MemRange r) {
  RamRanges& ram = scan_.ram;
  if (ram.len_ < MAX_RAM_REGIONS) {
    ram.items_[ram.len_++] = r;
    return;
  }
  // Full: merge what touches, and only then leave out the smallest range.
  scan_.overflowed = true;
  coalesce();
  if (ram.len_ < MAX_RAM_REGIONS) {
    ram.items_[ram.len_++] = r;
    return;
  }
  for (size_t i = 0; i < ram.len_; ++i) {
    if (touch_or_overlap(ram.items_[i], r)) {
      // r may bridge two stored neighbours, hence the second coalesce after the join.
      ram.items_[i] = join(ram.items_[i], r);
      coalesce();
      return;
    }
  }
  // The smallest range not holding the kernel image; the new one loses a tie.
  bool have_victim = !holds_kernel(r);
  bool victim_is_new = have_victim;
  size_t victim = 0;
  // The search starts from the new range's size and compares strictly: a new 2 MiB range replaces
  // a 1 MiB one, but is itself dropped when the others are 2 MiB or more.
  size_t victim_size = r.size;
  for (size_t i = 0; i < ram.len_; ++i) {
    const MemRange& c = ram.items_[i];
    if (holds_kernel(c)) continue;
    if (!have_victim || c.size < victim_size) {
      have_victim = true;
      victim_is_new = false;
      victim = i;
      victim_size = c.size;
    }
  }
  ++scan_.dropped;
  if (!have_victim || victim_is_new) {  // (every range holding the kernel cannot happen)
    scan_.dropped_bytes += r.size;
    return;
  }
  scan_.dropped_bytes += ram.items_[victim].size;
  // Leaves the list unsorted; the next add or finish coalesces again.
  ram.items_[victim] = r;
}

// Without an overflow the loader's order and its separate ranges are kept as they were.
void RamCollector::finish() {
  if (scan_.overflowed) coalesce();
}

lib::Result<RamScan, MultibootError> read_multiboot_ram(PhysAddr info, PhysAddrRange kernel) {
  uint32_t flags = load_u32(info + MB_INFO_FLAGS);
  if (!(flags & MB_INFO_FLAG_MMAP)) return lib::Err(MultibootError{});
  uint64_t mmap_length = load_u32(info + MB_INFO_MMAP_LENGTH);
  uint64_t mmap_addr = load_u32(info + MB_INFO_MMAP_ADDR);

  RamScan scan;
  RamCollector collector(scan, kernel);
  for (uint64_t at = mmap_addr; at < mmap_addr + mmap_length;) {
    PhysAddr entry(at);
    uint32_t size = load_u32(entry + MB_MMAP_SIZE);
    if (load_u32(entry + MB_MMAP_TYPE) == MB_MMAP_AVAILABLE) {
      ++scan.available;
      collector.add(MemRange{load_u64(entry + MB_MMAP_BASE), load_u64(entry + MB_MMAP_LENGTH)});
    }
    // The size field does not count itself: an entry of size 20 is 24 bytes long.
    at += uint64_t(size) + 4;
  }
  collector.finish();
  if (scan.available == 0) {
    scan.fallback = true;
    collector.add(FALLBACK_RAM);
  }
  return scan;
}

size_t read_multiboot_cmdline(PhysAddr info, char* out, size_t cap) {
  size_t n = 0;
  if (load_u32(info + MB_INFO_FLAGS) & MB_INFO_FLAG_CMDLINE) {
    const char* s = reinterpret_cast<const char*>(
        kplat::memory::p2v(PhysAddr(load_u32(info + MB_INFO_CMDLINE))).as_ptr());
    // Stops one short of cap to keep room for the terminator, which is written even without a
    // command line, so cap must be at least 1.
    while (n + 1 < cap && s[n] != 0) {
      out[n] = s[n];
      ++n;
    }
  }
  out[n] = 0;
  return n;
}

lib::fmt::Result RamReport::fmt_display(lib::fmt::Formatter& f) const {
  // Merging touching ranges loses nothing (UEFI firmware hands over a hundred of them):
  // only ranges left out are worth a line.
  if (scan.overflowed && scan.dropped != 0) {
    TRY(f.write_fmt(
        "multiboot memory map: {} available ranges do not fit in {}: touching ranges merged, "
        "{} smallest left out ({:#x} bytes)\n",
        scan.available, MAX_RAM_REGIONS, scan.dropped, scan.dropped_bytes));
  }
  if (scan.fallback) {
    return f.write_fmt("multiboot memory map empty, fallback to config: base={:#x}, size={:#x}\n",
                       FALLBACK_RAM.start, FALLBACK_RAM.size);
  }
  return f.write_fmt("multiboot memory regions: {}\n", scan.ram.len());
}

}  // namespace x86_csv::mem
