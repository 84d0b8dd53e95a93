// ArrayVec<T, N>: a vector with room for N elements inside itself; never allocates.
// SmallVec<T, N>: keeps up to N elements inline, then moves them to the heap.
//
// Both mirror Vec's interface. ArrayVec's try_ operations fail with CapacityError when
// full (the plain forms panic); SmallVec's fail with AllocError like Vec's.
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
#include "lib/vec.h"

namespace lib {

// Carries no data, so any two compare equal. It is separate from AllocError because a full
// ArrayVec has run out of its fixed room, not of memory.
struct CapacityError {
  constexpr bool operator==(const CapacityError&) const = default;
};

// The elements live in storage_ inside the object, and exactly the first len_ slots hold
// constructed objects. Slots past len_ are raw bytes: they need placement new, while live slots
// are assigned to. Pointers and slices into the vector refer to this object and do not follow a
// move.
template <class T, size_t N>
class ArrayVec {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  constexpr ArrayVec() noexcept {}
  ArrayVec(std::initializer_list<T> init) {
    if (init.size() > N) LIB_PANIC("ArrayVec capacity exceeded");
    for (const T& v : init) ::new (static_cast<void*>(data() + len_++)) T(v);
  }
  ArrayVec(ArrayVec&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    for (size_t i = 0; i < o.len_; ++i) ::new (static_cast<void*>(data() + i)) T(std::move(o[i]));
    len_ = o.len_;
    // Destroys the moved-from elements and leaves the source empty. SmallVec's moves depend on
    // this, as they switch their source back to its inline part.
    o.clear();
  }
  ArrayVec& operator=(ArrayVec&& o) noexcept(std::is_nothrow_move_constructible_v<T>) {
    // Without this test, clear() would destroy the very elements about to be moved.
    if (this != &o) {
      clear();
      for (size_t i = 0; i < o.len_; ++i) ::new (static_cast<void*>(data() + i)) T(std::move(o[i]));
      len_ = o.len_;
      o.clear();
    }
    return *this;
  }
  ArrayVec(const ArrayVec& o) requires std::is_copy_constructible_v<T> {
    for (size_t i = 0; i < o.len_; ++i) ::new (static_cast<void*>(data() + i)) T(o[i]);
    len_ = o.len_;
  }
  ArrayVec& operator=(const ArrayVec& o) requires std::is_copy_constructible_v<T> {
    if (this != &o) {
      // The old elements go first because the loop below constructs into raw slots.
      clear();
      for (size_t i = 0; i < o.len_; ++i) ::new (static_cast<void*>(data() + i)) T(o[i]);
      len_ = o.len_;
    }
    return *this;
  }
  ~ArrayVec() { clear(); }

  T* data() noexcept { return reinterpret_cast<T*>(storage_); }
  const T* data() const noexcept { return reinterpret_cast<const T*>(storage_); }
  size_t size() const noexcept { return len_; }
  size_t len() const noexcept { return len_; }
  static constexpr size_t capacity() noexcept { return N; }
  bool empty() const noexcept { return len_ == 0; }
  bool is_empty() const noexcept { return len_ == 0; }
  bool is_full() const noexcept { return len_ == N; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + len_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + len_; }

  T& operator[](size_t i) {
    if (i >= len_) LIB_PANIC("ArrayVec index out of range");
    return data()[i];
  }
  const T& operator[](size_t i) const {
    if (i >= len_) LIB_PANIC("ArrayVec index out of range");
    return data()[i];
  }
  Option<T&> get(size_t i) noexcept {
    if (i >= len_) return None;
    return data()[i];
  }
  Option<const T&> get(size_t i) const noexcept {
    if (i >= len_) return None;
    return data()[i];
  }
  T& front() { return (*this)[0]; }
  T& back() {
    if (len_ == 0) LIB_PANIC("ArrayVec::back on an empty ArrayVec");
    return data()[len_ - 1];
  }
  Slice<T> as_slice() noexcept { return {data(), len_}; }
  Slice<const T> as_slice() const noexcept { return {data(), len_}; }
  operator Slice<T>() noexcept { return as_slice(); }
  operator Slice<const T>() const noexcept { return as_slice(); }

  template <class... Args>
  Result<void, CapacityError> try_emplace_back(Args&&... args) {
    // Returns before `args` are used, so a value offered by rvalue is still intact when the vector
    // is full.
    if (len_ == N) return Err(CapacityError{});
    ::new (static_cast<void*>(data() + len_)) T(std::forward<Args>(args)...);
    ++len_;
    return Ok();
  }
  template <class... Args>
  T& emplace_back(Args&&... args) {
    if (try_emplace_back(std::forward<Args>(args)...).is_err())
      LIB_PANIC("ArrayVec capacity exceeded");
    return data()[len_ - 1];
  }
  Result<void, CapacityError> try_push(const T& v) { return try_emplace_back(v); }
  Result<void, CapacityError> try_push(T&& v) { return try_emplace_back(std::move(v)); }
  void push(const T& v) { emplace_back(v); }
  void push(T&& v) { emplace_back(std::move(v)); }

