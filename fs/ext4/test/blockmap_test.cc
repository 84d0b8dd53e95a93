// Inode life cycle and block-mapped files: creation, the legacy map through the
// double-indirect level, holes, truncation and deletion, checked against debugfs and
// e2fsck.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "ext4/ext4_balloc.h"
#include "ext4/ext4_block_group.h"
#include "ext4/ext4_crc32.h"
#include "ext4/ext4_dir.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_fs.h"
#include "ext4/ext4_inode.h"
#include "ext4/ext4_super.h"
#include "ext4/ext4_trans.h"
#include "ext4_file_util.h"
#include "ext4_test_util.h"

namespace {

using namespace ext4test;

// Reads the file through debugfs, which sees only the image on disk, so the volume must be flushed
// before. The output goes to a file beside the image; angle brackets tell debugfs that it gets an
// inode number and not a path.
std::vector<uint8_t> cat(const std::string& image, uint32_t ino) {
  std::string out = image + ".cat";
  EXPECT_EQ(run("(/usr/sbin/debugfs -R 'cat <" + std::to_string(ino) + ">' '" + image +
                "' 2>/dev/null > '" + out + "')"),
            0);
  return read_file(out);
}

// The logical-to-disk map of a block-mapped file from `debugfs -R "stat"`.
std::map<uint32_t, uint64_t> debugfs_map(const std::string& image, uint32_t ino) {
  std::string out = debugfs(image, "stat <" + std::to_string(ino) + ">");
  std::map<uint32_t, uint64_t> m;
  // Matches entries such as "(0-11):500-511" and "(12):600". Entries for the indirect blocks have
  // letters in the brackets and are passed over.
  static const std::regex range(R"(\((\d+)(?:-(\d+))?\):(\d+)(?:-\d+)?)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), range); it != std::sregex_iterator();
       ++it) {
    uint32_t a = static_cast<uint32_t>(std::stoul((*it)[1]));
    uint32_t b = (*it)[2].matched ? static_cast<uint32_t>(std::stoul((*it)[2])) : a;
    uint64_t p = std::stoull((*it)[3]);
    // Spreads a range over its blocks: in "(0-11):500-511" block 3 maps to 500 + 3 = 503. Blocks
    // missing from the result are holes.
    for (uint32_t i = a; i <= b; i++) m[i] = p + (i - a);
  }
  return m;
}

// Holds an inode reference for a scope. Changes to the inode are handed back when the reference is
// put, so the scope has to end before the volume is flushed and checked.
struct Ref {
  explicit Ref(ext4_fs* fs, uint32_t ino) {
    EXPECT_EQ(ext4_fs_get_inode_ref(fs, ino, &r), EXT4_EOK);
  }
  ~Ref() {
    // The reference starts zeroed, so with no buffer filled in there is nothing to put.
    if (r.block.buf) EXPECT_EQ(ext4_fs_put_inode_ref(&r), EXT4_EOK);
  }
  ext4_inode_ref r{};
};

// Deletes a file in steps: the directory entry, the data blocks, the link count and deletion time,
// and last the inode itself. Freeing the inode also releases what truncation leaves, such as
// indirect blocks and an attribute block.
void delete_file(ext4_fs* fs, uint32_t dir, const std::string& name, uint32_t ino) {
  {
    // The inner scope puts the directory's reference before the file's is taken.
    Ref d(fs, dir);
    ASSERT_EQ(ext4_dir_remove_entry(&d.r, name.data(), static_cast<uint32_t>(name.size())),
              EXT4_EOK);
  }
  Ref f(fs, ino);
  ASSERT_EQ(ext4_fs_truncate_inode(&f.r, 0), EXT4_EOK);
  ext4_inode_set_links_cnt(f.r.inode, 0);
  ext4_inode_set_del_time(f.r.inode, 0xFFFFFFFF);
  ASSERT_EQ(ext4_fs_free_inode(&f.r), EXT4_EOK);
}

// One file system layout to test: the suffix of the test's name, the options for making the image,
// and its size.
struct MapCase {
  const char* name;
  const char* opts;
  const char* size;
};

class BlockMapped : public ::testing::TestWithParam<MapCase> {
 protected:
  void SetUp() override {
    img_ = temp_dir() + "/l.img";
    make_image(img_, GetParam().size, GetParam().opts);
    vol_ = std::make_unique<Volume>(TestDisk::file(img_));
    ASSERT_EQ(vol_->mount(), EXT4_EOK);
    // With extents on, new files would not use the block map that these tests are about.
    ASSERT_FALSE(ext4_sb_feature_incom(&fs()->sb, EXT4_FINCOM_EXTENTS));
  }
  void TearDown() override {
    // A test may unmount by itself or fail before mounting, so only a mounted volume is unmounted
    // here.
    if (vol_->mounted()) EXPECT_EQ(vol_->umount(), EXT4_EOK);
  }
  ext4_fs* fs() { return vol_->fs(); }
  uint32_t bsize() { return ext4_sb_get_block_size(&fs()->sb); }
  // Compares the driver's view with that of outside tools: block map, contents and consistency.
  // The flush comes first because they read the image file. `blocks` may go past the end of the
  // file; there both sides must report no block.
  void check_against_debugfs(uint32_t ino, uint32_t blocks, uint64_t size) {
    ASSERT_EQ(vol_->flush(), EXT4_EOK);
    expect_fsck_clean(img_);
    std::map<uint32_t, uint64_t> m = debugfs_map(img_, ino);
    for (uint32_t b = 0; b < blocks; b++) {
      auto it = m.find(b);
      EXPECT_EQ(map_block(fs(), ino, b), it == m.end() ? 0 : it->second) << b;
    }
    std::vector<uint8_t> want;
    // Builds the expected contents from the same pattern the writer used, by inode and block
    // number, then cuts the last block down to the size.
    for (uint32_t b = 0; want.size() < size; b++) {
      auto p = pattern(bsize(), ino, b);
      want.insert(want.end(), p.begin(), p.end());
    }
    want.resize(size);
    EXPECT_EQ(cat(img_, ino), want);
  }

