// The bounce copy: 8-byte moves. The loops are kept out of the compiler's memcpy
// recognition (the kernel's memcpy is byte-wise).

#include "virtio_devices/relax.h"

namespace virtio_devices {

__attribute__((no_builtin)) void bounce_copy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  size_t words = n / 8;
  for (size_t i = 0; i < words; ++i) {
    uint64_t w;
    __builtin_memcpy_inline(&w, s + 8 * i, 8);
    __builtin_memcpy_inline(d + 8 * i, &w, 8);
  }
  for (size_t i = words * 8; i < n; ++i) d[i] = s[i];
}

__attribute__((no_builtin)) void bounce_copy_bytes(void* dst, const void* src, size_t n) {
  auto* d = static_cast<volatile uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  for (size_t i = 0; i < n; ++i) d[i] = s[i];
}

void bounce_copy_movsq(void* dst, const void* src, size_t n) {
  size_t words = n / 8;
  void* d = dst;
  const void* s = src;
  asm volatile("rep movsq" : "+D"(d), "+S"(s), "+c"(words) : : "memory");
  auto* db = static_cast<uint8_t*>(d);
  auto* sb = static_cast<const uint8_t*>(s);
  for (size_t i = 0; i < n % 8; ++i) db[i] = sb[i];
}

}  // namespace virtio_devices
