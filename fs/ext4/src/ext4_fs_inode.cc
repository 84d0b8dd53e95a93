// Inode creation, deletion and truncation, and the mapping of logical file blocks to
// disk blocks through the legacy block map or the extent tree.
#include "ext4/ext4_balloc.h"
#include "ext4/ext4_bcache.h"
#include "ext4/ext4_block_group.h"
#include "ext4/ext4_crc32.h"
#include "ext4/ext4_debug.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_extent.h"
#include "ext4/ext4_fs.h"
#include "ext4/ext4_ialloc.h"
#include "ext4/ext4_inode.h"
#include "ext4/ext4_super.h"
#include "ext4/ext4_trans.h"
#include "ext4_misc.h"

namespace {

// Byte offsets below are relative to the start of the extended-attribute block; the magic is
// compared with the 32-bit word at offset 0.
constexpr uint32_t kXattrMagic = 0xEA020000;
constexpr uint32_t kXattrRefcountOff = 4;
constexpr uint32_t kXattrChecksumOff = 16;

// Both the volume feature and the inode's own flag must be set; otherwise the inode goes through
// the legacy_* functions. The two formats share the block area of the inode, so reading one as the
// other would turn tree bytes into block numbers.
bool uses_extents(ext4_inode_ref* ref) {
  return ext4_sb_feature_incom(&ref->fs->sb, EXT4_FINCOM_EXTENTS) &&
         ext4_inode_has_flag(ref->inode, EXT4_INODE_FLAG_EXTENTS);
}

uint32_t block_size(ext4_inode_ref* ref) { return ext4_sb_get_block_size(&ref->fs->sb); }

// Block numbers read from a map must name data blocks of the volume.
bool data_block_valid(const ext4_fs* fs, uint64_t blk) {
  return ext4_fs_data_blocks_valid(fs, blk, 1);
}

// Checks the number before the device is touched, so a damaged pointer ends as EXT4_EIO. On
// success the caller holds the block and must give it back with ext4_block_set on every path.
int read_map_block(ext4_inode_ref* ref, uint64_t blk, ext4_block* b) {
  if (!data_block_valid(ref->fs, blk)) return EXT4_EIO;
  return ext4_trans_block_get(ref->fs->bdev, b, blk);
}

// Writes a heap buffer of zeros, one block long, straight to the device. Callers use it for data
// blocks; indirect blocks are zeroed through a held ext4_block in alloc_indirect instead.
int zero_block_direct(ext4_inode_ref* ref, uint64_t blk) {
  uint8_t* zero = static_cast<uint8_t*>(ext4_user_calloc(1, block_size(ref)));
  if (!zero) return EXT4_ENOMEM;
  int r = ext4_blocks_set_direct(ref->fs->bdev, zero, blk, 1);
  ext4_user_free(zero);
  return r;
}

// The level of logical block n in the legacy map: 0 direct, 1..3 indirect, 4 beyond.
uint32_t legacy_level(ext4_fs* fs, uint64_t n) {
  // inode_block_limits[l] is the first logical block that level l no longer reaches. With 12
  // direct blocks and 4 KiB blocks (1024 words each) the limits are 12, 1036 and 1049612 for
  // levels 0 to 2, so block 1035 is level 1 and block 1036 is level 2.
  if (n < EXT4_INODE_DIRECT_BLOCK_COUNT) return 0;
  for (uint32_t l = 1; l < 4; l++)
    if (n < fs->inode_block_limits[l]) return l;
  return 4;
}

// Looks up logical block n without changing the map. A hole gives EXT4_EOK with *fblock 0, so
// callers must test the number as well as the result; a block beyond the triple-indirect range
// gives EXT4_EIO.
int legacy_get(ext4_inode_ref* ref, uint64_t n, uint64_t* fblock) {
  ext4_fs* fs = ref->fs;
  *fblock = 0;
  const uint32_t level = legacy_level(fs, n);
  if (level == 4) return EXT4_EIO;
  uint32_t blk;
  if (level == 0) {
    blk = ext4_inode_get_direct_block(ref->inode, static_cast<uint32_t>(n));
  } else {
    // From here the offset counts from the first block of this level. With 4 KiB blocks, n = 5000
    // is level 2 and off = 5000 - 1036 = 3964: word 3 of the upper block (3964 / 1024), then word
    // 892 of the lower one.
    uint64_t off = n - fs->inode_block_limits[level - 1];
    blk = ext4_inode_get_indirect_block(ref->inode, level - 1);
    // A zero word ends the walk early: everything below it is a hole, and 0 must not be read as a
    // block number.
    for (uint32_t l = level; l > 0 && blk; l--) {
      ext4_block b;
      int r = read_map_block(ref, blk, &b);
      if (r != EXT4_EOK) return r;
      const uint64_t span = fs->inode_blocks_per_level[l - 1];
      blk = reinterpret_cast<uint32_t*>(b.data)[off / span];
      off %= span;
      // The word has been copied into blk, so the parent can be released before the next level is
      // read.
      ext4_block_set(fs->bdev, &b);
    }
  }
  // The loop checks the blocks it reads, but not the final number, which would otherwise reach the
  // caller unchecked. Zero is let through as a hole.
  if (blk && !data_block_valid(fs, blk)) return EXT4_EIO;
  *fblock = blk;
  return EXT4_EOK;
}

// Allocates a zero-filled indirect block, recorded by the caller.
int alloc_indirect(ext4_inode_ref* ref, uint64_t goal, uint32_t* out) {
  uint64_t blk;
  int r = ext4_balloc_alloc_block(ref, goal, &blk);
  if (r != EXT4_EOK) return r;
  ext4_block b;
  // The old contents are not wanted, since the whole block is overwritten below, so no read is
  // made.
  r = ext4_trans_block_get_noread(ref->fs->bdev, &b, blk);
  if (r != EXT4_EOK) {
    // No map entry names the block yet, so it has to be given back here or it would be lost.
    ext4_balloc_free_block(ref, blk);
    return r;
  }
  ext4_bcache_set_flag(b.buf, BC_NEW);
  // A zero word means "not mapped". Leftover bytes would be followed as block numbers by
  // legacy_get and freed by the truncation code.
  ext4_memset(b.data, 0, block_size(ref));
  ext4_trans_set_block_dirty(b.buf);
  ext4_block_set(ref->fs->bdev, &b);
  *out = static_cast<uint32_t>(blk);
  return EXT4_EOK;
}

// Records disk block `fblock` as logical block n, allocating missing indirect blocks.
int legacy_set(ext4_inode_ref* ref, uint64_t n, uint64_t fblock, uint64_t goal) {
  // On any error fblock has not been recorded, so the caller may free it. Indirect blocks added on
  // the way stay linked in the map, filled with zeros; they read as holes and are freed with the
  // inode by legacy_free_tree.
  ext4_fs* fs = ref->fs;
  const uint32_t level = legacy_level(fs, n);
  if (level == 4) return EXT4_EIO;
  if (level == 0) {
    ext4_inode_set_direct_block(ref->inode, static_cast<uint32_t>(n),
                                static_cast<uint32_t>(fblock));
    ref->dirty = true;
    return EXT4_EOK;
  }
  uint32_t blk = ext4_inode_get_indirect_block(ref->inode, level - 1);
  if (!blk) {
    // The new block is linked from the inode at once, and the inode marked dirty, so that a
    // failure further down does not lose it.
    int r = alloc_indirect(ref, goal, &blk);
    if (r != EXT4_EOK) return r;
    ext4_inode_set_indirect_block(ref->inode, level - 1, blk);
    ref->dirty = true;
  }
  uint64_t off = n - fs->inode_block_limits[level - 1];
  for (uint32_t l = level; l > 0; l--) {
    ext4_block b;
    int r = read_map_block(ref, blk, &b);
    if (r != EXT4_EOK) return r;
    const uint64_t span = fs->inode_blocks_per_level[l - 1];
    uint32_t* words = reinterpret_cast<uint32_t*>(b.data);
    const uint64_t idx = off / span;
    off %= span;
    // The last level holds data block numbers. The word is overwritten without a look at its old
    // value, so callers first make sure that n is unmapped.
    if (l == 1) {
      words[idx] = static_cast<uint32_t>(fblock);
      ext4_trans_set_block_dirty(b.buf);
      ext4_block_set(fs->bdev, &b);
      return EXT4_EOK;
    }
    uint32_t next = words[idx];
    if (!next) {
      r = alloc_indirect(ref, goal, &next);
      if (r != EXT4_EOK) {
        // The parent is still held while the child is allocated, so the failure path must release
        // it too.
        ext4_block_set(fs->bdev, &b);
        return r;
      }
      words[idx] = next;
      ext4_trans_set_block_dirty(b.buf);
    }
    ext4_block_set(fs->bdev, &b);
    blk = next;
  }
  // Not reached: the loop starts at level 1 or higher and its pass at l == 1 returns.
  return EXT4_EOK;
}

// State carried through the recursive freeing functions. legacy_free_tree uses just ref and err,
// so a caller that frees whole trees can leave the range at 0, 0.
struct FreeCtx {
  ext4_inode_ref* ref;
  uint64_t lo, hi;  // logical blocks [lo, hi) lose their data blocks
  int err;          // the first error; freeing goes on after it
};

// Keeps the first failure and ignores later ones, so freeing can carry on and still report what
// went wrong first.
void note(FreeCtx* c, int r) {
  if (r != EXT4_EOK && c->err == EXT4_EOK) c->err = r;
}

// Clears and frees the data blocks of [lo, hi) under the indirect block `blk` of
// level `lvl`, whose first entry maps logical block `base`.
void legacy_free_range(FreeCtx* c, uint32_t blk, uint32_t lvl, uint64_t base) {
  ext4_fs* fs = c->ref->fs;
  ext4_block b;
  int r = read_map_block(c->ref, blk, &b);
  if (r != EXT4_EOK) {
    note(c, r);
    return;
  }
  // Number of logical blocks that one word of this indirect block covers: 1 at level 1, and a
  // whole child block's worth above that.
  const uint64_t span = fs->inode_blocks_per_level[lvl - 1];
  const uint32_t per_block = block_size(c->ref) / sizeof(uint32_t);
  uint32_t* words = reinterpret_cast<uint32_t*>(b.data);
  for (uint32_t i = 0; i < per_block; i++) {
    const uint64_t cb = base + i * span;
    // Skips words whose range [cb, cb + span) does not meet [lo, hi), and holes. At level 2 with
    // base 1036 and span 1024, the range [3000, 5000) follows words 1 to 3: word 0 ends at 2060
    // and word 4 starts at 5132.
    if (cb + span <= c->lo || cb >= c->hi || !words[i]) continue;
    if (lvl == 1) {
      const uint32_t data = words[i];
      // The word is cleared before the block is freed, so even if freeing fails the map no longer
      // names it and a later pass cannot free it twice.
      words[i] = 0;
      ext4_trans_set_block_dirty(b.buf);
      note(c, ext4_balloc_free_block(c->ref, data));
    } else {
      // The child indirect block keeps its place and its word here even when all its entries
      // become zero; ext4_fs_free_inode releases such blocks later. This block stays held during
      // the recursion, so up to three are held at once.
      legacy_free_range(c, words[i], lvl - 1, cb);
    }
  }
  ext4_block_set(fs->bdev, &b);
}

// Frees the data blocks from new_blocks up to old_blocks, first the direct ones and then each
// indirect level that the range touches. The end is capped at what the map can address, and an
// error does not stop the remaining work.
int legacy_truncate(ext4_inode_ref* ref, uint64_t new_blocks, uint64_t old_blocks) {
  ext4_fs* fs = ref->fs;
  const uint64_t limit = fs->inode_block_limits[3];
  FreeCtx c{ref, new_blocks, EXT4_MIN(old_blocks, limit), EXT4_EOK};
  for (uint64_t n = c.lo; n < EXT4_MIN(c.hi, uint64_t{EXT4_INODE_DIRECT_BLOCK_COUNT}); n++) {
    const uint32_t blk = ext4_inode_get_direct_block(ref->inode, static_cast<uint32_t>(n));
    if (!blk) continue;
    ext4_inode_set_direct_block(ref->inode, static_cast<uint32_t>(n), 0);
    ref->dirty = true;
    note(&c, ext4_balloc_free_block(ref, blk));
  }
  for (uint32_t l = 1; l < 4; l++) {
    const uint32_t top = ext4_inode_get_indirect_block(ref->inode, l - 1);
    // Level l maps [limits[l - 1], limits[l]); its tree is entered when that range overlaps [lo,
    // hi).
    if (top && c.lo < fs->inode_block_limits[l] && c.hi > fs->inode_block_limits[l - 1])
      legacy_free_range(&c, top, l, fs->inode_block_limits[l - 1]);
  }
  // The size claims blocks that the map cannot hold. That is reported after everything reachable
  // has been freed.
  if (old_blocks > limit) note(&c, EXT4_EIO);
  return c.err;
}

// Frees an indirect block of level `lvl` together with the indirect blocks below it.
void legacy_free_tree(FreeCtx* c, uint32_t blk, uint32_t lvl) {
  // Children go first, because their numbers are read from this block. At level 1 the words name
  // data blocks, which are not touched here: they must have been freed by truncation beforehand.
  if (lvl > 1) {
    ext4_block b;
    int r = read_map_block(c->ref, blk, &b);
    if (r != EXT4_EOK) {
      // A block that cannot be validated or read is not freed either, and what lies below it stays
      // allocated.
      note(c, r);
      return;
    }
    const uint32_t per_block = block_size(c->ref) / sizeof(uint32_t);
    const uint32_t* words = reinterpret_cast<const uint32_t*>(b.data);
    for (uint32_t i = 0; i < per_block; i++)
      if (words[i]) legacy_free_tree(c, words[i], lvl - 1);
    ext4_block_set(c->ref->fs->bdev, &b);
  }
  note(c, ext4_balloc_free_block(c->ref, blk));
}

// CRC32C chained over the volume UUID, the 64-bit block number and the whole block, with the
// checksum field taken as zero. The field is cleared in the caller's buffer for the computation
// and then restored, so the buffer must be writable but ends unchanged. Including the block number
// makes equal contents at different places give different sums.
uint32_t xattr_csum(const ext4_sblock* sb, uint64_t blk, uint8_t* data, uint32_t bsize) {
  uint32_t saved;
  ext4_memcpy(&saved, data + kXattrChecksumOff, 4);
  ext4_memset(data + kXattrChecksumOff, 0, 4);
  uint32_t c = ext4_crc32c(0xFFFFFFFFu, sb->uuid, sizeof(sb->uuid));
  c = ext4_crc32c(c, &blk, sizeof(blk));
  c = ext4_crc32c(c, data, bsize);
  ext4_memcpy(data + kXattrChecksumOff, &saved, 4);
  return c;
}

// Drops this inode's use of its extended-attribute block; the block is freed only by
// its last user.
int release_xattr_block(ext4_inode_ref* ref, uint64_t blk) {
  ext4_fs* fs = ref->fs;
  const ext4_sblock* sb = &fs->sb;
  ext4_block b;
  int r = read_map_block(ref, blk, &b);
  if (r != EXT4_EOK) return r;
  uint32_t magic, refcount, csum;
  ext4_memcpy(&magic, b.data, 4);
  ext4_memcpy(&refcount, b.data + kXattrRefcountOff, 4);
  ext4_memcpy(&csum, b.data + kXattrChecksumOff, 4);
  // A block whose checksum fails may carry a damaged count (one user left where two are):
  // neither the count nor the block is trusted, and this inode's share leaks.
  const bool csum_bad = ext4_sb_has_metadata_csum(sb) &&
                        csum != xattr_csum(sb, blk, b.data, ext4_sb_get_block_size(sb));
  // Nothing has been modified at this point, so the block is released without being marked dirty.
  if (magic != kXattrMagic || refcount == 0 || csum_bad) {
    ext4_block_set(fs->bdev, &b);
    return EXT4_EIO;
  }
  if (refcount > 1) {
    refcount--;
    ext4_memcpy(b.data + kXattrRefcountOff, &refcount, 4);
    if (ext4_sb_has_metadata_csum(sb)) {
      // The count lies inside the summed bytes, so the sum is computed after the new count has
      // been stored; the other order would make the next user's check fail.
      uint32_t c = xattr_csum(sb, blk, b.data, ext4_sb_get_block_size(sb));
      ext4_memcpy(b.data + kXattrChecksumOff, &c, 4);
    }
    ext4_trans_set_block_dirty(b.buf);
    ext4_block_set(fs->bdev, &b);
    // The block no longer counts for this inode.
    const uint64_t sectors = ext4_sb_get_block_size(sb) / 512;
    // The inode's count is in 512-byte sectors here: a 4 KiB block takes off 8, so 24 becomes 16.
    // It stops at 0 instead of wrapping when the stored count is too small.
    const uint64_t cnt = ext4_inode_get_blocks_count(sb, ref->inode);
    (void)ext4_inode_set_blocks_count(sb, ref->inode, cnt > sectors ? cnt - sectors : 0);
    ref->dirty = true;
    return EXT4_EOK;
  }
  // The count is 1 here, so this inode is the last user and the block itself goes.
  ext4_block_set(fs->bdev, &b);
  return ext4_balloc_free_block(ref, blk);
}

}  // namespace

