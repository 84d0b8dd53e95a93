// Directories and the hashed index: name hashes against debugfs, linear directories
// entry by entry, indexed directories with thousands of names grown through leaf and
// index splits, and damaged blocks. Every volume is checked with e2fsck.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "ext4/ext4_bcache.h"
#include "ext4/ext4_dir.h"
#include "ext4/ext4_dir_idx.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_fs.h"
#include "ext4/ext4_hash.h"
#include "ext4/ext4_inode.h"
#include "ext4/ext4_super.h"
#include "ext4/ext4_trans.h"
#include "ext4/ext4_ulibc.h"
#include "ext4_file_util.h"
#include "ext4_test_util.h"

namespace {

using namespace ext4test;

// ---- Hashes ---------------------------------------------------------------------------------

TEST(Hash, MatchesDebugfs) {
  std::string img = temp_dir() + "/h.img";
  make_image(img, "1M", "-t ext4 -b 1024");
  const std::string names[] = {"a",
                               "hello",
                               "h\xC3\xA9llo-\xE2\x82\xAC",  // bytes above 0x7F
                               "0123456789abcdef",
                               std::string(33, 'q') + "\xF0\x9F\x99\x82",
                               std::string(100, 'z'),
                               std::string(255, '\xE9')};
  const char* seeds[] = {"00000000-0000-0000-0000-000000000000",
                         "01234567-89ab-cdef-fedc-ba9876543210"};
  std::string script;
  struct Want {
    std::string name;
    int version;
    int seed;
  };
  std::vector<Want> wants;
  // The commands and wants are built in the same order, 7 names by 6 versions by 2 seeds, which
  // makes 84. The results carry no key of their own, so they are paired by position further down.
  for (const std::string& n : names)
    for (int v = 0; v <= 5; v++)
      for (int s = 0; s < 2; s++) {
        script += "dx_hash -h " + std::to_string(v) + " -s " + seeds[s] + " \"" + n + "\"\n";
        wants.push_back({n, v, s});
      }
  std::string file = img + ".cmds";
  FILE* f = fopen(file.c_str(), "w");
  fwrite(script.data(), 1, script.size(), f);
  fclose(f);
  std::string out;
  ASSERT_EQ(run("/usr/sbin/debugfs -f '" + file + "' '" + img + "'", &out), 0);
  static const std::regex line(R"(Hash of .* is 0x([0-9a-f]+) \(minor 0x([0-9a-f]+)\))");
  std::vector<std::pair<uint32_t, uint32_t>> got;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it)
    got.push_back({static_cast<uint32_t>(std::stoul((*it)[1], nullptr, 16)),
                   static_cast<uint32_t>(std::stoul((*it)[2], nullptr, 16))});
  // A command whose output the pattern does not match would shift the later pairs, so the counts
  // must agree before anything is compared.
  ASSERT_EQ(got.size(), wants.size()) << out;
  // These are the two UUIDs above as little-endian words: the bytes 01 23 45 67 become 0x67452301,
  // and 89 ab cd ef become 0xEFCDAB89.
  const uint32_t seed_words[2][4] = {{0, 0, 0, 0},
                                     {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476}};
  for (size_t i = 0; i < wants.size(); i++) {
    const Want& w = wants[i];
    // Starting at 1 rather than 0 exposes an output that is never written wherever debugfs reports
    // 0.
    uint32_t h = 1, minor = 1;
    ASSERT_EQ(ext2_htree_hash(w.name.data(), static_cast<int>(w.name.size()), seed_words[w.seed],
                              w.version, &h, &minor),
              EXT4_EOK);
    EXPECT_EQ(h, got[i].first) << "version " << w.version << " seed " << w.seed << " len "
                               << w.name.size();
    EXPECT_EQ(minor, got[i].second) << "version " << w.version << " len " << w.name.size();
  }
  // Lengths and versions outside the format.
  uint32_t h = 7;
  const std::string long_name(256, 'a');
  // The longest name hashed above has 255 bytes, so 256 is the first length refused. The failing
  // call must also clear the hash, here from 7 to 0, so that a caller does not go on with a stale
  // value.
  EXPECT_EQ(ext2_htree_hash(long_name.data(), 256, nullptr, 1, &h, nullptr), EXT4_ENOTSUP);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(ext2_htree_hash("a", 0, nullptr, 1, &h, nullptr), EXT4_ENOTSUP);
  EXPECT_EQ(ext2_htree_hash("a", 1, nullptr, 6, &h, nullptr), EXT4_ENOTSUP);
}

TEST(Hash, SortOrdersByUnsignedHash) {
  std::mt19937 rng(5);
  for (size_t n : {0u, 1u, 2u, 13u, 14u, 41u, 500u}) {
    std::vector<ext4_dx_sort_entry> v(n);
    // The extra OR sets the top bit in well over half of the hashes, so the larger arrays hold
    // values from both halves of the range. A comparator that worked on signed values would put
    // 0x80000000 before 0x7FFFFFFF and fail here.
    for (auto& e : v)
      e = {static_cast<uint32_t>(rng()) | (rng() % 2 ? 0x80000000u : 0), 12, nullptr};
    std::vector<uint32_t> want;
    for (auto& e : v) want.push_back(e.hash);
    std::sort(want.begin(), want.end());
    ulibc::qsort(v.data(), v.size(), sizeof(v[0]), ext4_dir_dx_entry_comparator);
    // Just the hashes are compared, so the order among entries with equal hashes is left open.
    for (size_t i = 0; i < n; i++) ASSERT_EQ(v[i].hash, want[i]) << n;
  }
}

