// Inode references and inode fields, against debugfs's view of the same inodes.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "ext4/ext4_bcache.h"
#include "ext4/ext4_block_group.h"
#include "ext4/ext4_debug.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_fs.h"
#include "ext4/ext4_inode.h"
#include "ext4/ext4_super.h"
#include "ext4_test_util.h"

namespace {

using namespace ext4test;

// Compares the engine's view of inodes with that of the e2fsprogs tools, in both directions. Text
// printed by debugfs is parsed into plain numbers and compared with the engine's getters, and
// values set through the engine are flushed, then read back by debugfs and checked by e2fsck. The
// tools read the image file and not the engine's cache, so they run before a mount or after a
// flush. The later tests mount an image with options of their own, and the last one works on a
// superblock and an inode built in memory.
struct Stat {
  uint32_t ino = 0;
  std::string type;
  uint32_t perms = 0, flags = 0, generation = 0, uid = 0, gid = 0, links = 0;
  uint64_t size = 0, blockcount = 0, file_acl = 0;
  uint32_t ctime = 0, atime = 0, mtime = 0;
};

// A name can be a path or an inode number in angle brackets, as debugfs takes both. A numeric
// field that isn't found fails the test and reads as 0, while a type that isn't found stays empty
// and is reported later by type_bits.
Stat stat_of(const std::string& image, const std::string& name) {
  std::string out = debugfs(image, "stat " + name);
  Stat s;
  // Returns the first capture group of the first match, so where a label occurs twice in the
  // output the earlier one counts. The base has to suit the digits the pattern accepts: 8 for the
  // mode, 16 for the fields printed with 0x.
  auto num = [&](const char* re, int base = 10) -> uint64_t {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(re))) {
      ADD_FAILURE() << re << " in " << out;
      return 0;
    }
    return std::stoull(m[1], nullptr, base);
  };
  s.ino = static_cast<uint32_t>(num(R"(Inode: (\d+))"));
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Type: (\w+))"))) s.type = m[1];
  s.perms = static_cast<uint32_t>(num(R"(Mode:\s+(\d+))", 8));
  s.flags = static_cast<uint32_t>(num(R"(Flags: 0x([0-9a-f]+))", 16));
  s.generation = static_cast<uint32_t>(num(R"(Generation: (\d+))"));
  s.uid = static_cast<uint32_t>(num(R"(User:\s+(\d+))"));
  s.gid = static_cast<uint32_t>(num(R"(Group:\s+(\d+))"));
  s.size = num(R"(Size: (\d+))");
  s.file_acl = num(R"(File ACL: (\d+))");
  s.links = static_cast<uint32_t>(num(R"(Links: (\d+))"));
  s.blockcount = num(R"(Blockcount: (\d+))");
  // The capture ends at the first character that is no hex digit, so extra time bits that debugfs
  // prints after a colon are left out and 32 bits remain, as in the Stat field.
  s.ctime = static_cast<uint32_t>(num(R"(ctime: 0x([0-9a-f]+))", 16));
  s.atime = static_cast<uint32_t>(num(R"(atime: 0x([0-9a-f]+))", 16));
  s.mtime = static_cast<uint32_t>(num(R"(mtime: 0x([0-9a-f]+))", 16));
  return s;
}

// Knows just the types that occur in the images built here. Another word, or an empty one, fails
// the test and gives 0.
uint32_t type_bits(const std::string& type) {
  if (type == "regular") return EXT4_INODE_MODE_FILE;
  if (type == "directory") return EXT4_INODE_MODE_DIRECTORY;
  if (type == "symlink") return EXT4_INODE_MODE_SOFTLINK;
  if (type == "FIFO") return EXT4_INODE_MODE_FIFO;
  ADD_FAILURE() << type;
  return 0;
}

