// Directories: iteration, lookup, insertion and removal of entries in leaf blocks, and
// the leaf-block checksums. Indexed directories go through the hashed index first.
#pragma once

#include <cstdint>

#include "ext4/ext4_fs.h"
#include "ext4/ext4_types.h"

// A directory entry; the name (not terminated) follows the 8-byte head.
struct ext4_dir_en {
  uint32_t inode;
  uint16_t entry_len;
  uint8_t name_len;
  union {
    uint8_t name_length_high;  // revision 0 volumes below minor revision 5
    uint8_t inode_type;        // every other volume
  } in;
};
static_assert(sizeof(ext4_dir_en) == 8);

// The 12-byte tail of a leaf block on metadata_csum volumes.
struct ext4_dir_entry_tail {
  uint32_t reserved_zero1;
  uint16_t rec_len;
  uint8_t reserved_zero2;
  uint8_t reserved_ft;
  uint32_t checksum;
};
static_assert(sizeof(ext4_dir_entry_tail) == 12);

#define EXT4_DIRENTRY_DIR_CSUM 0xDE
#define EXT4_DIR_ENTRY_OFFSET_TERM 8  // the head of an entry

struct ext4_dir_iter {
  ext4_inode_ref* inode_ref;
  ext4_block curr_blk;
  uint64_t curr_off;
  ext4_dir_en* curr;
};

struct ext4_dir_search_result {
  ext4_block block;
  ext4_dir_en* dentry;
};

static inline uint8_t* ext4_dir_en_get_name(ext4_dir_en* de) {
  return reinterpret_cast<uint8_t*>(de) + sizeof(ext4_dir_en);
}
uint16_t ext4_dir_en_get_name_len(const ext4_sblock* sb, const ext4_dir_en* de);
void ext4_dir_en_set_name_len(const ext4_sblock* sb, ext4_dir_en* de, uint16_t len);
uint8_t ext4_dir_en_get_inode_type(const ext4_sblock* sb, const ext4_dir_en* de);
void ext4_dir_en_set_inode_type(const ext4_sblock* sb, ext4_dir_en* de, uint8_t type);
// 8 + name length rounded up to a multiple of 4.
static inline uint32_t ext4_dir_en_space(uint32_t name_len) { return (8 + name_len + 3) & ~3u; }

int ext4_dir_iterator_init(ext4_dir_iter* it, ext4_inode_ref* inode_ref, uint64_t pos);
int ext4_dir_iterator_next(ext4_dir_iter* it);
int ext4_dir_iterator_fini(ext4_dir_iter* it);

int ext4_dir_find_entry(ext4_dir_search_result* result, ext4_inode_ref* parent, const char* name,
                        uint32_t name_len);
int ext4_dir_add_entry(ext4_inode_ref* parent, const char* name, uint32_t name_len,
                       ext4_inode_ref* child);
int ext4_dir_remove_entry(ext4_inode_ref* parent, const char* name, uint32_t name_len);
int ext4_dir_destroy_result(ext4_inode_ref* parent, ext4_dir_search_result* result);

void ext4_dir_write_entry(const ext4_sblock* sb, ext4_dir_en* en, uint16_t entry_len,
                          ext4_inode_ref* child, const char* name, uint32_t name_len);
int ext4_dir_try_insert_entry(const ext4_sblock* sb, ext4_inode_ref* inode_ref, ext4_block* dst_blk,
                              ext4_inode_ref* child, const char* name, uint32_t name_len);
int ext4_dir_find_in_block(ext4_block* block, const ext4_sblock* sb, uint32_t name_len,
                           const char* name, ext4_dir_en** res_entry);

// The leaf tail of a block, or none when the block has no well-formed tail.
ext4_dir_entry_tail* ext4_dir_get_tail(ext4_inode_ref* inode_ref, ext4_dir_en* de);
bool ext4_dir_csum_verify(ext4_inode_ref* inode_ref, ext4_dir_en* dirent);
void ext4_dir_set_csum(ext4_inode_ref* inode_ref, ext4_dir_en* dirent);
void ext4_dir_init_entry_tail(ext4_dir_entry_tail* t);
// Whether the hashed index is used for this directory.
bool ext4_dir_is_indexed(ext4_inode_ref* inode_ref);