  std::string img_;
  std::unique_ptr<Volume> vol_;
};

TEST_P(BlockMapped, GrowThroughDoubleIndirectShrinkAndDelete) {
  // Taken before the file exists, so the comparison after deletion finds any block that was not
  // given back.
  const uint64_t free0 = ext4_sb_get_free_blocks_cnt(&fs()->sb);
  const uint32_t ino = make_node(fs(), EXT4_INODE_ROOT_INDEX, "f", EXT4_DE_REG_FILE);
  {
    // An empty file's first block goes just after its group's inode table.
    Ref f(fs(), ino);
    uint64_t goal;
    ASSERT_EQ(ext4_fs_indirect_find_goal(&f.r, &goal), EXT4_EOK);
    ext4_block_group_ref bg;
    // Inode numbers start at 1, so inode 1 belongs to group 0.
    const uint32_t group = (ino - 1) / fs()->sb.inodes_per_group;
    ASSERT_EQ(ext4_fs_get_block_group_ref(fs(), group, &bg), EXT4_EOK);
    const uint64_t table = ext4_bg_get_inode_table_first_block(bg.block_group, &fs()->sb);
    ext4_fs_put_block_group_ref(&bg);
    // Rounds the table up to whole blocks: 100 inodes of 128 bytes are 12800 bytes, (12800 + 1023)
    // / 1024 = 13 blocks of 1 KiB.
    const uint64_t itable =
        (uint64_t{ext4_inodes_in_group_cnt(&fs()->sb, group)} * ext4_get_inode_size(&fs()->sb) +
         bsize() - 1) /
        bsize();
    EXPECT_EQ(goal, table + itable);
  }
  const uint64_t free1 = ext4_sb_get_free_blocks_cnt(&fs()->sb);
  // Block numbers take 4 bytes, so an indirect block holds 256 of them at 1 KiB and 1024 at 4 KiB.
  const uint32_t ind = bsize() / 4;
  // The first 12 blocks are direct. At 1 KiB this makes 12 + 256 + 40 = 308 blocks.
  const uint32_t n = 12 + ind + 40;  // 40 blocks into the double-indirect range
  for (uint32_t b = 0; b < n; b++) write_blocks(fs(), ino, b, pattern(bsize(), ino, b));
  // Stops here if a write failed, since the counts below would only repeat the failure.
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(inode_size(fs(), ino), uint64_t{n} * bsize());
  // Data, the single indirect block, the double one and its first child.
  EXPECT_EQ(free1 - ext4_sb_get_free_blocks_cnt(&fs()->sb), n + 3u);
  check_against_debugfs(ino, n + 2, uint64_t{n} * bsize());

  // Truncation frees data blocks only; emptied indirect blocks stay until deletion.
  const uint64_t steps[] = {uint64_t{n} * bsize() - 5, uint64_t{20} * bsize(), 0};
  for (uint64_t s : steps) {
    SCOPED_TRACE(s);
    Ref f(fs(), ino);
    ASSERT_EQ(ext4_fs_truncate_inode(&f.r, s), EXT4_EOK);
  }
  EXPECT_EQ(free1 - ext4_sb_get_free_blocks_cnt(&fs()->sb), 3u);
  {
    Ref f(fs(), ino);
    // The inode counts in units of 512 bytes: three blocks are 6 units at 1 KiB and 24 at 4 KiB.
    EXPECT_EQ(ext4_inode_get_blocks_count(&fs()->sb, f.r.inode), 3u * bsize() / 512);
  }
  check_against_debugfs(ino, n + 2, 0);
  delete_file(fs(), EXT4_INODE_ROOT_INDEX, "f", ino);
  // Deletion has given back the three indirect blocks too.
  EXPECT_EQ(ext4_sb_get_free_blocks_cnt(&fs()->sb), free0);
  ASSERT_EQ(vol_->flush(), EXT4_EOK);
  expect_fsck_clean(img_);
}

// Truncating to sizes that keep part of each level, checked after each step.
TEST_P(BlockMapped, TruncateStepByStep) {
  const uint32_t ino = make_node(fs(), EXT4_INODE_ROOT_INDEX, "g", EXT4_DE_REG_FILE);
  const uint32_t ind = bsize() / 4;
  // At 1 KiB this is 12 + 256 + 512 + 3 = 783 blocks.
  const uint32_t n = 12 + ind + 2 * ind + 3;  // into the third double-indirect child
  for (uint32_t b = 0; b < n; b++) write_blocks(fs(), ino, b, pattern(bsize(), ino, b));
  ASSERT_FALSE(HasFailure());
  // At 1 KiB the file keeps 525 blocks (one under the second double-indirect child), then 268 (the
  // single-indirect range exactly full), then 141 (the extra byte needs a block of its own), then
  // 6 (direct blocks only).
  const uint64_t sizes[] = {uint64_t{12 + ind + ind + 1} * bsize(), uint64_t{12 + ind} * bsize(),
                            uint64_t{12 + ind / 2} * bsize() + 1, uint64_t{5} * bsize() + 3};
  for (uint64_t s : sizes) {
    SCOPED_TRACE(s);
    {
      // The scope ends before the check, so that the shortened inode is put back and the flush can
      // write it.
      Ref f(fs(), ino);
      ASSERT_EQ(ext4_fs_truncate_inode(&f.r, s), EXT4_EOK);
    }
    check_against_debugfs(ino, n + 1, s);
  }
}

// A hole inside a block-mapped file reads as a hole and gets a new, zeroed block when
// written; block 0 is never touched.
TEST_P(BlockMapped, HolesAreFilledWithNewBlocks) {
  // debugfs edits the image file below, so the volume must not be mounted meanwhile.
  ASSERT_EQ(vol_->umount(), EXT4_EOK);
  std::string data = img_ + ".src";
  std::vector<uint8_t> src(20 * bsize() + 300);
  for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i * 13 + 5);
  {
    FILE* f = fopen(data.c_str(), "wb");
    fwrite(src.data(), 1, src.size(), f);
    fclose(f);
  }
  std::string out;
  // Writes the file and punches out block 5, a direct one, and blocks 14 and 15, which are reached
  // through the single-indirect block.
  ASSERT_EQ(run("printf 'write " + data +
                    " h\\npunch h 5 5\\npunch h 14 15\\n' | "
                    "/usr/sbin/debugfs -w -f - '" +
                    img_ + "'",
                &out),
            0)
      << out;
  // Free blocks (where the holes' new blocks come from) hold junk on the disk.
  {
    // Asks for up to 400 free blocks and fills each with 0xEE. Were a new block not zeroed by the
    // driver, this junk would show up in the file.
    std::string ffb = debugfs(img_, "ffb 400");
    std::vector<uint8_t> junk(bsize(), 0xEE);
    FILE* f = fopen(img_.c_str(), "r+b");
    std::smatch m;
    std::string rest = ffb.substr(ffb.find("found:") + 6);
    static const std::regex num(R"(\d+)");
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), num);
         it != std::sregex_iterator(); ++it) {
      fseek(f, static_cast<long>(std::stoull(it->str()) * bsize()), SEEK_SET);
      fwrite(junk.data(), 1, junk.size(), f);
    }
    fclose(f);
  }
  // A new volume is opened, as the old one knew the image before it was edited.
  vol_ = std::make_unique<Volume>(TestDisk::file(img_));
  ASSERT_EQ(vol_->mount(), EXT4_EOK);
  const uint32_t ino = lookup(fs(), EXT4_INODE_ROOT_INDEX, "h");
  ASSERT_NE(ino, 0u);
  {
    Ref f(fs(), ino);
    // Starts at 1 so that the 0 reported for a hole is seen to be written by the call.
    uint64_t blk = 1;
    EXPECT_EQ(ext4_fs_get_inode_dblk_idx(&f.r, 5, &blk, true), EXT4_EOK);
    EXPECT_EQ(blk, 0u);
    // The same hole is an error when the caller does not accept holes.
    EXPECT_EQ(ext4_fs_get_inode_dblk_idx(&f.r, 5, &blk, false), EXT4_EIO);
    // Lies beyond what the triple-indirect level can reach at either block size, so accepting
    // holes does not help.
    EXPECT_EQ(ext4_fs_get_inode_dblk_idx(&f.r, 0xFFFFFFF0u, &blk, true), EXT4_EIO);
    // Block 14 stays a hole, so filling 15 must not disturb its neighbour.
    for (uint32_t b : {5u, 15u}) {
      ASSERT_EQ(ext4_fs_init_inode_dblk_idx(&f.r, b, &blk), EXT4_EOK);
      EXPECT_NE(blk, 0u);
      uint64_t again = 0;
      EXPECT_EQ(ext4_fs_get_inode_dblk_idx(&f.r, b, &again, false), EXT4_EOK);
      EXPECT_EQ(again, blk);
      const std::vector<uint8_t> head(10, 0x77);
      // Writes only 10 bytes, so the rest of the new block shows whether it was zeroed.
      ASSERT_EQ(ext4_block_writebytes(fs()->bdev, blk * bsize() + 20, head.data(), 10), EXT4_EOK);
    }
  }
  // The expected contents: three blocks of zeros, then the 10 written bytes in blocks 5 and 15.
  for (uint32_t hole : {5u, 14u, 15u}) std::fill_n(src.begin() + hole * bsize(), bsize(), 0);
  for (uint32_t b : {5u, 15u}) std::fill_n(src.begin() + b * bsize() + 20, 10, 0x77);
  ASSERT_EQ(vol_->flush(), EXT4_EOK);
  expect_fsck_clean(img_);
  EXPECT_EQ(cat(img_, ino), src);
  // A hole's block number 0 mistaken for a real block would send the write to the start of the
  // image, which must still be zero.
  EXPECT_EQ(read_file(img_, 0, 1024), std::vector<uint8_t>(1024, 0));
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Mke2fs, BlockMapped,
    ::testing::Values(MapCase{"noext1k", "-t ext4 -b 1024 -O ^extents,^64bit,^has_journal", "8M"},
                      MapCase{"ext2_4k", "-t ext2 -b 4096", "16M"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Inodes in memory ------------------------------------------------------------------------

class Inodes : public ::testing::Test {
 protected:
  // Makes the image once for the suite; SetUp mounts an in-memory disk made from its bytes, which
  // spares running the tool for each test.
  static void SetUpTestSuite() {
    std::string img = temp_dir() + "/i.img";
    make_image(img, "4M", "-t ext4 -b 1024 -O ^has_journal");
    image_ = new std::vector<uint8_t>(read_file(img));
  }
  static void TearDownTestSuite() { delete image_; }
  void SetUp() override {
    vol_ = std::make_unique<Volume>(TestDisk::memory_from(*image_));
    ASSERT_EQ(vol_->mount(), EXT4_EOK);
  }
  ext4_fs* fs() { return vol_->fs(); }
  static std::vector<uint8_t>* image_;
  std::unique_ptr<Volume> vol_;
};
std::vector<uint8_t>* Inodes::image_;

TEST_F(Inodes, NewInodesByType) {
  // The top four mode bits give the type and the rest the permissions: 0x41FF is a directory with
  // 0777, 0x81B6 a regular file with 0666. Directories and regular files get extents, and an
  // unknown type is treated as a regular file.
  const struct {
    int type;
    uint32_t mode;
    bool extents;
  } cases[] = {{EXT4_DE_DIR, 0x41FF, true},    {EXT4_DE_SYMLINK, 0xA1FF, false},
               {EXT4_DE_FIFO, 0x11B6, false},  {EXT4_DE_REG_FILE, 0x81B6, true},
               {EXT4_DE_SOCK, 0xC1B6, false},  {EXT4_DE_CHRDEV, 0x21B6, false},
               {EXT4_DE_UNKNOWN, 0x81B6, true}};
  const uint32_t free0 = fs()->sb.free_inodes_count;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    ext4_inode_ref ref;
    ASSERT_EQ(ext4_fs_alloc_inode(fs(), &ref, c.type), EXT4_EOK);
    EXPECT_EQ(ext4_inode_get_mode(&fs()->sb, ref.inode), c.mode);
    EXPECT_EQ(ext4_inode_get_links_cnt(ref.inode), 0);
    EXPECT_EQ(ext4_inode_get_size(&fs()->sb, ref.inode), 0u);
    EXPECT_EQ(ref.inode->extra_isize, fs()->sb.want_extra_isize);
    ext4_fs_inode_blocks_init(fs(), &ref);
    EXPECT_EQ(ext4_inode_has_flag(ref.inode, EXT4_INODE_FLAG_EXTENTS), c.extents);
    EXPECT_TRUE(ref.dirty);
    // The inode is freed while its reference is still held, then the reference is put. Each round
    // thus returns its inode, and the final count must equal the first.
    ASSERT_EQ(ext4_fs_free_inode(&ref), EXT4_EOK);
    ASSERT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);
  }
  EXPECT_EQ(fs()->sb.free_inodes_count, free0);
}