// Picks the disk block near which the allocator should start: the one after the last block of the
// file, or else the first block behind the inode table of the inode's group. It is a hint, so a
// failed lookup of the last block just leads to the second choice.
int ext4_fs_indirect_find_goal(ext4_inode_ref* ref, uint64_t* goal) {
  ext4_fs* fs = ref->fs;
  const ext4_sblock* sb = &fs->sb;
  *goal = 0;
  const uint64_t size = ext4_inode_get_size(sb, ref->inode);
  const uint32_t bsize = block_size(ref);
  if (size > 0) {
    // Index of the last block within the size: 10000 bytes in 4 KiB blocks round up to 3 blocks,
    // so last is 2.
    uint64_t last = ext4_div_round_up<uint64_t>(size, bsize) - 1, blk = 0;
    if (legacy_get(ref, last, &blk) == EXT4_EOK && blk) {
      *goal = blk + 1;
      return EXT4_EOK;
    }
  }
  // Inode numbers start at 1. With 8192 inodes per group, inode 8192 is in group 0 and inode 8193
  // in group 1.
  const uint32_t bgid = (ref->index - 1) / sb->inodes_per_group;
  ext4_block_group_ref bg;
  int r = ext4_fs_get_block_group_ref(fs, bgid, &bg, 0);
  if (r != EXT4_EOK) return r;
  const uint64_t table = ext4_bg_get_inode_table_first_block(bg.block_group, sb);
  r = ext4_fs_put_block_group_ref(&bg);
  // Length of the inode table in bytes: 8192 inodes of 256 bytes take 512 blocks of 4 KiB, which
  // puts the goal at table + 512.
  const uint64_t bytes = uint64_t{ext4_inodes_in_group_cnt(sb, bgid)} * ext4_get_inode_size(sb);
  *goal = table + ext4_div_round_up<uint64_t>(bytes, bsize);
  return r;
}

