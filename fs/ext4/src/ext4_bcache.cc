/*
 * Keeps disk blocks in memory, indexed by block number in one red-black tree that holds every
 * cached buffer. A second tree, ordered by lru_id, holds just the buffers with no reference, which
 * are the candidates for eviction. Looking up or allocating a block takes a reference and pulls
 * the buffer out of the second tree and the dirty list. Releasing the last reference puts it back,
 * then queues, writes or destroys it according to its flags. Code that changes refctr must keep
 * both trees in step with it.
 */
#include "ext4/ext4_bcache.h"

#include <cstddef>

#include "ext4/ext4_debug.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_user.h"
#include "ext4_misc.h"

namespace {

// The tree node is embedded in the buffer, so subtracting its offset recovers the buffer. Null
// maps to null, which lets tree walks end on a null buffer.
ext4_buf* buf_of_lba_node(ext4_rb_node* n) {
  return n ? reinterpret_cast<ext4_buf*>(reinterpret_cast<char*>(n) - offsetof(ext4_buf, lba_node))
           : nullptr;
}

ext4_buf* buf_of_lru_node(ext4_rb_node* n) {
  return n ? reinterpret_cast<ext4_buf*>(reinterpret_cast<char*>(n) - offsetof(ext4_buf, lru_node))
           : nullptr;
}

void lba_insert(ext4_bcache* bc, ext4_buf* buf) {
  ext4_rb_node* parent = nullptr;
  bool left = false;
  for (ext4_rb_node* cur = bc->lba_root.root; cur;) {
    parent = cur;
    left = buf->lba < buf_of_lba_node(cur)->lba;
    cur = left ? cur->left : cur->right;
  }
  ext4_rb_insert_at(&bc->lba_root, parent, left, &buf->lba_node);
}

// Ids come from the increasing lru_ctr, so the leftmost node is the buffer whose id was assigned
// longest ago.
void lru_insert(ext4_bcache* bc, ext4_buf* buf) {
  ext4_rb_node* parent = nullptr;
  bool left = false;
  for (ext4_rb_node* cur = bc->lru_root.root; cur;) {
    parent = cur;
    left = buf->lru_id < buf_of_lru_node(cur)->lru_id;
    cur = left ? cur->left : cur->right;
  }
  ext4_rb_insert_at(&bc->lru_root, parent, left, &buf->lru_node);
}

// The first buffer whose block number is at least `lba`.
ext4_buf* lba_lower_bound(ext4_bcache* bc, uint64_t lba) {
  // With blocks 5, 9 and 12 cached, asking for 8 yields 9, and asking for 13 yields null.
  ext4_buf* best = nullptr;
  for (ext4_rb_node* cur = bc->lba_root.root; cur;) {
    ext4_buf* b = buf_of_lba_node(cur);
    if (b->lba >= lba) {
      best = b;
      cur = cur->left;
    } else {
      cur = cur->right;
    }
  }
  return best;
}

void fill_block(ext4_block* b, ext4_buf* buf) {
  b->lb_id = buf->lba;
  b->buf = buf;
  b->data = buf->data;
}

}  // namespace

int ext4_bcache_init_dynamic(ext4_bcache* bc, uint32_t cnt, uint32_t itemsize) {
  ext4_assert(bc && cnt && itemsize);
  // This leaves bdev null, so it has to be set after this call; without it, releases and cleanup
  // write nothing.
  ext4_memset(bc, 0, sizeof(*bc));
  bc->cnt = cnt;
  bc->itemsize = itemsize;
  return EXT4_EOK;
}

int ext4_bcache_fini_dynamic(ext4_bcache* bc) {
  // Frees no buffers: ext4_bcache_cleanup has to run first, or they leak.
  ext4_memset(bc, 0, sizeof(*bc));
  return EXT4_EOK;
}

// Takes no reference and leaves the LRU order alone, unlike ext4_bcache_find_get.
ext4_buf* ext4_bcache_find(ext4_bcache* bc, uint64_t lba) {
  for (ext4_rb_node* cur = bc->lba_root.root; cur;) {
    ext4_buf* b = buf_of_lba_node(cur);
    if (lba == b->lba) return b;
    cur = lba < b->lba ? cur->left : cur->right;
  }
  return nullptr;
}

