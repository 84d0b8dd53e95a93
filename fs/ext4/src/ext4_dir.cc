/*
 * Reads and edits ext4 directories, whose blocks are chains of variable-length records, each
 * giving the distance to the next. Walks check records through entry_at, so a damaged length ends
 * in an error instead of a stray or endless walk. Look-ups and insertions try the hash index first
 * and scan linearly when it is unusable; removal builds on the look-up and merges freed space into
 * the record before it. Blocks are held by reference and must be given back by whoever ends up
 * with them. An edited block gets its checksum after the last change and is marked dirty before
 * its release.
 */
#include "ext4/ext4_dir.h"

#include "ext4/ext4_bcache.h"
#include "ext4/ext4_crc32.h"
#include "ext4/ext4_debug.h"
#include "ext4/ext4_dir_idx.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_inode.h"
#include "ext4/ext4_super.h"
#include "ext4/ext4_trans.h"
#include "ext4_misc.h"

namespace {

constexpr uint32_t kMinEntryLen = 12;  // the head and a name of up to 4 bytes

bool types_stored(const ext4_sblock* sb) {
  return !(sb->rev_level == EXT4_GOOD_OLD_REV && sb->minor_rev_level < 5);
}

uint32_t block_size(ext4_inode_ref* ref) { return ext4_sb_get_block_size(&ref->fs->sb); }

// The entry at byte `off` of a block, when it is well formed: aligned, inside the
// block, long enough to move past, and long enough for its name.
ext4_dir_en* entry_at(const ext4_sblock* sb, uint8_t* data, uint32_t bsize, uint32_t off) {
  // The head must lie inside the block before entry_len can be read from it.
  if (off % 4 || off > bsize - EXT4_DIR_ENTRY_OFFSET_TERM) return nullptr;
  ext4_dir_en* de = reinterpret_cast<ext4_dir_en*>(data + off);
  const uint32_t len = de->entry_len;
  if (len < kMinEntryLen || len % 4 || len > bsize - off) return nullptr;
  // len is at least 12 here, so the subtraction cannot wrap.
  if (ext4_dir_en_get_name_len(sb, de) > len - EXT4_DIR_ENTRY_OFFSET_TERM) return nullptr;
  return de;
}

// The checksum tail has inode 0 like an unused entry, so an insertion needs this test to keep from
// overwriting it.
bool is_tail(const ext4_sblock* sb, const ext4_dir_en* de) {
  return types_stored(sb) && de->in.inode_type == EXT4_DIRENTRY_DIR_CSUM;
}

uint8_t dirent_type_of(const ext4_sblock* sb, ext4_inode_ref* child) {
  switch (ext4_inode_type(sb, child->inode)) {
    case EXT4_INODE_MODE_FILE:
      return EXT4_DE_REG_FILE;
    case EXT4_INODE_MODE_DIRECTORY:
      return EXT4_DE_DIR;
    case EXT4_INODE_MODE_CHARDEV:
      return EXT4_DE_CHRDEV;
    case EXT4_INODE_MODE_BLOCKDEV:
      return EXT4_DE_BLKDEV;
    case EXT4_INODE_MODE_FIFO:
      return EXT4_DE_FIFO;
    case EXT4_INODE_MODE_SOCKET:
      return EXT4_DE_SOCK;
    case EXT4_INODE_MODE_SOFTLINK:
      return EXT4_DE_SYMLINK;
    default:
      return EXT4_DE_UNKNOWN;
  }
}

// The directory's inode number and generation go in before the data, so the same bytes in another
// directory give a different checksum.
uint32_t leaf_csum(ext4_inode_ref* ref, const void* data, uint32_t size) {
  const ext4_sblock* sb = &ref->fs->sb;
  const uint32_t ino = ref->index;
  const uint32_t gen = ref->inode->generation;
  uint32_t c = ext4_crc32c(0xFFFFFFFFu, sb->uuid, sizeof(sb->uuid));
  c = ext4_crc32c(c, &ino, sizeof(ino));
  c = ext4_crc32c(c, &gen, sizeof(gen));
  return ext4_crc32c(c, data, size);
}

// The result only feeds a diagnostic: the checksum is computed when that is printed.
void verify_leaf(ext4_inode_ref* ref, ext4_block* b) {
  if (!(ext4_dmask_get() & DEBUG_DIR)) return;
  if (!ext4_dir_csum_verify(ref, reinterpret_cast<ext4_dir_en*>(b->data)))
    ext4_dbg(DEBUG_DIR, DBG_WARN "Leaf block checksum failed.Inode: %u, Block: %u\n", ref->index,
             static_cast<uint32_t>(b->lb_id));
}

// On success the caller holds a reference to the block and must release it with ext4_block_set.
int read_dir_block(ext4_inode_ref* ref, uint32_t iblock, ext4_block* b) {
  uint64_t fblock;
  int r = ext4_fs_get_inode_dblk_idx(ref, iblock, &fblock, false);
  if (r != EXT4_EOK) return r;
  return ext4_trans_block_get(ref->fs->bdev, b, fblock);
}

// Puts the iterator on the entry at byte pos of the directory, keeping the held block when pos is
// still inside it. With 4096-byte blocks, pos 4108 is offset 12 of block 1. At or past the end,
// curr is null and the result is EXT4_EOK; on an error curr is null as well.
int seek(ext4_dir_iter* it, uint64_t pos) {
  ext4_inode_ref* ref = it->inode_ref;
  ext4_fs* fs = ref->fs;
  const uint64_t size = ext4_inode_get_size(&fs->sb, ref->inode);
  const uint32_t bsize = block_size(ref);
  it->curr = nullptr;
  if (pos >= size) {
    if (it->curr_blk.buf) ext4_block_set(fs->bdev, &it->curr_blk);
    it->curr_off = pos;
    return EXT4_EOK;
  }
  const uint64_t lblk = pos / bsize;
  // curr_off still has the old position here, which tells the block that is held; it may only be
  // updated after this test.
  if (it->curr_blk.buf && it->curr_off / bsize != lblk) ext4_block_set(fs->bdev, &it->curr_blk);
  if (!it->curr_blk.buf) {
    if (lblk > UINT32_MAX) return EXT4_EIO;
    int r = read_dir_block(ref, static_cast<uint32_t>(lblk), &it->curr_blk);
    if (r != EXT4_EOK) return r;
  }
  it->curr_off = pos;
  ext4_dir_en* de = entry_at(&fs->sb, it->curr_blk.data, bsize, static_cast<uint32_t>(pos % bsize));
  // The block stays held on this path; ext4_dir_iterator_fini releases it.
  if (!de) return EXT4_EIO;
  it->curr = de;
  return EXT4_EOK;
}

}  // namespace

