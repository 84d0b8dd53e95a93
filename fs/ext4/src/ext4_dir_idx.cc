/*
 * Looks up and adds names in hash-indexed directories, turns a one-block linear directory into an
 * indexed one, and completes splits that were cut short. Logical block 0 is the index root, at
 * most one level of index nodes lies below it, and the leaves are ordinary directory blocks.
 * Lookup and insertion both check the root in ext4_dir_hinfo_init, then let ext4_dir_dx_get_leaf
 * fill a root-to-node path array that release_path gives back. Insertion makes room in the index
 * before it splits a leaf, so the new leaf has a slot waiting. Splits leave a note through
 * ext4_fs_note_split, and ext4_dir_dx_mend takes such a note and redoes whichever steps didn't
 * reach the disk.
 */
#include "ext4/ext4_dir_idx.h"

#include "ext4/ext4_bcache.h"
#include "ext4/ext4_crc32.h"
#include "ext4/ext4_debug.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_hash.h"
#include "ext4/ext4_inode.h"
#include "ext4/ext4_super.h"
#include "ext4/ext4_trans.h"
#include "ext4/ext4_ulibc.h"
#include "ext4_misc.h"

namespace {

// Entry arrays start right after the fixed header, so these offsets also decide how many entries a
// block can hold.
constexpr uint32_t kRootEntriesOff = sizeof(ext4_dir_idx_root);
constexpr uint32_t kNodeEntriesOff = sizeof(ext4_dir_idx_node);
// Sizes the path arrays and caps indirect_levels at 1, which keeps the descent from stepping past
// the end of dx_blocks.
constexpr uint32_t kMaxIndexLevels = 2;  // the root and one level of nodes

uint32_t block_size(ext4_inode_ref* ref) { return ext4_sb_get_block_size(&ref->fs->sb); }

// Limit and count overlay the start of entry 0, where other entries keep their hash. Entry 0
// therefore has only a usable block field and covers the hashes below entry 1's.
ext4_dir_idx_climit* climit_of(ext4_dir_idx_entry* entries) {
  return reinterpret_cast<ext4_dir_idx_climit*>(entries);
}

ext4_dir_idx_rinfo* rinfo_of(uint8_t* root) {
  return &reinterpret_cast<ext4_dir_idx_root*>(root)->info;
}

ext4_dir_idx_entry* root_entries(uint8_t* root) {
  return reinterpret_cast<ext4_dir_idx_entry*>(root + kRootEntriesOff);
}

ext4_dir_idx_entry* node_entries(uint8_t* node) {
  return reinterpret_cast<ext4_dir_idx_entry*>(node + kNodeEntriesOff);
}

// On success the caller holds a reference to the block and must give it back with ext4_block_set.
int read_dir_block(ext4_inode_ref* ref, uint32_t iblock, ext4_block* b) {
  uint64_t fblock;
  int r = ext4_fs_get_inode_dblk_idx(ref, iblock, &fblock, false);
  if (r != EXT4_EOK) return r;
  return ext4_trans_block_get(ref->fs->bdev, b, fblock);
}

// The results only feed diagnostics: the checksums are computed when those are printed.
void verify_dx(ext4_inode_ref* ref, ext4_block* b) {
  if (!(ext4_dmask_get() & DEBUG_DIR_IDX)) return;
  if (!ext4_dir_dx_csum_verify(ref, b->data))
    ext4_dbg(DEBUG_DIR_IDX, DBG_WARN "HTree checksum failed.Inode: %u, Block: %u\n", ref->index,
             static_cast<uint32_t>(b->lb_id));
}

void verify_leaf(ext4_inode_ref* ref, ext4_block* b) {
  if (!(ext4_dmask_get() & DEBUG_DIR_IDX)) return;
  if (!ext4_dir_csum_verify(ref, reinterpret_cast<ext4_dir_en*>(b->data)))
    ext4_dbg(DEBUG_DIR_IDX, DBG_WARN "Leaf block checksum failed.Inode: %u, Block: %u\n",
             ref->index, static_cast<uint32_t>(b->lb_id));
}

// The path array must start zeroed: a null buf marks a level that was never reached, so a
// half-finished descent can be released as well. The root is in slot 0 and goes back here too, so
// callers don't release it again.
void release_path(ext4_inode_ref* ref, ext4_dir_idx_block* dx_blocks) {
  for (uint32_t i = 0; i < kMaxIndexLevels; i++)
    if (dx_blocks[i].b.buf) ext4_block_set(ref->fs->bdev, &dx_blocks[i].b);
}

// The count includes entry 0, so 1 is the smallest valid value. The upper bound keeps loops inside
// the block, provided the limit itself has been checked against the block size.
bool count_valid(ext4_dir_idx_entry* entries) {
  const ext4_dir_idx_climit* cl = climit_of(entries);
  return cl->count >= 1 && cl->count <= cl->limit;
}

// Where the count and limit of an index block live, or none for other blocks.
ext4_dir_idx_climit* get_climit(ext4_inode_ref* ref, uint8_t* data, uint32_t* offset) {
  const uint32_t bsize = block_size(ref);
  const auto* de = reinterpret_cast<const ext4_fake_dir_entry*>(data);
  uint32_t off;
  // The length of the first record tells the kinds apart: a node starts with one fake record
  // spanning the whole block, a root with a 12-byte "." record.
  if (de->entry_length == bsize) {
    off = kNodeEntriesOff;
  } else if (de->entry_length == 12) {
    const auto* root = reinterpret_cast<const ext4_dir_idx_root*>(data);
    // A linear block 0 also starts with a 12-byte ".", and in an empty directory its ".." can span
    // the rest too, so the info header has to match as well before the block counts as a root.
    if (root->dots[1].entry_length != bsize - 12 || root->info.reserved_zero != 0 ||
        root->info.info_length != sizeof(ext4_dir_idx_rinfo))
      return nullptr;
    off = kRootEntriesOff;
  } else {
    return nullptr;
  }
  if (offset) *offset = off;
  return reinterpret_cast<ext4_dir_idx_climit*>(data + off);
}

}  // namespace

// The slots left after the header, less one that the checksum tail takes. With the on-disk sizes
// of 32 header bytes and 8 bytes per entry, a 4096-byte block gives 508, or 507 with checksums. A
// root whose stored limit differs is rejected by ext4_dir_hinfo_init.
uint16_t ext4_dir_dx_root_limit(const ext4_sblock* sb) {
  uint32_t v = (ext4_sb_get_block_size(sb) - kRootEntriesOff) / sizeof(ext4_dir_idx_entry);
  if (ext4_sb_has_metadata_csum(sb)) v--;
  return static_cast<uint16_t>(v);
}

// Same sum with the 8-byte node header: 511 entries in a 4096-byte block, or 510 with checksums. A
// node thus holds three more entries than a root, which split_index relies on when it moves a full
// root down.
uint16_t ext4_dir_dx_node_limit(const ext4_sblock* sb) {
  uint32_t v = (ext4_sb_get_block_size(sb) - kNodeEntriesOff) / sizeof(ext4_dir_idx_entry);
  if (ext4_sb_has_metadata_csum(sb)) v--;
  return static_cast<uint16_t>(v);
}

// ---- Checksums --------------------------------------------------------------------------

uint32_t ext4_dir_dx_checksum(ext4_inode_ref* inode_ref, void* block_data, uint32_t count_offset,
                              uint32_t count, ext4_dir_idx_tail* t) {
  const ext4_sblock* sb = &inode_ref->fs->sb;
  const uint32_t ino = inode_ref->index;
  const uint32_t gen = inode_ref->inode->generation;
  const uint32_t zero = 0;
  // Seeding with the file system's UUID, the inode number and its generation ties the block to its
  // directory: an index block of another directory fails the check even if its contents are
  // intact.
  uint32_t c = ext4_crc32c(0xFFFFFFFFu, sb->uuid, sizeof(sb->uuid));
  c = ext4_crc32c(c, &ino, sizeof(ino));
  c = ext4_crc32c(c, &gen, sizeof(gen));
  // Covers the header and the entries in use, not the slots between count and limit. Stale entries
  // left there by a split don't matter, but a changed count calls for a new checksum.
  c = ext4_crc32c(c, block_data, count_offset + count * sizeof(ext4_dir_idx_entry));
  c = ext4_crc32c(c, &t->reserved, sizeof(t->reserved));
  // Zero bytes stand in for the checksum field, which can't take part in its own value.
  return ext4_crc32c(c, &zero, sizeof(zero));
}

