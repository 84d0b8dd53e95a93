// Four-level page tables: PageTable64 owns the root and the intermediate tables;
// every change goes through a PageTableMut, which batches the TLB invalidations the
// changes need and performs them when finished or destroyed.
//
//   auto pt = TRY(PageTable64<M, E, H>::try_new());
//   {
//     auto m = pt.modify();
//     TRY(m.map(va, pa, PageSize::Size4K, PagingFlags::READ | PagingFlags::WRITE));
//   }  // invalidations happen here
//
// No lock inside: the owner of the address space serialises every access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "lib/option.h"
#include "lib/panic.h"
#include "lib/result.h"
#include "memaddr/addr.h"
#include "page_table/defs.h"

namespace page_table {

inline constexpr size_t kEntriesPerTable = 512;

constexpr size_t p4_idx(VirtAddr va) { return (va.raw() >> 39) & 0x1ff; }
constexpr size_t p3_idx(VirtAddr va) { return (va.raw() >> 30) & 0x1ff; }
constexpr size_t p2_idx(VirtAddr va) { return (va.raw() >> 21) & 0x1ff; }
constexpr size_t p1_idx(VirtAddr va) { return (va.raw() >> 12) & 0x1ff; }

// A mapping as query and unmap report it.
struct Mapping {
  PhysAddr paddr;
  PagingFlags flags;
  PageSize size;
};

// A leaf entry found by a lookup walk, with the size of the page it maps.
template <class E>
struct EntryRef {
  E* entry;
  PageSize size;
};

// TLB invalidations still owed: none, up to 16 addresses, or everything.
class ToFlush {
 public:
  static constexpr size_t kCapacity = 16;
  enum class Kind : uint8_t { None, Addresses, Full };

  constexpr Kind kind() const { return kind_; }
  constexpr size_t count() const { return count_; }
  constexpr VirtAddr at(size_t i) const { return addrs_[i]; }

  // A 17th address turns the list into one full flush.
  constexpr void add(VirtAddr va) {
    switch (kind_) {
      case Kind::None:
        kind_ = Kind::Addresses;
        addrs_[0] = va;
        count_ = 1;
        break;
      case Kind::Addresses:
        if (count_ < kCapacity) {
          addrs_[count_++] = va;
        } else {
          kind_ = Kind::Full;
          count_ = 0;
        }
        break;
      case Kind::Full:
        break;
    }
  }
  constexpr void reset() {
    kind_ = Kind::None;
    count_ = 0;
  }

 private:
  Kind kind_ = Kind::None;
  uint8_t count_ = 0;
  VirtAddr addrs_[kCapacity] = {};
};

template <PagingMetaData M, PageTableEntry E, PagingHandler H>
class PageTableMut;

template <PagingMetaData M, PageTableEntry E, PagingHandler H>
class PageTable64 {
  static_assert(M::LEVELS == 4, "PageTable64 walks exactly four levels");

 public:
  using Entry = E;
  using Mut = PageTableMut<M, E, H>;

  // A table with a zeroed root frame; NoMemory when no frame is left.
  static PtResult<PageTable64> try_new() {
    auto frame = alloc_table_frame();
    if (frame.is_none()) return lib::Err(PtError::NoMemory);
    return PageTable64(*frame);
  }

  PageTable64(const PageTable64&) = delete;
  PageTable64& operator=(const PageTable64&) = delete;
  PageTable64(PageTable64&& o) noexcept : root_paddr_(o.root_paddr_) {
    for (size_t i = 0; i < kBorrowWords; ++i) borrowed_entries_[i] = o.borrowed_entries_[i];
    o.root_paddr_ = PhysAddr();
  }
  PageTable64& operator=(PageTable64&& o) noexcept {
    if (this != &o) {
      release();
      root_paddr_ = o.root_paddr_;
      for (size_t i = 0; i < kBorrowWords; ++i) borrowed_entries_[i] = o.borrowed_entries_[i];
      o.root_paddr_ = PhysAddr();
    }
    return *this;
  }
  // Frees every intermediate table under the root entries this table owns, then the
  // root. Mapped leaf frames and borrowed subtrees are left alone.
  ~PageTable64() { release(); }

  PhysAddr root_paddr() const { return root_paddr_; }

