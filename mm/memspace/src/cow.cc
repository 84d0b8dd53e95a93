// The copy-on-write back end and its per-frame reference counts.
#include <atomic>

#include "kalloc/kalloc.h"
#include "kcpu/bulk.h"
#include "klogger/klogger.h"
#include "kplat/memory.h"
#include "lib/once.h"
#include "memspace/aspace.h"
#include "memspace/backend.h"

namespace memspace {

namespace {

constexpr const char* kTarget = "memspace::backend::cow";

// One count per physical frame below the end of RAM, indexed by frame number: the number
// of copy-on-write entries mapping the frame, 0 for a frame that is not counted. Built
// once from the RAM regions and never freed, so a fault or a fork neither allocates nor
// searches. A count is changed only by atomic operations: two spaces sharing a frame are
// locked separately.
struct FrameCounts {
  std::atomic<uint16_t>* counts;
  size_t frames;
  std::atomic<size_t> live;  // frames with a count
};

constinit lib::Once<FrameCounts*> FRAME_COUNTS;
constinit std::atomic<uint16_t> FRAME_REF_LIMIT{MAX_FRAME_REFS};

FrameCounts* build_frame_counts() {
  size_t end = 0;
  for (const auto& r : kplat::memory::ram_regions())
    if (r.end() > end) end = r.end();
  const size_t frames = end / 4096;
  const size_t pages = (frames * sizeof(std::atomic<uint16_t>) + 4095) / 4096;
  auto mem =
      kalloc::global_allocator().alloc_pages(pages ? pages : 1, 4096, kalloc::UsageKind::Global);
  if (mem.is_err()) LIB_PANIC("no memory for the frame reference counts");
  auto* counts = reinterpret_cast<std::atomic<uint16_t>*>(*mem);
  kcpu::fill_bytes(counts, 0, pages * 4096);
  return new FrameCounts{counts, frames, {0}};
}

FrameCounts& frame_counts() { return *FRAME_COUNTS.call_once(build_frame_counts); }

// The count of a frame; nullptr for an address beyond RAM.
std::atomic<uint16_t>* count_of(PhysAddr frame) {
  FrameCounts& fc = frame_counts();
  const size_t n = frame.raw() / 4096;
  return n < fc.frames ? &fc.counts[n] : nullptr;
}

// The count of a frame that must be counted; BadAddress otherwise.
KResult<std::atomic<uint16_t>*> counted(PhysAddr frame) {
  auto* c = count_of(frame);
  if (c == nullptr || c->load(std::memory_order_relaxed) == 0)
    return lib::Err(KErrorKind::BadAddress);
  return c;
}

// One mapping of the frame fewer; at 0 the frame is freed.
void drop_frame(std::atomic<uint16_t>& count, PhysAddr paddr, PageSize size) {
  const uint16_t before = count.fetch_sub(1, std::memory_order_acq_rel);
  if (before == 0) LIB_PANIC("dropping unreferenced frame");
  if (before > 1) return;
  frame_counts().live.fetch_sub(1, std::memory_order_relaxed);
  dealloc_frame(paddr, size);
}

// Gives back one reference of a counted frame.
void release_frame(PhysAddr paddr, PageSize size) {
  auto c = counted(paddr);
  if (c.is_err()) LIB_PANIC("removing unreferenced frame");
  drop_frame(**c, paddr, size);
}

// A frame of size bytes with count 1.
KResult<PhysAddr> alloc_new_frame(PageSize size, bool zeroed) {
  PhysAddr frame = TRY(alloc_frame(zeroed, size));
  auto* c = count_of(frame);
  if (c == nullptr) LIB_PANIC("frame beyond the end of RAM");
  uint16_t expected = 0;
  if (!c->compare_exchange_strong(expected, 1, std::memory_order_acq_rel))
    LIB_PANIC("initializing already referenced frame");
  frame_counts().live.fetch_add(1, std::memory_order_relaxed);
  return frame;
}

// A frame of size bytes with count 1 holding a copy of frame `from`.
KResult<PhysAddr> copy_of_frame(PhysAddr from, PageSize size) {
  const PhysAddr copy = TRY(alloc_new_frame(size, false));
  uint8_t* dst = kplat::memory::p2v(copy).as_mut_ptr();
  const uint8_t* src = kplat::memory::p2v(from).as_ptr();
  for (size_t off = 0; off < page_table::bytes(size); off += kcpu::kBulkPageSize)
    kcpu::copy_page(dst + off, src + off);
  return copy;
}

// A leaf of an area: of the area's page size, or 4 KiB in a large page's slot that got
// small pages.
void assert_page_size(PageSize found, PageSize area) {
  if (found != area && found != PageSize::Size4K)
    LIB_PANIC("assertion `left == right` failed: page sizes differ");
}

// A present entry of a file-backed area whose frame has no count maps a page-cache frame
// (read-only; the cache owns it).
bool is_cache_frame(const lib::Option<CowFile>& file, PhysAddr frame) {
  if (file.is_none() || file->cache.is_none()) return false;
  auto* c = count_of(frame);
  return c != nullptr && c->load(std::memory_order_acquire) == 0;
}

// Registered with the page cache for one private mapping in one address space; keeps
// neither alive. Like the shared mappings' listener it refuses while the space is locked
// (its entries cannot be examined then) or being torn down.
class CowEvictListener final : public EvictListener {
 public:
  CowEvictListener(lib::Weak<CowCache> cache, WeakAddrSpace space)
      : cache_(std::move(cache)), space_(std::move(space)) {}

