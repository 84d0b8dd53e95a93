/*
 * Maps a file's logical blocks to disk blocks through an extent tree whose root sits in the inode
 * and whose deeper nodes fill one disk block each. A look-up walks from root to leaf and leaves a
 * path array, one element per level, which holds a reference on each node block it passed.
 * Insertion, splitting and index correction edit the tree through that path, and after a change of
 * shape the path has to be found again before its pointers are used. Block mapping looks up first,
 * then allocates disk blocks and inserts an extent for them. Removal takes no path but recurses
 * down from the root, compacting nodes in place. A changed node is marked dirty, and its checksum
 * is filled in when put_node releases it.
 */
#include "ext4/ext4_extent.h"

#include "ext4/ext4_balloc.h"
#include "ext4/ext4_bcache.h"
#include "ext4/ext4_crc32.h"
#include "ext4/ext4_debug.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_inode.h"
#include "ext4/ext4_super.h"
#include "ext4/ext4_trans.h"
#include "ext4_misc.h"

namespace {

// The root has no buffer of its own and no checksum tail, so a change to it is recorded by setting
// the inode reference dirty.
ext4_extent_header* root_header(ext4_inode_ref* inode_ref) {
  return ext4_inode_get_extent_header(inode_ref->inode);
}

// Needs at least one entry: with a count of 0 the result lies before the first slot, inside the
// header.
ext4_extent* last_extent(ext4_extent_header* eh) {
  return EXT_FIRST_EXTENT(eh) + eh->entries_count - 1;
}

// Index nodes with no entries are turned away by root_valid and read_extent_tree_block, so the
// result is a real entry for a node that passed them.
ext4_extent_index* last_index(ext4_extent_header* eh) {
  return EXT_FIRST_INDEX(eh) + eh->entries_count - 1;
}

// The tail follows the last slot the node has room for, not the last one in use, so
// max_entries_count must be set before this is called. With 4096-byte blocks and 12-byte headers
// and entries, 340 slots end at byte 4092 and the tail takes the last four.
ext4_extent_tail* node_tail(ext4_extent_header* eh) {
  return reinterpret_cast<ext4_extent_tail*>(reinterpret_cast<uint8_t*>(eh) +
                                             sizeof(ext4_extent_header) +
                                             eh->max_entries_count * sizeof(ext4_extent));
}

// Reads the first slot without looking at the count, so the node must not be empty. Index and leaf
// entries are read through their own types, chosen by the depth.
uint32_t node_first_key(ext4_extent_header* eh) {
  return eh->depth ? EXT_FIRST_INDEX(eh)->first_block : EXT_FIRST_EXTENT(eh)->first_block;
}

// For nodes in blocks of their own: the root's slots fill its part of the inode and leave no place
// for a tail.
void set_node_csum(ext4_inode_ref* inode_ref, ext4_extent_header* eh) {
  node_tail(eh)->et_checksum = ext4_ext_block_csum(inode_ref, eh);
}

// Releases a node block, with a fresh checksum when it was changed since the last one (every
// look-up of a dirty node summed its 4 KiB again: most of the cost of allocating a large
// file's blocks once its map had left the inode).
void put_node(ext4_inode_ref* inode_ref, ext4_block* b) {
  // The root level and the unused levels of a path have no buffer, which lets callers pass every
  // element here.
  if (!b->buf) return;
  ext4_buf* buf = b->buf;
  // node_gen holds the gen value for which the stored checksum was computed; while the two are
  // equal, a dirty node is released without summing it again.
  if (ext4_bcache_test_flag(buf, BC_DIRTY) && buf->node_gen != buf->gen) {
    set_node_csum(inode_ref, reinterpret_cast<ext4_extent_header*>(b->data));
    buf->node_gen = buf->gen;
  }
  ext4_block_set(inode_ref->fs->bdev, b);
}

// A level without a buffer is the root, whose bytes are written back with the inode.
void mark_dirty(ext4_inode_ref* inode_ref, ext4_extent_path* level) {
  if (level->block.buf)
    ext4_trans_set_block_dirty(level->block.buf);
  else
    inode_ref->dirty = true;
}

// Disk blocks named by a tree must be blocks of the volume past the superblock, clear of
// the fixed metadata.
bool pblock_valid(const ext4_fs* fs, uint64_t pb, uint64_t cnt) {
  return ext4_fs_data_blocks_valid(fs, pb, cnt);
}

// The root comes from the inode and is checked before its entries are used. A leaf root may be
// empty, as ext4_extent_tree_init leaves it, but an index root needs an entry because
// binsearch_idx takes the first one for granted.
bool root_valid(ext4_extent_header* eh) {
  return eh->magic == EXT4_EXTENT_MAGIC && eh->max_entries_count >= 1 &&
         eh->max_entries_count <= EXT4_EXT_ROOT_MAX_ENTRIES &&
         eh->entries_count <= eh->max_entries_count && eh->depth <= EXT4_EXT_MAX_DEPTH &&
         (eh->depth == 0 || eh->entries_count >= 1);
}

// Frees the array alone. The block references must have been dropped with ext4_ext_drop_refs
// before, or they stay held.
void free_path(ext4_extent_path* path) {
  if (path) ext4_user_free(path);
}

// The last entry whose first block is at most `block`, or the first entry.
void binsearch_idx(ext4_extent_path* p, uint32_t block) {
  ext4_extent_header* eh = p->header;
  // The search starts at the second entry, so l - 1 is a valid entry even when `block` lies below
  // the first key. With keys 0, 100 and 200 and block 150, l moves past 100, r stops before 200,
  // and l - 1 is the entry for 100.
  ext4_extent_index* l = EXT_FIRST_INDEX(eh) + 1;
  ext4_extent_index* r = last_index(eh);
  while (l <= r) {
    ext4_extent_index* m = l + (r - l) / 2;
    if (block < m->first_block)
      r = m - 1;
    else
      l = m + 1;
  }
  p->index = l - 1;
}

// Same search as binsearch_idx, for a leaf. The extent found need not contain `block`: it may end
// before it, or, when it is the first one, start after it, so callers test the range themselves.
void binsearch(ext4_extent_path* p, uint32_t block) {
  ext4_extent_header* eh = p->header;
  // Without this test the search would return the first slot of an empty leaf, which holds no
  // valid extent.
  if (eh->entries_count == 0) {
    p->extent = nullptr;
    return;
  }
  ext4_extent* l = EXT_FIRST_EXTENT(eh) + 1;
  ext4_extent* r = last_extent(eh);
  while (l <= r) {
    ext4_extent* m = l + (r - l) / 2;
    if (block < m->first_block)
      r = m - 1;
    else
      l = m + 1;
  }
  p->extent = l - 1;
}

// Level 0 carries the depth of the whole tree, so path[path_depth(path)] is the leaf.
int path_depth(ext4_extent_path* path) { return path[0].depth; }

}  // namespace