uint16_t ext4_dir_en_get_name_len(const ext4_sblock* sb, const ext4_dir_en* de) {
  uint16_t v = de->name_len;
  // On old revisions a stored 44 with a high byte of 1 reads as 44 | 256 = 300.
  if (!types_stored(sb)) v = static_cast<uint16_t>(v | (de->in.name_length_high << 8));
  return v;
}

void ext4_dir_en_set_name_len(const ext4_sblock* sb, ext4_dir_en* de, uint16_t len) {
  de->name_len = static_cast<uint8_t>(len);
  if (!types_stored(sb)) de->in.name_length_high = static_cast<uint8_t>(len >> 8);
}

// Volumes without the filetype feature keep the byte 0 (e2fsck clears any other value).
uint8_t ext4_dir_en_get_inode_type(const ext4_sblock* sb, const ext4_dir_en* de) {
  // Without the feature, or where the byte is part of the name length, the caller has to learn the
  // type from the inode.
  if (!types_stored(sb) || !ext4_sb_feature_incom(sb, EXT4_FINCOM_FILETYPE)) return EXT4_DE_UNKNOWN;
  return de->in.inode_type;
}

// Does nothing on old revisions, where the write would damage the name length.
void ext4_dir_en_set_inode_type(const ext4_sblock* sb, ext4_dir_en* de, uint8_t type) {
  if (types_stored(sb))
    de->in.inode_type = ext4_sb_feature_incom(sb, EXT4_FINCOM_FILETYPE) ? type : EXT4_DE_UNKNOWN;
}

