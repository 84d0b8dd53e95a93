// Block and inode allocation: bitmap search, goal handling, counters, and volumes that
// e2fsck finds consistent after many allocations and frees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ext4/ext4_balloc.h"
#include "ext4/ext4_bcache.h"
#include "ext4/ext4_bitmap.h"
#include "ext4/ext4_block_group.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_fs.h"
#include "ext4/ext4_ialloc.h"
#include "ext4/ext4_inode.h"
#include "ext4/ext4_super.h"
#include "ext4/ext4_trans.h"
#include "ext4_test_util.h"

namespace {

using namespace ext4test;

// ---- bitmaps ------------------------------------------------------------------------

TEST(Bitmap, FindClearAgainstModel) {
  uint8_t bm[8] = {};
  ext4_bmap_bit_set(bm, 3);
  ext4_bmap_bit_set(bm, 4);
  uint32_t bit = 0;
  ASSERT_EQ(ext4_bmap_bit_find_clr(bm, 3, 20, &bit), EXT4_EOK);
  EXPECT_EQ(bit, 5u);
  memset(bm, 0xFF, sizeof(bm));
  EXPECT_EQ(ext4_bmap_bit_find_clr(bm, 0, 64, &bit), EXT4_ENOSPC);
  EXPECT_EQ(ext4_bmap_bit_find_clr(bm, 9, 9, &bit), EXT4_ENOSPC);

  std::mt19937 rng(3);
  for (int round = 0; round < 3000; round++) {
    uint8_t m[16];
    for (uint8_t& b : m) b = static_cast<uint8_t>(rng() % 4 ? 0xFF : rng());
    uint32_t s = rng() % 128, e = s + rng() % (129 - s);
    int want = -1;
    for (uint32_t i = s; i < e; i++)
      if (!((m[i / 8] >> (i % 8)) & 1)) {
        want = static_cast<int>(i);
        break;
      }
    int r = ext4_bmap_bit_find_clr(m, s, e, &bit);
    if (want < 0) {
      ASSERT_EQ(r, EXT4_ENOSPC) << s << ".." << e;
    } else {
      ASSERT_EQ(r, EXT4_EOK);
      ASSERT_EQ(bit, static_cast<uint32_t>(want)) << s << ".." << e;
    }
    uint8_t cleared[16];
    memcpy(cleared, m, sizeof(m));
    uint32_t cnt = e - s;
    ext4_bmap_bits_free(cleared, s, cnt);
    for (uint32_t i = 0; i < 128; i++) {
      bool was = (m[i / 8] >> (i % 8)) & 1;
      ASSERT_EQ(ext4_bmap_is_bit_set(cleared, i), was && (i < s || i >= e)) << i;
    }
  }
}

// ---- a volume in memory, one fresh copy per test ------------------------------------------

class Mem : public ::testing::Test {
 protected:
  // 4 KiB blocks, 2048 blocks and 512 inodes per group, 4 groups.
  static void SetUpTestSuite() {
    std::string img = temp_dir() + "/m.img";
    make_image(img, "32M", "-t ext4 -b 4096 -g 2048 -N 2048 -O ^has_journal,^resize_inode");
    image_ = new std::vector<uint8_t>(read_file(img));
  }
  static void TearDownTestSuite() { delete image_; }
  void SetUp() override {
    vol_ = std::make_unique<Volume>(TestDisk::memory_from(*image_));
    ASSERT_EQ(vol_->mount(), EXT4_EOK);
    ASSERT_EQ(ext4_block_group_cnt(sb()), 4u);
    ASSERT_EQ(ext4_fs_get_inode_ref(fs(), 2, &owner_), EXT4_EOK);
  }
  void TearDown() override {
    if (owner_.block.buf) {
      owner_.dirty = false;
      ext4_fs_put_inode_ref(&owner_);
    }
    vol_.reset();
  }
  ext4_fs* fs() { return vol_->fs(); }
  ext4_sblock* sb() { return &vol_->fs()->sb; }
  uint64_t first(uint32_t g) { return ext4_balloc_get_block_of_bgid(sb(), g); }

