// The ext4 node adapter: the ext4 engine as a file system of the virtual file system. One
// spin lock (preemption off) serialises the engine; every node operation takes it once for
// its whole duration and nothing sleeps under it. The ordered flush (flush, and an fsync
// that needs it) waits for the device with that lock released when the disk can take
// transfers without waiting (AsyncDisk): look-ups, reads and attributes go on meanwhile,
// while the operations that change the volume wait for the flush's end (a sleeping lock
// taken before the engine lock serialises them with flushes). Nodes are handles: two entries of one
// inode are two nodes, but they share one InodeState (the inode's user data and its
// "unlinked" mark), found through a weak table keyed by inode number. An inode that loses
// its last name while a node still names it is freed when the last such node goes.
#pragma once

#include <atomic>
#include <cstdint>

#include "ext4/binding.h"
#include "fs_ng_vfs/dir.h"
#include "fs_ng_vfs/node.h"
#include "kspin/spin.h"
#include "ksync/mutex.h"
#include "lib/arc.h"
#include "lib/box.h"
#include "lib/fn_ref.h"
#include "lib/hash_map.h"

namespace kfs::ext4fs {

using fs_ng_vfs::DirEntry;
using fs_ng_vfs::Filesystem;
using fs_ng_vfs::NodeType;
using kerrno::KError;
using kerrno::KResult;

inline constexpr uint32_t kRootIno = 2;

// An engine error as a KError: the errno's kind when it has one, else the raw errno.
KError into_vfs_err(const ext4::Ext4Error& e);

// The engine's clock: the platform's wall time.
class QvHal final : public ext4::SystemHal {
 public:
  lib::Option<ext4::Timespec> now() override;
};

class Ext4Filesystem;

// A disk that takes a write or a cache flush without waiting for it (the root disk): the
// ordered flush then waits for each with the engine lock released. Every call of the device
// is made under the engine lock.
class AsyncDisk {
 public:
  virtual ~AsyncDisk() = default;
  // Engine lock held: hands the transfer to the device; false when it cannot take it now
  // (the caller then transfers synchronously).
  virtual bool start_write(uint64_t first, lib::Slice<const uint8_t> buf) = 0;
  virtual bool start_flush() = 0;
  // Engine lock not held: sleeps until the transfer started last is done (polling the
  // device under `fs`'s engine lock); its result.
  virtual KResult<void> wait(Ext4Filesystem& fs) = 0;
};

// What every node of one live inode shares.
class InodeState {
 public:
  InodeState(lib::Arc<Ext4Filesystem> fs, uint32_t ino) : fs_(std::move(fs)), ino_(ino) {}
  ~InodeState();
  uint32_t ino() const { return ino_; }
  Ext4Filesystem& fs() const { return *fs_; }
  fs_ng_vfs::UserData& user_data() { return user_data_; }
  // The inode has no name left; it is freed with this state.
  std::atomic<bool> unlinked{false};
  // The file's size as the engine last reported it (kNoLen: not read yet); every size
  // change goes through the nodes of this state, which update it under the engine lock.
  static constexpr uint64_t kNoLen = UINT64_MAX;
  std::atomic<uint64_t> len{kNoLen};

 private:
  lib::Arc<Ext4Filesystem> fs_;
  uint32_t ino_;
  fs_ng_vfs::UserData user_data_;
};

class Ext4Filesystem final : public fs_ng_vfs::FilesystemOps {
 public:
  using Engine = ext4::Ext4Filesystem;
  using EngineLock = kspin::SpinLock<kspin::NoPreempt, lib::Box<Engine>>;
  using EngineGuard = kspin::SpinLockGuard<kspin::NoPreempt, lib::Box<Engine>>;

  // Opens the volume on `disk`; `hal` (which must outlive the file system) gives the time;
  // `async`, when the disk is one (the same object as `disk`), lets flushes wait unlocked.
  static KResult<Filesystem> new_(lib::Box<ext4::BlockDevice> disk, ext4::SystemHal* hal,
                                  uint32_t cache_blocks = 256, AsyncDisk* async = nullptr);
  // The adapter behind a handle made by new_.
  static Ext4Filesystem& of(const Filesystem& fs) { return static_cast<Ext4Filesystem&>(*fs.ops); }

  Ext4Filesystem(lib::Box<Engine> engine, uint64_t overhead_blocks, AsyncDisk* async = nullptr)
      : inner_(std::move(engine)), overhead_(overhead_blocks), async_(async) {}

  lib::StrView name() override { return "ext4"; }
  DirEntry root_dir() override;
  KResult<fs_ng_vfs::StatFs> stat() override;
  // Every dirty cached block, a clean superblock with the free counts, the disk's flush.
  KResult<void> flush() override;
  // The write-back's idle trim of the block cache (ext4::Ext4Filesystem::drop_idle_blocks).
  size_t drop_idle_cache(uint32_t periods) { return (*lock())->drop_idle_blocks(periods); }
  // fsync or fdatasync of one inode whose data is written (ext4::Ext4Filesystem::sync_inode).
  KResult<void> sync_inode(uint32_t ino, bool data_only);
  // fsync or fdatasync of a directory (ext4::Ext4Filesystem::sync_dir).
  KResult<void> sync_dir(uint32_t ino);

  // The engine lock; nothing that may sleep runs under it.
  EngineGuard lock() { return inner_.lock(); }
  // Held by every operation that changes the volume and by the ordered flush, before the
  // engine lock: no change is made while a flush waits for the device unlocked.
  struct Serial {};
  ksync::MutexGuard<Serial> serial() { return serial_.lock(); }