  // The slot is moved out of and then destroyed, which makes it raw storage again for the next
  // push.
  Option<T> pop() {
    if (len_ == 0) return None;
    --len_;
    Option<T> out(std::move(data()[len_]));
    data()[len_].~T();
    return out;
  }

  template <class U>
  Result<void, CapacityError> try_insert(size_t index, U&& v) {
    // A bad index panics even when the vector is full; lack of room alone is reported as an error.
    if (index > len_) LIB_PANIC("ArrayVec insert index out of range");
    if (len_ == N) return Err(CapacityError{});
    // `v` may refer to an element of this vector, which the shifting below would overwrite or move
    // away.
    T tmp(std::forward<U>(v));
    T* p = data();
    // Appending is a case of its own, since the other branch reads p[len_ - 1] and an empty vector
    // has no such element.
    if (index == len_) {
      ::new (static_cast<void*>(p + len_)) T(std::move(tmp));
    } else {
      ::new (static_cast<void*>(p + len_)) T(std::move(p[len_ - 1]));
      // Runs from the back so that each element is read before it is overwritten. Inserting x at 0
      // in [a, b, c] constructs c in raw slot 3, then assigns b to slot 2, a to slot 1 and x to
      // slot 0.
      for (size_t i = len_ - 1; i > index; --i) p[i] = std::move(p[i - 1]);
      p[index] = std::move(tmp);
    }
    ++len_;
    return Ok();
  }
  template <class U>
  void insert(size_t index, U&& v) {
    if (try_insert(index, std::forward<U>(v)).is_err()) LIB_PANIC("ArrayVec capacity exceeded");
  }
  // Keeps the order by shifting the tail down one slot, then destroys the last slot, whose object
  // was moved from. Removing index 0 of [a, b, c] leaves [b, c].
  T remove(size_t index) {
    if (index >= len_) LIB_PANIC("ArrayVec remove index out of range");
    T* p = data();
    T out(std::move(p[index]));
    for (size_t i = index; i + 1 < len_; ++i) p[i] = std::move(p[i + 1]);
    p[--len_].~T();
    return out;
  }
  // Fills the gap with the last element, so it takes constant time but changes the order: index 0
  // of [a, b, c] leaves [c, b].
  T swap_remove(size_t index) {
    if (index >= len_) LIB_PANIC("ArrayVec swap_remove index out of range");
    T* p = data();
    T out(std::move(p[index]));
    // Skipped for the last element, which would otherwise be moved onto itself.
    if (index != len_ - 1) p[index] = std::move(p[len_ - 1]);
    p[--len_].~T();
    return out;
  }
  // Destroys from the back; n at or above the length changes nothing.
  void truncate(size_t n) noexcept {
    while (len_ > n) data()[--len_].~T();
  }
  void clear() noexcept { truncate(0); }

  // Appends all of `s` or nothing.
  Result<void, CapacityError> try_extend_from_slice(Slice<const T> s) {
    // len_ never exceeds N, so this subtraction cannot wrap, whereas len_ + s.size() could
    // overflow for a huge `s`.
    if (s.size() > N - len_) return Err(CapacityError{});
    // Copy first: `s` may view this vector.
    for (size_t i = 0; i < s.size(); ++i) ::new (static_cast<void*>(data() + len_ + i)) T(s[i]);
    // Raised only after the copies, which go into slots past the old end, so the elements `s` may
    // view stay in place.
    len_ += s.size();
    return Ok();
  }
  void extend_from_slice(Slice<const T> s) {
    if (try_extend_from_slice(s).is_err()) LIB_PANIC("ArrayVec capacity exceeded");
  }
  // One pass with a read index r and a write index w <= r, so an element is tested before its slot
  // can be overwritten. Keeping the even ones of [1, 2, 3, 4] moves 2 to slot 0 and 4 to slot 1,
  // then cuts at 2; the order stays.
  template <class F>
  void retain(F&& keep) {
    T* p = data();
    size_t w = 0;
    for (size_t r = 0; r < len_; ++r) {
      if (keep(p[r])) {
        // Until something is dropped w equals r, and the move would be onto itself.
        if (w != r) p[w] = std::move(p[r]);
        ++w;
      }
    }
    truncate(w);
  }

  friend bool operator==(const ArrayVec& a, const ArrayVec& b) {
    return a.as_slice() == b.as_slice();
  }

