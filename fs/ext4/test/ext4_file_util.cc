/*
 * Builds files and directories through the engine and compares the result with what e2fsprogs
 * sees. Nodes are created first, then filled by logical block, and can be read back through
 * lookups and block mapping. The checks based on debugfs and e2fsck read the image file itself, so
 * changes still sitting in a mounted volume's cache must be flushed before they are called. Most
 * helpers use non-fatal gtest expectations and return 0 when an inode cannot be loaded, so a test
 * goes on after a failure.
 */
#include "ext4_file_util.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "ext4/ext4_dir.h"
#include "ext4/ext4_errno.h"
#include "ext4/ext4_inode.h"
#include "ext4/ext4_super.h"
#include "ext4_test_util.h"

namespace ext4test {

uint32_t make_node(ext4_fs* fs, uint32_t parent, const std::string& name, int type) {
  ext4_inode_ref dir, child;
  EXPECT_EQ(ext4_fs_get_inode_ref(fs, parent, &dir), EXT4_EOK);
  // EXPECT does not leave the function, so a failed load has to be caught here before dir is used.
  if (!dir.inode) return 0;
  int r = ext4_fs_alloc_inode(fs, &child, type);
  EXPECT_EQ(r, EXT4_EOK);
  if (r != EXT4_EOK) {
    ext4_fs_put_inode_ref(&dir);
    return 0;
  }
  ext4_fs_inode_blocks_init(fs, &child);
  // A fixed time keeps the resulting image independent of the clock; it equals the one make_image
  // gives to mke2fs.
  ext4_inode_set_access_time(child.inode, 1700000000);
  ext4_inode_set_change_inode_time(child.inode, 1700000000);
  ext4_inode_set_modif_time(child.inode, 1700000000);
  if (type == EXT4_DE_DIR) {
    EXPECT_EQ(ext4_dir_add_entry(&child, ".", 1, &child), EXT4_EOK);
    EXPECT_EQ(ext4_dir_add_entry(&child, "..", 2, &dir), EXT4_EOK);
    // Two links: the entry in the parent and the directory's own ".". The new ".." refers to the
    // parent, whose count goes up by one.
    ext4_inode_set_links_cnt(child.inode, 2);
    ext4_fs_inode_links_count_inc(&dir);
    dir.dirty = true;
  } else {
    ext4_inode_set_links_cnt(child.inode, 1);
  }
  child.dirty = true;
  EXPECT_EQ(ext4_dir_add_entry(&dir, name.data(), static_cast<uint32_t>(name.size()), &child),
            EXT4_EOK)
      << name;
  uint32_t ino = child.index;
  EXPECT_EQ(ext4_fs_put_inode_ref(&child), EXT4_EOK);
  EXPECT_EQ(ext4_fs_put_inode_ref(&dir), EXT4_EOK);
  return ino;
}

// The byte changes every 16 positions and wraps at 256. For inode 12, block 3, offset 32 it is 372
// + 21 + 2 = 395, stored as 139.
std::vector<uint8_t> pattern(uint32_t bsize, uint32_t ino, uint32_t lblk) {
  std::vector<uint8_t> v(bsize);
  for (uint32_t i = 0; i < bsize; i++) v[i] = static_cast<uint8_t>(ino * 31 + lblk * 7 + i / 16);
  return v;
}

void write_blocks(ext4_fs* fs, uint32_t ino, uint32_t lblk, const std::vector<uint8_t>& data) {
  const uint32_t bsize = ext4_sb_get_block_size(&fs->sb);
  ASSERT_EQ(data.size() % bsize, 0u);
  ext4_inode_ref ref;
  ASSERT_EQ(ext4_fs_get_inode_ref(fs, ino, &ref), EXT4_EOK);
  for (size_t i = 0; i < data.size() / bsize; i++) {
    const uint32_t n = lblk + static_cast<uint32_t>(i);
    // Read anew on each pass, since an append in the previous one may have grown the file.
    const uint64_t size = ext4_inode_get_size(&fs->sb, ref.inode);
    // Rounded up, so a partial last block counts as present: 5000 bytes in 4096-byte blocks gives
    // 2.
    const uint64_t have = (size + bsize - 1) / bsize;
    uint64_t fblock = 0;
    if (n < have) {
      ASSERT_EQ(ext4_fs_init_inode_dblk_idx(&ref, n, &fblock), EXT4_EOK) << n;
    } else {
      // Appending past a gap leaves holes behind, as a sparse write would.
      while (true) {
        uint32_t got;
        ASSERT_EQ(ext4_fs_append_inode_dblk(&ref, &fblock, &got), EXT4_EOK) << n;
        if (got == n) break;
      }
    }
    ASSERT_NE(fblock, 0u);
    ASSERT_EQ(ext4_blocks_set_direct(fs->bdev, data.data() + i * bsize, fblock, 1), EXT4_EOK);
  }
  ASSERT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);
}

