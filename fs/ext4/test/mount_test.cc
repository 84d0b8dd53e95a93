// Mounting images made by mke2fs: feature decisions, read-only rules, the superblock's
// state across mount and unmount, and the descriptors and checksums against dumpe2fs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "ext4/ext4_balloc.h"
#include "ext4/ext4_bcache.h"
#include "ext4/ext4_block_group.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_fs.h"
#include "ext4/ext4_ialloc.h"
#include "ext4/ext4_inode.h"
#include "ext4/ext4_super.h"
#include "ext4_test_util.h"

namespace {

using namespace ext4test;

// One group's entry in dumpe2fs's listing. Fields keep these defaults when the listing omits the
// item, so `unused` is 0 and `flags` is empty for an image whose group lines show neither.
struct GroupInfo {
  bool has_csum = false;
  uint32_t csum = 0;
  std::string flags;
  uint64_t block_bitmap = 0, inode_bitmap = 0, inode_table = 0;
  bool has_bitmap_csum = false;
  uint32_t block_bitmap_csum = 0, inode_bitmap_csum = 0;
  uint32_t free_blocks = 0, free_inodes = 0, dirs = 0, unused = 0;
};

// Runs dumpe2fs and walks its output line by line. A "Group N:" line opens a new entry, and the
// indented lines after it fill that last entry, so the result is indexed by group number as long
// as groups are listed in order.
std::vector<GroupInfo> dump_groups(const std::string& image) {
  std::string out;
  EXPECT_EQ(run("/usr/sbin/dumpe2fs '" + image + "' 2>/dev/null", &out), 0);
  std::vector<GroupInfo> groups;
  std::regex head(R"(^Group (\d+): \(Blocks [0-9-]+\)(?: csum 0x([0-9a-f]+))?(?: \[(.*)\])?)");
  // The lazy `.*?` together with `$` is what lets the optional checksum be captured. A greedy `.*`
  // would swallow ", csum 0x..." and the optional part would then match nothing. The inode bitmap
  // pattern relies on the same thing.
  std::regex bb(R"(^  Block bitmap at (\d+) .*?(?:, csum 0x([0-9a-f]+))?$)");
  std::regex ib(R"(^  Inode bitmap at (\d+) .*?(?:, csum 0x([0-9a-f]+))?$)");
  std::regex it(R"(^  Inode table at (\d+)-)");
  std::regex counts(
      R"(^  (\d+) free blocks, (\d+) free inodes, (\d+) directories(?:, (\d+) unused inodes)?)");
  std::smatch m;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    // The last line may lack a newline. `nl` is then npos, so the rest of the text is taken and
    // `pos` moves to the end, which stops the loop.
    std::string line = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    if (std::regex_search(line, m, head)) {
      groups.emplace_back();
      GroupInfo& g = groups.back();
      g.has_csum = m[2].matched;
      if (g.has_csum) g.csum = std::stoul(m[2], nullptr, 16);
      g.flags = m[3];
    } else if (groups.empty()) {
      // Everything ahead of the first group header is the superblock summary. Skipping it also
      // keeps the branches below from calling `back()` on an empty vector.
      continue;
    } else if (std::regex_search(line, m, bb)) {
      groups.back().block_bitmap = std::stoull(m[1]);
      groups.back().has_bitmap_csum = m[2].matched;
      if (m[2].matched) groups.back().block_bitmap_csum = std::stoul(m[2], nullptr, 16);
    } else if (std::regex_search(line, m, ib)) {
      groups.back().inode_bitmap = std::stoull(m[1]);
      if (m[2].matched) groups.back().inode_bitmap_csum = std::stoul(m[2], nullptr, 16);
    } else if (std::regex_search(line, m, it)) {
      groups.back().inode_table = std::stoull(m[1]);
    } else if (std::regex_search(line, m, counts)) {
      GroupInfo& g = groups.back();
      g.free_blocks = std::stoul(m[1]);
      g.free_inodes = std::stoul(m[2]);
      g.dirs = std::stoul(m[3]);
      if (m[4].matched) g.unused = std::stoul(m[4]);
    }
  }
  return groups;
}

// The superblock starts at byte 1024 whatever the block size: block 1 with 1 KiB blocks, but
// inside block 0 with larger ones. Reading by byte offset avoids that distinction and returns what
// is in the image file, not the mounted copy.
ext4_sblock read_sb(const std::string& image) {
  ext4_sblock sb;
  std::vector<uint8_t> bytes = read_file(image, 1024, sizeof(sb));
  EXPECT_EQ(bytes.size(), sizeof(sb));
  memcpy(&sb, bytes.data(), sizeof(sb));
  return sb;
}