// Uses EXPECT throughout, so one run reports each field that differs, with the inode number from
// the trace.
void expect_same(const ext4_sblock* sb, const ext4_inode* in, const Stat& s) {
  SCOPED_TRACE("inode " + std::to_string(s.ino));
  EXPECT_EQ(ext4_inode_type(sb, in), type_bits(s.type));
  // The type bits are masked off because they were compared on the line above; 07777 keeps the
  // permissions with the setuid, setgid and sticky bits.
  EXPECT_EQ(ext4_inode_get_mode(sb, in) & 07777, s.perms);
  EXPECT_EQ(ext4_inode_get_flags(in), s.flags);
  EXPECT_EQ(ext4_inode_get_generation(in), s.generation);
  EXPECT_EQ(ext4_inode_get_uid(in), s.uid);
  EXPECT_EQ(ext4_inode_get_gid(in), s.gid);
  EXPECT_EQ(ext4_inode_get_size(sb, in), s.size);
  EXPECT_EQ(ext4_inode_get_file_acl(in, sb), s.file_acl);
  EXPECT_EQ(ext4_inode_get_links_cnt(in), s.links);
  EXPECT_EQ(ext4_inode_get_blocks_count(sb, in), s.blockcount);
  EXPECT_EQ(ext4_inode_get_change_inode_time(in), s.ctime);
  EXPECT_EQ(ext4_inode_get_access_time(in), s.atime);
  EXPECT_EQ(ext4_inode_get_modif_time(in), s.mtime);
}

// The parameter is the mke2fs option string, so each test runs once per disk layout.
class Inodes : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    dir_ = temp_dir();
    img_ = dir_ + "/i.img";
    make_image(img_, "16M", GetParam());
    // The unnamed stream is destroyed at the end of the statement, which puts the 5000 bytes in
    // the file before debugfs reads it. The same length is used again when f2's size is restored.
    std::ofstream(dir_ + "/data") << std::string(5000, 'x');
    std::ofstream cmds(dir_ + "/cmds");
    // The values are picked to need the high halves of split fields: uid 70000 is 1 * 65536 +
    // 4464, gid 65537 is 1 * 65536 + 1, and size 0x123456789 has 1 above its low 32 bits. Flags
    // 0x80020 are extents (0x80000) plus append-only (0x20).
    cmds << "write " << dir_ << "/data f1\n"
         << "mkdir d1\nsymlink s1 /a/target\nmknod p1 p\nwrite " << dir_ << "/data f2\n"
         << "sif f1 uid 70000\nsif f1 gid 65537\nsif f1 mode 0100640\n"
         << "sif f1 generation 4660\nsif f1 atime @1600000000\nsif f1 mtime @1600000100\n"
         << "sif f1 ctime @1600000200\nsif f1 links_count 3\n"
         << "sif f2 size 0x123456789\nsif f2 flags 0x80020\n";
    // Closed by hand because the stream lives until the end of SetUp, and debugfs must find the
    // whole script on disk.
    cmds.close();
    std::string out;
    ASSERT_EQ(run("/usr/sbin/debugfs -w -f '" + dir_ + "/cmds' '" + img_ + "'", &out), 0) << out;
  }
  std::string dir_, img_;
};

TEST_P(Inodes, FieldsMatchDebugfs) {
  // All of these are read before the mount, while the image is still as debugfs left it. The
  // bracketed numbers reach inodes by number: 2 is the root directory and 7 is a reserved inode
  // without a name.
  Stat stats[] = {stat_of(img_, "<2>"),  stat_of(img_, "f1"), stat_of(img_, "d1"),
                  stat_of(img_, "s1"),   stat_of(img_, "p1"), stat_of(img_, "f2"),
                  stat_of(img_, "<11>"), stat_of(img_, "<7>")};
  Volume vol(TestDisk::file(img_));
  ASSERT_EQ(vol.mount(), EXT4_EOK);
  for (const Stat& s : stats) {
    ext4_inode_ref ref;
    ASSERT_EQ(ext4_fs_get_inode_ref(vol.fs(), s.ino, &ref), EXT4_EOK) << s.ino;
    EXPECT_EQ(ref.index, s.ino);
    expect_same(&vol.fs()->sb, ref.inode, s);
    ASSERT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);
  }
  ASSERT_EQ(vol.umount(), EXT4_EOK);
}

