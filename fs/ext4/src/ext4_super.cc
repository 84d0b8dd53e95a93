/*
 * Reads, writes and validates the superblock and derives the volume's layout from it: group count,
 * size of the last group, placement of superblock and descriptor copies, and blocks lost to
 * metadata. The arithmetic trusts the fields, so a superblock just read must first pass
 * ext4_sb_check and then ext4_sb_check_geometry, which rule out zero divisors and wrapping
 * subtractions. Nothing is cached; each figure is computed anew from the structure.
 */
#include "ext4/ext4_super.h"

#include "ext4/ext4_crc32.h"
#include "ext4/ext4_debug.h"
#include "ext4/ext4_errno.h"
#include "ext4_misc.h"

uint32_t ext4_block_group_cnt(const ext4_sblock* s) {
  uint64_t blocks = ext4_sb_get_blocks_cnt(s);
  uint64_t first = s->first_data_block;
  // Catches a volume with no data blocks and a zero divisor; callers get 0 groups.
  if (blocks <= first || !s->blocks_per_group) return 0;
  uint64_t cnt = ext4_div_round_up<uint64_t>(blocks - first, s->blocks_per_group);
  // Capped rather than cut, so that an oversized volume does not appear to have few groups.
  return cnt > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(cnt);
}

uint32_t ext4_blocks_in_group_cnt(const ext4_sblock* s, uint32_t bgid) {
  uint32_t cnt = ext4_block_group_cnt(s);
  if (bgid + 1 < cnt) return s->blocks_per_group;
  // The last group gets the rest: 20000 blocks from block 0 at 8192 per group make 3 groups, the
  // last with 3616. The count must not be 0 here.
  uint64_t used = static_cast<uint64_t>(s->blocks_per_group) * (cnt - 1);
  return static_cast<uint32_t>(ext4_sb_get_blocks_cnt(s) - s->first_data_block - used);
}

uint32_t ext4_inodes_in_group_cnt(const ext4_sblock* s, uint32_t bgid) {
  uint32_t cnt = ext4_block_group_cnt(s);
  if (bgid + 1 < cnt) return s->inodes_per_group;
  uint64_t used = static_cast<uint64_t>(s->inodes_per_group) * (cnt - 1);
  // Relies on the geometry check, which makes sure the last group has between 1 and
  // inodes_per_group inodes.
  return static_cast<uint32_t>(s->inodes_count - used);
}

uint64_t ext4_sb_overhead_blocks(const ext4_sblock* s) {
  // A stored figure wins; the sum below, which visits every group, is needed only when it is 0.
  if (s->overhead_clusters != 0) return s->overhead_clusters;
  const uint32_t bsize = ext4_sb_get_block_size(s);
  const uint64_t itable =
      ext4_div_round_up<uint64_t>(uint64_t(s->inodes_per_group) * ext4_get_inode_size(s), bsize);
  const uint32_t dsc_per_block = bsize / ext4_sb_get_desc_size(s);
  const bool meta_bg = ext4_sb_feature_incom(s, EXT4_FINCOM_META_BG);
  uint64_t total = s->first_data_block;
  const uint32_t groups = ext4_block_group_cnt(s);
  for (uint32_t g = 0; g < groups; g++) {
    const bool has_super = ext4_sb_is_super_in_bg(s, g);
    uint64_t meta = (has_super ? 1 : 0) + ext4_bg_num_gdb(s, g);
    // Reserved descriptor blocks follow each copy outside the meta_bg range.
    if (has_super && !(meta_bg && uint64_t(g) >= uint64_t(s->first_meta_bg) * dsc_per_block))
      meta += s->s_reserved_gdt_blocks;
    // The 2 stands for the block bitmap and the inode bitmap of the group.
    total += meta + 2 + itable;
  }
  // The journal inode's size: i_size_high and i_size in the last two words of the copy.
  if (ext4_sb_feature_com(s, EXT4_FCOM_HAS_JOURNAL) && s->journal_inode_number != 0 &&
      s->journal_backup_type == 1) {
    const uint64_t size = (uint64_t(s->journal_blocks[15]) << 32) | s->journal_blocks[16];
    total += size / bsize;
  }
  return total;
}

uint64_t ext4_sb_unavailable_blocks(const ext4_sblock* s) {
  // A fiftieth of the volume, at most 4096 blocks: 100000 blocks give 2000, and from 204800 blocks
  // on the cap applies. The reserved blocks are added on top.
  const uint64_t reserve = ext4_sb_get_blocks_cnt(s) / 50;
  return ext4_sb_get_reserved_blocks_cnt(s) + (reserve < 4096 ? reserve : 4096);
}

uint32_t ext4_sb_csum(const ext4_sblock* s) {
  // Covers the bytes before the checksum field, so storing the result does not alter it.
  return ext4_crc32c(0xFFFFFFFFu, s, offsetof(ext4_sblock, checksum));
}

void ext4_sb_set_csum(ext4_sblock* s) {
  if (ext4_sb_has_metadata_csum(s)) s->checksum = ext4_sb_csum(s);
}

bool ext4_sb_verify_csum(const ext4_sblock* s) {
  if (!ext4_sb_has_metadata_csum(s)) return true;
  // An unknown checksum type fails even if the value happens to match.
  return s->checksum_type == EXT4_CHECKSUM_CRC32C && s->checksum == ext4_sb_csum(s);
}

// Fills the structure without judging it; validation is a separate step.
int ext4_sb_read(ext4_blockdev* bdev, ext4_sblock* s) {
  return ext4_block_readbytes(bdev, EXT4_SUPERBLOCK_OFFSET, s, EXT4_SUPERBLOCK_SIZE);
}