namespace {

// Finds the checksum tail and the range it covers. Null means the block isn't an index block, its
// limit leaves no room for a tail, or its count exceeds the limit.
ext4_dir_idx_tail* dx_tail(ext4_inode_ref* ref, uint8_t* data, uint32_t* count_offset,
                           uint32_t* count) {
  uint32_t off;
  ext4_dir_idx_climit* cl = get_climit(ref, data, &off);
  if (!cl) return nullptr;
  // The tail follows the last possible slot, not the last used one, so it stays put as entries
  // come and go. For a 4096-byte node with limit 510 it starts at 8 + 510 * 8 = 4088 and ends with
  // the block.
  const uint64_t tail_off = off + uint64_t{cl->limit} * sizeof(ext4_dir_idx_entry);
  if (tail_off + sizeof(ext4_dir_idx_tail) > block_size(ref) || cl->count > cl->limit)
    return nullptr;
  *count_offset = off;
  *count = cl->count;
  return reinterpret_cast<ext4_dir_idx_tail*>(data + tail_off);
}

}  // namespace

// True also when there is nothing to check: no checksum feature, or a block that isn't part of the
// index. The separate get_climit call is what lets a null tail afterwards mean a malformed index
// block.
bool ext4_dir_dx_csum_verify(ext4_inode_ref* inode_ref, void* block_data) {
  if (!ext4_sb_has_metadata_csum(&inode_ref->fs->sb)) return true;
  uint8_t* data = static_cast<uint8_t*>(block_data);
  if (!get_climit(inode_ref, data, nullptr)) return true;  // not an index block
  uint32_t off, count;
  ext4_dir_idx_tail* t = dx_tail(inode_ref, data, &off, &count);
  if (!t) return false;
  return t->checksum == ext4_dir_dx_checksum(inode_ref, data, off, count, t);
}

// Call this after the last change to the header, the count or the entries, since all of them feed
// the checksum. A block without a usable tail is left as it is.
void ext4_dir_set_dx_csum(ext4_inode_ref* inode_ref, void* block_data) {
  if (!ext4_sb_has_metadata_csum(&inode_ref->fs->sb)) return;
  uint8_t* data = static_cast<uint8_t*>(block_data);
  uint32_t off, count;
  ext4_dir_idx_tail* t = dx_tail(inode_ref, data, &off, &count);
  if (!t) return;
  t->checksum = ext4_dir_dx_checksum(inode_ref, data, off, count, t);
}

// ---- Hash set-up and descent -------------------------------------------------------------

int ext4_dir_hinfo_init(ext4_hash_info* hinfo, ext4_block* root_block, const ext4_sblock* sb,
                        uint32_t name_len, const char* name) {
  ext4_dir_idx_rinfo* info = rinfo_of(root_block->data);
  // Refuses hash versions, flags and depths that the rest of the code doesn't handle. The descent
  // depends on this check, as it trusts indirect_levels to be 0 or 1.
  if (info->hash_version > EXT2_HTREE_TEA || info->unused_flags != 0 ||
      info->indirect_levels >= kMaxIndexLevels)
    return EXT4_ERR_BAD_DX_DIR;
  // The stored limit must be exactly what the block size and checksum feature give. Once it is, a
  // count no larger than the limit can't lead outside the block.
  if (climit_of(root_entries(root_block->data))->limit != ext4_dir_dx_root_limit(sb))
    return EXT4_ERR_BAD_DX_DIR;
  hinfo->hash_version = info->hash_version;
  // The root stores the base version, and the superblock flag selects the unsigned-char variant
  // three numbers higher, for example TEA goes from 2 to 5. Hashing with the wrong variant would
  // send names with bytes above 127 to the wrong leaf.
  if (hinfo->hash_version <= EXT2_HTREE_TEA && (sb->flags & EXT4_SUPERBLOCK_FLAGS_UNSIGNED_HASH))
    hinfo->hash_version += 3;
  hinfo->seed = sb->hash_seed;
  // A null name sets up only the version and seed, for callers such as ext4_dir_dx_mend that hash
  // names of their own later.
  if (name) {
    int r =
        ext2_htree_hash(name, static_cast<int>(name_len), hinfo->seed,
                        static_cast<int>(hinfo->hash_version), &hinfo->hash, &hinfo->minor_hash);
    if (r != EXT4_EOK) return EXT4_ERR_BAD_DX_DIR;
  }
  return EXT4_EOK;
}

// Fills dx_blocks from the root down to the index block just above the leaf and points *dx_block
// at that last level. It needs a zeroed array and a root that passed ext4_dir_hinfo_init. The root
// reference moves into dx_blocks[0] at once, so after any return, failed ones included, the caller
// releases through release_path and not through root_block.
int ext4_dir_dx_get_leaf(ext4_hash_info* hinfo, ext4_inode_ref* inode_ref, ext4_block* root_block,
                         ext4_dir_idx_block** dx_block, ext4_dir_idx_block* dx_blocks) {
  const ext4_sblock* sb = &inode_ref->fs->sb;
  uint32_t levels = rinfo_of(root_block->data)->indirect_levels;
  ext4_dir_idx_entry* entries = root_entries(root_block->data);
  ext4_dir_idx_block* tmp = dx_blocks;
  tmp->b = *root_block;
  while (true) {
    if (!count_valid(entries)) return EXT4_ERR_BAD_DX_DIR;
    const uint16_t count = climit_of(entries)->count;
    // The last entry whose hash is at most the name's (entry 0 has no hash).
    ext4_dir_idx_entry* l = entries + 1;
    ext4_dir_idx_entry* r = entries + count - 1;
    // Binary search that ends with l one past the wanted entry. With hashes 20, 40 and 60 in
    // entries 1 to 3 and a name hash of 50, m visits entry 2 and then 3, l stops at 3 and the
    // position is entry 2. When entry 1 is already too large, l stays at 1 and entry 0 is chosen.
    while (l <= r) {
      ext4_dir_idx_entry* m = l + (r - l) / 2;
      if (m->hash > hinfo->hash)
        r = m - 1;
      else
        l = m + 1;
    }
    tmp->entries = entries;
    tmp->position = l - 1;
    if (levels == 0) {
      *dx_block = tmp;
      return EXT4_EOK;
    }
    levels--;
    const uint32_t next = tmp->position->block;
    tmp++;
    int rc = read_dir_block(inode_ref, next, &tmp->b);
    if (rc != EXT4_EOK) return rc;
    entries = node_entries(tmp->b.data);
    // The limit is checked here and the count at the top of the loop, both before an entry is
    // read. The node already sits in the path, so release_path covers these error returns.
    if (climit_of(entries)->limit != ext4_dir_dx_node_limit(sb)) return EXT4_ERR_BAD_DX_DIR;
    verify_dx(inode_ref, &tmp->b);
  }
}

namespace {

// Moves the deepest position to the next entry, climbing when a node is exhausted.
// 1 when the next leaf may hold more names of this hash, 0 when not, else an error.
int dx_next_block(ext4_inode_ref* ref, uint32_t hash, ext4_dir_idx_block* dx_block,
                  ext4_dir_idx_block* dx_blocks) {
  const ext4_sblock* sb = &ref->fs->sb;
  ext4_dir_idx_block* p = dx_block;
  uint32_t climbed = 0;
  while (true) {
    // Steps the deepest level first. If that runs off the end of its node, the level above steps
    // instead, and climbed records how many levels must be filled again.
    p->position++;
    if (p->position < p->entries + climit_of(p->entries)->count) break;
    // The root has run out too, so no later leaf exists. The positions now lie past their last
    // entries, and the path is fit only for release.
    if (p == dx_blocks) return 0;
    climbed++;
    p--;
  }
  // Bit 0 of an index hash marks a run of equal hashes continued from the leaf before. A search
  // for 0x4a0 therefore goes on into an entry of 0x4a1 or 0x4a0 and stops at 0x4a2.
  if ((p->position->hash & ~1u) != hash) return 0;
  while (climbed--) {
    const uint32_t next = p->position->block;
    p++;
    ext4_block b;
    int r = read_dir_block(ref, next, &b);
    if (r != EXT4_EOK) return r;
    ext4_dir_idx_entry* entries = node_entries(b.data);
    if (climit_of(entries)->limit != ext4_dir_dx_node_limit(sb) || !count_valid(entries)) {
      // This node isn't in the path yet, so release_path wouldn't give it back.
      ext4_block_set(ref->fs->bdev, &b);
      return EXT4_ERR_BAD_DX_DIR;
    }
    verify_dx(ref, &b);
    // The old node is let go only after its successor has been read and checked, so on an error
    // the path still holds a block that release_path can return.
    ext4_block_set(ref->fs->bdev, &p->b);
    p->b = b;
    p->entries = entries;
    // A climb went past the end of the old node, so the walk resumes at the first entry of the new
    // one.
    p->position = entries;
  }
  return 1;
}

}  // namespace