// One mke2fs command line and the geometry it must produce. `desc_size` is 64 when the image has
// the 64bit feature and 32 when it does not.
struct Variant {
  // Also becomes the suffix of the test's name, where gtest accepts only letters, digits and
  // underscores, and it must be unique in the table.
  const char* name;
  const char* size;
  const char* opts;
  uint32_t block_size;
  uint16_t desc_size;
  uint16_t inode_size;
};

// Sizes and `-g` values are picked to shape the groups. 64M in 4 KiB blocks is 16384 blocks, so
// `-g 4096` gives 4 groups where the usual 32768 per group would give one. "oddsize" has 16385
// blocks of 1 KiB; less the first data block that is 16384, exactly 2 full groups of 8192.
// "metabg" has 64 groups with 16 descriptors to a block, so its descriptors spread over 4 blocks,
// each in its own meta group.
const Variant kVariants[] = {
    {"default", "64M", "-t ext4 -b 4096 -I 256 -g 4096", 4096, 64, 256},
    {"1k", "32M", "-t ext4 -b 1024 -I 256", 1024, 64, 256},
    {"no64bit", "64M", "-t ext4 -b 4096 -O ^64bit -g 4096", 4096, 32, 256},
    {"nocsum", "64M", "-t ext4 -b 4096 -O ^metadata_csum -g 4096", 4096, 64, 256},
    {"gdtcsum", "32M", "-t ext4 -b 1024 -O ^metadata_csum,^64bit,uninit_bg", 1024, 32, 256},
    {"gdtcsum64", "32M", "-t ext4 -b 1024 -O ^metadata_csum,uninit_bg", 1024, 64, 256},
    {"metabg", "64M", "-t ext4 -b 1024 -O meta_bg,^resize_inode -g 1024", 1024, 64, 256},
    {"metabg32", "64M", "-t ext4 -b 1024 -O meta_bg,^resize_inode,^64bit -g 1024", 1024, 32, 256},
    {"inode128", "32M", "-t ext4 -b 1024 -I 128", 1024, 64, 128},
    {"oddsize", "16385k", "-t ext4 -b 1024 -I 256", 1024, 64, 256},
    {"ext2rev0", "16M", "-t ext2 -r 0 -b 1024", 1024, 32, 128},
    {"bs64k", "256M", "-t ext4 -b 65536", 65536, 64, 256},
};

class Variants : public ::testing::TestWithParam<Variant> {};

