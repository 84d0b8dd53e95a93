// MemoryArea and MemorySet: the ordered, non-overlapping memory areas of one address
// space, each with its mapping flags and its back end. The set decides how areas are
// found, placed, cut, shrunk and removed; the page-table work is the back end's.
//
//   mmset::MemorySet<Backend> set;
//   TRY(set.map(MemoryArea<Backend>(start, size, flags, backend), table, false));
//   TRY(set.protect(start, size, [&](PagingFlags) { return new_flags; }, table));
//   TRY(set.unmap(start, size, table));
//
// No lock inside: the owner of the set serialises every call. Adjacent areas are never
// merged. An area cut happens only at a multiple of its back end's page size: a request
// that would cut an area of large pages elsewhere fails with InvalidParam before
// anything changes.
#pragma once

#include <cstddef>
#include <utility>

#include "lib/fmt.h"
#include "lib/option.h"
#include "lib/ordered_map.h"
#include "lib/panic.h"
#include "lib/result.h"
#include "lib/vec.h"
#include "memaddr/addr.h"
#include "memaddr/range.h"
#include "memset/backend.h"

namespace mmset {

using memaddr::VirtAddrRange;

template <MemorySetBackend B>
class MemoryArea {
 public:
  using PageTable = typename B::PageTable;

  // [start, start + size); an overflowing end is a panic.
  MemoryArea(VirtAddr start, size_t size, PagingFlags flags, B backend)
      : va_range_(VirtAddrRange::from_start_size(start, size)),
        flags_(flags),
        backend_(std::move(backend)) {}

  VirtAddr start() const { return va_range_.start; }
  VirtAddr end() const { return va_range_.end; }
  size_t size() const { return va_range_.size(); }
  VirtAddrRange va_range() const { return va_range_; }
  PagingFlags flags() const { return flags_; }
  const B& backend() const { return backend_; }
  B& backend_mut() { return backend_; }

  // The page table is not touched.
  void set_flags(PagingFlags flags) { flags_ = flags; }
  void set_end(VirtAddr end) { va_range_ = VirtAddrRange(va_range_.start, end); }

  MsResult<void> map_area(PageTable& pt) {
    if (!backend_.map(start(), size(), flags_, pt)) return lib::Err(MemorySetError::BadState);
    return lib::Ok();
  }
  MsResult<void> unmap_area(PageTable& pt) {
    if (!backend_.unmap(start(), size(), pt)) return lib::Err(MemorySetError::BadState);
    return lib::Ok();
  }
  // Does not change flags(); the caller sets them.
  MsResult<void> protect_area(PagingFlags new_flags, PageTable& pt) {
    if (!backend_.protect(start(), size(), new_flags, pt))
      return lib::Err(MemorySetError::BadState);
    return lib::Ok();
  }

  // Keeps the upper new_size bytes; the back end unmaps the rest.
  MsResult<void> shrink_left(size_t new_size, PageTable& pt) {
    assert_new_size(new_size);
    const size_t cut = size() - new_size;
    if (!backend_.unmap(start(), cut, pt)) return lib::Err(MemorySetError::BadState);
    va_range_ = VirtAddrRange(start() + cut, end());
    return lib::Ok();
  }
  // Keeps the lower new_size bytes; the back end unmaps the rest.
  MsResult<void> shrink_right(size_t new_size, PageTable& pt) {
    assert_new_size(new_size);
    if (!backend_.unmap(start() + new_size, size() - new_size, pt))
      return lib::Err(MemorySetError::BadState);
    va_range_ = VirtAddrRange(start(), start() + new_size);
    return lib::Ok();
  }

  // Cuts at pos (start < pos < end) and returns the upper part with copies of the flags
  // and the back end; nothing otherwise. No page-table work.
  lib::Option<MemoryArea> split(VirtAddr pos) {
    if (!(start() < pos && pos < end())) return lib::None;
    MemoryArea upper(pos, end() - pos, flags_, backend_);
    va_range_ = VirtAddrRange(start(), pos);
    return upper;
  }

  // The back end is not printed.
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    return f.debug_struct("MemoryArea")
        .field("va_range", va_range_)
        .field("flags", flags_)
        .finish();
  }