// Changes made through the engine, flushed, as debugfs and e2fsck see them; owner ids
// above 16 bits keep their high halves.
TEST_P(Inodes, ChangesReachTheDiskWithChecksums) {
  const uint32_t ino = stat_of(img_, "p1").ino;
  Volume vol(TestDisk::file(img_));
  ASSERT_EQ(vol.mount(), EXT4_EOK);
  const ext4_sblock* sb = &vol.fs()->sb;
  ext4_inode_ref ref, other;
  ASSERT_EQ(ext4_fs_get_inode_ref(vol.fs(), ino, &ref), EXT4_EOK);
  ASSERT_EQ(ext4_fs_get_inode_ref(vol.fs(), ino, &other), EXT4_EOK);
  // 65536 has a low half of zero, so losing the high half would read back as 0.
  ext4_inode_set_uid(ref.inode, 65536);
  ext4_inode_set_gid(ref.inode, 0x12345678);
  // The setter takes the whole mode, so the type is passed along with the permissions.
  ext4_inode_set_mode(sb, ref.inode, EXT4_INODE_MODE_FIFO | 0600);
  ext4_inode_set_access_time(ref.inode, 1700000001);
  ext4_inode_set_modif_time(ref.inode, 1700000002);
  ext4_inode_set_change_inode_time(ref.inode, 1700000003);
  ext4_inode_set_generation(ref.inode, 99);
  // The setters change only the cached bytes. This flag makes the release below store a new
  // checksum and mark the block for writing.
  ref.dirty = true;
  // Both references share the cached inode.
  EXPECT_EQ(ext4_inode_get_uid(other.inode), 65536u);
  ASSERT_EQ(ext4_fs_put_inode_ref(&other), EXT4_EOK);
  ASSERT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);
  ASSERT_EQ(vol.flush(), EXT4_EOK);
  vol.abandon();  // power off after the flush: nothing more is written

  Stat s = stat_of(img_, "p1");
  EXPECT_EQ(s.uid, 65536u);
  EXPECT_EQ(s.gid, 0x12345678u);
  EXPECT_EQ(s.perms, 0600u);
  EXPECT_EQ(s.atime, 1700000001u);
  EXPECT_EQ(s.mtime, 1700000002u);
  EXPECT_EQ(s.ctime, 1700000003u);
  EXPECT_EQ(s.generation, 99u);
  // f1 and f2 carry fields e2fsck would question; give them back sane values first.
  debugfs(img_, "sif f1 links_count 1", true);
  // Matches the data written in SetUp, so size and blocks agree again. These edits come after
  // abandon has dropped the cache, so no cached engine data is written over them.
  debugfs(img_, "sif f2 size 5000", true);
  std::string out;
  EXPECT_EQ(fsck(img_, &out), 0) << out;
  // With -n e2fsck answers its own questions with no, so a problem it would repair shows up in the
  // text as well as in the status.
  EXPECT_EQ(out.find("Fix? no"), std::string::npos) << out;
}

// The layouts differ in inodes per block (1024 / 256 = 4 against 4096 / 128 = 32), and 128-byte
// inodes have no room for the high half of the checksum. The third does without metadata checksums
// and 64-bit block numbers.
INSTANTIATE_TEST_SUITE_P(Mke2fs, Inodes,
                         ::testing::Values("-t ext4 -b 1024 -I 256", "-t ext4 -b 4096 -I 128",
                                           "-t ext4 -b 1024 -O ^metadata_csum,^64bit"));

class Fixture : public ::testing::Test {
 protected:
  // Can be called again within a test. The new image gets a fresh directory, so it doesn't
  // overwrite the one that the old volume still holds until vol_ is replaced.
  void open(const std::string& opts, const std::string& size = "16M") {
    img_ = temp_dir() + "/f.img";
    make_image(img_, size, opts);
    vol_ = std::make_unique<Volume>(TestDisk::file(img_));
    ASSERT_EQ(vol_->mount(), EXT4_EOK);
  }
  ext4_fs* fs() { return vol_->fs(); }
  std::string img_;
  std::unique_ptr<Volume> vol_;
};