 private:
  // Raw, aligned bytes, so an empty vector constructs no T and T needs no default constructor.
  alignas(T) unsigned char storage_[N * sizeof(T)];
  size_t len_ = 0;
};

// spilled_ selects the part in use: the elements are all in inline_ or all in heap_, and inline_
// is empty while spilled_ is true. The change to the heap happens in spill() or
// try_extend_from_slice(); shrinking does not undo it. Pointers to elements go stale on that
// change, and also when the object is moved while still inline.
template <class T, size_t N>
class SmallVec {
 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVec() noexcept = default;
  SmallVec(std::initializer_list<T> init) {
    // Makes the room once, so a list longer than N goes straight to the heap instead of filling
    // the inline part first.
    reserve(init.size());
    for (const T& v : init) push(v);
  }
  SmallVec(SmallVec&& o) noexcept
      : inline_(std::move(o.inline_)), heap_(std::move(o.heap_)), spilled_(o.spilled_) {
    // The source becomes an empty inline vector that can be used again.
    o.spilled_ = false;
  }
  SmallVec& operator=(SmallVec&& o) noexcept {
    if (this != &o) {
      inline_ = std::move(o.inline_);
      heap_ = std::move(o.heap_);
      spilled_ = o.spilled_;
      o.spilled_ = false;
    }
    return *this;
  }
  SmallVec(const SmallVec&) = delete;
  SmallVec& operator=(const SmallVec&) = delete;

  static Result<SmallVec, AllocError> try_with_capacity(size_t n) {
    SmallVec v;
    TRY(v.try_reserve(n));
    return v;
  }
  // The copy starts empty and inline, so a spilled vector that has shrunk to N elements or fewer
  // gets an inline clone.
  Result<SmallVec, AllocError> try_clone() const {
    SmallVec v;
    TRY(v.try_extend_from_slice(as_slice()));
    return v;
  }
  LIB_INFALLIBLE SmallVec clone() const { return detail::ok_or_panic(try_clone()); }

  // Whether the elements have moved to the heap.
  bool spilled() const noexcept { return spilled_; }
  T* data() noexcept { return spilled_ ? heap_.data() : inline_.data(); }
  const T* data() const noexcept { return spilled_ ? heap_.data() : inline_.data(); }
  size_t size() const noexcept { return spilled_ ? heap_.size() : inline_.size(); }
  size_t len() const noexcept { return size(); }
  size_t capacity() const noexcept { return spilled_ ? heap_.capacity() : N; }
  bool empty() const noexcept { return size() == 0; }
  bool is_empty() const noexcept { return size() == 0; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size(); }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size(); }
  T& operator[](size_t i) { return spilled_ ? heap_[i] : inline_[i]; }
  const T& operator[](size_t i) const { return spilled_ ? heap_[i] : inline_[i]; }
  Option<T&> get(size_t i) noexcept { return spilled_ ? heap_.get(i) : inline_.get(i); }
  Option<const T&> get(size_t i) const noexcept { return spilled_ ? heap_.get(i) : inline_.get(i); }
  T& front() { return (*this)[0]; }
  T& back() { return spilled_ ? heap_.back() : inline_.back(); }
  Slice<T> as_slice() noexcept { return {data(), size()}; }
  Slice<const T> as_slice() const noexcept { return {data(), size()}; }
  operator Slice<T>() noexcept { return as_slice(); }
  operator Slice<const T>() const noexcept { return as_slice(); }

  // `additional` counts from the present size. With N = 4 and 3 elements, 1 more fits inline and 2
  // more cause a spill.
  Result<void, AllocError> try_reserve(size_t additional) {
    if (spilled_) return heap_.try_reserve(additional);
    if (additional <= N - inline_.size()) return Ok();
    return spill(additional);
  }
  LIB_INFALLIBLE void reserve(size_t additional) { detail::ok_or_panic(try_reserve(additional)); }

  template <class... Args>
  Result<void, AllocError> try_emplace_back(Args&&... args) {
    if (!spilled_) {
      if (!inline_.is_full()) {
        (void)inline_.try_emplace_back(std::forward<Args>(args)...);
        return Ok();
      }
      // The new element is built first: `args` may refer to an inline element.
      T tmp(std::forward<Args>(args)...);
      // If this fails the vector is unchanged, but an argument passed by rvalue has already been
      // moved into tmp.
      TRY(spill(1));
      // Needs no allocation, as spill(1) made the room.
      heap_.push(std::move(tmp));
      return Ok();
    }
    return heap_.try_emplace_back(std::forward<Args>(args)...);
  }
  template <class... Args>
  LIB_INFALLIBLE T& emplace_back(Args&&... args) {
    detail::ok_or_panic(try_emplace_back(std::forward<Args>(args)...));
    return back();
  }
  Result<void, AllocError> try_push(const T& v) { return try_emplace_back(v); }
  Result<void, AllocError> try_push(T&& v) { return try_emplace_back(std::move(v)); }
  LIB_INFALLIBLE void push(const T& v) { emplace_back(v); }
  LIB_INFALLIBLE void push(T&& v) { emplace_back(std::move(v)); }
  Option<T> pop() { return spilled_ ? heap_.pop() : inline_.pop(); }