TEST_F(Inodes, TruncationRules) {
  // A 40-byte fast symbolic link cut to 10 bytes: the rest of its target is zeroed.
  ext4_inode_ref ref;
  ASSERT_EQ(ext4_fs_alloc_inode(fs(), &ref, EXT4_DE_SYMLINK), EXT4_EOK);
  // The inode's block area is 60 bytes long and holds a short target directly, so no data block is
  // used and the free count must not change.
  uint8_t* target = reinterpret_cast<uint8_t*>(ref.inode->blocks);
  memset(target, 'x', 40);
  ext4_inode_set_size(ref.inode, 40);
  const uint64_t free_blocks = ext4_sb_get_free_blocks_cnt(&fs()->sb);
  ASSERT_EQ(ext4_fs_truncate_inode(&ref, 10), EXT4_EOK);
  EXPECT_EQ(ext4_inode_get_size(&fs()->sb, ref.inode), 10u);
  EXPECT_EQ(std::vector<uint8_t>(target, target + 10), std::vector<uint8_t>(10, 'x'));
  EXPECT_EQ(std::vector<uint8_t>(target + 10, target + 60), std::vector<uint8_t>(50, 0));
  EXPECT_EQ(ext4_sb_get_free_blocks_cnt(&fs()->sb), free_blocks);
  // Growing is not truncating.
  EXPECT_EQ(ext4_fs_truncate_inode(&ref, 11), EXT4_EINVAL);
  ext4_fs_free_inode(&ref);
  ext4_fs_put_inode_ref(&ref);

  struct {
    int type;
    uint32_t flags;
  } refused[] = {{EXT4_DE_SOCK, 0},
                 {EXT4_DE_FIFO, 0},
                 {EXT4_DE_CHRDEV, 0},
                 {EXT4_DE_REG_FILE, EXT4_INODE_FLAG_IMMUTABLE},
                 {EXT4_DE_REG_FILE, EXT4_INODE_FLAG_APPEND}};
  for (const auto& c : refused) {
    ASSERT_EQ(ext4_fs_alloc_inode(fs(), &ref, c.type), EXT4_EOK);
    // A size of 100 makes the cut to 0 a real shrink, so the refusal comes from the type or the
    // flag.
    ext4_inode_set_size(ref.inode, 100);
    ext4_inode_set_flag(ref.inode, c.flags);
    EXPECT_EQ(ext4_fs_truncate_inode(&ref, 0), EXT4_EINVAL) << c.type << " " << c.flags;
    // Sets the size back to 0 before the inode is freed, as the refused call left it at 100.
    ext4_inode_set_size(ref.inode, 0);
    ext4_fs_free_inode(&ref);
    ext4_fs_put_inode_ref(&ref);
  }
}

