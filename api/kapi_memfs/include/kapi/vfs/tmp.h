// tmpfs: the in-memory file system (/dev/shm, /tmp, /sys and every "tmpfs" mount). It keeps
// the directory tree, node metadata, file lengths and link targets; the bytes of regular
// files live only in the page cache, which its nodes' ALWAYS_CACHED flag tells to keep them.
//
// Inodes are numbered by slab slot (slot + 1, the slot freed last reused first). Each inode
// has one user-data map shared by all its names, so every name of a file reaches one page
// cache. Directory entries keep their creation order with a per-directory sequence number
// that is also the listing offset, so removals never move later entries. The pages of all
// instances together are capped (half of RAM by default): a write that needs a page past it
// is StorageFull. Holes take no page, so a sparse file costs what was written.
//
// Locks (sleeping): a directory's map; then a child directory's map (parent before child);
// then the slab; then an inode's metadata. The slab lock is never held while a map is taken.
#pragma once

#include <atomic>
#include <cstdint>

#include "fs_ng_vfs/dir.h"
#include "fs_ng_vfs/node.h"
#include "kerrno/kerror.h"
#include "ksync/mutex.h"
#include "lib/arc.h"
#include "lib/box.h"
#include "lib/hash_map.h"
#include "lib/option.h"
#include "lib/ordered_map.h"
#include "lib/slot_table.h"
#include "lib/string.h"
#include "lib/vec.h"

namespace kapi::vfs::tmp {

using fs_ng_vfs::DirEntry;
using fs_ng_vfs::Filesystem;
using fs_ng_vfs::Metadata;
using fs_ng_vfs::MetadataUpdate;
using fs_ng_vfs::NodePermission;
using fs_ng_vfs::NodeType;
using fs_ng_vfs::WeakDirEntry;
using kerrno::KError;
using kerrno::KErrorKind;
using kerrno::KResult;

inline constexpr uint32_t TMPFS_MAGIC = 0x01021994;

class MemoryFs;
class Inode;
using MemoryFsRef = lib::Arc<MemoryFs>;
using InodeArc = lib::Arc<Inode>;

class BudgetCharge;

// The page budget shared by every tmpfs instance: the pages their files' page caches hold,
// which the page cache counts and caps (kfs::CachedFileShared::memory_pages), and the kernel
// memory their names and link targets hold, which no kill frees: charged here, it lowers the
// page cache's cap, so names and data together stay within the limit.
class PageBudget {
 public:
  uint64_t used() const;
  // The limit; until one is set, half of the pages the kernel's page allocator manages.
  uint64_t limit();
  void set_limit(uint64_t pages);
  // Charges `bytes` of names or targets: StorageFull when the file pages and the charges would
  // pass the limit (a `checked` false charge always succeeds: a rename's new name).
  KResult<BudgetCharge> charge(uint64_t bytes, bool checked = true);
  uint64_t charged_bytes() const { return charged_.load(std::memory_order_relaxed); }

 private:
  friend class BudgetCharge;
  void uncharge(uint64_t bytes);
  void update_cache_limit(uint64_t limit);
  std::atomic<uint64_t> limit_{0};
  std::atomic<uint64_t> charged_{0};
};
PageBudget& page_budget();

// Bytes charged to the page budget, given back when the charge goes.
class BudgetCharge {
 public:
  BudgetCharge() = default;
  BudgetCharge(BudgetCharge&& o) noexcept : bytes_(o.bytes_) { o.bytes_ = 0; }
  BudgetCharge& operator=(BudgetCharge&& o) noexcept {
    if (this != &o) {
      release();
      bytes_ = o.bytes_;
      o.bytes_ = 0;
    }
    return *this;
  }
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;
  ~BudgetCharge() { release(); }

 private:
  friend class PageBudget;
  explicit BudgetCharge(uint64_t bytes) : bytes_(bytes) {}
  void release() {
    if (bytes_ != 0) page_budget().uncharge(bytes_);
    bytes_ = 0;
  }
  uint64_t bytes_ = 0;
};

// What one directory entry costs the budget beyond its name: the slot, the name's two
// copies' headers, the maps' nodes and a share of the inode record.
inline constexpr uint64_t kEntryCost = 1024;

// One link to an inode: counts one in its nlink while it lives. Holds the file system
// weakly (inodes live inside it) and the inode only by number.
class InodeRef {
 public:
  // Adds 1 to the inode's link count.
  static InodeRef new_(const MemoryFsRef& fs, const InodeArc& inode);
  InodeRef(InodeRef&& o) noexcept : fs_(std::move(o.fs_)), ino_(o.ino_) { o.ino_ = 0; }
  InodeRef& operator=(InodeRef&& o) noexcept;
  InodeRef(const InodeRef&) = delete;
  InodeRef& operator=(const InodeRef&) = delete;
  // Releases one link (release_inode with the count 1).
  ~InodeRef();