// The names debugfs lists in a directory, "." and ".." included.
std::multiset<std::string> ls_names(const std::string& img, const std::string& dir) {
  std::string out = debugfs(img, "ls -p " + dir);
  // A multiset keeps duplicates, so a name listed twice makes the comparison with with_dots() fail
  // instead of vanishing.
  std::multiset<std::string> v;
  // Each line has the form /inode/mode/uid/gid/name/..., and the groups take the inode and the
  // name. The multiline flag lets ^ match at the start of each line, not just at the start of the
  // output.
  static const std::regex line(R"(^/(\d+)/\d+/\d+/\d+/([^/]*)/)", std::regex::multiline);
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it)
    if ((*it)[1] != "0") v.insert((*it)[2]);  // unused entries are listed with inode 0
  return v;
}

std::multiset<std::string> with_dots(const std::vector<std::string>& names) {
  std::multiset<std::string> v(names.begin(), names.end());
  v.insert(".");
  v.insert("..");
  return v;
}

// ---- Linear directories ------------------------------------------------------------------

class Linear : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without dir_index: a full first block is followed by a second linear one.
    std::string img = temp_dir() + "/l.img";
    make_image(img, "4M", "-t ext4 -b 1024 -O ^has_journal,^dir_index");
    // mke2fs runs once for the suite. SetUp() mounts a new volume from these bytes for each test,
    // and TearDownTestSuite() frees them.
    image_ = new std::vector<uint8_t>(read_file(img));
  }
  static void TearDownTestSuite() { delete image_; }
  // Both inode references stay open for the whole test, and the helpers below work directly on
  // dir_ and file_.
  void SetUp() override {
    vol_ = std::make_unique<Volume>(TestDisk::memory_from(*image_));
    ASSERT_EQ(vol_->mount(), EXT4_EOK);
    d_ = make_node(fs(), EXT4_INODE_ROOT_INDEX, "d", EXT4_DE_DIR);
    f_ = make_node(fs(), EXT4_INODE_ROOT_INDEX, "f", EXT4_DE_REG_FILE);
    ASSERT_EQ(ext4_fs_get_inode_ref(fs(), d_, &dir_), EXT4_EOK);
    ASSERT_EQ(ext4_fs_get_inode_ref(fs(), f_, &file_), EXT4_EOK);
  }
  // The references belong to the mounted volume, so they are given back before it is destroyed.
  void TearDown() override {
    ext4_fs_put_inode_ref(&file_);
    ext4_fs_put_inode_ref(&dir_);
    vol_.reset();
  }
  ext4_fs* fs() { return vol_->fs(); }
  // Every name is linked to the same file, which is why the expected entries below carry the inode
  // number f_.
  int add(const std::string& n) {
    return ext4_dir_add_entry(&dir_, n.data(), static_cast<uint32_t>(n.size()), &file_);
  }
  int find(const std::string& n) {
    ext4_dir_search_result res;
    int r = ext4_dir_find_entry(&res, &dir_, n.data(), static_cast<uint32_t>(n.size()));
    // A successful search leaves a result that has to be released; after a failure there is
    // nothing to give back.
    if (r == EXT4_EOK) ext4_dir_destroy_result(&dir_, &res);
    return r;
  }
  // (offset, entry_len, name) of every entry of block `lblk`, live or not.
  std::vector<std::tuple<uint32_t, uint32_t, std::string, uint32_t>> block(uint32_t lblk) {
    // The fourth field of each tuple is the inode number. It is 0 for an entry not in use and also
    // for the checksum tail that closes the block.
    uint64_t fb = 0;
    EXPECT_EQ(ext4_fs_get_inode_dblk_idx(&dir_, lblk, &fb, false), EXT4_EOK);
    ext4_block b;
    EXPECT_EQ(ext4_trans_block_get(fs()->bdev, &b, fb), EXT4_EOK);
    std::vector<std::tuple<uint32_t, uint32_t, std::string, uint32_t>> v;
    for (uint32_t off = 0; off < 1024;) {
      auto* de = reinterpret_cast<ext4_dir_en*>(b.data + off);
      v.push_back({off, de->entry_len,
                   std::string(reinterpret_cast<char*>(ext4_dir_en_get_name(de)), de->name_len),
                   de->inode});
      // A zero length would keep the offset where it is and loop forever, so the walk records that
      // entry and stops.
      if (de->entry_len == 0) break;
      off += de->entry_len;
    }
    ext4_block_set(fs()->bdev, &b);
    return v;
  }

  static std::vector<uint8_t>* image_;
  std::unique_ptr<Volume> vol_;
  uint32_t d_ = 0, f_ = 0;
  ext4_inode_ref dir_{}, file_{};
};
std::vector<uint8_t>* Linear::image_;

