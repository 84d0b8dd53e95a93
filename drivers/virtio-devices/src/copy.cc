// The bounce copy is the kernel's word-wise bulk copy; the byte-wise and rep-movsq forms stay
// for the benchmark that compares them. The byte loop is kept out of the compiler's memcpy
// recognition (the kernel's memcpy is byte-wise).

#include "kcpu/bulk.h"
#include "virtio_devices/relax.h"

namespace virtio_devices {

void bounce_copy(void* dst, const void* src, size_t n) { kcpu::copy_bytes(dst, src, n); }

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
