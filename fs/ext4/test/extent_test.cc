// The extent tree: growth to depth 1 and 2, truncation, unwritten extents and damaged
// nodes, checked against debugfs's view of the same files and against e2fsck.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ext4/ext4_balloc.h"
#include "ext4/ext4_bcache.h"
#include "ext4/ext4_dir.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_extent.h"
#include "ext4/ext4_fs.h"
#include "ext4/ext4_inode.h"
#include "ext4/ext4_super.h"
#include "ext4/ext4_trans.h"
#include "ext4/ext4_user.h"
#include "ext4_file_util.h"
#include "ext4_test_util.h"

namespace {

using namespace ext4test;

// The bytes `debugfs -R "cat <ino>"` prints.
std::vector<uint8_t> cat(const std::string& image, uint32_t ino) {
  std::string out = image + ".cat";
  EXPECT_EQ(run("(/usr/sbin/debugfs -R 'cat <" + std::to_string(ino) + ">' '" + image +
                "' 2>/dev/null > '" + out + "')"),
            0);
  return read_file(out);
}

// The file's expected contents: pattern blocks, cut to `size`.
std::vector<uint8_t> expected(uint32_t bsize, uint32_t ino, uint64_t size) {
  std::vector<uint8_t> v;
  for (uint32_t b = 0; v.size() < size; b++) {
    auto p = pattern(bsize, ino, b);
    v.insert(v.end(), p.begin(), p.end());
  }
  v.resize(size);
  return v;
}

int truncate_file(ext4_fs* fs, uint32_t ino, uint64_t size) {
  ext4_inode_ref ref;
  EXPECT_EQ(ext4_fs_get_inode_ref(fs, ino, &ref), EXT4_EOK);
  int r = ext4_fs_truncate_inode(&ref, size);
  EXPECT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);
  return r;
}

// Unlinks a file from the root and deletes it.
void remove_file(ext4_fs* fs, const std::string& name, uint32_t ino) {
  ext4_inode_ref root, ref;
  ASSERT_EQ(ext4_fs_get_inode_ref(fs, EXT4_INODE_ROOT_INDEX, &root), EXT4_EOK);
  ASSERT_EQ(ext4_dir_remove_entry(&root, name.data(), static_cast<uint32_t>(name.size())),
            EXT4_EOK);
  ASSERT_EQ(ext4_fs_put_inode_ref(&root), EXT4_EOK);
  ASSERT_EQ(ext4_fs_get_inode_ref(fs, ino, &ref), EXT4_EOK);
  ASSERT_EQ(ext4_fs_truncate_inode(&ref, 0), EXT4_EOK);
  ext4_inode_set_links_cnt(ref.inode, 0);
  ext4_inode_set_del_time(ref.inode, 0xFFFFFFFF);
  ASSERT_EQ(ext4_fs_free_inode(&ref), EXT4_EOK);
  ASSERT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);
}

struct TreeCase {
  const char* name;
  const char* opts;
  const char* size;
  uint32_t blocks;  // per file
  int depth;        // of the trees they make
};

class InterleavedFiles : public ::testing::TestWithParam<TreeCase> {};

