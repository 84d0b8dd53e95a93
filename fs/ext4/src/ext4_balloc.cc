#include "ext4/ext4_balloc.h"

#include "ext4/ext4_bcache.h"
#include "ext4/ext4_bitmap.h"
#include "ext4/ext4_block_group.h"
#include "ext4/ext4_crc32.h"
#include "ext4/ext4_debug.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_inode.h"
#include "ext4/ext4_super.h"
#include "ext4/ext4_trans.h"
#include "ext4_misc.h"

uint32_t ext4_balloc_bitmap_csum(const ext4_sblock* sb, const void* bitmap) {
  uint32_t c = ext4_crc32c(0xFFFFFFFFu, sb->uuid, sizeof(sb->uuid));
  return ext4_crc32c(c, bitmap, sb->blocks_per_group / 8);
}

void ext4_balloc_set_bitmap_csum(const ext4_sblock* sb, ext4_bgroup* bg, const void* bitmap) {
  if (!ext4_sb_has_metadata_csum(sb)) return;
  uint32_t c = ext4_balloc_bitmap_csum(sb, bitmap);
  bg->block_bitmap_csum_lo = static_cast<uint16_t>(c);
  if (ext4_sb_get_desc_size(sb) == EXT4_MAX_BLOCK_GROUP_DESCRIPTOR_SIZE)
    bg->block_bitmap_csum_hi = static_cast<uint16_t>(c >> 16);
}

bool ext4_balloc_verify_bitmap_csum(const ext4_sblock* sb, const ext4_bgroup* bg,
                                    const void* bitmap) {
  if (!ext4_sb_has_metadata_csum(sb)) return true;
  uint32_t c = ext4_balloc_bitmap_csum(sb, bitmap);
  if (bg->block_bitmap_csum_lo != static_cast<uint16_t>(c)) return false;
  if (ext4_sb_get_desc_size(sb) == EXT4_MAX_BLOCK_GROUP_DESCRIPTOR_SIZE &&
      bg->block_bitmap_csum_hi != static_cast<uint16_t>(c >> 16))
    return false;
  return true;
}

