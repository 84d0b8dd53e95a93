// Frame helpers, the Backend dispatch and bridge, and the linear and shared back ends.
#include "memspace/backend.h"

#include <atomic>
#include <new>

#include "kalloc/kalloc.h"
#include "kcpu/bulk.h"
#include "klogger/klogger.h"
#include "kplat/memory.h"
#include "memspace/aspace.h"
#include "memspace/reclaim.h"

namespace memspace {

namespace {
// Hands out and frees the physical frames behind mappings, and routes each operation on a memory
// area to the back end that the area holds. Backend is a tagged union: kind_ names the one live
// member, and the copy, move and destroy helpers keep tag and member in step. Linear areas get
// their entries when mapped, while shared areas get them in populate, which takes frames from a
// SharedPages table filled on first use. The bool methods at the end open an editing handle on the
// page table, call the typed methods and turn errors into a log line and false.
constexpr const char* kTarget = "memspace::backend";
}

// ---- frame helpers ----

namespace {
// Null means that no reclaimer is installed; reclaim then reports 0 pages and alloc_frame does not
// retry.
constinit std::atomic<ReclaimFn> g_reclaimer{nullptr};
}  // namespace

// The release store pairs with the acquire load in reclaim, so whatever was set up before the call
// is visible to a CPU that picks up the function.
void set_reclaimer(ReclaimFn fn) { g_reclaimer.store(fn, std::memory_order_release); }

size_t reclaim(size_t pages) {
  ReclaimFn fn = g_reclaimer.load(std::memory_order_acquire);
  return fn ? fn(pages) : 0;
}

// The byte size is also the alignment, because a large leaf needs a naturally aligned run: 2 MiB
// asks for 512 pages aligned to 2 MiB. A failed request is repeated once, and only if the
// reclaimer gave something back; a second failure becomes NoMemory. With zeroed false the contents
// are undefined, so the caller must overwrite the whole frame before it is mapped.
KResult<PhysAddr> alloc_frame(bool zeroed, PageSize size) {
  const size_t bytes = page_table::bytes(size);
  auto r = kalloc::global_allocator().alloc_pages(bytes / 4096, bytes, kalloc::UsageKind::VirtMem);
  // Kept file pages give way to the mappings of running programs.
  if (r.is_err() && reclaim(SIZE_MAX) != 0)
    r = kalloc::global_allocator().alloc_pages(bytes / 4096, bytes, kalloc::UsageKind::VirtMem);
  if (r.is_err()) return lib::Err(KErrorKind::NoMemory);
  if (zeroed) {
    auto* p = reinterpret_cast<uint8_t*>(*r);
    for (size_t off = 0; off < bytes; off += kcpu::kBulkPageSize) kcpu::zero_page(p + off);
  }
  // The allocator returns a kernel virtual address, used above for zeroing; page-table entries
  // need the physical one.
  return kplat::memory::v2p(VirtAddr(*r));
}

// The size must be the one the frame was allocated with, since the page count given back is
// derived from it.
void dealloc_frame(PhysAddr frame, PageSize size) {
  kalloc::global_allocator().dealloc_pages(
      kplat::memory::p2v(frame).raw(), page_table::bytes(size) / 4096, kalloc::UsageKind::VirtMem);
}

// Misalignment panics instead of returning an error, so sizes that come from outside have to be
// checked before they get here.
size_t divide_page(size_t size, PageSize page_size) {
  if (!page_table::is_aligned(page_size, size)) LIB_PANIC("unaligned");
  return size / page_table::bytes(page_size);
}

// Callers in this file use only the error: a range that cannot be split into whole pages of this
// size becomes InvalidInput.
KResult<memaddr::DynPageIter<VirtAddr>> pages_in(VirtAddrRange range, PageSize page_size) {
  auto it =
      memaddr::DynPageIter<VirtAddr>::try_new(range.start, range.end, page_table::bytes(page_size));
  if (it.is_none()) return lib::Err(KErrorKind::InvalidInput);
  return *it;
}

// For changes to whole areas: everything except lack of memory counts as a bad request, including
// a slot that is already mapped.
KError map_paging_err(PtError e) {
  return e == PtError::NoMemory ? KErrorKind::NoMemory : KErrorKind::InvalidInput;
}

// For walks that populate pages: here a failure other than lack of memory means the address cannot
// be used, hence BadAddress where map_paging_err gives InvalidInput.
KError map_walk_err(PtError e) {
  return e == PtError::NoMemory ? KErrorKind::NoMemory : KErrorKind::BadAddress;
}

// ---- Linear ----

KResult<void> LinearBackend::map(VirtAddrRange range, PagingFlags flags, PageTableMut& t) {
  KLOG_DEBUG(kTarget, "Linear::map: {:?} -> {:?} {:?}", range,
             memaddr::PhysAddrRange(pa(range.start), pa(range.end)), flags);
  if (!range.start.aligned_4k() || !memaddr::aligned_4k(range.size()))
    return lib::Err(KErrorKind::InvalidInput);
  // One pass over the leaf tables (the kernel's direct map is built this way at start-up).
  VirtAddr done = range.start;
  auto r =
      t.walk_slots(range.start, range.end, PageSize::Size4K, [&](VirtAddr v, PageTable::Entry& e) {
        // Returning false stops the walk and makes its result false, which is reported below as
        // AlreadyMapped.
        if (!e.is_unused()) return false;
        t.set_leaf(v, e, pa(v), PageSize::Size4K, flags);
        // Tracks the end of the pages set by this call. If 0x1000 and 0x2000 were set and 0x3000
        // is occupied, done is 0x3000: the rollback removes the first two and leaves the entry
        // that was there before.
        done = v + 4096;
        return true;
      });
  if (r.is_err() || !*r) {
    // Leave no page of a failed area behind: nothing would ever unmap it.
    for (VirtAddr u = range.start; u < done; u += 4096) (void)t.unmap(u);
    return lib::Err(map_paging_err(r.is_err() ? r.unwrap_err() : PtError::AlreadyMapped));
  }
  return lib::Ok();
}

KResult<void> LinearBackend::unmap(VirtAddrRange range, PageTableMut& t) {
  KLOG_DEBUG(kTarget, "Linear::unmap: {:?} -> {:?}", range,
             memaddr::PhysAddrRange(pa(range.start), pa(range.end)));
  return t.unmap_region(range.start, range.size()).map_err(map_paging_err);
}

// ---- Shared ----

namespace {
// Up to this many directory entries come from the heap, more from whole pages. The destructor
// repeats the comparison on dir_len_ to pick the matching release call, so both places must use
// the same limit.
constexpr size_t kHeapDirLen = 256;
// Eight bytes per entry, rounded up to pages: 257 entries take 2056 bytes, so 1 page; 513 take
// 4104 bytes, so 2.
size_t dir_pages(size_t dir_len) { return (dir_len * 8 + 4095) / 4096; }
}  // namespace

// Builds only the directory, with every entry 0 for "no leaf yet"; leaves and frames appear in
// frame() when an index is first used. The size must be a multiple of the page size, or
// divide_page panics.
KResult<SharedPages> SharedPages::create(size_t size, PageSize page_size) {
  const size_t n = divide_page(size, page_size);
  // Rounds up by testing the remainder, which cannot overflow as adding kLeaf - 1 to n could.
  const size_t leaves = n / kLeaf + (n % kLeaf != 0);
  uint64_t* dir;
  if (leaves <= kHeapDirLen) {
    // The extra entry keeps the request above zero length when size is 0. It is neither cleared
    // nor counted in dir_len_.
    dir = lib::try_alloc_array<uint64_t>(leaves + 1);
    if (dir == nullptr) return lib::Err(KErrorKind::NoMemory);
    kcpu::fill_bytes(dir, 0, leaves * 8);
  } else {
    auto pages = kalloc::global_allocator().alloc_pages(dir_pages(leaves), 4096,
                                                        kalloc::UsageKind::PageTable);
    if (pages.is_err()) return lib::Err(KErrorKind::NoMemory);
    dir = reinterpret_cast<uint64_t*>(*pages);
    kcpu::fill_bytes(dir, 0, dir_pages(leaves) * 4096);
  }
  return SharedPages(dir, leaves, n, page_size);
}

// Takes over the directory with all leaves and frames. The null dir_ left in the source makes its
// destructor return at once, so nothing is freed twice. The fields are moved one by one, so no
// other thread may be using the source.
SharedPages::SharedPages(SharedPages&& o) noexcept
    : dir_(o.dir_), dir_len_(o.dir_len_), len_(o.len_), size_(o.size_), resident_(o.resident()) {
  o.dir_ = nullptr;
  o.dir_len_ = 0;
  o.len_ = 0;
  o.resident_.store(0, std::memory_order_relaxed);
}

// Frees bottom up: the frames of a leaf, the leaf page, then the directory, because each level
// holds the only addresses of the one below. No page-table entry may still map these frames.
SharedPages::~SharedPages() {
  if (dir_ == nullptr) return;
  for (size_t d = 0; d < dir_len_; ++d) {
    const uint64_t leaf = dir_[d];
    if (leaf == 0) continue;
    auto* slots = reinterpret_cast<uint64_t*>(leaf);
    for (size_t i = 0; i < kLeaf; ++i)
      if (slots[i] != 0) dealloc_frame(PhysAddr(slots[i]), size_);
    kalloc::global_allocator().dealloc_pages(leaf, 1, kalloc::UsageKind::PageTable);
  }
  if (dir_len_ <= kHeapDirLen)
    lib::dealloc_array(dir_);
  else
    kalloc::global_allocator().dealloc_pages(reinterpret_cast<uintptr_t>(dir_), dir_pages(dir_len_),
                                             kalloc::UsageKind::PageTable);
}

// Looks up a frame without allocating. None covers an index past the end, a missing leaf and an
// empty slot alike.
lib::Option<PhysAddr> SharedPages::present(size_t i) const {
  if (i >= len_) return lib::None;
  const uint64_t leaf = std::atomic_ref<uint64_t>(dir_[i / kLeaf]).load();
  if (leaf == 0) return lib::None;
  const uint64_t f = std::atomic_ref<uint64_t>(reinterpret_cast<uint64_t*>(leaf)[i % kLeaf]).load();
  if (f == 0) return lib::None;
  return PhysAddr(f);
}

// Returns the frame of page i, creating the leaf and the frame when missing. No lock is taken:
// callers may race on the same index, and compare-exchange decides whose allocation is kept, so
// all of them get the same frame.
KResult<PhysAddr> SharedPages::frame(size_t i) {
  if (i >= len_) return lib::Err(KErrorKind::InvalidInput);
  std::atomic_ref<uint64_t> leaf_ref(dir_[i / kLeaf]);
  uint64_t leaf = leaf_ref.load();
  if (leaf == 0) {
    auto page = kalloc::global_allocator().alloc_pages(1, 4096, kalloc::UsageKind::PageTable);
    if (page.is_err()) return lib::Err(KErrorKind::NoMemory);
    // Cleared before it is published, since another thread may read its slots as soon as the
    // exchange succeeds.
    kcpu::zero_page(reinterpret_cast<void*>(*page));
    uint64_t expected = 0;
    if (leaf_ref.compare_exchange_strong(expected, *page)) {
      leaf = *page;
    } else {
      kalloc::global_allocator().dealloc_pages(*page, 1, kalloc::UsageKind::PageTable);
      // A failed exchange stores the winner's leaf in expected, so the loser frees its own page
      // and goes on with that one.
      leaf = expected;
    }
  }
  std::atomic_ref<uint64_t> slot(reinterpret_cast<uint64_t*>(leaf)[i % kLeaf]);
  const uint64_t have = slot.load();
  if (have != 0) return PhysAddr(have);
  const PhysAddr f = TRY(alloc_frame(true, size_));
  uint64_t expected = 0;
  // The same race one level down. The losing frame was never visible to anyone and can be freed at
  // once.
  if (!slot.compare_exchange_strong(expected, f.raw())) {
    dealloc_frame(f, size_);
    return PhysAddr(expected);
  }
  // Reached only by the thread whose frame was installed, so a page is not counted twice.
  resident_.fetch_add(1, std::memory_order_relaxed);
  return f;
}

// Installs no entries, it only checks that the range fits the page size; populate fills the slots
// later.
KResult<void> SharedBackend::map(VirtAddrRange range, PagingFlags flags, PageTableMut&) {
  KLOG_DEBUG(kTarget, "Shared::map: {:?} {:?}", range, flags);
  (void)TRY(pages_in(range, page_size()));
  return lib::Ok();
}

KResult<void> SharedBackend::unmap(VirtAddrRange range, PageTableMut& t) {
  KLOG_DEBUG(kTarget, "Shared::unmap: {:?}", range);
  (void)TRY(pages_in(range, page_size()));
  // The frames belong to the SharedPages: only the entries go.
  t.walk_leaves(range.start, range.end, [&](VirtAddr va, PageTable::Entry& e, PageSize) {
    // Read before the clear, which would erase the answer. An entry that was not present needs no
    // invalidation.
    const bool present = e.is_present();
    e.clear();
    if (present) t.flush(va);
    return true;
  });
  return lib::Ok();
}

// Fills unused slots from the shared frames and counts the pages that allow the wanted access. The
// callback can only return a bool, so its error travels in r, while walked reports failures of the
// walk itself. Pages set before an error stay mapped.
KResult<Populated> SharedBackend::populate(VirtAddrRange range, PagingFlags flags,
                                           PagingFlags access, PageTableMut& t) {
  const PageSize size = page_size();
  (void)TRY(pages_in(range, size));
  const size_t step = page_table::bytes(size);
  size_t count = 0;
  KResult<void> r = lib::Ok();
  auto walked = t.walk_slots(range.start, range.end, size, [&](VirtAddr va, PageTable::Entry& e) {
    (void)t.clear_empty_table(va, e, size);
    if (e.is_unused()) {
      // The subtraction below is unsigned: an address under start would wrap to a huge index.
      if (va < start) {
        r = lib::Err(KErrorKind::InvalidInput);
        return false;
      }
      // The index counts from the start of the shared object, not of the range: with start 0x10000
      // and 4 KiB pages, 0x12000 is page 2.
      auto f = pages->frame((va - start) / step);
      if (f.is_err()) {
        r = lib::Err(f.unwrap_err());
        return false;
      }
      t.set_leaf(va, e, *f, size, flags);
      ++count;
      return true;
    }
    // An entry that lacks the wanted access is left alone and not counted, so a lower count shows
    // the caller that the access is still not possible.
    if (e.is_present() && e.flags().contains(access)) ++count;
    return true;
  });
  if (walked.is_err()) {
    return lib::Err(map_walk_err(walked.unwrap_err()));
  }
  TRY(r);
  return Populated{count, lib::None, lib::None};
}

// ---- Backend ----

Backend::Backend(LinearBackend b) : kind_(Kind::Linear), linear_(b) {}
Backend::Backend(CowBackend b) : kind_(Kind::Cow), cow_(std::move(b)) {}

// Gives a file mapping its handle on the page cache. Only 4 KiB areas get one, because map_cached
// refuses other sizes, and a handle already present is kept. The handle is not registered here:
// until attach does that, no cached page is mapped and reads take private copies.
Backend Backend::new_cow(VirtAddr start, PageSize size, lib::Option<CowFile> file) {
  if (file.is_some() && file->cache.is_none() && size == PageSize::Size4K) {
    if (auto c = file->source->page_cache()) {
      // Without memory for it the pages are copied, as from a source without a cache.
      auto made = lib::Arc<CowCache>::try_make(std::move(*c));
      if (made.is_ok()) file->cache = std::move(*made);
    }
  }
  return Backend(CowBackend{start, size, std::move(file)});
}
Backend::Backend(SharedBackend b) : kind_(Kind::Shared), shared_(std::move(b)) {}
Backend::Backend(FileBackend b) : kind_(Kind::File), file_(std::move(b)) {}
Backend::Backend(const Backend& o) { copy_from(o); }
Backend::Backend(Backend&& o) noexcept { move_from(std::move(o)); }
// The self-assignment test is needed because destroy would end the very member that is about to be
// copied.
Backend& Backend::operator=(const Backend& o) {
  if (this != &o) {
    destroy();
    copy_from(o);
  }
  return *this;
}
Backend& Backend::operator=(Backend&& o) noexcept {
  if (this != &o) {
    destroy();
    move_from(std::move(o));
  }
  return *this;
}
Backend::~Backend() { destroy(); }

// Ends the live member but leaves kind_ as it was. Except in the destructor, copy_from or
// move_from must follow at once, or the member would be destroyed a second time.
void Backend::destroy() {
  switch (kind_) {
    case Kind::Linear:
      linear_.~LinearBackend();
      break;
    case Kind::Cow:
      cow_.~CowBackend();
      break;
    case Kind::Shared:
      shared_.~SharedBackend();
      break;
    case Kind::File:
      file_.~FileBackend();
      break;
  }
}

// Expects no live member: it constructs in raw storage and releases nothing.
void Backend::copy_from(const Backend& o) {
  kind_ = o.kind_;
  switch (kind_) {
    case Kind::Linear:
      ::new (&linear_) LinearBackend(o.linear_);
      break;
    case Kind::Cow:
      ::new (&cow_) CowBackend(o.cow_);
      break;
    case Kind::Shared:
      ::new (&shared_) SharedBackend(o.shared_);
      break;
    case Kind::File:
      ::new (&file_) FileBackend(o.file_);
      break;
  }
}

// The source keeps its kind_ and a moved-from member, which its own destructor still ends.
void Backend::move_from(Backend&& o) {
  kind_ = o.kind_;
  switch (kind_) {
    case Kind::Linear:
      ::new (&linear_) LinearBackend(std::move(o.linear_));
      break;
    case Kind::Cow:
      ::new (&cow_) CowBackend(std::move(o.cow_));
      break;
    case Kind::Shared:
      ::new (&shared_) SharedBackend(std::move(o.shared_));
      break;
    case Kind::File:
      ::new (&file_) FileBackend(std::move(o.file_));
      break;
  }
}

// Passes a weak reference to the space: the space owns its areas and they own their back ends, so
// a strong one would form a cycle that keeps the space alive.
KResult<Backend> Backend::new_file(VirtAddr start, CachedFile cache, uint8_t file_flags,
                                   uint64_t offset, const AddrSpaceRef& space) {
  return Backend(
      TRY(FileBackend::create(start, std::move(cache), file_flags, offset, space.downgrade())));
}

// The reference points into the union, so it is valid only until this Backend is assigned to or
// destroyed.
lib::Option<const LinearBackend&> Backend::as_linear() const {
  if (kind_ != Kind::Linear) return lib::None;
  return linear_;
}
lib::Option<const CowBackend&> Backend::as_cow() const {
  if (kind_ != Kind::Cow) return lib::None;
  return cow_;
}
lib::Option<const SharedBackend&> Backend::as_shared() const {
  if (kind_ != Kind::Shared) return lib::None;
  return shared_;
}
lib::Option<const FileBackend&> Backend::as_file() const {
  if (kind_ != Kind::File) return lib::None;
  return file_;
}

PageSize Backend::page_size() const {
  switch (kind_) {
    case Kind::Linear:
      return linear_.page_size();
    case Kind::Cow:
      return cow_.page_size();
    case Kind::Shared:
      return shared_.page_size();
    case Kind::File:
      return file_.page_size();
  }
  // The switch covers each Kind; a new one must be added to every such switch, as running off the
  // end is undefined behaviour.
  __builtin_unreachable();
}

KResult<void> Backend::map(VirtAddrRange range, PagingFlags flags, PageTableMut& t) {
  switch (kind_) {
    case Kind::Linear:
      return linear_.map(range, flags, t);
    case Kind::Cow:
      return cow_.map(range, flags, t);
    case Kind::Shared:
      return shared_.map(range, flags, t);
    case Kind::File:
      return file_.map(range, flags, t);
  }
  __builtin_unreachable();
}

KResult<void> Backend::unmap(VirtAddrRange range, PageTableMut& t) {
  switch (kind_) {
    case Kind::Linear:
      return linear_.unmap(range, t);
    case Kind::Cow:
      return cow_.unmap(range, t);
    case Kind::Shared:
      return shared_.unmap(range, t);
    case Kind::File:
      return file_.unmap(range, t);
  }
  __builtin_unreachable();
}

// Decides without touching the page table. A shared area refuses only the addition of write access
// to a read-only object; anonymous and private mappings accept any flags.
KResult<void> Backend::check_protect_flags(PagingFlags new_flags) const {
  if (kind_ == Kind::File) return file_.check_flags(new_flags);
  if (kind_ == Kind::Shared && shared_.read_only && new_flags.contains(PagingFlags::WRITE))
    return lib::Err(KErrorKind::PermissionDenied);
  return lib::Ok();
}

KResult<void> Backend::on_protect(VirtAddrRange, PagingFlags new_flags, PageTableMut&) {
  return check_protect_flags(new_flags);
}

KResult<Populated> Backend::populate(VirtAddrRange range, PagingFlags flags, PagingFlags access,
                                     PageTableMut& t) {
  switch (kind_) {
    case Kind::Linear:
      return Populated{};  // always fully mapped
    case Kind::Shared:
      return shared_.populate(range, flags, access, t);
    case Kind::Cow:
      return cow_.populate(range, flags, access, t);
    case Kind::File:
      return file_.populate(range, flags, access, t);
  }
  __builtin_unreachable();
}

// Populates for reading. Copy-on-write areas with 4 KiB pages have their own version, which looks
// up a run of cached file pages in one call; the others use the ordinary path.
KResult<Populated> Backend::populate_around(VirtAddrRange range, PagingFlags flags,
                                            PageTableMut& t) {
  if (kind_ == Kind::Cow && cow_.size == PageSize::Size4K)
    return cow_.populate_around(range, flags, t);
  return populate(range, flags, PagingFlags::READ, t);
}

// A shared area's copy refers to the same SharedPages, so the child's faults find the parent's
// frames. Private and file areas need both page tables and the new space for their own cloning.
KResult<Backend> Backend::clone_map(VirtAddrRange range, PagingFlags flags, PageTableMut& old_t,
                                    PageTableMut& new_t, const WeakAddrSpace& new_space) {
  switch (kind_) {
    case Kind::Linear:
    case Kind::Shared:
      return Backend(*this);  // the child faults the pages in itself
    case Kind::Cow:
      return cow_.clone_map(range, flags, old_t, new_t, new_space);
    case Kind::File:
      return file_.clone_map(range, flags, old_t, new_t, new_space);
  }
  __builtin_unreachable();
}

bool Backend::past_end(VirtAddr vaddr) const {
  switch (kind_) {
    case Kind::Linear:
      return false;
    case Kind::Cow:
      return cow_.past_end(vaddr);
    case Kind::Shared: {
      // Rounds down first so that any byte of a page gives the same answer. With start 0x10000 and
      // 3 pages of 4 KiB, 0x12fff is in page 2 and inside, while 0x13000 is page 3 and past the
      // end.
      const VirtAddr page = vaddr.floor_align(page_bytes());
      return page < shared_.start || (page - shared_.start) / page_bytes() >= shared_.pages->len();
    }
    case Kind::File:
      return file_.past_end(vaddr);
  }
  __builtin_unreachable();
}

lib::Option<MappedFileName> Backend::file_name() const {
  if (kind_ == Kind::File) return file_.inner()->cache.describe();
  if (kind_ == Kind::Cow && cow_.file.is_some()) return cow_.file->source->describe();
  return lib::None;
}

uint64_t Backend::file_offset(VirtAddr vaddr) const {
  // Widened before the multiplication, so a large page number does not overflow a narrower type.
  if (kind_ == Kind::File) return uint64_t(file_.inner()->page_number(vaddr)) * 4096;
  if (kind_ == Kind::Cow && cow_.file.is_some()) {
    // A mapping begun inside a page shows the offset of that page's start.
    if (vaddr >= cow_.start) return cow_.file->pos + (vaddr - cow_.start);
    // With start 0x401234 and pos 0x5234, address 0x401000 lies 0x234 before start and gives
    // 0x5000. The result is held at 0 where the subtraction would go below the file's beginning.
    const uint64_t back = cow_.start - vaddr;
    return cow_.file->pos > back ? cow_.file->pos - back : 0;
  }
  return 0;
}

// Returns a copy for the piece that moves from old_at to new_at, leaving this back end as it is.
// Each case shifts its base so that a page keeps its backing at the new address.
KResult<Backend> Backend::rebased(VirtAddr old_at, VirtAddr new_at,
                                  const WeakAddrSpace& space) const {
  const size_t delta = new_at - old_at;  // modulo 2^64: a move down wraps back
  switch (kind_) {
    case Kind::Linear:
      return Backend(LinearBackend{linear_.offset + int64_t(delta)});
    case Kind::Cow: {
      CowBackend c = cow_;
      // For start 0x401000, pos 0x2000 and old_at 0x403000, the new pos is 0x4000 and start
      // becomes new_at. pos has to be computed before start is overwritten.
      if (old_at >= c.start) {
        // The piece starts the new area: its file position is where old_at read from.
        if (c.file.is_some()) c.file->pos += old_at - c.start;
        c.start = new_at;
      } else {
        c.start = c.start + delta;  // inside the first page of a mapping begun mid-page
      }
      return Backend(std::move(c));
    }
    case Kind::Shared:
      // Moving start by the same distance keeps (va - start) unchanged, so each page keeps its
      // index in the shared object.
      return Backend(SharedBackend{shared_.start + delta, shared_.pages, shared_.read_only});
    case Kind::File:
      return file_.rebased(old_at, new_at, space);
  }
  __builtin_unreachable();
}

// ---- the memory-area set's interface ----

bool Backend::map(VirtAddr start, size_t size, PagingFlags flags, PageTable& pt) {
  auto t = pt.modify();
  auto r = map(VirtAddrRange::from_start_size(start, size), flags, t);
  if (r.is_err()) {
    KLOG_WARN(kTarget, "Failed to map area: {}", r.error());
    return false;
  }
  return true;
}

bool Backend::unmap(VirtAddr start, size_t size, PageTable& pt) {
  auto t = pt.modify();
  auto r = unmap(VirtAddrRange::from_start_size(start, size), t);
  if (r.is_err()) {
    KLOG_WARN(kTarget, "Failed to unmap area: {}", r.error());
    return false;
  }
  return true;
}

bool Backend::protect(VirtAddr start, size_t size, PagingFlags new_flags, PageTable& pt) {
  auto t = pt.modify();
  const VirtAddrRange range = VirtAddrRange::from_start_size(start, size);
  // Checked before any entry changes, so a refused request leaves the page table as it was.
  auto r = on_protect(range, new_flags, t);
  if (r.is_err()) {
    KLOG_WARN(kTarget, "Failed to protect area: {}", r.error());
    return false;
  }
  if (kind_ != Kind::Cow && kind_ != Kind::File)
    return t.protect_region(start, size, new_flags).is_ok();
  // A private page may be shared with another space and a file page must be marked dirty:
  // write access comes back through a write fault (a copy, or the mark), never here.
  return t
      .protect_region_with(
          start, size,
          [new_flags](PagingFlags old) {
            // Removing access takes effect at once, but an entry that was not writable stays so
            // even if new_flags allows writing.
            return old.contains(PagingFlags::WRITE) ? new_flags : new_flags - PagingFlags::WRITE;
          })
      .is_ok();
}

// Gives the answer protect starts with, without needing a page table, so it can be asked before
// anything is changed.
bool Backend::check_protect(VirtAddr, size_t, PagingFlags new_flags) const {
  return check_protect_flags(new_flags).is_ok();
}

}  // namespace memspace
