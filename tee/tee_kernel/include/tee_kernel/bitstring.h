// Bit strings in the classic style: a plain byte array where bit i lives in byte i / 8 at
// position i % 8 (least significant bit first). The directory file keeps its bitmap of used
// file numbers this way. An index whose byte lies beyond the array stops the kernel (the
// slice's bounds check): users size the array first.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/slice.h"

namespace tee_kernel::bitstring {

constexpr size_t bitstr_size(size_t nbits) { return (nbits + 7) / 8; }
constexpr size_t bit_byte(size_t bit) { return bit / 8; }
constexpr uint8_t bit_mask(size_t bit) { return uint8_t(1u << (bit % 8)); }

constexpr bool bit_test(lib::Slice<const uint8_t> s, size_t bit) {
  return (s[bit_byte(bit)] & bit_mask(bit)) != 0;
}
constexpr void bit_set(lib::Slice<uint8_t> s, size_t bit) { s[bit_byte(bit)] |= bit_mask(bit); }
constexpr void bit_clear(lib::Slice<uint8_t> s, size_t bit) {
  s[bit_byte(bit)] &= uint8_t(~bit_mask(bit));
}

// Clears bits start..=stop (start <= stop).
constexpr void bit_nclear(lib::Slice<uint8_t> s, size_t start, size_t stop) {
  const size_t a = bit_byte(start), b = bit_byte(stop);
  // Bits from `lo` to 7 of a byte, and bits 0 to `hi`.
  auto from = [](size_t lo) { return uint8_t(0xFFu << lo); };
  auto upto = [](size_t hi) { return uint8_t(0xFFu >> (7 - hi)); };
  if (a == b) {
    s[a] &= uint8_t(~(from(start % 8) & upto(stop % 8)));
    return;
  }
  s[a] &= uint8_t(~from(start % 8));
  for (size_t i = a + 1; i < b; i++) s[i] = 0;
  s[b] &= uint8_t(~upto(stop % 8));
}

// The lowest clear bit below nbits into *value, or -1 when there is none.
constexpr void bit_ffc(lib::Slice<const uint8_t> s, size_t nbits, intptr_t* value) {
  *value = -1;
  if (nbits == 0) return;
  const size_t last = (nbits - 1) / 8;
  for (size_t byte = 0; byte <= last; byte++) {
    uint8_t v = s[byte];
    if (v == 0xFF) continue;
    size_t bit = 0;
    while (v & 1) {
      v >>= 1;
      bit++;
    }
    const size_t idx = byte * 8 + bit;
    if (idx < nbits) *value = intptr_t(idx);
    return;
  }
}

}  // namespace tee_kernel::bitstring