// Both the volume feature and the inode flag are needed. Searches and insertions clear the flag
// when the index proves unusable, which makes this false for later calls.
bool ext4_dir_is_indexed(ext4_inode_ref* inode_ref) {
  return ext4_sb_feature_com(&inode_ref->fs->sb, EXT4_FCOM_DIR_INDEX) &&
         ext4_inode_has_flag(inode_ref->inode, EXT4_INODE_FLAG_INDEX);
}

// ---- Iteration ----------------------------------------------------------------------

int ext4_dir_iterator_init(ext4_dir_iter* it, ext4_inode_ref* inode_ref, uint64_t pos) {
  // pos must be the start of an entry, or the end. Unused entries are not skipped here, so curr
  // may have inode 0 after init.
  it->inode_ref = inode_ref;
  it->curr_blk = {};
  it->curr_off = 0;
  it->curr = nullptr;
  return seek(it, pos);
}

// Moves on to the next entry in use, passing removed entries and the checksum tail, whose inode is
// 0. The end shows as EXT4_EOK with a null curr.
int ext4_dir_iterator_next(ext4_dir_iter* it) {
  int r = EXT4_EOK;
  while (r == EXT4_EOK && it->curr) {
    // The length is read before seek runs, while the block that curr points into is still held.
    r = seek(it, it->curr_off + it->curr->entry_len);
    if (it->curr && it->curr->inode) break;
  }
  return r;
}

// Also needed after a failed init or next, since a malformed entry leaves the block held.
int ext4_dir_iterator_fini(ext4_dir_iter* it) {
  it->curr = nullptr;
  if (it->curr_blk.buf) return ext4_block_set(it->inode_ref->fs->bdev, &it->curr_blk);
  return EXT4_EOK;
}

// ---- Checksums ------------------------------------------------------------------------

void ext4_dir_init_entry_tail(ext4_dir_entry_tail* t) {
  // The tail poses as an unused entry of its own size, so a walk steps over it to the exact end of
  // the block. The checksum stays 0 until ext4_dir_set_csum fills it.
  ext4_memset(t, 0, sizeof(*t));
  t->rec_len = sizeof(ext4_dir_entry_tail);
  t->reserved_ft = EXT4_DIRENTRY_DIR_CSUM;
}

// de must be the first entry of the block, because the tail is located from the block's start.
// Null means the last bytes do not have the form of a tail.
ext4_dir_entry_tail* ext4_dir_get_tail(ext4_inode_ref* inode_ref, ext4_dir_en* de) {
  const uint32_t bsize = block_size(inode_ref);
  auto* t = reinterpret_cast<ext4_dir_entry_tail*>(reinterpret_cast<uint8_t*>(de) + bsize -
                                                   sizeof(ext4_dir_entry_tail));
  if (t->reserved_zero1 != 0 || t->rec_len != sizeof(ext4_dir_entry_tail) ||
      t->reserved_zero2 != 0 || t->reserved_ft != EXT4_DIRENTRY_DIR_CSUM)
    return nullptr;
  return t;
}

bool ext4_dir_csum_verify(ext4_inode_ref* inode_ref, ext4_dir_en* dirent) {
  if (!ext4_sb_has_metadata_csum(&inode_ref->fs->sb)) return true;
  ext4_dir_entry_tail* t = ext4_dir_get_tail(inode_ref, dirent);
  // With checksums enabled, a block without a tail counts as a mismatch.
  if (!t) return false;
  return t->checksum ==
         leaf_csum(inode_ref, dirent, block_size(inode_ref) - sizeof(ext4_dir_entry_tail));
}

// Call it after the last change to the block. A block without a tail is silently left as it is, so
// a new block needs its tail written first.
void ext4_dir_set_csum(ext4_inode_ref* inode_ref, ext4_dir_en* dirent) {
  if (!ext4_sb_has_metadata_csum(&inode_ref->fs->sb)) return;
  ext4_dir_entry_tail* t = ext4_dir_get_tail(inode_ref, dirent);
  if (!t) return;
  // The sum covers the bytes before the tail: with a 4096-byte block and a 12-byte tail, the first
  // 4084.
  t->checksum = leaf_csum(inode_ref, dirent, block_size(inode_ref) - sizeof(ext4_dir_entry_tail));
}

// ---- Entries in one block ---------------------------------------------------------------