void ext4_bcache_insert_dirty_node(ext4_bcache* bc, ext4_buf* buf) {
  if (buf->on_dirty_list) return;
  buf->dirty_prev = nullptr;
  buf->dirty_next = bc->dirty_list;
  if (bc->dirty_list) bc->dirty_list->dirty_prev = buf;
  bc->dirty_list = buf;
  buf->on_dirty_list = true;
}

void ext4_bcache_remove_dirty_node(ext4_bcache* bc, ext4_buf* buf) {
  if (!buf->on_dirty_list) return;
  // No predecessor means the buffer is the list head.
  if (buf->dirty_prev)
    buf->dirty_prev->dirty_next = buf->dirty_next;
  else
    bc->dirty_list = buf->dirty_next;
  if (buf->dirty_next) buf->dirty_next->dirty_prev = buf->dirty_prev;
  buf->dirty_next = nullptr;
  buf->dirty_prev = nullptr;
  buf->on_dirty_list = false;
}

ext4_buf* ext4_bcache_find_get(ext4_bcache* bc, ext4_block* b, uint64_t lba) {
  ext4_buf* buf = ext4_bcache_find(bc, lba);
  if (!buf) return nullptr;
  // Only the first reference renews the LRU position: with lru_ctr at 7, the buffer gets id 8.
  // BC_DIRTY stays set, so the final release can queue the buffer again.
  if (!buf->refctr) {
    buf->lru_id = ++bc->lru_ctr;
    ext4_rb_erase(&bc->lru_root, &buf->lru_node);
    ext4_bcache_remove_dirty_node(bc, buf);
  }
  buf->refctr++;
  fill_block(b, buf);
  return buf;
}

// The caller sets b->lb_id beforehand. A new buffer starts without BC_UPTODATE and is destroyed on
// its last release unless that flag gets set. The limit cnt is not enforced here.
int ext4_bcache_alloc(ext4_bcache* bc, ext4_block* b, bool* is_new) {
  *is_new = false;
  if (ext4_bcache_find_get(bc, b, b->lb_id)) return EXT4_EOK;

  uint8_t* data = static_cast<uint8_t*>(ext4_user_malloc(bc->itemsize));
  if (!data) return EXT4_ENOMEM;
  ext4_buf* buf = static_cast<ext4_buf*>(ext4_user_calloc(1, sizeof(ext4_buf)));
  if (!buf) {
    ext4_user_free(data);
    return EXT4_ENOMEM;
  }
  buf->lba = b->lb_id;
  buf->data = data;
  buf->bc = bc;
  lba_insert(bc, buf);
  // Counts every buffer held, referenced or not.
  bc->ref_blocks++;
  if (bc->ref_blocks > bc->max_ref_blocks) bc->max_ref_blocks = bc->ref_blocks;
  buf->refctr = 1;
  buf->lru_id = ++bc->lru_ctr;
  fill_block(b, buf);
  *is_new = true;
  return EXT4_EOK;
}

void ext4_bcache_drop_buf(ext4_bcache* bc, ext4_buf* buf) {
  if (buf->refctr) {
    ext4_dbg(DEBUG_BCACHE, DBG_WARN "Buffer is still referenced. lba: %lu, refctr: %u\n",
             static_cast<unsigned long>(buf->lba), buf->refctr);
  } else {
    // A referenced buffer is not in the LRU tree, so it must not be erased from it.
    ext4_rb_erase(&bc->lru_root, &buf->lru_node);
  }
  ext4_rb_erase(&bc->lba_root, &buf->lba_node);
  ext4_bcache_remove_dirty_node(bc, buf);
  ext4_user_free(buf->data);
  ext4_user_free(buf);
  bc->ref_blocks--;
}