  // Runs `f` on group g's descriptor (marked changed).
  void edit_group(uint32_t g, const std::function<void(ext4_bgroup*)>& f) {
    ext4_block_group_ref bg;
    ASSERT_EQ(ext4_fs_get_block_group_ref(fs(), g, &bg), EXT4_EOK);
    f(bg.block_group);
    bg.dirty = true;
    ASSERT_EQ(ext4_fs_put_block_group_ref(&bg), EXT4_EOK);
  }
  // Runs `f` on group g's block (or inode) bitmap and keeps its checksum right.
  void edit_bitmap(uint32_t g, bool inodes, const std::function<void(uint8_t*)>& f) {
    edit_group(g, [&](ext4_bgroup* bg) {
      ext4_block b;
      uint64_t at =
          inodes ? ext4_bg_get_inode_bitmap(bg, sb()) : ext4_bg_get_block_bitmap(bg, sb());
      ASSERT_EQ(ext4_block_get(fs()->bdev, &b, at), EXT4_EOK);
      f(b.data);
      if (inodes)
        ext4_ialloc_set_bitmap_csum(sb(), bg, b.data);
      else
        ext4_balloc_set_bitmap_csum(sb(), bg, b.data);
      ext4_trans_set_block_dirty(b.buf);
      ext4_block_set(fs()->bdev, &b);
    });
  }
  uint32_t group_free_blocks(uint32_t g) {
    uint32_t v = 0;
    edit_group(g, [&](ext4_bgroup* bg) { v = ext4_bg_get_free_blocks_count(bg, sb()); });
    return v;
  }
  bool block_in_use(uint64_t blk) {
    bool used = false;
    uint32_t g = ext4_balloc_get_bgid_of_block(sb(), blk);
    edit_bitmap(g, false, [&](uint8_t* bm) {
      used = ext4_bmap_is_bit_set(bm, ext4_balloc_blockaddr2_index_in_group(sb(), blk));
    });
    return used;
  }