// Two files grown block by block in turn get one-block extents each, so their trees
// grow deep; then they shrink step by step and are deleted.
TEST_P(InterleavedFiles, GrowToDepthTwoAndShrink) {
  const TreeCase& p = GetParam();
  std::string img = temp_dir() + "/x.img";
  make_image(img, p.size, p.opts);
  Volume vol(TestDisk::file(img));
  ASSERT_EQ(vol.mount(), EXT4_EOK);
  ext4_fs* fs = vol.fs();
  const uint32_t bsize = ext4_sb_get_block_size(&fs->sb);
  const uint64_t free_before = ext4_sb_get_free_blocks_cnt(&fs->sb);

  const uint32_t a = make_node(fs, EXT4_INODE_ROOT_INDEX, "a", EXT4_DE_REG_FILE);
  const uint32_t b = make_node(fs, EXT4_INODE_ROOT_INDEX, "b", EXT4_DE_REG_FILE);
  for (uint32_t n = 0; n < p.blocks; n++) {
    write_blocks(fs, a, n, pattern(bsize, a, n));
    write_blocks(fs, b, n, pattern(bsize, b, n));
  }
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(vol.flush(), EXT4_EOK);
  expect_fsck_clean(img);
  EXPECT_EQ(expect_same_mapping(fs, img, a, p.blocks + 2), p.depth);
  EXPECT_EQ(expect_same_mapping(fs, img, b, p.blocks + 2), p.depth);
  EXPECT_EQ(cat(img, a), expected(bsize, a, uint64_t{p.blocks} * bsize));
  EXPECT_EQ(cat(img, b), expected(bsize, b, uint64_t{p.blocks} * bsize));

  // Sizes in the middle of a block, at leaf and index boundaries, and zero.
  const uint64_t steps[][2] = {
      {uint64_t{p.blocks} * bsize - 100, uint64_t{p.blocks - 1} * bsize},
      {uint64_t{p.blocks / 2} * bsize + 1, 85 * uint64_t{bsize}},
      {uint64_t{84} * bsize, 5 * uint64_t{bsize} - 7},
      {3 * uint64_t{bsize} + 10, 4 * uint64_t{bsize}},
      {0, bsize},
  };
  for (auto [sa, sb] : steps) {
    SCOPED_TRACE(std::to_string(sa) + " / " + std::to_string(sb));
    ASSERT_EQ(truncate_file(fs, a, sa), EXT4_EOK);
    ASSERT_EQ(truncate_file(fs, b, sb), EXT4_EOK);
    ASSERT_EQ(vol.flush(), EXT4_EOK);
    expect_fsck_clean(img);
    expect_same_mapping(fs, img, a, p.blocks + 2);
    expect_same_mapping(fs, img, b, p.blocks + 2);
    EXPECT_EQ(cat(img, a), expected(bsize, a, sa));
    EXPECT_EQ(cat(img, b), expected(bsize, b, sb));
  }
  // A file cut to nothing has an empty depth-0 root again.
  ext4_inode_ref ref;
  ASSERT_EQ(ext4_fs_get_inode_ref(fs, a, &ref), EXT4_EOK);
  ext4_extent_header* eh = ext4_inode_get_extent_header(ref.inode);
  EXPECT_EQ(eh->entries_count, 0);
  EXPECT_EQ(eh->depth, 0);
  EXPECT_EQ(eh->max_entries_count, 4);
  EXPECT_EQ(ext4_inode_get_blocks_count(&fs->sb, ref.inode), 0u);
  ext4_fs_put_inode_ref(&ref);

  remove_file(fs, "a", a);
  remove_file(fs, "b", b);
  ASSERT_EQ(vol.flush(), EXT4_EOK);
  expect_fsck_clean(img);
  // Only the two directory blocks the root may have gained stay in use.
  EXPECT_LE(free_before - ext4_sb_get_free_blocks_cnt(&fs->sb), 1u);
  EXPECT_EQ(vol.umount(), EXT4_EOK);
}

