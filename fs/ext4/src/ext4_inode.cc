/*
 * Reads and writes the fields of an inode held in memory, joining values that the disk format
 * splits into low and high halves. Several fields can be read correctly only with the help of
 * others: the size depends on the mode, the block count on the huge-file flag, and the checksum
 * width on the extra size. Set those first. The setters change the structure alone; computing the
 * checksum and writing the inode to disk are left to the caller.
 */
#include "ext4/ext4_inode.h"

#include <cstddef>

#include "ext4/ext4_errno.h"
#include "ext4/ext4_super.h"

namespace {

// log2(block size / 512).
uint32_t sector_shift(const ext4_sblock* sb) { return sb->log_block_size + 1; }

}  // namespace

// Only volumes created by Hurd keep mode bits above 16; for others that part of osd2 is not read
// as mode.
uint32_t ext4_inode_get_mode(const ext4_sblock* sb, const ext4_inode* inode) {
  uint32_t v = inode->mode;
  if (sb->creator_os == EXT4_SUPERBLOCK_OS_HURD)
    v |= static_cast<uint32_t>(inode->osd2.mode_high) << 16;
  return v;
}

void ext4_inode_set_mode(const ext4_sblock* sb, ext4_inode* inode, uint32_t mode) {
  inode->mode = static_cast<uint16_t>(mode);
  if (sb->creator_os == EXT4_SUPERBLOCK_OS_HURD)
    inode->osd2.mode_high = static_cast<uint16_t>(mode >> 16);
}

// The id is split across two 16-bit fields: 70000 is stored as high 1 and low 4464.
uint32_t ext4_inode_get_uid(const ext4_inode* inode) {
  return (static_cast<uint32_t>(inode->osd2.uid_high) << 16) | inode->uid;
}

void ext4_inode_set_uid(ext4_inode* inode, uint32_t uid) {
  inode->uid = static_cast<uint16_t>(uid);
  inode->osd2.uid_high = static_cast<uint16_t>(uid >> 16);
}

uint32_t ext4_inode_get_gid(const ext4_inode* inode) {
  return (static_cast<uint32_t>(inode->osd2.gid_high) << 16) | inode->gid;
}

void ext4_inode_set_gid(ext4_inode* inode, uint32_t gid) {
  inode->gid = static_cast<uint16_t>(gid);
  inode->osd2.gid_high = static_cast<uint16_t>(gid >> 16);
}

uint64_t ext4_inode_get_size(const ext4_sblock* sb, const ext4_inode* inode) {
  uint64_t v = inode->size_lo;
  // The upper half counts only for regular files on revision 1 and later. Elsewhere that word is
  // not part of the size, so a directory's size is limited to 32 bits.
  if (sb->rev_level > 0 && ext4_inode_is_type(sb, inode, EXT4_INODE_MODE_FILE))
    v |= static_cast<uint64_t>(inode->size_hi) << 32;
  return v;
}

// Writes both halves whatever the inode type, although the getter ignores the upper one for
// anything but regular files.
void ext4_inode_set_size(ext4_inode* inode, uint64_t size) {
  inode->size_lo = static_cast<uint32_t>(size);
  inode->size_hi = static_cast<uint32_t>(size >> 32);
}

// The upper checksum half exists only if the inode is larger than the original 128 bytes and its
// extra area reaches past the field. In the standard layout the field ends at byte 132, so
// extra_isize must be at least 4.
bool ext4_inode_has_csum_hi(const ext4_sblock* sb, const ext4_inode* inode) {
  constexpr uint32_t hi_end = offsetof(ext4_inode, checksum_hi) + sizeof(uint16_t);
  return ext4_get_inode_size(sb) > EXT4_GOOD_OLD_INODE_SIZE &&
         EXT4_GOOD_OLD_INODE_SIZE + static_cast<uint32_t>(inode->extra_isize) >= hi_end;
}

// Without the upper half the result has 16 bits, so a computed checksum must be cut to 16 bits
// before it is compared.
uint32_t ext4_inode_get_csum(const ext4_sblock* sb, const ext4_inode* inode) {
  uint32_t v = inode->osd2.checksum_lo;
  if (ext4_inode_has_csum_hi(sb, inode)) v |= static_cast<uint32_t>(inode->checksum_hi) << 16;
  return v;
}