using Entries = std::vector<std::tuple<uint32_t, uint32_t, std::string, uint32_t>>;

TEST_F(Linear, AddCutsTheLastEntryAndAppendsBlocks) {
  // "." and ".." span the block, before the 12-byte tail.
  EXPECT_EQ(block(0), (Entries{{0, 12, ".", d_}, {12, 1000, "..", 2}, {1012, 12, "", 0}}));
  ASSERT_EQ(add("abcde"), EXT4_EOK);
  // An entry takes 8 bytes plus its name, rounded up to 4. ".." needs 12 of its 1000 bytes, so it
  // is cut to 12 and the new entry gets the other 988, though "abcde" needs only 16.
  EXPECT_EQ(
      block(0),
      (Entries{{0, 12, ".", d_}, {12, 12, "..", 2}, {24, 988, "abcde", f_}, {1012, 12, "", 0}}));
  // Names of 100 bytes (108 bytes each): nine fit with the first three entries.
  for (int i = 0; i < 9; i++) ASSERT_EQ(add(std::string(99, 'a') + char('0' + i)), EXT4_EOK);
  // The used bytes are 12 + 12 + 16 + 9 * 108 = 1012, exactly up to the tail, so the directory is
  // full but still one block long.
  EXPECT_EQ(ext4_inode_get_size(&fs()->sb, dir_.inode), 1024u);
  ASSERT_EQ(add("next-block"), EXT4_EOK);
  EXPECT_EQ(ext4_inode_get_size(&fs()->sb, dir_.inode), 2048u);
  // With no room left in block 0, the name gets a new block, where its entry spans all 1012 bytes
  // before the tail.
  EXPECT_EQ(block(1), (Entries{{0, 1012, "next-block", f_}, {1012, 12, "", 0}}));
  for (const char* n : {"abcde", "next-block", "..", "."}) EXPECT_EQ(find(n), EXT4_EOK) << n;
  // A match needs the same case and the same length: neither "ABCDE" nor the prefix "abcd" may
  // find "abcde".
  EXPECT_EQ(find("ABCDE"), EXT4_ENOENT);
  EXPECT_EQ(find("abcd"), EXT4_ENOENT);
}

TEST_F(Linear, RemoveMergesBackwardsOrClearsTheFirstEntry) {
  ASSERT_EQ(add("one"), EXT4_EOK);
  ASSERT_EQ(add("two"), EXT4_EOK);
  ASSERT_EQ(ext4_dir_remove_entry(&dir_, "one", 3), EXT4_EOK);
  Entries b0 = block(0);
  // "one" took 12 bytes at offset 24. Its space goes to the entry before it, so ".." grows from 12
  // to 24 bytes and four entries remain: ".", "..", "two" and the tail.
  ASSERT_EQ(b0.size(), 4u);
  EXPECT_EQ(b0[1], (std::tuple<uint32_t, uint32_t, std::string, uint32_t>{12, 24, "..", 2}));
  EXPECT_EQ(find("one"), EXT4_ENOENT);
  EXPECT_EQ(find("two"), EXT4_EOK);
  // A block's first entry only loses its inode number.
  for (int i = 0; i < 10; i++) ASSERT_EQ(add(std::string(100, 'b' + i)), EXT4_EOK);
  // Block 0 is in use up to offset 48, which leaves 964 bytes. Eight names of 108 bytes fit there,
  // and the ninth, made of the letter j, becomes the first entry of block 1.
  ASSERT_GE(ext4_inode_get_size(&fs()->sb, dir_.inode), 2048u);
  const std::string first = std::get<2>(block(1)[0]);
  const uint32_t len = std::get<1>(block(1)[0]);
  ASSERT_EQ(ext4_dir_remove_entry(&dir_, first.data(), 100), EXT4_EOK);
  EXPECT_EQ(std::get<3>(block(1)[0]), 0u);
  // The length has to survive the removal, since it is what leads a walk on to the next entry in
  // the block.
  EXPECT_EQ(std::get<1>(block(1)[0]), len);
  // An entry with inode 0 counts as absent, so removing the same name again finds nothing.
  EXPECT_EQ(ext4_dir_remove_entry(&dir_, first.data(), 100), EXT4_ENOENT);
  EXPECT_EQ(ext4_dir_remove_entry(&file_, "x", 1), EXT4_ENOTDIR);
  // The freed first entry is reused for a name that fits.
  ASSERT_EQ(add("reuse"), EXT4_EOK);
}