// Mount, compare every descriptor and checksum with dumpe2fs, bring every group up,
// unmount, and let e2fsck judge the result.
TEST_P(Variants, MountsMatchesDumpe2fsAndChecksClean) {
  const Variant& v = GetParam();
  std::string img = temp_dir() + "/v.img";
  make_image(img, v.size, v.opts);
  std::vector<GroupInfo> groups = dump_groups(img);
  // Taken before the mount, because mounting rewrites the state on the disk and the checks below
  // compare against the untouched values.
  const ext4_sblock before = read_sb(img);

  Volume vol(TestDisk::file(img));
  ASSERT_EQ(vol.mount(), EXT4_EOK);
  ext4_fs* fs = vol.fs();
  // Points at the mounted volume's live superblock, whereas `before`, `mounted` and `after` are
  // separate copies read from the image file at three moments.
  const ext4_sblock* sb = &fs->sb;
  EXPECT_FALSE(fs->read_only);
  EXPECT_EQ(ext4_sb_get_block_size(sb), v.block_size);
  EXPECT_EQ(ext4_sb_get_desc_size(sb), v.desc_size);
  EXPECT_EQ(ext4_get_inode_size(sb), v.inode_size);
  // Fatal on a mismatch, since the loops below use one index for both the engine's groups and the
  // parsed ones.
  ASSERT_EQ(ext4_block_group_cnt(sb), groups.size());
  if (ext4_sb_has_metadata_csum(sb)) EXPECT_EQ(ext4_sb_csum(&before), before.checksum);

  // On the disk while mounted: in use (not clean), the mount count not yet raised.
  ext4_sblock mounted = read_sb(img);
  EXPECT_EQ(mounted.state & EXT4_SUPERBLOCK_STATE_VALID_FS, 0);
  EXPECT_EQ(mounted.mount_count, before.mount_count);
  if (ext4_sb_has_metadata_csum(sb)) EXPECT_EQ(ext4_sb_csum(&mounted), mounted.checksum);

  // Raw descriptors, bitmaps and their checksums, before the engine touches them.
  const uint32_t bsize = v.block_size;
  std::vector<uint8_t> block(bsize);
  std::vector<uint16_t> raw_flags;
  for (uint32_t g = 0; g < groups.size(); g++) {
    SCOPED_TRACE("group " + std::to_string(g));
    const GroupInfo& info = groups[g];
    ASSERT_EQ(ext4_blocks_get_direct(vol.bdev(), block.data(), ext4_fs_bg_desc_block(sb, g), 1),
              EXT4_EOK);
    // The block holds bsize / desc_size descriptors, so the remainder picks the slot and the
    // stride is the on-disk size, not sizeof(ext4_bgroup). With 1024-byte blocks and 64-byte
    // descriptors, group 17 is slot 1, at byte 64.
    const ext4_bgroup* bg = reinterpret_cast<const ext4_bgroup*>(
        block.data() + (g % (bsize / v.desc_size)) * v.desc_size);
    // Kept for the later pass: bringing a group up clears its UNINIT flags, and by then the
    // descriptor no longer tells how it started.
    raw_flags.push_back(bg->flags);
    EXPECT_EQ(ext4_bg_get_block_bitmap(bg, sb), info.block_bitmap);
    EXPECT_EQ(ext4_bg_get_inode_bitmap(bg, sb), info.inode_bitmap);
    EXPECT_EQ(ext4_bg_get_inode_table_first_block(bg, sb), info.inode_table);
    EXPECT_EQ(ext4_bg_get_free_blocks_count(bg, sb), info.free_blocks);
    EXPECT_EQ(ext4_bg_get_free_inodes_count(bg, sb), info.free_inodes);
    EXPECT_EQ(ext4_bg_get_used_dirs_count(bg, sb), info.dirs);
    // dumpe2fs prints a group checksum only when the image has descriptor checksums. The stored,
    // recomputed and printed values must then all agree; without the feature the computed checksum
    // has to be 0.
    if (info.has_csum) {
      EXPECT_EQ(ext4_bg_get_itable_unused(bg, sb), info.unused);
      EXPECT_EQ(bg->checksum, info.csum);
      EXPECT_EQ(ext4_fs_bg_checksum(sb, g, bg), info.csum);
    } else {
      EXPECT_EQ(ext4_fs_bg_checksum(sb, g, bg), 0);
    }
    if (ext4_sb_has_metadata_csum(sb)) {
      std::vector<uint8_t> bitmap(bsize);
      // A 32-byte descriptor has room for only the low 16 bits of a bitmap checksum, so the
      // computed 32-bit value is cut to match: 0x1234ABCD would be compared as 0xABCD.
      uint32_t bits = v.desc_size == 64 ? 0xFFFFFFFFu : 0xFFFFu;
      // A bitmap flagged uninitialised has no meaningful contents on the disk yet, so there is
      // nothing to checksum. The inode bitmap has its own flag and is tested separately.
      if (!ext4_bg_has_flag(bg, EXT4_BLOCK_GROUP_BLOCK_UNINIT)) {
        ASSERT_EQ(ext4_blocks_get_direct(vol.bdev(), bitmap.data(), info.block_bitmap, 1), 0);
        EXPECT_TRUE(ext4_balloc_verify_bitmap_csum(sb, bg, bitmap.data()));
        EXPECT_EQ(ext4_balloc_bitmap_csum(sb, bitmap.data()) & bits, info.block_bitmap_csum);
      }
      if (!ext4_bg_has_flag(bg, EXT4_BLOCK_GROUP_INODE_UNINIT)) {
        ASSERT_EQ(ext4_blocks_get_direct(vol.bdev(), bitmap.data(), info.inode_bitmap, 1), 0);
        EXPECT_TRUE(ext4_ialloc_verify_bitmap_csum(sb, bg, bitmap.data()));
        EXPECT_EQ(ext4_ialloc_bitmap_csum(sb, bitmap.data()) & bits, info.inode_bitmap_csum);
      }
    }
  }

  // Every inode in use in group 0 passes its checksum (the engine checks on reading),
  // and the stored value is the recomputed one.
  for (uint32_t ino = 1; ino <= sb->inodes_per_group; ino++) {
    // Inode numbers start at 1, so 1 to inodes_per_group is exactly group 0. Free inodes are
    // fetched too and must also load without error; only those with links have their checksum
    // compared.
    ext4_inode_ref ref;
    ASSERT_EQ(ext4_fs_get_inode_ref(fs, ino, &ref), EXT4_EOK) << ino;
    if (ext4_sb_has_metadata_csum(sb) && ref.inode->links_count)
      EXPECT_EQ(ext4_inode_get_csum(sb, ref.inode), ext4_fs_inode_csum(sb, ino, ref.inode)) << ino;
    // Each reference has to be put back before the unmount, and the put itself must succeed on an
    // unchanged inode.
    ASSERT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);
  }

  // Bring every group up (uninitialised ones get their bitmaps built).
  for (uint32_t g = 0; g < groups.size(); g++) {
    ext4_block_group_ref ref;
    ASSERT_EQ(ext4_fs_get_block_group_ref(fs, g, &ref), EXT4_EOK) << g;
    EXPECT_FALSE(ext4_bg_has_flag(ref.block_group,
                                  EXT4_BLOCK_GROUP_BLOCK_UNINIT | EXT4_BLOCK_GROUP_INODE_UNINIT));
    // A group whose inodes were uninitialised may have had an inode table that was never cleared,
    // so coming up must also leave the table marked as zeroed.
    if (raw_flags[g] & EXT4_BLOCK_GROUP_INODE_UNINIT)
      EXPECT_TRUE(ext4_bg_has_flag(ref.block_group, EXT4_BLOCK_GROUP_ITABLE_ZEROED)) << g;
    ASSERT_EQ(ext4_fs_put_block_group_ref(&ref), EXT4_EOK);
  }
  ASSERT_EQ(vol.umount(), EXT4_EOK);

  ext4_sblock after = read_sb(img);
  // The clean bit dropped at mount is back, and the count goes up by one here although the copy
  // read while mounted still had the old number: the increase reaches the disk after that read,
  // not at mount.
  EXPECT_EQ(after.state, before.state);
  EXPECT_EQ(after.mount_count, before.mount_count + 1);
  std::string out;
  EXPECT_EQ(fsck(img, &out), 0) << out;
  // The text is searched as well as the exit status, so a problem that e2fsck reports and declines
  // to repair fails the test too.
  EXPECT_EQ(out.find("Fix? no"), std::string::npos) << out;
  std::vector<GroupInfo> after_groups = dump_groups(img);
  for (uint32_t g = 0; g < groups.size(); g++) {
    // Building bitmaps for the uninitialised groups must not change how many blocks are free; a
    // difference would mean metadata blocks were counted twice or missed.
    EXPECT_EQ(after_groups[g].free_blocks, groups[g].free_blocks) << g;
    EXPECT_EQ(after_groups[g].flags.find("UNINIT"), std::string::npos) << g;
  }
}