  // The physical address of the byte at va, with the flags and size of its page.
  PtResult<Mapping> query(VirtAddr va) const {
    auto [entry, size] = TRY(get_entry(va));
    if (!entry->is_present()) return lib::Err(PtError::NotMapped);
    size_t offset = align_offset(size, va.raw());
    return Mapping{entry->paddr().add_usize(offset), entry->flags(), size};
  }

  // The leaf entry for va (present or not) and its page size.
  PtResult<EntryRef<const E>> get_entry(VirtAddr va) const {
    auto r = TRY(const_cast<PageTable64*>(this)->lookup(va));
    return EntryRef<const E>{r.entry, r.size};
  }

  bool is_borrowed(size_t root_index) const {
    return borrowed_entries_[root_index / 64] & (uint64_t(1) << (root_index % 64));
  }

  Mut modify() { return Mut(this); }

 private:
  friend class PageTableMut<M, E, H>;
  static constexpr size_t kBorrowWords = kEntriesPerTable / 64;

  explicit PageTable64(PhysAddr root) : root_paddr_(root) {}

  static E* table_at(PhysAddr pa) { return H::p2v(pa).template ptr_of<E>(); }

  static lib::Option<PhysAddr> alloc_table_frame() {
    auto frame = H::alloc_frame();
    if (frame.is_some()) __builtin_memset(H::p2v(*frame).as_mut_ptr(), 0, 4096);
    return frame;
  }

  // The table an entry points to: NotMapped without an address, MappedToHugePage when
  // the entry maps a large page itself.
  static PtResult<E*> next_table(const E& e) {
    if (e.paddr().raw() == 0) return lib::Err(PtError::NotMapped);
    if (e.is_huge()) return lib::Err(PtError::MappedToHugePage);
    return table_at(e.paddr());
  }
  // As next_table, but a free entry gets a new zeroed table.
  static PtResult<E*> next_table_or_create(E& e) {
    if (e.is_unused()) {
      auto frame = alloc_table_frame();
      if (frame.is_none()) return lib::Err(PtError::NoMemory);
      e = E::new_table(*frame);
      return table_at(*frame);
    }
    return next_table(e);
  }

  // Lookup walk; the leaf's present bit is not examined.
  PtResult<EntryRef<E>> lookup(VirtAddr va) {
    E* p4 = table_at(root_paddr_);
    E* p3 = TRY(next_table(p4[p4_idx(va)]));
    E& e3 = p3[p3_idx(va)];
    if (e3.is_huge()) return EntryRef<E>{&e3, PageSize::Size1G};
    E* p2 = TRY(next_table(e3));
    E& e2 = p2[p2_idx(va)];
    if (e2.is_huge()) return EntryRef<E>{&e2, PageSize::Size2M};
    E* p1 = TRY(next_table(e2));
    return EntryRef<E>{&p1[p1_idx(va)], PageSize::Size4K};
  }

  // Creating walk down to the entry for a page of `size`. Tables created before a
  // failing step stay in place, empty.
  PtResult<E*> lookup_or_create(VirtAddr va, PageSize size) {
    E* p4 = table_at(root_paddr_);
    E* p3 = TRY(next_table_or_create(p4[p4_idx(va)]));
    E& e3 = p3[p3_idx(va)];
    if (size == PageSize::Size1G) return &e3;
    E* p2 = TRY(next_table_or_create(e3));
    E& e2 = p2[p2_idx(va)];
    if (size == PageSize::Size2M) return &e2;
    E* p1 = TRY(next_table_or_create(e2));
    return &p1[p1_idx(va)];
  }

  // Frees a table frame and the tables below it. level 1: a level-3 table (reached from
  // the root), 2: a level-2 table, 3: a level-1 table, whose entries are all leaves.
  static void dealloc_tree(PhysAddr frame, int level) {
    if (level < 3) {
      E* t = table_at(frame);
      for (size_t i = 0; i < kEntriesPerTable; ++i) {
        if (t[i].paddr().raw() != 0 && !t[i].is_huge()) dealloc_tree(t[i].paddr(), level + 1);
      }
    }
    H::dealloc_frame(frame);
  }

  void set_borrowed(size_t root_index) {
    borrowed_entries_[root_index / 64] |= uint64_t(1) << (root_index % 64);
  }