TEST_F(Linear, Iterator) {
  ASSERT_EQ(add("x1"), EXT4_EOK);
  ASSERT_EQ(add("x2"), EXT4_EOK);
  ASSERT_EQ(ext4_dir_remove_entry(&dir_, "x1", 2), EXT4_EOK);
  ext4_dir_iter it;
  std::vector<std::string> names;
  ASSERT_EQ(ext4_dir_iterator_init(&it, &dir_, 0), EXT4_EOK);
  while (it.curr) {
    names.push_back(
        std::string(reinterpret_cast<char*>(ext4_dir_en_get_name(it.curr)), it.curr->name_len));
    ASSERT_EQ(ext4_dir_iterator_next(&it), EXT4_EOK);
  }
  ext4_dir_iterator_fini(&it);
  // "x1" was merged into ".." and the tail has inode 0, so neither is returned.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "x2"}));
  // At the end: no entry, no error; at an unaligned offset: EIO.
  ASSERT_EQ(ext4_dir_iterator_init(&it, &dir_, 1024), EXT4_EOK);
  EXPECT_EQ(it.curr, nullptr);
  ext4_dir_iterator_fini(&it);
  // Entries start at multiples of 4, so offset 2 cannot be the start of one. The iterator is
  // finished after this failed start as well.
  EXPECT_EQ(ext4_dir_iterator_init(&it, &dir_, 2), EXT4_EIO);
  ext4_dir_iterator_fini(&it);
}

// Damaged entry lengths fail the operation; nothing loops or reads past the block.
TEST_F(Linear, DamagedEntries) {
  ASSERT_EQ(add("victim"), EXT4_EOK);
  uint64_t fb;
  ASSERT_EQ(ext4_fs_get_inode_dblk_idx(&dir_, 0, &fb, false), EXT4_EOK);
  // The victim starts at offset 24 and the block has 1024 bytes: 24 + 1200 runs past the end, 990
  // is not a multiple of 4, and 12 bytes cannot hold an 8-byte header and a 6-byte name. A search
  // reports the zero length as EINVAL, while adding and iterating report EIO.
  const struct {
    const char* what;
    uint16_t len;
    uint8_t name_len;
    int find, add, iter;
  } cases[] = {
      {"zero length", 0, 6, EXT4_EINVAL, EXT4_EIO, EXT4_EIO},
      {"past the block", 1200, 6, EXT4_EIO, EXT4_EIO, EXT4_EIO},
      {"unaligned", 990, 6, EXT4_EIO, EXT4_EIO, EXT4_EIO},
      {"name longer than entry", 12, 6, EXT4_EIO, EXT4_EIO, EXT4_EIO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ext4_block b;
    ASSERT_EQ(ext4_trans_block_get(fs()->bdev, &b, fb), EXT4_EOK);
    // The victim follows "." and "..", which take 12 bytes each. The block stays referenced while
    // the entry is damaged, and the saved header goes back before the block is released.
    auto* de = reinterpret_cast<ext4_dir_en*>(b.data + 24);
    const ext4_dir_en saved = *de;
    de->entry_len = c.len;
    de->name_len = c.name_len;
    EXPECT_EQ(find("zzz"), c.find);
    // "." and ".." have no spare bytes, so the search for room has to reach the damaged entry. In
    // the same way "zzz" does not exist, so the lookup above cannot stop before it.
    EXPECT_EQ(add("new-name-that-does-not-fit-anywhere-before"), c.add);
    ext4_dir_iter it;
    int r = ext4_dir_iterator_init(&it, &dir_, 0);
    while (r == EXT4_EOK && it.curr) r = ext4_dir_iterator_next(&it);
    ext4_dir_iterator_fini(&it);
    EXPECT_EQ(r, c.iter);
    *de = saved;
    ext4_block_set(fs()->bdev, &b);
  }
  // Finding the old name again shows that the failed operations left the rest of the block usable.
  EXPECT_EQ(find("victim"), EXT4_EOK);
}

// Many names in a directory the engine made (it grows an index), changed and checked by
// e2fsck.
TEST(LinearOnDisk, ManyNamesStayConsistent) {
  std::string img = temp_dir() + "/m.img";
  make_image(img, "8M", "-t ext4 -b 1024 -O ^has_journal");
  Volume vol(TestDisk::file(img));
  ASSERT_EQ(vol.mount(), EXT4_EOK);
  ext4_fs* fs = vol.fs();
  const uint32_t d = make_node(fs, EXT4_INODE_ROOT_INDEX, "d", EXT4_DE_DIR);
  std::set<std::string> live;
  for (int i = 0; i < 400; i++) {
    // The padding runs from 0 to 39 bytes, which varies the entry sizes, so that splits and reused
    // gaps do not all look alike.
    std::string n = "f" + std::to_string(i) + std::string(i % 40, 'x');
    make_node(fs, d, n, i % 7 ? EXT4_DE_REG_FILE : EXT4_DE_DIR);
    live.insert(n);
  }
  // Unlinking here means removing the entry only; the inodes are dropped below.
  int i = 0;
  std::vector<std::string> gone;
  for (auto it = live.begin(); it != live.end(); i++) {
    // The set is walked in sorted order, not in order of creation, and i counts visits, including
    // the erased ones. Of 400 names, 134 are removed and 266 stay. erase() returns the next
    // element, so that branch must not advance the iterator itself.
    if (i % 3 == 0 && it->size() > 0) {
      gone.push_back(*it);
      it = live.erase(it);
    } else {
      ++it;
    }
  }
  for (const std::string& n : gone) {
    // The inode number has to be read before the entry goes, as the name is the only way to it
    // here.
    const uint32_t ino = lookup(fs, d, n);
    ASSERT_NE(ino, 0u) << n;
    ext4_inode_ref dir, ref;
    ASSERT_EQ(ext4_fs_get_inode_ref(fs, d, &dir), EXT4_EOK);
    ASSERT_EQ(ext4_dir_remove_entry(&dir, n.data(), static_cast<uint32_t>(n.size())), EXT4_EOK);
    ASSERT_EQ(ext4_fs_get_inode_ref(fs, ino, &ref), EXT4_EOK);
    const bool is_dir = ext4_inode_is_type(&fs->sb, ref.inode, EXT4_INODE_MODE_DIRECTORY);
    // A subdirectory's ".." counts as a link to its parent. When the subdirectory goes, the parent
    // must lose one link, or e2fsck reports a wrong count. The dirty flag below gets the new count
    // written when the reference is put.
    if (is_dir) ext4_inode_set_links_cnt(dir.inode, ext4_inode_get_links_cnt(dir.inode) - 1);
    dir.dirty = true;
    // The order matters: the blocks are released while the inode still maps them, then the link
    // count and deletion time mark it as deleted, and the inode is freed last. e2fsck complains
    // about a deleted inode whose deletion time is zero.
    ASSERT_EQ(ext4_fs_truncate_inode(&ref, 0), EXT4_EOK);
    ext4_inode_set_links_cnt(ref.inode, 0);
    ext4_inode_set_del_time(ref.inode, 1700000000);
    ASSERT_EQ(ext4_fs_free_inode(&ref), EXT4_EOK);
    ASSERT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);
    ASSERT_EQ(ext4_fs_put_inode_ref(&dir), EXT4_EOK);
  }
  // These names come after the removals, so they meet a directory with gaps in its blocks and
  // freed inodes to take again.
  for (int k = 0; k < 50; k++) {
    std::string n = "again-" + std::to_string(k);
    make_node(fs, d, n, EXT4_DE_REG_FILE);
    live.insert(n);
  }
  // The volume stays mounted while e2fsck and debugfs read the image file, so cached changes must
  // be written out first.
  ASSERT_EQ(vol.flush(), EXT4_EOK);
  expect_fsck_clean(img);
  for (const std::string& n : live) EXPECT_NE(lookup(fs, d, n), 0u) << n;
  for (const std::string& n : gone) EXPECT_EQ(lookup(fs, d, n), 0u) << n;
  EXPECT_EQ(ls_names(img, "d"), with_dots(std::vector<std::string>(live.begin(), live.end())));
  EXPECT_EQ(vol.umount(), EXT4_EOK);
}