TEST_F(Inodes, AppendToAnExtentFileOfOddSize) {
  const uint32_t ino = make_node(fs(), EXT4_INODE_ROOT_INDEX, "f", EXT4_DE_REG_FILE);
  Ref f(fs(), ino);
  uint64_t blk;
  uint32_t lblk;
  ASSERT_EQ(ext4_fs_append_inode_dblk(&f.r, &blk, &lblk), EXT4_EOK);
  EXPECT_EQ(lblk, 0u);
  // Replaces the size with one that ends inside block 0. The next append must round up to logical
  // block 1 and add a whole block to the size: 100 + 1024 = 1124.
  ext4_inode_set_size(f.r.inode, 100);
  ASSERT_EQ(ext4_fs_append_inode_dblk(&f.r, &blk, &lblk), EXT4_EOK);
  EXPECT_EQ(lblk, 1u);
  EXPECT_EQ(ext4_inode_get_size(&fs()->sb, f.r.inode), 1124u);
}

// An image with two empty files, f1 and f2, f1 holding a 600-byte attribute in a block of
// its own.
void make_xattr_image(const std::string& img, const std::string& features) {
  // A value of 600 bytes cannot fit into a 256-byte inode, which forces it into a separate block.
  make_image(img, "4M", "-t ext4 -b 1024 -I 256 -O " + features);
  std::string val = img + ".val", out;
  ASSERT_EQ(run("head -c 600 /dev/zero | tr '\\0' v > " + val +
                    " && printf 'write /dev/null f1\\nwrite /dev/null f2\\nea_set -f " + val +
                    " f1 user.big\\n' | /usr/sbin/debugfs -w -f - '" + img + "'",
                &out),
            0)
      << out;
}