INSTANTIATE_TEST_SUITE_P(Mke2fs, Variants, ::testing::ValuesIn(kVariants),
                         [](const auto& info) { return std::string(info.param.name); });

// Feature decisions on real images: refused, or mounted read-only and never written.
TEST(Mount, UnsupportedFeatures) {
  // `result` is what mount returns, and `read_only` matters only when that is EXT4_EOK. An
  // unsupported incompatible feature refuses the mount, while an unsupported read-only-compatible
  // one (quota, bigalloc) still allows reading. The last row drops optional features and must stay
  // writable.
  struct Case {
    const char* opts;
    int result;
    bool read_only;
  } cases[] = {
      {"-t ext4 -b 1024 -O inline_data", EXT4_ENOTSUP, false},
      {"-t ext4 -b 1024 -O quota", EXT4_EOK, true},
      {"-t ext4 -b 4096 -O bigalloc -C 16384", EXT4_EOK, true},
      {"-t ext4 -b 1024 -O ^metadata_csum,^64bit", EXT4_EOK, false},
  };
  std::string dir = temp_dir();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opts);
    std::string img = dir + "/f.img";
    make_image(img, "32M", c.opts);
    std::vector<uint8_t> before = read_file(img);
    Volume vol(TestDisk::file(img));
    ASSERT_EQ(vol.mount(), c.result);
    if (c.result != EXT4_EOK) continue;
    EXPECT_EQ(vol.fs()->read_only, c.read_only);
    if (!c.read_only) {
      ASSERT_EQ(vol.umount(), EXT4_EOK);
      continue;
    }
    // Reading works; every change is refused.
    ext4_inode_ref root;
    // Inode 2 is the root directory, present in every ext4 image, so it serves as a valid owner
    // for the allocation attempt.
    ASSERT_EQ(ext4_fs_get_inode_ref(vol.fs(), 2, &root), EXT4_EOK);
    uint64_t blk;
    uint32_t ino;
    EXPECT_EQ(ext4_balloc_alloc_block(&root, 0, &blk), EXT4_EROFS);
    EXPECT_EQ(ext4_ialloc_alloc_inode(vol.fs(), &ino, false), EXT4_EROFS);
    // Marking the inode dirty forces the put to attempt a write-back, which is where the refusal
    // must show. The unmount after it must still succeed.
    root.dirty = true;
    EXPECT_EQ(ext4_fs_put_inode_ref(&root), EXT4_EROFS);
    EXPECT_EQ(vol.umount(), EXT4_EOK);
    // The transfer log covers the whole life of the volume, mount and unmount included. It catches
    // a write of identical bytes, which the comparison of file contents below would miss.
    bool writes = false;
    for (const Transfer& t : vol.disk().log) writes |= t.write;
    EXPECT_FALSE(writes);
    EXPECT_EQ(read_file(img), before);
  }
}

