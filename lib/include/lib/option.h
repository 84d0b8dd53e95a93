// Option<T>: a value or nothing, usable freestanding and on the host.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "lib/panic.h"

namespace lib {

// Holds a value inline in a union beside a flag, so an empty option never builds a T. The storage
// base comes in two forms: one for trivially copyable types, with compiler-made copies, and one
// that copies, moves and destroys the value by hand. The public class adds construction, access,
// mapping and comparison on top, and its checked accessors panic when the flag is clear. Options
// of references take a separate path and keep just a pointer, with null as the empty state.
struct NoneType {
  constexpr bool operator==(const NoneType&) const = default;
};
inline constexpr NoneType None{};

template <class T>
class Option;

namespace detail {
template <class>
inline constexpr bool is_option = false;
template <class T>
inline constexpr bool is_option<Option<T>> = true;
}  // namespace detail

namespace detail {
// Gives the union a member that costs nothing to start with, so an empty option can be
// constant-initialised even when T has no default constructor.
struct OptionEmpty {};
// The storage. Copying, moving and destroying live here, chosen by specialisation rather
// than by constrained special members (which not every compiler used here selects), so
// that Option<T> is trivially copyable whenever T is.
template <class T, bool = std::is_trivially_copyable_v<T>>
struct OptionBase {
  union {
    OptionEmpty empty_;
    T value_;
  };
  bool has_;
  constexpr OptionBase() noexcept : empty_{}, has_(false) {}
  template <class U>
  constexpr OptionBase(std::in_place_t, U&& v) : value_(std::forward<U>(v)), has_(true) {}
  // Clearing the flag is enough here: a trivially copyable T has a trivial destructor, so there is
  // nothing to run.
  constexpr void destroy() noexcept { has_ = false; }
};
template <class T>
struct OptionBase<T, false> {
  union {
    OptionEmpty empty_;
    T value_;
  };
  bool has_;
  constexpr OptionBase() noexcept : empty_{}, has_(false) {}
  template <class U>
  constexpr OptionBase(std::in_place_t, U&& v) : value_(std::forward<U>(v)), has_(true) {}
  // clang-format off
  constexpr OptionBase(const OptionBase& o) requires std::is_copy_constructible_v<T>
      : empty_{}, has_(false) {
    if (o.has_) construct(o.value_);
  }
  // The source keeps its flag and holds a moved-from value; it does not become None.
  constexpr OptionBase(OptionBase&& o) noexcept requires std::is_move_constructible_v<T>
      : empty_{}, has_(false) {
    if (o.has_) construct(std::move(o.value_));
  }
  constexpr OptionBase& operator=(const OptionBase& o) requires std::is_copy_constructible_v<T> {
    if (this != &o) {
      // The old value must end first, because construct() builds over the storage without looking
      // at what is there.
      destroy();
      if (o.has_) construct(o.value_);
    }
    return *this;
  }
  constexpr OptionBase& operator=(OptionBase&& o) noexcept requires std::is_move_constructible_v<T> {
    if (this != &o) {
      destroy();
      if (o.has_) construct(std::move(o.value_));
    }
    return *this;
  }
  // clang-format on
  constexpr ~OptionBase() { destroy(); }
  constexpr void destroy() noexcept {
    // The flag makes a second call harmless, which matters because reset() may already have run
    // before the destructor does.
    if (has_) {
      value_.~T();
      has_ = false;
    }
  }
  template <class U>
  constexpr void construct(U&& v) {
    ::new (static_cast<void*>(&value_)) T(std::forward<U>(v));
    // Set only once T exists, so the flag never announces a value that has not been built.
    has_ = true;
  }
};
}  // namespace detail

template <class T>
class Option : private detail::OptionBase<T> {
  using Base = detail::OptionBase<T>;
  using Base::has_;
  using Base::value_;

 public:
  using value_type = T;

  constexpr Option() noexcept : Base() {}
  constexpr Option(NoneType) noexcept : Base() {}
  // clang-format off
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, Option>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, NoneType>)
  constexpr Option(U&& v) : Base(std::in_place, std::forward<U>(v)) {}
  // clang-format on

  constexpr Option(const Option&) = default;
  constexpr Option(Option&&) = default;
  constexpr Option& operator=(const Option&) = default;
  constexpr Option& operator=(Option&&) = default;
  constexpr Option& operator=(NoneType) noexcept {
    reset();
    return *this;
  }