// Set extra_isize before calling this, as it decides whether the upper 16 bits are stored or
// dropped.
void ext4_inode_set_csum(const ext4_sblock* sb, ext4_inode* inode, uint32_t checksum) {
  inode->osd2.checksum_lo = static_cast<uint16_t>(checksum);
  if (ext4_inode_has_csum_hi(sb, inode)) inode->checksum_hi = static_cast<uint16_t>(checksum >> 16);
}

uint32_t ext4_inode_get_access_time(const ext4_inode* inode) { return inode->access_time; }
void ext4_inode_set_access_time(ext4_inode* inode, uint32_t time) { inode->access_time = time; }
uint32_t ext4_inode_get_change_inode_time(const ext4_inode* inode) {
  return inode->change_inode_time;
}
void ext4_inode_set_change_inode_time(ext4_inode* inode, uint32_t time) {
  inode->change_inode_time = time;
}
uint32_t ext4_inode_get_modif_time(const ext4_inode* inode) { return inode->modification_time; }
void ext4_inode_set_modif_time(ext4_inode* inode, uint32_t time) {
  inode->modification_time = time;
}
uint32_t ext4_inode_get_del_time(const ext4_inode* inode) { return inode->deletion_time; }
void ext4_inode_set_del_time(ext4_inode* inode, uint32_t time) { inode->deletion_time = time; }

uint16_t ext4_inode_get_links_cnt(const ext4_inode* inode) { return inode->links_count; }
void ext4_inode_set_links_cnt(ext4_inode* inode, uint16_t cnt) { inode->links_count = cnt; }

// The result is in 512-byte sectors. An inode with the huge-file flag stores file system blocks
// instead, so with 4096-byte blocks a stored 10 is returned as 80.
uint64_t ext4_inode_get_blocks_count(const ext4_sblock* sb, const ext4_inode* inode) {
  uint64_t cnt = inode->blocks_count_lo;
  if (ext4_sb_feature_ro_com(sb, EXT4_FRO_COM_HUGE_FILE)) {
    cnt |= static_cast<uint64_t>(inode->osd2.blocks_high) << 32;
    if (ext4_inode_has_flag(inode, EXT4_INODE_FLAG_HUGE_FILE)) cnt <<= sector_shift(sb);
  }
  return cnt;
}

// Picks the smallest encoding that fits: 32 bits, 48 bits, or 48 bits counted in file system
// blocks. On EXT4_EINVAL the inode is unchanged.
int ext4_inode_set_blocks_count(const ext4_sblock* sb, ext4_inode* inode, uint64_t cnt) {
  constexpr uint64_t max32 = 0xFFFFFFFFull;
  if (cnt <= max32) {
    inode->blocks_count_lo = static_cast<uint32_t>(cnt);
    inode->osd2.blocks_high = 0;
    // A flag left over from a larger count would make the getter scale this one up.
    ext4_inode_clear_flag(inode, EXT4_INODE_FLAG_HUGE_FILE);
    return EXT4_EOK;
  }
  // Without the feature the getter ignores blocks_high, so a larger count could not be read back.
  if (!ext4_sb_feature_ro_com(sb, EXT4_FRO_COM_HUGE_FILE)) return EXT4_EINVAL;
  constexpr uint64_t max48 = 0xFFFFFFFFFFFFull;
  if (cnt <= max48) {
    inode->blocks_count_lo = static_cast<uint32_t>(cnt);
    inode->osd2.blocks_high = static_cast<uint16_t>(cnt >> 32);
    ext4_inode_clear_flag(inode, EXT4_INODE_FLAG_HUGE_FILE);
    return EXT4_EOK;
  }
  // Switches from sectors to file system blocks, rounding down: with 4096-byte blocks, 2^48
  // sectors become 2^45 blocks.
  cnt >>= sector_shift(sb);
  if (cnt > max48) return EXT4_EINVAL;
  inode->blocks_count_lo = static_cast<uint32_t>(cnt);
  inode->osd2.blocks_high = static_cast<uint16_t>(cnt >> 32);
  ext4_inode_set_flag(inode, EXT4_INODE_FLAG_HUGE_FILE);
  return EXT4_EOK;
}

uint32_t ext4_inode_get_flags(const ext4_inode* inode) { return inode->flags; }
void ext4_inode_set_flags(ext4_inode* inode, uint32_t flags) { inode->flags = flags; }
// True if at least one bit of f is set, so a mask of several flags does not test for all of them.
bool ext4_inode_has_flag(const ext4_inode* inode, uint32_t f) { return inode->flags & f; }
void ext4_inode_set_flag(ext4_inode* inode, uint32_t f) { inode->flags |= f; }
void ext4_inode_clear_flag(ext4_inode* inode, uint32_t f) { inode->flags &= ~f; }

