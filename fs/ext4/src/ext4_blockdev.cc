#include "ext4/ext4_blockdev.h"

#include <cstddef>

#include "ext4/ext4_bcache.h"
#include "ext4/ext4_debug.h"
#include "ext4/ext4_errno.h"
#include "ext4_misc.h"

int ext4_bdif_bread(ext4_blockdev* bdev, void* buf, uint64_t blk_id, uint32_t blk_cnt) {
  ext4_blockdev_iface* bdif = bdev->bdif;
  if (bdif->lock) ext4_assert(bdif->lock(bdev) == EXT4_EOK);
  int r = bdif->bread(bdev, buf, blk_id, blk_cnt);
  bdif->bread_ctr++;
  if (bdif->unlock) ext4_assert(bdif->unlock(bdev) == EXT4_EOK);
  return r;
}

int ext4_bdif_bwrite(ext4_blockdev* bdev, const void* buf, uint64_t blk_id, uint32_t blk_cnt) {
  ext4_blockdev_iface* bdif = bdev->bdif;
  if (bdif->lock) ext4_assert(bdif->lock(bdev) == EXT4_EOK);
  int r = bdif->bwrite(bdev, buf, blk_id, blk_cnt);
  bdif->bwrite_ctr++;
  if (bdif->unlock) ext4_assert(bdif->unlock(bdev) == EXT4_EOK);
  return r;
}

int ext4_block_init(ext4_blockdev* bdev) {
  ext4_assert(bdev && bdev->bdif);
  ext4_blockdev_iface* bdif = bdev->bdif;
  ext4_assert(bdif->open && bdif->close && bdif->bread && bdif->bwrite);
  if (bdif->ph_refctr) {
    bdif->ph_refctr++;
    return EXT4_EOK;
  }
  int r = bdif->open(bdev);
  if (r != EXT4_EOK) return r;
  bdif->ph_refctr = 1;
  return EXT4_EOK;
}

int ext4_block_fini(ext4_blockdev* bdev) {
  ext4_assert(bdev && bdev->bdif);
  ext4_blockdev_iface* bdif = bdev->bdif;
  if (!bdif->ph_refctr) return EXT4_EOK;
  if (--bdif->ph_refctr) return EXT4_EOK;
  return bdif->close(bdev);
}

int ext4_block_bind_bcache(ext4_blockdev* bdev, ext4_bcache* bc) {
  ext4_assert(bdev && bc);
  bdev->bc = bc;
  bc->bdev = bdev;
  return EXT4_EOK;
}

int ext4_block_set_lb_size(ext4_blockdev* bdev, uint32_t lb_bsize) {
  ext4_assert(bdev && bdev->bdif);
  uint32_t ph = bdev->bdif->ph_bsize;
  ext4_assert(ph && lb_bsize && lb_bsize % ph == 0);
  bdev->lg_bsize = lb_bsize;
  bdev->lg_bcnt = bdev->part_size / lb_bsize;
  return EXT4_EOK;
}

int ext4_block_get_noread(ext4_blockdev* bdev, ext4_block* b, uint64_t lba) {
  ext4_assert(bdev && b && bdev->bc);
  if (!bdev->bdif->ph_refctr) return EXT4_EIO;
  if (lba >= bdev->lg_bcnt) return EXT4_ENXIO;
  b->lb_id = lba;
  int r = ext4_block_cache_shake(bdev);
  if (r != EXT4_EOK) {
    b->lb_id = 0;
    return r;
  }
  bool is_new;
  r = ext4_bcache_alloc(bdev->bc, b, &is_new);
  if (r != EXT4_EOK) {
    b->lb_id = 0;
    return r;
  }
  if (!b->data) return EXT4_ENOMEM;
  return EXT4_EOK;
}

int ext4_block_get(ext4_blockdev* bdev, ext4_block* b, uint64_t lba) {
  int r = ext4_block_get_noread(bdev, b, lba);
  if (r != EXT4_EOK) return r;
  if (ext4_bcache_test_flag(b->buf, BC_UPTODATE)) return EXT4_EOK;
  r = ext4_blocks_get_direct(bdev, b->data, lba, 1);
  if (r != EXT4_EOK) {
    ext4_bcache_free(bdev->bc, b);
    b->lb_id = 0;
    return r;
  }
  ext4_bcache_clear_flag(b->buf, BC_VERIFIED);
  ext4_bcache_clear_flag(b->buf, BC_CSUM);
  ext4_bcache_set_flag(b->buf, BC_UPTODATE);
  return EXT4_EOK;
}

int ext4_block_set(ext4_blockdev* bdev, ext4_block* b) {
  ext4_assert(bdev && b && b->buf);
  return ext4_bcache_free(bdev->bc, b);
}

namespace {

// Checks that logical blocks [lba, lba + cnt) lie inside the partition.
bool lg_range_ok(const ext4_blockdev* bdev, uint64_t lba, uint32_t cnt) {
  return lba < bdev->lg_bcnt && cnt <= bdev->lg_bcnt - lba;
}

}  // namespace