// ---- Indexed directories --------------------------------------------------------------------

// An image whose directory "big" holds `n` names and carries a hashed index.
std::string indexed_image(const std::string& opts, int n, std::vector<std::string>* names) {
  std::string dir = temp_dir();
  std::string src = dir + "/src";
  EXPECT_EQ(run("mkdir -p '" + src + "/big'"), 0);
  for (int i = 0; i < n; i++) {
    char buf[64];
    snprintf(buf, sizeof(buf), "entry-%06d-%s", i, i % 2 ? "odd-name" : "even-longer-name");
    // The names are appended to the caller's list, which is not cleared first.
    names->push_back(buf);
    FILE* f = fopen((src + "/big/" + buf).c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f) fclose(f);
  }
  std::string img = dir + "/x.img";
  make_image(img, "32M", opts + " -d '" + src + "'");
  std::string out;
  // -D has e2fsck rebuild the directories, which gives a large one its hashed index. Exit code 1
  // means that it changed something and succeeded, so both 0 and 1 are accepted.
  int rc = run("/usr/sbin/e2fsck -fyD '" + img + "'", &out);
  EXPECT_LE(rc, 1) << out;
  run("rm -rf '" + src + "'");
  return img;
}

// levels stays -1 when debugfs prints no index, which keeps a linear directory apart from an index
// whose root points straight at the leaves, level 0.
struct Htree {
  int levels = -1, root_count = 0;
};
Htree htree_of(const std::string& img, const std::string& dir) {
  std::string out = debugfs(img, "htree " + dir);
  Htree h;
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(Indirect levels: (\d+))")))
    h.levels = std::stoi(m[1]);
  // The search takes the first match, and debugfs prints the root before the nodes under it, so
  // this is the root's count.
  if (std::regex_search(out, m, std::regex(R"(Number of entries \(count\): (\d+))")))
    h.root_count = std::stoi(m[1]);
  return h;
}

