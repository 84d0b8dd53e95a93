#include "memspace/aspace.h"

#include "kcpu/bulk.h"
#include "klogger/klogger.h"
#include "kplat/memory.h"
#if defined(TALVEX_KERNEL)
#include "ktask/context.h"
#endif

namespace memspace {

namespace {
constexpr const char* kTarget = "memspace::aspace";
}

KError map_set_err(mmset::MemorySetError e) {
  switch (e) {
    case mmset::MemorySetError::InvalidParam:
      return KErrorKind::InvalidInput;
    case mmset::MemorySetError::AlreadyExists:
      return KErrorKind::AlreadyExists;
    case mmset::MemorySetError::BadState:
      return KErrorKind::BadState;
    case mmset::MemorySetError::NoMemory:
      return KErrorKind::NoMemory;
  }
  return KErrorKind::BadState;
}

KResult<AddrSpace> AddrSpace::new_empty(VirtAddr base, size_t size) {
  const VirtAddrRange range = VirtAddrRange::from_start_size(base, size);
  auto pt = PageTable::try_new();
  if (pt.is_err()) return lib::Err(KErrorKind::NoMemory);
  return AddrSpace(range, std::move(*pt));
}

AddrSpace::~AddrSpace() {
#if defined(TALVEX_KERNEL)
  // A kernel task may be running on these tables: the kernel's are loaded before they go
  // (the unmapping then needs no invalidations either).
  ktask::TaskContext::leave_root(pgtbl_.root_paddr().raw() | page_table::get_sev_cbit_mask());
#endif
  if (areas_.clear(pgtbl_).is_err())
    LIB_PANIC("called `Result::unwrap()` on an `Err` value: BadState");
}

KResult<void> AddrSpace::validate_region(VirtAddr start, size_t size) const {
  if (!(range_.start <= start && start < range_.end && size_t(range_.end - start) >= size)) {
    const KError e = KErrorKind::NoMemory;
    KLOG_WARN_RATELIMITED(kTarget, "[{:?}] address out of range", e);
    return lib::Err(e);
  }
  if (!start.aligned_4k() || !memaddr::aligned_4k(size)) {
    const KError e = KErrorKind::InvalidInput;
    KLOG_WARN_RATELIMITED(kTarget, "[{:?}] address is not aligned", e);
    return lib::Err(e);
  }
  return lib::Ok();
}

KResult<void> AddrSpace::map_linear(VirtAddr start_vaddr, PhysAddr start_paddr, size_t size,
                                    PagingFlags flags) {
  TRY(validate_region(start_vaddr, size));
  if (!start_paddr.aligned_4k()) {
    const KError e = KErrorKind::InvalidInput;
    KLOG_WARN_RATELIMITED(kTarget, "[{:?}] address is not aligned", e);
    return lib::Err(e);
  }
  const int64_t offset = int64_t(start_vaddr.raw() - start_paddr.raw());
  return areas_.map(Area(start_vaddr, size, flags, Backend::new_linear(offset)), pgtbl_, false)
      .map_err(map_set_err);
}

KResult<void> AddrSpace::map(VirtAddr start, size_t size, PagingFlags flags, bool populate,
                             Backend backend) {
  TRY(validate_region(start, size));
  // A file mapping asking for access its file was not opened with is refused as such.
  TRY(backend.check_protect_flags(flags));
  TRY(areas_.map(Area(start, size, flags, std::move(backend)), pgtbl_, false).map_err(map_set_err));
  if (populate) return populate_area(start, size, flags);
  return lib::Ok();
}

KResult<void> AddrSpace::unmap(VirtAddr start, size_t size) {
  TRY(validate_region(start, size));
  return areas_.unmap(start, size, pgtbl_).map_err(map_set_err);
}

KResult<void> AddrSpace::protect(VirtAddr start, size_t size, PagingFlags new_flags) {
  TRY(validate_region(start, size));
  // Every back end that the range meets must accept the flags before anything changes.
  const VirtAddr end = start + size;
  for (auto it = areas_.from(start); it != areas_.end(); ++it) {
    const Area& a = *it;
    if (a.start() >= end) break;
    if (a.end() <= start) continue;
    TRY(a.backend().check_protect_flags(new_flags));
  }
  const auto to_new = [new_flags](PagingFlags) { return new_flags; };
  return areas_.protect(start, size, to_new, pgtbl_).map_err(map_set_err);
}

KResult<void> AddrSpace::populate_area(VirtAddr start, size_t size, PagingFlags access) {
  TRY(validate_region(start, size));
  const VirtAddr end = start + size;
  auto t = pgtbl_.modify();
  VirtAddr cursor = start;
  while (cursor < end) {
    auto found = areas_.find_mut(cursor);
    if (found.is_none()) {
      const KError e = KErrorKind::NoMemory;
      KLOG_WARN(kTarget, "[{:?}]", e);
      return lib::Err(e);
    }
    Area& area = *found;
    const VirtAddr area_end = area.end();
    const VirtAddr sub_end = end < area_end ? end : area_end;
    Backend& b = area.backend_mut();
    // Large pages are populated whole.
    const size_t page = b.page_bytes();
    if (!cursor.aligned_to(page) || !sub_end.aligned_to(page))
      return lib::Err(KErrorKind::InvalidInput);
    if (b.kind() != Backend::Kind::Linear) {
      Populated p = TRY(b.populate(VirtAddrRange(cursor, sub_end), area.flags(), access, t));
      if (p.post.is_some()) p.post->run(*this);
      // A populate that stopped early (its list of evicted pages was full) goes on from
      // where it stopped; the area may have changed meanwhile, so it is looked up again.
      if (p.stopped_at.is_some()) {
        cursor = *p.stopped_at;
        continue;
      }
    }
    if (!area_end.aligned_4k()) LIB_PANIC("assertion failed: start.is_aligned_4k()");
    cursor = area_end;
  }
  return lib::Ok();
}

void AddrSpace::fault_around(Area& area, VirtAddr at, PagingFlags access) {
  if (access.contains(PagingFlags::WRITE) || !area.flags().contains(PagingFlags::READ)) return;
  auto cow = area.backend().as_cow();
  if (cow.is_none() || cow->file.is_none() || cow->size != PageSize::Size4K) return;
  const size_t span = kFaultAround * 4096;
  uint64_t lo = at.raw() > area.start().raw() + span ? at.raw() - span : area.start().raw();
  uint64_t hi =
      at.raw() + 4096 + span < area.end().raw() ? at.raw() + 4096 + span : area.end().raw();
  // Only pages that hold file data: the zero-filled rest is left to its own faults.
  if (cow->file->end.is_some()) {
    const uint64_t bytes = *cow->file->end > cow->file->pos ? *cow->file->end - cow->file->pos : 0;
    const uint64_t limit = (cow->start.raw() + bytes + 4095) & ~uint64_t(4095);
    if (limit < hi) hi = limit;
  }
  if (lo < area.start().raw()) lo = area.start().raw();
  if (hi <= lo) return;
  auto t = pgtbl_.modify();
  // Pages already there stay as they are; a failure only leaves the rest to their faults.
  (void)area.backend_mut().populate_around(VirtAddrRange(VirtAddr(lo), VirtAddr(hi)), area.flags(),
                                           t);
}

bool AddrSpace::grow_down_to(VirtAddr vaddr, PagingFlags access) {
  const VirtAddr page = vaddr.floor_4k();
  // The first area above vaddr.
  const Area* above = nullptr;
  for (auto it = areas_.from(vaddr); it != areas_.end(); ++it) {
    const Area& a = *it;
    if (a.start() > vaddr) {
      above = &a;
      break;
    }
  }
  if (above == nullptr || !above->flags().contains(access)) return false;
  auto cow = above->backend().as_cow();
  if (cow.is_none() || !cow->grows_down) return false;
  const uint64_t low = page.raw() > kStackGuardGap ? page.raw() - kStackGuardGap : 0;
  if (low < range_.start.raw() || areas_.overlaps(VirtAddrRange(VirtAddr(low), page))) return false;
  const size_t size = above->start().raw() - page.raw();
  return map(page, size, above->flags(), false, Backend::new_grows_down(page)).is_ok();
}

AddrSpace::Fault AddrSpace::resolve_fault(VirtAddr vaddr, PagingFlags access,
                                          const AddrSpaceRef* self) {
  if (!range_.contains(vaddr)) return Fault::Bad;
  auto found = areas_.find_mut(vaddr);
  if (found.is_none()) {
    if (!grow_down_to(vaddr, access)) return Fault::Bad;
    found = areas_.find_mut(vaddr);
    if (found.is_none()) return Fault::Bad;
  }
  Area& area = *found;
  const PagingFlags flags = area.flags();
  if (!flags.contains(access)) return Fault::Bad;
  Backend& b = area.backend_mut();
  if (auto cow = b.as_cow(); cow.is_some() && cow->file.is_some() && cow->file->cache.is_some()) {
    if (self != nullptr && self_.strong_count() == 0) self_ = self->downgrade();
    if (self_.strong_count() != 0) (void)cow->attach(self_);
  }
  const size_t page = page_table::bytes(b.page_size());
  const VirtAddr start = vaddr.floor_align(page);
  // A private area asks for the 4 KiB page only: its back end places the large page
  // where it can, and only that small page where no run of frames is free for one.
  const VirtAddrRange want = b.kind() == Backend::Kind::Cow
                                 ? VirtAddrRange(vaddr.floor_4k(), vaddr.floor_4k() + 4096)
                                 : VirtAddrRange(start, start + page);
  KResult<Populated> r = Populated{};
  {
    auto t = pgtbl_.modify();
    r = b.populate(want, flags, access, t);
  }
  if (r.is_err()) {
    if (r.error() == KErrorKind::NoMemory) return Fault::NoMemory;
    KLOG_WARN(kTarget, "Failed to populate pages for {:#x} ({:?}): {}", vaddr.raw(), flags,
              r.error());
    return r.error() == KErrorKind::Io ? Fault::Io : Fault::Bad;
  }
  if (r->post.is_some()) r->post->run(*this);
  if (r->count > 0) {
    fault_around(area, start, access);
    return Fault::Resolved;
  }
  KLOG_WARN(kTarget, "No pages populated for {:#x} ({:?})", vaddr.raw(), flags);
  return Fault::Bad;
}

// Every present leaf lies in an area: walking the areas' ranges alone reads only the
// entries they span, not every entry of every table the space holds (a walk of the whole
// range made each read of /proc/<id>/stat cost about twice as much). A large page two areas
// share is counted once.
size_t AddrSpace::resident_pages() {
  size_t n = 0;
  uint64_t counted_to = 0;
  auto t = pgtbl_.modify();
  for (const Area& a : areas_) {
    t.walk_leaves(a.start(), a.end(), [&](VirtAddr at, PageTable::Entry& e, PageSize size) {
      if (e.is_present() && at.raw() >= counted_to) {
        n += page_table::bytes(size) / 4096;
        counted_to = at.raw() + page_table::bytes(size);
      }
      return true;
    });
  }
  return n;
}

size_t AddrSpace::mapped_bytes() const {
  size_t n = 0;
  for (const Area& a : areas_) n += a.size();
  return n;
}

bool AddrSpace::fault_past_end(VirtAddr vaddr, PagingFlags access) const {
  auto found = areas_.find(vaddr);
  if (found.is_none() || !found->flags().contains(access)) return false;
  return found->backend().past_end(vaddr);
}

namespace {

// Moves the leaf entries of [from, end) by delta bytes: each entry's bits go to the slot at
// its new address (tables made on the way), the old slot is cleared. Batches of 32: the
// walk of the old range never runs while the new slots are written. On NoMemory the
// entries moved so far stay at the new place (the caller moves them back).
KResult<void> move_leaves(PageTableMut& t, VirtAddr from, VirtAddr end, size_t delta,
                          VirtAddr* done) {
  struct Leaf {
    VirtAddr va;
    PageTable::Entry entry;
    PageSize size;
  };
  constexpr size_t kBatch = 32;
  Leaf batch[kBatch];
  VirtAddr cursor = from;
  *done = from;
  while (cursor < end) {
    size_t n = 0;
    t.walk_leaves(cursor, end, [&](VirtAddr va, PageTable::Entry& e, PageSize sz) {
      batch[n++] = Leaf{va, e, sz};
      return n < kBatch;
    });
    if (n == 0) break;
    for (size_t i = 0; i < n; ++i) {
      const Leaf& l = batch[i];
      const VirtAddr to = l.va + delta;
      bool placed = false;
      auto r = t.walk_slots(to, to + page_table::bytes(l.size), l.size,
                            [&](VirtAddr, PageTable::Entry& e) {
                              if (!e.is_unused()) return false;
                              e = l.entry;
                              placed = true;
                              return false;
                            });
      if (r.is_err() || !placed) return lib::Err(KErrorKind::NoMemory);
      t.flush(to);
      auto old = t.get_entry_mut(l.va);
      if (old.is_ok()) old->entry->clear();
      t.flush(l.va);
      *done = l.va + page_table::bytes(l.size);
    }
    cursor = *done;
  }
  *done = end;
  return lib::Ok();
}

}  // namespace

KResult<void> AddrSpace::move_range(VirtAddr from, size_t size, VirtAddr to,
                                    const WeakAddrSpace& self) {
  TRY(validate_region(from, size));
  TRY(validate_region(to, size));
  if (size == 0 || from == to) return lib::Ok();
  const VirtAddr end = from + size;
  const size_t delta = to - from;
  struct Piece {
    VirtAddr at;
    size_t len;
    PagingFlags flags;
    bool private_pages;
  };
  lib::Vec<Piece> pieces;
  lib::Vec<Backend> backends;
  for (auto it = areas_.from(from); it != areas_.end(); ++it) {
    const Area& a = *it;
    if (a.end() <= from) continue;
    if (a.start() >= end) break;
    const VirtAddr s = a.start() > from ? a.start() : from;
    const VirtAddr e = a.end() < end ? a.end() : end;
    const size_t page = a.backend().page_bytes();
    if (s.raw() % page != 0 || e.raw() % page != 0 || (s + delta).raw() % page != 0)
      return lib::Err(KErrorKind::InvalidInput);
    Backend b = TRY(a.backend().rebased(s, s + delta, self));
    const bool priv = b.kind() == Backend::Kind::Cow;
    if (pieces.try_push(Piece{s, size_t(e - s), a.flags(), priv}).is_err() ||
        backends.try_push(std::move(b)).is_err())
      return lib::Err(KErrorKind::NoMemory);
  }
  // The new areas first (the destination is free); shared and file pages fault in again.
  for (size_t i = 0; i < pieces.len(); ++i) {
    const Piece& p = pieces[i];
    auto r = areas_.map(Area(p.at + delta, p.len, p.flags, std::move(backends[i])), pgtbl_, false);
    if (r.is_err()) {
      (void)areas_.unmap(to, size, pgtbl_);
      return lib::Err(map_set_err(r.unwrap_err()));
    }
  }
  // The private pages move with their entries (their frame counts stay as they are).
  {
    auto t = pgtbl_.modify();
    for (size_t i = 0; i < pieces.len(); ++i) {
      const Piece& p = pieces[i];
      if (!p.private_pages) continue;
      VirtAddr done;
      auto r = move_leaves(t, p.at, p.at + p.len, delta, &done);
      if (r.is_ok()) continue;
      // Back to where they were: those slots' tables still exist.
      for (size_t j = 0; j <= i; ++j) {
        const Piece& q = pieces[j];
        if (!q.private_pages) continue;
        const VirtAddr q_end = j == i ? done : q.at + q.len;
        VirtAddr back;
        (void)move_leaves(t, q.at + delta, q_end + delta, size_t(0) - delta, &back);
      }
      t.finish();
      (void)areas_.unmap(to, size, pgtbl_);
      return r;
    }
  }
  // The old areas go; their private pages are no longer in their range.
  return areas_.unmap(from, size, pgtbl_).map_err(map_set_err);
}

bool AddrSpace::can_access_range(VirtAddr start, size_t size, PagingFlags access) const {
  auto end = start.add_checked(size);
  if (end.is_none() || areas_.is_empty()) return false;
  VirtAddr cursor = start;
  for (auto it = areas_.from(start); it != areas_.end(); ++it) {
    const Area& a = *it;
    if (a.end() <= cursor) continue;
    if (a.start() > cursor) return false;
    if (!a.flags().contains(access)) return false;
    if (a.end() >= *end) return true;
    cursor = a.end();
  }
  return false;
}

KResult<void> AddrSpace::write(VirtAddr start, lib::Slice<const uint8_t> bytes) {
  const size_t len = bytes.size();
  if (!(range_.start <= start && start < range_.end && size_t(range_.end - start) >= len)) {
    const KError e = KErrorKind::InvalidInput;
    KLOG_WARN_RATELIMITED(kTarget, "[{:?}] address out of range", e);
    return lib::Err(e);
  }
  size_t done = 0;
  VirtAddr page = start.floor_4k();
  while (done < len) {
    auto q = pgtbl_.query(page);
    if (q.is_err()) return lib::Err(KErrorKind::BadAddress);
    const size_t in_page = done == 0 ? start.rem_4k() : 0;
    size_t n = 4096 - in_page;
    if (n > len - done) n = len - done;
    uint8_t* dst = kplat::memory::p2v(q->paddr).as_mut_ptr() + in_page;
    kcpu::copy_bytes(dst, bytes.data() + done, n);
    done += n;
    page += 4096;
  }
  return lib::Ok();
}

KResult<void> AddrSpace::copy_mappings_from(const AddrSpace& other) {
  pgtbl_.modify().copy_from(other.pgtbl_, other.base(), other.size());
  return lib::Ok();
}

KResult<AddrSpaceRef> AddrSpace::try_clone() {
  auto pt = PageTable::try_new();
  if (pt.is_err()) return lib::Err(KErrorKind::NoMemory);
  auto made = AddrSpaceRef::try_make(AddrSpace(range_, std::move(*pt)));
  if (made.is_err()) return lib::Err(KErrorKind::NoMemory);
  AddrSpaceRef child = std::move(*made);
  const WeakAddrSpace weak_child = child.downgrade();
  {
    auto guard = child->lock();
    AddrSpace& c = *guard;
    c.self_ = weak_child;
    c.membarrier_registered_ = membarrier_registered_;
    auto old_t = pgtbl_.modify();
    for (Area& area : areas_) {
      auto b = [&] {
        auto new_t = c.pgtbl_.modify();
        return area.backend_mut().clone_map(area.va_range(), area.flags(), old_t, new_t,
                                            weak_child);
      }();
      if (b.is_err()) return lib::Err(b.unwrap_err());  // dropping the child unmaps its areas
      // A refused copy-on-write area still holds the references its pages took.
      const bool cow = b->kind() == Backend::Kind::Cow;
      Backend keep = cow ? Backend(*b) : Backend::new_linear(0);
      auto r = c.areas_.map(Area(area.start(), area.size(), area.flags(), std::move(*b)), c.pgtbl_,
                            false);
      if (r.is_err()) {
        if (cow) (void)keep.unmap(area.start(), area.size(), c.pgtbl_);
        return lib::Err(map_set_err(r.unwrap_err()));
      }
    }
  }
  return child;
}

lib::fmt::Result AddrSpace::fmt_debug(lib::fmt::Formatter& f) const {
  return f.debug_struct("AddrSpace")
      .field("va_range", range_)
      .field("page_table_root", pgtbl_.root_paddr())
      .field("areas", areas_)
      .finish();
}

}  // namespace memspace
