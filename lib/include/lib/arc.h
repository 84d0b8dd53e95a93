// Arc<T>: shared ownership with atomic reference counts; Weak<T>: a non-owning handle
// that can be upgraded while a strong reference exists.
//
//   auto a = Arc<File>::make(args...);       // panics when memory runs out
//   auto r = Arc<File>::try_make(args...);   // Result<Arc<File>, AllocError> (also try_new)
//   Arc<Inode> i = a;                        // derived to base (interfaces)
//   Weak<File> w = a.downgrade();  Option<Arc<File>> back = w.upgrade();
//
// The object is destroyed when the last Arc goes; the block holding it is freed when
// the last Weak goes too. Copying an Arc is cheap (one atomic increment). An Arc is
// empty only after being moved from or default-constructed.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "lib/alloc.h"
#include "lib/option.h"
#include "lib/panic.h"
#include "lib/result.h"

namespace lib {

template <class T>
class Arc;
template <class T>
class Weak;

namespace detail {

struct ArcHeader {
  std::atomic<size_t> strong{1};
  // All strong references together hold one weak reference.
  std::atomic<size_t> weak{1};
  // Destroys the object (free_block = false) or releases the block (true).
  void (*ops)(ArcHeader*, bool free_block);

  void inc_strong() noexcept {
    if (strong.fetch_add(1, std::memory_order_relaxed) > SIZE_MAX / 2)
      LIB_PANIC("Arc reference count overflow");
  }
  void inc_weak() noexcept {
    if (weak.fetch_add(1, std::memory_order_relaxed) > SIZE_MAX / 2)
      LIB_PANIC("Arc reference count overflow");
  }
  void dec_weak() noexcept {
    if (weak.fetch_sub(1, std::memory_order_release) == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      ops(this, true);
    }
  }
  void dec_strong() noexcept {
    if (strong.fetch_sub(1, std::memory_order_release) == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      ops(this, false);
      dec_weak();
    }
  }
  // Takes a strong reference unless the count already reached zero.
  bool try_inc_strong() noexcept {
    size_t n = strong.load(std::memory_order_relaxed);
    while (n != 0) {
      if (n > SIZE_MAX / 2) LIB_PANIC("Arc reference count overflow");
      if (strong.compare_exchange_weak(n, n + 1, std::memory_order_acquire,
                                       std::memory_order_relaxed))
        return true;
    }
    return false;
  }
};

template <class T>
struct ArcBlock : ArcHeader {
  union {
    T value;
  };
  ArcBlock() noexcept {}
  ~ArcBlock() {}

  static void block_ops(ArcHeader* h, bool free_block) noexcept {
    auto* b = static_cast<ArcBlock*>(h);
    if (free_block) {
      b->~ArcBlock();
      dealloc(b, alignof(ArcBlock));
    } else {
      b->value.~T();
    }
  }
};

}  // namespace detail

template <class T>
class Arc {
 public:
  using element_type = T;

  constexpr Arc() noexcept = default;
  Arc(const Arc& o) noexcept : hdr_(o.hdr_), ptr_(o.ptr_) {
    if (hdr_) hdr_->inc_strong();
  }
  Arc(Arc&& o) noexcept : hdr_(o.hdr_), ptr_(o.ptr_) {
    o.hdr_ = nullptr;
    o.ptr_ = nullptr;
  }
  template <class U>
  requires(std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>) Arc(const Arc<U>& o)
  noexcept : hdr_(o.hdr_), ptr_(o.ptr_) {
    if (hdr_) hdr_->inc_strong();
  }
  template <class U>
  requires(std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>) Arc(Arc<U>&& o)
  noexcept : hdr_(o.hdr_), ptr_(o.ptr_) {
    o.hdr_ = nullptr;
    o.ptr_ = nullptr;
  }
  Arc& operator=(const Arc& o) noexcept {
    Arc(o).swap(*this);
    return *this;
  }
  Arc& operator=(Arc&& o) noexcept {
    Arc(std::move(o)).swap(*this);
    return *this;
  }
  ~Arc() { reset(); }

  template <class... Args>
  static Result<Arc, AllocError> try_make(Args&&... args) {
    using Block = detail::ArcBlock<T>;
    void* mem = try_alloc(sizeof(Block), alignof(Block));
    if (!mem) return Err(AllocError{});
    auto* b = ::new (mem) Block();
    b->ops = &Block::block_ops;
    ::new (static_cast<void*>(&b->value)) T(std::forward<Args>(args)...);
    return Arc(b, &b->value);
  }
  template <class... Args>
  static Result<Arc, AllocError> try_new(Args&&... args) {
    return try_make(std::forward<Args>(args)...);
  }
  template <class... Args>
  LIB_INFALLIBLE static Arc make(Args&&... args) {
    auto r = try_make(std::forward<Args>(args)...);
    if (r.is_err()) alloc_failed();
    return std::move(r).unwrap();
  }