TEST(Indexed, ThousandsOfNamesFoundAndGrownThroughSplits) {
  std::vector<std::string> names;
  std::string img = indexed_image("-t ext4 -b 1024 -O ^has_journal", 2000, &names);
  Htree before = htree_of(img, "big");
  ASSERT_EQ(before.levels, 0);
  Volume vol(TestDisk::file(img));
  ASSERT_EQ(vol.mount(), EXT4_EOK);
  ext4_fs* fs = vol.fs();
  const uint32_t big = lookup(fs, EXT4_INODE_ROOT_INDEX, "big");
  ASSERT_NE(big, 0u);
  {
    ext4_inode_ref ref;
    ASSERT_EQ(ext4_fs_get_inode_ref(fs, big, &ref), EXT4_EOK);
    ASSERT_TRUE(ext4_dir_is_indexed(&ref));
    ext4_fs_put_inode_ref(&ref);
  }
  for (const std::string& n : names) ASSERT_NE(lookup(fs, big, n), 0u) << n;
  EXPECT_EQ(lookup(fs, big, "entry-999999-absent"), 0u);

  // More names than the root can index: leaves split, the root gains a second level,
  // and second-level nodes split in turn.
  for (int i = 0; i < 5000; i++) {
    // 100003 is prime and i stays below it, so the 5000 numbers are distinct and no name is added
    // twice. The factor scatters them: 0, 7919, 15838 and so on.
    std::string n = "added-" + std::to_string(i * 7919 % 100003) + "-some-padding";
    make_node(fs, big, n, i % 50 ? EXT4_DE_REG_FILE : EXT4_DE_DIR);
    names.push_back(n);
    // After one failure the loop stops, so a broken directory does not produce thousands of
    // follow-up messages.
    if (HasFailure()) break;
  }
  ASSERT_EQ(vol.flush(), EXT4_EOK);
  expect_fsck_clean(img);
  Htree after = htree_of(img, "big");
  // Level 1 means that the root now points at index nodes instead of leaves. Two or more entries
  // in the root show that a node below it has split as well.
  EXPECT_EQ(after.levels, 1);
  EXPECT_GE(after.root_count, 2);
  {
    ext4_inode_ref ref;
    ASSERT_EQ(ext4_fs_get_inode_ref(fs, big, &ref), EXT4_EOK);
    EXPECT_TRUE(ext4_dir_is_indexed(&ref));
    ext4_fs_put_inode_ref(&ref);
  }
  for (const std::string& n : names) ASSERT_NE(lookup(fs, big, n), 0u) << n;
  EXPECT_EQ(ls_names(img, "big"), with_dots(names));

  // Removing names leaves the index as it is and the names gone.
  for (size_t i = 0; i < names.size(); i += 97) {
    ext4_inode_ref dir;
    ASSERT_EQ(ext4_fs_get_inode_ref(fs, big, &dir), EXT4_EOK);
    // Only the entry goes here; the inode stays allocated with its link count, which e2fsck would
    // report. That is why this part follows the consistency check.
    EXPECT_EQ(ext4_dir_remove_entry(&dir, names[i].data(), static_cast<uint32_t>(names[i].size())),
              EXT4_EOK);
    ext4_fs_put_inode_ref(&dir);
    EXPECT_EQ(lookup(fs, big, names[i]), 0u);
  }
  EXPECT_EQ(vol.umount(), EXT4_EOK);
}

// An index the engine cannot use is dropped at the first lookup; the directory is then
// searched and grown linearly and stays consistent. (Without metadata checksums: the
// former index blocks carry no leaf tails.)
TEST(Indexed, UnusableIndexFallsBackToLinear) {
  std::vector<std::string> names;
  std::string img = indexed_image("-t ext4 -b 1024 -O ^has_journal,^metadata_csum", 300, &names);
  Volume vol(TestDisk::file(img));
  ASSERT_EQ(vol.mount(), EXT4_EOK);
  ext4_fs* fs = vol.fs();
  const uint32_t big = lookup(fs, EXT4_INODE_ROOT_INDEX, "big");
  {
    ext4_inode_ref ref;
    ASSERT_EQ(ext4_fs_get_inode_ref(fs, big, &ref), EXT4_EOK);
    uint64_t fb;
    ASSERT_EQ(ext4_fs_get_inode_dblk_idx(&ref, 0, &fb, false), EXT4_EOK);
    ext4_block b;
    ASSERT_EQ(ext4_trans_block_get(fs->bdev, &b, fb), EXT4_EOK);
    auto* root = reinterpret_cast<ext4_dir_idx_root*>(b.data);
    ASSERT_EQ(root->info.hash_version, 1);
    root->info.hash_version = 3;  // the unsigned variant is never stored in a root
    ext4_dir_set_dx_csum(&ref, b.data);
    // The changed root must be marked dirty, or the new version might never be written to the
    // image.
    ext4_trans_set_block_dirty(b.buf);
    ext4_block_set(fs->bdev, &b);
    ext4_fs_put_inode_ref(&ref);
  }
  // This lookup meets the unusable version and must still find the name. The inode is then fetched
  // again to see that it is no longer marked as indexed.
  EXPECT_NE(lookup(fs, big, names[17]), 0u);
  {
    ext4_inode_ref ref;
    ASSERT_EQ(ext4_fs_get_inode_ref(fs, big, &ref), EXT4_EOK);
    EXPECT_FALSE(ext4_dir_is_indexed(&ref));
    ext4_fs_put_inode_ref(&ref);
  }
  for (const std::string& n : names) ASSERT_NE(lookup(fs, big, n), 0u) << n;
  for (int i = 0; i < 100; i++) make_node(fs, big, "linear-" + std::to_string(i), EXT4_DE_REG_FILE);
  EXPECT_NE(lookup(fs, big, "linear-99"), 0u);
  ASSERT_EQ(vol.flush(), EXT4_EOK);
  expect_fsck_clean(img);
  EXPECT_EQ(vol.umount(), EXT4_EOK);
}