 private:
  void assert_new_size(size_t new_size) const {
    if (!(new_size > 0 && new_size < size()))
      LIB_PANIC("assertion failed: new_size > 0 && new_size < self.size()");
  }

  VirtAddrRange va_range_;
  PagingFlags flags_;
  B backend_;
};

template <MemorySetBackend B>
class MemorySet {
 public:
  using Area = MemoryArea<B>;
  using PageTable = typename B::PageTable;
  using Map = lib::OrderedMap<VirtAddr, Area>;

  // Iteration over the areas in ascending order.
  template <bool Const>
  class AreaIter {
    using It = typename Map::template Iter<Const>;
    using Ref = std::conditional_t<Const, const Area&, Area&>;

   public:
    explicit AreaIter(It it) : it_(it) {}
    Ref operator*() const { return it_.value(); }
    AreaIter& operator++() {
      ++it_;
      return *this;
    }
    bool operator==(const AreaIter& o) const { return it_ == o.it_; }

   private:
    It it_;
  };

  constexpr MemorySet() = default;
  MemorySet(MemorySet&&) = default;
  MemorySet& operator=(MemorySet&&) = default;

  size_t len() const { return areas_.len(); }
  bool is_empty() const { return areas_.is_empty(); }
  AreaIter<true> begin() const { return AreaIter<true>(areas_.begin()); }
  AreaIter<true> end() const { return AreaIter<true>(areas_.end()); }
  AreaIter<false> begin() { return AreaIter<false>(areas_.begin()); }
  AreaIter<false> end() { return AreaIter<false>(areas_.end()); }
  // Iteration from the last area starting at or below addr (the one containing addr, if
  // any), or from the first area when none does; the areas before it are not visited.
  AreaIter<true> from(VirtAddr addr) const {
    auto it = areas_.floor(addr);
    return AreaIter<true>(it.is_end() ? areas_.begin() : it);
  }
  AreaIter<false> from(VirtAddr addr) {
    auto it = areas_.floor(addr);
    return AreaIter<false>(it.is_end() ? areas_.begin() : it);
  }

  // Whether some area overlaps range (touching is not overlapping).
  bool overlaps(VirtAddrRange range) const {
    auto below = last_below(range.start);
    if (!below.is_end() && below.value().va_range().overlaps(range)) return true;
    auto above = areas_.lower_bound(range.start);
    return !above.is_end() && above.value().va_range().overlaps(range);
  }

  // The area containing vaddr.
  lib::Option<const Area&> find(VirtAddr vaddr) const {
    auto it = areas_.floor(vaddr);
    if (it.is_end() || !(vaddr < it.value().end())) return lib::None;
    return it.value();
  }
  lib::Option<Area&> find_mut(VirtAddr vaddr) {
    auto it = areas_.floor(vaddr);
    if (it.is_end() || !(vaddr < it.value().end())) return lib::None;
    return it.value();
  }

  // First fit upwards from hint: the start of a free range of size bytes aligned to align
  // (a power of two) inside limit, or nothing.
  lib::Option<VirtAddr> find_free_area(VirtAddr hint, size_t size, VirtAddrRange limit,
                                       size_t align) const {
    if (size % align != 0) return lib::None;
    auto round = [align](size_t v) -> lib::Option<size_t> {
      size_t r;
      if (__builtin_add_overflow(v, align - 1, &r)) return lib::None;
      return r & ~(align - 1);
    };
    auto first = round(hint > limit.start ? hint.raw() : limit.start.raw());
    if (first.is_none()) return lib::None;
    size_t candidate = *first;
    auto below = last_below(VirtAddr(candidate));
    if (!below.is_end()) {
      size_t e = below.value().end().raw();
      if (e > candidate) {
        auto r = round(e);
        if (r.is_none()) return lib::None;
        candidate = *r;
      }
    }
    for (auto it = areas_.lower_bound(VirtAddr(candidate)); !it.is_end(); ++it) {
      const Area& a = it.value();
      size_t fit_end;
      if (!__builtin_add_overflow(candidate, size, &fit_end) && fit_end <= a.start().raw())
        return VirtAddr(candidate);
      auto r = round(a.end().raw());
      if (r.is_none()) return lib::None;
      candidate = *r;
    }
    size_t fit_end;
    if (__builtin_add_overflow(candidate, size, &fit_end) || fit_end > limit.end.raw())
      return lib::None;
    return VirtAddr(candidate);
  }

