// Page iterators: step through [start, end) one page at a time.
//
//   auto pages = PageIter<4096, VirtAddr>::with_bounds(s, e);  // nothing if unaligned
//   for (VirtAddr va : *pages) ...          // keep the Option in a variable first
//   while (auto a = pages->next()) use(*a);
#pragma once

#include <cstddef>

#include "lib/option.h"
#include "memaddr/addr.h"

namespace memaddr {

namespace detail {
// Range-for adaptor over anything with `next() -> Option<A>`.
template <class It, class A>
class NextIterator {
 public:
  struct Sentinel {};
  explicit NextIterator(It* it) : it_(it), cur_(it->next()) {}
  A operator*() const { return *cur_; }
  NextIterator& operator++() {
    cur_ = it_->next();
    return *this;
  }
  bool operator==(Sentinel) const { return cur_.is_none(); }

 private:
  It* it_;
  lib::Option<A> cur_;
};
}  // namespace detail

// Fixed page size; both bounds must be multiples of it.
template <size_t PAGE_SIZE, AddrType A>
class PageIter {
  static_assert(PAGE_SIZE != 0 && (PAGE_SIZE & (PAGE_SIZE - 1)) == 0,
                "page size must be a power of two");

 public:
  static constexpr lib::Option<PageIter> try_new(A start, A end) {
    if (!start.aligned_to(PAGE_SIZE) || !end.aligned_to(PAGE_SIZE)) return lib::None;
    return PageIter(start, end);
  }
  static constexpr lib::Option<PageIter> with_bounds(A start, A end) { return try_new(start, end); }

  // The next page address; advancing past the top of the address space panics.
  constexpr lib::Option<A> next() {
    if (next_ >= limit_) return lib::None;
    A cur = next_;
    next_ = next_.add_usize(PAGE_SIZE);
    return cur;
  }

  detail::NextIterator<PageIter, A> begin() { return detail::NextIterator<PageIter, A>(this); }
  typename detail::NextIterator<PageIter, A>::Sentinel end() { return {}; }

 private:
  constexpr PageIter(A start, A end) : next_(start), limit_(end) {}
  A next_;
  A limit_;
};

// Page size chosen at run time: a non-zero power of two dividing both bounds.
template <AddrType A>
class DynPageIter {
 public:
  static constexpr lib::Option<DynPageIter> try_new(A start, A end, size_t step) {
    if (step == 0 || (step & (step - 1)) != 0) return lib::None;
    if (!start.aligned_to(step) || !end.aligned_to(step)) return lib::None;
    return DynPageIter(start, end, step);
  }
  static constexpr lib::Option<DynPageIter> with_bounds(A start, A end, size_t step) {
    return try_new(start, end, step);
  }

  constexpr lib::Option<A> next() {
    if (cursor_ >= limit_) return lib::None;
    A cur = cursor_;
    cursor_ = cursor_.add_usize(step_);
    return cur;
  }

  detail::NextIterator<DynPageIter, A> begin() {
    return detail::NextIterator<DynPageIter, A>(this);
  }
  typename detail::NextIterator<DynPageIter, A>::Sentinel end() { return {}; }

 private:
  constexpr DynPageIter(A start, A end, size_t step) : cursor_(start), limit_(end), step_(step) {}
  A cursor_;
  A limit_;
  size_t step_;
};

}  // namespace memaddr
