// VecDeque<T>: a double-ended queue in one ring buffer. Elements are pushed and popped at
// both ends in constant time; the stored elements are at most two contiguous runs
// (`as_slices`). Growth, as in Vec, is fallible (`try_*`) or panics; a queue made with
// `try_with_capacity` never grows while it holds at most that many elements, so a bounded
// user (a byte ring, a ready queue sized to its members) allocates only up front.
//
//   lib::VecDeque<int> q;
//   TRY(q.try_push_back(1));  q.push_front(0);
//   lib::Option<int> first = q.pop_front();
//
// Byte queues (trivially copyable T) also expose their free room as at most two runs
// (`spare_slices`) with `commit_back`/`consume_front`, so bytes move straight between the
// ring and another buffer with the kernel's word-wise copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "kcpu/bulk.h"
#include "lib/alloc.h"
#include "lib/option.h"
#include "lib/result.h"
#include "lib/slice.h"

namespace lib {

template <class T>
class VecDeque {
 public:
  constexpr VecDeque() noexcept = default;
  VecDeque(VecDeque&& o) noexcept : buf_(o.buf_), cap_(o.cap_), head_(o.head_), len_(o.len_) {
    o.buf_ = nullptr;
    o.cap_ = o.head_ = o.len_ = 0;
  }
  VecDeque& operator=(VecDeque&& o) noexcept {
    if (this != &o) {
      VecDeque taken(std::move(o));
      swap(taken);
    }
    return *this;
  }
  VecDeque(const VecDeque&) = delete;
  VecDeque& operator=(const VecDeque&) = delete;
  ~VecDeque() {
    clear();
    dealloc_array(buf_);
  }

  // Room for exactly `n` elements.
  static Result<VecDeque, AllocError> try_with_capacity(size_t n) {
    VecDeque q;
    TRY(q.grow_to(n));
    return q;
  }
  LIB_INFALLIBLE static VecDeque with_capacity(size_t n) {
    return detail::ok_or_panic(try_with_capacity(n));
  }

  size_t len() const noexcept { return len_; }
  size_t size() const noexcept { return len_; }
  bool is_empty() const noexcept { return len_ == 0; }
  size_t capacity() const noexcept { return cap_; }
  bool is_full() const noexcept { return len_ == cap_; }

  // Room for `additional` more elements (amortised growth).
  Result<void, AllocError> try_reserve(size_t additional) {
    size_t need;
    if (__builtin_add_overflow(len_, additional, &need)) return Err(AllocError{});
    if (need <= cap_) return Ok();
    size_t doubled = cap_ * 2;
    return grow_to(need > doubled ? need : (doubled < 4 ? 4 : doubled));
  }
  // Room for exactly `additional` more elements.
  Result<void, AllocError> try_reserve_exact(size_t additional) {
    size_t need;
    if (__builtin_add_overflow(len_, additional, &need)) return Err(AllocError{});
    if (need <= cap_) return Ok();
    return grow_to(need);
  }

  template <class... Args>
  Result<void, AllocError> try_emplace_back(Args&&... args) {
    TRY(try_reserve(1));
    ::new (static_cast<void*>(buf_ + phys(len_))) T(std::forward<Args>(args)...);
    ++len_;
    return Ok();
  }
  template <class... Args>
  Result<void, AllocError> try_emplace_front(Args&&... args) {
    TRY(try_reserve(1));
    const size_t h = head_ == 0 ? cap_ - 1 : head_ - 1;
    ::new (static_cast<void*>(buf_ + h)) T(std::forward<Args>(args)...);
    head_ = h;
    ++len_;
    return Ok();
  }
  Result<void, AllocError> try_push_back(T v) { return try_emplace_back(std::move(v)); }
  Result<void, AllocError> try_push_front(T v) { return try_emplace_front(std::move(v)); }
  LIB_INFALLIBLE void push_back(T v) { detail::ok_or_panic(try_push_back(std::move(v))); }
  LIB_INFALLIBLE void push_front(T v) { detail::ok_or_panic(try_push_front(std::move(v))); }

  Option<T> pop_front() {
    if (len_ == 0) return None;
    T* p = buf_ + head_;
    Option<T> v(std::move(*p));
    p->~T();
    head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
    --len_;
    return v;
  }
  Option<T> pop_back() {
    if (len_ == 0) return None;
    T* p = buf_ + phys(len_ - 1);
    Option<T> v(std::move(*p));
    p->~T();
    --len_;
    return v;
  }

  T& operator[](size_t i) noexcept {
    if (!(i < len_)) LIB_PANIC("VecDeque: index or count out of range");
    return buf_[phys(i)];
  }
  const T& operator[](size_t i) const noexcept {
    if (!(i < len_)) LIB_PANIC("VecDeque: index or count out of range");
    return buf_[phys(i)];
  }
  Option<T&> front() noexcept {
    if (len_ == 0) return None;
    return Option<T&>(buf_[head_]);
  }
  Option<T&> back() noexcept {
    if (len_ == 0) return None;
    return Option<T&>(buf_[phys(len_ - 1)]);
  }