int ext4_blocks_get_direct(ext4_blockdev* bdev, void* buf, uint64_t lba, uint32_t cnt) {
  ext4_assert(bdev && buf);
  if (!bdev->bdif->ph_refctr) return EXT4_EIO;
  if (!lg_range_ok(bdev, lba, cnt)) return EXT4_ENXIO;
  uint64_t pba = (lba * bdev->lg_bsize + bdev->part_offset) / bdev->bdif->ph_bsize;
  uint32_t pb_cnt = bdev->lg_bsize / bdev->bdif->ph_bsize;
  return ext4_bdif_bread(bdev, buf, pba, pb_cnt * cnt);
}

namespace {

int write_blocks(ext4_blockdev* bdev, const void* buf, uint64_t lba, uint32_t cnt) {
  if (!bdev->bdif->ph_refctr) return EXT4_EIO;
  if (!lg_range_ok(bdev, lba, cnt)) return EXT4_ENXIO;
  uint64_t pba = (lba * bdev->lg_bsize + bdev->part_offset) / bdev->bdif->ph_bsize;
  uint32_t pb_cnt = bdev->lg_bsize / bdev->bdif->ph_bsize;
  return ext4_bdif_bwrite(bdev, buf, pba, pb_cnt * cnt);
}

// A direct write makes cached copies of its blocks stale: they must neither be read
// nor written back over the new contents.
void invalidate_cached(ext4_blockdev* bdev, uint64_t lba, uint64_t cnt) {
  if (!bdev->bc || !cnt) return;
  while (cnt) {
    uint32_t n = static_cast<uint32_t>(EXT4_MIN(cnt, uint64_t{UINT32_MAX}));
    ext4_bcache_invalidate_lba(bdev->bc, lba, n);
    lba += n;
    cnt -= n;
  }
}

}  // namespace

int ext4_blocks_set_direct(ext4_blockdev* bdev, const void* buf, uint64_t lba, uint32_t cnt) {
  ext4_assert(bdev && buf);
  int r = write_blocks(bdev, buf, lba, cnt);
  if (r != EXT4_ENXIO) invalidate_cached(bdev, lba, cnt);
  return r;
}

namespace {

// Byte-granular transfer: a misaligned head and a short tail go through the bounce
// buffer, the aligned middle straight between the caller's buffer and the device.
int transfer_bytes(ext4_blockdev* bdev, uint64_t off, uint8_t* rbuf, const uint8_t* wbuf,
                   uint32_t len) {
  ext4_blockdev_iface* bdif = bdev->bdif;
  if (!bdif->ph_refctr) return EXT4_EIO;
  if (off > bdev->part_size || len > bdev->part_size - off) return EXT4_EINVAL;
  const uint32_t ph = bdif->ph_bsize;
  uint64_t block = (off + bdev->part_offset) / ph;
  uint32_t unalg = static_cast<uint32_t>((off + bdev->part_offset) % ph);
  int r;

  if (unalg) {
    uint32_t n = EXT4_MIN(len, ph - unalg);
    r = ext4_bdif_bread(bdev, bdif->ph_bbuf, block, 1);
    if (r != EXT4_EOK) return r;
    if (rbuf) {
      ext4_memcpy(rbuf, bdif->ph_bbuf + unalg, n);
      rbuf += n;
    } else {
      ext4_memcpy(bdif->ph_bbuf + unalg, wbuf, n);
      wbuf += n;
      r = ext4_bdif_bwrite(bdev, bdif->ph_bbuf, block, 1);
      if (r != EXT4_EOK) return r;
    }
    len -= n;
    block++;
  }

  uint32_t whole = len / ph;
  if (whole) {
    r = rbuf ? ext4_bdif_bread(bdev, rbuf, block, whole)
             : ext4_bdif_bwrite(bdev, wbuf, block, whole);
    if (r != EXT4_EOK) return r;
    if (rbuf)
      rbuf += static_cast<size_t>(whole) * ph;
    else
      wbuf += static_cast<size_t>(whole) * ph;
    len -= whole * ph;
    block += whole;
  }

  if (len) {
    r = ext4_bdif_bread(bdev, bdif->ph_bbuf, block, 1);
    if (r != EXT4_EOK) return r;
    if (rbuf) {
      ext4_memcpy(rbuf, bdif->ph_bbuf, len);
    } else {
      ext4_memcpy(bdif->ph_bbuf, wbuf, len);
      r = ext4_bdif_bwrite(bdev, bdif->ph_bbuf, block, 1);
      if (r != EXT4_EOK) return r;
    }
  }
  return EXT4_EOK;
}

}  // namespace

int ext4_block_readbytes(ext4_blockdev* bdev, uint64_t off, void* buf, uint32_t len) {
  ext4_assert(bdev && (buf || !len));
  return transfer_bytes(bdev, off, static_cast<uint8_t*>(buf), nullptr, len);
}

