// An in-memory file system for tests (host tests and the self-test image only): directories,
// files, symbolic links, hard links and rename, a switch for name-cache support, and a
// counter of the look-ups that reach it.
#pragma once

#include <atomic>

#include "fs_ng_vfs/dir.h"
#include "fs_ng_vfs/node.h"
#include "lib/ordered_map.h"

namespace fs_ng_vfs::testing {

class MemFs;

class MemFile final : public FileNodeOps {
 public:
  MemFile(MemFs* fs, uint64_t ino, NodeType type) : fs_(fs), ino_(ino), type_(type) {}
  uint64_t inode() override { return ino_; }
  KResult<Metadata> metadata() override;
  KResult<void> update_metadata(MetadataUpdate u) override;
  FilesystemOps& filesystem() override;
  AnyRef into_any(lib::Arc<NodeOps> self) override {
    return AnyRef(type_id<MemFile>(), lib::Arc<Any>(std::move(self)));
  }
  UserData* shared_user_data() override;
  kpoll::IoEvents poll() override { return kpoll::IoEvents::IN | kpoll::IoEvents::OUT; }
  void register_waker(ktask::Context&, kpoll::IoEvents) override {}
  KResult<size_t> read_at(lib::Slice<uint8_t> buf, uint64_t offset) override;
  KResult<size_t> write_at(lib::Slice<const uint8_t> buf, uint64_t offset) override;
  KResult<std::pair<size_t, uint64_t>> append(lib::Slice<const uint8_t> buf) override;
  KResult<void> set_len(uint64_t len) override;
  KResult<void> set_symlink(lib::StrView target) override;

  NodeFlags flags() override { return NodeFlags::from_bits_retain(node_flags.load()); }
  KResult<void> sync(bool) override;

  NodeType type() const { return type_; }
  // The content as it stands (for checks).
  lib::Vec<uint8_t> content() { return data_.lock()->clone(); }

  std::atomic<uint32_t> nlink{1};
  // Reported as the length instead of the content's (a damaged node), when set.
  lib::Option<uint64_t> fake_len;
  std::atomic<uint32_t> node_flags{0};
  // Calls that reached the node's data operations.
  std::atomic<uint64_t> reads{0}, writes{0}, set_lens{0}, syncs{0};
  // At most this many bytes per read_at/write_at (0: no limit); a limit of 0 bytes is
  // given by `zero_writes` (write_at then takes nothing).
  std::atomic<size_t> max_io{0};
  std::atomic<bool> zero_writes{false};
  // Errors the next data operations give while set.
  lib::Option<KError> read_error, write_error;
  // A read whose range covers this byte fails with Io, as one over a bad disk sector.
  lib::Option<uint64_t> bad_byte;
  // The times the last update set.
  lib::Option<Duration> atime, mtime;
  // The permission bits: 0666 until an update sets them.
  std::atomic<uint16_t> mode_bits{0666};

 private:
  MemFs* fs_;
  uint64_t ino_;
  NodeType type_;
  ksync::Mutex<lib::Vec<uint8_t>> data_;
  ksync::Mutex<Owner> owner_;
  UserData user_data_;
};

class MemDir final : public DirNodeOps {
 public:
  MemDir(MemFs* fs, uint64_t ino) : fs_(fs), ino_(ino) {}
  uint64_t inode() override { return ino_; }
  KResult<Metadata> metadata() override;
  KResult<void> update_metadata(MetadataUpdate) override { return lib::Ok(); }
  FilesystemOps& filesystem() override;
  KResult<void> sync(bool) override { return lib::Ok(); }
  AnyRef into_any(lib::Arc<NodeOps> self) override {
    return AnyRef(type_id<MemDir>(), lib::Arc<Any>(std::move(self)));
  }
  KResult<size_t> read_dir(uint64_t offset, DirEntrySink& sink) override;
  KResult<DirEntry> lookup(lib::StrView name) override;
  bool supports_dentry_cache() override;
  KResult<DirEntry> create(lib::StrView name, NodeType t, NodePermission p) override;
  KResult<DirEntry> link(lib::StrView name, const DirEntry& node) override;
  KResult<void> unlink(lib::StrView name) override;
  KResult<void> rename(lib::StrView src, DirNode& dst_dir, lib::StrView dst) override;

  void set_self(WeakDirEntry w) { self_ = std::move(w); }

 private:
  friend class MemFs;
  struct Child {
    lib::Arc<NodeOps> node;
    bool is_dir;
    NodeType type;
  };
  DirEntry entry_for(lib::StrView name, const Child& c);
  DirEntry self_entry();

  MemFs* fs_;
  uint64_t ino_;
  WeakDirEntry self_;
  ksync::Mutex<lib::OrderedMap<lib::String, Child>> children_;
};

class MemFs final : public FilesystemOps {
 public:
  // A new file system behind its handle; `cache` is its answer to supports_dentry_cache.
  // `name` is what name() answers ("tmpfs" flags new files ALWAYS_CACHED, as tmpfs does, so
  // the page cache is their only storage).
  static Filesystem make(bool cache = true, lib::StrView name = "memfs");
  MemFs(bool cache, lib::StrView name) : cache_support(cache), name_(lib::String::from(name)) {}
  lib::StrView name() override { return name_.as_str(); }
  DirEntry root_dir() override { return *root_; }
  KResult<StatFs> stat() override { return fake_stat ? *fake_stat : StatFs{}; }

  // What stat answers when set (free space as a disk file system reports it).
  lib::Option<StatFs> fake_stat;
  uint64_t next_ino() { return next_ino_.fetch_add(1); }
  // Look-ups that reached the file system.
  std::atomic<uint64_t> lookups{0};
  std::atomic<bool> cache_support;
  // Whether files give every entry of theirs one shared user-data map.
  std::atomic<bool> share_user_data{true};
  // Whether read_dir lists "." and ".." first.
  std::atomic<bool> list_dots{false};

 private:
  lib::String name_;
  std::atomic<uint64_t> next_ino_{2};
  lib::Option<DirEntry> root_;
};

// Helpers for tests: the MemFs behind a handle, and a file's node behind an entry.
inline MemFs& mem_fs(const Filesystem& fs) { return static_cast<MemFs&>(*fs.ops); }

}  // namespace fs_ng_vfs::testing
