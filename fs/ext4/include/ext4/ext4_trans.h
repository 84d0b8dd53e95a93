// The transaction shim: every engine module takes and marks metadata blocks through
// these. No journal is ever opened, so marking dirty goes straight to the cache and
// revoking does nothing.
#pragma once

#include <cstdint>

#include "ext4/ext4_blockdev.h"

int ext4_trans_block_get(ext4_blockdev* bdev, ext4_block* b, uint64_t lba);
int ext4_trans_block_get_noread(ext4_blockdev* bdev, ext4_block* b, uint64_t lba);
int ext4_trans_set_block_dirty(ext4_buf* buf);
int ext4_trans_try_revoke_block(ext4_blockdev* bdev, uint64_t lba);