int ext4_block_writebytes(ext4_blockdev* bdev, uint64_t off, const void* buf, uint32_t len) {
  ext4_assert(bdev && (buf || !len));
  int r = transfer_bytes(bdev, off, nullptr, static_cast<const uint8_t*>(buf), len);
  if (r != EXT4_EINVAL && len && bdev->lg_bsize) {
    uint64_t first = off / bdev->lg_bsize;
    uint64_t last = (off + len - 1) / bdev->lg_bsize;
    invalidate_cached(bdev, first, last - first + 1);
  }
  return r;
}

namespace {
// A buffer's write of its data as of change count `gen` is done with result r: written,
// it is clean and off the dirty list, unless it changed since (the transfer may wait with
// the owner's lock released): then it stays dirty, but what its order asked for (BC_NEW,
// BC_SPLIT) is on the disk. Its owner's completion runs either way (the cache is not
// shaken meanwhile).
void finish_write(ext4_bcache* bc, ext4_buf* buf, int r, uint32_t gen) {
  if (r == EXT4_EOK) {
    if (buf->gen == gen) {
      ext4_bcache_remove_dirty_node(bc, buf);
      ext4_bcache_clear_flag(buf, BC_DIRTY);
    }
    ext4_bcache_clear_flag(buf, BC_NEW);
    ext4_bcache_clear_flag(buf, BC_SPLIT);
  }
  if (buf->end_write) {
    bc->dont_shake = true;
    buf->end_write(bc, buf, r, buf->end_write_arg);
    bc->dont_shake = false;
  }
}
}  // namespace

int ext4_block_flush_buf(ext4_blockdev* bdev, ext4_buf* buf) {
  if (!ext4_bcache_test_flag(buf, BC_DIRTY) || !ext4_bcache_test_flag(buf, BC_UPTODATE))
    return EXT4_EOK;
  const uint32_t gen = buf->gen;
  int r = write_blocks(bdev, buf->data, buf->lba, 1);
  finish_write(bdev->bc, buf, r, gen);
  return r;
}

int ext4_block_flush_run(ext4_blockdev* bdev, ext4_buf* const* bufs, uint32_t cnt,
                         uint8_t* staging) {
  if (cnt == 1) return ext4_block_flush_buf(bdev, bufs[0]);
  ext4_bcache* bc = bdev->bc;
  const uint32_t bsize = bdev->lg_bsize;
  ext4_assert(cnt <= EXT4_MAX_FLUSH_RUN);
  uint32_t gens[EXT4_MAX_FLUSH_RUN];
  for (uint32_t i = 0; i < cnt; i++) {
    ext4_assert(bufs[i]->lba == bufs[0]->lba + i && ext4_bcache_test_flag(bufs[i], BC_DIRTY) &&
                ext4_bcache_test_flag(bufs[i], BC_UPTODATE));
    ext4_memcpy(staging + size_t(i) * bsize, bufs[i]->data, bsize);
    gens[i] = bufs[i]->gen;
  }
  const int r = write_blocks(bdev, staging, bufs[0]->lba, cnt);
  for (uint32_t i = 0; i < cnt; i++) finish_write(bc, bufs[i], r, gens[i]);
  return r;
}

int ext4_block_flush_lba(ext4_blockdev* bdev, uint64_t lba) {
  ext4_buf* buf = ext4_bcache_find(bdev->bc, lba);
  if (!buf) return EXT4_EOK;
  return ext4_block_flush_buf(bdev, buf);
}

int ext4_block_cache_shake(ext4_blockdev* bdev) {
  ext4_bcache* bc = bdev->bc;
  if (bc->dont_shake) return EXT4_EOK;
  // Only clean buffers leave here: dirty metadata goes to the disk in the owner's ordered
  // flush, never one block out of turn. While every unused buffer is dirty the cache grows
  // past its size; the owner flushes when it sees that (ext4_bcache_over).
  ext4_rb_node* n = ext4_rb_first(&bc->lru_root);
  while (n && ext4_bcache_is_full(bc)) {
    ext4_buf* buf =
        reinterpret_cast<ext4_buf*>(reinterpret_cast<char*>(n) - offsetof(ext4_buf, lru_node));
    n = ext4_rb_next(n);
    if (ext4_bcache_test_flag(buf, BC_DIRTY) && ext4_bcache_test_flag(buf, BC_UPTODATE)) continue;
    ext4_bcache_drop_buf(bc, buf);
  }
  return EXT4_EOK;
}

int ext4_block_cache_flush(ext4_blockdev* bdev) {
  ext4_bcache* bc = bdev->bc;
  if (!bc) return EXT4_EOK;
  while (bc->dirty_list) {
    ext4_buf* buf = bc->dirty_list;
    int r = ext4_block_flush_buf(bdev, buf);
    if (r != EXT4_EOK) return r;
    // A buffer that is dirty but not up to date is not written; take it off the list
    // so that the walk ends.
    ext4_bcache_remove_dirty_node(bc, buf);
  }
  return EXT4_EOK;
}

int ext4_block_cache_write_back(ext4_blockdev* bdev, uint8_t on_off) {
  if (on_off)
    bdev->cache_write_back++;
  else if (bdev->cache_write_back)
    bdev->cache_write_back--;
  if (bdev->cache_write_back == 0) return ext4_block_cache_flush(bdev);
  return EXT4_EOK;
}