// Picks an inode number, loads its record and resets it to an empty inode of the given type. On
// success the caller holds inode_ref, marked dirty; on failure the number has been handed back.
// The block area stays zeroed until ext4_fs_inode_blocks_init is called.
int ext4_fs_alloc_inode(ext4_fs* fs, ext4_inode_ref* inode_ref, int filetype) {
  const bool is_dir = filetype == EXT4_DE_DIR;
  uint32_t index;
  // A released inode whose release is not on the disk yet is taken over as it is (its bit
  // is still set there): no bitmap or count changes.
  int r = EXT4_EOK;
  if (!fs->deferred_ripe || !ext4_fs_take_due_inode(fs, is_dir, &index))
    r = ext4_ialloc_alloc_inode(fs, &index, is_dir);
  if (r != EXT4_EOK) return r;
  // The record is wiped right below, so whether its old checksum matches does not matter.
  r = ext4_fs_get_inode_ref_nocsum(fs, index, inode_ref);
  if (r != EXT4_EOK) {
    ext4_ialloc_free_inode(fs, index, is_dir);
    return r;
  }
  ext4_fs_note_fresh(fs, index);
  ext4_sblock* sb = &fs->sb;
  ext4_inode* inode = inode_ref->inode;
  // Clears the full on-disk record, not just sizeof(ext4_inode), so nothing of the previous owner
  // survives in the space behind the known fields.
  ext4_memset(inode, 0, ext4_get_inode_size(sb));
  uint32_t mode;
  if (is_dir)
    mode = EXT4_INODE_MODE_DIRECTORY | 0777;
  else if (filetype == EXT4_DE_SYMLINK)
    mode = EXT4_INODE_MODE_SOFTLINK | 0777;
  else
    mode = ext4_fs_correspond_inode_mode(filetype) | 0666;
  ext4_inode_set_mode(sb, inode, mode);
  // Space behind the classic 128-byte inode: 128 bytes for a 256-byte record, and none for a
  // 128-byte one, which then has no extra size to set.
  const uint32_t room = ext4_get_inode_size(sb) - EXT4_GOOD_OLD_INODE_SIZE;
  if (room) {
    // A damaged superblock may ask for more than the record holds (or an unaligned size):
    // the fields this engine knows then, as much as fits.
    uint32_t extra = sb->want_extra_isize;
    // With room 128, a wanted size of 32 is kept, while 200 (too large) and 30 (not a multiple of
    // 4) are replaced.
    if (extra > room || extra % 4)
      extra = EXT4_MIN(uint32_t{sizeof(ext4_inode) - EXT4_GOOD_OLD_INODE_SIZE}, room);
    ext4_inode_set_extra_isize(sb, inode, static_cast<uint16_t>(extra));
  }
  inode_ref->dirty = true;
  return EXT4_EOK;
}

