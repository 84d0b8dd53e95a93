// The superblock: derived sizes, feature tests, reading, writing and checking.
#pragma once

#include <cstdint>

#include "ext4/ext4_blockdev.h"
#include "ext4/ext4_types.h"

// Feature tests; a revision-0 volume has no feature fields.
static inline bool ext4_sb_feature_com(const ext4_sblock* s, uint32_t v) {
  return s->rev_level != EXT4_GOOD_OLD_REV && (s->features_compatible & v);
}
static inline bool ext4_sb_feature_incom(const ext4_sblock* s, uint32_t v) {
  return s->rev_level != EXT4_GOOD_OLD_REV && (s->features_incompatible & v);
}
static inline bool ext4_sb_feature_ro_com(const ext4_sblock* s, uint32_t v) {
  return s->rev_level != EXT4_GOOD_OLD_REV && (s->features_read_only & v);
}
static inline bool ext4_sb_has_metadata_csum(const ext4_sblock* s) {
  return ext4_sb_feature_ro_com(s, EXT4_FRO_COM_METADATA_CSUM);
}

static inline uint32_t ext4_sb_get_block_size(const ext4_sblock* s) {
  return 1024u << s->log_block_size;
}
static inline uint64_t ext4_sb_get_blocks_cnt(const ext4_sblock* s) {
  return (static_cast<uint64_t>(s->blocks_count_hi) << 32) | s->blocks_count_lo;
}
static inline uint64_t ext4_sb_get_free_blocks_cnt(const ext4_sblock* s) {
  return (static_cast<uint64_t>(s->free_blocks_count_hi) << 32) | s->free_blocks_count_lo;
}
static inline void ext4_sb_set_free_blocks_cnt(ext4_sblock* s, uint64_t cnt) {
  s->free_blocks_count_lo = static_cast<uint32_t>(cnt);
  s->free_blocks_count_hi = static_cast<uint32_t>(cnt >> 32);
}
static inline uint64_t ext4_sb_get_reserved_blocks_cnt(const ext4_sblock* s) {
  return (static_cast<uint64_t>(s->reserved_blocks_count_hi) << 32) | s->reserved_blocks_count_lo;
}
// Group descriptors are 64 bytes (`desc_size`) on 64bit volumes, 32 bytes otherwise.
static inline uint16_t ext4_sb_get_desc_size(const ext4_sblock* s) {
  if (!ext4_sb_feature_incom(s, EXT4_FINCOM_64BIT) ||
      s->desc_size < EXT4_MIN_BLOCK_GROUP_DESCRIPTOR_SIZE)
    return EXT4_MIN_BLOCK_GROUP_DESCRIPTOR_SIZE;
  return s->desc_size;
}
static inline uint16_t ext4_get_inode_size(const ext4_sblock* s) {
  return s->rev_level == EXT4_GOOD_OLD_REV ? EXT4_GOOD_OLD_INODE_SIZE : s->inode_size;
}
static inline uint32_t ext4_get_first_inode(const ext4_sblock* s) {
  return s->rev_level == EXT4_GOOD_OLD_REV ? EXT4_GOOD_OLD_FIRST_INO : s->first_inode;
}

// ceil((blocks - first_data_block) / blocks_per_group).
uint32_t ext4_block_group_cnt(const ext4_sblock* s);
uint32_t ext4_blocks_in_group_cnt(const ext4_sblock* s, uint32_t bgid);
uint32_t ext4_inodes_in_group_cnt(const ext4_sblock* s, uint32_t bgid);

int ext4_sb_read(ext4_blockdev* bdev, ext4_sblock* s);
int ext4_sb_write(ext4_blockdev* bdev, ext4_sblock* s);
uint32_t ext4_sb_csum(const ext4_sblock* s);
void ext4_sb_set_csum(ext4_sblock* s);
bool ext4_sb_verify_csum(const ext4_sblock* s);
// The mount checks of the superblock itself (magic, counts, sizes, checksum).
bool ext4_sb_check(const ext4_sblock* s);
// The geometry the rest of the engine relies on (see ext4_fs_init); needs a block size
// the engine accepts.
bool ext4_sb_check_geometry(const ext4_sblock* s);

// The blocks the volume's own structures take, which statfs leaves out of the size: the
// blocks before the first group, the superblock and descriptor copies with their reserved
// growth blocks, every group's bitmaps and inode table, and the internal journal (its size
// from the superblock's copy of the journal inode). The count the superblock stores
// (`overhead_clusters`, which mke2fs writes) when it is set.
uint64_t ext4_sb_overhead_blocks(const ext4_sblock* s);
// The free blocks statfs does not report as available: the superblock's reserved count
// plus the reserve Linux keeps back for its own allocations (2 % of the volume, at most
// 4096 blocks).
uint64_t ext4_sb_unavailable_blocks(const ext4_sblock* s);

bool ext4_sb_sparse(uint32_t group);
bool ext4_sb_is_super_in_bg(const ext4_sblock* s, uint32_t group);
uint32_t ext4_bg_num_gdb(const ext4_sblock* s, uint32_t group);
