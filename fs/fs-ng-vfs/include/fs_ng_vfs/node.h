// The node model (the interfaces every file system implements), the file-system handle,
// typed per-node user data, and directory entries: the generic layer's handles of nodes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "fs_ng_vfs/path.h"
#include "fs_ng_vfs/types.h"
#include "kerrno/kerror.h"
#include "kpoll/pollable.h"
#include "ksync/mutex.h"
#include "lib/arc.h"
#include "lib/hash_map.h"
#include "lib/option.h"
#include "lib/slice.h"
#include "lib/small_vec.h"
#include "lib/str.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace fs_ng_vfs {

using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;

// ---- Type identity without RTTI ----

using TypeId = const void*;
namespace detail {
template <class T>
struct TypeTag {
  static constexpr char id = 0;
};
}  // namespace detail
template <class T>
constexpr TypeId type_id() {
  return &detail::TypeTag<std::remove_cv_t<T>>::id;
}

// The universal base of type-erased shared objects.
class Any {
 public:
  virtual ~Any() = default;
};

// A counted reference to an object of a known concrete type, held as Any.
class AnyRef {
 public:
  AnyRef(TypeId type, lib::Arc<Any> obj) : type_(type), obj_(std::move(obj)) {}
  template <class T>
  static AnyRef of(lib::Arc<T> obj) {
    return AnyRef(type_id<T>(), lib::Arc<Any>(std::move(obj)));
  }
  TypeId type() const { return type_; }
  template <class T>
  bool is() const {
    return type_ == type_id<T>();
  }
  // The object as T, or none when it is of another type.
  template <class T>
  lib::Option<lib::Arc<T>> downcast() && {
    if (!is<T>()) return lib::None;
    return obj_.template static_pointer_cast<T>();
  }

 private:
  TypeId type_;
  lib::Arc<Any> obj_;
};

// ---- Typed user data ----

// Per-node values keyed by their type: at most one value of a type is meant to be kept
// (get_or_insert_with, set). Two pairs live inline. An insertion that cannot get memory
// changes nothing (AllocError).
class TypeMap {
 public:
  TypeMap() = default;
  TypeMap(TypeMap&&) = default;
  TypeMap& operator=(TypeMap&&) = default;

  template <class T>
  lib::Option<lib::Arc<T>> get() const {
    for (const Pair& p : pairs_)
      if (p.type == type_id<T>()) return project<T>(p.value);
    return lib::None;
  }
  // Appends (T, value); an existing value of T is not replaced (get keeps finding it).
  template <class T>
  lib::Result<lib::Arc<T>, lib::AllocError> insert(T value) {
    auto boxed = TRY(lib::Arc<Boxed<T>>::try_make(std::move(value)));
    TRY(pairs_.try_push(Pair{type_id<T>(), boxed}));
    return boxed.project(&boxed->value);
  }
  // Stores value as the one value of T, replacing (and returning) the old one.
  template <class T>
  lib::Result<lib::Option<lib::Arc<T>>, lib::AllocError> set(T value) {
    auto boxed = TRY(lib::Arc<Boxed<T>>::try_make(std::move(value)));
    for (Pair& p : pairs_) {
      if (p.type == type_id<T>()) {
        lib::Arc<T> old = project<T>(p.value);
        p.value = boxed;
        return lib::Option<lib::Arc<T>>(std::move(old));
      }
    }
    TRY(pairs_.try_push(Pair{type_id<T>(), boxed}));
    return lib::Option<lib::Arc<T>>();
  }
  template <class T, class F>
  lib::Result<lib::Arc<T>, lib::AllocError> get_or_insert_with(F&& make) {
    if (auto v = get<T>()) return std::move(*v);
    return insert<T>(make());
  }
  // Drops the value of T; true if there was one.
  template <class T>
  bool remove() {
    for (size_t i = 0; i < pairs_.size(); ++i) {
      if (pairs_[i].type == type_id<T>()) {
        pairs_.remove(i);
        return true;
      }
    }
    return false;
  }
  size_t size() const { return pairs_.size(); }

 private:
  template <class T>
  struct Boxed : Any {
    explicit Boxed(T v) : value(std::move(v)) {}
    T value;
  };
  struct Pair {
    TypeId type;
    lib::Arc<Any> value;
  };
  template <class T>
  static lib::Arc<T> project(const lib::Arc<Any>& a) {
    auto* b = static_cast<Boxed<T>*>(a.get());
    return a.project(&b->value);
  }
  lib::SmallVec<Pair, 2> pairs_;
};

using UserData = ksync::Mutex<TypeMap>;
using UserDataGuard = ksync::MutexGuard<TypeMap>;

// ---- The node interfaces ----

