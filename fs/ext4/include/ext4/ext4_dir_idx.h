// The hashed directory index (htree): lookup through the index, insertion with index
// and leaf splits, and index-block checksums. An index is used and kept up to date but
// never created or shrunk here.
#pragma once

#include <cstdint>

#include "ext4/ext4_dir.h"
#include "ext4/ext4_fs.h"

// The index is unusable; the directory code falls back to linear access.
#define EXT4_ERR_BAD_DX_DIR (-25000)

struct ext4_dir_idx_climit {
  uint16_t limit;
  uint16_t count;
};

struct ext4_dir_idx_dot_en {
  uint32_t inode;
  uint16_t entry_length;
  uint8_t name_length;
  uint8_t inode_type;
  uint8_t name[4];
};

struct ext4_dir_idx_rinfo {
  uint32_t reserved_zero;
  uint8_t hash_version;
  uint8_t info_length;
  uint8_t indirect_levels;
  uint8_t unused_flags;
};

struct ext4_dir_idx_entry {
  uint32_t hash;
  uint32_t block;  // a logical block of the directory
};

// Logical block 0 of an indexed directory; the entries follow at byte 32, the first
// one's hash slot holding the count and limit.
struct ext4_dir_idx_root {
  ext4_dir_idx_dot_en dots[2];
  ext4_dir_idx_rinfo info;
};
static_assert(sizeof(ext4_dir_idx_root) == 32);

struct ext4_fake_dir_entry {
  uint32_t inode;
  uint16_t entry_length;
  uint8_t name_length;
  uint8_t inode_type;
};

// A lower index block: an unused entry over the whole block, then the entries.
struct ext4_dir_idx_node {
  ext4_fake_dir_entry fake;
};
static_assert(sizeof(ext4_dir_idx_node) == 8);

struct ext4_dir_idx_tail {
  uint32_t reserved;
  uint32_t checksum;
};

struct ext4_hash_info {
  uint32_t hash;
  uint32_t minor_hash;
  uint32_t hash_version;
  const uint32_t* seed;
};

// One level of an index path.
struct ext4_dir_idx_block {
  ext4_block b;
  ext4_dir_idx_entry* entries;
  ext4_dir_idx_entry* position;
};

struct ext4_dx_sort_entry {
  uint32_t hash;
  uint32_t rec_len;
  void* dentry;
};

int ext4_dir_dx_find_entry(ext4_dir_search_result* result, ext4_inode_ref* inode_ref,
                           uint32_t name_len, const char* name);
int ext4_dir_dx_add_entry(ext4_inode_ref* parent, ext4_inode_ref* child, const char* name,
                          uint32_t name_len);
// Turns a linear directory of one full block into an indexed one: block 0 becomes the
// index root and its entries move to two new leaves split by hash (as the kernel's
// directories grow). EXT4_ENOTSUP when the volume has no directory index, the default hash
// is unknown or the block holds fewer than two names; nothing changes on any failure
// before the new blocks are written.
int ext4_dir_dx_index_linear(ext4_inode_ref* dir);

// Whether an indexed directory names `ino` in the places a directory-index split cut short
// by a power cut can have left a second name for `name`: the leaf covering its hash, the
// leaves beside it, and every block no index entry names. 0 with `found`, bad-index when
// the index cannot say (the caller then looks everywhere), or an error.
int ext4_dir_dx_names_inode(ext4_inode_ref* dir, const char* name, uint32_t name_len, uint32_t ino,
                            bool* found);

// Completes on the disk's blocks a directory-index change that a power cut left half
// written (see ext4_split_note); run at mount, before any look-up. A change whose new block
// the directory's map does not name is left (it never happened); an index that cannot be
// mended this way answers bad-index.
int ext4_dir_dx_mend(ext4_fs* fs, const ext4_split_note* note);

int ext4_dir_hinfo_init(ext4_hash_info* hinfo, ext4_block* root_block, const ext4_sblock* sb,
                        uint32_t name_len, const char* name);
int ext4_dir_dx_get_leaf(ext4_hash_info* hinfo, ext4_inode_ref* inode_ref, ext4_block* root_block,
                         ext4_dir_idx_block** dx_block, ext4_dir_idx_block* dx_blocks);
int ext4_dir_dx_insert_entry(ext4_inode_ref* inode_ref, ext4_dir_idx_block* index_block,
                             uint32_t hash, uint32_t iblock);

bool ext4_dir_dx_csum_verify(ext4_inode_ref* inode_ref, void* block_data);
void ext4_dir_set_dx_csum(ext4_inode_ref* inode_ref, void* block_data);
uint32_t ext4_dir_dx_checksum(ext4_inode_ref* inode_ref, void* block_data, uint32_t count_offset,
                              uint32_t count, ext4_dir_idx_tail* t);
// The expected limits of the root and of a lower node.
uint16_t ext4_dir_dx_root_limit(const ext4_sblock* sb);
uint16_t ext4_dir_dx_node_limit(const ext4_sblock* sb);

int ext4_dir_dx_entry_comparator(const void* arg1, const void* arg2);