// Superblock fields edited on a memory copy of one image.
class Patched : public ::testing::Test {
 protected:
  // mke2fs runs once per image for the whole suite. Tests share the bytes and work on copies, so
  // one test's edits never reach another.
  static void SetUpTestSuite() {
    std::string dir = temp_dir();
    make_image(dir + "/csum.img", "8M", "-t ext4 -b 1024 -g 2048");
    make_image(dir + "/rev0.img", "8M", "-t ext2 -r 0 -b 1024");
    csum_image_ = new std::vector<uint8_t>(read_file(dir + "/csum.img"));
    rev0_image_ = new std::vector<uint8_t>(read_file(dir + "/rev0.img"));
  }
  static void TearDownTestSuite() {
    delete csum_image_;
    delete rev0_image_;
  }
  // Mounts a copy of an image whose superblock `edit` changed (checksum refreshed
  // unless `keep_csum`); returns the mount result and the volume's read-only flag.
  static int mount_with(const std::vector<uint8_t>& image, void (*edit)(ext4_sblock*),
                        bool* read_only = nullptr, bool keep_csum = false) {
    std::vector<uint8_t> copy = image;
    // The superblock is copied out, edited and copied back, so `edit` works on a properly aligned
    // object. `edit` is a plain function pointer, so lambdas passed here cannot capture.
    ext4_sblock sb;
    memcpy(&sb, copy.data() + 1024, sizeof(sb));
    edit(&sb);
    // Without a fresh checksum each edited field would be refused for its checksum, and the check
    // meant to be tested would not be reached.
    if (!keep_csum) ext4_sb_set_csum(&sb);
    memcpy(copy.data() + 1024, &sb, sizeof(sb));
    Volume vol(TestDisk::memory_from(std::move(copy)));
    int r = vol.mount();
    if (r == EXT4_EOK) {
      // Written only after a successful mount. On a refusal the caller's variable keeps its
      // starting value.
      if (read_only) *read_only = vol.fs()->read_only;
      EXPECT_EQ(vol.umount(), EXT4_EOK);
    }
    return r;
  }
  // Owned by the suite: allocated in SetUpTestSuite and deleted in TearDownTestSuite.
  static std::vector<uint8_t>* csum_image_;
  static std::vector<uint8_t>* rev0_image_;
};
std::vector<uint8_t>* Patched::csum_image_;
std::vector<uint8_t>* Patched::rev0_image_;