  template <class U>
  Result<void, AllocError> try_insert(size_t index, U&& v) {
    // Only a full inline part needs the move to the heap. The index is checked before it, so a bad
    // one panics with the elements still in place.
    if (!spilled_ && inline_.is_full()) {
      if (index > size()) LIB_PANIC("SmallVec insert index out of range");
      // Built before the spill, because `v` may refer to an inline element that spill() moves away
      // and destroys.
      T tmp(std::forward<U>(v));
      TRY(spill(1));
      heap_.insert(index, std::move(tmp));
      return Ok();
    }
    if (spilled_) return heap_.try_insert(index, std::forward<U>(v));
    (void)inline_.try_insert(index, std::forward<U>(v));
    return Ok();
  }
  template <class U>
  LIB_INFALLIBLE void insert(size_t index, U&& v) {
    detail::ok_or_panic(try_insert(index, std::forward<U>(v)));
  }
  T remove(size_t index) { return spilled_ ? heap_.remove(index) : inline_.remove(index); }
  T swap_remove(size_t index) {
    return spilled_ ? heap_.swap_remove(index) : inline_.swap_remove(index);
  }
  // A spilled vector stays on the heap however short it gets, clear() included.
  void truncate(size_t n) noexcept { spilled_ ? heap_.truncate(n) : inline_.truncate(n); }
  void clear() noexcept { truncate(0); }

  Result<void, AllocError> try_extend_from_slice(Slice<const T> s) {
    if (spilled_) return heap_.try_extend_from_slice(s);
    // Up to N elements in total stay inline; the subtraction cannot wrap, as the inline size is at
    // most N.
    if (s.size() <= N - inline_.size()) {
      (void)inline_.try_extend_from_slice(s);
      return Ok();
    }
    // Build the heap copy without touching the inline elements `s` may view.
    Vec<T> v;
    size_t total;
    // A total that does not fit size_t is reported as an allocation failure rather than wrapping
    // to a small request.
    if (__builtin_add_overflow(inline_.size(), s.size(), &total)) return Err(AllocError{});
    // The last step that can fail; until here no element has moved, so an error leaves the vector
    // as it was.
    TRY(v.try_reserve(total));
    // Compared as integers, because ordering pointers into unrelated objects has no specified
    // result in C++.
    auto addr = [](const T* p) { return reinterpret_cast<uintptr_t>(p); };
    bool aliased = addr(s.data()) >= addr(inline_.data()) &&
                   addr(s.data()) < addr(inline_.data() + inline_.size());
    // Where `s` begins among the inline elements; they keep the same indexes in `v`.
    size_t off = aliased ? static_cast<size_t>(s.data() - inline_.data()) : 0;
    for (T& e : inline_) v.push(std::move(e));
    // An aliased `s` now views moved-from objects, so its elements are read from `v` instead. With
    // N = 4, [a, b, c] and `s` viewing b and c, off is 1: v[1] and v[2] are appended, giving [a,
    // b, c, b, c]. The room reserved above keeps `v` from reallocating while it is read.
    for (size_t i = 0; i < s.size(); ++i) v.push(aliased ? v[off + i] : s[i]);
    inline_.clear();
    heap_ = std::move(v);
    spilled_ = true;
    return Ok();
  }
  LIB_INFALLIBLE void extend_from_slice(Slice<const T> s) {
    detail::ok_or_panic(try_extend_from_slice(s));
  }
  template <class F>
  void retain(F&& keep) {
    spilled_ ? heap_.retain(keep) : inline_.retain(keep);
  }

  // Compares the contents only, so an inline and a spilled vector can be equal.
  friend bool operator==(const SmallVec& a, const SmallVec& b) {
    return a.as_slice() == b.as_slice();
  }

 private:
  // Moves the inline elements to a heap buffer with room for `additional` more.
  Result<void, AllocError> spill(size_t additional) {
    size_t total;
    if (__builtin_add_overflow(inline_.size(), additional, &total)) return Err(AllocError{});
    Vec<T> v;
    // Asks for at least 2 * N, so the pushes after a spill do not reallocate at once. With N = 4
    // and 4 elements, 1 more asks for 8 and 10 more for 14. A failure here returns before any
    // element is moved.
    TRY(v.try_reserve(total < 2 * N ? 2 * N : total));
    for (T& e : inline_) v.push(std::move(e));
    // Destroys the moved-from elements; inline_ has to be empty while spilled_ is set.
    inline_.clear();
    heap_ = std::move(v);
    spilled_ = true;
    return Ok();
  }

  ArrayVec<T, N> inline_;
  Vec<T> heap_;
  bool spilled_ = false;
};

}  // namespace lib
