// Mounts and locations: a Mountpoint is one mounted file system, placed on a directory of
// another (or nowhere, for the root); a Location is an entry as seen through the mounts.
#pragma once

#include <atomic>
#include <cstdint>

#include "fs_ng_vfs/dir.h"
#include "fs_ng_vfs/node.h"
#include "lib/hash_map.h"

namespace fs_ng_vfs {

class Location;
class Mountpoint;

class Location {
 public:
  Location(lib::Arc<Mountpoint> mountpoint, DirEntry entry)
      : mountpoint_(std::move(mountpoint)), entry_(std::move(entry)) {}
  Location(const Location&) = default;
  Location(Location&&) noexcept = default;
  Location& operator=(const Location&) = default;
  Location& operator=(Location&&) noexcept = default;

  Location with_entry(DirEntry entry) const { return Location(mountpoint_, std::move(entry)); }
  bool ptr_eq(const Location& o) const {
    return lib::Arc<Mountpoint>::ptr_eq(mountpoint_, o.mountpoint_) && entry_.ptr_eq(o.entry_);
  }
  const lib::Arc<Mountpoint>& mountpoint() const { return mountpoint_; }
  const DirEntry& entry() const { return entry_; }
  bool is_dir() const { return entry_.is_dir(); }
  bool is_root_of_mount() const { return entry_.is_root_of_mount(); }
  bool is_mountpoint() const;
  KResult<void> check_is_dir() const { return check_dir(entry_); }

  uint64_t inode() const { return entry_.inode(); }
  FilesystemOps& filesystem() const { return entry_.filesystem(); }
  KResult<void> update_metadata(MetadataUpdate u) const {
    TRY(check_writable());
    return entry_.update_metadata(u);
  }
  // ReadOnlyFilesystem (EROFS) on a read-only mount.
  KResult<void> check_writable() const;
  KResult<uint64_t> len() const { return entry_.len(); }
  NodeFlags flags() const { return entry_.flags(); }
  KResult<void> sync(bool data_only) const { return entry_.sync(data_only); }
  KResult<size_t> ioctl(uint32_t cmd, size_t arg) const { return entry_.ioctl(cmd, arg); }
  KResult<lib::String> read_link() const { return entry_.read_link(); }
  UserDataGuard user_data() const { return entry_.user_data(); }
  kpoll::IoEvents poll() const { return entry_.poll(); }
  void register_waker(ktask::Context& cx, kpoll::IoEvents e) const { entry_.register_waker(cx, e); }

  KResult<Metadata> metadata() const;
  lib::StrView name() const;
  lib::Option<Location> parent() const;
  KResult<PathBuf> try_absolute_path() const;
  LIB_INFALLIBLE PathBuf absolute_path() const;
  KResult<Location> lookup_no_follow(lib::StrView name) const;
  KResult<Location> create(lib::StrView name, NodeType node_type, NodePermission permission) const;
  KResult<Location> link(lib::StrView name, const Location& node) const;
  KResult<void> unlink(lib::StrView name, bool is_dir) const;
  KResult<void> rename(lib::StrView src_name, const Location& dst_dir, lib::StrView dst_name,
                       bool no_replace = false) const;
  KResult<Location> open_file(lib::StrView name, const OpenOptions& options) const;
  KResult<size_t> read_dir(uint64_t offset, DirEntrySink& sink) const;
  KResult<lib::Arc<Mountpoint>> mount(const Filesystem& fs) const;
  KResult<void> unmount() const;
  KResult<void> unmount_all() const;
  Location resolve_final_mount() &&;

 private:
  // The child `name` of this directory carries a live mount.
  bool child_carries_mount(lib::StrView name) const;
  // Whether `name` may be made in this directory (`dir`): on a read-only mount an existing
  // name is AlreadyExists and a new one ReadOnlyFilesystem.
  KResult<void> check_can_make(DirNode& dir, lib::StrView name) const;

  lib::Arc<Mountpoint> mountpoint_;
  DirEntry entry_;
};

class Mountpoint {
 public:
  using ChildMounts = lib::HashMap<EntryKey, lib::Weak<Mountpoint>>;

  static lib::Arc<Mountpoint> new_(const Filesystem& fs, lib::Option<Location> location);
  static lib::Arc<Mountpoint> new_root(const Filesystem& fs);

  uint64_t device() const { return device_; }
  lib::Option<Location> location() const;
  const DirEntry& root() const { return root_; }
  static Location root_location(const lib::Arc<Mountpoint>& self);
  static lib::Arc<Mountpoint> resolve_final_mount(lib::Arc<Mountpoint> self);
  // Live mounts made on directories of this one.
  size_t live_child_mounts();
  // Calls f(Mountpoint&) for this mount and every live mount below it (sync).
  template <class F>
  static void for_each(const lib::Arc<Mountpoint>& self, F& f) {
    f(*self);
    lib::Vec<lib::Arc<Mountpoint>> below;
    {
      auto g = self->child_mounts_.lock();
      for (auto [key, weak] : *g)
        if (auto m = weak.upgrade()) (void)below.try_push(std::move(*m));
    }
    for (auto& m : below) for_each(m, f);
  }
  FilesystemOps& filesystem() const { return root_.filesystem(); }

  // The mount's own flags (mount and remount): a read-only mount refuses every change with
  // EROFS; on a nosymfollow one resolution follows no symbolic link (ELOOP).
  bool read_only() const { return read_only_.load(); }
  bool no_symfollow() const { return no_symfollow_.load(); }
  // A remount's flags. Making a mount read-only while a regular file on it is open for
  // writing is ResourceBusy (EBUSY), and changes nothing.
  KResult<void> set_flags(bool read_only, bool no_symfollow);
  // Regular files open for writing on this mount (kfs's File keeps the count).
  void add_writer() { writers_.fetch_add(1); }
  void drop_writer() { writers_.fetch_sub(1); }

  // Public for Arc::make; use new_/new_root.
  Mountpoint(DirEntry root, lib::Option<Location> location, uint64_t device);

 private:
  friend class Location;
  DirEntry root_;
  lib::Option<Location> location_;  // fixed at creation
  ksync::Mutex<ChildMounts> child_mounts_;
  uint64_t device_;
  std::atomic<bool> read_only_{false};
  std::atomic<bool> no_symfollow_{false};
  std::atomic<uint32_t> writers_{0};
};

// A symbolic link that stands for a place, not a path (a process's descriptor under
// /proc/PID/fd): resolution goes where `jump` leads instead of following the text it reads
// as. `link` is the link's own location.
class JumpLink {
 public:
  virtual ~JumpLink() = default;
  virtual KResult<Location> jump(const Location& link) = 0;
};

}  // namespace fs_ng_vfs
