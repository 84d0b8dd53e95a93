/*
 * Computes the 16-bit ones'-complement Internet checksum over byte buffers and over the IPv4 and
 * IPv6 pseudo-headers. Buffers are summed in 64-bit words with the carries added back in, then
 * folded to 16 bits. The results are not complemented, so a caller can join partial sums first and
 * invert at the end.
 */
#include "ostrel/wire/checksum.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the word sums assume little endian");

namespace ostrel::wire::ip::checksum {

namespace {

// A wrapped sum is smaller than `w`, and the lost carry is added back as 1. That cannot wrap
// again, since a wrapped sum is at most 2^64 - 2.
inline uint64_t add_carry(uint64_t acc, uint64_t w) {
  uint64_t s = acc + w;
  return s + (s < w);
}

inline uint64_t load64(const uint8_t* p) {
  uint64_t w;
  __builtin_memcpy(&w, p, 8);
  return w;
}

// Folds a sum of little-endian words to the big-endian 16-bit sum: the ones'-complement
// sum is byte-order independent, so the swap comes once at the end.
inline uint16_t fold(uint64_t acc) {
  // Each width is folded twice because the first fold can carry again: 0xFFFF + 0xFFFF is 0x1FFFE,
  // which then folds to 0xFFFF.
  uint64_t s = (acc & 0xFFFFFFFF) + (acc >> 32);
  s = (s & 0xFFFFFFFF) + (s >> 32);
  s = (s & 0xFFFF) + (s >> 16);
  s = (s & 0xFFFF) + (s >> 16);
  return __builtin_bswap16(uint16_t(s));
}

// Pads the last 1 to 7 bytes with zeros after them. A single byte 0x12 therefore counts as 0x1200
// after the swap, as an odd length requires.
inline uint64_t tail_word(const uint8_t* p, size_t n) {
  uint64_t w = 0;
  uint8_t* d = reinterpret_cast<uint8_t*>(&w);
  for (size_t i = 0; i < n; ++i) d[i] = p[i];
  return w;
}

}  // namespace

uint16_t data(lib::Bytes bytes) {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  // Four independent carry chains keep the adds from waiting on each other.
  uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
  while (n >= 32) {
    a0 = add_carry(a0, load64(p));
    a1 = add_carry(a1, load64(p + 8));
    a2 = add_carry(a2, load64(p + 16));
    a3 = add_carry(a3, load64(p + 24));
    p += 32;
    n -= 32;
  }
  a0 = add_carry(add_carry(a0, a1), add_carry(a2, a3));
  while (n >= 8) {
    a0 = add_carry(a0, load64(p));
    p += 8;
    n -= 8;
  }
  if (n) a0 = add_carry(a0, tail_word(p, n));
  return fold(a0);
}

// Returns what `data` would for the same bytes while copying them. `dst` must have room for `n`
// bytes and must not overlap `src`, or bytes could be overwritten before they are read.
uint16_t copy_and_sum(uint8_t* dst, const uint8_t* src, size_t n) {
  uint64_t a0 = 0, a1 = 0;
  while (n >= 16) {
    uint64_t w0 = load64(src), w1 = load64(src + 8);
    __builtin_memcpy(dst, &w0, 8);
    __builtin_memcpy(dst + 8, &w1, 8);
    a0 = add_carry(a0, w0);
    a1 = add_carry(a1, w1);
    src += 16;
    dst += 16;
    n -= 16;
  }
  a0 = add_carry(a0, a1);
  // At most 15 bytes are left, so one 8-byte step is enough.
  if (n >= 8) {
    uint64_t w = load64(src);
    __builtin_memcpy(dst, &w, 8);
    a0 = add_carry(a0, w);
    src += 8;
    dst += 8;
    n -= 8;
  }
  if (n) {
    a0 = add_carry(a0, tail_word(src, n));
    for (size_t i = 0; i < n; ++i) dst[i] = src[i];
  }
  return fold(a0);
}

uint16_t pseudo_header_v4(const ipv4::Address& src, const ipv4::Address& dst, Protocol next_header,
                          uint32_t length) {
  uint32_t s = src.to_u32(), d = dst.to_u32();
  uint64_t acc =
      (s >> 16) + (s & 0xFFFF) + (d >> 16) + (d & 0xFFFF) + next_header.number + (length & 0xFFFF);
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return uint16_t(acc);
}

uint16_t pseudo_header_v6(const ipv6::Address& src, const ipv6::Address& dst, Protocol next_header,
                          uint32_t length) {
  uint64_t acc = 0;
  for (int i = 0; i < 8; ++i) acc += src.group(i) + dst.group(i);
  acc += next_header.number + (length & 0xFFFF);
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return uint16_t(acc);
}

uint16_t pseudo_header(const Address& src, const Address& dst, Protocol next_header,
                       uint32_t length) {
  if (src.is_ipv4() && dst.is_ipv4())
    return pseudo_header_v4(src.as_ipv4(), dst.as_ipv4(), next_header, length);
  if (src.is_ipv6() && dst.is_ipv6())
    return pseudo_header_v6(src.as_ipv6(), dst.as_ipv6(), next_header, length);
  // Mixed families have no common pseudo-header, so the caller must pass two addresses of the same
  // one.
  LIB_PANIC("internal error: entered unreachable code");
}

}  // namespace ostrel::wire::ip::checksum