// The division leaves a remainder that holds the checksum tail: 4096 - 12 = 4084 bytes give 340
// entries of 12 bytes and 4 bytes over.
uint16_t ext4_ext_space_block(const ext4_sblock* sb) {
  return static_cast<uint16_t>((ext4_sb_get_block_size(sb) - sizeof(ext4_extent_header)) /
                               sizeof(ext4_extent));
}

// The sum is seeded with the volume's UUID, the inode number and the inode's generation, so a node
// that belongs to another file does not match. It covers the header and all slots up to
// max_entries_count, used or not, but not the tail. That count sets how many bytes are read, so it
// must have been checked before.
uint32_t ext4_ext_block_csum(ext4_inode_ref* inode_ref, ext4_extent_header* eh) {
  const ext4_sblock* sb = &inode_ref->fs->sb;
  if (!ext4_sb_has_metadata_csum(sb)) return 0;
  const uint32_t ino = inode_ref->index;
  const uint32_t gen = inode_ref->inode->generation;
  uint32_t c = ext4_crc32c(0xFFFFFFFFu, sb->uuid, sizeof(sb->uuid));
  c = ext4_crc32c(c, &ino, sizeof(ino));
  c = ext4_crc32c(c, &gen, sizeof(gen));
  return ext4_crc32c(c, eh,
                     sizeof(ext4_extent_header) + eh->max_entries_count * sizeof(ext4_extent));
}

// Makes the root an empty leaf by writing its header; the slots keep their old bytes, which a
// count of 0 hides.
void ext4_extent_tree_init(ext4_inode_ref* inode_ref) {
  ext4_extent_header* eh = root_header(inode_ref);
  eh->magic = EXT4_EXTENT_MAGIC;
  eh->entries_count = 0;
  eh->max_entries_count = EXT4_EXT_ROOT_MAX_ENTRIES;
  eh->depth = 0;
  eh->generation = 0;
  inode_ref->dirty = true;
}

// Gets a node block and checks it before its entries are used. `depth` is the depth the parent
// implies. On success the caller holds a reference in `bh` and has to release it.
int read_extent_tree_block(ext4_inode_ref* inode_ref, uint64_t pblk, int32_t depth,
                           ext4_block* bh) {
  ext4_fs* fs = inode_ref->fs;
  const char* why = nullptr;
  if (!pblock_valid(fs, pblk, 1)) {
    ext4_dbg(DEBUG_EXTENT, "Bad extents B+ tree block: %s. Blocknr: %ld\n", "invalid block",
             static_cast<long>(pblk));
    return EXT4_EIO;
  }
  int r = ext4_trans_block_get(fs->bdev, bh, pblk);
  if (r != EXT4_EOK) return r;
  ext4_extent_header* eh = reinterpret_cast<ext4_extent_header*>(bh->data);
  // Requiring one level less than the parent makes a descent end even if a damaged index points
  // back up the tree. The slot count is checked ahead of the checksum, which uses it as a length.
  // An empty leaf is accepted, while an empty index node is not.
  if (eh->magic != EXT4_EXTENT_MAGIC)
    why = "invalid magic";
  else if (eh->depth != depth)
    why = "unexpected eh_depth";
  else if (eh->max_entries_count == 0 || eh->max_entries_count > ext4_ext_space_block(&fs->sb))
    why = "invalid eh_max";
  else if (eh->entries_count > eh->max_entries_count || (depth > 0 && eh->entries_count == 0))
    why = "invalid eh_entries";
  if (why) {
    ext4_dbg(DEBUG_EXTENT, "Bad extents B+ tree block: %s. Blocknr: %ld\n", why,
             static_cast<long>(pblk));
    ext4_block_set(fs->bdev, bh);
    return EXT4_EIO;
  }
  // A node whose checksum fails is not used: a damaged length or start in it may name
  // other files' blocks, which a removal would free. Checked once per read from the disk;
  // the nodes the engine makes are trusted.
  if (ext4_sb_has_metadata_csum(&fs->sb) && !ext4_bcache_test_flag(bh->buf, BC_VERIFIED)) {
    if (node_tail(eh)->et_checksum != ext4_ext_block_csum(inode_ref, eh)) {
      ext4_dbg(DEBUG_EXTENT, DBG_WARN "Extent block checksum failed.Blocknr: %lu\n",
               static_cast<unsigned long>(pblk));
      ext4_block_set(fs->bdev, bh);
      return EXT4_EIO;
    }
    ext4_bcache_set_flag(bh->buf, BC_VERIFIED);
  }
  return EXT4_EOK;
}

// Releases the node blocks a path holds. maxdepth is the highest index in the array, so levels not
// in use are visited too and skipped for want of a buffer. With keep_other set, the loop stops
// after level 0.
void ext4_ext_drop_refs(ext4_inode_ref* inode_ref, ext4_extent_path* path, bool keep_other) {
  if (!path) return;
  const int32_t n = keep_other ? 0 : path[0].maxdepth;
  for (int32_t i = 0; i <= n; i++) {
    put_node(inode_ref, &path[i].block);
    // Clearing the block makes a second call on the same path harmless. The header, index and
    // extent pointers are left as they were and must not be followed until the path is found
    // again.
    path[i].block = {};
  }
}