// Needs the mode already set, as ext4_fs_alloc_inode does, because the type decides the format.
// Symlinks and special files keep the zeroed block area without the extent flag; a short symlink
// stores its target there.
void ext4_fs_inode_blocks_init(ext4_fs* fs, ext4_inode_ref* inode_ref) {
  ext4_inode* inode = inode_ref->inode;
  const ext4_sblock* sb = &fs->sb;
  if ((ext4_inode_is_type(sb, inode, EXT4_INODE_MODE_FILE) ||
       ext4_inode_is_type(sb, inode, EXT4_INODE_MODE_DIRECTORY)) &&
      ext4_sb_feature_incom(sb, EXT4_FINCOM_EXTENTS)) {
    ext4_inode_set_flag(inode, EXT4_INODE_FLAG_EXTENTS);
    ext4_extent_tree_init(inode_ref);
  }
  inode_ref->dirty = true;
}

// Releases what is left once the data is gone: legacy indirect blocks, the extended-attribute
// block and the inode number. Data blocks and extents are not freed here, so the inode must be
// truncated to 0 first. Each step runs even if an earlier one failed, and the first error is
// returned.
int ext4_fs_free_inode(ext4_inode_ref* inode_ref) {
  ext4_fs* fs = inode_ref->fs;
  const ext4_sblock* sb = &fs->sb;
  ext4_inode* inode = inode_ref->inode;
  FreeCtx c{inode_ref, 0, 0, EXT4_EOK};
  if (!uses_extents(inode_ref)) {
    for (uint32_t l = 1; l < 4; l++) {
      const uint32_t blk = ext4_inode_get_indirect_block(inode, l - 1);
      if (!blk) continue;
      legacy_free_tree(&c, blk, l);
      ext4_inode_set_indirect_block(inode, l - 1, 0);
    }
  }
  inode_ref->dirty = true;

  const uint64_t acl = ext4_inode_get_file_acl(inode, sb);
  if (acl) {
    note(&c, release_xattr_block(inode_ref, acl));
    ext4_inode_set_file_acl(inode, sb, 0);
  }
  // Read from the mode, which therefore has to be intact until now; the allocator is told whether
  // a directory is going away.
  const bool is_dir = ext4_inode_is_type(sb, inode, EXT4_INODE_MODE_DIRECTORY);
  note(&c, ext4_ialloc_free_inode(fs, inode_ref->index, is_dir));
  return c.err;
}

