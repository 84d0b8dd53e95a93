// Mapping back ends: how the pages of a memory area come into being.
//   Linear  a fixed virtual-to-physical offset, mapped completely at creation.
//   Cow     private memory: pages allocated on the first fault (zeroed or read from a
//           file), shared read-only after fork and copied on the first write. Every frame
//           is counted in the per-frame count array.
//   Shared  frames of one SharedPages, allocated at the first fault of any space sharing
//           them and mapped into each space on its own faults.
//   File    shared file mappings: the frames of the file's page cache, mapped on faults.
// Backend is the closed set of the four, and the back end of the memory-area set.
//
// Every operation runs with the owning address space's lock held.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "kerrno/kerror.h"
#include "khal/paging.h"
#include "kspin/spin.h"
#include "lib/arc.h"
#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "lib/vec.h"
#include "memaddr/addr.h"
#include "memaddr/iter.h"
#include "memaddr/range.h"
#include "memspace/fs_services.h"
#include "memspace/space_lock.h"
#include "page_table/defs.h"

namespace memspace {

using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;
using khal::paging::PageTable;
using khal::paging::PageTableMut;
using memaddr::PhysAddr;
using memaddr::VirtAddr;
using memaddr::VirtAddrRange;
using page_table::PageSize;
using page_table::PagingFlags;
using page_table::PtError;

class AddrSpace;
class Backend;
// A process's address space as processes and file mappings hold it.
using AddrSpaceRef = lib::Arc<SpaceMutex<AddrSpace>>;
using WeakAddrSpace = lib::Weak<SpaceMutex<AddrSpace>>;

// ---- frame helpers ----

// size / 4096 pages aligned to size (usage kind VirtMem), zero-filled when asked; the
// frame's physical address or NoMemory.
KResult<PhysAddr> alloc_frame(bool zeroed, PageSize size);
void dealloc_frame(PhysAddr frame, PageSize size);
// size / page size; a size that is not a multiple is a panic ("unaligned").
size_t divide_page(size_t size, PageSize page_size);
// The page starts of range; InvalidInput when a bound is not a multiple of the page size.
KResult<memaddr::DynPageIter<VirtAddr>> pages_in(VirtAddrRange range, PageSize page_size);
// NoMemory stays NoMemory; every other page-table error is InvalidInput.
KError map_paging_err(PtError e);
// For a walk over a user range: NoMemory stays NoMemory; every other error is BadAddress.
KError map_walk_err(PtError e);

struct Populated;

// ---- Linear ----

struct LinearBackend {
  int64_t offset = 0;  // virtual minus physical address

  PhysAddr pa(VirtAddr vaddr) const { return PhysAddr(vaddr.raw() - uint64_t(offset)); }

  PageSize page_size() const { return PageSize::Size4K; }
  // Maps every page with 4 KiB pages; on a failure the pages mapped so far are removed.
  KResult<void> map(VirtAddrRange range, PagingFlags flags, PageTableMut& t);
  KResult<void> unmap(VirtAddrRange range, PageTableMut& t);
};

// ---- Shared ----

// The frames of a shared region, each allocated zero-filled at its first use and given
// back when the last holder goes. Only an index of leaf pages (one word per 512 frames) is
// made up front; a leaf page of 512 frame addresses comes with its first frame. Frames
// are installed by compare-and-swap, so spaces sharing the region need no common lock.
class SharedPages {
 public:
  // Room for size / page size frames; NoMemory when the index cannot be made.
  static KResult<SharedPages> create(size_t size, PageSize page_size);
  SharedPages(SharedPages&& o) noexcept;
  SharedPages& operator=(SharedPages&&) = delete;
  ~SharedPages();

  PageSize size() const { return size_; }
  size_t len() const { return len_; }
  // Frame i (below len()), allocated at its first use; NoMemory without memory.
  KResult<PhysAddr> frame(size_t i);
  // Frame i when it has been allocated.
  lib::Option<PhysAddr> present(size_t i) const;
  // Frames allocated so far.
  size_t resident() const { return resident_.load(std::memory_order_relaxed); }

 private:
  static constexpr size_t kLeaf = 512;
  SharedPages(uint64_t* dir, size_t dir_len, size_t len, PageSize size)
      : dir_(dir), dir_len_(dir_len), len_(len), size_(size) {}
  // Kernel address of each leaf page, 0 while it has none: heap words for up to 256
  // leaves, else page-allocator pages (given back whole, so a huge region leaves the
  // heap as it was).
  uint64_t* dir_;
  size_t dir_len_;
  size_t len_;
  PageSize size_;
  std::atomic<size_t> resident_{0};
};

struct SharedBackend {
  VirtAddr start;  // where frame 0 is (or would be) mapped; kept when the area is split
  lib::Arc<SharedPages> pages;
  // Mapped from a device node open read-only: write permission is refused later too.
  bool read_only = false;

