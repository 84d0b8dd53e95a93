// The block cache: reference-counted buffers of file-system blocks, indexed by block
// number and, while unreferenced, by recency; dirty buffers are written back lazily.
#pragma once

#include <cstdint>

#include "ext4/ext4_blockdev.h"
#include "ext4/ext4_rbtree.h"

enum bcache_state_bits {
  BC_UPTODATE = 0,  // data holds the block's current contents
  BC_DIRTY = 1,     // data differs from the disk
  BC_FLUSH = 2,     // journaled writes only; never set here
  BC_TMP = 3,       // journaled writes only; never set here
  BC_VERIFIED = 4,  // the checksum of the data as read was checked (bitmaps)
  BC_CSUM = 5,      // `csum` is the full checksum of the data (block bitmaps)
  BC_NEW = 6,       // a block just given to a map (directory, index or extent block):
                    // its contents go to the disk before the metadata that points at it
  BC_SPLIT = 7,     // a directory leaf whose names a split moved to a new leaf: written
                    // after that leaf and the map naming it, before the index change
};

struct ext4_buf {
  int flags;
  uint64_t lba;
  uint8_t* data;
  uint32_t lru_id;
  uint32_t refctr;
  ext4_bcache* bc;
  bool on_dirty_list;
  ext4_rb_node lba_node;
  ext4_rb_node lru_node;
  ext4_buf* dirty_next;  // the dirty list, newest first; doubly linked so that taking
  ext4_buf* dirty_prev;  // a buffer off costs the same however many are dirty
  void (*end_write)(ext4_bcache* bc, ext4_buf* buf, int res, void* arg);
  void* end_write_arg;
  uint32_t csum;  // see BC_CSUM
  // Times the buffer was marked changed: a write that copied the data compares it after
  // the transfer (a change made while the device worked keeps the buffer dirty).
  uint32_t gen;
  // Extent nodes: the `gen` whose contents the node's checksum covers (a node looked up
  // again while still dirty is not summed again).
  uint32_t node_gen;
};

struct ext4_bcache {
  uint32_t cnt;
  uint32_t itemsize;
  uint32_t lru_ctr;
  uint32_t ref_blocks;
  uint32_t max_ref_blocks;
  ext4_blockdev* bdev;
  bool dont_shake;
  ext4_rb_tree lba_root;
  ext4_rb_tree lru_root;
  ext4_buf* dirty_list;
  // Buffers marked changed so far (a caller compares it before and after an operation).
  uint64_t marks;
};

static inline void ext4_bcache_set_flag(ext4_buf* buf, int b) { buf->flags |= 1 << b; }
static inline void ext4_bcache_clear_flag(ext4_buf* buf, int b) { buf->flags &= ~(1 << b); }
static inline bool ext4_bcache_test_flag(const ext4_buf* buf, int b) {
  return (buf->flags >> b) & 1;
}
static inline void ext4_bcache_set_dirty(ext4_buf* buf) {
  if (buf->bc) buf->bc->marks++;
  buf->gen++;
  ext4_bcache_set_flag(buf, BC_UPTODATE);
  ext4_bcache_set_flag(buf, BC_DIRTY);
}

int ext4_bcache_init_dynamic(ext4_bcache* bc, uint32_t cnt, uint32_t itemsize);
int ext4_bcache_fini_dynamic(ext4_bcache* bc);
int ext4_bcache_alloc(ext4_bcache* bc, ext4_block* b, bool* is_new);
ext4_buf* ext4_bcache_find_get(ext4_bcache* bc, ext4_block* b, uint64_t lba);
int ext4_bcache_free(ext4_bcache* bc, ext4_block* b);
void ext4_bcache_drop_buf(ext4_bcache* bc, ext4_buf* buf);
void ext4_bcache_invalidate_buf(ext4_bcache* bc, ext4_buf* buf);
void ext4_bcache_invalidate_lba(ext4_bcache* bc, uint64_t from, uint32_t cnt);
bool ext4_bcache_is_full(const ext4_bcache* bc);
ext4_buf* ext4_buf_lowest_lru(ext4_bcache* bc);
// The unused buffer next in LRU order after `buf` (itself unused), or null.
ext4_buf* ext4_buf_lowest_lru_after(ext4_buf* buf);
void ext4_bcache_cleanup(ext4_bcache* bc);

// Dirty-list maintenance (used by the block layer).
void ext4_bcache_insert_dirty_node(ext4_bcache* bc, ext4_buf* buf);
void ext4_bcache_remove_dirty_node(ext4_bcache* bc, ext4_buf* buf);
// Cache lookup without taking a reference.
ext4_buf* ext4_bcache_find(ext4_bcache* bc, uint64_t lba);
// A reference that keeps the buffer in the cache (never dropped or evicted) without
// touching its recency; unpin puts it back as ext4_bcache_free does.
void ext4_bcache_pin(ext4_bcache* bc, ext4_buf* buf);
void ext4_bcache_unpin(ext4_bcache* bc, ext4_buf* buf);