void ext4_dir_write_entry(const ext4_sblock* sb, ext4_dir_en* en, uint16_t entry_len,
                          ext4_inode_ref* child, const char* name, uint32_t name_len) {
  // entry_len is the whole space given to the record, not just what the name needs. The caller
  // makes sure the name fits, and does the checksum and the dirty mark.
  ext4_dir_en_set_inode_type(sb, en, dirent_type_of(sb, child));
  en->inode = child->index;
  en->entry_len = entry_len;
  ext4_dir_en_set_name_len(sb, en, static_cast<uint16_t>(name_len));
  ext4_memcpy(ext4_dir_en_get_name(en), name, name_len);
}

// Uses the first gap that is large enough, either an unused entry or the slack behind a used one.
// EXT4_ENOSPC and EXT4_EIO leave the block unchanged.
int ext4_dir_try_insert_entry(const ext4_sblock* sb, ext4_inode_ref* inode_ref, ext4_block* dst_blk,
                              ext4_inode_ref* child, const char* name, uint32_t name_len) {
  const uint32_t bsize = ext4_sb_get_block_size(sb);
  const uint32_t required = ext4_dir_en_space(name_len);
  uint32_t off = 0;
  while (off < bsize) {
    ext4_dir_en* de = entry_at(sb, dst_blk->data, bsize, off);
    if (!de) return EXT4_EIO;
    const uint32_t len = de->entry_len;
    if (!de->inode) {
      if (!is_tail(sb, de) && len >= required) {
        // The new entry keeps the full old length, so the chain still reaches the next record.
        ext4_dir_write_entry(sb, de, static_cast<uint16_t>(len), child, name, name_len);
        break;
      }
    } else {
      const uint32_t used = ext4_dir_en_space(ext4_dir_en_get_name_len(sb, de));
      // Example: an entry of length 40 whose name needs 16 has 24 to spare. It shrinks to 16 and
      // the new entry takes the 24 bytes behind it, so the sum stays 40.
      if (len >= used && len - used >= required) {
        de->entry_len = static_cast<uint16_t>(used);
        auto* nde = reinterpret_cast<ext4_dir_en*>(dst_blk->data + off + used);
        ext4_dir_write_entry(sb, nde, static_cast<uint16_t>(len - used), child, name, name_len);
        break;
      }
    }
    off += len;
  }
  // Only a walk that found no room gets this far into the block; both insertions break out before
  // off advances.
  if (off >= bsize) return EXT4_ENOSPC;
  ext4_dir_set_csum(inode_ref, reinterpret_cast<ext4_dir_en*>(dst_blk->data));
  ext4_trans_set_block_dirty(dst_blk->buf);
  return EXT4_EOK;
}

// *res_entry points into the block's data and is valid only while the caller holds the block.
int ext4_dir_find_in_block(ext4_block* block, const ext4_sblock* sb, uint32_t name_len,
                           const char* name, ext4_dir_en** res_entry) {
  const uint32_t bsize = ext4_sb_get_block_size(sb);
  uint32_t off = 0;
  // Stops once no entry with a name this long could fit. The 64-bit sum keeps a huge name_len from
  // wrapping.
  while (uint64_t{off} + EXT4_DIR_ENTRY_OFFSET_TERM + name_len <= bsize) {
    auto* raw = reinterpret_cast<ext4_dir_en*>(block->data + off);
    // A zero length is reported as EXT4_EINVAL, apart from the other kinds of damage, which give
    // EXT4_EIO.
    if (off % 4 == 0 && raw->entry_len == 0) return EXT4_EINVAL;
    ext4_dir_en* de = entry_at(sb, block->data, bsize, off);
    if (!de) return EXT4_EIO;
    // Removal only zeroes the inode and leaves the name bytes, so the inode has to be tested too.
    if (de->inode && ext4_dir_en_get_name_len(sb, de) == name_len &&
        ext4_memcmp(ext4_dir_en_get_name(de), name, name_len) == 0) {
      *res_entry = de;
      return EXT4_EOK;
    }
    off += de->entry_len;
  }
  return EXT4_ENOENT;
}

// ---- Whole directories -------------------------------------------------------------------

