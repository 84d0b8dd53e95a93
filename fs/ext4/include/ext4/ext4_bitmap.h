// Bitmaps of the block and inode groups: bit i is bit i % 8 of byte i / 8.
#pragma once

#include <cstdint>

static inline void ext4_bmap_bit_set(uint8_t* bmap, uint32_t bit) {
  bmap[bit >> 3] |= static_cast<uint8_t>(1u << (bit & 7));
}
static inline void ext4_bmap_bit_clr(uint8_t* bmap, uint32_t bit) {
  bmap[bit >> 3] &= static_cast<uint8_t>(~(1u << (bit & 7)));
}
static inline bool ext4_bmap_is_bit_set(const uint8_t* bmap, uint32_t bit) {
  return (bmap[bit >> 3] >> (bit & 7)) & 1;
}
static inline bool ext4_bmap_is_bit_clr(const uint8_t* bmap, uint32_t bit) {
  return !ext4_bmap_is_bit_set(bmap, bit);
}

// Clears `bcnt` bits from `sbit`.
void ext4_bmap_bits_free(uint8_t* bmap, uint32_t sbit, uint32_t bcnt);
// The first clear bit in [sbit, ebit): 0 and the bit, or ENOSPC.
int ext4_bmap_bit_find_clr(const uint8_t* bmap, uint32_t sbit, uint32_t ebit, uint32_t* bit_id);
