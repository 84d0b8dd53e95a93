// Kit directories: a generic directory node (`SimpleDir`) over an operations object that
// names the children and makes a child on demand. Ready-made operations: `DirMapping` (a
// fixed map, byte order) and `ChainedDirOps` (two operation objects asked in turn).
#pragma once

#include <utility>

#include "kcore/vfs/simple_fs.h"
#include "lib/ordered_map.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace kcore::vfs {

class SimpleFile;
class Device;

// A child of a kit directory: the maker of a directory, or a file node.
class NodeOpsMux {
 public:
  enum class Kind { Dir, File };

  NodeOpsMux(DirMaker maker) : dir_(std::move(maker)) {}  // NOLINT: implicit by design
  NodeOpsMux(lib::Arc<fs_ng_vfs::FileNodeOps> file) : file_(std::move(file)) {}  // NOLINT
  NodeOpsMux(const lib::Arc<SimpleFile>& file);                                  // NOLINT
  NodeOpsMux(const lib::Arc<Device>& device);                                    // NOLINT

  Kind kind() const { return dir_.is_some() ? Kind::Dir : Kind::File; }
  bool is_dir() const { return kind() == Kind::Dir; }
  const DirMaker& dir() const { return *dir_; }
  const lib::Arc<fs_ng_vfs::FileNodeOps>& file() const { return file_; }
  NodeOpsMux clone() const {
    if (dir_.is_some()) return NodeOpsMux(*dir_);
    return NodeOpsMux(file_);
  }

 private:
  lib::Option<DirMaker> dir_;
  lib::Arc<fs_ng_vfs::FileNodeOps> file_;
};

class ChainedDirOps;

class SimpleDirOps {
 public:
  virtual ~SimpleDirOps() = default;
  // The names in listing order, as they are at this moment; NoMemory when the list cannot
  // be made (a directory of every process may be long).
  virtual KResult<lib::Vec<lib::String>> child_names() = 0;
  // The child of that name; NotFound when there is none.
  virtual KResult<NodeOpsMux> lookup_child(lib::StrView name) = 0;
  // Whether the VFS may keep looked-up children in its name cache.
  virtual bool supports_dentry_cache() = 0;
  // True when every child's name is a decimal number and the names come in ascending
  // order (descriptors, ids): a listing's offset then follows the number, not the position,
  // so children that come or go between two reads neither hide nor repeat another.
  virtual bool numbered_children() { return false; }
};

// This operations object on the left, `right` on the right.
lib::Arc<ChainedDirOps> chain(lib::Arc<SimpleDirOps> left, lib::Arc<SimpleDirOps> right);

class DirMapping final : public SimpleDirOps {
 public:
  // `cache`: whether the VFS may keep its looked-up children. A directory made afresh at
  // each look-up (its parent caches nothing) must not: each copy and the children it kept
  // would hold one another, and never be freed.
  explicit DirMapping(bool cache = true) : cache_(cache) {}
  // Stores the child under a copy of the name, replacing (and releasing) an old one.
  void add(lib::StrView name, NodeOpsMux child);

  KResult<lib::Vec<lib::String>> child_names() override;
  KResult<NodeOpsMux> lookup_child(lib::StrView name) override;
  bool supports_dentry_cache() override { return cache_; }

 private:
  lib::OrderedMap<lib::String, NodeOpsMux> map_;
  bool cache_;
};

class ChainedDirOps final : public SimpleDirOps {
 public:
  ChainedDirOps(lib::Arc<SimpleDirOps> left, lib::Arc<SimpleDirOps> right)
      : left_(std::move(left)), right_(std::move(right)) {}

  KResult<lib::Vec<lib::String>> child_names() override;
  // The left side's answer unless it is NotFound; then the right side's.
  KResult<NodeOpsMux> lookup_child(lib::StrView name) override;
  bool supports_dentry_cache() override {
    return left_->supports_dentry_cache() && right_->supports_dentry_cache();
  }

 private:
  lib::Arc<SimpleDirOps> left_, right_;
};

class SimpleDir final : public fs_ng_vfs::DirNodeOps {
 public:
  // Each call of the maker makes a new directory node (type Directory, mode 0o755, a fresh
  // inode number) over `ops`.
  LIB_INFALLIBLE static DirMaker new_maker(lib::Arc<SimpleFs> fs, lib::Arc<SimpleDirOps> ops);
  static KResult<DirMaker> try_new_maker(lib::Arc<SimpleFs> fs, lib::Arc<SimpleDirOps> ops);
  // Over operations that may not have been made (their error passed on).
  static KResult<DirMaker> try_new_maker(lib::Arc<SimpleFs> fs,
                                         KResult<lib::Arc<SimpleDirOps>> ops);
  // One directory node; NoMemory (nothing taken) when it or its number cannot be had.
  static KResult<lib::Arc<fs_ng_vfs::DirNodeOps>> try_new(lib::Arc<SimpleFs> fs, WeakDirEntry self,
                                                          lib::Arc<SimpleDirOps> ops);
  SimpleDir(lib::Arc<SimpleFs> fs, WeakDirEntry self, lib::Arc<SimpleDirOps> ops)
      : node_(std::move(fs), NodeType::Directory, NodePermission{0755}),
        this_(std::move(self)),
        ops_(std::move(ops)) {}
  SimpleDir(lib::Arc<SimpleFs> fs, WeakDirEntry self, lib::Arc<SimpleDirOps> ops, uint64_t ino)
      : node_(std::move(fs), NodeType::Directory, NodePermission{0755}, ino),
        this_(std::move(self)),
        ops_(std::move(ops)) {}

  uint64_t inode() override { return node_.ino(); }
  KResult<Metadata> metadata() override { return node_.metadata(); }
  KResult<void> update_metadata(MetadataUpdate u) override { return node_.update_metadata(u); }
  FilesystemOps& filesystem() override { return node_.filesystem(); }
  KResult<uint64_t> len() override { return uint64_t(0); }
  KResult<void> sync(bool) override { return lib::Ok(); }
  fs_ng_vfs::AnyRef into_any(lib::Arc<fs_ng_vfs::NodeOps> self) override {
    return fs_ng_vfs::AnyRef(fs_ng_vfs::type_id<SimpleDir>(), lib::Arc<fs_ng_vfs::Any>(self));
  }

  KResult<size_t> read_dir(uint64_t offset, fs_ng_vfs::DirEntrySink& sink) override;
  KResult<DirEntry> lookup(lib::StrView name) override;
  bool supports_dentry_cache() override { return ops_->supports_dentry_cache(); }
  KResult<DirEntry> create(lib::StrView, NodeType, NodePermission) override {
    return lib::Err(KErrorKind::OperationNotPermitted);
  }
  KResult<DirEntry> link(lib::StrView, const DirEntry&) override {
    return lib::Err(KErrorKind::OperationNotPermitted);
  }
  KResult<void> unlink(lib::StrView) override {
    return lib::Err(KErrorKind::OperationNotPermitted);
  }
  KResult<void> rename(lib::StrView, fs_ng_vfs::DirNode&, lib::StrView) override {
    return lib::Err(KErrorKind::OperationNotPermitted);
  }

  SimpleDirOps& ops() const { return *ops_; }

 private:
  SimpleFsNode node_;
  WeakDirEntry this_;
  lib::Arc<SimpleDirOps> ops_;
};

}  // namespace kcore::vfs