TEST_F(Patched, SuperblockChecksAndFeatureBits) {
  // Each row changes one thing in a good superblock. Some values sit just past a limit: a 1 KiB
  // bitmap block has 8192 bits, so 8200 blocks or inodes per group cannot fit, and 384 is a
  // multiple of 128 but not a power of two. Block size is 1024 << log_block_size, so 7 gives 128
  // KiB and 30 gives 2^40, which overflows 32 bits; these two return EXT4_ENXIO, unlike the other
  // refusals.
  struct Case {
    const char* name;
    void (*edit)(ext4_sblock*);
    int result;
    bool read_only;
    // True only for the row that spoils the checksum itself, since a refresh would undo that edit.
    bool keep_csum;
  } cases[] = {
      {"unchanged", [](ext4_sblock*) {}, EXT4_EOK, false, false},
      {"bad magic", [](ext4_sblock* s) { s->magic = 0xEF54; }, EXT4_ENOTSUP, false, false},
      {"no inodes", [](ext4_sblock* s) { s->inodes_count = 0; }, EXT4_ENOTSUP, false, false},
      {"no blocks", [](ext4_sblock* s) { s->blocks_count_lo = 0; }, EXT4_ENOTSUP, false, false},
      {"bpg 0", [](ext4_sblock* s) { s->blocks_per_group = 0; }, EXT4_ENOTSUP, false, false},
      {"ipg 0", [](ext4_sblock* s) { s->inodes_per_group = 0; }, EXT4_ENOTSUP, false, false},
      {"inode size 64", [](ext4_sblock* s) { s->inode_size = 64; }, EXT4_ENOTSUP, false, false},
      {"first inode 10", [](ext4_sblock* s) { s->first_inode = 10; }, EXT4_ENOTSUP, false, false},
      {"desc size 65", [](ext4_sblock* s) { s->desc_size = 65; }, EXT4_ENOTSUP, false, false},
      {"64bit desc size 32", [](ext4_sblock* s) { s->desc_size = 32; }, EXT4_ENOTSUP, false, false},
      {"checksum wrong", [](ext4_sblock* s) { s->checksum ^= 1; }, EXT4_ENOTSUP, false, true},
      {"checksum type 2", [](ext4_sblock* s) { s->checksum_type = 2; }, EXT4_ENOTSUP, false, false},
      {"block size 128K", [](ext4_sblock* s) { s->log_block_size = 7; }, EXT4_ENXIO, false, false},
      {"block size 2^40", [](ext4_sblock* s) { s->log_block_size = 30; }, EXT4_ENXIO, false, false},
      {"bpg beyond bitmap", [](ext4_sblock* s) { s->blocks_per_group = 8200; }, EXT4_ENOTSUP, false,
       false},
      {"ipg beyond bitmap", [](ext4_sblock* s) { s->inodes_per_group = 8200; }, EXT4_ENOTSUP, false,
       false},
      {"inode count beyond groups", [](ext4_sblock* s) { s->inodes_count += 1; }, EXT4_ENOTSUP,
       false, false},
      {"inode size 3 * 128", [](ext4_sblock* s) { s->inode_size = 384; }, EXT4_ENOTSUP, false,
       false},
      {"reserved descriptors 65000", [](ext4_sblock* s) { s->s_reserved_gdt_blocks = 65000; },
       EXT4_ENOTSUP, false, false},
      {"inline_data", [](ext4_sblock* s) { s->features_incompatible |= EXT4_FINCOM_INLINE_DATA; },
       EXT4_ENOTSUP, false, false},
      {"csum_seed", [](ext4_sblock* s) { s->features_incompatible |= EXT4_FINCOM_CSUM_SEED; },
       EXT4_ENOTSUP, false, false},
      {"recover", [](ext4_sblock* s) { s->features_incompatible |= EXT4_FINCOM_RECOVER; }, EXT4_EOK,
       false, false},
      {"mmp", [](ext4_sblock* s) { s->features_incompatible |= EXT4_FINCOM_MMP; }, EXT4_EOK, false,
       false},
      {"bigalloc", [](ext4_sblock* s) { s->features_read_only |= EXT4_FRO_COM_BIGALLOC; }, EXT4_EOK,
       true, false},
      {"project", [](ext4_sblock* s) { s->features_read_only |= EXT4_FRO_COM_PROJECT; }, EXT4_EOK,
       true, false},
      {"unknown compat", [](ext4_sblock* s) { s->features_compatible |= 0x80000000u; }, EXT4_EOK,
       false, false},
      {"errors detected", [](ext4_sblock* s) { s->state |= EXT4_SUPERBLOCK_STATE_ERROR_FS; },
       EXT4_EOK, false, false},
  };
  for (const Case& c : cases) {
    // Starts false for each row and stays so when the mount is refused, which is why refused rows
    // list `read_only` as false.
    bool ro = false;
    EXPECT_EQ(mount_with(*csum_image_, c.edit, &ro, c.keep_csum), c.result) << c.name;
    EXPECT_EQ(ro, c.read_only) << c.name;
  }
}

TEST_F(Patched, RevisionZeroIgnoresFeatureFields) {
  // Starts true so that the final check proves the mount set it to false.
  bool ro = true;
  EXPECT_EQ(mount_with(
                *rev0_image_,
                [](ext4_sblock* s) {
                  // Guards the premise: the feature words are to be ignored only at revision 0.
                  // With every bit set, a later revision would hit features refused in the table
                  // above, such as inline_data.
                  ASSERT_EQ(s->rev_level, 0u);
                  s->features_incompatible = 0xFFFFFFFFu;
                  s->features_read_only = 0xFFFFFFFFu;
                },
                &ro),
            EXT4_EOK);
  EXPECT_FALSE(ro);
}