uint32_t lookup(ext4_fs* fs, uint32_t dir, const std::string& name) {
  ext4_inode_ref ref;
  EXPECT_EQ(ext4_fs_get_inode_ref(fs, dir, &ref), EXT4_EOK);
  if (!ref.inode) return 0;
  ext4_dir_search_result res;
  int r = ext4_dir_find_entry(&res, &ref, name.data(), static_cast<uint32_t>(name.size()));
  uint32_t ino = 0;
  if (r == EXT4_EOK) {
    // Taken before the result is destroyed, because dentry points into data the result holds.
    ino = res.dentry->inode;
    ext4_dir_destroy_result(&ref, &res);
  } else {
    EXPECT_EQ(r, EXT4_ENOENT) << name;
  }
  EXPECT_EQ(ext4_fs_put_inode_ref(&ref), EXT4_EOK);
  return ino;
}

uint64_t map_block(ext4_fs* fs, uint32_t ino, uint32_t lblk) {
  ext4_inode_ref ref;
  EXPECT_EQ(ext4_fs_get_inode_ref(fs, ino, &ref), EXT4_EOK);
  if (!ref.inode) return 0;
  // Starts at 0, so a failed mapping returns the same value as a hole, with the gtest failure
  // telling them apart.
  uint64_t fblock = 0;
  EXPECT_EQ(ext4_fs_get_inode_dblk_idx(&ref, lblk, &fblock, true), EXT4_EOK) << lblk;
  ext4_fs_put_inode_ref(&ref);
  return fblock;
}

uint64_t inode_size(ext4_fs* fs, uint32_t ino) {
  ext4_inode_ref ref;
  EXPECT_EQ(ext4_fs_get_inode_ref(fs, ino, &ref), EXT4_EOK);
  if (!ref.inode) return 0;
  uint64_t s = ext4_inode_get_size(&fs->sb, ref.inode);
  ext4_fs_put_inode_ref(&ref);
  return s;
}

// With -n e2fsck answers its own questions with "no", so a "? no" left in the output means it
// wanted to change something even though it exited with 0.
void expect_fsck_clean(const std::string& image) {
  std::string out;
  int rc = fsck(image, &out);
  EXPECT_EQ(rc, 0) << out;
  // Only suggestions to reshape an extent tree ("could be narrower") may be declined.
  std::string rest = std::regex_replace(out, std::regex("Optimize\\? no"), "");
  EXPECT_EQ(rest.find("? no"), std::string::npos) << out;
}

std::vector<DebugExtent> debugfs_extents(const std::string& image, uint32_t ino) {
  std::string out = debugfs(image, "ex <" + std::to_string(ino) + ">");
  // Captures level, depth, first and last logical block, physical start, length and the optional
  // Uninit flag; the physical end may be absent. "1/ 1 2/ 3 10 - 14 8200 - 8204 5 Uninit" gives
  // level 1 of 1, blocks 10 to 14 at 8200, length 5. Lines of another shape, such as the heading,
  // are skipped.
  static const std::regex line(
      R"(^\s*(\d+)/\s*(\d+)\s+\d+/\s*\d+\s+(\d+)\s+-\s+(\d+)\s+(\d+)(?:\s+-\s+\d+)?\s+(\d+)\s*(Uninit)?)");
  std::vector<DebugExtent> v;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string l = out.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? out.size() : nl + 1;
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    DebugExtent e;
    e.level = std::stoi(m[1]);
    e.max_level = std::stoi(m[2]);
    e.lblk = static_cast<uint32_t>(std::stoul(m[3]));
    e.lend = static_cast<uint32_t>(std::stoul(m[4]));
    e.pblk = std::stoull(m[5]);
    e.len = static_cast<uint32_t>(std::stoull(m[6]));
    e.uninit = m[7].matched;
    v.push_back(e);
  }
  return v;
}

int expect_same_mapping(ext4_fs* fs, const std::string& image, uint32_t ino, uint32_t blocks) {
  std::vector<DebugExtent> ex = debugfs_extents(image, ino);
  std::map<uint32_t, uint64_t> want;
  int depth = 0;
  for (const DebugExtent& e : ex) {
    depth = e.max_level;
    // Entries above the deepest level describe index nodes, not file data, so only leaves enter
    // the map. A leaf at logical 10, physical 8200, length 5 makes block 12 expect 8202.
    if (e.level != e.max_level) continue;
    for (uint32_t i = 0; i < e.len; i++) want[e.lblk + i] = e.uninit ? 0 : e.pblk + i;
  }
  for (uint32_t b = 0; b < blocks; b++) {
    auto it = want.find(b);
    EXPECT_EQ(map_block(fs, ino, b), it == want.end() ? 0 : it->second) << "block " << b;
  }
  return depth;
}

}  // namespace ext4test
