// The arithmetic of the memory-mapping calls, free of kernel state so that host tests run
// it: mmap's argument checks and page-size choice, the protection of a new area, the
// program break's ranges and mremap's decisions.
#pragma once

#include <cstdint>

#include "kerrno/kerror.h"
#include "lib/option.h"
#include "page_table/defs.h"

namespace kapi::syscall::mmcalc {

using kerrno::KErrorKind;
using kerrno::KResult;
using page_table::PagingFlags;

// prot bits.
inline constexpr uint32_t kProtRead = 0x1;
inline constexpr uint32_t kProtWrite = 0x2;
inline constexpr uint32_t kProtExec = 0x4;
inline constexpr uint32_t kProtGrowsdown = 0x1000000;
inline constexpr uint32_t kProtGrowsup = 0x2000000;
inline constexpr uint32_t kProtKnown = 0x3000007;

// flags bits.
inline constexpr uint32_t kMapShared = 0x1;
inline constexpr uint32_t kMapPrivate = 0x2;
inline constexpr uint32_t kMapSharedValidate = 0x3;
inline constexpr uint32_t kMapType = 0xf;
inline constexpr uint32_t kMapFixed = 0x10;
inline constexpr uint32_t kMapAnonymous = 0x20;
inline constexpr uint32_t kMapGrowsdown = 0x100;
inline constexpr uint32_t kMapDenywrite = 0x800;
inline constexpr uint32_t kMapNoreserve = 0x4000;
inline constexpr uint32_t kMapPopulate = 0x8000;
inline constexpr uint32_t kMapStack = 0x20000;
inline constexpr uint32_t kMapHugetlb = 0x40000;
inline constexpr uint32_t kMapHuge1gb = 0x78040000;
inline constexpr uint32_t kMapFixedNoreplace = 0x100000;
inline constexpr uint32_t kMapKnown = 0x7816c93f;

inline constexpr uint64_t PAGE = 0x1000;
inline constexpr uint64_t USER_END = 0x800000000000;

// The heap region: brk moves its top within [HEAP_BASE, HEAP_LIMIT]; the loader maps
// [HEAP_BASE, HEAP_MAPPED_END) with every new image.
inline constexpr uint64_t HEAP_BASE = 0x40000000;
inline constexpr uint64_t HEAP_MAPPED_END = 0x40010000;
inline constexpr uint64_t HEAP_LIMIT = 0x60000000;

constexpr uint64_t align_down(uint64_t v, uint64_t a) { return v & ~(a - 1); }
// Nothing when rounding up passes 2^64.
constexpr lib::Option<uint64_t> align_up(uint64_t v, uint64_t a) {
  if (v > UINT64_MAX - (a - 1)) return lib::None;
  return (v + a - 1) & ~(a - 1);
}

// The flags of a user area with protection prot: READ, WRITE and EXECUTE as given, USER
// always.
constexpr PagingFlags prot_to_flags(uint32_t prot) {
  return PagingFlags::from_bits_retain(prot & 7) | PagingFlags::USER;
}

// What an mmap call asks for, once its arguments passed the checks.
struct MmapPlan {
  uint64_t start = 0;  // rounded: the fixed address, or the hint
  uint64_t size = 0;   // rounded to the page size
  uint64_t page = PAGE;
  uint32_t flags = 0;  // the known bits
  bool anonymous = false;
  bool shared = false;
  bool fixed = false;      // FIXED or FIXED_NOREPLACE: start is used as it is
  bool noreplace = false;  // FIXED_NOREPLACE: an overlap is EEXIST
  bool populate = false;
  uint64_t offset = 0;
  PagingFlags paging;
  bool unknown_flags = false;  // unknown bits were dropped (the caller warns)
};

// The checks of mmap in Linux's order, with the page size and the rounded range:
// length 0 EINVAL; unknown flag bits EOPNOTSUPP with SHARED_VALIDATE (else dropped);
// a type other than shared, private or shared-validate EINVAL; a file mapping (no
// ANONYMOUS) with a negative fd EBADF; an offset that is not page-aligned, or a file
// mapping's negative offset, EINVAL (an anonymous mapping ignores an aligned offset: the
// plan's offset is 0); a file offset whose end passes 2^63 (or
// the page cache's 32-bit page numbers) EOVERFLOW; a range that wraps or passes the user
// range with FIXED ENOMEM.
KResult<MmapPlan> plan_mmap(uint64_t addr, uint64_t length, uint32_t prot, uint32_t flags,
                            int32_t fd, uint64_t offset);

// mprotect: unknown prot bits or GROWSDOWN with GROWSUP EINVAL; an unaligned address
// EINVAL; a length that wraps ENOMEM. The rounded length on success.
KResult<uint64_t> check_mprotect(uint64_t addr, uint64_t length, uint32_t prot);

// brk: what to map or unmap to move the top from `top` to `addr`.
struct BrkStep {
  enum class Kind : uint8_t { Keep, Set, Grow, Shrink };
  Kind kind = Kind::Keep;     // Keep: addr is refused, the top stays
  uint64_t from = 0, to = 0;  // Grow: map [from, to); Shrink: unmap [from, to) (the
                              // loader's part maps again as fresh zero pages)
};
BrkStep plan_brk(uint64_t top, uint64_t addr);

// mremap.
inline constexpr uint64_t kMremapMaymove = 1;
inline constexpr uint64_t kMremapFixed = 2;
inline constexpr uint64_t kMremapDontunmap = 4;

struct MremapPlan {
  enum class Kind : uint8_t { Same, Shrink, GrowInPlace, Move, MoveTo };
  Kind kind = Kind::Same;
  uint64_t old_size = 0, new_size = 0;  // rounded
  uint64_t new_addr = 0;                // MoveTo: the caller's new address
};
// Checks (unaligned address, zero new size, unknown flags, FIXED without MAYMOVE,
// DONTUNMAP: EINVAL; rounding that wraps: ENOMEM; with FIXED a new address that is
// unaligned, outside the user range or overlapping the old range: EINVAL) and decides:
// FIXED moves to new_addr (MoveTo); else the same size, a shrink (unmap the tail), a
// growth in place when the pages after the area are free (`next_free`), else a move when
// MAYMOVE allows it; ENOMEM without MAYMOVE. An area that cannot move or grow (`movable`
// false: device memory) is EINVAL.
KResult<MremapPlan> plan_mremap(uint64_t addr, uint64_t old_size, uint64_t new_size, uint64_t flags,
                                uint64_t new_addr, bool next_free, bool movable);
// The argument checks alone (before the area is looked up).
KResult<MremapPlan> check_mremap(uint64_t addr, uint64_t old_size, uint64_t new_size,
                                 uint64_t flags, uint64_t new_addr);

// madvise advice values this kernel knows; others are EINVAL.
inline constexpr int32_t kMadvDontneed = 4;
inline constexpr int32_t kMadvFree = 8;
inline constexpr int32_t kMadvRemove = 9;
inline constexpr int32_t kMadvDontneedLocked = 24;
bool madvise_known(int32_t advice);

// msync flags.
inline constexpr int32_t kMsAsync = 1;
inline constexpr int32_t kMsInvalidate = 2;
inline constexpr int32_t kMsSync = 4;
// EINVAL for unknown bits, ASYNC with SYNC or an unaligned address; ENOMEM when the
// rounded range wraps. The rounded length on success.
KResult<uint64_t> check_msync(uint64_t addr, uint64_t length, int32_t flags);

}  // namespace kapi::syscall::mmcalc
