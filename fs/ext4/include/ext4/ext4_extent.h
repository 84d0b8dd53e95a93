// The extent tree of extent-mapped files and directories: lookup, single-block mapping
// with allocation, conversion of unwritten extents, and removal to the end of a file.
#pragma once

#include <cstdint>

#include "ext4/ext4_fs.h"
#include "ext4/ext4_types.h"

// An extent of at most this many blocks is initialized; a larger `block_count` is an
// unwritten extent of `block_count` - 32768 blocks.
#define EXT4_EXT_INIT_MAX_LEN 32768u
#define EXT4_EXT_UNWRITTEN_MAX_LEN (EXT4_EXT_INIT_MAX_LEN - 1)
// Entries of the root inside the inode's 60-byte `blocks`.
#define EXT4_EXT_ROOT_MAX_ENTRIES 4
// The deepest tree the engine reads or builds (the root plus five levels of blocks).
#define EXT4_EXT_MAX_DEPTH 5

// Flags of splits and insertions.
#define EXT4_EXT_MARK_UNWRIT1 0x02  // the first part is unwritten
#define EXT4_EXT_MARK_UNWRIT2 0x04  // the second part is unwritten
#define EXT4_EXT_NO_COMBINE 0x20    // never merge with a neighbour

// One level of a path from the root (level 0) down to a leaf.
struct ext4_extent_path {
  uint64_t p_block;  // the disk block this level's current entry points at
  ext4_block block;  // the node's block; empty for the root
  int32_t depth;     // the node's depth (0 for a leaf)
  int32_t maxdepth;  // entry 0 only: the deepest tree the path can hold
  ext4_extent_header* header;
  ext4_extent_index* index;
  ext4_extent* extent;
};

// Extent field helpers.
static inline uint64_t ext4_ext_pblock(const ext4_extent* ex) {
  return (static_cast<uint64_t>(ex->start_hi) << 32) | ex->start_lo;
}
static inline void ext4_ext_store_pblock(ext4_extent* ex, uint64_t pb) {
  ex->start_lo = static_cast<uint32_t>(pb);
  ex->start_hi = static_cast<uint16_t>(pb >> 32);
}
static inline uint64_t ext4_idx_pblock(const ext4_extent_index* ix) {
  return (static_cast<uint64_t>(ix->leaf_hi) << 32) | ix->leaf_lo;
}
static inline void ext4_idx_store_pblock(ext4_extent_index* ix, uint64_t pb) {
  ix->leaf_lo = static_cast<uint32_t>(pb);
  ix->leaf_hi = static_cast<uint16_t>(pb >> 32);
}
static inline bool ext4_ext_is_unwritten(const ext4_extent* ex) {
  return ex->block_count > EXT4_EXT_INIT_MAX_LEN;
}
static inline uint32_t ext4_ext_get_actual_len(const ext4_extent* ex) {
  return ex->block_count <= EXT4_EXT_INIT_MAX_LEN ? ex->block_count
                                                  : ex->block_count - EXT4_EXT_INIT_MAX_LEN;
}
// Sets the length with the given state; `len` must fit the state's maximum.
static inline void ext4_ext_set_len(ext4_extent* ex, uint32_t len, bool unwritten) {
  ex->block_count = static_cast<uint16_t>(unwritten ? len + EXT4_EXT_INIT_MAX_LEN : len);
}
static inline ext4_extent* EXT_FIRST_EXTENT(ext4_extent_header* h) {
  return reinterpret_cast<ext4_extent*>(h + 1);
}
static inline ext4_extent_index* EXT_FIRST_INDEX(ext4_extent_header* h) {
  return reinterpret_cast<ext4_extent_index*>(h + 1);
}

void ext4_extent_tree_init(ext4_inode_ref* inode_ref);
int ext4_extent_get_blocks(ext4_inode_ref* inode_ref, uint32_t iblock, uint32_t max_blocks,
                           uint64_t* result, bool create, uint32_t* blocks_count);
// See ext4_fs_fill_hole.
int ext4_extent_fill_hole(ext4_inode_ref* inode_ref, uint32_t iblock, uint32_t max,
                          uint64_t* result, uint32_t* count);
// Unmaps logical blocks [from, to] and frees their disk blocks, except written ones at or
// past `end` (the blocks the file's size covers), which are damage and left allocated.
int ext4_extent_remove_space(ext4_inode_ref* inode_ref, uint32_t from, uint32_t to, uint64_t end);

int ext4_find_extent(ext4_inode_ref* inode_ref, uint32_t block, ext4_extent_path** orig_path);
int ext4_ext_insert_extent(ext4_inode_ref* inode_ref, ext4_extent_path** ppath, ext4_extent* newext,
                           int flags);
int ext4_ext_split_extent_at(ext4_inode_ref* inode_ref, ext4_extent_path** ppath, uint32_t split,
                             int split_flag);
int ext4_ext_correct_indexes(ext4_inode_ref* inode_ref, ext4_extent_path* path);
uint64_t ext4_ext_find_goal(ext4_inode_ref* inode_ref, ext4_extent_path* path, uint32_t block);
uint32_t ext4_ext_block_csum(ext4_inode_ref* inode_ref, ext4_extent_header* eh);
void ext4_ext_drop_refs(ext4_inode_ref* inode_ref, ext4_extent_path* path, bool keep_other);
int read_extent_tree_block(ext4_inode_ref* inode_ref, uint64_t pblk, int32_t depth, ext4_block* bh);
// Entries a node block holds: (block size - 12) / 12.
uint16_t ext4_ext_space_block(const ext4_sblock* sb);
