// The engine's block device: logical blocks of the file-system block size over a device
// of physical blocks, taken through the block cache or transferred directly.
#pragma once

#include <cstdint>

struct ext4_blockdev;
struct ext4_bcache;
struct ext4_buf;
struct ext4_fs;

// Filled by whoever supplies the disk (the kernel binding, or a host test device).
struct ext4_blockdev_iface {
  int (*open)(ext4_blockdev* bdev);
  int (*bread)(ext4_blockdev* bdev, void* buf, uint64_t blk_id, uint32_t blk_cnt);
  int (*bwrite)(ext4_blockdev* bdev, const void* buf, uint64_t blk_id, uint32_t blk_cnt);
  int (*close)(ext4_blockdev* bdev);
  int (*lock)(ext4_blockdev* bdev);    // optional
  int (*unlock)(ext4_blockdev* bdev);  // optional
  uint32_t ph_bsize;                   // physical block size in bytes
  uint64_t ph_bcnt;                    // physical block count, set by `open`
  uint8_t* ph_bbuf;                    // bounce buffer of one physical block
  uint32_t ph_refctr;
  uint32_t bread_ctr;
  uint32_t bwrite_ctr;
  void* p_user;
};

struct ext4_blockdev {
  ext4_blockdev_iface* bdif;
  uint64_t part_offset;  // bytes
  uint64_t part_size;    // bytes
  ext4_bcache* bc;
  uint32_t lg_bsize;
  uint64_t lg_bcnt;
  uint32_t cache_write_back;
  ext4_fs* fs;
  void* journal;
};

// A block held by a caller.
struct ext4_block {
  uint64_t lb_id;
  ext4_buf* buf;
  uint8_t* data;
};

int ext4_block_init(ext4_blockdev* bdev);
int ext4_block_fini(ext4_blockdev* bdev);
int ext4_block_bind_bcache(ext4_blockdev* bdev, ext4_bcache* bc);
int ext4_block_set_lb_size(ext4_blockdev* bdev, uint32_t lb_bsize);

int ext4_block_get_noread(ext4_blockdev* bdev, ext4_block* b, uint64_t lba);
int ext4_block_get(ext4_blockdev* bdev, ext4_block* b, uint64_t lba);
int ext4_block_set(ext4_blockdev* bdev, ext4_block* b);

int ext4_blocks_get_direct(ext4_blockdev* bdev, void* buf, uint64_t lba, uint32_t cnt);
int ext4_blocks_set_direct(ext4_blockdev* bdev, const void* buf, uint64_t lba, uint32_t cnt);
int ext4_block_readbytes(ext4_blockdev* bdev, uint64_t off, void* buf, uint32_t len);
int ext4_block_writebytes(ext4_blockdev* bdev, uint64_t off, const void* buf, uint32_t len);

int ext4_block_flush_buf(ext4_blockdev* bdev, ext4_buf* buf);
int ext4_block_flush_lba(ext4_blockdev* bdev, uint64_t lba);
// The most buffers one ext4_block_flush_run writes.
inline constexpr uint32_t EXT4_MAX_FLUSH_RUN = 32;
// Writes `cnt` (at most EXT4_MAX_FLUSH_RUN) dirty, up-to-date buffers of consecutive blocks
// (bufs[i]->lba == bufs[0]->lba + i) in one transfer through `staging` (cnt blocks); each
// buffer is then clean (unless changed during the transfer), or, when the transfer fails,
// all stay dirty.
int ext4_block_flush_run(ext4_blockdev* bdev, ext4_buf* const* bufs, uint32_t cnt,
                         uint8_t* staging);
int ext4_block_cache_shake(ext4_blockdev* bdev);
int ext4_block_cache_flush(ext4_blockdev* bdev);
int ext4_block_cache_write_back(ext4_blockdev* bdev, uint8_t on_off);

int ext4_bdif_bread(ext4_blockdev* bdev, void* buf, uint64_t blk_id, uint32_t blk_cnt);
int ext4_bdif_bwrite(ext4_blockdev* bdev, const void* buf, uint64_t blk_id, uint32_t blk_cnt);
