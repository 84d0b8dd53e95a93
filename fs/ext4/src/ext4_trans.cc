/*
 * Passes block gets straight to the block layer and dirty marks to the block cache, keeping no
 * transaction state; a revoke does nothing but report success.
 */
#include "ext4/ext4_trans.h"

#include "ext4/ext4_bcache.h"
#include "ext4/ext4_errno.h"

int ext4_trans_block_get(ext4_blockdev* bdev, ext4_block* b, uint64_t lba) {
  return ext4_block_get(bdev, b, lba);
}

int ext4_trans_block_get_noread(ext4_blockdev* bdev, ext4_block* b, uint64_t lba) {
  return ext4_block_get_noread(bdev, b, lba);
}

int ext4_trans_set_block_dirty(ext4_buf* buf) {
  ext4_bcache_set_dirty(buf);
  return EXT4_EOK;
}

int ext4_trans_try_revoke_block(ext4_blockdev* bdev, uint64_t lba) { return EXT4_EOK; }