  // Adds an area and maps it through its back end. An overlap is unmapped first with
  // unmap_overlap, refused with AlreadyExists otherwise. On failure the area is dropped.
  MsResult<void> map(Area area, PageTable& pt, bool unmap_overlap) {
    if (area.va_range().is_empty()) return lib::Err(MemorySetError::InvalidParam);
    if (overlaps(area.va_range())) {
      if (!unmap_overlap) return lib::Err(MemorySetError::AlreadyExists);
      TRY(unmap(area.start(), area.size(), pt));
    }
    // The set's record first: mapping allocates nothing the set would have to undo.
    const VirtAddr key = area.start();
    TRY(try_insert_new(std::move(area)));
    auto it = areas_.find(key);
    if (it.value().map_area(pt).is_err()) {
      areas_.erase(it);
      return lib::Err(MemorySetError::BadState);
    }
    return lib::Ok();
  }

  // Removes [start, start + size) from every area it meets, cutting areas at its ends.
  MsResult<void> unmap(VirtAddr start, size_t size, PageTable& pt) {
    auto end_opt = start.add_checked(size);
    if (end_opt.is_none()) return lib::Err(MemorySetError::InvalidParam);
    if (size == 0) return lib::Ok();
    const VirtAddr end = *end_opt;
    TRY(check_cuts(start, end));

    // Areas wholly inside go. A back end never refuses to unmap a whole area it mapped.
    for (auto it = areas_.lower_bound(start); !it.is_end() && it.key() < end;) {
      Area& a = it.value();
      if (a.end() > end) break;
      if (a.unmap_area(pt).is_err())
        LIB_PANIC("called `Result::unwrap()` on an `Err` value: BadState");
      it = areas_.erase(it);
    }

    // The area reaching into the range from below.
    auto left = last_below(start);
    if (!left.is_end() && left.value().end() > start) {
      Area& a = left.value();
      const size_t keep = start - a.start();
      if (a.end() > end) {
        // The one case that needs a new record, and then the range lies inside this one
        // area: nothing else changed before.
        Area upper = std::move(*a.split(end));
        const VirtAddr upper_end = upper.end();
        if (try_insert_new(std::move(upper)).is_err()) {
          a.set_end(upper_end);
          return lib::Err(MemorySetError::NoMemory);
        }
        if (a.shrink_right(keep, pt).is_err()) {
          areas_.erase(areas_.find(end));
          a.set_end(upper_end);
          return lib::Err(MemorySetError::BadState);
        }
      } else {
        TRY(a.shrink_right(keep, pt));
      }
    }

    // The area reaching out of the range above: its start moves to `end`, between its
    // neighbours, so its record keeps its place.
    auto right = areas_.lower_bound(start);
    if (!right.is_end() && right.key() < end) {
      Area& a = right.value();
      const size_t keep = a.end() - end;
      TRY(a.shrink_left(keep, pt));
      areas_.rekey_in_place(right, a.start());
    }
    return lib::Ok();
  }

