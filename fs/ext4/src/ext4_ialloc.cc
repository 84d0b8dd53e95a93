/*
 * Hands out and takes back inode numbers by setting and clearing bits in the inode bitmap of each
 * block group. Allocation walks the groups from the last one used and lets try_group claim a bit;
 * freeing either defers the work or goes straight to ext4_ialloc_release_inode. Both paths read
 * the bitmap through read_bitmap, which verifies its checksum, and then update bitmap, checksum,
 * group descriptor and superblock counts in that order. A group whose bitmap fails the check is
 * marked bad and takes no further part.
 */
#include "ext4/ext4_ialloc.h"

#include "ext4/ext4_bcache.h"
#include "ext4/ext4_bitmap.h"
#include "ext4/ext4_block_group.h"
#include "ext4/ext4_crc32.h"
#include "ext4/ext4_debug.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_super.h"
#include "ext4/ext4_trans.h"
#include "ext4_misc.h"

// The checksum runs over the volume's uuid and then the bitmap bytes for a full inodes_per_group,
// even in a shorter last group. With 8192 inodes per group that is 1024 bytes.
uint32_t ext4_ialloc_bitmap_csum(const ext4_sblock* sb, const void* bitmap) {
  uint32_t c = ext4_crc32c(0xFFFFFFFFu, sb->uuid, sizeof(sb->uuid));
  return ext4_crc32c(c, bitmap, ext4_div_round_up<uint32_t>(sb->inodes_per_group, 8));
}

// Call this after the bitmap has changed; the result goes into the descriptor, so the caller must
// also mark the descriptor dirty.
void ext4_ialloc_set_bitmap_csum(const ext4_sblock* sb, ext4_bgroup* bg, const void* bitmap) {
  if (!ext4_sb_has_metadata_csum(sb)) return;
  uint32_t c = ext4_ialloc_bitmap_csum(sb, bitmap);
  bg->inode_bitmap_csum_lo = static_cast<uint16_t>(c);
  // Only the full-size descriptor has room for the upper 16 bits. With smaller ones the low half
  // alone is stored and compared.
  if (ext4_sb_get_desc_size(sb) == EXT4_MAX_BLOCK_GROUP_DESCRIPTOR_SIZE)
    bg->inode_bitmap_csum_hi = static_cast<uint16_t>(c >> 16);
}

bool ext4_ialloc_verify_bitmap_csum(const ext4_sblock* sb, const ext4_bgroup* bg,
                                    const void* bitmap) {
  if (!ext4_sb_has_metadata_csum(sb)) return true;
  uint32_t c = ext4_ialloc_bitmap_csum(sb, bitmap);
  if (bg->inode_bitmap_csum_lo != static_cast<uint16_t>(c)) return false;
  if (ext4_sb_get_desc_size(sb) == EXT4_MAX_BLOCK_GROUP_DESCRIPTOR_SIZE &&
      bg->inode_bitmap_csum_hi != static_cast<uint16_t>(c >> 16))
    return false;
  return true;
}