  bool on_evict(uint32_t n, PageCache& page) override {
    auto cache = cache_.upgrade();
    if (cache.is_none()) return true;  // every area of the mapping is gone, and its entries
    auto space = space_.upgrade();
    if (space.is_none()) return false;
    // A page wholly past the file's end leaves by truncation: the private copies of it go
    // too, so that an access is a bus error.
    const lib::Option<uint64_t> len = (*cache)->cache.file_len();
    const bool past_end = len.is_some() && uint64_t(n) * 4096 >= ((*len + 4095) & ~uint64_t(4095));
    auto guard = (*space)->try_lock();
    if (guard.is_none()) return false;
    CowBackend::on_evict(*cache, n, page.paddr(), past_end, **guard);
    return true;
  }

 private:
  lib::Weak<CowCache> cache_;
  WeakAddrSpace space_;
};

}  // namespace

CowCache::~CowCache() {
  const size_t h = handle.load(std::memory_order_acquire);
  if (h != 0) cache.remove_evict_listener(h);
}

bool CowBackend::attach(const WeakAddrSpace& space) const {
  if (file.is_none() || file->cache.is_none()) return false;
  CowCache& c = **file->cache;
  if (c.handle.load(std::memory_order_acquire) != 0) return true;
  auto listener = lib::Box<CowEvictListener>::try_make(file->cache->downgrade(), space);
  if (listener.is_err()) return false;
  const size_t h = c.cache.add_evict_listener(lib::Box<EvictListener>(std::move(*listener)));
  if (h == 0) return false;
  c.handle.store(h, std::memory_order_release);
  return true;
}

void CowBackend::on_evict(const lib::Arc<CowCache>& cache, uint32_t n, PhysAddr frame,
                          bool past_end, AddrSpace& space) {
  const uint64_t at = uint64_t(n) * 4096;
  // Every piece of the mapping (split by mprotect, moved by mremap) knows its own start.
  for (const Area& a : space.areas()) {
    auto cow = a.backend().as_cow();
    if (cow.is_none() || cow->file.is_none() || cow->file->cache.is_none() ||
        !lib::Arc<CowCache>::ptr_eq(*cow->file->cache, cache) || at < cow->file->pos)
      continue;
    const uint64_t off = at - cow->file->pos;
    if (off >= a.end() - cow->start) continue;
    const VirtAddr va = cow->start + size_t(off);
    if (!va.aligned_4k() || va < a.start()) continue;
    auto t = space.page_table_mut().modify();
    auto e = t.get_entry_mut(va);
    if (e.is_err()) continue;
    if (!e->entry->is_present()) continue;
    const PhysAddr mapped = e->entry->paddr();
    if (is_cache_frame(cow->file, mapped)) {
      if (mapped != frame) continue;
      e->entry->clear();
      t.flush(va);
      t.finish();
    } else if (past_end) {
      auto c = counted(mapped);
      if (c.is_err()) continue;
      e->entry->clear();
      t.flush(va);
      t.finish();
      drop_frame(**c, mapped, PageSize::Size4K);
    }
  }
}

void init_frame_counts() { (void)frame_counts(); }

lib::Option<uint16_t> frame_ref_count(PhysAddr frame) {
  auto* c = count_of(frame);
  if (c == nullptr) return lib::None;
  const uint16_t n = c->load(std::memory_order_relaxed);
  if (n == 0) return lib::None;
  return n;
}

void set_frame_ref_limit(uint16_t limit) {
  FRAME_REF_LIMIT.store(limit < MAX_FRAME_REFS ? limit : MAX_FRAME_REFS, std::memory_order_relaxed);
}

size_t frame_table_len() { return frame_counts().live.load(std::memory_order_relaxed); }

KResult<void> CowBackend::map(VirtAddrRange range, PagingFlags flags, PageTableMut&) {
  KLOG_DEBUG(kTarget, "Cow::map: {:?} {:?}", range, flags);
  return lib::Ok();
}

KResult<void> CowBackend::unmap(VirtAddrRange range, PageTableMut& t) {
  KLOG_DEBUG(kTarget, "Cow::unmap: {:?}", range);
  (void)TRY(pages_in(range, size));
  KResult<void> r = lib::Ok();
  FrameCounts& fc = frame_counts();
  // An ending process's space is no longer loaded: its pages record no invalidations (see
  // `PageTableMut::loaded`). An uncounted frame of a file area is the cache's.
  const bool record = t.loaded();
  const bool cache_frames = file.is_some() && file->cache.is_some();
  t.walk_leaves(range.start, range.end, [&](VirtAddr va, PtEntry& e, PageSize found) {
    if (!e.is_present()) {
      e.clear();
      return true;
    }
    assert_page_size(found, size);
    const size_t n = e.paddr().raw() / 4096;
    e.clear();
    if (record) t.flush(va);
    if (n < fc.frames) {
      std::atomic<uint16_t>& count = fc.counts[n];
      // A counted frame is a private page; the last reference frees it.
      if (count.load(std::memory_order_acquire) != 0) {
        drop_frame(count, PhysAddr(n * 4096), found);
        return true;
      }
      if (cache_frames) return true;
    }
    r = lib::Err(KErrorKind::BadAddress);
    return false;
  });
  if (!record && t.loaded()) t.flush_all();
  return r;
}

bool CowBackend::past_end(VirtAddr vaddr) const {
  // Only mapped files have a length that ends the mapping; a program image's segment
  // (bounded by `end`) is zero past its file part.
  if (file.is_none() || file->end.is_some()) return false;
  const lib::Option<uint64_t> len = file->source->len();
  if (len.is_none() || vaddr < start) return false;
  const uint64_t pos = file->pos + (vaddr.floor_4k() - start);
  return pos >= ((*len + 4095) & ~uint64_t(4095));
}

bool CowBackend::map_cached(VirtAddr vaddr, PagingFlags flags, PtEntry& e, PageTableMut& t) {
  if (file.is_none() || file->cache.is_none() || size != PageSize::Size4K || vaddr < start)
    return false;
  CowCache& c = **file->cache;
  // Without the listener nothing would remove the entry before the cache frees the frame.
  if (c.handle.load(std::memory_order_acquire) == 0) return false;
  const uint64_t pos = file->pos + (vaddr - start);
  if (pos % 4096 != 0 || (pos >> 12) > UINT32_MAX) return false;
  // A page that ends the file part of a program segment is zero past it: copied.
  if (file->end.is_some() && pos + 4096 > *file->end) return false;
  bool mapped = false;
  auto r =
      c.cache.with_page_or_insert(uint32_t(pos >> 12), [&](PageCache& page, lib::Option<uint32_t>) {
        // A frame without a count only (one the cache got back from a copy-on-write mapping
        // has none either; a counted one would be mistaken for a private page).
        auto* count = count_of(page.paddr());
        if (count == nullptr || count->load(std::memory_order_acquire) != 0) return;
        t.set_leaf(vaddr, e, page.paddr(), size, flags - PagingFlags::WRITE);
        mapped = true;
      });
  return r.is_ok() && mapped;
}

KResult<void> CowBackend::alloc_new_at(VirtAddr vaddr, PageSize size, PagingFlags flags,
                                       PagingFlags access, PtEntry& e, PageTableMut& t) {
  if (past_end(vaddr)) return lib::Err(KErrorKind::BadAddress);
  // A read maps the cached page itself; the first write copies it.
  if (!access.contains(PagingFlags::WRITE) && map_cached(vaddr, flags, e, t)) return lib::Ok();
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
  t.set_leaf(vaddr, e, frame, size, flags);
  return lib::Ok();
}

KResult<void> CowBackend::cow_fault(VirtAddr vaddr, PageSize size, PtEntry& e, PagingFlags flags,
                                    PageTableMut& t) {
  const PhysAddr old = e.paddr();
  // A page of the file's cache has no count: the write always gets a private copy.
  std::atomic<uint16_t>* count = nullptr;
  if (!is_cache_frame(file, old)) {
    count = TRY(counted(old));
    // A count of 1 cannot grow meanwhile: only a fork of this space (whose lock the caller
    // holds) shares the frame again.
    if (count->load(std::memory_order_acquire) == 1) {
      // The only mapping: write access comes back, no copy.
      e.set_flags(flags, page_table::is_huge(size));
      t.flush(vaddr);
      return lib::Ok();
    }
  }
  const PhysAddr copy = TRY(copy_of_frame(old, size));
  e.set_paddr(copy);
  e.set_flags(flags, page_table::is_huge(size));
  t.flush(vaddr);
  if (count != nullptr) drop_frame(*count, old, size);
  return lib::Ok();
}

KResult<void> CowBackend::touch(VirtAddr vaddr, PageSize page, PtEntry& e, PagingFlags flags,
                                PagingFlags access, PageTableMut& t, size_t& count) {
  if (!e.is_present()) return lib::Err(KErrorKind::InvalidInput);  // left behind without access
  const PagingFlags have = e.flags();
  if (!access.contains(PagingFlags::WRITE) || have.contains(PagingFlags::WRITE)) {
    if (have.contains(access)) ++count;
    return lib::Ok();
  }
  TRY(cow_fault(vaddr, page, e, flags, t));
  ++count;
  return lib::Ok();
}

KResult<void> CowBackend::populate_small(VirtAddrRange range, PagingFlags flags, PagingFlags access,
                                         PageTableMut& t, size_t& count) {
  KResult<void> r = lib::Ok();
  auto walked =
      t.walk_slots(range.start, range.end, PageSize::Size4K, [&](VirtAddr va, PtEntry& e) {
        if (e.is_unused()) {
          r = alloc_new_at(va, PageSize::Size4K, flags, access, e, t);
          if (r.is_ok()) ++count;
        } else {
          r = touch(va, PageSize::Size4K, e, flags, access, t, count);
        }
        return r.is_ok();
      });
  if (walked.is_err()) {
    return lib::Err(map_walk_err(walked.unwrap_err()));
  }
  return r;
}

KResult<Populated> CowBackend::populate_around(VirtAddrRange range, PagingFlags flags,
                                               PageTableMut& t) {
  (void)TRY(pages_in(range, PageSize::Size4K));
  // The frames of the cached whole file pages of the range, by slot (0: none). They stay
  // in the cache after its lock is dropped: the registered listener refuses to let a page
  // go while the space, locked by the caller, cannot be examined.
  constexpr size_t kMaxRun = 64;
  uint64_t frames[kMaxRun] = {};
  const size_t pages = (range.end - range.start) / 4096;
  if (file.is_some() && file->cache.is_some() && range.start >= start && pages <= kMaxRun &&
      (**file->cache).handle.load(std::memory_order_acquire) != 0) {
    const uint64_t pos = file->pos + (range.start - start);
    // A page that ends the file part of a program segment is zero past it: copied.
    uint64_t whole = pages;
    if (file->end.is_some()) whole = *file->end > pos ? (*file->end - pos) / 4096 : 0;
    if (whole > pages) whole = pages;
    if (pos % 4096 == 0 && (pos >> 12) + whole <= uint64_t(UINT32_MAX) + 1 && whole != 0) {
      const uint32_t first = uint32_t(pos >> 12);
      auto found = [&](uint32_t n, PageCache& page) {
        // A frame without a count only, as map_cached takes it.
        auto* c = count_of(page.paddr());
        if (c != nullptr && c->load(std::memory_order_acquire) == 0)
          frames[n - first] = page.paddr().raw();
      };
      (void)(**file->cache).cache.ops()->with_cached_pages(first, uint32_t(whole), found);
    }
  }
  size_t count = 0;
  KResult<void> r = lib::Ok();
  auto walked =
      t.walk_slots(range.start, range.end, PageSize::Size4K, [&](VirtAddr va, PtEntry& e) {
        if (!e.is_unused()) return true;
        const uint64_t frame = frames[(va - range.start) / 4096];
        if (frame != 0) {
          t.set_leaf(va, e, PhysAddr(frame), size, flags - PagingFlags::WRITE);
        } else {
          r = alloc_new_at(va, PageSize::Size4K, flags, PagingFlags::READ, e, t);
          if (r.is_err()) return false;
        }
        ++count;
        return true;
      });
  if (walked.is_err()) {
    return lib::Err(map_walk_err(walked.unwrap_err()));
  }
  TRY(r);
  return Populated{count, lib::None, lib::None};
}

KResult<Populated> CowBackend::populate(VirtAddrRange range, PagingFlags flags, PagingFlags access,
                                        PageTableMut& t) {
  (void)TRY(pages_in(range, PageSize::Size4K));
  if (!page_table::is_huge(size)) {
    size_t count = 0;
    TRY(populate_small(range, flags, access, t, count));
    return Populated{count, lib::None, lib::None};
  }
  // Large pages: the slots met by range (the area's bounds are aligned to them).
  const size_t page = page_table::bytes(size);
  size_t count = 0;
  KResult<void> r = lib::Ok();
  auto walked = t.walk_slots(range.start.floor_align(page), range.end.ceil_align(page), size,
                             [&](VirtAddr va, PtEntry& e) {
                               (void)t.clear_empty_table(va, e, size);
                               if (e.is_unused()) {
                                 r = alloc_new_at(va, size, flags, access, e, t);
                                 if (r.is_ok()) {
                                   ++count;
                                   return true;
                                 }
                                 // No free run of frames for the large page: small pages, as many
                                 // as asked for.
                                 if (r.unwrap_err() != KErrorKind::NoMemory) return false;
                               } else if (!e.is_present() || e.is_huge()) {
                                 r = touch(va, size, e, flags, access, t, count);
                                 return r.is_ok();
                               }
                               // A table of small pages in the slot.
                               const VirtAddr lo = va > range.start ? va : range.start;
                               const VirtAddr hi = va + page < range.end ? va + page : range.end;
                               r = populate_small(VirtAddrRange(lo, hi), flags, access, t, count);
                               return r.is_ok();
                             });
  if (walked.is_err()) {
    return lib::Err(map_walk_err(walked.unwrap_err()));
  }
  TRY(r);
  return Populated{count, lib::None, lib::None};
}

KResult<void> CowBackend::copy_page_to(VirtAddr vaddr, PageSize size, PhysAddr frame,
                                       PagingFlags flags, PageTableMut& new_t,
                                       PageTableMut::LeafCursor& at) {
  const PhysAddr copy = TRY(copy_of_frame(frame, size));
  auto m = new_t.map_at(at, vaddr, copy, size, flags);
  if (m.is_err()) {
    release_frame(copy, size);
    return lib::Err(map_paging_err(m.unwrap_err()));
  }
  return lib::Ok();
}

KResult<void> CowBackend::share_page(VirtAddr vaddr, PageSize size, PtEntry& e, PagingFlags flags,
                                     PageTableMut& old_t, PageTableMut& new_t,
                                     PageTableMut::LeafCursor& at) {
  const PagingFlags ro = flags - PagingFlags::WRITE;
  const PhysAddr frame = e.paddr();
  if (is_cache_frame(file, frame)) {
    // The child maps the cache's page too when its listener is registered; else a copy.
    const bool shared =
        file->cache.is_some() && (*file->cache)->handle.load(std::memory_order_acquire) != 0;
    if (!shared) return copy_page_to(vaddr, size, frame, ro, new_t, at);
    auto m = new_t.map_at(at, vaddr, frame, size, ro);
    if (m.is_err()) return lib::Err(map_paging_err(m.unwrap_err()));
    return lib::Ok();
  }
  auto* count = TRY(counted(frame));
  uint16_t n = count->load(std::memory_order_relaxed);
  do {
    if (n == 0) LIB_PANIC("referencing unreferenced frame");
    // At the sharing limit the new space gets a private copy instead; the old entry stays.
    if (n >= FRAME_REF_LIMIT.load(std::memory_order_relaxed))
      return copy_page_to(vaddr, size, frame, flags, new_t, at);
  } while (!count->compare_exchange_weak(n, uint16_t(n + 1), std::memory_order_acq_rel));
  e.set_flags(ro, page_table::is_huge(size));
  old_t.flush(vaddr);
  auto m = new_t.map_at(at, vaddr, frame, size, ro);
  if (m.is_err()) {
    drop_frame(*count, frame, size);
    return lib::Err(map_paging_err(m.unwrap_err()));
  }
  return lib::Ok();
}

KResult<Backend> CowBackend::clone_map(VirtAddrRange range, PagingFlags flags, PageTableMut& old_t,
                                       PageTableMut& new_t, const WeakAddrSpace& new_space) {
  (void)TRY(pages_in(range, size));
  // The child's mapping has its own cache handle, registered for the child's space before
  // any cached page is mapped there.
  CowBackend child(*this);
  if (child.file.is_some() && child.file->cache.is_some()) {
    child.file->cache = lib::None;
    auto made = lib::Arc<CowCache>::try_make(CachedFile((*file->cache)->cache));
    if (made.is_ok()) {
      child.file->cache = std::move(*made);
      if (!child.attach(new_space)) child.file->cache = lib::None;
    }
  }
  KResult<void> r = lib::Ok();
  VirtAddr failed_at = range.end;
  PageTableMut::LeafCursor at;
  FrameCounts& fc = frame_counts();
  const uint16_t limit = FRAME_REF_LIMIT.load(std::memory_order_relaxed);
  const PagingFlags ro = flags - PagingFlags::WRITE;
  const PtEntry ro_entry = PtEntry::new_page(PhysAddr(), ro, false);
  // Only the resident pages are visited; the child faults the others in itself.
  old_t.walk_leaves(range.start, range.end, [&](VirtAddr va, PtEntry& e, PageSize found) {
    if (!e.is_present()) return true;
    assert_page_size(found, size);
    // The common case inline: a private 4 KiB frame (counted) below the sharing limit is
    // shared read-only; the new table's slot was empty, so it needs no invalidation.
    const PhysAddr frame = e.paddr();
    const size_t n = frame.raw() / 4096;
    if (found == PageSize::Size4K && n < fc.frames) {
      std::atomic<uint16_t>& count = fc.counts[n];
      uint16_t v = count.load(std::memory_order_relaxed);
      if (v != 0 && v < limit &&
          count.compare_exchange_strong(v, uint16_t(v + 1), std::memory_order_acq_rel)) {
        auto slot = new_t.slot_at(at, va);
        if (slot.is_err() || !(*slot)->is_unused()) {
          drop_frame(count, frame, found);
          r = lib::Err(slot.is_err() ? map_paging_err(slot.unwrap_err())
                                     : map_paging_err(page_table::PtError::AlreadyMapped));
          failed_at = va;
          return false;
        }
        e.set_flags_from(ro_entry);
        old_t.flush(va);
        **slot = e;
        return true;
      }
    }
    if (is_cache_frame(file, frame) && child.file->cache.is_none()) {
      r = copy_page_to(va, found, frame, ro, new_t, at);
    } else {
      r = share_page(va, found, e, flags, old_t, new_t, at);
    }
    if (r.is_err()) failed_at = va;
    return r.is_ok();
  });
  if (r.is_err()) {
    // Give back what this area's earlier pages took; the parent's entries stay
    // read-only (a later write finds count 1 and restores write access).
    new_t.walk_leaves(range.start, failed_at, [&](VirtAddr va, PtEntry& e, PageSize found) {
      if (e.is_present()) {
        const PhysAddr frame = e.paddr();
        e.clear();
        new_t.flush(va);
        if (!is_cache_frame(child.file, frame)) release_frame(frame, found);
      }
      return true;
    });
    return lib::Err(r.unwrap_err());
  }
  return Backend(std::move(child));
}

}  // namespace memspace
