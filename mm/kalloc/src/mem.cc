// The kernel's only memcpy, memmove, memset and memcmp, used by the C code linked into
// the kernel and by every block copy, fill and comparison the compiler emits. Each works
// one byte at a time (eight bytes per loop iteration) through volatile accesses, so it
// never makes wider or unaligned accesses, and calls no function: the file is compiled
// without builtins and each function carries `no_builtin`, so the compiler cannot turn a
// loop back into a call to the function itself.
//
// Host tests compile this file again with KALLOC_MEM_FN giving the functions other names,
// so they can be compared with the host's own.
#include <cstddef>
#include <cstdint>

#ifndef KALLOC_MEM_FN
#define KALLOC_MEM_FN(name) name
#endif

#define KALLOC_MEM_ATTRS __attribute__((no_builtin, used))

namespace {
using vbyte = volatile uint8_t;
}  // namespace

extern "C" {

// Copies upward; overlapping ranges are not supported. A null pointer copies nothing.
KALLOC_MEM_ATTRS void* KALLOC_MEM_FN(memcpy)(void* dst, const void* src, size_t n) {
  if (!dst || !src || n == 0) return dst;
  auto* d = static_cast<vbyte*>(dst);
  auto* s = static_cast<const vbyte*>(src);
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    d[i] = s[i];
    d[i + 1] = s[i + 1];
    d[i + 2] = s[i + 2];
    d[i + 3] = s[i + 3];
    d[i + 4] = s[i + 4];
    d[i + 5] = s[i + 5];
    d[i + 6] = s[i + 6];
    d[i + 7] = s[i + 7];
  }
  for (; i < n; ++i) d[i] = s[i];
  return dst;
}

// Copies downward when the destination starts inside the source range, else upward.
KALLOC_MEM_ATTRS void* KALLOC_MEM_FN(memmove)(void* dst, const void* src, size_t n) {
  if (!dst || !src || dst == src) return dst;
  auto* d = static_cast<vbyte*>(dst);
  auto* s = static_cast<const vbyte*>(src);
  auto da = reinterpret_cast<uintptr_t>(dst);
  auto sa = reinterpret_cast<uintptr_t>(src);
  if (sa < da && da - sa < n) {
    size_t i = n;
    for (; i >= 8; i -= 8) {
      d[i - 1] = s[i - 1];
      d[i - 2] = s[i - 2];
      d[i - 3] = s[i - 3];
      d[i - 4] = s[i - 4];
      d[i - 5] = s[i - 5];
      d[i - 6] = s[i - 6];
      d[i - 7] = s[i - 7];
      d[i - 8] = s[i - 8];
    }
    for (; i > 0; --i) d[i - 1] = s[i - 1];
    return dst;
  }
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    d[i] = s[i];
    d[i + 1] = s[i + 1];
    d[i + 2] = s[i + 2];
    d[i + 3] = s[i + 3];
    d[i + 4] = s[i + 4];
    d[i + 5] = s[i + 5];
    d[i + 6] = s[i + 6];
    d[i + 7] = s[i + 7];
  }
  for (; i < n; ++i) d[i] = s[i];
  return dst;
}

// Stores the low 8 bits of `value` into each byte. A null destination writes nothing.
KALLOC_MEM_ATTRS void* KALLOC_MEM_FN(memset)(void* dst, int value, size_t n) {
  if (!dst || n == 0) return dst;
  auto* d = static_cast<vbyte*>(dst);
  const auto v = static_cast<uint8_t>(value);
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    d[i] = v;
    d[i + 1] = v;
    d[i + 2] = v;
    d[i + 3] = v;
    d[i + 4] = v;
    d[i + 5] = v;
    d[i + 6] = v;
    d[i + 7] = v;
  }
  for (; i < n; ++i) d[i] = v;
  return dst;
}

// Left byte minus right byte (as unsigned values) at the first difference, else 0.
KALLOC_MEM_ATTRS int KALLOC_MEM_FN(memcmp)(const void* left, const void* right, size_t n) {
  if (left == right || n == 0) return 0;
  auto* l = static_cast<const vbyte*>(left);
  auto* r = static_cast<const vbyte*>(right);
  size_t i = 0;
  for (; n - i >= 4; i += 4) {
    uint8_t a0 = l[i], b0 = r[i];
    if (a0 != b0) return int(a0) - int(b0);
    uint8_t a1 = l[i + 1], b1 = r[i + 1];
    if (a1 != b1) return int(a1) - int(b1);
    uint8_t a2 = l[i + 2], b2 = r[i + 2];
    if (a2 != b2) return int(a2) - int(b2);
    uint8_t a3 = l[i + 3], b3 = r[i + 3];
    if (a3 != b3) return int(a3) - int(b3);
  }
  for (; i < n; ++i) {
    uint8_t a = l[i], b = r[i];
    if (a != b) return int(a) - int(b);
  }
  return 0;
}

}  // extern "C"
