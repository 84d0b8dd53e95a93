/*
 * Supplies the block device, the mounted volume and the command runners used by the ext4 tests. A
 * TestDisk serves sector transfers from a file descriptor or from memory, logs the requests and
 * can be told to fail them; the engine reaches it through callbacks that recover the object from a
 * user pointer. A Volume joins such a disk to a block cache and a filesystem, and must be mounted
 * before use and then unmounted or abandoned. The remaining helpers run e2fsprogs tools through
 * the shell and manage temporary directories.
 */
#include "ext4_test_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "ext4/ext4_errno.h"
#include "ext4/ext4_super.h"

namespace ext4test {

TestDisk::TestDisk() = default;

// The descriptor is taken from the source so that only one destructor closes it. The interface is
// wired afresh instead of copied, because it holds pointers to this object and its bounce buffer.
// That also resets the block device, so a disk must be moved before it is mounted.
TestDisk::TestDisk(TestDisk&& o) noexcept
    : log(std::move(o.log)),
      fail_from(o.fail_from),
      fail_writes(o.fail_writes),
      fd_(o.fd_),
      sectors_(o.sectors_),
      mem_(std::move(o.mem_)),
      ext_(o.ext_) {
  o.fd_ = -1;
  wire();
}

TestDisk::~TestDisk() {
  if (fd_ >= 0) close(fd_);
}

void TestDisk::wire() {
  iface_ = {};
  iface_.open = dev_open;
  iface_.bread = dev_bread;
  iface_.bwrite = dev_bwrite;
  iface_.close = dev_close;
  iface_.ph_bsize = kSector;
  iface_.ph_bbuf = bounce_;
  iface_.p_user = this;
  bdev_ = {};
  bdev_.bdif = &iface_;
}

TestDisk TestDisk::file(const std::string& path) {
  TestDisk d;
  d.fd_ = open(path.c_str(), O_RDWR);
  EXPECT_GE(d.fd_, 0) << path;
  // Zeroed so that a failed open yields a disk of 0 sectors. A trailing partial sector is left out
  // by the division.
  struct stat st {};
  if (d.fd_ >= 0) fstat(d.fd_, &st);
  d.sectors_ = static_cast<uint64_t>(st.st_size) / kSector;
  d.wire();
  return d;
}

TestDisk TestDisk::memory(uint64_t sectors) {
  return memory_from(std::vector<uint8_t>(sectors * kSector));
}

TestDisk TestDisk::memory_from(std::vector<uint8_t> bytes) {
  TestDisk d;
  d.sectors_ = bytes.size() / kSector;
  d.mem_ = std::move(bytes);
  d.wire();
  return d;
}

// Nothing is copied or owned here: the caller's buffer must outlive the disk and sees the writes
// at once.
TestDisk TestDisk::borrow(uint8_t* data, size_t size) {
  TestDisk d;
  d.sectors_ = size / kSector;
  d.ext_ = data;
  d.wire();
  return d;
}

TestDisk* TestDisk::self(ext4_blockdev* bdev) { return static_cast<TestDisk*>(bdev->bdif->p_user); }

// The size is published on open, with the whole disk presented as one partition starting at byte
// 0.
int TestDisk::dev_open(ext4_blockdev* bdev) {
  TestDisk* d = self(bdev);
  bdev->bdif->ph_bcnt = d->sectors_;
  bdev->part_offset = 0;
  bdev->part_size = d->sectors_ * kSector;
  return EXT4_EOK;
}

int TestDisk::dev_bread(ext4_blockdev* bdev, void* buf, uint64_t blk, uint32_t cnt) {
  TestDisk* d = self(bdev);
  // Logged before the checks, so refused requests show up as well.
  d->log.push_back({false, blk, cnt});
  // The end of the transfer is compared, so one that crosses the limit fails whole: with fail_from
  // at 100, two sectors from 98 succeed and two from 99 fail.
  if (blk + cnt > d->sectors_ || blk + cnt > d->fail_from) return EXT4_EIO;
  size_t len = static_cast<size_t>(cnt) * kSector;
  if (d->fd_ < 0) {
    memcpy(buf, d->data() + blk * kSector, len);
    return EXT4_EOK;
  }
  return pread(d->fd_, buf, len, static_cast<off_t>(blk * kSector)) == static_cast<ssize_t>(len)
             ? EXT4_EOK
             : EXT4_EIO;
}

int TestDisk::dev_bwrite(ext4_blockdev* bdev, const void* buf, uint64_t blk, uint32_t cnt) {
  TestDisk* d = self(bdev);
  d->log.push_back({true, blk, cnt});
  // Refused before any byte is stored, so these errors leave the disk content as it was.
  if (d->fail_writes || blk + cnt > d->sectors_ || blk + cnt > d->fail_from) return EXT4_EIO;
  size_t len = static_cast<size_t>(cnt) * kSector;
  if (d->fd_ < 0) {
    memcpy(d->data() + blk * kSector, buf, len);
    return EXT4_EOK;
  }
  return pwrite(d->fd_, buf, len, static_cast<off_t>(blk * kSector)) == static_cast<ssize_t>(len)
             ? EXT4_EOK
             : EXT4_EIO;
}

int TestDisk::dev_close(ext4_blockdev*) { return EXT4_EOK; }

Volume::~Volume() {
  if (mounted_) abandon();
}

int Volume::mount(bool read_only, uint32_t cache_blocks) {
  ext4_blockdev* bdev = disk_.bdev();
  int r = ext4_block_init(bdev);
  if (r != EXT4_EOK) return r;
  r = ext4_block_cache_write_back(bdev, 1);
  if (r == EXT4_EOK) r = ext4_fs_init(&fs_, bdev, read_only);
  // The cache does not exist yet at this point, so only the block device has to be undone.
  if (r != EXT4_EOK) {
    ext4_block_fini(bdev);
    return r;
  }
  // The block size is known only once the superblock has been loaded, which is why the cache is
  // created and bound after ext4_fs_init.
  uint32_t bsize = ext4_sb_get_block_size(&fs_.sb);
  ext4_block_set_lb_size(bdev, bsize);
  ext4_bcache_init_dynamic(&bc_, cache_blocks, bsize);
  bdev->fs = &fs_;
  ext4_block_bind_bcache(bdev, &bc_);
  mounted_ = true;
  return EXT4_EOK;
}

// Teardown goes on even when ext4_fs_fini fails, and that error is what the caller gets. The cache
// memory is released last, after the device that uses it has been shut down.
int Volume::umount() {
  int r = ext4_fs_fini(&fs_);
  ext4_bcache_cleanup(&bc_);
  ext4_block_fini(disk_.bdev());
  ext4_bcache_fini_dynamic(&bc_);
  mounted_ = false;
  return r;
}

// Invalidating the cached blocks first drops changes not yet written, and the filesystem is not
// finalised, so the disk stays as the last completed write left it, much like after a power cut.
void Volume::abandon() {
  ext4_bcache_invalidate_lba(&bc_, 0, UINT32_MAX);
  ext4_bcache_cleanup(&bc_);
  ext4_block_fini(disk_.bdev());
  ext4_bcache_fini_dynamic(&bc_);
  mounted_ = false;
}

namespace {

std::vector<std::string>& temp_dirs() {
  static std::vector<std::string> dirs;
  return dirs;
}

void remove_temp_dirs() {
  for (const std::string& d : temp_dirs()) run("rm -rf '" + d + "'");
}

}  // namespace

std::string temp_dir() {
  std::string tmpl = "/tmp/ext4test.XXXXXX";
  // Replaces the X characters in place, so tmpl holds the real path afterwards.
  char* p = mkdtemp(tmpl.data());
  EXPECT_NE(p, nullptr);
  // Registered once, on the first call. The test itself constructs the static list before the
  // handler is registered, and exit work runs in reverse order, so the handler still finds the
  // list alive.
  if (temp_dirs().empty()) atexit(remove_temp_dirs);
  temp_dirs().push_back(tmpl);
  return tmpl;
}

int run(const std::string& cmd, std::string* out) {
  std::string full = cmd + " 2>&1";
  // A fork refused for want of processes or memory (a host shared with many jobs runs out
  // of process ids now and then) is the host's, not the volume's: tried again for a while.
  FILE* f = nullptr;
  for (int tries = 0; tries < 60; ++tries) {
    f = popen(full.c_str(), "r");
    if (f || (errno != EAGAIN && errno != ENOMEM)) break;
    sleep(1);
  }
  if (!f) {
    if (out) *out = std::string("popen: ") + strerror(errno);
    return -1;
  }
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) text.append(buf, n);
  int status = pclose(f);
  if (status == -1)
    text += std::string("pclose: ") + strerror(errno);
  else if (WIFSIGNALED(status))
    text += "killed by signal " + std::to_string(WTERMSIG(status));
  if (out) *out = text;
  // Returns the exit code, or -1 when the shell was killed or pclose failed; in those cases the
  // reason is appended to the output.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The options are passed unquoted so that they can hold several arguments, while the path is
// quoted. The fixed time and named configuration file keep the host's clock and environment from
// altering the image.
void make_image(const std::string& path, const std::string& size, const std::string& opts) {
  std::string out;
  int rc =
      run("E2FSPROGS_FAKE_TIME=1700000000 MKE2FS_CONFIG=/etc/mke2fs.conf /usr/sbin/mke2fs -q -F " +
              opts + " '" + path + "' " + size,
          &out);
  ASSERT_EQ(rc, 0) << "mke2fs " << opts << ": " << out;
}

// The request is wrapped in single quotes for the shell, so it must not contain one itself.
std::string debugfs(const std::string& image, const std::string& request, bool write) {
  std::string out;
  int rc = run(std::string("/usr/sbin/debugfs ") + (write ? "-w " : "") + "-R '" + request + "' '" +
                   image + "'",
               &out);
  EXPECT_EQ(rc, 0) << request << ": " << out;
  return out;
}

// -f forces a full check even if the volume is marked clean, and -n keeps the image from being
// modified.
int fsck(const std::string& image, std::string* out) {
  return run("/usr/sbin/e2fsck -fn '" + image + "'", out);
}

std::vector<uint8_t> read_file(const std::string& path, uint64_t offset, uint64_t len) {
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  uint64_t size = static_cast<uint64_t>(f.tellg());
  if (offset > size) return {};
  // Clamped by subtraction, so a very large len cannot overflow: offset 5000 in a 6000-byte file
  // yields at most 1000 bytes.
  len = std::min(len, size - offset);
  std::vector<uint8_t> v(len);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(len));
  return v;
}

}  // namespace ext4test