TEST_F(Fixture, LocatesInodesInTheirGroupsTables) {
  // 64 MiB in 4096-byte blocks is 16384 blocks, so 4096 blocks per group make four groups. A table
  // block holds 4096 / 256 = 16 inodes.
  open("-t ext4 -b 4096 -I 256 -g 4096 -N 4096", "64M");
  const ext4_sblock* sb = &fs()->sb;
  ASSERT_GT(ext4_block_group_cnt(sb), 1u);
  // The start is read from the group descriptor, since with flex_bg a table may lie outside its
  // own group. The number is copied out before the reference is released.
  auto table_of = [&](uint32_t g) {
    ext4_block_group_ref bg;
    EXPECT_EQ(ext4_fs_get_block_group_ref(fs(), g, &bg), EXT4_EOK);
    uint64_t t = ext4_bg_get_inode_table_first_block(bg.block_group, sb);
    EXPECT_EQ(ext4_fs_put_block_group_ref(&bg), EXT4_EOK);
    return t;
  };
  // Inode numbers start at 1, so the position is ino - 1: inode 17 has index 16, which is block 16
  // / 16 = 1 at offset 0, and inode 16 is the last in block 0 at 15 * 256 = 3840.
  struct Case {
    uint32_t ino;
    uint32_t group;
    uint64_t block_in_table;
    uint32_t offset;
  } cases[] = {{1, 0, 0, 0},
               {16, 0, 0, 15 * 256},
               {17, 0, 1, 0},
               {sb->inodes_per_group, 0, (sb->inodes_per_group - 1) / 16, 15 * 256},
               {sb->inodes_per_group + 1, 1, 0, 0}};
  for (const Case& c : cases) {
    ext4_inode_ref ref;
    ASSERT_EQ(ext4_fs_get_inode_ref(fs(), c.ino, &ref), EXT4_EOK) << c.ino;
    EXPECT_EQ(ref.block.lb_id, table_of(c.group) + c.block_in_table) << c.ino;
    EXPECT_EQ(reinterpret_cast<uint8_t*>(ref.inode) - ref.block.data, c.offset) << c.ino;
    EXPECT_EQ(ext4_fs_inode_to_goal_block(&ref), c.group);
    ASSERT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);
  }
  // Numbers outside 1..inodes_count come from damaged directories: EIO, nothing held.
  for (uint32_t bad : {0u, sb->inodes_count + 1, 0xFFFFFFFFu}) {
    ext4_inode_ref ref;
    EXPECT_EQ(ext4_fs_get_inode_ref(fs(), bad, &ref), EXT4_EIO) << bad;
    // ref was not initialised, so the null buffer comes from the failing call itself. It is what
    // lets the release below succeed with nothing to give back.
    EXPECT_EQ(ref.block.buf, nullptr);
    EXPECT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);
  }
}

TEST_F(Fixture, ChecksumMismatchFailsReadUnlessCreating) {
  open("-t ext4 -b 1024 -I 256");
  ext4_inode_ref ref;
  ASSERT_EQ(ext4_fs_get_inode_ref(fs(), 2, &ref), EXT4_EOK);
  // Flips one bit of the stored checksum and leaves the other fields intact, so nothing but the
  // checksum test can refuse the inode.
  ref.inode->osd2.checksum_lo ^= 1;  // damaged behind the engine's back
  // The buffer is marked, not ref.dirty: a dirty reference would get a fresh checksum on release
  // and undo the damage.
  ext4_bcache_set_dirty(ref.block.buf);
  ASSERT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);
  // With the file-system module's diagnostics on, the mismatch is reported.
  ext4_dmask_set(DEBUG_FS);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(ext4_fs_get_inode_ref(fs(), 2, &ref), EXT4_EIO);
  std::string diag = ::testing::internal::GetCapturedStderr();
  ext4_dmask_clr(DEBUG_ALL);
  EXPECT_NE(diag.find("ext4_fs: "), std::string::npos) << diag;
  EXPECT_NE(diag.find("[warn]  Inode checksum failed.Inode: 2\n"), std::string::npos) << diag;
  ::testing::internal::CaptureStderr();
  // The read fails just the same with the mask cleared; the mask governs the message and not the
  // check.
  EXPECT_EQ(ext4_fs_get_inode_ref(fs(), 2, &ref), EXT4_EIO);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");  // mask off: silent
  ASSERT_EQ(ext4_fs_get_inode_ref_nocsum(fs(), 2, &ref), EXT4_EOK);
  ref.dirty = true;  // released dirty: a fresh checksum
  ASSERT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);
  // The checked read works again, which shows that the release above stored a matching checksum.
  EXPECT_EQ(ext4_fs_get_inode_ref(fs(), 2, &ref), EXT4_EOK);
  ASSERT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);
  // A slot never written (all zero) reads without a checksum.
  EXPECT_EQ(ext4_fs_get_inode_ref(fs(), fs()->sb.inodes_count, &ref), EXT4_EOK);
  ASSERT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);
  ASSERT_EQ(vol_->umount(), EXT4_EOK);
}