  void release() {
    // Moved from. (Physical frame 0 is never a table: it lies in the reserved low megabyte.)
    if (root_paddr_.raw() == 0) return;
    E* root = table_at(root_paddr_);
    for (size_t i = 0; i < kEntriesPerTable; ++i) {
      if (is_borrowed(i)) continue;
      if (root[i].paddr().raw() != 0 && !root[i].is_huge()) dealloc_tree(root[i].paddr(), 1);
    }
    H::dealloc_frame(root_paddr_);
    root_paddr_ = PhysAddr();
  }

  uint64_t borrowed_entries_[kBorrowWords] = {};
  PhysAddr root_paddr_;
};

template <PagingMetaData M, PageTableEntry E, PagingHandler H>
class PageTableMut {
 public:
  using Table = PageTable64<M, E, H>;

  PageTableMut(const PageTableMut&) = delete;
  PageTableMut& operator=(const PageTableMut&) = delete;
  PageTableMut(PageTableMut&& o) noexcept : flush_(o.flush_), inner_(o.inner_) {
    o.flush_.reset();
    o.inner_ = nullptr;
  }
  ~PageTableMut() { finish(); }

  // Read access to the table being changed.
  const Table& table() const { return *inner_; }
  PhysAddr root_paddr() const { return inner_->root_paddr(); }
  PtResult<Mapping> query(VirtAddr va) const { return inner_->query(va); }
  const ToFlush& pending_flush() const { return flush_; }

  // Maps one page; missing intermediate tables are created. The target entry must be
  // free (all bits zero): an entry left non-present by empty flags is not.
  PtResult<void> map(VirtAddr va, PhysAddr pa, PageSize size, PagingFlags flags) {
    E* e = TRY(inner_->lookup_or_create(va, size));
    if (!e->is_unused()) return lib::Err(PtError::AlreadyMapped);
    *e = E::new_page(pa.floor_align(size), flags, is_huge(size));
    flush(va);
    return lib::Ok();
  }

  // Removes the mapping at va. A non-present leaf is cleared and reported NotMapped.
  PtResult<Mapping> unmap(VirtAddr va) {
    auto [e, size] = TRY(inner_->lookup(va));
    if (!e->is_present()) {
      e->clear();
      return lib::Err(PtError::NotMapped);
    }
    Mapping m{e->paddr(), e->flags(), size};
    e->clear();
    flush(va);
    return m;
  }

  // Points the leaf at pa with new flags, present or not.
  PtResult<PageSize> remap(VirtAddr va, PhysAddr pa, PagingFlags flags) {
    auto [e, size] = TRY(inner_->lookup(va));
    e->set_paddr(pa);
    e->set_flags(flags, is_huge(size));
    flush(va);
    return size;
  }

  PtResult<PageSize> protect(VirtAddr va, PagingFlags flags) {
    auto [e, size] = TRY(inner_->lookup(va));
    if (!e->is_present()) return lib::Err(PtError::NotMapped);
    e->set_flags(flags, is_huge(size));
    flush(va);
    return size;
  }

  // Maps [va, va + size) to get_paddr(page) for each page. With allow_huge, each step
  // takes the largest page that both addresses are aligned to and that still fits.
  // Pages mapped before an error stay mapped.
  template <class F>
  PtResult<void> map_region(VirtAddr va, F&& get_paddr, size_t size, PagingFlags flags,
                            bool allow_huge) {
    if (!va.aligned_4k() || !memaddr::aligned_4k(size)) return lib::Err(PtError::NotAligned);
    while (size > 0) {
      PhysAddr pa = get_paddr(va);
      PageSize ps = allow_huge ? choose_page_size(va, pa, size) : PageSize::Size4K;
      TRY(map(va, pa, ps, flags));
      va += bytes(ps);
      size -= bytes(ps);
    }
    return lib::Ok();
  }

  // Unmaps [va, va + size) page by page; stops at the first unmapped page with
  // NotMapped (pages before it stay unmapped). A range that is not 4 KiB-aligned or
  // that would cut a large page is refused before anything changes.
  PtResult<void> unmap_region(VirtAddr va, size_t size) {
    if (size == 0) return lib::Ok();
    TRY(check_region(va, size, /*skip_holes=*/false));
    while (size > 0) {
      Mapping m = TRY(unmap(va));
      va += bytes(m.size);
      size -= bytes(m.size);
    }
    return lib::Ok();
  }