namespace {

// Tells the allocation loop to go on to the next group; it is not passed on to callers outside.
constexpr int kNotFound = 1;
constexpr int kUnusable = 2;  // the group's inode bitmap is not to be used

// The count is tested first, so a volume without bad groups skips the lookup.
bool unusable(const ext4_fs* fs, uint32_t bgid) {
  return fs->bad_group_cnt && (ext4_fs_bad_group(fs, bgid) & EXT4_BAD_INODE_BITMAP);
}

// On EXT4_EOK the caller holds the block and must give it back with ext4_block_set. On a checksum
// failure the block has already been given back.
int read_bitmap(ext4_block_group_ref* bg_ref, ext4_block* b) {
  ext4_fs* fs = bg_ref->fs;
  int r = ext4_trans_block_get(fs->bdev, b, ext4_bg_get_inode_bitmap(bg_ref->block_group, &fs->sb));
  if (r != EXT4_EOK) return r;
  // Checked once per read from the disk (see the block bitmap's).
  if (ext4_bcache_test_flag(b->buf, BC_VERIFIED)) return EXT4_EOK;
  if (!ext4_ialloc_verify_bitmap_csum(&fs->sb, bg_ref->block_group, b->data)) {
    ext4_dbg(DEBUG_IALLOC, DBG_WARN "Bitmap checksum failed.Group: %u\n", bg_ref->index);
    ext4_block_set(fs->bdev, b);
    // Neither trusted nor rewritten: the group leaves inode allocation.
    if (!ext4_fs_mark_bad_group(fs, bg_ref->index, EXT4_BAD_INODE_BITMAP, "inode bitmap checksum",
                                bg_ref->block_group))
      return EXT4_EIO;
    return kUnusable;
  }
  // Set only after the checksum matched, so later calls that find the buffer still cached skip the
  // computation.
  ext4_bcache_set_flag(b->buf, BC_VERIFIED);
  return EXT4_EOK;
}

int try_group(ext4_fs* fs, uint32_t bgid, bool is_dir, uint32_t* index) {
  ext4_sblock* sb = &fs->sb;
  if (unusable(fs, bgid)) return kNotFound;
  ext4_block_group_ref bg_ref;
  int r = ext4_fs_get_block_group_ref(fs, bgid, &bg_ref);
  if (r != EXT4_EOK) return r;
  ext4_bgroup* bg = bg_ref.block_group;
  // The group is tested again because it may have been marked bad since the first test, while its
  // descriptor was being fetched.
  if (ext4_bg_get_free_inodes_count(bg, sb) == 0 || unusable(fs, bgid)) {
    r = ext4_fs_put_block_group_ref(&bg_ref);
    return r != EXT4_EOK ? r : kNotFound;
  }
  ext4_block b;
  r = read_bitmap(&bg_ref, &b);
  if (r != EXT4_EOK) {
    ext4_fs_put_block_group_ref(&bg_ref);
    return r == kUnusable ? kNotFound : r;
  }
  // The last group may hold fewer inodes than the others, and bits past its end must not be handed
  // out.
  const uint32_t in_group = ext4_inodes_in_group_cnt(sb, bgid);
  // The reserved inodes (journal, resize, ...) are never handed out, even where a damaged
  // bitmap calls them free: a new file would overwrite the journal's inode.
  const uint32_t from = bgid == 0 ? EXT4_MIN(ext4_get_first_inode(sb) - 1, in_group) : 0;
  // j counts bits from 0 while inode numbers start at 1. If the first usable inode is 11, the
  // search in group 0 starts at bit 10.
  uint32_t j;
  // A full bitmap despite a nonzero free count is treated like a full group, and the search moves
  // on.
  if (ext4_bmap_bit_find_clr(b.data, from, in_group, &j) != EXT4_EOK) {
    ext4_block_set(fs->bdev, &b);
    r = ext4_fs_put_block_group_ref(&bg_ref);
    return r != EXT4_EOK ? r : kNotFound;
  }
  ext4_bmap_bit_set(b.data, j);
  // The checksum must follow the bit change, or the next verification of this bitmap fails.
  ext4_ialloc_set_bitmap_csum(sb, bg, b.data);
  ext4_trans_set_block_dirty(b.buf);
  int rb = ext4_block_set(fs->bdev, &b);

  ext4_bg_set_free_inodes_count(bg, sb, ext4_bg_get_free_inodes_count(bg, sb) - 1);
  if (is_dir) ext4_bg_set_used_dirs_count(bg, sb, ext4_bg_get_used_dirs_count(bg, sb) + 1);
  const uint32_t unused = ext4_bg_get_itable_unused(bg, sb);
  // The last `unused` inodes of the table have never been used. If j falls among them, the tail
  // shrinks to start after j: with 8192 inodes and 8000 unused, taking bit 192 leaves 7999. The
  // first test keeps the subtraction from wrapping.
  if (unused <= in_group && j >= in_group - unused)
    ext4_bg_set_itable_unused(bg, sb, in_group - (j + 1));
  // Counts and bitmap checksum live in the descriptor, so this must be set before the reference is
  // put back.
  bg_ref.dirty = true;
  r = ext4_fs_put_block_group_ref(&bg_ref);

  if (sb->free_inodes_count) sb->free_inodes_count--;
  *index = bgid * sb->inodes_per_group + j + 1;
  fs->last_inode_bg_id = bgid;
  // By now the bit is set and *index is filled in, even when an error is returned.
  return rb != EXT4_EOK ? rb : r;
}

}  // namespace

