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

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "kcpu/bulk.h"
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

// The upper half of the address space is the kernel's, the same in every space.
constexpr bool is_kernel_half(VirtAddr va) { return (va.raw() >> 63) != 0; }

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

  // Whether an address of the kernel half (shared by every space) was recorded.
  constexpr bool touches_kernel_half() const { return kernel_half_; }

  // A 17th address turns the list into one full flush.
  constexpr void add(VirtAddr va) {
    if (is_kernel_half(va)) kernel_half_ = true;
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
  // Everything: one full flush, whatever was recorded.
  constexpr void add_all() {
    kind_ = Kind::Full;
    count_ = 0;
  }
  constexpr void reset() {
    kind_ = Kind::None;
    count_ = 0;
    kernel_half_ = false;
  }

 private:
  Kind kind_ = Kind::None;
  bool kernel_half_ = false;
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
    if (frame.is_some()) kcpu::zero_page(H::p2v(*frame).as_mut_ptr());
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

  // The range walks. Shifts 39, 30, 21, 12 are the root, level-3, level-2 and leaf tables.
  static constexpr PageSize leaf_size(unsigned shift) {
    return shift == 30 ? PageSize::Size1G : shift == 21 ? PageSize::Size2M : PageSize::Size4K;
  }
  // The entries of table t (at level `shift`) that cover [lo, hi] (inclusive bounds
  // inside the table's span), leaf entries that are not unused handed to f.
  template <class F>
  static bool walk_table(E* t, unsigned shift, uint64_t lo, uint64_t hi, F& f) {
    const uint64_t span_mask = (shift + 9 >= 64) ? ~uint64_t(0) : (uint64_t(1) << (shift + 9)) - 1;
    const uint64_t table_base = lo & ~span_mask;
    const uint64_t entry_span = uint64_t(1) << shift;
    for (size_t i = (lo >> shift) & 0x1ff, last = (hi >> shift) & 0x1ff; i <= last; ++i) {
      E& e = t[i];
      if (e.is_unused()) continue;
      const uint64_t base = table_base | (uint64_t(i) << shift);
      if (shift == 12 || (shift < 39 && e.is_huge())) {
        if (!f(VirtAddr(base), e, leaf_size(shift))) return false;
        continue;
      }
      if (e.paddr().raw() == 0 || e.is_huge()) continue;
      const uint64_t sub_lo = lo > base ? lo : base;
      const uint64_t sub_hi = hi < base + (entry_span - 1) ? hi : base + (entry_span - 1);
      if (!walk_table(table_at(e.paddr()), shift - 9, sub_lo, sub_hi, f)) return false;
    }
    return true;
  }
  template <class F>
  bool walk(VirtAddr start, VirtAddr end, F&& f) {
    if (start.raw() == end.raw()) return true;
    return walk_table(table_at(root_paddr_), 39, start.raw(), end.raw() - 1, f);
  }

  // Every slot of `size` in [lo, hi], tables created on the way: f(va, entry) per slot.
  // NoMemory without a frame for a table, MappedToHugePage where a larger page sits.
  template <class F>
  static PtResult<bool> walk_slots_table(E* t, unsigned shift, unsigned leaf_shift, uint64_t lo,
                                         uint64_t hi, F& f) {
    const uint64_t span_mask = (shift + 9 >= 64) ? ~uint64_t(0) : (uint64_t(1) << (shift + 9)) - 1;
    const uint64_t table_base = lo & ~span_mask;
    const uint64_t entry_span = uint64_t(1) << shift;
    for (size_t i = (lo >> shift) & 0x1ff, last = (hi >> shift) & 0x1ff; i <= last; ++i) {
      E& e = t[i];
      const uint64_t base = table_base | (uint64_t(i) << shift);
      if (shift == leaf_shift) {
        if (!f(VirtAddr(base), e)) return false;
        continue;
      }
      E* next = TRY(next_table_or_create(e));
      const uint64_t sub_lo = lo > base ? lo : base;
      const uint64_t sub_hi = hi < base + (entry_span - 1) ? hi : base + (entry_span - 1);
      if (!TRY(walk_slots_table(next, shift - 9, leaf_shift, sub_lo, sub_hi, f))) return false;
    }
    return true;
  }

  // Whether every entry of the table at frame is unused (no leaf, no lower table).
  static bool table_is_empty(PhysAddr frame) {
    const E* t = table_at(frame);
    for (size_t i = 0; i < kEntriesPerTable; ++i)
      if (!t[i].is_unused()) return false;
    return true;
  }

  // The first entry of t[i, end) that is not unused (some bit set), or end. Past an unused
  // entry, aligned groups of 8 unused entries are passed over with one OR of their words: a
  // sparse table costs about what it holds, a full one a test per entry as before.
  static size_t next_used(const E* t, size_t i, size_t end) {
    while (i < end) {
      if (!t[i].is_unused()) return i;
      if ((++i & 7) != 0) continue;
      while (i + 8 <= end &&
             (t[i].bits() | t[i + 1].bits() | t[i + 2].bits() | t[i + 3].bits() | t[i + 4].bits() |
              t[i + 5].bits() | t[i + 6].bits() | t[i + 7].bits()) == 0)
        i += 8;
    }
    return end;
  }

  // Frees the lower tables that the entries of t[from, to) point to (t at `level`, see
  // dealloc_tree), skipping the borrowed ones when `borrowed` is given (the root).
  static void dealloc_below(const E* t, size_t from, size_t to, int level,
                            const uint64_t* borrowed) {
    for (size_t i = next_used(t, from, to); i < to; i = next_used(t, i + 1, to)) {
      if (borrowed != nullptr && (borrowed[i / 64] & (uint64_t(1) << (i % 64))) != 0) continue;
      if (t[i].paddr().raw() != 0 && !t[i].is_huge()) dealloc_tree(t[i].paddr(), level + 1);
    }
  }

  // Frees a table frame and the tables below it. level 1: a level-3 table (reached from
  // the root), 2: a level-2 table, 3: a level-1 table, whose entries are all leaves.
  static void dealloc_tree(PhysAddr frame, int level) {
    if (level < 3) dealloc_below(table_at(frame), 0, kEntriesPerTable, level, nullptr);
    H::dealloc_frame(frame);
  }

  void set_borrowed(size_t root_index) {
    borrowed_entries_[root_index / 64] |= uint64_t(1) << (root_index % 64);
  }

  void release() {
    // Moved from. (Physical frame 0 is never a table: it lies in the reserved low megabyte.)
    if (root_paddr_.raw() == 0) return;
    // The kernel half is borrowed whole: its words of the borrow mask skip 64 entries each.
    const E* root = table_at(root_paddr_);
    for (size_t w = 0; w < kBorrowWords; ++w) {
      if (borrowed_entries_[w] == ~uint64_t(0)) continue;
      dealloc_below(root, w * 64, w * 64 + 64, 0, borrowed_entries_);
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
    (void)clear_empty_table(va, *e, size);
    if (!e->is_unused()) return lib::Err(PtError::AlreadyMapped);
    *e = E::new_page(pa.floor_align(size), flags, is_huge(size));
    mark_global(va, *e);
    flush(va);
    return lib::Ok();
  }

  // The leaf table of the 2 MiB span a map_at last used. Mapping the pages of a range in
  // order (a fork's copy) then walks down from the root once per span instead of once per
  // page. Valid while no table of this space is freed; a cursor lives for one such pass.
  struct LeafCursor {
    uint64_t span = ~uint64_t(0);
    E* leaves = nullptr;
  };
  // The 4 KiB slot of va through the cursor's table when va lies in its span; otherwise
  // one walk from the root, missing tables created.
  PtResult<E*> slot_at(LeafCursor& c, VirtAddr va) {
    if ((va.raw() >> 21) != c.span) {
      E* e = TRY(inner_->lookup_or_create(va, PageSize::Size4K));
      c.span = va.raw() >> 21;
      c.leaves = e - p1_idx(va);
    }
    return &c.leaves[p1_idx(va)];
  }
  // map, for a page of 4 KiB through the cursor's table when va lies in its span.
  PtResult<void> map_at(LeafCursor& c, VirtAddr va, PhysAddr pa, PageSize size, PagingFlags flags) {
    if (size != PageSize::Size4K) return map(va, pa, size, flags);
    E& e = *TRY(slot_at(c, va));
    if (!e.is_unused()) return lib::Err(PtError::AlreadyMapped);
    e = E::new_page(pa.floor_align(size), flags, false);
    mark_global(va, e);
    flush(va);
    return lib::Ok();
  }

  // A huge page may take the place of a lower table that holds nothing any more (its small
  // pages were unmapped): when e, the slot of a page of `size` at va, points to such a
  // table, the table is freed and e cleared. Whether that happened.
  bool clear_empty_table(VirtAddr va, E& e, PageSize size) {
    if (!is_huge(size) || e.is_unused() || e.is_huge() || e.paddr().raw() == 0) return false;
    if (!Table::table_is_empty(e.paddr())) return false;
    const PhysAddr lower = e.paddr();
    e.clear();
    flush(va);
    Table::dealloc_tree(lower, size == PageSize::Size1G ? 2 : 3);
    return true;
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

  // Changes the flags of every present page in [va, va + size); holes cost nothing.
  // Refuses, before changing anything, a range that is not 4 KiB-aligned or that would
  // cut a present large page.
  PtResult<void> protect_region(VirtAddr va, size_t size, PagingFlags flags) {
    return protect_region_with(va, size, [flags](PagingFlags) { return flags; });
  }
  // The same, each present page's new flags being new_flags(its current flags).
  template <class F>
  PtResult<void> protect_region_with(VirtAddr va, size_t size, F&& new_flags) {
    if (size == 0) return lib::Ok();
    if (!va.aligned_4k() || !memaddr::aligned_4k(size)) return lib::Err(PtError::NotAligned);
    const VirtAddr end = va + size;
    const bool whole = inner_->walk(va, end, [&](VirtAddr at, E& e, PageSize ps) {
      return !e.is_present() || (at.raw() >= va.raw() && end.raw() - at.raw() >= bytes(ps));
    });
    if (!whole) return lib::Err(PtError::MappedToHugePage);
    inner_->walk(va, end, [&](VirtAddr at, E& e, PageSize ps) {
      if (e.is_present()) {
        e.set_flags(new_flags(e.flags()), is_huge(ps));
        flush(at);
      }
      return true;
    });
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

  // Visits in address order every leaf entry in [start, end) that is not unused (present,
  // or non-present with bits left), with the address it maps and its page size. Only
  // tables that exist are read: an empty upper-level entry skips everything below it, so
  // the cost follows the mapped pages, not the size of the range. A large page reaching
  // into the range is visited at its own start. f(VirtAddr, E&, PageSize) returns true
  // to go on; false stops the walk, which then returns false. Records no invalidation.
  template <class F>
  bool walk_leaves(VirtAddr start, VirtAddr end, F&& f) {
    return inner_->walk(start, end, f);
  }

  // Visits every `size`-aligned slot in [start, end) (both aligned to size) with its
  // entry, used or not, creating the missing tables down to that level: f(VirtAddr, E&)
  // returns true to go on. Ok(false) when f stopped the walk; NoMemory without a frame
  // for a table, MappedToHugePage where a larger page covers a slot. Tables created
  // before an error stay, empty.
  template <class F>
  PtResult<bool> walk_slots(VirtAddr start, VirtAddr end, PageSize size, F&& f) {
    if (!start.aligned_to(size) || !end.aligned_to(size)) return lib::Err(PtError::NotAligned);
    if (start.raw() == end.raw()) return true;
    const unsigned leaf_shift = size == PageSize::Size1G ? 30 : size == PageSize::Size2M ? 21 : 12;
    return Table::walk_slots_table(Table::table_at(inner_->root_paddr_), 39, leaf_shift,
                                   start.raw(), end.raw() - 1, f);
  }

  // Makes a free slot found by walk_slots map pa with flags. A slot that mapped nothing has
  // nothing in the TLB (the processor caches no translation of a page that is not present),
  // so only a replaced mapping is flushed: a fault that maps a run of pages then costs no
  // full flush.
  void set_leaf(VirtAddr va, E& e, PhysAddr pa, PageSize size, PagingFlags flags) {
    const bool replaced = e.is_present();
    e = E::new_page(pa.floor_align(size), flags, is_huge(size));
    mark_global(va, e);
    if (replaced) flush(va);
  }

  // The leaf table of the 2 MiB span at va when it maps nothing: its entry is cleared and its
  // frame returned, not freed, with nothing recorded for invalidation. The caller frees it
  // (free_table_frame) once no processor can still walk through it (after a full flush).
  lib::Option<PhysAddr> take_empty_leaf_table(VirtAddr va) {
    E* p4 = Table::table_at(inner_->root_paddr_);
    auto p3 = Table::next_table(p4[p4_idx(va)]);
    if (p3.is_err()) return lib::None;
    auto p2 = Table::next_table((*p3)[p3_idx(va)]);
    if (p2.is_err()) return lib::None;
    E& e = (*p2)[p2_idx(va)];
    if (e.is_unused() || e.is_huge() || e.paddr().raw() == 0) return lib::None;
    if (!Table::table_is_empty(e.paddr())) return lib::None;
    const PhysAddr frame = e.paddr();
    e.clear();
    return frame;
  }
  static void free_table_frame(PhysAddr frame) { H::dealloc_frame(frame); }

  // Records va for invalidation (beyond 16 addresses: one full flush).
  void flush(VirtAddr va) { flush_.add(va); }

  // Invalidates everything the table maps (one full flush at `finish`).
  void flush_all() { flush_.add_all(); }

  // Whether the table is the loaded one. A walk over user pages of a table that is not
  // loaded may skip recording single invalidations, which `finish` would drop anyway; if
  // the table is loaded by the walk's end (a kernel task preempted meanwhile keeps the
  // tables it finds), `flush_all` covers what the walk cleared.
  bool loaded() const { return is_loaded(inner_->root_paddr()); }

  // Performs the recorded invalidations. A table that is not loaded has nothing in the
  // TLB, unless the changes touched the kernel half, whose tables every space shares. A
  // full flush of kernel-half changes includes the global entries.
  void finish() {
    const bool needed = flush_.kind() != ToFlush::Kind::None &&
                        (flush_.touches_kernel_half() || is_loaded(inner_->root_paddr()));
    if (needed) {
      if (flush_.kind() == ToFlush::Kind::Addresses) {
        for (size_t i = 0; i < flush_.count(); ++i) M::flush_tlb(flush_.at(i));
      } else if (flush_.touches_kernel_half()) {
        flush_global();
      } else {
        M::flush_tlb(lib::None);
      }
    }
    flush_.reset();
  }

  // Kernel-half leaves are global (kept across address-space switches) where the entry
  // format has the bit.
  static void mark_global(VirtAddr va, E& e) {
    if constexpr (requires(E & x) { x.set_global(); }) {
      if (is_kernel_half(va)) e.set_global();
    }
  }

 private:
  friend class PageTable64<M, E, H>;
  explicit PageTableMut(Table* t) : inner_(t) {}

  // Architectures that can tell report whether root is the loaded table; otherwise every
  // table counts as loaded.
  static bool is_loaded(PhysAddr root) {
    if constexpr (requires {
                    { M::is_loaded(root) } -> std::same_as<bool>;
                  }) {
      return M::is_loaded(root);
    } else {
      return true;
    }
  }
  static void flush_global() {
    if constexpr (requires { M::flush_tlb_global(); }) {
      M::flush_tlb_global();
    } else {
      M::flush_tlb(lib::None);
    }
  }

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