int ext4_dir_find_entry(ext4_dir_search_result* result, ext4_inode_ref* parent, const char* name,
                        uint32_t name_len) {
  ext4_fs* fs = parent->fs;
  const ext4_sblock* sb = &fs->sb;
  // Cleared first, so that a linear search that fails leaves nothing for ext4_dir_destroy_result
  // to release.
  result->block = {};
  result->dentry = nullptr;

  // "." and ".." of an indexed directory lead its block 0 (the index root), where no hash
  // leads: the linear walk below finds them in that block.
  const bool dot =
      (name_len == 1 || name_len == 2) && name[0] == '.' && (name_len == 1 || name[1] == '.');
  if (ext4_dir_is_indexed(parent) && !dot) {
    int r = ext4_dir_dx_find_entry(result, parent, name_len, name);
    // Any other result is final, including EXT4_ENOENT: a usable index is not followed by a linear
    // search.
    if (r != EXT4_ERR_BAD_DX_DIR) return r;
    ext4_dbg(DEBUG_DIR, DBG_WARN "Unusable hash index, searching linearly. Inode: %u\n",
             parent->index);
    ext4_inode_clear_flag(parent->inode, EXT4_INODE_FLAG_INDEX);
    parent->dirty = true;
  }

  const uint32_t bsize = ext4_sb_get_block_size(sb);
  const uint64_t blocks = ext4_inode_get_size(sb, parent->inode) / bsize;
  for (uint64_t i = 0; i < blocks; i++) {
    if (i > UINT32_MAX) return EXT4_EIO;
    ext4_block b;
    int r = read_dir_block(parent, static_cast<uint32_t>(i), &b);
    if (r != EXT4_EOK) return r;
    verify_leaf(parent, &b);
    ext4_dir_en* de = nullptr;
    r = ext4_dir_find_in_block(&b, sb, name_len, name, &de);
    if (r == EXT4_EOK) {
      // The reference moves to the result with this copy, so the block is not released here; the
      // caller does it through ext4_dir_destroy_result.
      result->block = b;
      result->dentry = de;
      return EXT4_EOK;
    }
    // Released before r is examined, so both the next round and the error return leave no
    // reference behind.
    ext4_block_set(fs->bdev, &b);
    if (r != EXT4_ENOENT) return r;
  }
  return EXT4_ENOENT;
}

// Tries the hash index, then room in the existing blocks, then turning a single full block into an
// index, and last a new block. The linear path does not look for an equal name, so the caller must
// know that the name is absent.
int ext4_dir_add_entry(ext4_inode_ref* parent, const char* name, uint32_t name_len,
                       ext4_inode_ref* child) {
  ext4_fs* fs = parent->fs;
  const ext4_sblock* sb = &fs->sb;
  if (name_len == 0 || name_len > 255) return EXT4_EINVAL;
  // The directory's names change: its fsync has them to write (a failure below writes the
  // directory unchanged).
  ext4_fs_note_change(fs, parent->index, EXT4_CHANGED_DATA);

  if (ext4_dir_is_indexed(parent)) {
    int r = ext4_dir_dx_add_entry(parent, child, name, name_len);
    if (r != EXT4_ERR_BAD_DX_DIR) return r;
    ext4_dbg(DEBUG_DIR, DBG_WARN "Unusable hash index, adding linearly. Inode: %u\n",
             parent->index);
    ext4_inode_clear_flag(parent->inode, EXT4_INODE_FLAG_INDEX);
    parent->dirty = true;
  }

  const uint32_t bsize = ext4_sb_get_block_size(sb);
  const uint64_t blocks = ext4_inode_get_size(sb, parent->inode) / bsize;
  for (uint64_t i = 0; i < blocks; i++) {
    if (i > UINT32_MAX) return EXT4_EIO;
    ext4_block b;
    int r = read_dir_block(parent, static_cast<uint32_t>(i), &b);
    if (r != EXT4_EOK) return r;
    verify_leaf(parent, &b);
    r = ext4_dir_try_insert_entry(sb, parent, &b, child, name, name_len);
    ext4_block_set(fs->bdev, &b);
    // Only a full block leads on to the next one; success and damage both end the call.
    if (r != EXT4_ENOSPC) return r;
  }

  // A full single-block directory grows an index rather than a second linear block, so
  // look-ups, insertions and removals stay a walk of one leaf however large it grows.
  if (blocks == 1 && ext4_dir_dx_index_linear(parent) == EXT4_EOK)
    return ext4_dir_dx_add_entry(parent, child, name, name_len);

  // Also reached when the directory has no blocks yet or its single block could not be indexed.
  uint64_t fblock;
  uint32_t iblock;
  int r = ext4_fs_append_inode_dblk(parent, &fblock, &iblock);
  if (r != EXT4_EOK) return r;
  ext4_block b;
  // The block is new to the directory, so its old contents are not read; everything in it is set
  // below.
  r = ext4_trans_block_get_noread(fs->bdev, &b, fblock);
  if (r != EXT4_EOK) return r;
  ext4_bcache_set_flag(b.buf, BC_NEW);
  ext4_memset(b.data, 0, bsize);
  auto* de = reinterpret_cast<ext4_dir_en*>(b.data);
  if (ext4_sb_has_metadata_csum(sb)) {
    // The single entry spans all the space up to the tail: 4084 of 4096 bytes with a 12-byte tail.
    // Later insertions split that slack.
    ext4_dir_write_entry(sb, de, static_cast<uint16_t>(bsize - sizeof(ext4_dir_entry_tail)), child,
                         name, name_len);
    ext4_dir_init_entry_tail(
        reinterpret_cast<ext4_dir_entry_tail*>(b.data + bsize - sizeof(ext4_dir_entry_tail)));
  } else {
    ext4_dir_write_entry(sb, de, static_cast<uint16_t>(bsize), child, name, name_len);
  }
  // Has to follow the tail's setup, as it writes no checksum where it finds no tail.
  ext4_dir_set_csum(parent, de);
  ext4_trans_set_block_dirty(b.buf);
  return ext4_block_set(fs->bdev, &b);
}

