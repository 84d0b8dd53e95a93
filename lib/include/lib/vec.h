// Vec<T>: a growable array on the heap.
//
// Growth comes in two forms: `try_*` operations return Result<..., AllocError> and leave
// the vector (and the argument) unchanged on failure; the plain forms panic when memory
// runs out and are meant for small, kernel-sized data. Anything sized by user input
// uses the fallible forms. Vec is move-only; copies are explicit (`clone`, `try_clone`).
// `reserve(n)`/`try_reserve(n)` ask for room for `n` more elements (as in Rust).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <utility>

#include "lib/alloc.h"
#include "lib/option.h"
#include "lib/panic.h"
#include "lib/result.h"
#include "lib/slice.h"

namespace lib {

template <class T>
class Vec {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  constexpr Vec() noexcept = default;
  Vec(Vec&& o) noexcept : ptr_(o.ptr_), len_(o.len_), cap_(o.cap_) {
    o.ptr_ = nullptr;
    o.len_ = o.cap_ = 0;
  }
  Vec& operator=(Vec&& o) noexcept {
    if (this != &o) {
      reset();
      ptr_ = o.ptr_, len_ = o.len_, cap_ = o.cap_;
      o.ptr_ = nullptr;
      o.len_ = o.cap_ = 0;
    }
    return *this;
  }
  Vec(const Vec&) = delete;
  Vec& operator=(const Vec&) = delete;
  ~Vec() { reset(); }

  Vec(std::initializer_list<T> init) {
    reserve(init.size());
    for (const T& v : init) ::new (static_cast<void*>(ptr_ + len_++)) T(v);
  }

  static Result<Vec, AllocError> try_with_capacity(size_t n) {
    Vec v;
    TRY(v.try_reserve(n));
    return v;
  }
  static Vec with_capacity(size_t n) {
    Vec v;
    v.reserve(n);
    return v;
  }
  static Result<Vec, AllocError> try_from_slice(Slice<const T> s) {
    Vec v;
    TRY(v.try_extend_from_slice(s));
    return v;
  }
  LIB_INFALLIBLE static Vec from_slice(Slice<const T> s) {
    return detail::ok_or_panic(try_from_slice(s));
  }
  Result<Vec, AllocError> try_clone() const { return try_from_slice(as_slice()); }
  LIB_INFALLIBLE Vec clone() const { return detail::ok_or_panic(try_clone()); }

  T* data() noexcept { return ptr_; }
  const T* data() const noexcept { return ptr_; }
  size_t size() const noexcept { return len_; }
  size_t len() const noexcept { return len_; }
  size_t capacity() const noexcept { return cap_; }
  bool empty() const noexcept { return len_ == 0; }
  bool is_empty() const noexcept { return len_ == 0; }

  T* begin() noexcept { return ptr_; }
  T* end() noexcept { return ptr_ + len_; }
  const T* begin() const noexcept { return ptr_; }
  const T* end() const noexcept { return ptr_ + len_; }

  T& operator[](size_t i) {
    if (i >= len_) LIB_PANIC("Vec index out of range");
    return ptr_[i];
  }
  const T& operator[](size_t i) const {
    if (i >= len_) LIB_PANIC("Vec index out of range");
    return ptr_[i];
  }
  Option<T&> get(size_t i) noexcept {
    if (i >= len_) return None;
    return ptr_[i];
  }
  Option<const T&> get(size_t i) const noexcept {
    if (i >= len_) return None;
    return ptr_[i];
  }
  T& front() { return (*this)[0]; }
  const T& front() const { return (*this)[0]; }
  T& back() {
    if (len_ == 0) LIB_PANIC("Vec::back on an empty Vec");
    return ptr_[len_ - 1];
  }
  const T& back() const {
    if (len_ == 0) LIB_PANIC("Vec::back on an empty Vec");
    return ptr_[len_ - 1];
  }

  Slice<T> as_slice() noexcept { return {ptr_, len_}; }
  Slice<const T> as_slice() const noexcept { return {ptr_, len_}; }
  operator Slice<T>() noexcept { return as_slice(); }
  operator Slice<const T>() const noexcept { return as_slice(); }

  // Room for `additional` more elements without reallocating.
  Result<void, AllocError> try_reserve(size_t additional) {
    if (additional <= cap_ - len_) return Ok();
    size_t want;
    if (__builtin_add_overflow(len_, additional, &want)) return Err(AllocError{});
    return grow_exact(grown_capacity(want));
  }
  LIB_INFALLIBLE void reserve(size_t additional) { detail::ok_or_panic(try_reserve(additional)); }
  // As try_reserve, without the amortising over-allocation.
  Result<void, AllocError> try_reserve_exact(size_t additional) {
    if (additional <= cap_ - len_) return Ok();
    size_t want;
    if (__builtin_add_overflow(len_, additional, &want)) return Err(AllocError{});
    return grow_exact(want);
  }