  PageSize page_size() const { return pages->size(); }
  // Nothing is mapped up front: pages come in on faults (populate).
  KResult<void> map(VirtAddrRange range, PagingFlags flags, PageTableMut& t);
  KResult<void> unmap(VirtAddrRange range, PageTableMut& t);
  KResult<Populated> populate(VirtAddrRange range, PagingFlags flags, PagingFlags access,
                              PageTableMut& t);
};

// ---- Cow ----

// The page cache of a private file mapping in one address space: pages only read are the
// cache's own frames, mapped read-only and not counted (a present entry of a file-backed
// copy-on-write area whose frame has no count is one); a write copies the page. The
// eviction listener, registered for the space at the first fault (or at fork, for the
// child), removes such entries before the cache lets a page go.
struct CowCache {
  CachedFile cache;
  std::atomic<size_t> handle{0};  // the eviction listener's handle, 0 while none

  explicit CowCache(CachedFile c) : cache(std::move(c)) {}
  ~CowCache();
};

// The file a private file mapping is filled from.
struct CowFile {
  lib::Arc<FileSource> source;
  uint64_t pos = 0;           // file position of the area's start
  lib::Option<uint64_t> end;  // bytes at or beyond this position stay zero
  // The source's page cache, shared by the pieces of the mapping in one space; none when
  // the source has none (pages are then copied).
  lib::Option<lib::Arc<CowCache>> cache;
};

// Every frame counts the copy-on-write page-table entries that map it (1..65534, 0 for a
// frame not in use by a copy-on-write mapping; a fork that finds the limit gives the new
// space a private copy of the page), in one array of 16-bit counts indexed by frame number,
// sized from the RAM regions at its first use; start-up builds it. Tens of thousands of
// forked children thus share their parent's pages.
inline constexpr uint16_t MAX_FRAME_REFS = 65534;
void init_frame_counts();

// Frame count inspection for tests: the count of a frame, or nothing when it has none;
// the number of frames with a count.
lib::Option<uint16_t> frame_ref_count(PhysAddr frame);
size_t frame_table_len();
// For tests: the sharing limit a fork checks (MAX_FRAME_REFS unless set lower), so the
// copy at the limit can be seen without tens of thousands of spaces.
void set_frame_ref_limit(uint16_t limit);

// An area of large pages (size 2 MiB or 1 GiB) takes a large page for each slot it
// populates; where no free run of frames is left for one, the slot gets 4 KiB pages
// instead, only those asked for. Entries of both sizes can then be present in the area.
struct CowBackend {
  VirtAddr start;  // where the mapping began (need not be page-aligned); kept on splits
  PageSize size = PageSize::Size4K;
  lib::Option<CowFile> file;
  // Anonymous memory mapped MAP_GROWSDOWN (a stack): a fault in the free room just below
  // the area extends it downwards (AddrSpace::resolve_fault).
  bool grows_down = false;

  PageSize page_size() const { return size; }
  // Whether the page of vaddr lies wholly past the end of a mapped file (a bus error).
  bool past_end(VirtAddr vaddr) const;
  KResult<void> map(VirtAddrRange range, PagingFlags flags, PageTableMut& t);
  KResult<void> unmap(VirtAddrRange range, PageTableMut& t);
  // range needs only 4 KiB alignment: in an area of large pages, a slot met by it gets
  // its large page if it has none yet and a frame run is free, 4 KiB pages for the part
  // of range in it otherwise.
  KResult<Populated> populate(VirtAddrRange range, PagingFlags flags, PagingFlags access,
                              PageTableMut& t);
  // Read access for the unused 4 KiB slots of range (4 KiB pages only; the pages around a
  // read fault): the file's cached whole pages are found under one taking of the cache's
  // lock and mapped read-only, the other pages are filled as a read fault fills them.
  // Present entries stay as they are; count is the pages mapped.
  KResult<Populated> populate_around(VirtAddrRange range, PagingFlags flags, PageTableMut& t);
  KResult<Backend> clone_map(VirtAddrRange range, PagingFlags flags, PageTableMut& old_t,
                             PageTableMut& new_t, const WeakAddrSpace& new_space);
  // Registers the page cache's eviction listener for space (once; the space holding the
  // mapping); false when there is nothing to register or no memory for it.
  bool attach(const WeakAddrSpace& space) const;
  // The cache lets page n (its frame at `frame`) go: the entries of space that map that
  // frame through `cache` are removed, and with `past_end` (a truncation) the private
  // copies of the page too.
  static void on_evict(const lib::Arc<CowCache>& cache, uint32_t n, PhysAddr frame, bool past_end,
                       AddrSpace& space);