// Fills the path from the root to the leaf responsible for `block`. *orig_path may be null or an
// earlier path, whose references are dropped and whose array is used again if it is deep enough.
// On success the caller has to drop the references and free the array; on failure *orig_path is
// null and nothing is left to free.
int ext4_find_extent(ext4_inode_ref* inode_ref, uint32_t block, ext4_extent_path** orig_path) {
  ext4_extent_header* eh = root_header(inode_ref);
  ext4_extent_path* path = *orig_path;
  if (path) {
    ext4_ext_drop_refs(inode_ref, path, false);
    // The tree may have grown since the array was made, and a deeper descent would run past its
    // end.
    if (eh->depth > path[0].maxdepth) {
      free_path(path);
      *orig_path = path = nullptr;
    }
  }
  if (!root_valid(eh)) {
    ext4_dbg(DEBUG_EXTENT, "Bad extents B+ tree block: %s. Blocknr: %ld\n", "invalid root", 0L);
    free_path(path);
    *orig_path = nullptr;
    return EXT4_EIO;
  }
  const int32_t depth = eh->depth;
  if (!path) {
    // One element more than the present depth needs, so that the tree can grow by a level and keep
    // the array. For depth 0 that is two elements and a maxdepth of 1.
    path = static_cast<ext4_extent_path*>(
        ext4_user_calloc(static_cast<size_t>(depth) + 2, sizeof(ext4_extent_path)));
    if (!path) return EXT4_ENOMEM;
    path[0].maxdepth = depth + 1;
  } else {
    // The array's size is kept in its own first element, so it is saved across the clearing.
    const int32_t maxdepth = path[0].maxdepth;
    ext4_memset(path, 0, (static_cast<size_t>(maxdepth) + 1) * sizeof(ext4_extent_path));
    path[0].maxdepth = maxdepth;
  }

  path[0].header = eh;
  int32_t level = 0;
  // Here d is the depth of the node at path[level], counting down to the leaf at 0, and the child
  // is read with d - 1 as the depth it must have.
  for (int32_t d = depth; d > 0; d--, level++) {
    ext4_extent_path* p = &path[level];
    p->depth = d;
    p->extent = nullptr;
    binsearch_idx(p, block);
    p->p_block = ext4_idx_pblock(p->index);
    ext4_extent_path* child = &path[level + 1];
    int r = read_extent_tree_block(inode_ref, p->p_block, d - 1, &child->block);
    if (r != EXT4_EOK) {
      ext4_ext_drop_refs(inode_ref, path, false);
      free_path(path);
      *orig_path = nullptr;
      return r;
    }
    child->header = reinterpret_cast<ext4_extent_header*>(child->block.data);
  }
  ext4_extent_path* leaf = &path[level];
  leaf->depth = 0;
  leaf->index = nullptr;
  binsearch(leaf, block);
  // This is the first disk block of the extent, not the one that `block` maps to.
  if (leaf->extent) leaf->p_block = ext4_ext_pblock(leaf->extent);
  *orig_path = path;
  return EXT4_EOK;
}

// Picks the disk block a new mapping would have if the file were laid out in one run with the
// nearest extent. For an extent at logical 100 and disk 5000, block 110 gives 5010 and block 90
// gives 4990. An empty leaf in its own block gives that block as the goal, and an empty root falls
// back to the inode's goal.
uint64_t ext4_ext_find_goal(ext4_inode_ref* inode_ref, ext4_extent_path* path, uint32_t block) {
  if (path) {
    ext4_extent_path* leaf = &path[path_depth(path)];
    if (leaf->extent) {
      const uint64_t start = ext4_ext_pblock(leaf->extent);
      const uint32_t first = leaf->extent->first_block;
      return block > first ? start + (block - first) : start - (first - block);
    }
    if (leaf->block.buf) return leaf->block.lb_id;
  }
  return ext4_fs_inode_to_goal_block(inode_ref);
}

// Makes the index keys above a leaf follow a change of its first key. The path's extent must
// already point at the changed entry; if it is not the leaf's first, the keys above still hold.
int ext4_ext_correct_indexes(ext4_inode_ref* inode_ref, ext4_extent_path* path) {
  const int32_t depth = path_depth(path);
  ext4_extent_path* leaf = &path[depth];
  if (!leaf->extent) return EXT4_EIO;
  if (depth == 0 || leaf->extent != EXT_FIRST_EXTENT(leaf->header)) return EXT4_EOK;
  const uint32_t border = leaf->extent->first_block;
  int32_t k = depth - 1;
  path[k].index->first_block = border;
  mark_dirty(inode_ref, &path[k]);
  // Going on upwards is needed only while the entry just changed is the first of its node, since
  // only then has that node's own first key changed. If it is the second entry or later, the
  // levels above stay correct.
  while (k > 0 && path[k].index == EXT_FIRST_INDEX(path[k].header)) {
    k--;
    path[k].index->first_block = border;
    mark_dirty(inode_ref, &path[k]);
  }
  return EXT4_EOK;
}