  // Appends an element constructed from `args`; on failure nothing is constructed.
  template <class... Args>
  Result<void, AllocError> try_emplace_back(Args&&... args) {
    if (len_ < cap_) {
      ::new (static_cast<void*>(ptr_ + len_)) T(std::forward<Args>(args)...);
      ++len_;
      return Ok();
    }
    // Construct into the new buffer before the old one is released: `args` may refer
    // to an element of this vector.
    size_t new_cap = grown_capacity(len_ + 1);
    T* p = try_alloc_array<T>(new_cap);
    if (!p) return Err(AllocError{});
    ::new (static_cast<void*>(p + len_)) T(std::forward<Args>(args)...);
    detail::relocate(p, ptr_, len_);
    dealloc_array(ptr_);
    ptr_ = p;
    cap_ = new_cap;
    ++len_;
    return Ok();
  }
  template <class... Args>
  LIB_INFALLIBLE T& emplace_back(Args&&... args) {
    detail::ok_or_panic(try_emplace_back(std::forward<Args>(args)...));
    return ptr_[len_ - 1];
  }
  Result<void, AllocError> try_push(const T& v) { return try_emplace_back(v); }
  Result<void, AllocError> try_push(T&& v) { return try_emplace_back(std::move(v)); }
  LIB_INFALLIBLE void push(const T& v) { emplace_back(v); }
  LIB_INFALLIBLE void push(T&& v) { emplace_back(std::move(v)); }
  // std-style spelling for generic code.
  LIB_INFALLIBLE void push_back(const T& v) { emplace_back(v); }
  LIB_INFALLIBLE void push_back(T&& v) { emplace_back(std::move(v)); }

  Option<T> pop() {
    if (len_ == 0) return None;
    --len_;
    Option<T> out(std::move(ptr_[len_]));
    ptr_[len_].~T();
    return out;
  }

  // Inserts at `index` (<= len), shifting later elements up.
  template <class U>
  Result<void, AllocError> try_insert(size_t index, U&& v) {
    if (index > len_) LIB_PANIC("Vec insert index out of range");
    if (len_ == cap_) {
      size_t new_cap = grown_capacity(len_ + 1);
      T* p = try_alloc_array<T>(new_cap);
      if (!p) return Err(AllocError{});
      ::new (static_cast<void*>(p + index)) T(std::forward<U>(v));
      detail::relocate(p, ptr_, index);
      detail::relocate(p + index + 1, ptr_ + index, len_ - index);
      dealloc_array(ptr_);
      ptr_ = p;
      cap_ = new_cap;
      ++len_;
      return Ok();
    }
    T tmp(std::forward<U>(v));
    if (index == len_) {
      ::new (static_cast<void*>(ptr_ + len_)) T(std::move(tmp));
    } else {
      ::new (static_cast<void*>(ptr_ + len_)) T(std::move(ptr_[len_ - 1]));
      for (size_t i = len_ - 1; i > index; --i) ptr_[i] = std::move(ptr_[i - 1]);
      ptr_[index] = std::move(tmp);
    }
    ++len_;
    return Ok();
  }
  template <class U>
  LIB_INFALLIBLE void insert(size_t index, U&& v) {
    detail::ok_or_panic(try_insert(index, std::forward<U>(v)));
  }

  // Removes and returns the element at `index`, shifting later elements down.
  T remove(size_t index) {
    if (index >= len_) LIB_PANIC("Vec remove index out of range");
    T out(std::move(ptr_[index]));
    for (size_t i = index; i + 1 < len_; ++i) ptr_[i] = std::move(ptr_[i + 1]);
    ptr_[--len_].~T();
    return out;
  }
  // Removes the element at `index`, moving the last element into its place.
  T swap_remove(size_t index) {
    if (index >= len_) LIB_PANIC("Vec swap_remove index out of range");
    T out(std::move(ptr_[index]));
    if (index != len_ - 1) ptr_[index] = std::move(ptr_[len_ - 1]);
    ptr_[--len_].~T();
    return out;
  }

  void truncate(size_t n) noexcept {
    while (len_ > n) ptr_[--len_].~T();
  }
  void clear() noexcept { truncate(0); }

  // Makes the first `n` slots (at most the capacity) the contents, for trivially copyable
  // elements the caller has written, e.g. with a bulk fill of the reserved memory.
  void set_len(size_t n) noexcept requires std::is_trivially_copyable_v<T> {
    if (n > cap_) n = cap_;
    len_ = n;
  }