 private:
  using PtEntry = PageTable::Entry;
  KResult<void> alloc_new_at(VirtAddr vaddr, PageSize page, PagingFlags flags, PagingFlags access,
                             PtEntry& e, PageTableMut& t);
  // Maps the cached page of vaddr read-only; false when the page cannot be mapped that way
  // (not a whole page of the file, no registered listener, the cache failed).
  bool map_cached(VirtAddr vaddr, PagingFlags flags, PtEntry& e, PageTableMut& t);
  // A present page of the area met by populate: write access through a copy if needed;
  // count grows when the page now allows access.
  KResult<void> touch(VirtAddr vaddr, PageSize page, PtEntry& e, PagingFlags flags,
                      PagingFlags access, PageTableMut& t, size_t& count);
  KResult<void> populate_small(VirtAddrRange range, PagingFlags flags, PagingFlags access,
                               PageTableMut& t, size_t& count);
  KResult<void> cow_fault(VirtAddr vaddr, PageSize page, PtEntry& e, PagingFlags flags,
                          PageTableMut& t);
  // The child's entries are made through `at` (a fork maps a range's pages in order).
  KResult<void> share_page(VirtAddr vaddr, PageSize page, PtEntry& e, PagingFlags flags,
                           PageTableMut& old_t, PageTableMut& new_t, PageTableMut::LeafCursor& at);
  KResult<void> copy_page_to(VirtAddr vaddr, PageSize page, PhysAddr frame, PagingFlags flags,
                             PageTableMut& new_t, PageTableMut::LeafCursor& at);
};

// ---- File ----

struct FileBackendInner {
  VirtAddr start;  // page offset_page of the file is mapped here; kept on splits
  CachedFile cache;
  uint8_t flags;  // the file's open mode (FileFlags)
  uint32_t offset_page;
  std::atomic<size_t> handle{0};  // the eviction listener's handle, 0 while none

  FileBackendInner(VirtAddr start, CachedFile cache, uint8_t flags, uint32_t offset_page);
  ~FileBackendInner();

  // The file page of vaddr.
  uint32_t page_number(VirtAddr vaddr) const {
    return offset_page + uint32_t((vaddr - start) / 4096);
  }
};

class FileBackend {
 public:
  explicit FileBackend(lib::Arc<FileBackendInner> inner) : inner_(std::move(inner)) {}

  // A mapping of cache from file offset at start, registered for evictions from space.
  static KResult<FileBackend> create(VirtAddr start, CachedFile cache, uint8_t file_flags,
                                     uint64_t offset, const WeakAddrSpace& space);

  const lib::Arc<FileBackendInner>& inner() const { return inner_; }
  // PermissionDenied when flags ask for read or write access the file was not opened with.
  KResult<void> check_flags(PagingFlags flags) const;

  PageSize page_size() const { return PageSize::Size4K; }
  // Whether the page of vaddr lies wholly past the file's end (a bus error).
  bool past_end(VirtAddr vaddr) const;
  // The same file pages, from the one at old_at, mapped at new_at in space (mremap).
  KResult<Backend> rebased(VirtAddr old_at, VirtAddr new_at, const WeakAddrSpace& space) const;
  KResult<void> map(VirtAddrRange range, PagingFlags flags, PageTableMut& t);
  KResult<void> unmap(VirtAddrRange range, PageTableMut& t);
  KResult<Populated> populate(VirtAddrRange range, PagingFlags flags, PagingFlags access,
                              PageTableMut& t);
  KResult<Backend> clone_map(VirtAddrRange range, PagingFlags flags, PageTableMut& old_t,
                             PageTableMut& new_t, const WeakAddrSpace& new_space);

  // Registers the eviction listener for space; a second registration is a panic.
  static KResult<void> register_listener(const lib::Arc<FileBackendInner>& inner,
                                         const WeakAddrSpace& space);
  // Removes page n of this mapping from space. False when the page may still be mapped
  // there (its entry could not be examined).
  static bool on_evict(const lib::Arc<FileBackendInner>& inner, uint32_t n, AddrSpace& space);

 private:
  lib::Arc<FileBackendInner> inner_;
};

class PostPopulate {
 public:
  // The evicted pages one populate records, held inline (a fault allocates nothing for
  // them): a populate whose list is full stops before its next page (Populated::stopped_at).
  static constexpr size_t kMaxEvicted = 16;
  PostPopulate(lib::Arc<FileBackendInner> inner, lib::Slice<const uint32_t> evicted);
  // Removes the evicted pages of the mapping from space, in order.
  void run(AddrSpace& space);
  lib::Slice<const uint32_t> evicted() const { return lib::Slice<const uint32_t>(evicted_, len_); }