int ext4_sb_write(ext4_blockdev* bdev, ext4_sblock* s) {
  // Refreshed on every write, so callers may change fields without updating the checksum
  // themselves.
  ext4_sb_set_csum(s);
  return ext4_block_writebytes(bdev, EXT4_SUPERBLOCK_OFFSET, s, EXT4_SUPERBLOCK_SIZE);
}

// Tests fields one by one, with the checksum last. The nonzero tests matter to later code, which
// divides by the per-group counts.
bool ext4_sb_check(const ext4_sblock* s) {
  if (s->magic != EXT4_SUPERBLOCK_MAGIC) return false;
  if (s->inodes_count == 0) return false;
  if (ext4_sb_get_blocks_cnt(s) == 0) return false;
  if (s->blocks_per_group == 0) return false;
  if (s->inodes_per_group == 0) return false;
  if (ext4_get_inode_size(s) < EXT4_GOOD_OLD_INODE_SIZE) return false;
  if (ext4_get_first_inode(s) < EXT4_GOOD_OLD_FIRST_INO) return false;
  if (s->desc_size > EXT4_MAX_BLOCK_GROUP_DESCRIPTOR_SIZE) return false;
  if (!ext4_sb_verify_csum(s)) return false;
  return true;
}

// Expects ext4_sb_check to have passed, since it divides by blocks_per_group without testing for
// 0.
bool ext4_sb_check_geometry(const ext4_sblock* s) {
  const uint32_t bsize = ext4_sb_get_block_size(s);
  const uint32_t bits = bsize * 8;
  const uint32_t isize = ext4_get_inode_size(s);
  // Inodes tile the table blocks exactly.
  if ((isize & (isize - 1)) || isize > bsize) return false;
  // One bitmap block per group covers the group.
  // (bigalloc bitmaps count clusters; such volumes are only ever read)
  const uint32_t per_bitmap =
      ext4_sb_feature_ro_com(s, EXT4_FRO_COM_BIGALLOC) ? s->frags_per_group : s->blocks_per_group;
  // A 4096-byte bitmap block has 32768 bits, so no group may be larger. The count must also fill
  // whole bytes.
  if (per_bitmap > bits || per_bitmap % 8) return false;
  if (s->inodes_per_group > bits) return false;
  // The group arithmetic knows first data blocks 0 and 1 only.
  if (s->first_data_block > 1) return false;
  // Keeps the subtraction in the group count below from wrapping.
  if (ext4_sb_get_blocks_cnt(s) <= s->first_data_block) return false;
  if (ext4_sb_feature_incom(s, EXT4_FINCOM_64BIT) &&
      s->desc_size != EXT4_MAX_BLOCK_GROUP_DESCRIPTOR_SIZE)
    return false;
  uint64_t groups = ext4_div_round_up<uint64_t>(ext4_sb_get_blocks_cnt(s) - s->first_data_block,
                                                s->blocks_per_group);
  if (groups > 0xFFFFFFFFu) return false;
  // Every group but the last has `inodes_per_group` inodes; the last at least one.
  uint64_t ipg = s->inodes_per_group;
  // With 3 groups of 2000 inodes, counts from 4001 to 6000 pass.
  if (s->inodes_count > groups * ipg || s->inodes_count <= (groups - 1) * ipg) return false;
  if (ext4_get_first_inode(s) > s->inodes_count) return false;
  // The resize inode names the reserved descriptor blocks from one block of block numbers.
  if (s->s_reserved_gdt_blocks > bsize / 4) return false;
  if (ext4_sb_feature_incom(s, EXT4_FINCOM_META_BG)) {
    uint64_t gdb = ext4_div_round_up<uint64_t>(groups, bsize / ext4_sb_get_desc_size(s));
    if (s->first_meta_bg > gdb) return false;
  }
  return true;
}

// True for groups 0 and 1 and for powers of 3, 5 and 7, which hold superblock copies on sparse
// volumes. Group 49 matches as 7 * 7.
bool ext4_sb_sparse(uint32_t group) {
  if (group <= 1) return true;
  if (!(group & 1)) return false;
  static constexpr uint32_t bases[] = {3, 5, 7};
  for (uint32_t base : bases) {
    // 64 bits wide, because the power that passes a large group number may not fit in 32.
    uint64_t p = base;
    while (p < group) p *= base;
    if (p == group) return true;
  }
  return false;
}

bool ext4_sb_is_super_in_bg(const ext4_sblock* s, uint32_t group) {
  if (!ext4_sb_feature_ro_com(s, EXT4_FRO_COM_SPARSE_SUPER)) return true;
  return ext4_sb_sparse(group);
}

// Counts the descriptor blocks in one group. In the classic layout each superblock copy is
// followed by the whole table; under meta_bg that holds only below first_meta_bg.
uint32_t ext4_bg_num_gdb(const ext4_sblock* s, uint32_t group) {
  const uint32_t dsc_per_block = ext4_sb_get_block_size(s) / ext4_sb_get_desc_size(s);
  const uint32_t metagroup = group / dsc_per_block;
  const bool meta_bg = ext4_sb_feature_incom(s, EXT4_FINCOM_META_BG);
  if (!meta_bg || metagroup < s->first_meta_bg) {
    if (!ext4_sb_is_super_in_bg(s, group)) return 0;
    if (meta_bg) return s->first_meta_bg;
    return ext4_div_round_up(ext4_block_group_cnt(s), dsc_per_block);
  }
  // meta_bg: one descriptor block in the first, second and last group of a meta group.
  uint32_t first = metagroup * dsc_per_block;
  // With 64 descriptors per block, meta group 2 spans groups 128 to 191 and keeps its descriptor
  // block in 128, 129 and 191.
  uint32_t last = first + dsc_per_block - 1;
  return (group == first || group == first + 1 || group == last) ? 1 : 0;
}