// The buffer stays in the block tree with its memory and references intact. Clearing BC_DIRTY
// keeps old contents from being written on release, and the end_write callback is discarded
// without being called.
void ext4_bcache_invalidate_buf(ext4_bcache* bc, ext4_buf* buf) {
  ext4_bcache_clear_flag(buf, BC_UPTODATE);
  ext4_bcache_clear_flag(buf, BC_DIRTY);
  ext4_bcache_clear_flag(buf, BC_VERIFIED);
  ext4_bcache_clear_flag(buf, BC_CSUM);
  ext4_bcache_clear_flag(buf, BC_NEW);
  ext4_bcache_clear_flag(buf, BC_SPLIT);
  ext4_bcache_remove_dirty_node(bc, buf);
  buf->end_write = nullptr;
  buf->end_write_arg = nullptr;
}

void ext4_bcache_invalidate_lba(ext4_bcache* bc, uint64_t from, uint32_t cnt) {
  if (!cnt) return;
  // The range is inclusive: from 100 with cnt 8 ends at 107. Invalidating removes nothing from
  // this tree, so stepping to the next node stays valid.
  uint64_t last = from + cnt - 1;
  for (ext4_buf* buf = lba_lower_bound(bc, from); buf && buf->lba <= last;
       buf = buf_of_lba_node(ext4_rb_next(&buf->lba_node))) {
    ext4_bcache_invalidate_buf(bc, buf);
  }
}

bool ext4_bcache_is_full(const ext4_bcache* bc) { return bc->ref_blocks >= bc->cnt; }

ext4_buf* ext4_buf_lowest_lru(ext4_bcache* bc) {
  return buf_of_lru_node(ext4_rb_first(&bc->lru_root));
}

ext4_buf* ext4_buf_lowest_lru_after(ext4_buf* buf) {
  // The buffer must still be in the LRU tree, so fetch its successor before dropping or
  // referencing it.
  return buf_of_lru_node(ext4_rb_next(&buf->lru_node));
}

int ext4_bcache_free(ext4_bcache* bc, ext4_block* b) {
  ext4_buf* buf = b->buf;
  ext4_assert(bc && buf && buf->refctr);
  if (--buf->refctr == 0) {
    // Must precede the drop below, which erases an unreferenced buffer from the LRU tree.
    lru_insert(bc, buf);
    if (ext4_bcache_test_flag(buf, BC_DIRTY) && ext4_bcache_test_flag(buf, BC_UPTODATE)) {
      if (bc->bdev && bc->bdev->cache_write_back)
        ext4_bcache_insert_dirty_node(bc, buf);
      else if (bc->bdev)
        (void)ext4_block_flush_buf(bc->bdev, buf);
    }
    // Covers buffers never filled and those invalidated while in use.
    if (!ext4_bcache_test_flag(buf, BC_UPTODATE)) ext4_bcache_drop_buf(bc, buf);
  }
  b->lb_id = 0;
  b->buf = nullptr;
  b->data = nullptr;
  return EXT4_EOK;
}

// Keeps the old lru_id, so an unpinned buffer returns to its former place in the eviction order.
void ext4_bcache_pin(ext4_bcache* bc, ext4_buf* buf) {
  if (buf->refctr++ == 0) {
    ext4_rb_erase(&bc->lru_root, &buf->lru_node);
    ext4_bcache_remove_dirty_node(bc, buf);
  }
}

void ext4_bcache_unpin(ext4_bcache* bc, ext4_buf* buf) {
  // A temporary handle lets the normal release path run; the buffer may be gone afterwards.
  ext4_block b{};
  b.lb_id = buf->lba;
  b.buf = buf;
  b.data = buf->data;
  (void)ext4_bcache_free(bc, &b);
}

void ext4_bcache_cleanup(ext4_bcache* bc) {
  ext4_buf* buf = buf_of_lba_node(ext4_rb_first(&bc->lba_root));
  while (buf) {
    // Fetched first because dropping the buffer frees the node it is read from.
    ext4_buf* next = buf_of_lba_node(ext4_rb_next(&buf->lba_node));
    if (bc->bdev && ext4_bcache_test_flag(buf, BC_DIRTY) && ext4_bcache_test_flag(buf, BC_UPTODATE))
      (void)ext4_block_flush_buf(bc->bdev, buf);
    ext4_bcache_drop_buf(bc, buf);
    buf = next;
  }
}