uint32_t ext4_inode_get_generation(const ext4_inode* inode) { return inode->generation; }
void ext4_inode_set_generation(ext4_inode* inode, uint32_t gen) { inode->generation = gen; }

// A 128-byte inode ends before this field, so its size is taken as 0 and the field is not read.
uint16_t ext4_inode_get_extra_isize(const ext4_sblock* sb, const ext4_inode* inode) {
  return ext4_get_inode_size(sb) > EXT4_GOOD_OLD_INODE_SIZE ? inode->extra_isize : 0;
}

// Does nothing for 128-byte inodes, where the write would land beyond the inode's own space.
void ext4_inode_set_extra_isize(const ext4_sblock* sb, ext4_inode* inode, uint16_t size) {
  if (ext4_get_inode_size(sb) > EXT4_GOOD_OLD_INODE_SIZE) inode->extra_isize = size;
}

// A 48-bit block number. The upper 16 bits sit in the part of osd2 whose meaning depends on the
// creating system, so they are used only for Linux.
uint64_t ext4_inode_get_file_acl(const ext4_inode* inode, const ext4_sblock* sb) {
  uint64_t v = inode->file_acl_lo;
  if (sb->creator_os == EXT4_SUPERBLOCK_OS_LINUX)
    v |= static_cast<uint64_t>(inode->osd2.file_acl_high) << 32;
  return v;
}

void ext4_inode_set_file_acl(ext4_inode* inode, const ext4_sblock* sb, uint64_t acl) {
  inode->file_acl_lo = static_cast<uint32_t>(acl);
  if (sb->creator_os == EXT4_SUPERBLOCK_OS_LINUX)
    inode->osd2.file_acl_high = static_cast<uint16_t>(acl >> 32);
}

// An index out of range gives 0, the same value as an unmapped block, so callers cannot tell the
// two apart.
uint32_t ext4_inode_get_direct_block(const ext4_inode* inode, uint32_t idx) {
  return idx < EXT4_INODE_DIRECT_BLOCK_COUNT ? inode->blocks[idx] : 0;
}

// An index out of range is ignored without an error.
void ext4_inode_set_direct_block(ext4_inode* inode, uint32_t idx, uint32_t fblock) {
  if (idx < EXT4_INODE_DIRECT_BLOCK_COUNT) inode->blocks[idx] = fblock;
}

// idx 0, 1 and 2 select the single, double and triple indirect block, which follow the direct ones
// in the same array.
uint32_t ext4_inode_get_indirect_block(const ext4_inode* inode, uint32_t idx) {
  return idx < 3 ? inode->blocks[EXT4_INODE_INDIRECT_BLOCK + idx] : 0;
}

void ext4_inode_set_indirect_block(ext4_inode* inode, uint32_t idx, uint32_t fblock) {
  if (idx < 3) inode->blocks[EXT4_INODE_INDIRECT_BLOCK + idx] = fblock;
}

// The extent tree root occupies the same bytes as the block numbers, so an inode uses one or the
// other. The flag is not checked here, and the pointer is valid only as long as the inode buffer.
ext4_extent_header* ext4_inode_get_extent_header(ext4_inode* inode) {
  return reinterpret_cast<ext4_extent_header*>(inode->blocks);
}

uint32_t ext4_inode_type(const ext4_sblock* sb, const ext4_inode* inode) {
  return ext4_inode_get_mode(sb, inode) & EXT4_INODE_MODE_TYPE_MASK;
}

// Compares the whole type field for equality, because the type codes share bits and a plain mask
// test would confuse them.
bool ext4_inode_is_type(const ext4_sblock* sb, const ext4_inode* inode, uint32_t type) {
  return ext4_inode_type(sb, inode) == type;
}

// Append-only and immutable inodes are refused whatever their type; devices, sockets and pipes
// have no data blocks to cut.
bool ext4_inode_can_truncate(const ext4_sblock* sb, const ext4_inode* inode) {
  if (ext4_inode_has_flag(inode, EXT4_INODE_FLAG_APPEND) ||
      ext4_inode_has_flag(inode, EXT4_INODE_FLAG_IMMUTABLE))
    return false;
  return ext4_inode_is_type(sb, inode, EXT4_INODE_MODE_FILE) ||
         ext4_inode_is_type(sb, inode, EXT4_INODE_MODE_DIRECTORY) ||
         ext4_inode_is_type(sb, inode, EXT4_INODE_MODE_SOFTLINK);
}