class FilesystemOps;
class DirEntry;
class DirNode;
class DirEntrySink;
struct Reference;
class JumpLink;

// What every node offers.
class NodeOps : public Any {
 public:
  virtual uint64_t inode() = 0;
  virtual KResult<Metadata> metadata() = 0;
  virtual KResult<void> update_metadata(MetadataUpdate update) = 0;
  virtual FilesystemOps& filesystem() = 0;
  virtual KResult<uint64_t> len() {
    Metadata m = TRY(metadata());
    return m.size;
  }
  virtual KResult<void> sync(bool data_only) = 0;
  // `self` is a counted reference to this node; the result is that object as Any, tagged
  // with its concrete type (AnyRef::of<ConcreteNode>).
  virtual AnyRef into_any(lib::Arc<NodeOps> self) = 0;
  virtual NodeFlags flags() { return NodeFlags(); }
  // The user-data map that every entry of this node shares (all its hard links and names it
  // had while open); null keeps each entry's own map.
  virtual UserData* shared_user_data() { return nullptr; }
};

// Every non-directory node: regular files, symbolic links, devices, fifos, sockets.
class FileNodeOps : public NodeOps, public kpoll::Pollable {
 public:
  virtual KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t offset) = 0;
  virtual KResult<size_t> write_at(lib::Slice<const uint8_t> buf, uint64_t offset) = 0;
  // Writes at the current end under the file system's own exclusion: (count, new length).
  virtual KResult<std::pair<size_t, uint64_t>> append(lib::Slice<const uint8_t> buf) = 0;
  virtual KResult<void> set_len(uint64_t len) = 0;
  virtual KResult<void> set_symlink(lib::StrView target) = 0;
  virtual KResult<size_t> ioctl(uint32_t cmd, size_t arg) { return lib::Err(KErrorKind::NotATty); }
  // A symbolic link that leads to a place rather than to the path it reads as (mount.h).
  virtual JumpLink* jump_link() { return nullptr; }
};

// The operations of a directory node; reached through its DirNode.
class DirNodeOps : public NodeOps {
 public:
  virtual KResult<size_t> read_dir(uint64_t offset, DirEntrySink& sink) = 0;
  virtual KResult<DirEntry> lookup(lib::StrView name) = 0;
  virtual bool supports_dentry_cache() { return true; }
  virtual KResult<DirEntry> create(lib::StrView name, NodeType node_type,
                                   NodePermission permission) = 0;
  virtual KResult<DirEntry> link(lib::StrView name, const DirEntry& node) = 0;
  virtual KResult<void> unlink(lib::StrView name) = 0;
  virtual KResult<void> rename(lib::StrView src_name, DirNode& dst_dir, lib::StrView dst_name) = 0;
};

// A mounted file system.
class FilesystemOps {
 public:
  virtual ~FilesystemOps() = default;
  virtual lib::StrView name() = 0;
  // Always the same entry: a directory without a parent.
  virtual DirEntry root_dir() = 0;
  virtual KResult<StatFs> stat() = 0;
  virtual KResult<void> flush() { return lib::Ok(); }
};

// The shared handle of a file system.
struct Filesystem {
  lib::Arc<FilesystemOps> ops;

  explicit Filesystem(lib::Arc<FilesystemOps> o) : ops(std::move(o)) {}
  lib::StrView name() const { return ops->name(); }
  DirEntry root_dir() const;
  KResult<StatFs> stat() const { return ops->stat(); }
};

// ---- Directory entries ----

// Identifies an entry by its parent record and its name (the mount table's key).
struct EntryKey {
  uintptr_t parent = 0;
  lib::String name;
  bool operator==(const EntryKey& o) const { return parent == o.parent && name == o.name; }
  size_t hash() const {
    return lib::hash_mix(parent ^ lib::hash_bytes(name.as_str().data(), name.as_str().size()));
  }
};

// The file half of a node.
struct FileNode {
  lib::Arc<FileNodeOps> ops;
  FileNodeOps* operator->() const { return ops.get(); }
};

class WeakDirEntry;

class DirEntry {
 public:
  struct Inner;

  DirEntry(const DirEntry&) = default;
  DirEntry(DirEntry&&) noexcept = default;
  DirEntry& operator=(const DirEntry&) = default;
  DirEntry& operator=(DirEntry&&) noexcept = default;

  static KResult<DirEntry> try_new_file(FileNode node, NodeType node_type, Reference reference);
  LIB_INFALLIBLE static DirEntry new_file(FileNode node, NodeType node_type, Reference reference);
  // `node_fn(WeakDirEntry)` makes the directory's operations object (a KResult of it); the
  // weak handle names the entry being built (for the children's parent) and must not be
  // upgraded yet. A failure of either allocation or of node_fn leaves nothing made.
  template <class F>
  static KResult<DirEntry> try_new_dir(F&& node_fn, Reference reference);
  // As try_new_dir with an infallible node_fn; stops the kernel when memory runs out.
  template <class F>
  LIB_INFALLIBLE static DirEntry new_dir(F&& node_fn, Reference reference);