  T* get() const noexcept { return ptr_; }
  T& operator*() const {
    if (!ptr_) LIB_PANIC("dereference of an empty Arc");
    return *ptr_;
  }
  T* operator->() const {
    if (!ptr_) LIB_PANIC("dereference of an empty Arc");
    return ptr_;
  }
  explicit operator bool() const noexcept { return ptr_ != nullptr; }

  Weak<T> downgrade() const noexcept {
    if (hdr_) hdr_->inc_weak();
    return Weak<T>(hdr_, ptr_);
  }
  static size_t strong_count(const Arc& a) noexcept {
    return a.hdr_ ? a.hdr_->strong.load(std::memory_order_acquire) : 0;
  }
  // Weak handles outstanding (not counting the one the strong references share).
  static size_t weak_count(const Arc& a) noexcept {
    if (!a.hdr_) return 0;
    return a.hdr_->weak.load(std::memory_order_acquire) - 1;
  }
  size_t strong_count() const noexcept { return strong_count(*this); }
  size_t weak_count() const noexcept { return weak_count(*this); }
  // Same object (not merely equal objects).
  template <class U>
  static bool ptr_eq(const Arc& a, const Arc<U>& b) noexcept {
    return a.hdr_ == b.hdr_;
  }
  // Mutable access when this is the only reference (no other Arc or Weak).
  Option<T&> get_mut() noexcept {
    if (!hdr_) return None;
    if (hdr_->strong.load(std::memory_order_acquire) != 1 ||
        hdr_->weak.load(std::memory_order_acquire) != 1)
      return None;
    return *ptr_;
  }

  void reset() noexcept {
    detail::ArcHeader* h = hdr_;
    hdr_ = nullptr;
    ptr_ = nullptr;
    if (h) h->dec_strong();
  }
  void swap(Arc& o) noexcept {
    std::swap(hdr_, o.hdr_);
    std::swap(ptr_, o.ptr_);
  }

  // A reference to a part of the object (a member, say), sharing the object's ownership:
  // the part lives as long as the returned Arc.
  template <class U>
  Arc<U> project(U* part) const noexcept {
    if (hdr_) hdr_->inc_strong();
    return Arc<U>(hdr_, part);
  }

  // A view of the same object as a related type, sharing ownership. The caller
  // vouches for the cast (e.g. after checking a type tag).
  template <class U>
  Arc<U> static_pointer_cast() const noexcept {
    if (hdr_) hdr_->inc_strong();
    return Arc<U>(hdr_, static_cast<U*>(ptr_));
  }

 private:
  template <class>
  friend class Arc;
  template <class>
  friend class Weak;
  Arc(detail::ArcHeader* h, T* p) noexcept : hdr_(h), ptr_(p) {}

  detail::ArcHeader* hdr_ = nullptr;
  T* ptr_ = nullptr;
};

template <class T>
class Weak {
 public:
  // A Weak that never upgrades.
  constexpr Weak() noexcept = default;
  Weak(const Weak& o) noexcept : hdr_(o.hdr_), ptr_(o.ptr_) {
    if (hdr_) hdr_->inc_weak();
  }
  Weak(Weak&& o) noexcept : hdr_(o.hdr_), ptr_(o.ptr_) {
    o.hdr_ = nullptr;
    o.ptr_ = nullptr;
  }
  template <class U>
  requires(std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>) Weak(const Weak<U>& o)
  noexcept : hdr_(o.hdr_), ptr_(o.ptr_) {
    if (hdr_) hdr_->inc_weak();
  }
  template <class U>
  requires(std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>) Weak(Weak<U>&& o)
  noexcept : hdr_(o.hdr_), ptr_(o.ptr_) {
    o.hdr_ = nullptr;
    o.ptr_ = nullptr;
  }
  Weak& operator=(const Weak& o) noexcept {
    Weak(o).swap(*this);
    return *this;
  }
  Weak& operator=(Weak&& o) noexcept {
    Weak(std::move(o)).swap(*this);
    return *this;
  }
  ~Weak() { reset(); }

  // A strong reference, if the object still exists.
  Option<Arc<T>> upgrade() const noexcept {
    if (!hdr_ || !hdr_->try_inc_strong()) return None;
    return Arc<T>(hdr_, ptr_);
  }
  size_t strong_count() const noexcept {
    return hdr_ ? hdr_->strong.load(std::memory_order_acquire) : 0;
  }
  template <class U>
  bool ptr_eq(const Weak<U>& o) const noexcept {
    return hdr_ == o.hdr_;
  }
  void reset() noexcept {
    detail::ArcHeader* h = hdr_;
    hdr_ = nullptr;
    ptr_ = nullptr;
    if (h) h->dec_weak();
  }
  void swap(Weak& o) noexcept {
    std::swap(hdr_, o.hdr_);
    std::swap(ptr_, o.ptr_);
  }

 private:
  template <class>
  friend class Arc;
  template <class>
  friend class Weak;
  Weak(detail::ArcHeader* h, T* p) noexcept : hdr_(h), ptr_(p) {}

  detail::ArcHeader* hdr_ = nullptr;
  T* ptr_ = nullptr;  // valid for dereference only while strong > 0
};

}  // namespace lib