namespace {

// True when `e` continues `x` both in the file and on disk, with the same written state and a
// joint length within the limit for that state. If x maps 10 to 14 at disk 1000, e must start at
// logical 15 and disk 1005.
bool can_append(const ext4_extent* x, const ext4_extent* e) {
  if (ext4_ext_is_unwritten(x) != ext4_ext_is_unwritten(e)) return false;
  const uint32_t xl = ext4_ext_get_actual_len(x), el = ext4_ext_get_actual_len(e);
  const uint32_t max =
      ext4_ext_is_unwritten(x) ? EXT4_EXT_UNWRITTEN_MAX_LEN : EXT4_EXT_INIT_MAX_LEN;
  // The sum is made in 64 bits because an extent ending at the last logical block would wrap to 0
  // in 32 and seem to touch block 0.
  return ext4_ext_pblock(x) + xl == ext4_ext_pblock(e) &&
         uint64_t{x->first_block} + xl == e->first_block && xl + el <= max;
}

// The mirror of can_append: `e` must end, in the file and on disk, right where `x` begins.
bool can_prepend(const ext4_extent* x, const ext4_extent* e) {
  if (ext4_ext_is_unwritten(x) != ext4_ext_is_unwritten(e)) return false;
  const uint32_t xl = ext4_ext_get_actual_len(x), el = ext4_ext_get_actual_len(e);
  const uint32_t max =
      ext4_ext_is_unwritten(x) ? EXT4_EXT_UNWRITTEN_MAX_LEN : EXT4_EXT_INIT_MAX_LEN;
  return ext4_ext_pblock(e) + el == ext4_ext_pblock(x) &&
         uint64_t{e->first_block} + el == x->first_block && xl + el <= max;
}

// Adds a level: the root's entries move to a new block, and the root becomes an index
// node with one entry pointing at it. The path is found again for `block`.
int grow_in_depth(ext4_inode_ref* inode_ref, ext4_extent_path** ppath, uint32_t block) {
  ext4_fs* fs = inode_ref->fs;
  ext4_extent_header* root = root_header(inode_ref);
  // Deeper trees would be refused by root_valid and would overrun the arrays in split_levels.
  if (root->depth >= EXT4_EXT_MAX_DEPTH) return EXT4_ENOSPC;
  const uint64_t goal = root->depth == 0 ? ext4_fs_inode_to_goal_block(inode_ref)
                                         : ext4_idx_pblock(EXT_FIRST_INDEX(root));
  uint64_t nblk;
  int r = ext4_balloc_alloc_block(inode_ref, goal, &nblk);
  if (r != EXT4_EOK) return r;
  ext4_block b;
  // No read is needed, as the whole block is filled in below.
  r = ext4_trans_block_get_noread(fs->bdev, &b, nblk);
  if (r != EXT4_EOK) {
    ext4_balloc_free_block(inode_ref, nblk);
    return r;
  }
  ext4_bcache_set_flag(b.buf, BC_NEW);
  ext4_bcache_set_flag(b.buf, BC_VERIFIED);  // made here: its checksum comes at its release
  const uint32_t bsize = ext4_sb_get_block_size(&fs->sb);
  ext4_memset(b.data, 0, bsize);
  constexpr size_t root_bytes = sizeof(uint32_t) * EXT4_INODE_BLOCKS;
  // The copy takes the header along, so magic, entry count and depth are right for the moved node.
  // Only its capacity has to change, from that of the inode's area to that of a block.
  ext4_memcpy(b.data, root, root_bytes);
  ext4_extent_header* neh = reinterpret_cast<ext4_extent_header*>(b.data);
  neh->max_entries_count = ext4_ext_space_block(&fs->sb);
  // Taken from the copy while the node is in hand; the root's slots are wiped below. The root is
  // full when this runs, so there is a first entry.
  const uint32_t first_key = node_first_key(neh);
  ext4_trans_set_block_dirty(b.buf);
  put_node(inode_ref, &b);

  ext4_memset(EXT_FIRST_INDEX(root), 0, root_bytes - sizeof(ext4_extent_header));
  root->entries_count = 1;
  root->max_entries_count = EXT4_EXT_ROOT_MAX_ENTRIES;
  // The moved node keeps the old depth, so the root must be one higher for the depth check on its
  // child to pass.
  root->depth = static_cast<uint16_t>(root->depth + 1);
  EXT_FIRST_INDEX(root)->first_block = first_key;
  ext4_idx_store_pblock(EXT_FIRST_INDEX(root), nblk);
  inode_ref->dirty = true;
  // The old path points at root slots that now mean something else.
  return ext4_find_extent(inode_ref, block, ppath);
}

// Splits the full levels below `at` (which has a free slot) right after the path's
// current entries and links the new nodes into level `at`.
int split_levels(ext4_inode_ref* inode_ref, ext4_extent_path* path, int32_t at,
                 const ext4_extent* newext) {
  ext4_fs* fs = inode_ref->fs;
  const int32_t depth = path_depth(path);
  // One new node is made for each level below `at`. With depth 2 and at 0 that is two: blocks[0]
  // for the leaf and blocks[1] for the index node above it.
  const int32_t n = depth - at;
  ext4_extent_path* leaf = &path[depth];
  ext4_extent* x = leaf->extent;
  if (!x || n < 1 || n > EXT4_EXT_MAX_DEPTH) return EXT4_EIO;
  // The first key of the new leaf. With extents at 10, 20 and 30 and x at 20, the border is 30 and
  // that extent moves. With x at 30 and a new extent at 40, nothing moves: the new leaf starts
  // empty with key 40, and the next look-up for 40 lands in it.
  const uint32_t border =
      x != last_extent(leaf->header) ? (x + 1)->first_block : newext->first_block;
  // Two index entries with the same key would leave one of the two subtrees out of reach of the
  // search.
  if (path[at].index->first_block == border) return EXT4_EIO;

  uint64_t blocks[EXT4_EXT_MAX_DEPTH];
  ext4_block bhs[EXT4_EXT_MAX_DEPTH] = {};
  const uint64_t goal = ext4_ext_find_goal(inode_ref, path, newext->first_block);
  int r = EXT4_EOK;
  int32_t got = 0;
  // The blocks and their buffers are obtained before any node is touched, so a failure up to here
  // can be undone by giving them back and the tree stays as it was.
  for (; got < n; got++) {
    r = ext4_balloc_alloc_block(inode_ref, goal, &blocks[got]);
    if (r != EXT4_EOK) break;
  }
  int32_t taken = 0;
  if (r == EXT4_EOK) {
    for (; taken < n; taken++) {
      r = ext4_trans_block_get_noread(fs->bdev, &bhs[taken], blocks[taken]);
      if (r != EXT4_EOK) break;
      ext4_bcache_set_flag(bhs[taken].buf, BC_NEW);
      ext4_bcache_set_flag(bhs[taken].buf, BC_VERIFIED);
    }
  }
  if (r != EXT4_EOK) {
    // `taken` counts the buffers held and `got` the blocks allocated; the two differ when the
    // failure came while getting buffers.
    for (int32_t i = 0; i < taken; i++) ext4_block_set(fs->bdev, &bhs[i]);
    for (int32_t i = 0; i < got; i++) ext4_balloc_free_block(inode_ref, blocks[i]);
    return r;
  }

  const uint32_t bsize = ext4_sb_get_block_size(&fs->sb);
  // Works from the leaf upwards, k being the depth of the new node, so that each index node can
  // name the block of the one made before it.
  for (int32_t k = 0; k < n; k++) {
    ext4_extent_path* node = &path[depth - k];
    ext4_extent_header* eh = node->header;
    ext4_memset(bhs[k].data, 0, bsize);
    ext4_extent_header* neh = reinterpret_cast<ext4_extent_header*>(bhs[k].data);
    neh->magic = EXT4_EXTENT_MAGIC;
    neh->max_entries_count = ext4_ext_space_block(&fs->sb);
    neh->depth = static_cast<uint16_t>(k);
    if (k == 0) {
      // The entries after x move. In a leaf of 340 with x in slot 100, counting from 0, 239 move
      // and 101 stay. The old slots are not wiped; lowering the count takes them out of use.
      const uint16_t m = static_cast<uint16_t>(last_extent(eh) - x);
      ext4_memcpy(EXT_FIRST_EXTENT(neh), x + 1, m * sizeof(ext4_extent));
      neh->entries_count = m;
      eh->entries_count = static_cast<uint16_t>(eh->entries_count - m);
    } else {
      // The new lower node comes first, followed by the entries to the right of the path's. The
      // path's own entry stays in the old node, so at most one less than a full node moves and the
      // added entry fits.
      ext4_extent_index* ix0 = EXT_FIRST_INDEX(neh);
      ix0->first_block = border;
      ext4_idx_store_pblock(ix0, blocks[k - 1]);
      const uint16_t m = static_cast<uint16_t>(last_index(eh) - node->index);
      ext4_memcpy(ix0 + 1, node->index + 1, m * sizeof(ext4_extent_index));
      neh->entries_count = static_cast<uint16_t>(1 + m);
      eh->entries_count = static_cast<uint16_t>(eh->entries_count - m);
    }
    mark_dirty(inode_ref, node);
    ext4_trans_set_block_dirty(bhs[k].buf);
  }

  ext4_extent_path* ins = &path[at];
  ext4_extent_header* eh = ins->header;
  // The link goes right after the path's entry, or before it when the border lies below that
  // entry's key, which keeps the node sorted.
  ext4_extent_index* pos = ins->index->first_block < border ? ins->index + 1 : ins->index;
  ext4_extent_index* end = EXT_FIRST_INDEX(eh) + eh->entries_count;
  // Relies on the free slot at this level; in a full node the shift would run over the tail.
  ext4_memmove(pos + 1, pos, static_cast<size_t>(end - pos) * sizeof(ext4_extent_index));
  pos->first_block = border;
  ext4_idx_store_pblock(pos, blocks[n - 1]);
  eh->entries_count++;
  mark_dirty(inode_ref, ins);
  // A new first key of this node is carried upwards.
  for (int32_t k = at; k > 0 && pos == EXT_FIRST_INDEX(path[k].header); k--) {
    path[k - 1].index->first_block = border;
    mark_dirty(inode_ref, &path[k - 1]);
    pos = path[k - 1].index;
  }
  for (int32_t k = 0; k < n; k++) put_node(inode_ref, &bhs[k]);
  return EXT4_EOK;
}

}  // namespace

