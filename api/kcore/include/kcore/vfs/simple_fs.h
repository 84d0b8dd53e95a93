// The pseudo file-system kit: in-memory file systems whose tree and contents kernel code
// produces when they are looked at (devfs, procfs). `SimpleFs` is the file system (name,
// magic, inode numbers, root entry); `SimpleFsNode` the part every kit node embeds (its
// inode number and metadata). Directories, files and device nodes are in simple_dir.h,
// simple_file.h and device.h.
#pragma once

#include <cstdint>
#include <utility>

#include "fs_ng_vfs/dir.h"
#include "fs_ng_vfs/node.h"
#include "kerrno/kerror.h"
#include "ksync/mutex.h"
#include "lib/arc.h"
#include "lib/option.h"
#include "lib/slot_table.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace kcore::vfs {

using fs_ng_vfs::DeviceId;
using fs_ng_vfs::DirEntry;
using fs_ng_vfs::Filesystem;
using fs_ng_vfs::FilesystemOps;
using fs_ng_vfs::Metadata;
using fs_ng_vfs::MetadataUpdate;
using fs_ng_vfs::NodeFlags;
using fs_ng_vfs::NodePermission;
using fs_ng_vfs::NodeType;
using fs_ng_vfs::StatFs;
using fs_ng_vfs::WeakDirEntry;
using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;

// Makes a directory's operations for the weak handle of the entry being created (which
// must not be upgraded during the call). Shared; may be called any number of times.
class DirMaker {
 public:
  // `f(WeakDirEntry)` returns the operations, or a KResult of them.
  template <class F>
  LIB_INFALLIBLE static DirMaker from(F f) {
    return DirMaker(lib::Arc<Impl<F>>::make(std::move(f)));
  }
  template <class F>
  static KResult<DirMaker> try_from(F f) {
    return DirMaker(TRY(lib::Arc<Impl<F>>::try_make(std::move(f))));
  }
  KResult<lib::Arc<fs_ng_vfs::DirNodeOps>> operator()(WeakDirEntry self) const {
    return (*f_)(std::move(self));
  }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual KResult<lib::Arc<fs_ng_vfs::DirNodeOps>> operator()(WeakDirEntry self) = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F fn) : f(std::move(fn)) {}
    KResult<lib::Arc<fs_ng_vfs::DirNodeOps>> operator()(WeakDirEntry self) override {
      return f(std::move(self));
    }
    F f;
  };
  explicit DirMaker(lib::Arc<Base> f) : f_(std::move(f)) {}
  lib::Arc<Base> f_;
};

// Inode numbers as slots: a number is its slot index + 1, and the slot freed last is the
// first one taken again.
class InodeSlots {
 public:
  uint64_t take();
  KResult<uint64_t> try_take();
  void release(uint64_t ino);
  size_t count() const { return slots_.count(); }

 private:
  lib::SlotTable<bool> slots_;
};

class SimpleFs final : public FilesystemOps {
 public:
  SimpleFs(lib::StrView name, uint32_t fs_type)
      : name_(lib::String::from(name)), fs_type_(fs_type) {}

  // A new file system. `builder(lib::Arc<SimpleFs>)` returns the root's DirMaker; the nodes it
  // makes itself take the lowest inode numbers, the root the next one.
  template <class Builder>
  static Filesystem new_with(lib::StrView name, uint32_t fs_type, Builder&& builder) {
    auto fs = lib::Arc<SimpleFs>::make(name, fs_type);
    {
      DirMaker maker = builder(fs);
      auto root = DirEntry::try_new_dir([&](WeakDirEntry self) { return maker(std::move(self)); },
                                        fs_ng_vfs::Reference::root());
      if (root.is_err()) lib::alloc_failed();
      fs->set_root(std::move(root).unwrap());
    }
    return Filesystem(lib::Arc<FilesystemOps>(fs));
  }

  // Replaces the root entry; the previous one is released.
  void set_root(DirEntry entry);
  // Takes the root entry out (it and its file system keep each other alive otherwise): for
  // tearing a file system down.
  lib::Option<DirEntry> take_root();

  lib::StrView name() override { return name_.as_str(); }
  DirEntry root_dir() override;
  KResult<StatFs> stat() override;
  KResult<void> flush() override { return lib::Ok(); }

  // Inode numbers (SimpleFsNode's).
  uint64_t alloc_ino();
  KResult<uint64_t> try_alloc_ino();
  void free_ino(uint64_t ino);
  size_t inode_count();

 private:
  lib::String name_;
  uint32_t fs_type_;
  ksync::Mutex<InodeSlots> inodes_;
  ksync::Mutex<lib::Option<DirEntry>> root_;
};

// The per-node part of every kit node: the file system, the inode number (freed with the
// node) and the metadata.
// A kit node of type T, made as T(fs, args..., ino) with an inode number taken first and
// given back when the node cannot be made.
template <class T, class... Args>
KResult<lib::Arc<T>> try_make_node(const lib::Arc<SimpleFs>& fs, Args&&... args) {
  const uint64_t ino = TRY(fs->try_alloc_ino());
  auto n = lib::Arc<T>::try_make(fs, std::forward<Args>(args)..., ino);
  if (n.is_err()) {
    fs->free_ino(ino);
    return lib::Err(KErrorKind::NoMemory);
  }
  return std::move(n).unwrap();
}

class SimpleFsNode {
 public:
  SimpleFsNode(lib::Arc<SimpleFs> fs, NodeType node_type, NodePermission mode);
  // With an inode number the caller took (try_alloc_ino); the node releases it.
  SimpleFsNode(lib::Arc<SimpleFs> fs, NodeType node_type, NodePermission mode, uint64_t ino);
  ~SimpleFsNode();
  SimpleFsNode(const SimpleFsNode&) = delete;
  SimpleFsNode& operator=(const SimpleFsNode&) = delete;

  uint64_t ino() const { return ino_; }
  const lib::Arc<SimpleFs>& fs() const { return fs_; }
  FilesystemOps& filesystem() const { return *fs_; }
  // A copy of the stored metadata with size 0.
  KResult<Metadata> metadata();
  // Mode, owner and the two times as given; ctime never changes.
  KResult<void> update_metadata(MetadataUpdate update);
  void set_rdev(DeviceId rdev);

 private:
  lib::Arc<SimpleFs> fs_;
  uint64_t ino_;
  ksync::Mutex<Metadata> metadata_;
};

}  // namespace kcore::vfs
