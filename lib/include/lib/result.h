// Result<T, E>: a value or an error, the return type of every fallible operation.
//
//   lib::Result<int, KError> parse(...);
//   return lib::Err(KErrorKind::InvalidInput);   // error (converted to E)
//   return 42;                                   // value
//   int v = TRY(parse(...));                     // propagate the error upwards
//
// Result<void, E> is returned as `return lib::Ok();`.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "lib/option.h"
#include "lib/panic.h"

namespace lib {

// Carries an error from Err() into whichever Result is being returned. Being a type of its own, it
// keeps value and error apart even when T and E are the same: for Result<int, int>, 5 is a value
// and Err(5) an error.
template <class E>
struct ErrValue {
  E error;
};

// Decays the type, so a local error is copied or moved into the wrapper rather than referred to.
template <class E>
constexpr ErrValue<std::decay_t<E>> Err(E&& e) {
  return ErrValue<std::decay_t<E>>{std::forward<E>(e)};
}

struct OkVoid {};
constexpr OkVoid Ok() { return {}; }

// Tagged union: ok_ says which of value_ and error_ is alive, and each constructor builds that
// member with placement new. Tag and payload must change together, because destroy() picks the
// destructor by the tag. A Result that was moved from keeps its tag and holds a moved-from
// payload.
template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // The second condition leaves copies and moves to the constructors below; otherwise U&& could
  // match a non-const Result better than const Result& does.
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&
      (!std::is_same_v<std::remove_cvref_t<U>, Result>)constexpr Result(U&& v)
      : ok_(true) {
    ::new (static_cast<void*>(&value_)) T(std::forward<U>(v));
  }
  // Converts the error: Err(f) fits any Result whose E can be constructed from f. TRY relies on
  // this to pass an error into a function with another error type.
  template <class F>
  requires std::is_constructible_v<E, F&&>
  constexpr Result(ErrValue<F>&& e) : ok_(false) {
    ::new (static_cast<void*>(&error_)) E(std::move(e.error));
  }
  template <class F>
  requires std::is_constructible_v<E, const F&>
  constexpr Result(const ErrValue<F>& e) : ok_(false) {
    ::new (static_cast<void*>(&error_)) E(e.error);
  }
  constexpr Result(const Result& o) : ok_(o.ok_) {
    if (ok_)
      ::new (static_cast<void*>(&value_)) T(o.value_);
    else
      ::new (static_cast<void*>(&error_)) E(o.error_);
  }
  constexpr Result(Result&& o) noexcept : ok_(o.ok_) {
    if (ok_)
      ::new (static_cast<void*>(&value_)) T(std::move(o.value_));
    else
      ::new (static_cast<void*>(&error_)) E(std::move(o.error_));
  }
  // Taking `o` by value finishes the copy or move before the old payload is destroyed, so r = r
  // works as well.
  constexpr Result& operator=(Result o) noexcept {
    destroy();
    // Must follow destroy(), which reads the old tag.
    ok_ = o.ok_;
    if (ok_)
      ::new (static_cast<void*>(&value_)) T(std::move(o.value_));
    else
      ::new (static_cast<void*>(&error_)) E(std::move(o.error_));
    return *this;
  }
  constexpr ~Result() { destroy(); }

  constexpr bool is_ok() const noexcept { return ok_; }
  constexpr bool is_err() const noexcept { return !ok_; }

  // The value; panics on an error ("called `Result::unwrap()` on an `Err` value").
  constexpr T& unwrap() & { return checked(); }
  constexpr const T& unwrap() const& { return checked(); }
  // Returns by value, so a temporary Result leaves no reference into itself behind.
  constexpr T unwrap() && { return std::move(checked()); }
  constexpr T& value() & { return checked(); }
  constexpr const T& value() const& { return checked(); }
  constexpr T value() && { return std::move(checked()); }
  constexpr T* operator->() { return &checked(); }
  constexpr const T* operator->() const { return &checked(); }
  constexpr T& operator*() & { return checked(); }
  constexpr const T& operator*() const& { return checked(); }

  // `other` is built by the caller even when it is not needed.
  constexpr T unwrap_or(T other) && { return ok_ ? std::move(value_) : std::move(other); }

  // The error; panics on a value.
  constexpr const E& error() const& {
    if (ok_) LIB_PANIC("called `Result::unwrap_err()` on an `Ok` value");
    return error_;
  }
  // Copies the error and leaves the Result as it was; panics on a value, through error().
  constexpr E unwrap_err() const { return error(); }

