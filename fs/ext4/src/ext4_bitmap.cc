/*
 * Clears runs of bits and finds the first clear bit in a bitmap, handling whole bytes at once
 * where the range allows.
 */
#include "ext4/ext4_bitmap.h"

#include "ext4/ext4_errno.h"

void ext4_bmap_bits_free(uint8_t* bmap, uint32_t sbit, uint32_t bcnt) {
  uint32_t i = sbit;
  const uint32_t end = sbit + bcnt;
  for (; i < end && (i & 7); i++) ext4_bmap_bit_clr(bmap, i);
  // From bit 5 with count 14, the loops clear bits 5-7, byte 1, then bits 16-18.
  for (; end - i >= 8; i += 8) bmap[i >> 3] = 0;
  for (; i < end; i++) ext4_bmap_bit_clr(bmap, i);
}

int ext4_bmap_bit_find_clr(const uint8_t* bmap, uint32_t sbit, uint32_t ebit, uint32_t* bit_id) {
  uint32_t i = sbit;
  for (; i < ebit && (i & 7); i++) {
    if (ext4_bmap_is_bit_clr(bmap, i)) {
      *bit_id = i;
      return EXT4_EOK;
    }
  }
  for (; i < ebit && ebit - i >= 8; i += 8) {
    if (bmap[i >> 3] == 0xFF) continue;
    for (uint32_t k = 0; k < 8; k++) {
      if (ext4_bmap_is_bit_clr(bmap, i + k)) {
        *bit_id = i + k;
        return EXT4_EOK;
      }
    }
  }
  for (; i < ebit; i++) {
    if (ext4_bmap_is_bit_clr(bmap, i)) {
      *bit_id = i;
      return EXT4_EOK;
    }
  }
  // No clear bit in [sbit, ebit): *bit_id stays unwritten.
  return EXT4_ENOSPC;
}