TEST_F(Fixture, BlockCountUnitsAndLimits) {
  for (const char* opts : {"-t ext4 -b 4096 -O ^huge_file", "-t ext4 -b 4096"}) {
    SCOPED_TRACE(opts);
    open(opts);
    // Fetched anew in each round, because open replaces the volume that the earlier pointer
    // belonged to.
    const ext4_sblock* sb = &fs()->sb;
    const bool huge = ext4_sb_feature_ro_com(sb, EXT4_FRO_COM_HUGE_FILE);
    ext4_inode in{};
    // The largest count that fits the low 32 bits, so it is accepted with or without huge_file.
    ASSERT_EQ(ext4_inode_set_blocks_count(sb, &in, 0xFFFFFFFFull), EXT4_EOK);
    // Without huge_file a count ends at 32 bits. With it, 48 bits of 512-byte units are used
    // first, and from 2^48 on the count is kept in file-system blocks under a flag: 2^48 / 8 =
    // 2^45 for 4096-byte blocks. The larger values are multiples of 8, so they read back exactly.
    struct Case {
      uint64_t value;
      bool fits_without_huge;
      bool huge_flag;
    } cases[] = {{0, true, false},
                 {1ull << 32, false, false},
                 {(1ull << 48) - 1, false, false},
                 {1ull << 48, false, true},
                 {1ull << 50, false, true}};
    for (const Case& c : cases) {
      uint64_t before = ext4_inode_get_blocks_count(sb, &in);
      int r = ext4_inode_set_blocks_count(sb, &in, c.value);
      if (!huge && !c.fits_without_huge) {
        EXPECT_EQ(r, EXT4_EINVAL) << c.value;
        // A refused count must leave the old one in place.
        EXPECT_EQ(ext4_inode_get_blocks_count(sb, &in), before);
        continue;
      }
      ASSERT_EQ(r, EXT4_EOK) << c.value;
      EXPECT_EQ(ext4_inode_get_blocks_count(sb, &in), c.value);
      EXPECT_EQ(ext4_inode_has_flag(&in, EXT4_INODE_FLAG_HUGE_FILE), c.huge_flag) << c.value;
    }
    ASSERT_EQ(vol_->umount(), EXT4_EOK);
  }
}

TEST_F(Fixture, LinksOfIndexedDirectoriesStayAtOne) {
  open("-t ext4 -b 1024");
  ext4_inode_ref ref;
  ASSERT_EQ(ext4_fs_get_inode_ref(fs(), 2, &ref), EXT4_EOK);
  // Cleared in memory so that the check after the loop can tell that the engine set it again.
  fs()->sb.features_read_only &= ~EXT4_FRO_COM_DIR_NLINK;
  // A count of 1 on an indexed directory means that links are no longer counted, so it stays. At
  // 64999 + 1 = 65000 an indexed directory falls back to 1, while one without an index takes the
  // value 65000.
  struct Case {
    bool indexed;
    uint16_t before, after;
  } cases[] = {{false, 1, 2}, {true, 1, 1}, {true, 5, 6}, {true, 64999, 1}, {false, 64999, 65000}};
  for (const Case& c : cases) {
    // The rows share one inode, so the flag is set or cleared each time and not inherited from the
    // row before.
    if (c.indexed)
      ext4_inode_set_flag(ref.inode, EXT4_INODE_FLAG_INDEX);
    else
      ext4_inode_clear_flag(ref.inode, EXT4_INODE_FLAG_INDEX);
    ext4_inode_set_links_cnt(ref.inode, c.before);
    ext4_fs_inode_links_count_inc(&ref);
    EXPECT_EQ(ext4_inode_get_links_cnt(ref.inode), c.after) << c.before;
  }
  EXPECT_TRUE(fs()->sb.features_read_only & EXT4_FRO_COM_DIR_NLINK);
  ASSERT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);  // not dirty: nothing written
  // Unmounting would write the superblock, whose feature bits were changed here, so the volume is
  // dropped instead.
  vol_->abandon();
}

