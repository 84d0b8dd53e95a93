// Host test support above the allocators: inodes made and filled the way the kernel
// binding will make them, lookups, and debugfs views of files and extent trees.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ext4/ext4_fs.h"

namespace ext4test {

// A new inode of directory-entry type `type` linked as `name` in directory `parent`
// (directories get "." and ".."); gtest failures on error. Returns its number.
uint32_t make_node(ext4_fs* fs, uint32_t parent, const std::string& name, int type);
// Writes whole blocks at logical block `lblk` on: blocks inside the file are mapped
// (holes filled), blocks past it appended. The data goes straight to the disk.
void write_blocks(ext4_fs* fs, uint32_t ino, uint32_t lblk, const std::vector<uint8_t>& data);
// A block of `bsize` bytes whose content names the file and the logical block.
std::vector<uint8_t> pattern(uint32_t bsize, uint32_t ino, uint32_t lblk);
// The inode number of `name` in `dir`, or 0 when absent (gtest failure on other errors).
uint32_t lookup(ext4_fs* fs, uint32_t dir, const std::string& name);
// The disk block of a logical block (0 for a hole).
uint64_t map_block(ext4_fs* fs, uint32_t ino, uint32_t lblk);
uint64_t inode_size(ext4_fs* fs, uint32_t ino);

// e2fsck -fn must exit 0 without asking for a fix.
void expect_fsck_clean(const std::string& image);

// One line of `debugfs -R "ex <ino>"`.
struct DebugExtent {
  int level, max_level;
  uint32_t lblk, lend;
  uint64_t pblk;
  uint32_t len;
  bool uninit;
};
std::vector<DebugExtent> debugfs_extents(const std::string& image, uint32_t ino);
// Checks that the engine maps every logical block below `blocks` as debugfs's leaves
// say (unwritten extents read as holes); returns the tree depth debugfs reports.
int expect_same_mapping(ext4_fs* fs, const std::string& image, uint32_t ino, uint32_t blocks);

}  // namespace ext4test