  // The arguments must not refer into the value held now, since reset() ends it before the new one
  // is built.
  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    reset();
    ::new (static_cast<void*>(&value_)) T(std::forward<Args>(args)...);
    has_ = true;
    return value_;
  }
  constexpr void reset() noexcept { Base::destroy(); }

  constexpr bool is_some() const noexcept { return has_; }
  constexpr bool is_none() const noexcept { return !has_; }
  constexpr explicit operator bool() const noexcept { return has_; }

  constexpr T& operator*() & { return checked(); }
  constexpr const T& operator*() const& { return checked(); }
  constexpr T&& operator*() && { return std::move(checked()); }
  constexpr T* operator->() { return &checked(); }
  constexpr const T* operator->() const { return &checked(); }

  // The value; panics on None ("called `Option::unwrap()` on a `None` value").
  constexpr T& unwrap() & { return checked(); }
  constexpr const T& unwrap() const& { return checked(); }
  // Returns by value, so the result outlives a temporary Option, unlike operator* on an rvalue,
  // which gives a reference into it.
  constexpr T unwrap() && { return std::move(checked()); }
  // The fallback is a by-value parameter, so it is built even when it goes unused.
  constexpr T unwrap_or(T other) const& { return has_ ? value_ : std::move(other); }
  constexpr T unwrap_or(T other) && { return has_ ? std::move(value_) : std::move(other); }

  // Moves the value out, leaving None.
  constexpr Option take() {
    // Moving alone leaves this option's flag set; without the reset() below, both options would
    // report a value.
    Option out(std::move(*this));
    reset();
    return out;
  }

  template <class F>
  constexpr auto map(F&& f) const& -> Option<std::invoke_result_t<F, const T&>> {
    if (has_) return f(value_);
    return None;
  }
  template <class F>
  constexpr auto map(F&& f) && -> Option<std::invoke_result_t<F, T&&>> {
    if (has_) return f(std::move(value_));
    return None;
  }
  // The callback's own option is returned unwrapped: one giving Option<int> yields Option<int>,
  // where map would yield Option<Option<int>>.
  template <class F>
  constexpr auto and_then(F&& f) const& -> std::invoke_result_t<F, const T&> {
    if (has_) return f(value_);
    return None;
  }

  friend constexpr bool operator==(const Option& a, const Option& b) {
    if (a.has_ != b.has_) return false;
    // Reached only with equal flags, so values are read only when both exist, and two empty
    // options compare equal.
    return !a.has_ || a.value_ == b.value_;
  }
  friend constexpr bool operator==(const Option& a, NoneType) { return !a.has_; }

 private:
  constexpr T& checked() {
    if (!has_) LIB_PANIC("called `Option::unwrap()` on a `None` value");
    return value_;
  }
  constexpr const T& checked() const {
    if (!has_) LIB_PANIC("called `Option::unwrap()` on a `None` value");
    return value_;
  }
};

// Option of a reference: a nullable pointer with the Option interface.
template <class T>
class Option<T&> {
 public:
  constexpr Option() noexcept = default;
  constexpr Option(NoneType) noexcept {}
  // Stores only the address, so the referent must outlive this option.
  constexpr Option(T& v) noexcept : ptr_(&v) {}
  constexpr bool is_some() const noexcept { return ptr_ != nullptr; }
  constexpr bool is_none() const noexcept { return ptr_ == nullptr; }
  constexpr explicit operator bool() const noexcept { return ptr_ != nullptr; }
  // Constness is shallow: a const Option<T&> still gives a mutable T&.
  constexpr T& operator*() const { return unwrap(); }
  constexpr T* operator->() const { return &unwrap(); }
  constexpr T& unwrap() const {
    if (!ptr_) LIB_PANIC("called `Option::unwrap()` on a `None` value");
    return *ptr_;
  }
  constexpr T* as_ptr() const noexcept { return ptr_; }
  friend constexpr bool operator==(const Option& a, NoneType) { return a.ptr_ == nullptr; }

 private:
  T* ptr_ = nullptr;
};

// Decays its argument, so Some(x) on an int variable holds a copy as Option<int>, never an
// Option<int&>.
template <class T>
constexpr Option<std::decay_t<T>> Some(T&& v) {
  return Option<std::decay_t<T>>(std::forward<T>(v));
}

}  // namespace lib