// On EXT4_EOK the result holds a reference to the leaf, with dentry pointing into it, and the
// caller must release that block. On other returns the result isn't touched.
int ext4_dir_dx_find_entry(ext4_dir_search_result* result, ext4_inode_ref* inode_ref,
                           uint32_t name_len, const char* name) {
  ext4_fs* fs = inode_ref->fs;
  const ext4_sblock* sb = &fs->sb;
  ext4_block root;
  int r = read_dir_block(inode_ref, 0, &root);
  if (r != EXT4_EOK) return r;
  verify_dx(inode_ref, &root);
  ext4_hash_info hinfo;
  r = ext4_dir_hinfo_init(&hinfo, &root, sb, name_len, name);
  if (r != EXT4_EOK) {
    // The root still belongs to this function here. After ext4_dir_dx_get_leaf has been called it
    // belongs to the path.
    ext4_block_set(fs->bdev, &root);
    return EXT4_ERR_BAD_DX_DIR;
  }
  ext4_dir_idx_block dx_blocks[kMaxIndexLevels] = {};
  ext4_dir_idx_block* dx_block = nullptr;
  r = ext4_dir_dx_get_leaf(&hinfo, inode_ref, &root, &dx_block, dx_blocks);
  if (r != EXT4_EOK) {
    release_path(inode_ref, dx_blocks);
    return r;
  }

  while (true) {
    ext4_block leaf;
    r = read_dir_block(inode_ref, dx_block->position->block, &leaf);
    if (r != EXT4_EOK) break;
    verify_leaf(inode_ref, &leaf);
    ext4_dir_en* de = nullptr;
    r = ext4_dir_find_in_block(&leaf, sb, name_len, name, &de);
    if (r == EXT4_EOK) {
      result->block = leaf;
      result->dentry = de;
      break;
    }
    ext4_block_set(fs->bdev, &leaf);
    // Only a clean miss leads on to the next leaf; other errors end the search with their own
    // code.
    if (r != EXT4_ENOENT) break;
    r = dx_next_block(inode_ref, hinfo.hash, dx_block, dx_blocks);
    if (r < 0) break;
    // Zero means that no further leaf can hold this hash, not that the name was found, so it is
    // turned into EXT4_ENOENT before it can be returned.
    if (r == 0) {
      r = EXT4_ENOENT;
      break;
    }
  }
  release_path(inode_ref, dx_blocks);
  return r;
}

// Puts the new entry directly after index_block->position, which must be the entry whose range
// contains the hash, or the order the binary search needs is lost. The position stays on the old
// entry. When the block is full it returns EXT4_ENOSPC and changes nothing.
int ext4_dir_dx_insert_entry(ext4_inode_ref* inode_ref, ext4_dir_idx_block* index_block,
                             uint32_t hash, uint32_t iblock) {
  ext4_dir_idx_climit* cl = climit_of(index_block->entries);
  if (cl->count >= cl->limit) return EXT4_ENOSPC;
  ext4_dir_idx_entry* n = index_block->position + 1;
  ext4_dir_idx_entry* end = index_block->entries + cl->count;
  // Opens a gap of one slot. With 5 entries and the position at 2, entries 3 and 4 move to 4 and
  // 5. With the position on the last entry nothing moves. Entry 0 is never shifted, so the count
  // and limit stay in place.
  ext4_memmove(n + 1, n, static_cast<size_t>(end - n) * sizeof(ext4_dir_idx_entry));
  n->hash = hash;
  n->block = iblock;
  cl->count++;
  ext4_dir_set_dx_csum(inode_ref, index_block->b.data);
  ext4_trans_set_block_dirty(index_block->b.buf);
  return EXT4_EOK;
}

// Compares instead of subtracting, because the difference of two unsigned 32-bit hashes may not
// fit an int. Names with equal hashes end up side by side in no particular order.
int ext4_dir_dx_entry_comparator(const void* arg1, const void* arg2) {
  const auto* a = static_cast<const ext4_dx_sort_entry*>(arg1);
  const auto* b = static_cast<const ext4_dx_sort_entry*>(arg2);
  if (a->hash == b->hash) return 0;
  return a->hash < b->hash ? -1 : 1;
}