INSTANTIATE_TEST_SUITE_P(
    Mke2fs, InterleavedFiles,
    ::testing::Values(TreeCase{"csum1k", "-t ext4 -b 1024 -O ^has_journal", "16M", 400, 2},
                      TreeCase{"nocsum4k", "-t ext4 -b 4096 -O ^metadata_csum,^has_journal", "32M",
                               400, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Blocks of a file preallocated by debugfs (unwritten extents) are zeroed straight on
// the disk as they are written; the written data survives the next flush.
TEST(Unwritten, WritesSplitPreallocatedExtents) {
  std::string img = temp_dir() + "/u.img";
  make_image(img, "8M", "-t ext4 -b 4096 -O ^has_journal");
  std::string out;
  ASSERT_EQ(run("printf 'write /dev/null f\\nfallocate f 0 9\\nsif f size 40960\\n' | "
                "/usr/sbin/debugfs -w -f - '" +
                    img + "'",
                &out),
            0)
      << out;
  std::vector<DebugExtent> before = debugfs_extents(img, 12);
  ASSERT_EQ(before.size(), 1u);
  ASSERT_TRUE(before[0].uninit);
  // Old contents of the preallocated blocks must never show through.
  {
    std::vector<uint8_t> junk(10 * 4096, 0xAA);
    FILE* f = fopen(img.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, static_cast<long>(before[0].pblk * 4096), SEEK_SET);
    fwrite(junk.data(), 1, junk.size(), f);
    fclose(f);
  }

  Volume vol(TestDisk::file(img));
  ASSERT_EQ(vol.mount(), EXT4_EOK);
  ext4_fs* fs = vol.fs();
  // Reading an unwritten extent sees a hole of the remaining length.
  {
    ext4_inode_ref ref;
    ASSERT_EQ(ext4_fs_get_inode_ref(fs, 12, &ref), EXT4_EOK);
    uint64_t blk = 1;
    uint32_t cnt = 0;
    ASSERT_EQ(ext4_extent_get_blocks(&ref, 4, 100, &blk, false, &cnt), EXT4_EOK);
    EXPECT_EQ(blk, 0u);
    EXPECT_EQ(cnt, 6u);
    ext4_fs_put_inode_ref(&ref);
  }
  write_blocks(fs, 12, 3, [&] {
    auto v = pattern(4096, 12, 3);
    auto w = pattern(4096, 12, 4);
    v.insert(v.end(), w.begin(), w.end());
    return v;
  }());
  // A partial write into block 7: the rest of the block reads as zeros.
  uint64_t blk7;
  {
    ext4_inode_ref ref;
    ASSERT_EQ(ext4_fs_get_inode_ref(fs, 12, &ref), EXT4_EOK);
    ASSERT_EQ(ext4_fs_init_inode_dblk_idx(&ref, 7, &blk7), EXT4_EOK);
    ext4_fs_put_inode_ref(&ref);
  }
  const std::vector<uint8_t> head(100, 0x5C);
  ASSERT_EQ(ext4_block_writebytes(fs->bdev, blk7 * 4096, head.data(), 100), EXT4_EOK);
  ASSERT_EQ(vol.flush(), EXT4_EOK);

  // Each block is converted on its own (split, never merged back): six extents, one
  // more than the root holds.
  std::vector<DebugExtent> ex;
  for (const DebugExtent& e : debugfs_extents(img, 12))
    if (e.level == e.max_level) ex.push_back(e);
  const struct {
    uint32_t first, len;
    bool uninit;
  } want[] = {{0, 3, true}, {3, 1, false}, {4, 1, false},
              {5, 2, true}, {7, 1, false}, {8, 2, true}};
  ASSERT_EQ(ex.size(), 6u);
  for (size_t i = 0; i < 6; i++) {
    EXPECT_EQ(ex[i].lblk, want[i].first) << i;
    EXPECT_EQ(ex[i].len, want[i].len) << i;
    EXPECT_EQ(ex[i].uninit, want[i].uninit) << i;
    EXPECT_EQ(ex[i].pblk, before[0].pblk + want[i].first) << i;
  }
  std::vector<uint8_t> want_bytes(40960, 0);
  auto p3 = pattern(4096, 12, 3), p4 = pattern(4096, 12, 4);
  std::copy(p3.begin(), p3.end(), want_bytes.begin() + 3 * 4096);
  std::copy(p4.begin(), p4.end(), want_bytes.begin() + 4 * 4096);
  std::fill(want_bytes.begin() + 7 * 4096, want_bytes.begin() + 7 * 4096 + 100, 0x5C);
  EXPECT_EQ(cat(img, 12), want_bytes);
  expect_fsck_clean(img);
  EXPECT_EQ(vol.umount(), EXT4_EOK);
}

// A direct write drops the cached copy of its block: a dirty cached copy written
// back later would otherwise put old contents over the new ones.
TEST(DirectWrites, InvalidateCachedCopies) {
  std::string img = temp_dir() + "/d.img";
  make_image(img, "4M", "-t ext4 -b 1024 -O ^has_journal");
  Volume vol(TestDisk::file(img));
  ASSERT_EQ(vol.mount(), EXT4_EOK);
  ext4_fs* fs = vol.fs();
  const uint64_t blk = ext4_sb_get_blocks_cnt(&fs->sb) - 10;
  for (int bytes = 0; bytes < 2; bytes++) {
    ext4_block b;
    ASSERT_EQ(ext4_trans_block_get(fs->bdev, &b, blk), EXT4_EOK);
    memset(b.data, 0x11, 1024);
    ext4_trans_set_block_dirty(b.buf);
    ext4_block_set(fs->bdev, &b);
    std::vector<uint8_t> data(1024, static_cast<uint8_t>(0x22 + bytes));
    if (bytes)
      ASSERT_EQ(ext4_block_writebytes(fs->bdev, blk * 1024 + 512, data.data(), 512), EXT4_EOK);
    else
      ASSERT_EQ(ext4_blocks_set_direct(fs->bdev, data.data(), blk, 1), EXT4_EOK);
    ASSERT_EQ(vol.flush(), EXT4_EOK);
    std::vector<uint8_t> disk = read_file(img, blk * 1024 + 512, 512);
    EXPECT_EQ(disk, std::vector<uint8_t>(512, static_cast<uint8_t>(0x22 + bytes)));
    ASSERT_EQ(ext4_trans_block_get(fs->bdev, &b, blk), EXT4_EOK);
    EXPECT_EQ(b.data[1000], 0x22 + bytes);  // read again from the disk
    ext4_block_set(fs->bdev, &b);
  }
  vol.abandon();
}

// ---- Small trees in memory ------------------------------------------------------------------

class Tree : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string img = temp_dir() + "/t.img";
    make_image(img, "8M", "-t ext4 -b 1024 -O ^has_journal");
    image_ = new std::vector<uint8_t>(read_file(img));
  }
  static void TearDownTestSuite() { delete image_; }
  void SetUp() override {
    vol_ = std::make_unique<Volume>(TestDisk::memory_from(*image_));
    ASSERT_EQ(vol_->mount(), EXT4_EOK);
    f_ = make_node(fs(), EXT4_INODE_ROOT_INDEX, "f", EXT4_DE_REG_FILE);
    ASSERT_EQ(ext4_fs_get_inode_ref(fs(), f_, &ref_), EXT4_EOK);
  }
  void TearDown() override {
    if (ref_.block.buf) ext4_fs_put_inode_ref(&ref_);
    vol_.reset();
  }
  ext4_fs* fs() { return vol_->fs(); }
  ext4_extent_header* root() { return ext4_inode_get_extent_header(ref_.inode); }
  uint64_t map(uint32_t lblk, bool create) {
    uint64_t blk = 0;
    EXPECT_EQ(ext4_extent_get_blocks(&ref_, lblk, 1, &blk, create, nullptr), EXT4_EOK) << lblk;
    return blk;
  }
  // The extents of the tree's leaves, in order.
  std::vector<ext4_extent> leaves() {
    std::vector<ext4_extent> v;
    collect(root(), &v);
    return v;
  }
  void collect(ext4_extent_header* eh, std::vector<ext4_extent>* v) {
    if (eh->depth == 0) {
      for (int i = 0; i < eh->entries_count; i++) v->push_back(EXT_FIRST_EXTENT(eh)[i]);
      return;
    }
    for (int i = 0; i < eh->entries_count; i++) {
      ext4_block b;
      ASSERT_EQ(read_extent_tree_block(&ref_, ext4_idx_pblock(EXT_FIRST_INDEX(eh) + i),
                                       eh->depth - 1, &b),
                EXT4_EOK);
      collect(reinterpret_cast<ext4_extent_header*>(b.data), v);
      ext4_block_set(fs()->bdev, &b);
    }
  }

  static std::vector<uint8_t>* image_;
  std::unique_ptr<Volume> vol_;
  uint32_t f_ = 0;
  ext4_inode_ref ref_{};
};
std::vector<uint8_t>* Tree::image_;

TEST_F(Tree, NewRootAndContiguousMerges) {
  EXPECT_EQ(root()->magic, EXT4_EXTENT_MAGIC);
  EXPECT_EQ(root()->entries_count, 0);
  EXPECT_EQ(root()->max_entries_count, 4);
  EXPECT_EQ(root()->depth, 0);
  EXPECT_TRUE(ext4_inode_has_flag(ref_.inode, EXT4_INODE_FLAG_EXTENTS));
  // The small free gaps at the start of the volume are taken first, so that the file
  // starts in a long free run.
  std::vector<uint64_t> held;
  while (true) {
    uint64_t b;
    ASSERT_EQ(ext4_balloc_alloc_block(&ref_, 0, &b), EXT4_EOK);
    held.push_back(b);
    if (held.size() >= 3 && held[held.size() - 3] + 2 == b) break;
  }
  for (int i = 0; i < 3; i++) {
    ASSERT_EQ(ext4_balloc_free_block(&ref_, held.back()), EXT4_EOK);
    held.pop_back();
  }
  const uint64_t b0 = map(0, true);
  EXPECT_EQ(map(1, true), b0 + 1);
  EXPECT_EQ(map(2, true), b0 + 2);
  ASSERT_EQ(leaves().size(), 1u);
  EXPECT_EQ(ext4_ext_get_actual_len(&leaves()[0]), 3u);
  EXPECT_EQ(map(1, false), b0 + 1);
  EXPECT_EQ(map(3, false), 0u);
  for (uint64_t b : held) ASSERT_EQ(ext4_balloc_free_block(&ref_, b), EXT4_EOK);
}

TEST_F(Tree, FillingAHoleStopsAtItsEndAndAtTheMaximum) {
  const uint64_t b10 = map(10, true);
  // Blocks 0 to 9 in fills of at most 4 (fewer where the free run on the disk ends): never
  // more than asked, never past the mapped block 10, each fill consecutive on the disk.
  uint32_t lblk = 0;
  while (lblk < 10) {
    uint64_t first = 0;
    uint32_t n = 0;
    ASSERT_EQ(ext4_extent_fill_hole(&ref_, lblk, lblk < 4 ? 4 : 100, &first, &n), EXT4_EOK);
    ASSERT_GE(n, 1u);
    ASSERT_LE(n, lblk < 4 ? 4u : 10u - lblk);
    for (uint32_t i = 0; i < n; i++) EXPECT_EQ(map(lblk + i, false), first + i) << lblk + i;
    lblk += n;
  }
  EXPECT_EQ(lblk, 10u);
  EXPECT_EQ(map(10, false), b10);
  // A mapped block is no hole: nothing changes.
  uint64_t first = 0;
  uint32_t n = 0;
  ASSERT_EQ(ext4_extent_fill_hole(&ref_, 10, 5, &first, &n), EXT4_EOK);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(map(11, false), 0u);
}

TEST_F(Tree, WritingBackwardsPrependsToTheExtent) {
  // Block 1 first, with the block before it taken by another file, then freed.
  const uint32_t g = make_node(fs(), EXT4_INODE_ROOT_INDEX, "g", EXT4_DE_REG_FILE);
  ext4_inode_ref gref;
  ASSERT_EQ(ext4_fs_get_inode_ref(fs(), g, &gref), EXT4_EOK);
  uint64_t gb = 0;
  ASSERT_EQ(ext4_extent_get_blocks(&gref, 0, 1, &gb, true, nullptr), EXT4_EOK);
  const uint64_t b1 = map(1, true);
  ASSERT_EQ(b1, gb + 1);
  ASSERT_EQ(ext4_extent_remove_space(&gref, 0, UINT32_MAX, UINT64_MAX), EXT4_EOK);
  ext4_fs_put_inode_ref(&gref);
  EXPECT_EQ(map(0, true), gb);
  std::vector<ext4_extent> ex = leaves();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0].first_block, 0u);
  EXPECT_EQ(ext4_ext_pblock(&ex[0]), gb);
  EXPECT_EQ(ext4_ext_get_actual_len(&ex[0]), 2u);
}

