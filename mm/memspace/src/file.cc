// The file-backed back end: shared file mappings over the file's page cache.
#include "klogger/klogger.h"
#include "memspace/aspace.h"
#include "memspace/backend.h"

namespace memspace {

namespace {

// Maps file pages into an address space lazily. A mapping starts with no page table entries;
// populate fills them from the page cache on demand and, for files not held in memory, keeps them
// read-only until a first write marks the page dirty. Each mapping is tied to one space through a
// listener registered with the cache, so eviction can clear the matching entry. Pages evicted
// while populate itself runs are collected and handed back as a PostPopulate, whose run clears
// their entries later with the whole space at hand.
constexpr const char* kTarget = "memspace::backend::file";

// Registered with the page cache for one mapping in one address space. It keeps neither
// alive. It answers whether the evicted page may leave the cache: it may when it is not
// mapped through this mapping in that space (anymore); it may not while the space is
// locked by someone (its entries cannot be examined then) or is being torn down.
class FileEvictListener final : public EvictListener {
 public:
  FileEvictListener(lib::Weak<FileBackendInner> inner, WeakAddrSpace space)
      : inner_(std::move(inner)), space_(std::move(space)) {}

  bool on_evict(uint32_t page_number, PageCache&) override {
    auto inner = inner_.upgrade();
    if (inner.is_none()) return true;  // every area of the mapping is gone, and its entries
    if (page_number < (*inner)->offset_page) return true;  // never mapped through it
    auto space = space_.upgrade();
    if (space.is_none()) return false;  // the space is being destroyed: its entries still exist
    // Waiting here could deadlock if the thread that causes the eviction already holds this
    // space's lock. The guard lives until the call below returns, so the areas and entries cannot
    // change meanwhile.
    auto guard = (*space)->try_lock();
    if (guard.is_none()) return false;
    return FileBackend::on_evict(*inner, page_number, **guard);
  }