namespace {

// The bitmap's checksum after the bytes [first, first + len) changed by XOR with `diff`:
// updated from the checksum kept with the buffer when there is one.
void update_bitmap_csum(const ext4_sblock* sb, ext4_bgroup* bg, ext4_block* b, uint32_t first,
                        const uint8_t* diff, uint32_t len) {
  if (!ext4_sb_has_metadata_csum(sb)) return;
  const uint32_t size = sb->blocks_per_group / 8;
  uint32_t c;
  if (ext4_bcache_test_flag(b->buf, BC_CSUM) && first + len <= size)
    c = b->buf->csum ^ ext4_crc32c_delta(diff, len, size - first - len);
  else
    c = ext4_balloc_bitmap_csum(sb, b->data);
#if !defined(TALVEX_KERNEL)
  // Host builds check every update against the full sum.
  ext4_assert(c == ext4_balloc_bitmap_csum(sb, b->data));
#endif
  b->buf->csum = c;
  ext4_bcache_set_flag(b->buf, BC_CSUM);
  bg->block_bitmap_csum_lo = static_cast<uint16_t>(c);
  if (ext4_sb_get_desc_size(sb) == EXT4_MAX_BLOCK_GROUP_DESCRIPTOR_SIZE)
    bg->block_bitmap_csum_hi = static_cast<uint16_t>(c >> 16);
}

constexpr int kNotFound = 1;  // internal: this group has no free block
constexpr int kUnusable = 2;  // internal: this group's block bitmap is not to be used

uint32_t sectors_per_block(const ext4_sblock* sb) { return ext4_sb_get_block_size(sb) / 512; }

// Reads the block bitmap of a referenced group and checks its checksum.
int read_bitmap(ext4_block_group_ref* bg_ref, ext4_block* b) {
  ext4_fs* fs = bg_ref->fs;
  int r = ext4_trans_block_get(fs->bdev, b, ext4_bg_get_block_bitmap(bg_ref->block_group, &fs->sb));
  if (r != EXT4_EOK) return r;
  // Checked once per read from the disk: every change the engine makes to the cached bitmap
  // updates its checksum.
  if (ext4_bcache_test_flag(b->buf, BC_VERIFIED)) return EXT4_EOK;
  if (ext4_sb_has_metadata_csum(&fs->sb)) {
    // Kept with the buffer, so that changes update it instead of summing 4 KiB again.
    b->buf->csum = ext4_balloc_bitmap_csum(&fs->sb, b->data);
    ext4_bcache_set_flag(b->buf, BC_CSUM);
  }
  if (!ext4_balloc_verify_bitmap_csum(&fs->sb, bg_ref->block_group, b->data)) {
    ext4_dbg(DEBUG_BALLOC, DBG_WARN "Bitmap checksum failed.Group: %u\n", bg_ref->index);
    ext4_block_set(fs->bdev, b);
    // Neither trusted nor rewritten: the group leaves allocation.
    if (!ext4_fs_mark_bad_group(fs, bg_ref->index, EXT4_BAD_BLOCK_BITMAP, "block bitmap checksum",
                                bg_ref->block_group))
      return EXT4_EIO;
    return kUnusable;
  }
  ext4_bcache_set_flag(b->buf, BC_VERIFIED);
  return EXT4_EOK;
}

// Looks for a free block in one group from index `idx` on (0: the whole group). Takes the
// block (bitmap and all counters) when found and, up to `max` in all, the free blocks right
// after it (*count: how many; they are consecutive on the disk).
int try_group(ext4_inode_ref* inode_ref, uint32_t bgid, uint32_t idx, uint64_t* baddr,
              uint32_t max = 1, uint32_t* count = nullptr) {
  ext4_fs* fs = inode_ref->fs;
  ext4_sblock* sb = &fs->sb;
  if (fs->bad_group_cnt && (ext4_fs_bad_group(fs, bgid) & EXT4_BAD_BLOCK_BITMAP)) return kNotFound;
  ext4_block_group_ref bg_ref;
  int r = ext4_fs_get_block_group_ref(fs, bgid, &bg_ref, EXT4_BAD_BLOCK_BITMAP);
  if (r != EXT4_EOK) return r;
  if (ext4_bg_get_free_blocks_count(bg_ref.block_group, sb) == 0 ||
      (fs->bad_group_cnt && (ext4_fs_bad_group(fs, bgid) & EXT4_BAD_BLOCK_BITMAP))) {
    r = ext4_fs_put_block_group_ref(&bg_ref);
    return r != EXT4_EOK ? r : kNotFound;
  }
  ext4_block b;
  r = read_bitmap(&bg_ref, &b);
  if (r != EXT4_EOK) {
    ext4_fs_put_block_group_ref(&bg_ref);
    return r == kUnusable ? kNotFound : r;
  }

  // The first free block at or after `idx`. A bitmap that calls the volume's own structures
  // free is damaged there: those blocks are passed over, never handed out.
  const uint32_t group_blocks = ext4_blocks_in_group_cnt(sb, bgid);
  const uint64_t group_first = ext4_balloc_get_block_of_bgid(sb, bgid);
  uint32_t bit = 0;
  bool found = ext4_bmap_bit_find_clr(b.data, idx, group_blocks, &bit) == EXT4_EOK;
  while (found) {
    const ext4_meta_range* m = ext4_fs_meta_range_at(fs, group_first + bit, 1);
    if (!m) break;
    ext4_dbg(DEBUG_BALLOC, DBG_WARN "Free bit on fixed metadata. Group: %u, index: %u\n", bgid,
             bit);
    const uint64_t next = m->last + 1 - group_first;
    found = next < group_blocks && ext4_bmap_bit_find_clr(b.data, static_cast<uint32_t>(next),
                                                          group_blocks, &bit) == EXT4_EOK;
  }
  if (!found) {
    ext4_block_set(fs->bdev, &b);
    r = ext4_fs_put_block_group_ref(&bg_ref);
    return r != EXT4_EOK ? r : kNotFound;
  }

  // The free blocks right after it, clear of the fixed metadata.
  uint32_t n = 1;
  while (n < max && bit + n < group_blocks && !ext4_bmap_is_bit_set(b.data, bit + n) &&
         !ext4_fs_meta_range_at(fs, group_first + bit + n, 1))
    ++n;

  // The owner's block count first: it is the one step that can refuse.
  uint64_t iblocks =
      ext4_inode_get_blocks_count(sb, inode_ref->inode) + uint64_t(n) * sectors_per_block(sb);
  r = ext4_inode_set_blocks_count(sb, inode_ref->inode, iblocks);
  if (r != EXT4_EOK) {
    ext4_block_set(fs->bdev, &b);
    ext4_fs_put_block_group_ref(&bg_ref);
    return r;
  }
  inode_ref->dirty = true;

  // The changed bytes of the bitmap, as a difference for its checksum (a run of at most
  // kMaxRunBlocks bits spans at most kMaxRunBlocks / 8 + 1 bytes).
  uint8_t diff[kMaxRunBlocks / 8 + 1] = {};
  for (uint32_t i = 0; i < n; ++i) {
    ext4_bmap_bit_set(b.data, bit + i);
    diff[((bit + i) >> 3) - (bit >> 3)] |= static_cast<uint8_t>(1u << ((bit + i) & 7));
  }
  update_bitmap_csum(sb, bg_ref.block_group, &b, bit >> 3, diff,
                     ((bit + n - 1) >> 3) - (bit >> 3) + 1);
  ext4_trans_set_block_dirty(b.buf);
  int rb = ext4_block_set(fs->bdev, &b);

  uint64_t sb_free = ext4_sb_get_free_blocks_cnt(sb);
  ext4_sb_set_free_blocks_cnt(sb, sb_free > n ? sb_free - n : 0);
  uint32_t bg_free = ext4_bg_get_free_blocks_count(bg_ref.block_group, sb);
  ext4_bg_set_free_blocks_count(bg_ref.block_group, sb, bg_free > n ? bg_free - n : 0);
  bg_ref.dirty = true;
  r = ext4_fs_put_block_group_ref(&bg_ref);

  *baddr = ext4_balloc_get_block_of_bgid(sb, bgid) + bit;
  if (count) *count = n;
  return rb != EXT4_EOK ? rb : r;
}

void lower_iblocks(ext4_inode_ref* inode_ref, uint32_t cnt) {
  const ext4_sblock* sb = &inode_ref->fs->sb;
  uint64_t freed = static_cast<uint64_t>(cnt) * sectors_per_block(sb);
  uint64_t iblocks = ext4_inode_get_blocks_count(sb, inode_ref->inode);
  (void)ext4_inode_set_blocks_count(sb, inode_ref->inode, iblocks > freed ? iblocks - freed : 0);
  inode_ref->dirty = true;
}

// Frees [idx, idx + cnt) of one group (all inside it); every bit must be in use.
// The inode's block count is lowered when `inode_ref` is given (a held-back free did that
// when it was made).
int free_in_group(ext4_fs* fs, ext4_inode_ref* inode_ref, uint32_t bgid, uint32_t idx,
                  uint32_t cnt) {
  ext4_sblock* sb = &fs->sb;
  // A group out of allocation keeps its bitmap as it is: the blocks leak.
  if (fs->bad_group_cnt && (ext4_fs_bad_group(fs, bgid) & EXT4_BAD_BLOCK_BITMAP)) {
    if (inode_ref) lower_iblocks(inode_ref, cnt);
    return EXT4_EOK;
  }
  ext4_block_group_ref bg_ref;
  int r = ext4_fs_get_block_group_ref(fs, bgid, &bg_ref, EXT4_BAD_BLOCK_BITMAP);
  if (r != EXT4_EOK) return r;
  ext4_block b;
  r = ext4_fs_bad_group(fs, bgid) & EXT4_BAD_BLOCK_BITMAP ? kUnusable : read_bitmap(&bg_ref, &b);
  if (r != EXT4_EOK) {
    ext4_fs_put_block_group_ref(&bg_ref);
    if (r != kUnusable) return r;
    if (inode_ref) lower_iblocks(inode_ref, cnt);
    return EXT4_EOK;
  }
  // A block that is already free means the caller's map is damaged: freeing it again
  // would inflate the free counts.
  for (uint32_t i = idx; i < idx + cnt; i++) {
    if (ext4_bmap_is_bit_clr(b.data, i)) {
      ext4_dbg(DEBUG_BALLOC, DBG_WARN "Freeing a free block. Group: %u, index: %u\n", bgid, i);
      ext4_block_set(fs->bdev, &b);
      ext4_fs_put_block_group_ref(&bg_ref);
      return EXT4_EIO;
    }
  }
  // Short runs update the checksum from the changed bytes; long ones sum the bitmap again.
  const uint32_t first = idx >> 3, last = (idx + cnt - 1) >> 3;
  uint8_t before[64];
  const bool short_run = last - first < sizeof(before);
  if (short_run)
    for (uint32_t i = first; i <= last; i++) before[i - first] = b.data[i];
  ext4_bmap_bits_free(b.data, idx, cnt);
  if (short_run) {
    for (uint32_t i = first; i <= last; i++) before[i - first] ^= b.data[i];
    update_bitmap_csum(sb, bg_ref.block_group, &b, first, before, last - first + 1);
  } else {
    ext4_bcache_clear_flag(b.buf, BC_CSUM);
    update_bitmap_csum(sb, bg_ref.block_group, &b, 0, nullptr, 0);
  }
  ext4_trans_set_block_dirty(b.buf);
  int rb = ext4_block_set(fs->bdev, &b);

  ext4_sb_set_free_blocks_cnt(sb, ext4_sb_get_free_blocks_cnt(sb) + cnt);
  if (inode_ref) lower_iblocks(inode_ref, cnt);
  uint32_t bg_free = ext4_bg_get_free_blocks_count(bg_ref.block_group, sb);
  ext4_bg_set_free_blocks_count(bg_ref.block_group, sb, bg_free + cnt);
  bg_ref.dirty = true;
  r = ext4_fs_put_block_group_ref(&bg_ref);
  return rb != EXT4_EOK ? rb : r;
}

}  // namespace