int ext4_dir_remove_entry(ext4_inode_ref* parent, const char* name, uint32_t name_len) {
  ext4_fs* fs = parent->fs;
  const ext4_sblock* sb = &fs->sb;
  if (!ext4_inode_is_type(sb, parent->inode, EXT4_INODE_MODE_DIRECTORY)) return EXT4_ENOTDIR;
  ext4_dir_search_result result;
  int r = ext4_dir_find_entry(&result, parent, name, name_len);
  if (r != EXT4_EOK) return r;

  // Noted only once the entry is found, so a failed look-up records no change.
  ext4_fs_note_change(fs, parent->index, EXT4_CHANGED_DATA);
  ext4_dir_en* de = result.dentry;
  uint8_t* data = result.block.data;
  const uint32_t bsize = ext4_sb_get_block_size(sb);
  const uint32_t target = static_cast<uint32_t>(reinterpret_cast<uint8_t*>(de) - data);
  // This alone removes the entry. For the first entry of a block it is all that happens, as there
  // is no earlier entry to take the space.
  de->inode = 0;
  if (target != 0) {
    // The space merges into the entry before it; a walk that does not land exactly on
    // the removed entry (a damaged block) leaves it as an unused entry.
    uint32_t off = 0;
    ext4_dir_en* prev = nullptr;
    while (off < target) {
      ext4_dir_en* cur = entry_at(sb, data, bsize, off);
      if (!cur) break;
      prev = cur;
      off += cur->entry_len;
    }
    // With entries of length 12, 12 and 40 at offsets 0, 12 and 24, removing the third makes the
    // second 52 long. The sum is taken in 32 bits so that it cannot wrap before the comparison.
    if (off == target && prev && uint32_t{prev->entry_len} + de->entry_len <= bsize)
      prev->entry_len = static_cast<uint16_t>(prev->entry_len + de->entry_len);
  }
  // After both the inode and the length change, since the checksum covers them.
  ext4_dir_set_csum(parent, reinterpret_cast<ext4_dir_en*>(data));
  ext4_trans_set_block_dirty(result.block.buf);
  return ext4_dir_destroy_result(parent, &result);
}

int ext4_dir_destroy_result(ext4_inode_ref* parent, ext4_dir_search_result* result) {
  // dentry points into the block, so it must not outlive the release.
  result->dentry = nullptr;
  if (result->block.buf) return ext4_block_set(parent->fs->bdev, &result->block);
  return EXT4_EOK;
}