TEST_F(Patched, ErrorsBitSurvivesAndCleanBitReturns) {
  std::vector<uint8_t> copy = *csum_image_;
  // Edits the copy in place; this pointer must not be used once the vector is moved into the disk
  // below.
  ext4_sblock* sb = reinterpret_cast<ext4_sblock*>(copy.data() + 1024);
  sb->state = EXT4_SUPERBLOCK_STATE_VALID_FS | EXT4_SUPERBLOCK_STATE_ERROR_FS;
  ext4_sb_set_csum(sb);
  Volume vol(TestDisk::memory_from(std::move(copy)));
  ASSERT_EQ(vol.mount(), EXT4_EOK);
  // Looks straight into the memory disk's bytes, so the same pointer shows each later write
  // without reading again.
  const ext4_sblock* disk_sb =
      reinterpret_cast<const ext4_sblock*>(vol.disk().bytes().data() + 1024);
  // Mounting clears the clean bit on the disk but must carry the error bit over, as only a check
  // of the file system may clear it.
  EXPECT_EQ(disk_sb->state, EXT4_SUPERBLOCK_STATE_ERROR_FS);
  // After a flush the disk is marked clean again with a matching checksum, while the superblock in
  // memory still lacks the clean bit. The unmount then leaves the same state on the disk.
  ASSERT_EQ(vol.flush(), EXT4_EOK);
  EXPECT_EQ(disk_sb->state, EXT4_SUPERBLOCK_STATE_VALID_FS | EXT4_SUPERBLOCK_STATE_ERROR_FS);
  EXPECT_EQ(ext4_sb_csum(disk_sb), disk_sb->checksum);
  EXPECT_EQ(vol.fs()->sb.state & EXT4_SUPERBLOCK_STATE_VALID_FS, 0);
  ASSERT_EQ(vol.umount(), EXT4_EOK);
  EXPECT_EQ(disk_sb->state, EXT4_SUPERBLOCK_STATE_VALID_FS | EXT4_SUPERBLOCK_STATE_ERROR_FS);
}

TEST(Geometry, SparseGroupsAndBlockMapLimits) {
  // Backup superblocks live in groups 0 and 1 and in powers of 3, 5 and 7, such as 2187 = 3^7 and
  // 343 = 7^3.
  for (uint32_t g : {0u, 1u, 3u, 5u, 7u, 9u, 25u, 27u, 49u, 125u, 343u, 2187u})
    EXPECT_TRUE(ext4_sb_sparse(g)) << g;
  // Products of different bases do not count: 15 = 3 * 5, 45 = 9 * 5. 0x80000001 lies above 5^13 =
  // 1220703125, and 5^14 no longer fits in 32 bits, so a search by repeated multiplication must
  // not wrap there.
  for (uint32_t g : {2u, 4u, 6u, 8u, 15u, 21u, 45u, 0x80000001u})
    EXPECT_FALSE(ext4_sb_sparse(g)) << g;

  std::string img = temp_dir() + "/g.img";
  make_image(img, "16M", "-t ext4 -b 4096");
  Volume vol(TestDisk::file(img));
  ASSERT_EQ(vol.mount(), EXT4_EOK);
  // First logical block beyond each mapping level. A 4096-byte block holds 1024 four-byte
  // pointers, so 12 direct blocks, then 12 + 1024 = 1036, then + 1024^2 = 1049612, then + 1024^3 =
  // 1074791436.
  const uint64_t limits[] = {12, 1036, 1049612, 1074791436};
  for (int i = 0; i < 4; i++) EXPECT_EQ(vol.fs()->inode_block_limits[i], limits[i]);
  EXPECT_EQ(vol.fs()->inode_blocks_per_level[3], 1024ull * 1024 * 1024);
  ASSERT_EQ(vol.umount(), EXT4_EOK);
}