  // Changes the flags of every present page in [va, va + size); holes are skipped
  // 4 KiB at a time. Refuses, before changing anything, a range that is not 4 KiB-
  // aligned or that would cut a present large page.
  PtResult<void> protect_region(VirtAddr va, size_t size, PagingFlags flags) {
    if (size == 0) return lib::Ok();
    TRY(check_region(va, size, /*skip_holes=*/true));
    while (size > 0) {
      size_t step = bytes(PageSize::Size4K);
      auto r = inner_->lookup(va);
      if (r.is_err()) {
        if (r.unwrap_err() != PtError::NotMapped) return lib::Err(r.unwrap_err());
      } else if (r->entry->is_present()) {
        r->entry->set_flags(flags, is_huge(r->size));
        flush(va);
        step = bytes(r->size);
      }
      va += step;
      size -= step;
    }
    return lib::Ok();
  }

  // Shares the root entries of `other` that cover [start, start + size): each becomes
  // borrowed here (never freed through this table); a subtree this table owned there
  // before is freed first. Records no invalidation.
  void copy_from(const Table& other, VirtAddr start, size_t size) {
    if (size == 0) return;
    size_t first = p4_idx(start);
    size_t last = p4_idx(start + (size - 1));
    E* own = Table::table_at(inner_->root_paddr_);
    const E* theirs = Table::table_at(other.root_paddr_);
    for (size_t i = first; i <= last; ++i) {
      bool was_borrowed = inner_->is_borrowed(i);
      inner_->set_borrowed(i);
      if (!was_borrowed && own[i].paddr().raw() != 0 && !own[i].is_huge())
        Table::dealloc_tree(own[i].paddr(), 1);
      own[i] = theirs[i];
    }
  }

  PtResult<EntryRef<E>> get_entry_mut(VirtAddr va) { return inner_->lookup(va); }

  // Records va for invalidation (beyond 16 addresses: one full flush).
  void flush(VirtAddr va) { flush_.add(va); }

  // Performs the recorded invalidations.
  void finish() {
    switch (flush_.kind()) {
      case ToFlush::Kind::None:
        break;
      case ToFlush::Kind::Addresses:
        for (size_t i = 0; i < flush_.count(); ++i) M::flush_tlb(flush_.at(i));
        break;
      case ToFlush::Kind::Full:
        M::flush_tlb(lib::None);
        break;
    }
    flush_.reset();
  }

 private:
  friend class PageTable64<M, E, H>;
  explicit PageTableMut(Table* t) : inner_(t) {}

  static PageSize choose_page_size(VirtAddr va, PhysAddr pa, size_t remaining) {
    for (PageSize ps : {PageSize::Size1G, PageSize::Size2M}) {
      if (va.aligned_to(ps) && pa.aligned_to(ps) && remaining >= bytes(ps)) return ps;
    }
    return PageSize::Size4K;
  }

  // Dry run of a region walk. Refuses a range that is not 4 KiB-aligned (NotAligned)
  // and one whose ends fall inside a large page the walk would change
  // (MappedToHugePage): changing that page would reach outside the range. Where the
  // real walk would stop with an error, the check stops too and leaves the error to it.
  PtResult<void> check_region(VirtAddr va, size_t size, bool skip_holes) {
    if (!va.aligned_4k() || !memaddr::aligned_4k(size)) return lib::Err(PtError::NotAligned);
    while (size > 0) {
      size_t step = bytes(PageSize::Size4K);
      auto r = inner_->lookup(va);
      if (r.is_err()) {
        if (!skip_holes || r.unwrap_err() != PtError::NotMapped) break;
      } else if (!skip_holes || r->entry->is_present()) {
        PageSize ps = r->size;
        if (!va.aligned_to(ps) || size < bytes(ps)) return lib::Err(PtError::MappedToHugePage);
        if (!skip_holes && !r->entry->is_present()) break;
        step = bytes(ps);
      }
      va += step;
      size -= step;
    }
    return lib::Ok();
  }

  ToFlush flush_;
  Table* inner_;
};

}  // namespace page_table