int ext4_balloc_alloc_block(ext4_inode_ref* inode_ref, uint64_t goal, uint64_t* baddr) {
  uint32_t count = 0;
  return ext4_balloc_alloc_blocks(inode_ref, goal, 1, baddr, &count);
}

int ext4_balloc_alloc_blocks(ext4_inode_ref* inode_ref, uint64_t goal, uint32_t max,
                             uint64_t* baddr, uint32_t* count) {
  ext4_assert(inode_ref && baddr);
  ext4_fs* fs = inode_ref->fs;
  const ext4_sblock* sb = &fs->sb;
  *baddr = 0;
  *count = 0;
  if (fs->read_only) return EXT4_EROFS;
  if (max == 0 || max > kMaxRunBlocks) max = max == 0 ? 1 : kMaxRunBlocks;
  if (goal < sb->first_data_block || goal >= ext4_sb_get_blocks_cnt(sb))
    goal = sb->first_data_block;

  // A new inode takes over released blocks whose release is not on the disk yet (their
  // bits are still set there, nothing there names them): no bitmap, descriptor or count
  // changes. An older file goes by the bitmaps (the order of its data and map is kept).
  uint64_t due;
  if (fs->deferred_ripe && ext4_fs_is_fresh(fs, inode_ref->index) &&
      ext4_fs_take_due_block(fs, goal, &due)) {
    const uint64_t iblocks =
        ext4_inode_get_blocks_count(sb, inode_ref->inode) + sectors_per_block(sb);
    if (ext4_inode_set_blocks_count(sb, inode_ref->inode, iblocks) == EXT4_EOK) {
      inode_ref->dirty = true;
      *baddr = due;
      *count = 1;
      return EXT4_EOK;
    }
    (void)ext4_fs_defer_free(fs, due, 1, false);  // back to the list; released later
  }

  const uint32_t goal_bg = ext4_balloc_get_bgid_of_block(sb, goal);
  const uint32_t idx = ext4_balloc_blockaddr2_index_in_group(sb, goal);
  int r = try_group(inode_ref, goal_bg, idx, baddr, max, count);
  if (r != kNotFound) return r;

  // The other groups from the next one on, the goal group last.
  const uint32_t cnt = ext4_block_group_cnt(sb);
  for (uint32_t k = 1; k <= cnt; k++) {
    uint32_t bgid = static_cast<uint32_t>((static_cast<uint64_t>(goal_bg) + k) % cnt);
    r = try_group(inode_ref, bgid, 0, baddr, max, count);
    if (r != kNotFound) return r;
  }
  return EXT4_ENOSPC;
}