  constexpr Option<T> ok() && {
    if (ok_) return std::move(value_);
    return None;
  }
  constexpr Option<E> err() const {
    if (ok_) return None;
    return error_;
  }

  // An error is moved across unchanged and `f` is not called.
  template <class F>
  constexpr auto map(F&& f) && -> Result<std::invoke_result_t<F, T&&>, E> {
    if (ok_) return f(std::move(value_));
    return ErrValue<E>{std::move(error_)};
  }
  template <class F>
  constexpr auto map_err(F&& f) && -> Result<T, std::invoke_result_t<F, E&&>> {
    if (ok_) return std::move(value_);
    return ErrValue<std::invoke_result_t<F, E&&>>{f(std::move(error_))};
  }

  // Tags are compared first, since only the live union member may be read.
  friend constexpr bool operator==(const Result& a, const Result& b) {
    if (a.ok_ != b.ok_) return false;
    return a.ok_ ? a.value_ == b.value_ : a.error_ == b.error_;
  }

 private:
  constexpr T& checked() {
    if (!ok_) LIB_PANIC("called `Result::unwrap()` on an `Err` value");
    return value_;
  }
  constexpr const T& checked() const {
    if (!ok_) LIB_PANIC("called `Result::unwrap()` on an `Err` value");
    return value_;
  }
  // Afterwards neither member is alive, so the caller must build a new one at once, as operator=
  // does, or be the destructor.
  constexpr void destroy() {
    if (ok_)
      value_.~T();
    else
      error_.~E();
  }

  union {
    T value_;
    E error_;
  };
  bool ok_;
};

// With no value to store there is no union: error_ exists in both states and has a meaning only
// while ok_ is false. Copying and destruction are the implicit ones.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr Result(OkVoid) : error_{}, ok_(true) {}
  template <class F>
  requires std::is_constructible_v<E, F&&>
  constexpr Result(ErrValue<F>&& e) : error_(std::move(e.error)), ok_(false) {}
  template <class F>
  requires std::is_constructible_v<E, const F&>
  constexpr Result(const ErrValue<F>& e) : error_(e.error), ok_(false) {}

  constexpr bool is_ok() const noexcept { return ok_; }
  constexpr bool is_err() const noexcept { return !ok_; }
  constexpr void unwrap() const {
    if (!ok_) LIB_PANIC("called `Result::unwrap()` on an `Err` value");
  }
  constexpr void value() const { unwrap(); }
  constexpr const E& error() const {
    if (ok_) LIB_PANIC("called `Result::unwrap_err()` on an `Ok` value");
    return error_;
  }
  constexpr E unwrap_err() const { return error(); }
  constexpr Option<E> err() const {
    if (ok_) return None;
    return error_;
  }
  template <class F>
  constexpr auto map_err(F&& f) const -> Result<void, std::invoke_result_t<F, const E&>> {
    if (ok_) return OkVoid{};
    return ErrValue<std::invoke_result_t<F, const E&>>{f(error_)};
  }
  friend constexpr bool operator==(const Result& a, const Result& b) {
    if (a.ok_ != b.ok_) return false;
    // Two successes are equal whatever error_ holds.
    return a.ok_ || a.error_ == b.error_;
  }

 private:
  E error_;  // E must be default-constructible for the void form (all error types here are)
  bool ok_;
};

}  // namespace lib

// Evaluates a Result; on an error returns it from the enclosing function (converted to
// that function's error type), otherwise yields the value (nothing for Result<void, E>).
#define TRY(expr)                                              \
  ({                                                           \
    auto&& __try_result = (expr);                              \
    if (__try_result.is_err()) [[unlikely]]                    \
      return ::lib::Err(std::move(__try_result).unwrap_err()); \
    ::lib::detail::try_value(std::move(__try_result));         \
  })

namespace lib::detail {
// Last step of TRY, reached only after its is_err() test, so unwrap() finds a value here.
template <class T, class E>
constexpr T try_value(Result<T, E>&& r) {
  return std::move(r).unwrap();
}
// More specialised than the overload above, so it is chosen for Result<void, E> and TRY yields
// nothing.
template <class E>
constexpr void try_value(Result<void, E>&&) {}
}  // namespace lib::detail