 private:
  lib::Arc<FileBackendInner> inner_;
  uint32_t evicted_[kMaxEvicted];
  size_t len_ = 0;
};

// What populate hands back: the pages now usable for the access, work to run with the
// address space afterwards (a file mapping whose pages left the page cache meanwhile), and
// where a populate stopped short of its range's end (the caller goes on from there once
// that work has run).
struct Populated {
  size_t count = 0;
  lib::Option<PostPopulate> post;
  lib::Option<VirtAddr> stopped_at;
};

// ---- Backend ----

class Backend {
 public:
  enum class Kind : uint8_t { Linear, Cow, Shared, File };
  using PageTable = memspace::PageTable;

  Backend(LinearBackend b);
  Backend(CowBackend b);
  Backend(SharedBackend b);
  Backend(FileBackend b);
  Backend(const Backend& o);
  Backend(Backend&& o) noexcept;
  Backend& operator=(const Backend& o);
  Backend& operator=(Backend&& o) noexcept;
  ~Backend();

  static Backend new_linear(int64_t offset) { return Backend(LinearBackend{offset}); }
  // A file source with a page cache gets a CowCache (mapped pages come from the cache).
  static Backend new_cow(VirtAddr start, PageSize size, lib::Option<CowFile> file);
  // Private anonymous 4 KiB pages that grow downwards (MAP_GROWSDOWN).
  static Backend new_grows_down(VirtAddr start) {
    CowBackend b{start, PageSize::Size4K, lib::None};
    b.grows_down = true;
    return Backend(std::move(b));
  }
  static Backend new_shared(VirtAddr start, lib::Arc<SharedPages> pages, bool read_only = false) {
    return Backend(SharedBackend{start, std::move(pages), read_only});
  }
  // A File back end registered for evictions from space (see FileBackend::create).
  static KResult<Backend> new_file(VirtAddr start, CachedFile cache, uint8_t file_flags,
                                   uint64_t offset, const AddrSpaceRef& space);

  Kind kind() const { return kind_; }
  lib::Option<const LinearBackend&> as_linear() const;
  lib::Option<const CowBackend&> as_cow() const;
  lib::Option<const SharedBackend&> as_shared() const;
  lib::Option<const FileBackend&> as_file() const;

  // The operations every back end offers, dispatched to the variant.
  PageSize page_size() const;
  KResult<void> map(VirtAddrRange range, PagingFlags flags, PageTableMut& t);
  KResult<void> unmap(VirtAddrRange range, PageTableMut& t);
  // Refuses new flags before any entry is changed (file mappings, and shared ones made
  // read-only: PermissionDenied).
  KResult<void> on_protect(VirtAddrRange range, PagingFlags new_flags, PageTableMut& t);
  KResult<void> check_protect_flags(PagingFlags new_flags) const;
  KResult<Populated> populate(VirtAddrRange range, PagingFlags flags, PagingFlags access,
                              PageTableMut& t);
  // The pages around a read fault: a private file mapping of 4 KiB pages maps the cached
  // ones in one pass (CowBackend::populate_around); the others populate for reading.
  KResult<Populated> populate_around(VirtAddrRange range, PagingFlags flags, PageTableMut& t);
  KResult<Backend> clone_map(VirtAddrRange range, PagingFlags flags, PageTableMut& old_t,
                             PageTableMut& new_t, const WeakAddrSpace& new_space);
  // Whether an access to the page of vaddr, allowed by the area, lies past the end of the
  // object shown (a file's end, a shared region's pages): a bus error, not a fault.
  bool past_end(VirtAddr vaddr) const;
  // For the map listing: the mapped file (none for anonymous and device memory) and the
  // file offset shown at vaddr (0 without a file).
  lib::Option<MappedFileName> file_name() const;
  uint64_t file_offset(VirtAddr vaddr) const;
  // Whether the area's pages are shared with other mappings of the same object (shared
  // regions and shared file mappings; device windows and the signal-return page count as
  // private, as Linux shows its own such pages).
  bool is_shared() const { return kind_ == Kind::Shared || kind_ == Kind::File; }
  // The back end of the same memory moved from old_at to new_at (mremap): file offsets
  // and shared pages follow the move; page entries are moved by the caller.
  KResult<Backend> rebased(VirtAddr old_at, VirtAddr new_at, const WeakAddrSpace& space) const;

  // The memory-area set's interface; each call does its TLB invalidations on return.
  bool map(VirtAddr start, size_t size, PagingFlags flags, PageTable& pt);
  bool unmap(VirtAddr start, size_t size, PageTable& pt);
  bool protect(VirtAddr start, size_t size, PagingFlags new_flags, PageTable& pt);
  bool check_protect(VirtAddr start, size_t size, PagingFlags new_flags) const;
  size_t page_bytes() const { return page_table::bytes(page_size()); }

 private:
  void destroy();
  void copy_from(const Backend& o);
  void move_from(Backend&& o);

  Kind kind_;
  union {
    LinearBackend linear_;
    CowBackend cow_;
    SharedBackend shared_;
    FileBackend file_;
  };
};

}  // namespace memspace