  uint64_t ino() const { return ino_; }

 private:
  InodeRef(lib::Weak<MemoryFs> fs, uint64_t ino) : fs_(std::move(fs)), ino_(ino) {}
  lib::Weak<MemoryFs> fs_;
  uint64_t ino_;
};

// An entry name.
using FileName = lib::String;

// A regular file, link, device, FIFO or socket: its length and, for a link, its target.
struct FileContent {
  ksync::Mutex<uint64_t> length{0};
  ksync::Mutex<lib::Option<lib::String>> symlink;
  BudgetCharge symlink_charge;  // the target's bytes (set with the target)
};

// A directory's entries in creation order. "." and ".." are entries 0 and 1; every later
// entry gets the next sequence number, which is also where a listing resumes after it.
struct DirEntries {
  struct Slot {
    FileName name;
    InodeRef ref;
    BudgetCharge charge;  // kEntryCost and the name's bytes
  };
  lib::OrderedMap<uint64_t, Slot> by_seq;
  lib::HashMap<lib::String, uint64_t> by_name;
  uint64_t next_seq = 0;

  size_t size() const { return by_seq.size(); }
  lib::Option<uint64_t> find(lib::StrView name) const;
  // StorageFull when the budget has no room for the entry, unless `checked` is false.
  KResult<void> insert(lib::StrView name, InodeRef ref, bool checked = true);
  lib::Option<InodeRef> remove(lib::StrView name);
};

struct DirContent {
  ksync::Mutex<DirEntries> entries;
};

// A directory's content or any other node's.
class NodeContent {
 public:
  static KResult<NodeContent> try_file() {
    return NodeContent(TRY(lib::Box<FileContent>::try_make()), {});
  }
  static KResult<NodeContent> try_dir() {
    return NodeContent({}, TRY(lib::Box<DirContent>::try_make()));
  }
  bool is_dir() const { return bool(dir_); }
  FileContent* as_file() const { return file_.get(); }
  DirContent* as_dir() const { return dir_.get(); }

 private:
  NodeContent(lib::Box<FileContent> f, lib::Box<DirContent> d)
      : file_(std::move(f)), dir_(std::move(d)) {}
  lib::Box<FileContent> file_;
  lib::Box<DirContent> dir_;
};

class Inode {
 public:
  // A new inode in the slot at the head of the free list, else a new slot; a directory gets
  // "." (itself) and ".." (`parent`, or itself without one).
  static KResult<InodeArc> new_(const MemoryFsRef& fs, lib::Option<uint64_t> parent,
                                NodeType node_type, NodePermission mode);
  Inode(NodeContent content, uint64_t ino, Metadata metadata)
      : content(std::move(content)), ino(ino), metadata(metadata) {}
  ~Inode();

  NodeContent content;
  const uint64_t ino;
  ksync::Mutex<Metadata> metadata;
  // Every name's page cache and other per-node state.
  fs_ng_vfs::UserData user_data;
};

// Lowers the inode's link count by `count`; frees its slot when no link and no node is left
// (nothing but the slab and the caller hold it).
void release_inode(MemoryFs& fs, const InodeArc& inode, uint64_t count);

class MemoryFs final : public fs_ng_vfs::FilesystemOps {
 public:
  // A new, empty instance: the root is inode 1, a directory with mode 0o755.
  static Filesystem new_();

  lib::StrView name() override { return "tmpfs"; }
  DirEntry root_dir() override;
  KResult<fs_ng_vfs::StatFs> stat() override;
  KResult<void> flush() override { return lib::Ok(); }

  // The inode numbered `ino` (an internal error when its slot is vacant).
  InodeArc get(uint64_t ino);
  lib::Option<InodeArc> try_get(uint64_t ino);
  // Live inodes (occupied slots).
  size_t inode_count();

  using Slab = lib::SlotTable<InodeArc>;
  ksync::Mutex<Slab> inodes;

 private:
  friend void release_inode(MemoryFs&, const InodeArc&, uint64_t);
  friend class Inode;
  lib::Weak<MemoryFs> self_;
  // The root's entry, weakly: the entry's node holds the file system. Made again when gone.
  ksync::Mutex<WeakDirEntry> root_;
};

// The node object of one directory entry: the file system and the inode, and for a
// directory the weak handle of its own entry (the parent of its children's entries).
// `MemoryFileNode` and `MemoryDirNode` are its two faces towards the VFS.
class MemoryNode {
 public:
  MemoryNode(MemoryFsRef fs, InodeArc inode, lib::Option<WeakDirEntry> self)
      : fs_(std::move(fs)), inode_(std::move(inode)), this_(std::move(self)) {}
  MemoryNode(const MemoryNode&) = delete;
  MemoryNode& operator=(const MemoryNode&) = delete;
  // A directory that lost its last name is emptied; an inode without links or nodes is
  // freed.
  ~MemoryNode();

