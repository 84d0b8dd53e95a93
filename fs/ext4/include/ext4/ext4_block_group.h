// Typed access to a group descriptor; the high halves exist only in 64-byte descriptors.
#pragma once

#include <cstdint>

#include "ext4/ext4_super.h"
#include "ext4/ext4_types.h"

// Joins and splits descriptor fields stored as low and high halves. Each block-address getter and
// counter accessor tests the descriptor size first, so at the minimum size no high half is read or
// written: those bytes lie past the descriptor's end. The setters change only the fields in
// memory; a descriptor checksum has to be refreshed separately.
static inline bool ext4_bg_has_hi(const ext4_sblock* s) {
  return ext4_sb_get_desc_size(s) > EXT4_MIN_BLOCK_GROUP_DESCRIPTOR_SIZE;
}

// `hi` is widened before the shift, since shifting a 32-bit value by 32 is undefined; hi 1 and lo
// 5 give 0x100000005, or 5 without high halves.
static inline uint64_t ext4_bg_join(const ext4_sblock* s, uint32_t lo, uint32_t hi) {
  return ext4_bg_has_hi(s) ? (static_cast<uint64_t>(hi) << 32) | lo : lo;
}
static inline uint32_t ext4_bg_join16(const ext4_sblock* s, uint16_t lo, uint16_t hi) {
  return ext4_bg_has_hi(s) ? (static_cast<uint32_t>(hi) << 16) | lo : lo;
}

static inline uint64_t ext4_bg_get_block_bitmap(const ext4_bgroup* bg, const ext4_sblock* s) {
  // The size test is repeated here because arguments are evaluated before ext4_bg_join runs its
  // own.
  return ext4_bg_join(s, bg->block_bitmap_lo, ext4_bg_has_hi(s) ? bg->block_bitmap_hi : 0);
}
static inline uint64_t ext4_bg_get_inode_bitmap(const ext4_bgroup* bg, const ext4_sblock* s) {
  return ext4_bg_join(s, bg->inode_bitmap_lo, ext4_bg_has_hi(s) ? bg->inode_bitmap_hi : 0);
}
static inline uint64_t ext4_bg_get_inode_table_first_block(const ext4_bgroup* bg,
                                                           const ext4_sblock* s) {
  return ext4_bg_join(s, bg->inode_table_first_block_lo,
                      ext4_bg_has_hi(s) ? bg->inode_table_first_block_hi : 0);
}

// Without high halves `v` must stay below 65536, as only its low 16 bits are kept: 65537 would
// read back as 1.
#define EXT4_BG_COUNTER(name)                                                                \
  static inline uint32_t ext4_bg_get_##name(const ext4_bgroup* bg, const ext4_sblock* s) {   \
    return ext4_bg_join16(s, bg->name##_lo, ext4_bg_has_hi(s) ? bg->name##_hi : 0);          \
  }                                                                                          \
  static inline void ext4_bg_set_##name(ext4_bgroup* bg, const ext4_sblock* s, uint32_t v) { \
    bg->name##_lo = static_cast<uint16_t>(v);                                                \
    if (ext4_bg_has_hi(s)) bg->name##_hi = static_cast<uint16_t>(v >> 16);                   \
  }

EXT4_BG_COUNTER(free_blocks_count)
EXT4_BG_COUNTER(free_inodes_count)
EXT4_BG_COUNTER(used_dirs_count)
EXT4_BG_COUNTER(itable_unused)
#undef EXT4_BG_COUNTER

static inline bool ext4_bg_has_flag(const ext4_bgroup* bg, uint16_t f) { return bg->flags & f; }
static inline void ext4_bg_set_flag(ext4_bgroup* bg, uint16_t f) { bg->flags |= f; }
static inline void ext4_bg_clear_flag(ext4_bgroup* bg, uint16_t f) {
  // `~f` is promoted to int, hence the cast back to 16 bits.
  bg->flags = static_cast<uint16_t>(bg->flags & ~f);
}