namespace {

// A new, empty index node appended to the directory.
int new_index_node(ext4_inode_ref* parent, ext4_block* b, uint32_t* iblock) {
  ext4_fs* fs = parent->fs;
  uint64_t fblock;
  int r = ext4_fs_append_inode_dblk(parent, &fblock, iblock);
  if (r != EXT4_EOK) return r;
  // Taken without reading the disk, as the whole block is filled in below.
  r = ext4_trans_block_get_noread(fs->bdev, b, fblock);
  if (r != EXT4_EOK) return r;
  ext4_bcache_set_flag(b->buf, BC_NEW);
  const uint32_t bsize = block_size(parent);
  ext4_memset(b->data, 0, bsize);
  auto* node = reinterpret_cast<ext4_dir_idx_node*>(b->data);
  // A record with inode 0 that spans the block makes the node look like an empty leaf to code that
  // reads the directory linearly.
  node->fake.inode = 0;
  node->fake.entry_length = static_cast<uint16_t>(bsize);
  // The count is still zero, which count_valid rejects. The caller has to add the entries and the
  // count, set the checksum and mark the block dirty.
  climit_of(node_entries(b->data))->limit = ext4_dir_dx_node_limit(&fs->sb);
  return EXT4_EOK;
}

// Makes room in the node that holds the path's deepest position (see the callers).
int split_index(ext4_inode_ref* parent, ext4_dir_idx_block* dx_blocks,
                ext4_dir_idx_block** dx_block) {
  // After success *dx_block is a node with at least one free slot, and its position still names
  // the same leaf as before. The path array owns the blocks in use throughout.
  ext4_dir_idx_block* db = *dx_block;
  if (db == dx_blocks) {
    // The root is full: its entries move to a new node below it.
    ext4_block nb;
    uint32_t iblock;
    int r = new_index_node(parent, &nb, &iblock);
    if (r != EXT4_EOK) return r;
    ext4_dir_idx_entry* src = db->entries;
    const uint16_t count = climit_of(src)->count;
    ext4_dir_idx_entry* dst = node_entries(nb.data);
    // The copy below overwrites the start of entry 0, and with it the node's limit, with the
    // root's values. The count is meant to carry over, but the limit of a node is larger and has
    // to be put back.
    const uint16_t limit = climit_of(dst)->limit;
    ext4_memcpy(dst, src, count * sizeof(ext4_dir_idx_entry));
    climit_of(dst)->limit = limit;
    // The root keeps only entry 0, which has no hash and so sends every name to the new node. The
    // old entries beyond it are dead because the count no longer covers them.
    climit_of(src)->count = 1;
    src[0].block = iblock;
    rinfo_of(db->b.data)->indirect_levels = 1;
    // The old block and the hash are given as 0, since ext4_dir_dx_mend uses only the new node's
    // number for this kind.
    ext4_fs_note_split(parent->fs, EXT4_SPLIT_ROOT, parent->index, 0, iblock, 0);
    ext4_dir_set_dx_csum(parent, db->b.data);
    ext4_trans_set_block_dirty(db->b.buf);
    ext4_dir_set_dx_csum(parent, nb.data);
    ext4_trans_set_block_dirty(nb.buf);

    // The path grows by one level. The new node belongs to the array from here on, and the
    // position keeps its index within the copied entries.
    ext4_dir_idx_block* lower = &dx_blocks[1];
    lower->b = nb;
    lower->entries = dst;
    lower->position = dst + (db->position - src);
    db->position = src;
    *dx_block = lower;
    return EXT4_EOK;
  }

  // A full second-level node: half of it moves to a new node linked from the root.
  ext4_dir_idx_block* root = dx_blocks;
  ext4_dir_idx_climit* rcl = climit_of(root->entries);
  // Checked before a block is allocated: the new node needs a slot in the root, and with both
  // levels full the index can't grow further.
  if (rcl->count >= rcl->limit) return EXT4_ENOSPC;
  ext4_block nb;
  uint32_t iblock;
  int r = new_index_node(parent, &nb, &iblock);
  if (r != EXT4_EOK) return r;
  ext4_dir_idx_entry* src = db->entries;
  const uint16_t count = climit_of(src)->count;
  // An odd count leaves the larger part to the new node: 511 entries split into 255 that stay and
  // 256 that move.
  const uint16_t half = count / 2;
  const uint16_t moved = static_cast<uint16_t>(count - half);
  // Becomes the new node's hash in the root. It has to be kept separately, because in the new node
  // this entry is entry 0 and its hash field gives way to the count and limit.
  const uint32_t first_hash = src[half].hash;
  ext4_dir_idx_entry* dst = node_entries(nb.data);
  const uint16_t limit = climit_of(dst)->limit;
  ext4_memcpy(dst, src + half, moved * sizeof(ext4_dir_idx_entry));
  climit_of(dst)->limit = limit;
  climit_of(dst)->count = moved;
  climit_of(src)->count = half;
  // The root's position still names the old node here, so the entry lands right after it, in hash
  // order.
  r = ext4_dir_dx_insert_entry(parent, root, first_hash, iblock);
  if (r != EXT4_EOK) {
    ext4_block_set(parent->fs->bdev, &nb);
    return r;
  }
  ext4_fs_note_split(parent->fs, EXT4_SPLIT_NODE, parent->index, root->position->block, iblock,
                     first_hash);
  ext4_dir_set_dx_csum(parent, db->b.data);
  ext4_trans_set_block_dirty(db->b.buf);
  ext4_dir_set_dx_csum(parent, nb.data);
  ext4_trans_set_block_dirty(nb.buf);
  // The path follows the entry it pointed at. With half at 255, a position of 300 becomes 45 in
  // the new node. The old node is then released in its place, and the root's position moves on to
  // the entry just inserted.
  if (db->position >= src + half) {
    const auto at = db->position - (src + half);
    ext4_block_set(parent->fs->bdev, &db->b);
    db->b = nb;
    db->entries = dst;
    db->position = dst + at;
    root->position++;
  } else {
    ext4_block_set(parent->fs->bdev, &nb);
  }
  return EXT4_EOK;
}

// Writes records [from, to) packed into a leaf, the last one spanning the usable space.
void write_leaf(ext4_inode_ref* ref, uint8_t* data, ext4_dx_sort_entry* recs, uint32_t from,
                uint32_t to) {
  const ext4_sblock* sb = &ref->fs->sb;
  const uint32_t bsize = block_size(ref);
  const bool csum = ext4_sb_has_metadata_csum(sb);
  // With checksums the end of the block is kept for the tail record, so the named records have to
  // fit in what remains.
  const uint32_t usable = csum ? bsize - sizeof(ext4_dir_entry_tail) : bsize;
  // The block is cleared before the records are copied in, so they must not point into it. The
  // callers hand over scratch copies for this reason.
  ext4_memset(data, 0, bsize);
  uint32_t off = 0;
  ext4_dir_en* last = nullptr;
  for (uint32_t i = from; i < to; i++) {
    ext4_memcpy(data + off, recs[i].dentry, recs[i].rec_len);
    last = reinterpret_cast<ext4_dir_en*>(data + off);
    last->entry_len = static_cast<uint16_t>(recs[i].rec_len);
    off += recs[i].rec_len;
  }
  if (last) {
    // Directory records must cover the block without gaps, so the last one absorbs the free space.
    // With 4084 usable bytes, records ending at 100 and a last one of 24, its length becomes 24 +
    // 3984 = 4008.
    last->entry_len = static_cast<uint16_t>(last->entry_len + (usable - off));
  } else {
    // An empty range still needs one record: inode 0 marks it unused, and it spans all the usable
    // space.
    auto* de = reinterpret_cast<ext4_dir_en*>(data);
    de->entry_len = static_cast<uint16_t>(usable);
  }
  if (csum)
    ext4_dir_init_entry_tail(
        reinterpret_cast<ext4_dir_entry_tail*>(data + bsize - sizeof(ext4_dir_entry_tail)));
  ext4_dir_set_csum(ref, reinterpret_cast<ext4_dir_en*>(data));
}

// Splits a full leaf by hash into itself and a new block; the new block and its
// starting hash are returned.
int split_data_block(ext4_inode_ref* parent, ext4_hash_info* hinfo, ext4_block* old_block,
                     ext4_dir_idx_block* dx_block, ext4_block* new_block, uint32_t* new_hash) {
  // The caller must make sure that dx_block has a free slot, because the index entry goes in after
  // both leaves have been rewritten. On success the caller owns new_block; on failure it holds
  // nothing.
  ext4_fs* fs = parent->fs;
  const ext4_sblock* sb = &fs->sb;
  const uint32_t bsize = block_size(parent);
  uint8_t* scratch = static_cast<uint8_t*>(ext4_user_malloc(bsize));
  // No record is shorter than 12 bytes, so a 4096-byte block holds at most 341 of them.
  const uint32_t max_recs = bsize / 12;
  auto* recs =
      static_cast<ext4_dx_sort_entry*>(ext4_user_malloc(max_recs * sizeof(ext4_dx_sort_entry)));
  if (!scratch || !recs) {
    if (scratch) ext4_user_free(scratch);
    if (recs) ext4_user_free(recs);
    return EXT4_ENOMEM;
  }

  int r = EXT4_EOK;
  uint32_t n = 0, used = 0, off = 0;
  while (off < bsize) {
    auto* de = reinterpret_cast<ext4_dir_en*>(old_block->data + off);
    // The header is read only if it is aligned and lies inside the block. Otherwise the length
    // stays 0, and the test below rejects it.
    const uint32_t len = (off % 4 == 0 && off + 8 <= bsize) ? de->entry_len : 0;
    const uint32_t nlen = len ? ext4_dir_en_get_name_len(sb, de) : 0;
    // The order of these tests matters: len - 8 is unsigned and can't wrap once len is known to be
    // at least 12. Rejecting short lengths also means that the walk always advances.
    if (len < 12 || len % 4 || len > bsize - off || nlen > len - 8) {
      r = EXT4_EIO;
      break;
    }
    // Unused records are skipped, and so is the checksum tail, which is laid out as a record with
    // inode 0.
    if (de->inode && nlen) {
      // The size comes from the name, not from entry_len, so slack left behind by removed
      // neighbours is squeezed out.
      const uint32_t space = ext4_dir_en_space(nlen);
      if (n >= max_recs || used + space > bsize) {
        r = EXT4_EIO;
        break;
      }
      uint32_t h = 0;
      ext2_htree_hash(reinterpret_cast<const char*>(ext4_dir_en_get_name(de)),
                      static_cast<int>(nlen), hinfo->seed, static_cast<int>(hinfo->hash_version),
                      &h, nullptr);
      ext4_memcpy(scratch + used, de, 8 + nlen);
      recs[n++] = {h, space, scratch + used};
      used += space;
    }
    off += len;
  }
  // With no live names there is no hash to split at. This is decided before a block is appended.
  if (r == EXT4_EOK && n == 0) r = EXT4_ENOSPC;
  uint32_t iblock = 0;
  uint64_t fblock = 0;
  if (r == EXT4_EOK) r = ext4_fs_append_inode_dblk(parent, &fblock, &iblock);
  if (r == EXT4_EOK) r = ext4_trans_block_get_noread(fs->bdev, new_block, fblock);
  if (r == EXT4_EOK) ext4_bcache_set_flag(new_block->buf, BC_NEW);
  if (r != EXT4_EOK) {
    ext4_user_free(scratch);
    ext4_user_free(recs);
    return r;
  }

  ulibc::qsort(recs, n, sizeof(ext4_dx_sort_entry), ext4_dir_dx_entry_comparator);
  // The split point: the first record past half a block; when everything fits in half
  // a block, the second half of the records moves.
  uint32_t m = n, sum = 0;
  // With 4096-byte blocks the limit is 2048: if records 0 to 60 add up to 2040 and record 61 takes
  // 16 bytes, 61 becomes the first one to move.
  for (uint32_t i = 0; i < n; i++) {
    if (sum + recs[i].rec_len > bsize / 2) {
      m = i;
      break;
    }
    sum += recs[i].rec_len;
  }
  // A single record gives m = 0, so it moves and the old leaf is left empty. That is why the next
  // test has to check m before it looks at m - 1.
  if (m == n) m = n / 2;
  // Name hashes are even, which leaves bit 0 free as a mark. If records m - 1 and m both hash to
  // 0x4a0, the new entry gets 0x4a1. A search for 0x4a0 then starts in the old leaf, and
  // dx_next_block carries it over to the new one.
  uint32_t h = recs[m].hash;
  if (m > 0 && recs[m - 1].hash == h) h++;  // a hash continued in the next block

  write_leaf(parent, new_block->data, recs, m, n);
  write_leaf(parent, old_block->data, recs, 0, m);
  // The moved names leave the old leaf only once the new one is on the disk and named by
  // the directory's map (never a name in no block), and before the index points at the new
  // leaf: a cut in between leaves an index e2fsck rebuilds, not a name in two blocks.
  ext4_bcache_set_flag(old_block->buf, BC_SPLIT);
  ext4_trans_set_block_dirty(old_block->buf);
  ext4_trans_set_block_dirty(new_block->buf);
  ext4_user_free(scratch);
  ext4_user_free(recs);

  const uint32_t old_iblock = dx_block->position->block;
  r = ext4_dir_dx_insert_entry(parent, dx_block, h, iblock);
  if (r != EXT4_EOK) {
    ext4_block_set(fs->bdev, new_block);
    return r;
  }
  ext4_fs_note_split(fs, EXT4_SPLIT_LEAF, parent->index, old_iblock, iblock, h);
  *new_hash = h;
  return EXT4_EOK;
}

// One attempt at an indexed insertion; EXT4_ENOSPC with `retry` set when a leaf was
// split but the chosen half still has no room.
int dx_add_once(ext4_inode_ref* parent, ext4_inode_ref* child, const char* name, uint32_t name_len,
                bool* retry) {
  ext4_fs* fs = parent->fs;
  const ext4_sblock* sb = &fs->sb;
  *retry = false;
  ext4_block root;
  int r = read_dir_block(parent, 0, &root);
  if (r != EXT4_EOK) return r;
  verify_dx(parent, &root);
  ext4_hash_info hinfo;
  if (ext4_dir_hinfo_init(&hinfo, &root, sb, name_len, name) != EXT4_EOK) {
    ext4_block_set(fs->bdev, &root);
    return EXT4_ERR_BAD_DX_DIR;
  }
  ext4_dir_idx_block dx_blocks[kMaxIndexLevels] = {};
  ext4_dir_idx_block* dx_block = nullptr;
  r = ext4_dir_dx_get_leaf(&hinfo, parent, &root, &dx_block, dx_blocks);
  if (r != EXT4_EOK) {
    release_path(parent, dx_blocks);
    return r;
  }
  ext4_dir_idx_climit* cl = climit_of(dx_block->entries);
  // A full index block is split before the leaf is even read, whether or not the leaf turns out to
  // need splitting. This gives split_data_block the free slot it needs.
  if (cl->count >= cl->limit) {
    r = split_index(parent, dx_blocks, &dx_block);
    if (r != EXT4_EOK) {
      release_path(parent, dx_blocks);
      return r;
    }
  }

  ext4_block leaf;
  r = read_dir_block(parent, dx_block->position->block, &leaf);
  if (r != EXT4_EOK) {
    release_path(parent, dx_blocks);
    return r;
  }
  verify_leaf(parent, &leaf);
  r = ext4_dir_try_insert_entry(sb, parent, &leaf, child, name, name_len);
  if (r == EXT4_ENOSPC) {
    ext4_block nb;
    uint32_t new_hash;
    r = split_data_block(parent, &hinfo, &leaf, dx_block, &nb, &new_hash);
    if (r == EXT4_EOK) {
      // Uses the same boundary as the index. When the hash run continues, new_hash is one above
      // the shared hash, so a name with that hash goes to the old leaf, where a lookup begins.
      ext4_block* dst = hinfo.hash >= new_hash ? &nb : &leaf;
      r = ext4_dir_try_insert_entry(sb, parent, dst, child, name, name_len);
      *retry = r == EXT4_ENOSPC;
      ext4_block_set(fs->bdev, &nb);
    }
  }
  ext4_block_set(fs->bdev, &leaf);
  release_path(parent, dx_blocks);
  return r;
}

}  // namespace