// Adds a copy of `newext` to the tree. *ppath must have been found for its first block, and the
// range must lie in a hole, because only an equal start is caught here and not an overlap. The
// path may be replaced on the way, or be null after a failed look-up, so callers must go on with
// *ppath and not with an older copy.
int ext4_ext_insert_extent(ext4_inode_ref* inode_ref, ext4_extent_path** ppath, ext4_extent* newext,
                           int flags) {
  // Each round either inserts or restructures the tree so that the next round finds
  // room; a handful of rounds always suffices.
  for (int round = 0; round < 2 * EXT4_EXT_MAX_DEPTH + 4; round++) {
    ext4_extent_path* path = *ppath;
    const int32_t depth = path_depth(path);
    ext4_extent_path* leaf = &path[depth];
    ext4_extent_header* eh = leaf->header;
    ext4_extent* x = leaf->extent;

    if (x && x->first_block == newext->first_block) return EXT4_EIO;
    // Merging saves a slot: x at 10 with length 5 and a new block 15 right behind it on disk
    // become one extent of length 6. A split passes EXT4_EXT_NO_COMBINE, since its two halves
    // would otherwise be joined again.
    if (x && !(flags & EXT4_EXT_NO_COMBINE)) {
      const uint32_t len = ext4_ext_get_actual_len(x) + ext4_ext_get_actual_len(newext);
      if (can_append(x, newext)) {
        ext4_ext_set_len(x, len, ext4_ext_is_unwritten(x));
        mark_dirty(inode_ref, leaf);
        return EXT4_EOK;
      }
      // An x that starts after `newext` is the first entry of the leaf, because the search returns
      // a later one only if it starts at or before the block.
      if (can_prepend(x, newext)) {
        x->first_block = newext->first_block;
        ext4_ext_store_pblock(x, ext4_ext_pblock(newext));
        ext4_ext_set_len(x, len, ext4_ext_is_unwritten(x));
        mark_dirty(inode_ref, leaf);
        // The leaf's first key may have moved down: the indexes above must follow.
        return ext4_ext_correct_indexes(inode_ref, path);
      }
    }

    if (eh->entries_count < eh->max_entries_count) {
      ext4_extent* pos;
      if (!x)
        pos = EXT_FIRST_EXTENT(eh);
      else if (newext->first_block > x->first_block)
        pos = x + 1;
      else
        pos = x;
      ext4_extent* end = EXT_FIRST_EXTENT(eh) + eh->entries_count;
      ext4_memmove(pos + 1, pos, static_cast<size_t>(end - pos) * sizeof(ext4_extent));
      *pos = *newext;
      eh->entries_count++;
      // ext4_ext_correct_indexes reads the changed key through this pointer, so it has to be set
      // before the call.
      leaf->extent = pos;
      mark_dirty(inode_ref, leaf);
      if (pos == EXT_FIRST_EXTENT(eh)) return ext4_ext_correct_indexes(inode_ref, path);
      return EXT4_EOK;
    }

    // Looks for the lowest index level with a free slot, which is where a split can be linked in.
    // The result is -1 if the tree is full up to the root or the root is a leaf.
    int32_t at = depth - 1;
    while (at >= 0 && path[at].header->entries_count >= path[at].header->max_entries_count) at--;
    int r;
    if (at < 0) {
      const bool was_leaf = depth == 0;
      r = grow_in_depth(inode_ref, ppath, newext->first_block);
      if (r != EXT4_EOK) return r;
      // The entries of a leaf root now sit in a block with many more slots, so the next round
      // inserts without a split.
      if (was_leaf) continue;
      // The new root has one entry in use, so it can take the link.
      at = 0;
    }
    // Uses *ppath because growing the tree has found the path again, possibly in a new array.
    r = split_levels(inode_ref, *ppath, at, newext);
    if (r != EXT4_EOK) return r;
    // The split moved entries out of the nodes the path points into, so it is found again for the
    // next round.
    r = ext4_find_extent(inode_ref, newext->first_block, ppath);
    if (r != EXT4_EOK) return r;
  }
  return EXT4_EIO;
}