int ext4_ialloc_alloc_inode(ext4_fs* fs, uint32_t* index, bool is_dir) {
  ext4_assert(fs && index);
  if (fs->read_only) return EXT4_EROFS;
  const uint32_t cnt = ext4_block_group_cnt(&fs->sb);
  const uint32_t start = fs->last_inode_bg_id;
  // A start equal to cnt passes and wraps to group 0. With cnt 0 the loop never runs, so there is
  // no division by zero.
  if (start > cnt) return EXT4_ENOSPC;
  // Next fit: from the last group used to the end, then from group 0 up to it.
  for (uint32_t k = 0; k < cnt; k++) {
    // The sum is 64 bits wide so that it cannot wrap. With 4 groups and start 2 the order is 2, 3,
    // 0, 1.
    uint32_t bgid = static_cast<uint32_t>((uint64_t{start} + k) % cnt);
    int r = try_group(fs, bgid, is_dir, index);
    if (r != kNotFound) return r;
  }
  return EXT4_ENOSPC;
}

int ext4_ialloc_free_inode(ext4_fs* fs, uint32_t index, bool is_dir) {
  ext4_assert(fs);
  ext4_sblock* sb = &fs->sb;
  if (fs->read_only) return EXT4_EROFS;
  if (index == 0 || index > sb->inodes_count) return EXT4_EIO;
  // Held back like freed blocks: the number is not handed out again before the inode's
  // release is on the disk.
  if (fs->defer_frees) {
    // If the free cannot be recorded, the call still succeeds and the inode stays marked as used.
    if (!ext4_fs_defer_free(fs, index, 0, is_dir))
      ext4_dbg(DEBUG_IALLOC, DBG_WARN "No memory to hold a free back: inode %u leaks\n", index);
    return EXT4_EOK;
  }
  return ext4_ialloc_release_inode(fs, index, is_dir);
}

int ext4_ialloc_release_inode(ext4_fs* fs, uint32_t index, bool is_dir) {
  ext4_sblock* sb = &fs->sb;
  if (fs->read_only) return EXT4_EROFS;
  if (index == 0 || index > sb->inodes_count) return EXT4_EIO;
  // With 8192 inodes per group, inode 8192 is bit 8191 of group 0 and inode 8193 is bit 0 of group
  // 1.
  const uint32_t bgid = (index - 1) / sb->inodes_per_group;
  const uint32_t j = (index - 1) % sb->inodes_per_group;

  // A group out of allocation keeps its bitmap as it is: the inode leaks.
  if (unusable(fs, bgid)) return EXT4_EOK;
  ext4_block_group_ref bg_ref;
  int r = ext4_fs_get_block_group_ref(fs, bgid, &bg_ref);
  if (r != EXT4_EOK) return r;
  ext4_bgroup* bg = bg_ref.block_group;
  ext4_block b;
  r = unusable(fs, bgid) ? kUnusable : read_bitmap(&bg_ref, &b);
  if (r != EXT4_EOK) {
    ext4_fs_put_block_group_ref(&bg_ref);
    // A bad bitmap counts as success here, since leaking the inode is the intended outcome; real
    // I/O errors are passed on.
    return r == kUnusable ? EXT4_EOK : r;
  }
  // A second free of the same inode stops here, before any count is raised twice.
  if (ext4_bmap_is_bit_clr(b.data, j)) {
    ext4_dbg(DEBUG_IALLOC, DBG_WARN "Freeing a free inode: %u\n", index);
    ext4_block_set(fs->bdev, &b);
    ext4_fs_put_block_group_ref(&bg_ref);
    return EXT4_EIO;
  }
  ext4_bmap_bit_clr(b.data, j);
  ext4_ialloc_set_bitmap_csum(sb, bg, b.data);
  ext4_trans_set_block_dirty(b.buf);
  int rb = ext4_block_set(fs->bdev, &b);

  if (is_dir) {
    uint32_t dirs = ext4_bg_get_used_dirs_count(bg, sb);
    // Clamped at 0 so that a wrong count on disk does not wrap.
    ext4_bg_set_used_dirs_count(bg, sb, dirs ? dirs - 1 : 0);
  }
  ext4_bg_set_free_inodes_count(bg, sb, ext4_bg_get_free_inodes_count(bg, sb) + 1);
  bg_ref.dirty = true;
  r = ext4_fs_put_block_group_ref(&bg_ref);
  sb->free_inodes_count++;
  return rb != EXT4_EOK ? rb : r;
}
