#include "kfs/root_fs.h"

#include "fs_ng_vfs/mount.h"
#include "kalloc/kalloc.h"
#include "kfs/ext4fs.h"
#include "kfs/fs_context.h"
#include "kfs/page_cache.h"
#include "klogger/klogger.h"
#include "kplat/kplat.h"
#include "kpoll/irq_waker.h"
#include "ktask/api.h"
#include "ktask/future.h"
#include "ktask/time.h"
#include "lib/kpanic.h"
#include "lib/stage_profile.h"

namespace kfs {

namespace {

constexpr const char* kTarget = "kfs";
// The root volume's metadata cache: inode tables and directory blocks of a tree of some
// ten thousand files stay in memory (16 MiB at most with 4 KiB blocks), and at most a
// sixty-fourth of the memory.
constexpr uint32_t kRootCacheBlocks = 4096;
uint32_t root_cache_blocks() {
  const size_t share = kalloc::global_allocator().total_pages() / 64;
  if (share < 256) return 256;
  return share < kRootCacheBlocks ? uint32_t(share) : kRootCacheBlocks;
}

// The engine's disk: the virtio block device in 512-byte sectors. With an interrupt line it
// takes the ordered flush's transfers without waiting (one at a time), and the flush sleeps
// until the device's interrupt with the engine lock released.
class Ext4Disk final : public ext4::BlockDevice, public ext4fs::AsyncDisk {
 public:
  explicit Ext4Disk(kdriver::BlkDev dev) : dev_(std::move(dev)) {}
  ext4::Ext4Result<size_t> read_blocks(uint64_t first, lib::Slice<uint8_t> buf) override {
    lib::prof::StageTimer prof(lib::prof::Stage::BlockIo);
    auto r = dev_.read_sector(first, buf);
    if (r.is_err()) return lib::Err(ext4::Ext4Error{ext4::kEIO, nullptr});
    return buf.size();
  }
  ext4::Ext4Result<size_t> write_blocks(uint64_t first, lib::Slice<const uint8_t> buf) override {
    lib::prof::StageTimer prof(lib::prof::Stage::BlockIo);
    auto r = dev_.write_sector(first, buf);
    if (r.is_err()) return lib::Err(ext4::Ext4Error{ext4::kEIO, nullptr});
    return buf.size();
  }
  uint64_t num_blocks() override { return dev_.num_blocks(); }
  ext4::Ext4Result<void> flush() override {
    if (dev_.flush().is_err()) return lib::Err(ext4::Ext4Error{ext4::kEIO, "virtio-blk flush"});
    return lib::Ok();
  }
  kdriver::BlkDev& dev() { return dev_; }

  bool start_write(uint64_t first, lib::Slice<const uint8_t> buf) override {
    // Counted as one disk transfer (its wait is the ordered flush's).
    lib::prof::StageTimer prof(lib::prof::Stage::BlockIo);
    return dev_.irq().is_some() && dev_.start_batch(first, buf).is_ok();
  }
  bool start_flush() override {
    return dev_.irq().is_some() && dev_.start_batch(0, lib::Slice<const uint8_t>()).is_ok();
  }
  KResult<void> wait(ext4fs::Ext4Filesystem& fs) override {
    return ktask::block_on(ktask::poll_fn([&](ktask::Context& cx) -> ktask::Poll<KResult<void>> {
      {
        auto g = fs.lock();
        for (;;) {
          if (auto r = dev_.poll_batch()) {
            if (r->is_err()) return ktask::Ready(KResult<void>(lib::Err(kerrno::KErrorKind::Io)));
            return ktask::Ready(KResult<void>(lib::Ok()));
          }
          // A completion that came meanwhile is taken at once; else the next one interrupts.
          if (dev_.arm_batch_wait()) break;
        }
      }
      kpoll::register_irq_waker(*dev_.irq(), cx.waker());
      // One that came before the line was open wakes now.
      auto g = fs.lock();
      if (dev_.device().queue().can_pop()) cx.waker().wake_by_ref();
      return ktask::Pending;
    }));
  }

