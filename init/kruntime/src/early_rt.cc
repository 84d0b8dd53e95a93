// Memory functions and allocation entry points for images without the kernel heap.
#include <cstddef>
#include <cstdint>
#include <new>

#include "lib/panic.h"

extern "C" {
// The volatile destination and no_builtin keep the compiler from turning the loop back into a call
// to memcpy, which would recurse without end.
__attribute__((no_builtin)) void* memcpy(void* d, const void* s, size_t n) {
  auto* dp = static_cast<volatile uint8_t*>(d);
  auto* sp = static_cast<const uint8_t*>(s);
  for (size_t i = 0; i < n; i++) dp[i] = sp[i];
  return d;
}
__attribute__((no_builtin)) void* memmove(void* d, const void* s, size_t n) {
  auto* dp = static_cast<volatile uint8_t*>(d);
  auto* sp = static_cast<const uint8_t*>(s);
  // Overlapping ranges need the direction that reads each byte before it is overwritten: with d =
  // s + 1, a forward copy would repeat the first byte.
  if (dp < sp)
    for (size_t i = 0; i < n; i++) dp[i] = sp[i];
  else
    for (size_t i = n; i-- > 0;) dp[i] = sp[i];
  return d;
}
__attribute__((no_builtin)) void* memset(void* d, int c, size_t n) {
  auto* dp = static_cast<volatile uint8_t*>(d);
  for (size_t i = 0; i < n; i++) dp[i] = uint8_t(c);
  return d;
}
__attribute__((no_builtin)) int memcmp(const void* a, const void* b, size_t n) {
  auto* ap = static_cast<const uint8_t*>(a);
  auto* bp = static_cast<const uint8_t*>(b);
  // Bytes compare as unsigned, so 0x80 ranks above 0x7f; n of 0 gives 0.
  for (size_t i = 0; i < n; i++)
    if (ap[i] != bp[i]) return ap[i] < bp[i] ? -1 : 1;
  return 0;
}
}

// The throwing forms may not return null, so they stop the kernel.
void* operator new(size_t) { LIB_PANIC("memory allocation before the kernel heap exists"); }
void* operator new[](size_t) { LIB_PANIC("memory allocation before the kernel heap exists"); }
void* operator new(size_t, std::align_val_t) {
  LIB_PANIC("memory allocation before the kernel heap exists");
}
// The non-throwing forms report failure as null, which their callers must check.
void* operator new(size_t, const std::nothrow_t&) noexcept { return nullptr; }
void* operator new(size_t, std::align_val_t, const std::nothrow_t&) noexcept { return nullptr; }
// No allocation form above hands out memory, so there is nothing to release.
void operator delete(void*) noexcept {}
void operator delete(void*, size_t) noexcept {}
void operator delete[](void*) noexcept {}
void operator delete[](void*, size_t) noexcept {}
void operator delete(void*, std::align_val_t) noexcept {}
void operator delete(void*, size_t, std::align_val_t) noexcept {}