  // Resizes to `n`, filling new slots with copies of `v`.
  Result<void, AllocError> try_resize(size_t n, const T& v) {
    if (n <= len_) {
      truncate(n);
      return Ok();
    }
    if (n - len_ > cap_ - len_) {
      // `v` may live in this vector: copy it before the buffer moves.
      T copy(v);
      TRY(try_reserve(n - len_));
      while (len_ < n) ::new (static_cast<void*>(ptr_ + len_++)) T(copy);
      return Ok();
    }
    while (len_ < n) ::new (static_cast<void*>(ptr_ + len_++)) T(v);
    return Ok();
  }
  Result<void, AllocError> try_resize(size_t n) {
    if (n <= len_) {
      truncate(n);
      return Ok();
    }
    TRY(try_reserve(n - len_));
    while (len_ < n) ::new (static_cast<void*>(ptr_ + len_++)) T();
    return Ok();
  }
  LIB_INFALLIBLE void resize(size_t n, const T& v) { detail::ok_or_panic(try_resize(n, v)); }
  LIB_INFALLIBLE void resize(size_t n) { detail::ok_or_panic(try_resize(n)); }

  // Appends copies of `s` (which may be part of this vector).
  Result<void, AllocError> try_extend_from_slice(Slice<const T> s) {
    if (s.size() > cap_ - len_) {
      size_t want;
      if (__builtin_add_overflow(len_, s.size(), &want)) return Err(AllocError{});
      size_t new_cap = grown_capacity(want);
      T* p = try_alloc_array<T>(new_cap);
      if (!p) return Err(AllocError{});
      for (size_t i = 0; i < s.size(); ++i) ::new (static_cast<void*>(p + len_ + i)) T(s.data()[i]);
      detail::relocate(p, ptr_, len_);
      dealloc_array(ptr_);
      ptr_ = p;
      cap_ = new_cap;
      len_ += s.size();
      return Ok();
    }
    for (size_t i = 0; i < s.size(); ++i)
      ::new (static_cast<void*>(ptr_ + len_ + i)) T(s.data()[i]);
    len_ += s.size();
    return Ok();
  }
  LIB_INFALLIBLE void extend_from_slice(Slice<const T> s) {
    detail::ok_or_panic(try_extend_from_slice(s));
  }

  // Moves all elements of `other` to the end of this vector, leaving `other` empty.
  Result<void, AllocError> try_append(Vec& other) {
    if (&other == this) LIB_PANIC("Vec::append with itself");
    TRY(try_reserve(other.len_));
    detail::relocate(ptr_ + len_, other.ptr_, other.len_);
    len_ += other.len_;
    other.len_ = 0;
    return Ok();
  }
  LIB_INFALLIBLE void append(Vec& other) { detail::ok_or_panic(try_append(other)); }

  // Keeps the elements for which `keep(elem)` is true, in order.
  template <class F>
  void retain(F&& keep) {
    size_t w = 0;
    for (size_t r = 0; r < len_; ++r) {
      if (keep(ptr_[r])) {
        if (w != r) ptr_[w] = std::move(ptr_[r]);
        ++w;
      }
    }
    truncate(w);
  }

  // Releases unused capacity if memory allows (best effort, never fails).
  void shrink_to_fit() noexcept {
    if (len_ == cap_) return;
    if (len_ == 0) {
      reset();
      return;
    }
    (void)grow_exact(len_);
  }

  void swap(Vec& o) noexcept {
    std::swap(ptr_, o.ptr_);
    std::swap(len_, o.len_);
    std::swap(cap_, o.cap_);
  }

  friend bool operator==(const Vec& a, const Vec& b) { return a.as_slice() == b.as_slice(); }

 private:
  size_t grown_capacity(size_t want) const noexcept {
    size_t doubled = cap_ > SIZE_MAX / 2 ? SIZE_MAX : cap_ * 2;
    size_t n = want > doubled ? want : doubled;
    size_t min = sizeof(T) <= 16 ? 8 : 4;
    return n < min ? min : n;
  }
  // Reallocates to exactly `new_cap` (>= len_).
  Result<void, AllocError> grow_exact(size_t new_cap) {
    T* p = try_alloc_array<T>(new_cap);
    if (!p) return Err(AllocError{});
    detail::relocate(p, ptr_, len_);
    dealloc_array(ptr_);
    ptr_ = p;
    cap_ = new_cap;
    return Ok();
  }
  void reset() noexcept {
    detail::destroy_n(ptr_, len_);
    dealloc_array(ptr_);
    ptr_ = nullptr;
    len_ = cap_ = 0;
  }

  T* ptr_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

}  // namespace lib