int ext4_balloc_free_block(ext4_inode_ref* inode_ref, uint64_t baddr) {
  return ext4_balloc_free_blocks(inode_ref, baddr, 1);
}

namespace {

int release_run(ext4_fs* fs, ext4_inode_ref* inode_ref, uint64_t first, uint32_t count) {
  const ext4_sblock* sb = &fs->sb;
  const uint32_t bg_first = ext4_balloc_get_bgid_of_block(sb, first);
  const uint32_t bg_last = ext4_balloc_get_bgid_of_block(sb, first + count - 1);
  if (!ext4_sb_feature_incom(sb, EXT4_FINCOM_FLEX_BG) && bg_first != bg_last)
    ext4_dbg(DEBUG_BALLOC, DBG_WARN "FLEX_BG: disabled & bg_last: %u bg_first: %u\n", bg_last,
             bg_first);

  uint64_t f = first;
  uint32_t n = count;
  int r = EXT4_EOK;
  while (n) {
    const uint32_t bgid = ext4_balloc_get_bgid_of_block(sb, f);
    const uint32_t idx = ext4_balloc_blockaddr2_index_in_group(sb, f);
    const uint32_t clear = EXT4_MIN(n, sb->blocks_per_group - idx);
    r = free_in_group(fs, inode_ref, bgid, idx, clear);
    if (r != EXT4_EOK) break;
    f += clear;
    n -= clear;
  }

  // Stale cached contents of freed blocks must never be written back.
  const uint32_t freed = count - n;
  for (uint32_t i = 0; i < freed; i++) ext4_trans_try_revoke_block(fs->bdev, first + i);
  if (fs->bdev->bc) ext4_bcache_invalidate_lba(fs->bdev->bc, first, freed);
  return r;
}

// EIO when a block of the run is free in its group's bitmap (the map naming it is damaged);
// groups out of allocation are not asked.
int check_in_use(ext4_fs* fs, uint64_t first, uint32_t count) {
  const ext4_sblock* sb = &fs->sb;
  while (count) {
    const uint32_t bgid = ext4_balloc_get_bgid_of_block(sb, first);
    const uint32_t idx = ext4_balloc_blockaddr2_index_in_group(sb, first);
    const uint32_t n = EXT4_MIN(count, sb->blocks_per_group - idx);
    if (!(ext4_fs_bad_group(fs, bgid) & EXT4_BAD_BLOCK_BITMAP)) {
      ext4_block_group_ref bg_ref;
      int r = ext4_fs_get_block_group_ref(fs, bgid, &bg_ref, EXT4_BAD_BLOCK_BITMAP);
      if (r != EXT4_EOK) return r;
      ext4_block b;
      r = read_bitmap(&bg_ref, &b);
      if (r == EXT4_EOK) {
        uint32_t bit;
        if (ext4_bmap_bit_find_clr(b.data, idx, idx + n, &bit) == EXT4_EOK) r = EXT4_EIO;
        ext4_block_set(fs->bdev, &b);
      }
      ext4_fs_put_block_group_ref(&bg_ref);
      if (r != EXT4_EOK && r != kUnusable) return r;
    }
    first += n;
    count -= n;
  }
  return EXT4_EOK;
}

}  // namespace