// Converts a directory of exactly one block into a root with two leaves. EXT4_ENOTSUP means the
// directory doesn't qualify. Block 0 is rewritten only after all else has succeeded, so on failure
// it keeps its linear entries.
int ext4_dir_dx_index_linear(ext4_inode_ref* dir) {
  ext4_fs* fs = dir->fs;
  const ext4_sblock* sb = &fs->sb;
  const uint32_t bsize = block_size(dir);
  if (!ext4_sb_feature_com(sb, EXT4_FCOM_DIR_INDEX) || ext4_inode_get_size(sb, dir->inode) != bsize)
    return EXT4_ENOTSUP;
  ext4_hash_info hinfo{};
  // There is no root to read the hash settings from yet, so they come from the superblock, with
  // the same step of three for unsigned hashing as in ext4_dir_hinfo_init.
  hinfo.hash_version = sb->default_hash_version;
  if (hinfo.hash_version > EXT2_HTREE_TEA) return EXT4_ENOTSUP;
  if (sb->flags & EXT4_SUPERBLOCK_FLAGS_UNSIGNED_HASH) hinfo.hash_version += 3;
  hinfo.seed = sb->hash_seed;

  ext4_block root;
  int r = read_dir_block(dir, 0, &root);
  if (r != EXT4_EOK) return r;
  uint8_t* scratch = static_cast<uint8_t*>(ext4_user_malloc(bsize));
  const uint32_t max_recs = bsize / 12;
  auto* recs =
      static_cast<ext4_dx_sort_entry*>(ext4_user_malloc(max_recs * sizeof(ext4_dx_sort_entry)));
  if (!scratch || !recs) {
    if (scratch) ext4_user_free(scratch);
    if (recs) ext4_user_free(recs);
    ext4_block_set(fs->bdev, &root);
    return EXT4_ENOMEM;
  }
  // "." and ".." first, then the named entries with their hashes.
  uint32_t n = 0, used = 0, off = 0, seen = 0, parent_ino = 0;
  while (off < bsize && r == EXT4_EOK) {
    auto* de = reinterpret_cast<ext4_dir_en*>(root.data + off);
    const uint32_t len = (off % 4 == 0 && off + 8 <= bsize) ? de->entry_len : 0;
    const uint32_t nlen = len ? ext4_dir_en_get_name_len(sb, de) : 0;
    if (len < 12 || len % 4 || len > bsize - off || nlen > len - 8) {
      r = EXT4_EIO;
      break;
    }
    const char* name = reinterpret_cast<const char*>(ext4_dir_en_get_name(de));
    // The root has fixed places for "." and "..", so the block must begin with exactly these two,
    // and "." must name this directory. The inode of ".." is kept because the block is wiped
    // later.
    if (seen == 0) {
      if (nlen != 1 || name[0] != '.' || de->inode != dir->index) r = EXT4_EIO;
    } else if (seen == 1) {
      if (nlen != 2 || name[0] != '.' || name[1] != '.') r = EXT4_EIO;
      parent_ino = de->inode;
    } else if (de->inode && nlen) {
      const uint32_t space = ext4_dir_en_space(nlen);
      if (n >= max_recs || used + space > bsize) {
        r = EXT4_EIO;
        break;
      }
      uint32_t h = 0;
      ext2_htree_hash(name, static_cast<int>(nlen), hinfo.seed,
                      static_cast<int>(hinfo.hash_version), &h, nullptr);
      ext4_memcpy(scratch + used, de, 8 + nlen);
      recs[n++] = {h, space, scratch + used};
      used += space;
    }
    ++seen;
    off += len;
  }
  // Each leaf must get at least one name. With two or more records m starts at 1 or higher, so the
  // reads of recs[m - 1] below stay in range.
  if (r == EXT4_EOK && (seen < 2 || n < 2)) r = EXT4_ENOTSUP;
  // Two new leaves (logical blocks 1 and 2), split at the middle hash.
  ext4_block leaves[2] = {};
  uint32_t iblocks[2] = {};
  // The directory had one block, so the two appended here get the logical numbers 1 and 2, which
  // rebuild_root counts on.
  for (int i = 0; i < 2 && r == EXT4_EOK; i++) {
    uint64_t fblock = 0;
    r = ext4_fs_append_inode_dblk(dir, &fblock, &iblocks[i]);
    if (r == EXT4_EOK) r = ext4_trans_block_get_noread(fs->bdev, &leaves[i], fblock);
    if (r == EXT4_EOK) ext4_bcache_set_flag(leaves[i].buf, BC_NEW);
  }
  if (r == EXT4_EOK) {
    ulibc::qsort(recs, n, sizeof(ext4_dx_sort_entry), ext4_dir_dx_entry_comparator);
    // Backs up to the start of a run of equal hashes. For hashes 2, 4, 8, 8, 8, 10 the middle is
    // 3, the loop goes to 2, and the second leaf starts at hash 8.
    uint32_t m = n / 2;
    while (m > 1 && recs[m - 1].hash == recs[m].hash) m--;  // one hash stays in one leaf
    uint32_t h = recs[m].hash;
    // Reached only when the run goes back to the first record. Both leaves then hold the hash, and
    // the odd value marks the second as a continuation.
    if (recs[m - 1].hash == h) h++;
    write_leaf(dir, leaves[0].data, recs, 0, m);
    write_leaf(dir, leaves[1].data, recs, m, n);
    ext4_trans_set_block_dirty(leaves[0].buf);
    ext4_trans_set_block_dirty(leaves[1].buf);

    // Block 0 becomes the root: ".", ".." spanning the block, the index after them.
    ext4_memset(root.data, 0, bsize);
    auto* dx = reinterpret_cast<ext4_dir_idx_root*>(root.data);
    // Without the file type feature this byte belongs to the name length and has to stay 0.
    const uint8_t dir_type = ext4_sb_feature_incom(sb, EXT4_FINCOM_FILETYPE) ? EXT4_DE_DIR : 0;
    dx->dots[0].inode = dir->index;
    dx->dots[0].entry_length = 12;
    dx->dots[0].name_length = 1;
    dx->dots[0].inode_type = dir_type;
    dx->dots[0].name[0] = '.';
    dx->dots[1].inode = parent_ino;
    // ".." claims the rest of the block, so a linear reader sees two ordinary records and skips
    // the index hidden behind the second.
    dx->dots[1].entry_length = static_cast<uint16_t>(bsize - 12);
    dx->dots[1].name_length = 2;
    dx->dots[1].inode_type = dir_type;
    dx->dots[1].name[0] = '.';
    dx->dots[1].name[1] = '.';
    // Stores the base version without the step of three, as ext4_dir_hinfo_init adds it again when
    // the root is read.
    dx->info.hash_version = sb->default_hash_version;
    dx->info.info_length = sizeof(ext4_dir_idx_rinfo);
    ext4_dir_idx_entry* entries = root_entries(root.data);
    ext4_dir_idx_climit* cl = climit_of(entries);
    cl->limit = ext4_dir_dx_root_limit(sb);
    cl->count = 2;
    // Entry 0 gets no hash, because cl has just written the limit and count in that place.
    entries[0].block = iblocks[0];
    entries[1].hash = h;
    entries[1].block = iblocks[1];
    ext4_dir_set_dx_csum(dir, root.data);
    // Written after the leaves and the map naming them (see split_data_block).
    ext4_bcache_set_flag(root.buf, BC_SPLIT);
    ext4_trans_set_block_dirty(root.buf);
    ext4_inode_set_flag(dir->inode, EXT4_INODE_FLAG_INDEX);
    ext4_fs_note_split(fs, EXT4_SPLIT_LINEAR, dir->index, 0, iblocks[1], h);
    dir->dirty = true;
  }
  for (ext4_block& b : leaves) {
    // A null buf means that this leaf was never obtained, so there is nothing to write or release.
    if (!b.buf) continue;
    if (r != EXT4_EOK) {
      // The directory grew a block but stays linear: an empty leaf keeps it valid.
      write_leaf(dir, b.data, recs, 0, 0);
      ext4_trans_set_block_dirty(b.buf);
    }
    ext4_block_set(fs->bdev, &b);
  }
  ext4_block_set(fs->bdev, &root);
  ext4_user_free(scratch);
  ext4_user_free(recs);
  return r;
}