// Cuts the path's extent at `split`, the two flags giving the state of the first and second part.
// An extent at logical 100, disk 5000, length 10, split at 104, becomes 100 with length 4 at 5000
// and 104 with length 6 at 5004. `split` must lie inside the extent.
int ext4_ext_split_extent_at(ext4_inode_ref* inode_ref, ext4_extent_path** ppath, uint32_t split,
                             int split_flag) {
  ext4_extent_path* path = *ppath;
  const int32_t depth = path_depth(path);
  ext4_extent* ex = path[depth].extent;
  if (!ex) return EXT4_EIO;
  const uint32_t ee_block = ex->first_block;
  const uint32_t ee_len = ext4_ext_get_actual_len(ex);
  const uint64_t start = ext4_ext_pblock(ex);
  if (split < ee_block || split - ee_block >= ee_len) return EXT4_EINVAL;

  // With nothing in front of the split there is no first part, and the call just sets the state of
  // the whole extent from EXT4_EXT_MARK_UNWRIT2.
  if (split == ee_block) {
    const bool unwritten = split_flag & EXT4_EXT_MARK_UNWRIT2;
    // An unwritten extent may not be as long as an initialized one, so a full-length extent cannot
    // simply change state.
    if (unwritten && ee_len > EXT4_EXT_UNWRITTEN_MAX_LEN) return EXT4_EINVAL;
    ext4_ext_set_len(ex, ee_len, unwritten);
    mark_dirty(inode_ref, &path[depth]);
    return EXT4_EOK;
  }

  // The raw field, which carries the unwritten state as well as the length, so one assignment
  // restores both.
  const uint16_t orig_count = ex->block_count;
  // The first part is shortened before the second is inserted, so the two do not overlap in the
  // leaf.
  ext4_ext_set_len(ex, split - ee_block, split_flag & EXT4_EXT_MARK_UNWRIT1);
  mark_dirty(inode_ref, &path[depth]);

  ext4_extent newex = {};
  newex.first_block = split;
  ext4_ext_store_pblock(&newex, start + (split - ee_block));
  ext4_ext_set_len(&newex, ee_len - (split - ee_block), split_flag & EXT4_EXT_MARK_UNWRIT2);
  int r = ext4_ext_insert_extent(inode_ref, ppath, &newex, EXT4_EXT_NO_COMBINE);
  if (r != EXT4_EOK) {
    // The tree may have changed shape: find the first part again to restore it.
    if (*ppath && ext4_find_extent(inode_ref, ee_block, ppath) == EXT4_EOK) {
      ext4_extent* back = (*ppath)[path_depth(*ppath)].extent;
      // The length goes back only into the extent it was taken from; a different one found here is
      // left alone.
      if (back && back->first_block == ee_block) {
        back->block_count = orig_count;
        mark_dirty(inode_ref, &(*ppath)[path_depth(*ppath)]);
      }
    }
  }
  return r;
}

namespace {

// Writes zeros to disk blocks directly; the cached copies are dropped by the write.
int zero_blocks_direct(ext4_inode_ref* inode_ref, uint64_t first, uint32_t count) {
  ext4_fs* fs = inode_ref->fs;
  const uint32_t bsize = ext4_sb_get_block_size(&fs->sb);
  // The buffer is limited to 16 blocks and used over again: 40 blocks go out as 16, 16 and 8.
  const uint32_t chunk = EXT4_MIN(count, 16u);
  uint8_t* zero = static_cast<uint8_t*>(ext4_user_calloc(chunk, bsize));
  if (!zero) return EXT4_ENOMEM;
  int r = EXT4_EOK;
  while (count && r == EXT4_EOK) {
    const uint32_t n = EXT4_MIN(count, chunk);
    r = ext4_blocks_set_direct(fs->bdev, zero, first, n);
    first += n;
    count -= n;
  }
  ext4_user_free(zero);
  return r;
}

// Turns [b, b + count) of the path's unwritten extent into an initialized extent.
int convert_to_initialized(ext4_inode_ref* inode_ref, ext4_extent_path** ppath, uint32_t b,
                           uint32_t count) {
  // The range must lie inside the extent. Take 100 to 109: converting 104 to 109 takes one split
  // at 104, and converting 100 to 102 one split at 103. Converting 104 to 106 takes two, first at
  // 107 with both parts kept unwritten, then at 104. For the whole extent, the split at its start
  // just changes the state.
  ext4_extent* ex = (*ppath)[path_depth(*ppath)].extent;
  const uint32_t first = ex->first_block;
  const uint32_t len = ext4_ext_get_actual_len(ex);
  if (uint64_t{b} + count == uint64_t{first} + len)
    return ext4_ext_split_extent_at(inode_ref, ppath, b, EXT4_EXT_MARK_UNWRIT1);
  if (b != first) {
    int r = ext4_ext_split_extent_at(inode_ref, ppath, b + count,
                                     EXT4_EXT_MARK_UNWRIT1 | EXT4_EXT_MARK_UNWRIT2);
    if (r != EXT4_EOK) return r;
    // The first split may have left the path at the new right-hand part or in a reshaped tree,
    // while the second needs the part that contains `b`.
    r = ext4_find_extent(inode_ref, b, ppath);
    if (r != EXT4_EOK) return r;
    return ext4_ext_split_extent_at(inode_ref, ppath, b, EXT4_EXT_MARK_UNWRIT1);
  }
  return ext4_ext_split_extent_at(inode_ref, ppath, b + count, EXT4_EXT_MARK_UNWRIT2);
}

}  // namespace