 private:
  lib::Weak<FileBackendInner> inner_;
  WeakAddrSpace space_;
};

}  // namespace

FileBackendInner::FileBackendInner(VirtAddr start_, CachedFile cache_, uint8_t flags_,
                                   uint32_t offset_page_)
    : start(start_), cache(std::move(cache_)), flags(flags_), offset_page(offset_page_) {}

// A handle of 0 means registration never succeeded, so there is nothing to remove.
FileBackendInner::~FileBackendInner() {
  const size_t h = handle.load(std::memory_order_acquire);
  if (h != 0) cache.remove_evict_listener(h);
}

KResult<FileBackend> FileBackend::create(VirtAddr start, CachedFile cache, uint8_t file_flags,
                                         uint64_t offset, const WeakAddrSpace& space) {
  auto inner = lib::Arc<FileBackendInner>::try_make(start, std::move(cache), file_flags,
                                                    uint32_t(offset / 4096));
  if (inner.is_err()) return lib::Err(KErrorKind::NoMemory);
  // On failure the new inner is dropped with its handle still 0, and its destructor leaves the
  // cache's listeners alone.
  TRY(register_listener(*inner, space));
  return FileBackend(std::move(*inner));
}

KResult<void> FileBackend::register_listener(const lib::Arc<FileBackendInner>& inner,
                                             const WeakAddrSpace& space) {
  if (inner->handle.load(std::memory_order_acquire) != 0) LIB_PANIC("Listener already registered");
  // The listener gets only a weak reference: the inner holds the cache, which holds the listener,
  // so a strong one would form a cycle and the destructor that unregisters it would never run.
  auto listener = lib::Box<FileEvictListener>::try_make(inner.downgrade(), space);
  if (listener.is_err()) return lib::Err(KErrorKind::NoMemory);
  const size_t h = inner->cache.add_evict_listener(lib::Box<EvictListener>(std::move(*listener)));
  if (h == 0) return lib::Err(KErrorKind::NoMemory);
  inner->handle.store(h, std::memory_order_release);
  return lib::Ok();
}

// Returns true when the page may leave the cache, having cleared its entry if there was one. The
// caller must hold the space exclusively.
bool FileBackend::on_evict(const lib::Arc<FileBackendInner>& inner, uint32_t n, AddrSpace& space) {
  if (n < inner->offset_page) return true;
  // With start 0x10000 and offset_page 3, file page 5 lies at 0x10000 + 2 * 4096 = 0x12000.
  const VirtAddr vaddr = inner->start + size_t(n - inner->offset_page) * 4096;
  auto area = space.find_area(vaddr);
  if (area.is_none()) return true;
  auto file = area->backend().as_file();
  // Another mapping may have taken this address since, even one of the same file; its entry must
  // not be cleared, so identity of the inner decides.
  if (file.is_none() || !lib::Arc<FileBackendInner>::ptr_eq(file->inner(), inner)) return true;
  auto t = space.page_table_mut().modify();
  auto e = t.get_entry_mut(vaddr);
  if (e.is_err()) {
    if (e.unwrap_err() == PtError::NotMapped) return true;
    KLOG_WARN(kTarget, "Failed to unmap page {:#x}: {:?}", vaddr.raw(), e.unwrap_err());
    return false;
  }
  // Only a present entry can have a cached translation, so the other branch clears without a
  // flush.
  if (e->entry->is_present()) {
    e->entry->clear();
    t.flush(vaddr);
    t.finish();
  } else {
    e->entry->clear();
  }
  return true;
}

KResult<void> FileBackend::check_flags(PagingFlags flags) const {
  if (flags.contains(PagingFlags::READ) && !(inner_->flags & FileFlags::READ))
    return lib::Err(KErrorKind::PermissionDenied);
  if (flags.contains(PagingFlags::WRITE) && !(inner_->flags & FileFlags::WRITE))
    return lib::Err(KErrorKind::PermissionDenied);
  return lib::Ok();
}

// Compares against the length rounded up to whole pages: for 5000 bytes the limit is 8192, so page
// 1 is inside and page 2 is past the end. In an empty file page 0 is already past it. Without a
// known length nothing counts as past the end.
bool FileBackend::past_end(VirtAddr vaddr) const {
  const lib::Option<uint64_t> len = inner_->cache.file_len();
  if (len.is_none() || vaddr < inner_->start) return false;
  return uint64_t(inner_->page_number(vaddr)) * 4096 >= ((*len + 4095) & ~uint64_t(4095));
}

// Makes a separate mapping with its own listener, in which new_at shows the file page that old_at
// showed. The page number is widened before multiplying, since page 0x100000 already gives an
// offset of 4 GiB.
KResult<Backend> FileBackend::rebased(VirtAddr old_at, VirtAddr new_at,
                                      const WeakAddrSpace& space) const {
  return Backend(TRY(create(new_at, CachedFile(inner_->cache), inner_->flags,
                            uint64_t(inner_->page_number(old_at)) * 4096, space)));
}

// Writes no entries; it only refuses rights the file was not opened with. Pages appear through
// populate.
KResult<void> FileBackend::map(VirtAddrRange, PagingFlags flags, PageTableMut&) {
  return check_flags(flags);
}

// Counts the pages that end up allowing the requested access. An error returns at once and leaves
// entries made by earlier iterations in place.
KResult<Populated> FileBackend::populate(VirtAddrRange range, PagingFlags flags, PagingFlags access,
                                         PageTableMut& t) {
  if (!range.start.aligned_4k() || !range.end.aligned_4k())
    return lib::Err(KErrorKind::InvalidInput);
  FileBackendInner& in = *inner_;
  const bool in_memory = in.cache.in_memory();
  size_t count = 0;
  uint32_t evicted[PostPopulate::kMaxEvicted];
  size_t evicted_len = 0;
  lib::Option<VirtAddr> stopped_at;
  for (VirtAddr v = range.start; v < range.end; v += 4096) {
    // One iteration records at most one eviction, so checking here guarantees room for it. The
    // page at stopped_at has not been handled yet; the caller can resume there.
    if (evicted_len == PostPopulate::kMaxEvicted) {
      stopped_at = v;
      break;
    }
    const uint32_t n = in.page_number(v);
    auto q = t.query(v);
    if (q.is_err()) {
      if (q.unwrap_err() != PtError::NotMapped) return lib::Err(KErrorKind::BadAddress);
      if (past_end(v)) return lib::Err(KErrorKind::BadAddress);
      // Not yet written: read-only unless the file lives in memory, so that the first
      // write faults and marks the page dirty.
      const PagingFlags mflags = in_memory ? flags : flags - PagingFlags::WRITE;
      auto mapped = TRY(in.cache.with_page_or_insert(
          n, [&](PageCache& page, lib::Option<uint32_t> gone) -> page_table::PtResult<void> {
            // Only the number is noted: clearing the evicted page's entry needs the AddrSpace to
            // look up its area, and only the page table is available here.
            if (gone.is_some()) evicted[evicted_len++] = *gone;
            return t.map(v, page.paddr(), PageSize::Size4K, mflags);
          }));
      if (mapped.is_err()) return lib::Err(map_paging_err(mapped.unwrap_err()));
      ++count;
      continue;
    }
    // No upgrade is needed for a read or for an entry already writable. The page still counts only
    // if its flags cover the whole access.
    if (!access.contains(PagingFlags::WRITE) || q->flags.contains(PagingFlags::WRITE)) {
      if (q->flags.contains(access)) ++count;
      continue;
    }
    // First write to a mapped page: the page becomes dirty, the entry writable.
    TRY(in.cache.with_page(n, [&](lib::Option<PageCache&> page) {
      if (in_memory) return;
      if (page.is_none()) LIB_PANIC("page should be present");
      page->dirty = true;
    }));
    // The entry becomes writable only after the page is marked dirty, so no write can reach a page
    // still recorded as clean. The flush drops the old read-only translation, which could
    // otherwise fault again.
    auto e = t.get_entry_mut(v);
    if (e.is_err()) return lib::Err(map_paging_err(e.unwrap_err()));
    e->entry->set_flags(flags, false);
    t.flush(v);
    ++count;
  }
  if (evicted_len == 0) return Populated{count, lib::None, lib::None};
  return Populated{count, PostPopulate(inner_, lib::Slice<const uint32_t>(evicted, evicted_len)),
                   stopped_at};
}

// Clears entries without freeing frames, because those belong to the page cache.
KResult<void> FileBackend::unmap(VirtAddrRange range, PageTableMut& t) {
  if (!range.start.aligned_4k() || !range.end.aligned_4k())
    return lib::Err(KErrorKind::InvalidInput);
  // Only the entries that exist are visited: a large lazy mapping costs what is mapped.
  t.walk_leaves(range.start, range.end, [&](VirtAddr v, PageTable::Entry& e, PageSize) {
    if (e.is_present()) t.flush(v);
    e.clear();
    return true;
  });
  return lib::Ok();
}

// Copies no entries; the new space fills its own through populate. It needs a separate inner
// because a listener is bound to a single space.
KResult<Backend> FileBackend::clone_map(VirtAddrRange, PagingFlags, PageTableMut&, PageTableMut&,
                                        const WeakAddrSpace& new_space) {
  auto inner = lib::Arc<FileBackendInner>::try_make(inner_->start, CachedFile(inner_->cache),
                                                    inner_->flags, inner_->offset_page);
  if (inner.is_err()) return lib::Err(KErrorKind::NoMemory);
  TRY(register_listener(*inner, new_space));
  return Backend(FileBackend(std::move(*inner)));
}

// Copies the numbers, since the slice passed by populate points into its stack frame. Anything
// beyond kMaxEvicted would be cut off, a limit populate never exceeds.
PostPopulate::PostPopulate(lib::Arc<FileBackendInner> inner, lib::Slice<const uint32_t> evicted)
    : inner_(std::move(inner)), len_(evicted.size() < kMaxEvicted ? evicted.size() : kMaxEvicted) {
  for (size_t i = 0; i < len_; ++i) evicted_[i] = evicted[i];
}

// The answers are ignored because these pages have already been evicted; only the clearing of
// their entries matters. It must get the space that was populated: in another one the area lookup
// would not find this inner, and nothing would be cleared.
void PostPopulate::run(AddrSpace& space) {
  for (size_t i = 0; i < len_; ++i) (void)FileBackend::on_evict(inner_, evicted_[i], space);
}

}  // namespace memspace