namespace {

// Whether block `iblock` of the directory holds an entry naming `ino`.
int block_names_inode(ext4_inode_ref* dir, uint32_t iblock, uint32_t ino, bool* found) {
  ext4_block b;
  int r = read_dir_block(dir, iblock, &b);
  if (r != EXT4_EOK) return r;
  const ext4_sblock* sb = &dir->fs->sb;
  const uint32_t bsize = block_size(dir);
  // Expects *found to be false on entry and stops at the first match. A record with an impossible
  // length ends the scan without an error.
  for (uint32_t off = 0; off + 8 <= bsize && !*found;) {
    const auto* de = reinterpret_cast<const ext4_dir_en*>(b.data + off);
    const uint32_t len = de->entry_len;
    if (len < 12 || len % 4 || len > bsize - off) break;
    *found = de->inode == ino && ext4_dir_en_get_name_len(sb, de) != 0;
    off += len;
  }
  return ext4_block_set(dir->fs->bdev, &b);
}

// The leaf covering a hash and its neighbours in hash order, fed the leaves in that order.
struct Neighbours {
  uint32_t hash;
  // UINT32_MAX stands for no such leaf, as at either end of the hash order.
  uint32_t prev = UINT32_MAX, cur = UINT32_MAX, next = UINT32_MAX;
  // For hash 50 and leaves 10 to 14 starting at 0, 20, 40, 60 and 80, prev and cur move up to 11
  // and 12, then next is set to 13, and 14 is ignored. The first leaf is taken whatever its hash,
  // because it covers the lowest range.
  void feed(uint32_t leaf_hash, uint32_t block, bool first) {
    if (first || leaf_hash <= hash) {
      prev = cur;
      cur = block;
      next = UINT32_MAX;
    } else if (next == UINT32_MAX) {
      next = block;
    }
  }
};

}  // namespace

// Tells whether the directory holds an entry for inode ino; the name serves only to choose the
// leaves to search. It reads the whole index instead of descending, since it also needs to know
// which blocks the index doesn't name. *found is meaningful only with EXT4_EOK.
int ext4_dir_dx_names_inode(ext4_inode_ref* dir, const char* name, uint32_t name_len, uint32_t ino,
                            bool* found) {
  ext4_fs* fs = dir->fs;
  const ext4_sblock* sb = &fs->sb;
  *found = false;
  const uint64_t blocks = ext4_inode_get_size(sb, dir->inode) / block_size(dir);
  // Block numbers below are 32 bits wide, and UINT32_MAX is taken as the mark for no block.
  if (blocks == 0 || blocks > UINT32_MAX) return EXT4_ERR_BAD_DX_DIR;
  ext4_block root;
  int r = read_dir_block(dir, 0, &root);
  if (r != EXT4_EOK) return r;
  ext4_hash_info hinfo;
  if (ext4_dir_hinfo_init(&hinfo, &root, sb, name_len, name) != EXT4_EOK ||
      !count_valid(root_entries(root.data))) {
    ext4_block_set(fs->bdev, &root);
    return EXT4_ERR_BAD_DX_DIR;
  }
  // Blocks some index entry names (leaves and nodes), the root included: on the stack for
  // directories of up to 4096 blocks.
  uint8_t small[512] = {};
  uint8_t* named = small;
  if (blocks > sizeof(small) * 8) {
    named = static_cast<uint8_t*>(ext4_user_calloc((blocks + 7) / 8, 1));
    if (!named) {
      ext4_block_set(fs->bdev, &root);
      return EXT4_ENOMEM;
    }
  }
  // Sets one bit per block: block 10 is bit 2 of byte 1. False means that the index names a block
  // outside the directory, and the bitmap isn't touched.
  auto mark = [&](uint32_t blk) {
    if (blk >= blocks) return false;
    named[blk / 8] = static_cast<uint8_t>(named[blk / 8] | 1u << (blk % 8));
    return true;
  };
  mark(0);
  const uint32_t levels = rinfo_of(root.data)->indirect_levels;
  ext4_dir_idx_entry* rent = root_entries(root.data);
  const uint32_t rcount = climit_of(rent)->count;
  Neighbours near{hinfo.hash};
  for (uint32_t i = 0; i < rcount && r == EXT4_EOK; i++) {
    // Entry 0 holds the count and limit where its hash would be, so its range is taken to start at
    // 0.
    const uint32_t rhash = i ? rent[i].hash : 0;
    if (!mark(rent[i].block)) {
      r = EXT4_ERR_BAD_DX_DIR;
    } else if (levels == 0) {
      near.feed(rhash, rent[i].block, i == 0);
    } else {
      ext4_block node;
      r = read_dir_block(dir, rent[i].block, &node);
      if (r != EXT4_EOK) break;
      ext4_dir_idx_entry* e = node_entries(node.data);
      if (climit_of(e)->limit != ext4_dir_dx_node_limit(sb) || !count_valid(e)) {
        r = EXT4_ERR_BAD_DX_DIR;
      } else {
        for (uint32_t j = 0; j < climit_of(e)->count && r == EXT4_EOK; j++) {
          if (!mark(e[j].block)) r = EXT4_ERR_BAD_DX_DIR;
          // The first entry of a node has no hash of its own either. Its range starts where the
          // root's entry for the node does.
          near.feed(j ? e[j].hash : rhash, e[j].block, i == 0 && j == 0);
        }
      }
      ext4_block_set(fs->bdev, &node);
    }
  }
  ext4_block_set(fs->bdev, &root);
  // The leaf that covers the hash and its neighbours (a split moves names between two
  // leaves next to each other in hash order)...
  const uint32_t around[3] = {near.prev, near.cur, near.next};
  for (uint32_t blk : around)
    if (r == EXT4_EOK && !*found && blk != UINT32_MAX) r = block_names_inode(dir, blk, ino, found);
  // ...and every block no index entry names (a split's new leaf before its entry).
  for (uint32_t blk = 1; blk < blocks && r == EXT4_EOK && !*found; blk++)
    if (!(named[blk / 8] >> (blk % 8) & 1)) r = block_names_inode(dir, blk, ino, found);
  if (named != small) ext4_user_free(named);
  return r;
}

// One split can leave the half that should take the name still too full, so the insertion is tried
// up to three times. Each attempt descends again from the root, because the split has changed the
// index. Errors other than that one clear retry and end the loop.
int ext4_dir_dx_add_entry(ext4_inode_ref* parent, ext4_inode_ref* child, const char* name,
                          uint32_t name_len) {
  int r = EXT4_ENOSPC;
  bool retry = true;
  for (int attempt = 0; attempt < 3 && retry; attempt++)
    r = dx_add_once(parent, child, name, name_len, &retry);
  return r;
}

// ---- Completing a split a power cut left half written -----------------------------------

