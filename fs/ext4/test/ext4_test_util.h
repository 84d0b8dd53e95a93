// Host test support: a block device over an image file or a memory buffer (512-byte
// sectors), the engine bring-up and tear-down, and the e2fsprogs tools as oracles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ext4/ext4_bcache.h"
#include "ext4/ext4_blockdev.h"
#include "ext4/ext4_fs.h"

namespace ext4test {

constexpr uint32_t kSector = 512;

// One device transfer as the disk saw it.
struct Transfer {
  bool write;
  uint64_t sector;
  uint32_t count;
};

class TestDisk {
 public:
  // Over an image file (opened read-write), or over `sectors` zeroed sectors in memory.
  static TestDisk file(const std::string& path);
  static TestDisk memory(uint64_t sectors);
  static TestDisk memory_from(std::vector<uint8_t> bytes);
  // Over memory the caller owns (and keeps alive while the disk is used).
  static TestDisk borrow(uint8_t* data, size_t size);
  TestDisk(TestDisk&&) noexcept;
  TestDisk(const TestDisk&) = delete;
  ~TestDisk();

  ext4_blockdev* bdev() { return &bdev_; }
  std::vector<uint8_t>& bytes() { return mem_; }
  std::vector<Transfer> log;
  // Transfers touching sectors at or above this fail with EIO.
  uint64_t fail_from = UINT64_MAX;
  bool fail_writes = false;

 private:
  TestDisk();
  static int dev_open(ext4_blockdev* bdev);
  static int dev_bread(ext4_blockdev* bdev, void* buf, uint64_t blk, uint32_t cnt);
  static int dev_bwrite(ext4_blockdev* bdev, const void* buf, uint64_t blk, uint32_t cnt);
  static int dev_close(ext4_blockdev* bdev);
  static TestDisk* self(ext4_blockdev* bdev);
  void wire();

  int fd_ = -1;
  uint64_t sectors_ = 0;
  std::vector<uint8_t> mem_;
  uint8_t* ext_ = nullptr;
  uint8_t* data() { return ext_ ? ext_ : mem_.data(); }
  uint8_t bounce_[kSector] = {};
  ext4_blockdev_iface iface_ = {};
  ext4_blockdev bdev_ = {};
};

// The engine brought up over a disk in the order the kernel binding uses.
class Volume {
 public:
  explicit Volume(TestDisk disk) : disk_(std::move(disk)) {}
  ~Volume();
  // 0 or the engine's error; on error nothing stays open.
  int mount(bool read_only = false, uint32_t cache_blocks = 256);
  int flush() { return ext4_fs_flush(&fs_); }
  // Unmount: the superblock is marked clean, the cache written and emptied.
  int umount();
  // Power off: cached changes are dropped unwritten, the superblock is left as it is.
  void abandon();

  ext4_fs* fs() { return &fs_; }
  ext4_blockdev* bdev() { return disk_.bdev(); }
  ext4_bcache* bc() { return &bc_; }
  TestDisk& disk() { return disk_; }
  bool mounted() const { return mounted_; }

 private:
  TestDisk disk_;
  ext4_bcache bc_ = {};
  ext4_fs fs_ = {};
  bool mounted_ = false;
};

// A fresh directory under the system temp dir, removed with its contents at exit.
std::string temp_dir();
// Runs a shell command; returns its exit status and, in `out`, stdout and stderr.
int run(const std::string& cmd, std::string* out = nullptr);
// mke2fs of `size` (e.g. "32M") with extra options; fails the test on error.
void make_image(const std::string& path, const std::string& size, const std::string& opts);
// `debugfs -R <request>` output (read-only unless `write`).
std::string debugfs(const std::string& image, const std::string& request, bool write = false);
// e2fsck -fn: exit status and output.
int fsck(const std::string& image, std::string* out);

// The bytes of a file, or of [offset, offset + len) of it.
std::vector<uint8_t> read_file(const std::string& path, uint64_t offset = 0,
                               uint64_t len = UINT64_MAX);

}  // namespace ext4test