// Shrinks only: a larger size gives EXT4_EINVAL, an equal one succeeds without a change.
int ext4_fs_truncate_inode(ext4_inode_ref* inode_ref, uint64_t new_size) {
  ext4_fs* fs = inode_ref->fs;
  const ext4_sblock* sb = &fs->sb;
  ext4_inode* inode = inode_ref->inode;
  const uint64_t old_size = ext4_inode_get_size(sb, inode);
  if (!ext4_inode_can_truncate(sb, inode) || new_size > old_size) return EXT4_EINVAL;
  if (new_size == old_size) return EXT4_EOK;

  // A symlink shorter than the 60 bytes of the block array, with no blocks counted, keeps its
  // target text in the array itself. Treating that text as a block map would free arbitrary
  // blocks.
  constexpr uint32_t kInlineBytes = sizeof(uint32_t) * EXT4_INODE_BLOCKS;
  if (ext4_inode_is_type(sb, inode, EXT4_INODE_MODE_SOFTLINK) && old_size < kInlineBytes &&
      ext4_inode_get_blocks_count(sb, inode) == 0) {
    uint8_t* target = reinterpret_cast<uint8_t*>(inode->blocks);
    // The cut-off text has to be wiped, since ext4_fs_free_inode later reads the last three words
    // of the array as indirect block numbers. A 50-byte target reaches into them.
    ext4_memset(target + new_size, 0, kInlineBytes - new_size);
    ext4_inode_set_size(inode, new_size);
    inode_ref->dirty = true;
    return EXT4_EOK;
  }

  const uint32_t bsize = block_size(inode_ref);
  const uint64_t old_blocks = ext4_div_round_up<uint64_t>(old_size, bsize);
  const uint64_t new_blocks = ext4_div_round_up<uint64_t>(new_size, bsize);
  int r = EXT4_EOK;
  // The map changes only when whole blocks drop out. With 4 KiB blocks, going from 10000 to 9000
  // bytes keeps 3 blocks and changes just the size; going to 4097 leaves 2 and frees logical block
  // 2.
  if (old_blocks != new_blocks) {
    if (uses_extents(inode_ref)) {
      // Logical block numbers are 32 bits: nothing can be mapped at or past 2^32.
      if (new_blocks <= UINT32_MAX)
        r = ext4_extent_remove_space(inode_ref, static_cast<uint32_t>(new_blocks), UINT32_MAX,
                                     old_blocks);
    } else {
      r = legacy_truncate(inode_ref, new_blocks, old_blocks);
    }
  }
  // The old size is kept on failure, so blocks that are still mapped remain within the size.
  if (r != EXT4_EOK) return r;
  ext4_inode_set_size(inode, new_size);
  inode_ref->dirty = true;
  return EXT4_EOK;
}