// Damaged index blocks: bad limits, counts and levels are an unusable index (linear
// fall-back), never a hang or a crash.
TEST(Indexed, DamagedIndexFields) {
  std::vector<std::string> names;
  std::string img = indexed_image("-t ext4 -b 1024 -O ^has_journal", 300, &names);
  const std::vector<uint8_t> pristine = read_file(img);
  struct Damage {
    const char* what;
    void (*apply)(uint8_t* root);
  };
  // The entry array starts at byte 32, so a 1024-byte root has room for 992 / 8 = 124 slots and a
  // limit of 500 cannot be true. The first slot shares its space with limit and count, so index 1
  // is the first entry with a hash of its own.
  const Damage cases[] = {
      {"levels",
       [](uint8_t* r) { reinterpret_cast<ext4_dir_idx_root*>(r)->info.indirect_levels = 3; }},
      {"limit", [](uint8_t* r) { reinterpret_cast<ext4_dir_idx_climit*>(r + 32)->limit = 500; }},
      {"count 0", [](uint8_t* r) { reinterpret_cast<ext4_dir_idx_climit*>(r + 32)->count = 0; }},
      {"count", [](uint8_t* r) { reinterpret_cast<ext4_dir_idx_climit*>(r + 32)->count = 124; }},
      {"flags", [](uint8_t* r) { reinterpret_cast<ext4_dir_idx_root*>(r)->info.unused_flags = 1; }},
      {"leaf block",
       [](uint8_t* r) { reinterpret_cast<ext4_dir_idx_entry*>(r + 32)[1].block = 9999; }},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.what);
    // Each case mounts a new volume from the undamaged bytes, so one kind of damage does not add
    // to the next.
    Volume vol(TestDisk::memory_from(pristine));
    ASSERT_EQ(vol.mount(), EXT4_EOK);
    ext4_fs* fs = vol.fs();
    const uint32_t big = lookup(fs, EXT4_INODE_ROOT_INDEX, "big");
    ext4_inode_ref ref;
    ASSERT_EQ(ext4_fs_get_inode_ref(fs, big, &ref), EXT4_EOK);
    uint64_t fb;
    ASSERT_EQ(ext4_fs_get_inode_dblk_idx(&ref, 0, &fb, false), EXT4_EOK);
    ext4_block b;
    ASSERT_EQ(ext4_trans_block_get(fs->bdev, &b, fb), EXT4_EOK);
    d.apply(b.data);
    ext4_block_set(fs->bdev, &b);
    int found = 0, errors = 0;
    for (const std::string& n : names) {
      ext4_dir_search_result res;
      // The same inode reference serves the whole loop, so once the index is dropped through it,
      // the later names are searched linearly.
      int r = ext4_dir_find_entry(&res, &ref, n.data(), static_cast<uint32_t>(n.size()));
      if (r == EXT4_EOK) {
        found++;
        ext4_dir_destroy_result(&ref, &res);
      } else {
        // This code is a signal inside the engine to fall back to the linear search, and it must
        // not reach the caller.
        EXPECT_NE(r, EXT4_ERR_BAD_DX_DIR);
        errors++;
      }
    }
    // Every name is found, except through a leaf pointer that leads nowhere.
    if (std::string(d.what) != "leaf block") EXPECT_EQ(found, 300);
    // With the bad leaf pointer, the names under that one entry may fail, but those in the other
    // leaves must still be found.
    EXPECT_GT(found, 0);
    // Clearing the flag keeps the put from writing back an inode that the damaged index may have
    // changed.
    ref.dirty = false;
    ext4_fs_put_inode_ref(&ref);
  }
}