TEST_F(Tree, FifthExtentGrowsTheTreeAndRemovalResetsIt) {
  for (uint32_t i = 0; i < 4; i++) map(i * 10, true);
  EXPECT_EQ(root()->depth, 0);
  EXPECT_EQ(root()->entries_count, 4);
  map(40, true);
  EXPECT_EQ(root()->depth, 1);
  EXPECT_EQ(root()->entries_count, 1);
  EXPECT_EQ(EXT_FIRST_INDEX(root())->first_block, 0u);
  EXPECT_EQ(leaves().size(), 5u);
  // Inserting an extent whose first block is already mapped is refused.
  ext4_extent_path* path = nullptr;
  ASSERT_EQ(ext4_find_extent(&ref_, 20, &path), EXT4_EOK);
  ext4_extent dup = {};
  dup.first_block = 20;
  ext4_ext_store_pblock(&dup, 5000);
  ext4_ext_set_len(&dup, 1, false);
  EXPECT_EQ(ext4_ext_insert_extent(&ref_, &path, &dup, 0), EXT4_EIO);
  ext4_ext_drop_refs(&ref_, path, false);
  ext4_user_free(path);

  const uint64_t blocks_before = ext4_inode_get_blocks_count(&fs()->sb, ref_.inode);
  EXPECT_EQ(blocks_before, 6u * 2);  // five data blocks and the leaf, in 512-byte units
  ASSERT_EQ(ext4_extent_remove_space(&ref_, 0, UINT32_MAX, UINT64_MAX), EXT4_EOK);
  EXPECT_EQ(root()->depth, 0);
  EXPECT_EQ(root()->entries_count, 0);
  EXPECT_EQ(root()->max_entries_count, 4);
  EXPECT_EQ(ext4_inode_get_blocks_count(&fs()->sb, ref_.inode), 0u);
}