  // The elements, oldest first, as the run up to the buffer's end and the wrapped run.
  std::pair<Slice<T>, Slice<T>> as_slices() noexcept {
    const size_t first = len_ < cap_ - head_ ? len_ : cap_ - head_;
    return {Slice<T>(buf_ + head_, first), Slice<T>(buf_, len_ - first)};
  }
  std::pair<Slice<const T>, Slice<const T>> as_slices() const noexcept {
    const size_t first = len_ < cap_ - head_ ? len_ : cap_ - head_;
    return {Slice<const T>(buf_ + head_, first), Slice<const T>(buf_, len_ - first)};
  }

  // The free room behind the last element, as the run up to the buffer's end and the
  // wrapped run (trivially copyable elements only; fill, then commit_back).
  std::pair<Slice<T>, Slice<T>> spare_slices() noexcept requires std::is_trivially_copyable_v<T> {
    const size_t free = cap_ - len_;
    if (free == 0) return {Slice<T>(), Slice<T>()};
    const size_t tail = phys(len_);
    const size_t first = free < cap_ - tail ? free : cap_ - tail;
    return {Slice<T>(buf_ + tail, first), Slice<T>(buf_, free - first)};
  }
  // Makes the first `n` spare elements part of the queue.
  void commit_back(size_t n) noexcept requires std::is_trivially_copyable_v<T> {
    if (!(n <= cap_ - len_)) LIB_PANIC("VecDeque: index or count out of range");
    len_ += n;
  }
  // Drops the `n` oldest elements.
  void consume_front(size_t n) noexcept requires std::is_trivially_copyable_v<T> {
    if (!(n <= len_)) LIB_PANIC("VecDeque: index or count out of range");
    head_ = phys(n);
    len_ -= n;
    if (len_ == 0) head_ = 0;
  }
  // Copies as many elements from `s` as fit to the back; returns how many.
  size_t extend_within_capacity(
      Slice<const T> s) noexcept requires std::is_trivially_copyable_v<T> {
    auto [a, b] = spare_slices();
    size_t n = s.size() < a.size() ? s.size() : a.size();
    kcpu::copy_bytes(a.data(), s.data(), n * sizeof(T));
    size_t m = s.size() - n < b.size() ? s.size() - n : b.size();
    kcpu::copy_bytes(b.data(), s.data() + n, m * sizeof(T));
    commit_back(n + m);
    return n + m;
  }
  // Copies as many of the oldest elements into `out` as fit and removes them.
  size_t drain_into(Slice<T> out) noexcept requires std::is_trivially_copyable_v<T> {
    auto [a, b] = as_slices();
    size_t n = out.size() < a.size() ? out.size() : a.size();
    kcpu::copy_bytes(out.data(), a.data(), n * sizeof(T));
    size_t m = out.size() - n < b.size() ? out.size() - n : b.size();
    kcpu::copy_bytes(out.data() + n, b.data(), m * sizeof(T));
    consume_front(n + m);
    return n + m;
  }

  // Keeps the elements for which keep(element) is true, in order.
  template <class F>
  void retain(F&& keep) {
    size_t w = 0;
    for (size_t r = 0; r < len_; ++r) {
      T& e = buf_[phys(r)];
      if (!keep(e)) continue;
      if (w != r) buf_[phys(w)] = std::move(e);
      ++w;
    }
    for (size_t i = w; i < len_; ++i) buf_[phys(i)].~T();
    len_ = w;
    if (len_ == 0) head_ = 0;
  }

  void clear() noexcept {
    if constexpr (!std::is_trivially_destructible_v<T>) {
      for (size_t i = 0; i < len_; ++i) buf_[phys(i)].~T();
    }
    head_ = 0;
    len_ = 0;
  }

  void swap(VecDeque& o) noexcept {
    std::swap(buf_, o.buf_);
    std::swap(cap_, o.cap_);
    std::swap(head_, o.head_);
    std::swap(len_, o.len_);
  }

 private:
  size_t phys(size_t i) const noexcept {
    const size_t p = head_ + i;
    return p >= cap_ ? p - cap_ : p;
  }
  // Moves the elements into a new buffer of `n` slots, oldest first at slot 0.
  Result<void, AllocError> grow_to(size_t n) {
    T* nb = try_alloc_array<T>(n == 0 ? 1 : n);
    if (!nb) return Err(AllocError{});
    auto [a, b] = as_slices();
    detail::relocate(nb, a.data(), a.size());
    detail::relocate(nb + a.size(), b.data(), b.size());
    dealloc_array(buf_);
    buf_ = nb;
    cap_ = n;
    head_ = 0;
    return Ok();
  }

  T* buf_ = nullptr;
  size_t cap_ = 0;
  size_t head_ = 0;
  size_t len_ = 0;
};

}  // namespace lib