// A directory the engine made grows an index once its first block is full (as the
// kernel's do), on volumes with and without checksums; without dir_index it stays linear.
TEST(Indexed, EngineDirectoriesGrowAnIndex) {
  struct Case {
    const char* opts;
    bool indexed;
  };
  for (const Case& c : {Case{"-t ext4 -b 1024 -O ^has_journal", true},
                        Case{"-t ext4 -b 4096 -O ^has_journal,^metadata_csum", true},
                        Case{"-t ext4 -b 1024 -O ^has_journal,^dir_index", false}}) {
    SCOPED_TRACE(c.opts);
    std::string img = temp_dir() + "/g.img";
    make_image(img, "16M", c.opts);
    Volume vol(TestDisk::file(img));
    ASSERT_EQ(vol.mount(), EXT4_EOK);
    ext4_fs* fs = vol.fs();
    const uint32_t d = make_node(fs, EXT4_INODE_ROOT_INDEX, "d", EXT4_DE_DIR);
    std::vector<std::string> names;
    for (int i = 0; i < 1500; i++) {
      // 10007 is prime and larger than 1500, so the numbers are distinct, and the padding of
      // letters cannot make two names equal.
      names.push_back("name-" + std::to_string(i * 7919 % 10007) + std::string(i % 30, 'p'));
      make_node(fs, d, names.back(), i % 20 ? EXT4_DE_REG_FILE : EXT4_DE_DIR);
      ASSERT_FALSE(HasFailure());
    }
    {
      ext4_inode_ref ref;
      ASSERT_EQ(ext4_fs_get_inode_ref(fs, d, &ref), EXT4_EOK);
      EXPECT_EQ(ext4_dir_is_indexed(&ref), c.indexed);
      ext4_fs_put_inode_ref(&ref);
    }
    for (const std::string& n : names) ASSERT_NE(lookup(fs, d, n), 0u) << n;
    // Removal through the index (the entries only; the inodes stay for e2fsck to see
    // linked).
    std::vector<std::string> kept;
    for (size_t i = 0; i < names.size(); i++) {
      // Every third name is removed, except where i is also a multiple of 20, as those are
      // directories. Thus 475 files go and 1025 names stay, and the parent's link count needs no
      // change.
      if (i % 3 != 0 || names[i].size() == 0 || i % 20 == 0) {
        kept.push_back(names[i]);
        continue;
      }
      ext4_inode_ref dir, ref;
      const uint32_t ino = lookup(fs, d, names[i]);
      ASSERT_EQ(ext4_fs_get_inode_ref(fs, d, &dir), EXT4_EOK);
      ASSERT_EQ(ext4_dir_remove_entry(&dir, names[i].data(), uint32_t(names[i].size())), EXT4_EOK);
      ASSERT_EQ(ext4_fs_get_inode_ref(fs, ino, &ref), EXT4_EOK);
      // As in the test above, the blocks go first, then the inode is marked deleted, and then it
      // is freed. The parent's reference stays open meanwhile and is put last.
      ASSERT_EQ(ext4_fs_truncate_inode(&ref, 0), EXT4_EOK);
      ext4_inode_set_links_cnt(ref.inode, 0);
      ext4_inode_set_del_time(ref.inode, 1700000000);
      ASSERT_EQ(ext4_fs_free_inode(&ref), EXT4_EOK);
      ASSERT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);
      ASSERT_EQ(ext4_fs_put_inode_ref(&dir), EXT4_EOK);
      EXPECT_EQ(lookup(fs, d, names[i]), 0u);
    }
    ASSERT_EQ(vol.flush(), EXT4_EOK);
    expect_fsck_clean(img);
    if (c.indexed) {
      Htree h = htree_of(img, "d");
      EXPECT_EQ(h.levels, 0);
      // A root that points at two or more leaves shows that the single first block has been split.
      EXPECT_GE(h.root_count, 2);
    }
    EXPECT_EQ(ls_names(img, "d"), with_dots(kept));
    EXPECT_EQ(vol.umount(), EXT4_EOK);
  }
}

// Not a timed test: creates 10,000 files in one directory and looks each up, printing
// the figures. Run with --gtest_also_run_disabled_tests.
TEST(Benchmark, DISABLED_TenThousandFilesInOneDirectory) {
  for (bool indexed : {false, true}) {
    std::vector<std::string> seed;
    std::string img;
    if (indexed) {
      // The 200 names give "big" its index before the timing starts. -N 16384 asks for enough
      // inodes for these and the 10,000 new files.
      img = indexed_image("-t ext4 -b 4096 -N 16384 -O ^has_journal", 200, &seed);
    } else {
      img = temp_dir() + "/b.img";
      make_image(img, "32M", "-t ext4 -b 4096 -N 16384 -O ^has_journal");
    }
    Volume vol(TestDisk::file(img));
    ASSERT_EQ(vol.mount(), EXT4_EOK);
    ext4_fs* fs = vol.fs();
    const uint32_t d = indexed ? lookup(fs, EXT4_INODE_ROOT_INDEX, "big")
                               : make_node(fs, EXT4_INODE_ROOT_INDEX, "d", EXT4_DE_DIR);
    using clock = std::chrono::steady_clock;
    auto t0 = clock::now();
    for (int i = 0; i < 10000; i++) {
      make_node(fs, d, "file-" + std::to_string(i), EXT4_DE_REG_FILE);
      ASSERT_FALSE(HasFailure());
    }
    auto t1 = clock::now();
    for (int i = 0; i < 10000; i++) ASSERT_NE(lookup(fs, d, "file-" + std::to_string(i)), 0u);
    auto t2 = clock::now();
    // The flush is timed apart from the creation, since part of the writing may wait in the cache
    // until then.
    ASSERT_EQ(vol.flush(), EXT4_EOK);
    auto t3 = clock::now();
    auto ms = [](auto a, auto b) {
      return std::chrono::duration<double, std::milli>(b - a).count();
    };
    // Dividing the milliseconds by 10 gives microseconds per file, as 1000 / 10000 = 1 / 10: a
    // total of 500 ms is 50 us each.
    std::printf(
        "%s directory, 4 KiB blocks, 256-block cache: create 10000: %.0f ms (%.1f us each); "
        "look up 10000: %.0f ms (%.1f us each); flush %.0f ms; device reads %u, writes %u\n",
        indexed ? "indexed" : "linear", ms(t0, t1), ms(t0, t1) / 10, ms(t1, t2), ms(t1, t2) / 10,
        ms(t2, t3), fs->bdev->bdif->bread_ctr, fs->bdev->bdif->bwrite_ctr);
    expect_fsck_clean(img);
    EXPECT_EQ(vol.umount(), EXT4_EOK);
  }
}

}  // namespace