// An extended-attribute block shared by two inodes is freed with the second one only.
TEST(Xattr, SharedBlockFreedByItsLastUser) {
  std::string img = temp_dir() + "/x.img";
  // Checksums are off, so the test can change the reference count in the block without recomputing
  // one.
  ASSERT_NO_FATAL_FAILURE(make_xattr_image(img, "^metadata_csum,^has_journal"));
  Volume vol(TestDisk::file(img));
  ASSERT_EQ(vol.mount(), EXT4_EOK);
  ext4_fs* fs = vol.fs();
  const uint32_t f1 = lookup(fs, EXT4_INODE_ROOT_INDEX, "f1");
  const uint32_t f2 = lookup(fs, EXT4_INODE_ROOT_INDEX, "f2");
  uint64_t acl;
  {
    Ref a(fs, f1), b(fs, f2);
    acl = ext4_inode_get_file_acl(a.r.inode, &fs->sb);
    ASSERT_NE(acl, 0u);
    // f2 takes a share of f1's block.
    ext4_block blk;
    ASSERT_EQ(ext4_trans_block_get(fs->bdev, &blk, acl), EXT4_EOK);
    uint32_t refcount;
    // The attribute block's header keeps its reference count in the 4 bytes at offset 4.
    memcpy(&refcount, blk.data + 4, 4);
    ASSERT_EQ(refcount, 1u);
    refcount = 2;
    memcpy(blk.data + 4, &refcount, 4);
    ext4_trans_set_block_dirty(blk.buf);
    ext4_block_set(fs->bdev, &blk);
    ext4_inode_set_file_acl(b.r.inode, &fs->sb, acl);
    // The shared block counts in full for each inode using it: 1 KiB is 2 units of 512 bytes.
    ASSERT_EQ(ext4_inode_set_blocks_count(&fs->sb, b.r.inode, 2), EXT4_EOK);
    // The fields were changed directly, so the reference must be marked or the change would not be
    // written when it is put.
    b.r.dirty = true;
  }
  ASSERT_EQ(vol.flush(), EXT4_EOK);
  expect_fsck_clean(img);

  delete_file(fs, EXT4_INODE_ROOT_INDEX, "f1", f1);
  ASSERT_EQ(vol.flush(), EXT4_EOK);
  expect_fsck_clean(img);
  // With f1 gone the block is still allocated and f2 still reads the value.
  EXPECT_NE(debugfs(img, "testb " + std::to_string(acl)).find("marked in use"), std::string::npos);
  EXPECT_NE(debugfs(img, "ea_get f2 user.big").find("vvvv"), std::string::npos);

  delete_file(fs, EXT4_INODE_ROOT_INDEX, "f2", f2);
  ASSERT_EQ(vol.flush(), EXT4_EOK);
  expect_fsck_clean(img);
  EXPECT_NE(debugfs(img, "testb " + std::to_string(acl)).find("not in use"), std::string::npos);
  EXPECT_EQ(vol.umount(), EXT4_EOK);
}