  static std::vector<uint8_t>* image_;
  std::unique_ptr<Volume> vol_;
  ext4_inode_ref owner_{};
};
std::vector<uint8_t>* Mem::image_;

TEST_F(Mem, GoalSearchInsideTheGoalGroup) {
  struct Case {
    const char* name;
    uint32_t goal;                // index in group 2
    uint32_t used_from, used_to;  // bits set in group 2 beforehand
    uint32_t expect;              // index returned
  } cases[] = {
      {"goal free", 70, 0, 0, 70},
      {"near scan", 70, 70, 101, 101},
      {"past the word", 70, 70, 200, 200},
      {"aligned goal", 64, 64, 65, 65},
      {"before goal only", 100, 100, 2048, 0},  // wraps: searched again from 0 last
  };
  for (const Case& c : cases) {
    SetUp();
    if (c.expect == 0) {
      // Every other group is full by its counters.
      for (uint32_t g : {0u, 1u, 3u})
        edit_group(g, [&](ext4_bgroup* bg) { ext4_bg_set_free_blocks_count(bg, sb(), 0); });
    }
    edit_bitmap(2, false, [&](uint8_t* bm) {
      for (uint32_t i = c.used_from; i < c.used_to; i++) ext4_bmap_bit_set(bm, i);
    });
    uint64_t blk = 0;
    ASSERT_EQ(ext4_balloc_alloc_block(&owner_, first(2) + c.goal, &blk), EXT4_EOK) << c.name;
    EXPECT_EQ(blk, first(2) + c.expect) << c.name;
    TearDown();
  }
}

TEST_F(Mem, GroupsWithoutFreeCountOrFreeBitsArePassedOver) {
  // Group 1 claims no free blocks though its bitmap has some; group 2 claims free blocks
  // but its bitmap is full. The goal in group 1 leads to group 3.
  edit_group(1, [&](ext4_bgroup* bg) { ext4_bg_set_free_blocks_count(bg, sb(), 0); });
  edit_bitmap(2, false, [&](uint8_t* bm) { memset(bm, 0xFF, 4096); });
  uint64_t blk = 0;
  ASSERT_EQ(ext4_balloc_alloc_block(&owner_, first(1) + 5, &blk), EXT4_EOK);
  EXPECT_EQ(ext4_balloc_get_bgid_of_block(sb(), blk), 3u);
  // Goals beyond the volume start at the first data block.
  ASSERT_EQ(ext4_balloc_alloc_block(&owner_, UINT64_MAX, &blk), EXT4_EOK);
  EXPECT_EQ(ext4_balloc_get_bgid_of_block(sb(), blk), 0u);
  // Nothing free anywhere: ENOSPC and nothing changed.
  for (uint32_t g = 0; g < 4; g++)
    edit_group(g, [&](ext4_bgroup* bg) { ext4_bg_set_free_blocks_count(bg, sb(), 0); });
  uint64_t sb_free = ext4_sb_get_free_blocks_cnt(sb());
  EXPECT_EQ(ext4_balloc_alloc_block(&owner_, 0, &blk), EXT4_ENOSPC);
  EXPECT_EQ(ext4_sb_get_free_blocks_cnt(sb()), sb_free);
}

TEST_F(Mem, AllocAndFreeRestoreEveryCounter) {
  const uint64_t sb_free = ext4_sb_get_free_blocks_cnt(sb());
  const uint32_t g_free = group_free_blocks(3);
  const uint64_t iblocks = ext4_inode_get_blocks_count(sb(), owner_.inode);
  uint64_t blk = 0;
  ASSERT_EQ(ext4_balloc_alloc_block(&owner_, first(3) + 10, &blk), EXT4_EOK);
  EXPECT_EQ(blk, first(3) + 10);
  EXPECT_TRUE(block_in_use(blk));
  EXPECT_EQ(ext4_sb_get_free_blocks_cnt(sb()), sb_free - 1);
  EXPECT_EQ(group_free_blocks(3), g_free - 1);
  EXPECT_EQ(ext4_inode_get_blocks_count(sb(), owner_.inode), iblocks + 8);
  EXPECT_TRUE(owner_.dirty);

  // The block's cached, dirty contents are discarded when it is freed.
  ext4_block b;
  ASSERT_EQ(ext4_trans_block_get_noread(fs()->bdev, &b, blk), EXT4_EOK);
  memset(b.data, 0xAB, 4096);
  ext4_trans_set_block_dirty(b.buf);
  ext4_block_set(fs()->bdev, &b);
  ASSERT_EQ(ext4_balloc_free_block(&owner_, blk), EXT4_EOK);
  ext4_buf* buf = ext4_bcache_find(vol_->bc(), blk);
  ASSERT_NE(buf, nullptr);
  EXPECT_FALSE(ext4_bcache_test_flag(buf, BC_DIRTY));
  EXPECT_FALSE(ext4_bcache_test_flag(buf, BC_UPTODATE));

  EXPECT_FALSE(block_in_use(blk));
  EXPECT_EQ(ext4_sb_get_free_blocks_cnt(sb()), sb_free);
  EXPECT_EQ(group_free_blocks(3), g_free);
  EXPECT_EQ(ext4_inode_get_blocks_count(sb(), owner_.inode), iblocks);
  // Freeing it again, or a block outside the data area, is refused without changes.
  for (uint64_t bad : {blk, uint64_t{0}, ext4_sb_get_blocks_cnt(sb())})
    EXPECT_EQ(ext4_balloc_free_block(&owner_, bad), EXT4_EIO) << bad;
  EXPECT_EQ(ext4_balloc_free_blocks(&owner_, first(3), UINT32_MAX), EXT4_EIO);
  EXPECT_EQ(ext4_sb_get_free_blocks_cnt(sb()), sb_free);
  EXPECT_EQ(ext4_balloc_free_blocks(&owner_, blk, 0), EXT4_EOK);
}

// A run across a group boundary frees blocks_per_group - i bits in the first group and
// the rest in the next one.
TEST_F(Mem, RunAcrossGroupsFreesEachGroupsShare) {
  const uint64_t b = first(2);
  std::vector<uint64_t> got;
  for (uint64_t blk = b - 3; blk < b + 3; blk++) {
    uint64_t r = 0;
    ASSERT_EQ(ext4_balloc_alloc_block(&owner_, blk, &r), EXT4_EOK);
    ASSERT_EQ(r, blk);
  }
  const uint32_t free1 = group_free_blocks(1), free2 = group_free_blocks(2);
  const uint64_t sb_free = ext4_sb_get_free_blocks_cnt(sb());
  ASSERT_EQ(ext4_balloc_free_blocks(&owner_, b - 3, 6), EXT4_EOK);
  EXPECT_EQ(group_free_blocks(1), free1 + 3);
  EXPECT_EQ(group_free_blocks(2), free2 + 3);
  EXPECT_EQ(ext4_sb_get_free_blocks_cnt(sb()), sb_free + 6);
  for (uint64_t blk = b - 3; blk < b + 3; blk++) EXPECT_FALSE(block_in_use(blk)) << blk;
  // Group 1's bitmap past its end keeps its padding bits.
  edit_bitmap(1, false, [&](uint8_t* bm) {
    for (uint32_t i = 2048; i < 2060; i++) EXPECT_TRUE(ext4_bmap_is_bit_set(bm, i)) << i;
  });
}

TEST_F(Mem, InodeAllocationIsNextFit) {
  const uint32_t ipg = sb()->inodes_per_group;
  auto set_free_inodes = [&](uint32_t g, uint32_t n) {
    edit_group(g, [&](ext4_bgroup* bg) { ext4_bg_set_free_inodes_count(bg, sb(), n); });
  };
  // Group 1 fresh: bit 0 is the first free one; its unused count drops to ipg - 1.
  edit_group(1, [&](ext4_bgroup* bg) { EXPECT_EQ(ext4_bg_get_itable_unused(bg, sb()), ipg); });
  fs()->last_inode_bg_id = 1;
  uint32_t ino = 0;
  const uint32_t sb_free = sb()->free_inodes_count;
  ASSERT_EQ(ext4_ialloc_alloc_inode(fs(), &ino, true), EXT4_EOK);
  EXPECT_EQ(ino, ipg + 1);
  EXPECT_EQ(sb()->free_inodes_count, sb_free - 1);
  edit_group(1, [&](ext4_bgroup* bg) {
    EXPECT_EQ(ext4_bg_get_itable_unused(bg, sb()), ipg - 1);
    EXPECT_EQ(ext4_bg_get_used_dirs_count(bg, sb()), 1u);
    EXPECT_EQ(ext4_bg_get_free_inodes_count(bg, sb()), ipg - 1);
  });
  ASSERT_EQ(ext4_ialloc_free_inode(fs(), ino, true), EXT4_EOK);
  EXPECT_EQ(sb()->free_inodes_count, sb_free);
  edit_group(1, [&](ext4_bgroup* bg) {
    EXPECT_EQ(ext4_bg_get_itable_unused(bg, sb()), ipg - 1);  // not given back
    EXPECT_EQ(ext4_bg_get_used_dirs_count(bg, sb()), 0u);
    EXPECT_EQ(ext4_bg_get_free_inodes_count(bg, sb()), ipg);
  });
  EXPECT_EQ(ext4_ialloc_free_inode(fs(), ino, true), EXT4_EIO);  // already free
  EXPECT_EQ(ext4_ialloc_free_inode(fs(), 0, false), EXT4_EIO);
  EXPECT_EQ(ext4_ialloc_free_inode(fs(), sb()->inodes_count + 1, false), EXT4_EIO);

  // From group 3 with groups 3 and 0 full: group 1 after wrapping past group 0.
  set_free_inodes(3, 0);
  set_free_inodes(0, 0);
  fs()->last_inode_bg_id = 3;
  ASSERT_EQ(ext4_ialloc_alloc_inode(fs(), &ino, false), EXT4_EOK);
  EXPECT_EQ((ino - 1) / ipg, 1u);
  EXPECT_EQ(fs()->last_inode_bg_id, 1u);
  // Starting just past the last group visits every group from 0.
  fs()->last_inode_bg_id = 4;
  ASSERT_EQ(ext4_ialloc_alloc_inode(fs(), &ino, false), EXT4_EOK);
  EXPECT_EQ((ino - 1) / ipg, 1u);
  fs()->last_inode_bg_id = 5;
  EXPECT_EQ(ext4_ialloc_alloc_inode(fs(), &ino, false), EXT4_ENOSPC);
  set_free_inodes(1, 0);
  set_free_inodes(2, 0);
  fs()->last_inode_bg_id = 3;
  const uint32_t before = sb()->free_inodes_count;
  EXPECT_EQ(ext4_ialloc_alloc_inode(fs(), &ino, false), EXT4_ENOSPC);
  EXPECT_EQ(sb()->free_inodes_count, before);
}

// Group 0's descriptor flagged uninitialised (damage: it holds the root directory). With
// descriptor checksums the group leaves allocation for the kinds flagged, as on Linux;
// without them the flags mean nothing. Never are its bitmaps built afresh, which handed
// out blocks and inodes in use (the root directory's block, lost+found's inode).
TEST(UninitFlags, NeverRebuildGroupZerosBitmaps) {
  for (const char* opts : {"-O ^has_journal,^resize_inode",
                           "-O ^has_journal,^resize_inode,^metadata_csum,^uninit_bg"}) {
    SCOPED_TRACE(opts);
    const std::string img = temp_dir() + "/uninit.img";
    make_image(img, "16M", std::string("-t ext4 -b 4096 -g 2048 -N 1024 ") + opts);
    Volume v(TestDisk::memory_from(read_file(img)));
    ASSERT_EQ(v.mount(), EXT4_EOK);
    ext4_fs* fs = v.fs();
    ext4_block_group_ref bg;
    ASSERT_EQ(ext4_fs_get_block_group_ref(fs, 0, &bg), EXT4_EOK);
    ext4_bg_set_flag(bg.block_group, EXT4_BLOCK_GROUP_BLOCK_UNINIT);
    ext4_bg_set_flag(bg.block_group, EXT4_BLOCK_GROUP_INODE_UNINIT);
    ext4_bg_clear_flag(bg.block_group, EXT4_BLOCK_GROUP_ITABLE_ZEROED);
    bg.block_group->checksum = ext4_fs_bg_checksum(&fs->sb, 0, bg.block_group);
    bg.dirty = true;
    ASSERT_EQ(ext4_fs_put_block_group_ref(&bg), EXT4_EOK);
    ASSERT_EQ(v.flush(), EXT4_EOK);
    ASSERT_EQ(v.umount(), EXT4_EOK);
    std::vector<uint8_t> bytes = v.disk().bytes();

    Volume again(TestDisk::memory_from(bytes));
    ASSERT_EQ(again.mount(), EXT4_EOK);
    fs = again.fs();
    const bool csum = ext4_sb_has_metadata_csum(&fs->sb);
    ext4_inode_ref root{};
    ASSERT_EQ(ext4_fs_get_inode_ref(fs, 2, &root), EXT4_EOK);
    uint64_t blk = 0;
    ASSERT_EQ(ext4_balloc_alloc_block(&root, 1, &blk), EXT4_EOK);
    uint32_t ino = 0;
    fs->last_inode_bg_id = 0;
    ASSERT_EQ(ext4_ialloc_alloc_inode(fs, &ino, false), EXT4_EOK);
    root.dirty = false;
    ASSERT_EQ(ext4_fs_put_inode_ref(&root), EXT4_EOK);
    const uint32_t ipg = fs->sb.inodes_per_group;
    if (csum) {
      EXPECT_EQ(ext4_fs_bad_group(fs, 0), EXT4_BAD_BLOCK_BITMAP | EXT4_BAD_INODE_BITMAP);
      EXPECT_NE(ext4_balloc_get_bgid_of_block(&fs->sb, blk), 0u);
      EXPECT_NE((ino - 1) / ipg, 0u);
    } else {
      EXPECT_EQ(ext4_fs_bad_group(fs, 0), 0);
      EXPECT_GT(ino, 11u);  // past lost+found, the last inode in use
    }
    // Neither the block nor the inode was in use on the disk before.
    ASSERT_EQ(ext4_fs_flush(fs), EXT4_EOK);
    again.abandon();
    const std::string before = temp_dir() + "/uninit-before.img";
    {
      FILE* f = std::fopen(before.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
    }
    EXPECT_NE(debugfs(before, "testb " + std::to_string(blk)).find("not in use"), std::string::npos)
        << blk;
    EXPECT_NE(debugfs(before, "testi <" + std::to_string(ino) + ">").find("not in use"),
              std::string::npos)
        << ino;
  }
}

// A group uninitialised for inodes whose inode table was never zeroed (a volume grown by
// resize2fs): a block allocation there builds the block bitmap alone and leaves the table as
// it is; the first inode allocated there zeroes it.
TEST(UninitFlags, InodeTableZeroedAtFirstInodeNotFirstBlock) {
  const std::string img = temp_dir() + "/lazy-itable.img";
  make_image(img, "16M", "-t ext4 -b 4096 -g 2048 -N 1024 -O ^has_journal");
  std::vector<uint8_t> bytes;
  uint64_t table = 0;
  {
    Volume v(TestDisk::memory_from(read_file(img)));
    ASSERT_EQ(v.mount(), EXT4_EOK);
    ext4_block_group_ref bg;
    ASSERT_EQ(ext4_fs_get_block_group_ref(v.fs(), 1, &bg, 0), EXT4_EOK);
    ext4_bg_set_flag(bg.block_group, EXT4_BLOCK_GROUP_BLOCK_UNINIT);
    ext4_bg_set_flag(bg.block_group, EXT4_BLOCK_GROUP_INODE_UNINIT);
    ext4_bg_clear_flag(bg.block_group, EXT4_BLOCK_GROUP_ITABLE_ZEROED);
    table = ext4_bg_get_inode_table_first_block(bg.block_group, &v.fs()->sb);
    bg.dirty = true;
    ASSERT_EQ(ext4_fs_put_block_group_ref(&bg), EXT4_EOK);
    ASSERT_EQ(v.umount(), EXT4_EOK);
    bytes = v.disk().bytes();
  }
  std::memset(bytes.data() + table * 4096, 0xa5, 4096);  // what the table held before

  Volume v(TestDisk::memory_from(bytes));
  ASSERT_EQ(v.mount(), EXT4_EOK);
  ext4_fs* fs = v.fs();
  auto flags = [&] {
    ext4_block_group_ref bg;
    EXPECT_EQ(ext4_fs_get_block_group_ref(fs, 1, &bg, 0), EXT4_EOK);
    const uint16_t f = bg.block_group->flags;
    EXPECT_EQ(ext4_fs_put_block_group_ref(&bg), EXT4_EOK);
    return f;
  };
  auto table_byte = [&] {
    EXPECT_EQ(ext4_fs_flush(fs), EXT4_EOK);
    return v.disk().bytes()[table * 4096 + 100];
  };
  ext4_inode_ref root{};
  ASSERT_EQ(ext4_fs_get_inode_ref(fs, 2, &root), EXT4_EOK);
  uint64_t blk = 0;
  ASSERT_EQ(ext4_balloc_alloc_block(&root, 2048 + 1000, &blk), EXT4_EOK);
  EXPECT_EQ(ext4_balloc_get_bgid_of_block(&fs->sb, blk), 1u);
  root.dirty = false;
  ASSERT_EQ(ext4_fs_put_inode_ref(&root), EXT4_EOK);
  EXPECT_EQ(flags() & (EXT4_BLOCK_GROUP_BLOCK_UNINIT | EXT4_BLOCK_GROUP_INODE_UNINIT),
            EXT4_BLOCK_GROUP_INODE_UNINIT);
  EXPECT_EQ(table_byte(), 0xa5);

  fs->last_inode_bg_id = 1;
  uint32_t ino = 0;
  ASSERT_EQ(ext4_ialloc_alloc_inode(fs, &ino, false), EXT4_EOK);
  EXPECT_EQ((ino - 1) / fs->sb.inodes_per_group, 1u);
  EXPECT_EQ(flags() & (EXT4_BLOCK_GROUP_INODE_UNINIT | EXT4_BLOCK_GROUP_ITABLE_ZEROED),
            EXT4_BLOCK_GROUP_ITABLE_ZEROED);
  EXPECT_EQ(table_byte(), 0);
}

// A group-0 inode bitmap that calls the reserved inodes (journal, resize, ...) free, its
// checksum right (freed by a tool, or without metadata checksums): they are passed over,
// never handed to a new file.
TEST_F(Mem, ReservedInodesAreNeverHandedOut) {
  const uint32_t first_ino = ext4_get_first_inode(sb());
  ASSERT_GT(first_ino, 3u);
  edit_bitmap(0, true, [&](uint8_t* bm) {
    for (uint32_t i = 1; i < first_ino; i++) ext4_bmap_bit_clr(bm, i - 1);
  });
  fs()->last_inode_bg_id = 0;
  uint32_t ino = 0;
  ASSERT_EQ(ext4_ialloc_alloc_inode(fs(), &ino, false), EXT4_EOK);
  EXPECT_GE(ino, first_ino);
  EXPECT_EQ((ino - 1) / sb()->inodes_per_group, 0u);
  // A group 0 whose only free bits are reserved ones has none to give.
  edit_bitmap(0, true, [&](uint8_t* bm) {
    for (uint32_t i = first_ino; i <= sb()->inodes_per_group; i++) ext4_bmap_bit_set(bm, i - 1);
  });
  for (uint32_t g = 1; g < 4; g++)
    edit_group(g, [&](ext4_bgroup* bg) { ext4_bg_set_free_inodes_count(bg, sb(), 0); });
  fs()->last_inode_bg_id = 0;
  EXPECT_EQ(ext4_ialloc_alloc_inode(fs(), &ino, false), EXT4_ENOSPC);
}

// A bitmap or descriptor whose checksum fails takes its group out of allocation: the
// group is passed over (its bitmap neither trusted nor rewritten, frees there leak), the
// other groups serve, and only when none is left does allocation fail.
TEST_F(Mem, DamagedChecksumsTakeTheGroupOutOfAllocation) {
  // Group 2's block bitmap and group 1's inode bitmap changed behind the engine's back.
  uint64_t bitmap2 = 0;
  edit_group(2, [&](ext4_bgroup* bg) { bitmap2 = ext4_bg_get_block_bitmap(bg, sb()); });
  auto poke = [&](uint64_t at) {
    ext4_block b;
    ASSERT_EQ(ext4_block_get(fs()->bdev, &b, at), EXT4_EOK);
    b.data[30] ^= 0x10;  // inside the checksummed part of both kinds
    ext4_trans_set_block_dirty(b.buf);
    ext4_block_set(fs()->bdev, &b);
  };
  poke(bitmap2);
  edit_group(1, [&](ext4_bgroup* bg) { poke(ext4_bg_get_inode_bitmap(bg, sb())); });
  ASSERT_EQ(ext4_block_cache_flush(fs()->bdev), EXT4_EOK);
  const std::vector<uint8_t> disk_bitmap(vol_->disk().bytes().begin() + bitmap2 * 4096,
                                         vol_->disk().bytes().begin() + (bitmap2 + 1) * 4096);
  const uint32_t free2 = group_free_blocks(2);

  uint64_t blk = 0;
  ASSERT_EQ(ext4_balloc_alloc_block(&owner_, first(2) + 7, &blk), EXT4_EOK);
  EXPECT_EQ(ext4_balloc_get_bgid_of_block(sb(), blk), 3u);
  EXPECT_EQ(ext4_fs_bad_group(fs(), 2), EXT4_BAD_BLOCK_BITMAP);
  EXPECT_EQ(fs()->bad_free_blocks, free2);
  // A block of group 2 given back leaks: bitmap and counts stay, the owner's count drops.
  const uint64_t iblocks = ext4_inode_get_blocks_count(sb(), owner_.inode);
  ASSERT_EQ(ext4_balloc_free_block(&owner_, first(2) + 1000), EXT4_EOK);
  EXPECT_EQ(group_free_blocks(2), free2);
  EXPECT_EQ(ext4_inode_get_blocks_count(sb(), owner_.inode), iblocks - 8);
  ASSERT_EQ(ext4_block_cache_flush(fs()->bdev), EXT4_EOK);
  EXPECT_TRUE(std::equal(disk_bitmap.begin(), disk_bitmap.end(),
                         vol_->disk().bytes().begin() + bitmap2 * 4096));

  // Inodes: group 1 is passed over, and a free there leaks.
  const uint32_t ipg = sb()->inodes_per_group;
  fs()->last_inode_bg_id = 1;
  uint32_t ino = 0;
  ASSERT_EQ(ext4_ialloc_alloc_inode(fs(), &ino, false), EXT4_EOK);
  EXPECT_EQ((ino - 1) / ipg, 2u);
  EXPECT_EQ(ext4_fs_bad_group(fs(), 1), EXT4_BAD_INODE_BITMAP);
  const uint32_t free_inodes = sb()->free_inodes_count;
  EXPECT_EQ(ext4_ialloc_release_inode(fs(), ipg + 3, false), EXT4_EOK);
  EXPECT_EQ(sb()->free_inodes_count, free_inodes);
  // Group 1's blocks are still used.
  ASSERT_EQ(ext4_balloc_alloc_block(&owner_, first(1) + 7, &blk), EXT4_EOK);
  EXPECT_EQ(blk, first(1) + 7);

  // A descriptor whose checksum fails: still read (its inode table stays reachable), but
  // out of allocation for both kinds.
  // (Taken without bringing up its inodes, which would rewrite the checksum.)
  ext4_block_group_ref bg;
  ASSERT_EQ(ext4_fs_get_block_group_ref(fs(), 3, &bg, 0), EXT4_EOK);
  bg.block_group->checksum ^= 1;
  ASSERT_EQ(ext4_fs_put_block_group_ref(&bg), EXT4_EOK);  // not dirty: checksum kept
  ASSERT_EQ(ext4_fs_get_block_group_ref(fs(), 3, &bg), EXT4_EOK);
  ASSERT_EQ(ext4_fs_put_block_group_ref(&bg), EXT4_EOK);
  EXPECT_EQ(ext4_fs_bad_group(fs(), 3), EXT4_BAD_BLOCK_BITMAP | EXT4_BAD_INODE_BITMAP);
  ASSERT_EQ(ext4_balloc_alloc_block(&owner_, first(3) + 100, &blk), EXT4_EOK);
  EXPECT_EQ(ext4_balloc_get_bgid_of_block(sb(), blk), 0u);
  EXPECT_EQ(ext4_fs_get_block_group_ref(fs(), 4, &bg), EXT4_EIO);  // no such group

  // With the last usable groups full as well, allocation fails.
  for (uint32_t g : {0u, 1u})
    edit_group(g, [&](ext4_bgroup* bg) { ext4_bg_set_free_blocks_count(bg, sb(), 0); });
  EXPECT_EQ(ext4_balloc_alloc_block(&owner_, 0, &blk), EXT4_ENOSPC);
  EXPECT_EQ(fs()->bad_group_cnt, 3u);
}

// ---- many allocations on real images, judged by e2fsck ------------------------------------

struct Variant {
  const char* name;
  const char* size;
  const char* opts;
};

class Stress : public ::testing::TestWithParam<Variant> {};

// Allocates a file's blocks (12 direct, an indirect block and more) and keeps them; many
// more blocks and inodes are taken and given back in random order, single blocks and
// runs. After a flush and a power-off, the file is linked by debugfs and e2fsck must
// find nothing to fix.
TEST_P(Stress, ManyAllocationsAndFreesCheckClean) {
  const Variant& v = GetParam();
  std::string img = temp_dir() + "/s.img";
  make_image(img, v.size, v.opts);
  Volume vol(TestDisk::file(img));
  ASSERT_EQ(vol.mount(), EXT4_EOK);
  ext4_fs* fs = vol.fs();
  ext4_sblock* sb = &fs->sb;
  const uint32_t bsize = ext4_sb_get_block_size(sb);
  const uint32_t groups = ext4_block_group_cnt(sb);
  const uint64_t blocks = ext4_sb_get_blocks_cnt(sb);
  std::mt19937 rng(11);

  // The kept file.
  uint32_t ino = 0;
  ASSERT_EQ(ext4_ialloc_alloc_inode(fs, &ino, false), EXT4_EOK);
  ext4_inode_ref ref;
  ASSERT_EQ(ext4_fs_get_inode_ref_nocsum(fs, ino, &ref), EXT4_EOK);
  memset(ref.inode, 0, ext4_get_inode_size(sb));
  ext4_inode_set_mode(sb, ref.inode, EXT4_INODE_MODE_FILE | 0644);
  ext4_inode_set_links_cnt(ref.inode, 1);
  ext4_inode_set_uid(ref.inode, 100000);
  ext4_inode_set_extra_isize(sb, ref.inode, sb->want_extra_isize);
  ext4_inode_set_access_time(ref.inode, 1700000000);
  ext4_inode_set_change_inode_time(ref.inode, 1700000000);
  ext4_inode_set_modif_time(ref.inode, 1700000000);
  ref.dirty = true;

  const uint32_t data_blocks = 12 + 20;
  uint64_t goal = ext4_balloc_get_block_of_bgid(sb, groups > 1 ? 1 : 0);
  std::vector<uint32_t> data;
  for (uint32_t i = 0; i < data_blocks; i++) {
    uint64_t blk;
    ASSERT_EQ(ext4_balloc_alloc_block(&ref, goal, &blk), EXT4_EOK);
    data.push_back(static_cast<uint32_t>(blk));
    goal = blk + 1;
  }
  uint64_t ind;
  ASSERT_EQ(ext4_balloc_alloc_block(&ref, goal, &ind), EXT4_EOK);
  for (uint32_t i = 0; i < 12; i++) ext4_inode_set_direct_block(ref.inode, i, data[i]);
  ext4_inode_set_indirect_block(ref.inode, 0, static_cast<uint32_t>(ind));
  ext4_block b;
  ASSERT_EQ(ext4_trans_block_get_noread(fs->bdev, &b, ind), EXT4_EOK);
  memset(b.data, 0, bsize);
  memcpy(b.data, data.data() + 12, (data_blocks - 12) * 4);
  ext4_trans_set_block_dirty(b.buf);
  ext4_block_set(fs->bdev, &b);
  ext4_inode_set_size(ref.inode, static_cast<uint64_t>(data_blocks) * bsize);
  const uint64_t kept_count = ext4_inode_get_blocks_count(sb, ref.inode);
  EXPECT_EQ(kept_count, (data_blocks + 1ull) * (bsize / 512));

  // Churn: blocks near random goals and inodes from random groups.
  const uint64_t sb_free_blocks = ext4_sb_get_free_blocks_cnt(sb);
  const uint32_t sb_free_inodes = sb->free_inodes_count;
  std::vector<uint64_t> blks;
  const uint64_t rounds = std::min<uint64_t>(3000, sb_free_blocks / 8);
  for (uint64_t i = 0; i < rounds; i++) {
    uint64_t blk;
    int r = ext4_balloc_alloc_block(&ref, rng() % blocks, &blk);
    ASSERT_EQ(r, EXT4_EOK) << i;
    blks.push_back(blk);
    // Runs of neighbours, so that frees of runs happen too.
    for (int k = 0; k < 3 && r == EXT4_EOK; k++) {
      r = ext4_balloc_alloc_block(&ref, blk + 1, &blk);
      if (r == EXT4_EOK) blks.push_back(blk);
    }
  }
  std::vector<std::pair<uint32_t, bool>> inodes;
  for (int i = 0; i < 400; i++) {
    if (i % 50 == 0) fs->last_inode_bg_id = rng() % groups;
    bool dir = rng() % 3 == 0;
    uint32_t n;
    ASSERT_EQ(ext4_ialloc_alloc_inode(fs, &n, dir), EXT4_EOK);
    inodes.push_back({n, dir});
  }
  EXPECT_EQ(ext4_sb_get_free_blocks_cnt(sb), sb_free_blocks - blks.size());
  EXPECT_EQ(sb->free_inodes_count, sb_free_inodes - inodes.size());

  std::sort(blks.begin(), blks.end());
  std::vector<std::pair<uint64_t, uint32_t>> runs;
  for (uint64_t blk : blks) {
    if (!runs.empty() && runs.back().first + runs.back().second == blk)
      runs.back().second++;
    else
      runs.push_back({blk, 1});
  }
  std::shuffle(runs.begin(), runs.end(), rng);
  for (auto [first, n] : runs) {
    if (n > 1 && rng() % 2) {
      ASSERT_EQ(ext4_balloc_free_blocks(&ref, first, n), EXT4_EOK);
    } else {
      for (uint32_t k = 0; k < n; k++) ASSERT_EQ(ext4_balloc_free_block(&ref, first + k), EXT4_EOK);
    }
  }
  std::shuffle(inodes.begin(), inodes.end(), rng);
  for (auto [n, dir] : inodes) ASSERT_EQ(ext4_ialloc_free_inode(fs, n, dir), EXT4_EOK);
  EXPECT_EQ(ext4_sb_get_free_blocks_cnt(sb), sb_free_blocks);
  EXPECT_EQ(sb->free_inodes_count, sb_free_inodes);
  EXPECT_EQ(ext4_inode_get_blocks_count(sb, ref.inode), kept_count);
  ASSERT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);

  // Flushed, then the power goes: no unmount.
  ASSERT_EQ(vol.flush(), EXT4_EOK);
  vol.abandon();
  debugfs(img, "ln <" + std::to_string(ino) + "> kept", true);
  std::string out;
  EXPECT_EQ(fsck(img, &out), 0) << out;
  EXPECT_EQ(out.find("Fix? no"), std::string::npos) << out;
  std::string stat = debugfs(img, "stat kept");
  EXPECT_NE(stat.find("Blockcount: " + std::to_string(kept_count)), std::string::npos) << stat;
  EXPECT_NE(stat.find("User: 100000"), std::string::npos) << stat;
}

const Variant kStress[] = {
    {"default", "64M", "-t ext4 -b 4096 -I 256 -g 4096"},
    {"small_groups", "32M", "-t ext4 -b 4096 -g 1024 -N 4096"},
    {"1k", "32M", "-t ext4 -b 1024 -I 256"},
    {"no64bit", "64M", "-t ext4 -b 4096 -O ^64bit -g 4096"},
    {"gdtcsum", "32M", "-t ext4 -b 1024 -O ^metadata_csum,^64bit,uninit_bg"},
    {"gdtcsum64", "32M", "-t ext4 -b 1024 -O ^metadata_csum,uninit_bg"},
    {"nocsum", "32M", "-t ext4 -b 1024 -O ^metadata_csum,^flex_bg"},
    {"metabg", "64M", "-t ext4 -b 1024 -O meta_bg,^resize_inode -g 1024"},
    {"inode128", "32M", "-t ext4 -b 1024 -I 128"},
    {"oddsize", "16385k", "-t ext4 -b 1024"},
};

INSTANTIATE_TEST_SUITE_P(Mke2fs, Stress, ::testing::ValuesIn(kStress),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