TEST(InodeFields, TypesModesAndTruncation) {
  ext4_sblock sb{};
  // Revision 1 gives inode_size a meaning; in revision 0 inodes are fixed at 128 bytes.
  sb.rev_level = 1;
  sb.inode_size = 256;
  // The last two rows use type numbers that match none of the named types, and they fall back to a
  // regular file.
  struct Case {
    int filetype;
    uint32_t mode;
    bool truncatable;
  } cases[] = {
      {EXT4_DE_REG_FILE, EXT4_INODE_MODE_FILE, true},
      {EXT4_DE_DIR, EXT4_INODE_MODE_DIRECTORY, true},
      {EXT4_DE_CHRDEV, EXT4_INODE_MODE_CHARDEV, false},
      {EXT4_DE_BLKDEV, EXT4_INODE_MODE_BLOCKDEV, false},
      {EXT4_DE_FIFO, EXT4_INODE_MODE_FIFO, false},
      {EXT4_DE_SOCK, EXT4_INODE_MODE_SOCKET, false},
      {EXT4_DE_SYMLINK, EXT4_INODE_MODE_SOFTLINK, true},
      {0, EXT4_INODE_MODE_FILE, true},
      {9, EXT4_INODE_MODE_FILE, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ext4_fs_correspond_inode_mode(c.filetype), c.mode) << c.filetype;
    ext4_inode in{};
    // Permission bits are added to show that the type test looks at the type alone.
    ext4_inode_set_mode(&sb, &in, c.mode | 0644);
    EXPECT_TRUE(ext4_inode_is_type(&sb, &in, c.mode));
    EXPECT_EQ(ext4_inode_can_truncate(&sb, &in), c.truncatable) << c.filetype;
    ext4_inode_set_flag(&in, EXT4_INODE_FLAG_APPEND);
    EXPECT_FALSE(ext4_inode_can_truncate(&sb, &in));
    // Cleared before the next flag is set, so that each flag is shown to block truncation by
    // itself.
    ext4_inode_clear_flag(&in, EXT4_INODE_FLAG_APPEND);
    ext4_inode_set_flag(&in, EXT4_INODE_FLAG_IMMUTABLE);
    EXPECT_FALSE(ext4_inode_can_truncate(&sb, &in));
  }
  // Sizes above 4 GiB count for regular files only; Hurd keeps mode bits 16-31.
  ext4_inode in{};
  ext4_inode_set_mode(&sb, &in, EXT4_INODE_MODE_FILE);
  ext4_inode_set_size(&in, 0x123456789ull);
  EXPECT_EQ(ext4_inode_get_size(&sb, &in), 0x123456789ull);
  ext4_inode_set_mode(&sb, &in, EXT4_INODE_MODE_DIRECTORY);
  // The high half is still stored but is ignored for a directory: 0x123456789 - 0x100000000 =
  // 0x23456789.
  EXPECT_EQ(ext4_inode_get_size(&sb, &in), 0x23456789ull);
  sb.creator_os = EXT4_SUPERBLOCK_OS_HURD;
  ext4_inode_set_mode(&sb, &in, 0x12348000u);
  EXPECT_EQ(ext4_inode_get_mode(&sb, &in), 0x12348000u);
  // On Hurd the high mode half, 0x1234 here, occupies the bytes where Linux keeps the high half of
  // the ACL block number. Reading them as such would give a huge block number, so just the low
  // half counts.
  EXPECT_EQ(ext4_inode_get_file_acl(&in, &sb), in.file_acl_lo);
}

}  // namespace