// Maps `iblock` to a disk block and reports how many blocks follow on in one run, up to
// max_blocks. Without `create`, a hole gives block 0 and count 0. With it, a hole gets one block
// per call. On failure both outputs stay 0.
int ext4_extent_get_blocks(ext4_inode_ref* inode_ref, uint32_t iblock, uint32_t max_blocks,
                           uint64_t* result, bool create, uint32_t* blocks_count) {
  if (result) *result = 0;
  if (blocks_count) *blocks_count = 0;
  ext4_extent_path* path = nullptr;
  int r = ext4_find_extent(inode_ref, iblock, &path);
  if (r != EXT4_EOK) return r;

  uint64_t newblock = 0;
  uint32_t allocated = 0;
  ext4_extent* ex = path[path_depth(path)].extent;
  // Compares the distance from the start instead of the end of the extent, which could pass 32
  // bits.
  if (ex && iblock >= ex->first_block && iblock - ex->first_block < ext4_ext_get_actual_len(ex)) {
    const uint32_t off = iblock - ex->first_block;
    const uint32_t len = ext4_ext_get_actual_len(ex);
    const uint64_t start = ext4_ext_pblock(ex);
    // An extent pointing outside the volume would send file data onto metadata.
    if (!pblock_valid(inode_ref->fs, start, len)) {
      r = EXT4_EIO;
      goto cleanup;
    }
    newblock = start + off;
    // For an extent at 100 with length 10, iblock 104 and max_blocks 20, six blocks remain.
    allocated = EXT4_MIN(len - off, max_blocks);
    if (ext4_ext_is_unwritten(ex)) {
      if (!create) {
        // Block 0 tells the caller there is no data to read, while the count still gives the
        // length of the run.
        newblock = 0;
      } else {
        // Zeros go to disk before the extent is marked initialized. The other way round, a failure
        // in between would show the old contents of those blocks as file data.
        r = zero_blocks_direct(inode_ref, newblock, allocated);
        if (r == EXT4_EOK) r = convert_to_initialized(inode_ref, &path, iblock, allocated);
        if (r != EXT4_EOK) goto cleanup;
      }
    }
  } else if (create) {
    const uint64_t goal = ext4_ext_find_goal(inode_ref, path, iblock);
    r = ext4_balloc_alloc_block(inode_ref, goal, &newblock);
    if (r != EXT4_EOK) goto cleanup;
    ext4_extent newex = {};
    newex.first_block = iblock;
    ext4_ext_store_pblock(&newex, newblock);
    ext4_ext_set_len(&newex, 1, false);
    // Flags of 0 allow merging, so a file written in order keeps extending one extent where the
    // allocator gives neighbouring blocks.
    r = ext4_ext_insert_extent(inode_ref, &path, &newex, 0);
    if (r != EXT4_EOK) {
      // Nothing in the tree refers to the block, so it would be lost to the volume if it were not
      // given back.
      ext4_balloc_free_block(inode_ref, newblock);
      newblock = 0;
      goto cleanup;
    }
    allocated = max_blocks ? 1 : 0;
  }
  if (result) *result = newblock;
  if (blocks_count) *blocks_count = allocated;

cleanup:
  // The path is null here if a look-up inside an insertion or conversion failed, as that has
  // already released it.
  if (path) {
    ext4_ext_drop_refs(inode_ref, path, false);
    free_path(path);
  }
  return r;
}

namespace {

// The first logical block mapped after the hole at `iblock` that `path` leads to (2^32 when
// none).
uint64_t next_mapped(ext4_extent_path* path, uint32_t iblock) {
  const int32_t depth = path_depth(path);
  ext4_extent_path* leaf = &path[depth];
  // The leaf is asked first: with extents starting at 10 and 50 and a hole at 30, the answer is
  // 50.
  if (leaf->extent) {
    if (leaf->extent->first_block > iblock) return leaf->extent->first_block;
    if (leaf->extent != last_extent(leaf->header)) return (leaf->extent + 1)->first_block;
  }
  // When the leaf has nothing further right, the next key in the nearest index node above that has
  // one marks where the following leaf begins.
  for (int32_t k = depth - 1; k >= 0; k--) {
    ext4_extent_index* ix = path[k].index;
    if (!ix) continue;
    if (ix->first_block > iblock) return ix->first_block;
    if (ix != last_index(path[k].header)) return (ix + 1)->first_block;
  }
  // One past the highest 32-bit logical block, which is why the result is 64 bits wide.
  return uint64_t{1} << 32;
}

}  // namespace

// Allocates up to `max` disk blocks in one run for the hole at `iblock` and maps them as written,
// without zeroing them. If the block is already mapped or preallocated, the call succeeds with a
// count of 0.
int ext4_extent_fill_hole(ext4_inode_ref* inode_ref, uint32_t iblock, uint32_t max,
                          uint64_t* result, uint32_t* count) {
  *result = 0;
  *count = 0;
  ext4_extent_path* path = nullptr;
  int r = ext4_find_extent(inode_ref, iblock, &path);
  if (r != EXT4_EOK) return r;
  ext4_extent* ex = path[path_depth(path)].extent;
  const uint64_t limit = next_mapped(path, iblock);
  if (ex && iblock >= ex->first_block && iblock - ex->first_block < ext4_ext_get_actual_len(ex)) {
    // Mapped (or preallocated): not a hole.
  } else if (limit <= iblock) {
    // The next mapping cannot start at or before a block in the hole unless the keys are out of
    // order, so the tree is treated as damaged.
    r = EXT4_EIO;
  } else {
    // Keeps the new extent from overlapping the next one: for a hole at 30, a mapping at 50 and
    // max 64, 20 blocks are asked for.
    if (limit - iblock < max) max = uint32_t(limit - iblock);
    const uint64_t goal = ext4_ext_find_goal(inode_ref, path, iblock);
    uint64_t first = 0;
    uint32_t got = 0;
    r = ext4_balloc_alloc_blocks(inode_ref, goal, max, &first, &got);
    if (r == EXT4_EOK) {
      ext4_extent newex = {};
      newex.first_block = iblock;
      ext4_ext_store_pblock(&newex, first);
      // The allocator may return fewer blocks than asked, so the extent takes the length from
      // `got`.
      ext4_ext_set_len(&newex, got, false);
      r = ext4_ext_insert_extent(inode_ref, &path, &newex, 0);
      if (r != EXT4_EOK) {
        ext4_balloc_free_blocks(inode_ref, first, got);
      } else {
        *result = first;
        *count = got;
      }
    }
  }
  if (path) {
    ext4_ext_drop_refs(inode_ref, path, false);
    free_path(path);
  }
  return r;
}

// ---- Removal ------------------------------------------------------------------------