namespace {

// Block `iblock` lies inside the directory's size and is mapped.
bool dir_block_mapped(ext4_inode_ref* dir, uint32_t iblock) {
  const uint64_t blocks = ext4_inode_get_size(&dir->fs->sb, dir->inode) / block_size(dir);
  if (iblock >= blocks) return false;
  uint64_t fblock = 0;
  // A block number of 0 counts as unmapped even when the lookup itself succeeds.
  return ext4_fs_get_inode_dblk_idx(dir, iblock, &fblock, false) == EXT4_EOK && fblock != 0;
}

// An index block of the directory and the position of its entry naming `iblock`.
struct IndexHit {
  // For a hit in the root this is a copy of the caller's block without a reference of its own, and
  // release_hit has to tell the two cases apart.
  ext4_dir_idx_block at{};
  bool found = false;
};

// Looks for the index entry naming `iblock` in the root (held by the caller) and in the
// nodes below it; a node found holding it stays held in `hit` (the caller releases it).
int find_index_entry(ext4_inode_ref* dir, ext4_block* root, uint32_t iblock, IndexHit* hit) {
  const ext4_sblock* sb = &dir->fs->sb;
  ext4_dir_idx_entry* rent = root_entries(root->data);
  if (!count_valid(rent)) return EXT4_ERR_BAD_DX_DIR;
  const uint32_t rcount = climit_of(rent)->count;
  const bool levels = rinfo_of(root->data)->indirect_levels != 0;
  for (uint32_t i = 0; i < rcount; i++) {
    // Matches by block number, so the same search finds both the root's entry for a node and an
    // entry for a leaf.
    if (rent[i].block == iblock) {
      hit->at = ext4_dir_idx_block{*root, rent, rent + i};
      hit->found = true;
      return EXT4_EOK;
    }
  }
  if (!levels) return EXT4_EOK;
  for (uint32_t i = 0; i < rcount; i++) {
    ext4_block node;
    int r = read_dir_block(dir, rent[i].block, &node);
    if (r != EXT4_EOK) return r;
    ext4_dir_idx_entry* e = node_entries(node.data);
    if (climit_of(e)->limit == ext4_dir_dx_node_limit(sb) && count_valid(e)) {
      for (uint32_t j = 0; j < climit_of(e)->count; j++) {
        if (e[j].block == iblock) {
          hit->at = ext4_dir_idx_block{node, e, e + j};
          hit->found = true;
          return EXT4_EOK;
        }
      }
    }
    ext4_block_set(dir->fs->bdev, &node);
  }
  return EXT4_EOK;
}

void release_hit(ext4_inode_ref* dir, ext4_block* root, IndexHit* hit) {
  // A hit in the root shares the caller's buffer, which the caller still uses and releases itself.
  if (hit->found && hit->at.b.buf != root->buf) ext4_block_set(dir->fs->bdev, &hit->at.b);
  hit->found = false;
}

// Inserts (hash -> fresh) after the entry naming `after`, unless an entry names `fresh`.
int ensure_index_entry(ext4_inode_ref* dir, ext4_block* root, uint32_t after, uint32_t fresh,
                       uint32_t hash) {
  IndexHit hit;
  // Looking for the new block first makes the step repeatable: if the entry reached the disk
  // before the cut, nothing is inserted twice.
  int r = find_index_entry(dir, root, fresh, &hit);
  if (r != EXT4_EOK || hit.found) {
    release_hit(dir, root, &hit);
    return r;
  }
  // The new block took over the upper part of the old one's range, so its entry belongs directly
  // after the old one's. If the index names neither block, it doesn't match the note and is left
  // alone.
  r = find_index_entry(dir, root, after, &hit);
  if (r == EXT4_EOK && !hit.found) r = EXT4_ERR_BAD_DX_DIR;
  if (r == EXT4_EOK) r = ext4_dir_dx_insert_entry(dir, &hit.at, hash, fresh);
  release_hit(dir, root, &hit);
  return r;
}

// The old leaf keeps only the names below the split's hash: a name of the split's own hash
// (a collision continued in the new leaf) goes when the new leaf holds it too.
int trim_old_leaf(ext4_inode_ref* dir, ext4_hash_info* hinfo, uint32_t old, uint32_t fresh,
                  uint32_t hash) {
  ext4_fs* fs = dir->fs;
  const ext4_sblock* sb = &fs->sb;
  const uint32_t bsize = block_size(dir);
  ext4_block ob, nb;
  int r = read_dir_block(dir, old, &ob);
  if (r != EXT4_EOK) return r;
  r = read_dir_block(dir, fresh, &nb);
  if (r != EXT4_EOK) {
    ext4_block_set(fs->bdev, &ob);
    return r;
  }
  uint8_t* scratch = static_cast<uint8_t*>(ext4_user_malloc(bsize));
  const uint32_t max_recs = bsize / 12;
  auto* recs =
      static_cast<ext4_dx_sort_entry*>(ext4_user_malloc(max_recs * sizeof(ext4_dx_sort_entry)));
  // The loop below is skipped on failure, and the shared clean-up at the end frees whichever
  // buffer was obtained.
  if (!scratch || !recs) r = EXT4_ENOMEM;
  uint32_t n = 0, used = 0, off = 0;
  bool dropped = false;
  while (r == EXT4_EOK && off < bsize) {
    auto* de = reinterpret_cast<ext4_dir_en*>(ob.data + off);
    const uint32_t len = (off % 4 == 0 && off + 8 <= bsize) ? de->entry_len : 0;
    const uint32_t nlen = len ? ext4_dir_en_get_name_len(sb, de) : 0;
    if (len < 12 || len % 4 || len > bsize - off || nlen > len - 8) {
      r = EXT4_EIO;
      break;
    }
    if (de->inode && nlen) {
      const char* name = reinterpret_cast<const char*>(ext4_dir_en_get_name(de));
      uint32_t h = 0;
      ext2_htree_hash(name, static_cast<int>(nlen), hinfo->seed,
                      static_cast<int>(hinfo->hash_version), &h, nullptr);
      bool drop = h >= hash;
      // An odd split hash such as 0x4a1 means that names hashing to 0x4a0 may lie in either leaf.
      // The hash alone can't decide, so such a name is dropped only if the new leaf holds the same
      // name.
      if (!drop && h == (hash & ~1u) && (hash & 1u)) {
        ext4_dir_en* twin = nullptr;
        drop = ext4_dir_find_in_block(&nb, sb, nlen, name, &twin) == EXT4_EOK;
      }
      if (drop) {
        dropped = true;
      } else {
        const uint32_t space = ext4_dir_en_space(nlen);
        if (n >= max_recs || used + space > bsize) {
          r = EXT4_EIO;
          break;
        }
        ext4_memcpy(scratch + used, de, 8 + nlen);
        recs[n++] = {h, space, scratch + used};
        used += space;
      }
    }
    off += len;
  }
  // The leaf is rewritten only if a name has to go, so a second run changes nothing. If none
  // remain, write_leaf leaves a single unused record.
  if (r == EXT4_EOK && dropped) {
    write_leaf(dir, ob.data, recs, 0, n);
    ext4_trans_set_block_dirty(ob.buf);
  }
  if (scratch) ext4_user_free(scratch);
  if (recs) ext4_user_free(recs);
  ext4_block_set(fs->bdev, &nb);
  ext4_block_set(fs->bdev, &ob);
  return r;
}

// Whether inode `ino` is live on the disk: a new leaf goes to the disk before the inodes its
// new names are made for (it precedes the map that names it), so a cut can leave it naming
// an inode never written.
bool inode_live(ext4_fs* fs, uint32_t ino) {
  ext4_inode_ref ref;
  // An inode that can't be loaded counts as not live.
  if (ext4_fs_get_inode_ref(fs, ino, &ref) != EXT4_EOK) return false;
  const bool live = ext4_inode_get_mode(&fs->sb, ref.inode) != 0 &&
                    ext4_inode_get_links_cnt(ref.inode) != 0 && ref.inode->deletion_time == 0;
  ext4_fs_put_inode_ref(&ref);
  return live;
}

// A new leaf keeps only the names of live inodes.
int drop_unwritten_names(ext4_inode_ref* dir, uint32_t iblock) {
  ext4_fs* fs = dir->fs;
  const ext4_sblock* sb = &fs->sb;
  const uint32_t bsize = block_size(dir);
  ext4_block b;
  int r = read_dir_block(dir, iblock, &b);
  if (r != EXT4_EOK) return r;
  bool changed = false;
  ext4_dir_en* prev = nullptr;
  for (uint32_t off = 0; off + 8 <= bsize;) {
    auto* de = reinterpret_cast<ext4_dir_en*>(b.data + off);
    const uint32_t len = de->entry_len;
    if (len < 12 || len % 4 || len > bsize - off) break;
    if (de->inode && ext4_dir_en_get_name_len(sb, de) && !inode_live(fs, de->inode)) {
      // Merged into the entry before it, or (the first) left unused.
      if (prev) {
        // If prev is 16 bytes long and the dropped record 24, prev grows to 40 and takes the
        // dropped record in. prev stays where it is, so a run of dropped records ends up in one.
        // The walk goes on by the dropped record's own length, which isn't changed.
        prev->entry_len = static_cast<uint16_t>(prev->entry_len + len);
      } else {
        de->inode = 0;
        prev = de;
      }
      changed = true;
    } else {
      prev = de;
    }
    off += len;
  }
  if (changed) {
    ext4_dir_set_csum(dir, reinterpret_cast<ext4_dir_en*>(b.data));
    ext4_trans_set_block_dirty(b.buf);
  }
  return ext4_block_set(fs->bdev, &b);
}

// Block 0 of a directory that became indexed but whose root never reached the disk (it
// still holds the linear entries, which the two leaves hold now): made the root over them.
int rebuild_root(ext4_inode_ref* dir, ext4_block* root, uint32_t fresh, uint32_t hash) {
  const ext4_sblock* sb = &dir->fs->sb;
  const uint32_t bsize = block_size(dir);
  // ".." is the block's second entry.
  const auto* dot = reinterpret_cast<const ext4_dir_en*>(root->data);
  // Makes sure that the second record's header lies within the block before it is read.
  if (dot->entry_len < 12 || dot->entry_len + 12u > bsize) return EXT4_ERR_BAD_DX_DIR;
  const auto* dotdot = reinterpret_cast<const ext4_dir_en*>(root->data + dot->entry_len);
  // Read before the block is cleared, as nothing else here keeps the parent's inode number.
  const uint32_t parent_ino = dotdot->inode;
  // A conversion puts its leaves in blocks 1 and 2 and notes the second as the new one. A note or
  // a directory that doesn't fit this pattern isn't rebuilt.
  if (fresh != 2 || !dir_block_mapped(dir, 1) || !dir_block_mapped(dir, 2))
    return EXT4_ERR_BAD_DX_DIR;
  // Must produce the same root as ext4_dir_dx_index_linear, so a change to the layout has to be
  // made in both places.
  ext4_memset(root->data, 0, bsize);
  auto* dx = reinterpret_cast<ext4_dir_idx_root*>(root->data);
  const uint8_t dir_type = ext4_sb_feature_incom(sb, EXT4_FINCOM_FILETYPE) ? EXT4_DE_DIR : 0;
  dx->dots[0].inode = dir->index;
  dx->dots[0].entry_length = 12;
  dx->dots[0].name_length = 1;
  dx->dots[0].inode_type = dir_type;
  dx->dots[0].name[0] = '.';
  dx->dots[1].inode = parent_ino;
  dx->dots[1].entry_length = static_cast<uint16_t>(bsize - 12);
  dx->dots[1].name_length = 2;
  dx->dots[1].inode_type = dir_type;
  dx->dots[1].name[0] = '.';
  dx->dots[1].name[1] = '.';
  dx->info.hash_version = sb->default_hash_version;
  dx->info.info_length = sizeof(ext4_dir_idx_rinfo);
  ext4_dir_idx_entry* entries = root_entries(root->data);
  ext4_dir_idx_climit* cl = climit_of(entries);
  cl->limit = ext4_dir_dx_root_limit(sb);
  cl->count = 2;
  entries[0].block = 1;
  entries[1].hash = hash;
  entries[1].block = 2;
  ext4_dir_set_dx_csum(dir, root->data);
  ext4_trans_set_block_dirty(root->buf);
  return EXT4_EOK;
}

// Node `old` lost the entries from the first one node `fresh` holds on.
int trim_old_node(ext4_inode_ref* dir, uint32_t old, uint32_t fresh) {
  ext4_fs* fs = dir->fs;
  const ext4_sblock* sb = &fs->sb;
  ext4_block ob, nb;
  int r = read_dir_block(dir, fresh, &nb);
  if (r != EXT4_EOK) return r;
  ext4_dir_idx_entry* ne = node_entries(nb.data);
  const bool fresh_ok = climit_of(ne)->limit == ext4_dir_dx_node_limit(sb) && count_valid(ne);
  // The first moved entry is recognised by its block number, because as entry 0 of the new node it
  // has lost its hash.
  const uint32_t first = ne[0].block;
  ext4_block_set(fs->bdev, &nb);
  if (!fresh_ok) return EXT4_ERR_BAD_DX_DIR;
  r = read_dir_block(dir, old, &ob);
  if (r != EXT4_EOK) return r;
  ext4_dir_idx_entry* oe = node_entries(ob.data);
  if (climit_of(oe)->limit == ext4_dir_dx_node_limit(sb) && count_valid(oe)) {
    // Starts at 1 because a node has to keep entry 0. If the match is at index 255 of 510, the
    // count becomes 255 and the moved entries fall away. No match means that the node was already
    // trimmed.
    for (uint32_t j = 1; j < climit_of(oe)->count; j++) {
      if (oe[j].block == first) {
        climit_of(oe)->count = static_cast<uint16_t>(j);
        ext4_dir_set_dx_csum(dir, ob.data);
        ext4_trans_set_block_dirty(ob.buf);
        break;
      }
    }
  } else {
    r = EXT4_ERR_BAD_DX_DIR;
  }
  ext4_block_set(fs->bdev, &ob);
  return r;
}

}  // namespace