// Lookup without allocation. With support_unwritten, a hole or an unwritten extent returns
// EXT4_EOK and *fblock 0; without it, that is EXT4_EIO. An empty inode returns 0 in both cases,
// before the map is read.
int ext4_fs_get_inode_dblk_idx(ext4_inode_ref* inode_ref, uint32_t iblock, uint64_t* fblock,
                               bool support_unwritten) {
  *fblock = 0;
  if (ext4_inode_get_size(&inode_ref->fs->sb, inode_ref->inode) == 0) return EXT4_EOK;
  uint64_t blk = 0;
  int r = uses_extents(inode_ref)
              ? ext4_extent_get_blocks(inode_ref, iblock, 1, &blk, false, nullptr)
              : legacy_get(inode_ref, iblock, &blk);
  if (r != EXT4_EOK) return r;
  // Directory blocks inside the size are always mapped: a hole there is damage.
  if (!blk && !support_unwritten) return EXT4_EIO;
  *fblock = blk;
  return EXT4_EOK;
}

// Works for extent inodes only. For a legacy map it returns EXT4_EOK with *count 0, so the caller
// must check the count before using the block.
int ext4_fs_fill_hole(ext4_inode_ref* inode_ref, uint32_t iblock, uint32_t max, uint64_t* fblock,
                      uint32_t* count) {
  *fblock = 0;
  *count = 0;
  if (!uses_extents(inode_ref)) return EXT4_EOK;
  return ext4_extent_fill_hole(inode_ref, iblock, max, fblock, count);
}