TEST_F(Tree, RemovalKeepsWhatLiesBefore) {
  const uint64_t b0 = map(0, true);
  map(1, true);
  const uint64_t b10 = map(10, true);
  map(11, true);
  ASSERT_EQ(ext4_extent_remove_space(&ref_, 5, UINT32_MAX, UINT64_MAX), EXT4_EOK);
  std::vector<ext4_extent> ex = leaves();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ext4_ext_pblock(&ex[0]), b0);
  EXPECT_EQ(ext4_ext_get_actual_len(&ex[0]), 2u);
  // Cutting inside an extent keeps its head; the tail's blocks are free again.
  ASSERT_EQ(ext4_extent_remove_space(&ref_, 1, UINT32_MAX, UINT64_MAX), EXT4_EOK);
  ex = leaves();
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ext4_ext_get_actual_len(&ex[0]), 1u);
  uint64_t again = 0;
  ASSERT_EQ(ext4_balloc_alloc_block(&ref_, b10, &again), EXT4_EOK);
  EXPECT_EQ(again, b10);
  ASSERT_EQ(ext4_balloc_free_block(&ref_, again), EXT4_EOK);
}

// An error while freeing does not stop the removal: every other extent is still
// removed and freed, then the first error is returned.
TEST_F(Tree, RemovalFinishesAfterAFreeError) {
  const uint64_t b0 = map(0, true);
  const uint64_t b10 = map(10, true);
  const uint64_t b20 = map(20, true);
  // Block 0's block is already free: freeing it again fails.
  ASSERT_EQ(ext4_balloc_free_block(&ref_, b0), EXT4_EOK);
  EXPECT_EQ(ext4_extent_remove_space(&ref_, 0, UINT32_MAX, UINT64_MAX), EXT4_EIO);
  EXPECT_EQ(root()->entries_count, 0);
  for (uint64_t b : {b10, b20}) {
    uint64_t got = 0;
    ASSERT_EQ(ext4_balloc_alloc_block(&ref_, b, &got), EXT4_EOK);
    EXPECT_EQ(got, b);
  }
}

