// Bulk memory primitives for the kernel's hot copy and fill paths (page copies and
// zero fills, block and buffer transfers, container moves). They move 8-byte words,
// never SSE, and make no promise about access width, so they are not for device memory; the C
// functions memcpy/memmove/memset/memcmp stay byte-wise for C code.
//
//   kcpu::copy_page(dst, src);              // 4096 bytes, both 8-byte aligned
//   kcpu::zero_page(dst);
//   kcpu::copy_bytes(dst, src, n);          // any n, any alignment, no overlap
//   kcpu::fill_bytes(dst, 0xff, n);
//
// The forms were measured under QEMU's TCG (the self-test image prints the comparison,
// "kcpu bench: ..."): a loop of 8-byte words beats `rep movsb`, `rep movsq` and their
// fill counterparts at every size from 64 bytes to 64 KiB (TCG runs one translated step
// per repetition of a string instruction), and eight words per step beat one.
//
// Host builds use the compiler's built-ins instead, so the sanitizers see every access;
// the forms in `kcpu::bulk` are the same on both and tested on the host.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kcpu {

inline constexpr size_t kBulkPageSize = 4096;

namespace bulk {

inline void rep_movsb(void* dst, const void* src, size_t n) {
  asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(n) : : "memory");
}
inline void rep_movsq(void* dst, const void* src, size_t words) {
  asm volatile("rep movsq" : "+D"(dst), "+S"(src), "+c"(words) : : "memory");
}
inline void rep_stosb(void* dst, uint8_t v, size_t n) {
  asm volatile("rep stosb" : "+D"(dst), "+c"(n) : "a"(v) : "memory");
}
inline void rep_stosq(void* dst, uint64_t v, size_t words) {
  asm volatile("rep stosq" : "+D"(dst), "+c"(words) : "a"(v) : "memory");
}

// Words with `rep movsq`, then the tail of 0..7 bytes with `rep movsb`; one pass, the
// direction flag clear as the ABI guarantees.
inline void movs_words_then_bytes(void* dst, const void* src, size_t n) {
  size_t words = n >> 3;
  size_t tail = n & 7;
  asm volatile(
      "rep movsq\n\t"
      "movq %3, %%rcx\n\t"
      "rep movsb"
      : "+D"(dst), "+S"(src), "+c"(words)
      : "r"(tail)
      : "memory");
}
inline void stos_words_then_bytes(void* dst, uint8_t v, size_t n) {
  uint64_t pattern = uint64_t(v) * 0x0101010101010101ull;
  size_t words = n >> 3;
  size_t tail = n & 7;
  asm volatile(
      "rep stosq\n\t"
      "movq %2, %%rcx\n\t"
      "rep stosb"
      : "+D"(dst), "+c"(words)
      : "r"(tail), "a"(pattern)
      : "memory");
}

// The 8-byte loop the string forms were measured against (word loads and stores, then
// bytes); kept for the benchmark. no_builtin keeps the compiler from turning it back
// into a call of memcpy.
__attribute__((no_builtin)) inline void word_loop_copy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  size_t i = 0;
  for (; n - i >= 8; i += 8) {
    uint64_t w;
    __builtin_memcpy_inline(&w, s + i, 8);
    __builtin_memcpy_inline(d + i, &w, 8);
  }
  for (; i < n; ++i) d[i] = s[i];
}

// The kernel's forms: 8-byte words, eight per loop step, then the bytes left. Under TCG
// a loop step is one translated block, so fewer, wider steps win over every string form.
// no_builtin keeps the compiler from turning the loops back into calls of memcpy/memset.
inline uint64_t load_word(const uint8_t* p) {
  uint64_t w;
  __builtin_memcpy_inline(&w, p, 8);
  return w;
}
inline void store_word(uint8_t* p, uint64_t w) { __builtin_memcpy_inline(p, &w, 8); }

__attribute__((no_builtin)) inline void copy_words(void* dst, const void* src, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  auto* s = static_cast<const uint8_t*>(src);
  size_t i = 0;
  for (; n - i >= 64; i += 64) {
    const uint64_t w0 = load_word(s + i), w1 = load_word(s + i + 8), w2 = load_word(s + i + 16),
                   w3 = load_word(s + i + 24), w4 = load_word(s + i + 32),
                   w5 = load_word(s + i + 40), w6 = load_word(s + i + 48),
                   w7 = load_word(s + i + 56);
    store_word(d + i, w0);
    store_word(d + i + 8, w1);
    store_word(d + i + 16, w2);
    store_word(d + i + 24, w3);
    store_word(d + i + 32, w4);
    store_word(d + i + 40, w5);
    store_word(d + i + 48, w6);
    store_word(d + i + 56, w7);
  }
  for (; n - i >= 8; i += 8) store_word(d + i, load_word(s + i));
  for (; i < n; ++i) d[i] = s[i];
}
__attribute__((no_builtin)) inline void fill_words(void* dst, uint8_t v, size_t n) {
  auto* d = static_cast<uint8_t*>(dst);
  const uint64_t w = uint64_t(v) * 0x0101010101010101ull;
  size_t i = 0;
  for (; n - i >= 64; i += 64)
    for (size_t k = 0; k < 64; k += 8) store_word(d + i + k, w);
  for (; n - i >= 8; i += 8) store_word(d + i, w);
  for (; i < n; ++i) d[i] = v;
}

}  // namespace bulk

// Copies one 4 KiB page; dst and src are 8-byte aligned and do not overlap.
inline void copy_page(void* dst, const void* src) {
#if defined(TALVEX_KERNEL)
  bulk::copy_words(dst, src, kBulkPageSize);
#else
  __builtin_memcpy(dst, src, kBulkPageSize);
#endif
}

// Zeroes one 4 KiB page; dst is 8-byte aligned.
inline void zero_page(void* dst) {
#if defined(TALVEX_KERNEL)
  bulk::fill_words(dst, 0, kBulkPageSize);
#else
  __builtin_memset(dst, 0, kBulkPageSize);
#endif
}

// Small copies of a size known at compile time (fields, headers) stay plain moves.
inline constexpr size_t kBulkInlineMax = 32;

// Copies n bytes between ranges that do not overlap; n may be 0.
inline void copy_bytes(void* dst, const void* src, size_t n) {
#if defined(TALVEX_KERNEL)
  if (__builtin_constant_p(n) && n <= kBulkInlineMax) {
    __builtin_memcpy(dst, src, n);
    return;
  }
  bulk::copy_words(dst, src, n);
#else
  if (n) __builtin_memcpy(dst, src, n);
#endif
}

// Sets n bytes to v; n may be 0.
inline void fill_bytes(void* dst, uint8_t v, size_t n) {
#if defined(TALVEX_KERNEL)
  if (__builtin_constant_p(n) && n <= kBulkInlineMax) {
    __builtin_memset(dst, v, n);
    return;
  }
  bulk::fill_words(dst, v, n);
#else
  if (n) __builtin_memset(dst, v, n);
#endif
}

}  // namespace kcpu