int ext4_balloc_free_blocks(ext4_inode_ref* inode_ref, uint64_t first, uint32_t count) {
  ext4_assert(inode_ref);
  ext4_fs* fs = inode_ref->fs;
  if (count == 0) return EXT4_EOK;
  if (fs->read_only) return EXT4_EROFS;
  // Block numbers to free come from maps on the disk: they must be data blocks (freeing a
  // bitmap or inode table would hand it out to a file).
  if (!ext4_fs_data_blocks_valid(fs, first, count)) return EXT4_EIO;
  if (!fs->defer_frees) return release_run(fs, inode_ref, first, count);
  // A block already free means the map is damaged: held back, it could be handed out
  // meanwhile and then freed under its new owner.
  int r = check_in_use(fs, first, count);
  if (r != EXT4_EOK) {
    ext4_dbg(DEBUG_BALLOC, DBG_WARN "Freeing a free block: %u blocks from %lu\n", count,
             static_cast<unsigned long>(first));
    return r;
  }
  // Held back until the metadata that stops using the blocks is on the disk: until then
  // nobody else may get them. The owner's count drops now; cached copies never go out.
  lower_iblocks(inode_ref, count);
  if (fs->bdev->bc) ext4_bcache_invalidate_lba(fs->bdev->bc, first, count);
  if (!ext4_fs_defer_free(fs, first, count, false))
    ext4_dbg(DEBUG_BALLOC, DBG_WARN "No memory to hold a free back: %u blocks leak\n", count);
  return EXT4_EOK;
}

int ext4_balloc_release_blocks(ext4_fs* fs, uint64_t first, uint32_t count) {
  if (count == 0) return EXT4_EOK;
  if (fs->read_only) return EXT4_EROFS;
  if (!ext4_fs_data_blocks_valid(fs, first, count)) return EXT4_EIO;
  return release_run(fs, nullptr, first, count);
}