TEST(Geometry, GroupArithmeticSubtractsFirstDataBlock) {
  ext4_sblock sb{};
  sb.first_data_block = 1;
  sb.blocks_per_group = 8192;
  sb.inodes_per_group = 2048;
  // The first data block belongs to no group, so it comes off before dividing by 8192. 16385
  // blocks leave 16384, exactly 2 groups; 16386 leave one block over, a third group of 1; 32768
  // leave 32767, so the fourth group has 32767 - 3 * 8192 = 8191.
  struct Case {
    uint64_t blocks;
    uint32_t groups;
    uint32_t last_blocks;
  } cases[] = {{16385, 2, 8192}, {16386, 3, 1}, {8193, 1, 8192}, {32768, 4, 8191}};
  for (const Case& c : cases) {
    sb.blocks_count_lo = static_cast<uint32_t>(c.blocks);
    sb.inodes_count = c.groups * 2048;
    EXPECT_EQ(ext4_block_group_cnt(&sb), c.groups) << c.blocks;
    EXPECT_EQ(ext4_blocks_in_group_cnt(&sb, c.groups - 1), c.last_blocks) << c.blocks;
  }
  // Group of a block and the first block of a group, both ways round.
  EXPECT_EQ(ext4_balloc_get_bgid_of_block(&sb, 8192), 0u);
  // (8193 - 1) / 8192 is 1 with remainder 0, so block 8193 opens group 1 at index 0, and block
  // 8192 is the last of group 0.
  EXPECT_EQ(ext4_balloc_get_bgid_of_block(&sb, 8193), 1u);
  EXPECT_EQ(ext4_balloc_blockaddr2_index_in_group(&sb, 8193), 0u);
  EXPECT_EQ(ext4_balloc_get_block_of_bgid(&sb, 1), 8193u);
  sb.first_data_block = 0;
  sb.blocks_per_group = 32768;
  // 0x20000 * 32768 is 2^32, so the product has to be formed in 64 bits; in 32 bits it would come
  // out as 0. The next line goes back from block 2^32 + 5 to the same group.
  EXPECT_EQ(ext4_balloc_get_block_of_bgid(&sb, 0x20000), 0x100000000ull);
  EXPECT_EQ(ext4_balloc_get_bgid_of_block(&sb, 0x100000005ull), 0x20000u);
}

// statfs's figures: the overhead counted from the layout equals the count mke2fs stores, for
// block sizes with one group and many, with and without a journal, flex_bg and meta_bg.
TEST(Geometry, OverheadCountedAsMke2fsStoresIt) {
  const std::string dir = temp_dir();
  struct Case {
    const char* opts;
    const char* size;
  } cases[] = {{"-t ext4 -b 4096", "64M"},
               {"-t ext4 -b 1024", "32M"},
               {"-t ext4 -b 4096", "600M"},
               {"-t ext2", "16M"},
               {"-t ext3 -b 2048", "50M"},
               {"-t ext4 -b 1024 -O meta_bg,^resize_inode", "40M"},
               {"-t ext4 -b 4096 -O ^has_journal", "300M"}};
  for (const Case& c : cases) {
    const std::string img = dir + "/o.img";
    std::remove(img.c_str());
    make_image(img, c.size, c.opts);
    std::vector<uint8_t> raw = read_file(img, 1024, sizeof(ext4_sblock));
    ASSERT_EQ(raw.size(), sizeof(ext4_sblock));
    ext4_sblock sb;
    std::memcpy(&sb, raw.data(), sizeof(sb));
    const uint32_t stored = sb.overhead_clusters;
    // Zero in this field means that no figure is stored, so a zero here would leave nothing to
    // compare the count with.
    ASSERT_NE(stored, 0u) << c.opts;
    EXPECT_EQ(ext4_sb_overhead_blocks(&sb), stored) << c.opts;
    // Clearing the field in this local copy forces the count from the layout, which must reproduce
    // mke2fs's number.
    sb.overhead_clusters = 0;
    EXPECT_EQ(ext4_sb_overhead_blocks(&sb), stored) << c.opts << " " << c.size;
  }
}

TEST(Geometry, UnavailableBlocksAreTheReserveAndTwoPercent) {
  // The expected figure is the reserve plus a fiftieth of the blocks, rounded down and capped at
  // 4096. 16384 / 50 gives 327; 262144 / 50 would be 5242, so the cap applies; 40 / 50 gives 0,
  // leaving just the reserve. The row of 2^32 + 5 blocks needs the high half of the count: from
  // the low half alone the share would be 5 / 50 = 0.
  struct Case {
    uint64_t blocks, reserved, unavailable;
  } cases[] = {{16384, 819, 819 + 327},
               {16384, 0, 327},
               {153600, 7680, 7680 + 3072},
               {262144, 13107, 13107 + 4096},
               {(uint64_t(1) << 32) + 5, 1, 1 + 4096},
               {40, 2, 2}};
  for (const Case& c : cases) {
    ext4_sblock sb{};
    sb.blocks_count_lo = uint32_t(c.blocks);
    sb.blocks_count_hi = uint32_t(c.blocks >> 32);
    sb.reserved_blocks_count_lo = uint32_t(c.reserved);
    EXPECT_EQ(ext4_sb_unavailable_blocks(&sb), c.unavailable) << c.blocks;
  }
}

}  // namespace
