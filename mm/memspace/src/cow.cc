// The copy-on-write back end and its global frame table.
#include "klogger/klogger.h"
#include "kplat/memory.h"
#include "lib/once.h"
#include "lib/ordered_map.h"
#include "memspace/backend.h"

namespace memspace {

namespace {

constexpr const char* kTarget = "memspace::backend::cow";

using FrameRef = lib::Arc<FrameRefCnt>;

// Frame address → its count. Used only under its own lock; a frame's count is locked
// after the table lock is released, and drop_frame takes the table lock inside a frame's.
class FrameTableRefCount {
 public:
  // A new count of 1; NoMemory when the entry cannot be stored.
  KResult<void> init_frame(PhysAddr paddr) {
    if (table_.contains_key(paddr)) LIB_PANIC("initializing already referenced frame");
    auto count = FrameRef::try_make(uint8_t(1));
    if (count.is_err()) return lib::Err(KErrorKind::NoMemory);
    if (table_.try_insert(paddr, std::move(*count)).is_err()) return lib::Err(KErrorKind::NoMemory);
    return lib::Ok();
  }
  lib::Option<FrameRef> get_frame_ref(PhysAddr paddr) {
    auto r = table_.get(paddr);
    if (r.is_none()) return lib::None;
    return FrameRef(*r);
  }
  void remove_frame(PhysAddr paddr) {
    if (table_.remove(paddr).is_none()) LIB_PANIC("removing unreferenced frame");
  }
  size_t len() const { return table_.len(); }

