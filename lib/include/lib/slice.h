// Slice<T>: a non-owning view of contiguous elements (pointer + length).
// Slice<const T> views read-only data; a Slice<T> converts to it implicitly.
// Indexing is bounds-checked (panics); sub-views clamp nothing: an out-of-range
// sub-view is an impossible state and panics too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "lib/option.h"
#include "lib/panic.h"

namespace lib {

// Copying a Slice copies the view, not the elements, and whoever makes one must keep the memory
// alive while it is used. Constness lies in T: a const Slice<int> still gives out int&.
template <class T>
class Slice {
 public:
  using value_type = std::remove_cv_t<T>;
  using element_type = T;
  using iterator = T*;

  constexpr Slice() noexcept = default;
  // Nothing is checked here: `data` must point to `len` elements, as every later bounds check
  // trusts len_.
  constexpr Slice(T* data, size_t len) noexcept : ptr_(data), len_(len) {}
  // Views all N elements, so a string literal counts its terminating zero: "abc" gives 4.
  template <size_t N>
  constexpr Slice(T (&array)[N]) noexcept : ptr_(array), len_(N) {}
  // Only adds const; the constraint rules out dropping it or changing the element type.
  template <class U>
  requires(std::is_same_v<const U, T> &&
           !std::is_same_v<U, T>) constexpr Slice(Slice<U> other) noexcept
      : ptr_(other.data()), len_(other.size()) {}

  constexpr T* data() const noexcept { return ptr_; }
  constexpr size_t size() const noexcept { return len_; }
  constexpr size_t len() const noexcept { return len_; }
  constexpr bool empty() const noexcept { return len_ == 0; }
  constexpr bool is_empty() const noexcept { return len_ == 0; }
  constexpr size_t size_bytes() const noexcept { return len_ * sizeof(T); }

  constexpr T* begin() const noexcept { return ptr_; }
  constexpr T* end() const noexcept { return ptr_ + len_; }

  constexpr T& operator[](size_t i) const {
    if (i >= len_) LIB_PANIC("slice index out of range");
    return ptr_[i];
  }
  constexpr Option<T&> get(size_t i) const noexcept {
    if (i >= len_) return None;
    return ptr_[i];
  }
  constexpr T& front() const { return (*this)[0]; }
  // Tests for empty itself, because len_ - 1 would wrap around at 0.
  constexpr T& back() const {
    if (len_ == 0) LIB_PANIC("slice index out of range");
    return ptr_[len_ - 1];
  }

  // Elements [from, to).
  constexpr Slice slice(size_t from, size_t to) const {
    // With from <= to, the length to - from cannot wrap. slice(2, 5) has 3 elements, and from ==
    // to == len_ is a valid empty view.
    if (from > to || to > len_) LIB_PANIC("slice range out of bounds");
    return Slice(ptr_ + from, to - from);
  }
  constexpr Slice slice_from(size_t from) const { return slice(from, len_); }
  constexpr Slice slice_to(size_t to) const { return slice(0, to); }
  // The first `n` elements / the last `n` elements (at most the whole slice).
  constexpr Slice first(size_t n) const { return Slice(ptr_, n < len_ ? n : len_); }
  // Clamps instead of panicking: last(3) of 5 elements starts at index 2, last(9) is the whole
  // slice.
  constexpr Slice last(size_t n) const {
    size_t k = n < len_ ? n : len_;
    return Slice(ptr_ + len_ - k, k);
  }
  // mid == len_ is allowed and leaves the second half empty.
  constexpr std::pair<Slice, Slice> split_at(size_t mid) const {
    if (mid > len_) LIB_PANIC("slice split point out of bounds");
    return {Slice(ptr_, mid), Slice(ptr_ + mid, len_ - mid)};
  }

  // The same memory as bytes.
  Slice<std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>> as_bytes() const noexcept {
    using B = std::conditional_t<std::is_const_v<T>, const uint8_t, uint8_t>;
    return {reinterpret_cast<B*>(ptr_), len_ * sizeof(T)};
  }

  template <class U>
  constexpr bool contains(const U& v) const {
    for (size_t i = 0; i < len_; ++i)
      if (ptr_[i] == v) return true;
    return false;
  }

  // Fills from `src` (same length, else panic).
  void copy_from(Slice<const value_type> src) const requires(!std::is_const_v<T>) {
    // Elements are assigned front to back, so they must already be live objects. If `src` overlaps
    // and starts earlier, later reads see new values: copying the first two of [1, 2, 3] onto the
    // last two gives [1, 1, 1].
    if (src.size() != len_) LIB_PANIC("copy_from: slice lengths differ");
    for (size_t i = 0; i < len_; ++i) ptr_[i] = src.data()[i];
  }
  void fill(const value_type& v) const requires(!std::is_const_v<T>) {
    for (size_t i = 0; i < len_; ++i) ptr_[i] = v;
  }

  // U may differ from T in const, so a Slice<int> compares with a Slice<const int>.
  template <class U>
  requires(std::is_same_v<std::remove_cv_t<U>, value_type>) friend constexpr bool operator==(
      Slice a, Slice<U> b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (!(a.data()[i] == b.data()[i])) return false;
    return true;
  }

 private:
  T* ptr_ = nullptr;
  size_t len_ = 0;
};

template <class T>
using Span = Slice<T>;
using Bytes = Slice<const uint8_t>;
using MutBytes = Slice<uint8_t>;

// Keeps the constness of the array: a const int[3] gives Slice<const int>.
template <class T, size_t N>
Slice(T (&)[N]) -> Slice<T>;

}  // namespace lib