// A shared extended-attribute block whose reference count was damaged to 1, its checksum
// left failing: deleting one user trusts neither the count nor the block (EIO, the share
// leaks), so the block stays with the other user.
TEST(Xattr, SharedBlockFailingItsChecksumIsNotFreed) {
  std::string img = temp_dir() + "/xc.img";
  // Checksums are not switched off here, unlike in the test above.
  ASSERT_NO_FATAL_FAILURE(make_xattr_image(img, "^has_journal"));
  Volume vol(TestDisk::file(img));
  ASSERT_EQ(vol.mount(), EXT4_EOK);
  ext4_fs* fs = vol.fs();
  const uint32_t f1 = lookup(fs, EXT4_INODE_ROOT_INDEX, "f1");
  const uint32_t f2 = lookup(fs, EXT4_INODE_ROOT_INDEX, "f2");
  uint64_t acl;
  // Sets the block's reference count, with its checksum made right or left as it was.
  auto set_refcount = [&](uint32_t refcount, bool fix_csum) {
    ext4_block blk;
    ASSERT_EQ(ext4_trans_block_get(fs->bdev, &blk, acl), EXT4_EOK);
    memcpy(blk.data + 4, &refcount, 4);
    if (fix_csum) {
      // The checksum covers the block with its own field, at offset 16, set to zero, so clearing
      // comes before computing.
      const uint32_t zero = 0;
      memcpy(blk.data + 16, &zero, 4);
      // The checksum runs over the volume's UUID, then the 8-byte block number, then the whole
      // block, each step continuing from the one before.
      uint32_t c = ext4_crc32c(0xFFFFFFFFu, fs->sb.uuid, sizeof(fs->sb.uuid));
      c = ext4_crc32c(c, &acl, sizeof(acl));
      c = ext4_crc32c(c, blk.data, 1024);
      memcpy(blk.data + 16, &c, 4);
    }
    ext4_trans_set_block_dirty(blk.buf);
    ext4_block_set(fs->bdev, &blk);
  };
  {
    Ref a(fs, f1), b(fs, f2);
    acl = ext4_inode_get_file_acl(a.r.inode, &fs->sb);
    ASSERT_NE(acl, 0u);
    set_refcount(2, true);
    ext4_inode_set_file_acl(b.r.inode, &fs->sb, acl);
    ASSERT_EQ(ext4_inode_set_blocks_count(&fs->sb, b.r.inode, 2), EXT4_EOK);
    b.r.dirty = true;
  }
  ASSERT_EQ(vol.flush(), EXT4_EOK);
  expect_fsck_clean(img);

  // The count now claims a single user while f1 and f2 both point to the block; acting on it would
  // free a block that f2 still needs.
  set_refcount(1, false);
  {
    Ref d(fs, EXT4_INODE_ROOT_INDEX);
    ASSERT_EQ(ext4_dir_remove_entry(&d.r, "f1", 2), EXT4_EOK);
  }
  {
    // The steps are written out because delete_file requires freeing to succeed, and here it must
    // fail.
    Ref f(fs, f1);
    ext4_inode_set_links_cnt(f.r.inode, 0);
    ext4_inode_set_del_time(f.r.inode, 0xFFFFFFFF);
    EXPECT_EQ(ext4_fs_free_inode(&f.r), EXT4_EIO);
  }
  ASSERT_EQ(vol.flush(), EXT4_EOK);
  // The block must still be allocated for f2. e2fsck is not run at this point, as the block's
  // checksum is still wrong.
  EXPECT_NE(debugfs(img, "testb " + std::to_string(acl)).find("marked in use"), std::string::npos);
  EXPECT_EQ(vol.umount(), EXT4_EOK);
}

}  // namespace