int ext4_fs_zero_block(ext4_inode_ref* inode_ref, uint64_t blk) {
  return zero_block_direct(inode_ref, blk);
}

// Returns the disk block of iblock, allocating one if none is mapped. The inode size is not
// changed. With zero_new false, the contents of a block allocated for a hole are left to the
// caller.
int ext4_fs_init_inode_dblk_idx(ext4_inode_ref* inode_ref, uint32_t iblock, uint64_t* fblock,
                                bool zero_new) {
  *fblock = 0;
  uint64_t blk = 0;
  if (uses_extents(inode_ref)) {
    // Tells apart the two cases in which the lookup gives block 0: cnt stays 0 for a hole and is
    // nonzero for an unwritten extent.
    uint32_t cnt = 0;
    int r = ext4_extent_get_blocks(inode_ref, iblock, 1, &blk, false, &cnt);
    if (r != EXT4_EOK) return r;
    if (blk) {
      *fblock = blk;
      return EXT4_EOK;
    }
    const bool hole = cnt == 0;  // otherwise unwritten: zeroed as it is converted
    r = ext4_extent_get_blocks(inode_ref, iblock, 1, &blk, true, nullptr);
    if (r != EXT4_EOK) return r;
    if (hole && zero_new) {
      r = zero_block_direct(inode_ref, blk);
      if (r != EXT4_EOK) return r;
    }
    *fblock = blk;
    return EXT4_EOK;
  }

  int r = legacy_get(inode_ref, iblock, &blk);
  if (r != EXT4_EOK) return r;
  if (!blk) {
    // A hole: never block 0; a new zeroed block is mapped in its place.
    uint64_t goal;
    r = ext4_fs_indirect_find_goal(inode_ref, &goal);
    if (r != EXT4_EOK) return r;
    r = ext4_balloc_alloc_block(inode_ref, goal, &blk);
    if (r != EXT4_EOK) return r;
    // Zeroed before it is mapped, so the map does not come to name a block with old contents. If
    // either step fails, the block is not in the map and is freed below.
    if (zero_new) r = zero_block_direct(inode_ref, blk);
    if (r == EXT4_EOK) r = legacy_set(inode_ref, iblock, blk, goal);
    if (r != EXT4_EOK) {
      ext4_balloc_free_block(inode_ref, blk);
      return r;
    }
  }
  *fblock = blk;
  return EXT4_EOK;
}

