// Once and Lazy: globals built once and then read freely for the rest of the kernel's
// life. Both are constant-initialised, so they can be globals without constructors.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "lib/option.h"
#include "lib/panic.h"
#include "lib/result.h"

namespace lib {

enum class OnceStatus : uint8_t { Uninitialized = 0, Initializing = 1, Ready = 2, Failed = 3 };

namespace once_detail {
inline void cpu_relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}
}  // namespace once_detail

struct OnceUnit {};

template <class T = OnceUnit>
class Once {
 public:
  constexpr Once() noexcept : state_(OnceStatus::Uninitialized), empty_{} {}
  Once(const Once&) = delete;
  Once& operator=(const Once&) = delete;
  // Ready values live as long as the kernel: never destroyed.
  constexpr ~Once() requires std::is_trivially_destructible_v<T>
  = default;
  ~Once() {}

  template <class F>
  T& call_once(F&& init) {
    if (state_.load(std::memory_order_acquire) == OnceStatus::Ready) return value_;
    auto r = try_call_once([&]() -> lib::Result<T, OnceUnit> { return init(); });
    return *r.unwrap();
  }

  // General form: a fallible initializer, giving a pointer to the value. On its error the
  // cell goes back to Uninitialized, so a later call may try again.
  template <class F>
  auto try_call_once(F&& init) -> lib::Result<T*, typename std::invoke_result_t<F>::error_type>;

  lib::Option<T&> get() {
    if (state_.load(std::memory_order_acquire) == OnceStatus::Ready) return value_;
    return lib::None;
  }
  lib::Option<const T&> get() const {
    if (state_.load(std::memory_order_acquire) == OnceStatus::Ready) return value_;
    return lib::None;
  }
  bool is_completed() const { return state_.load(std::memory_order_acquire) == OnceStatus::Ready; }

  lib::Option<T&> poll() {
    for (;;) {
      switch (state_.load(std::memory_order_acquire)) {
        case OnceStatus::Initializing:
          once_detail::cpu_relax();
          continue;
        case OnceStatus::Ready:
          return value_;
        case OnceStatus::Uninitialized:
          return lib::None;
        case OnceStatus::Failed:
          LIB_PANIC("OnceCell was contaminated by a previous panic");
      }
    }
  }

  T& get_value_unchecked() { return value_; }

 private:
  std::atomic<OnceStatus> state_;
  union {
    OnceUnit empty_;
    T value_;
  };
};

}  // namespace lib

namespace lib {

template <class T>
template <class F>
auto Once<T>::try_call_once(F&& init)
    -> lib::Result<T*, typename std::invoke_result_t<F>::error_type> {
  using E = typename std::invoke_result_t<F>::error_type;
  for (;;) {
    OnceStatus expected = OnceStatus::Uninitialized;
    if (state_.compare_exchange_strong(expected, OnceStatus::Initializing,
                                       std::memory_order_acquire)) {
      auto r = init();
      if (r.is_err()) {
        state_.store(OnceStatus::Uninitialized, std::memory_order_release);
        return lib::Err(E(r.unwrap_err()));
      }
      ::new (static_cast<void*>(&value_)) T(std::move(r).unwrap());
      state_.store(OnceStatus::Ready, std::memory_order_release);
      return &value_;
    }
    switch (expected) {
      case OnceStatus::Uninitialized:
        continue;
      case OnceStatus::Initializing:
        // Waits for the other initializer; if it failed, the cell is free to try again.
        if (poll()) return &value_;
        continue;
      case OnceStatus::Ready:
        return &value_;
      case OnceStatus::Failed:
        LIB_PANIC("OnceCell has failed during a previous initialization attempt");
    }
  }
}

// A value built by a stored constructor on first use.
template <class T, class F = T (*)()>
class Lazy {
 public:
  constexpr explicit Lazy(F f) noexcept : factory_(f), has_factory_(true) {}

  T& force() {
    return value_.call_once([this]() -> T {
      if (!has_factory_) LIB_PANIC("LazyValue has been contaminated by previous panic");
      has_factory_ = false;
      return factory_();
    });
  }
  T& operator*() { return force(); }
  T* operator->() { return &force(); }

 private:
  Once<T> value_;
  F factory_;
  bool has_factory_;
};

}  // namespace lib