 private:
  kdriver::BlkDev dev_;
};

// Writes every mounted file system's dirty metadata back; the first error.
KResult<void> flush_all_mounts() {
  auto ctx = ROOT_FS_CONTEXT.get();
  if (!ctx) return lib::Ok();
  KResult<void> first = lib::Ok();
  auto f = [&](fs_ng_vfs::Mountpoint& m) {
    auto r = m.filesystem().flush();
    if (r.is_err() && first.is_ok()) first = r;
  };
  fs_ng_vfs::Mountpoint::for_each(ctx->root_dir().mountpoint(), f);
  return first;
}

// Set once at start-up; the root file system lives until power-off.
constinit fs_ng_vfs::Filesystem* g_root_fs = nullptr;
constinit Ext4Disk* g_root_disk = nullptr;

// Write-back periods after which a clean metadata block nobody used leaves the root
// volume's cache (30 s): a burst's blocks go back to the heap once the volume idles.
constexpr uint32_t kIdleCachePeriods = 6;

// The write-back task: every period, the dirty pages of files dirty for the expiry age or
// more, then every file system's dirty metadata (written in the file system's safe order),
// then the root volume's idle clean metadata blocks.
void write_back_task() {
  bool warned = false;
  for (;;) {
    (void)ktask::block_on(ktask::sleep(kplat::Duration::from_nanos(kWriteBackPeriodNs)));
    CachedFileShared::write_back_expired(kplat::timer::now_ns(), kDirtyExpireNs);
    auto r = flush_all_mounts();
    if (r.is_err() && !warned) KLOG_WARN(kTarget, "write-back failed: {:?}", r.unwrap_err());
    warned = r.is_err();
    // The heap pages the dropped blocks leave whole go back too: the frees' own trims run
    // only per 4 MiB freed.
    if (g_root_fs != nullptr &&
        ext4fs::Ext4Filesystem::of(*g_root_fs).drop_idle_cache(kIdleCachePeriods) != 0)
      (void)kalloc::global_allocator().trim_if_freed(kalloc::GlobalAllocator::TRIM_KEEP);
  }
}

}  // namespace

void init_filesystems(BlockDevices devices) {
  KLOG_INFO(kTarget, "Initialize filesystem subsystem...");
  auto dev = devices.take_one();
  if (!dev) KPANIC("No block device found!");
  KLOG_INFO(kTarget, "  use block device 0: {:?}", dev->name());
  auto disk = lib::Box<Ext4Disk>::make(std::move(*dev));
  Ext4Disk* raw_disk = disk.get();
  auto fs = ext4fs::Ext4Filesystem::new_(lib::Box<ext4::BlockDevice>(std::move(disk)),
                                         new ext4fs::QvHal, root_cache_blocks(), raw_disk);
  if (fs.is_err()) KPANIC("Failed to initialize filesystem: {:?}", fs.unwrap_err());
  KLOG_INFO(kTarget, "  filesystem type: {:?}", fs->name());
  auto mount = fs_ng_vfs::Mountpoint::new_root(*fs);
  if (ROOT_FS_CONTEXT.init(FsContext::new_(fs_ng_vfs::Mountpoint::root_location(mount)))) {
    g_root_fs = new fs_ng_vfs::Filesystem(*fs);
    g_root_disk = raw_disk;
  }
  // The other block devices are released (and reset) with `devices`.
  auto t = ktask::TaskInner::try_make([] { write_back_task(); }, "write-back", 64 * 1024);
  if (t.is_err()) KPANIC("Failed to start the write-back task");
  (void)ktask::api::spawn_task(std::move(*t));
}

void shutdown_filesystems() {
  auto ctx = ROOT_FS_CONTEXT.get();
  if (!ctx) return;
  const Location& root = ctx->root_dir();
  // Every dirty page first: files still open lose nothing.
  CachedFileShared::write_back_expired(kplat::timer::now_ns(), 0);
  auto r = root.unmount_all();
  if (r.is_err()) KPANIC("Failed to unmount all filesystems: {:?}", r.unwrap_err());
  auto f = root.filesystem().flush();
  if (f.is_err()) KPANIC("Failed to flush rootfs: {:?}", f.unwrap_err());
}

lib::Option<fs_ng_vfs::Filesystem> root_filesystem() {
  if (!g_root_fs) return lib::None;
  return *g_root_fs;
}

bool with_root_disk(lib::FnRef<void(kdriver::BlkDev&)> f) {
  if (!g_root_fs || !g_root_disk) return false;
  auto g = ext4fs::Ext4Filesystem::of(*g_root_fs).lock();
  f(g_root_disk->dev());
  return true;
}

}  // namespace kfs