  // The entry of a child of this directory named `name`.
  KResult<DirEntry> new_entry(lib::StrView name, NodeType node_type, InodeArc inode);

  const InodeArc& inode() const { return inode_; }
  const MemoryFsRef& fs() const { return fs_; }
  const lib::Option<WeakDirEntry>& self_entry() const { return this_; }

  KResult<Metadata> metadata();
  KResult<void> update_metadata(MetadataUpdate update);
  KResult<uint64_t> len();

 private:
  MemoryFsRef fs_;
  InodeArc inode_;
  lib::Option<WeakDirEntry> this_;
};

class MemoryFileNode final : public fs_ng_vfs::FileNodeOps {
 public:
  MemoryFileNode(MemoryFsRef fs, InodeArc inode) : node_(std::move(fs), std::move(inode), {}) {}
  MemoryNode& node() { return node_; }

  uint64_t inode() override { return node_.inode()->ino; }
  KResult<Metadata> metadata() override { return node_.metadata(); }
  KResult<void> update_metadata(MetadataUpdate u) override { return node_.update_metadata(u); }
  fs_ng_vfs::FilesystemOps& filesystem() override { return *node_.fs(); }
  KResult<uint64_t> len() override { return node_.len(); }
  KResult<void> sync(bool) override { return lib::Ok(); }
  fs_ng_vfs::AnyRef into_any(lib::Arc<fs_ng_vfs::NodeOps> self) override {
    return fs_ng_vfs::AnyRef(fs_ng_vfs::type_id<MemoryFileNode>(),
                             lib::Arc<fs_ng_vfs::Any>(std::move(self)));
  }
  // Even devices, FIFOs and sockets made here are opened through the page cache.
  fs_ng_vfs::NodeFlags flags() override { return fs_ng_vfs::NodeFlags::ALWAYS_CACHED; }
  fs_ng_vfs::UserData* shared_user_data() override { return &node_.inode()->user_data; }

  kpoll::IoEvents poll() override { return kpoll::IoEvents::IN | kpoll::IoEvents::OUT; }
  void register_waker(ktask::Context&, kpoll::IoEvents) override {}
  // Only a link's target is read here; file data goes through the page cache.
  KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t offset) override;
  KResult<size_t> write_at(lib::Slice<const uint8_t> buf, uint64_t offset) override;
  KResult<std::pair<size_t, uint64_t>> append(lib::Slice<const uint8_t> buf) override;
  // Records the new length and sets mtime and ctime (pages are charged as they are made).
  KResult<void> set_len(uint64_t len) override;
  KResult<void> set_symlink(lib::StrView target) override;

 private:
  MemoryNode node_;
};

class MemoryDirNode final : public fs_ng_vfs::DirNodeOps {
 public:
  MemoryDirNode(MemoryFsRef fs, InodeArc inode, WeakDirEntry self)
      : node_(std::move(fs), std::move(inode), std::move(self)) {}
  MemoryNode& node() { return node_; }

  uint64_t inode() override { return node_.inode()->ino; }
  KResult<Metadata> metadata() override { return node_.metadata(); }
  KResult<void> update_metadata(MetadataUpdate u) override { return node_.update_metadata(u); }
  fs_ng_vfs::FilesystemOps& filesystem() override { return *node_.fs(); }
  KResult<uint64_t> len() override { return node_.len(); }
  KResult<void> sync(bool) override { return lib::Ok(); }
  fs_ng_vfs::AnyRef into_any(lib::Arc<fs_ng_vfs::NodeOps> self) override {
    return fs_ng_vfs::AnyRef(fs_ng_vfs::type_id<MemoryDirNode>(),
                             lib::Arc<fs_ng_vfs::Any>(std::move(self)));
  }
  fs_ng_vfs::NodeFlags flags() override { return fs_ng_vfs::NodeFlags::ALWAYS_CACHED; }
  fs_ng_vfs::UserData* shared_user_data() override { return &node_.inode()->user_data; }

  KResult<size_t> read_dir(uint64_t offset, fs_ng_vfs::DirEntrySink& sink) override;
  KResult<DirEntry> lookup(lib::StrView name) override;
  bool supports_dentry_cache() override { return true; }
  KResult<DirEntry> create(lib::StrView name, NodeType node_type,
                           NodePermission permission) override;
  KResult<DirEntry> link(lib::StrView name, const DirEntry& node) override;
  KResult<void> unlink(lib::StrView name) override;
  KResult<void> rename(lib::StrView src_name, fs_ng_vfs::DirNode& dst_dir,
                       lib::StrView dst_name) override;

 private:
  MemoryNode node_;
};

}  // namespace kapi::vfs::tmp
