// Raw allocation for the containers. Everything in lib allocates through the nothrow
// aligned `operator new` and frees through the aligned `operator delete`; the kernel heap
// provides both, host builds use the C++ runtime's. A null return is an allocation
// failure, reported to callers as AllocError by the fallible (`try_*`) operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "kcpu/bulk.h"
#include "lib/panic.h"

// Marks the operations that stop the kernel when memory runs out (the infallible forms of
// the containers' try_ operations). A build with TALVEX_AUDIT_INFALLIBLE defined warns at
// every use of one (deprecation warnings), which lists the places left to review: a path a
// user program, a packet or a disk drives must use the try_ forms.
#if defined(TALVEX_AUDIT_INFALLIBLE)
#define LIB_INFALLIBLE [[deprecated("infallible allocation")]]
#else
#define LIB_INFALLIBLE
#endif

namespace lib {

struct AllocError {
  constexpr bool operator==(const AllocError&) const = default;
};

#if defined(TALVEX_HOST)
namespace testing {
// Host tests only: after this many further successful allocations through try_alloc,
// every allocation fails (until the value is set back to -1).
inline thread_local long alloc_fail_after = -1;
}  // namespace testing
#endif

namespace detail {
// Host tests: whether this allocation is to fail (testing::alloc_fail_after).
inline bool injected_failure() noexcept {
#if defined(TALVEX_HOST)
  if (testing::alloc_fail_after == 0) return true;
  if (testing::alloc_fail_after > 0) --testing::alloc_fail_after;
#endif
  return false;
}
}  // namespace detail

inline void* try_alloc(size_t size, size_t align) noexcept {
  if (detail::injected_failure()) return nullptr;
  if (size == 0) size = 1;
  return ::operator new (size, std::align_val_t(align), std::nothrow_t{});
}

inline void dealloc(void* p, size_t align) noexcept {
  if (p) ::operator delete(p, std::align_val_t(align));
}

// Storage for `n` objects of type T (uninitialised), or null on failure or overflow.
template <class T>
T* try_alloc_array(size_t n) noexcept {
  size_t bytes;
  if (__builtin_mul_overflow(n, sizeof(T), &bytes)) return nullptr;
  return static_cast<T*>(try_alloc(bytes, alignof(T)));
}

template <class T>
void dealloc_array(T* p) noexcept {
  dealloc(static_cast<void*>(p), alignof(T));
}

[[noreturn]] inline void alloc_failed(SourceLocation loc = SourceLocation{
                                          __builtin_FILE(), __builtin_LINE(), __builtin_COLUMN()}) {
  panic_str("memory allocation failed", loc);
}

namespace detail {
// Moves [src, src+n) into uninitialised dst and destroys the sources.
template <class T>
void relocate(T* dst, T* src, size_t n) noexcept {
  if constexpr (std::is_trivially_copyable_v<T>) {
    // Always a fresh buffer: the ranges never overlap.
    kcpu::copy_bytes(static_cast<void*>(dst), static_cast<const void*>(src), n * sizeof(T));
  } else {
    for (size_t i = 0; i < n; ++i) {
      ::new (static_cast<void*>(dst + i)) T(std::move(src[i]));
      src[i].~T();
    }
  }
}

// The value of a Result whose only error is AllocError; panics on the error. The
// infallible container operations are built on their try_ forms this way.
template <class R>
decltype(auto) ok_or_panic(R&& r) {
  if (r.is_err()) alloc_failed();
  if constexpr (!std::is_void_v<typename std::remove_cvref_t<R>::value_type>)
    return std::move(r).unwrap();
}

template <class T>
void destroy_n(T* p, size_t n) noexcept {
  if constexpr (!std::is_trivially_destructible_v<T>) {
    for (size_t i = 0; i < n; ++i) p[i].~T();
  }
}
}  // namespace detail

}  // namespace lib