namespace {

struct RemoveCtx {
  ext4_inode_ref* inode_ref;
  // Both ends of the range are inclusive, so the last logical block can be named in 32 bits.
  uint32_t from;
  uint32_t to;
  uint64_t end;  // logical blocks the file's size covers
  int err;       // the first error; the removal goes on after it
};

// Later errors are dropped, so the caller sees what went wrong first.
void note(RemoveCtx* c, int r) {
  if (r != EXT4_EOK && c->err == EXT4_EOK) c->err = r;
}

// A count of 0 is normal here: free_mapped produces it for a written run wholly past the end of
// the file.
void free_run(RemoveCtx* c, uint64_t start, uint32_t count) {
  if (count) note(c, ext4_balloc_free_blocks(c->inode_ref, start, count));
}

// Frees the disk blocks of the removed logical blocks [lblk, lblk + count) of one extent.
// Written blocks past the end of the file are taken out of the map but not freed: a file's
// written blocks end at its size, so such blocks are damage (a length grown by a flipped
// bit reaches into the blocks of the files after it), and they at worst leak. Unwritten
// ones past the end are preallocations and are freed.
void free_mapped(RemoveCtx* c, uint64_t lblk, uint64_t start, uint32_t count, bool unwritten) {
  // With an end of 10, a written run of 5 at block 8 is cut to 2 freed blocks, and one at block 12
  // to none.
  if (!unwritten && lblk + count > c->end) count = lblk >= c->end ? 0 : uint32_t(c->end - lblk);
  free_run(c, start, count);
}

// Removes the mapping of [from, to] from one node and its subtree. `modified` tells
// whether the node changed.
void remove_in_node(RemoveCtx* c, ext4_extent_header* eh, bool* modified);

// Keeps the surviving entries by writing them back at `out`, which does not pass `i`, so no entry
// is overwritten before it has been read.
void remove_in_leaf(RemoveCtx* c, ext4_extent_header* eh, bool* modified) {
  ext4_extent* ex = EXT_FIRST_EXTENT(eh);
  const uint16_t n = eh->entries_count;
  uint16_t out = 0;
  for (uint16_t i = 0; i < n; i++) {
    ext4_extent e = ex[i];
    const uint32_t first = e.first_block;
    const uint32_t len = ext4_ext_get_actual_len(&e);
    // The last block of the extent, inclusive like `to`, and in 64 bits so that an extent at the
    // top of the range does not wrap.
    const uint64_t end = uint64_t{first} + len - 1;
    const uint64_t start = ext4_ext_pblock(&e);
    const bool unwritten = ext4_ext_is_unwritten(&e);
    if (len == 0 || first > c->to || end < c->from) {
      ex[out++] = e;
      continue;
    }
    *modified = true;
    if (first < c->from) {
      if (end > c->to) {
        // A hole inside one extent: the engine never punches holes.
        note(c, EXT4_ENOTSUP);
        ex[out++] = e;
        continue;
      }
      // The tail goes: for 100 to 109 at disk 5000 and a `from` of 104, four blocks stay and the
      // six from 5004 are released.
      const uint32_t keep = c->from - first;
      free_mapped(c, c->from, start + keep, len - keep, unwritten);
      ext4_ext_set_len(&e, keep, unwritten);
      ex[out++] = e;
    } else if (end > c->to) {
      // The head goes: for the same extent and a `to` of 103, four blocks are released and the
      // rest starts at logical 104, disk 5004, with length 6.
      const uint32_t cut = c->to - first + 1;
      free_mapped(c, first, start, cut, unwritten);
      e.first_block = c->to + 1;
      ext4_ext_store_pblock(&e, start + cut);
      ext4_ext_set_len(&e, len - cut, unwritten);
      ex[out++] = e;
    } else {
      free_mapped(c, first, start, len, unwritten);
    }
  }
  eh->entries_count = out;
}

// Visits the children whose range meets [from, to] and compacts the entries as remove_in_leaf
// does. Setting `modified` tells the caller to mark this node dirty.
void remove_in_index(RemoveCtx* c, ext4_extent_header* eh, bool* modified) {
  ext4_fs* fs = c->inode_ref->fs;
  ext4_extent_index* ix = EXT_FIRST_INDEX(eh);
  const uint16_t n = eh->entries_count;
  uint16_t out = 0;
  for (uint16_t i = 0; i < n; i++) {
    ext4_extent_index e = ix[i];
    // A child covers the blocks up to the next entry's key, and the last one is taken to reach
    // 2^32. Slot i + 1 still holds its old value here, since writes go no further than slot i.
    const uint64_t next_key = i + 1 < n ? ix[i + 1].first_block : uint64_t{1} << 32;
    if (e.first_block > c->to || next_key <= c->from) {
      ix[out++] = e;
      continue;
    }
    ext4_block child;
    int r = read_extent_tree_block(c->inode_ref, ext4_idx_pblock(&e), eh->depth - 1, &child);
    if (r != EXT4_EOK) {
      note(c, r);
      // A child that cannot be read keeps its entry, and none of the blocks below it are freed on
      // the strength of bad contents.
      ix[out++] = e;
      continue;
    }
    ext4_extent_header* ceh = reinterpret_cast<ext4_extent_header*>(child.data);
    bool cm = false;
    remove_in_node(c, ceh, &cm);
    if (ceh->entries_count == 0) {
      // The emptied node goes; its cached copy is dropped with the free.
      ext4_block_set(fs->bdev, &child);
      // Goes to free_run directly, because a node's block is not file data and the file's size
      // says nothing about it.
      free_run(c, ext4_idx_pblock(&e), 1);
      *modified = true;
      continue;
    }
    if (cm) {
      ext4_trans_set_block_dirty(child.buf);
      // Removing the front of a child raises its first key, say from 100 to 104. The entry here
      // follows, and `modified` lets the level above make the same check on this node.
      const uint32_t key = node_first_key(ceh);
      if (key != e.first_block) {
        e.first_block = key;
        *modified = true;
      }
    }
    // Comes after the last change to the child, because the release computes its checksum.
    put_node(c->inode_ref, &child);
    ix[out++] = e;
  }
  eh->entries_count = out;
}

// The recursion is bounded: the root's depth is limited and read_extent_tree_block makes each
// child one level lower.
void remove_in_node(RemoveCtx* c, ext4_extent_header* eh, bool* modified) {
  if (eh->depth == 0)
    remove_in_leaf(c, eh, modified);
  else
    remove_in_index(c, eh, modified);
}

}  // namespace

// Unmaps the logical blocks `from` to `to`, both included, and frees their disk blocks; `end` is
// the number of blocks the file's size covers. An error on one part does not stop the rest, so the
// tree may have changed even when an error is returned.
int ext4_extent_remove_space(ext4_inode_ref* inode_ref, uint32_t from, uint32_t to, uint64_t end) {
  if (from > to) return EXT4_EINVAL;
  ext4_extent_header* root = root_header(inode_ref);
  if (!root_valid(root)) return EXT4_EIO;
  if (root->entries_count == 0) return EXT4_EOK;
  RemoveCtx c{inode_ref, from, to, end, EXT4_EOK};
  bool modified = false;
  remove_in_node(&c, root, &modified);
  // A root that lost its last entry becomes a leaf again. With its old depth it would be an index
  // node without entries, which root_valid refuses.
  if (root->entries_count == 0) {
    root->depth = 0;
    root->max_entries_count = EXT4_EXT_ROOT_MAX_ENTRIES;
    modified = true;
  }
  if (modified) inode_ref->dirty = true;
  return c.err;
}
