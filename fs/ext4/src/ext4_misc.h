// Engine-private helpers: memory primitives (copies and fills through the kernel's bulk
// primitives; moves and comparisons through the C functions), and small arithmetic.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kcpu/bulk.h"

static inline void* ext4_memcpy(void* d, const void* s, size_t n) {
  kcpu::copy_bytes(d, s, n);
  return d;
}
static inline void* ext4_memmove(void* d, const void* s, size_t n) {
  return __builtin_memmove(d, s, n);
}
static inline void* ext4_memset(void* d, int c, size_t n) {
  kcpu::fill_bytes(d, uint8_t(c), n);
  return d;
}
static inline int ext4_memcmp(const void* a, const void* b, size_t n) {
  return __builtin_memcmp(a, b, n);
}

#define EXT4_MIN(a, b) ((a) < (b) ? (a) : (b))
#define EXT4_MAX(a, b) ((a) > (b) ? (a) : (b))

template <class T>
static inline T ext4_div_round_up(T a, T b) {
  return a / b + (a % b != 0);
}