// Damaged headers of the root and of a node fail lookups with EIO.
TEST_F(Tree, DamagedNodesGiveEio) {
  for (uint32_t i = 0; i < 5; i++) map(i * 10, true);
  ASSERT_EQ(root()->depth, 1);
  const uint64_t leaf = ext4_idx_pblock(EXT_FIRST_INDEX(root()));
  struct Damage {
    const char* what;
    bool in_root;
    void (*apply)(ext4_extent_header*);
  };
  const Damage cases[] = {
      {"root magic", true, [](ext4_extent_header* h) { h->magic = 0xF30B; }},
      {"root eh_max", true, [](ext4_extent_header* h) { h->max_entries_count = 5; }},
      {"root depth", true, [](ext4_extent_header* h) { h->depth = 6; }},
      {"root entries", true, [](ext4_extent_header* h) { h->entries_count = 5; }},
      {"node magic", false, [](ext4_extent_header* h) { h->magic = 0; }},
      {"node depth", false, [](ext4_extent_header* h) { h->depth = 1; }},
      {"node eh_max", false, [](ext4_extent_header* h) { h->max_entries_count = 85; }},
      {"node entries", false, [](ext4_extent_header* h) { h->entries_count = 90; }},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    ext4_extent_header saved;
    ext4_block b = {};
    ext4_extent_header* h = root();
    if (!d.in_root) {
      ASSERT_EQ(ext4_trans_block_get(fs()->bdev, &b, leaf), EXT4_EOK);
      h = reinterpret_cast<ext4_extent_header*>(b.data);
    }
    saved = *h;
    d.apply(h);
    uint64_t blk = 7;
    EXPECT_EQ(ext4_extent_get_blocks(&ref_, 20, 1, &blk, true, nullptr), EXT4_EIO);
    EXPECT_EQ(ext4_extent_remove_space(&ref_, 0, UINT32_MAX, UINT64_MAX), EXT4_EIO);
    *h = saved;
    if (b.buf) ext4_block_set(fs()->bdev, &b);
  }
  EXPECT_EQ(leaves().size(), 5u);
}

}  // namespace
