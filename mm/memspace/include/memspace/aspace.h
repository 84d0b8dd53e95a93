// AddrSpace: one virtual address space: its range, its memory areas and the 4-level page
// table that realises them. A process holds its space as an AddrSpaceRef (a counted
// reference to the lock around it); the kernel's own space lives behind a spin lock
// (memspace/memspace.h). Every operation expects the caller to hold that lock.
//
//   auto space = TRY(AddrSpace::new_empty(VirtAddr(0x1000), 0x7fffffffe000));
//   TRY(space.map(start, size, flags, /*populate=*/false,
//                 Backend::new_cow(start, PageSize::Size4K, lib::None)));
//   bool ok = space.handle_page_fault(fault_addr, PagingFlags::WRITE);
#pragma once

#include <cstddef>
#include <cstdint>

#include "kerrno/kerror.h"
#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "memaddr/addr.h"
#include "memaddr/range.h"
#include "memset/memory_set.h"
#include "memspace/backend.h"

namespace memspace {

using Area = mmset::MemoryArea<Backend>;
using AreaSet = mmset::MemorySet<Backend>;

// InvalidParam → InvalidInput, AlreadyExists → AlreadyExists, BadState → BadState.
KError map_set_err(mmset::MemorySetError e);

class AddrSpace {
 public:
  // [base, base + size) with a fresh zeroed root table and no areas; NoMemory without a
  // frame for the root.
  static KResult<AddrSpace> new_empty(VirtAddr base, size_t size);

  AddrSpace(AddrSpace&&) noexcept = default;
  AddrSpace& operator=(AddrSpace&&) = delete;
  // Unmaps every area through its back end, then frees the page table.
  ~AddrSpace();

  VirtAddr base() const { return range_.start; }
  VirtAddr end() const { return range_.end; }
  size_t size() const { return range_.size(); }
  VirtAddrRange range() const { return range_; }
  PhysAddr page_table_root() const { return pgtbl_.root_paddr(); }
  PageTable& page_table_mut() { return pgtbl_; }
  const PageTable& page_table() const { return pgtbl_; }
  const AreaSet& areas() const { return areas_; }

  lib::Option<const Area&> find_area(VirtAddr vaddr) const { return areas_.find(vaddr); }
  lib::Option<VirtAddr> find_free_area(VirtAddr hint, size_t size, VirtAddrRange limit,
                                       size_t align) const {
    return areas_.find_free_area(hint, size, limit, align);
  }

  // A Linear area mapping [start_vaddr, +size) to [start_paddr, +size), all pages at once.
  KResult<void> map_linear(VirtAddr start_vaddr, PhysAddr start_paddr, size_t size,
                           PagingFlags flags);
  // Adds an area with backend; with populate, makes its pages present for flags.
  KResult<void> map(VirtAddr start, size_t size, PagingFlags flags, bool populate, Backend backend);
  KResult<void> unmap(VirtAddr start, size_t size);
  // Every area piece in the range is checked first: a back end that refuses the flags
  // fails the call with its error (PermissionDenied for a file mapping) and nothing changes.
  KResult<void> protect(VirtAddr start, size_t size, PagingFlags new_flags);
  // Makes every page of the range present with at least access, where the back end
  // allows it; a hole in the range fails with NoMemory after the part before it.
  KResult<void> populate_area(VirtAddr start, size_t size, PagingFlags access);
  // The page-fault entry: whether the fault at vaddr for access was resolved.
  bool handle_page_fault(VirtAddr vaddr, PagingFlags access) {
    return resolve_fault(vaddr, access) == Fault::Resolved;
  }
  // The same, telling a fault that found no memory (the caller may free some and retry)
  // from one the access itself causes. A read of a private file mapping (a program's image,
  // a library) also fills the pages around it that the file backs, up to kFaultAround on
  // either side.
  // `self` (this space's reference, when the caller has it) lets private file mappings map
  // the page cache's pages for reading instead of copying them. Io: the area allows the
  // access but its file's page could not be read (a disk error), a bus error as on Linux.
  enum class Fault : uint8_t { Resolved, Bad, NoMemory, Io };
  Fault resolve_fault(VirtAddr vaddr, PagingFlags access, const AddrSpaceRef* self = nullptr);
  // Whether an unresolved fault at vaddr for access is a bus error: the area allows the
  // access but the page lies past the end of the file or region it shows.
  bool fault_past_end(VirtAddr vaddr, PagingFlags access) const;
  // Moves the areas of [from, from + size) to [to, to + size), which must be free: flags
  // and back ends (rebased) kept, resident private pages moved with their entries,
  // shared and file pages faulted in again from their objects. `self` is this space's
  // reference (new file mappings register with it). On an error nothing has changed.
  KResult<void> move_range(VirtAddr from, size_t size, VirtAddr to, const WeakAddrSpace& self);
  // The bytes of all areas (a process's virtual size) and the 4 KiB pages present in the
  // page table under them (its resident set; large pages count their 4 KiB pieces).
  size_t mapped_bytes() const;
  static constexpr size_t kFaultAround = 8;
  // Pages present in the space's range (large pages count their 4 KiB pieces).
  size_t resident_pages();
  // Whether the areas allow access to the whole range (the page table is not consulted).
  bool can_access_range(VirtAddr start, size_t size, PagingFlags access) const;
  // Copies bytes to start through the kernel's direct map, ignoring protection; works on
  // a space that is not the current one.
  KResult<void> write(VirtAddr start, lib::Slice<const uint8_t> bytes);
  // Borrows the root entries that cover other's range (processes: the kernel's half).
  KResult<void> copy_mappings_from(const AddrSpace& other);
  // The fork copy: private pages shared copy-on-write, shared and file mappings shared.
  KResult<AddrSpaceRef> try_clone();

  // The membarrier registrations made for this space (their command bits); a fork keeps them.
  uint32_t membarrier_registered() const { return membarrier_registered_; }
  void register_membarrier(uint32_t commands) { membarrier_registered_ |= commands; }

  // AddrSpace { va_range, page_table_root, areas }
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const;

 private:
  AddrSpace(VirtAddrRange range, PageTable pgtbl) : range_(range), pgtbl_(std::move(pgtbl)) {}
  KResult<void> validate_region(VirtAddr start, size_t size) const;
  // A fault at vaddr in no area: when the next area above is one that grows downwards and
  // allows access, it is extended down to vaddr's page, keeping kStackGuardGap free below
  // (Linux's stack_guard_gap); whether it was.
  bool grow_down_to(VirtAddr vaddr, PagingFlags access);
  static constexpr size_t kStackGuardGap = 256 * 4096;
  // After a resolved fault at `at`: the neighbouring file pages of a private file mapping.
  void fault_around(Area& area, VirtAddr at, PagingFlags access);

  VirtAddrRange range_;
  AreaSet areas_;
  PageTable pgtbl_;
  // This space's reference, once a fault or a fork has told it (page-cache listeners).
  WeakAddrSpace self_;
  uint32_t membarrier_registered_ = 0;
};

}  // namespace memspace
