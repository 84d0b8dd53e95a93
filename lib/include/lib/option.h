// Option<T>: a value or nothing, usable freestanding and on the host.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "lib/panic.h"

namespace lib {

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
struct OptionEmpty {};
// The storage, split by whether T needs destroying: a destructor cannot be selected by a
// constraint in every compiler this code is built with, a base class can.
template <class T, bool = std::is_trivially_destructible_v<T>>
struct OptionBase {
  union {
    OptionEmpty empty_;
    T value_;
  };
  bool has_;
  constexpr OptionBase() noexcept : empty_{}, has_(false) {}
  template <class U>
  constexpr OptionBase(std::in_place_t, U&& v) : value_(std::forward<U>(v)), has_(true) {}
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
  constexpr ~OptionBase() {
    if (has_) value_.~T();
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
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, Option>)&&(
      !std::is_same_v<std::remove_cvref_t<U>, NoneType>)constexpr Option(U&& v)
      : Base(std::in_place, std::forward<U>(v)) {}

  constexpr Option(const Option& o) requires std::is_trivially_copy_constructible_v<T>
  = default;
  constexpr Option(const Option& o) : Base() {
    if (o.has_) emplace(o.value_);
  }
  constexpr Option(Option&& o) noexcept requires std::is_trivially_move_constructible_v<T>
  = default;
  constexpr Option(Option&& o) noexcept : Base() {
    if (o.has_) emplace(std::move(o.value_));
  }
  constexpr Option& operator=(const Option& o) requires std::is_trivially_copyable_v<T>
  = default;
  constexpr Option& operator=(const Option& o) {
    if (this != &o) {
      reset();
      if (o.has_) emplace(o.value_);
    }
    return *this;
  }
  constexpr Option& operator=(Option&& o) noexcept requires std::is_trivially_copyable_v<T>
  = default;
  constexpr Option& operator=(Option&& o) noexcept {
    if (this != &o) {
      reset();
      if (o.has_) emplace(std::move(o.value_));
    }
    return *this;
  }
  constexpr Option& operator=(NoneType) noexcept {
    reset();
    return *this;
  }

  template <class... Args>
  constexpr T& emplace(Args&&... args) {
    reset();
    ::new (static_cast<void*>(&value_)) T(std::forward<Args>(args)...);
    has_ = true;
    return value_;
  }
  constexpr void reset() noexcept {
    if (has_) {
      value_.~T();
      has_ = false;
    }
  }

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
  constexpr T unwrap() && { return std::move(checked()); }
  constexpr T unwrap_or(T other) const& { return has_ ? value_ : std::move(other); }
  constexpr T unwrap_or(T other) && { return has_ ? std::move(value_) : std::move(other); }

  // Moves the value out, leaving None.
  constexpr Option take() {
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
  template <class F>
  constexpr auto and_then(F&& f) const& -> std::invoke_result_t<F, const T&> {
    if (has_) return f(value_);
    return None;
  }

  friend constexpr bool operator==(const Option& a, const Option& b) {
    if (a.has_ != b.has_) return false;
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
  constexpr Option(T& v) noexcept : ptr_(&v) {}
  constexpr bool is_some() const noexcept { return ptr_ != nullptr; }
  constexpr bool is_none() const noexcept { return ptr_ == nullptr; }
  constexpr explicit operator bool() const noexcept { return ptr_ != nullptr; }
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

template <class T>
constexpr Option<std::decay_t<T>> Some(T&& v) {
  return Option<std::decay_t<T>>(std::forward<T>(v));
}

}  // namespace lib