  lib::StrView name() const;
  lib::Option<DirEntry> parent() const;
  NodeType node_type() const;
  bool is_dir() const;
  bool is_root_of_mount() const;
  KResult<DirNode*> as_dir() const;
  KResult<const FileNode*> as_file() const;
  bool ptr_eq(const DirEntry& o) const { return lib::Arc<Inner>::ptr_eq(inner_, o.inner_); }
  EntryKey key() const;
  WeakDirEntry downgrade() const;
  // The identity of the record (for keys and logs).
  uintptr_t id() const { return reinterpret_cast<uintptr_t>(inner_.get()); }

  NodeOps& ops() const;
  uint64_t inode() const { return ops().inode(); }
  FilesystemOps& filesystem() const { return ops().filesystem(); }
  KResult<uint64_t> len() const { return ops().len(); }
  NodeFlags flags() const { return ops().flags(); }
  KResult<void> sync(bool data_only) const { return ops().sync(data_only); }
  KResult<void> update_metadata(MetadataUpdate u) const { return ops().update_metadata(u); }
  KResult<Metadata> metadata() const;
  KResult<size_t> ioctl(uint32_t cmd, size_t arg) const;
  KResult<lib::String> read_link() const;

  template <class T>
  KResult<lib::Arc<T>> downcast() const {
    auto r = any().template downcast<T>();
    if (!r) return lib::Err(KErrorKind::InvalidInput);
    return std::move(*r);
  }

  // The user data: the node's shared map if it has one, else this entry's own.
  UserDataGuard user_data() const;
  // Appends the names from this entry up to its mount's root (this entry's first).
  KResult<void> try_collect_absolute_path(lib::Vec<lib::String>& names) const;
  KResult<PathBuf> try_absolute_path() const;
  LIB_INFALLIBLE PathBuf absolute_path() const;
  bool is_ancestor_of(const DirEntry& other) const;

  kpoll::IoEvents poll() const;
  void register_waker(ktask::Context& cx, kpoll::IoEvents events) const;

 private:
  friend class WeakDirEntry;
  explicit DirEntry(lib::Arc<Inner> i) : inner_(std::move(i)) {}
  static KResult<DirEntry> try_new_dir_shell(Reference reference);
  KResult<void> try_attach_dir(lib::Arc<DirNodeOps> ops);
  AnyRef any() const;

  lib::Arc<Inner> inner_;
};

class WeakDirEntry {
 public:
  WeakDirEntry() = default;
  lib::Option<DirEntry> upgrade() const;

 private:
  friend class DirEntry;
  explicit WeakDirEntry(lib::Weak<DirEntry::Inner> w) : w_(std::move(w)) {}
  lib::Weak<DirEntry::Inner> w_;
};

// The name and parent of an entry.
struct Reference {
  lib::String name;
  lib::Option<DirEntry> parent;

  LIB_INFALLIBLE Reference(lib::Option<DirEntry> parent, lib::StrView name);
  Reference(lib::Option<DirEntry> parent, lib::String name)
      : name(std::move(name)), parent(std::move(parent)) {}
  static KResult<Reference> try_new(lib::Option<DirEntry> parent, lib::StrView name);
  static Reference root();
  EntryKey key() const;
};

struct DirEntry::Inner {
  Inner(Reference r, NodeType t) : reference(std::move(r)), node_type(t) {}
  ~Inner();
  Reference reference;
  // Exactly one of the two is set.
  FileNode file;
  DirNode* dir = nullptr;  // owned
  UserData user_data;
  NodeType node_type;
};

template <class F>
KResult<DirEntry> DirEntry::try_new_dir(F&& node_fn, Reference reference) {
  DirEntry e = TRY(try_new_dir_shell(std::move(reference)));
  lib::Arc<DirNodeOps> ops = TRY(node_fn(e.downgrade()));
  TRY(e.try_attach_dir(std::move(ops)));
  return e;
}

template <class F>
DirEntry DirEntry::new_dir(F&& node_fn, Reference reference) {
  auto e = try_new_dir(
      [&](WeakDirEntry w) -> KResult<lib::Arc<DirNodeOps>> { return node_fn(std::move(w)); },
      std::move(reference));
  if (e.is_err()) lib::alloc_failed();
  return std::move(e).unwrap();
}

inline KResult<void> check_dir(const DirEntry& e) {
  if (!e.is_dir()) return lib::Err(KErrorKind::NotADirectory);
  return lib::Ok();
}

}  // namespace fs_ng_vfs