// Adds one block at the end and grows the size over it. With 4 KiB blocks and size 8192, the new
// block is logical block 2 and the size becomes 12288. The block is not zeroed here, so the caller
// must fill it.
int ext4_fs_append_inode_dblk(ext4_inode_ref* inode_ref, uint64_t* fblock, uint32_t* iblock) {
  ext4_fs* fs = inode_ref->fs;
  const ext4_sblock* sb = &fs->sb;
  const uint64_t size = ext4_inode_get_size(sb, inode_ref->inode);
  const uint32_t bsize = block_size(inode_ref);
  const uint64_t n = ext4_div_round_up<uint64_t>(size, bsize);
  *fblock = 0;
  // The block past the size must be unmapped: a size that a damaged inode understates would
  // otherwise hand back a block in use, which the caller then starts afresh.
  if (uses_extents(inode_ref)) {
    // n is narrowed to 32 bits below; a larger value would wrap round to a low block that is in
    // use.
    if (n > UINT32_MAX) return EXT4_EFBIG;
    uint64_t blk = 0;
    uint32_t mapped = 0;
    int r = ext4_extent_get_blocks(inode_ref, static_cast<uint32_t>(n), 1, &blk, false, &mapped);
    if (r != EXT4_EOK) return r;
    // The count is tested, not blk, because an unwritten extent reports block 0 although it is
    // mapped.
    if (mapped) return EXT4_EIO;
    r = ext4_extent_get_blocks(inode_ref, static_cast<uint32_t>(n), 1, &blk, true, nullptr);
    if (r != EXT4_EOK) return r;
    ext4_inode_set_size(inode_ref->inode, size + bsize);
    inode_ref->dirty = true;
    *fblock = blk;
    *iblock = static_cast<uint32_t>(n);
    return EXT4_EOK;
  }

  if (legacy_level(fs, n) == 4) return EXT4_EIO;
  uint64_t blk;
  int r = legacy_get(inode_ref, n, &blk);
  if (r != EXT4_EOK) return r;
  if (blk) return EXT4_EIO;
  uint64_t goal;
  // For a block-aligned size whose last block is mapped, the goal is the disk block right after
  // it, which keeps the file contiguous if that block is free.
  r = ext4_fs_indirect_find_goal(inode_ref, &goal);
  if (r != EXT4_EOK) return r;
  r = ext4_balloc_alloc_block(inode_ref, goal, &blk);
  if (r != EXT4_EOK) return r;
  r = legacy_set(inode_ref, n, blk, goal);
  if (r != EXT4_EOK) {
    ext4_balloc_free_block(inode_ref, blk);
    return r;
  }
  // The size grows last, after the block is in the map, so a failure above leaves it as it was.
  ext4_inode_set_size(inode_ref->inode, n * bsize + bsize);
  inode_ref->dirty = true;
  *fblock = blk;
  *iblock = static_cast<uint32_t>(n);
  return EXT4_EOK;
}
