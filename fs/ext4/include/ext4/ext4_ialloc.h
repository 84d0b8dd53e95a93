// Inode-number allocation through the group inode bitmaps.
#pragma once

#include <cstdint>

#include "ext4/ext4_fs.h"

int ext4_ialloc_alloc_inode(ext4_fs* fs, uint32_t* index, bool is_dir);
// Frees an inode number (held back while the volume defers frees).
int ext4_ialloc_free_inode(ext4_fs* fs, uint32_t index, bool is_dir);
// Clears the inode's bit and counts at once (a held-back free being applied).
int ext4_ialloc_release_inode(ext4_fs* fs, uint32_t index, bool is_dir);

uint32_t ext4_ialloc_bitmap_csum(const ext4_sblock* sb, const void* bitmap);
void ext4_ialloc_set_bitmap_csum(const ext4_sblock* sb, ext4_bgroup* bg, const void* bitmap);
bool ext4_ialloc_verify_bitmap_csum(const ext4_sblock* sb, const ext4_bgroup* bg,
                                    const void* bitmap);
