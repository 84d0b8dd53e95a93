// The directory half of a node: the file system's directory operations behind a name
// cache, a mount slot, name checks and the type checks of unlink and rename.
#pragma once

#include <cstdint>

#include "fs_ng_vfs/node.h"
#include "lib/hash_map.h"

namespace fs_ng_vfs {

class Mountpoint;

// Receives a directory listing, one entry per call, in directory order. `offset` is where a
// later listing resumes after this entry. False stops the listing.
class DirEntrySink {
 public:
  virtual bool accept(lib::StrView name, uint64_t ino, NodeType node_type, uint64_t offset) = 0;

 protected:
  ~DirEntrySink() = default;
};

// Any callable with accept's signature, as a sink.
template <class F>
class FnSink final : public DirEntrySink {
 public:
  explicit FnSink(F& f) : f_(f) {}
  bool accept(lib::StrView name, uint64_t ino, NodeType t, uint64_t offset) override {
    return f_(name, ino, t, offset);
  }

 private:
  F& f_;
};

// Options of DirNode::open_file.
struct OpenOptions {
  bool create = false;
  bool create_new = false;
  NodeType node_type = NodeType::RegularFile;
  NodePermission permission{};
  lib::Option<Owner> user;
};

using NameCache = lib::HashMap<lib::String, DirEntry>;
using CacheGuard = ksync::MutexGuard<NameCache>;

class DirNode {
 public:
  explicit DirNode(lib::Arc<DirNodeOps> ops) : ops_(std::move(ops)) {}
  DirNode(const DirNode&) = delete;
  DirNode& operator=(const DirNode&) = delete;

  DirNodeOps& ops() const { return *ops_; }
  const lib::Arc<DirNodeOps>& ops_arc() const { return ops_; }

  template <class T>
  KResult<lib::Arc<T>> downcast() const {
    auto r = ops_->into_any(ops_).template downcast<T>();
    if (!r) return lib::Err(KErrorKind::InvalidInput);
    return std::move(*r);
  }

  KResult<DirEntry> lookup(lib::StrView name);
  lib::Option<DirEntry> lookup_cache(lib::StrView name);
  lib::Option<DirEntry> insert_cache(lib::String name, DirEntry entry);
  KResult<DirEntry> create(lib::StrView name, NodeType node_type, NodePermission permission);
  KResult<DirEntry> link(lib::StrView name, const DirEntry& node);
  KResult<void> unlink(lib::StrView name, bool expect_dir);
  // With `no_replace`, an existing destination is AlreadyExists, decided under the
  // destination's cache lock, which the rename then keeps (creation takes it too).
  KResult<void> rename(lib::StrView src_name, DirNode& dst_dir, lib::StrView dst_name,
                       bool no_replace = false);
  KResult<size_t> read_dir(uint64_t offset, DirEntrySink& sink) {
    return ops_->read_dir(offset, sink);
  }
  KResult<bool> has_children();
  void forget();
  lib::Option<lib::Arc<Mountpoint>> mountpoint();
  KResult<DirEntry> open_file(lib::StrView name, const OpenOptions& options);

  // The mount slot, for the mount layer.
  ksync::Mutex<lib::Option<lib::Arc<Mountpoint>>>& mount_slot() { return mount_at_this_dir_; }

 private:
  KResult<DirEntry> lookup_locked(lib::StrView name, NameCache& map);
  KResult<DirEntry> create_locked(lib::StrView name, NodeType t, NodePermission p, NameCache& map);
  static void forget_entry(NameCache& map, lib::StrView name);
  // This directory's guard and, for another directory, the other's; deadlock-free against
  // a concurrent opposite rename or a forget of an ancestor.
  std::pair<CacheGuard, lib::Option<CacheGuard>> lock_both_cache(DirNode& other);

  lib::Arc<DirNodeOps> ops_;
  ksync::Mutex<NameCache> dentry_cache_;
  ksync::Mutex<lib::Option<lib::Arc<Mountpoint>>> mount_at_this_dir_;
};

// The sink of getdents64: Linux 64-bit directory records into a kernel buffer of at most
// kMaxBuffer bytes, each record whole or not at all.
class Getdents64Sink final : public DirEntrySink {
 public:
  static constexpr size_t kMaxBuffer = 64 * 1024;
  // `read_offset` is the open directory's offset, advanced past each record written.
  static KResult<Getdents64Sink> new_(size_t user_len, uint64_t& read_offset);

  bool accept(lib::StrView name, uint64_t ino, NodeType node_type, uint64_t offset) override;
  bool entry_offered() const { return offered_; }
  // The records written so far.
  lib::Slice<const uint8_t> written() const { return {buf_.data(), pos_}; }
  size_t capacity() const { return buf_.size(); }

  Getdents64Sink(Getdents64Sink&&) = default;

 private:
  Getdents64Sink(lib::Vec<uint8_t> buf, uint64_t& off) : buf_(std::move(buf)), off_(&off) {}
  bool offered_ = false;
  lib::Vec<uint8_t> buf_;
  size_t pos_ = 0;
  uint64_t* off_;
};

}  // namespace fs_ng_vfs
