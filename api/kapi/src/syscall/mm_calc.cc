// The arithmetic of the memory-mapping calls (see the header).
#include "kapi/syscall/mm_calc.h"

namespace kapi::syscall::mmcalc {

KResult<MmapPlan> plan_mmap(uint64_t addr, uint64_t length, uint32_t prot, uint32_t flags,
                            int32_t fd, uint64_t offset) {
  if (length == 0) return lib::Err(KErrorKind::InvalidInput);
  MmapPlan p;
  if ((flags & ~kMapKnown) != 0) {
    if ((flags & kMapType) == kMapSharedValidate)
      return lib::Err(KErrorKind::OperationNotSupported);
    p.unknown_flags = true;
    flags &= kMapKnown;
  }
  const uint32_t type = flags & kMapType;
  if (type != kMapShared && type != kMapPrivate && type != kMapSharedValidate)
    return lib::Err(KErrorKind::InvalidInput);
  p.flags = flags;
  p.anonymous = (flags & kMapAnonymous) != 0;
  p.shared = type != kMapPrivate;
  // An anonymous mapping ignores fd; a file mapping takes any fd >= 0.
  if (!p.anonymous && fd < 0) return lib::Err(KErrorKind::BadFileDescriptor);
  // Any offset must be page-aligned; an anonymous mapping then ignores it (as Linux: a
  // MAP_ANONYMOUS mapping of /dev/zero at some offset is plain anonymous memory).
  if (offset % PAGE != 0) return lib::Err(KErrorKind::InvalidInput);
  if (p.anonymous) offset = 0;
  if (static_cast<int64_t>(offset) < 0) return lib::Err(KErrorKind::InvalidInput);
  // Huge pages for private mappings only; shared ones are always 4 KiB.
  if (!p.shared && (flags & kMapHuge1gb) == kMapHuge1gb)
    p.page = 0x40000000;
  else if (!p.shared && (flags & kMapHugetlb) != 0)
    p.page = 0x200000;
  p.fixed = (flags & (kMapFixed | kMapFixedNoreplace)) != 0;
  p.noreplace = (flags & kMapFixedNoreplace) != 0;
  p.populate = (flags & kMapPopulate) != 0;
  p.paging = prot_to_flags(prot);
  p.offset = offset;
  // The range: [addr, addr + length) widened to whole pages.
  if (addr > UINT64_MAX - length) return lib::Err(KErrorKind::NoMemory);
  const lib::Option<uint64_t> end = align_up(addr + length, p.page);
  if (!end) return lib::Err(KErrorKind::NoMemory);
  p.start = align_down(addr, p.page);
  if (p.fixed) {
    if (*end > USER_END) return lib::Err(KErrorKind::NoMemory);
    // A fixed address is taken as it is: one inside a page changes nothing.
    if (addr % p.page != 0) return lib::Err(KErrorKind::InvalidInput);
    p.size = *end - p.start;
  } else {
    const lib::Option<uint64_t> size = align_up(length, p.page);
    if (!size || *size > USER_END) return lib::Err(KErrorKind::NoMemory);
    p.size = *size;
  }
  if (!p.anonymous) {
    // The file's end must stay inside 2^63 and the page cache's 32-bit page numbers.
    if (offset > (uint64_t(1) << 63) - p.size)
      return lib::Err(kerrno::KError(linux_sysno::Errno::EOVERFLOW));
    if ((offset + p.size) / PAGE > (uint64_t(1) << 32))
      return lib::Err(kerrno::KError(linux_sysno::Errno::EOVERFLOW));
  }
  return p;
}

KResult<uint64_t> check_mprotect(uint64_t addr, uint64_t length, uint32_t prot) {
  if ((prot & ~kProtKnown) != 0) return lib::Err(KErrorKind::InvalidInput);
  if ((prot & kProtGrowsdown) && (prot & kProtGrowsup)) return lib::Err(KErrorKind::InvalidInput);
  if (addr % PAGE != 0) return lib::Err(KErrorKind::InvalidInput);
  const lib::Option<uint64_t> len = align_up(length, PAGE);
  if (!len || addr > UINT64_MAX - *len) return lib::Err(KErrorKind::NoMemory);
  return *len;
}

BrkStep plan_brk(uint64_t top, uint64_t addr) {
  BrkStep s;
  if (addr < HEAP_BASE || addr > HEAP_LIMIT) return s;
  const uint64_t new_end = *align_up(addr, PAGE);
  const uint64_t old_end = *align_up(top, PAGE);
  s.kind = BrkStep::Kind::Set;
  if (new_end > old_end) {
    const uint64_t from = old_end > HEAP_MAPPED_END ? old_end : HEAP_MAPPED_END;
    if (from < new_end) s = {BrkStep::Kind::Grow, from, new_end};
  } else if (new_end < old_end) {
    s = {BrkStep::Kind::Shrink, new_end, old_end};
  }
  return s;
}

KResult<MremapPlan> check_mremap(uint64_t addr, uint64_t old_size, uint64_t new_size,
                                 uint64_t flags, uint64_t new_addr) {
  if ((flags & ~(kMremapMaymove | kMremapFixed | kMremapDontunmap)) != 0)
    return lib::Err(KErrorKind::InvalidInput);
  if ((flags & kMremapFixed) != 0 && (flags & kMremapMaymove) == 0)
    return lib::Err(KErrorKind::InvalidInput);
  // Keeping the old range mapped after a move is not offered.
  if ((flags & kMremapDontunmap) != 0) return lib::Err(KErrorKind::InvalidInput);
  if (addr % PAGE != 0 || new_size == 0) return lib::Err(KErrorKind::InvalidInput);
  const lib::Option<uint64_t> o = align_up(old_size, PAGE), n = align_up(new_size, PAGE);
  if (!o || !n || *o > USER_END || *n > USER_END || addr > USER_END - *o)
    return lib::Err(KErrorKind::NoMemory);
  // Linux's old_size 0 duplicates a shared mapping; not offered.
  if (*o == 0) return lib::Err(KErrorKind::InvalidInput);
  MremapPlan p;
  p.old_size = *o;
  p.new_size = *n;
  if ((flags & kMremapFixed) != 0) {
    // The new place: page-aligned, inside the user range, apart from the old one.
    if (new_addr % PAGE != 0 || new_addr > USER_END - *n) return lib::Err(KErrorKind::InvalidInput);
    if (addr + *o > new_addr && new_addr + *n > addr) return lib::Err(KErrorKind::InvalidInput);
    p.new_addr = new_addr;
  }
  return p;
}

KResult<MremapPlan> plan_mremap(uint64_t addr, uint64_t old_size, uint64_t new_size, uint64_t flags,
                                uint64_t new_addr, bool next_free, bool movable) {
  MremapPlan p = TRY(check_mremap(addr, old_size, new_size, flags, new_addr));
  if ((flags & kMremapFixed) != 0) {
    if (!movable) return lib::Err(KErrorKind::InvalidInput);
    p.kind = MremapPlan::Kind::MoveTo;
  } else if (p.new_size == p.old_size) {
    p.kind = MremapPlan::Kind::Same;
  } else if (p.new_size < p.old_size) {
    p.kind = MremapPlan::Kind::Shrink;
  } else if (!movable) {
    return lib::Err(KErrorKind::InvalidInput);
  } else if (next_free && addr <= USER_END - p.new_size) {
    p.kind = MremapPlan::Kind::GrowInPlace;
  } else if ((flags & kMremapMaymove) != 0) {
    p.kind = MremapPlan::Kind::Move;
  } else {
    return lib::Err(KErrorKind::NoMemory);
  }
  return p;
}

bool madvise_known(int32_t advice) {
  switch (advice) {
    case 0:  // NORMAL
    case 1:  // RANDOM
    case 2:  // SEQUENTIAL
    case 3:  // WILLNEED
    case kMadvDontneed:
    case kMadvFree:
    case kMadvRemove:
    case 10:  // DONTFORK
    case 11:  // DOFORK
    case 12:  // MERGEABLE
    case 13:  // UNMERGEABLE
    case 14:  // HUGEPAGE
    case 15:  // NOHUGEPAGE
    case 16:  // DONTDUMP
    case 17:  // DODUMP
    case 18:  // WIPEONFORK
    case 19:  // KEEPONFORK
    case 20:  // COLD
    case 21:  // PAGEOUT
    case 22:  // POPULATE_READ
    case 23:  // POPULATE_WRITE
    case kMadvDontneedLocked:
    case 100:  // HWPOISON
      return true;
    default:
      return false;
  }
}

KResult<uint64_t> check_msync(uint64_t addr, uint64_t length, int32_t flags) {
  if ((flags & ~(kMsAsync | kMsInvalidate | kMsSync)) != 0)
    return lib::Err(KErrorKind::InvalidInput);
  if ((flags & kMsAsync) && (flags & kMsSync)) return lib::Err(KErrorKind::InvalidInput);
  if (addr % PAGE != 0) return lib::Err(KErrorKind::InvalidInput);
  const lib::Option<uint64_t> len = align_up(length, PAGE);
  if (!len || addr > UINT64_MAX - *len) return lib::Err(KErrorKind::NoMemory);
  return *len;
}

}  // namespace kapi::syscall::mmcalc
