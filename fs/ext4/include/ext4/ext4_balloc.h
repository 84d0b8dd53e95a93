// Block allocation through the group block bitmaps.
#pragma once

#include <cstdint>

#include "ext4/ext4_fs.h"

int ext4_balloc_alloc_block(ext4_inode_ref* inode_ref, uint64_t goal, uint64_t* baddr);
// The most blocks ext4_balloc_alloc_blocks takes at once.
constexpr uint32_t kMaxRunBlocks = 128;
// As ext4_balloc_alloc_block, and up to `max` blocks in all right after the first one found
// where they are free (*count of them, at least 1 on success, consecutive on the disk).
int ext4_balloc_alloc_blocks(ext4_inode_ref* inode_ref, uint64_t goal, uint32_t max,
                             uint64_t* baddr, uint32_t* count);
int ext4_balloc_free_block(ext4_inode_ref* inode_ref, uint64_t baddr);
// Frees a run of the inode's blocks (held back while the volume defers frees).
int ext4_balloc_free_blocks(ext4_inode_ref* inode_ref, uint64_t first, uint32_t count);
// Clears a run in the bitmaps and counts at once (a held-back free being applied).
int ext4_balloc_release_blocks(ext4_fs* fs, uint64_t first, uint32_t count);

uint32_t ext4_balloc_bitmap_csum(const ext4_sblock* sb, const void* bitmap);
void ext4_balloc_set_bitmap_csum(const ext4_sblock* sb, ext4_bgroup* bg, const void* bitmap);
bool ext4_balloc_verify_bitmap_csum(const ext4_sblock* sb, const ext4_bgroup* bg,
                                    const void* bitmap);