  // Gives [start, start + size) the flags update_flags(old flags) returns, cutting areas at
  // the range's ends. Every piece is checked with its back end first: a refusal fails with
  // BadState before anything changes, as does NoMemory for a cut's record. A page-table
  // failure afterwards leaves that piece with its old flags, the others are still
  // processed, and the call fails with BadState.
  template <class F>
  MsResult<void> protect(VirtAddr start, size_t size, F&& update_flags, PageTable& pt) {
    auto end_opt = start.add_checked(size);
    if (end_opt.is_none()) return lib::Err(MemorySetError::InvalidParam);
    const VirtAddr end = *end_opt;
    if (size == 0) return lib::Ok();
    TRY(check_cuts(start, end));
    for (auto it = first_touching(start); !it.is_end() && it.key() < end; ++it) {
      const Area& a = it.value();
      if (a.end() <= start) continue;
      const VirtAddr s = a.start() > start ? a.start() : start;
      const VirtAddr e = a.end() < end ? a.end() : end;
      if (!a.backend().check_protect(s, e - s, update_flags(a.flags())))
        return lib::Err(MemorySetError::BadState);
    }

    // The areas at the range's ends are cut first (the only records made); a failure puts
    // them back together, so nothing has changed.
    const bool cut_start = TRY(cut_at(start, [] {}));
    TRY(cut_at(end, [&] {
      if (cut_start) uncut(start);
    }));
    bool failed = false;
    for (auto it = areas_.lower_bound(start); !it.is_end() && it.key() < end; ++it) {
      Area& a = it.value();
      const PagingFlags new_flags = update_flags(a.flags());
      if (a.protect_area(new_flags, pt).is_ok())
        a.set_flags(new_flags);
      else
        failed = true;
    }
    if (failed) return lib::Err(MemorySetError::BadState);
    return lib::Ok();
  }

  // Unmaps every area and removes them all; the first refusal fails with BadState and
  // leaves every area in the set.
  MsResult<void> clear(PageTable& pt) {
    for (auto it = areas_.begin(); !it.is_end(); ++it) TRY(it.value().unmap_area(pt));
    areas_.clear();
    return lib::Ok();
  }

  // A list of the areas in ascending order.
  lib::fmt::Result fmt_debug(lib::fmt::Formatter& f) const {
    auto l = f.debug_list();
    for (const Area& a : *this) l.entry(a);
    return l.finish();
  }

 private:
  // The last area starting below addr, or end().
  typename Map::const_iterator last_below(VirtAddr addr) const {
    auto it = areas_.lower_bound(addr);
    if (it == areas_.begin()) return areas_.end();
    --it;
    return it;
  }
  typename Map::iterator last_below(VirtAddr addr) {
    auto it = areas_.lower_bound(addr);
    if (it == areas_.begin()) return areas_.end();
    --it;
    return it;
  }
  // The first area that may reach addr or beyond.
  typename Map::iterator first_touching(VirtAddr addr) {
    auto it = last_below(addr);
    return it.is_end() ? areas_.lower_bound(addr) : it;
  }

  // A range end that falls strictly inside an area must be a multiple of its page size.
  MsResult<void> check_cuts(VirtAddr start, VirtAddr end) const {
    for (VirtAddr at : {start, end}) {
      auto a = find(at);
      if (a.is_some() && a->start() != at && !at.aligned_to(a->backend().page_bytes()))
        return lib::Err(MemorySetError::InvalidParam);
    }
    return lib::Ok();
  }

  MsResult<void> try_insert_new(Area area) {
    const VirtAddr key = area.start();
    auto old = areas_.try_insert(key, std::move(area));
    if (old.is_err()) return lib::Err(MemorySetError::NoMemory);
    if (old->is_some()) LIB_PANIC("assertion failed: inserting an area never replaces another");
    return lib::Ok();
  }

  // Cuts the area holding `at` strictly inside in two (no page-table work): whether it cut.
  // `undo` runs before NoMemory when there is no memory for the upper piece's record.
  template <class Undo>
  MsResult<bool> cut_at(VirtAddr at, Undo&& undo) {
    auto it = last_below(at);
    if (it.is_end() || it.value().end() <= at) return false;
    Area& a = it.value();
    Area upper = std::move(*a.split(at));
    const VirtAddr upper_end = upper.end();
    if (try_insert_new(std::move(upper)).is_err()) {
      a.set_end(upper_end);
      undo();
      return lib::Err(MemorySetError::NoMemory);
    }
    return true;
  }
  // Joins the pieces cut_at(at) made again.
  void uncut(VirtAddr at) {
    auto upper = areas_.find(at);
    if (upper.is_end()) return;
    auto lower = last_below(at);
    if (lower.is_end() || lower.value().end() != at) return;
    lower.value().set_end(upper.value().end());
    areas_.erase(upper);
  }

  Map areas_;
};

}  // namespace mmset