  // Internal: the state of a live inode (made when none is live), whether one is live, and
  // the entry of an inode under `parent`. Never called with the engine lock held, except
  // live_state and in_use.
  KResult<lib::Arc<InodeState>> state_for(uint32_t ino);
  lib::Option<lib::Arc<InodeState>> live_state(uint32_t ino);
  bool in_use(uint32_t ino);
  KResult<DirEntry> make_entry(lib::Option<DirEntry> parent, lib::StrView name, uint32_t ino,
                               ext4::InodeType type);
  lib::Arc<Ext4Filesystem> arc() { return *self_.upgrade(); }
  void forget_state(uint32_t ino);

 private:
  KResult<void> flush_with(lib::FnRef<ext4::Ext4Result<void>(Engine&, ext4::FlushIo*)> f);

  ksync::Mutex<Serial> serial_;
  EngineLock inner_;
  kspin::SpinNoPreempt<lib::HashMap<uint32_t, lib::Weak<InodeState>>> table_;
  kspin::SpinNoPreempt<fs_ng_vfs::WeakDirEntry> root_;
  lib::Weak<Ext4Filesystem> self_;
  uint64_t overhead_;  // blocks of the volume's own structures (ext4_sb_overhead_blocks)
  AsyncDisk* async_;
};

// The node parts every ext4 node has.
class InodeBase {
 public:
  InodeBase(lib::Arc<InodeState> st) : st_(std::move(st)) {}
  Ext4Filesystem& fs() const;
  uint32_t ino() const { return st_->ino(); }
  InodeState& state() const { return *st_; }

  KResult<fs_ng_vfs::Metadata> metadata_impl();
  KResult<void> update_metadata_impl(fs_ng_vfs::MetadataUpdate u);
  // `keep`: the size is kept in the state (regular files, whose size changes only through
  // their nodes); directories ask the engine each time.
  KResult<uint64_t> len_impl(bool keep);
  // 512-byte sectors of cached data not yet on the disk and backed by no block there.
  uint64_t unbacked_sectors(uint64_t block_size);

 private:
  lib::Arc<InodeState> st_;
};

#define KFS_EXT4_NODE_OPS                                                              \
  uint64_t inode() override { return ino(); }                                          \
  KResult<fs_ng_vfs::Metadata> metadata() override { return metadata_impl(); }         \
  KResult<void> update_metadata(fs_ng_vfs::MetadataUpdate u) override {                \
    return update_metadata_impl(u);                                                    \
  }                                                                                    \
  fs_ng_vfs::FilesystemOps& filesystem() override { return fs(); }                     \
  KResult<uint64_t> len() override { return len_impl(kKeepLen); }                      \
  fs_ng_vfs::NodeFlags flags() override { return fs_ng_vfs::NodeFlags::NEVER_BLOCKS; } \
  fs_ng_vfs::UserData* shared_user_data() override { return &state().user_data(); }

// Regular files, symbolic links, devices, fifos and sockets.
class InodeFile final : public fs_ng_vfs::FileNodeOps, public InodeBase {
 public:
  static constexpr bool kKeepLen = true;
  using InodeBase::InodeBase;
  KFS_EXT4_NODE_OPS
  // What the file's own changes need (ext4::Ext4Filesystem::sync_inode).
  KResult<void> sync(bool data_only) override { return fs().sync_inode(ino(), data_only); }
  fs_ng_vfs::AnyRef into_any(lib::Arc<NodeOps> self) override {
    return fs_ng_vfs::AnyRef(fs_ng_vfs::type_id<InodeFile>(), lib::Arc<fs_ng_vfs::Any>(self));
  }
  kpoll::IoEvents poll() override { return kpoll::IoEvents::IN | kpoll::IoEvents::OUT; }
  void register_waker(ktask::Context&, kpoll::IoEvents) override {}
  KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t offset) override;
  KResult<size_t> write_at(lib::Slice<const uint8_t> buf, uint64_t offset) override;
  KResult<std::pair<size_t, uint64_t>> append(lib::Slice<const uint8_t> buf) override;
  KResult<void> set_len(uint64_t len) override;
  KResult<void> set_symlink(lib::StrView target) override;
};

class InodeDir final : public fs_ng_vfs::DirNodeOps, public InodeBase {
 public:
  static constexpr bool kKeepLen = false;
  InodeDir(lib::Arc<InodeState> st, fs_ng_vfs::WeakDirEntry self)
      : InodeBase(std::move(st)), this_(std::move(self)) {}
  KFS_EXT4_NODE_OPS
  // A directory's entries: the whole ordered flush when they changed since the last flush
  // (ext4::Ext4Filesystem::sync_dir).
  KResult<void> sync(bool) override { return fs().sync_dir(ino()); }
  fs_ng_vfs::AnyRef into_any(lib::Arc<NodeOps> self) override {
    return fs_ng_vfs::AnyRef(fs_ng_vfs::type_id<InodeDir>(), lib::Arc<fs_ng_vfs::Any>(self));
  }
  KResult<size_t> read_dir(uint64_t offset, fs_ng_vfs::DirEntrySink& sink) override;
  KResult<DirEntry> lookup(lib::StrView name) override;
  KResult<DirEntry> create(lib::StrView name, NodeType node_type,
                           fs_ng_vfs::NodePermission permission) override;
  KResult<DirEntry> link(lib::StrView name, const DirEntry& node) override;
  KResult<void> unlink(lib::StrView name) override;
  KResult<void> rename(lib::StrView src_name, fs_ng_vfs::DirNode& dst_dir,
                       lib::StrView dst_name) override;

 private:
  KResult<DirEntry> self_entry() const;
  fs_ng_vfs::WeakDirEntry this_;
};

#undef KFS_EXT4_NODE_OPS

}  // namespace kfs::ext4fs