// Brings the directory to the state the noted split was heading for. The steps check what is
// already in place, so a split that completed is left as it is. EXT4_EOK is also returned when the
// note no longer applies, for instance when the inode isn't an indexed directory any more.
int ext4_dir_dx_mend(ext4_fs* fs, const ext4_split_note* note) {
  const ext4_sblock* sb = &fs->sb;
  ext4_inode_ref dir;
  int r = ext4_fs_get_inode_ref(fs, note->ino, &dir);
  if (r != EXT4_EOK) return r;
  // A change whose blocks the directory's map does not name yet never happened on the disk.
  if (!ext4_inode_is_type(sb, dir.inode, EXT4_INODE_MODE_DIRECTORY) ||
      !ext4_inode_has_flag(dir.inode, EXT4_INODE_FLAG_INDEX) ||
      !dir_block_mapped(&dir, note->fresh) ||
      (note->kind != EXT4_SPLIT_ROOT && note->kind != EXT4_SPLIT_LINEAR &&
       !dir_block_mapped(&dir, note->old))) {
    ext4_fs_put_inode_ref(&dir);
    return EXT4_EOK;
  }
  ext4_block root;
  r = read_dir_block(&dir, 0, &root);
  if (r != EXT4_EOK) {
    ext4_fs_put_inode_ref(&dir);
    return r;
  }
  // get_climit accepts nodes as well as roots, and the 12-byte first record narrows it down to a
  // root.
  const bool is_root = get_climit(&dir, root.data, nullptr) != nullptr &&
                       reinterpret_cast<const ext4_fake_dir_entry*>(root.data)->entry_length == 12;
  ext4_hash_info hinfo{};
  if (note->kind == EXT4_SPLIT_LINEAR) {
    // The leaves are cleaned before the root is built over them. If the root did reach the disk,
    // cleaning is all that is needed.
    r = drop_unwritten_names(&dir, 1);
    if (r == EXT4_EOK) r = drop_unwritten_names(&dir, 2);
    if (r == EXT4_EOK && !is_root) r = rebuild_root(&dir, &root, note->fresh, note->hash);
  } else if (!is_root || ext4_dir_hinfo_init(&hinfo, &root, sb, 0, nullptr) != EXT4_EOK) {
    r = EXT4_ERR_BAD_DX_DIR;
  } else if (note->kind == EXT4_SPLIT_ROOT) {
    ext4_dir_idx_entry* rent = root_entries(root.data);
    // A depth of 1 means that the new root was written. At depth 0 the root still lists entries
    // that the new node holds too, so it is cut down to entry 0 pointing at that node.
    if (rinfo_of(root.data)->indirect_levels == 0) {
      climit_of(rent)->count = 1;
      rent[0].block = note->fresh;
      rinfo_of(root.data)->indirect_levels = 1;
      ext4_dir_set_dx_csum(&dir, root.data);
      ext4_trans_set_block_dirty(root.buf);
    }
  } else if (note->kind == EXT4_SPLIT_NODE) {
    if (rinfo_of(root.data)->indirect_levels != 1) {
      r = EXT4_ERR_BAD_DX_DIR;
    } else {
      // The root learns of the new node before the old node gives up its entries. If the first
      // step fails, the old node still names those leaves.
      r = ensure_index_entry(&dir, &root, note->old, note->fresh, note->hash);
      if (r == EXT4_EOK) r = trim_old_node(&dir, note->old, note->fresh);
    }
  } else if (note->kind == EXT4_SPLIT_LEAF) {
    // The new leaf is cleaned first because trim_old_leaf looks in it for duplicates. A name
    // dropped here no longer counts as one.
    r = drop_unwritten_names(&dir, note->fresh);
    if (r == EXT4_EOK) r = trim_old_leaf(&dir, &hinfo, note->old, note->fresh, note->hash);
    if (r == EXT4_EOK) r = ensure_index_entry(&dir, &root, note->old, note->fresh, note->hash);
  }
  ext4_block_set(fs->bdev, &root);
  ext4_fs_put_inode_ref(&dir);
  return r;
}
