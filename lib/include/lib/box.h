// Box<T>: sole owner of one heap object, freed when the Box goes away.
//
//   auto b = Box<Node>::make(args...);                 // panics when memory runs out
//   auto r = Box<Node>::try_make(args...);             // Result<Box<Node>, AllocError>
//   Box<Base> base = std::move(derived_box);           // needs a virtual destructor
//
// A Box is only empty after being moved from (or default-constructed). Arrays of
// objects are Vec<T>.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "lib/alloc.h"
#include "lib/panic.h"
#include "lib/result.h"

namespace lib {

template <class T>
class Box {
  static_assert(!std::is_array_v<T>, "use Vec<T> for arrays");

 public:
  constexpr Box() noexcept = default;
  Box(Box&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  template <class U>
  requires(std::is_convertible_v<U*, T*> && !std::is_same_v<U, T>) Box(Box<U>&& o)
  noexcept : p_(o.into_raw()) {
    static_assert(std::has_virtual_destructor_v<T>,
                  "Box<Base> from Box<Derived> needs a virtual destructor");
  }
  Box& operator=(Box&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      o.p_ = nullptr;
    }
    return *this;
  }
  Box(const Box&) = delete;
  Box& operator=(const Box&) = delete;
  ~Box() { reset(); }

  template <class... Args>
  static Result<Box, AllocError> try_make(Args&&... args) {
    if (detail::injected_failure()) return Err(AllocError{});
    T* p = new (std::nothrow_t{}) T(std::forward<Args>(args)...);
    if (!p) return Err(AllocError{});
    return from_raw(p);
  }
  template <class... Args>
  static Result<Box, AllocError> try_new(Args&&... args) {
    return try_make(std::forward<Args>(args)...);
  }
  template <class... Args>
  LIB_INFALLIBLE static Box make(Args&&... args) {
    if (detail::injected_failure()) alloc_failed();
    T* p = new (std::nothrow_t{}) T(std::forward<Args>(args)...);
    if (!p) alloc_failed();
    return from_raw(p);
  }

  // Takes ownership of an object created with `new`.
  static Box from_raw(T* p) noexcept {
    Box b;
    b.p_ = p;
    return b;
  }
  // Gives up ownership; the caller must eventually hand it back to from_raw.
  [[nodiscard]] T* into_raw() noexcept {
    T* p = p_;
    p_ = nullptr;
    return p;
  }

  T* get() const noexcept { return p_; }
  T& operator*() const {
    if (!p_) LIB_PANIC("dereference of an empty Box");
    return *p_;
  }
  T* operator->() const {
    if (!p_) LIB_PANIC("dereference of an empty Box");
    return p_;
  }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  void reset() noexcept {
    T* p = p_;
    p_ = nullptr;
    delete p;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace lib
