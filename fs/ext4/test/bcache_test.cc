// The block device layer and the block cache over an in-memory disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "../src/ext4_misc.h"
#include "ext4/ext4_bcache.h"
#include "ext4/ext4_blockdev.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_rbtree.h"
#include "ext4/ext4_trans.h"
#include "ext4_test_util.h"

namespace {

using ext4test::TestDisk;
using ext4test::Transfer;

// ---- red-black tree -----------------------------------------------------------------

struct Item {
  int key;
  ext4_rb_node node;
};

// Steps back from the embedded node to the Item around it. The node must be non-null, as a null
// would give a nonsense address and not null; the loops here test the node first.
Item* item_of(ext4_rb_node* n) {
  return reinterpret_cast<Item*>(reinterpret_cast<char*>(n) - offsetof(Item, node));
}

// Walks down by key as in a plain search tree and remembers the last node and the side taken;
// ext4_rb_insert_at then links the node there. An empty tree gives a null parent. Equal keys would
// go to the right, but the test inserts only keys that are absent.
void insert(ext4_rb_tree* t, Item* it) {
  ext4_rb_node* parent = nullptr;
  bool left = false;
  for (ext4_rb_node* c = t->root; c;) {
    parent = c;
    left = it->key < item_of(c)->key;
    c = left ? c->left : c->right;
  }
  ext4_rb_insert_at(t, parent, left, &it->node);
}

// Returns the black height; fails the test on a broken invariant.
int check(const ext4_rb_node* n, const ext4_rb_node* parent) {
  // A missing child counts as a black leaf of height 1, so a lone black root has height 2.
  if (!n) return 1;
  EXPECT_EQ(n->parent, parent);
  if (n->red) {
    EXPECT_FALSE(n->left && n->left->red);
    EXPECT_FALSE(n->right && n->right->red);
  }
  // Both sides must have the same black height. A mismatch is recorded without stopping, and the
  // left height is passed up.
  int l = check(n->left, n), r = check(n->right, n);
  EXPECT_EQ(l, r);
  return l + (n->red ? 0 : 1);
}

TEST(RbTree, RandomInsertEraseKeepsOrderAndBalance) {
  std::mt19937 rng(7);
  std::vector<Item> items(2000);
  for (size_t i = 0; i < items.size(); i++) items[i].key = static_cast<int>(i);
  std::shuffle(items.begin(), items.end(), rng);
  ext4_rb_tree t{};
  std::set<int> model;
  std::vector<Item*> in;
  for (int round = 0; round < 6000; round++) {
    // An empty tree forces an insertion. Otherwise about two draws in three insert, so the tree
    // gains one item per three rounds on average and nears 2000 over 6000 rounds. With all items
    // in, only erasing is possible.
    bool add = in.empty() || (rng() % 3 != 0 && in.size() < items.size());
    if (add) {
      Item* it = nullptr;
      // Takes the first absent item in shuffled order, so keys arrive at random and an erased item
      // is a candidate for insertion again.
      for (Item& c : items)
        if (!model.count(c.key)) {
          it = &c;
          break;
        }
      if (!it) continue;
      insert(&t, it);
      model.insert(it->key);
      in.push_back(it);
    } else {
      size_t k = rng() % in.size();
      // Only the links go; the Item stays in `items`, which is not resized, so node pointers
      // remain valid through erasing and inserting again.
      ext4_rb_erase(&t, &in[k]->node);
      model.erase(in[k]->key);
      in.erase(in.begin() + static_cast<long>(k));
    }
    // The full check visits the whole tree, so it runs on every 97th round, from round 0 to round
    // 5917.
    if (round % 97 == 0) {
      ASSERT_FALSE(t.root && t.root->red);
      check(t.root, nullptr);
      std::vector<int> walk;
      for (ext4_rb_node* n = ext4_rb_first(&t); n; n = ext4_rb_next(n))
        walk.push_back(item_of(n)->key);
      // The set iterates in ascending order, so equality shows that the walk is sorted and that no
      // key was lost or seen twice.
      ASSERT_EQ(walk, std::vector<int>(model.begin(), model.end()));
    }
  }
}

// ---- block device and cache ------------------------------------------------------------

constexpr uint32_t kBlock = 1024;

// A disk of 64 KiB whose block n is filled with byte n, opened with 1 KiB logical blocks
// and a cache of `cap` buffers.
struct Dev {
  // 128 sectors of 512 bytes make 64 blocks, numbered 0 to 63. The cache is created with the same
  // block size as the device and bound last, once the device is open.
  explicit Dev(uint32_t cap = 4) : disk(TestDisk::memory(128)) {
    for (size_t i = 0; i < disk.bytes().size(); i++)
      disk.bytes()[i] = static_cast<uint8_t>(i / kBlock);
    bdev = disk.bdev();
    EXPECT_EQ(ext4_block_init(bdev), EXT4_EOK);
    ext4_block_set_lb_size(bdev, kBlock);
    ext4_bcache_init_dynamic(&bc, cap, kBlock);
    ext4_block_bind_bcache(bdev, &bc);
  }
  // Cleanup comes before closing because it writes the remaining dirty buffers, which needs an
  // open device.
  ~Dev() {
    ext4_bcache_cleanup(&bc);
    ext4_block_fini(bdev);
  }
  // Lists the writes in the order they reached the disk. Sector 14 gives 14 / 2 = block 7. A
  // transfer of several blocks appears once, under its first block.
  std::vector<uint64_t> written_blocks() const {
    std::vector<uint64_t> v;
    for (const Transfer& t : disk.log)
      if (t.write) v.push_back(t.sector / (kBlock / 512));
    return v;
  }
  // Null when the block is not cached, which is how the tests see that a buffer was evicted or
  // invalidated.
  ext4_buf* buf(uint64_t lba) { return ext4_bcache_find(&bc, lba); }
  TestDisk disk;
  ext4_blockdev* bdev;
  ext4_bcache bc{};
};

TEST(BlockDev, RangeAndOpenChecks) {
  Dev d;
  ext4_block b{};
  // Block 64 is one past the end; the next line takes block 63, the last, filled with byte 63.
  EXPECT_EQ(ext4_block_get(d.bdev, &b, d.bdev->lg_bcnt), EXT4_ENXIO);
  EXPECT_EQ(ext4_block_get(d.bdev, &b, d.bdev->lg_bcnt - 1), EXT4_EOK);
  EXPECT_EQ(b.data[0], 63);
  ext4_block_set(d.bdev, &b);
  // Once closed, both the cached path and the byte path answer EIO.
  ext4_block_fini(d.bdev);
  EXPECT_EQ(ext4_block_get(d.bdev, &b, 1), EXT4_EIO);
  uint8_t tmp[16];
  EXPECT_EQ(ext4_block_readbytes(d.bdev, 0, tmp, 16), EXT4_EIO);
  // Opens the device again for the fixture's destructor, which still cleans the cache and closes
  // it.
  ext4_block_init(d.bdev);
}

TEST(BlockDev, NestedOpenCloses) {
  TestDisk disk = TestDisk::memory(8);
  ext4_blockdev* bdev = disk.bdev();
  EXPECT_EQ(ext4_block_init(bdev), EXT4_EOK);
  EXPECT_EQ(ext4_block_init(bdev), EXT4_EOK);
  // Each open raises the count and each close lowers it by one. A close at zero, as at the end of
  // this test, still succeeds.
  EXPECT_EQ(bdev->bdif->ph_refctr, 2u);
  EXPECT_EQ(bdev->part_size, 8u * 512);
  EXPECT_EQ(ext4_block_fini(bdev), EXT4_EOK);
  EXPECT_EQ(bdev->bdif->ph_refctr, 1u);
  EXPECT_EQ(ext4_block_fini(bdev), EXT4_EOK);
  EXPECT_EQ(bdev->bdif->ph_refctr, 0u);
  EXPECT_EQ(ext4_block_fini(bdev), EXT4_EOK);
}

TEST(BlockCache, SameBlockSharesOneBuffer) {
  Dev d;
  ext4_block a{}, b{};
  ASSERT_EQ(ext4_block_get(d.bdev, &a, 5), EXT4_EOK);
  ASSERT_EQ(ext4_block_get(d.bdev, &b, 5), EXT4_EOK);
  EXPECT_EQ(a.buf, b.buf);
  EXPECT_EQ(a.buf->refctr, 2u);
  // Kept apart because ext4_block_set clears the handle, after which a.buf can no longer be relied
  // on.
  ext4_buf* buf = a.buf;
  ext4_block_set(d.bdev, &a);
  EXPECT_EQ(buf->refctr, 1u);
  EXPECT_EQ(ext4_buf_lowest_lru(&d.bc), nullptr);  // still held: not evictable
  EXPECT_EQ(a.lb_id, 0u);
  EXPECT_EQ(a.data, nullptr);
  // The last release makes the buffer evictable but leaves it cached, so one block is still
  // counted.
  ext4_block_set(d.bdev, &b);
  EXPECT_EQ(ext4_buf_lowest_lru(&d.bc), buf);
  EXPECT_EQ(d.bc.ref_blocks, 1u);
}

// Eviction drops clean buffers only, least recently taken first: a dirty one is never
// written out of turn (its owner flushes in order), so the cache grows past its size instead.
TEST(BlockCache, EvictsCleanLeastRecentlyTakenKeepingDirty) {
  Dev d(3);
  // Without write-back mode the release would write block 11 at once and leave it clean.
  ext4_block_cache_write_back(d.bdev, 1);
  // Gets and releases a block in one go, so nothing stays held and only the dirty flag protects a
  // buffer from eviction.
  auto take = [&](uint64_t lba, bool dirty) {
    ext4_block b{};
    ASSERT_EQ(ext4_block_get(d.bdev, &b, lba), EXT4_EOK);
    if (dirty) {
      b.data[0] = 0xAA;
      ext4_trans_set_block_dirty(b.buf);
    }
    ext4_block_set(d.bdev, &b);
  };
  take(11, true);
  take(10, false);
  take(11, false);  // renewed: 10 is now the oldest
  take(12, false);  // fills the cache without evicting
  EXPECT_EQ(d.bc.ref_blocks, 3u);
  d.disk.log.clear();
  take(13, false);  // evicts clean 10 without a write
  EXPECT_TRUE(d.written_blocks().empty());
  EXPECT_EQ(d.buf(10), nullptr);
  // From oldest to newest the cache holds 11, 12 and 13, with 11 dirty.
  take(14, false);  // passes dirty 11 by: clean 12 goes
  EXPECT_TRUE(d.written_blocks().empty());
  EXPECT_NE(d.buf(11), nullptr);
  EXPECT_EQ(d.buf(12), nullptr);
  EXPECT_EQ(d.bc.ref_blocks, 3u);
  d.disk.fail_writes = true;  // nothing may be written while only dirty ones are left
  // The cache is at 11, 13, 14. Taking 15 drops clean 13 and taking 16 drops clean 14, which
  // leaves 11, 15 and 16, all dirty. Taking 17 finds nothing to drop, so the count goes to 4.
  take(15, true);
  take(16, true);
  take(17, false);
  EXPECT_GT(d.bc.ref_blocks, 3u);
  d.disk.fail_writes = false;
  EXPECT_EQ(ext4_block_cache_flush(d.bdev), EXT4_EOK);
  EXPECT_EQ(d.disk.bytes()[11 * kBlock], 0xAA);
  ext4_block_cache_write_back(d.bdev, 0);
}

TEST(BlockCache, GrowsPastCapacityWhenEverythingIsHeld) {
  Dev d(2);
  ext4_block b[3]{};
  // A held buffer cannot be evicted, so the third block takes a cache of 2 up to 3, and
  // max_ref_blocks keeps that peak.
  for (int i = 0; i < 3; i++) ASSERT_EQ(ext4_block_get(d.bdev, &b[i], 20 + i), EXT4_EOK);
  EXPECT_EQ(d.bc.ref_blocks, 3u);
  EXPECT_EQ(d.bc.max_ref_blocks, 3u);
  for (auto& x : b) ext4_block_set(d.bdev, &x);
  ext4_block c{};
  ASSERT_EQ(ext4_block_get(d.bdev, &c, 30), EXT4_EOK);  // shrinks back before taking
  // Three released buffers over a size of 2: two are dropped and block 30 comes in, 3 - 2 + 1 = 2.
  EXPECT_EQ(d.bc.ref_blocks, 2u);
  ext4_block_set(d.bdev, &c);
}

TEST(BlockCache, WriteBackKeepsDirtyUntilFlushNewestFirst) {
  Dev d(8);
  ext4_block_cache_write_back(d.bdev, 1);
  for (uint64_t lba : {3, 7, 5}) {
    ext4_block b{};
    ASSERT_EQ(ext4_block_get(d.bdev, &b, lba), EXT4_EOK);
    b.data[1] = 0x55;
    ext4_trans_set_block_dirty(b.buf);
    ext4_block_set(d.bdev, &b);
  }
  EXPECT_TRUE(d.written_blocks().empty());
  // Re-taking a listed buffer takes it off the list; releasing puts it at the head.
  ext4_block b{};
  ASSERT_EQ(ext4_block_get(d.bdev, &b, 7), EXT4_EOK);
  // Off the list but still flagged dirty: the flag is what makes the next release list the buffer
  // again.
  EXPECT_FALSE(b.buf->on_dirty_list);
  EXPECT_TRUE(ext4_bcache_test_flag(b.buf, BC_DIRTY));
  ext4_block_set(d.bdev, &b);
  EXPECT_EQ(d.bc.dirty_list, d.buf(7));

  ASSERT_EQ(ext4_block_cache_flush(d.bdev), EXT4_EOK);
  // Releasing 3, 7, 5 made the list 5, 7, 3; taking 7 again and releasing it moved it to the
  // front.
  EXPECT_EQ(d.written_blocks(), (std::vector<uint64_t>{7, 5, 3}));
  for (uint64_t lba : {3, 5, 7}) {
    // A flush clears the dirty flag but keeps the buffers cached.
    ASSERT_NE(d.buf(lba), nullptr);
    EXPECT_FALSE(ext4_bcache_test_flag(d.buf(lba), BC_DIRTY));
    EXPECT_EQ(d.disk.bytes()[lba * kBlock + 1], 0x55);
  }
  EXPECT_EQ(d.bc.dirty_list, nullptr);
}

// Buffers taken again from anywhere in the dirty list (head, middle, tail) or invalidated
// leave it with both neighbours joined; the flush then writes exactly the model's order.
TEST(BlockCache, DirtyListStaysWholeWhenBuffersLeaveFromAnywhere) {
  // Room for all 40 blocks used below, so eviction plays no part.
  Dev d(64);
  ext4_block_cache_write_back(d.bdev, 1);
  std::vector<uint64_t> model;  // newest first
  // Takes, changes and releases a block, then moves it to the front of the model, as the release
  // does in the cache's list. For a block not yet in the model the removal does nothing.
  auto release_dirty = [&](uint64_t lba) {
    ext4_block b{};
    ASSERT_EQ(ext4_block_get(d.bdev, &b, lba), EXT4_EOK);
    EXPECT_FALSE(b.buf->on_dirty_list);
    b.data[2] = static_cast<uint8_t>(lba + 1);
    ext4_trans_set_block_dirty(b.buf);
    ext4_block_set(d.bdev, &b);
    model.erase(std::remove(model.begin(), model.end(), lba), model.end());
    model.insert(model.begin(), lba);
  };
  auto expect_list = [&] {
    std::vector<uint64_t> fwd;
    const ext4_buf* prev = nullptr;
    // Bounded: a list broken into a cycle fails instead of hanging.
    for (const ext4_buf* b = d.bc.dirty_list; b && fwd.size() <= model.size(); b = b->dirty_next) {
      // The back link must name the buffer just visited, and be null at the head.
      EXPECT_EQ(b->dirty_prev, prev);
      EXPECT_TRUE(b->on_dirty_list);
      fwd.push_back(b->lba);
      prev = b;
    }
    ASSERT_EQ(fwd, model);
  };
  for (uint64_t lba = 1; lba <= 40; lba++) release_dirty(lba);
  expect_list();
  // A failed ASSERT inside a lambda leaves only the lambda, so the test has to stop itself.
  if (testing::Test::HasFatalFailure()) return;
  std::mt19937 rng(3);
  for (int round = 0; round < 200; round++) {
    const uint64_t lba = model[rng() % model.size()];
    // Happens in 20 of the 200 rounds, so 20 of the 40 blocks are left at the end and the model
    // does not run empty.
    if (round % 10 == 9 && model.size() > 1) {
      ext4_bcache_invalidate_lba(&d.bc, lba, 1);
      model.erase(std::remove(model.begin(), model.end(), lba), model.end());
    } else {
      // Some rounds take the oldest block to exercise the tail of the list; the others take a
      // random one.
      release_dirty(round % 7 == 0 ? model.back() : lba);
    }
    expect_list();
    if (testing::Test::HasFatalFailure()) return;
  }
  d.disk.log.clear();
  ASSERT_EQ(ext4_block_cache_flush(d.bdev), EXT4_EOK);
  // Equality also shows one transfer per buffer here, even where neighbouring blocks follow each
  // other in the list.
  EXPECT_EQ(d.written_blocks(), model);
  EXPECT_EQ(d.bc.dirty_list, nullptr);
}

// A run of consecutive dirty buffers goes out as one transfer holding each buffer's data;
// a failed transfer leaves every buffer of the run dirty and listed.
TEST(BlockCache, FlushRunWritesConsecutiveBuffersInOneTransfer) {
  Dev d(16);
  ext4_block_cache_write_back(d.bdev, 1);
  // The pointers are used after the release. They stay valid because the cache has room and does
  // not evict dirty buffers.
  std::vector<ext4_buf*> run;
  for (uint64_t lba = 20; lba < 24; lba++) {
    ext4_block b{};
    ASSERT_EQ(ext4_block_get(d.bdev, &b, lba), EXT4_EOK);
    // Blocks 20 to 23 get bytes 0xD4 to 0xD7, which differ from each other and from the initial
    // fill.
    std::memset(b.data, static_cast<int>(0xC0 + lba), kBlock);
    ext4_trans_set_block_dirty(b.buf);
    run.push_back(b.buf);
    ext4_block_set(d.bdev, &b);
  }
  // Room for the whole run, as the four buffers have to be joined for a single transfer.
  std::vector<uint8_t> staging(4 * kBlock);
  d.disk.log.clear();
  d.disk.fail_writes = true;
  EXPECT_EQ(ext4_block_flush_run(d.bdev, run.data(), 4, staging.data()), EXT4_EIO);
  // Flag and listing must survive the failure, or the second call would have nothing to write.
  for (ext4_buf* b : run) {
    EXPECT_TRUE(ext4_bcache_test_flag(b, BC_DIRTY));
    EXPECT_TRUE(b->on_dirty_list);
  }
  d.disk.fail_writes = false;
  d.disk.log.clear();
  ASSERT_EQ(ext4_block_flush_run(d.bdev, run.data(), 4, staging.data()), EXT4_EOK);
  ASSERT_EQ(d.disk.log.size(), 1u);
  EXPECT_TRUE(d.disk.log[0].write);
  // Block 20 starts at sector 40, and four blocks are 8 sectors.
  EXPECT_EQ(d.disk.log[0].sector, 20u * (kBlock / 512));
  EXPECT_EQ(d.disk.log[0].count, 4u * (kBlock / 512));
  for (uint64_t lba = 20; lba < 24; lba++) {
    for (size_t i = 0; i < kBlock; i += 257)
      EXPECT_EQ(d.disk.bytes()[lba * kBlock + i], 0xC0 + lba);
    EXPECT_FALSE(ext4_bcache_test_flag(d.buf(lba), BC_DIRTY));
  }
  EXPECT_EQ(d.bc.dirty_list, nullptr);
}

TEST(BlockCache, FlushErrorKeepsBufferDirtyAndListed) {
  Dev d(8);
  ext4_block_cache_write_back(d.bdev, 1);
  ext4_block b{};
  // Only the flag is set and the data is left as read: being marked dirty is enough to be written.
  ASSERT_EQ(ext4_block_get(d.bdev, &b, 9), EXT4_EOK);
  ext4_trans_set_block_dirty(b.buf);
  ext4_block_set(d.bdev, &b);
  d.disk.fail_writes = true;
  EXPECT_EQ(ext4_block_cache_flush(d.bdev), EXT4_EIO);
  EXPECT_EQ(d.bc.dirty_list, d.buf(9));
  EXPECT_TRUE(ext4_bcache_test_flag(d.buf(9), BC_DIRTY));
  d.disk.fail_writes = false;
  // The buffer is still listed, so a plain retry succeeds.
  EXPECT_EQ(ext4_block_cache_flush(d.bdev), EXT4_EOK);
}

TEST(BlockCache, WriteBackOffFlushesAndWithoutItReleaseWrites) {
  Dev d(8);
  ext4_block_cache_write_back(d.bdev, 1);
  ext4_block b{};
  ASSERT_EQ(ext4_block_get(d.bdev, &b, 2), EXT4_EOK);
  ext4_trans_set_block_dirty(b.buf);
  ext4_block_set(d.bdev, &b);
  EXPECT_TRUE(d.written_blocks().empty());
  // Leaving write-back mode flushes first, so block 2 is not stranded on the list.
  EXPECT_EQ(ext4_block_cache_write_back(d.bdev, 0), EXT4_EOK);
  EXPECT_EQ(d.written_blocks(), std::vector<uint64_t>{2});
  // Off at 0 stays 0 and flushes again (nothing left).
  EXPECT_EQ(ext4_block_cache_write_back(d.bdev, 0), EXT4_EOK);
  EXPECT_EQ(d.bdev->cache_write_back, 0u);
  // Outside write-back mode a dirty release is written at once.
  ASSERT_EQ(ext4_block_get(d.bdev, &b, 4), EXT4_EOK);
  ext4_trans_set_block_dirty(b.buf);
  ext4_block_set(d.bdev, &b);
  // The log was not cleared, so block 4 follows the earlier write of block 2.
  EXPECT_EQ(d.written_blocks(), (std::vector<uint64_t>{2, 4}));
}

TEST(BlockCache, InvalidateDiscardsChangesAndRereads) {
  Dev d(8);
  ext4_block_cache_write_back(d.bdev, 1);
  ext4_block b{};
  ASSERT_EQ(ext4_block_get(d.bdev, &b, 6), EXT4_EOK);
  b.data[0] = 0xEE;
  ext4_trans_set_block_dirty(b.buf);
  ext4_block_set(d.bdev, &b);
  // Covers blocks 5 to 7, of which only 6 is cached; the others are passed over.
  ext4_bcache_invalidate_lba(&d.bc, 5, 3);
  EXPECT_EQ(d.bc.dirty_list, nullptr);
  ASSERT_EQ(ext4_block_get(d.bdev, &b, 6), EXT4_EOK);
  // The fill byte from the disk and not 0xEE: the changed buffer was dropped and the block read
  // afresh.
  EXPECT_EQ(b.data[0], 6);
  ext4_block_set(d.bdev, &b);
  EXPECT_EQ(ext4_block_cache_flush(d.bdev), EXT4_EOK);
  EXPECT_TRUE(d.written_blocks().empty());
}

TEST(BlockCache, FailedReadReleasesTheBuffer) {
  Dev d(8);
  // Sector 80 on fails. Block 45 starts at sector 90, so its read does too.
  d.disk.fail_from = 40 * 2;
  ext4_block b{};
  EXPECT_EQ(ext4_block_get(d.bdev, &b, 45), EXT4_EIO);
  // The handle is empty and no buffer is left behind, so a failed get needs no release.
  EXPECT_EQ(b.lb_id, 0u);
  EXPECT_EQ(d.buf(45), nullptr);
  EXPECT_EQ(d.bc.ref_blocks, 0u);
}

TEST(BlockCache, CleanupWritesDirtyInBlockOrderAndEmpties) {
  Dev d(8);
  ext4_block_cache_write_back(d.bdev, 1);
  for (uint64_t lba : {9, 2, 5}) {
    ext4_block b{};
    ASSERT_EQ(ext4_block_get(d.bdev, &b, lba), EXT4_EOK);
    ext4_trans_set_block_dirty(b.buf);
    ext4_block_set(d.bdev, &b);
  }
  ext4_bcache_cleanup(&d.bc);
  // The dirty list runs 5, 2, 9, newest first; cleanup writes in ascending block order instead.
  // The fixture's destructor cleans the emptied cache once more.
  EXPECT_EQ(d.written_blocks(), (std::vector<uint64_t>{2, 5, 9}));
  EXPECT_EQ(d.bc.ref_blocks, 0u);
  EXPECT_EQ(d.bc.lba_root.root, nullptr);
  EXPECT_EQ(d.bc.lru_root.root, nullptr);
}

TEST(BlockDev, ByteAccessUsesBounceOnlyForPartialSectors) {
  // Whole sectors go straight to the caller's buffer in one transfer, and partial ones are read
  // singly. Offset 100 with 2000 bytes ends at 2099: part of sector 0, sectors 1 to 3 whole, part
  // of sector 4. Zero length reads nothing.
  struct Case {
    uint64_t off;
    uint32_t len;
    std::vector<Transfer> reads;
  } cases[] = {
      {1024, 1024, {{false, 2, 2}}},
      {1020, 10, {{false, 1, 1}, {false, 2, 1}}},
      {100, 2000, {{false, 0, 1}, {false, 1, 3}, {false, 4, 1}}},
      {512, 0, {}},
  };
  for (const Case& c : cases) {
    Dev d;
    std::vector<uint8_t> out(c.len);
    d.disk.log.clear();
    ASSERT_EQ(ext4_block_readbytes(d.bdev, c.off, out.data(), c.len), EXT4_EOK);
    ASSERT_EQ(d.disk.log.size(), c.reads.size()) << c.off;
    for (size_t i = 0; i < c.reads.size(); i++) {
      EXPECT_EQ(d.disk.log[i].sector, c.reads[i].sector) << c.off;
      EXPECT_EQ(d.disk.log[i].count, c.reads[i].count) << c.off;
    }
    for (uint32_t i = 0; i < c.len; i++)
      ASSERT_EQ(out[i], static_cast<uint8_t>((c.off + i) / kBlock)) << c.off << "+" << i;
  }
}

// The write covers bytes 1000 to 2499, so sectors 1 and 4 are only partly replaced. Byte 999 must
// keep its 0 and byte 2500 its 2 (2500 / 1024).
TEST(BlockDev, ByteWritesReadModifyWriteEdges) {
  Dev d;
  std::vector<uint8_t> in(1500, 0x77);
  ASSERT_EQ(ext4_block_writebytes(d.bdev, 1000, in.data(), in.size()), EXT4_EOK);
  const std::vector<uint8_t>& disk = d.disk.bytes();
  EXPECT_EQ(disk[999], 0);
  EXPECT_EQ(disk[1000], 0x77);
  EXPECT_EQ(disk[2499], 0x77);
  EXPECT_EQ(disk[2500], 2);
}

TEST(BlockDev, ByteRangeMustEndInsidePartition) {
  Dev d;
  uint64_t size = d.bdev->part_size;
  uint8_t buf[8];
  EXPECT_EQ(ext4_block_readbytes(d.bdev, size - 8, buf, 8), EXT4_EOK);
  // Ends one byte past the partition. The write below starts so high that offset plus length wraps
  // round to 5, and must be refused although that sum looks small.
  EXPECT_EQ(ext4_block_readbytes(d.bdev, size - 7, buf, 8), EXT4_EINVAL);
  EXPECT_EQ(ext4_block_writebytes(d.bdev, UINT64_MAX - 2, buf, 8), EXT4_EINVAL);
}

TEST(BlockDev, DirectTransfersAreBoundedAndWhole) {
  Dev d;
  std::vector<uint8_t> buf(3 * kBlock);
  d.disk.log.clear();
  ASSERT_EQ(ext4_blocks_get_direct(d.bdev, buf.data(), 4, 3), EXT4_EOK);
  ASSERT_EQ(d.disk.log.size(), 1u);
  // Blocks 4 to 6 are sectors 8 to 13, moved in a single transfer.
  EXPECT_EQ(d.disk.log[0].sector, 8u);
  EXPECT_EQ(d.disk.log[0].count, 6u);
  // Blocks 62 to 64, the last one outside. In the next call the start plus one wraps to 0 and must
  // still be refused.
  EXPECT_EQ(ext4_blocks_get_direct(d.bdev, buf.data(), d.bdev->lg_bcnt - 2, 3), EXT4_ENXIO);
  EXPECT_EQ(ext4_blocks_set_direct(d.bdev, buf.data(), UINT64_MAX, 1), EXT4_ENXIO);
}

}  // namespace