 private:
  lib::OrderedMap<PhysAddr, FrameRef> table_;
};

using FrameTable = kspin::SpinNoIrq<FrameTableRefCount>;

// Built on first use and never destroyed.
constinit lib::Once<FrameTable*> FRAME_TABLE;

FrameTable& frame_table() {
  return *FRAME_TABLE.call_once([] { return new FrameTable(); });
}

// Another reference to the frame's count; BadAddress for a frame not in the table.
KResult<FrameRef> lookup_frame(PhysAddr paddr) {
  auto r = frame_table().lock()->get_frame_ref(paddr);
  if (r.is_none()) return lib::Err(KErrorKind::BadAddress);
  return std::move(*r);
}

// One mapping of the frame fewer; at 0 the frame leaves the table and is freed. The
// caller holds the frame's lock (count is its content).
void drop_frame(uint8_t& count, PhysAddr paddr, PageSize size) {
  if (count == 0) LIB_PANIC("dropping unreferenced frame");
  if (--count > 0) return;
  frame_table().lock()->remove_frame(paddr);
  dealloc_frame(paddr, size);
}

// Gives back one reference through the normal drop path.
void release_frame(PhysAddr paddr, PageSize size) {
  auto ref = lookup_frame(paddr);
  if (ref.is_err()) LIB_PANIC("removing unreferenced frame");
  auto count = (*ref)->lock();
  drop_frame(*count, paddr, size);
}

// A frame of size bytes entered in the table with count 1.
KResult<PhysAddr> alloc_new_frame(PageSize size, bool zeroed) {
  PhysAddr frame = TRY(alloc_frame(zeroed, size));
  auto r = frame_table().lock()->init_frame(frame);
  if (r.is_err()) {
    dealloc_frame(frame, size);
    return lib::Err(r.unwrap_err());
  }
  return frame;
}

void assert_page_size(PageSize found, PageSize expected) {
  if (found != expected) LIB_PANIC("assertion `left == right` failed: page sizes differ");
}

}  // namespace

lib::Option<uint8_t> frame_ref_count(PhysAddr frame) {
  auto r = frame_table().lock()->get_frame_ref(frame);
  if (r.is_none()) return lib::None;
  return *(*r)->lock();
}

size_t frame_table_len() { return frame_table().lock()->len(); }

KResult<void> CowBackend::map(VirtAddrRange range, PagingFlags flags, PageTableMut&) {
  KLOG_DEBUG(kTarget, "Cow::map: {:?} {:?}", range, flags);
  return lib::Ok();
}

KResult<void> CowBackend::unmap(VirtAddrRange range, PageTableMut& t) {
  KLOG_DEBUG(kTarget, "Cow::unmap: {:?}", range);
  auto it = TRY(pages_in(range, size));
  for (auto v = it.next(); v.is_some(); v = it.next()) {
    auto e = t.get_entry_mut(*v);
    if (e.is_err()) continue;
    auto* entry = e->entry;
    if (!entry->is_present()) {
      entry->clear();
      continue;
    }
    assert_page_size(e->size, size);
    const PhysAddr frame = entry->paddr();
    entry->clear();
    t.flush(*v);
    FrameRef ref = TRY(lookup_frame(frame));
    auto count = ref->lock();
    drop_frame(*count, frame, size);
  }
  return lib::Ok();
}

KResult<void> CowBackend::alloc_new_at(VirtAddr vaddr, PagingFlags flags, PageTableMut& t) {
  const PhysAddr frame = TRY(alloc_new_frame(size, true));
  const size_t page = page_table::bytes(size);
  if (file.is_some()) {
    const size_t in_page = start > vaddr ? start - vaddr : 0;
    uint64_t pos = file->pos + (vaddr > start ? vaddr - start : 0);
    size_t len = page - in_page;
    if (file->end.is_some()) {
      const uint64_t avail = *file->end > pos ? *file->end - pos : 0;
      if (avail < len) len = size_t(avail);
    }
    uint8_t* dst = kplat::memory::p2v(frame).as_mut_ptr() + in_page;
    size_t done = 0;
    while (done < len) {
      auto n = file->source->read_at(lib::Slice<uint8_t>(dst + done, len - done), pos + done);
      if (n.is_err()) {
        release_frame(frame, size);
        return lib::Err(n.unwrap_err());
      }
      if (*n == 0) break;  // end of file: the rest stays zero
      done += *n;
    }
  }
  auto m = t.map(vaddr, frame, size, flags);
  if (m.is_err()) {
    release_frame(frame, size);
    return lib::Err(map_paging_err(m.unwrap_err()));
  }
  return lib::Ok();
}

KResult<void> CowBackend::cow_fault(VirtAddr vaddr, PhysAddr old, PagingFlags flags,
                                    PageTableMut& t) {
  FrameRef ref = TRY(lookup_frame(old));
  auto count = ref->lock();
  auto e = t.get_entry_mut(vaddr);
  if (e.is_err()) return lib::Err(map_paging_err(e.unwrap_err()));
  auto* entry = e->entry;
  if (!entry->is_present()) return lib::Err(KErrorKind::InvalidInput);
  switch (*count) {
    case 0:
      LIB_PANIC("invalid frame reference count");
    case 1:
      // The only mapping: write access comes back, no copy.
      entry->set_flags(flags, page_table::is_huge(size));
      t.flush(vaddr);
      return lib::Ok();
    default: {
      const PhysAddr copy = TRY(alloc_new_frame(size, false));
      __builtin_memcpy(kplat::memory::p2v(copy).as_mut_ptr(), kplat::memory::p2v(old).as_ptr(),
                       page_table::bytes(size));
      entry->set_paddr(copy);
      entry->set_flags(flags, page_table::is_huge(size));
      t.flush(vaddr);
      drop_frame(*count, old, size);
      return lib::Ok();
    }
  }
}

KResult<Populated> CowBackend::populate(VirtAddrRange range, PagingFlags flags, PagingFlags access,
                                        PageTableMut& t) {
  auto it = TRY(pages_in(range, size));
  size_t count = 0;
  for (auto v = it.next(); v.is_some(); v = it.next()) {
    auto q = t.query(*v);
    if (q.is_err()) {
      if (q.unwrap_err() != PtError::NotMapped) return lib::Err(KErrorKind::BadAddress);
      TRY(alloc_new_at(*v, flags, t));
      ++count;
      continue;
    }
    assert_page_size(q->size, size);
    if (!access.contains(PagingFlags::WRITE) || q->flags.contains(PagingFlags::WRITE)) {
      if (q->flags.contains(access)) ++count;
      continue;
    }
    TRY(cow_fault(*v, q->paddr, flags, t));
    ++count;
  }
  return Populated{count, lib::None};
}

KResult<void> CowBackend::share_page(VirtAddr vaddr, PhysAddr frame, PagingFlags ro,
                                     PageTableMut& old_t, PageTableMut& new_t) {
  FrameRef ref = TRY(lookup_frame(frame));
  auto count = ref->lock();
  if (*count == 0) LIB_PANIC("referencing unreferenced frame");
  if (*count == MAX_FRAME_REFS) {
    KLOG_WARN(kTarget, "frame reference count overflow");
    return lib::Err(KErrorKind::NoMemory);
  }
  ++*count;
  auto e = old_t.get_entry_mut(vaddr);
  if (e.is_err() || !e->entry->is_present()) {
    drop_frame(*count, frame, size);
    return lib::Err(e.is_err() ? map_paging_err(e.unwrap_err()) : KError(KErrorKind::InvalidInput));
  }
  e->entry->set_flags(ro, page_table::is_huge(size));
  old_t.flush(vaddr);
  auto m = new_t.map(vaddr, frame, size, ro);
  if (m.is_err()) {
    drop_frame(*count, frame, size);
    return lib::Err(map_paging_err(m.unwrap_err()));
  }
  return lib::Ok();
}

KResult<Backend> CowBackend::clone_map(VirtAddrRange range, PagingFlags flags, PageTableMut& old_t,
                                       PageTableMut& new_t) {
  const PagingFlags ro = flags - PagingFlags::WRITE;
  auto it = TRY(pages_in(range, size));
  for (auto v = it.next(); v.is_some(); v = it.next()) {
    auto q = old_t.query(*v);
    KResult<void> r = lib::Ok();
    if (q.is_err()) {
      if (q.unwrap_err() == PtError::NotMapped) continue;  // the child faults it in itself
      r = lib::Err(KErrorKind::BadAddress);
    } else {
      assert_page_size(q->size, size);
      r = share_page(*v, q->paddr, ro, old_t, new_t);
    }
    if (r.is_err()) {
      // Give back what this area's earlier pages took; the parent's entries stay
      // read-only (a later write finds count 1 and restores write access).
      const size_t step = page_table::bytes(size);
      for (VirtAddr u = range.start; u < *v; u += step) {
        auto gone = new_t.unmap(u);
        if (gone.is_ok()) release_frame(gone->paddr, size);
      }
      return lib::Err(r.unwrap_err());
    }
  }
  return Backend(CowBackend(*this));
}

}  // namespace memspace
